import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { getPanels, setPanels } from '../panels';
import { cleanupMainWindow, collectToasts, renderMainWindow, type MainWindow } from '../../app/testing/mainWindow';
import { mobrelRetract, provideMobrelActions, useBottomDialogHandlers } from './controls';

let win: MainWindow | undefined;

const LOCK_CLOSE = ['set_anti_touch_lock', 'toggle_pin', 'close_mobrel', 'hide_edge'] as const;

/** The cursor sits at `inside` or far outside the window's outer box. */
function cursorAt(w: MainWindow, inside: boolean) {
  w.shell.handle('plugin:window|outer_position', { x: 100, y: 100 });
  w.shell.handle('plugin:window|outer_size', { width: 980, height: 800 });
  w.shell.handle('plugin:window|cursor_position', inside ? { x: 500, y: 400 } : { x: 40, y: 400 });
}

async function openMobrel(w: MainWindow) {
  act(() => w.frame().openMobrel());
  await w.flush(16);
  expect(w.frame().slideState).toBe('open');
  w.shell.clear();
}

/** `expected` appears in `actual` in this order, other calls between them allowed. */
function inOrder(actual: string[], expected: readonly string[]): boolean {
  let i = 0;
  for (const name of actual) if (name === expected[i]) i++;
  return i === expected.length;
}

const retracted = (w: MainWindow) => w.calls('toggle_pin').some((a) => a.pinned === false) && !w.frame().open;

let toasts: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  toasts = collectToasts();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanupMainWindow(win);
  win = undefined;
  vi.useRealTimers();
});

describe('leaving the shell', () => {
  it.each([
    ['towards the left edge', { clientX: 12, clientY: 300 }, 500],
    ['towards the bottom', { clientX: 400, clientY: window.innerHeight - 8 }, 500],
    ['anywhere else', { clientX: 400, clientY: 300 }, 180],
  ])('%s retracts after %s ms when the cursor is outside', async (_where, point, ms) => {
    win = await renderMainWindow();
    cursorAt(win, false);
    await openMobrel(win);
    fireEvent.pointerEnter(win.shellElement());
    fireEvent.pointerLeave(win.shellElement(), point);
    await win.flush(ms - 1);
    expect(win.frame().open).toBe(true);
    await win.flush(1);
    expect(retracted(win)).toBe(true);
    expect(win.frame().slideState).toBe('closing');
  });

  it('stays out when the cursor check finds the pointer still inside', async () => {
    win = await renderMainWindow();
    cursorAt(win, true);
    await openMobrel(win);
    fireEvent.pointerLeave(win.shellElement(), { clientX: 400, clientY: 300 });
    await win.flush(200);
    expect(win.frame().open).toBe(true);
    expect(win.frame().flags.current.pointerInside).toBe(true);
  });

  it.each([
    ['a pin', (w: MainWindow) => act(() => w.frame().togglePin())],
    ['the update log', () => act(() => setPanels({ updateLogOpen: true }))],
  ])('with %s holding it, nothing retracts, not even at the 3,000 ms check', async (_what, hold) => {
    win = await renderMainWindow();
    cursorAt(win, false);
    await openMobrel(win);
    hold(win);
    await win.flush(20);
    win.shell.clear();
    fireEvent.pointerLeave(win.shellElement(), { clientX: 12, clientY: 300 });
    await win.flush(3100);
    expect(win.frame().open || win.frame().pinned).toBe(true);
    expect(win.calls('toggle_pin').filter((a) => a.pinned === false)).toHaveLength(0);
  });

  it('moving back over the shell cancels the pending retract', async () => {
    win = await renderMainWindow();
    cursorAt(win, false);
    await openMobrel(win);
    fireEvent.pointerLeave(win.shellElement(), { clientX: 400, clientY: 300 });
    await win.flush(100);
    fireEvent.pointerMove(win.shellElement());
    await win.flush(200);
    expect(win.frame().open).toBe(true);
  });
});

