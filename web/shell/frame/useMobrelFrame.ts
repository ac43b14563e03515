// The main window's frame: presentation, slide states, size, moving, pin and theme. Its state is
// frameState's pure reducer; this hook runs the effects and talks to the host.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef } from 'react';

import { invoke, invokeQuietly } from '../../shared/bridge';
import { usePlatformCapabilities } from '../../shared/capabilities';
import type { FolderRecord } from '../../shared/folders';
import {
  MOBREL_SLIDE_MS,
  WINDOW_WIDTH_ALLOWANCE,
  getStoredTriggerMode,
  storeMobrelSize,
  storeTriggerMode,
  type MobrelMode,
} from '../../shared/geometry';
import { readText, writeText } from '../../shared/storage';
import { showToast } from '../../shared/toast';
import { introWillShow } from '../intro/useStartupIntro';
import { frameLogs } from '../strings';
import { WindowSizeRequester, type ResizeAnchor } from './sizeRequests';
import type {
  FrameFlags,
  FrameHoldKind,
  FrameSnapshot,
  MobrelFrame,
  MobrelSlideState,
  SnipPhase,
  Theme,
} from './types';
import {
  activeHolds,
  frameConditions,
  frameReducer,
  initialFrameSize,
  type FrameAction,
  type FrameState,
} from './frameState';
import { frameGestures } from './frameGestures';

export const FRAME_KEYS = {
  theme: 'theme',
  canvasWorkbench: 'mobrel_canvas_workbench_mode',
  mobrelWorkbench: 'mobrel_workbench_mode',
  antiTouch: 'mobrel_anti_touch_mode',
} as const;

export const FAST_OPEN_MS = 420;
export const SHOW_EDGE_DELAYS_MS = [120, 700] as const;
export { RESIZE_END_CLOSE_MS } from './frameGestures';

export { initialFrameSize, startsWindowDrag } from './frameState';

export interface FrameOptions {
  /**
   * The calling window's label; the frame presents itself as a macOS main window unless "edge",
   * and starts out for the start-up intro when the intro will show under this label.
   */
  label: string;
}

