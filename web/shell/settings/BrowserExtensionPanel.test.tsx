import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { cleanupMainWindow, flush, renderMainWindow, type MainWindow } from '../../app/testing/mainWindow';
import { getPanels } from '../panels';
import type { BrowserExtensionStatus, ExtensionStatusEntry } from './BrowserExtensionPanel';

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

function entry(browser: 'chrome' | 'edge', status: string, extra: Partial<ExtensionStatusEntry> = {}): ExtensionStatusEntry {
  return { browser, status, extensionId: null, extensionVersion: null, lastSeen: null, message: null, ...extra };
}

function status(chrome: ExtensionStatusEntry, edge: ExtensionStatusEntry, versions: [string | null, string | null] = ['120.0', null]): BrowserExtensionStatus {
  return {
    browsers: [
      { browser: 'chrome', installed: chrome.status !== 'browser_not_installed', executablePath: '/usr/bin/chromium', version: versions[0], extensionSupported: true },
      { browser: 'edge', installed: edge.status !== 'browser_not_installed', executablePath: null, version: versions[1], extensionSupported: false },
    ],
    extensions: [chrome, edge],
    bridgePort: 43951,
    protocolVersion: 2,
    desktopVersion: '7.0.0',
    preparedExtensionPath: null,
  };
}

const row = (browser: string) => document.querySelector<HTMLElement>(`[data-extension-row="${browser}"]`)!;
const header = () => screen.getByRole('button', { name: /网页采集插件/ });

async function open(handlers: Record<string, unknown>, capabilities: Record<string, unknown> = {}) {
  win = await renderMainWindow({ handlers, capabilities });
  fireEvent.click(document.querySelector<HTMLElement>('[data-mobrel-settings-toggle]')!);
  await flush();
  return win;
}