describe('window blur', () => {
  const blur = async (w: MainWindow) => {
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    await w.flush(16);
  };

  it('retracts an open mobrel whose pointer is outside', async () => {
    win = await renderMainWindow();
    await openMobrel(win);
    await blur(win);
    expect(retracted(win)).toBe(true);
  });

  it('the shell focus-lost event does the same', async () => {
    win = await renderMainWindow();
    await openMobrel(win);
    act(() => win!.shell.fireFocus(false));
    await win.flush(16);
    expect(retracted(win)).toBe(true);
  });

  it('a press inside the shell followed by a blur within 500 ms keeps it out', async () => {
    win = await renderMainWindow();
    await openMobrel(win);
    fireEvent.pointerDown(win.shellElement());
    fireEvent.pointerUp(win.shellElement());
    await win.flush(300);
    await blur(win);
    expect(win.frame().open).toBe(true);
  });

  it.each(['confirmDialogOpen', 'chatPanelOpen', 'referenceSearchOpen', 'moveItemsDialogOpen'] as const)(
    'opening %s holds it out for 1.8 s with the pointer outside',
    async (flag) => {
      win = await renderMainWindow();
      await openMobrel(win);
      act(() => setPanels({ [flag]: true }));
      await win.flush(1700);
      await blur(win);
      expect(win.frame().open).toBe(true);
      await win.flush(200);
      await blur(win);
      expect(retracted(win)).toBe(true);
    },
  );

  it('opening the text capture panel holds it for 1.8 s, and typing in a bottom dialog extends the hold', async () => {
    function BottomDialog() {
      return <textarea data-testid="bottom" {...useBottomDialogHandlers()} />;
    }
    win = await renderMainWindow();
    await openMobrel(win);
    const dialog = render(<BottomDialog />);
    act(() => win!.shell.fireShortcut('Alt+T'));
    expect(getPanels().textInputShown).toBe(true);
    await win.flush(1000);
    await blur(win);
    expect(win.frame().open).toBe(true);
    fireEvent.keyDown(dialog.getByTestId('bottom'), { key: 'a' });
    await win.flush(1500);
    await blur(win);
    expect(win.frame().open).toBe(true);
    await win.flush(400);
    await blur(win);
    expect(retracted(win)).toBe(true);
  });
});

describe('idle retract', () => {
  it('retracts 3 s after opening when the pointer never came in', async () => {
    win = await renderMainWindow();
    await openMobrel(win);
    await win.flush(2990);
    expect(win.frame().open).toBe(true);
    await win.flush(20);
    expect(retracted(win)).toBe(true);
  });

  it.each([
    ['a confirm dialog', () => setPanels({ confirmDialogOpen: true })],
    ['the chat panel', () => setPanels({ chatPanelOpen: true })],
    ['focus in an input', () => {
      const input = document.createElement('input');
      document.body.append(input);
      input.focus();
    }],
  ])('%s keeps it out', async (_what, gate) => {
    win = await renderMainWindow();
    await openMobrel(win);
    act(gate);
    await win.flush(5000);
    expect(win.frame().open).toBe(true);
    document.querySelectorAll('body > input').forEach((e) => e.remove());
  });

  it('focus leaving an input while the pointer is outside starts the idle timer again', async () => {
    win = await renderMainWindow();
    await openMobrel(win);
    const input = document.createElement('input');
    document.body.append(input);
    act(() => input.focus());
    await win.flush(4000);
    expect(win.frame().open).toBe(true);
    act(() => input.blur());
    await win.flush(2990);
    expect(win.frame().open).toBe(true);
    await win.flush(20);
    expect(retracted(win)).toBe(true);
    input.remove();
  });
});

describe('file drags', () => {
  it.each([
    [true, 2800],
    [false, 1400],
  ])('entering %s holds for %s ms, then closes when the cursor is outside', async (entering, ms) => {
    win = await renderMainWindow();
    cursorAt(win, false);
    await openMobrel(win);
    act(() => mobrelRetract.holdForDrag(entering));
    await win.flush(ms - 10);
    expect(win.frame().dragHold).toBe(true);
    expect(win.frame().open).toBe(true);
    await win.flush(20);
    expect(win.frame().dragHold).toBe(false);
    expect(win.frame().open).toBe(false);
  });

  it('a pinned mobrel stays after the hold ends', async () => {
    win = await renderMainWindow();
    cursorAt(win, false);
    await openMobrel(win);
    act(() => win!.frame().togglePin());
    act(() => mobrelRetract.holdForDrag(false));
    await win.flush(1500);
    expect(win.frame().open).toBe(true);
  });
});

