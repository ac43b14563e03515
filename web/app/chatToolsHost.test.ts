import { afterEach, describe, expect, it, vi } from 'vitest';

import { openTestBoard } from '../canvas/testing/testBoard';
import type { CanvasNodeRecord } from '../canvas/types';
import type { RunOutput } from '../generation/canvasRun';
import { ChatBatchSlots, chatGeneratorNode, generateChatMedia, referenceNodes, type DetachedRun } from './chatToolsHost';

afterEach(() => vi.useRealTimers());

const output = (id: string, over: Partial<RunOutput> = {}): RunOutput => ({
  id,
  mediaType: 'image',
  name: `out ${id}`,
  prompt: '',
  status: 'success',
  clientRequestId: 'r',
  path: `/data/gen/${id}.png`,
  width: 10,
  height: 10,
  ...over,
});

describe('generating chat media', () => {
  it('references: addresses become url and source url, anything else a path; at most nine', () => {
    const refs = referenceNodes(['https://a.test/x.png', ' /lib/1.jpg ', 'data:image/png;base64,AA', 'asset://localhost/a', '', ...Array(8).fill('/lib/n.png')]);
    expect(refs).toHaveLength(9);
    expect(refs[0].item).toMatchObject({ url: 'https://a.test/x.png', sourceUrl: 'https://a.test/x.png', name: 'Chat reference 1', type: 'image', isQuickAccess: false });
    expect(refs[1].item).toMatchObject({ path: '/lib/1.jpg' });
    expect(refs[1].item).not.toHaveProperty('url');
    expect(refs[2].item.url).toMatch(/^data:/);
    expect(refs[3].item.url).toBe('asset://localhost/a');
    expect(new Set(refs.map((r) => r.id)).size).toBe(9);
    expect(refs[0]).toMatchObject({ x: 0, y: 0, width: 320, height: 240, inputs: [] });
  });

  it('the node is wired to its references and takes the request settings, the count clamped', () => {
    const refs = referenceNodes(['/lib/1.jpg']);
    const node = chatGeneratorNode('image', { prompt: ' 暖色 ', aspectRatio: '3:4', resolution: '4k', count: 9, model: 'not-a-choice' }, refs, 'c1');
    expect(node.inputs).toEqual([refs[0].id]);
    expect(node.item.name).toBe('Chat AI 图片');
    expect(node.ai).toMatchObject({ type: 'image-generator', prompt: '暖色', aspectRatio: '3:4', resolution: '4k', count: 4, model: 'not-a-choice' });
    expect({ x: node.x, y: node.y }).toEqual({ x: 24, y: 24 });
    const video = chatGeneratorNode('video', { prompt: 'v', duration: 8 }, [], 'c1');
    expect(video.item.name).toBe('Chat AI 视频');
    expect(video.ai).toMatchObject({ type: 'video-generator', duration: 8 });
  });

  it('runs detached with the references as extra sources; successful outputs become library media', async () => {
    const runs: Array<{ node: CanvasNodeRecord; sources: readonly CanvasNodeRecord[]; options: { clientRequestId: string; requireLocalImageOutputs?: boolean } }> = [];
    const run: DetachedRun = async (node, sources, options) => {
      runs.push({ node, sources, options });
      return { outputs: [output('o1', { prompt: '自己的' }), output('o2', { status: 'error' })], node };
    };
    const result = await generateChatMedia('edit_image', { prompt: '调暖', referenceImages: ['/lib/1.jpg'] }, run, 'c1');
    expect(runs[0].sources.map((s) => s.item.path)).toEqual(['/lib/1.jpg']);
    expect(runs[0].options.clientRequestId).toMatch(/^chat-image-/);
    expect(runs[0].options.requireLocalImageOutputs).toBe(true);
    expect(result).toEqual({ prompt: '调暖', media: [{ id: 'o1', type: 'image', path: '/data/gen/o1.png', url: undefined, thumbnail: undefined, assetId: 'o1', prompt: '自己的', name: 'out o1' }] });
  });

  it.each([
    ['generate_image', '', '图片生成没有返回可用结果'],
    ['generate_video', '', '视频生成没有返回可用结果'],
    ['generate_image', '没有配置 API Key', '没有配置 API Key'],
  ])('%s without outputs fails with %j on the node: %s', async (tool, error, text) => {
    const run: DetachedRun = async (node) => ({ outputs: [], node: { ...node, ai: { ...node.ai, error } } });
    await expect(generateChatMedia(tool, { prompt: 'p' }, run, 'c1')).rejects.toThrow(text);
  });
});

