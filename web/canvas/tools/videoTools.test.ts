import { describe, expect, it, vi } from 'vitest';

import type { CanvasAi, CanvasNodeRecord } from '../types';
import { estimateKey, shortenNodeError, VideoToolJobs, type ToolJobHost } from './videoToolJobs';
import { CommandError } from '../../shared/bridge';
import {
  createdToast,
  durationText,
  effectiveRate,
  estimateText,
  infoLine,
  newToolNode,
  progressBlock,
  runButtonLabel,
  statusChip,
  toolControls,
  toolNodeId,
  type ToolKind,
} from './videoTools';

const UNSUPPORTED = (feature: string) => JSON.stringify({ code: 'UNSUPPORTED_PLATFORM', feature, platform: 'linux' });

function tool(kind: ToolKind, ai: Partial<CanvasAi> = {}, inputs: string[] = []): CanvasNodeRecord {
  const node = newToolNode(kind, 'default', { x: 0, y: 0 }, null, 1000, 'u-1');
  return { ...node, inputs, ai: { ...node.ai, ...ai } };
}

const video: CanvasNodeRecord = { id: 'v1', item: { id: 'v1', type: 'video', name: 'clip.mp4', path: '/m/clip.mp4' }, x: 0, y: 0, width: 320, height: 180 };
const image: CanvasNodeRecord = { id: 'i1', item: { id: 'i1', type: 'image', name: 'a.png', path: '/m/a.png' }, x: 0, y: 0, width: 320, height: 180 };

function control(node: CanvasNodeRecord, key: string) {
  const found = toolControls(node).find((c) => c.key === key);
  if (!found) throw new Error(`no control ${key}`);
  return found;
}

describe('tool node records', () => {
  it('makes ids, items and sizes as the canvas stores them', () => {
    expect(toolNodeId('frame-interpolation', 'my canvas', 'abc', 'x1y2z')).toBe('canvas_rife_my_canvas_abc_x1y2z');
    expect(toolNodeId('video-enhancement', 'c', 'abc', '00000')).toBe('canvas_realesrgan_c_video_abc_00000');
    const fi = newToolNode('frame-interpolation', 'c', { x: 5, y: 6 }, 'v1', 7, 'u');
    expect(fi).toMatchObject({ width: 760, height: 506, inputs: ['v1'], item: { id: 'u', type: 'text', content: '', name: '视频补帧' } });
    expect(fi.ai).toMatchObject({ type: 'frame-interpolation', model: 'rife-v4.6', status: 'idle', interpolationFactor: 2, outputFormat: 'mp4' });
    const ie = newToolNode('image-enhancement', 'c', { x: 0, y: 0 }, null);
    expect(ie).toMatchObject({ width: 638, height: 506 });
    expect(ie.ai?.enhancementEngine).toBeUndefined();
    expect(ie.ai?.outputFormat).toBe('png');
    expect(newToolNode('video-enhancement', 'c', { x: 0, y: 0 }, null).ai).toMatchObject({ enhancementEngine: 'ai', quickEnhancementScale: 2 });
    expect(createdToast('frame-interpolation', true)).toBe('已添加视频补帧节点，已连接 1 个视频输入');
    expect(createdToast('image-enhancement', true)).toBe('已添加图片清晰度增强节点，并连接输入素材');
  });
});

