// The main window's behaviour on top of its frame: the retract rules on the shell, the window's
// focus, the anti-touch lock, the native window and tray events, the trigger switch and the seven
// global shortcuts.
import { useEffect, useMemo, useRef } from 'react';

import { invokeQuietly, useShellEvent } from '../../shared/bridge';
import { ShortcutRegistrar, type ShortcutName } from '../../shared/shortcuts';
import { getCurrentWindow } from '../../shared/shell';
import { readText, writeText } from '../../shared/storage';
import { showToast } from '../../shared/toast';
import { useFramePanelsReset } from '../frame/FrameContext';
import { FRAME_KEYS } from '../frame/useMobrelFrame';
import type { MobrelFrame } from '../frame/types';
import {
  getPanels,
  panelsClosedBy,
  panelStore,
  panelsWithRole,
  SEARCH_INPUT_ATTRIBUTE,
  setPanels,
  usePanels,
  type MobrelPanels,
} from '../panels';
import { stopRecording, useShortcutSettings } from '../settings/settingsState';
import { installRetractRules, mobrelActions } from './controls';
import {
  IDLE_RETRACT_MS,
  OPENED_CHECK_MS,
  RetractRules,
  SUPPRESS_DIALOG_MS,
  focusInEditable,
  type IntroFlags,
} from './retractRules';
import { switchTriggerMode as switchMode, tellEdge } from './frameActions';
import { EDGE_EVENTS, NATIVE_EVENTS, retractTexts } from './strings';

export const SEARCH_FOCUS_DELAY_MS = 180;

/** The dialogs that both the frame reset and the rescue close. */
function dialogsClosed(): Partial<MobrelPanels> {
  return {
    settingsOpen: false,
    usageGuideOpen: false,
    pairingOpen: false,
    updateLogOpen: false,
    textInputShown: false,
    ...panelsClosedBy('dialogs'),
  };
}

/** Opening one of these keeps the mobrel out for 1.8 s, also with the pointer outside. */
function suppressingPanels(): Array<keyof MobrelPanels> {
  return ['textInputShown', ...panelsWithRole('suppresses')];
}

export interface BehaviourOptions {
  frame: MobrelFrame;
  intro: IntroFlags;
  /** The mobrel shell element the pointer rules watch. */
  shell: () => HTMLElement | null;
}

export interface MobrelBehaviour {
  rules: RetractRules;
  toggleAntiTouch(): void;
  switchTriggerMode(): void;
  runShortcut(name: ShortcutName): void;
}

