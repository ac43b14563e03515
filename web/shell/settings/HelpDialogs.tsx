// The dialogs the settings panel leads to: cache folder, about, usage guide, update log, contact
// and the phone pairing dialog. Each renders while its flag in the panel store is set.
import { useEffect, useState } from 'react';

import { formatShortcutLabel } from '../../shared/capabilities';
import { SHORTCUT_LABELS, SHORTCUT_NAMES } from '../../shared/shortcuts';
import { writeText } from '../../shared/storage';
import { acceptDisclaimer, disclaimerAccepted } from '../intro/useStartupIntro';
import { setPanels, usePanels } from '../panels';
import { MobilePairingDialog, mobilePairingBuilt } from './external';
import { HelpDialog } from './HelpDialog';
import {
  chooseWebImageCacheDir,
  restoreDefaultWebImageCacheDir,
  useCacheDir,
  useShortcutSettings,
} from './settingsState';
import { cacheDirTexts, helpTexts, releaseNotes, settingsTexts, usageGuideParagraphs } from './strings';
import { updateTexts, useAppUpdateChecker, type AppUpdateChecker } from './updateChecker';

export const UPDATE_LOG_SHOWN_KEY = 'mobrel_v4_update_shown';
export const ABOUT_FALLBACK_VERSION = '5.0.15';
export const CONTACT_IMAGE = '/contact-qr.svg';

export function versionLabel(version: string): string {
  return `v${version || ABOUT_FALLBACK_VERSION}`;
}

/** Opens the update log (also when the reference-image sharing finds the disclaimer pending). */
export function openUpdateLog(): void {
  setPanels({ updateLogOpen: true });
}

export function CacheDirDialog() {
  const dir = useCacheDir();
  const close = () => setPanels({ cacheDirDialogOpen: false });
  return (
    <HelpDialog title={cacheDirTexts.title} onClose={close} className="q-help--cache-dir">
      <div className="q-help__label">{cacheDirTexts.current}</div>
      <div className="q-help__path" data-cache-dir="">
        {dir || cacheDirTexts.defaultDir}
      </div>
      <p className="q-help__note">{cacheDirTexts.note}</p>
      <div className="q-help__actions">
        <button
          type="button"
          className="q-help__button q-help__button--primary"
          onClick={() => void chooseWebImageCacheDir()}
        >
          {cacheDirTexts.change}
        </button>
        <button type="button" className="q-help__button" onClick={() => void restoreDefaultWebImageCacheDir()}>
          {cacheDirTexts.restore}
        </button>
      </div>
    </HelpDialog>
  );
}

export function AboutDialog({ updater }: { updater: AppUpdateChecker }) {
  const close = () => setPanels({ aboutOpen: false });
  const open = (patch: Parameters<typeof setPanels>[0]) => setPanels({ aboutOpen: false, ...patch });
  return (
    <HelpDialog title={helpTexts.aboutTitle} onClose={close} className="q-help--about">
      <div className="q-help__rows">
        <div className="q-help__row">
          <span>{helpTexts.usageGuide}</span>
          <button type="button" className="q-help__button" onClick={() => open({ usageGuideOpen: true })}>
            {helpTexts.view}
          </button>
        </div>
        <div className="q-help__row">
          <span>{helpTexts.updateLog}</span>
          <button type="button" className="q-help__button" onClick={() => open({ updateLogOpen: true })}>
            {helpTexts.view}
          </button>
        </div>
        <div className="q-help__row">
          <span>{helpTexts.wechat}</span>
          <button type="button" className="q-help__button" onClick={() => open({ contactOpen: true })}>
            {helpTexts.viewQr}
          </button>
        </div>
        <div className="q-help__row">
          <span>{helpTexts.version}</span>
          <span className="q-help__version" data-about-version="">
            {versionLabel(updater.appVersion)}
          </span>
          <button
            type="button"
            className="q-help__button"
            disabled={updater.isCheckingAppUpdate || !updater.autoUpdaterSupported}
            title={updater.autoUpdaterSupported ? undefined : updateTexts.unsupportedTitle}
            onClick={() => void updater.checkAndInstallAppUpdate({ silent: false })}
          >
            {updater.isCheckingAppUpdate ? helpTexts.checking : helpTexts.checkUpdate}
          </button>
        </div>
      </div>
    </HelpDialog>
  );
}