describe('derived values and controls', () => {
  it.each([
    [{ interpolationMode: 'hd', interpolationFactor: 4 }, { factor: 2, target: null }],
    [{ interpolationFactor: 3 }, { factor: 3, target: null }],
    [{ interpolationFactor: 0 }, { factor: 2, target: null }],
    [{ interpolationRateMode: 'target-fps', interpolationTargetFps: 500 }, { factor: 4, target: 240 }],
    [{ interpolationRateMode: 'target-fps', interpolationTargetFps: 0 }, { factor: 4, target: 60 }],
  ])('rate of %j is %j', (ai, rate) => {
    expect(effectiveRate(ai as CanvasAi)).toEqual(rate);
  });

  it('disables the rate on a fixed mode and stores factor 2 with it', () => {
    const node = tool('frame-interpolation');
    expect(control(node, 'mode').choose('hd')).toEqual({ interpolationMode: 'hd', interpolationFactor: 2 });
    const hd = tool('frame-interpolation', { interpolationMode: 'hd' });
    expect(control(hd, 'rate')).toMatchObject({ value: 'auto-2x', disabled: true, title: 'HD / UHD 固定使用原帧率 × 2' });
    expect(control(hd, 'rate').options).toEqual([['auto-2x', '自动 2x']]);
  });

  it('switches between target and multiplier and shows the stored target unclamped', () => {
    const node = tool('frame-interpolation');
    expect(control(node, 'rate').choose('target-48')).toEqual({ interpolationRateMode: 'target-fps', interpolationTargetFps: 48 });
    expect(control(node, 'rate').choose('factor-4')).toEqual({ interpolationRateMode: 'multiplier', interpolationFactor: 4 });
    expect(control(tool('frame-interpolation', { interpolationRateMode: 'target-fps', interpolationTargetFps: 500 }), 'rate').value).toBe('target-500');
    expect(control(tool('frame-interpolation', { interpolationFactor: 3 }), 'rate').value).toBe('factor-3');
  });

  it('shows the engine controls of each enhancement kind', () => {
    expect(toolControls(tool('image-enhancement')).map((c) => c.key)).toEqual(['scale', 'mode', 'resize', 'format']);
    expect(toolControls(tool('video-enhancement')).map((c) => c.key)).toEqual(['engine', 'scale', 'mode', 'resize', 'audio', 'format']);
    const quick = tool('video-enhancement', { enhancementEngine: 'quick' });
    expect(toolControls(quick).map((c) => c.key)).toEqual(['engine', 'quickScale', 'audio', 'format']);
    expect(control(quick, 'engine').title).toBe('FFmpeg 滤镜 + NVENC 优先');
    expect(control(tool('image-enhancement'), 'mode').choose('anime')).toEqual({ enhancementMode: 'anime', model: 'realesr-animevideov3' });
    expect(control(quick, 'quickScale').choose('5')).toEqual({ quickEnhancementScale: 2 });
  });
});

