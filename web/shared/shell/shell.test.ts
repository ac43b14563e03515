// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { errorCode, errorMessage } from '../bridge';
import {
  CommandError,
  WebKitBackend,
  convertFileSrc,
  convertMediaSrc,
  cursorPosition,
  emit,
  emitTo,
  getCurrentWindow,
  getVersion,
  invoke,
  invokeJson,
  listen,
  setShellBackend,
  WINDOW_EVENTS,
} from './index';
import { clipboard, dialog, globalShortcut, opener, process } from './plugins';
import { FakeShell, installFakeShell } from './testing';

describe('with the fake shell', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell({ label: 'note_3' });
  });
  afterEach(() => shell.uninstall());

  it('invoke resolves with the handler value and records the call', async () => {
    shell.handle('list_folders', (args: Record<string, unknown>) => [{ id: args.id }]);
    await expect(invoke('list_folders', { id: 'f1' })).resolves.toEqual([{ id: 'f1' }]);
    expect(shell.calls).toEqual([{ cmd: 'list_folders', args: { id: 'f1' } }]);
  });

  it('hands arguments given as JSON text to a backend without the text path as the object', async () => {
    shell.handle('save_canvas_state', (args: Record<string, unknown>) => args);
    await expect(invokeJson('save_canvas_state', '{"state":{"scale":0.5}}')).resolves.toEqual({ state: { scale: 0.5 } });
    expect(shell.calls).toEqual([{ cmd: 'save_canvas_state', args: { state: { scale: 0.5 } } }]);
  });

  it.each([
    ['a string', () => { throw 'boom'; }, 'boom'],
    ['an Error', () => { throw new Error('bad'); }, 'bad'],
  ])('invoke rejects with text when the handler throws %s', async (_what, handler, text) => {
    shell.handle('x', handler);
    await expect(invoke('x')).rejects.toBe(text);
  });

  it('unknown commands reject like the application', async () => {
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('listen receives fired events until unlistened', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen<number>('tick', (e) => seen.push([e.event, e.payload]));
    shell.fire('tick', 1);
    shell.fire('other', 2);
    unlisten();
    shell.fire('tick', 3);
    expect(seen).toEqual([['tick', 1]]);
  });

  it('a throwing listener does not stop the others', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    await listen('e', () => { throw new Error('x'); });
    await listen('e', () => seen.push('second'));
    shell.fire('e');
    expect(seen).toEqual(['second']);
    spy.mockRestore();
  });

  it('emit reaches this window, emitTo only the target', async () => {
    const seen: unknown[] = [];
    await listen('hello', (e) => seen.push(e.payload));
    await emit('hello', { a: 1 });
    await emitTo('main', 'hello', 2);
    await emitTo('note_3', 'hello', 3);
    expect(seen).toEqual([{ a: 1 }, 3]);
    expect(shell.emitted.map((e) => e.target)).toEqual([null, 'main', 'note_3']);
    expect(shell.callsTo('plugin:event|emit_to')[0].args).toEqual({
      target: 'main', event: 'hello', payload: 2,
    });
  });

  it('the current window carries the label and addresses window commands to it', async () => {
    const win = getCurrentWindow();
    expect(win.label).toBe('note_3');
    shell.handle('plugin:window|inner_size', { width: 360, height: 320 });
    await expect(win.innerSize()).resolves.toEqual({ width: 360, height: 320 });
    await win.setPosition(10, 20).catch(() => {});
    await win.setAlwaysOnTop(true).catch(() => {});
    expect(shell.callsTo('plugin:window|set_position')[0].args).toEqual({ label: 'note_3', x: 10, y: 20 });
    expect(shell.callsTo('plugin:window|set_always_on_top')[0].args).toEqual({ label: 'note_3', value: true });
  });

  it('window event helpers listen on the reserved names', async () => {
    const win = getCurrentWindow();
    const drops: unknown[] = [];
    const focus: boolean[] = [];
    await win.onDragDropEvent((e) => drops.push(e.payload));
    await win.onFocusChanged((e) => focus.push(e.payload));
    shell.fireDragDrop({ type: 'drop', paths: ['/a b.png'], position: { x: 1, y: 2 } });
    shell.fireFocus(false);
    expect(drops).toEqual([{ type: 'drop', paths: ['/a b.png'], position: { x: 1, y: 2 } }]);
    expect(focus).toEqual([false]);
  });

  it('cursor position, version and file sources', async () => {
    shell.handle('plugin:window|cursor_position', { x: 5, y: 6 });
    shell.handle('plugin:app|version', '7.0.0');
    await expect(cursorPosition()).resolves.toEqual({ x: 5, y: 6 });
    await expect(getVersion()).resolves.toBe('7.0.0');
    expect(convertFileSrc('/home/u/a b#1.png')).toBe('asset://localhost/%2Fhome%2Fu%2Fa%20b%231.png');
  });

  it('global shortcuts route presses to their handler', async () => {
    shell.handle('plugin:global-shortcut|register', null);
    shell.handle('plugin:global-shortcut|unregister', null);
    const pressed: string[] = [];
    await globalShortcut.register('Alt+Space', (e) => pressed.push(`${e.shortcut}:${e.state}`));
    shell.fireShortcut('Alt+Space');
    shell.fireShortcut('Ctrl+K');
    await globalShortcut.unregister('Alt+Space');
    shell.fireShortcut('Alt+Space');
    expect(pressed).toEqual(['Alt+Space:Pressed']);
    expect(shell.callsTo('plugin:global-shortcut|register')[0].args).toEqual({ shortcuts: ['Alt+Space'] });
  });

  it('unregisterAll unregisters what this page registered', async () => {
    shell.handle('plugin:global-shortcut|register', null);
    shell.handle('plugin:global-shortcut|unregister', null);
    await globalShortcut.register(['Alt+1', 'Alt+2'], () => {});
    await globalShortcut.unregisterAll();
    expect(shell.callsTo('plugin:global-shortcut|unregister')[0].args).toEqual({ shortcuts: ['Alt+1', 'Alt+2'] });
    await globalShortcut.unregisterAll();
    expect(shell.callsTo('plugin:global-shortcut|unregister')).toHaveLength(1);
  });

  it('shortcut presses still route after an earlier test uninstalled its fake', async () => {
    shell.handle('plugin:global-shortcut|register', null);
    const pressed: string[] = [];
    await globalShortcut.register('Alt+9', (e) => pressed.push(e.shortcut));
    shell.fireShortcut('Alt+9');
    expect(pressed).toEqual(['Alt+9']);
  });

  it('a refused registration keeps no handler', async () => {
    shell.reject('plugin:global-shortcut|register', 'already registered');
    const pressed: string[] = [];
    await expect(globalShortcut.register('Alt+A', () => pressed.push('x'))).rejects.toBe('already registered');
    shell.fireShortcut('Alt+A');
    expect(pressed).toEqual([]);
  });

  it.each([
    ['ask', 'Yes', true],
    ['ask', 'No', false],
    ['confirm', 'Ok', true],
    ['confirm', 'Cancel', false],
  ] as const)('dialog.%s maps %s to %s', async (fn, answer, expected) => {
    shell.handle('plugin:dialog|message', answer);
    await expect(dialog[fn]('Sure?', { title: 'T' })).resolves.toBe(expected);
    const args = shell.callsTo('plugin:dialog|message')[0].args;
    expect(args.message).toBe('Sure?');
    expect(args.title).toBe('T');
    expect(args.buttons).toBe(fn === 'ask' ? 'YesNo' : 'OkCancel');
  });

  it('plugin wrappers send their command names and arguments', async () => {
    for (const cmd of [
      'plugin:clipboard-manager|write_text', 'plugin:clipboard-manager|write_image',
      'plugin:opener|open_url', 'plugin:opener|reveal_item_in_dir', 'plugin:process|exit',
      'plugin:process|restart', 'plugin:dialog|open',
    ]) shell.handle(cmd, null);
    await clipboard.writeText('hi');
    await clipboard.writeImage(new Uint8Array([1, 2, 255]));
    await opener.openUrl('https://example.org');
    await opener.revealItemInDir('/tmp/x');
    await process.exit(3);
    await process.relaunch();
    await dialog.open({ multiple: true });
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:clipboard-manager|write_text', { text: 'hi' }],
      ['plugin:clipboard-manager|write_image', { image: 'AQL/' }],
      ['plugin:opener|open_url', { url: 'https://example.org' }],
      ['plugin:opener|reveal_item_in_dir', { paths: ['/tmp/x'] }],
      ['plugin:process|exit', { code: 3 }],
      ['plugin:process|restart', {}],
      ['plugin:dialog|open', { options: { multiple: true } }],
    ]);
  });
});

