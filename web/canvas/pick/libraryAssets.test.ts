import { describe, expect, it } from 'vitest';

import type { LibraryItem } from '../../library/types';
import { toDisplaySource } from '../../shared/paths';
import { openTestBoard } from '../testing/testBoard';
import {
  assetDisplaySource,
  assetNodeSize,
  isUsableAsset,
  LibraryAssetAdder,
  quickAssetSize,
  thumbnailTextSize,
  type LibraryAccess,
} from './libraryAssets';

const svg = (w: number, h: number) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"></svg>`)}`;

const openModel = () => openTestBoard();

function library(items: LibraryItem[], mode: 'sqlite' | 'json' = 'sqlite', stored: LibraryItem[] = []) {
  const asked: string[] = [];
  const access: LibraryAccess = {
    storageMode: () => mode,
    ready: () => true,
    items: () => items,
    folders: () => [],
    listAssets: async () => [],
    countAssets: async () => 0,
    getAssetById: async (id) => {
      asked.push(id);
      return stored.find((i) => i.id === id) ?? null;
    },
  };
  return { access, asked };
}

describe('which assets go on the board and what they show', () => {
  it.each<[string, Partial<LibraryItem>, boolean, string]>([
    ['an image shows its url before its thumbnail', { type: 'image', url: 'https://x/a.png', thumbnail: 'data:image/png;base64,AA' }, true, 'https://x/a.png'],
    ['an image with only a thumbnail shows it', { type: 'image', thumbnail: 'data:image/png;base64,AA' }, true, 'data:image/png;base64,AA'],
    ['an image with only a path shows the path made loadable', { type: 'image', path: '/p/a.png' }, true, toDisplaySource('/p/a.png')],
    ['an image with only an original address shows it', { type: 'image', originalUrl: 'https://x/o.png' }, true, 'https://x/o.png'],
    ['a video shows its path before its source address', { type: 'video', path: '/v/a.mp4', sourceUrl: 'https://x/v.mp4' }, true, toDisplaySource('/v/a.mp4')],
    ['a video with only a thumbnail is not usable', { type: 'video', thumbnail: 'data:image/png;base64,AA' }, false, ''],
    ['a text item is not usable', { type: 'text', content: 'hello', path: '/p/a.png' }, false, ''],
    ['a source of blanks is usable but shows nothing', { type: 'image', url: '   ' }, true, ''],
  ])('%s', (_what, fields, usable, shown) => {
    const item = { id: 'a', ...fields } as LibraryItem;
    expect(isUsableAsset(item)).toBe(usable);
    if (usable) expect(assetDisplaySource(item)).toBe(shown);
  });

  it('reads the size written in an inline thumbnail', () => {
    expect(thumbnailTextSize(svg(640, 480))).toEqual({ width: 640, height: 480 });
    expect(thumbnailTextSize(`data:image/svg+xml;base64,${btoa('<svg viewBox="0 0 300 150"></svg>')}`)).toEqual({ width: 300, height: 150 });
    expect(thumbnailTextSize('data:image/png;base64,iVBORw0KGgo=')).toBeNull();
    expect(thumbnailTextSize('/p/thumb.jpg')).toBeNull();
    expect(thumbnailTextSize(undefined)).toBeNull();
  });

  it('sizes a copy from its measured source, else its thumbnail text, else the default', async () => {
    const measured = (size: { width: number; height: number } | null) => async () => size;
    expect(await assetNodeSize({ id: 'a', type: 'image', path: '/a.png' }, measured({ width: 3000, height: 1000 }))).toEqual({ width: 720, height: 240 });
    expect(await assetNodeSize({ id: 'a', type: 'image', path: '/a.png', thumbnail: svg(1000, 3000) }, measured(null))).toEqual({ width: 187, height: 560 });
    expect(await assetNodeSize({ id: 'a', type: 'image', path: '/a.png' }, measured(null))).toEqual({ width: 360, height: 260 });
    // A small thumbnail does not size the copy while the file itself can be measured.
    const asked: string[] = [];
    const byFile = async (src: string) => (asked.push(src), src.includes('thumb') ? { width: 96, height: 72 } : { width: 400, height: 300 });
    expect(await assetNodeSize({ id: 'a', type: 'image', path: '/p/a.png', thumbnail: '/p/a.thumb.png' }, byFile)).toEqual({ width: 400, height: 300 });
    expect(asked).toEqual([toDisplaySource('/p/a.png')]);
    expect(await assetNodeSize({ id: 'a', type: 'image', thumbnail: '/p/a.thumb.png' }, byFile)).toEqual({ width: 96, height: 72 });
    expect(await assetNodeSize({ id: 'v', type: 'video', path: '/v.mp4' }, measured({ width: 999, height: 999 }))).toEqual({ width: 320, height: 180 });
    expect(await assetNodeSize({ id: 'v', type: 'video', path: '/v.mp4', thumbnail: 'data:image/jpeg;base64,AA' }, measured({ width: 640, height: 360 }))).toEqual({ width: 640, height: 360 });
    expect(quickAssetSize({ id: 'v', type: 'video', path: '/v.mp4' })).toEqual({ width: 320, height: 180 });
    expect(quickAssetSize({ id: 'v', type: 'video', path: '/v.mp4', thumbnail: svg(1600, 900) })).toEqual({ width: 720, height: 405 });
  });
});

