// The settings section "网页采集插件": per browser, the state the bridge reports and one action
// (install, reconnect or open the extensions page). It keeps nothing but what it shows; it asks
// again every 15 seconds and whenever the native side says the status changed.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type MouseEvent as ReactMouseEvent } from 'react';

import { errorMessage, invoke, subscribe } from '../../shared/bridge';
import { usePlatformCapabilities } from '../../shared/capabilities';
import { CheckIcon, ChevronDownIcon, RevealIcon } from '../../shared/icons';
import type { SettingsSectionProps } from './SettingsSection';
import { browserExtensionTexts as t } from './strings';

export type BrowserName = 'chrome' | 'edge';

export interface BrowserDetection {
  browser: BrowserName;
  installed: boolean;
  executablePath: string | null;
  version: string | null;
  extensionSupported: boolean;
}

export interface ExtensionStatusEntry {
  browser: BrowserName;
  status: string;
  extensionId: string | null;
  extensionVersion: string | null;
  lastSeen: number | null;
  message: string | null;
}

export interface BrowserExtensionStatus {
  browsers: BrowserDetection[];
  extensions: ExtensionStatusEntry[];
  bridgePort: number | null;
  protocolVersion: number;
  desktopVersion: string;
  preparedExtensionPath: string | null;
}

export interface ExtensionInstallResult {
  browser: BrowserName;
  mode: string;
  status: string;
  preparedExtensionPath: string;
  openedUrl: string;
  instruction: string;
}

export const BROWSER_EXTENSION_STATUS_CHANGED = 'browser-extension-status-changed';
export const STATUS_REFRESH_MS = 15_000;

type Tone = 'muted' | 'pending' | 'connected' | 'warning';
type Action = 'none' | 'install' | 'reconnect' | 'open';

const ROWS: ReadonlyArray<{ browser: BrowserName; label: string }> = [
  { browser: 'chrome', label: 'Chrome' },
  { browser: 'edge', label: 'Edge' },
];

const STATES: Record<string, { label: string; tone: Tone; action: Action }> = {
  browser_not_installed: { label: t.browserNotInstalled, tone: 'muted', action: 'none' },
  extension_not_installed: { label: t.notInstalled, tone: 'muted', action: 'install' },
  installing: { label: t.installing, tone: 'pending', action: 'none' },
  waiting_for_browser_confirmation: { label: t.waitingForBrowser, tone: 'pending', action: 'none' },
  waiting_for_pairing: { label: t.waitingForPairing, tone: 'pending', action: 'reconnect' },
  connected: { label: t.connected, tone: 'connected', action: 'open' },
  temporarily_disconnected: { label: t.disconnected, tone: 'muted', action: 'reconnect' },
  outdated: { label: t.outdated, tone: 'warning', action: 'install' },
  error: { label: t.error, tone: 'warning', action: 'install' },
};
const UNKNOWN_STATE = { label: t.notDetected, tone: 'muted' as Tone, action: 'install' as Action };

/** The state a row shows: the entry's, else what the detection alone tells. */
export function rowState(status: BrowserExtensionStatus | undefined, browser: BrowserName): string {
  const entry = status?.extensions?.find((e) => e.browser === browser);
  if (entry) return entry.status;
  const detection = status?.browsers?.find((b) => b.browser === browser);
  return detection?.installed ? 'extension_not_installed' : 'browser_not_installed';
}

export function stateView(state: string) {
  return STATES[state] ?? UNKNOWN_STATE;
}

/** The row's second line: versions, else the entry's message, else the pairing hint. */
export function rowDetail(status: BrowserExtensionStatus | undefined, browser: BrowserName): string {
  const entry = status?.extensions?.find((e) => e.browser === browser);
  const detection = status?.browsers?.find((b) => b.browser === browser);
  if (entry?.extensionVersion) {
    return detection?.version ? `${t.extensionPrefix}${entry.extensionVersion}${t.browserJoin}${detection.version}` : `${t.extensionPrefix}${entry.extensionVersion}`;
  }
  if (detection?.version) return `${t.browserPrefix}${detection.version}`;
  if (entry?.message) return entry.message;
  return t.autoPairHint;
}

function actionCaption(action: Action, state: string): string {
  if (action === 'open') return t.openPage;
  if (action === 'reconnect') return t.reconnect;
  return state === 'outdated' ? t.update : t.install;
}

const Spinner = () => <span className="q-extension__spinner" data-extension-spinner="" aria-hidden="true" />;

const PuzzleIcon = () => (
  <svg className="q-extension__icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
    <path
      d="M6 2.5a1.5 1.5 0 0 1 3 0V4h3v3h-1.5a1.5 1.5 0 0 0 0 3H12v3H9v-1.5a1.5 1.5 0 0 0-3 0V13H3V10h1.5a1.5 1.5 0 0 0 0-3H3V4h3z"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.2"
      strokeLinejoin="round"
    />
  </svg>
);

const RefreshIcon = () => (
  <svg className="q-extension__icon" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
    <path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.8h-2.8" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" />
  </svg>
);

// Presses on the section's own controls stay with it: the settings page behind does not see them.
const keep = (event: ReactPointerEvent | ReactMouseEvent) => event.stopPropagation();

