import { afterEach, describe, expect, it, vi } from 'vitest';

import { runCanvasAiNode, wiredTexts, type CanvasRunDeps, type PreparedReferences, type RunOptions } from './canvasRun';
import { makeClientRequestId, placeholderSize, type RunAi, type RunNode, type RunOutput } from './canvasRunRules';
import type { GenerationRequest } from './types';

const PNG = (n: number) => `data:image/png;base64,AAAA${n}`;

interface Board {
  node: RunNode;
  items: RunNode[];
  history: RunAi[];
}

function board(ai: RunAi, extra: Partial<RunNode> = {}, items: RunNode[] = []): Board {
  const node: RunNode = { id: 'canvas_ai_default_n1_abcde', item: { type: 'text', content: '' }, ai, ...extra };
  return { node, items: [node, ...items], history: [] };
}

function optionsFor(b: Board, patch: Partial<RunOptions> = {}): RunOptions {
  return {
    getLatestTarget: () => b.node,
    canvasId: 'default',
    canvasName: '',
    sourceItems: b.items,
    updateAi: (update) => {
      b.node = { ...b.node, ai: { ...b.node.ai, ...update(b.node.ai ?? {}) } };
      b.items = b.items.map((n) => (n.id === b.node.id ? b.node : n));
      b.history.push(b.node.ai!);
    },
    ...patch,
  };
}

const noRefs: PreparedReferences = { images: [], videos: [], audios: [], temporaryShareIds: [], usedRemoteFirst: false };

function depsWith(patch: Partial<CanvasRunDeps> = {}): CanvasRunDeps & { filed: Array<[RunOutput, string]>; toasts: string[]; invoked: Array<[string, Record<string, unknown>]> } {
  const filed: Array<[RunOutput, string]> = [];
  const toasts: string[] = [];
  const invoked: Array<[string, Record<string, unknown>]> = [];
  let seq = 0;
  return {
    filed,
    toasts,
    invoked,
    invoke: (async (cmd: string, args: Record<string, unknown>) => {
      invoked.push([cmd, args]);
      if (cmd === 'cache_web_image') return `/cache/${String(args.name)}.png`;
      if (cmd === 'ensure_image_thumbnail_file') return `/cache/thumb-${String(args.path).split('/').pop()}`;
      return null;
    }) as CanvasRunDeps['invoke'],
    generateImages: vi.fn(async () => [PNG(++seq)]),
    generateVideos: vi.fn(async () => [`https://cdn.example/v${++seq}.mp4`]),
    prepareReferences: vi.fn(async () => noRefs),
    releaseTemporaryShares: vi.fn(),
    shortMessage: (e: unknown) => (e instanceof Error ? e.message : String(e)),
    credentialSource: () => 'local',
    currentProvider: () => 'openai-compatible',
    keyOf: () => 'sk-test',
    newApiVideoKey: () => 'vk',
    runtimes: () => ({}),
    pickerEntries: () => [],
    wallet: () => null,
    cacheDir: async () => '/cache',
    assetUrl: (p: string) => `asset://localhost${p}`,
    fileToLibrary: (o, media) => filed.push([o, media]),
    toast: (m) => toasts.push(m),
    refreshAccount: vi.fn(),
    randomId: () => `r${++seq}`,
    ...patch,
  };
}

const outputs = (b: Board) => (b.node.ai?.outputs ?? []) as RunOutput[];
const sentIds = (fn: unknown) => (fn as { mock: { calls: Array<[GenerationRequest]> } }).mock.calls.map(([r]) => r.clientRequestId);

afterEach(() => {
  vi.useRealTimers();
});

