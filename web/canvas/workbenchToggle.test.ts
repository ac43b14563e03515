import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getPanels, resetPanelsForTests, setPanels } from '../shell/panels';
import type { MobrelFrame } from '../shell/frame/types';
import type { CanvasApi } from './canvasApi';
import { CanvasModel } from './CanvasModel';
import { closeWorkbench, openWorkbench, takeKeepUndo, toggleWorkbench } from './workbenchToggle';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
  shell.handle('toggle_pin', () => null);
  resetPanelsForTests();
});
afterEach(() => shell.uninstall());

function fakeFrame() {
  const calls: string[] = [];
  const frame = {
    canvasMode: false,
    setCanvasMode(on: boolean) {
      calls.push(`canvas:${on}`);
      frame.canvasMode = on;
    },
    openMobrel: () => calls.push('open'),
    setPinned: (on: boolean) => calls.push(`pinned:${on}`),
    setSlideState: (s: string) => calls.push(`slide:${s}`),
  };
  return { frame: frame as unknown as MobrelFrame & { canvasMode: boolean }, calls };
}

async function model() {
  const toasts: string[] = [];
  const api = {
    getActiveCanvas: async () => ({ id: 'c1' }),
    listCanvases: async () => [],
    getCanvasTrashCount: async () => 0,
    listCanvasNodes: async () => [{ id: 'n1', x: 0, y: 0, width: 10, height: 10, item: { id: 'i', type: 'image' } }],
    patchCanvasNodes: async () => 0,
    updateCanvasNodes: async () => 0,
    saveCanvasState: async () => undefined,
  } as unknown as CanvasApi;
  const m = new CanvasModel({ api, toast: (t) => toasts.push(t) });
  await m.start();
  return { m, toasts };
}

describe('entering and leaving the workbench', () => {
  it('enters with the library panels closed, the pin released and the panel open', async () => {
    const { m, toasts } = await model();
    const { frame, calls } = fakeFrame();
    setPanels({ searchActive: true, searchQuery: 'x', settingsOpen: true, multiSelect: true });
    openWorkbench(frame, m);
    expect(calls).toEqual(['canvas:true', 'open', 'pinned:false', 'slide:open']);
    const p = getPanels();
    expect([p.searchActive, p.searchQuery, p.settingsOpen, p.multiSelect]).toEqual([false, '', false, false]);
    expect(shell.callsTo('toggle_pin').map((c) => c.args)).toEqual([{ pinned: false }]);
    expect(toasts).toEqual(['已进入无限画布模式']);
    openWorkbench(frame, m);
    expect(toasts).toHaveLength(1);
  });

  it('leaves keeping the undo history once, with the toast for a board with nodes', async () => {
    const { m, toasts } = await model();
    const { frame, calls } = fakeFrame();
    toggleWorkbench(frame, m);
    m.setWorkbenchOpen(true);
    m.setSelection(['n1']);
    calls.length = 0;
    toggleWorkbench(frame, m);
    expect(calls).toEqual(['canvas:false', 'pinned:false']);
    expect(m.selectedIds).toEqual([]);
    expect(toasts.at(-1)).toBe('已切回Mobrel，画布内容已保留');
    expect(takeKeepUndo(m)).toBe(true);
    expect(takeKeepUndo(m)).toBe(false);
    closeWorkbench(frame, m);
    expect(toasts).toHaveLength(2);
  });
});
