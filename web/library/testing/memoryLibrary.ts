// An in-memory library behind the fake shell for the library view's tests. It answers the
// library commands the view sends with the storage rules of the native library: the list filter
// and sort orders, paging limits, key-by-key metadata patches and soft deletion.
import type { FakeShell } from '../../shared/shell/testing';
import type { AssetListOptions, LibraryItem } from '../types';

interface Row {
  record: Record<string, unknown>;
  deletedAt: number | null;
  visible: boolean;
  fileName: string;
  fileType: string;
  folderId: string | null;
  createdAt: number;
  updatedAt: number;
  importedAt: number;
  sourceUrl: string | null;
  note: string | null;
  json: string;
}

function text(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

function integer(value: unknown): number | null {
  return typeof value === 'number' && Number.isInteger(value) ? value : null;
}

function lastPathPart(path: string): string | null {
  const parts = path.split('/').filter((p, i) => p !== '' && (p !== '.' || i === 0));
  const last = parts[parts.length - 1];
  if (!last || last === '.' || last === '..') return null;
  return last;
}

function sortedJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const record = value as Record<string, unknown>;
    const keys = Object.keys(record).filter((k) => record[k] !== undefined).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(record[k])}`).join(',')}}`;
  }
  return JSON.stringify(value ?? null);
}

const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

type Handler = (args: Record<string, unknown>) => unknown;

export interface MemoryLibraryOptions {
  mode?: 'sqlite' | 'json';
  now?: () => number;
}

export class MemoryLibrary {
  readonly rows = new Map<string, Row>();
  mode: 'sqlite' | 'json';
  /** The first import succeeded: the native side keeps the SQLite mode whatever the page asks. */
  migrated = false;
  legacyItems: LibraryItem[] = [];
  /** The next legacy save finds the item file damaged and keeps it under this path. */
  damagedLegacyFile: string | null = null;
  folders: Array<Record<string, unknown>> = [];
  legacyFolders: Array<Record<string, unknown>> = [];
  private readonly failures = new Map<string, Array<string>>();
  private readonly conditions = new Map<string, { when: (args: Record<string, unknown>) => boolean; message: string }>();
  private readonly gates = new Map<string, Array<() => void>>();
  private readonly held = new Set<string>();
  private readonly now: () => number;

  constructor(options: MemoryLibraryOptions = {}) {
    this.mode = options.mode ?? 'sqlite';
    this.now = options.now ?? (() => Date.now());
  }

  // ---- seeding and inspection ----

  /** `count` items, the newest first when listed: item-0 has the highest `createdAt`. */
  seed(count: number, make: (index: number) => Partial<LibraryItem> = () => ({})): LibraryItem[] {
    const items: LibraryItem[] = [];
    const base = 1_700_000_000_000;
    for (let i = 0; i < count; i++) {
      items.push({ id: `item-${i}`, type: 'image', name: `img-${i}.png`, createdAt: base + (count - i) * 1000, ...make(i) });
    }
    for (const item of items) this.write(item, this.now());
    return items;
  }

  /** Stores whole records as `upsert_assets` would. */
  upsertForTest(items: readonly LibraryItem[]): void {
    for (const item of items) this.write(item, this.now());
  }

  /** The stored record of a live asset. */
  get(id: string): LibraryItem | undefined {
    const row = this.rows.get(id);
    return row && row.deletedAt === null ? (row.record as LibraryItem) : undefined;
  }

  liveIds(): string[] {
    return [...this.rows.values()].filter((r) => r.deletedAt === null).map((r) => r.record.id as string);
  }

  /** The next `times` calls of `cmd` reject with `message`. */
  fail(cmd: string, times = 1, message = `${cmd} failed`): this {
    const list = this.failures.get(cmd) ?? [];
    for (let i = 0; i < times; i++) list.push(message);
    this.failures.set(cmd, list);
    return this;
  }

  /** Calls of `cmd` wait until `release(cmd)`. */
  hold(cmd: string): this {
    this.held.add(cmd);
    return this;
  }

  release(cmd: string): void {
    this.held.delete(cmd);
    const waiting = this.gates.get(cmd) ?? [];
    this.gates.delete(cmd);
    for (const go of waiting) go();
  }

  // ---- the rules of the native store ----

  private write(input: unknown, now: number): void {
    const record = input as Record<string, unknown>;
    const id = text(record?.id);
    if (!record || typeof record !== 'object' || !id) throw new Error('asset missing id');
    const path = text(record.path) ?? (typeof record.url === 'string' ? record.url : '');
    const fileName = text(record.name) ?? text(record.content) ?? lastPathPart(path) ?? 'asset';
    const createdAt = integer(record.createdAt) ?? now;
    const old = this.rows.get(id);
    this.rows.set(id, {
      record: JSON.parse(JSON.stringify(record)) as Record<string, unknown>,
      deletedAt: null,
      visible: old?.visible ?? true,
      fileName,
      fileType: text(record.type) ?? 'file',
      folderId: text(record.folderId),
      createdAt,
      updatedAt: integer(record.updatedAt) ?? createdAt,
      importedAt: integer(record.importedAt) ?? createdAt,
      sourceUrl: text(record.sourceUrl) ?? text(record.originalUrl),
      note: text(record.remark),
      json: sortedJson(record),
    });
  }