export function useMobrelBehaviour({ frame, intro, shell }: BehaviourOptions): MobrelBehaviour {
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const shellRef = useRef(shell);
  shellRef.current = shell;

  const rules = useMemo(() => new RetractRules(() => frameRef.current, intro), [intro]);
  useEffect(() => {
    installRetractRules(rules);
    return () => {
      installRetractRules(null);
      rules.dispose();
    };
  }, [rules]);

  const panels = usePanels();
  // The lock state last sent to the native side.
  const syncedLock = useRef<boolean | undefined>(undefined);

  // ---- operations ----

  const ops = useMemo(() => {
    const current = () => frameRef.current;

    const switchTriggerMode = () => switchMode(current());

    const toggleAntiTouch = () => {
      const f = current();
      const snapshot = f.snapshot.current;
      const next = !snapshot.isAntiTouchMode;
      snapshot.isAntiTouchMode = next;
      if (next) {
        snapshot.isOpen = false;
        snapshot.isPinned = false;
      }
      writeText(FRAME_KEYS.antiTouch, String(next));
      syncedLock.current = next;
      f.setAntiTouch(next);
      void invokeQuietly('set_anti_touch_lock', { locked: next });
      tellEdge(EDGE_EVENTS.antiTouch, next);
      if (next) void rules.lockClose(false);
      showToast(next ? retractTexts.lockOn : retractTexts.lockOff);
    };

    const toggleText = () => {
      const f = current();
      if (getPanels().textInputShown && f.snapshot.current.isOpen) {
        setPanels({ textInputShown: false });
        f.closeMobrel();
        void invokeQuietly('toggle_pin', { pinned: false });
        return;
      }
      f.triggerFastOpen();
      setPanels({
        textInputShown: true,
        searchActive: false,
        settingsOpen: false,
        ...panelsClosedBy('capture'),
      });
      f.openMobrel();
    };

    const toggleSearch = () => {
      const f = current();
      if (getPanels().searchActive && f.snapshot.current.isOpen) {
        setPanels({ searchActive: false, searchQuery: '' });
        if (!f.canvasMode) {
          f.closeMobrel();
          void invokeQuietly('toggle_pin', { pinned: false });
        }
        return;
      }
      f.triggerFastOpen();
      setPanels({
        searchActive: true,
        textInputShown: false,
        settingsOpen: false,
        ...panelsClosedBy('capture'),
      });
      f.openMobrel();
      setTimeout(() => {
        document.querySelector<HTMLElement>(`[${SEARCH_INPUT_ATTRIBUTE}]`)?.focus();
      }, SEARCH_FOCUS_DELAY_MS);
    };

    const runShortcut = (name: ShortcutName) => {
      const f = current();
      const locked = f.snapshot.current.isAntiTouchMode;
      if (name === 'update_shortcut') {
        toggleAntiTouch();
        return;
      }
      if (name === 'update_canvas_shortcut') {
        if (locked && !f.canvasMode) void rules.lockClose(true);
        else if (mobrelActions().toggleWorkbench) mobrelActions().toggleWorkbench!();
        else f.setCanvasMode(!f.canvasMode);
        return;
      }
      if (locked) {
        void rules.lockClose(true);
        return;
      }
      switch (name) {
        case 'update_snip_shortcut':
          mobrelActions().startSnip?.();
          return;
        case 'update_text_shortcut':
          toggleText();
          return;
        case 'update_search_shortcut':
          toggleSearch();
          return;
        case 'update_trigger_shortcut':
          switchTriggerMode();
          return;
        case 'update_note_shortcut':
          mobrelActions().createEmptyNote?.();
          return;
      }
    };

    return { switchTriggerMode, toggleAntiTouch, runShortcut };
  }, [rules]);

  // ---- the pointer on the shell ----

  useEffect(() => {
    const element = shellRef.current();
    if (!element) return;
    const enter = () => rules.shellPointerEnter();
    const down = () => rules.shellPointerDown();
    const move = () => rules.shellPointerMove();
    const leave = (event: PointerEvent) => rules.shellPointerLeave(event);
    element.addEventListener('pointerenter', enter);
    element.addEventListener('pointerdown', down, true);
    element.addEventListener('pointermove', move);
    element.addEventListener('pointerleave', leave);
    return () => {
      element.removeEventListener('pointerenter', enter);
      element.removeEventListener('pointerdown', down, true);
      element.removeEventListener('pointermove', move);
      element.removeEventListener('pointerleave', leave);
    };
  }, [rules]);

  // ---- window focus and keyboard focus ----

  useEffect(() => {
    let frameId: number | undefined;
    const blurred = () => {
      if (frameId !== undefined) cancelAnimationFrame(frameId);
      frameId = requestAnimationFrame(() => {
        frameId = undefined;
        void rules.windowBlurred();
      });
    };
    window.addEventListener('blur', blurred);
    let unlisten: (() => void) | undefined;
    let gone = false;
    getCurrentWindow()
      .onFocusChanged(({ payload }) => {
        if (payload === false) blurred();
      })
      .then(
        (fn) => (gone ? fn() : (unlisten = fn)),
        () => undefined,
      );
    const focusIn = () => rules.focusEntered();
    const focusOut = () => rules.focusLeft();
    document.addEventListener('focusin', focusIn);
    document.addEventListener('focusout', focusOut);
    return () => {
      gone = true;
      unlisten?.();
      if (frameId !== undefined) cancelAnimationFrame(frameId);
      window.removeEventListener('blur', blurred);
      document.removeEventListener('focusin', focusIn);
      document.removeEventListener('focusout', focusOut);
    };
  }, [rules]);

  // ---- idle retract ----

  const { showCondition, slideState, pinned, holds, snipPhase } = frame;
  useEffect(() => {
    rules.cancelIdleTimer();
    const f = frameRef.current;
    if (f.showCondition && f.slideState === 'open' && !f.flags.current.pointerInside && !rules.idleGateHolds()) {
      rules.scheduleIdleRetract(IDLE_RETRACT_MS);
    }
  }, [rules, showCondition, slideState, pinned, holds, panels, snipPhase]);

  // ---- dialogs that hold the mobrel out for a moment when they open ----

  useEffect(() => {
    let previous = getPanels();
    return panelStore.subscribe(() => {
      const next = getPanels();
      if (suppressingPanels().some((key) => next[key] && !previous[key])) rules.suppressRetract(SUPPRESS_DIALOG_MS);
      previous = next;
    });
  }, [rules]);

  // ---- what handlers read between renders ----

  const { textInputShown, searchActive } = panels;
  const { updateSnapshot } = frame;
  useEffect(() => {
    updateSnapshot({ showTextInput: textInputShown, isSearchActive: searchActive });
  }, [updateSnapshot, textInputShown, searchActive]);

  // ---- panels close with the mobrel ----

  useFramePanelsReset(() => {
    stopRecording();
    setPanels({
      ...dialogsClosed(),
      ...panelsClosedBy('reset'),
      searchActive: false,
      searchQuery: '',
    });
  });

  // ---- anti-touch lock ----

  const { antiTouch } = frame;
  useEffect(() => {
    if (syncedLock.current === antiTouch) return;
    syncedLock.current = antiTouch;
    void invokeQuietly('set_anti_touch_lock', { locked: antiTouch });
    if (antiTouch && !rules.introOrUpdateLog()) void rules.lockClose(false);
  }, [rules, antiTouch]);

  // Always shown as a workbench window: nothing slides it back in but the anti-touch close, so the
  // panel comes back as soon as the lock is off.
  const { isMacMainWindow, setSlideState } = frame;
  useEffect(() => {
    if (!isMacMainWindow || antiTouch || snipPhase !== 'idle') return;
    if (slideState === 'closed' || slideState === 'closing') setSlideState('open');
  }, [isMacMainWindow, antiTouch, snipPhase, slideState, setSlideState]);

  // ---- native events ----

  useShellEvent(NATIVE_EVENTS.opened, () => {
    const f = frameRef.current;
    const fl = f.flags.current;
    if (f.snipPhase !== 'idle') return;
    // The close of the anti-touch lock makes the native side answer with this event itself.
    if (rules.lockCloseRunning()) return;
    const forced = rules.introOrUpdateLog();
    if (f.snapshot.current.isAntiTouchMode && !forced) {
      void rules.lockClose(false);
      return;
    }
    rules.cancelRetractTimer();
    if (!forced) {
      fl.holdOpen = false;
      fl.pointerInside = false;
      rules.cancelIdleTimer();
      rules.setRetractTimer(OPENED_CHECK_MS, (stillCurrent) => {
        if (!stillCurrent()) return;
        const now = frameRef.current;
        if (
          now.flags.current.pointerInside ||
          rules.suppressUntil > Date.now() ||
          rules.busy() ||
          now.workbenchActive ||
          focusInEditable()
        ) {
          return;
        }
        now.closeMobrel();
      });
    }
    f.openMobrel();
    void invokeQuietly('set_topmost', { topmost: true });
  });

  useShellEvent(NATIVE_EVENTS.closed, () => {
    const f = frameRef.current;
    const fl = f.flags.current;
    if (rules.introOrUpdateLog()) {
      f.openMobrel();
      f.setSlideState('open');
      return;
    }
    fl.pointerInside = false;
    if (fl.pinned) return;
    f.setSlideState('closed');
    f.closeMobrel();
  });

  useShellEvent(NATIVE_EVENTS.rescue, () => {
    void (async () => {
      const f = frameRef.current;
      const fl = f.flags.current;
      const snapshot = f.snapshot.current;
      if (snapshot.isAntiTouchMode) {
        snapshot.isAntiTouchMode = false;
        snapshot.isOpen = true;
        snapshot.isPinned = false;
        writeText(FRAME_KEYS.antiTouch, 'false');
        syncedLock.current = false;
        await invokeQuietly('set_anti_touch_lock', { locked: false });
        tellEdge(EDGE_EVENTS.antiTouch, false);
        frameRef.current.setAntiTouch(false);
      }
      const now = frameRef.current;
      fl.holdOpen = false;
      fl.pointerInside = true;
      now.setPinned(false);
      now.openMobrel();
      setPanels(dialogsClosed());
      void invokeQuietly('toggle_pin', { pinned: false });
      await invokeQuietly('open_mobrel', {
        width: now.width,
        height: now.height,
        mode: fl.triggerMode,
      });
    })();
  });

  useShellEvent(NATIVE_EVENTS.trayTrigger, () => {
    if (frameRef.current.snapshot.current.isAntiTouchMode) void rules.lockClose(true);
    else ops.switchTriggerMode();
  });

  useShellEvent(NATIVE_EVENTS.trayTheme, () => {
    const next = readText(FRAME_KEYS.theme) === 'dark' ? 'light' : 'dark';
    frameRef.current.setTheme(next);
    tellEdge(EDGE_EVENTS.theme, next);
    showToast(next === 'dark' ? retractTexts.toDark : retractTexts.toLight);
  });

  // ---- global shortcuts ----

  const { accelerators } = useShortcutSettings();
  const registrar = useMemo(() => new ShortcutRegistrar(), []);
  useEffect(() => {
    void registrar.apply(accelerators, (name) => ops.runShortcut(name));
  }, [registrar, accelerators, ops]);
  useEffect(() => () => void registrar.dispose(), [registrar]);

  return { rules, ...ops };
}
