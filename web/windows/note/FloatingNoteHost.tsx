// The desktop note page: one library item as a floating note in a note window. It keeps its
// stored snapshot current and tells the main window about edits (as events and bridge keys).
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type WheelEvent as ReactWheelEvent,
} from 'react';

import { onFlushBeforeRestart } from '../../shared/flushRequest';
import { emitTo, invoke, invokeQuietly, useShellEvent } from '../../shared/bridge';
import {
  normalizePriority,
  parseScheduleText,
  relativeDayLabel,
  SCHEDULE_GRADES,
  scheduleText,
  startOfDay,
  type ScheduleGrade,
  type ScheduleItem,
} from '../../shared/calendar';
import { formatShortcutLabel, usePlatformCapabilities } from '../../shared/capabilities';
import { folderPathLabel, type FolderRecord } from '../../shared/folders';
import type { MobrelMode, MobrelSize } from '../../shared/geometry';
import { CloseIcon, FileIcon, NoteIcon, PinIcon, VideoIcon } from '../../shared/icons';
import {
  addOpenNoteLabel,
  forgetNote,
  NOTE_EVENTS,
  NOTE_STORAGE_KEYS,
  NOTE_THEMES,
  noteSizeMode,
  noteSnapshotKey,
  noteTagIds,
  readFoldersCache,
  readNoteSnapshot,
  readNoteView,
  storeNoteView,
  type NoteSizeMode,
  type NoteSnapshot,
} from '../../shared/notes';
import { resolveLoadableSource } from '../../shared/paths';
import { getCurrentWindow } from '../../shared/shell';
import { readJson, readText, writeJson } from '../../shared/storage';
import { noteLogs, noteTexts, noteWeekHeadings } from '../strings';
import {
  ANIMATION_SETTLE_MS,
  clampZoom,
  committedTitle,
  contextMenuPosition,
  DAY_PICKER,
  DEFAULT_ANIMATION_MS,
  dayPickerPosition,
  FORM_ANIMATION_MS,
  formSize,
  imageWheelSize,
  isScreenshotItem,
  mondayMonthGrid,
  newScheduleEntry,
  NOTE_MIN_SIZE,
  PEEK_CLOSE_MS,
  PEEK_OPEN_MS,
  readScheduleItems,
  SIZE_REPORT_MS,
  STRIP_HEIGHT,
  TEXT_SEND_MS,
  TEXT_WRITE_MS,
  textNoteColors,
  wheelZoom,
  type Rect,
} from './noteLogic';
import './note.css';

export interface FloatingNoteHostProps {
  getStoredMobrelSize: () => MobrelSize;
  getStoredTriggerMode: () => MobrelMode;
}

const MAIN_LABEL = 'main';

interface SourceMessage {
  itemId?: string;
  content?: string;
  name?: string;
  scheduleItems?: ScheduleItem[];
  updatedAt?: number;
  targetLabel?: string;
}

interface AssetSources {
  path?: string;
  url?: string;
  thumbnail?: string;
}

interface DayPickerState {
  /** Entry id, or null for the composer's day. */
  entryId: string | null;
  year: number;
  month: number;
  left: number;
  top: number;
}

function windowLabelOfPage(): string {
  try {
    return getCurrentWindow().label || 'note_1';
  } catch {
    return 'note_1';
  }
}

function initialSize(note: NoteSnapshot | undefined): { width: number; height: number; zoom: number } {
  const view = note ? readNoteView(String(note.itemId)) : {};
  const width = typeof note?.width === 'number' ? note.width : view.width;
  const height = typeof note?.height === 'number' ? note.height : view.height;
  return {
    width: Math.max(NOTE_MIN_SIZE, width ?? 360),
    height: Math.max(NOTE_MIN_SIZE, height ?? 360),
    zoom: clampZoom(note?.zoom ?? view.zoom ?? 1),
  };
}

function isDark(): boolean {
  return readText('theme') === 'dark';
}

