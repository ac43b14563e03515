// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';

import type { CanvasRunDeps } from '../../generation/canvasRun';
import type { LibraryItem } from '../../library/types';
import type { FolderRecord } from '../../shared/folders';
import { openTestBoard } from '../testing/testBoard';
import type { LibrarySink } from './aiLibrary';
import { AiTools } from './aiTools';

function sink(initial: FolderRecord[] = []): LibrarySink & { items: LibraryItem[]; list: FolderRecord[] } {
  const s = {
    items: [] as LibraryItem[],
    list: [...initial],
    folders: () => s.list,
    setFolders: (f: FolderRecord[]) => {
      s.list = f;
    },
    addItem: (item: LibraryItem) => s.items.push(item),
  };
  return s;
}

function fakeDeps(generate: CanvasRunDeps['generateImages']) {
  return (file: CanvasRunDeps['fileToLibrary']): CanvasRunDeps => ({
    invoke: (async (cmd: string, args: Record<string, unknown>) => (cmd === 'cache_web_image' ? `/cache/${String(args.name)}.png` : null)) as CanvasRunDeps['invoke'],
    generateImages: generate,
    generateVideos: async () => ['https://cdn/v.mp4'],
    prepareReferences: async () => ({ images: [], videos: [], audios: [], temporaryShareIds: [], usedRemoteFirst: false }),
    releaseTemporaryShares: () => undefined,
    shortMessage: (e) => (e instanceof Error ? e.message : String(e)),
    credentialSource: () => 'local',
    currentProvider: () => 'openai-compatible',
    keyOf: () => 'sk',
    newApiVideoKey: () => 'vk',
    runtimes: () => ({}),
    pickerEntries: () => [],
    wallet: () => null,
    cacheDir: async () => '/cache',
    assetUrl: (p) => `asset://localhost${p}`,
    fileToLibrary: file,
    toast: () => undefined,
    refreshAccount: () => undefined,
    randomId: () => Math.random().toString(36).slice(2),
  });
}

const route = () => ({ provider: 'openai-compatible', model: 'gpt-image-2' });

describe('AiTools', () => {
  it('creates nodes from the tool bar in view with their toast and undo step', async () => {
    const { model, toasts } = await openTestBoard();
    const tools = new AiTools(model, { route });
    const node = tools.create('image-generator', null)!;
    expect(model.nodes.map((n) => n.id)).toEqual([node.id]);
    expect(toasts).toEqual(['已添加 AI 生图节点']);
    expect(model.undo.size).toBe(1);
    expect(model.selectedIds).toEqual([node.id]);
    expect(tools.create('fusion', { x: 5, y: 5 })!.x).toBe(24);
  });

  it('runs a node: four slots on the board, filed under AI生图 and the canvas folder', async () => {
    const { model } = await openTestBoard();
    let n = 0;
    const library = sink([{ id: 'mine', name: '我的', color: '#000' }]);
    const tools = new AiTools(model, { route, deps: fakeDeps(async () => [`data:image/png;base64,${++n}`]), library: () => library });
    const node = tools.create('image-generator', { x: 100, y: 100 })!;
    tools.updateAi(node.id, { count: 4 });
    tools.setPrompt(node.id, '一盏台灯');
    const heightBefore = model.nodes[0].height;
    const placed = await tools.run(node.id);
    expect(placed).toHaveLength(4);
    const after = model.nodes[0];
    expect(after.ai?.status).toBe('success');
    expect(after.ai?.outputs?.map((o) => o.status)).toEqual(['success', 'success', 'success', 'success']);
    expect(after.height).toBeGreaterThan(heightBefore);
    expect(library.list.map((f) => f.id)).toEqual(['ai_generated_images', 'ai_generated_images:canvas:c1', 'mine']);
    expect(library.items.map((i) => [i.type, i.folderId, i.path])).toEqual(
      placed.map((o) => ['image', 'ai_generated_images:canvas:c1', o.path]),
    );
    expect(library.items.every((i) => i.id.startsWith('canvas_ai_output_'))).toBe(true);
    expect(model.activeRunIds('c1').size).toBe(0);
  });

  it('files videos under AI视频 placed before the first root folder', async () => {
    const { model } = await openTestBoard();
    const library = sink([{ id: 'a', name: 'A', color: '#000' }]);
    const tools = new AiTools(model, { route, deps: fakeDeps(async () => []), library: () => library });
    const node = tools.create('video-generator', null)!;
    tools.setPrompt(node.id, '镜头');
    await tools.run(node.id);
    expect(library.list.map((f) => f.id)).toEqual(['ai_generated_videos', 'a']);
    expect(library.items.map((i) => [i.type, i.folderId])).toEqual([['video', 'ai_generated_videos']]);
  });

  it('keeps the node running across a reload and refuses a second run meanwhile', async () => {
    const { model } = await openTestBoard();
    let release: (v: string[]) => void = () => undefined;
    const generate = vi.fn(() => new Promise<string[]>((r) => (release = r)));
    const tools = new AiTools(model, { route, deps: fakeDeps(generate), library: () => sink() });
    const node = tools.create('image-generator', null)!;
    tools.setPrompt(node.id, 'p');
    const run = tools.run(node.id);
    await vi.waitFor(() => expect(generate).toHaveBeenCalled());
    expect(model.activeRunIds('c1')).toEqual(new Set([node.id]));
    expect(await tools.run(node.id)).toEqual([]);
    release(['data:image/png;base64,AA']);
    await run;
    expect(generate).toHaveBeenCalledTimes(1);
    expect(model.nodes[0].ai?.status).toBe('success');
  });

  it('a saved preset updates the nodes made from it', async () => {
    const { model, toasts } = await openTestBoard();
    const tools = new AiTools(model, { route });
    const made = tools.createFromPreset('detail-hero', null)!;
    const other = tools.create('image-generator', null)!;
    const saved = tools.savePreset({ id: 'detail-hero', label: '特写', prompt: '新的特写提示' });
    expect(saved?.id).toBe('detail-hero');
    const byId = new Map(model.nodes.map((n) => [n.id, n]));
    expect(byId.get(made.id)?.item.name).toBe('AI 特写');
    expect(byId.get(made.id)?.ai?.presetPrompt).toBe('新的特写提示');
    expect(byId.get(other.id)?.item.name).toBe('AI 生图节点');
    expect(toasts.at(-1)).toBe('已更新预设「特写」');
  });
});

