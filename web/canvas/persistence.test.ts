// The board against a store that behaves as the library's: patches insert or replace the given
// nodes (new ones above every live node), full replaces make the list the whole live set, and a
// load lists the live nodes in stored order. Whatever mix of writes carried the changes, a reload
// gives the board as it was left.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { CanvasApi } from './canvasApi';
import { CanvasModel, PATCH_DELAY_MS, SAVE_DELAY_MS } from './CanvasModel';
import { addTextCard } from './pick/TextCard';
import { TextDraft, textEditPatch } from './pick/textDraft';
import type { CanvasNodeRecord, CanvasRecord } from './types';

function node(id: string, x = 0): CanvasNodeRecord {
  return { id, x, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type: 'image', path: `/p/${id}.png` } };
}

const CANVAS: CanvasRecord = {
  id: 'c1', projectId: 'default', libraryId: 'default', name: 'c1', sortOrder: 0, isActive: true, isSnapshot: false, createdAt: 1, updatedAt: 1, lastOpenedAt: 1,
};

interface Row {
  node: CanvasNodeRecord;
  z: number;
  created: number;
  deleted: boolean;
}

/** One canvas's rows with the store's rules; `hold` keeps replies back to test writes in flight. */
function libraryStore(initial: CanvasNodeRecord[]) {
  const rows = new Map<string, Row>();
  let clock = 0;
  const held: Array<() => void> = [];
  let holding = false;
  const reply = <T,>(value: T): Promise<T> =>
    holding ? new Promise<T>((resolve) => held.push(() => resolve(value))) : Promise.resolve(value);
  const live = () => [...rows.values()].filter((r) => !r.deleted).sort((a, b) => a.z - b.z || a.created - b.created);
  const write = (n: CanvasNodeRecord, z: number) => {
    const old = rows.get(n.id);
    rows.set(n.id, { node: structuredClone(n), z, created: old?.created ?? ++clock, deleted: false });
  };
  initial.forEach((n, i) => write(n, i));
  const writes: string[] = [];
  const api: CanvasApi = {
    listCanvases: async () => [CANVAS],
    listDeletedCanvases: async () => [],
    createCanvas: async () => CANVAS,
    duplicateCanvas: async () => CANVAS,
    saveCanvasSnapshot: async () => CANVAS,
    renameCanvas: async () => null,
    softDeleteCanvas: async (id) => ({ deletedCanvasId: id, activeCanvasId: null }),
    restoreCanvas: async () => null,
    permanentlyDeleteCanvas: async (id) => ({ deletedCanvasId: id, deletedNodeCount: 0 }),
    getCanvasTrashCount: async () => 0,
    setActiveCanvas: async () => CANVAS,
    getActiveCanvas: async () => CANVAS,
    listCanvasNodes: async () => live().map((r) => structuredClone(r.node)),
    updateCanvasNodes: async (_id, nodes) => {
      writes.push(`replace ${nodes.map((n) => n.id).join(',')}`);
      nodes.forEach((n, i) => write(n, i));
      const kept = new Set(nodes.map((n) => n.id));
      for (const [id, r] of rows) if (!kept.has(id)) r.deleted = true;
      return reply(nodes.length);
    },
    patchCanvasNodes: async (_id, nodes) => {
      writes.push(`patch ${nodes.map((n) => n.id).join(',')}`);
      for (const n of nodes) {
        const old = rows.get(n.id);
        const next = live().reduce((m, r) => Math.max(m, r.z), -1) + 1;
        write(n, old ? old.z : next);
      }
      return reply(nodes.length);
    },
    loadCanvasState: async () => ({}),
    saveCanvasState: async () => {},
    ensureImageThumbnailFile: async () => null,
  };
  return {
    api,
    writes,
    liveIds: () => live().map((r) => r.node.id),
    hold() {
      holding = true;
    },
    release() {
      holding = false;
      for (const r of held.splice(0)) r();
    },
  };
}

async function open(store: ReturnType<typeof libraryStore>) {
  const model = new CanvasModel({ api: store.api, toast: () => {} });
  await model.start();
  model.setWorkbenchOpen(true);
  return model;
}

