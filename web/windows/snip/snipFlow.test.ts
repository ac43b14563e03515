// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import type { LibraryItem } from '../../library/types';
import { NotesManager } from '../notes/notesManager';
import { copyScreenshotToClipboard } from './clipboard';
import { SnipFlow, type SnipHost } from './snipFlow';

let shell: FakeShell;
let toasts: string[];
let items: LibraryItem[];
let undo: string[];
let tab: string;
let host: SnipHost & { state: Record<string, unknown> };
let copy: ReturnType<typeof vi.fn>;
let canvas: ReturnType<typeof vi.fn> | undefined;
let clock: number;
let flow: SnipFlow;

function makeHost(state: Record<string, unknown>): SnipHost & { state: Record<string, unknown> } {
  return {
    state,
    panelState: () => state.panel as never,
    isOpen: () => Boolean(state.open),
    isPinned: () => Boolean(state.pinned),
    isCanvasMode: () => Boolean(state.canvas),
    isAntiTouch: () => Boolean(state.anti),
    antiTouchLockdown: (notice) => void (state.lockdown = notice),
    markOpen: (pinned) => Object.assign(state, { open: true, pinned }),
    markClosed: () => Object.assign(state, { open: false, pinned: false }),
    setPanelState: (s) => void (state.panel = s),
    setSnipActive: (a) => void (state.snip = a),
    clearSelection: () => void (state.cleared = true),
  };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  shell = installFakeShell({ label: 'main', fallback: () => null });
  toasts = [];
  items = [];
  undo = [];
  tab = 'all';
  clock = 5_000_000;
  copy = vi.fn(async () => undefined);
  canvas = undefined;
  host = makeHost({ panel: 'open', open: true });
  const notes = new NotesManager({
    library: () => null,
    toast: () => undefined,
    measureAspect: async () => 1,
    setTimer: (fn) => fn(),
  });
  flow = new SnipFlow({
    host: () => host,
    library: () => ({
      showImages: () => void (tab = 'image'),
      recordUndo: (l) => void undo.push(l),
      putFirst: (item) => void items.unshift(item),
      currentFolderId: () => 'f1',
    }),
    notes: () => notes,
    canvasImageFromPath: () => canvas,
    toast: (m) => toasts.push(m),
    copy,
    shutter: () => undefined,
    now: () => clock,
  });
});

afterEach(() => shell.uninstall());

describe('starting a snip', () => {
  it.each([
    [{ panel: 'open', open: true }, 'true'],
    [{ panel: 'closed', open: true }, 'false'],
    [{ panel: 'pre_open', open: false, canvas: true }, 'true'],
    [{ panel: 'closing', pinned: true }, 'false'],
  ])('records whether the mobrel was shown (%j)', async (state, restore) => {
    host = makeHost(state);
    await flow.startSnip();
    expect(localStorage.getItem('mobrel_snip_restore_mobrel')).toBe(restore);
    expect(shell.callsTo('show_snip_window')).toHaveLength(1);
    expect(host.state.snip).toBe(true);
  });

  it('ignores the shortcut while a snip runs, and locks down in anti-touch mode', async () => {
    await flow.startSnip();
    await flow.startSnip();
    expect(shell.callsTo('show_snip_window')).toHaveLength(1);
    host = makeHost({ anti: true });
    flow.recovered();
    await flow.startSnip();
    expect(host.state.lockdown).toBe(true);
    expect(shell.callsTo('show_snip_window')).toHaveLength(1);
  });

  it('recovers from a failed start and shows the edge when the mobrel was not shown', async () => {
    host = makeHost({ panel: 'closed' });
    shell.reject('show_snip_window', 'no monitor');
    await flow.startSnip();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['show_snip_window', 'hide_snip_window', 'set_mobrel_pass_through', 'show_edge', 'set_topmost']);
    expect(shell.callsTo('set_mobrel_pass_through')[0]!.args).toEqual({ ignore: false });
    expect(toasts).toEqual(['截图启动失败']);
    expect(flow.inProgress).toBe(false);
  });
});