describe('slots and request ids', () => {
  it('sends one call per slot with :slot:k ids; a failed slot leaves the node at 2/3', async () => {
    let call = 0;
    const deps = depsWith({
      credentialSource: () => 'local',
      generateImages: vi.fn(async () => {
        call += 1;
        if (call === 2) throw new Error('upstream 500');
        return [PNG(call)];
      }),
    });
    const b = board({ type: 'image-generator', provider: 'zorv-chat', model: 'gpt-image-2', count: 3, prompt: '台灯' });
    const placed = await runCanvasAiNode(b.node, optionsFor(b, { clientRequestId: 'run-1' }), deps);
    expect(sentIds(deps.generateImages)).toEqual(['run-1:slot:1', 'run-1:slot:2', 'run-1:slot:3']);
    expect(placed).toHaveLength(2);
    expect(b.node.ai?.status).toBe('error');
    expect(b.node.ai?.error).toBe('已生成 2/3 张图片');
    expect(outputs(b).map((o) => o.status)).toEqual(['success', 'error', 'success']);
    expect(outputs(b)[1].error).toBe('已生成 2/3 张图片，后续失败：upstream 500');
    expect(outputs(b).map((o) => o.name)).toEqual(['run-1', 'AI generated image #2', 'run-1_3']);
    expect(deps.toasts).toEqual(['AI 节点生成 2/3 张图片']);
  });

  it('makes a single call for a wallet image node with count 1', async () => {
    const deps = depsWith({ credentialSource: () => 'wallet', keyOf: () => '' });
    const b = board({ type: 'image-generator', provider: 'new-api', model: 'gpt-image-2', count: 1, prompt: 'p' });
    await runCanvasAiNode(b.node, optionsFor(b, { clientRequestId: 'w-1' }), deps);
    expect(sentIds(deps.generateImages)).toEqual(['w-1']);
    const [request] = (deps.generateImages as unknown as { mock: { calls: Array<[GenerationRequest]> } }).mock.calls[0];
    expect(request).toMatchObject({ cloudWallet: true, count: 1, timeoutSecs: 900 });
    expect(b.node.ai?.status).toBe('success');
    expect(deps.refreshAccount).toHaveBeenCalled();
  });

  it.each([
    [0, 1],
    [2.6, 3],
    [64, 64],
    [500, 64],
  ])('clamps count %s to %s slots, each with its placeholder size', async (count, slots) => {
    const deps = depsWith();
    const b = board({ type: 'image-generator', count, prompt: 'p', aspectRatio: '9:16' });
    const placed = await runCanvasAiNode(b.node, optionsFor(b), deps);
    expect(placed).toHaveLength(slots);
    expect(new Set(outputs(b).map((o) => `${o.width}x${o.height}`))).toEqual(new Set(['169x300']));
    expect(new Set(outputs(b).map((o) => o.id)).size).toBe(slots);
    expect(outputs(b).every((o) => o.id.startsWith('canvas_ai_output_'))).toBe(true);
  });

  it.each([
    ['16:9', { width: 320, height: 180 }],
    ['1:1', { width: 320, height: 320 }],
    ['3:4', { width: 225, height: 300 }],
    ['bad', { width: 320, height: 180 }],
  ])('placeholder for %s', (ratio, size) => {
    expect(placeholderSize(ratio)).toEqual(size);
  });

  it('builds request ids within 120 characters from the node, time and random parts', () => {
    expect(makeClientRequestId('canvas_ai_default_x', 36 ** 3, 'ab/cd ef')).toBe('canvas_ai_default_x-1000-ab-cd-ef');
    expect(makeClientRequestId('--..', 0, '-x-')).toBe('canvas-ai-0-x');
    const long = makeClientRequestId('n'.repeat(300), 1_700_000_000_000, 'u'.repeat(60));
    expect(long.length).toBeLessThanOrEqual(120);
    expect(long.endsWith(`-${(1_700_000_000_000).toString(36)}-${'u'.repeat(48)}`)).toBe(true);
  });
});

