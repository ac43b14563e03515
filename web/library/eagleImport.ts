// Longer than 600 lines on purpose: the live and the offline road share one mapping of folders and
// entries, one paced write into storage and one background caching pass; split by road they would
// copy all three.
// Imports an Eagle library: live through the native relay of Eagle's local API, or offline from a
// ".library" folder the native side reads. Eagle folders become library folders, Eagle entries
// library items that point at the Eagle files; the files are then copied into the web image cache
// in the background and the items repointed at the copies.
import type { CommandName, LooseInvoker } from '../shared/bridge';
import type { FolderRecord } from '../shared/folders';
import { normalizeLocalPath } from '../shared/paths';
import { createStore, type Store } from '../shared/store';
import { lastPathSegment } from './adding';
import { eagleLogs, eagleTexts as t } from './eagleStrings';
import type { LibraryItem, LibraryTab } from './types';

export const EAGLE_V2_BASE = 'http://127.0.0.1:41595/api/v2';
export const EAGLE_V1_BASE = 'http://127.0.0.1:41595/api';
export const EAGLE_PAGE_SIZE = 200;
export const EAGLE_CACHE_WORKERS = 2;
export const EAGLE_FOLDER_COLOR = '#f59e0b';
export const EAGLE_FOLLOW_UPS = 24;
/** Items written to the library at a time, so the window keeps drawing during a large import. */
export const EAGLE_ADD_BATCH = 500;
/** Cached copies are applied to the library together, at most this often. */
export const EAGLE_APPLY_EVERY_MS = 250;
/** The caching progress is shown at most this often (and once more at the end). */
export const EAGLE_STATUS_EVERY_MS = 200;
/** Entries of a library's "images" folder read per offline request: each reply stays small to parse. */
export const EAGLE_READ_PIECE = 500;
/** Entries mapped between two frames at most, and the time a slice may take before it yields early. */
export const EAGLE_MAP_SLICE = 500;
export const EAGLE_MAP_SLICE_MS = 12;

const IMAGE_EXT = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'avif']);
const VIDEO_EXT = new Set(['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v']);
const ROUTES = {
  v2: { appInfo: '/app/info', libraryInfo: '/library/info', folders: '/folder/get', items: '/item/get' },
  v1: { appInfo: '/application/info', libraryInfo: '/library/info', folders: '/folder/list', items: '/item/list' },
} as const;

export type EaglePhase = 'idle' | 'checking' | 'reading' | 'importing' | 'caching' | 'done' | 'error';
export type EagleApiVersion = 'v2' | 'v1';

export interface EagleDiagnostics {
  eagleOpen: boolean;
  portAccessible: boolean;
  libraryOpen: boolean | null;
  apiVersion?: EagleApiVersion;
  baseUrl?: string;
  libraryInfo?: unknown;
  v2Error?: string;
  v1Error?: string;
  libraryError?: string;
}

export interface EagleImportState {
  phase: EaglePhase;
  message: string;
  total: number;
  imported: number;
  cached: number;
  failed: number;
  startedAt: number;
  updatedAt: number;
  diagnostics?: EagleDiagnostics;
}

export type EagleEntry = Record<string, unknown>;
type Invoke = LooseInvoker;

const RUNNING: ReadonlySet<EaglePhase> = new Set(['checking', 'reading', 'importing', 'caching']);