describe('a captured file', () => {
  const payload = { path: '/cache/mobrel_snip_area_1.png', x: 10, y: 20, width: 300.4, height: 200, noteX: 110.6, noteY: 220 };

  it('becomes the first image item in the current folder and is copied', async () => {
    await flow.startSnip();
    await flow.handleSnipCaptured(payload);
    expect(items[0]).toMatchObject({
      type: 'image', content: '截图内容', name: `截图_${clock}.png`, path: payload.path, folderId: 'f1', createdAt: clock,
      url: `asset://localhost/${encodeURIComponent(payload.path)}`,
    });
    expect(String(items[0]!.id)).toMatch(/^snip_/);
    expect(undo).toEqual(['截图']);
    expect(tab).toBe('image');
    expect(copy).toHaveBeenCalledWith(payload.path);
    expect(toasts).toEqual(['截图成功，已复制并保存到Mobrel']);
    expect(host.state.snip).toBe(false);
  });

  it.each([
    ['canvas', true, 'false', '截图成功，已加入画布，自动复制失败'],
    ['note', false, 'true', '截图成功，已置顶为便签，自动复制失败'],
  ])('goes to the %s and tells a failed copy', async (_where, canvasOpen, autoPin, toast) => {
    copy.mockRejectedValue(new Error('no clipboard'));
    host.state.canvas = canvasOpen;
    if (canvasOpen) canvas = vi.fn();
    localStorage.setItem('mobrel_screenshot_auto_pin_note', autoPin);
    shell.handle('show_note_window', null);
    await flow.handleSnipCaptured(payload);
    expect(toasts).toEqual([toast]);
    if (canvasOpen) expect(canvas).toHaveBeenCalledWith(payload.path);
    else
      expect(shell.callsTo('show_note_window')[0]!.args).toEqual({ label: 'note_1', width: 300, height: 200, x: 111, y: 220, topmost: true });
  });

  it('ignores a second event for the same path within 10 s', async () => {
    await flow.handleSnipCaptured(payload);
    clock += 5000;
    await flow.handleSnipCaptured(payload);
    expect(items).toHaveLength(1);
  });

  it('handles every capture of a long cache folder, each file once', async () => {
    // A folder long enough that the file names lie past the first 120 characters of the path.
    const folder = `/home/${'someone-with-a-long-name/'.repeat(4)}.local/share/app.quillory.desktop.library/web-images`;
    expect(folder.length).toBeGreaterThan(120);
    const paths = [1, 2, 3].map((n) => `${folder}/mobrel_snip_area_17600000000${n}0.png`);
    for (const path of paths) {
      await flow.handleSnipCaptured({ ...payload, path });
      clock += 1500;
    }
    expect(items.map((i) => i.path)).toEqual([...paths].reverse());
    await flow.handleSnipCaptured({ ...payload, path: paths[1]! });
    expect(items).toHaveLength(3);
  });

  it('without a path shows the failure and restores the mobrel it found open', async () => {
    await flow.startSnip();
    shell.clear();
    await flow.handleSnipCaptured({ path: 42 });
    expect(toasts).toEqual(['截图失败']);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['hide_snip_window', 'set_mobrel_pass_through', 'open_mobrel', 'set_topmost']);
    expect(host.state.panel).toBe('open');
  });
});

describe('after a cancel', () => {
  it('reopens the mobrel that was shown, else shows the edge; anti-touch locks down', async () => {
    await flow.startSnip();
    shell.clear();
    await flow.restoreAfterSnipWindow();
    expect(shell.callsTo('open_mobrel')).toHaveLength(1);

    host = makeHost({ panel: 'closed' });
    await flow.startSnip();
    shell.clear();
    await flow.restoreAfterSnipWindow();
    expect(shell.callsTo('open_mobrel')).toHaveLength(0);
    expect(shell.callsTo('show_edge')).toHaveLength(1);

    host.state.anti = true;
    shell.clear();
    await flow.restoreAfterSnipWindow();
    expect(host.state.lockdown).toBe(false);
    expect(shell.callsTo('show_edge')).toHaveLength(0);
  });
});

describe('copyScreenshotToClipboard', () => {
  it('tries three times, 240 and 360 ms apart, and fails with the last error', async () => {
    shell.reject('copy_image', 'no copy').reject('read_local_image_data_url', 'cannot read');
    const waits: number[] = [];
    await expect(copyScreenshotToClipboard(' /a.png ', async (ms) => void waits.push(ms))).rejects.toThrow('cannot read');
    expect(waits).toEqual([240, 360]);
    expect(shell.callsTo('copy_image')).toHaveLength(3);
    expect(shell.callsTo('copy_image')[0]!.args).toEqual({ dataUrl: '/a.png' });
  });

  it('copies the data URL when the path copy fails', async () => {
    let first = true;
    shell.handle('copy_image', () => {
      if (first) {
        first = false;
        throw 'path refused';
      }
      return null;
    });
    shell.handle('read_local_image_data_url', 'data:image/png;base64,AAAA');
    await copyScreenshotToClipboard('/a.png', async () => undefined);
    expect(shell.callsTo('copy_image')[1]!.args).toEqual({ dataUrl: 'data:image/png;base64,AAAA' });
    await expect(copyScreenshotToClipboard('  ')).rejects.toThrow('empty screenshot path');
  });
});
