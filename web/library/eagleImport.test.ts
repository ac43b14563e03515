// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { resetPanelsForTests } from '../shell/panels';
import { libraryEagleHost, treeOrder } from './EagleImportEntries';
import {
  EAGLE_MAP_SLICE,
  EAGLE_PAGE_SIZE,
  EAGLE_READ_PIECE,
  EagleImporter,
  eagleEntryFilePath,
  eagleEntryKind,
  eagleEntryTime,
  eagleRequest,
  eagleUrl,
  mapEagleFolders,
} from './eagleImport';
import { PAGE_SIZE } from './items';
import { provideLibraryModel } from './libraryLink';
import { LibraryModel } from './LibraryModel';
import { MemoryLibrary } from './testing/memoryLibrary';

let shell: FakeShell;
let lib: MemoryLibrary;
let model: LibraryModel;
let unprovide: () => void;

// A running Eagle as its API answers: folders, items paged with limit and offset, either version.
function fakeEagle(options: { versions: Array<'v2' | 'v1'>; items: number; libraryOpen?: boolean }) {
  const items = Array.from({ length: options.items }, (_, i) => ({
    id: `E${i}`,
    name: `pic ${i}`,
    ext: i % 10 === 9 ? 'mp4' : 'png',
    filePath: `/eagle/lib.library/images/E${i}.info/pic ${i}.png`,
    folders: i % 2 === 0 ? ['F1'] : ['F2'],
    tags: i === 0 ? [' red ', '', 'big'] : [],
    annotation: i === 0 ? 'note' : '',
    url: i === 0 ? 'https://example.com/p' : '',
    createdAt: 1_700_000_000 + i,
  }));
  const folders = [{ id: 'F1', name: 'cats', children: [{ id: 'F2', name: '  ' }] }];
  return ({ url }: { url: string }) => {
    const parsed = new URL(url);
    const version = parsed.pathname.startsWith('/api/v2/') ? 'v2' : 'v1';
    const route = parsed.pathname.replace(/^\/api(\/v2)?/, '');
    if (!options.versions.includes(version)) throw new Error('Eagle API 返回 HTTP 404');
    const ok = (data: unknown) => ({ status: 'success', data });
    const routes = version === 'v2' ? ['/app/info', '/folder/get', '/item/get'] : ['/application/info', '/folder/list', '/item/list'];
    if (route === routes[0]) return ok({ version: '4' });
    if (route === '/library/info') return options.libraryOpen === false ? { status: 'error', message: 'no library' } : ok({ library: { name: 'L' } });
    if (route === routes[1]) return ok(folders);
    if (route === routes[2]) {
      const limit = Number(parsed.searchParams.get('limit'));
      const offset = Number(parsed.searchParams.get('offset'));
      return ok({ items: items.slice(offset, offset + limit), total: items.length });
    }
    throw new Error('Eagle API 返回 HTTP 404');
  };
}

function importer(): EagleImporter {
  return new EagleImporter({ ...libraryEagleHost(), toDisplay: (path) => `asset://${path}` });
}

beforeEach(async () => {
  resetPanelsForTests();
  localStorage.clear();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  shell.handle('get_web_image_cache_dir', '/cache');
  shell.handle('cache_local_file_to_dir', ({ path }: { path: string }) => `/cache/${path.split('/').pop()}`);
  shell.handle('eagle_probe_process', false);
  shell.handle('eagle_probe_port', false);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  model = new LibraryModel();
  unprovide = provideLibraryModel(model);
  await model.start();
  await model.store.whenIdle();
});
afterEach(() => {
  unprovide();
  model.dispose();
  shell.uninstall();
  vi.restoreAllMocks();
});