describe('the batch slot grid on the canvas', () => {
  async function board() {
    const { model, toasts } = await openTestBoard();
    const slots = new ChatBatchSlots(() => model, () => null, () => 1_000);
    return { model, toasts, slots };
  }
  const started = { batchId: 'b1', name: '批量处理 调暖', instruction: '调暖', attachmentIds: ['a', 'b', 'c'], total: 6, outputCountPerImage: 2, aspectRatio: '1:1' };
  const media = (id: string) => ({ id, type: 'image' as const, path: `/gen/${id}.png`, prompt: '调暖' });
  const slotOf = (n: CanvasNodeRecord) => n.chatBatchSlot as { sourceIndex: number; outputIndex: number; status: string };

  it('three images with two outputs each make six slots in a 3 x 2 grid, one group, once', async () => {
    vi.useFakeTimers();
    const { model, slots } = await board();
    await slots.started(started);
    await slots.started(started);
    const nodes = model.nodes;
    expect(nodes).toHaveLength(6);
    expect(new Set(nodes.map((n) => n.x)).size).toBe(3);
    expect(new Set(nodes.map((n) => n.y)).size).toBe(2);
    expect(new Set(nodes.map((n) => JSON.stringify(n.canvasGroup)))).toEqual(new Set([JSON.stringify({ id: 'canvas_group_b1', name: '批量处理 调暖' })]));
    expect(nodes.map((n) => [slotOf(n).sourceIndex, slotOf(n).outputIndex])).toEqual([[0, 0], [0, 1], [1, 0], [1, 1], [2, 0], [2, 1]]);
    expect(nodes[0].item).toMatchObject({ content: '等待生成第 1 张图片', name: '生成中 1/6' });
    expect(model.selectedIds).toHaveLength(6);
  });

  it("image 2's second output fills slot 3; a filled slot is not filled again; the rest close as stopped", async () => {
    const { model, slots, toasts } = await board();
    await slots.started(started);
    slots.mediaReady({ batchId: 'b1', media: media('m-2-1'), attachmentId: 'b', sourceIndex: 1, outputIndex: 1, slotIndex: 3, total: 6 });
    slots.mediaReady({ batchId: 'b1', media: media('again'), attachmentId: 'b', sourceIndex: 1, outputIndex: 1, slotIndex: 3, total: 6 });
    const filled = model.nodes[3];
    expect(slotOf(filled).status).toBe('completed');
    expect(filled.item).toMatchObject({ path: '/gen/m-2-1.png', name: '批量结果 4', content: '调暖' });
    expect(filled.ai).toMatchObject({ status: 'success' });
    slots.completed({ batchId: 'b1', total: 6, completedSlots: 1, failedSourceIndexes: [], cancelled: true });
    const closed = model.nodes.filter((n) => slotOf(n).status === 'cancelled');
    expect(closed).toHaveLength(5);
    expect(closed.every((n) => n.item.name === '批量任务已停止' && n.ai?.status === 'error')).toBe(true);
    expect(slotOf(model.nodes[3]).status).toBe('completed');
    expect(toasts.at(-1)).toBe('批量任务已停止，已保留 1 张结果');
  });

  it('a finished batch names failed images apart from empty ones', async () => {
    const { model, slots, toasts } = await board();
    await slots.started({ ...started, total: 3, outputCountPerImage: 1 });
    slots.completed({ batchId: 'b1', total: 3, completedSlots: 0, failedSourceIndexes: [1], cancelled: false });
    expect(model.nodes.map((n) => n.item.name)).toEqual(['没有返回可用图片', '这张图片生成失败', '没有返回可用图片']);
    expect(model.nodes.every((n) => slotOf(n).status === 'error')).toBe(true);
    expect(toasts.at(-1)).toBe('批量处理完成，0 张图片已自动编组');
  });
});
