// @vitest-environment jsdom
// Longer than 600 lines on purpose: the model's start, paging, counts, JSON mode and undo cases
// share one fake library and its fixtures.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { buildAssetQuery } from './items';
import { LibraryModel, PROMPT_CLEANUP_KEY, startFailureReason } from './LibraryModel';
import { libraryLogs, libraryTexts } from './strings';
import { MemoryLibrary } from './testing/memoryLibrary';
import type { AssetListOptions, LibraryItem } from './types';

let shell: FakeShell;
let lib: MemoryLibrary;
let model: LibraryModel;
let toasts: string[];
let errors: ReturnType<typeof vi.spyOn>;

async function flush(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

async function startWith(setup: (lib: MemoryLibrary) => void = () => undefined) {
  setup(lib);
  await model.start();
  await flush();
}

// The page queries of the grid (the counts' quick-access query left out).
const listCalls = () =>
  shell
    .callsTo('list_assets')
    .map((c) => c.args.options as AssetListOptions)
    .filter((o) => o.quick_access === undefined);
const ids = (items: readonly LibraryItem[]) => items.map((i) => i.id);

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell({ label: 'main' });
  lib = new MemoryLibrary().install(shell);
  toasts = [];
  model = new LibraryModel({ toast: (m) => toasts.push(m) });
  errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  model.dispose();
  shell.uninstall();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('in the SQLite mode loads the first page with its count', async () => {
    await startWith((l) => l.seed(450));
    const s = model.getState();
    expect(s).toMatchObject({ storageMode: 'sqlite', ready: true, itemsLoaded: true, total: 450, hasMore: true, windowOffset: 0 });
    expect(model.items).toHaveLength(200);
    expect(model.items[0]!.id).toBe('item-0');
    expect(listCalls()[0]).toEqual({ folder_id: 'all', sort: 'created_at_desc', offset: 0, limit: 200 });
    expect(shell.callsTo('get_asset_count')[0]!.args.options).toEqual({ folder_id: 'all', sort: 'created_at_desc' });
  });

  it('takes the legacy items when the library answers the JSON mode', async () => {
    await startWith((l) => {
      l.mode = 'json';
      l.legacyItems = [
        { id: 'a', type: 'text', content: 'x', alchemy: { big: true } },
        { id: 'b', type: 'image', sourceUrl: 'data:image/png;base64,AAAA' },
      ];
    });
    expect(model.getState()).toMatchObject({ storageMode: 'json', total: 2, hasMore: false, itemsLoaded: true });
    expect(model.items[0]).not.toHaveProperty('alchemy');
    expect(model.items[1]).not.toHaveProperty('sourceUrl');
    expect(shell.callsTo('list_assets')).toHaveLength(0);
  });

  it.each([
    ['the legacy items load', false, ['a']],
    ['the legacy items fail too', true, []],
  ])('falls back to the JSON mode when the library cannot start and %s', async (_name, loadFails, expected) => {
    lib.fail('ensure_sqlite_asset_library');
    if (loadFails) lib.fail('load_items');
    lib.legacyItems = [{ id: 'a', type: 'text', content: 'x' }];
    await startWith();
    expect(model.getState()).toMatchObject({ storageMode: 'json', ready: true, itemsLoaded: true, hasMore: false });
    expect(ids(model.items)).toEqual(expected);
    expect(shell.callsTo('rollback_to_json_mode')).toHaveLength(1);
    expect(errors).toHaveBeenCalledWith(libraryLogs.initFailed, expect.anything());
    if (loadFails) expect(errors).toHaveBeenCalledWith(libraryLogs.legacyLoadFailed, expect.anything());
  });

  it.each([
    ['the failure passes (a lock)', (l: MemoryLibrary) => { l.migrated = true; }, 'database is locked', libraryTexts.databaseLocked, 0],
    ['the rollback fails', (l: MemoryLibrary) => { l.fail('rollback_to_json_mode', 3); }, undefined, 'ensure_sqlite_asset_library failed', 3],
  ])('a failed start never enters the JSON mode when %s: it tells the user and retries', async (_name, setup, failure, reason, rollbacks) => {
    lib.seed(30);
    lib.legacyItems = [{ id: 'stale', type: 'text', content: 'old' }];
    setup(lib);
    lib.fail('ensure_sqlite_asset_library', 3, failure);
    await startWith();
    expect(model.getState()).toMatchObject({ ready: false });
    expect(model.getState().storageMode).not.toBe('json');
    expect(toasts).toEqual([libraryTexts.databaseRetrying(reason)]);
    await flush(2000); // second try fails
    await flush(4000); // third try fails
    expect(model.getState().ready).toBe(false);
    await flush(8000); // fourth try succeeds
    expect(model.getState()).toMatchObject({ storageMode: 'sqlite', ready: true, total: 30 });
    expect(ids(model.items)).toContain('item-0');
    expect(shell.callsTo('ensure_sqlite_asset_library')).toHaveLength(4);
    expect(shell.callsTo('rollback_to_json_mode')).toHaveLength(rollbacks);
    expect(shell.callsTo('load_items')).toHaveLength(0);
    expect(shell.callsTo('save_items')).toHaveLength(0);
    expect(toasts).toHaveLength(1);
  });

  it('a lock held elsewhere, then a full disk: the user is told each cause once while the start is retried', async () => {
    lib.seed(5);
    lib.migrated = true;
    lib.fail('ensure_sqlite_asset_library', 2, 'database is locked');
    lib.fail('ensure_sqlite_asset_library', 1, 'database or disk is full');
    await startWith();
    expect(toasts).toEqual([libraryTexts.databaseRetrying(libraryTexts.databaseLocked)]);
    await flush(2000);
    expect(toasts).toHaveLength(1);
    await flush(4000);
    expect(toasts).toEqual([
      libraryTexts.databaseRetrying(libraryTexts.databaseLocked),
      libraryTexts.databaseRetrying(libraryTexts.diskFull),
    ]);
    await flush(8000);
    expect(model.getState()).toMatchObject({ storageMode: 'sqlite', ready: true, total: 5 });
    expect(shell.callsTo('rollback_to_json_mode')).toHaveLength(0);
    expect(shell.callsTo('load_items')).toHaveLength(0);
  });

  it.each([
    ['database is locked', libraryTexts.databaseLocked],
    ['database table is locked', libraryTexts.databaseLocked],
    ['database or disk is full', libraryTexts.diskFull],
    ['No space left on device (os error 28)', libraryTexts.diskFull],
    ['attempt to write a readonly database', libraryTexts.folderReadOnly],
    ['Read-only file system (os error 30)', libraryTexts.folderReadOnly],
    ['file is not a database', 'file is not a database'],
  ])('names the cause of a failed start: %s', (error, reason) => {
    expect(startFailureReason(error)).toBe(reason);
  });

  it('empties the grid when the first page fails', async () => {
    lib.fail('list_assets', 2); // the first page and the counts' quick-access list
    await startWith((l) => l.seed(10));
    expect(model.getState()).toMatchObject({ total: 0, hasMore: false, itemsLoaded: true, loading: false });
    expect(model.items).toEqual([]);
    expect(errors).toHaveBeenCalledWith(libraryLogs.firstPageFailed, expect.anything());
    expect(errors).toHaveBeenCalledWith(libraryLogs.countsFailed, expect.anything());
  });

  it('a burst of writes runs the counts once more after the running one, never once per write', async () => {
    await startWith((l) => l.seed(40));
    const before = shell.callsTo('get_asset_count').length;
    model.notePersisted();
    lib.seed(60); // written while the first run is out: the run after it sees the new rows
    for (let i = 0; i < 30; i++) model.notePersisted();
    await flush();
    expect(shell.callsTo('get_asset_count')).toHaveLength(before + 2);
    expect(model.getState().total).toBe(60);
    model.notePersisted(); // a later write runs them again
    await flush();
    expect(shell.callsTo('get_asset_count')).toHaveLength(before + 3);
  });

  it('a first page that cannot be read is not offered by the counts and is asked again later', async () => {
    lib.seed(40);
    lib.failWhen('list_assets', (a) => (a.options as AssetListOptions).quick_access === undefined, 'database disk image is malformed');
    await startWith();
    expect(model.getState()).toMatchObject({ total: 0, hasMore: false, itemsLoaded: true, loading: false });
    model.notePersisted(); // the counts answer 40; the grid still offers nothing
    await flush();
    expect(model.getState()).toMatchObject({ total: 0, hasMore: false });
    expect(toasts).toEqual([libraryTexts.libraryDamaged]);
    lib.unfail('list_assets');
    await flush(2000);
    expect(model.getState()).toMatchObject({ total: 40, hasMore: false });
    expect(model.items).toHaveLength(40);
  });

  it('a failing next page is not asked again until its delay has passed', async () => {
    await startWith((l) => l.seed(450));
    lib.failWhen('list_assets', (a) => (a.options as AssetListOptions).offset === 200, 'database is locked');
    for (let i = 0; i < 20; i++) await model.loadNextPage();
    expect(listCalls().filter((o) => o.offset === 200)).toHaveLength(1);
    expect(model.getState().hasMore).toBe(false);
    expect(toasts).toEqual([libraryTexts.libraryUnreadable(libraryTexts.databaseLocked)]);
    model.notePersisted();
    await flush(1999);
    expect(model.getState().hasMore).toBe(false);
    await flush(1);
    expect(model.getState().hasMore).toBe(true);
    await model.loadNextPage(); // fails again: the next delay is twice as long
    await flush(2000);
    expect(model.getState().hasMore).toBe(false);
    lib.unfail('list_assets');
    await flush(2000);
    await model.loadNextPage();
    expect(model.items).toHaveLength(400);
    expect(listCalls().filter((o) => o.offset === 200)).toHaveLength(3);
    expect(toasts).toHaveLength(1);
  });

  it('clears the prompts that older versions kept as remarks of generated images, once', async () => {
    await startWith((l) =>
      l.upsertForTest([
        { id: 'canvas_ai_output_1', type: 'image', remark: 'a prompt', createdAt: 4 },
        { id: 'named', type: 'image', name: 'AI 生图：cat', remarks: ['p'], remark: 'p', createdAt: 3 },
        { id: 'plain', type: 'image', remark: 'keep me', createdAt: 2 },
        { id: 'text', type: 'text', name: 'AI生图', remark: 'keep', createdAt: 1 },
      ]),
    );
    expect(localStorage.getItem(PROMPT_CLEANUP_KEY)).toBe('1');
    expect(lib.get('named')!.remark ?? null).toBeNull();
    expect(lib.get('named')!.remarks ?? null).toBeNull();
    expect(lib.get('canvas_ai_output_1')!.remark ?? null).toBeNull();
    expect(lib.get('plain')!.remark).toBe('keep me');
    expect(lib.get('text')!.remark).toBe('keep');
  });

  it('leaves the remarks alone once the clean-up has run', async () => {
    localStorage.setItem(PROMPT_CLEANUP_KEY, '1');
    await startWith((l) => l.upsertForTest([{ id: 'canvas_ai_output_1', type: 'image', remark: 'a prompt' }]));
    expect(lib.get('canvas_ai_output_1')!.remark).toBe('a prompt');
    expect(shell.callsTo('update_assets_batch')).toHaveLength(0);
  });
});