describe('the rules of an entry', () => {
  it('reads times as milliseconds above ten billion, else as seconds, and dates from text', () => {
    const cases: Array<[unknown, number]> = [
      [1_700_000_000, 1_700_000_000_000],
      [1_700_000_000_123, 1_700_000_000_123],
      [10_000_000_000, 10_000_000_000_000],
      ['2024-01-02T03:04:05Z', Date.UTC(2024, 0, 2, 3, 4, 5)],
      ['  ', 7],
      ['not a date', 7],
      [Number.NaN, 7],
      [null, 7],
    ];
    for (const [value, expected] of cases) expect(eagleEntryTime(value, 7)).toBe(expected);
  });

  it('finds the file path, building it from the library when the entry names none', () => {
    expect(eagleEntryFilePath({ filePath: ' "/a/b.png" ' })).toBe('/a/b.png');
    expect(eagleEntryFilePath({ url: 'file:///a/c%20d.png' })).toBe('/a/c d.png');
    expect(eagleEntryFilePath({ url: 'https://x/y.png', metadataFilePath: '/m.png' })).toBe('/m.png');
    expect(eagleEntryFilePath({ id: 'K', name: 'n', ext: '.jpg' }, '/L/x.library/')).toBe('/L/x.library/images/K.info/n.jpg');
    expect(eagleEntryFilePath({ _id: 'K', name: 'n', extension: 'jpg' }, 'C:\\L\\x.library\\')).toBe('C:\\L\\x.library\\images\\K.info\\n.jpg');
    expect(eagleEntryFilePath({ id: 'K', name: 'n' }, '/L')).toBe('');
    expect(eagleEntryKind({ ext: '.AVIF' })).toBe('image');
    expect(eagleEntryKind({}, '/a/clip.M4V')).toBe('video');
    expect(eagleEntryKind({ name: 'doc.pdf' })).toBe('file');
  });

  it('builds query strings and reads replies', async () => {
    expect(eagleUrl('http://127.0.0.1:41595/api', '/item/list', { limit: 200, offset: 0, keyword: 'a b&c', x: undefined, y: '' })).toBe(
      'http://127.0.0.1:41595/api/item/list?limit=200&offset=0&keyword=a%20b%26c',
    );
    const replies: unknown[] = [[1], { status: 'success', data: { a: 1 } }, { a: 2 }, { status: 'error', error: 'bad' }, { status: 'no' }];
    shell.handle('eagle_api_get', () => replies.shift());
    const ask = () => eagleRequest((cmd, args) => shell.invoke(cmd, args ?? {}) as never, 'b', '/r');
    expect(await ask()).toEqual([1]);
    expect(await ask()).toEqual({ a: 1 });
    expect(await ask()).toEqual({ a: 2 });
    await expect(ask()).rejects.toThrow('bad');
    await expect(ask()).rejects.toThrow('Eagle API 返回失败');
  });

  it('reuses a folder of the same parent and name in other letter case', () => {
    const existing = [{ id: 'mine', name: 'Cats', color: '#000' }];
    let n = 0;
    const mapped = mapEagleFolders([{ id: 'F1', name: 'cats', children: [{ id: 'F2', name: 'Small' }, { id: 'F3', name: 'small' }] }], existing, () => `new${++n}`);
    expect(mapped.byEagleId.get('F1')).toBe('mine');
    expect(mapped.created).toEqual([{ id: 'new1', name: 'Small', color: '#f59e0b', parentId: 'mine' }]);
    expect(mapped.byEagleId.get('F3')).toBe('new1');
    expect(treeOrder([{ id: 'c', name: 'c', color: '', parentId: 'p' }, { id: 'p', name: 'p', color: '' }]).map((f) => f.id)).toEqual(['p', 'c']);
  });
});