describe('addLibraryAsset', () => {
  const image: LibraryItem = { id: 'img-1', type: 'image', name: 'a.png', path: '/p/a.png', createdAt: 5, isQuickAccess: true, folderId: 'f1' };

  it('adds a copy at the pointer with a new id and the asset as its source, undoable under its label', async () => {
    const { model, toasts } = await openModel();
    const { access } = library([image]);
    model.host = {
      clientToBoard: (x: number, y: number) => ({ x: x + 1000, y: y + 500 }),
      scroll: () => ({ left: 0, top: 0 }),
      selectionChanged: () => undefined,
      focusNode: () => undefined,
      cancelTransient: () => undefined,
      restoreScroll: () => undefined,
    } as never;
    const adder = new LibraryAssetAdder(model, { library: access, measure: async () => ({ width: 800, height: 400 }), now: () => 77 });
    const id = await adder.addLibraryAsset('img-1', { x: 100, y: 100 }, { dropIndex: 2 });
    expect(id).not.toBe('');
    const node = model.nodes.find((n) => n.id === id)!;
    expect(node.item.sourceItemId).toBe('img-1');
    expect(node.item.id).not.toBe('img-1');
    expect([node.x, node.y, node.width, node.height]).toEqual([1100 - 92 + 44, 600 - 64 + 44, 720, 360]);
    expect([node.item.createdAt, node.item.isQuickAccess, node.item.path]).toEqual([77, false, '/p/a.png']);
    expect(node.item.url).toBe(toDisplaySource('/p/a.png'));
    expect(model.selectedIds).toEqual([id]);
    expect(toasts).toEqual(['已添加到无限画布']);
    model.host = null;
    expect(model.undoCanvas()).toBe(true);
    expect(toasts.at(-1)).toBe('已撤回：添加图片到画布');
    expect(model.nodes).toEqual([]);
  });

  it('reuses a node showing the asset only when asked', async () => {
    const { model } = await openModel();
    const { access } = library([image]);
    const adder = new LibraryAssetAdder(model, { library: access, measure: async () => null });
    const first = await adder.addLibraryAsset('img-1', null);
    expect(await adder.addLibraryAsset('img-1', null, { reuseExisting: true })).toBe(first);
    expect(model.nodes).toHaveLength(1);
    const second = await adder.addLibraryAsset('img-1', null, { toast: false, select: false, label: '从搜索结果添加素材' });
    expect(second).not.toBe(first);
    expect(model.nodes).toHaveLength(2);
    expect(model.selectedIds).toEqual([first]);
  });

  it('asks the database for an asset not loaded, in SQLite mode only', async () => {
    const { model } = await openModel();
    const video: LibraryItem = { id: 'vid', type: 'video', path: '/v/a.mp4', createdAt: 1 };
    const sqlite = library([], 'sqlite', [video]);
    const adder = new LibraryAssetAdder(model, { library: sqlite.access, measure: async () => null });
    const id = await adder.addLibraryAsset('vid', null, { toast: false });
    expect(sqlite.asked).toEqual(['vid']);
    expect(model.nodes.find((n) => n.id === id)?.item.type).toBe('video');
    expect(model.nodes[0].id.startsWith('canvas_media_c1_')).toBe(true);
    expect([model.nodes[0].width, model.nodes[0].height]).toEqual([320, 180]);

    const json = library([], 'json', [video]);
    const jsonAdder = new LibraryAssetAdder(model, { library: json.access, measure: async () => null });
    expect(await jsonAdder.addLibraryAsset('vid', null)).toBe('');
    expect(json.asked).toEqual([]);
  });

  it('refuses what cannot be shown, with a toast unless toasts are off', async () => {
    const { model, toasts } = await openModel();
    const { access } = library([
      { id: 't', type: 'text', content: 'x' },
      { id: 'blank', type: 'video', url: '  ' },
    ]);
    const adder = new LibraryAssetAdder(model, { library: access, measure: async () => null });
    expect(await adder.addLibraryAsset('t', null)).toBe('');
    expect(await adder.addLibraryAsset('missing', null)).toBe('');
    expect(toasts).toEqual([]);
    expect(await adder.addLibraryAsset('blank', null)).toBe('');
    expect(toasts).toEqual(['视频源丢失，无法添加到画布']);
    expect(await adder.addLibraryAsset('blank', null, { toast: false })).toBe('');
    expect(toasts).toHaveLength(1);
    expect(model.nodes).toEqual([]);
  });

  it('adds all loaded picker entries in one step, sized without measuring', async () => {
    const { model, toasts } = await openModel();
    const adder = new LibraryAssetAdder(model, { library: library([]).access, now: () => 1000, view: () => null });
    const added = adder.addLoadedAssets([
      { id: 'a', type: 'image', path: '/a.png', thumbnail: svg(1000, 500) },
      { id: 'v', type: 'video', path: '/v.mp4' },
      { id: 'x', type: 'text', content: 'no' },
    ]);
    expect(added).toBe(2);
    expect(model.nodes.map((n) => [n.item.sourceItemId, n.item.createdAt, n.width, n.height, n.x, n.y])).toEqual([
      ['a', 1000, 720, 360, 180, 150],
      ['v', 1001, 320, 180, 206, 172],
    ]);
    expect(toasts).toEqual(['已添加 2 个图片或视频素材到无限画布']);
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：添加素材到画布');
  });
});