describe('the query of a view', () => {
  const folders = [
    { id: 'f1', name: 'A', color: '#000' },
    { id: 'f3', name: 'C', color: '#000', parentId: 'f2' },
    { id: 'f2', name: 'B', color: '#000', parentId: 'f1' },
    { id: 'f9', name: 'Z', color: '#000' },
  ];
  const base = { activeFolder: 'all', activeTab: 'all' as const, searchText: '', searchActive: false, folders };

  it.each([
    ['the root view lists unfiled rows', {}, { folder_id: 'all', sort: 'created_at_desc' }],
    ['a folder lists itself and its descendants, sorted', { activeFolder: 'f1' }, { folder_ids: ['f1', 'f2', 'f3'], sort: 'created_at_desc' }],
    ['a search covers the whole library', { activeFolder: 'f1', searchActive: true, searchText: '  Cat ' }, { keyword: 'Cat', sort: 'created_at_desc' }],
    ['search text without an open search is no keyword', { searchText: 'cat' }, { folder_id: 'all', sort: 'created_at_desc' }],
    ['a type tab filters the type', { activeTab: 'video' as const }, { folder_id: 'all', file_type: 'video', sort: 'created_at_desc' }],
    ['the calendar tab sets no type', { activeTab: 'calendar' as const }, { folder_id: 'all', sort: 'created_at_desc' }],
  ])('%s', (_name, patch, expected) => {
    expect(buildAssetQuery({ ...base, ...patch })).toEqual(expected);
  });

  it('re-runs the first page on a new query and empties the undo stack', async () => {
    await startWith((l) => {
      l.folders = folders;
      l.seed(5, (i) => ({ folderId: i < 2 ? 'f2' : undefined }));
    });
    model.recordUndo('修改文本');
    model.setView({ activeFolder: 'f1' });
    await flush();
    expect(listCalls().at(-1)).toMatchObject({ folder_ids: ['f1', 'f2', 'f3'], offset: 0 });
    expect(ids(model.items)).toEqual(['item-0', 'item-1']);
    expect(model.undoStack.size).toBe(0);
    model.setView({ activeFolder: 'f1' });
    await flush();
    expect(listCalls().filter((o) => o.folder_ids)).toHaveLength(1);
  });

  it('drops the answer of a superseded first page', async () => {
    await startWith((l) => l.seed(3, (i) => ({ type: i === 0 ? 'video' : 'image' })));
    lib.hold('list_assets');
    model.setView({ activeTab: 'image' });
    await flush();
    model.setView({ activeTab: 'video' });
    await flush();
    lib.release('list_assets');
    await flush();
    expect(ids(model.items)).toEqual(['item-0']);
    expect(model.getState().total).toBe(1);
  });
});