describe('prompt', () => {
  const text = (id: string, content: string, inputs?: string[]): RunNode => ({ id, item: { type: 'text', content }, inputs, textMode: 'plain' });

  it('puts wired texts (once, through non-AI nodes) before the preset and the user text', async () => {
    const image: RunNode = { id: 'img', item: { type: 'image', path: '/a.png' }, inputs: ['t2', 't1'] };
    const items = [text('t1', '文字一'), text('t2', '文字二', ['t1']), image];
    const b = board({ type: 'image-generator', presetPrompt: '预设提示', prompt: '' }, { item: { type: 'text', content: '用户' }, inputs: ['t1', 'img'] }, items);
    expect(wiredTexts(b.node, (id) => b.items.find((n) => n.id === id))).toEqual(['文字一', '文字二']);
    const deps = depsWith();
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    const [request] = (deps.generateImages as unknown as { mock: { calls: Array<[GenerationRequest]> } }).mock.calls[0];
    expect(request.prompt).toBe('文字一\n\n文字二\n\n预设提示\n\n用户');
  });

  it('adds the node rules and caps a long prompt', async () => {
    const b = board({ type: 'image-generator', prompt: '长'.repeat(20_000), imagePolicy: { rules: { no_random_text: true } } });
    const deps = depsWith();
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    const [request] = (deps.generateImages as unknown as { mock: { calls: Array<[GenerationRequest]> } }).mock.calls[0];
    expect(new TextEncoder().encode(request.prompt).length).toBeLessThanOrEqual(48_000);
    expect(request.prompt).toContain('[中间上下文已按请求长度限制压缩]');
    expect(request.prompt.endsWith('- 不要生成未请求的标题、logo、水印、伪文字、乱码或随机说明。')).toBe(true);
  });

  it.each([
    [{ type: 'image-generator' }, '请输入提示词，或连接一个文字节点'],
    [{ type: 'video-generator', provider: 'new-api', model: 'veo-3.1' }, '请输入视频提示词，或连接一个文字节点'],
  ])('an empty prompt stops %# before any request', async (ai, message) => {
    const deps = depsWith();
    const b = board(ai as RunAi);
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    expect(b.node.ai?.error).toBe(message);
    expect(b.node.ai?.status).toBe('error');
    expect(deps.generateImages).not.toHaveBeenCalled();
    expect(deps.toasts).toEqual([`AI 节点生成失败：${message}`]);
    expect(deps.invoked.find(([c]) => c === 'show_system_notification')?.[1]).toEqual({ title: 'AI 节点生成失败', body: message });
  });

  it('without a key off the wallet road stops', async () => {
    const deps = depsWith({ keyOf: () => ' ' });
    const b = board({ type: 'image-generator', prompt: 'p' });
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    expect(b.node.ai?.error).toBe('请先完成邮箱登录并确认授权钱包有可用额度');
    expect(deps.prepareReferences).not.toHaveBeenCalled();
  });
});

describe('fusion', () => {
  const img = (id: string): RunNode => ({ id, item: { type: 'image', path: `/${id}.png` } });

  it('stops with only a base image before any request', async () => {
    const deps = depsWith();
    const b = board({ type: 'image-generator', prompt: 'p', imageFusion: { enabled: true, baseNodeId: 'a' } }, { inputs: ['a'] }, [img('a')]);
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    expect(b.node.ai?.error).toBe('请先分别设置基图和意向图');
    expect(deps.prepareReferences).not.toHaveBeenCalled();
  });

  it('opens the prompt with the routing text and leaves the user text to it', async () => {
    const deps = depsWith({ prepareReferences: vi.fn(async () => ({ ...noRefs, images: ['data:a', 'data:b'] })) });
    const b = board(
      { type: 'image-generator', prompt: '做成金属', imageFusion: { enabled: true, baseNodeId: 'b', styleNodeId: 'a', baseWeight: 90 } },
      { inputs: ['a', 'b'] },
      [img('a'), img('b')],
    );
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    const [request] = (deps.generateImages as unknown as { mock: { calls: Array<[GenerationRequest]> } }).mock.calls[0];
    expect(request.prompt.startsWith('[IMAGE FUSION ROUTING — attachment order is mandatory]')).toBe(true);
    expect(request.prompt).toContain('BASE preservation strength: 90/100 (very strong)');
    expect(request.prompt).toContain('Original request: "做成金属"');
    expect(request.prompt.split('做成金属')).toHaveLength(2);
    expect(b.node.ai?.status).toBe('success');
  });

  it('needs two prepared images', async () => {
    const deps = depsWith({ prepareReferences: vi.fn(async () => ({ ...noRefs, images: ['data:a'] })) });
    const b = board({ type: 'image-generator', prompt: 'p', imageFusion: { enabled: true } }, { inputs: ['a', 'b'] }, [img('a'), img('b')]);
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    expect(b.node.ai?.error).toBe('基图或意向图读取失败，溶图需要两张可用图片');
    expect(deps.generateImages).not.toHaveBeenCalled();
  });
});

