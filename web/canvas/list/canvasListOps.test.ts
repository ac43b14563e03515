import { describe, expect, it, vi } from 'vitest';

import type { CanvasApi } from '../canvasApi';
import { CanvasModel } from '../CanvasModel';
import type { CanvasNodeRecord, CanvasRecord } from '../types';
import { CanvasListOps, type LibrarySink } from './canvasListOps';
import { elementFolderName, snapshotDefaultName, withActive } from './canvasListRules';

function rec(id: string, extra: Partial<CanvasRecord> = {}): CanvasRecord {
  return { id, projectId: 'default', libraryId: 'default', name: id, sortOrder: 0, isActive: false, isSnapshot: false, createdAt: 1, updatedAt: 1, lastOpenedAt: 1, ...extra };
}

function img(id: string): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type: 'image', name: id, isQuickAccess: false } } as CanvasNodeRecord;
}

/** An in-memory canvas store with trash, as the native side keeps it. */
function fakeStore(canvases: CanvasRecord[], nodes: Record<string, unknown[]>) {
  let list = canvases.map((c) => ({ ...c }));
  let seq = 0;
  const calls: string[] = [];
  const fail = new Set<string>();
  const guard = (cmd: string) => {
    calls.push(cmd);
    if (fail.has(cmd)) throw new Error(`${cmd} refused`);
  };
  const live = () => list.filter((c) => !c.deletedAt);
  const api: CanvasApi = {
    listCanvases: async () => (guard('listCanvases'), live().map((c) => ({ ...c }))),
    listDeletedCanvases: async () => (guard('listDeletedCanvases'), list.filter((c) => c.deletedAt).map((c) => ({ ...c }))),
    createCanvas: async (name) => {
      guard('createCanvas');
      const c = rec(`n${++seq}`, { name, sortOrder: 100 + seq });
      list.push(c);
      nodes[c.id] = [];
      return { ...c };
    },
    duplicateCanvas: async (id, name) => {
      guard('duplicateCanvas');
      const c = rec(`d${++seq}`, { name });
      list.push(c);
      nodes[c.id] = structuredClone(nodes[id] ?? []);
      return { ...c };
    },
    saveCanvasSnapshot: async (id, name) => {
      guard('saveCanvasSnapshot');
      const c = rec(`s${++seq}`, { name, isSnapshot: true });
      list.push(c);
      nodes[c.id] = structuredClone(nodes[id] ?? []);
      return { ...c };
    },
    renameCanvas: async (id, name) => {
      guard('renameCanvas');
      list = list.map((c) => (c.id === id ? { ...c, name } : c));
      return { ...list.find((c) => c.id === id)! };
    },
    softDeleteCanvas: async (id) => {
      guard('softDeleteCanvas');
      const wasActive = list.find((c) => c.id === id)?.isActive;
      list = list.map((c) => (c.id === id ? { ...c, deletedAt: 5, isActive: false } : c));
      if (live().length === 0) {
        const d = rec(`default${++seq}`, { name: '默认画布', isActive: true });
        list.push(d);
        nodes[d.id] = [];
        return { deletedCanvasId: id, activeCanvasId: d.id };
      }
      if (wasActive) {
        const next = live()[0];
        list = list.map((c) => (c.id === next.id ? { ...c, isActive: true } : c));
        return { deletedCanvasId: id, activeCanvasId: next.id };
      }
      return { deletedCanvasId: id, activeCanvasId: live().find((c) => c.isActive)?.id ?? null };
    },
    restoreCanvas: async (id) => {
      guard('restoreCanvas');
      list = list.map((c) => (c.id === id ? { ...c, deletedAt: null } : c));
      return { ...list.find((c) => c.id === id)! };
    },
    permanentlyDeleteCanvas: async (id) => {
      guard('permanentlyDeleteCanvas');
      list = list.filter((c) => c.id !== id);
      return { deletedCanvasId: id, deletedNodeCount: 0 };
    },
    getCanvasTrashCount: async () => (guard('getCanvasTrashCount'), list.filter((c) => c.deletedAt).length),
    setActiveCanvas: async (id) => {
      guard('setActiveCanvas');
      list = list.map((c) => ({ ...c, isActive: c.id === id }));
      return { ...list.find((c) => c.id === id)! };
    },
    getActiveCanvas: async () => (guard('getActiveCanvas'), { ...(live().find((c) => c.isActive) ?? live()[0]) }),
    listCanvasNodes: async (id) => (guard(`listCanvasNodes:${id}`), structuredClone(nodes[id] ?? [])),
    updateCanvasNodes: async (id, n) => {
      guard('updateCanvasNodes');
      nodes[id] = structuredClone(n);
      return n.length;
    },
    patchCanvasNodes: async (_id, n) => n.length,
    loadCanvasState: async () => null,
    saveCanvasState: async () => undefined,
    ensureImageThumbnailFile: async () => null,
  };
  return { api, calls, fail, nodes, list: () => list };
}