describe('the live import', () => {
  it('pages through 450 items of a V2 Eagle 200 at a time, and a second run finds nothing new', async () => {
    shell.handle('eagle_api_get', fakeEagle({ versions: ['v2'], items: 450 }));
    const run = importer();
    await run.importFromEagleApi();
    const offsets = shell
      .callsTo('eagle_api_get')
      .map((c) => String(c.args.url))
      .filter((u) => u.includes('/item/get'))
      .map((u) => new URL(u).searchParams.get('offset'));
    expect(offsets).toEqual(['0', '200', '400']);
    expect(run.state.get()).toMatchObject({ phase: 'done', imported: 450, cached: 450, failed: 0, diagnostics: { apiVersion: 'v2' } });
    expect(run.state.get().message).toBe('Eagle 导入完成：450 个素材，缓存 450 个');
    await model.store.whenIdle();
    expect(lib.liveIds()).toHaveLength(450);
    const first = lib.liveIds().map((id) => lib.get(id)!).find((i) => i.eagleId === 'E0')!;
    expect(first).toMatchObject({
      name: 'pic 0',
      type: 'image',
      path: '/cache/pic 0.png',
      createdAt: 1_700_000_000_000,
      remarks: ['note', '#red #big', '来源：https://example.com/p'],
      remark: 'note\n#red #big\n来源：https://example.com/p',
      sourceUrl: 'https://example.com/p',
    });
    expect(first.eagleSourcePath ?? undefined).toBeUndefined();
    const folders = model.getState().folders;
    expect(folders.map((f) => f.name)).toEqual(['cats', 'Eagle 文件夹']);
    expect(model.getState().activeFolder).toBe(folders[0]!.id);
    expect(getToastState().message).toBe('已从 Eagle 导入 450 个素材');

    await run.importFromEagleApi();
    expect(run.state.get()).toMatchObject({ phase: 'done', message: 'Eagle 没有新的可导入素材', imported: 0 });
    expect(model.getState().folders).toHaveLength(2);
    expect(lib.liveIds()).toHaveLength(450);
  });

  it('falls back to a V1-only Eagle and reads its items through /item/list', async () => {
    shell.handle('eagle_api_get', fakeEagle({ versions: ['v1'], items: 30 }));
    const run = importer();
    await run.importFromEagleApi();
    const urls = shell.callsTo('eagle_api_get').map((c) => new URL(String(c.args.url)).pathname);
    expect(urls.slice(0, 2)).toEqual(['/api/v2/app/info', '/api/application/info']);
    expect(urls).toContain('/api/item/list');
    expect(run.state.get()).toMatchObject({ phase: 'done', imported: 30, diagnostics: { apiVersion: 'v1', v2Error: 'Eagle API 返回 HTTP 404' } });
  });

  it('without Eagle the diagnostics say what was found, and an open Eagle without a library says so', async () => {
    shell.handle('eagle_api_get', () => {
      throw new Error('连接 Eagle 本地 API 失败：refused');
    });
    const run = importer();
    await run.importFromEagleApi();
    expect(run.state.get()).toMatchObject({
      phase: 'error',
      message: '未检测到可用的 Eagle 本地 API，可改用 .library 离线导入',
      diagnostics: { eagleOpen: false, portAccessible: false, libraryOpen: null },
    });
    expect(getToastState().message).toBe('Eagle 连接检测失败，请查看诊断或选择 .library 离线导入');
    shell.handle('eagle_api_get', fakeEagle({ versions: ['v2'], items: 1, libraryOpen: false }));
    await run.importFromEagleApi();
    expect(run.state.get()).toMatchObject({ phase: 'error', message: 'Eagle 已打开，但当前没有可读取的资料库', diagnostics: { libraryOpen: false, libraryError: 'no library' } });
    expect(lib.liveIds()).toHaveLength(0);
  });
});