export function useMobrelFrame({ label }: FrameOptions): MobrelFrame {
  const capabilities = usePlatformCapabilities();
  const platform = capabilities?.platform ?? 'unknown';
  // This build's Linux main window presents itself like the macOS one: always shown, native
  // title bar, no slide-out.
  const isMacMainWindow = (platform === 'macos' || platform === 'linux') && label !== 'edge';

  // When the start-up intro will show, the first render already counts the mobrel as out.
  const [state, dispatch] = useReducer(frameReducer, label, (forLabel: string): FrameState => {
    const intro = introWillShow(forLabel);
    return {
      open: intro,
      pinned: false,
      slideState: intro ? 'pre_open' : 'closed',
      size: initialFrameSize(),
      triggerMode: getStoredTriggerMode(),
      canvasMode: false,
      canvasWorkbenchSetting: readText(FRAME_KEYS.canvasWorkbench) !== 'false',
      mobrelWorkbenchSetting: readText(FRAME_KEYS.mobrelWorkbench) === 'true',
      theme: readText(FRAME_KEYS.theme) === 'dark' ? 'dark' : 'light',
      antiTouch: readText(FRAME_KEYS.antiTouch) === 'true',
      fastOpen: false,
      windowMoving: false,
      resizeActive: false,
      dragHold: false,
      snipPhase: 'idle',
      holdOwners: new Map(),
      introRegistering: intro,
      folderView: { folders: [], folderId: null },
    };
  });
  const { open, pinned, slideState, size, triggerMode, canvasMode, canvasWorkbenchSetting, mobrelWorkbenchSetting, theme } = state;
  const { antiTouch, fastOpen, windowMoving, resizeActive, dragHold, snipPhase, holdOwners, introRegistering, folderView } = state;
  const set = useCallback((patch: Extract<FrameAction, { type: 'set' }>['patch']) => dispatch({ type: 'set', patch }), []);
  useLayoutEffect(() => set({ introRegistering: false }), [set]);

  const flags = useRef<FrameFlags>({
    resizing: false,
    windowMoving: false,
    pointerInside: false,
    holdOpen: false,
    buttonHeld: false,
    pinned: false,
    triggerMode,
    lastAnchor: 'right',
  });
  const snapshot = useRef<FrameSnapshot>({
    isOpen: open,
    isPinned: pinned,
    showTextInput: false,
    isSearchActive: false,
    isAntiTouchMode: antiTouch,
  });

  const holds = useMemo(() => activeHolds({ holdOwners, introRegistering }), [holdOwners, introRegistering]);
  const { snipActive, introActive, canvasAsWorkbench, workbenchActive, showCondition, resizeHandlesShown, hidden } = frameConditions(
    state,
    holds,
    isMacMainWindow,
  );

  // Everything callbacks registered once need to see of the latest render.
  const latest = {
    size,
    triggerMode,
    workbenchActive,
    showCondition,
    slideState,
    pinned,
    dragHold,
    holds,
    snipActive,
    canvasMode,
    canvasAsWorkbench,
  };
  const live = useRef(latest);
  live.current = latest;

  const slideStateRef = useRef(slideState);
  const setSlideState = useCallback((next: MobrelSlideState) => {
    slideStateRef.current = next;
    set({ slideState: next });
  }, [set]);

  const setPinned = useCallback((next: boolean) => {
    flags.current.pinned = next;
    set({ pinned: next });
  }, [set]);

  const setWindowMoving = useCallback((next: boolean) => {
    flags.current.windowMoving = next;
    set({ windowMoving: next });
  }, [set]);

  useEffect(() => {
    snapshot.current = { ...snapshot.current, isOpen: open, isPinned: pinned, isAntiTouchMode: antiTouch };
  }, [open, pinned, antiTouch]);

  // ---- storage ----

  useEffect(() => storeMobrelSize(size), [size]);
  useEffect(() => writeText(FRAME_KEYS.canvasWorkbench, String(canvasWorkbenchSetting)), [canvasWorkbenchSetting]);
  useEffect(() => writeText(FRAME_KEYS.mobrelWorkbench, String(mobrelWorkbenchSetting)), [mobrelWorkbenchSetting]);

  // ---- window size requests ----

  const sizeRequester = useMemo(
    () =>
      new WindowSizeRequester({
        send: (command, args) => invoke(command, args),
        blocked: () => live.current.snipActive || live.current.holds.inWindowSelection,
      }),
    [],
  );
  useEffect(() => () => sizeRequester.dispose(), [sizeRequester]);

  const requestWindowSize = useCallback(
    (width: number, height: number, anchor: ResizeAnchor = flags.current.lastAnchor) => {
      sizeRequester.request({ width, height, anchor });
    },
    [sizeRequester],
  );

  const previousSize = useRef(size);
  useEffect(() => {
    if (previousSize.current === size) return;
    previousSize.current = size;
    if (live.current.showCondition && !flags.current.resizing) {
      requestWindowSize(size.width + WINDOW_WIDTH_ALLOWANCE, size.height);
    }
  }, [size, requestWindowSize]);

  // ---- start-up and workbench mode ----

  useEffect(() => {
    void invokeQuietly('set_topmost', { topmost: true });
  }, []);

  useEffect(() => {
    invoke('set_main_workbench_active', { active: workbenchActive }).catch((error: unknown) =>
      console.warn(frameLogs.workbenchModeFailed, error),
    );
  }, [workbenchActive]);

  // ---- slide states ----

  const previousIntro = useRef(introActive);
  useLayoutEffect(() => {
    const introJustEnded = previousIntro.current && !introActive;
    previousIntro.current = introActive;
    if (snipActive) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame: number | undefined;
    if (showCondition) {
      if (introActive) return;
      if (introJustEnded) {
        setSlideState('open');
        return;
      }
      if (slideStateRef.current !== 'open') setSlideState('pre_open');
      const { size: current, triggerMode: mode } = live.current;
      void (async () => {
        await invokeQuietly('open_mobrel', { width: current.width, height: current.height, mode });
        await invokeQuietly('set_topmost', { topmost: true });
        if (cancelled) return;
        frame = requestAnimationFrame(() => {
          frame = undefined;
          if (!cancelled) setSlideState('open');
        });
      })();
    } else if (slideStateRef.current !== 'closed') {
      setSlideState('closing');
      timer = setTimeout(() => {
        timer = undefined;
        void (async () => {
          await invokeQuietly('close_mobrel', { mode: live.current.triggerMode });
          if (cancelled) return;
          setSlideState('closed');
          void invokeQuietly('set_topmost', { topmost: true });
        })();
      }, MOBREL_SLIDE_MS);
    }
    return () => {
      cancelled = true;
      if (timer !== undefined) clearTimeout(timer);
      if (frame !== undefined) cancelAnimationFrame(frame);
    };
  }, [showCondition, introActive, snipActive, setSlideState]);

  useEffect(() => {
    if (!showCondition && slideState === 'closed' && !snipActive) {
      void invokeQuietly('close_mobrel', { mode: live.current.triggerMode });
    }
  }, [showCondition, slideState, snipActive]);

  useEffect(() => {
    if (!hidden || introActive || antiTouch || snipActive) return;
    const timers = SHOW_EDGE_DELAYS_MS.map((delay) =>
      setTimeout(() => {
        void invokeQuietly('show_edge', { height: size.height, mode: triggerMode });
      }, delay),
    );
    return () => timers.forEach(clearTimeout);
  }, [hidden, introActive, antiTouch, snipActive, size.height, triggerMode]);

  // ---- panels reset on close ----

  const resetHandlers = useRef(new Set<() => void>());
  const onPanelsReset = useCallback((handler: () => void) => {
    resetHandlers.current.add(handler);
    return () => {
      resetHandlers.current.delete(handler);
    };
  }, []);
  useEffect(() => {
    if (open || pinned) return;
    for (const handler of [...resetHandlers.current]) handler();
  }, [open, pinned]);

  // ---- gates ----

  const hardGateHolds = useCallback((): boolean => {
    const f = flags.current;
    const s = live.current;
    return (
      f.windowMoving ||
      f.resizing ||
      f.buttonHeld ||
      f.holdOpen ||
      s.dragHold ||
      s.workbenchActive ||
      s.pinned ||
      f.pinned ||
      s.holds.imageEditor ||
      s.holds.preview ||
      s.holds.intro ||
      s.holds.updateLog ||
      s.snipActive
    );
  }, []);

  // ---- operations ----

  const openMobrel = useCallback(() => set({ open: true }), [set]);
  const closeMobrel = useCallback(() => {
    set({ open: false });
    setPinned(false);
  }, [set, setPinned]);

  const openNow = useCallback(() => {
    set({ open: true });
    setSlideState('open');
  }, [set, setSlideState]);

  const togglePin = useCallback(() => {
    if (!flags.current.pinned) {
      setPinned(true);
      openNow();
      void invokeQuietly('toggle_pin', { pinned: true });
    } else {
      setPinned(false);
      flags.current.pointerInside = false;
      closeMobrel();
      void invokeQuietly('set_topmost', { topmost: true });
    }
  }, [setPinned, openNow, closeMobrel]);

  const reopenPinned = useCallback(() => {
    flags.current.pointerInside = true;
    setPinned(true);
    openNow();
    void invokeQuietly('toggle_pin', { pinned: true });
    if (!live.current.canvasAsWorkbench) {
      const { size: current, triggerMode: mode } = live.current;
      void invokeQuietly('open_mobrel', { width: current.width, height: current.height, mode });
    }
    requestAnimationFrame(() => {
      document.querySelector<HTMLElement>('[data-canvas-surface]')?.focus();
    });
  }, [setPinned, openNow]);

  const setMobrelWorkbenchSetting = useCallback(
    (on: boolean) => {
      set({ mobrelWorkbenchSetting: on });
      if (!on) return;
      flags.current.pointerInside = true;
      setPinned(false);
      openNow();
      void invokeQuietly('toggle_pin', { pinned: false });
    },
    [set, setPinned, openNow],
  );

  const setTheme = useCallback(
    (next: Theme) => {
      set({ theme: next });
      writeText(FRAME_KEYS.theme, next);
    },
    [set],
  );

  const setTriggerMode = useCallback(
    (mode: MobrelMode) => {
      flags.current.triggerMode = mode;
      set({ triggerMode: mode });
      storeTriggerMode(mode);
    },
    [set],
  );

  const fastOpenTimer = useRef<ReturnType<typeof setTimeout>>();
  const triggerFastOpen = useCallback(() => {
    clearTimeout(fastOpenTimer.current);
    set({ fastOpen: true });
    fastOpenTimer.current = setTimeout(() => set({ fastOpen: false }), FAST_OPEN_MS);
  }, [set]);
  useEffect(() => () => clearTimeout(fastOpenTimer.current), []);

  const setCanvasMode = useCallback((on: boolean) => set({ canvasMode: on }), [set]);
  const setCanvasWorkbenchSetting = useCallback((on: boolean) => set({ canvasWorkbenchSetting: on }), [set]);
  const setAntiTouch = useCallback((on: boolean) => set({ antiTouch: on }), [set]);
  const setDragHold = useCallback((on: boolean) => set({ dragHold: on }), [set]);
  const setSnipPhase = useCallback((phase: SnipPhase) => set({ snipPhase: phase }), [set]);

  const setHold = useCallback(
    (kind: FrameHoldKind, owner: object, active: boolean) => dispatch({ type: 'hold', kind, owner, active }),
    [],
  );

  const setFolderView = useCallback(
    (folders: readonly FolderRecord[], folderId: string | null) => dispatch({ type: 'folderView', folders, folderId }),
    [],
  );

  const updateSnapshot = useCallback(
    (patch: Partial<Pick<FrameSnapshot, 'showTextInput' | 'isSearchActive'>>) => {
      snapshot.current = { ...snapshot.current, ...patch };
    },
    [],
  );

  const onShellPointerEnter = useCallback(() => {
    flags.current.holdOpen = false;
    flags.current.pointerInside = true;
    void invokeQuietly('set_topmost', { topmost: true });
  }, []);

  // ---- button held ----

  useEffect(() => {
    const press = () => {
      flags.current.buttonHeld = true;
    };
    const release = () => {
      flags.current.buttonHeld = false;
    };
    window.addEventListener('mousedown', press, true);
    window.addEventListener('mouseup', release, true);
    window.addEventListener('pointerup', release, true);
    window.addEventListener('blur', release);
    return () => {
      window.removeEventListener('mousedown', press, true);
      window.removeEventListener('mouseup', release, true);
      window.removeEventListener('pointerup', release, true);
      window.removeEventListener('blur', release);
    };
  }, []);

  // Pointer follow-ups of a drag that is still running when the page goes away.
  const activeDrags = useRef(new Set<() => void>());
  useEffect(() => {
    const drags = activeDrags.current;
    return () => {
      for (const stop of [...drags]) stop();
      drags.clear();
    };
  }, []);

  // ---- resize handles ----

  const resizeEndTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(resizeEndTimer.current), []);

  const { beginResize, onHeaderPointerDown, beginRightButtonMove } = useMemo(
    () =>
      frameGestures({ flags, live, activeDrags, resizeEndTimer, set, dispatch, openNow, openMobrel, closeMobrel, requestWindowSize, hardGateHolds, setWindowMoving, setPinned }),
    [set, openNow, openMobrel, closeMobrel, requestWindowSize, hardGateHolds, setWindowMoving, setPinned],
  );

  return {
    platform,
    isMacMainWindow,
    workbenchActive,
    showCondition,
    slideState,
    open,
    pinned,
    width: size.width,
    height: size.height,
    triggerMode,
    canvasMode,
    canvasWorkbenchSetting,
    mobrelWorkbenchSetting,
    theme,
    fastOpen,
    windowMoving,
    resizeActive,
    antiTouch,
    dragHold,
    snipPhase,
    holds,
    resizeHandlesShown,
    folderView,
    flags,
    snapshot,
    openMobrel,
    closeMobrel,
    togglePin,
    reopenPinned,
    setCanvasMode,
    setCanvasWorkbenchSetting,
    setMobrelWorkbenchSetting,
    setTheme,
    setTriggerMode,
    setAntiTouch,
    setDragHold,
    setSnipPhase,
    setHold,
    triggerFastOpen,
    setFolderView,
    onPanelsReset,
    updateSnapshot,
    requestWindowSize,
    beginResize,
    onHeaderPointerDown,
    beginRightButtonMove,
    onShellPointerEnter,
    showToast,
    hardGateHolds,
    setSlideState,
    setPinned,
  };
}