export function isRunning(state: Pick<EagleImportState, 'phase'>): boolean {
  return RUNNING.has(state.phase);
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// ---- requests ----

/** base + route, with the query's set values percent-encoded. */
export function eagleUrl(base: string, route: string, query: Record<string, unknown> = {}): string {
  const parts = Object.entries(query)
    .filter(([, value]) => value !== undefined && value !== '')
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  return `${base}${route}${parts.length > 0 ? `?${parts.join('&')}` : ''}`;
}

export async function eagleRequest(invoke: Invoke, base: string, route: string, query: Record<string, unknown> = {}): Promise<unknown> {
  const reply = await invoke('eagle_api_get', { url: eagleUrl(base, route, query) });
  if (!isObject(reply)) return reply;
  if (reply.status !== undefined && reply.status !== 'success') {
    throw new Error(text(reply.message) || text(reply.error) || t.apiReplyFailed);
  }
  return reply.data !== undefined ? reply.data : reply;
}

export async function detectEagleApi(invoke: Invoke): Promise<EagleDiagnostics> {
  let version: EagleApiVersion | undefined;
  let v2Error: string | undefined;
  let v1Error: string | undefined;
  try {
    await eagleRequest(invoke, EAGLE_V2_BASE, ROUTES.v2.appInfo);
    version = 'v2';
  } catch (error) {
    v2Error = errorText(error);
    try {
      await eagleRequest(invoke, EAGLE_V1_BASE, ROUTES.v1.appInfo);
      version = 'v1';
    } catch (inner) {
      v1Error = errorText(inner);
    }
  }
  if (!version) {
    const probe = (cmd: CommandName) => invoke<unknown>(cmd).then((v) => v === true, () => false);
    const [eagleOpen, portAccessible] = await Promise.all([probe('eagle_probe_process'), probe('eagle_probe_port')]);
    return { eagleOpen, portAccessible, libraryOpen: null, v2Error, v1Error };
  }
  const baseUrl = version === 'v2' ? EAGLE_V2_BASE : EAGLE_V1_BASE;
  const common = { eagleOpen: true, portAccessible: true, apiVersion: version, baseUrl, v2Error };
  try {
    const libraryInfo = await eagleRequest(invoke, baseUrl, ROUTES[version].libraryInfo);
    return { ...common, libraryOpen: true, libraryInfo };
  } catch (error) {
    return { ...common, libraryOpen: false, libraryError: errorText(error) };
  }
}

/** The folder list of a folder-tree reply. */
export function folderListOf(reply: unknown): unknown[] {
  if (Array.isArray(reply)) return reply;
  if (isObject(reply)) {
    if (Array.isArray(reply.folders)) return reply.folders;
    if (Array.isArray(reply.data)) return reply.data;
  }
  return [];
}

function pageOf(reply: unknown): { list: unknown[]; total: number } {
  if (Array.isArray(reply)) return { list: reply, total: 0 };
  if (!isObject(reply)) return { list: [], total: 0 };
  const list = [reply.items, reply.list, reply.files, reply.data].find(Array.isArray) ?? [];
  const total = typeof reply.total === 'number' ? reply.total : typeof reply.count === 'number' ? reply.count : 0;
  return { list, total: Number.isFinite(total) ? total : 0 };
}

// ---- entries ----

function firstNonEmpty(...values: unknown[]): string {
  for (const value of values) {
    const s = text(value).trim();
    if (s) return s;
  }
  return '';
}

function entryId(entry: EagleEntry): string {
  return firstNonEmpty(entry.id, entry._id);
}

function entryExt(entry: EagleEntry): string {
  const ext = text(entry.ext) || text(entry.extension);
  return ext.startsWith('.') ? ext.slice(1) : ext;
}

export function eagleEntryFilePath(entry: EagleEntry, libraryPath?: string): string {
  const url = text(entry.url);
  for (const candidate of [entry.filePath, entry.path, /^file:/i.test(url) ? url : '', entry.metadataFilePath]) {
    const path = normalizeLocalPath(text(candidate));
    if (path) return path;
  }
  const id = entryId(entry);
  const name = text(entry.name);
  const ext = entryExt(entry);
  if (!libraryPath || !id || !name || !ext) return '';
  const sep = libraryPath.includes('\\') ? '\\' : '/';
  const root = libraryPath.replace(/[\\/]+$/, '');
  return [root, 'images', `${id}.info`, `${name}.${ext}`].join(sep);
}

export function eagleEntryKind(entry: EagleEntry, path = ''): 'image' | 'video' | 'file' {
  let ext = text(entry.ext) || text(entry.extension);
  if (!ext) {
    const name = lastPathSegment(path) || text(entry.name);
    const dot = name.lastIndexOf('.');
    ext = dot > 0 ? name.slice(dot + 1) : '';
  }
  ext = ext.replace(/^\./, '').toLowerCase();
  if (IMAGE_EXT.has(ext)) return 'image';
  if (VIDEO_EXT.has(ext)) return 'video';
  return 'file';
}

export function eagleEntryTime(value: unknown, fallback: number): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value > 10_000_000_000 ? value : value * 1000;
  if (typeof value === 'string' && value.trim()) {
    const parsed = Date.parse(value.trim());
    return Number.isFinite(parsed) ? parsed : fallback;
  }
  return fallback;
}

