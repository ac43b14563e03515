import { describe, expect, it } from 'vitest';

import { droppedPaths, edgeReducer, type EdgeAction, type EdgeState } from './edgeState';

const idle: EdgeState = { mode: 'edge', antiTouch: false, dark: false, status: 'idle', dragId: '', pressed: false };

function run(actions: EdgeAction[], from: EdgeState = idle): EdgeState {
  return actions.reduce(edgeReducer, from);
}

describe('the edge trigger reducer', () => {
  const drag = (type: EdgeAction['type'], id: string) => ({ type, id }) as EdgeAction;
  const cases: Array<[string, EdgeAction[], Partial<EdgeState>]> = [
    ['a drag shows ready', [drag('dragStarted', 'd1')], { status: 'ready', dragId: 'd1' }],
    ['a start without id is ignored', [drag('dragStarted', '')], { status: 'idle', dragId: '' }],
    ['saving, then saved', [drag('dragStarted', 'd1'), drag('dragCommitted', ''), drag('dragSaved', 'd1')], { status: 'success', dragId: 'd1' }],
    ['another drag cannot cancel the shown one', [drag('dragStarted', 'd1'), drag('dragCancelled', 'd2')], { status: 'ready', dragId: 'd1' }],
    ['another drag cannot fail the shown one', [drag('dragStarted', 'd1'), drag('dragFailed', 'd2')], { status: 'ready' }],
    ['a failure without id counts', [drag('dragStarted', 'd1'), drag('dragFailed', '')], { status: 'error' }],
    ['the reset forgets the drag', [drag('dragStarted', 'd1'), drag('dragSaved', 'd1'), { type: 'statusReset' }], { status: 'idle', dragId: '' }],
    ['mode, anti-touch, theme and pressed', [{ type: 'mode', mode: 'float' }, { type: 'antiTouch', on: true }, { type: 'theme', dark: true }, { type: 'pressed', on: true }], { mode: 'float', antiTouch: true, dark: true, pressed: true }],
  ];
  it.each(cases)('%s', (_name, actions, expected) => {
    expect(run(actions)).toMatchObject(expected);
  });

  it('gives back the same state when nothing changes, so nothing renders', () => {
    for (const action of [{ type: 'mode', mode: 'edge' }, { type: 'antiTouch', on: false }, { type: 'pressed', on: false }] as EdgeAction[]) {
      expect(edgeReducer(idle, action)).toBe(idle);
    }
  });
});

describe('paths of a drop on the edge trigger', () => {
  it('keeps a file whose name is not UTF-8 in its URL form beside plain ones', () => {
    const list = 'file:///home/u/a%20b.png\r\nfile:///home/u/caf%E9.png\r\nhttps://example.com/x.png\r\n';
    const data = { types: ['text/uri-list'], files: [], getData: (type: string) => (type === 'text/uri-list' ? list : '') };
    expect(droppedPaths(data)).toEqual(['/home/u/a b.png', 'file:///home/u/caf%E9.png']);
  });
});
