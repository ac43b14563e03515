// Keys of an older start-up sequence that every window removes when its script loads.
import { removeKey, removeSessionKey } from '../shared/storage';

export const LEGACY_STARTUP_SESSION_KEYS = ['mobrel_launch_intro_done', 'mobrel_startup_preview_done'] as const;
export const LEGACY_STARTUP_LOCAL_KEY = 'mobrel_startup_preview_pending_at';

export function clearLegacyStartupKeys(): void {
  for (const key of LEGACY_STARTUP_SESSION_KEYS) removeSessionKey(key);
  removeKey(LEGACY_STARTUP_LOCAL_KEY);
}
