import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { resetPlatformCapabilitiesForTests } from '../shared/capabilities';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { useFrameHold, useFramePanelsReset, useMobrelFrameContext } from './frame/FrameContext';
import type { FrameHoldKind, MobrelFrame } from './frame/types';
import { initialFrameSize } from './frame/useMobrelFrame';
import { MobrelWindow } from './MobrelWindow';

// The mobrel's limits are taken when the geometry module loads: 1200 x 1000 gives 1080 x 1000.
vi.hoisted(() => {
  Object.defineProperty(window.screen, 'availWidth', { value: 1200, configurable: true });
  Object.defineProperty(window.screen, 'availHeight', { value: 1000, configurable: true });
});

let shell: FakeShell;
let frame: MobrelFrame;

function Probe() {
  frame = useMobrelFrameContext();
  return <div data-testid="content-slot" />;
}

function Hold({ kind }: { kind: FrameHoldKind }) {
  useFrameHold(kind, true);
  return null;
}

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function renderFrame(platform: string, overlays: React.ReactNode = null) {
  resetPlatformCapabilitiesForTests();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  shell.handle('get_platform_capabilities', { platform });
  const view = render(<MobrelWindow label="main" slots={{ content: <Probe />, overlays }} />);
  await flush();
  return view;
}

const shellElement = () => document.querySelector<HTMLElement>('[data-mobrel-shell]')!;
const slide = () => shellElement().dataset.slideState;
const argsOf = (cmd: string) => shell.callsTo(cmd).map((c) => c.args);
const run = (fn: () => void) => act(fn);

async function openOnWindows() {
  run(() => frame.openMobrel());
  await flush(16);
  expect(slide()).toBe('open');
  shell.clear();
}

beforeEach(() => {
  vi.useFakeTimers();
  // The frame is mounted without the start-up intro, as in a page where it has already ended.
  window.__mobrelLaunchIntroDone = true;
});
afterEach(() => {
  shell?.uninstall();
  delete window.__mobrelLaunchIntroDone;
  vi.useRealTimers();
});

describe('start size', () => {
  it.each([
    [{ mobrel_width: '870' }, { width: 960, height: 800 }],
    [{ mobrel_width: '1000', mobrel_height: '700' }, { width: 1000, height: 700 }],
    [{ mobrel_width: '1081', mobrel_height: '1001' }, { width: 960, height: 800 }],
    [{ mobrel_width: 'wide', mobrel_height: '559' }, { width: 960, height: 800 }],
    [{ mobrel_width: '880', mobrel_height: '560' }, { width: 880, height: 560 }],
    [{ mobrel_width: '401' }, { width: 960, height: 800 }],
  ])('stored %o starts as %o', (stored, size) => {
    Object.entries(stored).forEach(([k, v]) => localStorage.setItem(k, v));
    expect(initialFrameSize()).toEqual(size);
  });
});

describe('regions and attributes', () => {
  it('marks the page root, shell, header, settings panel and content, and mounts the slots', async () => {
    await renderFrame('windows');
    const root = document.querySelector<HTMLElement>('[data-mobrel-theme="true"]')!;
    expect(root.classList.contains('mobrel-theme')).toBe(true);
    expect(root.dataset.platform).toBe('windows');
    expect(root.querySelector('[data-mobrel-shell] [data-mobrel-header]')).not.toBeNull();
    expect(root.querySelector('[data-mobrel-shell] [data-mobrel-settings-panel]')).not.toBeNull();
    expect(root.querySelector('[data-mobrel-content] [data-testid="content-slot"]')).not.toBeNull();
    expect(root.querySelector('[role="status"]')).not.toBeNull();
  });

  it.each([
    ['unknown', undefined],
    ['linux', 'linux'],
    ['macos', 'macos'],
  ])('on %s data-platform is %s', async (platform, attribute) => {
    await renderFrame(platform);
    expect(document.querySelector<HTMLElement>('.mobrel-root')!.dataset.platform).toBe(attribute);
  });

  it('follows the theme and stores every change', async () => {
    localStorage.setItem('theme', 'dark');
    await renderFrame('windows');
    const root = document.querySelector('.mobrel-root')!;
    expect(root.classList.contains('dark')).toBe(true);
    run(() => frame.setTheme('light'));
    expect(root.classList.contains('dark')).toBe(false);
    expect(localStorage.getItem('theme')).toBe('light');
  });

  it.each([
    [false, [], null, 'Quillory'],
    [false, [{ id: 'a', name: '灵感', color: '#fff' }, { id: 'b', name: '海报', color: '#fff', parentId: 'a' }], 'b', '灵感 / 海报'],
    [false, [], 'gone', '未知分类'],
    [true, [], 'b', '无限画布'],
  ])('titles the header (canvas %s, folder %s)', async (canvas, folders, folderId, title) => {
    await renderFrame('windows');
    run(() => {
      frame.setFolderView(folders, folderId);
      frame.setCanvasMode(canvas);
    });
    expect(screen.getByRole('heading').textContent).toBe(title);
  });
});

