// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { FolderRecord } from '../shared/folders';
import { NOTE_STORAGE_KEYS } from '../shared/notes';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { restoreFolders } from './folderRestore';
import { folderTexts } from './folderStrings';
import { LibraryFolders } from './LibraryFolders';
import { LibraryModel } from './LibraryModel';
import { MemoryLibrary } from './testing/memoryLibrary';

let shell: FakeShell;
let lib: MemoryLibrary;
let model: LibraryModel;
let folders: LibraryFolders;
let toasts: string[];
let clock: number;
let nextId: number;

async function flush(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

const folder = (id: string, name: string, extra: Partial<FolderRecord> = {}): FolderRecord => ({
  id,
  name,
  color: '#10b981',
  ...extra,
});
const names = (list: readonly FolderRecord[]) => list.map((f) => f.name);

function cache(list: unknown, time: number | null) {
  localStorage.setItem(NOTE_STORAGE_KEYS.foldersCache, typeof list === 'string' ? list : JSON.stringify(list));
  if (time !== null) localStorage.setItem(NOTE_STORAGE_KEYS.foldersCacheUpdatedAt, String(time));
}

async function start(setup: (lib: MemoryLibrary) => void = () => undefined) {
  setup(lib);
  model = new LibraryModel({ toast: (m) => toasts.push(m) });
  folders = new LibraryFolders(model, {
    toast: (m) => toasts.push(m),
    now: () => clock,
    newId: () => `new-${++nextId}`,
  });
  await model.start();
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  shell = installFakeShell({ label: 'main' });
  lib = new MemoryLibrary().install(shell);
  toasts = [];
  clock = 1_800_000_000_000;
  nextId = 0;
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  folders?.dispose();
  model?.dispose();
  shell.uninstall();
  vi.useRealTimers();
});

describe('restoring the folder list', () => {
  const api = (legacy: unknown, stored: unknown) => ({
    loadLegacyFolders: async () => legacy,
    listFolders: async () => stored,
  });

  it('takes the legacy file first, then the library, and an unstamped cache only without either', async () => {
    expect((await restoreFolders(api([folder('a', 'A')], [folder('b', 'B')]))).folders.map((f) => f.id)).toEqual(['a']);
    expect((await restoreFolders(api([], [folder('b', 'B')]))).folders.map((f) => f.id)).toEqual(['b']);
    cache([folder('c', 'C')], null);
    expect((await restoreFolders(api([], [folder('b', 'B')]))).folders.map((f) => f.id)).toEqual(['b']);
    expect(await restoreFolders(api([], []))).toEqual({ folders: [folder('c', 'C')], touched: true });
    localStorage.clear();
    expect(await restoreFolders(api([], []))).toEqual({ folders: [], touched: false });
  });

  it('with a stamped cache merges by id and update time', async () => {
    cache(
      [
        folder('a', 'A cached', { updatedAt: 50 }),
        folder('b', 'B cached', { updatedAt: 90 }),
        { id: 'broken', color: '#fff' }, // an entry the cache cannot use
      ],
      100,
    );
    const stored = [
      folder('a', 'A stored', { updatedAt: 80 }), // newer than its cached copy
      folder('b', 'B stored', { updatedAt: 60 }),
      folder('gone', 'Removed by the page', { updatedAt: 70 }), // older than the cache: removed
      folder('other', 'Made by another feature', { updatedAt: 150 }),
      folder('untimed', 'No update time'),
      folder('broken', 'Kept'),
    ];
    const { folders: restored, touched } = await restoreFolders(api(stored, []));
    expect(touched).toBe(true);
    expect(names(restored)).toEqual(['A stored', 'B cached', 'Made by another feature', 'No update time', 'Kept']);
  });

  it('an empty stamped cache still wins over folders the page had removed', async () => {
    cache([], 100);
    const restored = await restoreFolders(api([folder('x', 'X', { updatedAt: 99 })], []));
    expect(restored).toEqual({ folders: [], touched: true });
  });

  it('the first save after a restore keeps folders other features made meanwhile', async () => {
    cache([folder('a', 'A', { updatedAt: 50 })], 100);
    await start((l) => {
      l.legacyFolders = [folder('a', 'A', { updatedAt: 50 }), folder('ai_generated_images', 'AI生图', { updatedAt: 120 })];
    });
    expect(names(model.getState().folders)).toEqual(['A', 'AI生图']);
    folders.createFolder('New', null);
    await folders.whenSaved();
    const saved = shell.callsTo('replace_folders').at(-1)!.args.folders as FolderRecord[];
    expect(saved.map((f) => f.id)).toEqual(['new-1', 'a', 'ai_generated_images']);
  });
});

