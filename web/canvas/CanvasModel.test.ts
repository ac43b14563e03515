import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { CanvasApi } from './canvasApi';
import { CanvasModel, LOAD_RETRY_FIRST_MS, PATCH_DELAY_MS, SAVE_DELAY_MS, VIEW_SAVE_DELAY_MS } from './CanvasModel';
import type { CanvasNodeRecord, CanvasRecord } from './types';

function node(id: string, x = 0, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id, x, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type: 'image' }, ...extra };
}

function canvas(id: string): CanvasRecord {
  return { id, projectId: 'default', libraryId: 'default', name: id, sortOrder: 0, isActive: true, isSnapshot: false, createdAt: 1, updatedAt: 1, lastOpenedAt: 1 };
}

/** A store of canvases in memory that records every call in order. */
function fakeApi(stored: Record<string, unknown[]> = { c1: [node('a'), node('b')] }) {
  const calls: Array<{ cmd: string; args: unknown[] }> = [];
  let failLoads = 0;
  const record = (cmd: string, ...args: unknown[]) => calls.push({ cmd, args });
  const api: CanvasApi = {
    listCanvases: async () => (record('listCanvases'), [canvas('c1'), canvas('c2')]),
    listDeletedCanvases: async () => [],
    createCanvas: async (name) => canvas(name),
    duplicateCanvas: async (id) => canvas(`${id}-copy`),
    saveCanvasSnapshot: async (id) => canvas(`${id}-snap`),
    renameCanvas: async () => null,
    softDeleteCanvas: async (id) => ({ deletedCanvasId: id, activeCanvasId: null }),
    restoreCanvas: async () => null,
    permanentlyDeleteCanvas: async (id) => ({ deletedCanvasId: id, deletedNodeCount: 0 }),
    getCanvasTrashCount: async () => 0,
    setActiveCanvas: async (id) => (record('setActiveCanvas', id), canvas(id)),
    getActiveCanvas: async () => {
      record('getActiveCanvas');
      if (failLoads > 0) {
        failLoads -= 1;
        throw new Error('database is locked');
      }
      return canvas('c1');
    },
    listCanvasNodes: async (id) => (record('listCanvasNodes', id), structuredClone(stored[id] ?? [])),
    updateCanvasNodes: async (id, nodes, allowEmpty) => {
      record('updateCanvasNodes', id, nodes.map((n) => n.id), allowEmpty);
      stored[id] = structuredClone(nodes);
      return nodes.length;
    },
    patchCanvasNodes: async (id, nodes) => (record('patchCanvasNodes', id, nodes.map((n) => n.id)), nodes.length),
    loadCanvasState: async () => (record('loadCanvasState'), { items: [node('legacy')], scale: 2 }),
    saveCanvasState: async (state) => void record('saveCanvasState', state.items.map((n) => n.id)),
    ensureImageThumbnailFile: async () => null,
  };
  return {
    api,
    calls,
    stored,
    failNextLoads(n: number) {
      failLoads = n;
    },
    names: () => calls.map((c) => c.cmd),
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
  };
}

