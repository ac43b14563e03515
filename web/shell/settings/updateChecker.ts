// The self-update as the main window drives it: manual and automatic checks through
// `check_and_install_app_update_mirrors`, its "app-update-progress" reports turned into short
// notices, the daily prompt button, and the restart after an installation. One run at a time,
// shared by every control that starts one.
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';

import { errorMessage, invoke } from '../../shared/bridge';
import { loadPlatformCapabilities, unsupportedFeatureText, usePlatformCapabilities } from '../../shared/capabilities';
import { requestFlushBeforeRestart } from '../../shared/flushRequest';
import { getCurrentWindow, getVersion, listen } from '../../shared/shell';
import { dialog, process } from '../../shared/shell/plugins';
import { readText, writeText } from '../../shared/storage';
import { createStore } from '../../shared/store';
import { showToast } from '../../shared/toast';

export const PROMPT_SHOWN_DATE_KEY = 'mobrel_app_update_prompt_shown_date';
export const LAST_AUTOMATIC_CHECK_KEY = 'mobrel_app_update_last_automatic_check';
export const AUTOMATIC_INTERVAL_MS = 43_200_000;
export const FIRST_AUTOMATIC_CHECK_MS = 15_000;
export const SHORTEST_WAIT_MS = 1_000;
export const DOWNLOAD_NOTICE_MS = 1_200;
export const RESTART_DELAY_MS = 900;
export const FALLBACK_VERSION = '5.0.15';

export const updateTexts = {
  feature: '自动更新',
  checking: '正在检查更新...',
  upToDate: '当前已是最新版本',
  installed: '更新已安装，准备重启',
  restartManually: '更新已安装，请手动重启应用',
  askRestart: '更新已安装，需要重启应用才能使用新版本。现在重启吗？未保存的内容会先写入。',
  askRestartTitle: '更新已安装',
  restartLater: '更新已安装，下次启动应用时生效',
  promptTitle: '检查更新',
  promptChecking: '正在检查更新',
  unsupportedTitle: '当前平台暂不支持自动更新',
  defaultSource: '更新源',
} as const;

// ---- pure rules ----------------------------------------------------------------------------

