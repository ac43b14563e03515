import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CommandError, errorMessage, invoke, invokeLoose, invokeQuietly, subscribe, useShellEvent, withSnakeKeys } from './bridge';
import { commandNames } from './commands.gen';
import { installFakeShell, type FakeShell } from './shell/testing';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => shell.uninstall());

describe('invokeQuietly', () => {
  it('resolves with the reply, or with undefined on failure', async () => {
    shell.handle('get_shortcut', 'Alt+G').reject('set_topmost', 'no window');
    await expect(invokeQuietly('get_shortcut', { name: 'x' })).resolves.toBe('Alt+G');
    await expect(invokeQuietly('set_topmost', { topmost: true })).resolves.toBeUndefined();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['get_shortcut', 'set_topmost']);
  });
});

describe('invoke', () => {
  it('sends the arguments as given, an empty object when there are none', async () => {
    shell.handle('path_kind', 'file').handle('get_auto_start', true);
    await expect(invoke('path_kind', { path: '/a b' })).resolves.toBe('file');
    await expect(invoke('get_auto_start')).resolves.toBe(true);
    await expect(invokeLoose('path_kind', { path: '/c' })).resolves.toBe('file');
    expect(shell.calls).toEqual([
      { cmd: 'path_kind', args: { path: '/a b' } },
      { cmd: 'get_auto_start', args: {} },
      { cmd: 'path_kind', args: { path: '/c' } },
    ]);
  });

  it('knows every command by name, each once, in order', () => {
    expect(commandNames.length).toBeGreaterThan(150);
    expect(new Set(commandNames).size).toBe(commandNames.length);
    expect([...commandNames].sort()).toEqual(commandNames);
    expect(commandNames).toContain('list_assets');
  });
});

describe('withSnakeKeys', () => {
  it('repeats each camel-case key in snake case right after it', () => {
    const args = withSnakeKeys({ folders: [], libraryId: 'default', sourceFolderIds: ['a'], x: null });
    expect(Object.entries(args)).toEqual([
      ['folders', []],
      ['libraryId', 'default'],
      ['library_id', 'default'],
      ['sourceFolderIds', ['a']],
      ['source_folder_ids', ['a']],
      ['x', null],
    ]);
  });
});

describe('errorMessage', () => {
  it.each([
    [new Error('磁盘已满'), '磁盘已满'],
    ['main window not found', 'main window not found'],
    [{ code: 'UNSUPPORTED_PLATFORM' }, '{"code":"UNSUPPORTED_PLATFORM"}'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
  ])('%o reads %j', (error, text) => expect(errorMessage(error)).toBe(text));

  it.each([
    [new CommandError('insufficient_credits: 余额不足', 'insufficient_credits'), '余额不足'],
    [new CommandError('database is locked', 'busy'), 'database is locked'],
    // A code-like lead that is not the failure's own code stays: the kind decides, not the words.
    ['insufficient_credits: 余额不足', 'insufficient_credits: 余额不足'],
    [new CommandError('cloud_unavailable: 无法连接额度服务器：timeout', 'invalid_request'), 'cloud_unavailable: 无法连接额度服务器：timeout'],
  ])('without its code %o reads %j', (error, text) => expect(errorMessage(error, { withoutCode: true })).toBe(text));
});

describe('subscribe', () => {
  it('unsubscribes as soon as the subscription arrives when cancelled before', async () => {
    const seen = vi.fn();
    const stop = subscribe('mobrel-opened', seen);
    stop();
    await Promise.resolve();
    await Promise.resolve();
    shell.fire('mobrel-opened');
    expect(seen).not.toHaveBeenCalled();
  });

  it('delivers until unsubscribed', async () => {
    const seen = vi.fn();
    const stop = subscribe<number>('tick', (e) => seen(e.payload));
    await Promise.resolve();
    shell.fire('tick', 1);
    stop();
    shell.fire('tick', 2);
    expect(seen.mock.calls).toEqual([[1]]);
  });
});

describe('useShellEvent', () => {
  function Probe({ onEvent }: { onEvent: (p: unknown) => void }) {
    useShellEvent('tray-toggle-theme', onEvent);
    return null;
  }

  it('listens while mounted, always with the latest handler', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Probe onEvent={first} />);
    await act(async () => {});
    view.rerender(<Probe onEvent={second} />);
    act(() => shell.fire('tray-toggle-theme', 'x'));
    expect(first).not.toHaveBeenCalled();
    expect(second.mock.calls[0]?.[0]).toBe('x');
    view.unmount();
    shell.fire('tray-toggle-theme', 'y');
    expect(second).toHaveBeenCalledTimes(1);
  });

  it('does not listen when unmounted before the subscription settled', async () => {
    const handler = vi.fn();
    const view = render(<Probe onEvent={handler} />);
    view.unmount();
    await act(async () => {});
    shell.fire('tray-toggle-theme');
    expect(handler).not.toHaveBeenCalled();
  });
});
