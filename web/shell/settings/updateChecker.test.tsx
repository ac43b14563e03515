import { fireEvent } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { cleanupMainWindow, collectToasts, renderMainWindow, type MainWindow } from '../../app/testing/mainWindow';
import {
  automaticCheckDelay,
  classifyUpdateFailure,
  createProgressNotifier,
  LAST_AUTOMATIC_CHECK_KEY,
  localDateText,
  PROMPT_SHOWN_DATE_KEY,
  sourceFailureReason,
  type AppUpdateProgress,
} from './updateChecker';

describe('update checker rules', () => {
  it.each([
    ['manifest 请求失败：所有 endpoint 均不可用', '检查更新失败：manifest 请求失败。原始错误：manifest 请求失败：所有 endpoint 均不可用'],
    ['manifest 不是合法 JSON：x', '检查更新失败：manifest 不是合法 JSON。原始错误：manifest 不是合法 JSON：x'],
    ['检查更新源 a 失败: the url field was not set in the update manifest', '检查更新失败：manifest 格式不符合预期。原始错误：检查更新源 a 失败: the url field was not set in the update manifest'],
    ['版本号比较失败：无法从版本号 x 提取数字段', '检查更新失败：版本号比较失败。原始错误：版本号比较失败：无法从版本号 x 提取数字段'],
    ['the update signature does not match', '检查更新失败：signature 缺失或不匹配。原始错误：the update signature does not match'],
    ['SHA256 mismatch', '检查更新失败：sha256 缺失或不匹配。原始错误：SHA256 mismatch'],
    ['https://h/size/pkg', '检查更新失败：安装包大小不匹配。原始错误：https://h/size/pkg'],
    ['所有更新源均下载失败', '检查更新失败：安装包下载失败。原始错误：所有更新源均下载失败'],
    ['安装更新失败: disk full', '检查更新失败：安装阶段失败。原始错误：安装更新失败: disk full'],
    ['operation timed out', '检查更新失败：请求失败。原始错误：operation timed out'],
    ['已有更新任务正在进行', '检查更新失败：已有更新任务正在进行'],
    ['', '检查更新失败：未知错误'],
  ])('classifies %j', (error, notice) => {
    expect(classifyUpdateFailure(error)).toBe(notice);
  });

  it('names the missing signature and says what it must hold', () => {
    const text = classifyUpdateFailure('the signature field was not set in the update manifest');
    expect(text.startsWith('检查更新失败：signature 缺失。')).toBe(true);
    expect(text).toContain('.sig');
    expect(text.endsWith('原始错误：the signature field was not set in the update manifest')).toBe(true);
  });

  it.each([
    ['下载更新源 a 失败: the update signature does not match', '', 'signature 校验/格式失败'],
    ['更新源 a SHA256 校验失败', '', 'SHA256 校验失败'],
    ['更新源 a 文件大小不匹配', '', '文件大小不匹配'],
    ['x', 'the url field was not set', 'manifest 下载 URL 缺失'],
    ['下载更新源 a 失败: 404', '', '下载失败'],
    ['odd', 'thing', '处理失败'],
  ])('a failed source %j / %j reads as %j', (message, error, reason) => {
    expect(sourceFailureReason(message, error)).toBe(reason);
  });

  it('waits 15 s without a record, at least 1 s, and the rest of 12 hours otherwise', () => {
    const now = 1_700_000_000_000;
    expect(automaticCheckDelay(null, now)).toBe(15_000);
    for (const bad of ['', 'x', '0', '-5', 'Infinity']) expect(automaticCheckDelay(bad, now)).toBe(15_000);
    expect(automaticCheckDelay(String(now - (43_200_000 - 500)), now)).toBe(1_000);
    expect(automaticCheckDelay(String(now - 3_600_000), now)).toBe(43_200_000 - 3_600_000);
    expect(automaticCheckDelay(String(now + 60_000), now)).toBe(43_200_000);  // a future record counts as now
    expect(localDateText(new Date(2026, 0, 5))).toBe('2026-01-05');
  });
});

function report(stage: string, patch: Partial<AppUpdateProgress> = {}): AppUpdateProgress {
  return {
    progressId: 'p', stage, message: '', updaterKind: null, manifestEndpoint: null, statusCode: null,
    version: null, currentVersion: null, available: null, sourceName: 'GitHub Release', sourceUrl: 'https://x',
    selectedUrl: null, errorMessage: null, loaded: 0, total: 0, progress: 0, ...patch,
  };
}

describe('progress notices', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });

  it('limits download notices to one per 1.2 s per source, and never says 100 %', () => {
    const shown: string[] = [];
    let now = 0;
    const notify = createProgressNotifier(false, (m) => shown.push(m), () => now);
    notify(report('source-started'));
    for (let t = 0; t <= 3000; t += 100) {
      now = t;
      notify(report('downloading'));
    }
    expect(shown.filter((m) => m === '正在从 GitHub Release 下载更新包').length).toBe(3);  // 0, 1300, 2600 ms
    now = 4000;  // 1.4 s after the last notice
    notify(report('downloading', { loaded: 996, total: 1000 }));
    now = 4100;
    notify(report('downloading', { loaded: 1000, total: 1000 }));  // complete: shown at once
    expect(shown.slice(-2)).toEqual(['正在从 GitHub Release 下载 99%', '正在从 GitHub Release 下载 99%']);
    notify(report('downloading', { sourceName: 'Gitee 国内镜像' }));  // another source: shown at once
    expect(shown.at(-1)).toBe('正在从 Gitee 国内镜像 下载更新包');
  });

  it('silent runs still show the stages but not the failed source', () => {
    const shown: string[] = [];
    const notify = createProgressNotifier(true, (m) => shown.push(m));
    notify(report('found', { version: '7.0.1' }));
    notify(report('source-failed', { message: '更新源 a 失败', errorMessage: 'signature' }));
    notify(report('download-finished', { sourceName: '' }));
    notify(report('sha256-verified'));
    notify(report('installing'));
    expect(shown).toEqual(['发现新版本 7.0.1，准备下载更新', '更新源 下载完成，正在校验', 'GitHub Release SHA256 校验通过', '更新包校验通过，正在安装']);
    const loud: string[] = [];
    createProgressNotifier(false, (m) => loud.push(m))(report('source-failed', { message: '更新源 a SHA256 校验失败' }));
    expect(loud).toEqual(['GitHub Release SHA256 校验失败，正在切换备用源']);
  });
});