/** "YYYY-MM-DD" in local time. */
export function localDateText(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The wait before the next automatic check. */
export function automaticCheckDelay(recorded: string | null, now: number): number {
  const last = recorded === null ? NaN : Number(recorded);
  if (!Number.isFinite(last) || last <= 0) return FIRST_AUTOMATIC_CHECK_MS;
  const elapsed = Math.max(0, now - last);
  return Math.max(SHORTEST_WAIT_MS, AUTOMATIC_INTERVAL_MS - elapsed);
}

/** Why a source failed, from its report. */
export function sourceFailureReason(message: string, error: string): string {
  const t = `${message}\n${error}`.toLowerCase();
  if (t.includes('signature')) return 'signature 校验/格式失败';
  if (t.includes('sha256')) return 'SHA256 校验失败';
  if (t.includes('文件大小') || t.includes('size')) return '文件大小不匹配';
  if (t.includes('url field')) return 'manifest 下载 URL 缺失';
  if (t.includes('download') || t.includes('下载')) return '下载失败';
  return '处理失败';
}

/** The notice for a failed run. */
export function classifyUpdateFailure(error: unknown): string {
  const raw = typeof error === 'string' ? error : errorMessage(error);
  const t = raw || '未知错误';
  const l = t.toLowerCase();
  const with_ = (what: string) => `检查更新失败：${what}。原始错误：${t}`;
  if (t.includes('manifest 请求失败')) return with_('manifest 请求失败');
  if (t.includes('manifest 不是合法 JSON')) return with_('manifest 不是合法 JSON');
  if (t.includes('manifest 格式不符合预期') || l.includes('url field was not set')) return with_('manifest 格式不符合预期');
  if (t.includes('版本号比较失败')) return with_('版本号比较失败');
  if (l.includes('signature field was not set'))
    return `检查更新失败：signature 缺失。安装阶段仍由应用内置的更新器校验签名，manifest 的 signature 必须是 .sig 签名文件的内容。原始错误：${t}`;
  if (l.includes('signature')) return with_('signature 缺失或不匹配');
  if (l.includes('sha256')) return with_('sha256 缺失或不匹配');
  if (t.includes('文件大小不匹配') || l.includes('size')) return with_('安装包大小不匹配');
  if (t.includes('下载更新源') || t.includes('下载失败') || l.includes('download')) return with_('安装包下载失败');
  if (t.includes('安装包路径不存在') || t.includes('路径不存在')) return with_('安装包路径不存在');
  if (t.includes('安装更新失败')) return with_('安装阶段失败');
  if (['sending request', 'timed out', 'timeout', 'dns', 'network', 'connection'].some((w) => l.includes(w)))
    return with_('请求失败');
  return `检查更新失败：${t}`;
}

export interface AppUpdateProgress {
  progressId: string;
  stage: string;
  message: string;
  updaterKind: string | null;
  manifestEndpoint: string | null;
  statusCode: number | null;
  version: string | null;
  currentVersion: string | null;
  available: boolean | null;
  sourceName: string | null;
  sourceUrl: string | null;
  selectedUrl: string | null;
  errorMessage: string | null;
  loaded: number;
  total: number;
  progress: number;
}

/** Turns one run's reports into notices, rate-limiting the download ones. */
export function createProgressNotifier(silent: boolean, toast: (m: string) => void, now: () => number = Date.now) {
  let lastSource = '';
  let lastDownloadNotice = -Infinity;
  return (p: AppUpdateProgress) => {
    const { updaterKind, stage, message, manifestEndpoint, statusCode, version, currentVersion, available } = p;
    const { sourceName, sourceUrl, selectedUrl, errorMessage: error, loaded, total, progress } = p;
    console.info('[app-update]', {
      updaterKind, stage, message, manifestEndpoint, statusCode, version, currentVersion, available,
      sourceName, sourceUrl, selectedUrl, errorMessage: error, loaded, total, progress,
    });
    const name = sourceName || updateTexts.defaultSource;
    const v = version ?? '';
    switch (stage) {
      case 'found':
        toast(v ? `发现新版本 ${v}，准备下载更新` : '发现新版本，准备下载更新');
        break;
      case 'source-started':
        toast(`正在尝试 ${name}`);
        lastSource = name;
        break;
      case 'downloading': {
        const t = now();
        const complete = total > 0 && loaded >= total;
        if (name !== lastSource || t - lastDownloadNotice > DOWNLOAD_NOTICE_MS || complete) {
          if (total > 0) toast(`正在从 ${name} 下载 ${Math.min(99, Math.round((loaded / total) * 100))}%`);
          else toast(`正在从 ${name} 下载更新包`);
          lastDownloadNotice = t;
          lastSource = name;
        }
        break;
      }
      case 'download-finished':
        toast(`${name} 下载完成，正在校验`);
        break;
      case 'sha256-verified':
        toast(`${name} SHA256 校验通过`);
        break;
      case 'installing':
        toast('更新包校验通过，正在安装');
        break;
      case 'source-failed':
        console.warn('[app-update] source failed:', { sourceName, sourceUrl, message, errorMessage: error });
        if (!silent) toast(`${name} ${sourceFailureReason(message ?? '', error ?? '')}，正在切换备用源`);
        break;
      default:
        break;
    }
  };
}

// ---- the shared run state ------------------------------------------------------------------

interface UpdateState {
  checking: boolean;
  promptVisible: boolean;
}
const IDLE: UpdateState = { checking: false, promptVisible: false };
const runState = createStore<UpdateState>(IDLE);
let inFlight = false;
const setState = (patch: Partial<UpdateState>) => runState.set(patch);

let version: Promise<string> | undefined;

/** Asked once per page; empty while unknown or when the shell cannot say. */
export function loadAppVersion(): Promise<string> {
  if (!version) {
    version = getVersion().then(
      (v) => (typeof v === 'string' ? v : ''),
      (error: unknown) => {
        console.error('获取应用版本失败:', error);
        return '';
      },
    );
  }
  return version;
}

export function resetAppVersionForTests(): void {
  version = undefined;
  runState.set(IDLE);
  inFlight = false;
}

export function useAppVersion(): string {
  const [value, setValue] = useState('');
  useEffect(() => {
    let alive = true;
    void loadAppVersion().then((v) => {
      if (alive) setValue(v);
    });
    return () => {
      alive = false;
    };
  }, []);
  return value;
}

function isMainWindow(): boolean {
  try {
    return getCurrentWindow().label === 'main';
  } catch {
    return false;
  }
}

export interface CheckOptions {
  silent?: boolean;
  hidePromptWhenUpToDate?: boolean;
}

/** One run; `automatic` runs ask before they restart. */
export async function checkAndInstallAppUpdate(
  { silent = false, hidePromptWhenUpToDate = false }: CheckOptions = {},
  automatic = false,
): Promise<void> {
  if (!isMainWindow()) return;
  const caps = await loadPlatformCapabilities();
  if (!caps.autoUpdater) {
    if (!silent) showToast(unsupportedFeatureText(updateTexts.feature, caps.platform));
    return;
  }
  if (inFlight) {
    if (!silent) showToast(updateTexts.checking);
    return;
  }
  inFlight = true;
  setState({ checking: true });
  const progressId = `app-update-${Date.now()}-${Math.random().toString(36).slice(2)}`;
  if (!silent) showToast(updateTexts.checking);
  const notify = createProgressNotifier(silent, showToast);
  let unlisten: (() => void) | undefined;
  try {
    unlisten = await listen<AppUpdateProgress>('app-update-progress', (event) => {
      if (event.payload?.progressId === progressId) notify(event.payload);
    });
    const result = await (invoke(
      'check_and_install_app_update_mirrors',
      { progressId, checkTimeoutMs: 8000, downloadTimeoutMs: 180000 },
    ) as Promise<{ available: boolean; version: string | null; installed: boolean }>);
    if (!result?.available) {
      if (hidePromptWhenUpToDate) setState({ promptVisible: false });
      if (!silent) showToast(updateTexts.upToDate);
      return;
    }
    if (!result.installed) return;
    setState({ promptVisible: false });
    // Nobody asked for an automatic update's restart: ask first, so no edit is lost unawares.
    if (automatic) {
      const yes = await dialog
        .ask(updateTexts.askRestart, { title: updateTexts.askRestartTitle, kind: 'info' })
        .catch(() => false);
      if (!yes) {
        showToast(updateTexts.restartLater);
        return;
      }
    }
    showToast(updateTexts.installed);
    await requestFlushBeforeRestart();
    await new Promise((resolve) => window.setTimeout(resolve, RESTART_DELAY_MS));
    try {
      await process.relaunch();
    } catch (error) {
      console.error('relaunch after update failed:', error);
      showToast(updateTexts.restartManually);
    }
  } catch (error) {
    console.error('检查更新失败:', error);
    if (!silent) showToast(classifyUpdateFailure(error));
  } finally {
    unlisten?.();
    inFlight = false;
    setState({ checking: false });
  }
}

export interface AppUpdateChecker {
  appVersion: string;
  autoUpdaterSupported: boolean;
  isCheckingAppUpdate: boolean;
  showAppUpdatePromptArrow: boolean;
  checkAndInstallAppUpdate(options?: CheckOptions): Promise<void>;
  handleAppUpdatePromptClick(event?: { preventDefault(): void; stopPropagation(): void }): void;
}

export function useAppUpdateChecker(): AppUpdateChecker {
  const appVersion = useAppVersion();
  const caps = usePlatformCapabilities();
  const current = useSyncExternalStore(runState.subscribe, runState.get);
  const check = useCallback((options?: CheckOptions) => checkAndInstallAppUpdate(options), []);
  const handleAppUpdatePromptClick = useCallback(
    (event?: { preventDefault(): void; stopPropagation(): void }) => {
      event?.preventDefault();
      event?.stopPropagation();
      if (inFlight) {
        showToast(updateTexts.checking);
        return;
      }
      void checkAndInstallAppUpdate({ hidePromptWhenUpToDate: true });
    },
    [],
  );
  return {
    appVersion,
    autoUpdaterSupported: caps?.autoUpdater === true,
    isCheckingAppUpdate: current.checking,
    showAppUpdatePromptArrow: current.promptVisible && isMainWindow(),
    checkAndInstallAppUpdate: check,
    handleAppUpdatePromptClick,
  };
}

/** The daily prompt and the automatic checks; mounted once, in the main window. */
export function useAppUpdateSchedule(): void {
  const caps = usePlatformCapabilities();
  const supported = caps?.autoUpdater === true;
  const main = isMainWindow();
  useEffect(() => {
    if (!main || !supported) {
      setState({ promptVisible: false });
      return;
    }
    const today = localDateText(new Date());
    if (readText(PROMPT_SHOWN_DATE_KEY) !== today) {
      writeText(PROMPT_SHOWN_DATE_KEY, today);
      setState({ promptVisible: true });
    }
    let timer: number | undefined;
    let alive = true;
    const schedule = () => {
      const wait = automaticCheckDelay(readText(LAST_AUTOMATIC_CHECK_KEY), Date.now());
      timer = window.setTimeout(() => {
        if (!alive) return;
        writeText(LAST_AUTOMATIC_CHECK_KEY, String(Date.now()));
        void checkAndInstallAppUpdate({ silent: true, hidePromptWhenUpToDate: true }, true).finally(() => {
          if (alive) schedule();
        });
      }, wait);
    };
    schedule();
    return () => {
      alive = false;
      window.clearTimeout(timer);
    };
  }, [main, supported]);
}