export function eagleEntryTags(entry: EagleEntry): string[] {
  return Array.isArray(entry.tags) ? entry.tags.map((tag) => text(tag).trim()).filter(Boolean) : [];
}

export function eagleEntryFolders(entry: EagleEntry): string[] {
  const raw = [entry.folders, entry.folderIds, entry.folderId, entry.folder].find((v) => v !== undefined && v !== null);
  if (raw === undefined) return [];
  const list = Array.isArray(raw) ? raw : [raw];
  return list.map((v) => (isObject(v) ? text(v.id) : text(v)).trim()).filter(Boolean);
}

// ---- folders ----

export interface FolderMapping {
  created: FolderRecord[];
  byEagleId: Map<string, string>;
}

const sameName = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

/** Parents before children; an existing folder (or one made earlier) with the same parent and name is reused. */
export function mapEagleFolders(eagleFolders: readonly unknown[], existing: readonly FolderRecord[], newId: () => string): FolderMapping {
  const created: FolderRecord[] = [];
  const byEagleId = new Map<string, string>();
  const all: FolderRecord[] = [...existing];
  const visit = (list: readonly unknown[], parentId: string | undefined, depth: number) => {
    if (depth > 64) return;
    for (const raw of list) {
      if (!isObject(raw)) continue;
      const name = text(raw.name).trim() || t.defaultFolderName;
      let folder = all.find((f) => (f.parentId || undefined) === parentId && sameName(f.name, name));
      if (!folder) {
        folder = { id: newId(), name, color: EAGLE_FOLDER_COLOR, ...(parentId ? { parentId } : {}) };
        all.push(folder);
        created.push(folder);
      }
      const eagleId = text(raw.id).trim();
      if (eagleId) byEagleId.set(eagleId, folder.id);
      if (Array.isArray(raw.children)) visit(raw.children, folder.id, depth + 1);
    }
  };
  visit(eagleFolders, undefined, 0);
  return { created, byEagleId };
}

// ---- items ----

export interface EntryContext {
  libraryPath?: string;
  offline: boolean;
  folderMap: ReadonlyMap<string, string>;
  startedAt: number;
  newId: () => string;
  toDisplay: (path: string) => string;
}

/** Turns entries into new items, leaving out those the library (or this run) already has. */
export class EagleEntryMapper {
  readonly items: LibraryItem[] = [];
  private received = 0;

  constructor(
    private readonly context: EntryContext,
    private readonly knownIds: Set<string>,
    private readonly knownPaths: Set<string>,
  ) {}

  add(entry: unknown): void {
    this.received += 1;
    if (!isObject(entry)) return;
    // Eagle's trash keeps its items, marked: they are no live items.
    if (entry.isDeleted === true) return;
    const number = this.received;
    const eagleId = entryId(entry);
    if (eagleId && this.knownIds.has(eagleId)) return;
    const path = eagleEntryFilePath(entry, this.context.libraryPath);
    if (!path || this.knownPaths.has(path)) return;
    if (eagleId) this.knownIds.add(eagleId);
    this.knownPaths.add(path);
    this.items.push(this.item(entry, path, eagleId, number));
  }

  private item(entry: EagleEntry, path: string, eagleId: string, number: number): LibraryItem {
    const c = this.context;
    const name = firstNonEmpty(entry.name, lastPathSegment(path), t.itemName(number));
    const url = text(entry.url);
    const sourceUrl = /^https?:\/\//i.test(url) ? url : '';
    const thumbnailPath = [entry.thumbnailPath, entry.thumbPath, entry.previewPath]
      .map((v) => normalizeLocalPath(text(v)))
      .find(Boolean);
    const tags = eagleEntryTags(entry);
    const remarks = [text(entry.annotation), tags.length > 0 ? `#${tags.join(' #')}` : '', url ? t.sourceRemark(url) : '']
      .filter((r) => r.trim() !== '');
    const folderId = eagleEntryFolders(entry)
      .map((id) => c.folderMap.get(id))
      .find(Boolean);
    const timeKeys = c.offline
      ? ['importedAt', 'createdAt', 'modificationTime', 'modifiedAt']
      : ['importedAt', 'createdAt', 'modifiedAt'];
    const timeKey = timeKeys.find((key) => entry[key] !== undefined && entry[key] !== null);
    const fallback = c.startedAt + this.items.length;
    const item: LibraryItem = {
      id: c.newId(),
      type: eagleEntryKind(entry, path),
      content: name,
      name,
      path,
      url: c.toDisplay(path),
      createdAt: timeKey ? eagleEntryTime(entry[timeKey], fallback) : fallback,
      isQuickAccess: false,
      eagleSourcePath: path,
    };
    if (thumbnailPath) {
      item.thumbnail = c.toDisplay(thumbnailPath);
      item.eagleThumbnailPath = thumbnailPath;
    }
    if (sourceUrl) {
      item.sourceUrl = sourceUrl;
      item.originalUrl = sourceUrl;
    }
    if (remarks.length > 0) {
      item.remarks = remarks;
      item.remark = remarks.join('\n');
    }
    if (folderId) item.folderId = folderId;
    if (eagleId) item.eagleId = eagleId;
    const eagleSourceUrl = sourceUrl || (typeof entry.url === 'string' ? entry.url : '');
    if (eagleSourceUrl) item.eagleSourceUrl = eagleSourceUrl;
    return item;
  }
}

