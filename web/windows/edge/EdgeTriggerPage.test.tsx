import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { getStoredMobrelSize } from '../../shared/geometry';
import { dispatchShellEvent } from '../../shared/shell';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { EdgeTriggerPage } from './EdgeTriggerPage';

let shell: FakeShell;

function screenOf(availHeight: number) {
  Object.defineProperty(window.screen, 'availHeight', { value: availHeight, configurable: true });
  Object.defineProperty(window.screen, 'availWidth', { value: 1920, configurable: true });
  Object.defineProperty(window.screen, 'availTop', { value: 0, configurable: true });
  Object.defineProperty(window.screen, 'availLeft', { value: 0, configurable: true });
}

async function flush(ms = 0) {
  await act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
}

const opens = () => shell.callsTo('open_mobrel').length;

beforeEach(() => {
  vi.useFakeTimers();
  screenOf(1000);
  Object.defineProperty(window, 'innerHeight', { value: 96, configurable: true });
  shell = installFakeShell({ label: 'edge', fallback: () => null });
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

function strip(container: HTMLElement) {
  return container.querySelector('.q-edge-strip')!;
}

describe('edge strip', () => {
  it('places itself at start with the stored height and refreshes the drop targets 220 ms later', async () => {
    localStorage.setItem('mobrel_height', '700');
    render(<EdgeTriggerPage />);
    await flush();
    expect(shell.callsTo('position_edge')[0]!.args).toEqual({ height: getStoredMobrelSize().height, mode: 'edge', y: 452 });
    await flush(219);
    expect(shell.callsTo('refresh_edge_drop_targets')).toHaveLength(0);
    await flush(1);
    expect(shell.callsTo('refresh_edge_drop_targets')).toHaveLength(1);
  });

  it('opens nothing within 1200 ms of showing, then 140 ms after a hover', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush(1000);
    act(() => dispatchShellEvent('edge-shown', null));
    await flush(1100);
    fireEvent.mouseOver(strip(container), { clientY: 48 });
    await flush(500);
    expect(opens()).toBe(0);
    await flush(200);
    fireEvent.mouseOver(strip(container), { clientY: 48 });
    await flush(139);
    expect(opens()).toBe(0);
    await flush(1);
    expect(opens()).toBe(1);
    expect(shell.callsTo('open_mobrel')[0]!.args).toEqual({ ...getStoredMobrelSize(), mode: 'edge' });
  });

  it('never opens while the modifier is held, and leaving cancels the dwell', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush(1300);
    fireEvent.mouseOver(strip(container), { clientY: 48, ctrlKey: true });
    await flush(300);
    fireEvent.mouseOver(strip(container), { clientY: 48 });
    fireEvent.mouseLeave(strip(container));
    await flush(300);
    expect(opens()).toBe(0);
  });

  it('files dragged over the strip open at once, 16 times 70 ms apart; a web drag waits for the drop', async () => {
    render(<EdgeTriggerPage />);
    await flush();
    const files = { types: ['Files'], files: [], getData: () => '', dropEffect: '' };
    const over = new Event('dragover', { bubbles: true, cancelable: true }) as DragEvent;
    Object.defineProperty(over, 'dataTransfer', { value: files });
    window.dispatchEvent(over);
    expect(opens()).toBe(1);
    expect(over.defaultPrevented).toBe(true);
    expect(files.dropEffect).toBe('copy');
    await flush(70 * 20);
    expect(opens()).toBe(16);

    const web = { types: ['text/uri-list'], files: [], getData: (t: string) => (t === 'text/uri-list' ? 'https://a.example/p.png' : ''), dropEffect: '' };
    const webOver = new Event('dragover', { bubbles: true, cancelable: true });
    Object.defineProperty(webOver, 'dataTransfer', { value: web });
    window.dispatchEvent(webOver);
    expect(opens()).toBe(16);
    const dropped = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(dropped, 'dataTransfer', { value: web });
    window.dispatchEvent(dropped);
    await flush();
    expect(shell.emitted.find((e) => e.event === 'edge-web-image-dropped')).toMatchObject({
      target: 'main',
      payload: { url: 'https://a.example/p.png', fallbackUrls: [] },
    });
    expect(opens()).toBe(17);
  });

  it('forwards dropped file paths from file addresses', async () => {
    render(<EdgeTriggerPage />);
    await flush();
    const data = { types: ['Files', 'text/uri-list'], files: [], getData: (t: string) => (t === 'text/uri-list' ? 'file:///home/u/a%20b.txt\r\nfile:///home/u/c.zip' : ''), dropEffect: '' };
    const dropped = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(dropped, 'dataTransfer', { value: data });
    window.dispatchEvent(dropped);
    await flush();
    expect(shell.emitted.find((e) => e.event === 'edge-files-dropped')!.payload).toEqual(['/home/u/a b.txt', '/home/u/c.zip']);
  });

  it('with the anti-touch mode on refuses drops and hides; off places it again', async () => {
    render(<EdgeTriggerPage />);
    await flush();
    act(() => dispatchShellEvent('anti-touch-changed', true));
    await flush();
    expect(shell.callsTo('hide_edge')).toHaveLength(1);
    expect(localStorage.getItem('mobrel_anti_touch_mode')).toBe('true');
    const data = { types: ['Files'], files: [], getData: () => '', dropEffect: '' };
    const dropped = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(dropped, 'dataTransfer', { value: data });
    window.dispatchEvent(dropped);
    expect(data.dropEffect).toBe('none');
    expect(opens()).toBe(0);
    shell.clear();
    act(() => dispatchShellEvent('anti-touch-changed', 'false'));
    await flush(30);
    expect(shell.callsTo('position_edge')).toHaveLength(1);
  });

  it('Ctrl and a primary-button drag move the strip within the available area and store it', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush();
    shell.clear();
    fireEvent.pointerDown(strip(container), { button: 0, buttons: 1, ctrlKey: true, screenY: 500 });
    fireEvent.pointerMove(window, { buttons: 1, screenY: 501 });
    await flush(20);
    expect(shell.callsTo('position_edge')).toHaveLength(0);
    fireEvent.pointerMove(window, { buttons: 1, screenY: 2000 });
    await flush(20);
    expect(shell.callsTo('position_edge').at(-1)!.args).toMatchObject({ mode: 'edge', y: 904 });
    fireEvent.pointerUp(window, { buttons: 0, screenY: 2000 });
    await flush();
    expect(localStorage.getItem('mobrel_edge_strip_y')).toBe('904');
    await flush(2000);
    expect(opens()).toBe(0);
  });
});