export function FloatingNoteHost({ getStoredMobrelSize, getStoredTriggerMode }: FloatingNoteHostProps) {
  const label = useMemo(windowLabelOfPage, []);
  const capabilities = usePlatformCapabilities();
  const [note, setNoteState] = useState<NoteSnapshot | undefined>(() => readNoteSnapshot(label));
  const noteRef = useRef(note);
  const [start] = useState(() => initialSize(note));
  const [text, setText] = useState(() => String(note?.content ?? ''));
  const textRef = useRef(text);
  const [zoom, setZoom] = useState(start.zoom);
  const [form, setForm] = useState<NoteSizeMode>(() => noteSizeMode(start.width, start.height));
  const sizeRef = useRef({ width: start.width, height: start.height });
  const [title, setTitle] = useState(() => String(note?.name ?? ''));
  const [editing, setEditing] = useState(false);
  const [titleEditing, setTitleEditing] = useState(false);
  const [titleDraft, setTitleDraft] = useState('');
  const [colorPanel, setColorPanel] = useState(false);
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const [picker, setPicker] = useState<DayPickerState | null>(null);
  const [entryInput, setEntryInput] = useState('');
  const [entryPriority, setEntryPriority] = useState<ScheduleGrade>('B');
  const [entryDay, setEntryDay] = useState<number | null>(() => startOfDay());
  const [chosenTag, setChosenTag] = useState<string>(() => noteTagIds(note?.folderId, note?.tagIds)[0] ?? '');
  const [pinned, setPinned] = useState(() => Boolean(note?.topmost));
  const [folders, setFolders] = useState(readFoldersCache);
  const [asset, setAsset] = useState<AssetSources | null>(null);
  const [imageFailed, setImageFailed] = useState(false);
  const [hover, setHover] = useState(false);
  const [peek, setPeek] = useState(false);

  const timers = useRef<{ write?: number; send?: number; report?: number; peek?: number }>({});
  const animatingUntil = useRef(0);
  const dragging = useRef(false);

  const setNote = useCallback((next: NoteSnapshot | undefined) => {
    noteRef.current = next;
    setNoteState(next);
  }, []);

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
    const flush = () => flushText();
    window.addEventListener('pagehide', flush);
    window.addEventListener('beforeunload', flush);
    const stopFlush = onFlushBeforeRestart(flush);
    return () => {
      stopFlush();
      window.removeEventListener('pagehide', flush);
      window.removeEventListener('beforeunload', flush);
      flushText();
      window.clearTimeout(timers.current.report);
      window.clearTimeout(timers.current.peek);
    };
  }, [flushText]);

  // ---- resetting from a new snapshot ----

  const resetFrom = useCallback((next: NoteSnapshot | undefined) => {
    const size = initialSize(next);
    textRef.current = String(next?.content ?? '');
    setText(textRef.current);
    setZoom(size.zoom);
    sizeRef.current = { width: size.width, height: size.height };
    setForm(noteSizeMode(size.width, size.height));
    setTitle(String(next?.name ?? ''));
    setPinned(Boolean(next?.topmost));
    setChosenTag(noteTagIds(next?.folderId, next?.tagIds)[0] ?? '');
    setEditing(false);
    setTitleEditing(false);
    setColorPanel(false);
    setPicker(null);
    setEntryInput('');
    setImageFailed(false);
  }, []);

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
      setText(textRef.current);
      setTitle(String(next.name ?? ''));
      setPinned(Boolean(next.topmost));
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
    [label, store],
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
  }, [label, applySource, reread]);

  // ---- the image source ----

  const itemId = note?.itemId;
  const noteType = note?.type;
  useEffect(() => {
    setAsset(null);
    if (noteType !== 'image' || !itemId) return;
    let alive = true;
    invoke<AssetSources | null>('get_asset_by_id', { id: itemId }).then(
      (reply) => {
        if (alive && reply && typeof reply === 'object') setAsset(reply);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [itemId, noteType]);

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
  }, [store]);

  // ---- moving and resizing ----

  const beginMove = (event: ReactPointerEvent<HTMLElement>, fromHeader: boolean) => {
    if (event.button !== 0) return;
    const target = event.target as HTMLElement;
    if (!fromHeader && target.closest('input, textarea, button, select, [data-note-text], [data-no-drag]')) return;
    if (fromHeader && target.closest('input, textarea, button, select, [data-no-drag]')) return;
    let lastX = event.screenX;
    let lastY = event.screenY;
    let dx = 0;
    let dy = 0;
    let frame: number | undefined;
    dragging.current = true;
    const flush = () => {
      frame = undefined;
      if (dx === 0 && dy === 0) return;
      const args = { dx, dy };
      dx = 0;
      dy = 0;
      invoke('move_current_window_by', args).catch((error: unknown) => console.warn(noteLogs.moveFailed, error));
    };
    const move = (e: PointerEvent) => {
      if ((e.buttons & 1) === 0) {
        up();
        return;
      }
      dx += e.screenX - lastX;
      dy += e.screenY - lastY;
      lastX = e.screenX;
      lastY = e.screenY;
      if (frame === undefined) frame = requestAnimationFrame(flush);
    };
    const up = () => {
      window.removeEventListener('pointermove', move, true);
      window.removeEventListener('pointerup', up, true);
      window.removeEventListener('pointercancel', up, true);
      if (frame !== undefined) cancelAnimationFrame(frame);
      flush();
      dragging.current = false;
    };
    window.addEventListener('pointermove', move, true);
    window.addEventListener('pointerup', up, true);
    window.addEventListener('pointercancel', up, true);
  };

  const beginResize = (event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const strip = noteRef.current?.type === 'text' && form === 'medium';
    const startW = strip ? Math.max(NOTE_MIN_SIZE, sizeRef.current.width) : Math.max(220, sizeRef.current.width);
    const startH = strip ? STRIP_HEIGHT : Math.max(160, sizeRef.current.height);
    const x0 = event.screenX;
    const y0 = event.screenY;
    let pending: { width: number; height: number } | null = null;
    let last = { width: startW, height: startH };
    let frame: number | undefined;
    dragging.current = true;
    const flush = () => {
      frame = undefined;
      if (!pending) return;
      const args = pending;
      pending = null;
      invoke('resize_current_window', args).catch((error: unknown) => console.warn(noteLogs.resizeFailed, error));
    };
    const move = (e: PointerEvent) => {
      const width = Math.max(NOTE_MIN_SIZE, Math.round(startW + e.screenX - x0));
      const height = strip ? STRIP_HEIGHT : Math.max(NOTE_MIN_SIZE, Math.round(startH + e.screenY - y0));
      last = { width, height };
      pending = last;
      if (frame === undefined) frame = requestAnimationFrame(flush);
    };
    const up = () => {
      window.removeEventListener('pointermove', move, true);
      window.removeEventListener('pointerup', up, true);
      window.removeEventListener('pointercancel', up, true);
      if (frame !== undefined) cancelAnimationFrame(frame);
      flush();
      dragging.current = false;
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
    };
    window.addEventListener('pointermove', move, true);
    window.addEventListener('pointerup', up, true);
    window.addEventListener('pointercancel', up, true);
  };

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
  }, []);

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
  }, [colorPanel]);

  // ---- rendering ----

  const platform = capabilities?.platform;
  const contextMenu = menu && (
    <div className="q-note-menu" style={{ left: menu.left, top: menu.top }} data-no-drag="" role="menu">
      <button type="button" role="menuitem" onClick={openMobrel}>
        {noteTexts.openMobrel}
      </button>
      <button type="button" role="menuitem" onClick={close}>
        {noteTexts.closeWindow}
      </button>
    </div>
  );

  if (!note) {
    return (
      <div className="q-note q-note--empty" data-floating-note="empty" onContextMenu={onContextMenu}>
        <p>{noteTexts.emptyHint}</p>
        {contextMenu}
      </div>
    );
  }

  const screenshot = isScreenshotItem(String(note.itemId));
  const closeLabel = screenshot ? noteTexts.deleteSnip : noteTexts.close;
  const buttons = (
    <div className="q-note-buttons" data-shown={hover ? 'true' : 'false'} data-no-drag="">
      {note.type === 'text' && (
        <>
          <button type="button" title={noteTexts.changeColor} aria-label={noteTexts.changeColor} onClick={() => setColorPanel((v) => !v)}>
            <span className="q-note-swatch" style={{ background: textNoteColors(String(note.noteColor ?? ''), false).header }} />
          </button>
          <button type="button" title={note.noteMode === 'schedule' ? noteTexts.toText : noteTexts.toSchedule} aria-label={note.noteMode === 'schedule' ? noteTexts.toText : noteTexts.toSchedule} onClick={toggleMode}>
            {note.noteMode === 'schedule' ? '≡' : '☑'}
          </button>
        </>
      )}
      <button type="button" title={pinned ? noteTexts.unpin : noteTexts.pin} aria-label={pinned ? noteTexts.unpin : noteTexts.pin} aria-pressed={pinned} onClick={togglePin}>
        <PinIcon size={14} />
      </button>
      <button type="button" title={closeLabel} aria-label={closeLabel} onClick={close} data-note-close="">
        <CloseIcon size={14} />
      </button>
    </div>
  );

  const resizeHandle = <div className="q-note-resize" data-no-drag="" onPointerDown={beginResize} />;
  const rootHandlers = {
    onPointerEnter: () => setHover(true),
    onPointerLeave: () => {
      setHover(false);
      if (peek) schedulePeekEnd();
    },
    onContextMenu,
    onWheel,
  };

  if (note.type === 'image') {
    const source = resolveLoadableSource(
      [asset?.path, note.path, asset?.url, note.url, asset?.thumbnail, note.thumbnail].find((v) => typeof v === 'string' && v !== '') ?? '',
    );
    const dark = isDark();
    return (
      <div
        className={`q-note q-note--image${screenshot ? ' q-note--snip' : ''}${dark ? ' q-note--dark' : ''}`}
        data-floating-note="image"
        title={noteTexts.imageZoom}
        onPointerDown={(e) => beginMove(e, false)}
        {...rootHandlers}
      >
        {source && !imageFailed ? (
          <img src={source} alt={String(note.name ?? '')} draggable={false} onError={() => setImageFailed(true)} />
        ) : (
          <div className="q-note-unavailable">
            <p>{noteTexts.imageUnavailable}</p>
            <p>{noteTexts.imageMissing}</p>
          </div>
        )}
        {buttons}
        {resizeHandle}
        {contextMenu}
      </div>
    );
  }

  if (note.type !== 'text') {
    const dark = isDark();
    return (
      <div
        className={`q-note q-note--file${dark ? ' q-note--dark' : ''}`}
        data-floating-note="file"
        onPointerDown={(e) => beginMove(e, false)}
        onDoubleClick={() => void invokeQuietly('open_file', { path: note.path || note.url || '' })}
        {...rootHandlers}
      >
        <div className="q-note-file">
          {note.type === 'video' ? <VideoIcon size={28} /> : <FileIcon size={28} />}
          <p className="q-note-file__name">{String(note.name || noteTexts.fileNote)}</p>
          <p className="q-note-file__hint">{noteTexts.openSource}</p>
        </div>
        {buttons}
        {resizeHandle}
        {contextMenu}
      </div>
    );
  }

  // ---- text note ----

  const colors = textNoteColors(String(note.noteColor ?? ''), isDark());
  const style = {
    '--note-body': colors.body,
    '--note-header': colors.header,
    '--note-text': colors.text,
    '--note-icon': colors.icon,
    '--note-border': colors.border,
  } as CSSProperties;
  const textStyle: CSSProperties = { fontSize: 14 * zoom, lineHeight: 1.65 };
  const schedule = note.noteMode === 'schedule';
  const entries = readScheduleItems(note);
  const strip = form === 'medium' && !peek;
  const tagChoices: Array<[string, string]> = [
    ['', noteTexts.noTag],
    ...folders.map((f) => [f.id, folderPathLabel(folders as unknown as FolderRecord[], f.id) || f.name] as [string, string]),
  ];
  const zoomHint = formatShortcutLabel(noteTexts.altZoom(Math.round(zoom * 100)), platform);

  const onEditorKey = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Escape' || (event.key === 'Enter' && (event.ctrlKey || event.metaKey))) {
      event.preventDefault();
      (event.target as HTMLTextAreaElement).blur();
    }
  };

  return (
    <div
      className={`q-note q-note--text${strip ? ' q-note--strip' : ''}`}
      style={style}
      data-floating-note="text"
      data-note-form={strip ? 'medium' : 'large'}
      onPointerDown={(e) => beginMove(e, false)}
      {...rootHandlers}
    >
      <div
        className="q-note-header"
        onPointerDown={(e) => {
          e.stopPropagation();
          beginMove(e, true);
        }}
        onDoubleClick={(e) => {
          if ((e.target as HTMLElement).closest('[data-note-title], button, input')) return;
          switchForm(form === 'large' ? 'medium' : 'large', { durationMs: FORM_ANIMATION_MS });
        }}
      >
        <button
          type="button"
          className="q-note-icon"
          data-no-drag=""
          onClick={() => {
            if (form !== 'medium') return;
            setPeek(true);
            const size = formSize('large', note, sizeRef.current.width, true, window.innerWidth);
            void applySize(size.width, size.height, { durationMs: PEEK_OPEN_MS, temporary: true });
          }}
        >
          <NoteIcon size={14} />
        </button>
        {titleEditing ? (
          <input
            className="q-note-title-input"
            autoFocus
            value={titleDraft}
            onChange={(e) => setTitleDraft(e.target.value)}
            onBlur={commitTitle}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commitTitle();
              else if (e.key === 'Escape') setTitleEditing(false);
            }}
          />
        ) : (
          <span
            className="q-note-title"
            data-note-title=""
            onDoubleClick={() => {
              setTitleDraft(title);
              setTitleEditing(true);
            }}
          >
            {title || textRef.current.split('\n')[0] || noteTexts.defaultTitle}
          </span>
        )}
        {strip && !schedule && <span className="q-note-strip-text">{text}</span>}
        {buttons}
      </div>
      {colorPanel && (
        <div className="q-note-colors" ref={panelRef} data-no-drag="">
          {NOTE_THEMES.map((theme) => (
            <button
              key={theme.id}
              type="button"
              title={theme.label}
              aria-label={theme.label}
              style={{ background: theme.swatch }}
              onClick={() => {
                store({ noteColor: theme.id });
                setColorPanel(false);
              }}
            />
          ))}
        </div>
      )}
      {!strip && (
        <div className="q-note-body" title={zoomHint}>
          {schedule ? (
            <div className="q-note-schedule" data-no-drag="">
              {entries.length === 0 && <p className="q-note-schedule__empty">{noteTexts.noSchedule}</p>}
              {entries.map((entry) => (
                <div key={entry.id} className="q-note-entry" data-schedule-entry={entry.id} data-done={entry.done ? 'true' : 'false'}>
                  <input type="checkbox" checked={entry.done} onChange={() => patchEntry(entry.id, { done: !entry.done })} />
                  <select
                    className={`q-note-priority q-note-priority--${entry.priority}`}
                    value={entry.priority}
                    onChange={(e) => patchEntry(entry.id, { priority: normalizePriority(e.target.value) })}
                  >
                    {SCHEDULE_GRADES.map((g) => (
                      <option key={g} value={g}>
                        {g}
                      </option>
                    ))}
                  </select>
                  <span className="q-note-entry__text" style={textStyle}>
                    {entry.text}
                  </span>
                  <button type="button" className="q-note-entry__day" onClick={(e) => openPicker(entry.id, e.currentTarget, entry.startAt)}>
                    {relativeDayLabel(entry.startAt)}
                  </button>
                  <select value={entry.tagIds[0] ?? ''} onChange={(e) => patchEntry(entry.id, { tagIds: e.target.value ? [e.target.value] : [] })}>
                    {tagChoices.map(([id, text]) => (
                      <option key={id} value={id}>
                        {text}
                      </option>
                    ))}
                  </select>
                  <button type="button" title={noteTexts.deleteSchedule} aria-label={noteTexts.deleteSchedule} onClick={() => removeEntry(entry.id)}>
                    <CloseIcon size={12} />
                  </button>
                </div>
              ))}
              <div className="q-note-composer">
                <input
                  value={entryInput}
                  placeholder={noteTexts.addSchedule}
                  onChange={(e) => setEntryInput(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') addEntry();
                  }}
                />
                <select value={entryPriority} onChange={(e) => setEntryPriority(normalizePriority(e.target.value))}>
                  {SCHEDULE_GRADES.map((g) => (
                    <option key={g} value={g}>
                      {g}
                    </option>
                  ))}
                </select>
                <button type="button" onClick={(e) => openPicker(null, e.currentTarget, entryDay)}>
                  {relativeDayLabel(entryDay ?? undefined)}
                </button>
                <select value={chosenTag} onChange={(e) => setChosenTag(e.target.value)}>
                  {tagChoices.map(([id, text]) => (
                    <option key={id} value={id}>
                      {text}
                    </option>
                  ))}
                </select>
                <button type="button" onClick={addEntry}>
                  {noteTexts.add}
                </button>
              </div>
            </div>
          ) : editing ? (
            <textarea
              className="q-note-editor"
              autoFocus
              style={textStyle}
              value={text}
              placeholder={noteTexts.placeholder}
              onChange={(e) => onType(e.target.value)}
              onBlur={endEdit}
              onKeyDown={onEditorKey}
              data-note-text=""
            />
          ) : (
            <div className="q-note-display" style={textStyle} data-note-text="" onClick={() => setEditing(true)}>
              {text ? text : <span className="q-note-display__empty">{noteTexts.emptyDisplay}</span>}
            </div>
          )}
        </div>
      )}
      {picker && (
        <DayPicker
          state={picker}
          canClear={picker.entryId !== null}
          onMonth={(delta) => setPicker((p) => (p ? { ...p, ...shiftMonth(p.year, p.month, delta) } : p))}
          onPick={pickDay}
          onClose={() => setPicker(null)}
        />
      )}
      {resizeHandle}
      {contextMenu}
    </div>
  );
}

