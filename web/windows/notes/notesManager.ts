// The main window's desktop notes: which item becomes a note under which label, showing, hiding and
// deleting notes, the start-up clean-up, and edits kept in step between notes and library items.
import { emitTo, invoke } from '../../shared/bridge';
import { parseScheduleText, type ScheduleItem } from '../../shared/calendar';
import {
  forgetNote,
  imageAspectOfNote,
  NOTE_EVENTS,
  NOTE_STORAGE_KEYS,
  NOTE_WINDOW_LABELS,
  noteSizeForAspect,
  noteSnapshotFromItem,
  noteSnapshotKey,
  noteTagIds,
  openNoteLabels,
  readNoteSnapshot,
  readNoteView,
  storeOpenNoteLabels,
  type NoteSnapshot,
  type NoteSourceItem,
  type NoteWindowLabel,
} from '../../shared/notes';
import { removeKey, writeJson } from '../../shared/storage';
import { showToast } from '../../shared/toast';
import { isSingleHttpUrl } from '../../library/cardHelpers';
import { remarkLines } from '../../library/items';
import type { LibraryItem } from '../../library/types';
import { acquireStorageLock, releaseStorageLock, sanitizeLockKey } from '../storageLock';
import { libraryItemTexts, notesLogs, notesManagerTexts, notesUndoLabels } from '../strings';
import { Signal } from '../../shared/store';

export const MAX_NOTES = NOTE_WINDOW_LABELS.length;
export const CREATE_LOCK_MS = 1600;
export const CREATE_LOCK_RELEASE_MS = 350;
export const BLANK_LOCK_KEY = 'mobrel_blank_note_create_lock';
export const BLANK_LOCK_MS = 1200;
export const BLANK_REPEAT_MS = 700;
export const BLANK_END_MS = 250;
export const REPEAT_FILTER_MS = 4000;
export const UNDO_MERGE_MS = 900;
export const FLOATING_NOTE_UPDATED = 'floating-note-updated';

/** What the notes manager needs of the library view. */
export interface NotesLibrary {
  findItem(id: string): LibraryItem | undefined;
  /** Puts a new item first and hands it to the library's handling of new items. */
  putFirst(item: LibraryItem): void;
  removeItem(id: string): void;
  updateItem(id: string, update: (item: LibraryItem) => LibraryItem): void;
  recordUndo(label: string): void;
  /** The current folder's id, or null while all items are shown. */
  currentFolderId(): string | null;
  showNotesList(): void;
}

export interface OpenNoteOptions {
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  topmost?: boolean;
  silent?: boolean;
}

export interface OpenedNote {
  label: NoteWindowLabel;
  snapshot: NoteSnapshot;
}

export interface TextMessage {
  itemId?: string;
  content?: string;
  name?: string;
  noteMode?: string;
  scheduleItems?: ScheduleItem[];
  sourceLabel?: string;
  updatedAt?: number;
}

export interface DestroyMessage {
  itemId?: string;
  label?: string;
  updatedAt?: number;
}

export interface NotesManagerDeps {
  library: () => NotesLibrary | null;
  toast?: (message: string) => void;
  now?: () => number;
  /** Width / height of an image note's picture; 1 when it cannot be measured. */
  measureAspect?: (snapshot: NoteSnapshot) => Promise<number>;
  setTimer?: (fn: () => void, ms: number) => void;
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function randomUuid(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
  }
}

/** A text item after a note changed its content: a single address makes it a link. */
export function itemWithNoteContent(item: LibraryItem, content: string): LibraryItem {
  if (isSingleHttpUrl(content)) {
    const url = content.trim();
    return { ...item, content: url, name: libraryItemTexts.linkName, url, path: url, isUrl: true };
  }
  const next: LibraryItem = { ...item, content, isUrl: false };
  for (const key of ['url', 'path', 'sourceUrl', 'pageUrl', 'originalUrl'] as const) delete next[key];
  if (item.isUrl || item.name === libraryItemTexts.linkName) next.name = libraryItemTexts.textFragment;
  return next;
}

/** A text item whose first remark became `name`; the other remarks stay. */
export function itemWithNoteName(item: LibraryItem, name: string): LibraryItem {
  const remarks = [name, ...remarkLines(item).slice(1)];
  return { ...item, remark: remarks.join('\n'), remarks };
}

export class NotesManager {
  private readonly deps: NotesManagerDeps;
  private readonly signal = new Signal();
  private version = 0;
  private readonly handled = new Map<string, number>();
  private readonly undoTimes = new Map<string, number>();
  /** The item each label showed last; a destroy message is believed only for that item. */
  private readonly lastShown = new Map<string, string>();
  private blankBusy = false;
  private blankStartedAt = -Infinity;

  constructor(deps: NotesManagerDeps) {
    this.deps = deps;
    this.rememberShown();
  }