describe('anti-touch lock', () => {
  it('the shortcut locks: stores, tells the native side and the edge, then closes in order', async () => {
    win = await renderMainWindow();
    await openMobrel(win);
    act(() => win!.shell.fireShortcut('Alt+G'));
    await win.flush(10);
    expect(localStorage.getItem('mobrel_anti_touch_mode')).toBe('true');
    expect(win.shell.emitted).toContainEqual({ target: 'edge', event: 'anti-touch-changed', payload: true });
    expect(toasts.at(-1)).toBe('🔒 防误触已开启，Mobrel已锁定');
    const order = win.order(LOCK_CLOSE);
    expect(order[0]).toBe('set_anti_touch_lock');
    expect(inOrder(order.slice(1), LOCK_CLOSE)).toBe(true);
    expect(order.at(-1)).toBe('hide_edge');
    expect(win.calls('close_mobrel')[0]).toEqual({ mode: 'edge' });
    expect(win.frame().open).toBe(false);
    expect(win.frame().slideState).toBe('closed');
    expect(win.frame().snapshot.current.isAntiTouchMode).toBe(true);
  });

  it('the shortcut unlocks again without closing anything', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow();
    win.shell.clear();
    act(() => win!.shell.fireShortcut('Alt+G'));
    await win.flush(10);
    expect(localStorage.getItem('mobrel_anti_touch_mode')).toBe('false');
    expect(win.calls('set_anti_touch_lock')).toEqual([{ locked: false }]);
    expect(win.calls('hide_edge')).toHaveLength(0);
    expect(win.shell.emitted).toContainEqual({ target: 'edge', event: 'anti-touch-changed', payload: false });
    expect(toasts.at(-1)).toBe('🔓 防误触已解除');
  });

  it('the frame forgets the old start-up preview key when it mounts', async () => {
    localStorage.setItem('mobrel_startup_preview_pending_at', '1700000000000');
    win = await renderMainWindow();
    expect(localStorage.getItem('mobrel_startup_preview_pending_at')).toBeNull();
  });

  it('a stored lock is sent at start and closes the mobrel', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow();
    expect(inOrder(win.order(LOCK_CLOSE), ['set_anti_touch_lock', ...LOCK_CLOSE])).toBe(true);
    expect(win.frame().open).toBe(false);
  });

  it('"mobrel-opened" under the lock closes again at once, without a toast', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow();
    await win.flush(3000);
    win.shell.clear();
    act(() => win!.shell.fire('mobrel-opened'));
    await win.flush(10);
    expect(inOrder(win.order(LOCK_CLOSE), LOCK_CLOSE)).toBe(true);
    expect(win.frame().open).toBe(false);
    expect(toasts).toEqual([]);
  });

  it('its own close answering with "mobrel-opened" does not start another close', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow();
    // The native close shows the window again and reports it, as on the always-shown window.
    win.shell.handle('close_mobrel', () => {
      win!.shell.fire('mobrel-opened');
      return null;
    });
    act(() => win!.shell.fire('mobrel-opened'));
    await win.flush(1000);
    const closes = win.calls('close_mobrel').length;
    await win.flush(5000);
    expect(win.calls('close_mobrel').length).toBe(closes);
    expect(closes).toBeLessThanOrEqual(3);
  });

  it.each([
    ['Alt+T', 'text capture'],
    ['Alt+S', 'search'],
    ['Alt+Q', 'trigger switch'],
    ['Alt+E', 'new note'],
    ['F1', 'snip'],
    ['Alt+`', 'canvas (canvas mode off)'],
  ])('%s (%s) under the lock only closes, with the toast', async (accelerator) => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    const snip = vi.fn();
    const note = vi.fn();
    win = await renderMainWindow();
    const release = provideMobrelActions({ startSnip: snip, createEmptyNote: note });
    win.shell.clear();
    act(() => win!.shell.fireShortcut(accelerator));
    await win.flush(10);
    release();
    expect(inOrder(win.order(LOCK_CLOSE), LOCK_CLOSE)).toBe(true);
    expect(toasts).toEqual(['防误触已开启，Mobrel保持锁定']);
    expect(snip).not.toHaveBeenCalled();
    expect(note).not.toHaveBeenCalled();
    expect(localStorage.getItem('mobrel_trigger_mode')).toBeNull();
    expect(getPanels().textInputShown || getPanels().searchActive).toBe(false);
    expect(win.frame().canvasMode).toBe(false);
  });

  it('the canvas shortcut under the lock leaves canvas mode when it is on', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow();
    act(() => win!.frame().setCanvasMode(true));
    win.shell.clear();
    act(() => win!.shell.fireShortcut('Alt+`'));
    await win.flush(10);
    expect(win.frame().canvasMode).toBe(false);
    expect(win.calls('hide_edge')).toHaveLength(0);
  });

  it('"force-rescue" lifts the lock before it opens the mobrel and tells the edge', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow();
    act(() => setPanels({ settingsOpen: true, usageGuideOpen: true, textInputShown: true }));
    win.shell.clear();
    act(() => win!.shell.fire('force-rescue'));
    await win.flush(20);
    expect(localStorage.getItem('mobrel_anti_touch_mode')).toBe('false');
    const order = win.order(['set_anti_touch_lock', 'toggle_pin', 'open_mobrel']);
    expect(order.slice(0, 3)).toEqual(['set_anti_touch_lock', 'toggle_pin', 'open_mobrel']);
    expect(win.calls('set_anti_touch_lock')[0]).toEqual({ locked: false });
    expect(win.calls('open_mobrel')[0]).toEqual({ width: 960, height: 800, mode: 'edge' });
    expect(win.shell.emitted).toContainEqual({ target: 'edge', event: 'anti-touch-changed', payload: false });
    expect(win.frame().antiTouch).toBe(false);
    expect(win.frame().open).toBe(true);
    expect(getPanels()).toMatchObject({ settingsOpen: false, usageGuideOpen: false, textInputShown: false });
  });
});

