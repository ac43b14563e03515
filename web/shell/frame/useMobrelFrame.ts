// The main window's frame: presentation, slide states, size, moving, pin and theme.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
} from 'react';

import { invokeQuietly } from '../../shared/bridge';
import { usePlatformCapabilities } from '../../shared/capabilities';
import type { FolderRecord } from '../../shared/folders';
import {
  DEFAULT_MOBREL_HEIGHT,
  DEFAULT_MOBREL_WIDTH,
  MAX_MOBREL_HEIGHT,
  MAX_MOBREL_WIDTH,
  MIN_MOBREL_HEIGHT,
  MIN_MOBREL_WIDTH,
  MOBREL_SLIDE_MS,
  STORAGE_KEYS,
  WINDOW_WIDTH_ALLOWANCE,
  clamp,
  cleanStoredMobrelSize,
  getStoredTriggerMode,
  readStoredNumber,
  storeMobrelSize,
  storeTriggerMode,
  type MobrelMode,
} from '../../shared/geometry';
import { getCurrentWindow, invoke } from '../../shared/shell';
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
  ResizeEdge,
  SnipPhase,
  Theme,
} from './types';
import { WindowMover } from './windowMover';

export const FRAME_KEYS = {
  theme: 'theme',
  canvasWorkbench: 'mobrel_canvas_workbench_mode',
  mobrelWorkbench: 'mobrel_workbench_mode',
  antiTouch: 'mobrel_anti_touch_mode',
} as const;

export const FAST_OPEN_MS = 420;
export const SHOW_EDGE_DELAYS_MS = [120, 700] as const;
export const RESIZE_END_CLOSE_MS = 180;

const HOLD_KINDS: readonly FrameHoldKind[] = [
  'preview',
  'imageEditor',
  'helpDialog',
  'intro',
  'updateLog',
  'inWindowSelection',
];

/** The start size: a stored value inside the limits, else the default. */
export function initialFrameSize(): { width: number; height: number } {
  cleanStoredMobrelSize();
  const inside = (v: number | undefined, min: number, max: number) =>
    v !== undefined && v >= min && v <= max;
  const width = readStoredNumber(STORAGE_KEYS.width);
  const height = readStoredNumber(STORAGE_KEYS.height);
  return {
    width: inside(width, MIN_MOBREL_WIDTH, MAX_MOBREL_WIDTH) ? width! : DEFAULT_MOBREL_WIDTH,
    height: inside(height, MIN_MOBREL_HEIGHT, MAX_MOBREL_HEIGHT) ? height! : DEFAULT_MOBREL_HEIGHT,
  };
}

/** Presses that belong to a control never move the window. */
const NO_DRAG_TARGETS =
  'button, input, textarea, select, a, [role="button"], [contenteditable]:not([contenteditable="false"]), [data-no-drag]';

export function startsWindowDrag(target: EventTarget | null): boolean {
  return !(target instanceof Element && target.closest(NO_DRAG_TARGETS));
}

