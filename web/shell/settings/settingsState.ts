// The settings the panel edits and the page reads elsewhere: shortcuts, start at login, the
// sidebar layout, two switches and the web-image cache folder. Page-wide, so that handlers
// registered once and the other areas of the main window read the current values.
import { unsupportedFeatureText, type PlatformCapabilities } from '../../shared/capabilities';
import {
  initialShortcuts,
  loadShortcuts,
  shortcutRowName,
  shortcutSettingName,
  TRIGGER_SHORTCUT_KEY,
  type ShortcutName,
  type Shortcuts,
} from '../../shared/shortcuts';
import { dialog } from '../../shared/shell/plugins';
import { invoke } from '../../shared/bridge';
import { readText, removeKey, writeText } from '../../shared/storage';
import { showToast } from '../../shared/toast';
import { createStore, useStore } from '../../shared/store';
import { cacheDirTexts, settingsTexts } from './strings';

export const SETTINGS_KEYS = {
  sidebarLayout: 'mobrel_sidebar_layout',
  calendarNotifications: 'mobrel_calendar_notifications_enabled',
  screenshotAutoPin: 'mobrel_screenshot_auto_pin_note',
  webImageCacheDir: 'mobrel_web_image_cache_dir',
} as const;

// ---- shortcuts ----------------------------------------------------------------------------

export interface ShortcutSettings {
  accelerators: Shortcuts;
  recording: ShortcutName | null;
}

export const shortcutStore = createStore<ShortcutSettings>({
  accelerators: initialShortcuts(),
  recording: null,
});

export const useShortcutSettings = () => useStore(shortcutStore);

// A new record only when a value changed: every new record registers the shortcuts again.
function setAccelerators(next: Shortcuts): void {
  const current = shortcutStore.get().accelerators;
  const same = (Object.keys(next) as ShortcutName[]).every((name) => current[name] === next[name]);
  if (!same) shortcutStore.set({ accelerators: next });
}

/** Takes the native settings' accelerators over the defaults. */
export async function startShortcutSettings(): Promise<void> {
  shortcutStore.set({ recording: null });
  setAccelerators(initialShortcuts());
  setAccelerators(await loadShortcuts(shortcutStore.get().accelerators));
}

export function startRecording(name: ShortcutName): void {
  shortcutStore.set({ recording: name });
}

export function stopRecording(): void {
  shortcutStore.set({ recording: null });
}

/** A recorded accelerator: the row takes it, and the native settings keep it. */
export function recordShortcut(name: ShortcutName, accelerator: string): void {
  shortcutStore.set((s) => ({
    accelerators: { ...s.accelerators, [name]: accelerator },
    recording: null,
  }));
  if (name === 'update_trigger_shortcut') writeText(TRIGGER_SHORTCUT_KEY, accelerator);
  invoke('update_shortcut', {
    name: shortcutSettingName(shortcutRowName(name)),
    shortcut: accelerator,
  }).catch(() => undefined);
}

// ---- start at login -----------------------------------------------------------------------

export interface AutoStartState {
  enabled: boolean;
  busy: boolean;
}

export const autoStartStore = createStore<AutoStartState>({ enabled: false, busy: false });
export const useAutoStart = () => useStore(autoStartStore);

export async function startAutoStart(): Promise<void> {
  autoStartStore.set({ enabled: false, busy: false });
  try {
    const reply = await invoke('get_auto_start');
    if (!autoStartStore.get().busy) autoStartStore.set({ enabled: reply === true });
  } catch {
    // the switch shows off
  }
}

/** The capabilities say start at login cannot be switched here. */
export function autoStartUnavailable(caps: PlatformCapabilities | undefined): boolean {
  return caps !== undefined && !caps.autoStart;
}

export async function toggleAutoStart(caps: PlatformCapabilities | undefined): Promise<void> {
  if (autoStartUnavailable(caps)) {
    showToast(unsupportedFeatureText(settingsTexts.autoStart, caps?.platform));
    return;
  }
  const { enabled: previous, busy } = autoStartStore.get();
  if (busy) return;
  const next = !previous;
  autoStartStore.set({ enabled: next, busy: true });
  try {
    await invoke('set_auto_start', { autoStart: next });
    const actual = await invoke('get_auto_start');
    if (actual !== next) throw new Error(settingsTexts.autoStartVerificationFailed);
    autoStartStore.set({ enabled: next, busy: false });
    showToast(next ? settingsTexts.autoStartEnabled : settingsTexts.autoStartDisabled);
  } catch (error) {
    console.error(settingsTexts.autoStartFailedLog, error);
    autoStartStore.set({ enabled: previous, busy: false });
    showToast(settingsTexts.autoStartFailed);
  }
}