describe('native window events', () => {
  it('"mobrel-opened" opens, and closes again after 3 s unless the pointer came in', async () => {
    win = await renderMainWindow();
    act(() => win!.shell.fire('mobrel-opened'));
    await win.flush(16);
    expect(win.frame().open).toBe(true);
    expect(win.calls('set_topmost')).toContainEqual({ topmost: true });
    await win.flush(3000);
    expect(win.frame().open).toBe(false);
  });

  it('"mobrel-opened" with the pointer inside by then stays open', async () => {
    win = await renderMainWindow();
    act(() => win!.shell.fire('mobrel-opened'));
    await win.flush(16);
    fireEvent.pointerEnter(win.shellElement());
    await win.flush(3100);
    expect(win.frame().open).toBe(true);
  });

  it('"mobrel-closed" closes the panel at once, but not a pinned one', async () => {
    win = await renderMainWindow();
    await openMobrel(win);
    act(() => win!.shell.fire('mobrel-closed'));
    expect(win.frame().slideState).toBe('closed');
    expect(win.frame().open).toBe(false);
    await openMobrel(win);
    act(() => win!.frame().togglePin());
    act(() => win!.shell.fire('mobrel-closed'));
    expect(win.frame().slideState).toBe('open');
  });

  it.each([
    ['light', 'dark', '已切换为深色主题'],
    ['dark', 'light', '已切换为浅色主题'],
  ])('the tray flips the theme from %s to %s and tells the edge', async (from, to, toast) => {
    localStorage.setItem('theme', from);
    win = await renderMainWindow();
    act(() => win!.shell.fire('tray-toggle-theme'));
    await win.flush();
    expect(localStorage.getItem('theme')).toBe(to);
    expect(win.frame().theme).toBe(to);
    expect(win.shell.emitted).toContainEqual({ target: 'edge', event: 'theme-changed', payload: to });
    expect(toasts.at(-1)).toBe(toast);
  });

  it.each([
    ['edge', 'float', '已切换为悬浮方块模式'],
    ['float', 'edge', '已切换为侧边小条模式'],
  ])('the tray switches the trigger from %s to %s', async (from, to, toast) => {
    localStorage.setItem('mobrel_trigger_mode', from);
    win = await renderMainWindow();
    act(() => win!.shell.fire('tray-toggle-trigger-mode'));
    await win.flush();
    expect(localStorage.getItem('mobrel_trigger_mode')).toBe(to);
    expect(win.frame().flags.current.triggerMode).toBe(to);
    expect(win.shell.emitted).toContainEqual({ target: 'edge', event: 'trigger-mode-changed', payload: to });
    expect(toasts.at(-1)).toBe(toast);
  });

  it('the always-shown window brings its panel back once the lock is lifted', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow({ platform: 'linux' });
    await win.flush(16);
    act(() => win!.shell.fire('mobrel-opened'));
    await win.flush(16);
    expect(win.frame().slideState).toBe('closed');
    act(() => win!.shell.fire('force-rescue'));
    await win.flush(16);
    expect(win.frame().slideState).toBe('open');
  });
});