async function started(fake = fakeApi(), libraryUndo?: () => boolean) {
  const toasts: string[] = [];
  const model = new CanvasModel({ api: fake.api, toast: (m) => toasts.push(m), libraryUndo });
  await model.start();
  model.setWorkbenchOpen(true);
  fake.calls.length = 0;
  return { model, fake, toasts };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('loading', () => {
  it('loads the active canvas, marking interrupted generations failed', async () => {
    const fake = fakeApi({ c1: [node('a', 3900), node('w', 0, { ai: { type: 'image-generator', status: 'working', outputs: [{ id: 'o', status: 'working' }] } })] });
    const { model } = await started(fake);
    expect(model.nodes.map((n) => n.id)).toEqual(['a', 'w']);
    expect(model.nodes[1].ai).toMatchObject({ status: 'error', error: '上次生成已中断，请重新生成', outputs: [{ status: 'error' }] });
    expect(model.get().size).toEqual({ width: 5600, height: 2200 });
    expect(model.get().canvases.map((c) => c.id)).toEqual(['c1', 'c2']);
  });

  it('keeps a running generation running when the page started it', async () => {
    const fake = fakeApi({ c1: [node('w', 0, { ai: { type: 'image-generator', status: 'working' } })] });
    const model = new CanvasModel({ api: fake.api, toast: () => {} });
    model.beginCanvasRun('c1', 'w');
    await model.start();
    expect(model.nodes[0].ai?.status).toBe('working');
  });

  it('saves nothing before the first load has finished', async () => {
    const fake = fakeApi();
    const model = new CanvasModel({ api: fake.api, toast: () => {} });
    model.setWorkbenchOpen(true);
    model.updateCanvasNodes(() => [node('x')]);
    model.queueNodePatch(['x']);
    await model.writeCanvasState({ syncNodes: true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.calls).toEqual([]);
  });
});

describe('saving', () => {
  it('sends two edits within 700 ms as one patch with both nodes', async () => {
    const { model, fake } = await started();
    model.editNodes(['a'], (n) => ({ ...n, x: 10 }));
    await vi.advanceTimersByTimeAsync(400);
    model.editNodes(['b'], (n) => ({ ...n, x: 20 }));
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS - 1);
    expect(fake.of('patchCanvasNodes')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.of('patchCanvasNodes').map((c) => c.args)).toEqual([['c1', ['a', 'b']]]);
    // The edits were patched: the state save that follows replaces no nodes.
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(fake.of('updateCanvasNodes')).toEqual([]);
    expect(fake.of('saveCanvasState').length).toBeGreaterThan(0);
  });

  it('holds back a long drag and patches 900 ms after it ends', async () => {
    const { model, fake } = await started();
    model.setInteracting(true);
    model.commitGesture(new Map([['a', { x: 300, y: 40 }]]));
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.names()).toEqual([]);
    model.setInteracting(false);
    await vi.advanceTimersByTimeAsync(899);
    expect(fake.names()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1 + PATCH_DELAY_MS);
    expect(fake.of('patchCanvasNodes').map((c) => c.args)).toEqual([['c1', ['a']]]);
    expect(model.nodes[0]).toMatchObject({ x: 300, y: 40 });
    expect(fake.of('updateCanvasNodes')).toEqual([]);
  });

  it('replaces the whole set 320 ms after a removal, once', async () => {
    const { model, fake } = await started();
    expect(model.removeNodes(['a'])).toBe(1);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(fake.of('updateCanvasNodes').map((c) => c.args)).toEqual([['c1', ['b'], false]]);
    // Nothing changed since: the next full save sends no replace.
    model.scheduleCanvasSave({ syncNodes: true });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(fake.of('updateCanvasNodes')).toHaveLength(1);
  });

  it('says so when the user empties the board', async () => {
    const { model, fake } = await started();
    model.removeNodes(['a', 'b']);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(fake.of('updateCanvasNodes').map((c) => c.args)).toEqual([['c1', [], true]]);
  });

  it('puts the ids of a failed patch back for the next one', async () => {
    const { model, fake } = await started();
    const patch = vi.spyOn(fake.api, 'patchCanvasNodes').mockRejectedValueOnce(new Error('busy'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    model.editNodes(['a'], (n) => ({ ...n, x: 1 }));
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS);
    expect(warn).toHaveBeenCalledWith('保存变更画布节点失败:', expect.any(Error));
    model.editNodes(['b'], (n) => ({ ...n, x: 2 }));
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS);
    expect(patch.mock.calls.at(-1)?.[1].map((n) => n.id)).toEqual(['a', 'b']);
    warn.mockRestore();
  });

  it('flushes the whole node set before a switch', async () => {
    const { model, fake } = await started();
    model.editNodes(['a'], (n) => ({ ...n, x: 77 }));
    expect(await model.switchCanvas('c2')).toBe(true);
    const names = fake.names();
    expect(names.indexOf('updateCanvasNodes')).toBeGreaterThanOrEqual(0);
    expect(names.indexOf('updateCanvasNodes')).toBeLessThan(names.indexOf('setActiveCanvas'));
    expect(fake.stored.c1.map((n) => (n as CanvasNodeRecord).x)).toEqual([77, 0]);
    expect(model.activeCanvasId).toBe('c2');
    expect(model.nodes).toEqual([]);
    // The timers of the left canvas were cancelled: nothing more is sent for it.
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.of('patchCanvasNodes')).toEqual([]);
  });

  it('loads a canvas only after its background writes', async () => {
    const { model, fake } = await started();
    let release!: () => void;
    vi.spyOn(fake.api, 'patchCanvasNodes').mockImplementationOnce(
      () => new Promise<number>((resolve) => (release = () => resolve(1))),
    );
    void model.persistBackgroundNode('c2', node('late'));
    const opening = model.openCanvasContent('c2');
    await vi.advanceTimersByTimeAsync(10);
    expect(fake.of('listCanvasNodes')).toEqual([]);
    release();
    await opening;
    expect(fake.of('listCanvasNodes').map((c) => c.args)).toEqual([['c2']]);
  });
});