async function setup(canvases: CanvasRecord[], nodes: Record<string, unknown[]>, library: LibrarySink | null = null) {
  const store = fakeStore(canvases, nodes);
  const toasts: string[] = [];
  const model = new CanvasModel({ api: store.api, toast: (m) => toasts.push(m) });
  await model.start();
  model.setWorkbenchOpen(true);
  const opened = vi.fn();
  const ops = new CanvasListOps({
    model,
    toast: (m) => toasts.push(m),
    workbenchOpen: () => true,
    openWorkbench: opened,
    library,
    now: () => new Date(2026, 4, 3, 14, 7),
    newId: (() => {
      let n = 0;
      return () => `uuid-${++n}`;
    })(),
  });
  store.calls.length = 0;
  return { model, ops, store, toasts, opened };
}

/** Answers the next naming dialog with `text`. */
function answer(ops: CanvasListOps, text: string | null) {
  const pending = ops.getUi().naming;
  if (!pending) throw new Error('no naming dialog');
  const value = pending.value;
  pending.answer(text);
  return value;
}

const three = () => [rec('a', { isActive: true, sortOrder: 3 }), rec('b', { sortOrder: 2 }), rec('c', { sortOrder: 1 })];

describe('rules', () => {
  it('formats the default names', () => {
    expect(snapshotDefaultName(new Date(2026, 4, 3, 14, 7))).toBe('快照 2026-05-03 14:07');
    expect(elementFolderName('  ', new Date(2026, 4, 3, 14, 7))).toBe('画布 元素 05-03 14-07');
    expect(elementFolderName('一二三四五六七八九十一二三四五六七八九', new Date(2026, 0, 9, 8, 5))).toBe('一二三四五六七八九十一二三四五六七八... 元素 01-09 08-05');
  });
  it('marks one record active and appends a missing one', () => {
    const next = withActive([rec('a', { isActive: true }), rec('b')], rec('z', { sortOrder: 9 }));
    expect(next.map((c) => [c.id, c.isActive])).toEqual([
      ['z', true],
      ['a', false],
      ['b', false],
    ]);
  });
});