function shiftMonth(year: number, month: number, delta: number): { year: number; month: number } {
  const d = new Date(year, month + delta, 1);
  return { year: d.getFullYear(), month: d.getMonth() };
}

function DayPicker({
  state,
  canClear,
  onMonth,
  onPick,
  onClose,
}: {
  state: DayPickerState;
  canClear: boolean;
  onMonth: (delta: number) => void;
  onPick: (day: number | null) => void;
  onClose: () => void;
}) {
  const days = mondayMonthGrid(state.year, state.month);
  const today = startOfDay();
  return (
    <div
      className="q-note-daypicker"
      data-no-drag=""
      style={{ left: state.left, top: state.top, width: DAY_PICKER.width, height: DAY_PICKER.height }}
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
      }}
    >
      <div className="q-note-daypicker__head">
        <button type="button" aria-label={noteTexts.prevMonth} onClick={() => onMonth(-1)}>
          ‹
        </button>
        <span>{noteTexts.monthTitle(state.year, state.month + 1)}</span>
        <button type="button" aria-label={noteTexts.nextMonth} onClick={() => onMonth(1)}>
          ›
        </button>
      </div>
      <div className="q-note-daypicker__grid">
        {noteWeekHeadings.map((h) => (
          <span key={h} className="q-note-daypicker__heading">
            {h}
          </span>
        ))}
        {days.map((day) => {
          const d = new Date(day);
          return (
            <button
              key={day}
              type="button"
              data-day={day}
              data-outside={d.getMonth() !== state.month ? 'true' : 'false'}
              data-today={day === today ? 'true' : 'false'}
              onClick={() => onPick(day)}
            >
              {d.getDate()}
            </button>
          );
        })}
      </div>
      <div className="q-note-daypicker__foot">
        <button type="button" onClick={() => onPick(today)}>
          {noteTexts.today}
        </button>
        {canClear && (
          <button type="button" onClick={() => onPick(null)}>
            {noteTexts.clearDay}
          </button>
        )}
      </div>
    </div>
  );
}