function emptyHolds(): Record<FrameHoldKind, boolean> {
  return Object.fromEntries(HOLD_KINDS.map((k) => [k, false])) as Record<FrameHoldKind, boolean>;
}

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
  const [introAtStart] = useState(() => introWillShow(label));
  const [open, setOpen] = useState(introAtStart);
  const [pinned, setPinnedState] = useState(false);
  const [slideState, setSlideStateRaw] = useState<MobrelSlideState>(introAtStart ? 'pre_open' : 'closed');
  const [size, setSize] = useState(initialFrameSize);
  const [triggerMode, setTriggerModeState] = useState<MobrelMode>(getStoredTriggerMode);
  const [canvasMode, setCanvasMode] = useState(false);
  const [canvasWorkbenchSetting, setCanvasWorkbenchSetting] = useState(
    () => readText(FRAME_KEYS.canvasWorkbench) !== 'false',
  );
  const [mobrelWorkbenchSetting, setMobrelWorkbenchSettingState] = useState(
    () => readText(FRAME_KEYS.mobrelWorkbench) === 'true',
  );
  const [theme, setThemeState] = useState<Theme>(() =>
    readText(FRAME_KEYS.theme) === 'dark' ? 'dark' : 'light',
  );
  const [antiTouch, setAntiTouch] = useState(() => readText(FRAME_KEYS.antiTouch) === 'true');
  const [fastOpen, setFastOpen] = useState(false);
  const [windowMoving, setWindowMovingState] = useState(false);
  const [resizeActive, setResizeActive] = useState(false);
  const [dragHold, setDragHold] = useState(false);
  const [snipPhase, setSnipPhase] = useState<SnipPhase>('idle');
  const [holdOwners, setHoldOwners] = useState<ReadonlyMap<FrameHoldKind, ReadonlySet<object>>>(
    () => new Map(),
  );
  // The intro registers its hold while the first render commits; until then it counts as held.
  const [introRegistering, setIntroRegistering] = useState(introAtStart);
  useLayoutEffect(() => setIntroRegistering(false), []);
  const [folderView, setFolderViewState] = useState<{
    folders: readonly FolderRecord[];
    folderId: string | null;
  }>({ folders: [], folderId: null });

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

  const holds = useMemo(() => {
    const result = emptyHolds();
    for (const kind of HOLD_KINDS) result[kind] = (holdOwners.get(kind)?.size ?? 0) > 0;
    if (introRegistering) result.intro = true;
    return result;
  }, [holdOwners, introRegistering]);

  const snipActive = snipPhase !== 'idle';
  const introActive = holds.intro;
  const canvasAsWorkbench = canvasMode && canvasWorkbenchSetting;
  const workbenchActive =
    isMacMainWindow || canvasAsWorkbench || (!canvasMode && mobrelWorkbenchSetting);
  const showCondition =
    isMacMainWindow ||
    open ||
    pinned ||
    introActive ||
    holds.updateLog ||
    (holds.preview && !canvasAsWorkbench);
  const resizeHandlesShown = open || pinned || holds.preview || holds.imageEditor || holds.helpDialog;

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
    setSlideStateRaw(next);
  }, []);

  const setPinned = useCallback((next: boolean) => {
    flags.current.pinned = next;
    setPinnedState(next);
  }, []);

  const setWindowMoving = useCallback((next: boolean) => {
    flags.current.windowMoving = next;
    setWindowMovingState(next);
  }, []);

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

  const hidden = !showCondition && slideState === 'closed';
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

  const openMobrel = useCallback(() => setOpen(true), []);
  const closeMobrel = useCallback(() => {
    setOpen(false);
    setPinned(false);
  }, [setPinned]);

  const openNow = useCallback(() => {
    setOpen(true);
    setSlideState('open');
  }, [setSlideState]);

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
      setMobrelWorkbenchSettingState(on);
      if (!on) return;
      flags.current.pointerInside = true;
      setPinned(false);
      openNow();
      void invokeQuietly('toggle_pin', { pinned: false });
    },
    [setPinned, openNow],
  );

  const setTheme = useCallback((next: Theme) => {
    setThemeState(next);
    writeText(FRAME_KEYS.theme, next);
  }, []);

  const setTriggerMode = useCallback((mode: MobrelMode) => {
    flags.current.triggerMode = mode;
    setTriggerModeState(mode);
    storeTriggerMode(mode);
  }, []);

  const fastOpenTimer = useRef<ReturnType<typeof setTimeout>>();
  const triggerFastOpen = useCallback(() => {
    clearTimeout(fastOpenTimer.current);
    setFastOpen(true);
    fastOpenTimer.current = setTimeout(() => setFastOpen(false), FAST_OPEN_MS);
  }, []);
  useEffect(() => () => clearTimeout(fastOpenTimer.current), []);

  const setHold = useCallback((kind: FrameHoldKind, owner: object, active: boolean) => {
    setHoldOwners((current) => {
      const owners = current.get(kind) ?? new Set<object>();
      if (owners.has(owner) === active) return current;
      const nextOwners = new Set(owners);
      if (active) nextOwners.add(owner);
      else nextOwners.delete(owner);
      const next = new Map(current);
      next.set(kind, nextOwners);
      return next;
    });
  }, []);

  const setFolderView = useCallback((folders: readonly FolderRecord[], folderId: string | null) => {
    setFolderViewState({ folders, folderId });
  }, []);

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

  const beginResize = useCallback(
    (edge: ResizeEdge, event: ReactPointerEvent<HTMLElement>) => {
      if (event.button !== 0) return;
      event.preventDefault();
      event.stopPropagation();
      clearTimeout(resizeEndTimer.current);
      const f = flags.current;
      f.resizing = true;
      f.buttonHeld = true;
      setResizeActive(true);
      openNow();
      const anchor: ResizeAnchor = edge === 'bottom-right' ? 'left' : 'right';
      const start = { x: event.screenX, y: event.screenY, ...live.current.size };
      let current = { width: start.width, height: start.height };
      const sizeAt = (e: PointerEvent) => {
        const dx = e.screenX - start.x;
        const dy = e.screenY - start.y;
        const width =
          edge === 'left' || edge === 'bottom-left'
            ? start.width - dx
            : edge === 'bottom-right'
              ? start.width + dx
              : start.width;
        const height = edge === 'left' ? start.height : start.height + dy;
        return {
          width: clamp(width, MIN_MOBREL_WIDTH, MAX_MOBREL_WIDTH),
          height: clamp(height, MIN_MOBREL_HEIGHT, MAX_MOBREL_HEIGHT),
        };
      };
      const onMove = (e: PointerEvent) => {
        current = sizeAt(e);
        requestWindowSize(current.width + WINDOW_WIDTH_ALLOWANCE, current.height, anchor);
      };
      const detach = () => {
        document.removeEventListener('pointermove', onMove);
        document.removeEventListener('pointerup', onEnd);
        document.removeEventListener('pointercancel', onEnd);
        activeDrags.current.delete(detach);
      };
      const onEnd = () => {
        detach();
        const final = {
          width: clamp(current.width, MIN_MOBREL_WIDTH, MAX_MOBREL_WIDTH),
          height: clamp(current.height, MIN_MOBREL_HEIGHT, MAX_MOBREL_HEIGHT),
        };
        f.lastAnchor = anchor;
        f.resizing = false;
        f.buttonHeld = false;
        setResizeActive(false);
        setSize((prev) =>
          prev.width === final.width && prev.height === final.height ? prev : final,
        );
        requestWindowSize(final.width + WINDOW_WIDTH_ALLOWANCE, final.height, anchor);
        void invokeQuietly('set_topmost', { topmost: true });
        if (!f.pointerInside && !hardGateHolds()) {
          resizeEndTimer.current = setTimeout(() => {
            if (!flags.current.pointerInside && !hardGateHolds()) closeMobrel();
          }, RESIZE_END_CLOSE_MS);
        }
      };
      document.addEventListener('pointermove', onMove);
      document.addEventListener('pointerup', onEnd);
      document.addEventListener('pointercancel', onEnd);
      activeDrags.current.add(detach);
    },
    [openNow, requestWindowSize, hardGateHolds, closeMobrel],
  );

  // ---- moving the window ----

  const followPointer = useCallback(
    (event: ReactPointerEvent<HTMLElement>, isDown: (e: PointerEvent) => boolean, onDone: () => void) => {
      const mover = new WindowMover();
      let last = { x: event.screenX, y: event.screenY };
      const onMove = (e: PointerEvent) => {
        if (!isDown(e)) return;
        mover.add(e.screenX - last.x, e.screenY - last.y);
        last = { x: e.screenX, y: e.screenY };
      };
      const detach = () => {
        document.removeEventListener('pointermove', onMove);
        document.removeEventListener('pointerup', onEnd);
        document.removeEventListener('pointercancel', onEnd);
        activeDrags.current.delete(detach);
      };
      const onEnd = (e: PointerEvent) => {
        if (e.pointerId !== event.pointerId) return;
        detach();
        void mover.finish();
        onDone();
      };
      document.addEventListener('pointermove', onMove);
      document.addEventListener('pointerup', onEnd);
      document.addEventListener('pointercancel', onEnd);
      activeDrags.current.add(detach);
    },
    [],
  );

  const onHeaderPointerDown = useCallback(
    (event: ReactPointerEvent<HTMLElement>) => {
      if (event.button !== 0 || !startsWindowDrag(event.target)) return;
      const f = flags.current;
      if (live.current.workbenchActive) {
        f.buttonHeld = true;
        setWindowMoving(true);
        getCurrentWindow()
          .startDragging()
          .catch((error: unknown) => console.error(frameLogs.nativeDragFailed, error))
          .finally(() => {
            f.buttonHeld = false;
            setWindowMoving(false);
          });
        return;
      }
      event.preventDefault();
      f.buttonHeld = true;
      setWindowMoving(true);
      setPinned(true);
      void invokeQuietly('toggle_pin', { pinned: true });
      f.pointerInside = true;
      openNow();
      void invokeQuietly('set_topmost', { topmost: true });
      try {
        event.currentTarget.setPointerCapture(event.pointerId);
      } catch {
        // capture is a nicety; document listeners follow the pointer anyway
      }
      followPointer(
        event,
        (e) => (e.buttons & 1) === 1 || (e.pointerType === 'pen' && e.pressure > 0),
        () => {
          f.buttonHeld = false;
          setWindowMoving(false);
          getCurrentWindow()
            .setResizable(live.current.workbenchActive)
            .catch(() => undefined);
        },
      );
    },
    [followPointer, openNow, setPinned, setWindowMoving],
  );

  const beginRightButtonMove = useCallback(
    (event: ReactPointerEvent<HTMLElement>) => {
      if (event.button !== 2) return;
      event.preventDefault();
      const f = flags.current;
      f.buttonHeld = true;
      setWindowMoving(true);
      openMobrel();
      void invokeQuietly('set_topmost', { topmost: true });
      const suppressMenu = (e: Event) => e.preventDefault();
      window.addEventListener('contextmenu', suppressMenu, true);
      followPointer(
        event,
        (e) => (e.buttons & 2) === 2,
        () => {
          f.buttonHeld = false;
          setWindowMoving(false);
          // The menu event follows the release; keep it suppressed until then.
          setTimeout(() => window.removeEventListener('contextmenu', suppressMenu, true), 0);
        },
      );
    },
    [followPointer, openMobrel, setWindowMoving],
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