describe('references', () => {
  it('stops a ZORV run whose wired pictures all failed to prepare', async () => {
    const deps = depsWith();
    const picture: RunNode = { id: 'p', item: { type: 'image', path: '/p.png' } };
    const b = board({ type: 'image-generator', provider: 'zorv-chat', model: 'gpt-image-2', prompt: 'x' }, { inputs: ['p'] }, [picture]);
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    expect(b.node.ai?.error).toBe('ZORV 参考图准备结果为空，已停止本次生成，请查看 zorv-image2.log 中的 referenceResolution 记录。');
    expect(deps.generateImages).not.toHaveBeenCalled();
  });

  it.each([
    ['openai-compatible', 'gpt-image-2', false, ['stable', 'direct', 'any']],
    ['zorv-chat', 'Zorv Nano Pro_2K', false, ['remote-first', 'remote-only', 'jpeg']],
    ['zorv-chat', 'gpt-image-2', false, ['stable', 'direct', 'any']],
    ['new-api', 'gpt-image-2', true, ['stable', 'remote-only', 'any']],
    ['minimax', 'm', false, ['remote-first', 'auto', 'any']],
  ])('prepares %s %s (wallet %s) with strategy, mode and format need %j', async (provider, model, wallet, expected) => {
    const deps = depsWith({ credentialSource: () => (wallet ? 'wallet' : 'local') });
    const b = board({ type: 'image-generator', provider, model, prompt: 'x' });
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    const call = (deps.prepareReferences as unknown as { mock: { calls: unknown[][] } }).mock.calls[0];
    expect([call[1], call[2], call[4]]).toEqual(expected);
    expect(call[5]).toBe('cloudflared-first');
    expect(call[6]).toBe(wallet);
  });
});