describe('browser-extension section', () => {
  it('shows both rows from the status, with labels, tones, details and buttons', async () => {
    const reply = status(
      entry('chrome', 'connected', { extensionVersion: '1.2.0', extensionId: 'a'.repeat(32), lastSeen: 5 }),
      entry('edge', 'extension_not_installed'),
      ['120.0', '121.1'],
    );
    await open({ browser_extension_get_status: reply });
    expect(header().textContent).toContain('已连接');
    fireEvent.click(header());
    await flush();
    expect(getPanels().settingsSection).toBe('browser-extension');
    expect(row('chrome').textContent).toContain('Chrome');
    expect(row('chrome').querySelector('[data-tone]')!.getAttribute('data-tone')).toBe('connected');
    expect(row('chrome').textContent).toContain('扩展 1.2.0 · 浏览器 120.0');
    expect(row('chrome').querySelector('button')!.textContent).toBe('扩展页面');
    expect(row('edge').textContent).toContain('未安装');
    expect(row('edge').textContent).toContain('浏览器 121.1');
    expect(row('edge').querySelector('button')!.textContent).toBe('安装');
    expect(document.querySelector('.q-extension__footer')!.textContent).toContain('仅监听本机回环地址 · 协议 v2');
    // The extension is loaded by hand: the note says so.
    expect(document.querySelector('.q-extension__note')).not.toBeNull();
  });

  it.each([
    ['linux', 'Linux Preview 保留 localhost bridge；扩展需手动加载，暂不自动安装或修改浏览器配置。'],
    ['macos', 'macOS Preview 保留 localhost bridge；扩展需手动加载，暂不自动安装或修改浏览器配置。'],
  ])('the manual-loading note names the platform %s', async (platform, note) => {
    await open({ browser_extension_get_status: () => new Promise(() => undefined) }, { platform });
    fireEvent.click(header());
    await flush();
    expect(document.querySelector('.q-extension__note')!.textContent).toBe(note);
  });

  it('before the first status both rows say the browser is missing, with no button', async () => {
    await open({ browser_extension_get_status: () => new Promise(() => undefined) });
    fireEvent.click(header());
    await flush();
    for (const b of ['chrome', 'edge']) {
      expect(row(b).textContent).toContain('未检测到浏览器');
      expect(row(b).querySelector('button')).toBeNull();
      expect(row(b).querySelector('[data-extension-spinner]')).toBeNull();
    }
    expect(document.querySelector('.q-extension__footer')!.textContent).toContain('协议 v1');
    expect(document.querySelector('.q-extension__footer')!.textContent).not.toContain('v10');
  });

  it('each state has its label, tone and action', async () => {
    const table: Array<[string, string, string, string | null]> = [
      ['installing', '正在准备', 'pending', null],
      ['waiting_for_browser_confirmation', '等待浏览器确认', 'pending', null],
      ['waiting_for_pairing', '等待连接', 'pending', '重新连接'],
      ['temporarily_disconnected', '暂时断开', 'muted', '重新连接'],
      ['outdated', '需要更新', 'warning', '更新'],
      ['error', '连接异常', 'warning', '安装'],
      ['not_detected', '未检测', 'muted', '安装'],
      ['something_new', '未检测', 'muted', '安装'],
    ];
    let current = status(entry('chrome', 'installing'), entry('edge', 'browser_not_installed'));
    await open({ browser_extension_get_status: () => current });
    fireEvent.click(header());
    for (const [state, label, tone, button] of table) {
      current = status(entry('chrome', state, { message: 'm' }), entry('edge', 'browser_not_installed'), [null, null]);
      act(() => win!.shell.fire('browser-extension-status-changed', null));
      await flush();
      const r = row('chrome');
      expect(r.querySelector('.q-extension__state')!.textContent, state).toBe(label);
      expect(r.querySelector('[data-tone]')!.getAttribute('data-tone'), state).toBe(tone);
      expect(r.querySelector('button')?.textContent ?? null, state).toBe(button);
      if (!button) expect(r.querySelector('[data-extension-spinner]'), state).not.toBeNull();
      expect(r.textContent, state).toContain('m');
    }
  });

  it('asks every 15 seconds and on each status event, also while collapsed, and stops when closed', async () => {
    await open({ browser_extension_get_status: status(entry('chrome', 'connected'), entry('edge', 'connected')) });
    const asked = () => win!.calls('browser_extension_get_status').length;
    expect(asked()).toBe(1);
    await flush(15_000);
    expect(asked()).toBe(2);
    act(() => win!.shell.fire('browser-extension-status-changed', null));
    await flush();
    expect(asked()).toBe(3);
    fireEvent.click(document.querySelector<HTMLElement>('[data-mobrel-settings-toggle]')!);
    await flush(60_000);
    act(() => win!.shell.fire('browser-extension-status-changed', null));
    await flush();
    expect(asked()).toBe(3);
  });

  it('a failing status shows its text and keeps the last rows', async () => {
    let fail = false;
    await open({
      browser_extension_get_status: () => {
        if (fail) throw 'poisoned lock: another task failed inside';
        return status(entry('chrome', 'connected'), entry('edge', 'extension_not_installed'));
      },
    });
    fireEvent.click(header());
    await flush();
    fail = true;
    fireEvent.click(document.querySelector<HTMLElement>('[data-extension-refresh]')!);
    await flush();
    expect(document.querySelector('[data-extension-error]')!.textContent).toBe('poisoned lock: another task failed inside');
    expect(row('chrome').textContent).toContain('已连接');
  });

  it('install keeps its instruction box, the locate button and update for an outdated extension', async () => {
    let current = status(entry('chrome', 'outdated', { extensionVersion: '1.0.0' }), entry('edge', 'browser_not_installed'));
    await open({
      browser_extension_get_status: () => current,
      browser_extension_begin_install: (args: Record<string, unknown>) => ({
        browser: args.browser,
        mode: 'development',
        status: 'waiting_for_browser_confirmation',
        preparedExtensionPath: '/data/browser-extension/development/src',
        openedUrl: 'chrome://extensions/',
        instruction: '开发测试：说明',
      }),
      browser_extension_open_prepared_folder: '/data/browser-extension/development/src',
    });
    fireEvent.click(header());
    await flush();
    const update = row('chrome').querySelector('button')!;
    expect(update.textContent).toBe('更新');
    current = status(entry('chrome', 'waiting_for_browser_confirmation', { message: 'load it' }), entry('edge', 'browser_not_installed'));
    fireEvent.click(update);
    await flush();
    expect(win!.calls('browser_extension_begin_install')).toEqual([{ browser: 'chrome' }]);
    expect(document.querySelector('[data-extension-instruction]')!.textContent).toContain('开发测试：说明');
    fireEvent.click(document.querySelector<HTMLElement>('[data-extension-locate]')!);
    await flush();
    expect(win!.calls('browser_extension_open_prepared_folder')).toHaveLength(1);
    // It stays through a connection and a collapse, while the settings stay open.
    current = status(entry('chrome', 'connected'), entry('edge', 'browser_not_installed'));
    act(() => win!.shell.fire('browser-extension-status-changed', null));
    await flush();
    fireEvent.click(header());
    fireEvent.click(header());
    await flush();
    expect(document.querySelector('[data-extension-instruction]')).not.toBeNull();
  });

  it('reconnect and open call their commands; a failure shows and the button comes back', async () => {
    let current = status(entry('chrome', 'temporarily_disconnected'), entry('edge', 'connected'));
    await open({
      browser_extension_get_status: () => current,
      browser_extension_retry_pairing: () => {
        current = status(entry('chrome', 'waiting_for_pairing', { message: '等待浏览器扩展自动连接' }), entry('edge', 'connected'));
        return current;
      },
    });
    win!.shell.reject('browser_extension_open_extension_page', '未检测到 edge');
    fireEvent.click(header());
    await flush();
    fireEvent.click(row('chrome').querySelector('button')!);
    await flush();
    expect(win!.calls('browser_extension_retry_pairing')).toEqual([{ browser: 'chrome' }]);
    expect(row('chrome').textContent).toContain('等待连接');
    fireEvent.click(row('edge').querySelector('button')!);
    await flush();
    expect(document.querySelector('[data-extension-error]')!.textContent).toBe('未检测到 edge');
    expect((row('edge').querySelector('button') as HTMLButtonElement).disabled).toBe(false);
  });
});
