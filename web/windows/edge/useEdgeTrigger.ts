// The edge trigger's effect hook: everything that talks to the host (placing the trigger,
// opening the mobrel, forwarding drops, the native events) and the timers and pointer moves
// between renders. Its state lives in the pure reducer of edgeState; handlers read the latest
// state at once, renders get it through React.
import { useEffect, useReducer, useRef, type MouseEvent as ReactMouseEvent } from 'react';

import { emitTo, invoke, invokeQuietly, subscribe } from '../../shared/bridge';
import { isPlatformModifier } from '../../shared/capabilities';
import {
  EDGE_STRIP_HEIGHT,
  FLOAT_SQUARE_SIZE,
  clamp,
  getStoredEdgeStripY,
  getStoredFloatPosition,
  getStoredMobrelSize,
  getStoredTriggerMode,
  storeEdgeStripY,
  storeFloatPosition,
  type MobrelMode,
} from '../../shared/geometry';
import { getCurrentWindow } from '../../shared/shell';
import { readText, writeText } from '../../shared/storage';
import { extractWebImageDrop, firstImageFile, isWebDrag, normalizeImageUrl, readFileAsDataUrl, type DropData } from '../../shared/webDrop';
import { dragIdOf, droppedPaths, edgeReducer, otherDrag, type EdgeAction, type EdgeState } from './edgeState';

export const EDGE_DWELL_MS = 140;
export const FLOAT_DWELL_MS = 800;
export const FLOAT_DRAG_DWELL_MS = 300;
export const SETTLE_MS = 1200;
export const BURST_OPENS = 16;
export const BURST_INTERVAL_MS = 70;
export const REPLACE_DELAY_MS = 30;
export const REFRESH_AFTER_PLACE_MS = 220;
export const REFRESH_DURING_DRAG_MS = 80;
export const DRAG_THRESHOLD = 3;
export const STATUS_RESET_MS = { success: 1100, error: 1400 } as const;
const HOVER_BAND = EDGE_STRIP_HEIGHT / 2;

const MAIN = 'main';
const DRAG_EVENTS = {
  started: 'browser-extension-image-drag-started',
  cancelled: 'browser-extension-image-drag-cancelled',
  committed: 'browser-extension-image-drop-committed',
  saved: 'browser-extension-image-save-succeeded',
  failed: 'browser-extension-image-save-failed',
} as const;

function screenArea() {
  const s = window.screen as Screen & { availLeft?: number; availTop?: number };
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return { top: num(s?.availTop), height: num(s?.availHeight) };
}

type Timer = ReturnType<typeof setTimeout>;

function initialState(): EdgeState {
  return {
    mode: getStoredTriggerMode(),
    antiTouch: readText('mobrel_anti_touch_mode') === 'true',
    dark: readText('theme') === 'dark',
    status: 'idle',
    dragId: '',
    pressed: false,
  };
}

