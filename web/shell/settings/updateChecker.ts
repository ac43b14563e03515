// The application version as the shell reports it, and the update check the about dialog starts.
// The updater's own checker replaces `useAppUpdateChecker` when it is built; until then the
// check calls its command and reports a failure in the updater's plain words.
import { useEffect, useState } from 'react';

import { errorMessage } from '../../shared/bridge';
import { usePlatformCapabilities } from '../../shared/capabilities';
import { getVersion, invoke } from '../../shared/shell';
import { showToast } from '../../shared/toast';

let version: Promise<string> | undefined;

/** Asked once per page; empty while unknown or when the shell cannot say. */
export function loadAppVersion(): Promise<string> {
  if (!version) {
    version = getVersion().then(
      (v) => (typeof v === 'string' ? v : ''),
      () => '',
    );
  }
  return version;
}

export function resetAppVersionForTests(): void {
  version = undefined;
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

export interface AppUpdateChecker {
  appVersion: string;
  autoUpdaterSupported: boolean;
  isCheckingAppUpdate: boolean;
  checkAndInstallAppUpdate(options?: { silent?: boolean }): Promise<void>;
}

export function useAppUpdateChecker(): AppUpdateChecker {
  const appVersion = useAppVersion();
  const caps = usePlatformCapabilities();
  const [checking, setChecking] = useState(false);
  const checkAndInstallAppUpdate = async ({ silent = false } = {}) => {
    if (checking) return;
    setChecking(true);
    try {
      await invoke('check_and_install_app_update_mirrors', {
        progressId: `app-update-${Date.now()}-${Math.random().toString(36).slice(2)}`,
        checkTimeoutMs: 8000,
        downloadTimeoutMs: 180000,
      });
    } catch (error) {
      console.error('检查更新失败:', error);
      if (!silent) showToast(`检查更新失败：${errorMessage(error) || '未知错误'}`);
    } finally {
      setChecking(false);
    }
  };
  return {
    appVersion,
    autoUpdaterSupported: caps?.autoUpdater === true,
    isCheckingAppUpdate: checking,
    checkAndInstallAppUpdate,
  };
}