describe('canvas list flows', () => {
  it('creates "画布 4" when three exist, switches to it and opens it empty', async () => {
    const { ops, model, store, toasts } = await setup(three(), { a: [img('x')] });
    const done = ops.createCanvasWithDialog();
    expect(answer(ops, '  新的  ')).toBe('画布 4');
    await done;
    const active = model.get().canvases.find((c) => c.isActive)!;
    expect(active.name).toBe('新的');
    expect(model.get().activeCanvasId).toBe(active.id);
    expect(model.nodes).toEqual([]);
    expect(store.calls.some((c) => c.startsWith('listCanvasNodes'))).toBe(false);
    expect(toasts.at(-1)).toBe('已新建画布「新的」');
  });

  it('a blank or cancelled name does nothing', async () => {
    const { ops, store } = await setup(three(), {});
    for (const text of ['   ', null]) {
      const done = ops.createCanvasWithDialog();
      answer(ops, text);
      await done;
    }
    expect(store.calls).toEqual([]);
  });

  it('a new naming request answers the pending one with nothing', async () => {
    const { ops, model } = await setup(three(), {});
    const first = ops.askName({ title: 'x', value: 'one', placeholder: '', icon: 'canvas' });
    const second = ops.renameCanvasWithDialog(model.get().canvases[1]);
    expect(await first).toBeNull();
    answer(ops, 'renamed');
    await second;
    expect(model.get().canvases.find((c) => c.id === 'b')!.name).toBe('renamed');
  });

  it('renaming to the same name sends nothing', async () => {
    const { ops, model, store } = await setup(three(), {});
    const done = ops.renameCanvasWithDialog(model.get().canvases[1]);
    answer(ops, 'b');
    await done;
    expect(store.calls).toEqual([]);
  });

  it('switches, and a failed switch keeps the previous canvas', async () => {
    const { ops, model, store, toasts } = await setup(three(), { a: [img('x')], b: [img('y'), img('z')] });
    expect(await ops.switchCanvas('b')).toBe(true);
    expect(model.nodes.map((n) => n.id)).toEqual(['y', 'z']);
    expect(model.get().canvases.filter((c) => c.isActive).map((c) => c.id)).toEqual(['b']);
    expect(toasts.at(-1)).toBe('已切换到「b」');
    expect(await ops.switchCanvas('b')).toBe(false);
    store.fail.add('setActiveCanvas');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await ops.switchCanvas('c')).toBe(false);
    expect(model.get().activeCanvasId).toBe('b');
    expect(model.nodes.map((n) => n.id)).toEqual(['y', 'z']);
    expect(model.get().switching).toBe(false);
    expect(toasts.at(-1)).toBe('切换画布失败，原画布内容已保留');
  });

  it('duplicates and snapshots without opening the copy', async () => {
    const { ops, model, toasts } = await setup(three(), { a: [img('x')] });
    const dup = ops.duplicateCanvasWithDialog(model.get().canvases[0]);
    expect(answer(ops, 'a 副本')).toBe('a 副本');
    await dup;
    const snap = ops.snapshotCanvasWithDialog(model.get().canvases[0]);
    expect(answer(ops, '快照 2026-05-03 14:07')).toBe('快照 2026-05-03 14:07');
    await snap;
    expect(model.get().canvases.map((c) => c.name)).toEqual(expect.arrayContaining(['a 副本', '快照 2026-05-03 14:07']));
    expect(model.get().canvases.find((c) => c.isSnapshot)?.name).toBe('快照 2026-05-03 14:07');
    expect(model.get().activeCanvasId).toBe('a');
    expect(toasts.slice(-2)).toEqual(['已复制画布「a 副本」', '已保存快照「快照 2026-05-03 14:07」']);
  });

  it('trashing the only canvas opens the new default canvas', async () => {
    const { ops, model } = await setup([rec('a', { isActive: true })], { a: [img('x')] });
    await ops.trashCanvas(model.get().canvases[0]);
    expect(model.get().activeCanvasId).toMatch(/^default/);
    expect(model.get().canvases.map((c) => c.name)).toEqual(['默认画布']);
    expect(model.nodes).toEqual([]);
    expect(model.get().trashCount).toBe(1);
  });

  it('trashing another canvas does not reload the board; restore and purge go through the trash', async () => {
    const { ops, model, store, toasts } = await setup(three(), { a: [img('x')] });
    await ops.openCanvasTrash();
    await ops.trashCanvas(model.get().canvases.find((c) => c.id === 'c')!);
    expect(store.calls.filter((c) => c.startsWith('listCanvasNodes'))).toEqual([]);
    expect(model.nodes.map((n) => n.id)).toEqual(['x']);
    expect(ops.getUi().trashed.map((c) => c.id)).toEqual(['c']);
    await ops.restoreCanvas(ops.getUi().trashed[0]);
    expect(toasts.at(-1)).toBe('已恢复「c」');
    expect(model.get().canvases.map((c) => c.id)).toContain('c');
    expect(model.get().activeCanvasId).toBe('a');
    await ops.trashCanvas(model.get().canvases.find((c) => c.id === 'b')!);
    ops.purgeCanvas(ops.getUi().trashed[0]);
    const action = ops.getUi().confirm!.actions![0];
    expect(action.label).toBe('确定');
    await ops.runAction(action);
    expect(ops.getUi().trashed).toEqual([]);
    expect(model.get().trashCount).toBe(0);
    expect(toasts.at(-1)).toBe('画布已永久删除');
  });

  it('saving elements before deletion makes one folder of five items; a failed trash keeps them', async () => {
    const saved: Array<{ folder: string; items: string[]; folderId: string[] }> = [];
    const sink: LibrarySink = {
      itemIds: () => new Set(['i-n1']),
      save: async (folder, items) => void saved.push({ folder: folder.name, items: items.map((i) => i.id), folderId: items.map((i) => String(i.folderId)) }),
    };
    const five = ['n1', 'n2', 'n3', 'n4', 'n5'].map(img);
    const { ops, model, store, toasts } = await setup(three(), { a: five, b: five }, sink);
    ops.confirmCanvasDeletion(model.get().canvases[0]);
    expect(ops.getUi().confirm!.message).toBe('当前画布有 5 个元素。删除「a」前，可以先把这个画布里的元素复制到Mobrel；也可以不保存，直接移到回收站。');
    await ops.runAction(ops.getUi().confirm!.actions!.find((a) => a.label === '保存元素并删除')!);
    expect(saved).toHaveLength(1);
    expect(saved[0].folder).toBe('a 元素 05-03 14-07');
    expect(saved[0].items).toEqual(['uuid-2', 'i-n2', 'i-n3', 'i-n4', 'i-n5']);
    expect(new Set(saved[0].folderId)).toEqual(new Set(['uuid-1']));
    expect(toasts.at(-1)).toBe('已保存 5 个元素到「a 元素 05-03 14-07」，画布已移到回收站');
    expect(model.get().activeCanvasId).not.toBe('a');

    store.fail.add('softDeleteCanvas');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const other = model.get().canvases.find((c) => c.id === 'c')!;
    ops.confirmCanvasDeletion(other);
    expect(ops.getUi().confirm!.message?.startsWith('删除「c」前')).toBe(true);
    await ops.runAction(ops.getUi().confirm!.actions!.find((a) => a.label === '保存元素并删除')!);
    expect(toasts.at(-1)).toBe('画布元素已保存，但删除失败');
    expect(model.get().canvases.map((c) => c.id)).toContain('c');
  });
});