describe('saving', () => {
  it('does not save an empty list at first start, saves a created folder, and later saves the empty list', async () => {
    await start();
    expect(shell.callsTo('replace_folders')).toHaveLength(0);
    model.setView({ folders: [] });
    await flush();
    expect(shell.callsTo('replace_folders')).toHaveLength(0);

    expect(folders.createFolder('Photos', null)).toBe(true);
    await folders.whenSaved();
    expect(toasts.at(-1)).toBe(folderTexts.folderCreated);
    expect(shell.callsTo('save_folders').at(-1)!.args).toMatchObject({ allowEmpty: true });
    expect(shell.callsTo('replace_folders').at(-1)!.args).toMatchObject({ libraryId: 'default', library_id: 'default' });
    expect(JSON.parse(localStorage.getItem(NOTE_STORAGE_KEYS.foldersCache)!)[0]).toMatchObject({ id: 'new-1', name: 'Photos' });
    expect(localStorage.getItem(NOTE_STORAGE_KEYS.foldersCacheUpdatedAt)).toBe(String(clock));

    folders.deleteFolders(['new-1']);
    await folders.whenSaved();
    expect(shell.callsTo('replace_folders').at(-1)!.args.folders).toEqual([]);
    expect(lib.folders).toEqual([]);
  });

  it('sends only the latest list when saves pile up, one save after another', async () => {
    await start();
    lib.hold('replace_folders');
    folders.createFolder('One', null);
    await flush();
    folders.createFolder('Two', null);
    folders.createFolder('Three', null);
    lib.release('replace_folders');
    await folders.whenSaved();
    const sent = shell.callsTo('replace_folders').map((c) => names(c.args.folders as FolderRecord[]));
    expect(sent).toEqual([['One'], ['Three', 'Two', 'One']]);
  });

  it('undo puts the folders back and saves them', async () => {
    await start();
    folders.createFolder('Photos', null);
    model.undo();
    await folders.whenSaved();
    expect(model.getState().folders).toEqual([]);
    expect(shell.callsTo('replace_folders').at(-1)!.args.folders).toEqual([]);
  });
});

describe('create and rename', () => {
  it('refuses a name used by a sibling, ignoring case, and allows it under another parent', async () => {
    await start((l) => {
      l.legacyFolders = [folder('p', 'photos'), folder('w', 'Work')];
    });
    expect(folders.createFolder('Photos', null)).toBe(false);
    expect(toasts.at(-1)).toBe(folderTexts.nameClash);
    expect(folders.createFolder('Photos', 'w')).toBe(true);
    expect(toasts.at(-1)).toBe('已在「Work」中新建子目录');
    expect(folders.createFolder('PHOTOS', 'w')).toBe(false);
    expect(toasts.at(-1)).toBe(folderTexts.subfolderNameClash);
    expect(model.getState().folders.map((f) => [f.name, f.parentId])).toEqual([
      ['photos', undefined],
      ['Work', undefined],
      ['Photos', 'w'],
    ]);
    expect(model.getState().folders[2]!.color).toBe('#10b981');
  });

  it('renames unless a sibling has the name', async () => {
    await start((l) => {
      l.legacyFolders = [folder('a', 'Alpha'), folder('b', 'Beta')];
    });
    folders.startRename('a');
    folders.renameFolder('a', ' beta ');
    expect(toasts.at(-1)).toBe(folderTexts.nameClash);
    expect(folders.ui.get().renaming).toBeNull();
    folders.renameFolder('a', ' Gamma ');
    expect(names(model.getState().folders)).toEqual(['Gamma', 'Beta']);
    expect(model.getState().folders[0]!.updatedAt).toBe(clock);
    expect(toasts.at(-1)).toBe(folderTexts.folderRenamed);
  });
});