describe('a failed load', () => {
  it('shows the legacy state, saves nothing, retries and then works from the database', async () => {
    const fake = fakeApi();
    fake.failNextLoads(2);
    const toasts: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const model = new CanvasModel({ api: fake.api, toast: (m) => toasts.push(m) });
    await model.start();
    model.setWorkbenchOpen(true);
    expect(warn).toHaveBeenCalledWith('恢复 SQLite 画布失败，尝试旧画布状态:', expect.any(Error));
    expect(model.nodes.map((n) => n.id)).toEqual(['legacy']);
    expect(model.activeCanvasId).toBe('default');
    expect(model.get()).toMatchObject({ loaded: false, loadFailed: true, scale: 2 });
    expect(toasts).toEqual(['画布读取失败，正在重试；重试成功前的修改不会保存']);

    // Edits and removals on the fallback board reach no store.
    model.removeNodes(['legacy']);
    model.scheduleCanvasSave({ syncNodes: true });
    await model.writeCanvasState({ syncNodes: true });
    await vi.advanceTimersByTimeAsync(LOAD_RETRY_FIRST_MS - 1);
    expect(fake.of('updateCanvasNodes')).toEqual([]);
    expect(fake.of('saveCanvasState')).toEqual([]);
    expect(fake.of('patchCanvasNodes')).toEqual([]);

    // First retry fails again, the second (4 s later) succeeds.
    await vi.advanceTimersByTimeAsync(1);
    expect(model.get().loaded).toBe(false);
    await vi.advanceTimersByTimeAsync(LOAD_RETRY_FIRST_MS * 2);
    expect(model.get()).toMatchObject({ loaded: true, loadFailed: false, activeCanvasId: 'c1' });
    expect(model.nodes.map((n) => n.id)).toEqual(['a', 'b']);
    expect(toasts.at(-1)).toBe('画布已从数据库恢复');
    expect(fake.stored.c1).toHaveLength(2);
    warn.mockRestore();
  });
});

