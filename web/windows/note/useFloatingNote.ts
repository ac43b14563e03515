// The desktop note page's effect hook: everything that talks to the host and the storage (the
// stored snapshot, the main window's bridge keys and events, the window's size and moves) and
// the timers between renders. The state is noteState's reducer.
import { onFlushBeforeRestart } from '../../shared/flushRequest';
import {
  useCallback,
  useReducer,
  useEffect,
  useMemo,
  useRef,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type WheelEvent as ReactWheelEvent,
} from 'react';

import { emitTo, invoke, invokeQuietly, useShellEvent } from '../../shared/bridge';
import { parseScheduleText, scheduleText, startOfDay, type ScheduleItem } from '../../shared/calendar';
import { usePlatformCapabilities } from '../../shared/capabilities';
import type { MobrelMode, MobrelSize } from '../../shared/geometry';
import {
  addOpenNoteLabel,
  forgetNote,
  NOTE_EVENTS,
  NOTE_STORAGE_KEYS,
  noteSizeMode,
  noteSnapshotKey,
  noteTagIds,
  readFoldersCache,
  readNoteSnapshot,
  storeNoteView,
  type NoteSizeMode,
  type NoteSnapshot,
} from '../../shared/notes';
import { getCurrentWindow } from '../../shared/shell';
import { readJson, readText, writeJson } from '../../shared/storage';
import { noteLogs, noteTexts } from '../strings';
import {
  ANIMATION_SETTLE_MS,
  committedTitle,
  contextMenuPosition,
  DEFAULT_ANIMATION_MS,
  dayPickerPosition,
  formSize,
  imageWheelSize,
  isScreenshotItem,
  newScheduleEntry,
  NOTE_MIN_SIZE,
  PEEK_CLOSE_MS,
  readScheduleItems,
  SIZE_REPORT_MS,
  STRIP_HEIGHT,
  TEXT_SEND_MS,
  TEXT_WRITE_MS,
  wheelZoom,
  type Rect,
} from './noteLogic';
import { beginNoteMove, beginNoteResize } from './noteGestures';
import {
  initialNoteView,
  initialSize,
  makeSetters,
  noteReducer,
  windowLabelOfPage,
  type AssetSources,
  type NoteAction,
  type NoteSize,
  type NoteView,
  type SourceMessage,
} from './noteState';

export interface FloatingNoteHostProps {
  getStoredMobrelSize: () => MobrelSize;
  getStoredTriggerMode: () => MobrelMode;
}

export const MAIN_LABEL = 'main';