describe('shortcut actions', () => {
  it('registers the seven defaults at start', async () => {
    win = await renderMainWindow();
    await win.flush(10);
    expect(win.calls('plugin:global-shortcut|register').map((a) => (a.shortcuts as string[])[0])).toEqual([
      'Alt+G', 'F1', 'Alt+T', 'Alt+S', 'Alt+Q', 'Alt+E', 'Alt+`',
    ]);
  });

  it('search opens with the field focused after 180 ms, and closes again clearing the query', async () => {
    win = await renderMainWindow();
    const field = document.createElement('input');
    field.setAttribute('data-mobrel-search-input', '');
    document.body.append(field);
    act(() => setPanels({ textInputShown: true, settingsOpen: true }));
    act(() => win!.shell.fireShortcut('Alt+S'));
    await win.flush(16);
    expect(getPanels()).toMatchObject({ searchActive: true, textInputShown: false, settingsOpen: false });
    expect(win.frame().open).toBe(true);
    await win.flush(170);
    expect(document.activeElement).toBe(field);
    act(() => setPanels({ searchQuery: 'poster' }));
    act(() => win!.shell.fireShortcut('Alt+S'));
    await win.flush(16);
    expect(getPanels()).toMatchObject({ searchActive: false, searchQuery: '' });
    expect(win.frame().open).toBe(false);
    field.remove();
  });

  it('search closing in canvas mode keeps the mobrel out', async () => {
    win = await renderMainWindow();
    act(() => win!.frame().setCanvasMode(true));
    act(() => win!.shell.fireShortcut('Alt+S'));
    await win.flush(16);
    act(() => win!.shell.fireShortcut('Alt+S'));
    await win.flush(16);
    expect(getPanels().searchActive).toBe(false);
    expect(win.frame().open).toBe(true);
  });

  it('text capture toggles, unpinning when it closes', async () => {
    win = await renderMainWindow();
    act(() => win!.shell.fireShortcut('Alt+T'));
    await win.flush(16);
    expect(getPanels().textInputShown).toBe(true);
    expect(win.frame().fastOpen).toBe(true);
    win.shell.clear();
    act(() => win!.shell.fireShortcut('Alt+T'));
    await win.flush(16);
    expect(getPanels().textInputShown).toBe(false);
    expect(win.calls('toggle_pin')).toContainEqual({ pinned: false });
    expect(win.frame().open).toBe(false);
  });

  it('snip, note and canvas run their actions', async () => {
    const snip = vi.fn();
    const note = vi.fn();
    win = await renderMainWindow();
    const release = provideMobrelActions({ startSnip: snip, createEmptyNote: note });
    act(() => {
      win!.shell.fireShortcut('F1');
      win!.shell.fireShortcut('Alt+E');
      win!.shell.fireShortcut('Alt+`');
    });
    release();
    expect(snip).toHaveBeenCalledTimes(1);
    expect(note).toHaveBeenCalledTimes(1);
    expect(win.frame().canvasMode).toBe(true);
    act(() => win!.shell.fireShortcut('Alt+`'));
    expect(win.frame().canvasMode).toBe(false);
  });

  it('a release of the key does nothing', async () => {
    win = await renderMainWindow();
    act(() => win!.shell.fireShortcut('Alt+Q', 'Released'));
    expect(localStorage.getItem('mobrel_trigger_mode')).toBeNull();
  });
});