  private matches(row: Row, o: AssetListOptions): boolean {
    if (row.deletedAt !== null || !row.visible) return false;
    if ((o.library_id ?? 'default') !== 'default') return false;
    const folderIds = (o.folder_ids ?? []).map((f) => f.trim()).filter(Boolean);
    if (folderIds.length > 0) {
      if (row.folderId === null || !folderIds.includes(row.folderId)) return false;
    } else {
      const folder = (o.folder_id ?? '').trim();
      if (folder === 'all' && row.folderId !== null) return false;
      if (folder !== '' && folder !== 'all' && row.folderId !== folder) return false;
    }
    const type = (o.file_type ?? '').trim();
    if (type && row.fileType !== type) return false;
    if (o.quick_access !== undefined && Boolean(row.record.isQuickAccess) !== o.quick_access) return false;
    const keyword = (o.keyword ?? '').trim();
    if (keyword) {
      const needle = asciiLower(keyword.replace(/\\(.)/g, '$1'));
      const fields = [row.fileName, row.note ?? '', row.sourceUrl ?? '', row.json];
      if (!fields.some((f) => asciiLower(f).includes(needle))) return false;
    }
    return true;
  }

  private sorted(rows: Row[], sort: string | undefined): Row[] {
    const byId = (a: Row, b: Row) => ((a.record.id as string) < (b.record.id as string) ? -1 : 1);
    const orders: Record<string, (a: Row, b: Row) => number> = {
      created_at_asc: (a, b) => a.createdAt - b.createdAt || byId(a, b),
      updated_at_asc: (a, b) => a.updatedAt - b.updatedAt || byId(a, b),
      updated_at_desc: (a, b) => b.updatedAt - a.updatedAt || byId(b, a),
    };
    const order =
      orders[(sort ?? '').trim()] ?? ((a, b) => b.createdAt - a.createdAt || b.importedAt - a.importedAt || byId(b, a));
    return [...rows].sort(order);
  }

  list(options: AssetListOptions): LibraryItem[] {
    const limit = options.limit === undefined ? 200 : Math.min(1000, Math.max(1, options.limit));
    const offset = Math.max(0, options.offset ?? 0);
    const rows = this.sorted([...this.rows.values()].filter((r) => this.matches(r, options)), options.sort);
    return rows.slice(offset, offset + limit).map((r) => JSON.parse(JSON.stringify(r.record)) as LibraryItem);
  }

  count(options: AssetListOptions): number {
    return [...this.rows.values()].filter((r) => this.matches(r, options)).length;
  }

  private patch(id: string, patch: Record<string, unknown>, now: number): LibraryItem | null {
    const row = this.rows.get(id);
    if (!row || row.deletedAt !== null) return null;
    const value: Record<string, unknown> = { ...row.record };
    if (typeof patch.name === 'string') value.name = patch.name;
    if (typeof patch.content === 'string') value.content = patch.content;
    if (typeof patch.folder_id === 'string') value.folderId = patch.folder_id === '' ? null : patch.folder_id;
    if (typeof patch.note === 'string') value.remark = patch.note;
    if (typeof patch.rating === 'number') value.rating = patch.rating;
    const metadata = patch.metadata;
    if (metadata && typeof metadata === 'object' && !Array.isArray(metadata)) {
      for (const [key, v] of Object.entries(metadata as Record<string, unknown>)) value[key] = v;
    }
    if (patch.clear_glimra_analysis_failure === true) delete value.glimraAnalysisFailure;
    value.updatedAt = now;
    this.write(value, now);
    return JSON.parse(JSON.stringify(value)) as LibraryItem;
  }

  /** Fails every call of `cmd` whose arguments `when` picks, until `unfail`. */
  failWhen(cmd: string, when: (args: Record<string, unknown>) => boolean, message = `${cmd} failed`): this {
    this.conditions.set(cmd, { when, message });
    return this;
  }

  /** Drops the failures still queued for `cmd`. */
  unfail(cmd: string): this {
    this.failures.delete(cmd);
    this.conditions.delete(cmd);
    return this;
  }

  private folderCounts(): Array<{ folderId: string | null; count: number }> {
    const counts = new Map<string | null, number>();
    for (const row of this.rows.values()) {
      if (row.deletedAt !== null || !row.visible) continue;
      counts.set(row.folderId, (counts.get(row.folderId) ?? 0) + 1);
    }
    return [...counts].map(([folderId, count]) => ({ folderId, count }));
  }