describe('macOS-style main window (macOS and this Linux build)', () => {
  it.each(['macos', 'linux'])('on %s the panel opens once at start and never slides out', async (platform) => {
    await renderFrame(platform);
    expect(slide()).toBe('pre_open');
    await flush(16);
    expect(slide()).toBe('open');
    expect(argsOf('open_mobrel')).toEqual([{ width: 960, height: 800, mode: 'edge' }]);
    run(() => frame.closeMobrel());
    await flush(5000);
    expect(slide()).toBe('open');
    expect(argsOf('show_edge')).toEqual([]);
    expect(screen.queryByTitle('钉住Mobrel')).toBeNull();
    expect(screen.queryByTitle('最小化')).toBeNull();
    expect(argsOf('set_main_workbench_active').at(-1)).toEqual({ active: true });
  });

  it.each([
    ['macos', 'main', 'true'],
    ['linux', 'main', 'true'],
    ['windows', 'main', undefined],
    ['unknown', 'main', undefined],
    ['linux', 'edge', undefined],
  ])('on %s the %s window\'s panel stands in place (no slide): %s', async (platform, label, inPlace) => {
    resetPlatformCapabilitiesForTests();
    shell = installFakeShell({ label, fallback: () => null });
    shell.handle('get_platform_capabilities', { platform });
    render(<MobrelWindow label={label} slots={{ content: <Probe /> }} />);
    await flush();
    expect(shellElement().dataset.inPlace).toBe(inPlace);
    run(() => frame.openMobrel());
    await flush(16);
    expect(slide()).toBe('open');
    expect(shellElement().dataset.inPlace).toBe(inPlace);
  });

  it('keeps the in-place panel out of every slide transform in the style sheet', async () => {
    const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'mobrel.css'), 'utf8');
    const rule = /\.mobrel-shell\[data-in-place='true'\]\[data-slide-state\]\s*\{([^}]*)\}/.exec(css);
    expect(rule?.[1]).toMatch(/transform:\s*none/);
    expect(rule?.[1]).toMatch(/transition:\s*none/);
    // Last of the shell's slide rules, so that it wins over each of them at equal weight.
    expect(css.lastIndexOf("[data-slide-state='")).toBeLessThan(rule!.index);
  });
});