describe('the paged window', () => {
  it('slides over 2,400 rows, holding at most 2,000, and back', async () => {
    await startWith((l) => l.seed(2400));
    for (let i = 0; i < 11; i++) {
      await model.loadNextPage();
    }
    expect(listCalls().slice(1).map((o) => o.offset)).toEqual([200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000, 2200]);
    expect(model.items).toHaveLength(2000);
    expect(model.getState()).toMatchObject({ windowOffset: 400, hasMore: false });
    expect(model.items[0]!.id).toBe('item-400');
    expect(model.items.at(-1)!.id).toBe('item-2399');

    await model.loadPreviousPage();
    expect(listCalls().at(-1)).toMatchObject({ offset: 200, limit: 200 });
    expect(model.getState()).toMatchObject({ windowOffset: 200, hasMore: true });
    await model.loadPreviousPage();
    expect(listCalls().at(-1)).toMatchObject({ offset: 0, limit: 200 });
    expect(model.getState().windowOffset).toBe(0);
    expect(model.items[0]!.id).toBe('item-0');
    expect(model.items).toHaveLength(2000);
    await model.loadPreviousPage();
    expect(listCalls()).toHaveLength(14);
  });

  it('jumps to the end of 3,201 rows with the last page alone, and back to the top with the first', async () => {
    await startWith((l) => l.seed(3201));
    await model.jumpTo(3200);
    expect(listCalls().slice(1)).toEqual([expect.objectContaining({ offset: 3001, limit: 200 })]);
    expect(model.getState()).toMatchObject({ windowOffset: 3001, hasMore: false, loading: false });
    expect(model.items).toHaveLength(200);
    expect(model.items.at(-1)!.id).toBe('item-3200');
    // Paging on from the landing place works as from the top.
    await model.loadPreviousPage();
    expect(listCalls().at(-1)).toMatchObject({ offset: 2801, limit: 200 });
    expect(model.items[0]!.id).toBe('item-2801');

    await model.jumpTo(0);
    expect(listCalls().at(-1)).toMatchObject({ offset: 0, limit: 200 });
    expect(model.getState()).toMatchObject({ windowOffset: 0, hasMore: true });
    expect(ids(model.items).slice(0, 2)).toEqual(['item-0', 'item-1']);
    // A row the window already holds asks for nothing.
    await model.jumpTo(50);
    expect(listCalls()).toHaveLength(4);

    await model.jumpTo(1600);
    expect(listCalls().at(-1)).toMatchObject({ offset: 1500, limit: 200 });
    expect(model.getState()).toMatchObject({ windowOffset: 1500, hasMore: true });
  });

  it('drops the answer of a page asked before a jump', async () => {
    await startWith((l) => l.seed(3201));
    lib.hold('list_assets');
    const next = model.loadNextPage();
    await flush();
    const jump = model.jumpTo(3200);
    lib.release('list_assets');
    await Promise.all([next, jump]);
    expect(model.getState().windowOffset).toBe(3001);
    expect(ids(model.items)).toEqual(Array.from({ length: 200 }, (_, i) => `item-${3001 + i}`));
  });

  it('fetches one offset once, and not at all without more rows', async () => {
    await startWith((l) => l.seed(250));
    lib.hold('list_assets');
    const a = model.loadNextPage();
    const b = model.loadNextPage();
    lib.release('list_assets');
    await Promise.all([a, b]);
    expect(listCalls().map((o) => o.offset)).toEqual([0, 200]);
    expect(model.getState().hasMore).toBe(false);
    await model.loadNextPage();
    expect(listCalls()).toHaveLength(2);
  });

  it('keeps an item pasted while the first page loads', async () => {
    lib.seed(3);
    lib.hold('list_assets').hold('upsert_assets');
    void model.start();
    await flush();
    const pasted: LibraryItem = { id: 'pasted', type: 'text', content: 'hi', createdAt: Date.now() };
    const written = model.store.prependAssetsAndPersist([pasted]);
    lib.release('list_assets');
    await flush();
    expect(ids(model.items)).toEqual(['pasted', 'item-0', 'item-1', 'item-2']);
    lib.release('upsert_assets');
    await written;
    expect(lib.get('pasted')).toMatchObject({ content: 'hi' });
  });
});