  // ---- lists ----

  subscribe = (listener: () => void): (() => void) => {
    return this.signal.subscribe(listener);
  };

  getVersion = (): number => this.version;

  refresh(): void {
    this.rememberShown();
    this.version += 1;
    this.signal.emit();
  }

  openNotes(): OpenedNote[] {
    const list: OpenedNote[] = [];
    for (const label of openNoteLabels()) {
      const snapshot = readNoteSnapshot(label);
      if (snapshot) list.push({ label, snapshot });
    }
    return list;
  }

  private rememberShown(): void {
    for (const label of openNoteLabels()) {
      const itemId = readNoteSnapshot(label)?.itemId;
      if (itemId) this.lastShown.set(label, String(itemId));
    }
  }

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  private toast(message: string): void {
    (this.deps.toast ?? showToast)(message);
  }

  private later(fn: () => void, ms: number): void {
    (this.deps.setTimer ?? ((f, t) => void setTimeout(f, t)))(fn, ms);
  }

  private send(label: string, snapshot: NoteSnapshot): void {
    emitTo(label, FLOATING_NOTE_UPDATED, { ...snapshot, targetLabel: label }).catch(() => undefined);
  }

  private hide(label: string): void {
    invoke('hide_note_window', { label }).catch(() => undefined);
  }

  /** The first label that no open note holds, or null when all eight are taken. */
  freeLabel(): NoteWindowLabel | null {
    const taken = new Set(openNoteLabels());
    return NOTE_WINDOW_LABELS.find((label) => !taken.has(label)) ?? null;
  }

  // ---- opening and showing ----

  async openFloatingNote(item: NoteSourceItem, options: OpenNoteOptions = {}): Promise<OpenedNote | null> {
    const key = sanitizeLockKey(String(item.id || item.path || item.url || item.name || 'unknown'));
    const lockKey = `mobrel_floating_note_create_lock_${key}`;
    const owner = acquireStorageLock(lockKey, CREATE_LOCK_MS, this.now());
    if (!owner) return null;
    let label: NoteWindowLabel | null = null;
    try {
      const existing = this.openNotes().find((n) => n.snapshot.itemId === item.id);
      if (existing) {
        await this.showFloatingNote(existing.label, existing.snapshot);
        return existing;
      }
      label = this.freeLabel();
      if (!label) {
        this.toast(notesManagerTexts.limit(MAX_NOTES));
        return null;
      }
      const snapshot = await this.snapshotFor(label, item, options);
      writeJson(noteSnapshotKey(label), snapshot);
      storeOpenNoteLabels([...openNoteLabels(), label]);
      this.send(label, snapshot);
      const args: Record<string, unknown> = { label, width: snapshot.width, height: snapshot.height };
      if (options.x !== undefined) args.x = options.x;
      if (options.y !== undefined) args.y = options.y;
      if (options.topmost !== undefined) args.topmost = options.topmost;
      await invoke('show_note_window', args);
      this.send(label, snapshot);
      this.refresh();
      if (!options.silent) this.toast(notesManagerTexts.opened);
      return { label, snapshot };
    } catch (error) {
      console.error(notesLogs.openFailed, error);
      if (label) {
        this.removeFloatingNote(label);
        this.hide(label);
      }
      this.refresh();
      this.toast(notesManagerTexts.openFailed);
      return null;
    } finally {
      this.later(() => releaseStorageLock(lockKey, owner), CREATE_LOCK_RELEASE_MS);
    }
  }

  private async snapshotFor(label: string, item: NoteSourceItem, options: OpenNoteOptions): Promise<NoteSnapshot> {
    const now = this.now();
    const base = noteSnapshotFromItem(item);
    const view = readNoteView(item.id);
    const snapshot: NoteSnapshot = {
      ...base,
      id: `${label}_${item.id}_${now}`,
      zoom: item.type === 'image' ? 1 : (view.zoom ?? 1),
      topmost: options.topmost ?? false,
      createdAt: now,
      updatedAt: now,
    };
    let width = isFiniteNumber(options.width) ? options.width : view.width;
    let height = isFiniteNumber(options.height) ? options.height : view.height;
    if (width === undefined || height === undefined) {
      let fallback: { width: number; height: number };
      if (item.type === 'text') fallback = { width: 360, height: 360 };
      else if (item.type === 'image') {
        const measure = this.deps.measureAspect ?? imageAspectOfNote;
        fallback = noteSizeForAspect(await measure(snapshot));
      } else fallback = { width: 360, height: 340 };
      width ??= fallback.width;
      height ??= fallback.height;
    }
    snapshot.width = Math.max(48, width);
    snapshot.height = Math.max(48, height);
    return snapshot;
  }

