import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { cleanupMainWindow, renderMainWindow, type MainWindow } from '../../app/testing/mainWindow';

let win: MainWindow | undefined;

const card = () => document.querySelector('[data-mobrel-intro]');

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanupMainWindow(win);
  win = undefined;
  vi.useRealTimers();
});

describe('start with the intro', () => {
  it('shows the card, pins the mobrel, holds the native close lock, then asks about a post-install launch', async () => {
    win = await renderMainWindow({ introDone: false });
    expect(card()).not.toBeNull();
    expect(screen.getByText('Welcome Back')).toBeTruthy();
    expect(screen.getByText('Quillory v6.0.20')).toBeTruthy();
    expect(win.frame()).toMatchObject({ open: true, pinned: true });
    expect(win.calls('set_startup_close_lock')).toEqual([{ ms: 16000 }]);
    expect(win.calls('toggle_pin')).toEqual([{ pinned: true }]);
    expect(win.calls('open_mobrel')[0]).toEqual({ width: 960, height: 800, mode: 'edge' });
    const order = win.order(['set_startup_close_lock', 'consume_post_install_launch']);
    expect(order).toEqual(['set_startup_close_lock', 'consume_post_install_launch']);
    await win.flush(40);
    expect(win.frame().slideState).toBe('open');
  });

  it('shows the version the shell reports', async () => {
    win = await renderMainWindow({ introDone: false, handlers: { 'plugin:app|version': '7.1.0' } });
    expect(screen.getByText('Quillory v7.1.0')).toBeTruthy();
  });

  it('is left out once the page has ended it', async () => {
    win = await renderMainWindow({ introDone: true });
    expect(card()).toBeNull();
    expect(win.calls('set_startup_close_lock')).toEqual([]);
  });
});

describe('ending the intro', () => {
  const ended = (w: MainWindow) => {
    expect(card()).toBeNull();
    expect(w.frame()).toMatchObject({ open: true, pinned: false, slideState: 'open' });
    expect(w.calls('set_startup_close_lock').at(-1)).toEqual({ ms: 0 });
    expect(w.calls('toggle_pin').at(-1)).toEqual({ pinned: false });
    expect(w.calls('set_topmost').at(-1)).toEqual({ topmost: true });
    expect(window.__mobrelLaunchIntroDone).toBe(true);
    expect(w.frame().flags.current.holdOpen).toBe(true);
  };

  it('running out accepts the disclaimer', async () => {
    localStorage.setItem('mobrel_cloudflared_disclaimer_accepted', 'false');
    win = await renderMainWindow({ introDone: false });
    await win.flush(14990);
    expect(card()).not.toBeNull();
    await win.flush(10);
    ended(win);
    expect(localStorage.getItem('mobrel_cloudflared_disclaimer_accepted')).toBe('true');
    expect(win.frame().flags.current.pointerInside).toBe(false);
  });

  it('the accept button accepts it, with the pointer on the card', async () => {
    win = await renderMainWindow({ introDone: false });
    fireEvent.click(screen.getByText('同意并进入Mobrel'));
    ended(win);
    expect(localStorage.getItem('mobrel_cloudflared_disclaimer_accepted')).toBe('true');
    expect(win.frame().flags.current.pointerInside).toBe(true);
  });

  it.each([
    [null, 'false'],
    ['false', 'false'],
    ['true', 'true'],
  ])('the close button with the disclaimer stored as %s leaves %s', async (before, after) => {
    if (before !== null) localStorage.setItem('mobrel_cloudflared_disclaimer_accepted', before);
    win = await renderMainWindow({ introDone: false });
    fireEvent.click(screen.getByTitle('暂不同意免责声明'));
    ended(win);
    expect(localStorage.getItem('mobrel_cloudflared_disclaimer_accepted')).toBe(after);
  });

  it('ends once: the countdown after a button press sends nothing more', async () => {
    win = await renderMainWindow({ introDone: false });
    fireEvent.click(screen.getByText('同意并进入Mobrel'));
    const locks = win.calls('set_startup_close_lock').length;
    await win.flush(16000);
    expect(win.calls('set_startup_close_lock')).toHaveLength(locks);
  });

  it('afterwards the mobrel stays out until the pointer has come in and gone again', async () => {
    win = await renderMainWindow({ introDone: false });
    win.shell.handle('plugin:window|cursor_position', { x: -50, y: 0 });
    win.shell.handle('plugin:window|outer_position', { x: 0, y: 0 });
    win.shell.handle('plugin:window|outer_size', { width: 980, height: 800 });
    await win.flush(15000);
    await win.flush(6000);
    expect(win.frame().open).toBe(true);
    fireEvent.pointerEnter(win.shellElement());
    fireEvent.pointerLeave(win.shellElement(), { clientX: 400, clientY: 300 });
    await win.flush(200);
    expect(win.frame().open).toBe(false);
  });
});