// ---- layout and switches ------------------------------------------------------------------

export type SidebarLayout = 'folders' | 'icons';

export interface PreferenceState {
  sidebarLayout: SidebarLayout;
  calendarNotifications: boolean;
  screenshotAutoPin: boolean;
}

function preferencesFromStorage(): PreferenceState {
  return {
    sidebarLayout: readText(SETTINGS_KEYS.sidebarLayout) === 'icons' ? 'icons' : 'folders',
    calendarNotifications: readText(SETTINGS_KEYS.calendarNotifications) === 'true',
    screenshotAutoPin: readText(SETTINGS_KEYS.screenshotAutoPin) === 'true',
  };
}

export const preferenceStore = createStore<PreferenceState>(preferencesFromStorage());
export const usePreferences = () => useStore(preferenceStore);

export function reloadPreferences(): void {
  preferenceStore.set(preferencesFromStorage());
}

export function toggleSidebarLayout(): void {
  const next: SidebarLayout = preferenceStore.get().sidebarLayout === 'icons' ? 'folders' : 'icons';
  preferenceStore.set({ sidebarLayout: next });
  writeText(SETTINGS_KEYS.sidebarLayout, next);
  showToast(next === 'icons' ? settingsTexts.sidebarToIcons : settingsTexts.sidebarToFolders);
}

export function toggleCalendarNotifications(): void {
  const next = !preferenceStore.get().calendarNotifications;
  preferenceStore.set({ calendarNotifications: next });
  writeText(SETTINGS_KEYS.calendarNotifications, String(next));
  showToast(next ? settingsTexts.scheduleNotificationsOn : settingsTexts.scheduleNotificationsOff);
}

export function toggleScreenshotAutoPin(): void {
  const next = !preferenceStore.get().screenshotAutoPin;
  preferenceStore.set({ screenshotAutoPin: next });
  writeText(SETTINGS_KEYS.screenshotAutoPin, String(next));
  showToast(next ? settingsTexts.screenshotPinOn : settingsTexts.screenshotPinOff);
}

// ---- web-image cache folder ---------------------------------------------------------------

export const cacheDirStore = createStore<{ dir: string }>({ dir: '' });
export const useCacheDir = () => useStore(cacheDirStore).dir;

// Read by handlers between renders.
let cacheDirInstant = '';

function keepCacheDir(reply: unknown, allowEmpty = false): void {
  const dir = typeof reply === 'string' ? reply : '';
  if (!allowEmpty && dir.trim() === '') return;
  cacheDirInstant = dir;
  cacheDirStore.set({ dir });
  if (dir) writeText(SETTINGS_KEYS.webImageCacheDir, dir);
  else removeKey(SETTINGS_KEYS.webImageCacheDir);
}

/** A stored folder goes to the host, which answers with its canonical form; else ask the host. */
export async function startWebImageCacheDir(): Promise<void> {
  cacheDirInstant = '';
  cacheDirStore.set({ dir: '' });
  const stored = readText(SETTINGS_KEYS.webImageCacheDir) ?? '';
  try {
    const reply = stored.trim()
      ? await invoke('set_web_image_cache_dir', { dir: stored })
      : await invoke('get_web_image_cache_dir');
    keepCacheDir(reply);
  } catch {
    // the page keeps what it has
  }
}

/** The folder web images and dropped files are cached in; empty when the host cannot say. */
export async function webImageCacheDir(): Promise<string> {
  const known = cacheDirInstant.trim() || (readText(SETTINGS_KEYS.webImageCacheDir) ?? '').trim();
  if (known) return known;
  try {
    const reply = await invoke('get_web_image_cache_dir');
    keepCacheDir(reply);
    return typeof reply === 'string' ? reply.trim() : '';
  } catch {
    return '';
  }
}

export async function chooseWebImageCacheDir(): Promise<void> {
  try {
    const chosen = await dialog.open({
      directory: true,
      multiple: false,
      title: cacheDirTexts.chooserTitle,
    });
    const dir = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof dir !== 'string' || dir === '') return;
    const reply = await invoke('set_web_image_cache_dir', { dir });
    keepCacheDir(reply, true);
    showToast(cacheDirTexts.updated);
  } catch (error) {
    console.error(cacheDirTexts.updateFailedLog, error);
    showToast(cacheDirTexts.updateFailed);
  }
}

export async function restoreDefaultWebImageCacheDir(): Promise<void> {
  try {
    const reply = await invoke('set_web_image_cache_dir', { dir: '' });
    keepCacheDir(reply, true);
    showToast(cacheDirTexts.restored);
  } catch (error) {
    console.error(cacheDirTexts.restoreFailedLog, error);
    showToast(cacheDirTexts.restoreFailed);
  }
}