describe('undo and clipboard', () => {
  it('keeps six snapshots; the seventh undo falls back to the library', async () => {
    const libraryUndo = vi.fn(() => true);
    const { model, toasts } = await started(fakeApi(), libraryUndo);
    for (let i = 1; i <= 7; i++) {
      model.pushUndo(`step ${i}`);
      model.editNodes(['a'], (n) => ({ ...n, x: i * 10 }));
    }
    expect(model.undo.size).toBe(6);
    for (let i = 0; i < 6; i++) expect(model.undoOrLibrary()).toBe(true);
    expect(libraryUndo).not.toHaveBeenCalled();
    expect(model.nodes[0].x).toBe(10);
    expect(toasts.at(-1)).toBe('已撤回：step 2');
    expect(model.undoOrLibrary()).toBe(true);
    expect(libraryUndo).toHaveBeenCalledTimes(1);
  });

  it('undoes a removal with its selection', async () => {
    const { model } = await started();
    model.setSelection(['a']);
    model.removeNodes(['a']);
    expect(model.nodes.map((n) => n.id)).toEqual(['b']);
    expect(model.selectedIds).toEqual([]);
    expect(model.undoCanvas()).toBe(true);
    expect(model.nodes.map((n) => n.id)).toEqual(['a', 'b']);
    expect(model.selectedIds).toEqual(['a']);
  });

  it('copies, pastes with offsets and duplicates as undoable additions', async () => {
    const { model, fake, toasts } = await started();
    expect(model.copyNodes(['a', 'b'])).toHaveLength(2);
    expect(model.pasteNodes(null)).toBe(2);
    expect(model.nodes).toHaveLength(4);
    expect(model.nodes.slice(2).map((n) => n.x)).toEqual([54, 60]);
    expect(model.selectedIds).toEqual(model.nodes.slice(2).map((n) => n.id));
    expect(toasts.at(-1)).toBe('已粘贴 2 个画布元素');
    // Additions are patched, not replaced.
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS + SAVE_DELAY_MS);
    expect(fake.of('patchCanvasNodes').map((c) => (c.args[1] as string[]).length)).toEqual([2]);
    expect(fake.of('updateCanvasNodes')).toEqual([]);
    expect(model.duplicateNodes([model.nodes[0].id], { x: 1000, y: 1000 })).toBe(1);
    expect(model.nodes.at(-1)).toMatchObject({ x: 1000, y: 1000 });
    model.undoCanvas();
    model.undoCanvas();
    expect(model.nodes.map((n) => n.id)).toEqual(['a', 'b']);
  });

  it('does nothing on the board while the workbench is closed', async () => {
    const { model } = await started();
    model.setWorkbenchOpen(false);
    model.copyNodes(['a']);
    expect(model.pasteNodes(null)).toBe(0);
    expect(model.removeNodes(['a'])).toBe(0);
  });
});