describe('deadlines and retries', () => {
  it('abandons a hanging call at the 15-minute deadline', async () => {
    vi.useFakeTimers();
    const deps = depsWith({ generateImages: vi.fn(() => new Promise<string[]>(() => undefined)) });
    const b = board({ type: 'image-generator', prompt: 'p', count: 2 });
    const run = runCanvasAiNode(b.node, optionsFor(b), deps);
    await vi.advanceTimersByTimeAsync(15 * 60_000 - 1);
    expect(b.node.ai?.status).toBe('working');
    await vi.advanceTimersByTimeAsync(2);
    await run;
    expect(b.node.ai?.error).toBe('图片生成任务等待超过 15 分钟，已自动取消');
    expect(outputs(b).every((o) => o.status === 'error')).toBe(true);
  });

  it('gives videos 30 minutes', async () => {
    vi.useFakeTimers();
    const deps = depsWith({ generateVideos: vi.fn(() => new Promise<string[]>(() => undefined)) });
    const b = board({ type: 'video-generator', provider: 'new-api', model: 'veo-3.1', prompt: 'p' });
    const run = runCanvasAiNode(b.node, optionsFor(b), deps);
    await vi.advanceTimersByTimeAsync(29 * 60_000);
    expect(b.node.ai?.status).toBe('working');
    await vi.advanceTimersByTimeAsync(60_001);
    await run;
    expect(b.node.ai?.error).toBe('视频生成任务等待超过 30 分钟，已自动取消');
  });

  it('re-publishes the references after a media fetch failure on the wallet road', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const deps = depsWith({
      credentialSource: () => 'wallet',
      prepareReferences: vi.fn(async () => ({ ...noRefs, images: [`https://pub.example/r${calls}.png`] })),
      generateImages: vi.fn(async () => {
        calls += 1;
        if (calls < 3) throw new Error('InvalidParameter: Failed to download media');
        return [PNG(calls)];
      }),
    });
    const b = board({ type: 'image-generator', provider: 'new-api', model: 'gpt-image-2', prompt: 'p' }, { inputs: [] });
    const run = runCanvasAiNode(b.node, optionsFor(b), deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(outputs(b)[0].statusText).toBe('重新发布参考素材 1/3');
    await vi.advanceTimersByTimeAsync(3_200);
    expect(outputs(b)[0].statusText).toBe('重新发布参考素材 2/3');
    await vi.advanceTimersByTimeAsync(3_200);
    await run;
    const modes = (deps.prepareReferences as unknown as { mock: { calls: unknown[][] } }).mock.calls.map((c) => c[2]);
    expect(modes).toEqual(['remote-only', 'remote-only', 'remote-only']);
    expect(b.node.ai?.status).toBe('success');
  });

  it('does not re-publish for an unrelated failure', async () => {
    const deps = depsWith({ credentialSource: () => 'wallet', generateImages: vi.fn(async () => Promise.reject(new Error('insufficient_credits'))) });
    const b = board({ type: 'image-generator', provider: 'new-api', prompt: 'p' });
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    expect(deps.generateImages).toHaveBeenCalledTimes(1);
    expect(b.node.ai?.error).toBe('insufficient_credits');
  });

  it.each([
    [true, 'success', ''],
    [false, 'error', '公网参考图失败：public down；本地兜底也失败：local down'],
  ])('falls back to local references once when a public one was preferred (second works: %s)', async (works, status, error) => {
    let calls = 0;
    const deps = depsWith({
      prepareReferences: vi.fn(async (_n, strategy) => ({ ...noRefs, images: ['x'], usedRemoteFirst: strategy === 'remote-first' })),
      generateImages: vi.fn(async () => {
        calls += 1;
        if (calls === 1) throw new Error('public down');
        if (!works) throw new Error('local down');
        return [PNG(9)];
      }),
    });
    const b = board({ type: 'image-generator', provider: 'minimax', model: 'm', prompt: 'p' });
    await runCanvasAiNode(b.node, optionsFor(b), deps);
    const calls_ = (deps.prepareReferences as unknown as { mock: { calls: unknown[][] } }).mock.calls;
    expect(calls_.map((c) => [c[1], c[2]])).toEqual([
      ['remote-first', 'auto'],
      ['stable', 'auto'],
    ]);
    expect(b.node.ai?.status).toBe(status);
    expect(b.node.ai?.error ?? '').toBe(error);
  });
});

