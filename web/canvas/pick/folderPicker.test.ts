import { describe, expect, it } from 'vitest';

import type { AssetListOptions, LibraryItem } from '../../library/types';
import type { FolderRecord } from '../../shared/folders';
import { FolderPickerModel, mergeEntries, pickerFooter, pickerPosition, type PickerRequest } from './folderPicker';
import type { LibraryAccess } from './libraryAssets';

const folder = (id: string, parentId: string | null = null) => ({ id, name: id, parentId }) as unknown as FolderRecord;
const image = (id: string, createdAt: number, folderId?: string): LibraryItem => ({ id, type: 'image', path: `/p/${id}.png`, createdAt, ...(folderId ? { folderId } : {}) });
const video = (id: string, createdAt: number, folderId?: string): LibraryItem => ({ id, type: 'video', path: `/v/${id}.mp4`, createdAt, ...(folderId ? { folderId } : {}) });

function inFolder(list: LibraryItem[], o: AssetListOptions): LibraryItem[] {
  if (o.folder_ids) return list.filter((i) => o.folder_ids!.includes(String(i.folderId ?? '')));
  return o.folder_id === 'all' ? list.filter((i) => !i.folderId) : list;
}

/** A database of images and videos newest first, answering pages and counts like the commands. */
function database(images: LibraryItem[], videos: LibraryItem[], { mode = 'sqlite', ready = true, items = [] as LibraryItem[] } = {}) {
  const lists: AssetListOptions[] = [];
  const counts: AssetListOptions[] = [];
  let failing = false;
  let gate: Promise<void> | null = null;
  let gateFolder: string | null = null;
  const access: LibraryAccess = {
    storageMode: () => mode as 'sqlite' | 'json',
    ready: () => ready,
    items: () => items,
    folders: () => [folder('f1'), folder('f1a', 'f1'), folder('f2')],
    listAssets: async (o) => {
      lists.push(o);
      if (gate && (!gateFolder || o.folder_ids?.[0] === gateFolder)) await gate;
      if (failing) throw new Error('database is locked');
      const all = inFolder(o.file_type === 'video' ? videos : images, o);
      return all.slice(o.offset ?? 0, (o.offset ?? 0) + (o.limit ?? 0));
    },
    countAssets: async (o) => {
      counts.push(o);
      if (failing) throw new Error('database is locked');
      return inFolder(o.file_type === 'video' ? videos : images, o).length;
    },
    getAssetById: async () => null,
  };
  return {
    access,
    lists,
    counts,
    fail(on: boolean) {
      failing = on;
    },
    hold(onlyFolder: string | null = null) {
      gateFolder = onlyFolder;
      let release!: () => void;
      gate = new Promise((r) => (release = r));
      return () => {
        gate = null;
        release();
      };
    },
  };
}

const request = (folderId: string | null): PickerRequest => ({ folderId, title: folderId ?? '主Mobrel', left: 80, top: 90 });

describe('placement and merging', () => {
  it('sits 10 pixels right of the entry and stays inside the window', () => {
    expect(pickerPosition({ right: 200, top: 150 }, 1200, 800)).toEqual({ left: 210, top: 150 });
    expect(pickerPosition(null, 1200, 800)).toEqual({ left: 72, top: 96 });
    expect(pickerPosition({ right: 1100, top: 700 }, 1200, 800)).toEqual({ left: 894, top: 370 });
    expect(pickerPosition({ right: 300, top: 300 }, 300, 300)).toEqual({ left: 78, top: 12 });
  });

  it('merges pages newest first, each asset once, leaving out what cannot go on the board', () => {
    const merged = mergeEntries([image('a', 30), image('b', 10)], [video('v', 20), image('a', 30), { id: 't', type: 'text', content: 'x', createdAt: 99 }]);
    expect(merged.map((i) => i.id)).toEqual(['a', 'v', 'b']);
  });
});

