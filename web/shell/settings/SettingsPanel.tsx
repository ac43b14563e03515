// The header's settings button and the panel of collapsible sections it drops over the content.
import { useEffect, useRef, type ComponentType, type ReactNode } from 'react';

import { formatShortcutLabel, usePlatformCapabilities } from '../../shared/capabilities';
import { PhoneIcon, SettingsIcon } from '../../shared/icons';
import {
  acceleratorFromKeyEvent,
  SHORTCUT_LABELS,
  SHORTCUT_NAMES,
  shortcutRowName,
} from '../../shared/shortcuts';
import { showToast } from '../../shared/toast';
import { useMobrelFrameContext } from '../frame/FrameContext';
import { getPanels, panelsClosedBy, setPanels, usePanels, type SettingsSection as SectionId } from '../panels';
import { activeRetractRules } from '../retract/controls';
import { switchTriggerMode } from '../retract/frameActions';
import { AgentSettingsSection } from './AgentSettingsSection';
import { versionLabel } from './HelpDialogs';
import { BrowserExtensionSection, ClassificationViewSwitch, EagleImportEntries, mobilePairingBuilt } from './external';
import { SettingsSection } from './SettingsSection';
import {
  autoStartUnavailable,
  recordShortcut,
  shortcutStore,
  startRecording,
  stopRecording,
  toggleAutoStart,
  toggleCalendarNotifications,
  toggleScreenshotAutoPin,
  toggleSidebarLayout,
  useAutoStart,
  useCacheDir,
  usePreferences,
  useShortcutSettings,
} from './settingsState';
import { settingsTexts as t } from './strings';
import { useAppVersion } from './updateChecker';
import './settings.css';

export const SETTINGS_TOGGLE_ATTRIBUTE = 'data-mobrel-settings-toggle';

export function openSettingsPanel(): void {
  setPanels({
    ...panelsClosedBy('settings'),
    settingsOpen: true,
    searchActive: false,
    textInputShown: false,
  });
}

export function closeSettingsPanel(): void {
  setPanels({ settingsOpen: false });
}

export function SettingsToggle() {
  const { settingsOpen } = usePanels();
  return (
    <button
      type="button"
      className="mobrel-icon-button q-settings-toggle"
      data-mobrel-settings-toggle=""
      title={t.toggleTitle}
      aria-label={t.toggleTitle}
      aria-expanded={settingsOpen}
      onClick={() => (getPanels().settingsOpen ? closeSettingsPanel() : openSettingsPanel())}
    >
      <SettingsIcon />
    </button>
  );
}

interface SwitchProps {
  label: string;
  title?: string;
  checked: boolean;
  text?: string;
  disabled?: boolean;
  onToggle(): void;
  name: string;
}

function SwitchRow({ label, title, checked, text, disabled, onToggle, name }: SwitchProps) {
  return (
    <div className="q-settings__row" title={title}>
      <span className="q-settings__label">{label}</span>
      <button
        type="button"
        role="switch"
        className="q-settings__switch"
        data-setting={name}
        aria-checked={checked}
        aria-label={label}
        title={title}
        disabled={disabled}
        onClick={onToggle}
      >
        <span className="q-settings__switch-track" aria-hidden="true" />
        <span className="q-settings__switch-text">{text ?? (checked ? t.switchOn : t.switchOff)}</span>
      </button>
    </div>
  );
}

interface EntryProps {
  label: string;
  title: string;
  value: string;
  onClick(): void;
  name: string;
  icon?: ReactNode;
}

function EntryRow({ label, title, value, onClick, name, icon }: EntryProps) {
  return (
    <button
      type="button"
      className="q-settings__row q-settings__entry"
      data-setting={name}
      title={title}
      onClick={onClick}
    >
      <span className="q-settings__label">
        {icon}
        {label}
      </span>
      <span className="q-settings__value">{value}</span>
    </button>
  );
}