describe('optimising a generator\'s prompt', () => {
  type Call = { text: string; kind: string };
  async function board(kind: 'image-generator' | 'video-generator' = 'image-generator') {
    const { model, toasts } = await openTestBoard();
    const calls: Call[] = [];
    let answer: (text: string) => Promise<string> = async (text) => ` ${text}，暖光，三分之二视角 `;
    const tools = new AiTools(model, {
      route,
      optimizer: () => (text, k) => {
        calls.push({ text, kind: k });
        return answer(text);
      },
    });
    const node = tools.create(kind, null)!;
    tools.setPrompt(node.id, '一盏台灯');
    model.undo.clear();
    const prompt = () => {
      const n = model.nodes.find((m) => m.id === node.id)!;
      return [n.item.content, n.ai?.prompt];
    };
    return { model, toasts, tools, node, calls, prompt, answerWith: (f: typeof answer) => void (answer = f) };
  }

  it('replaces the prompt with the optimised one in one undo step, one request at a time', async () => {
    const { model, toasts, tools, node, calls, prompt, answerWith } = await board();
    let release!: (text: string) => void;
    answerWith(() => new Promise((resolve) => (release = resolve)));
    const first = tools.optimizePrompt(node.id);
    expect(tools.optimizing.get().ids).toEqual([node.id]);
    expect(await tools.optimizePrompt(node.id)).toBe(false);
    release(' 一盏台灯，暖光，金属灯罩 ');
    expect(await first).toBe(true);
    expect(calls).toEqual([{ text: '一盏台灯', kind: 'image' }]);
    expect(prompt()).toEqual(['一盏台灯，暖光，金属灯罩', '一盏台灯，暖光，金属灯罩']);
    expect(tools.optimizing.get().ids).toEqual([]);
    expect(toasts.at(-1)).toBe('提示词已优化');
    model.undoCanvas();
    expect(prompt()).toEqual(['一盏台灯', '一盏台灯']);
    expect(toasts.at(-1)).toBe('已撤回：优化提示词');
  });

  it('asks for a video prompt on a video node', async () => {
    const { tools, node, calls, prompt } = await board('video-generator');
    expect(await tools.optimizePrompt(node.id)).toBe(true);
    expect(calls).toEqual([{ text: '一盏台灯', kind: 'video' }]);
    expect(prompt()[0]).toBe('一盏台灯，暖光，三分之二视角');
  });

  it.each<[string, (b: Awaited<ReturnType<typeof board>>) => void, string, number, string]>([
    ['an empty prompt', (b) => b.tools.setPrompt(b.node.id, '  '), '请先输入提示词', 0, '  '],
    ['a failed request', (b) => b.answerWith(async () => Promise.reject(new Error('提示词优化需要先在 Agent 设置中切换到 API 模式'))), '提示词优化失败：提示词优化需要先在 Agent 设置中切换到 API 模式', 1, '一盏台灯'],
    ['an empty answer', (b) => b.answerWith(async () => '  '), '提示词优化没有返回内容', 1, '一盏台灯'],
    [
      'a prompt edited meanwhile',
      (b) =>
        b.answerWith(async () => {
          b.tools.setPrompt(b.node.id, '一盏落地灯');
          return '一盏台灯，暖光';
        }),
      '提示词已修改，未替换优化结果',
      1,
      '一盏落地灯',
    ],
  ])('keeps the prompt on %s', async (_, arrange, toast, requests, kept) => {
    const b = await board();
    arrange(b);
    expect(await b.tools.optimizePrompt(b.node.id)).toBe(false);
    expect(b.toasts.at(-1)).toBe(toast);
    expect(b.calls).toHaveLength(requests);
    expect(b.prompt()[0]).toBe(kept);
    expect(b.tools.optimizing.get().ids).toEqual([]);
  });

  it('says so when no agent lends its optimiser', async () => {
    const { model, toasts } = await openTestBoard();
    const tools = new AiTools(model, { route, optimizer: () => null });
    const node = tools.create('image-generator', null)!;
    tools.setPrompt(node.id, '一盏台灯');
    expect(await tools.optimizePrompt(node.id)).toBe(false);
    expect(toasts.at(-1)).toBe('Agent 尚未就绪，无法优化提示词');
  });
});
