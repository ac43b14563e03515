import { describe, expect, it } from 'vitest';

import type { LooseInvoker } from '../shared/bridge';
import { analyzeSceneImages, SCENE_TOOL, sceneRequestModel, sceneUserText, SceneStageError, type SceneImageResolver } from './sceneVision';

const ANALYSIS = {
  version: 1,
  composition: { subjectCenter: [0.5, 0.55], subjectWidth: 0.5, subjectHeight: 0.4, subjectOrientation: 'front', subjectElevation: 'center' },
  camera: { azimuthDeg: 0, elevationDeg: 5, shot: 'medium', perspective: 'flat', horizonY: 0.62 },
  ground: { visible: true, horizonY: 0.62, slope: 'flat' },
  environment: { backgroundColor: '#c0c0c0', backgroundBrightness: 0.8 },
  lighting: { keyDirection: 'top-left', softness: 0.7, contrast: 0.3, fillStrength: 0.4 },
  subject: { shapeHint: 'cylindrical', aspect: [1, 1.6, 1] },
  secondaryObjects: [],
};

type Reply = { content?: string; toolCalls?: { id: string; name: string; arguments: string }[] } | Error;

/** A provider that answers the requests in turn and records them. */
function provider(replies: Reply[]) {
  const requests: Record<string, unknown>[] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    expect(cmd).toBe('agent_openai_chat');
    requests.push((args as { request: Record<string, unknown> }).request);
    const next = replies.shift();
    if (!next) throw new Error('no more replies');
    if (next instanceof Error) throw next;
    return { requestId: 'x', content: '', toolCalls: [], finishReason: 'stop', usage: null, ...next };
  }) as LooseInvoker;
  return { invoke, requests };
}

function resolver(fail = false) {
  const seen: string[] = [];
  let disposed = 0;
  const r: SceneImageResolver = {
    async resolve(image) {
      seen.push(image.source);
      if (fail) throw new Error('upload refused');
      return `data:image/png;base64,${image.id}`;
    },
    dispose: () => void disposed++,
  };
  return { r, seen, disposed: () => disposed };
}

const toolAnswer = (args: unknown) => ({ toolCalls: [{ id: 'c1', name: SCENE_TOOL, arguments: typeof args === 'string' ? args : JSON.stringify(args) }] });
const one = [{ id: 'a', source: '/pics/a.png', name: '杯子' }];

describe('the scene vision request', () => {
  it('forces the analysis tool, names the pictures, and maps the tool call', async () => {
    const p = provider([toolAnswer(ANALYSIS)]);
    const res = resolver();
    const images = [...one, { id: 'b', source: '/pics/b.png', name: '' }, { id: 'c', source: '  ', name: 'blank' }];
    const out = await analyzeSceneImages({ images, model: 'gpt-vision' }, { invoke: p.invoke, resolver: res.r });
    expect(p.requests).toHaveLength(1);
    const req = p.requests[0] as { requestId: string; model: string; stream: boolean; tools: { function: { name: string; parameters: { additionalProperties: boolean } } }[]; toolChoice: unknown; messages: { role: string; content: unknown }[] };
    expect(req.requestId).toMatch(/^three-analysis-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(req.model).toBe('gpt-vision');
    expect(req.stream).toBe(false);
    expect(req.tools[0].function.name).toBe(SCENE_TOOL);
    expect(req.tools[0].function.parameters.additionalProperties).toBe(false);
    expect(req.toolChoice).toEqual({ type: 'function', function: { name: SCENE_TOOL } });
    expect(req.messages[0].role).toBe('system');
    expect(req.messages[1].content).toEqual([
      { type: 'text', text: '以下 2 张图片是同一主体的不同角度。请融合视角，只分析统一的二维构图语义和主体整体比例，不要进行部件建模。图片顺序：1. 杯子；2. 未命名图片' },
      { type: 'text', text: '参考视角 1' },
      { type: 'image_url', image_url: { url: 'data:image/png;base64,a', detail: 'high' } },
      { type: 'text', text: '参考视角 2' },
      { type: 'image_url', image_url: { url: 'data:image/png;base64,b', detail: 'high' } },
    ]);
    expect(res.seen).toEqual(['/pics/a.png', '/pics/b.png']);
    expect(res.disposed()).toBe(1);
    expect(out.analysis.subject.shapeHint).toBe('cylindrical');
    expect(out.sceneSpec.objects[0]).toMatchObject({ id: 'subject-proxy', primitive: 'cylinder' });
  });

  it('falls back to a request without tools, and repairs an unreadable answer once', async () => {
    const p = provider([new Error('tools unsupported'), { content: 'no json here' }, { content: '```json\n' + JSON.stringify(ANALYSIS) + '\n```' }]);
    const out = await analyzeSceneImages({ images: one }, { invoke: p.invoke, resolver: resolver().r });
    expect(p.requests.map((r) => [Boolean(r.tools), String(r.requestId).replace(/-[0-9a-z]+-[0-9a-z]{6}$/, '')])).toEqual([
      [true, 'three-analysis'],
      [false, 'three-analysis'],
      [false, 'three-analysis-repair'],
    ]);
    const compat = p.requests[1].messages as { role: string; content: string }[];
    expect(compat.at(-1)).toMatchObject({ role: 'system', content: expect.stringContaining('兼容模式') });
    const repair = (p.requests[2].messages as { content: string }[])[1].content;
    expect(repair).toBe('待修复内容：no json here\n\n校验问题：root: missing JSON object');
    expect(p.requests[0].model).toBeNull();
    expect(out.analysis.composition.subjectCenter).toEqual([0.5, 0.55]);
  });

  it.each<[string, () => Parameters<typeof analyzeSceneImages>, string, string]>([
    ['no picture', () => [{ images: [{ id: 'x', source: ' ' }] }, { invoke: provider([]).invoke, resolver: resolver().r }], 'input', '请先添加至少一张参考图片'],
    ['a picture the resolver refuses', () => [{ images: one }, { invoke: provider([]).invoke, resolver: resolver(true).r }], 'upload', '参考图片处理失败，请重试。'],
    ['both requests failing', () => [{ images: one }, { invoke: provider([new Error('a'), new Error('b')]).invoke, resolver: resolver().r }], 'vision', '图片分析失败，请重试。'],
    ['an answer still unreadable after the repair', () => [{ images: one }, { invoke: provider([toolAnswer('{}'), { content: 'still nothing' }]).invoke, resolver: resolver().r }], 'analysis', '图片构图分析结果异常，请重试。'],
  ])('%s fails at its stage', async (_name, args, stage, message) => {
    const error = await analyzeSceneImages(...args()).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(SceneStageError);
    expect(error).toMatchObject({ stage, message });
  });

  it('reads at most eight pictures', async () => {
    const p = provider([toolAnswer(ANALYSIS)]);
    const res = resolver();
    const nine = Array.from({ length: 9 }, (_, i) => ({ id: `p${i}`, source: `/p/${i}.png`, name: `图${i}` }));
    await analyzeSceneImages({ images: nine }, { invoke: p.invoke, resolver: res.r });
    expect(res.seen).toHaveLength(8);
  });

  it.each<[unknown, string | null]>([
    ['', null],
    ['tarvenn-agent', null],
    ['Auto', null],
    ['default', null],
    ['recommended', null],
    [' gpt-4.1 ', 'gpt-4.1'],
  ])('the configured model %j is sent as %j', (configured, sent) => {
    expect(sceneRequestModel(configured)).toBe(sent);
  });

  it('one picture is asked about by its name', () => {
    expect(sceneUserText([''])).toBe('分析这张图片的二维构图关系：未命名图片');
  });
});