describe('the write chain', () => {
  it('writes two additions in the order they were made, the second also when the first fails', async () => {
    await startWith((l) => l.seed(2));
    lib.fail('upsert_assets', 1, 'disk full');
    const first = model.store.prependAssetsAndPersist([{ id: 'a', type: 'text', content: 'a' }]);
    const second = model.store.prependAssetsAndPersist([{ id: 'b', type: 'text', content: 'b' }]);
    await expect(first).rejects.toBe('disk full');
    await expect(second).resolves.toBeUndefined();
    const written = shell.callsTo('upsert_assets').map((c) => (c.args.assets as LibraryItem[]).map((i) => i.id));
    expect(written).toEqual([['a'], ['b']]);
    expect(errors).toHaveBeenCalledWith(libraryLogs.writeFailed, 'disk full');
  });

  it.each([
    ['a library opened read-only', 'the library is read-only because its file or folder cannot be written: attempt to write a readonly database', libraryTexts.writeReadOnly],
    ['any other failure', 'database is locked', libraryTexts.writeRetrying],
  ])('says why writes fail for %s', async (_name, error, toast) => {
    await startWith((l) => l.seed(2));
    lib.fail('update_assets_batch', 1, error);
    model.updateItem('item-0', (i) => ({ ...i, remark: 'changed' }));
    await flush();
    expect(toasts).toEqual([toast]);
  });

  it('sends changes, additions and removals in that order, in batches', async () => {
    await startWith((l) => l.seed(250));
    for (let i = 0; i < 4; i++) await model.loadNextPage();
    const held = model.items;
    const changed = held.slice(0, 150).map((i) => ({ ...i, remark: 'seen' }));
    const added = Array.from({ length: 120 }, (_, i): LibraryItem => ({ id: `new-${i}`, type: 'text', content: `${i}` }));
    shell.clear();
    model.setAssets([...added, ...changed, ...held.slice(150, 200)]);
    await flush();
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      'upsert_assets',
      'upsert_assets',
      'update_assets_batch',
      'update_assets_batch',
      'delete_assets_batch',
      'get_folder_asset_counts',
      'list_assets',
      'get_asset_count',
    ]);
    const updates = shell.callsTo('update_assets_batch')[0]!.args.updates as Array<{ ids: string[]; patch: { metadata: LibraryItem } }>;
    expect(updates[0]).toEqual({ ids: ['item-0'], patch: { metadata: changed[0] } });
    expect((shell.callsTo('delete_assets_batch')[0]!.args.ids as string[]).length).toBe(50);
    expect(lib.liveIds()).toHaveLength(250 - 50 + 120);
    expect(model.getState().persistCounter).toBe(1);
  });

  it('writes nothing for an equal copy', async () => {
    await startWith((l) => l.seed(3));
    shell.clear();
    model.setAssets((held) => held.map((i) => ({ ...i })));
    await flush();
    expect(shell.calls).toEqual([]);
  });

  it('clears in storage a key the item lost', async () => {
    await startWith((l) => l.seed(2, () => ({ folderId: 'f1', remarks: ['#旅行'], remark: '#旅行' })));
    model.setView({ folders: [{ id: 'f1', name: 'F', color: '#000' }], activeFolder: 'f1' });
    await flush();
    model.updateItem('item-0', (item) => {
      const { folderId: _f, remarks: _r, ...rest } = item;
      return { ...rest, remark: '' } as LibraryItem;
    });
    await flush();
    const restarted = lib.list({ folder_id: 'all' });
    expect(ids(restarted)).toEqual(['item-0']);
    expect(restarted[0]!.remarks ?? null).toBeNull();
  });

  it('clears an analysis failure through its own flag', async () => {
    await startWith((l) => l.seed(1, () => ({ glimraAnalysisFailure: { attemptedAt: 1, attempts: 1, message: 'x' } })));
    model.updateItem('item-0', (item) => {
      const { glimraAnalysisFailure: _g, ...rest } = item;
      return rest as LibraryItem;
    });
    await flush();
    const patch = (shell.callsTo('update_assets_batch')[0]!.args.updates as Array<{ patch: Record<string, unknown> }>)[0]!.patch;
    expect(patch.clear_glimra_analysis_failure).toBe(true);
    expect(patch.metadata).not.toHaveProperty('glimraAnalysisFailure');
    expect(lib.get('item-0')).not.toHaveProperty('glimraAnalysisFailure');
  });
});