describe('slide states (Windows)', () => {
  it('starts closed and tells the native side, then raises the window', async () => {
    await renderFrame('windows');
    expect(slide()).toBe('closed');
    expect(argsOf('close_mobrel')).toEqual([{ mode: 'edge' }]);
    expect(argsOf('set_topmost')).toContainEqual({ topmost: true });
    expect(argsOf('set_main_workbench_active')).toEqual([{ active: false }]);
  });

  it('slides in: pre_open, open_mobrel, set_topmost, then open on the next frame', async () => {
    localStorage.setItem('mobrel_trigger_mode', 'float');
    await renderFrame('windows');
    shell.clear();
    run(() => frame.openMobrel());
    expect(slide()).toBe('pre_open');
    expect(shell.calls.map((c) => c.cmd)).toEqual(['open_mobrel']);
    expect(argsOf('open_mobrel')).toEqual([{ width: 960, height: 800, mode: 'float' }]);
    await flush();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['open_mobrel', 'set_topmost']);
    expect(slide()).toBe('pre_open');
    await flush(16);
    expect(slide()).toBe('open');
  });

  it('slides out over 350 ms, then closes natively and re-shows the trigger twice', async () => {
    await renderFrame('windows');
    await openOnWindows();
    run(() => frame.closeMobrel());
    expect(slide()).toBe('closing');
    await flush(349);
    expect(argsOf('close_mobrel')).toEqual([]);
    await flush(1);
    expect(slide()).toBe('closed');
    expect(argsOf('close_mobrel')).toEqual([{ mode: 'edge' }, { mode: 'edge' }]);
    expect(argsOf('set_topmost')).toEqual([{ topmost: true }]);
    await flush(119);
    expect(argsOf('show_edge')).toEqual([]);
    await flush(1);
    expect(argsOf('show_edge')).toEqual([{ height: 800, mode: 'edge' }]);
    await flush(580);
    expect(argsOf('show_edge')).toHaveLength(2);
    await flush(5000);
    expect(argsOf('show_edge')).toHaveLength(2);
  });

  it('never sends close_mobrel for a slide-out cancelled within 350 ms', async () => {
    await renderFrame('windows');
    await openOnWindows();
    run(() => frame.closeMobrel());
    await flush(200);
    run(() => frame.openMobrel());
    await flush(2000);
    expect(slide()).toBe('open');
    expect(argsOf('close_mobrel')).toEqual([]);
    expect(argsOf('show_edge')).toEqual([]);
  });

  it('does not show the trigger while the anti-touch lock is on', async () => {
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    await renderFrame('windows');
    await openOnWindows();
    run(() => frame.closeMobrel());
    await flush(2000);
    expect(slide()).toBe('closed');
    expect(argsOf('show_edge')).toEqual([]);
  });

  it('issues no open, close or edge calls while a snip runs', async () => {
    await renderFrame('windows');
    await openOnWindows();
    run(() => {
      frame.setSnipPhase('running');
      frame.closeMobrel();
    });
    await flush(2000);
    expect(shell.calls.filter((c) => /mobrel|edge/.test(c.cmd))).toEqual([]);
  });

  it('keeps the mobrel out while a preview is open, unless canvas mode runs as a workbench', async () => {
    await renderFrame('windows', <Hold kind="preview" />);
    await flush(16);
    expect(slide()).toBe('open');
    run(() => frame.setCanvasMode(true));
    await flush(400);
    expect(slide()).toBe('closed');
  });

  it('resets the panels of other areas whenever the mobrel is neither open nor pinned', async () => {
    const reset = vi.fn();
    function Panel() {
      useFramePanelsReset(reset);
      return null;
    }
    await renderFrame('windows', <Panel />);
    reset.mockClear();
    await openOnWindows();
    expect(reset).not.toHaveBeenCalled();
    run(() => frame.closeMobrel());
    expect(reset).toHaveBeenCalledTimes(1);
  });
});

describe('pin', () => {
  it('pins with toggle_pin and unpins with a close and set_topmost', async () => {
    await renderFrame('windows');
    shell.clear();
    fireEvent.click(screen.getByTitle('钉住Mobrel'));
    await flush();
    expect(slide()).toBe('open');
    expect(argsOf('toggle_pin')).toEqual([{ pinned: true }]);
    expect(frame.flags.current.pinned).toBe(true);
    fireEvent.click(screen.getByTitle('收回Mobrel'));
    await flush(400);
    expect(slide()).toBe('closed');
    expect(argsOf('set_topmost')).toContainEqual({ topmost: true });
    expect(frame.pinned).toBe(false);
  });
});

describe('reopenPinned', () => {
  it('reopens pinned after a preview, and asks for the window unless the canvas is a workbench', async () => {
    await renderFrame('windows');
    shell.clear();
    run(() => frame.reopenPinned());
    expect(slide()).toBe('open');
    expect(frame.pinned).toBe(true);
    expect(argsOf('toggle_pin')).toEqual([{ pinned: true }]);
    // once from the reopening itself, once from the slide-in it starts
    expect(argsOf('open_mobrel')).toEqual([
      { width: 960, height: 800, mode: 'edge' },
      { width: 960, height: 800, mode: 'edge' },
    ]);
    run(() => frame.setCanvasMode(true));
    shell.clear();
    run(() => frame.reopenPinned());
    expect(argsOf('open_mobrel')).toEqual([]);
  });

  it('raises the window when the pointer enters the panel', async () => {
    await renderFrame('windows');
    await openOnWindows();
    fireEvent.pointerEnter(shellElement());
    expect(argsOf('set_topmost')).toEqual([{ topmost: true }]);
    expect(frame.flags.current.pointerInside).toBe(true);
  });
});