export function useFloatingNote({ getStoredMobrelSize, getStoredTriggerMode }: FloatingNoteHostProps) {
  const label = useMemo(windowLabelOfPage, []);
  const capabilities = usePlatformCapabilities();
  const init = useRef<{ view: NoteView; size: NoteSize } | null>(null);
  if (!init.current) {
    const first = readNoteSnapshot(label);
    const size = initialSize(first);
    init.current = { view: initialNoteView(first, size, readFoldersCache()), size };
  }
  const start = init.current.size;
  // The reducer's latest state, applied at once so that handlers between renders see it.
  const latest = useRef(init.current.view);
  const [view, render] = useReducer((_: NoteView, next: NoteView) => next, init.current.view);
  const dispatch = useCallback((action: NoteAction) => {
    const next = noteReducer(latest.current, action);
    if (next === latest.current) return;
    latest.current = next;
    render(next);
  }, []);
  const setters = useRef<ReturnType<typeof makeSetters> | null>(null);
  setters.current ??= makeSetters(dispatch);
  const {
    setNoteState, setText, setZoom, setForm, setTitle, setEditing, setTitleEditing, setTitleDraft,
    setColorPanel, setMenu, setPicker, setEntryInput, setEntryPriority, setEntryDay, setChosenTag,
    setPinned, setFolders, setAsset, setImageFailed, setHover, setPeek,
  } = setters.current;
  const {
    note, text, zoom, form, title, editing, titleEditing, titleDraft, colorPanel, menu, picker,
    entryInput, entryPriority, entryDay, chosenTag, pinned, folders, asset, imageFailed, hover,
    peek,
  } = view;
  const noteRef = useRef(note);
  const textRef = useRef(text);
  const sizeRef = useRef({ width: start.width, height: start.height });

  const timers = useRef<{ write?: number; send?: number; report?: number; peek?: number }>({});
  const animatingUntil = useRef(0);
  const dragging = useRef(false);

  const setNote = useCallback((next: NoteSnapshot | undefined) => {
    noteRef.current = next;
    setNoteState(next);
  }, [setNoteState]);

  // ---- persistence ----

  const store = useCallback(
    (patch: Partial<NoteSnapshot>): NoteSnapshot | undefined => {
      const current = noteRef.current;
      if (!current) return undefined;
      const next: NoteSnapshot = { ...current, ...patch, updatedAt: Date.now() };
      writeJson(noteSnapshotKey(label), next);
      setNote(next);
      return next;
    },
    [label, setNote],
  );

  const sendText = useCallback(
    (snapshot: NoteSnapshot | undefined) => {
      if (!snapshot) return;
      const schedule = snapshot.noteMode === 'schedule';
      const payload: Record<string, unknown> = {
        itemId: snapshot.itemId,
        content: String(snapshot.content ?? ''),
        noteMode: schedule ? 'schedule' : 'text',
        sourceLabel: label,
        updatedAt: Date.now(),
      };
      if (schedule) payload.scheduleItems = readScheduleItems(snapshot);
      writeJson(NOTE_STORAGE_KEYS.textBridge, payload);
      emitTo(MAIN_LABEL, NOTE_EVENTS.textUpdated, payload).catch(() => undefined);
    },
    [label],
  );

  const clearTextTimers = () => {
    window.clearTimeout(timers.current.write);
    window.clearTimeout(timers.current.send);
    timers.current.write = undefined;
    timers.current.send = undefined;
  };

  /** Writes and sends a pending text edit at once. */
  const flushText = useCallback(() => {
    const pending = timers.current.write !== undefined || timers.current.send !== undefined;
    clearTextTimers();
    if (!pending) return;
    const snapshot = store({ content: textRef.current });
    sendText(snapshot);
  }, [store, sendText]);

  const onType = (value: string) => {
    textRef.current = value;
    setText(value);
    if (noteRef.current) noteRef.current = { ...noteRef.current, content: value };
    window.clearTimeout(timers.current.write);
    window.clearTimeout(timers.current.send);
    timers.current.write = window.setTimeout(() => {
      timers.current.write = undefined;
      store({ content: textRef.current });
    }, TEXT_WRITE_MS);
    timers.current.send = window.setTimeout(() => {
      timers.current.send = undefined;
      sendText(noteRef.current);
    }, TEXT_SEND_MS);
  };

  const endEdit = () => {
    setEditing(false);
    const pending = timers.current.write !== undefined || timers.current.send !== undefined;
    clearTextTimers();
    if (pending) sendText(store({ content: textRef.current }));
    if (peek) schedulePeekEnd();
  };

  useEffect(() => {
    const pending = timers.current;
    const flush = () => flushText();
    window.addEventListener('pagehide', flush);
    window.addEventListener('beforeunload', flush);
    const stopFlush = onFlushBeforeRestart(flush);
    return () => {
      stopFlush();
      window.removeEventListener('pagehide', flush);
      window.removeEventListener('beforeunload', flush);
      flushText();
      window.clearTimeout(pending.report);
      window.clearTimeout(pending.peek);
    };
  }, [flushText]);

  // ---- resetting from a new snapshot ----

  const resetFrom = useCallback(
    (next: NoteSnapshot | undefined) => {
      const size = initialSize(next);
      textRef.current = String(next?.content ?? '');
      sizeRef.current = { width: size.width, height: size.height };
      dispatch({ type: 'reset', note: next, size });
    },
    [dispatch],
  );

  const reread = useCallback(() => {
    const next = readNoteSnapshot(label);
    const previous = noteRef.current;
    setNote(next);
    if (next?.id !== previous?.id) resetFrom(next);
  }, [label, setNote, resetFrom]);

  useShellEvent<(NoteSnapshot & { targetLabel?: string }) | null>('floating-note-updated', (payload) => {
    if (!payload || (payload.targetLabel && payload.targetLabel !== label)) return;
    if (!payload.itemId) {
      reread();
      return;
    }
    const { targetLabel: _target, ...snapshot } = payload;
    const previous = noteRef.current;
    const next = snapshot as NoteSnapshot;
    writeJson(noteSnapshotKey(label), next);
    addOpenNoteLabel(label);
    clearTextTimers();
    setNote(next);
    if (previous?.itemId !== next.itemId) setZoom(1);
    if (previous?.id !== next.id) resetFrom(next);
    else {
      textRef.current = String(next.content ?? '');
      dispatch({ type: 'synced', note: next });
    }
  });

  const applySource = useCallback(
    (message: SourceMessage | null | undefined) => {
      const current = noteRef.current;
      if (!message || !current || current.type !== 'text' || message.itemId !== current.itemId) return;
      if (message.targetLabel && message.targetLabel !== label) return;
      const patch: Partial<NoteSnapshot> = {};
      if (typeof message.content === 'string') {
        patch.content = message.content;
        if (current.noteMode === 'schedule') {
          patch.scheduleItems = Array.isArray(message.scheduleItems)
            ? message.scheduleItems
            : parseScheduleText(message.content, readScheduleItems(current), {
                tagIds: noteTagIds(current.folderId, current.tagIds),
                defaultPriority: 'B',
                sourceItemId: String(current.itemId),
              });
        }
        textRef.current = message.content;
        setText(message.content);
        clearTextTimers();
      } else if (Array.isArray(message.scheduleItems) && current.noteMode === 'schedule') {
        patch.scheduleItems = message.scheduleItems;
        patch.content = scheduleText(message.scheduleItems);
      }
      if (typeof message.name === 'string') {
        patch.name = message.name;
        setTitle(message.name);
      }
      store(patch);
    },
    [label, store, setText, setTitle],
  );

  useShellEvent<SourceMessage>('floating-note-source-updated', (payload) => applySource(payload));

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === NOTE_STORAGE_KEYS.sourceBridge) applySource(readJson(NOTE_STORAGE_KEYS.sourceBridge) as SourceMessage);
      else if (event.key === noteSnapshotKey(label)) reread();
      else if (event.key === NOTE_STORAGE_KEYS.foldersCache) setFolders(readFoldersCache());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [label, applySource, reread, setFolders]);

  // ---- the image source ----

  const itemId = note?.itemId;
  const noteType = note?.type;
  useEffect(() => {
    setAsset(null);
    if (noteType !== 'image' || !itemId) return;
    let alive = true;
    (invoke('get_asset_by_id', { id: itemId }) as Promise<AssetSources | null>).then(
      (reply) => {
        if (alive && reply && typeof reply === 'object') setAsset(reply);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [itemId, noteType, setAsset]);

  // ---- window size ----

  const applySize = useCallback(
    async (width: number, height: number, options: { durationMs?: number; temporary?: boolean } = {}) => {
      const current = noteRef.current;
      const duration = options.durationMs ?? DEFAULT_ANIMATION_MS;
      animatingUntil.current = Date.now() + duration + ANIMATION_SETTLE_MS;
      sizeRef.current = { width, height };
      if (!options.temporary && current) {
        const patch: Partial<NoteSnapshot> = { width, height };
        if (height <= 96) patch.mediumWidth = width;
        store(patch);
        storeNoteView(String(current.itemId), patch);
      }
      await invokeQuietly('cancel_current_window_resize_animation');
      try {
        await invoke('animate_current_window_resize', { width, height, durationMs: duration });
      } catch (error) {
        console.warn(noteLogs.animateFailed, error);
        await invokeQuietly('resize_current_window', { width, height });
      }
    },
    [store],
  );

  const switchForm = (next: NoteSizeMode, options: { durationMs?: number; temporary?: boolean } = {}) => {
    const currentlyStrip = form === 'medium';
    const size = formSize(next, noteRef.current, sizeRef.current.width, currentlyStrip, window.innerWidth);
    setForm(next);
    void applySize(size.width, size.height, options);
  };

  const schedulePeekEnd = () => {
    window.clearTimeout(timers.current.peek);
    timers.current.peek = window.setTimeout(() => {
      setPeek(false);
      const current = noteRef.current;
      const width = Math.max(NOTE_MIN_SIZE, Number(current?.mediumWidth ?? current?.width ?? 360));
      setForm('medium');
      void applySize(width, STRIP_HEIGHT, { durationMs: PEEK_CLOSE_MS, temporary: true });
    }, 0);
  };

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    getCurrentWindow()
      .onResized(({ payload }) => {
        if (dragging.current || Date.now() < animatingUntil.current) return;
        window.clearTimeout(timers.current.report);
        timers.current.report = window.setTimeout(() => {
          if (dragging.current || Date.now() < animatingUntil.current) return;
          const ratio = window.devicePixelRatio || 1;
          const width = Math.max(NOTE_MIN_SIZE, Math.round(payload.width / ratio));
          const height = Math.max(NOTE_MIN_SIZE, Math.round(payload.height / ratio));
          const current = noteRef.current;
          if (!current) return;
          sizeRef.current = { width, height };
          const patch: Partial<NoteSnapshot> = { width, height };
          if (current.type === 'text') {
            const mode = noteSizeMode(width, height);
            setForm(mode);
            if (mode === 'medium') patch.mediumWidth = width;
          }
          store(patch);
          storeNoteView(String(current.itemId), patch);
        }, SIZE_REPORT_MS);
      })
      .then(
        (fn) => (gone ? fn() : (unlisten = fn)),
        () => undefined,
      );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [store, setForm]);

  // ---- moving and resizing ----

  const beginMove = (event: ReactPointerEvent<HTMLElement>, fromHeader: boolean) => beginNoteMove(event, fromHeader, dragging);

  const beginResize = (event: ReactPointerEvent<HTMLElement>) =>
    beginNoteResize(event, noteRef.current?.type === 'text' && form === 'medium', sizeRef, dragging, (last) => {
      const current = noteRef.current;
      if (!current) return;
      sizeRef.current = last;
      const patch: Partial<NoteSnapshot> = { ...last };
      if (current.type === 'text') {
        const mode = noteSizeMode(last.width, last.height);
        setForm(mode);
        if (mode === 'medium') patch.mediumWidth = last.width;
      }
      store(patch);
      storeNoteView(String(current.itemId), patch);
    });

  const onWheel = (event: ReactWheelEvent<HTMLElement>) => {
    const current = noteRef.current;
    if (!current || event.deltaY === 0) return;
    if (current.type === 'image') {
      const next = imageWheelSize(sizeRef.current.width, sizeRef.current.height, event.deltaY);
      sizeRef.current = next;
      setZoom(1);
      store({ ...next, zoom: 1 });
      storeNoteView(String(current.itemId), { ...next, zoom: 1 });
      invoke('resize_current_window', next).catch((error: unknown) => console.warn(noteLogs.resizeFailed, error));
      return;
    }
    if (current.type === 'text' && event.altKey) {
      event.preventDefault();
      const next = wheelZoom(zoom, event.deltaY);
      setZoom(next);
      store({ zoom: next });
      storeNoteView(String(current.itemId), { zoom: next });
    }
  };

  // ---- closing ----

  const hideWindow = async () => {
    try {
      await invoke('hide_note_window', { label });
    } catch (error) {
      console.warn(noteLogs.hideFallback, error);
      await getCurrentWindow().hide().catch(() => undefined);
    }
  };

  const close = () => {
    flushText();
    setMenu(null);
    const current = noteRef.current;
    if (current && isScreenshotItem(String(current.itemId))) {
      const payload = { itemId: current.itemId, label, updatedAt: Date.now() };
      writeJson(NOTE_STORAGE_KEYS.destroyBridge, payload);
      emitTo(MAIN_LABEL, NOTE_EVENTS.destroyed, payload).catch(() => undefined);
      forgetNote(label);
      setNote(undefined);
    }
    void hideWindow();
  };

  const togglePin = () => {
    const next = !pinned;
    setPinned(next);
    store({ topmost: next });
    void invokeQuietly('set_topmost', { topmost: next });
  };

  const openMobrel = () => {
    setMenu(null);
    if (readText('mobrel_anti_touch_mode') === 'true') return;
    const size = getStoredMobrelSize();
    void invokeQuietly('open_mobrel', { width: size.width, height: size.height, mode: getStoredTriggerMode() });
  };

  useEffect(() => {
    const blur = () => setMenu(null);
    window.addEventListener('blur', blur);
    return () => window.removeEventListener('blur', blur);
  }, [setMenu]);

  const onContextMenu = (event: ReactMouseEvent) => {
    event.preventDefault();
    setMenu(contextMenuPosition(event.clientX, event.clientY, { width: window.innerWidth, height: window.innerHeight }));
  };

  // ---- title ----

  const commitTitle = () => {
    if (!titleEditing) return;
    setTitleEditing(false);
    const current = noteRef.current;
    if (!current) return;
    const name = committedTitle(titleDraft, title, textRef.current, noteTexts.defaultTitle);
    setTitle(name);
    store({ name });
    const payload = { itemId: current.itemId, name, sourceLabel: label, updatedAt: Date.now() };
    writeJson(NOTE_STORAGE_KEYS.titleBridge, payload);
    emitTo(MAIN_LABEL, NOTE_EVENTS.titleUpdated, payload).catch(() => undefined);
  };

  // ---- schedule ----

  const noteTags = () => noteTagIds(noteRef.current?.folderId, noteRef.current?.tagIds);

  const saveEntries = (items: ScheduleItem[], mode: 'schedule' | 'text' = 'schedule') => {
    const content = scheduleText(items);
    textRef.current = content;
    setText(content);
    clearTextTimers();
    sendText(store({ scheduleItems: items, content, noteMode: mode }));
  };

  const toggleMode = () => {
    const current = noteRef.current;
    if (!current) return;
    flushText();
    if (current.noteMode === 'schedule') {
      const content = scheduleText(readScheduleItems(current));
      textRef.current = content;
      setText(content);
      sendText(store({ noteMode: 'text', content }));
      return;
    }
    const items = parseScheduleText(textRef.current, [], {
      tagIds: chosenTag ? [chosenTag] : noteTags(),
      defaultPriority: 'B',
      sourceItemId: String(current.itemId),
    });
    saveEntries(items);
  };

  const addEntry = () => {
    const value = entryInput.trim();
    const current = noteRef.current;
    if (!value || !current) return;
    const entry = newScheduleEntry(value, {
      priority: entryPriority,
      day: entryDay,
      tagIds: chosenTag ? [chosenTag] : noteTags(),
      sourceItemId: String(current.itemId),
    });
    saveEntries([...readScheduleItems(current), entry]);
    setEntryInput('');
  };

  const patchEntry = (id: string, patch: Partial<ScheduleItem>) => {
    const current = noteRef.current;
    if (!current) return;
    const now = Date.now();
    saveEntries(readScheduleItems(current).map((e) => (e.id === id ? { ...e, ...patch, updatedAt: now } : e)));
  };

  const removeEntry = (id: string) => {
    const current = noteRef.current;
    if (!current) return;
    saveEntries(readScheduleItems(current).filter((e) => e.id !== id));
  };

  const openPicker = (entryId: string | null, anchor: HTMLElement | null, day: number | null | undefined) => {
    const rect: Rect | null = anchor
      ? (({ left, top, width, height }) => ({ left, top, width, height }))(anchor.getBoundingClientRect())
      : null;
    const pos = dayPickerPosition(rect, { width: window.innerWidth, height: window.innerHeight });
    const shown = new Date(typeof day === 'number' ? day : Date.now());
    setPicker({ entryId, year: shown.getFullYear(), month: shown.getMonth(), ...pos });
  };

  const pickDay = (day: number | null) => {
    if (!picker) return;
    if (picker.entryId === null) setEntryDay(day);
    else if (day === null) patchEntry(picker.entryId, { startAt: undefined });
    else patchEntry(picker.entryId, { startAt: startOfDay(day), allDay: true });
    setPicker(null);
  };

  // ---- colour panel: a click outside closes it ----

  const panelRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!colorPanel) return;
    const down = (event: PointerEvent) => {
      if (!panelRef.current?.contains(event.target as Node)) setColorPanel(false);
    };
    window.addEventListener('pointerdown', down, true);
    return () => window.removeEventListener('pointerdown', down, true);
  }, [colorPanel, setColorPanel]);

  return { label, capabilities, textRef, sizeRef, store, onType, endEdit, itemId, applySize, switchForm, schedulePeekEnd, beginMove, beginResize, onWheel, close, togglePin, openMobrel, onContextMenu, commitTitle, toggleMode, addEntry, patchEntry, removeEntry, openPicker, pickDay, panelRef, setEditing, setTitleEditing, setTitleDraft, setColorPanel, setPicker, setEntryInput, setEntryPriority, setChosenTag, setImageFailed, setHover, setPeek, note, text, zoom, form, title, editing, titleEditing, titleDraft, colorPanel, menu, picker, entryInput, entryPriority, entryDay, chosenTag, pinned, folders, asset, imageFailed, hover, peek };
}