describe('view-only saves', () => {
  it('waits 3 s before saving a state that only moved the view', async () => {
    const { model, fake } = await started();
    model.scheduleCanvasSave();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(fake.of('saveCanvasState')).toHaveLength(1);
    model.rememberScroll({ left: 40, top: 0 });
    model.scheduleCanvasSave();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(fake.of('saveCanvasState')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(VIEW_SAVE_DELAY_MS - SAVE_DELAY_MS);
    expect(fake.of('saveCanvasState')).toHaveLength(2);
    // A node change is saved at the normal pace again.
    model.editNodes(['a'], (n) => ({ ...n, x: 5 }));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(fake.of('saveCanvasState')).toHaveLength(3);
  });

  it('saves the same node list while only the view moves, a new one after an edit', async () => {
    const states: unknown[][] = [];
    const fake = fakeApi();
    fake.api.saveCanvasState = async (state) => void states.push(state.items);
    const { model } = await started(fake);
    for (const left of [40, 80, 120]) {
      model.rememberScroll({ left, top: 0 });
      await model.writeCanvasState();
    }
    model.editNodes(['a'], (n) => ({ ...n, x: 5 }));
    await model.writeCanvasState();
    expect(states).toHaveLength(4);
    expect(states[1]).toBe(states[0]);
    expect(states[2]).toBe(states[0]);
    expect(states[3]).not.toBe(states[0]);
    expect((states[3] as CanvasNodeRecord[]).map((n) => [n.id, n.x])).toEqual([['a', 5], ['b', 0]]);
  });
});

describe('connections, groups and arranging', () => {
  const gen = () => node('gen', 0, { item: { id: 'g', type: 'text' }, ai: { type: 'image-generator' } });

  it('connects, refuses repeats and disconnects, each undoable', async () => {
    const fake = fakeApi({ c1: [node('a'), node('b', 500), gen()] });
    const { model, toasts } = await started(fake);
    expect(model.connectInputs(['a', 'b', 'gen'], 'gen')).toBe(true);
    expect(model.nodes[2].inputs).toEqual(['a', 'b']);
    expect(toasts.at(-1)).toBe('已连接 2 个输入到 AI 生图节点');
    expect(model.connectInputs(['a', 'b'], 'gen')).toBe(true);
    expect(toasts.at(-1)).toBe('这些输入已经连接过了');
    expect(model.connectInput('a', 'b')).toBe(false); // an image takes no inputs
    expect(model.disconnectInput('gen', 'a')).toBe(true);
    expect(model.nodes[2].inputs).toEqual(['b']);
    expect(model.disconnectInput('gen', 'a')).toBe(false);
    model.undoCanvas();
    expect(model.nodes[2].inputs).toEqual(['a', 'b']);
    // Connections are patched, not replaced.
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS + SAVE_DELAY_MS);
    expect(fake.of('updateCanvasNodes')).toHaveLength(1); // the undo replaced the list once
  });

  it('groups, renames and ungroups', async () => {
    const { model, toasts } = await started();
    expect(model.createGroup(['a'], '编组 1')).toBeNull();
    expect(toasts.at(-1)).toBe('请先框选至少两个节点');
    expect(model.createGroup(['a', 'b'], '   ')).toBeNull();
    expect(toasts.at(-1)).toBe('请输入编组名称');
    const id = model.createGroup(['a', 'b'], ' 编组 1 ');
    expect(id).toMatch(/^canvas_group_[0-9a-z]+_[0-9a-z]{6}$/);
    expect(model.nodes.map((n) => n.canvasGroup)).toEqual([{ id, name: '编组 1' }, { id, name: '编组 1' }]);
    expect(model.isWholeGroup(['a', 'b'])).toBe(true);
    expect(toasts.at(-1)).toBe('已创建编组“编组 1”');
    expect(model.renameGroup(['a'], '新名字')).toBe(true);
    expect(model.nodes[1].canvasGroup?.name).toBe('新名字');
    expect(model.ungroup(['a'])).toBe(1);
    expect(model.nodes.every((n) => !n.canvasGroup)).toBe(true);
    expect(toasts.at(-1)).toBe('已取消编组');
    expect(model.ungroup(['a'])).toBe(0);
    expect(toasts.at(-1)).toBe('选中的节点没有编组');
  });

  it('arranges as one undoable step and refuses fewer than two nodes', async () => {
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0));
    const fake = fakeApi({ c1: [node('a', 900), node('b', 3000)] });
    const { model, toasts } = await started(fake);
    expect(model.arrangeCanvasNodes(['a'])).toBe(0);
    expect(toasts.at(-1)).toBe('至少需要 2 个元素才能整理');
    expect(model.arrangeCanvasNodes()).toBe(2);
    expect(model.nodes.map((n) => [n.x, n.y])).toEqual([[904, 72], [1064, 72]]);
    expect(toasts.at(-1)).toBe('已整理 2 个画布元素');
    model.undoCanvas();
    expect(model.nodes.map((n) => n.x)).toEqual([900, 3000]);
    vi.unstubAllGlobals();
  });
});