export function useEdgeTrigger() {
  // The reducer's latest state, for handlers that run between renders.
  const latest = useRef<EdgeState | null>(null);
  latest.current ??= initialState();
  const [state, render] = useReducer((_: EdgeState, next: EdgeState) => next, latest.current);
  const live = () => latest.current!;
  const dispatch = (action: EdgeAction) => {
    const next = edgeReducer(live(), action);
    if (next === live()) return;
    latest.current = next;
    render(next);
  };

  // Handlers outlive renders: they read and write these.
  const s = useRef({
    settleAt: Date.now(),
    buttonHeld: false,
    stripDrag: false,
    squareDrag: false,
    edgeDwell: undefined as Timer | undefined,
    floatDwell: undefined as Timer | undefined,
    statusReset: undefined as Timer | undefined,
    burst: undefined as ReturnType<typeof setInterval> | undefined,
    pending: new Set<Timer>(),
    frames: new Set<number>(),
    stopWatching: [] as Array<() => void>,
  }).current;

  const later = (fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      s.pending.delete(timer);
      fn();
    }, ms);
    s.pending.add(timer);
  };

  const ops = useRef<ReturnType<typeof makeOps>>();
  function makeOps() {

    const cancelEdgeDwell = () => {
      if (s.edgeDwell !== undefined) clearTimeout(s.edgeDwell);
      s.edgeDwell = undefined;
    };
    const cancelFloatDwell = () => {
      if (s.floatDwell !== undefined) clearTimeout(s.floatDwell);
      s.floatDwell = undefined;
    };
    const stopBurst = () => {
      if (s.burst !== undefined) clearInterval(s.burst);
      s.burst = undefined;
    };
    const settled = () => Date.now() - s.settleAt >= SETTLE_MS;

    const placeTrigger = async (placeMode: MobrelMode = live().mode) => {
      if (live().antiTouch) {
        await invokeQuietly('hide_edge');
        return;
      }
      const { height } = getStoredMobrelSize();
      try {
        if (placeMode === 'float') {
          const { x, y } = getStoredFloatPosition();
          await invoke('position_edge', { height, mode: 'float', x, y });
        } else {
          await invoke('position_edge', { height, mode: placeMode, y: getStoredEdgeStripY() });
        }
      } catch {
        return;
      }
      later(() => void invokeQuietly('refresh_edge_drop_targets'), REFRESH_AFTER_PLACE_MS);
    };

    const openMobrel = () => {
      cancelEdgeDwell();
      if (live().antiTouch) return;
      const size = getStoredMobrelSize();
      void invokeQuietly('open_mobrel', { width: size.width, height: size.height, mode: live().mode });
    };

    const edgeOpenAllowed = () => !live().antiTouch && live().mode === 'edge' && !s.stripDrag && !s.buttonHeld && settled();
    const scheduleEdgeOpen = () => {
      if (!edgeOpenAllowed()) return;
      cancelEdgeDwell();
      s.edgeDwell = setTimeout(() => {
        s.edgeDwell = undefined;
        if (edgeOpenAllowed()) openMobrel();
      }, EDGE_DWELL_MS);
    };

    const floatOpenAllowed = (forced: boolean) =>
      !live().antiTouch && live().mode === 'float' && !s.squareDrag && (forced || (settled() && !s.buttonHeld));
    const scheduleFloatOpen = (delay: number, forced: boolean) => {
      if (!floatOpenAllowed(forced)) return;
      cancelFloatDwell();
      s.floatDwell = setTimeout(() => {
        s.floatDwell = undefined;
        if (forced || floatOpenAllowed(false)) openMobrel();
      }, delay);
    };

    const startBurst = () => {
      if (live().antiTouch) return;
      cancelFloatDwell();
      if (s.burst !== undefined) return;
      let opens = 1;
      openMobrel();
      s.burst = setInterval(() => {
        if (live().antiTouch) {
          stopBurst();
          return;
        }
        opens += 1;
        openMobrel();
        if (opens >= BURST_OPENS) stopBurst();
      }, BURST_INTERVAL_MS);
    };

    const applyAntiTouch = (on: boolean) => {
      dispatch({ type: 'antiTouch', on });
      writeText('mobrel_anti_touch_mode', String(on));
      if (on) {
        cancelEdgeDwell();
        cancelFloatDwell();
        stopBurst();
        void invokeQuietly('hide_edge');
      } else {
        later(() => void placeTrigger(), REPLACE_DELAY_MS);
      }
    };

    const applyMode = (next: MobrelMode) => {
      dispatch({ type: 'mode', mode: next });
      later(() => void placeTrigger(next), REPLACE_DELAY_MS);
    };

    const scheduleStatusReset = (ms: number) => {
      if (s.statusReset !== undefined) clearTimeout(s.statusReset);
      s.statusReset = setTimeout(() => {
        s.statusReset = undefined;
        dispatch({ type: 'statusReset' });
      }, ms);
    };

    const dragStatus = {
      started: (id: string) => dispatch({ type: 'dragStarted', id }),
      cancelled: (id: string) => dispatch({ type: 'dragCancelled', id }),
      committed: (id: string) => dispatch({ type: 'dragCommitted', id }),
      saved: (id: string) => {
        if (otherDrag(live(), id)) return;
        dispatch({ type: 'dragSaved', id });
        scheduleStatusReset(STATUS_RESET_MS.success);
      },
      failed: (id: string) => {
        if (otherDrag(live(), id)) return;
        dispatch({ type: 'dragFailed', id });
        scheduleStatusReset(STATUS_RESET_MS.error);
      },
    };

    const forwardDrop = async (data: DropData) => {
      const parsed = extractWebImageDrop(data);
      if (parsed && /^(?:https?:|data:image\/)/i.test(normalizeImageUrl(parsed.url))) {
        const file = firstImageFile(data);
        if (file && file.size > 0) {
          try {
            const dataUrl = await readFileAsDataUrl(file);
            await emitTo(MAIN, 'edge-web-image-dropped', {
              url: dataUrl,
              name: file.name || parsed.name,
              fallbackUrls: [parsed.url, ...parsed.fallbackUrls],
            }).catch(() => undefined);
            return;
          } catch {
            // the address is forwarded instead
          }
        }
        await emitTo(MAIN, 'edge-web-image-dropped', parsed).catch(() => undefined);
        return;
      }
      const paths = droppedPaths(data);
      if (paths.length > 0) await emitTo(MAIN, 'edge-files-dropped', paths).catch(() => undefined);
    };

    const onDrag = (event: DragEvent) => {
      event.stopPropagation();
      const transfer = event.dataTransfer;
      event.preventDefault();
      if (live().antiTouch) {
        if (transfer) transfer.dropEffect = 'none';
        return;
      }
      if (transfer) transfer.dropEffect = 'copy';
      const isDrop = event.type === 'drop';
      if (live().mode === 'float' && !isDrop) scheduleFloatOpen(FLOAT_DRAG_DWELL_MS, true);
      if (isDrop) {
        cancelFloatDwell();
        if (!transfer) {
          startBurst();
          return;
        }
        // The data object empties once the handler returns: read it now, send after.
        const snapshot: DropData = {
          types: Array.from(transfer.types ?? []),
          files: Array.from(transfer.files ?? []),
          getData: (() => {
            const cache = new Map<string, string>();
            for (const type of ['DownloadURL', 'text/html', 'text/uri-list', 'text/x-moz-url', 'text/plain']) {
              try {
                cache.set(type, transfer.getData(type) ?? '');
              } catch {
                cache.set(type, '');
              }
            }
            return (type: string) => cache.get(type) ?? '';
          })(),
        };
        void forwardDrop(snapshot).finally(startBurst);
        return;
      }
      if (live().mode === 'edge' && !isWebDrag(transfer)) startBurst();
    };

    // ---- moving the strip and the square ----

    const watch = (move: (e: PointerEvent | MouseEvent) => void, up: (e: PointerEvent | MouseEvent) => void, cancel: (e: PointerEvent) => void) => {
      const targets: Array<Window | Document> = [window, document];
      for (const t of targets) {
        t.addEventListener('pointermove', move as EventListener, true);
        t.addEventListener('mousemove', move as EventListener, true);
        t.addEventListener('pointerup', up as EventListener, true);
        t.addEventListener('mouseup', up as EventListener, true);
        t.addEventListener('pointercancel', cancel as EventListener, true);
      }
      const stop = () => {
        for (const t of targets) {
          t.removeEventListener('pointermove', move as EventListener, true);
          t.removeEventListener('mousemove', move as EventListener, true);
          t.removeEventListener('pointerup', up as EventListener, true);
          t.removeEventListener('mouseup', up as EventListener, true);
          t.removeEventListener('pointercancel', cancel as EventListener, true);
        }
      };
      s.stopWatching.push(stop);
      return () => {
        stop();
        s.stopWatching = s.stopWatching.filter((f) => f !== stop);
      };
    };

    const frame = (fn: () => void): number => {
      const id = requestAnimationFrame(() => {
        s.frames.delete(id);
        fn();
      });
      s.frames.add(id);
      return id;
    };
    const dropFrame = (id: number | undefined) => {
      if (id === undefined) return;
      cancelAnimationFrame(id);
      s.frames.delete(id);
    };

    const placeStrip = async (y: number) => {
      try {
        await invoke('position_edge', { height: getStoredMobrelSize().height, mode: 'edge', y });
      } catch {
        return;
      }
      later(() => void invokeQuietly('refresh_edge_drop_targets'), REFRESH_DURING_DRAG_MS);
    };

    const startStripDrag = (event: PointerEvent | MouseEvent, target: Element) => {
      if (event.button !== 0 || !isPlatformModifier(event) || live().antiTouch || live().mode !== 'edge') return;
      cancelEdgeDwell();
      event.preventDefault();
      if (s.stripDrag) return;
      s.stripDrag = true;
      const startY = event.screenY;
      const startTop = getStoredEdgeStripY();
      const area = screenArea();
      const bottom = area.top + area.height - EDGE_STRIP_HEIGHT;
      let current = startTop;
      let moved = false;
      let pendingFrame: number | undefined;
      let done = false;
      if ('pointerId' in event) {
        try {
          (target as HTMLElement).setPointerCapture?.(event.pointerId);
        } catch {
          // capture is a nicety
        }
      }
      const finish = () => {
        if (done) return;
        done = true;
        unwatch();
        dropFrame(pendingFrame);
        pendingFrame = undefined;
        storeEdgeStripY(current);
        s.stripDrag = false;
        void placeStrip(Math.round(current));
      };
      const move = (e: PointerEvent | MouseEvent) => {
        if ((e.buttons & 1) === 0) {
          finish();
          return;
        }
        const dy = e.screenY - startY;
        if (!moved && Math.abs(dy) < DRAG_THRESHOLD) return;
        moved = true;
        current = clamp(startTop + dy, area.top, Math.max(area.top, bottom));
        if (pendingFrame === undefined) {
          pendingFrame = frame(() => {
            pendingFrame = undefined;
            void placeStrip(current);
          });
        }
      };
      const unwatch = watch(move, finish, finish);
    };

    const startSquareDrag = (event: PointerEvent | MouseEvent, target: Element) => {
      if (event.button !== 0 || live().antiTouch || live().mode !== 'float') return;
      cancelFloatDwell();
      event.preventDefault();
      if (s.squareDrag) return;
      s.squareDrag = true;
      dispatch({ type: 'pressed', on: true });
      const sx = event.screenX;
      const sy = event.screenY;
      const start = getStoredFloatPosition();
      let position = { ...start };
      let moved = false;
      let pendingFrame: number | undefined;
      let done = false;
      if ('pointerId' in event) {
        try {
          (target as HTMLElement).setPointerCapture?.(event.pointerId);
        } catch {
          // see above
        }
      }
      const moveWindow = () => void getCurrentWindow().setPosition(Math.round(position.x), Math.round(position.y)).catch(() => undefined);
      const end = () => {
        done = true;
        unwatch();
        s.squareDrag = false;
        dispatch({ type: 'pressed', on: false });
      };
      const commit = () => {
        if (done) return;
        end();
        if (pendingFrame !== undefined) {
          dropFrame(pendingFrame);
          pendingFrame = undefined;
          moveWindow();
        }
        storeFloatPosition(position.x, position.y);
        const x = Math.round(position.x);
        const y = Math.round(position.y);
        invoke('position_edge', { height: FLOAT_SQUARE_SIZE, mode: 'float', x, y }).then(
          () => later(() => void invokeQuietly('refresh_edge_drop_targets'), REFRESH_AFTER_PLACE_MS),
          () => undefined,
        );
      };
      const up = () => {
        if (done) return;
        if (moved) commit();
        else {
          end();
          openMobrel();
        }
      };
      const move = (e: PointerEvent | MouseEvent) => {
        if ((e.buttons & 1) === 0) {
          up();
          return;
        }
        const dx = e.screenX - sx;
        const dy = e.screenY - sy;
        if (!moved && Math.hypot(dx, dy) < DRAG_THRESHOLD) return;
        moved = true;
        position = { x: start.x + dx, y: start.y + dy };
        if (pendingFrame === undefined) {
          pendingFrame = frame(() => {
            pendingFrame = undefined;
            moveWindow();
          });
        }
      };
      const unwatch = watch(move, up, commit);
    };

    return {
      cancelEdgeDwell,
      cancelFloatDwell,
      stopBurst,
      placeTrigger,
      openMobrel,
      scheduleEdgeOpen,
      scheduleFloatOpen,
      startBurst,
      applyAntiTouch,
      applyMode,
      dragStatus,
      onDrag,
      startStripDrag,
      startSquareDrag,
      setDarkTheme: (on: boolean) => dispatch({ type: 'theme', dark: on }),
    };
  }
  ops.current ??= makeOps();
  const o = ops.current;

  useEffect(() => {
    const off: Array<() => void> = [];
    off.push(subscribe(DRAG_EVENTS.started, (e) => o.dragStatus.started(dragIdOf(e.payload))));
    off.push(subscribe(DRAG_EVENTS.cancelled, (e) => o.dragStatus.cancelled(dragIdOf(e.payload))));
    off.push(subscribe(DRAG_EVENTS.committed, (e) => o.dragStatus.committed(dragIdOf(e.payload))));
    off.push(subscribe(DRAG_EVENTS.saved, (e) => o.dragStatus.saved(dragIdOf(e.payload))));
    off.push(subscribe(DRAG_EVENTS.failed, (e) => o.dragStatus.failed(dragIdOf(e.payload))));
    off.push(
      subscribe('edge-shown', () => {
        s.settleAt = Date.now();
        o.cancelEdgeDwell();
        o.cancelFloatDwell();
      }),
    );
    off.push(
      subscribe<unknown>('trigger-mode-changed', (e) => {
        const next: MobrelMode = e.payload === 'float' ? 'float' : 'edge';
        writeText('mobrel_trigger_mode', next);
        o.applyMode(next);
      }),
    );
    off.push(
      subscribe<unknown>('theme-changed', (e) => {
        const on = e.payload === 'dark';
        writeText('theme', on ? 'dark' : 'light');
        o.setDarkTheme(on);
      }),
    );
    off.push(subscribe<unknown>('anti-touch-changed', (e) => o.applyAntiTouch(e.payload === true || e.payload === 'true')));

    const down = (e: PointerEvent | MouseEvent) => {
      if (e.button === 0) s.buttonHeld = true;
    };
    const released = () => {
      s.buttonHeld = false;
    };
    const noMenu = (e: Event) => e.preventDefault();
    const noSecondary = (e: MouseEvent) => {
      if (e.button === 2) e.preventDefault();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Control' || e.key === 'Meta' || isPlatformModifier(e)) o.cancelEdgeDwell();
    };
    const onStorage = () => {
      o.setDarkTheme(readText('theme') === 'dark');
      o.applyAntiTouch(readText('mobrel_anti_touch_mode') === 'true');
      o.applyMode(getStoredTriggerMode());
    };
    const drag = (e: DragEvent) => o.onDrag(e);
    const listeners: Array<[string, EventListener, Window | Document]> = [
      ['pointerdown', down as EventListener, window],
      ['mousedown', down as EventListener, window],
      ['pointerup', released, window],
      ['mouseup', released, window],
      ['pointercancel', released, window],
      ['blur', released, window],
      ['contextmenu', noMenu, window],
      ['mousedown', noSecondary as EventListener, window],
      ['auxclick', noSecondary as EventListener, window],
      ['keydown', key as EventListener, window],
      ['dragenter', drag as EventListener, window],
      ['dragover', drag as EventListener, window],
      ['drop', drag as EventListener, window],
    ];
    for (const [name, fn, target] of listeners) target.addEventListener(name, fn, true);
    window.addEventListener('storage', onStorage);
    void o.placeTrigger(getStoredTriggerMode());
    return () => {
      off.forEach((f) => f());
      for (const [name, fn, target] of listeners) target.removeEventListener(name, fn, true);
      window.removeEventListener('storage', onStorage);
      o.cancelEdgeDwell();
      o.cancelFloatDwell();
      o.stopBurst();
      if (s.statusReset !== undefined) clearTimeout(s.statusReset);
      s.pending.forEach((t) => clearTimeout(t));
      s.pending.clear();
      s.frames.forEach((f) => cancelAnimationFrame(f));
      s.frames.clear();
      s.stopWatching.forEach((f) => f());
      s.stopWatching = [];
    };
  }, [o, s]);

  const onStripHover = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (live().antiTouch || s.stripDrag) return;
    if (isPlatformModifier(event) || (event.buttons & 3) !== 0) {
      o.cancelEdgeDwell();
      return;
    }
    if (live().mode === 'edge' && Math.abs(event.clientY - window.innerHeight / 2) <= HOVER_BAND) o.scheduleEdgeOpen();
  };

  const onSquareEnter = (event: ReactMouseEvent<HTMLDivElement>) => {
    if ((event.buttons & 1) !== 0) return;
    o.scheduleFloatOpen(FLOAT_DWELL_MS, false);
  };

  return { state, o, onStripHover, onSquareEnter };
}