describe('failed writes', () => {
  it('are kept, retried and shown once while they fail', async () => {
    await startWith((l) => l.seed(3));
    lib.fail('update_assets_batch', 2, 'database is locked');
    model.updateItem('item-1', (i) => ({ ...i, content: 'edited' }));
    await flush();
    expect(toasts).toEqual([libraryTexts.writeRetrying]);
    expect(lib.get('item-1')!.content).toBeUndefined();
    await flush(2000);
    expect(shell.callsTo('update_assets_batch')).toHaveLength(2);
    expect(toasts).toHaveLength(1);
    await flush(5000);
    expect(shell.callsTo('update_assets_batch')).toHaveLength(3);
    expect(lib.get('item-1')!.content).toBe('edited');
    expect(model.store.hasFailedWrites).toBe(false);

    // The edit survives a restart.
    const again = new LibraryModel({ toast: () => undefined });
    await again.start();
    await flush();
    expect(again.items.find((i) => i.id === 'item-1')!.content).toBe('edited');
    again.dispose();
  });

  it('go out with the next change, its newer copy winning', async () => {
    await startWith((l) => l.seed(2));
    lib.fail('update_assets_batch');
    model.updateItem('item-0', (i) => ({ ...i, content: 'v1' }));
    await flush();
    model.updateItem('item-0', (i) => ({ ...i, content: 'v2' }));
    model.updateItem('item-1', (i) => ({ ...i, content: 'other' }));
    await flush();
    expect(lib.get('item-0')!.content).toBe('v2');
    expect(lib.get('item-1')!.content).toBe('other');
    await flush(60_000);
    expect(lib.get('item-0')!.content).toBe('v2');
  });

  it('retry a removal, and a failed addition', async () => {
    await startWith((l) => l.seed(2));
    lib.fail('delete_assets_batch').fail('upsert_assets');
    model.setAssets((held) => held.filter((i) => i.id !== 'item-0'));
    await flush();
    await model.store.prependAssetsAndPersist([{ id: 'n', type: 'text', content: 'n' }]).catch(() => undefined);
    expect(lib.liveIds().sort()).toEqual(['item-0', 'item-1']);
    expect(toasts).toEqual([libraryTexts.writeRetrying]);
    await flush(2000);
    expect(lib.liveIds().sort()).toEqual(['item-1', 'n']);
  });

  it('of rows stored without being held are retried, and their later change follows them', async () => {
    await startWith((l) => l.seed(2));
    lib.fail('upsert_assets');
    const rows = [0, 1, 2].map((i) => ({ id: `u${i}`, type: 'text' as const, content: `u${i}` }));
    await expect(model.store.persistUnheld(rows)).rejects.toThrow('upsert_assets failed');
    const changed = model.store.updateUnheld([{ item: { ...rows[0]!, content: 'changed', extra: 'x' }, cleared: [] }]);
    await changed;
    expect(model.store.assets.map((i) => i.id).sort()).toEqual(['item-0', 'item-1']);
    expect(toasts).toEqual([libraryTexts.writeRetrying]);
    await flush(2000);
    expect(lib.liveIds().sort()).toEqual(['item-0', 'item-1', 'u0', 'u1', 'u2']);
    expect(lib.get('u0')!.content).toBe('changed');
    expect(model.store.assets.map((i) => i.id).sort()).toEqual(['item-0', 'item-1']);
    await model.store.updateUnheld([{ item: { ...lib.get('u0')!, extra: undefined }, cleared: ['extra'] }]);
    expect(lib.get('u0')!.extra ?? undefined).toBeUndefined();
  });

  it('of an item removed meanwhile are dropped', async () => {
    await startWith((l) => l.seed(2));
    lib.fail('update_assets_batch');
    model.updateItem('item-0', (i) => ({ ...i, content: 'v1' }));
    await flush();
    model.setAssets((held) => held.filter((i) => i.id !== 'item-0'));
    await flush(2000);
    expect(lib.liveIds()).toEqual(['item-1']);
    expect(shell.callsTo('update_assets_batch')).toHaveLength(1);
  });
});