  private handlers(): Record<string, Handler> {
    return {
      ensure_sqlite_asset_library: () => ({ mode: this.mode, status: 'completed' }),
      rollback_to_json_mode: () => {
        // As the native side: the mode is forced whatever the database holds.
        this.mode = 'json';
        return { mode: 'json', jsonModeForced: true };
      },
      load_items: () => JSON.parse(JSON.stringify(this.legacyItems)),
      save_items: (args) => {
        this.legacyItems = JSON.parse(JSON.stringify(args.items ?? [])) as LibraryItem[];
        const kept = this.damagedLegacyFile;
        this.damagedLegacyFile = null;
        return kept === null ? null : { keptDamagedFile: kept };
      },
      list_assets: (args) => this.list((args.options ?? {}) as AssetListOptions),
      get_asset_count: (args) => this.count((args.options ?? {}) as AssetListOptions),
      get_asset_by_id: (args) => this.get(String(args.id)) ?? null,
      get_assets_by_ids: (args) =>
        [...new Set(args.ids as string[])].map((id) => this.get(id)).filter((i): i is LibraryItem => Boolean(i)),
      upsert_assets: (args) => {
        const now = this.now();
        let written = 0;
        for (const asset of args.assets as unknown[]) {
          try {
            this.write(asset, now);
            const id = (asset as Record<string, unknown>).id as string;
            this.rows.get(id)!.visible = true;
            written += 1;
          } catch {
            // counted as failed, as the native import log does
          }
        }
        return written;
      },
      update_asset: (args) => this.patch(String(args.id), (args.patch ?? {}) as Record<string, unknown>, this.now()),
      update_assets_batch: (args) => {
        const now = this.now();
        const done = new Set<string>();
        const out: LibraryItem[] = [];
        for (const update of args.updates as Array<{ ids: string[]; patch: Record<string, unknown> }>) {
          for (const id of update.ids) {
            if (!id.trim() || done.has(id)) continue;
            done.add(id);
            const patched = this.patch(id, update.patch, now);
            if (patched) out.push(patched);
          }
        }
        return out;
      },
      delete_assets_batch: (args) => {
        const now = this.now();
        let deleted = 0;
        for (const id of new Set((args.ids as string[]).map((i) => i.trim()).filter(Boolean))) {
          const row = this.rows.get(id);
          if (!row || row.deletedAt !== null) continue;
          row.deletedAt = now;
          row.updatedAt = now;
          deleted += 1;
        }
        return deleted;
      },
      get_folder_asset_counts: () => this.folderCounts(),
      list_folders: () => JSON.parse(JSON.stringify(this.folders)),
      load_folders: () => JSON.parse(JSON.stringify(this.legacyFolders)),
      save_folders: (args) => {
        this.legacyFolders = JSON.parse(JSON.stringify(args.folders ?? []));
        return null;
      },
      replace_folders: (args) => {
        // As the native store: entries without an id or a name are passed over (an entry with an
        // id keeps its stored folder), the others are written in list order.
        const now = this.now();
        const byId = new Map(this.folders.map((f) => [f.id as string, f] as const));
        const next: Array<Record<string, unknown>> = [];
        for (const entry of (args.folders as unknown[]) ?? []) {
          if (!entry || typeof entry !== 'object') continue;
          const record = entry as Record<string, unknown>;
          const id = text(record.id);
          if (!id) continue;
          const name = text(record.name);
          if (!name) {
            const kept = byId.get(id);
            if (kept) next.push(kept);
            continue;
          }
          next.push({ ...record, id, name, updatedAt: integer(record.updatedAt) ?? now });
        }
        this.folders = next;
        return JSON.parse(JSON.stringify(next));
      },
      move_folders: (args) => {
        const options = args.options as { folderIds: string[]; newParentId: string | null };
        for (const folder of this.folders) {
          if (!options.folderIds.includes(folder.id as string)) continue;
          if (options.newParentId) folder.parentId = options.newParentId;
          else delete folder.parentId;
        }
        return JSON.parse(JSON.stringify(this.folders));
      },
      move_assets_from_folders: (args) => {
        const sources = new Set(args.sourceFolderIds as string[]);
        const destination = (args.destinationFolderId as string | null) ?? null;
        let moved = 0;
        for (const row of this.rows.values()) {
          if (row.deletedAt !== null || row.folderId === null || !sources.has(row.folderId)) continue;
          row.folderId = destination;
          if (destination) row.record.folderId = destination;
          else delete row.record.folderId;
          row.json = sortedJson(row.record);
          moved += 1;
        }
        return moved;
      },
    };
  }

  /** Answers the library commands on `shell`. */
  install(shell: FakeShell): this {
    for (const [cmd, handler] of Object.entries(this.handlers())) {
      shell.handle(cmd, async (args: Record<string, unknown>) => {
        if (this.held.has(cmd)) {
          await new Promise<void>((resolve) => {
            const list = this.gates.get(cmd) ?? [];
            list.push(resolve);
            this.gates.set(cmd, list);
          });
        }
        const failure = this.failures.get(cmd)?.shift();
        if (failure !== undefined) throw failure;
        const condition = this.conditions.get(cmd);
        if (condition?.when(args)) throw condition.message;
        return handler(args);
      });
    }
    return this;
  }
}