describe('fusion slots', () => {
  const fusion = (extra: Partial<CanvasNodeRecord> = {}) =>
    node('fus', 1200, { item: { id: 'f', type: 'text' }, ai: { type: 'image-generator', imageFusion: { enabled: true } }, ...extra });
  const images = () => [node('a'), node('b', 300), node('c', 600)];
  const slotsOf = (model: CanvasModel) => {
    const n = model.nodes.find((x) => x.id === 'fus')!;
    const f = n.ai?.imageFusion as { baseNodeId?: string; styleNodeId?: string };
    return { inputs: n.inputs ?? [], base: f.baseNodeId ?? null, style: f.styleNodeId ?? null };
  };

  it('sets, replaces and removes the two slots as a user does, each step undoable', async () => {
    const { model, toasts } = await started(fakeApi({ c1: [...images(), fusion()] }));
    // The toast each step shows (null: none).
    const steps: Array<[string, () => boolean, boolean, string | null, { inputs: string[]; base: string | null; style: string | null }]> = [
      ['base a', () => model.connectInput('a', 'fus', 'base'), true, '已设置基图', { inputs: ['a'], base: 'a', style: null }],
      ['intent b', () => model.connectInput('b', 'fus', 'intent'), true, '已设置意向图', { inputs: ['a', 'b'], base: 'a', style: 'b' }],
      ['c with no slot: both are taken', () => model.connectInput('c', 'fus'), false, '两个溶图槽位均已设置，请点击对应槽位进行更换', { inputs: ['a', 'b'], base: 'a', style: 'b' }],
      ['base c replaces a', () => model.connectInput('c', 'fus', 'base'), true, '已设置基图', { inputs: ['c', 'b'], base: 'c', style: 'b' }],
      ['remove the intent', () => model.disconnectInput('fus', 'b', '移除 AI 输入'), true, null, { inputs: ['c'], base: 'c', style: null }],
      ['intent a again', () => model.connectInput('a', 'fus', 'intent'), true, '已设置意向图', { inputs: ['c', 'a'], base: 'c', style: 'a' }],
      ['remove the base: the intent moves up', () => model.disconnectInput('fus', 'c', '移除 AI 输入'), true, null, { inputs: ['a'], base: 'a', style: null }],
      ['b with no slot fills the free one', () => model.connectInput('b', 'fus'), true, '已连接到溶图节点', { inputs: ['a', 'b'], base: 'a', style: 'b' }],
    ];
    for (const [what, act, result, toast, slots] of steps) {
      const before = toasts.length;
      expect(act(), what).toBe(result);
      expect(toasts.length > before ? toasts.at(-1) : null, what).toBe(toast);
      expect(slotsOf(model), what).toEqual(slots);
    }
    model.undoCanvas();
    expect(slotsOf(model)).toEqual({ inputs: ['a'], base: 'a', style: null });
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：移除 AI 输入');
    expect(slotsOf(model)).toEqual({ inputs: ['c', 'a'], base: 'c', style: 'a' });
  });

  it('fills the slots from several sources and from the selection in order', async () => {
    const { model, toasts } = await started(fakeApi({ c1: [...images(), fusion()] }));
    expect(model.connectInputs(['b', 'a', 'c'], 'fus')).toBe(true);
    expect(slotsOf(model)).toEqual({ inputs: ['b', 'a'], base: 'b', style: 'a' });
    expect(toasts.at(-1)).toBe('已设置溶图输入槽位');
    expect(model.connectInputs(['c'], 'fus')).toBe(true);
    expect(toasts.at(-1)).toBe('两个溶图槽位均已设置，请点击对应槽位进行更换');
    expect(slotsOf(model).inputs).toEqual(['b', 'a']);
    model.setSelection(['c', 'a', 'fus']);
    expect(model.connectSelectionTo('fus')).toBe(true);
    expect(slotsOf(model)).toEqual({ inputs: ['c', 'a'], base: 'c', style: 'a' });
  });

  it('refuses what is not an image', async () => {
    const { model, toasts } = await started(fakeApi({ c1: [node('t', 0, { item: { id: 't', type: 'text' }, textMode: 'plain' }), fusion()] }));
    expect(model.connectInput('t', 'fus', 'base')).toBe(false);
    expect(toasts.at(-1)).toBe('溶图节点的基图和意向图都必须是图片素材或图片生成结果');
    expect(slotsOf(model).inputs).toEqual([]);
  });
});

describe('connecting the selection', () => {
  it('connects the selected sources the target takes, and offers the header button', async () => {
    const fake = fakeApi({ c1: [node('a'), node('b', 500), node('agent', 900, { item: { id: 't', type: 'text' } })] });
    const { model, toasts } = await started(fake);
    expect(model.connectOffer()).toBeNull();
    model.setSelection(['a', 'b', 'agent']);
    expect(model.connectOffer()).toEqual({ targetId: 'agent', count: 2 });
    expect(model.connectSelectionTo('agent')).toBe(true);
    expect(model.nodes[2].inputs).toEqual(['a', 'b']);
    expect(toasts.at(-1)).toBe('已连接 2 个输入到 Design Agent');
    expect(model.selectedIds).toEqual(['agent']);
    expect(model.connectSelectionTo('a')).toBe(false);
    expect(toasts.at(-1)).toBe('目标节点不能接入输入');
  });
});