// ---- the run ----

/** Resolves after the next frame was drawn (or at the next task where nothing draws). */
export function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });
}

/**
 * Hands each entry to `map`, at most EAGLE_MAP_SLICE of them (and about EAGLE_MAP_SLICE_MS of
 * work) between two yields, so mapping a large library never holds the window for long.
 */
export async function mapInSlices(
  entries: readonly unknown[],
  map: (entry: unknown) => void,
  yieldToFrame: () => Promise<void>,
  clock: () => number = () => performance.now(),
): Promise<void> {
  let start = clock();
  let inSlice = 0;
  for (const entry of entries) {
    if (inSlice >= EAGLE_MAP_SLICE || (inSlice > 0 && clock() - start >= EAGLE_MAP_SLICE_MS)) {
      await yieldToFrame();
      start = clock();
      inSlice = 0;
    }
    map(entry);
    inSlice += 1;
  }
}

/** What the import needs of the library view and the shell. */
export interface EagleImportHost {
  invoke: Invoke;
  chooseFolder(title: string): Promise<string | null>;
  /** Waits for the window to draw a frame; between slices of a large run. */
  yieldToFrame?: () => Promise<void>;
  /** Every Eagle id and normalised path the library holds, stored or shown. */
  knownEntries(): Promise<{ ids: Set<string>; paths: Set<string> }>;
  folders(): readonly FolderRecord[];
  /** Records the undo step now; the returned call files it once the view has settled. */
  pushUndoStep(label: string, addedIds: readonly string[]): () => void;
  saveFolderList(folders: readonly FolderRecord[]): void;
  /** Puts the items in front of the library; the view need not hold them all. */
  addLibraryItemsFront(items: readonly LibraryItem[]): Promise<void>;
  /** Replaces items by id with the given copies (held or only stored); resolves once stored. */
  replaceItems(copies: readonly LibraryItem[]): Promise<void> | void;
  queueItemFollowUp(item: LibraryItem): void;
  setCurrentFolder(id: string): void;
  setTypeFilter(tab: LibraryTab): void;
  showNotice(message: string): void;
  webImageCacheDir(): Promise<string>;
  toDisplay(path: string): string;
  now?: () => number;
  newId?: () => string;
}

export const initialEagleState: EagleImportState = {
  phase: 'idle',
  message: '',
  total: 0,
  imported: 0,
  cached: 0,
  failed: 0,
  startedAt: 0,
  updatedAt: 0,
};

export class EagleImporter {
  readonly state: Store<EagleImportState> = createStore<EagleImportState>({ ...initialEagleState });

  constructor(private readonly host: EagleImportHost) {}

  private now(): number {
    return (this.host.now ?? Date.now)();
  }

  private newId(): string {
    return (this.host.newId ?? (() => crypto.randomUUID()))();
  }

  private yieldToFrame(): Promise<void> {
    return (this.host.yieldToFrame ?? nextFrame)();
  }

  private mapSliced(mapper: EagleEntryMapper, entries: readonly unknown[]): Promise<void> {
    return mapInSlices(entries, (entry) => mapper.add(entry), () => this.yieldToFrame());
  }

  private update(patch: Partial<EagleImportState>): void {
    this.state.set({ ...patch, updatedAt: this.now() });
  }