describe('while the card shows', () => {
  it('leaving the window and a blur do not close the mobrel', async () => {
    win = await renderMainWindow({ introDone: false });
    win.shell.handle('plugin:window|cursor_position', { x: -50, y: 0 });
    await win.flush(40);
    fireEvent.pointerEnter(win.shellElement());
    fireEvent.pointerLeave(win.shellElement(), { clientX: 5, clientY: 300 });
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    await win.flush(5000);
    expect(win.frame().open).toBe(true);
    expect(win.calls('toggle_pin').filter((a) => a.pinned === false)).toEqual([]);
  });

  it('"mobrel-closed" opens it again', async () => {
    win = await renderMainWindow({ introDone: false });
    await win.flush(40);
    act(() => win!.shell.fire('mobrel-closed'));
    expect(win.frame()).toMatchObject({ open: true, slideState: 'open' });
  });

  it('"mobrel-opened" under the anti-touch lock counts as forced and keeps it out', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    win = await renderMainWindow({ introDone: false });
    act(() => win!.shell.fire('mobrel-opened'));
    await win.flush(10);
    expect(win.calls('hide_edge')).toEqual([]);
    expect(win.calls('set_anti_touch_lock')).toEqual([{ locked: true }]);
    expect(win.frame().open).toBe(true);
  });

  it('presses on the card do not reach the page', async () => {
    win = await renderMainWindow({ introDone: false });
    const seen = vi.fn();
    document.addEventListener('pointerdown', seen);
    fireEvent.pointerDown(screen.getByText('Welcome Back'));
    fireEvent.pointerDown(win.shellElement());
    document.removeEventListener('pointerdown', seen);
    expect(seen).toHaveBeenCalledTimes(1);
  });
});

describe('post-install launch', () => {
  it('skips the card and opens the mobrel unpinned', async () => {
    win = await renderMainWindow({ introDone: false, handlers: { consume_post_install_launch: true } });
    expect(card()).toBeNull();
    expect(win.calls('consume_post_install_launch')).toEqual([{ width: 960, height: 800, mode: 'edge' }]);
    expect(win.frame()).toMatchObject({ open: true, pinned: false, slideState: 'open' });
    expect(win.calls('toggle_pin').at(-1)).toEqual({ pinned: false });
    expect(window.__mobrelLaunchIntroDone).toBe(true);
    await win.flush(16000);
    expect(win.calls('set_startup_close_lock')).toEqual([{ ms: 16000 }]);
  });

  it('a failed question keeps the intro and logs it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    win = await renderMainWindow({
      introDone: false,
      handlers: {
        consume_post_install_launch: () => {
          throw 'Command consume_post_install_launch not found';
        },
      },
    });
    expect(card()).not.toBeNull();
    expect(warn).toHaveBeenCalledWith('resolve post-install launch failed:', 'Command consume_post_install_launch not found');
  });
});