  async showFloatingNote(label: string, given?: NoteSnapshot): Promise<void> {
    const snapshot = given ?? readNoteSnapshot(label);
    if (!snapshot) {
      this.toast(notesManagerTexts.lost);
      this.refresh();
      return;
    }
    try {
      storeOpenNoteLabels([...openNoteLabels(), label]);
      const view = readNoteView(String(snapshot.itemId));
      await invoke('show_note_window', {
        label,
        width: snapshot.width ?? view.width ?? 360,
        height: snapshot.height ?? view.height ?? (snapshot.type === 'text' ? 360 : 340),
        topmost: Boolean(snapshot.topmost),
      });
      this.send(label, snapshot);
      this.refresh();
    } catch (error) {
      console.error(notesLogs.showFailed, error);
      this.toast(notesManagerTexts.showFailed);
    }
  }

  // ---- removing ----

  removeFloatingNote(label: string): void {
    forgetNote(label);
  }

  deleteFloatingNote(label: string): void {
    try {
      this.deps.library()?.recordUndo(notesUndoLabels.deleteNote);
      this.removeFloatingNote(label);
      this.hide(label);
      this.refresh();
      this.toast(notesManagerTexts.deleted);
    } catch (error) {
      console.error(notesLogs.deleteFailed, error);
      this.toast(notesManagerTexts.deleteFailed);
    }
  }

  deleteAllFloatingNotes(): void {
    const labels = openNoteLabels();
    if (labels.length === 0) {
      this.toast(notesManagerTexts.noneSaved);
      return;
    }
    this.deps.library()?.recordUndo(notesUndoLabels.deleteAll);
    for (const label of labels) this.removeFloatingNote(label);
    for (const label of labels) this.hide(label);
    this.refresh();
    this.toast(notesManagerTexts.allDeleted);
  }

  // ---- blank notes ----

  async createBlankNote(): Promise<OpenedNote | null> {
    const now = this.now();
    if (this.blankBusy || now - this.blankStartedAt < BLANK_REPEAT_MS) return null;
    const owner = acquireStorageLock(BLANK_LOCK_KEY, BLANK_LOCK_MS, now);
    if (!owner) return null;
    this.blankBusy = true;
    this.blankStartedAt = now;
    try {
      const library = this.deps.library();
      const folderId = library?.currentFolderId() ?? null;
      const item: LibraryItem = {
        id: `blank_note_${randomUuid()}`,
        type: 'text',
        content: '',
        name: notesManagerTexts.blankName,
        remark: notesManagerTexts.blankName,
        remarks: [notesManagerTexts.blankName],
        createdAt: now,
      };
      if (folderId) item.folderId = folderId;
      library?.recordUndo(notesUndoLabels.newNote);
      library?.putFirst(item);
      library?.showNotesList();
      const opened = await this.openFloatingNote(item as NoteSourceItem);
      if (!opened) library?.removeItem(item.id);
      return opened;
    } finally {
      this.later(() => {
        releaseStorageLock(BLANK_LOCK_KEY, owner);
        this.blankBusy = false;
      }, BLANK_END_MS);
    }
  }

  // ---- start-up ----

  /** Drops notes of items another open note shows already, and labels without a readable note. */
  startupCheck(): void {
    const seen = new Set<string>();
    const kept: string[] = [];
    for (const label of openNoteLabels()) {
      const snapshot = readNoteSnapshot(label);
      if (!snapshot) continue;
      const itemId = String(snapshot.itemId);
      if (seen.has(itemId)) {
        removeKey(noteSnapshotKey(label));
        this.hide(label);
        continue;
      }
      seen.add(itemId);
      kept.push(label);
    }
    storeOpenNoteLabels(kept);
    this.refresh();
  }

  // ---- edits from the notes ----

  private repeated(kind: string, message: { itemId?: string; sourceLabel?: string; label?: string; updatedAt?: number }): boolean {
    const now = this.now();
    for (const [key, time] of this.handled) if (now - time >= REPEAT_FILTER_MS) this.handled.delete(key);
    const key = [kind, message.itemId, message.sourceLabel ?? message.label ?? '', message.updatedAt ?? ''].join('|');
    if (this.handled.has(key)) return true;
    this.handled.set(key, now);
    return false;
  }

  private recordEditUndo(itemId: string, label: string): void {
    const now = this.now();
    const last = this.undoTimes.get(itemId);
    if (last !== undefined && now - last < UNDO_MERGE_MS) return;
    this.undoTimes.set(itemId, now);
    this.deps.library()?.recordUndo(label);
  }