describe('the offline import', () => {
  const reply = {
    library: { name: 'Photos', path: '/L/Photos.library' },
    folders: [{ id: 'F1', name: 'Trips' }],
    items: [
      { id: 'A', name: 'a', ext: 'png', filePath: '/L/Photos.library/images/A.info/a.png', folders: ['F1'], modificationTime: 1_600_000_000 },
      { id: 'B', name: 'b', ext: 'jpg', folders: ['F1'] },
      { id: 'A', name: 'again', filePath: '/elsewhere/a.png' },
      { name: 'c', filePath: '/L/Photos.library/images/A.info/a.png' },
      { id: 'D', name: 'broken', filePath: '/L/Photos.library/images/D.info/broken.png' },
      'not an entry',
    ],
  };

  it('maps folders and entries, caches in the background and undoes as one step', async () => {
    shell.handle('plugin:dialog|open', '/L/Photos.library/');
    shell.handle('eagle_read_offline_library', reply);
    shell.handle('cache_local_file_to_dir', ({ path }: { path: string }) => {
      if (path.includes('broken')) throw new Error('disk full');
      return `/cache/${path.split('/').pop()}`;
    });
    const run = importer();
    await run.importFromOfflineLibrary();
    expect(shell.callsTo('eagle_read_offline_library')[0]!.args).toEqual({ path: '/L/Photos.library/', offset: 0, limit: 500 });
    expect(run.state.get()).toMatchObject({ phase: 'done', imported: 3, cached: 2, failed: 1, total: 6 });
    expect(run.state.get().message).toBe('Eagle 导入完成：3 个素材，缓存 2 个，失败 1 个');
    expect(getToastState().message).toBe('已从 Eagle 离线库「Photos」 导入 3 个素材');
    await model.store.whenIdle();
    const byEagle = new Map(lib.liveIds().map((id) => [lib.get(id)!.eagleId, lib.get(id)!] as const));
    expect(byEagle.get('A')).toMatchObject({ createdAt: 1_600_000_000_000, path: '/cache/a.png', folderId: model.getState().folders[0]!.id });
    expect(byEagle.get('B')!.path).toBe('/cache/b.jpg');
    expect(model.store.assets.map((i) => i.eagleId).sort()).toEqual(['A', 'B']);
    // The file that could not be copied still points at Eagle's.
    expect(byEagle.get('D')!.eagleSourcePath).toBe('/L/Photos.library/images/D.info/broken.png');

    expect(model.undo()).toBe(true);
    await vi.waitFor(() => expect(lib.liveIds()).toHaveLength(0));
    expect(model.getState().folders).toEqual([]);
  });

  it('leaves out the items of Eagle\'s trash, and says so when the folder tree could not be read', async () => {
    shell.handle('plugin:dialog|open', '/L/Photos.library/');
    shell.handle('eagle_read_offline_library', {
      library: { name: 'Photos', path: '/L/Photos.library' },
      folders: [],
      metadataError: 'metadata.json 的嵌套超过 1024 层',
      items: [
        { id: 'live', name: 'a', filePath: '/L/Photos.library/images/live.info/a.png' },
        { id: 'trashed', name: 'b', isDeleted: true, filePath: '/L/Photos.library/images/trashed.info/b.png' },
        { id: 'kept', name: 'c', isDeleted: false, filePath: '/L/Photos.library/images/kept.info/c.png' },
      ],
    });
    const run = importer();
    await run.importFromOfflineLibrary();
    await model.store.whenIdle();
    expect(lib.liveIds().map((id) => lib.get(id)!.eagleId).sort()).toEqual(['kept', 'live']);
    expect(getToastState().message).toBe('Eagle 资料库的文件夹结构无法读取，文件夹没有导入：metadata.json 的嵌套超过 1024 层');
  });

  it('refuses a folder that is no .library and does nothing while a run is in progress', async () => {
    shell.handle('plugin:dialog|open', '/L/Photos');
    const run = importer();
    await run.importFromOfflineLibrary();
    expect(getToastState().message).toBe('请选择以 .library 结尾的 Eagle 资料库目录');
    expect(shell.callsTo('eagle_read_offline_library')).toHaveLength(0);
    expect(run.state.get().phase).toBe('idle');

    let release: (value: unknown) => void = () => undefined;
    shell.handle('plugin:dialog|open', '/L/Photos.LIBRARY');
    shell.handle('eagle_read_offline_library', () => new Promise((resolve) => (release = resolve)));
    const first = run.importFromOfflineLibrary();
    await vi.waitFor(() => expect(run.state.get().phase).toBe('reading'));
    await run.importFromOfflineLibrary();
    await run.importFromEagleApi();
    expect(shell.callsTo('plugin:dialog|open')).toHaveLength(2);
    release({ library: {}, folders: [], items: [] });
    await first;
    expect(run.state.get()).toMatchObject({ phase: 'done', message: 'Eagle 离线库 没有新的可导入素材' });
  });

  it('an import larger than the window is stored whole, and its undo removes it from storage too', async () => {
    const items = Array.from({ length: 2600 }, (_, i) => ({ id: `X${i}`, name: `x${i}`, ext: 'png', filePath: `/L/X.library/images/X${i}.info/x${i}.png` }));
    shell.handle('plugin:dialog|open', '/L/X.library');
    shell.handle('eagle_read_offline_library', { library: { name: 'X', path: '/L/X.library' }, folders: [], items });
    const run = importer();
    await run.importFromOfflineLibrary();
    await model.store.whenIdle();
    expect(run.state.get()).toMatchObject({ phase: 'done', imported: 2600, cached: 2600 });
    expect(lib.liveIds()).toHaveLength(2600);
    expect(lib.liveIds().every((id) => String(lib.get(id)?.path).startsWith('/cache/'))).toBe(true);
    expect(model.undo()).toBe(true);
    await vi.waitFor(() => expect(lib.liveIds()).toHaveLength(0));
  });
});