function ShortcutRows() {
  const { accelerators, recording } = useShortcutSettings();

  // While a row records, the next key press is its accelerator and reaches nothing else.
  useEffect(() => {
    if (!recording) return;
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const accelerator = acceleratorFromKeyEvent(event);
      const name = shortcutStore.get().recording;
      if (!accelerator || !name) return;
      recordShortcut(name, accelerator);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [recording]);

  return (
    <div className="q-settings__rows">
      {SHORTCUT_NAMES.map((name) => (
        <div className="q-settings__row" key={name}>
          <span className="q-settings__label">{SHORTCUT_LABELS[name]}</span>
          <button
            type="button"
            className="q-settings__shortcut"
            name={shortcutRowName(name)}
            data-shortcut={name}
            data-recording={recording === name ? 'true' : 'false'}
            onClick={(event) => {
              event.currentTarget.focus();
              startRecording(name);
            }}
            onBlur={() => {
              if (shortcutStore.get().recording === name) stopRecording();
            }}
          >
            {recording === name ? t.recording : formatShortcutLabel(accelerators[name])}
          </button>
        </div>
      ))}
    </div>
  );
}

export interface SettingsPanelProps {
  /** The account and credits section, from the cloud area. */
  accountSection?: ComponentType<{ expanded: boolean; onToggle(): void }>;
}

export function SettingsPanel({ accountSection: AccountSection }: SettingsPanelProps = {}) {
  const frame = useMobrelFrameContext();
  const panels = usePanels();
  const caps = usePlatformCapabilities();
  const prefs = usePreferences();
  const autoStart = useAutoStart();
  const cacheDir = useCacheDir();
  const version = useAppVersion();
  const panelRef = useRef<HTMLDivElement>(null);
  const { settingsOpen, settingsSection } = panels;

  // A press outside the panel and its button closes it, before the page sees the press.
  useEffect(() => {
    if (!settingsOpen) return;
    const onPress = (event: PointerEvent) => {
      const target = event.target;
      if (!(target instanceof Node)) return;
      if (panelRef.current?.contains(target)) return;
      if (target instanceof Element && target.closest(`[${SETTINGS_TOGGLE_ATTRIBUTE}]`)) return;
      closeSettingsPanel();
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => document.removeEventListener('pointerdown', onPress, true);
  }, [settingsOpen]);

  useEffect(() => {
    if (!settingsOpen) stopRecording();
  }, [settingsOpen]);

  const toggleSection = (id: SectionId) =>
    setPanels((p) => ({ settingsSection: p.settingsSection === id ? null : id }));
  const section = (id: SectionId) => ({ id, expanded: settingsSection === id, onToggle: () => toggleSection(id) });

  const autoStartBlocked = autoStartUnavailable(caps);
  const autoStartUnavailableTitle = (platform: string | undefined) =>
    platform === 'macos' || platform === 'linux'
      ? t.autoStartUnavailableTitle[platform]
      : t.autoStartUnavailableTitle.other;
  const leaveFor = (patch: Parameters<typeof setPanels>[0]) => setPanels({ settingsOpen: false, ...patch });

  return (
    <div
      ref={panelRef}
      className="q-settings"
      data-open={settingsOpen ? 'true' : 'false'}
      aria-hidden={!settingsOpen}
      data-no-drag=""
    >
      {settingsOpen && (
        <div className="q-settings__scroll">
          {AccountSection && <AccountSection {...section('account')} />}

          <SettingsSection {...section('appearance')} title={t.appearanceSection}>
            <div className="q-settings__rows">
              <div className="q-settings__row">
                <span className="q-settings__label">{t.colorTheme}</span>
                <button
                  type="button"
                  className="q-settings__button"
                  data-setting="theme"
                  onClick={() => frame.setTheme(frame.theme === 'dark' ? 'light' : 'dark')}
                >
                  {frame.theme === 'dark' ? t.toLight : t.toDark}
                </button>
              </div>
              <div className="q-settings__row" title={t.sidebarStyleTitle}>
                <span className="q-settings__label">{t.sidebarStyle}</span>
                <button
                  type="button"
                  className="q-settings__button"
                  data-setting="sidebar-layout"
                  title={t.sidebarStyleTitle}
                  onClick={toggleSidebarLayout}
                >
                  {prefs.sidebarLayout === 'icons' ? t.sidebarIcons : t.sidebarFolders}
                </button>
              </div>
              <ClassificationViewSwitch />
            </div>
          </SettingsSection>

          <SettingsSection {...section('shortcuts')} title={t.shortcutsSection}>
            <ShortcutRows />
          </SettingsSection>

          <BrowserExtensionSection {...section('browser-extension')} />

          <AgentSettingsSection {...section('agent')} />

          <SettingsSection {...section('system')} title={t.systemSection}>
            <div className="q-settings__rows">
              <SwitchRow
                name="auto-start"
                label={t.autoStart}
                title={autoStartBlocked ? autoStartUnavailableTitle(caps?.platform) : t.autoStartTitle}
                checked={autoStart.enabled}
                text={autoStart.busy ? t.autoStartBusy : autoStart.enabled ? t.autoStartOn : t.autoStartOff}
                disabled={autoStart.busy || autoStartBlocked}
                onToggle={() => void toggleAutoStart(caps)}
              />
              <SwitchRow
                name="calendar-notifications"
                label={t.scheduleNotifications}
                title={t.scheduleNotificationsTitle}
                checked={prefs.calendarNotifications}
                onToggle={toggleCalendarNotifications}
              />
              <SwitchRow
                name="screenshot-auto-pin"
                label={t.screenshotPin}
                title={t.screenshotPinTitle}
                checked={prefs.screenshotAutoPin}
                onToggle={toggleScreenshotAutoPin}
              />
              <EntryRow
                name="trigger-mode"
                label={t.trigger}
                title={t.triggerTitle}
                value={frame.triggerMode === 'float' ? t.triggerFloat : t.triggerEdge}
                onClick={() => switchTriggerMode(frame)}
              />
              <SwitchRow
                name="mobrel-workbench"
                label={t.mobrelWorkbench}
                title={t.mobrelWorkbenchTitle}
                checked={frame.mobrelWorkbenchSetting}
                onToggle={() => {
                  const next = !frame.mobrelWorkbenchSetting;
                  if (next) activeRetractRules()?.cancelTimers();
                  frame.setMobrelWorkbenchSetting(next);
                  showToast(next ? t.mobrelWorkbenchOn : t.mobrelWorkbenchOff);
                }}
              />
              <SwitchRow
                name="canvas-workbench"
                label={t.canvasWorkbench}
                title={t.canvasWorkbenchTitle}
                checked={frame.canvasWorkbenchSetting}
                onToggle={() => {
                  const next = !frame.canvasWorkbenchSetting;
                  frame.setCanvasWorkbenchSetting(next);
                  showToast(next ? t.canvasWorkbenchOn : t.canvasWorkbenchOff);
                }}
              />
              <EagleImportEntries />
              <EntryRow
                name="cache-dir"
                label={t.cacheDir}
                title={t.cacheDirTitle}
                value={cacheDir || t.cacheDirDefault}
                onClick={() => leaveFor({ cacheDirDialogOpen: true })}
              />
              {mobilePairingBuilt && (
                <EntryRow
                  name="pairing"
                  icon={<PhoneIcon className="q-settings__entry-icon" size={14} />}
                  label={t.pairing}
                  title={t.pairingTitle}
                  value={t.pairingChip}
                  onClick={() => leaveFor({ pairingOpen: true })}
                />
              )}
              <EntryRow
                name="about"
                label={t.about}
                title={t.aboutTitle}
                value={versionLabel(version)}
                onClick={() => leaveFor({ aboutOpen: true })}
              />
            </div>
          </SettingsSection>
        </div>
      )}
    </div>
  );
}
