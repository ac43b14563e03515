import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  DEFAULT_PLATFORM_CAPABILITIES,
  formatShortcutLabel,
  getCachedPlatformCapabilities,
  isPrimaryModifier,
  loadPlatformCapabilities,
  resetPlatformCapabilitiesForTests,
  unsupportedFeatureText,
  usePlatformCapabilities,
} from './capabilities';
import { installFakeShell, type FakeShell } from './shell/testing';

let shell: FakeShell;
beforeEach(() => {
  resetPlatformCapabilitiesForTests();
  shell = installFakeShell();
});
afterEach(() => shell.uninstall());

describe('loadPlatformCapabilities', () => {
  it('asks once, shares the pending request and merges the reply over the defaults', async () => {
    shell.handle('get_platform_capabilities', { platform: 'linux', autoStart: true });
    const [a, b] = await Promise.all([loadPlatformCapabilities(), loadPlatformCapabilities()]);
    expect(a).toBe(b);
    expect(a).toEqual({ ...DEFAULT_PLATFORM_CAPABILITIES, platform: 'linux', autoStart: true });
    await loadPlatformCapabilities();
    expect(shell.callsTo('get_platform_capabilities')).toHaveLength(1);
    expect(getCachedPlatformCapabilities()).toBe(a);
  });

  it.each([
    ['no platform', { nativeDrop: true }],
    ['an empty platform', { platform: '', nativeDrop: true }],
  ])('takes a reply with %s as "unknown"', async (_case, reply) => {
    shell.handle('get_platform_capabilities', reply);
    await expect(loadPlatformCapabilities()).resolves.toMatchObject({ platform: 'unknown', nativeDrop: true });
  });

  it('falls back to the defaults for the page life when the request fails, with one warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.reject('get_platform_capabilities', 'no bridge');
    await expect(loadPlatformCapabilities()).resolves.toEqual(DEFAULT_PLATFORM_CAPABILITIES);
    shell.handle('get_platform_capabilities', { platform: 'macos' });
    await expect(loadPlatformCapabilities()).resolves.toMatchObject({ platform: 'unknown' });
    expect(shell.callsTo('get_platform_capabilities')).toHaveLength(1);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('platform capability detection failed:', 'no bridge');
  });
});

describe('usePlatformCapabilities', () => {
  function Probe() {
    const caps = usePlatformCapabilities();
    return <span>{caps?.platform ?? 'none'}</span>;
  }

  it('starts empty and takes the loaded value', async () => {
    let answer!: (v: unknown) => void;
    shell.handle('get_platform_capabilities', () => new Promise((r) => (answer = r)));
    render(<Probe />);
    expect(screen.getByText('none')).toBeTruthy();
    await act(async () => answer({ platform: 'windows' }));
    expect(screen.getByText('windows')).toBeTruthy();
  });

  it('starts with the cached value', async () => {
    shell.handle('get_platform_capabilities', { platform: 'macos' });
    await loadPlatformCapabilities();
    render(<Probe />);
    expect(screen.getByText('macos')).toBeTruthy();
  });
});

describe('platform helpers', () => {
  const keys = (metaKey: boolean, ctrlKey: boolean) => ({ metaKey, ctrlKey });

  it.each([
    ['macos', keys(true, false), true],
    ['macos', keys(false, true), false],
    ['windows', keys(false, true), true],
    ['windows', keys(true, false), false],
    ['linux', keys(false, true), true],
    ['linux', keys(true, false), false],
    ['unknown', keys(true, false), true],
    ['unknown', keys(false, true), true],
    ['unknown', keys(false, false), false],
  ])('on %s %o is the primary modifier: %s', (platform, event, expected) => {
    expect(isPrimaryModifier(event, platform)).toBe(expected);
  });

  it('reads the platform from the cache when none is given', async () => {
    shell.handle('get_platform_capabilities', { platform: 'linux' });
    expect(isPrimaryModifier(keys(true, false))).toBe(true); // not loaded yet: either key
    await loadPlatformCapabilities();
    expect(isPrimaryModifier(keys(true, false))).toBe(false);
    expect(isPrimaryModifier(keys(false, true))).toBe(true);
  });

  it.each([
    ['Control+Shift+S', '⌘⇧S'],
    ['Ctrl + C', '⌘C'],
    ['cmd+alt+K', '⌘⌥K'],
    ['Command+Option+Delete', '⌘⌥⌫'],
    ['Alt+Backspace', '⌥⌫'],
    ['Alt+`', '⌥`'],
    ['F1', 'F1'],
    ['Shifted+X', 'Shifted+X'],
  ])('on macOS %s reads %s', (accelerator, label) => {
    expect(formatShortcutLabel(accelerator, 'macos')).toBe(label);
  });

  it.each(['windows', 'linux', 'unknown'])('on %s the label is unchanged', (platform) => {
    expect(formatShortcutLabel('Control+Shift+S', platform)).toBe('Control+Shift+S');
  });

  it.each([
    ['macos', '此功能暂未支持 macOS：开机自动启动'],
    ['linux', '当前平台暂不支持此功能：开机自动启动'],
    ['windows', '当前平台暂不支持此功能：开机自动启动'],
  ])('unsupported feature text on %s', (platform, text) => {
    expect(unsupportedFeatureText('开机自动启动', platform)).toBe(text);
  });
});