describe('body texts', () => {
  it.each([
    [0, ''],
    [0.4, '1秒'],
    [59.4, '59秒'],
    [59.6, '1分钟'],
    [60.4, '1分钟'],
    [3600, '1小时'],
    [5400, '1小时30分钟'],
  ])('duration %s is "%s"', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it('shows the estimate states', () => {
    expect(estimateText(tool('image-enhancement'))).toBe('接入视频后自动估算');
    expect(estimateText(tool('image-enhancement', { enhancementEstimateKey: 'k' }))).toBe('正在实测速度…');
    expect(estimateText(tool('image-enhancement', { enhancementEstimateKey: 'k', enhancementEstimate: { estimatedSecondsMin: 3, estimatedSecondsMax: 5 } }))).toBe('约 3秒～5秒');
    expect(estimateText(tool('image-enhancement', { enhancementEstimateKey: 'k', enhancementEstimate: { estimatedSecondsMin: 59.6, estimatedSecondsMax: 60.4 } }))).toBe('约 1分钟');
    expect(estimateText(tool('image-enhancement', { enhancementEstimateKey: 'k', enhancementEstimate: { estimatedSecondsMin: null, estimatedSecondsMax: null } }))).toBe('接入视频后自动估算');
    expect(estimateText(tool('video-enhancement', { enhancementEngine: 'quick' }))).toBe('快速本地处理');
  });

  it('builds the info line from the estimate', () => {
    const node = tool('frame-interpolation', {
      interpolationEstimate: { durationSec: 12, width: 1920, height: 1080, fps: 29.97, sourceFps: 7.5, cfrConverted: true, outputFps: 60, frameCount: 360 },
    });
    expect(infoLine(node)).toBe('12秒 · 1920×1080 · 7.5fps → CFR 30fps · → 60fps · 360帧');
    expect(infoLine(tool('image-enhancement', { enhancementEstimate: { width: 100, height: 50, outputWidth: 200, outputHeight: 100 } }))).toBe('100×50 → 200×100');
    expect(infoLine(tool('image-enhancement'))).toBe('首次使用会把 Real-ESRGAN 和缺失的 ffmpeg / ffprobe 下载到安装目录。');
  });

  it('shows the progress block only while it is active', () => {
    expect(progressBlock(tool('frame-interpolation', { interpolationProgress: { progressId: 'x', stage: 'downloading-rife', label: '', loaded: 1, total: 1, progress: 1 } }))).toBeNull();
    expect(progressBlock(tool('frame-interpolation', { interpolationProgress: { progressId: 'x', stage: 'starting-rife', label: '准备补帧', loaded: 0, total: 0, progress: 0 } }))).toEqual({
      left: '准备补帧',
      right: '处理中',
      width: 38,
      pulsing: true,
    });
    expect(progressBlock(tool('image-enhancement', { enhancementProgress: { progressId: 'x', stage: 'enhancing-frames', label: '', loaded: 12, total: 100, progress: 0.12 } }))).toEqual({
      left: '准备增强',
      right: '12/100帧 · 12%',
      width: 12,
      pulsing: false,
    });
    expect(progressBlock(tool('image-enhancement', { enhancementProgress: { progressId: 'x', stage: 'engine-ready', label: '', loaded: 0, total: 0, progress: 0 } }))).toBeNull();
  });

  it('labels the run button and the status chip', () => {
    expect(runButtonLabel(tool('frame-interpolation', { status: 'working', generatedAt: 1000 }), 13_900)).toBe('补帧中 12秒');
    expect(runButtonLabel(tool('frame-interpolation', { outputs: [{ status: 'success' }] }), 0)).toBe('再次补帧');
    expect(runButtonLabel(tool('video-enhancement', { enhancementEngine: 'quick' }), 0)).toBe('快速增强');
    expect(runButtonLabel(tool('video-enhancement', { status: 'working' }), 0)).toBe('后台增强中 0秒');
    expect(statusChip(tool('image-enhancement', { status: 'error' }), 0)).toBe('失败');
    expect(statusChip(tool('image-enhancement'), 0)).toBe('待机');
  });
});

function host(nodes: CanvasNodeRecord[], invoke: ToolJobHost['invoke']) {
  const toasts: string[] = [];
  const h: ToolJobHost = {
    nodes: () => nodes,
    updateAi: (id, patch) => {
      const i = nodes.findIndex((n) => n.id === id);
      if (i >= 0) nodes[i] = { ...nodes[i], ai: { ...nodes[i].ai, ...patch } };
    },
    selectNodes: () => undefined,
    showToast: (m) => toasts.push(m),
    invoke,
    assetUrl: (p) => `asset://localhost/${encodeURIComponent(p)}`,
    now: () => 5000,
  };
  return { h, toasts };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('jobs', () => {
  it('shares one estimate request between nodes with the same key and reuses a settled one', async () => {
    const nodes = [image, { ...tool('image-enhancement', {}, ['i1']), id: 'a' }, { ...tool('image-enhancement', {}, ['i1']), id: 'b' }];
    const invoke = vi.fn(async () => ({ estimatedSecondsMin: 3, estimatedSecondsMax: 5 }));
    const { h } = host(nodes, invoke as ToolJobHost['invoke']);
    const jobs = new VideoToolJobs(h);
    jobs.refreshEstimates();
    await flush();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0]).toEqual([
      'get_realesrgan_enhancement_estimate',
      { inputPath: '/m/a.png', scale: 2, mode: 'general', resizeMode: 'upscale', outputFormat: 'png', progressId: 'a', mediaType: 'image' },
    ]);
    expect(nodes.slice(1).map((n) => estimateText(n))).toEqual(['约 3秒～5秒', '约 3秒～5秒']);
    jobs.refreshEstimates();
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a cancelled estimate leaves the node waiting', new CommandError('估算已取消', 'cancelled'), '正在实测速度…'],
    ['a failure that only reads like a cancellation counts as failed', '估算已取消', '接入视频后自动估算'],
  ])('%s', async (_what, failure, shown) => {
    const nodes = [image, { ...tool('image-enhancement', {}, ['i1']), id: 'a' }];
    const invoke = vi.fn(async () => {
      throw failure;
    });
    const { h } = host(nodes, invoke as ToolJobHost['invoke']);
    new VideoToolJobs(h).refreshEstimates();
    await flush();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(estimateText(nodes[1])).toBe(shown);
  });

  it('makes a new key when the format changes and asks again after a failure', async () => {
    const node = { ...tool('frame-interpolation', {}, ['v1']), id: 'f' };
    const nodes = [video, node];
    const invoke = vi.fn(async () => {
      throw UNSUPPORTED('rife_engine');
    });
    const { h } = host(nodes, invoke as ToolJobHost['invoke']);
    const jobs = new VideoToolJobs(h);
    jobs.refreshEstimates();
    await flush();
    expect(estimateText(nodes[1])).toBe('接入视频后自动估算');
    const firstKey = nodes[1].ai?.interpolationEstimateKey;
    expect(firstKey).toBe(estimateKey(node, '/m/clip.mp4'));
    h.updateAi('f', { outputFormat: 'webm' });
    jobs.refreshEstimates();
    await flush();
    h.updateAi('f', { outputFormat: 'mp4' });
    jobs.refreshEstimates();
    await flush();
    expect(invoke).toHaveBeenCalledTimes(3);
  });

  it('sends no estimate without a video and ends a run without a source in the error', async () => {
    const nodes = [{ ...tool('frame-interpolation'), id: 'f' }];
    const invoke = vi.fn();
    const { h, toasts } = host(nodes, invoke as unknown as ToolJobHost['invoke']);
    const jobs = new VideoToolJobs(h);
    jobs.refreshEstimates();
    await jobs.launch('f');
    expect(invoke).not.toHaveBeenCalled();
    expect(nodes[0].ai).toMatchObject({ status: 'error', error: '请先接入一个视频素材或视频生成结果', outputs: [], generatedAt: 5000 });
    expect(toasts).toEqual(['请先给补帧节点接入一个视频']);
  });

  it('ends a run the platform refuses in "error" with the refusal as the node error', async () => {
    const nodes = [video, { ...tool('frame-interpolation', {}, ['v1']), id: 'f' }];
    const { h, toasts } = host(nodes, (async (cmd: string) => {
      if (cmd === 'run_rife_frame_interpolation') throw UNSUPPORTED('rife_engine');
      return {};
    }) as ToolJobHost['invoke']);
    await new VideoToolJobs(h).launch('f');
    const ai = nodes[1].ai!;
    expect(ai.status).toBe('error');
    expect(ai.error).toBe(UNSUPPORTED('rife_engine'));
    expect(ai.outputs?.[0]).toMatchObject({ status: 'error', name: 'RIFE 2× 补帧', id: 'f_rife_output_5000' });
    expect(ai.interpolationProgress).toBeUndefined();
    expect(toasts.at(-1)).toBe(`补帧失败：${UNSUPPORTED('rife_engine')}`);
    expect(statusChip(nodes[1], 6000)).toBe('失败');
  });

  it('cancels a video estimate when the node turns quick unless another node shares the key', async () => {
    const a = { ...tool('video-enhancement', { enhancementEstimateKey: 'k1' }, ['v1']), id: 'a' };
    const b = { ...tool('video-enhancement', { enhancementEstimateKey: 'k1' }, ['v1']), id: 'b' };
    const invoke = vi.fn(async () => null);
    const { h } = host([video, a, b], invoke as unknown as ToolJobHost['invoke']);
    const jobs = new VideoToolJobs(h);
    jobs.cancelEstimate(a);
    expect(invoke).not.toHaveBeenCalled();
    const { h: alone } = host([video, a], invoke as unknown as ToolJobHost['invoke']);
    new VideoToolJobs(alone).cancelEstimate(a);
    expect(invoke).toHaveBeenCalledWith('cancel_realesrgan_enhancement_estimate', { progressId: 'a' });
  });

  it('shortens errors as the nodes show them', () => {
    expect(shortenNodeError('  a \n\t b ')).toBe('a b');
    expect(shortenNodeError('')).toBe('生成失败，请重试');
    expect(shortenNodeError('x'.repeat(200))).toBe(`${'x'.repeat(180)}...`);
  });
});