  private begin(phase: EaglePhase, message: string): void {
    const now = this.now();
    this.state.set({ ...initialEagleState, diagnostics: undefined, phase, message, startedAt: now, updatedAt: now });
  }

  get running(): boolean {
    return isRunning(this.state.get());
  }

  async importFromEagleApi(): Promise<void> {
    if (this.running) return;
    this.begin('checking', t.connecting);
    try {
      const diagnostics = await detectEagleApi(this.host.invoke);
      if (!diagnostics.apiVersion) {
        this.update({ phase: 'error', message: t.noApi, diagnostics });
        this.host.showNotice(t.noApiNotice);
        return;
      }
      if (!diagnostics.libraryOpen) {
        this.update({ phase: 'error', message: t.noLibrary, diagnostics });
        this.host.showNotice(t.noLibraryNotice);
        return;
      }
      const version = diagnostics.apiVersion;
      const base = diagnostics.baseUrl ?? EAGLE_V2_BASE;
      this.update({ phase: 'reading', message: t.connected(version), diagnostics });
      const folderReply = await eagleRequest(this.host.invoke, base, ROUTES[version].folders);
      const folders = mapEagleFolders(folderListOf(folderReply), this.host.folders(), () => this.newId());
      const known = await this.host.knownEntries();
      const mapper = this.mapper(folders, known, false, undefined);
      let offset = 0;
      let total = 0;
      for (;;) {
        this.update({ message: t.readingPage(offset, total) });
        const page = pageOf(await eagleRequest(this.host.invoke, base, ROUTES[version].items, { limit: EAGLE_PAGE_SIZE, offset }));
        if (page.total > 0) total = page.total;
        if (page.list.length === 0) break;
        await this.mapSliced(mapper, page.list);
        offset += page.list.length;
        this.update({ total: Math.max(total, offset) });
        if (page.list.length < EAGLE_PAGE_SIZE || (total > 0 && offset >= total)) break;
      }
      await this.finish(t.liveLabel, folders.created, mapper.items, true);
    } catch (error) {
      console.error(eagleLogs.importFailed, error);
      this.update({ phase: 'error', message: t.apiFailed(errorText(error)) });
      this.host.showNotice(t.apiFailedNotice);
    }
  }

  async importFromOfflineLibrary(): Promise<void> {
    if (this.running) return;
    const chosen = await this.host.chooseFolder(t.chooseLibrary);
    if (!chosen || this.running) return;
    if (!/\.library[\\/]?$/i.test(chosen)) {
      this.host.showNotice(t.notALibrary);
      return;
    }
    this.begin('reading', t.scanning);
    try {
      const { record, entries } = await this.readOfflineLibrary(chosen);
      const library = isObject(record.library) ? record.library : {};
      this.update({ phase: 'importing', message: t.scanned(entries.length), total: entries.length });
      const folders = mapEagleFolders(folderListOf(record.folders), this.host.folders(), () => this.newId());
      const known = await this.host.knownEntries();
      const mapper = this.mapper(folders, known, true, text(library.path) || undefined);
      await this.mapSliced(mapper, entries);
      await this.finish(t.offlineLabel(text(library.name)), folders.created, mapper.items, false);
      // The items came in, but not the folder tree they were filed in: say so last.
      if (typeof record.metadataError === 'string' && record.metadataError) this.host.showNotice(t.foldersUnreadable(record.metadataError));
    } catch (error) {
      console.error(eagleLogs.importFailed, error);
      const message = t.offlineFailed(errorText(error));
      this.update({ phase: 'error', message });
      this.host.showNotice(message);
    }
  }

  /**
   * The library read in pieces of EAGLE_READ_PIECE entries of its "images" folder: one reply of a
   * large library would hold the page for as long as it takes to parse. A reply without `next`
   * is the last.
   */
  private async readOfflineLibrary(path: string): Promise<{ record: Record<string, unknown>; entries: unknown[] }> {
    let record: Record<string, unknown> = {};
    const entries: unknown[] = [];
    let offset = 0;
    for (;;) {
      const reply = await this.host.invoke<unknown>('eagle_read_offline_library', { path, offset, limit: EAGLE_READ_PIECE });
      const piece = isObject(reply) ? reply : {};
      if (offset === 0) record = piece;
      if (Array.isArray(piece.items)) for (const item of piece.items) entries.push(item);
      const next = piece.next;
      // The offsets only move on; anything else ends the read.
      if (typeof next !== 'number' || !Number.isSafeInteger(next) || next <= offset) break;
      offset = next;
    }
    return { record, entries };
  }