  handleTextMessage(message: TextMessage | null | undefined): void {
    if (!message?.itemId || (typeof message.content !== 'string' && typeof message.name !== 'string')) return;
    if (this.repeated('text', message)) return;
    const itemId = String(message.itemId);
    const name = typeof message.name === 'string' ? message.name.trim() : undefined;
    for (const { label, snapshot } of this.openNotes()) {
      if (snapshot.itemId !== itemId || snapshot.type !== 'text') continue;
      const next: NoteSnapshot = { ...snapshot };
      if (typeof message.content === 'string') next.content = message.content;
      if (name !== undefined) next.name = name;
      if (message.noteMode === 'schedule' || message.noteMode === 'text') next.noteMode = message.noteMode;
      if (Array.isArray(message.scheduleItems)) next.scheduleItems = message.scheduleItems;
      else if (next.noteMode === 'schedule' && typeof message.content === 'string') {
        next.scheduleItems = parseScheduleText(message.content, (snapshot.scheduleItems as ScheduleItem[]) ?? [], {
          tagIds: noteTagIds(snapshot.folderId, snapshot.tagIds),
          defaultPriority: 'B',
          sourceItemId: itemId,
        });
      }
      writeJson(noteSnapshotKey(label), next);
    }
    this.recordEditUndo(itemId, notesUndoLabels.editContent);
    const library = this.deps.library();
    const item = library?.findItem(itemId);
    if (library && item?.type === 'text') {
      library.updateItem(itemId, (held) => {
        let next = held;
        if (name) next = itemWithNoteName(next, name);
        if (typeof message.content === 'string') next = itemWithNoteContent(next, message.content);
        return next;
      });
    }
    this.passOn(itemId, { content: message.content, name }, message.sourceLabel);
    this.refresh();
  }

  handleTitleMessage(message: TextMessage | null | undefined): void {
    if (!message?.itemId || this.repeated('title', message)) return;
    const itemId = String(message.itemId);
    const name = typeof message.name === 'string' ? message.name.trim() : '';
    this.recordEditUndo(itemId, notesUndoLabels.editTitle);
    const library = this.deps.library();
    const item = library?.findItem(itemId);
    if (library && item?.type === 'text' && name) library.updateItem(itemId, (held) => itemWithNoteName(held, name));
    this.passOn(itemId, { name: name || undefined }, message.sourceLabel);
    this.refresh();
  }

  /** A screenshot note deleted in its window takes its library item along, and nothing else. */
  handleDestroyMessage(message: DestroyMessage | null | undefined): void {
    if (!message?.itemId || !message.label) return;
    const itemId = String(message.itemId);
    const label = String(message.label);
    if (!itemId.startsWith('snip_')) return;
    const shown = readNoteSnapshot(label)?.itemId ?? this.lastShown.get(label);
    if (shown !== itemId) return;
    if (this.repeated('destroy', message)) return;
    const library = this.deps.library();
    library?.recordUndo(notesUndoLabels.deleteSnipCard);
    library?.removeItem(itemId);
    this.removeFloatingNote(label);
    this.hide(label);
    this.refresh();
  }

  // ---- edits from the main window ----

  /** Sends a changed text or name to the open text notes of the item, except `sourceLabel`'s. */
  passOn(itemId: string, change: { content?: string; name?: string }, sourceLabel?: string): void {
    for (const { label, snapshot } of this.openNotes()) {
      if (label === sourceLabel || snapshot.itemId !== itemId || snapshot.type !== 'text') continue;
      const schedule = snapshot.noteMode === 'schedule';
      const next: NoteSnapshot = { ...snapshot, updatedAt: this.now() };
      if (change.content !== undefined) {
        next.content = change.content;
        if (schedule) {
          next.scheduleItems = parseScheduleText(change.content, (snapshot.scheduleItems as ScheduleItem[]) ?? [], {
            tagIds: noteTagIds(snapshot.folderId, snapshot.tagIds),
            defaultPriority: 'B',
            sourceItemId: itemId,
          });
        }
      }
      if (change.name !== undefined) next.name = change.name;
      writeJson(noteSnapshotKey(label), next);
      const message: Record<string, unknown> = { itemId, updatedAt: next.updatedAt };
      if (change.content !== undefined) message.content = change.content;
      if (change.name !== undefined) message.name = change.name;
      if (schedule) message.scheduleItems = next.scheduleItems;
      writeJson(NOTE_STORAGE_KEYS.sourceBridge, message);
      emitTo(label, NOTE_EVENTS.sourceUpdated, message).catch(() => undefined);
    }
  }

  textEdited(itemId: string, text: string): void {
    const trimmed = text.trim();
    if (!trimmed) return;
    this.passOn(itemId, { content: trimmed });
  }

  remarkEdited(itemId: string, remark: string, lines: string[]): void {
    const name = lines[0] ?? remark.split(/\r?\n/)[0]?.trim() ?? '';
    this.passOn(itemId, { name });
  }

  /** After the library's undo wrote the notes back: each open note shows its recorded snapshot. */
  undoApplied(): void {
    for (const { label, snapshot } of this.openNotes()) this.send(label, snapshot);
    this.refresh();
  }
}