describe('workbench', () => {
  it('shows the window controls instead of the pin outside macOS', async () => {
    localStorage.setItem('mobrel_workbench_mode', 'true');
    await renderFrame('windows');
    expect(screen.queryByTitle('钉住Mobrel')).toBeNull();
    expect(screen.getByRole('group').getAttribute('title')).toBe('Mobrel工作台窗口控制');
    expect(argsOf('set_main_workbench_active')).toEqual([{ active: true }]);
  });

  it.each([
    ['最小化', 'plugin:window|minimize', '最小化失败'],
    ['最大化 / 还原', 'plugin:window|toggle_maximize', '最大化失败'],
  ])('%s shows a toast when the window refuses', async (title, command, toast) => {
    localStorage.setItem('mobrel_workbench_mode', 'true');
    await renderFrame('windows');
    shell.reject(command, 'refused');
    fireEvent.click(screen.getByTitle(title));
    await flush();
    expect(screen.getByRole('status').textContent).toBe(toast);
  });

  it('closes the library workbench by unpinning, and leaves canvas mode in the canvas', async () => {
    localStorage.setItem('mobrel_workbench_mode', 'true');
    await renderFrame('windows');
    fireEvent.click(screen.getByTitle('关闭Mobrel'));
    expect(argsOf('toggle_pin')).toEqual([{ pinned: false }]);
    run(() => frame.setCanvasMode(true));
    expect(screen.getByRole('group').getAttribute('title')).toBe('画布工作台窗口控制');
    fireEvent.click(screen.getByTitle('关闭画布'));
    expect(frame.canvasMode).toBe(false);
    expect(screen.getByRole('heading').textContent).toBe('Quillory');
  });

  it('turning the mobrel workbench setting on opens the mobrel unpinned', async () => {
    await renderFrame('windows');
    shell.clear();
    run(() => frame.setMobrelWorkbenchSetting(true));
    await flush();
    expect(slide()).toBe('open');
    expect(argsOf('toggle_pin')).toEqual([{ pinned: false }]);
    expect(argsOf('set_main_workbench_active')).toEqual([{ active: true }]);
    expect(localStorage.getItem('mobrel_workbench_mode')).toBe('true');
    expect(frame.flags.current.pointerInside).toBe(true);
  });

  it('logs a failed workbench switch', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    resetPlatformCapabilitiesForTests();
    shell = installFakeShell({ fallback: () => null });
    shell.handle('get_platform_capabilities', { platform: 'windows' }).reject('set_main_workbench_active', 'x');
    render(<MobrelWindow label="main" />);
    await flush();
    expect(warn).toHaveBeenCalledWith('set main workbench mode failed:', 'x');
  });
});

describe('resize handles', () => {
  const handle = (edge: string) => document.querySelector<HTMLElement>(`[data-resize-handle="${edge}"]`)!;
  const down = (el: Element, x: number, y: number) =>
    fireEvent.pointerDown(el, { button: 0, buttons: 1, pointerId: 1, screenX: x, screenY: y });
  const move = (x: number, y: number) =>
    fireEvent.pointerMove(document, { buttons: 1, pointerId: 1, screenX: x, screenY: y });
  const up = () => fireEvent.pointerUp(document, { pointerId: 1 });

  it('are hidden while the mobrel is closed', async () => {
    await renderFrame('windows');
    expect(handle('left')).toBeNull();
  });

  it.each([
    ['bottom-right', [40, 20], 'resize_mobrel_from_right', { width: 1000, height: 820 }],
    ['bottom-left', [-40, 20], 'resize_mobrel', { width: 1000, height: 820 }],
    ['left', [-40, 20], 'resize_mobrel', { width: 1000, height: 800 }],
    ['bottom', [40, 20], 'resize_mobrel', { width: 960, height: 820 }],
    ['left', [300, 0], 'resize_mobrel', { width: 900, height: 800 }],
  ])('%s moved by %o sends %s once per frame', async (edge, [dx, dy], command, sent) => {
    await renderFrame('windows');
    await openOnWindows();
    down(handle(edge), 500, 500);
    move(500 + dx! / 2, 500 + dy! / 2);
    move(500 + dx!, 500 + dy!);
    await flush(16);
    const resizes = shell.calls.filter((c) => c.cmd.startsWith('resize_mobrel'));
    expect(resizes).toEqual([{ cmd: command, args: sent }]);
  });

  it('commits the size at release, raises the window and retracts when the pointer is outside', async () => {
    await renderFrame('windows');
    await openOnWindows();
    down(handle('bottom-right'), 500, 500);
    move(560, 540);
    up();
    expect(localStorage.getItem('mobrel_width')).toBe('1020');
    expect(localStorage.getItem('mobrel_height')).toBe('840');
    expect(argsOf('set_topmost')).toEqual([{ topmost: true }]);
    await flush(16);
    expect(shell.callsTo('resize_mobrel_from_right').at(-1)!.args).toEqual({ width: 1020, height: 840 });
    await flush(163);
    expect(slide()).toBe('open');
    await flush(1);
    expect(slide()).toBe('closing');
  });

  it('lets go of the pointer when the page goes away during a drag', async () => {
    const view = await renderFrame('windows');
    await openOnWindows();
    down(handle('left'), 500, 500);
    view.unmount();
    shell.clear();
    move(400, 500);
    up();
    await flush(500);
    expect(shell.calls).toEqual([]);
  });

  it('stays out after a resize that ends with the pointer inside', async () => {
    await renderFrame('windows');
    await openOnWindows();
    fireEvent.pointerEnter(shellElement());
    down(handle('left'), 500, 500);
    move(480, 500);
    up();
    await flush(1000);
    expect(slide()).toBe('open');
    expect(frame.width).toBe(980);
  });
});