describe('the update run in the main window', () => {
  let win: MainWindow | undefined;
  let toasts: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    localStorage.clear();
    toasts = collectToasts();
  });
  afterEach(() => {
    cleanupMainWindow(win);
    win = undefined;
    vi.useRealTimers();
  });

  // The command answers after firing the run's own reports (and a stranger's, ignored).
  function installing(win: MainWindow, result = { available: true, version: '7.0.1', installed: true }) {
    win.shell.handle('check_and_install_app_update_mirrors', (args: Record<string, unknown>) => {
      const id = args.progressId as string;
      win.shell.fire('app-update-progress', report('found', { progressId: 'someone-else', version: '9.9.9' }));
      win.shell.fire('app-update-progress', report('found', { progressId: id, version: '7.0.1' }));
      win.shell.fire('app-update-progress', report('installing', { progressId: id }));
      return result;
    });
  }
  const prompt = () => document.querySelector<HTMLButtonElement>('[data-app-update-prompt]');

  it('a manual check from the prompt installs, flushes the windows and restarts after 900 ms', async () => {
    win = await renderMainWindow({ capabilities: { autoUpdater: true } });
    installing(win);
    expect(prompt()).not.toBeNull();
    expect(localStorage.getItem(PROMPT_SHOWN_DATE_KEY)).toBe(localDateText(new Date()));
    fireEvent.click(prompt()!);
    await win.flush();
    const [args] = win.calls('check_and_install_app_update_mirrors');
    expect(args).toMatchObject({ checkTimeoutMs: 8000, downloadTimeoutMs: 180000 });
    expect(String(args.progressId)).toMatch(/^app-update-\d+-[0-9a-z]+$/);
    expect(toasts).toEqual(['正在检查更新...', '发现新版本 7.0.1，准备下载更新', '更新包校验通过，正在安装', '更新已安装，准备重启']);
    expect(win.calls('plugin:event|emit')).toContainEqual({ event: 'app-before-restart', payload: null });
    expect(win.calls('plugin:process|restart')).toEqual([]);
    await win.flush(900);
    expect(win.calls('plugin:process|restart').length).toBe(1);
    expect(prompt()).toBeNull();
  });

  it('the prompt shows once a day', async () => {
    localStorage.setItem(PROMPT_SHOWN_DATE_KEY, localDateText(new Date()));
    win = await renderMainWindow({ capabilities: { autoUpdater: true } });
    expect(prompt()).toBeNull();
  });

  it('an automatic check runs after 15 s, silently, and asks before it restarts', async () => {
    win = await renderMainWindow({ capabilities: { autoUpdater: true } });
    installing(win);
    win.shell.handle('plugin:dialog|message', 'No');
    await win.flush(14_900);
    expect(win.calls('check_and_install_app_update_mirrors')).toEqual([]);
    await win.flush(200);
    expect(win.calls('check_and_install_app_update_mirrors').length).toBe(1);
    expect(Number(localStorage.getItem(LAST_AUTOMATIC_CHECK_KEY))).toBeGreaterThan(0);
    await win.flush(2000);
    expect(win.calls('plugin:dialog|message').length).toBe(1);
    expect(win.calls('plugin:process|restart')).toEqual([]);
    expect(toasts).not.toContain('正在检查更新...');
    expect(toasts.at(-1)).toBe('更新已安装，下次启动应用时生效');
  });

  it('a manual check while another runs is refused with a notice and no second call', async () => {
    win = await renderMainWindow({ capabilities: { autoUpdater: true } });
    let finish: (v: unknown) => void = () => undefined;
    win.shell.handle('check_and_install_app_update_mirrors', () => new Promise((r) => (finish = r)));
    fireEvent.click(prompt()!);
    await win.flush();
    expect(prompt()!.disabled).toBe(true);
    expect(prompt()!.title).toBe('正在检查更新');
    win.shell.fire('app-update-progress', report('found'));
    await win.flush(16_000);  // the automatic check comes due meanwhile
    expect(win.calls('check_and_install_app_update_mirrors').length).toBe(1);
    finish({ available: false, version: '7.0.0', installed: false });
    await win.flush();
    expect(toasts.at(-1)).toBe('当前已是最新版本');
    expect(prompt()).toBeNull();  // hidden when up to date
  });

  it('without the capability nothing is scheduled and no prompt shows', async () => {
    win = await renderMainWindow({ capabilities: { autoUpdater: false } });
    await win.flush(20_000);
    expect(prompt()).toBeNull();
    expect(win.calls('check_and_install_app_update_mirrors')).toEqual([]);
  });
});