export function BrowserExtensionPanel({ expanded, onToggle }: Pick<SettingsSectionProps, 'expanded' | 'onToggle'>) {
  const caps = usePlatformCapabilities();
  const [currentStatus, setCurrentStatus] = useState<BrowserExtensionStatus | undefined>(undefined);
  const [installResult, setInstallResult] = useState<ExtensionInstallResult | undefined>(undefined);
  const [busyBrowser, setBusyBrowser] = useState<BrowserName | null>(null);
  const [errorText, setErrorText] = useState('');
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const status = await (invoke('browser_extension_get_status', {}) as Promise<BrowserExtensionStatus>);
      if (!alive.current) return;
      setCurrentStatus(status);
      setErrorText('');
    } catch (error) {
      if (alive.current) setErrorText(errorMessage(error));
    }
  }, []);

  // While the section exists, collapsed or not: at once, every 15 s, and on each status event.
  useEffect(() => {
    alive.current = true;
    void refresh();
    const timer = window.setInterval(() => void refresh(), STATUS_REFRESH_MS);
    const stop = subscribe<unknown>(BROWSER_EXTENSION_STATUS_CHANGED, () => void refresh());
    return () => {
      alive.current = false;
      window.clearInterval(timer);
      stop();
    };
  }, [refresh]);

  const act = async (browser: BrowserName, action: Action) => {
    setBusyBrowser(browser);
    setErrorText('');
    try {
      if (action === 'install') {
        const result = await (invoke('browser_extension_begin_install', { browser }) as Promise<ExtensionInstallResult>);
        if (alive.current) setInstallResult(result);
      } else if (action === 'reconnect') {
        await invoke('browser_extension_retry_pairing', { browser });
      } else if (action === 'open') {
        await invoke('browser_extension_open_extension_page', { browser });
      }
      const status = await (invoke('browser_extension_get_status', {}) as Promise<BrowserExtensionStatus>);
      if (alive.current) setCurrentStatus(status);
    } catch (error) {
      if (alive.current) setErrorText(errorMessage(error));
    } finally {
      if (alive.current) setBusyBrowser(null);
    }
  };

  const anyConnected = Boolean(currentStatus?.extensions?.some((e) => e.status === 'connected'));

  return (
    <section
      className="q-settings__section q-extension"
      data-settings-section="browser-extension"
      data-expanded={expanded ? 'true' : 'false'}
    >
      <button
        type="button"
        className="q-settings__section-header"
        aria-expanded={expanded}
        onPointerDown={keep}
        onClick={(event) => {
          keep(event);
          onToggle();
        }}
      >
        <span className="q-extension__title">
          <PuzzleIcon />
          {t.title}
          {anyConnected && (
            <span className="q-extension__badge" data-extension-badge="">
              <CheckIcon /> {t.connected}
            </span>
          )}
        </span>
        <ChevronDownIcon className="q-settings__chevron" />
      </button>
      <div className="q-settings__section-body" hidden={!expanded}>
        {expanded && (
          <div className="q-extension__body">
            {caps && !caps.browserExtensionAutoInstall && <p className="q-extension__note">{t.manualNote(caps.platform)}</p>}
            {ROWS.map(({ browser, label }) => {
              const state = rowState(currentStatus, browser);
              const view = stateView(state);
              const busy = busyBrowser === browser;
              return (
                <div className="q-extension__row" key={browser} data-extension-row={browser} data-extension-state={state}>
                  <div className="q-extension__text">
                    <div className="q-extension__line">
                      <span className="q-extension__browser">{label}</span>
                      <span className="q-extension__state" data-tone={view.tone}>
                        <span className="q-extension__dot" />
                        {view.label}
                      </span>
                    </div>
                    <div className="q-extension__detail">{rowDetail(currentStatus, browser)}</div>
                  </div>
                  {view.action !== 'none' ? (
                    <button
                      type="button"
                      className="q-settings__button q-extension__action"
                      data-extension-action={view.action}
                      disabled={busy}
                      onPointerDown={keep}
                      onClick={(event) => {
                        keep(event);
                        void act(browser, view.action);
                      }}
                    >
                      {busy ? <Spinner /> : actionCaption(view.action, state)}
                    </button>
                  ) : (
                    state !== 'browser_not_installed' && <Spinner />
                  )}
                </div>
              );
            })}
            {installResult && (
              <div className="q-extension__instruction" data-extension-instruction="">
                <p>{installResult.instruction}</p>
                {installResult.mode === 'development' && (
                  <button
                    type="button"
                    className="q-settings__button"
                    data-extension-locate=""
                    onPointerDown={keep}
                    onClick={(event) => {
                      keep(event);
                      void invoke('browser_extension_open_prepared_folder', {}).catch(() => undefined);
                    }}
                  >
                    <RevealIcon /> {t.locateManifest}
                  </button>
                )}
              </div>
            )}
            {errorText && (
              <div className="q-extension__error" data-extension-error="">
                {errorText}
              </div>
            )}
            <div className="q-extension__footer">
              <span>
                {t.footer}
                {currentStatus?.protocolVersion ?? 1}
              </span>
              <button
                type="button"
                className="q-settings__button"
                data-extension-refresh=""
                onPointerDown={keep}
                onClick={(event) => {
                  keep(event);
                  void refresh();
                }}
              >
                <RefreshIcon /> {t.refresh}
              </button>
            </div>
          </div>
        )}
      </div>
    </section>
  );
}
