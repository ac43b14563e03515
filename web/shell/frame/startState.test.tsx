// The frame's start values, as the first render of the main window's page sees them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { cleanupMainWindow, renderMainWindow, type MainWindow } from '../../app/testing/mainWindow';

let win: MainWindow | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanupMainWindow(win);
  win = undefined;
  vi.useRealTimers();
});

// label, intro already ended in this page, whether the intro shows
const STARTS = [
  ['main', false, true],
  ['main', true, false],
  ['edge', false, false],
] as const;

describe.each(['linux', 'macos', 'windows'])('on %s', (platform) => {
  it.each(STARTS)('window %s, intro ended before: %s -> intro shows: %s', async (label, introDone, shows) => {
    win = await renderMainWindow({ platform, label, introDone });
    const first = win.firstRender();
    expect(first.holds.intro).toBe(shows);
    // open: true when the intro will show, else false
    expect(first.open).toBe(shows);
    // slide state: "pre_open" when the intro will show, else "closed"
    expect(first.slideState).toBe(shows ? 'pre_open' : 'closed');
    // the first render already counts the mobrel as shown when the intro will show
    expect(first.showCondition).toBe(shows);
  });

  it('the rows that do not depend on the intro take their defaults', async () => {
    win = await renderMainWindow({ platform, introDone: false });
    const first = win.firstRender();
    expect(first).toMatchObject({
      pinned: false,
      width: 960,
      height: 800,
      triggerMode: 'edge',
      canvasMode: false,
      canvasWorkbenchSetting: true,
      mobrelWorkbenchSetting: false,
      theme: 'light',
      fastOpen: false,
      windowMoving: false,
      dragHold: false,
      // the capabilities are not known yet in the first render
      isMacMainWindow: false,
    });
    expect(first.flags).toMatchObject({
      resizing: false,
      windowMoving: false,
      pointerInside: false,
      holdOpen: false,
      buttonHeld: false,
      pinned: false,
      triggerMode: 'edge',
    });
  });

  it('the stored settings give the other start values', async () => {
    localStorage.setItem('mobrel_trigger_mode', 'float');
    localStorage.setItem('mobrel_canvas_workbench_mode', 'false');
    localStorage.setItem('mobrel_workbench_mode', 'true');
    localStorage.setItem('theme', 'dark');
    win = await renderMainWindow({ platform, introDone: false });
    expect(win.firstRender()).toMatchObject({
      open: true,
      slideState: 'pre_open',
      triggerMode: 'float',
      canvasWorkbenchSetting: false,
      mobrelWorkbenchSetting: true,
      theme: 'dark',
    });
  });

  it('with the intro the panel opens once and is never closed natively at start', async () => {
    win = await renderMainWindow({ platform, introDone: false });
    await win.flush(40);
    expect(win.frame().slideState).toBe('open');
    expect(win.calls('open_mobrel')).toEqual([{ width: 960, height: 800, mode: 'edge' }]);
    expect(win.calls('close_mobrel')).toEqual([]);
    expect(win.calls('show_edge')).toEqual([]);
  });

  it('the intro running out leaves the mobrel out without a native close', async () => {
    win = await renderMainWindow({ platform, introDone: false });
    await win.flush(15000);
    expect(win.frame()).toMatchObject({ open: true, pinned: false, slideState: 'open' });
    expect(win.calls('close_mobrel')).toEqual([]);
    expect(win.calls('open_mobrel')).toHaveLength(1);
  });
});

describe('without the intro', () => {
  it('the trigger window starts closed and tells the native side once', async () => {
    win = await renderMainWindow({ platform: 'linux', label: 'edge', introDone: false });
    await win.flush(1000);
    expect(win.frame().slideState).toBe('closed');
    expect(win.calls('close_mobrel')).toEqual([{ mode: 'edge' }]);
    expect(win.calls('open_mobrel')).toEqual([]);
  });

  it.each(['linux', 'macos'])(
    'the %s main window starts closed, then opens once the platform is known',
    async (platform) => {
      win = await renderMainWindow({ platform, introDone: true });
      await win.flush(40);
      expect(win.frame().slideState).toBe('open');
      expect(win.order(['close_mobrel', 'open_mobrel'])).toEqual(['close_mobrel', 'open_mobrel']);
    },
  );
});