describe('moving the window by the header', () => {
  const header = () => document.querySelector<HTMLElement>('[data-mobrel-header]')!;

  it('pins, raises and sends the summed pointer movement once per frame', async () => {
    await renderFrame('windows');
    shell.clear();
    fireEvent.pointerDown(header(), { button: 0, buttons: 1, pointerId: 7, screenX: 100, screenY: 100 });
    expect(argsOf('toggle_pin')).toEqual([{ pinned: true }]);
    expect(argsOf('set_topmost')).toEqual([{ topmost: true }]);
    fireEvent.pointerMove(document, { buttons: 1, pointerId: 7, screenX: 105, screenY: 100 });
    fireEvent.pointerMove(document, { buttons: 1, pointerId: 7, screenX: 110, screenY: 103 });
    fireEvent.pointerMove(document, { buttons: 0, pointerId: 7, screenX: 400, screenY: 400 });
    await flush(16);
    expect(argsOf('sys_drag_window')).toEqual([{ dx: 10, dy: 3 }]);
    fireEvent.pointerMove(document, { buttons: 1, pointerId: 7, screenX: 112, screenY: 103 });
    fireEvent.pointerUp(document, { pointerId: 7 });
    await flush();
    expect(argsOf('sys_drag_window')).toEqual([{ dx: 10, dy: 3 }, { dx: 2, dy: 0 }]);
    expect(argsOf('plugin:window|set_resizable')).toEqual([{ label: 'main', value: false }]);
    expect(slide()).toBe('open');
    expect(frame.pinned).toBe(true);
  });

  it('moves through the shell when sys_drag_window fails', async () => {
    await renderFrame('windows');
    shell
      .reject('sys_drag_window', 'unsupported')
      .handle('plugin:window|outer_position', { x: 200, y: 100 })
      .handle('plugin:window|scale_factor', 2);
    fireEvent.pointerDown(header(), { button: 0, buttons: 1, pointerId: 1, screenX: 0, screenY: 0 });
    fireEvent.pointerMove(document, { buttons: 1, pointerId: 1, screenX: 10, screenY: 3 });
    await flush(16);
    expect(argsOf('plugin:window|set_position')).toEqual([{ label: 'main', x: 110, y: 53 }]);
  });

  it.each([
    ['a button', () => screen.getByTitle('钉住Mobrel')],
    ['a no-drag element', () => screen.getByTestId('content-slot').parentElement!],
  ])('does not start on %s', async (_case, target) => {
    await renderFrame('windows');
    const el = target();
    if (!header().contains(el)) el.setAttribute('data-no-drag', '');
    shell.clear();
    fireEvent.pointerDown(el, { button: 0, buttons: 1, pointerId: 1, screenX: 0, screenY: 0 });
    expect(argsOf('toggle_pin')).toEqual([]);
  });

  it('starts the native drag in workbench mode and logs its failure', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem('mobrel_workbench_mode', 'true');
    await renderFrame('windows');
    shell.reject('plugin:window|start_dragging', 'no drag');
    fireEvent.pointerDown(header(), { button: 0, buttons: 1, pointerId: 1, screenX: 0, screenY: 0 });
    await flush();
    expect(argsOf('plugin:window|start_dragging')).toHaveLength(1);
    expect(argsOf('toggle_pin')).toEqual([]);
    expect(error).toHaveBeenCalledWith('原生窗口拖动启动失败:', 'no drag');
    expect(frame.windowMoving).toBe(false);
  });
});

describe('window size follows the size state', () => {
  it('asks for width + 20 when the size changes while shown', async () => {
    await renderFrame('windows');
    await openOnWindows();
    run(() => frame.requestWindowSize(1100, 700));
    await flush(16);
    expect(argsOf('resize_mobrel')).toEqual([{ width: 1080, height: 700 }]);
  });

  it('drops size requests during the in-window selection', async () => {
    await renderFrame('windows', <Hold kind="inWindowSelection" />);
    await openOnWindows();
    run(() => frame.requestWindowSize(1000, 700));
    await flush(16);
    expect(argsOf('resize_mobrel')).toEqual([]);
    expect(shellElement().style.opacity).toBe('0');
  });
});