describe('undo', () => {
  it('says so when there is nothing to undo', async () => {
    await startWith();
    expect(model.undo()).toBe(false);
    expect(toasts).toEqual([libraryTexts.nothingToUndo]);
  });

  it('restores the items and names what it undid', async () => {
    await startWith((l) => l.seed(2));
    model.recordUndo('修改标签备注');
    model.updateItem('item-0', (i) => ({ ...i, remark: 'new' }));
    await flush();
    model.undo();
    await flush();
    expect(model.items[0]!.remark).toBeUndefined();
    expect(lib.get('item-0')!.remark ?? null).toBeNull();
    expect(toasts).toEqual([libraryTexts.undone('修改标签备注')]);
  });

  it('removes what the undone operation added and keeps what other features added since', async () => {
    await startWith((l) => l.seed(1));
    model.recordUndo('添加网页图片', { addedIds: ['web'] });
    await model.store.prependAssetsAndPersist([{ id: 'web', type: 'image', url: 'https://x/a.png', createdAt: Date.now() }]);
    vi.advanceTimersByTime(5);
    await model.store.prependAssetsAndPersist([{ id: 'phone', type: 'image', url: 'https://x/b.png', createdAt: Date.now() }]);
    model.undo();
    await flush();
    expect(ids(model.items).sort()).toEqual(['item-0', 'phone']);
    expect(lib.liveIds().sort()).toEqual(['item-0', 'phone']);
  });

  it('keeps at most 8 entries and records nothing while undoing', async () => {
    await startWith((l) => l.seed(1));
    for (let i = 0; i < 10; i++) {
      model.recordUndo(`step ${i}`);
      model.updateItem('item-0', (item) => ({ ...item, content: `${i}` }));
    }
    expect(model.undoStack.size).toBe(8);
    model.undo();
    expect(model.items[0]!.content).toBe('8');
    expect(model.undoStack.size).toBe(7);
  });

  it('records a text edit once until its editing ends', async () => {
    await startWith((l) => l.seed(1));
    model.history.textEditStart('item-0', '修改文本');
    model.history.recordTextEdit('item-0', '修改文本');
    model.history.textEditEnd('item-0');
    model.history.recordTextEdit('item-0', '修改文本');
    expect(model.undoStack.size).toBe(1);
    await flush(900);
    model.history.recordTextEdit('item-0', '修改文本');
    expect(model.undoStack.size).toBe(2);
  });

  it('a text edit cancelled without a change leaves no undo step', async () => {
    await startWith((l) => l.seed(1));
    for (let k = 0; k < 3; k++) {
      model.history.textEditStart('item-0', '修改文本');
      model.history.textEditEnd('item-0');
      await flush(900);
    }
    expect(model.undoStack.size).toBe(0);
    expect(model.undo()).toBe(false);
    // A changed edit undoes to the text it started from.
    model.history.textEditStart('item-0', '修改文本');
    model.history.recordTextEdit('item-0', '修改文本');
    model.updateItem('item-0', (held) => ({ ...held, content: 'changed' }));
    model.history.textEditEnd('item-0');
    expect(model.undoStack.size).toBe(1);
    const before = model.items[0]!.content;
    expect(before).toBe('changed');
    model.undo();
    expect(model.items[0]!.content).not.toBe('changed');
  });
});