describe('delete', () => {
  const items = (l: MemoryLibrary) => {
    l.legacyFolders = [folder('g', 'Grand'), folder('p', 'Parent', { parentId: 'g' }), folder('c', 'Child', { parentId: 'p' })];
    l.seed(3, (i) => ({ folderId: ['p', 'c', 'g'][i] }));
  };

  it('moves the items of a folder deleted with its parent to the grandparent, held or not', async () => {
    await start(items);
    model.setView({ activeFolder: 'c' });
    await flush();
    lib.upsertForTest([{ id: 'unheld', type: 'image', createdAt: 1, folderId: 'c' }]);
    folders.deleteFolders(['c', 'p']);
    await flush();
    expect(names(model.getState().folders)).toEqual(['Grand']);
    expect(model.getState().activeFolder).toBe('g');
    expect(toasts.at(-1)).toBe('已删除 2 个文件夹');
    expect(shell.callsTo('move_assets_from_folders').map((c) => c.args)).toEqual([
      { sourceFolderIds: ['p', 'c'], source_folder_ids: ['p', 'c'], destinationFolderId: 'g', destination_folder_id: 'g' },
    ]);
    for (const id of ['item-0', 'item-1', 'item-2', 'unheld']) expect(lib.get(id)!.folderId).toBe('g');
    expect(lib.liveIds()).toHaveLength(4); // deleting folders never deletes items
  });

  it('deleteFolder of a root folder with children sends its items to the root', async () => {
    await start(items);
    folders.deleteFolder('g');
    await flush();
    expect(model.getState().folders).toEqual([]);
    expect(toasts.at(-1)).toBe(folderTexts.rootTreeDeleted);
    for (const id of ['item-0', 'item-1', 'item-2']) expect(lib.get(id)!.folderId).toBeUndefined();
  });
});

describe('move', () => {
  const setup = (l: MemoryLibrary) => {
    l.legacyFolders = [folder('a', 'A'), folder('a1', 'A1', { parentId: 'a' }), folder('b', 'B')];
  };

  it('refuses a move into the folder itself or below it', async () => {
    await start(setup);
    expect(await folders.moveFolders(['a'], 'a1')).toBe(false);
    expect(await folders.moveFolders(['a'], 'a')).toBe(false);
    expect(toasts).toEqual([folderTexts.invalidMove, folderTexts.invalidMove]);
    expect(shell.callsTo('move_folders')).toHaveLength(0);
    expect(model.getState().folders.find((f) => f.id === 'a1')!.parentId).toBe('a');
  });

  it('moves under another folder and back to the root', async () => {
    await start(setup);
    folders.toggleCollapsed('b');
    expect(await folders.moveFolders(['a'], 'b')).toBe(true);
    expect(model.getState().folders.find((f) => f.id === 'a')!.parentId).toBe('b');
    expect(folders.ui.get().collapsed).toEqual([]);
    expect(toasts.at(-1)).toBe('已移动 1 个文件夹');
    expect(shell.callsTo('move_folders').at(-1)!.args.options).toMatchObject({ folderIds: ['a'], newParentId: 'b', libraryId: 'default' });
    expect(await folders.moveFolders(['a'], null)).toBe(true);
    expect(model.getState().folders.find((f) => f.id === 'a')!.parentId).toBeUndefined();
    expect(toasts.at(-1)).toBe('已移动 1 个文件夹到主Mobrel');
  });

  it('reports a failed move and keeps the list as changed', async () => {
    await start(setup);
    lib.fail('move_folders', 1, 'target folder not found');
    expect(await folders.moveFolders(['b'], 'a')).toBe(false);
    expect(toasts.at(-1)).toBe('移动文件夹失败：target folder not found');
    expect(model.getState().folders.find((f) => f.id === 'b')!.parentId).toBe('a');
    expect(folders.ui.get().moving).toBe(false);
  });
});

describe('filing items', () => {
  it('moves one item, the selection, and into a new folder under the active one', async () => {
    await start((l) => {
      l.legacyFolders = [folder('a', 'A'), folder('a1', 'A1', { parentId: 'a' })];
      l.seed(4);
    });
    expect(folders.moveItemToFolder('item-0', 'a1')).toBe(true);
    expect(toasts.at(-1)).toBe('已归类至 A / A1');
    expect(folders.moveItemToFolder('item-0', 'a1')).toBe(false);
    expect(folders.moveItemToFolder('ghost', 'a1')).toBe(false);
    expect(folders.moveSelectedToFolder(['item-1', 'item-2'], 'a')).toBe(2);
    expect(toasts.at(-1)).toBe('已移动 2 个到 A');
    expect(model.undoStack.size).toBe(2);
    await flush(10);
    model.setView({ activeFolder: 'a' });
    await flush(10);
    expect(model.items.map((i) => i.id).sort()).toEqual(['item-0', 'item-1', 'item-2']);
    expect(folders.createFolderAndMoveSelected('A1', ['item-1'])).toBe(false);
    expect(toasts.at(-1)).toBe(folderTexts.subfolderNameClash);
    expect(folders.createFolderAndMoveSelected('Fresh', ['item-1', 'item-2'])).toBe(true);
    expect(toasts.at(-1)).toBe('已在「A」中新建子目录并移动 2 个');
    const fresh = model.getState().folders.find((f) => f.name === 'Fresh')!;
    expect(fresh.parentId).toBe('a');
    await flush(10);
    expect(lib.get('item-1')!.folderId).toBe(fresh.id);
  });
});