describe('placing results', () => {
  it('stores inline results, files them in the library and releases shares 30 minutes later', async () => {
    vi.useFakeTimers();
    const release = vi.fn();
    const deps = depsWith({
      releaseTemporaryShares: release,
      prepareReferences: vi.fn(async () => ({ ...noRefs, images: ['https://pub/x.png'], temporaryShareIds: [{ kind: 'oss' as const, id: 's1' }] })),
    });
    const b = board({ type: 'image-generator', prompt: 'p', count: 2 });
    const undo = vi.fn();
    await runCanvasAiNode(b.node, optionsFor(b, { clientRequestId: 'c', canvasId: 'cv', canvasName: ' 海报 ', pushUndo: undo }), deps);
    expect(outputs(b)[0]).toMatchObject({ status: 'success', path: '/cache/c.png', url: 'asset://localhost/cache/c.png', cacheStatus: 'ready', thumbnail: 'asset://localhost/cache/thumb-c.png' });
    expect(deps.invoked.filter(([c]) => c === 'cache_web_image').map(([, a]) => [a.name, a.dir])).toEqual([
      ['c', '/cache'],
      ['c_2', '/cache'],
    ]);
    expect(deps.filed.map(([o, media]) => [o.name, media])).toEqual([
      ['c', 'image'],
      ['c_2', 'image'],
    ]);
    expect(undo).toHaveBeenCalledTimes(1);
    expect(undo).toHaveBeenCalledWith('保存 AI 生图');
    expect(deps.toasts).toEqual(['AI 节点生成 2 张图片，已放入「AI生图 / 海报」']);
    expect(release).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(release).toHaveBeenCalledWith([{ kind: 'oss', id: 's1' }]);
  });

  it('keeps a remote image as a pending preview and caches it in the background', async () => {
    const deps = depsWith({ generateImages: vi.fn(async () => ['https://cdn.example/out.png']) });
    const b = board({ type: 'image-generator', prompt: 'p' });
    const placed = await runCanvasAiNode(b.node, optionsFor(b, { clientRequestId: 'r' }), deps);
    expect(placed[0]).toMatchObject({ url: 'https://cdn.example/out.png', cacheStatus: 'pending' });
    await vi.waitFor(() => expect(outputs(b)[0].cacheStatus).toBe('ready'));
    expect(outputs(b)[0]).toMatchObject({ path: '/cache/r.png', sourceUrl: 'https://cdn.example/out.png' });
  });

  it('stores videos as mp4 files and files them as videos', async () => {
    const deps = depsWith();
    const b = board({ type: 'video-generator', provider: 'new-api', model: 'veo-3.1', prompt: 'p' });
    await runCanvasAiNode(b.node, optionsFor(b, { clientRequestId: 'v' }), deps);
    expect(deps.invoked.find(([c]) => c === 'cache_web_image')?.[1]).toMatchObject({ name: 'v.mp4' });
    expect(deps.filed.map(([, m]) => m)).toEqual(['video']);
    expect(outputs(b)[0]).toMatchObject({ mediaType: 'video', status: 'success', path: '/cache/v.mp4.png' });
    expect(deps.toasts).toEqual(['AI 节点生成 1 条视频，已放入「AI视频」']);
  });

  it('stops a workflow run whose image cannot be stored locally', async () => {
    const deps = depsWith({
      invoke: (async (cmd: string) => {
        if (cmd === 'cache_web_image') throw new Error('disk full');
        return null;
      }) as CanvasRunDeps['invoke'],
    });
    const b = board({ type: 'image-generator', prompt: 'p' });
    await runCanvasAiNode(b.node, optionsFor(b, { requireLocalImageOutputs: true }), deps);
    expect(b.node.ai?.error).toBe('图片已生成，但下载到本地失败，已停止后续工作流节点');
    expect(deps.filed).toEqual([]);
  });

  it('places slots that finish out of order in their own index', async () => {
    const resolvers: Array<(v: string[]) => void> = [];
    const deps = depsWith({ generateImages: vi.fn(() => new Promise<string[]>((r) => resolvers.push(r))) });
    const b = board({ type: 'image-generator', prompt: 'p', count: 3 });
    const run = runCanvasAiNode(b.node, optionsFor(b, { clientRequestId: 'o' }), deps);
    await vi.waitFor(() => expect(resolvers).toHaveLength(3));
    resolvers[2]([PNG(30)]);
    resolvers[0]([PNG(10)]);
    resolvers[1]([PNG(20)]);
    await run;
    expect(outputs(b).map((o) => o.name)).toEqual(['o', 'o_2', 'o_3']);
    expect(outputs(b).map((o) => o.clientRequestId)).toEqual(['o:slot:1', 'o:slot:2', 'o:slot:3']);
  });
});
