import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AssetListOptions, LibraryItem } from '../../library/types';
import type { LibraryAccess } from './libraryAssets';
import { mergeSearchResults, remainingResults, SEARCH_DEBOUNCE_MS, SearchResultAdder, WorkbenchSearchModel } from './workbenchSearch';

const image = (id: string, createdAt: number): LibraryItem => ({ id, type: 'image', path: `/p/${id}.png`, createdAt });
const video = (id: string, createdAt: number): LibraryItem => ({ id, type: 'video', path: `/v/${id}.mp4`, createdAt });

function library(images: LibraryItem[], videos: LibraryItem[], mode: 'sqlite' | 'json' = 'sqlite') {
  const lists: AssetListOptions[] = [];
  const counts: AssetListOptions[] = [];
  const waits: Array<() => void> = [];
  let holding = false;
  const access: LibraryAccess = {
    storageMode: () => mode,
    ready: () => true,
    items: () => [],
    folders: () => [],
    listAssets: async (o) => {
      lists.push(o);
      if (holding) await new Promise<void>((r) => waits.push(r));
      const all = (o.file_type === 'video' ? videos : images).filter((i) => String(i.id).includes(String(o.keyword)));
      return all.slice(0, o.limit);
    },
    countAssets: async (o) => {
      counts.push(o);
      return (o.file_type === 'video' ? videos : images).filter((i) => String(i.id).includes(String(o.keyword))).length;
    },
    getAssetById: async () => null,
  };
  return {
    access,
    lists,
    counts,
    hold(on: boolean) {
      holding = on;
    },
    releaseAll() {
      for (const r of waits.splice(0)) r();
    },
  };
}

describe('merging results', () => {
  it('puts both kinds together newest first, each once, cut to the limit', () => {
    const merged = mergeSearchResults([image('a', 5), image('b', 1), { id: 't', type: 'text', content: 'x', createdAt: 9 }], [video('v', 3), image('a', 5)], 2);
    expect(merged.map((i) => i.id)).toEqual(['a', 'v']);
  });

  it('offers more only when the counted total exceeds what is shown', () => {
    expect(remainingResults({ total: 40, candidates: new Array(36).fill(image('x', 1)) })).toBe(4);
    expect(remainingResults({ total: 36, candidates: new Array(36).fill(image('x', 1)) })).toBe(0);
  });
});

describe('the search model', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const images = Array.from({ length: 50 }, (_, i) => image(`cat-${i}`, 1000 - i));
  const videos = Array.from({ length: 4 }, (_, i) => video(`cat-v${i}`, 2000 - i));

  it('asks for images and videos of the lower-cased text after typing settles', async () => {
    const lib = library(images, videos);
    const search = new WorkbenchSearchModel(lib.access);
    search.setText('  C');
    search.setText('  CA');
    search.setText('  CAT ');
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS - 10);
    expect(lib.lists).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    expect(lib.lists).toEqual([
      { keyword: 'cat', file_type: 'image', sort: 'created_at_desc', limit: 36 },
      { keyword: 'cat', file_type: 'video', sort: 'created_at_desc', limit: 36 },
    ]);
    expect(lib.counts).toEqual([
      { keyword: 'cat', file_type: 'image' },
      { keyword: 'cat', file_type: 'video' },
    ]);
    const s = search.getState();
    expect([s.candidates.length, s.total, remainingResults(s)]).toEqual([36, 54, 18]);
    expect(s.candidates.slice(0, 5).map((i) => i.id)).toEqual(['cat-v0', 'cat-v1', 'cat-v2', 'cat-v3', 'cat-0']);
  });

  it('loads 36 more per "load more" until the total is shown', async () => {
    const lib = library(images, videos);
    const search = new WorkbenchSearchModel(lib.access);
    search.setText('cat');
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    search.loadMore();
    await vi.runAllTimersAsync();
    expect(lib.lists.at(-1)?.limit).toBe(72);
    expect([search.getState().limit, search.getState().candidates.length, remainingResults(search.getState())]).toEqual([72, 54, 0]);
    const asked = lib.lists.length;
    search.loadMore();
    await vi.runAllTimersAsync();
    expect(lib.lists).toHaveLength(asked);
    // A new text starts at the first limit again.
    search.setText('cat-1');
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    expect(lib.lists.at(-1)?.limit).toBe(36);
  });

  it('drops an answer that a newer text overtook, and clears on Escape', async () => {
    const lib = library(images, videos);
    const search = new WorkbenchSearchModel(lib.access);
    lib.hold(true);
    search.setText('cat-4');
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    lib.hold(false);
    search.setText('cat-v');
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    expect(search.getState().candidates.map((i) => i.id)).toEqual(['cat-v0', 'cat-v1', 'cat-v2', 'cat-v3']);
    lib.releaseAll();
    await vi.runAllTimersAsync();
    expect(search.getState().answered).toBe('cat-v');
    expect(search.getState().candidates).toHaveLength(4);
    search.clear();
    expect([search.getState().open, search.getState().text, search.getState().candidates.length]).toEqual([false, '', 0]);
  });

  it('does nothing for blank text or outside the SQLite mode', async () => {
    const sqlite = library(images, videos);
    const blank = new WorkbenchSearchModel(sqlite.access);
    blank.setText('   ');
    await vi.runAllTimersAsync();
    const json = library(images, videos, 'json');
    const off = new WorkbenchSearchModel(json.access);
    off.setText('cat');
    await vi.runAllTimersAsync();
    expect([sqlite.lists.length, json.lists.length, off.getState().candidates.length]).toEqual([0, 0, 0]);
  });
});

describe('adding search results', () => {
  it('adds an asset once while its first add runs, cycling the placement through 12', async () => {
    const calls: Array<[string, number]> = [];
    const pending: Array<(id: string) => void> = [];
    const failures: number[] = [];
    const adder = new SearchResultAdder(
      (id, _point, options) => {
        calls.push([id, options.dropIndex]);
        expect([options.toast, options.label]).toEqual([false, '从搜索结果添加素材']);
        return new Promise((r) => pending.push(r));
      },
      '从搜索结果添加素材',
      () => failures.push(1),
    );
    const first = adder.addResult('a');
    const again = adder.addResult('a');
    expect(await again).toBe('');
    expect(calls).toEqual([['a', 0]]);
    pending[0]('node-a');
    expect(await first).toBe('node-a');
    for (let i = 1; i <= 12; i++) {
      const p = adder.addResult(`x${i}`);
      pending[i](i === 12 ? '' : `n${i}`);
      await p;
    }
    expect(calls.map((c) => c[1])).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0]);
    expect(failures).toEqual([1]);
  });
});
