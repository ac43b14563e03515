// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CommandError } from './bridge';
import { installFakeShell, type FakeShell } from './shell/testing';
import {
  acceleratorFromKeyEvent,
  DEFAULT_SHORTCUTS,
  initialShortcuts,
  loadShortcuts,
  shortcutRowName,
  shortcutSettingName,
  ShortcutRegistrar,
  type ShortcutName,
} from './shortcuts';
import { getToastState } from './toast';

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('recording an accelerator', () => {
  it.each([
    [key('ArrowUp', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+UP'],
    [key('k', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+K'],
    [key(' ', { metaKey: true }), 'Command+Space'],
    [key('ArrowLeft', { altKey: true }), 'Alt+LEFT'],
    [key('Escape'), 'Esc'],
    [key('F1'), 'F1'],
    [key('`', { altKey: true }), 'Alt+`'],
    [key('g', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'Ctrl+Alt+Shift+Command+G'],
  ])('%o records %s', (event, accelerator) => {
    expect(acceleratorFromKeyEvent(event)).toBe(accelerator);
  });

  it.each(['Control', 'Shift', 'Alt', 'Meta'])('%s alone records nothing', (k) => {
    expect(acceleratorFromKeyEvent(key(k, { shiftKey: k === 'Shift', ctrlKey: k === 'Control' }))).toBeNull();
  });
});

describe('names', () => {
  it.each([
    [' update-snip-shortcut ', 'update_snip_shortcut'],
    ['update-note-shortcut', 'update_note_shortcut'],
    ['foo-bar', 'foo_bar'],
  ])('the row %j is the setting %s', (row, setting) => {
    expect(shortcutSettingName(row)).toBe(setting);
  });

  it('row names use hyphens', () => {
    expect(shortcutRowName('update_canvas_shortcut')).toBe('update-canvas-shortcut');
  });
});

describe('loading', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.uninstall());

  it('starts the trigger accelerator from storage', () => {
    localStorage.setItem('mobrel_trigger_shortcut', 'Alt+W');
    expect(initialShortcuts()).toEqual({ ...DEFAULT_SHORTCUTS, update_trigger_shortcut: 'Alt+W' });
  });

  it('asks for every name in order, takes non-empty replies and stores the trigger one', async () => {
    const replies: Record<string, unknown> = {
      update_snip_shortcut: 'F2',
      update_text_shortcut: '  ',
      update_trigger_shortcut: 'Alt+R',
      update_note_shortcut: null,
    };
    shell.handle('get_shortcut', ({ name }: Record<string, unknown>) => {
      if (name === 'update_canvas_shortcut') throw 'Command get_shortcut not found';
      return replies[String(name)] ?? null;
    });
    const loaded = await loadShortcuts({ ...DEFAULT_SHORTCUTS });
    expect(shell.callsTo('get_shortcut').map((c) => c.args.name)).toEqual([
      'update_shortcut',
      'update_snip_shortcut',
      'update_text_shortcut',
      'update_search_shortcut',
      'update_trigger_shortcut',
      'update_note_shortcut',
      'update_canvas_shortcut',
    ]);
    expect(loaded).toEqual({
      ...DEFAULT_SHORTCUTS,
      update_snip_shortcut: 'F2',
      update_trigger_shortcut: 'Alt+R',
    });
    expect(localStorage.getItem('mobrel_trigger_shortcut')).toBe('Alt+R');
  });
});

describe('registration', () => {
  let shell: FakeShell;
  let registered: Set<string>;
  const shortcutCalls = () =>
    shell.calls
      .filter((c) => c.cmd.startsWith('plugin:global-shortcut|'))
      .map((c) => `${c.cmd.slice('plugin:global-shortcut|'.length)} ${String(c.args.shortcut ?? (c.args.shortcuts as string[]).join(','))}`);

  beforeEach(() => {
    shell = installFakeShell();
    registered = new Set();
    shell.handle('plugin:global-shortcut|is_registered', ({ shortcut }: Record<string, unknown>) => registered.has(String(shortcut)));
    shell.handle('plugin:global-shortcut|register', ({ shortcuts }: Record<string, unknown>) => {
      for (const s of shortcuts as string[]) registered.add(s);
      return null;
    });
    shell.handle('plugin:global-shortcut|unregister', ({ shortcuts }: Record<string, unknown>) => {
      for (const s of shortcuts as string[]) {
        if (!registered.delete(s)) throw `shortcut ${s} is not registered`;
      }
      return null;
    });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => shell.uninstall());

  it('registers the seven in table order and logs each', async () => {
    const registrar = new ShortcutRegistrar();
    await registrar.apply({ ...DEFAULT_SHORTCUTS }, () => undefined);
    expect(shell.callsTo('plugin:global-shortcut|register').map((c) => c.args.shortcuts)).toEqual(
      ['Alt+G', 'F1', 'Alt+T', 'Alt+S', 'Alt+Q', 'Alt+E', 'Alt+`'].map((s) => [s]),
    );
    expect(console.info).toHaveBeenCalledWith('✅ 快捷键 Alt+G 注册成功');
  });

  it('replaces a registration this page already holds, silently', async () => {
    registered.add('F1');
    await new ShortcutRegistrar().apply({ ...DEFAULT_SHORTCUTS }, () => undefined);
    const calls = shortcutCalls();
    expect(calls.indexOf('unregister F1')).toBeGreaterThan(calls.indexOf('is_registered F1'));
    expect(calls.indexOf('register F1')).toBeGreaterThan(calls.indexOf('unregister F1'));
    expect(getToastState().visible).toBe(false);
  });

  it('ignores a key already registered, toasts any other failure, and goes on', async () => {
    shell.handle('plugin:global-shortcut|register', ({ shortcuts }: Record<string, unknown>) => {
      const [s] = shortcuts as string[];
      if (s === 'Alt+T') throw new CommandError('shortcut Alt+T is already registered', 'already_exists');
      // The kind decides, not the wording.
      if (s === 'Alt+S') throw 'the key Alt+S is grabbed by another client (already registered)';
      registered.add(s);
      return null;
    });
    await new ShortcutRegistrar().apply({ ...DEFAULT_SHORTCUTS }, () => undefined);
    expect(console.error).toHaveBeenCalledTimes(1);
    expect(console.error).toHaveBeenCalledWith('❌ 快捷键 Alt+S 注册失败:', 'the key Alt+S is grabbed by another client (already registered)');
    expect(getToastState()).toMatchObject({ visible: true, message: '快捷键报错: the key Alt+S is grabbed by another client (already registered)' });
    expect(registered.has('Alt+`')).toBe(true);
  });

  it('on a change unregisters all previous accelerators before registering the new set', async () => {
    const registrar = new ShortcutRegistrar();
    await registrar.apply({ ...DEFAULT_SHORTCUTS }, () => undefined);
    shell.clear();
    await registrar.apply({ ...DEFAULT_SHORTCUTS, update_note_shortcut: 'Alt+N' }, () => undefined);
    const calls = shortcutCalls();
    const unregisters = calls.slice(0, 7);
    expect(unregisters).toEqual(['Alt+G', 'F1', 'Alt+T', 'Alt+S', 'Alt+Q', 'Alt+E', 'Alt+`'].map((s) => `unregister ${s}`));
    expect(calls).toContain('register Alt+N');
    expect(calls).not.toContain('register Alt+E');
    expect([...registered].sort()).toEqual(['Alt+G', 'F1', 'Alt+T', 'Alt+S', 'Alt+Q', 'Alt+N', 'Alt+`'].sort());
  });

  it('skips empty accelerators and disposes everything it registered', async () => {
    const registrar = new ShortcutRegistrar();
    await registrar.apply({ ...DEFAULT_SHORTCUTS, update_snip_shortcut: ' ' }, () => undefined);
    expect(registered.size).toBe(6);
    await registrar.dispose();
    expect(registered.size).toBe(0);
  });

  it('a newer run stops an older one before its next step', async () => {
    let release: () => void = () => undefined;
    shell.handle('plugin:global-shortcut|is_registered', ({ shortcut }: Record<string, unknown>) =>
      shortcut === 'Alt+G' ? new Promise((resolve) => (release = () => resolve(false))) : registered.has(String(shortcut)),
    );
    const registrar = new ShortcutRegistrar();
    const first = registrar.apply({ ...DEFAULT_SHORTCUTS }, () => undefined);
    await vi.waitFor(() => expect(shell.callsTo('plugin:global-shortcut|is_registered')).toHaveLength(1));
    const second = registrar.apply({ ...DEFAULT_SHORTCUTS, update_shortcut: 'Alt+L' }, () => undefined);
    release();
    await first;
    await second;
    const registers = shell.callsTo('plugin:global-shortcut|register').map((c) => (c.args.shortcuts as string[])[0]);
    expect(registers).toEqual(['Alt+L', 'F1', 'Alt+T', 'Alt+S', 'Alt+Q', 'Alt+E', 'Alt+`']);
  });

  it('acts on presses only, with the latest handler', async () => {
    const registrar = new ShortcutRegistrar();
    const pressed: ShortcutName[] = [];
    await registrar.apply({ ...DEFAULT_SHORTCUTS }, () => pressed.push('update_shortcut'));
    await registrar.apply({ ...DEFAULT_SHORTCUTS }, (name) => pressed.push(name));
    shell.fireShortcut('Alt+Q', 'Released');
    shell.fireShortcut('Alt+Q', 'Pressed');
    shell.fireShortcut('F1');
    expect(pressed).toEqual(['update_trigger_shortcut', 'update_snip_shortcut']);
  });
});
