import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { AnalysisImageReader, type ImageReadingApi } from './analysisImage';
import type { LibraryItem } from './types';

const dataOf = (bytes: number) => `data:image/jpeg;base64,${'A'.repeat(Math.ceil(bytes / 0.75))}`;

function fakeApi(over: Partial<ImageReadingApi> = {}) {
  const calls: string[] = [];
  const api: ImageReadingApi = {
    thumbnail: async (path) => {
      calls.push(`thumb ${path}`);
      return `/thumbs${path}`;
    },
    readLocal: async (path) => {
      calls.push(`read ${path}`);
      return dataOf(1000);
    },
    cacheWebImage: async (url) => {
      calls.push(`cache ${url}`);
      return '/cache/web.png';
    },
    fetchAsDataUrl: async (url) => {
      calls.push(`fetch ${url}`);
      return dataOf(10);
    },
    encodeJpeg: async (_data, qualities) => qualities.map(() => dataOf(100)),
    ...over,
  };
  return { api, calls };
}

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe('the analysis image', () => {
  it('uses the 512 px thumbnail of a path as it is', async () => {
    const { api, calls } = fakeApi();
    const reader = new AnalysisImageReader(api);
    const encode = vi.spyOn(api, 'encodeJpeg');
    const item: LibraryItem = { id: 'a', type: 'image', path: '/p/a.png' };
    expect(await reader.prepare(item)).toBe(dataOf(1000));
    expect(calls).toEqual(['thumb /p/a.png', 'read /thumbs/p/a.png']);
    expect(encode).not.toHaveBeenCalled();
  });

  it('caches a web image once for two analyses at the same time; a failed cache reads the address', async () => {
    let release!: () => void;
    const { api, calls } = fakeApi({
      cacheWebImage: (url) => {
        calls.push(`cache ${url}`);
        return new Promise((resolve) => (release = () => resolve('/cache/web.png')));
      },
    });
    const reader = new AnalysisImageReader(api);
    const item: LibraryItem = { id: 'a', type: 'image', url: 'https://img.test/a.png' };
    const both = Promise.all([reader.prepare(item), reader.prepare(item)]);
    await Promise.resolve();
    release();
    await both;
    expect(calls).toEqual(['cache https://img.test/a.png', 'read /cache/web.png', 'read /cache/web.png']);

    const failing = fakeApi({ cacheWebImage: () => Promise.reject(new Error('403')) });
    await new AnalysisImageReader(failing.api).prepare(item);
    expect(failing.calls).toEqual(['fetch https://img.test/a.png']);
  });

  it('tries the next source after a failure and throws the last error when none reads', async () => {
    const { api } = fakeApi({
      thumbnail: () => Promise.reject(new Error('no vips')),
      readLocal: async (path) => {
        if (path === '/gone.png') throw new Error('file not found');
        return 'data:text/plain;base64,AA';
      },
    });
    const reader = new AnalysisImageReader(api);
    await expect(reader.prepare({ id: 'a', type: 'image', path: '/gone.png', thumbnail: '/t.txt' })).rejects.toThrow(
      '参考图不是可用图片',
    );
    await expect(reader.prepare({ id: 'b', type: 'image' })).rejects.toThrow('图片素材没有可读取的图像来源');
  });

  it.each([
    ['the first quality that fits 360 KiB', [400_000, 300_000, 200_000], 1],
    ['the smallest when none fits', [500_000, 400_000, 450_000], 1],
  ])('the JPEG ladder keeps %s', async (_, sizes, chosen) => {
    const { api } = fakeApi({ encodeJpeg: async () => sizes.map(dataOf) });
    const reader = new AnalysisImageReader(api);
    const out = await reader.prepare({ id: 'a', type: 'image', url: 'data:image/png;base64,' + 'B'.repeat(900_000) });
    expect(out).toBe(dataOf(sizes[chosen]!));
  });

  it('keeps the input when every encoding is larger', async () => {
    const input = 'data:image/png;base64,' + 'B'.repeat(10);
    const { api } = fakeApi({ encodeJpeg: async () => [dataOf(500_000)] });
    expect(await new AnalysisImageReader(api).prepare({ id: 'a', type: 'image', url: input })).toBe(input);
  });
});
