import { describe, expect, it } from 'vitest';

import { planSave } from './canvasSaving';
import { diffNodes, patchable, reverseChanges, REPLACE } from './nodeChanges';
import { arrangeNodes, connectInput, removeNodes } from './nodeOps';
import type { CanvasNodeRecord } from './types';
import { CANVAS_UNDO_FOLD_AT, CanvasUndoHistory, nodesBefore } from './undo';

function n(id: string, x = 0, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id, x, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type: 'image', path: `/p/${id}.png` }, ...extra };
}

const a = n('a');
const b = n('b');
const c = n('c');
const d = n('d');

describe('the change log', () => {
  const cases: Array<[string, CanvasNodeRecord[], CanvasNodeRecord[]]> = [
    ['nothing', [a, b], [a, b]],
    ['an update', [a, b, c], [a, { ...b, x: 9 }, c]],
    ['an addition at the end', [a, b], [a, b, c]],
    ['an addition in the middle', [a, c], [a, b, c]],
    ['removals at both ends', [a, b, c, d], [b, c]],
    ['a removal, an update and an addition', [a, b, c], [{ ...a, x: 5 }, c, d]],
    ['a reordering', [a, b, c], [c, a, b]],
    ['a doubled id', [a, b], [a, a, b]],
    ['emptied', [a, b], []],
    ['filled', [], [a, b]],
  ];
  it.each(cases)('plays %s backwards to the list it started from', (_name, before, after) => {
    const back = reverseChanges(after, diffNodes(before, after));
    expect(back).toEqual(before);
    // The nodes come back as the objects they were, not copies.
    back.forEach((node, i) => expect(node).toBe(before[i]));
  });

  it('names what changed', () => {
    const moved = { ...b, x: 9 };
    expect(diffNodes([a, b, c], [a, moved, d])).toEqual([
      { kind: 'removed', node: c, index: 2 },
      { kind: 'updated', before: b, after: moved },
      { kind: 'added', node: d, index: 2 },
    ]);
    expect(diffNodes([a, b], [a, b])).toEqual([]);
  });

  it('tells which changes a patch can carry', () => {
    const table: Array<[CanvasNodeRecord[], CanvasNodeRecord[], boolean]> = [
      [[a, b], [a, { ...b, x: 1 }], true],
      [[a], [a, b, c], true],
      [[a, c], [a, b, c], false],
      [[a, b], [a], false],
      [[a, b], [b, a], false],
    ];
    for (const [before, after, can] of table) expect(patchable(diffNodes(before, after), after.length)).toBe(can);
  });
});

describe('the save decision', () => {
  it('patches targeted edits, waits for gestures and replaces the rest', () => {
    const edit = diffNodes([a, b], [a, { ...b, x: 3 }]);
    expect(planSave(edit, { kind: 'patch', ids: ['b'] }, 2)).toEqual({ patch: ['b'], dirty: [], syncNodes: false });
    expect(planSave(edit, { kind: 'gesture', ids: ['b'] }, 2)).toEqual({ patch: [], dirty: ['b'], syncNodes: false });
    expect(planSave(edit, REPLACE, 2)).toEqual({ patch: [], dirty: [], syncNodes: true });
    // A removal cannot go out as a patch, whatever the operation asked.
    expect(planSave(diffNodes([a, b], [a]), { kind: 'patch', ids: ['a'] }, 1).syncNodes).toBe(true);
  });
});

describe('undo as reversed changes', () => {
  it('gives back the board of each step, newest first, whatever changed in between', () => {
    const history = new CanvasUndoHistory();
    const view = { selectedIds: [], size: { width: 10, height: 10 }, scroll: { left: 0, top: 0 } };
    let nodes = [a, b];
    const change = (next: CanvasNodeRecord[]) => {
      history.record(diffNodes(nodes, next));
      nodes = next;
    };
    history.push('first', view);
    change([a, b, c]);
    change([{ ...a, x: 4 }, b, c]);
    history.push('second', view);
    change([b, c]);
    change([b, c, d]);
    const second = history.pop()!;
    nodes = nodesBefore(second, nodes);
    expect(nodes).toEqual([{ ...a, x: 4 }, b, c]);
    const first = history.pop()!;
    expect(nodesBefore(first, nodes)).toEqual([a, b]);
  });

  it('folds a long run of changes into one list that still plays back', () => {
    const history = new CanvasUndoHistory();
    history.push('step', { selectedIds: [], size: { width: 10, height: 10 }, scroll: { left: 0, top: 0 } });
    const start = [a, b, c];
    let nodes = start;
    for (let i = 1; i <= 200; i++) {
      const next = i % 50 === 0 ? [...nodes, n(`x${i}`)] : nodes.map((node) => (node.id === 'b' ? { ...node, x: i } : node));
      history.record(diffNodes(nodes, next), next);
      nodes = next;
    }
    const step = history.pop()!;
    expect(step.changes.length).toBeLessThanOrEqual(CANVAS_UNDO_FOLD_AT + 1);
    expect(nodesBefore(step, nodes)).toEqual(start);
  });

  it('records nothing while an undo is applied, and keeps six steps', () => {
    const history = new CanvasUndoHistory();
    const view = { selectedIds: [], size: { width: 10, height: 10 }, scroll: { left: 0, top: 0 } };
    for (let i = 0; i < 8; i++) history.push(`s${i}`, view);
    expect(history.size).toBe(6);
    history.restoring = true;
    expect(history.push('x', view)).toBe(false);
    history.record(diffNodes([a], [b]));
    history.restoring = false;
    expect(history.pop()!.changes).toEqual([]);
  });
});

describe('pure operations', () => {
  const image = n('img');
  const target = n('t', 0, { item: undefined, ai: { type: 'image-generation' } } as Partial<CanvasNodeRecord>);

  it('removing drops the nodes from inputs and is one undo step; locked slots stay', () => {
    const fed = { ...target, inputs: ['img'] };
    const step = removeNodes({ nodes: [image, fed], selection: ['img', 't'] }, ['img']);
    expect(step.undo).toBeTruthy();
    expect(step.nodes).toEqual([{ ...fed, inputs: [] }]);
    expect(step.selection).toEqual(['t']);
    const locked = removeNodes({ nodes: [image], selection: [] }, ['img'], undefined, () => true);
    expect(locked.nodes).toBeUndefined();
    expect(locked.undo).toBeUndefined();
    expect(locked.toast).toBeTruthy();
  });

  it('a refused operation is no undo step and changes nothing', () => {
    const refused = connectInput({ nodes: [image], selection: [] }, 'img', 'missing');
    expect(refused).toEqual({ result: false });
    const single = arrangeNodes({ nodes: [image], selection: [] });
    expect(single.result).toBe(0);
    expect(single.nodes).toBeUndefined();
    expect(single.undo).toBeUndefined();
  });
});
