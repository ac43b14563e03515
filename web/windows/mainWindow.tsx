// The windows area inside the main window: the notes manager with its lists and message
// handling, the calendar tab, the snip flow, and the actions the shortcuts start.
import { useContext, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';

import { useShellEvent } from '../shared/bridge';
import { NOTE_EVENTS, NOTE_STORAGE_KEYS, type NoteSourceItem } from '../shared/notes';
import { readJson } from '../shared/storage';
import type { LibraryModel } from '../library/LibraryModel';
import type { LibraryItem } from '../library/types';
import { libraryModel, provideLibraryExtensions, useLibraryModel } from '../library/libraryLink';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import { setPanels } from '../shell/panels';
import { mobrelActions, mobrelRetract, provideMobrelActions } from '../shell/retract/controls';
import { ScheduleCalendar } from './calendar/ScheduleCalendar';
import { calendarEntries, notificationFilter, NOTIFY_INTERVAL_MS, runDailyNotification } from './calendar/scheduleCalendar';
import { usePreferences } from '../shell/settings/settingsState';
import { NotesPage } from './notes/NotesPage';
import { NotesManager, type DestroyMessage, type NotesLibrary, type TextMessage } from './notes/notesManager';
import { SnipFlow, type SnipCapturedPayload, type SnipHost, type SnipLibrary } from './snip/snipFlow';
import { SNIP_EVENTS } from './snip/strings';

/** The notes manager's view of the library view's model. */
export function notesLibraryOf(model: LibraryModel): NotesLibrary {
  return {
    findItem: (id) => model.store.assets.find((item) => item.id === id),
    putFirst: (item) => void model.store.prependAssetsAndPersist([item]).catch(() => undefined),
    removeItem: (id) => model.setAssets((held) => held.filter((item) => item.id !== id)),
    updateItem: (id, update) => model.updateItem(id, update),
    recordUndo: (label) => model.recordUndo(label),
    currentFolderId: () => {
      const folder = model.getState().activeFolder;
      return folder === 'all' ? null : folder;
    },
    showNotesList: () => model.setView({ activeTab: 'notes' }),
  };
}

function currentLibrary(): NotesLibrary | null {
  const model = libraryModel();
  return model ? notesLibraryOf(model) : null;
}

let sharedManager: NotesManager | null = null;

/** The main window's one notes manager. */
export function notesManager(): NotesManager {
  sharedManager ??= new NotesManager({ library: currentLibrary });
  return sharedManager;
}

function itemText(model: LibraryModel | null, itemId: string): string | null {
  const item = model?.store.assets.find((i) => i.id === itemId);
  if (!item) return null;
  return String(item.remark || item.content || item.name || '');
}

function CalendarTab({ manager, model }: { manager: NotesManager; model: LibraryModel | null }) {
  const state = useSyncExternalStore(
    model?.subscribe ?? (() => () => undefined),
    model?.getState ?? (() => null),
    model?.getState ?? (() => null),
  );
  const library = useMemo(() => (model ? notesLibraryOf(model) : null), [model]);
  return <ScheduleCalendar manager={manager} library={library} folders={state?.folders ?? []} />;
}

function snipHostOf(frame: MobrelFrame): SnipHost {
  return {
    panelState: () => frame.slideState,
    isOpen: () => frame.open,
    isPinned: () => frame.flags.current.pinned,
    isCanvasMode: () => frame.canvasMode,
    isAntiTouch: () => frame.snapshot.current.isAntiTouchMode,
    antiTouchLockdown: (withNotice) => void mobrelRetract.lockClose(withNotice),
    markOpen: (pinned) => {
      frame.openMobrel();
      if (pinned) frame.setPinned(true);
    },
    markClosed: () => frame.closeMobrel(),
    setPanelState: (state) => frame.setSlideState(state),
    setSnipActive: (active) => frame.setSnipPhase(active ? 'selecting' : 'idle'),
    clearSelection: () => setPanels({ multiSelect: false }),
  };
}

function snipLibraryOf(model: LibraryModel): SnipLibrary {
  const notes = notesLibraryOf(model);
  return {
    showImages: () => model.setView({ activeTab: 'image' }),
    recordUndo: notes.recordUndo,
    putFirst: notes.putFirst,
    currentFolderId: notes.currentFolderId,
  };
}

/** Mounted once in the main window. */
export function MainWindowWindows() {
  const manager = notesManager();
  const model = useLibraryModel();
  const frame = useContext(FrameContext);
  const frameRef = useRef(frame);
  frameRef.current = frame;

  const snip = useMemo(
    () =>
      new SnipFlow({
        host: () => (frameRef.current ? snipHostOf(frameRef.current) : null),
        library: () => {
          const current = libraryModel();
          return current ? snipLibraryOf(current) : null;
        },
        notes: notesManager,
        canvasImageFromPath: () => mobrelActions().createImageNodeFromPath,
      }),
    [],
  );

  useEffect(() => provideMobrelActions({ startSnip: () => void snip.startSnip() }), [snip]);
  useShellEvent<SnipCapturedPayload>(SNIP_EVENTS.captured, (payload) => void snip.handleSnipCaptured(payload));
  useShellEvent(SNIP_EVENTS.recovered, () => snip.recovered());
  useShellEvent(SNIP_EVENTS.cancelled, () => void snip.restoreAfterSnipWindow());
  useShellEvent<{ message?: unknown } | null>(SNIP_EVENTS.failed, (payload) => void snip.failed(payload?.message));

  useEffect(() => manager.startupCheck(), [manager]);

  useEffect(
    () =>
      provideMobrelActions({
        createEmptyNote: () => void manager.createBlankNote(),
      }),
    [manager],
  );

  useEffect(
    () =>
      provideLibraryExtensions({
        onCreateFloatingNote: (item: LibraryItem) => void manager.openFloatingNote(item as NoteSourceItem),
        onTextEdited: (id, text) => manager.textEdited(id, text),
        onRemarkEdited: (id, remark, lines) => manager.remarkEdited(id, remark, lines),
        onUndoApplied: () => manager.undoApplied(),
        renderTab: (tab) => {
          const current = libraryModel();
          if (tab === 'notes') return <NotesPage manager={manager} itemText={(id) => itemText(current, id)} />;
          if (tab === 'calendar') return <CalendarTab manager={manager} model={current} />;
          return null;
        },
      }),
    [manager],
  );

  useShellEvent<TextMessage>(NOTE_EVENTS.textUpdated, (payload) => manager.handleTextMessage(payload));
  useShellEvent<TextMessage>(NOTE_EVENTS.titleUpdated, (payload) => manager.handleTitleMessage(payload));
  useShellEvent<DestroyMessage>(NOTE_EVENTS.destroyed, (payload) => manager.handleDestroyMessage(payload));

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      const key = event.key ?? '';
      if (key === NOTE_STORAGE_KEYS.textBridge) manager.handleTextMessage(readJson(key) as TextMessage);
      else if (key === NOTE_STORAGE_KEYS.titleBridge) manager.handleTitleMessage(readJson(key) as TextMessage);
      else if (key === NOTE_STORAGE_KEYS.destroyBridge) manager.handleDestroyMessage(readJson(key) as DestroyMessage);
      if (key === NOTE_STORAGE_KEYS.openNotes || key.startsWith('mobrel_floating_note_')) manager.refresh();
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [manager]);

  useEffect(() => {
    if (model) manager.refresh();
  }, [manager, model]);

  // The calendar's daily notification: at once and every minute while the setting is on.
  const { calendarNotifications } = usePreferences();
  useEffect(() => {
    if (!calendarNotifications) return;
    const run = () => {
      const current = libraryModel();
      const entries = calendarEntries(manager.openNotes(), (id) => current?.store.assets.find((i) => i.id === id));
      void runDailyNotification(entries, notificationFilter(), current?.getState().folders ?? []);
    };
    run();
    const timer = setInterval(run, NOTIFY_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [manager, calendarNotifications]);

  return null;
}