/** Every timer run out: patches, replaces and the end of interactions. */
async function settle() {
  await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS + SAVE_DELAY_MS + 5000);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the store follows the board', () => {
  it('a node added (sent as a patch) and then removed is gone after a reload', async () => {
    const store = libraryStore([node('a'), node('b')]);
    const model = await open(store);
    model.addNodes([node('n')]);
    await settle();
    expect(store.writes).toEqual(['patch n']);
    model.removeNodes(['n']);
    await settle();
    expect(store.liveIds()).toEqual(['a', 'b']);
    expect((await open(store)).nodes.map((n) => n.id)).toEqual(['a', 'b']);
  });

  it('repeated adds and removals in any mix reload as left', async () => {
    const store = libraryStore([node('a')]);
    const model = await open(store);
    const steps: Array<() => void> = [
      () => model.addNodes([node('n1')]),
      () => model.addNodes([node('n2'), node('n3')]),
      () => model.removeNodes(['n2']),
      () => model.editNodes(['a'], (n) => ({ ...n, x: 40 })),
      () => model.removeNodes(['n1']),
      () => model.addNodes([node('n4')]),
      () => model.removeNodes(['n4', 'n3']),
      () => model.undoCanvas(),
      () => model.removeNodes(['a']),
    ];
    for (const [i, step] of steps.entries()) {
      step();
      // Some steps follow each other before any write, some after every write has gone out.
      if (i % 2 === 0) await settle();
      else await vi.advanceTimersByTimeAsync(50);
      await settle();
      const reloaded = await open(store);
      expect(reloaded.nodes.map((n) => [n.id, n.x]), `after step ${i}`).toEqual(model.nodes.map((n) => [n.id, n.x]));
    }
  });

  it('a removal while the add is still being written is not lost', async () => {
    const store = libraryStore([node('a')]);
    const model = await open(store);
    model.addNodes([node('n')]);
    store.hold();
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS);
    expect(store.writes).toEqual(['patch n']);
    model.removeNodes(['n']);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    store.release();
    await settle();
    expect(store.liveIds()).toEqual(['a']);
  });

  it('a failed patch makes the next full save send the whole board', async () => {
    const store = libraryStore([node('a'), node('b')]);
    const model = await open(store);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const patch = vi.spyOn(store.api, 'patchCanvasNodes').mockRejectedValueOnce(new Error('busy'));
    model.editNodes(['a'], (n) => ({ ...n, x: 9 }));
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS);
    expect(patch).toHaveBeenCalledTimes(1);
    await model.writeCanvasState({ syncNodes: true });
    expect(store.writes.at(-1)).toBe('replace a,b');
    expect((await open(store)).nodes[0].x).toBe(9);
    warn.mockRestore();
  });

  it('a removal right after an add, before its patch, writes nothing at all', async () => {
    const store = libraryStore([node('a')]);
    const model = await open(store);
    model.addNodes([node('n')]);
    await vi.advanceTimersByTimeAsync(100);
    model.removeNodes(['n']);
    await settle();
    expect(store.writes).toEqual([]);
    expect(store.liveIds()).toEqual(['a']);
  });
  it('a text card added from the tool bar, typed into and removed is gone from the store', async () => {
    const store = libraryStore([node('a')]);
    const model = await open(store);
    const id = addTextCard(model, 40, 40);
    const draft = new TextDraft((value) => model.editNodes([id], (n) => textEditPatch(n, value)));
    for (const text of ['h', 'hi', 'hi there']) {
      draft.type(text);
      await vi.advanceTimersByTimeAsync(120);
    }
    await vi.advanceTimersByTimeAsync(2500);
    expect(store.liveIds()).toEqual(['a', id]);
    model.removeNodes([id]);
    await vi.advanceTimersByTimeAsync(2500);
    expect(store.liveIds()).toEqual(['a']);
    expect((await open(store)).nodes.map((n) => n.id)).toEqual(['a']);
  });
});

describe('drawing order survives a reload', () => {
  it('nodes added by patches stay above the older ones, in the order added', async () => {
    const store = libraryStore([node('a'), node('b'), node('c')]);
    const model = await open(store);
    model.addNodes([node('n1')]);
    await settle();
    model.addNodes([node('n2'), node('n3')]);
    await settle();
    model.editNodes(['a'], (n) => ({ ...n, x: 5 }));
    await settle();
    expect(store.writes.every((w) => w.startsWith('patch'))).toBe(true);
    expect((await open(store)).nodes.map((n) => n.id)).toEqual(['a', 'b', 'c', 'n1', 'n2', 'n3']);
  });

  it('a pasted copy is drawn above its original after a reload', async () => {
    const store = libraryStore([node('a'), node('b')]);
    const model = await open(store);
    model.duplicateNodes(['a'], null);
    await settle();
    const order = model.nodes.map((n) => n.id);
    expect(order).toHaveLength(3);
    expect((await open(store)).nodes.map((n) => n.id)).toEqual(order);
  });
});