describe('quick access', () => {
  it('marks a held item and puts it first in the quick-access list', async () => {
    await startWith((l) => l.seed(3));
    await model.setQuickAccess(model.items[2]!, true);
    await flush();
    expect(model.getState().quickAccess.map((i) => i.id)).toEqual(['item-2']);
    expect(lib.get('item-2')!.isQuickAccess).toBe(true);
  });

  it('writes an item the window does not hold directly', async () => {
    await startWith((l) => l.seed(3));
    const outside = { ...lib.get('item-1')! };
    model.setAssets((held) => held.filter((i) => i.id !== 'item-1'));
    await flush();
    lib.upsertForTest([outside]);
    await model.setQuickAccess(outside, true);
    expect(shell.callsTo('update_asset')[0]!.args).toEqual({ id: 'item-1', patch: { metadata: { ...outside, isQuickAccess: true } } });
    expect(model.getState().persistCounter).toBeGreaterThan(0);
  });
});

describe('the JSON mode', () => {
  beforeEach(() => {
    lib.mode = 'json';
    lib.legacyItems = [
      { id: 'a', type: 'text', content: 'a', folderId: 'f' },
      { id: 'b', type: 'image', isQuickAccess: true },
    ];
  });

  it('saves the whole list 360 ms after the last change, one save at a time', async () => {
    await startWith();
    expect(model.getState().folderCounts).toEqual([
      { folderId: 'f', count: 1 },
      { folderId: null, count: 1 },
    ]);
    expect(model.getState().quickAccess.map((i) => i.id)).toEqual(['b']);
    model.updateItem('a', (i) => ({ ...i, content: 'x' }));
    await flush(200);
    model.updateItem('a', (i) => ({ ...i, content: 'y' }));
    await flush(359);
    expect(shell.callsTo('save_items')).toHaveLength(0);
    lib.hold('save_items');
    await flush(1);
    model.updateItem('a', (i) => ({ ...i, content: 'z' }));
    await flush(360);
    expect(shell.callsTo('save_items')).toHaveLength(1);
    lib.release('save_items');
    await flush();
    expect(shell.callsTo('save_items')).toHaveLength(2);
    expect(lib.legacyItems.find((i) => i.id === 'a')!.content).toBe('z');
  });

  it('saves again after a failed save, with one toast', async () => {
    await startWith();
    lib.fail('save_items', 2);
    model.updateItem('a', (i) => ({ ...i, content: 'kept' }));
    await flush(360);
    expect(toasts).toEqual([libraryTexts.writeRetrying]);
    await flush(2000);
    expect(lib.legacyItems.find((i) => i.id === 'a')!.content).toBe('a');
    await flush(5000);
    expect(lib.legacyItems.find((i) => i.id === 'a')!.content).toBe('kept');
    expect(toasts).toHaveLength(1);
    expect(errors).toHaveBeenCalledWith(libraryLogs.jsonSaveFailed, 'save_items failed');
  });

  it('tells the user when the item file does not read, and where the save kept it', async () => {
    lib.fail('load_items', 2, 'EOF while parsing a list at line 1 column 40');
    lib.damagedLegacyFile = '/data/mobrel_items.damaged.1700000000000.json';
    await startWith();
    expect(model.getState()).toMatchObject({ storageMode: 'json', itemsLoaded: true });
    expect(model.items).toEqual([]);
    expect(toasts).toEqual([libraryTexts.legacyItemsUnreadable]);
    model.setAssets([{ id: 'new', type: 'text', content: 'n' }]);
    await flush(360);
    expect(toasts).toEqual([
      libraryTexts.legacyItemsUnreadable,
      libraryTexts.legacyItemsKept('/data/mobrel_items.damaged.1700000000000.json'),
    ]);
    model.setAssets([{ id: 'new', type: 'text', content: 'm' }]);
    await flush(360);
    expect(toasts).toHaveLength(2);
  });

  it('writes nothing through the library commands', async () => {
    await startWith();
    model.updateItem('a', (i) => ({ ...i, content: 'x' }));
    await flush(400);
    expect(shell.callsTo('update_assets_batch')).toHaveLength(0);
    expect(shell.callsTo('upsert_assets')).toHaveLength(0);
  });
});