describe('the WebKit transport', () => {
  type Handler = { postMessage: (m: unknown) => Promise<unknown> };
  const w = window as unknown as {
    webkit?: { messageHandlers: Record<string, Handler> };
    __QUILLORY__?: { label: string; mediaOrigin?: string | null };
    __quillory_event?: (n: string, p: unknown) => void;
  };
  let previous: ReturnType<typeof setShellBackend>;
  beforeEach(() => {
    previous = setShellBackend(new WebKitBackend());
  });
  afterEach(() => {
    setShellBackend(previous);
    delete w.webkit;
    delete w.__QUILLORY__;
  });

  it.each([
    ['{"ok":{"a":1}}', 'resolve', { a: 1 }],
    ['{"ok":null}', 'resolve', null],
    ['{"err":"Command x not found"}', 'reject', 'Command x not found'],
    [{ ok: 1 }, 'reject', 'the desktop shell sent a reply that is not JSON text'],
    ['{"ok":', 'reject', expect.stringContaining('the desktop shell sent an unreadable reply')],
  ])('reply %j makes the call %s', async (reply, how, value) => {
    const posted: unknown[] = [];
    w.webkit = { messageHandlers: { quillory: { postMessage: async (m) => { posted.push(m); return reply; } } } };
    const p = invoke('x', { k: 1 });
    if (how === 'resolve') await expect(p).resolves.toEqual(value);
    else await expect(p).rejects.toEqual(value);
    expect(posted).toEqual(['{"cmd":"x","args":{"k":1}}']);
  });

  it('sends arguments given as JSON text as they are, with the command', async () => {
    const posted: unknown[] = [];
    w.webkit = { messageHandlers: { quillory: { postMessage: async (m) => { posted.push(m); return '{"ok":2}'; } } } };
    await expect(invokeJson('save "x"', '{"state":{"items":[1,"二"]}}')).resolves.toBe(2);
    expect(posted).toEqual(['{"cmd":"save \\"x\\"","args":{"state":{"items":[1,"二"]}}}']);
    expect(JSON.parse(posted[0] as string)).toEqual({ cmd: 'save "x"', args: { state: { items: [1, '二'] } } });
  });

  it('a failure with a kind rejects with its exact text and the kind', async () => {
    w.webkit = { messageHandlers: { quillory: { postMessage: async () => '{"err":"database is locked","code":"busy"}' } } };
    const error = await invoke('x').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect(errorCode(error)).toBe('busy');
    expect(errorMessage(error)).toBe('database is locked');
    expect(String(error)).toBe('database is locked');
    expect(`failed: ${error}`).toBe('failed: database is locked');
    expect(errorCode('database is locked')).toBeUndefined();
  });

  it('keeps the key order of the reply text', async () => {
    const text = '{"ok":{"platform":"linux","zeta":1,"alpha":2}}';
    w.webkit = { messageHandlers: { quillory: { postMessage: async () => text } } };
    const value = (await invoke('get_platform_capabilities')) as Record<string, unknown>;
    expect(Object.keys(value)).toEqual(['platform', 'zeta', 'alpha']);
  });

  it.each([
    [{ label: 'main', mediaOrigin: 'http://127.0.0.1:4000/abc' }, 'http://127.0.0.1:4000/abc/%2Fv%2Fclip%20one.mp4'],
    [{ label: 'main', mediaOrigin: null }, 'asset://localhost/%2Fv%2Fclip%20one.mp4'],
  ])('media elements take the relay address when there is one (%j)', (boot, expected) => {
    w.__QUILLORY__ = boot;
    expect(convertMediaSrc('/v/clip one.mp4')).toBe(expected);
    expect(convertFileSrc('/v/clip one.mp4')).toBe('asset://localhost/%2Fv%2Fclip%20one.mp4');
  });

  it('rejects with a text when there is no native side', async () => {
    await expect(invoke('x')).rejects.toBe('the desktop shell is not available in this page');
  });

  it('takes the label from the boot object and routes native events', async () => {
    w.__QUILLORY__ = { label: 'edge' };
    expect(getCurrentWindow().label).toBe('edge');
    const seen: unknown[] = [];
    const unlisten = await listen(WINDOW_EVENTS.moved, (e) => seen.push(e.payload));
    w.__quillory_event?.(WINDOW_EVENTS.moved, { x: 1, y: 2 });
    unlisten();
    expect(seen).toEqual([{ x: 1, y: 2 }]);
  });
});