describe('a very large offline library', () => {
  const COUNT = 20_000;
  const entries = Array.from({ length: COUNT }, (_, i) => ({
    id: `Z${i}`,
    name: `z${i}`,
    ext: 'png',
    filePath: `/L/Z.library/images/Z${i}.info/z${i}.png`,
    folders: [`F${i % 4}`],
    modificationTime: 1_600_000_000_000 + i,
  }));
  const folders = [0, 1, 2, 3].map((i) => ({ id: `F${i}`, name: `f${i}` }));

  // Reads as the native reader does: the library's listing from `offset`, at most `limit` entries.
  function reader(replies: number[]) {
    return ({ offset = 0, limit }: { offset?: number; limit?: number }) => {
      const end = limit === undefined ? COUNT : Math.min(COUNT, offset + limit);
      const items = entries.slice(offset, end);
      replies.push(items.length);
      return { library: { name: 'Z', path: '/L/Z.library' }, folders, items, ...(end < COUNT ? { next: end } : {}) };
    };
  }

  it('is read in small replies and mapped in bounded slices, while the view holds one page of it', async () => {
    const replies: number[] = [];
    shell.handle('plugin:dialog|open', '/L/Z.library');
    shell.handle('eagle_read_offline_library', reader(replies));
    let mapping = true;
    let sinceYield = 0;
    const slices: number[] = [];
    const base = { ...libraryEagleHost(), toDisplay: (path: string) => `asset://${path}` };
    const run = new EagleImporter({
      ...base,
      toDisplay: (path) => {
        if (mapping) sinceYield += 1;
        return base.toDisplay(path);
      },
      yieldToFrame: async () => {
        slices.push(sinceYield);
        sinceYield = 0;
        await new Promise((resolve) => setTimeout(resolve, 0));
      },
      addLibraryItemsFront: (items) => {
        mapping = false;
        slices.push(sinceYield);
        return base.addLibraryItemsFront(items);
      },
    });
    let mostHeld = 0;
    const unwatch = model.store.subscribe(() => (mostHeld = Math.max(mostHeld, model.store.assets.length)));
    let cachingUpdates = 0;
    const unwatchState = run.state.subscribe(() => {
      if (run.state.get().phase === 'caching') cachingUpdates += 1;
    });
    await run.importFromOfflineLibrary();
    unwatch();
    unwatchState();

    // No reply carries more than one piece of the listing, and together they carry all of it.
    expect(shell.callsTo('eagle_read_offline_library').every((c) => c.args.limit === EAGLE_READ_PIECE)).toBe(true);
    expect(Math.max(...replies)).toBeLessThanOrEqual(EAGLE_READ_PIECE);
    expect(replies.reduce((a, b) => a + b, 0)).toBe(COUNT);
    // Every entry was mapped, never more than a slice's worth between two frames.
    expect(slices.reduce((a, b) => a + b, 0)).toBe(COUNT);
    expect(Math.max(...slices)).toBeLessThanOrEqual(EAGLE_MAP_SLICE);
    expect(slices.length).toBeGreaterThanOrEqual(COUNT / EAGLE_MAP_SLICE);
    // The view held a page of the import, not the import; the status followed the copies in steps.
    expect(mostHeld).toBeLessThanOrEqual(PAGE_SIZE);
    expect(cachingUpdates).toBeLessThan(COUNT / 20);

    expect(run.state.get()).toMatchObject({ phase: 'done', total: COUNT, imported: COUNT, cached: COUNT, failed: 0 });
    expect(run.state.get().message).toBe(`Eagle 导入完成：${COUNT} 个素材，缓存 ${COUNT} 个`);
    await model.store.whenIdle();
    const stored = lib.liveIds().map((id) => lib.get(id)!);
    expect(stored).toHaveLength(COUNT);
    expect(stored.every((item) => String(item.path).startsWith('/cache/') && item.eagleSourcePath == null)).toBe(true);
    const byName = new Map(model.getState().folders.map((f) => [f.id, f.name] as const));
    const perFolder = new Map<string, number>();
    for (const item of stored) perFolder.set(byName.get(String(item.folderId))!, (perFolder.get(byName.get(String(item.folderId))!) ?? 0) + 1);
    expect(Object.fromEntries(perFolder)).toEqual({ f0: COUNT / 4, f1: COUNT / 4, f2: COUNT / 4, f3: COUNT / 4 });
    // The time rule held for rows the view never held.
    expect(stored.find((item) => item.eagleId === `Z${COUNT - 1}`)?.createdAt).toBe(1_600_000_000_000 + COUNT - 1);
    // The view shows the folder of the first item, read from storage.
    expect(model.getState().activeFolder).toBe(stored.find((item) => item.eagleId === 'Z0')!.folderId);
    await vi.waitFor(() => expect(model.getState().total).toBe(COUNT / 4));

    expect(model.undo()).toBe(true);
    await vi.waitFor(() => expect(lib.liveIds()).toHaveLength(0));
  }, 60_000);
});

it('keeps the page size of the API', () => {
  expect(EAGLE_PAGE_SIZE).toBe(200);
});
