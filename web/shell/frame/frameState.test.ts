import { describe, expect, it } from 'vitest';

import { activeHolds, frameConditions, frameReducer, resizedSize, type FrameState } from './frameState';

const closed: FrameState = {
  open: false,
  pinned: false,
  slideState: 'closed',
  size: { width: 400, height: 500 },
  triggerMode: 'edge',
  canvasMode: false,
  canvasWorkbenchSetting: true,
  mobrelWorkbenchSetting: false,
  theme: 'light',
  antiTouch: false,
  fastOpen: false,
  windowMoving: false,
  resizeActive: false,
  dragHold: false,
  snipPhase: 'idle',
  holdOwners: new Map(),
  introRegistering: false,
  folderView: { folders: [], folderId: null },
};

describe('the frame reducer', () => {
  it('keeps the state when nothing changes', () => {
    expect(frameReducer(closed, { type: 'set', patch: { open: false, theme: 'light' } })).toBe(closed);
    expect(frameReducer(closed, { type: 'close' })).toBe(closed);
    expect(frameReducer(closed, { type: 'resized', size: { width: 400, height: 500 } })).toBe(closed);
  });

  it('a hold counts while one owner holds it', () => {
    const a = {};
    const b = {};
    let s = frameReducer(closed, { type: 'hold', kind: 'preview', owner: a, active: true });
    s = frameReducer(s, { type: 'hold', kind: 'preview', owner: b, active: true });
    expect(frameReducer(s, { type: 'hold', kind: 'preview', owner: b, active: true })).toBe(s);
    s = frameReducer(s, { type: 'hold', kind: 'preview', owner: a, active: false });
    expect(activeHolds(s).preview).toBe(true);
    s = frameReducer(s, { type: 'hold', kind: 'preview', owner: b, active: false });
    expect(activeHolds(s).preview).toBe(false);
    expect(activeHolds({ ...s, introRegistering: true }).intro).toBe(true);
  });

  it('shows the mobrel when open, pinned, in the intro, or for a preview outside the canvas workbench', () => {
    const shown = (state: FrameState, holds = activeHolds(state), mac = false) => frameConditions(state, holds, mac).showCondition;
    expect(shown(closed)).toBe(false);
    expect(shown(closed, activeHolds(closed), true)).toBe(true);
    expect(shown({ ...closed, pinned: true })).toBe(true);
    const preview = { ...activeHolds(closed), preview: true };
    expect(shown(closed, preview)).toBe(true);
    expect(shown({ ...closed, canvasMode: true }, preview)).toBe(false);
    expect(frameConditions({ ...closed, canvasMode: true }, preview, false).workbenchActive).toBe(true);
    expect(frameConditions(closed, activeHolds(closed), false).hidden).toBe(true);
  });

  it('resizes from each edge inside the limits', () => {
    const limits = { min: { width: 300, height: 200 }, max: { width: 1000, height: 900 } };
    const start = { width: 500, height: 400 };
    const table: Array<[Parameters<typeof resizedSize>[0], number, number, { width: number; height: number }]> = [
      ['left', -50, 30, { width: 550, height: 400 }],
      ['bottom', -50, 30, { width: 500, height: 430 }],
      ['bottom-right', 50, 30, { width: 550, height: 430 }],
      ['bottom-left', 50, 30, { width: 450, height: 430 }],
      ['bottom-right', -10_000, -10_000, { width: 300, height: 200 }],
      ['bottom-right', 10_000, 10_000, { width: 1000, height: 900 }],
    ];
    for (const [edge, dx, dy, size] of table) expect(resizedSize(edge, start, dx, dy, limits)).toEqual(size);
  });
});