export function UsageGuideDialog() {
  const { accelerators } = useShortcutSettings();
  const close = () => setPanels({ usageGuideOpen: false });
  const s = helpTexts.guideSections;
  const sections: Array<[string, readonly string[]]> = [
    [s.basics, usageGuideParagraphs.basics],
    [s.triggers, usageGuideParagraphs.triggers],
    [s.organize, usageGuideParagraphs.organize],
    [s.notes, usageGuideParagraphs.notes],
    // Words that lead to the phone pairing entry go while the entry is not offered.
    [s.capture, usageGuideParagraphs.capture.filter((p) => mobilePairingBuilt || !p.includes(settingsTexts.pairing))],
  ];
  return (
    <HelpDialog title={helpTexts.usageGuide} onClose={close} className="q-help--guide">
      {sections.map(([title, paragraphs]) => (
        <section key={title} className="q-help__guide-section">
          <h3>{title}</h3>
          {paragraphs.map((p) => (
            <p key={p}>{p}</p>
          ))}
        </section>
      ))}
      <section className="q-help__guide-section" data-guide-shortcuts="">
        <h3>{s.shortcuts}</h3>
        <ul className="q-help__shortcuts">
          {SHORTCUT_NAMES.map((name) => (
            <li key={name}>
              <span>{SHORTCUT_LABELS[name]}</span>
              <kbd>{formatShortcutLabel(accelerators[name])}</kbd>
            </li>
          ))}
          <li>
            <span>{helpTexts.copyCardLabel}</span>
            <kbd>{formatShortcutLabel(helpTexts.copyCardKey)}</kbd>
          </li>
        </ul>
        <p>{helpTexts.shortcutsFooter}</p>
      </section>
    </HelpDialog>
  );
}

export function UpdateLogDialog() {
  const [accepted] = useState(disclaimerAccepted);
  // However the dialog goes away, the log counts as shown.
  useEffect(() => () => writeText(UPDATE_LOG_SHOWN_KEY, 'true'), []);
  const close = () => setPanels({ updateLogOpen: false });
  const confirm = () => {
    acceptDisclaimer();
    close();
  };
  return (
    <HelpDialog title={helpTexts.updateLog} onClose={close} hold="updateLog" className="q-help--update-log">
      <section className="q-help__guide-section">
        <h3>{helpTexts.releaseVersion}</h3>
        <ul>
          {releaseNotes.map((note) => (
            <li key={note}>{note}</li>
          ))}
        </ul>
      </section>
      <div className="q-help__box">
        <h3>{helpTexts.disclaimerTitle}</h3>
        <p>{helpTexts.disclaimer}</p>
        <p className="q-help__note">{accepted ? helpTexts.disclaimerAccepted : helpTexts.disclaimerPending}</p>
      </div>
      <div className="q-help__actions">
        <button type="button" className="q-help__button q-help__button--primary" onClick={confirm}>
          {accepted ? helpTexts.gotIt : helpTexts.acceptAndGotIt}
        </button>
      </div>
    </HelpDialog>
  );
}

export function ContactDialog() {
  const close = () => setPanels({ contactOpen: false });
  return (
    <HelpDialog
      title={helpTexts.wechat}
      onClose={close}
      closeLabel={helpTexts.contactClose}
      className="q-help--contact"
    >
      <div className="q-help__contact">
        <img src={CONTACT_IMAGE} width={220} height={220} alt={helpTexts.contactScan} />
        <p>{helpTexts.contactScan}</p>
        <p className="q-help__note">{helpTexts.contactPurpose}</p>
      </div>
    </HelpDialog>
  );
}

/** Every dialog of the panel that is open right now. */
export function HelpDialogs() {
  const panels = usePanels();
  const updater = useAppUpdateChecker();
  return (
    <>
      {panels.cacheDirDialogOpen && <CacheDirDialog />}
      {panels.aboutOpen && <AboutDialog updater={updater} />}
      {panels.usageGuideOpen && <UsageGuideDialog />}
      {panels.updateLogOpen && <UpdateLogDialog />}
      {panels.contactOpen && <ContactDialog />}
      {mobilePairingBuilt && panels.pairingOpen && (
        <MobilePairingDialog onClose={() => setPanels({ pairingOpen: false })} />
      )}
    </>
  );
}