describe('the picker over the database', () => {
  const images = Array.from({ length: 30 }, (_, i) => image(`i${i}`, 1000 - 2 * i, 'f1'));
  const videos = Array.from({ length: 5 }, (_, i) => video(`v${i}`, 999 - 2 * i, 'f1a'));

  it('pages 24 images and 24 videos of the folder and its sub-folders, renders 24 at a time', async () => {
    const db = database(images, videos);
    const picker = new FolderPickerModel(db.access);
    await picker.open(request('f1'));
    let s = picker.getState();
    expect(db.counts).toEqual([
      { folder_ids: ['f1', 'f1a'], file_type: 'image' },
      { folder_ids: ['f1', 'f1a'], file_type: 'video' },
    ]);
    expect(db.lists).toEqual([
      { folder_ids: ['f1', 'f1a'], file_type: 'image', sort: 'created_at_desc', limit: 24, offset: 0 },
      { folder_ids: ['f1', 'f1a'], file_type: 'video', sort: 'created_at_desc', limit: 24, offset: 0 },
    ]);
    expect([s.status, s.total, s.entries.length, s.shown]).toEqual(['ready', 35, 29, 24]);
    expect(s.entries.slice(0, 4).map((i) => i.id)).toEqual(['i0', 'v0', 'i1', 'v1']);
    expect(pickerFooter(s)).toBe('继续向下浏览（24/35）');

    await picker.reachedEnd();
    s = picker.getState();
    expect([s.entries.length, s.shown]).toEqual([29, 29]);
    expect(pickerFooter(s)).toBe('继续向下滚动加载更多（29/35）');
    expect(db.lists).toHaveLength(2);

    const release = db.hold();
    const more = picker.reachedEnd();
    expect(pickerFooter(picker.getState())).toBe('正在加载更多（29/35）');
    await picker.reachedEnd();
    release();
    await more;
    s = picker.getState();
    // Only the images had more: one page of them, from offset 24.
    expect(db.lists.slice(2)).toEqual([{ folder_ids: ['f1', 'f1a'], file_type: 'image', sort: 'created_at_desc', limit: 24, offset: 24 }]);
    expect([s.entries.length, s.shown, new Set(s.entries.map((i) => i.id)).size]).toEqual([35, 35, 35]);
    expect(pickerFooter(s)).toBe('');
    await picker.reachedEnd();
    expect(db.lists).toHaveLength(3);
  });

  it('lists the unfiled items for the root entry', async () => {
    const db = database([image('r', 5)], []);
    const picker = new FolderPickerModel(db.access);
    await picker.open(request(null));
    expect(db.counts[0]).toEqual({ folder_id: 'all', file_type: 'image' });
    expect(db.lists).toEqual([{ folder_id: 'all', file_type: 'image', sort: 'created_at_desc', limit: 24, offset: 0 }]);
    expect(picker.getState().entries.map((i) => i.id)).toEqual(['r']);
  });

  it('says when the library is not ready, offers a retry after a failure, and closes on an empty folder', async () => {
    const toasts: string[] = [];
    const notReady = new FolderPickerModel(database(images, videos, { ready: false }).access, (m) => toasts.push(m));
    await notReady.open(request('f1'));
    expect(notReady.getState().status).toBe('notReady');

    const db = database(images, videos);
    const picker = new FolderPickerModel(db.access, (m) => toasts.push(m));
    db.fail(true);
    await picker.open(request('f1'));
    expect(picker.getState().status).toBe('failed');
    db.fail(false);
    await picker.retry();
    expect([picker.getState().status, picker.getState().entries.length]).toEqual(['ready', 29]);

    const empty = new FolderPickerModel(database([], []).access, (m) => toasts.push(m));
    await empty.open(request('f2'));
    expect(empty.getState().request).toBeNull();
    expect(toasts).toEqual(['这个文件夹里还没有图片或视频']);
  });

  it('drops the answer for a folder that was left for another', async () => {
    const db = database(images, videos);
    const picker = new FolderPickerModel(db.access);
    const release = db.hold('f1');
    const first = picker.open(request('f1'));
    await new Promise((r) => setTimeout(r, 0));
    await picker.open(request('f1a'));
    release();
    await first;
    expect(picker.getState().request?.folderId).toBe('f1a');
    expect(picker.getState().entries.map((i) => i.id)).toEqual(['v0', 'v1', 'v2', 'v3', 'v4']);
    expect(picker.getState().total).toBe(5);
  });
});

describe('the picker over the loaded library (JSON mode)', () => {
  it('takes the folder with its sub-folders, or the unfiled items, newest first', async () => {
    const items = [image('a', 1, 'f1'), video('b', 3, 'f1a'), image('c', 2, 'f2'), image('d', 4), { id: 't', type: 'text', content: 'x' }];
    const db = database([], [], { mode: 'json', items });
    const picker = new FolderPickerModel(db.access);
    await picker.open(request('f1'));
    expect(picker.getState().entries.map((i) => i.id)).toEqual(['b', 'a']);
    expect(picker.getState().total).toBe(2);
    await picker.open(request(null));
    expect(picker.getState().entries.map((i) => i.id)).toEqual(['d']);
    expect(db.lists).toEqual([]);
    expect(db.counts).toEqual([]);
  });
});
