// Mounted once inside the main window's frame: the retract rules, the anti-touch lock, the native
// events and shortcuts, the start-up intro, the settings' start-up loads and the help dialogs.
import { useCallback, useEffect, useMemo, useRef } from 'react';

import { getCurrentWindow } from '../shared/shell';
import { removeKey } from '../shared/storage';
import { useMobrelFrameContext } from './frame/FrameContext';
import { IntroCard } from './intro/IntroCard';
import { introWillShow, useStartupIntro } from './intro/useStartupIntro';
import { usePanels } from './panels';
import type { IntroFlags } from './retract/retractRules';
import { LEGACY_STARTUP_LOCAL_KEY } from './startup';
import { useMobrelBehaviour } from './retract/useMobrelBehaviour';
import { startAiAnalysisConfig } from './settings/aiAnalysisConfig';
import { HelpDialogs } from './settings/HelpDialogs';
import { useAppUpdateSchedule } from './settings/updateChecker';
import {
  reloadPreferences,
  startAutoStart,
  startShortcutSettings,
  startWebImageCacheDir,
} from './settings/settingsState';

export function MobrelBehaviour() {
  const frame = useMobrelFrameContext();
  const anchor = useRef<HTMLSpanElement>(null);
  const intro = useMemo<IntroFlags>(
    () => ({ active: introWillShow(getCurrentWindow().label), mirror: false }),
    [],
  );
  const shell = useCallback(
    () =>
      anchor.current?.closest('.mobrel-root')?.querySelector<HTMLElement>('[data-mobrel-shell]') ?? null,
    [],
  );
  const { updateLogOpen } = usePanels();
  const { rules } = useMobrelBehaviour({ frame, intro, shell });
  const { introActive, endIntro } = useStartupIntro({ frame, intro, rules, updateLogOpen });
  useAppUpdateSchedule();

  useEffect(() => {
    removeKey(LEGACY_STARTUP_LOCAL_KEY);
    reloadPreferences();
    void startShortcutSettings();
    void startAutoStart();
    void startWebImageCacheDir();
    void startAiAnalysisConfig();
  }, []);

  return (
    <>
      <span ref={anchor} hidden data-mobrel-behaviour="" />
      {introActive && <IntroCard onEnd={endIntro} />}
      <HelpDialogs />
    </>
  );
}