describe('floating square', () => {
  beforeEach(() => localStorage.setItem('mobrel_trigger_mode', 'float'));

  function square(container: HTMLElement) {
    return container.querySelector('.q-edge-square')!;
  }

  it('is placed at the default bottom-right; a press without movement opens at once', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush();
    expect(shell.callsTo('position_edge')[0]!.args).toEqual({ height: getStoredMobrelSize().height, mode: 'float', x: 1840, y: 920 });
    fireEvent.pointerDown(square(container), { button: 0, buttons: 1, screenX: 10, screenY: 10 });
    fireEvent.pointerMove(window, { buttons: 1, screenX: 11, screenY: 11 });
    fireEvent.pointerUp(window, { screenX: 11, screenY: 11 });
    expect(opens()).toBe(1);
  });

  it('a move of 3 px or more moves it, stores the rounded position and opens nothing', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush(300);
    shell.clear();
    fireEvent.pointerDown(square(container), { button: 0, buttons: 1, screenX: 10, screenY: 10 });
    fireEvent.pointerMove(window, { buttons: 1, screenX: 13.4, screenY: 10 });
    fireEvent.pointerUp(window, { screenX: 13.4, screenY: 10 });
    await flush(300);
    expect(localStorage.getItem('mobrel_float_x')).toBe('1843');
    expect(shell.callsTo('plugin:window|set_position').at(-1)!.args).toEqual({ label: 'edge', x: 1843, y: 920 });
    expect(shell.callsTo('position_edge').at(-1)!.args).toEqual({ height: 56, mode: 'float', x: 1843, y: 920 });
    expect(shell.callsTo('refresh_edge_drop_targets')).toHaveLength(1);
    expect(opens()).toBe(0);
  });

  it('forgets old bottom-left defaults and keeps positions the user chose', async () => {
    localStorage.setItem('mobrel_float_x', '25');
    localStorage.setItem('mobrel_float_y', '919');
    render(<EdgeTriggerPage />);
    await flush();
    expect(shell.callsTo('position_edge')[0]!.args).toMatchObject({ x: 1840, y: 920 });
  });

  it('hover opens after 800 ms once settled; a drag over it after 300 ms, forced', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush(1300);
    fireEvent.mouseEnter(square(container));
    await flush(799);
    expect(opens()).toBe(0);
    await flush(1);
    expect(opens()).toBe(1);
    act(() => dispatchShellEvent('edge-shown', null));
    const enter = new Event('dragenter', { bubbles: true, cancelable: true });
    Object.defineProperty(enter, 'dataTransfer', { value: { types: ['Files'], files: [], getData: () => '' } });
    window.dispatchEvent(enter);
    await flush(300);
    expect(opens()).toBe(2);
  });

  it('follows the extension drag status and ignores another drag id', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush();
    const status = () => square(container).getAttribute('data-status');
    act(() => dispatchShellEvent('browser-extension-image-drag-started', { dragId: 'd1' }));
    expect(status()).toBe('ready');
    act(() => dispatchShellEvent('browser-extension-image-drop-committed', { dragId: 'd1' }));
    expect(status()).toBe('saving');
    act(() => dispatchShellEvent('browser-extension-image-save-succeeded', { dragId: 'other' }));
    expect(status()).toBe('saving');
    act(() => dispatchShellEvent('browser-extension-image-save-failed', { dragId: 'd1' }));
    expect(status()).toBe('error');
    await flush(1399);
    expect(status()).toBe('error');
    await flush(1);
    expect(status()).toBe('idle');
    expect(square(container).getAttribute('title')).toBe('左键单击打开Mobrel，按住左键拖动悬浮方块，拖入文件也可打开');
  });

  it('switches back to the strip on trigger-mode-changed and places it 30 ms later', async () => {
    const { container } = render(<EdgeTriggerPage />);
    await flush();
    shell.clear();
    act(() => dispatchShellEvent('trigger-mode-changed', 'edge'));
    expect(container.querySelector('[data-edge-page="edge"]')).not.toBeNull();
    expect(localStorage.getItem('mobrel_trigger_mode')).toBe('edge');
    await flush(29);
    expect(shell.callsTo('position_edge')).toHaveLength(0);
    await flush(1);
    expect(shell.callsTo('position_edge')[0]!.args).toMatchObject({ mode: 'edge' });
  });
});