  private mapper(folders: FolderMapping, known: { ids: Set<string>; paths: Set<string> }, offline: boolean, libraryPath?: string) {
    return new EagleEntryMapper(
      {
        libraryPath,
        offline,
        folderMap: folders.byEagleId,
        startedAt: this.state.get().startedAt,
        newId: () => this.newId(),
        toDisplay: (path) => this.host.toDisplay(path),
      },
      known.ids,
      known.paths,
    );
  }

  private async finish(label: string, folders: FolderRecord[], items: LibraryItem[], live: boolean): Promise<void> {
    if (items.length === 0 && folders.length === 0) {
      const message = t.nothingNew(live ? t.liveLabel : label);
      this.update({ phase: 'done', message });
      this.host.showNotice(message);
      return;
    }
    const fileUndo = this.host.pushUndoStep(t.undoLabel(label), items.map((item) => item.id));
    if (folders.length > 0) this.host.saveFolderList(folders);
    await this.host.addLibraryItemsFront(items);
    for (const item of items.slice(0, EAGLE_FOLLOW_UPS)) this.host.queueItemFollowUp(item);
    this.host.setTypeFilter('all');
    const target = items.find((item) => typeof item.folderId === 'string' && item.folderId)?.folderId ?? folders[0]?.id;
    if (typeof target === 'string' && target) this.host.setCurrentFolder(target);
    fileUndo();
    this.host.showNotice(t.imported(label, items.length));
    this.update({ phase: 'importing', message: t.preparingCache(items.length), imported: items.length });
    await this.cacheInBackground(items);
  }

  private async cacheInBackground(items: readonly LibraryItem[]): Promise<void> {
    const count = items.length;
    const work = items.filter((item) => typeof item.eagleSourcePath === 'string' && item.eagleSourcePath);
    if (work.length === 0) {
      this.update({ phase: 'done', message: t.importedNoCache(count) });
      return;
    }
    this.update({ phase: 'caching', message: t.caching(count, 0, work.length) });
    const dir = await this.host.webImageCacheDir();
    let next = 0;
    let cached = 0;
    let failed = 0;
    let pending: LibraryItem[] = [];
    let lastApplied = this.now();
    let lastShown = this.now();
    const writes: Array<Promise<void> | void> = [];
    const apply = () => {
      if (pending.length === 0) return;
      const copies = pending;
      pending = [];
      lastApplied = this.now();
      writes.push(this.host.replaceItems(copies));
      for (const copy of copies) this.host.queueItemFollowUp(copy);
    };
    const worker = async () => {
      while (next < work.length) {
        const item = work[next]!;
        next += 1;
        try {
          const source = String(item.eagleSourcePath);
          const reply = await this.host.invoke<unknown>('cache_local_file_to_dir', dir ? { path: source, dir } : { path: source });
          const path = typeof reply === 'string' ? reply : '';
          if (!path) throw new Error(t.noCachePath);
          const { eagleSourcePath: _source, eagleThumbnailPath: _thumb, ...rest } = item;
          const eagleUrl = text(item.eagleSourceUrl);
          pending.push({
            ...rest,
            path,
            url: this.host.toDisplay(path),
            ...(eagleUrl ? { sourceUrl: eagleUrl, originalUrl: eagleUrl } : {}),
          } as LibraryItem);
          cached += 1;
        } catch (error) {
          console.warn(eagleLogs.cacheFailed, error);
          failed += 1;
        }
        if (this.now() - lastApplied >= EAGLE_APPLY_EVERY_MS) apply();
        if (next >= work.length) {
          if (cached + failed === work.length) {
            apply();
            // Done once the copies are stored too.
            await Promise.all(writes.splice(0));
            this.update({ phase: 'done', message: t.finished(count, cached, failed), cached, failed });
          }
        } else if (this.now() - lastShown >= EAGLE_STATUS_EVERY_MS) {
          // Every copy would redraw the status box: it follows a few times a second.
          lastShown = this.now();
          this.update({ phase: 'caching', message: t.caching(count, next, work.length), cached, failed });
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(EAGLE_CACHE_WORKERS, work.length) }, worker));
    apply();
  }
}
