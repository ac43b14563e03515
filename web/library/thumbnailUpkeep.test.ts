import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { firstBrightFrame, isDarkFrame, stillSeekTimes } from './pageMedia';
import { isOutdatedThumbnailFile, ThumbnailUpkeep, type ThumbnailUpkeepDeps } from './thumbnailUpkeep';
import type { LibraryItem, MediaSize } from './types';

// Data URLs whose decoded size the fake reads from their text: data:image/webp;size=WxH,...
const dataUrl = (w: number, h: number, pad = '') => `data:image/webp;size=${w}x${h},${pad}`;
const sizeOf = async (url: string): Promise<MediaSize | null> => {
  const m = /size=(\d+)x(\d+)/.exec(url);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
};

let items: LibraryItem[];
let invoke: ReturnType<typeof vi.fn>;
let upkeep: ThumbnailUpkeep;
let deps: ThumbnailUpkeepDeps;

function setup(patch: Partial<ThumbnailUpkeepDeps> = {}) {
  deps = {
    getItems: () => items,
    setAssets: (update) => {
      items = update(items);
    },
    invoke: invoke as unknown as ThumbnailUpkeepDeps['invoke'],
    toDisplay: (p) => `asset://localhost/${encodeURIComponent(p)}`,
    makeImageThumbnail: vi.fn(async () => dataUrl(360, 240)),
    makeVideoStill: vi.fn(async () => 'data:image/jpeg;base64,PAGE'),
    dataUrlSize: sizeOf,
    ...patch,
  };
  upkeep = new ThumbnailUpkeep(deps);
}

async function flush(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  items = [];
  invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'ensure_image_thumbnail_file') return { path: `/cache/thumbs/512/${String(args.path).slice(1)}.alpha-v2.jpg`, size: 512 };
    throw `unexpected ${cmd}`;
  });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  upkeep.stop();
  vi.useRealTimers();
});

describe('the image queue', () => {
  it('keeps only the 32 most recently requested images waiting', () => {
    setup({ invoke: (() => new Promise(() => undefined)) as unknown as ThumbnailUpkeepDeps['invoke'] });
    items = Array.from({ length: 500 }, (_, i) => ({ id: `i${i}`, type: 'image', path: `/p/${i}.png` }));
    for (const item of items) upkeep.ensureItemThumbnail(item);
    // two are in work, the 32 newest wait
    expect(upkeep.waitingIds).toEqual(items.slice(-32).map((i) => i.id));
    expect(upkeep.waitingIds).not.toContain('i0');
  });

  it.each([
    ['a folder', { isDirectory: true, path: '/p/dir' }],
    ['an item without a source', {}],
    ['a current thumbnail file', { path: '/p/a.png', thumbnail: '/cache/thumbs/512/a.alpha-v2.jpg' }],
    ['a web thumbnail', { url: 'https://x/a.png', thumbnail: 'https://x/t.png' }],
  ])('leaves out %s', async (_name, patch) => {
    setup();
    items = [{ id: 'a', type: 'image', ...patch }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush(200);
    expect(invoke).not.toHaveBeenCalled();
    expect(deps.makeImageThumbnail).not.toHaveBeenCalled();
  });

  it('applies native thumbnails in one batch 90 ms after the first result', async () => {
    setup();
    items = [
      { id: 'a', type: 'image', path: '/p/a.png' },
      { id: 'b', type: 'image', path: '/p/b.png' },
    ];
    const before = items;
    items.forEach((i) => upkeep.ensureItemThumbnail(i));
    await flush(89);
    expect(items).toBe(before);
    await flush(1);
    expect(items.map((i) => i.thumbnail)).toEqual([
      'asset://localhost/%2Fcache%2Fthumbs%2F512%2Fp%2Fa.png.alpha-v2.jpg',
      'asset://localhost/%2Fcache%2Fthumbs%2F512%2Fp%2Fb.png.alpha-v2.jpg',
    ]);
    expect(invoke).toHaveBeenCalledWith('ensure_image_thumbnail_file', { path: '/p/a.png', size: 512 });
  });

  it('does not overwrite a thumbnail that changed meanwhile', async () => {
    setup();
    items = [{ id: 'a', type: 'image', path: '/p/a.png' }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush(10);
    items = [{ ...items[0]!, thumbnail: 'https://x/new.png' }];
    await flush(100);
    expect(items[0]!.thumbnail).toBe('https://x/new.png');
  });

  it('replaces a page-made 360 x 180 thumbnail with a native one when the image has a path', async () => {
    setup();
    items = [{ id: 'a', type: 'image', path: '/p/a.png', thumbnail: dataUrl(360, 180) }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush(100);
    expect(items[0]!.thumbnail).toContain('alpha-v2.jpg');
  });

  it.each([
    ['356 x 236', dataUrl(356, 236), dataUrl(356, 236)],
    ['320 x 200 (not page-made)', dataUrl(320, 200), dataUrl(320, 200)],
  ])('keeps a stored %s data URL against a 360 x 240 page-made one', async (_name, stored, expected) => {
    setup();
    items = [{ id: 'a', type: 'image', url: 'https://x/a.png', thumbnail: stored }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush(100);
    expect(items[0]!.thumbnail).toBe(expected);
  });

  it('lets a page-made thumbnail replace a smaller page-made one, and falls back to it when the native one fails', async () => {
    setup({ makeImageThumbnail: vi.fn(async () => dataUrl(360, 250)) });
    invoke.mockRejectedValue('decode failed');
    items = [{ id: 'a', type: 'image', path: '/p/a.png', thumbnail: dataUrl(340, 239) }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush(100);
    expect(items[0]!.thumbnail).toBe(dataUrl(360, 250));
    expect(deps.makeImageThumbnail).toHaveBeenCalledWith('asset://localhost/%2Fp%2Fa.png');
  });

  it.each([
    ['/cache/thumbs/a.jpg', true],
    ['C:\\cache\\thumbs\\a.JPEG', true],
    ['asset://localhost/%2Fcache%2Fthumbs%2F512%2Fa.jpg', true],
    ['/cache/thumbs/512/a.alpha-v2.jpg', false],
    ['/cache/other/a.jpg', false],
    ['/cache/thumbs/a.png', false],
    ['https://x/thumbs/a.jpg', false],
  ])('%s is an outdated thumbnail file: %s', (path, outdated) => {
    expect(isOutdatedThumbnailFile(path)).toBe(outdated);
  });

  it('always replaces an outdated thumbnail file with the native one', async () => {
    setup();
    items = [{ id: 'a', type: 'image', path: '/p/a.png', thumbnail: '/old/thumbs/a.jpg' }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush(100);
    expect(items[0]!.thumbnail).toContain('alpha-v2.jpg');
  });

  it('drops everything when stopped', async () => {
    setup();
    items = [{ id: 'a', type: 'image', path: '/p/a.png' }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush(10);
    upkeep.stop();
    await flush(100);
    expect(items[0]!.thumbnail).toBeUndefined();
  });
});

describe('video stills', () => {
  it.each([
    ['the native still', async () => 'data:image/jpeg;base64,NATIVE', 'data:image/jpeg;base64,NATIVE'],
    ['the page still when the native one is empty', async () => '', 'data:image/jpeg;base64,PAGE'],
    ['the page still when the native one fails', async () => Promise.reject('FFmpeg 调用失败: not found'), 'data:image/jpeg;base64,PAGE'],
  ])('uses %s', async (_name, native, expected) => {
    invoke = vi.fn(native);
    setup();
    items = [{ id: 'v', type: 'video', path: 'file:///m/clip%201.mp4' }];
    upkeep.ensureItemThumbnail(items[0]!);
    await flush();
    expect(items[0]!.thumbnail).toBe(expected);
    expect(invoke).toHaveBeenCalledWith('get_video_thumb', { path: '/m/clip 1.mp4' });
  });

  it('gives the first quick-access video without a still one, written when not held', async () => {
    invoke = vi.fn(async () => 'data:image/jpeg;base64,Q');
    const updateUnheld = vi.fn();
    setup({ updateUnheld });
    upkeep.ensureQuickAccessVideo([
      { id: 'i', type: 'image', path: '/a.png' },
      { id: 'v1', type: 'video', path: '/v1.mp4', thumbnail: 'x' },
      { id: 'v2', type: 'video', path: '/v2.mp4' },
    ]);
    await flush();
    expect(updateUnheld).toHaveBeenCalledWith({ id: 'v2', type: 'video', path: '/v2.mp4', thumbnail: 'data:image/jpeg;base64,Q' });
  });

  it('seeks to 1 s, 12 %, 25 %, 50 %, 75 %, 0.25 s and 0', () => {
    expect(stillSeekTimes(20)).toEqual([1, 2.4, 5, 10, 15, 0.25, 0]);
    expect(stillSeekTimes(0.5)).toEqual([0.5, 0.06, 0.13, 0.25, 0.38, 0]);
    expect(stillSeekTimes(Number.NaN)).toEqual([1, 0.25, 0]);
  });

  it('takes the still of a video whose first second is black from 12 % of its duration', async () => {
    const grab = vi.fn(async (time: number) => ({ url: `frame@${time}`, dark: time <= 1 }));
    expect(await firstBrightFrame(stillSeekTimes(60), grab)).toBe('frame@7.2');
    expect(grab.mock.calls.map((c) => c[0])).toEqual([1, 7.2]);
    expect(await firstBrightFrame([1, 2], async (t) => ({ url: `f${t}`, dark: true }))).toBe('f2');
    expect(
      await firstBrightFrame([1, 2], async (t) => {
        if (t === 2) throw new Error('seek failed');
        return { url: `f${t}`, dark: true };
      }),
    ).toBe('f1');
  });

  it('calls a frame dark when fewer than 3.5 % of the samples are bright', () => {
    const frame = (brightShare: number) => {
      const n = 100 * 100;
      const pixels = new Uint8ClampedArray(n * 4);
      for (let i = 0; i < n; i++) {
        const bright = i < n * brightShare;
        pixels.set(bright ? [255, 255, 255, 255] : [10, 10, 10, 255], i * 4);
      }
      return pixels;
    };
    expect(isDarkFrame(frame(0.02), 100, 100)).toBe(true);
    expect(isDarkFrame(frame(0.05), 100, 100)).toBe(false);
    const transparentWhite = new Uint8ClampedArray(4 * 100).fill(255).map((v, i) => (i % 4 === 3 ? 20 : v));
    expect(isDarkFrame(transparentWhite, 10, 10)).toBe(true);
  });
});

describe('large stored thumbnails', () => {
  it('shrinks the first one, one at a time, unless it changed meanwhile', async () => {
    const large = dataUrl(1200, 800, 'A'.repeat(70_000));
    let release: (v: string) => void = () => undefined;
    const makeImageThumbnail = vi.fn(() => new Promise<string>((r) => (release = r)));
    setup({ makeImageThumbnail });
    items = [
      { id: 'a', type: 'image', thumbnail: 'data:image/png;base64,small' },
      { id: 'b', type: 'video', thumbnail: large },
      { id: 'c', type: 'image', thumbnail: large },
    ];
    upkeep.shrinkLargeThumbnails(items);
    upkeep.shrinkLargeThumbnails(items);
    expect(makeImageThumbnail).toHaveBeenCalledTimes(1);
    release(dataUrl(360, 240));
    await flush();
    expect(items.map((i) => i.id === 'b' && i.thumbnail)).toContain(dataUrl(360, 240));
    upkeep.shrinkLargeThumbnails(items);
    expect(makeImageThumbnail).toHaveBeenCalledTimes(2);
    items = items.map((i) => (i.id === 'c' ? { ...i, thumbnail: 'changed' } : i));
    release(dataUrl(360, 240));
    await flush();
    expect(items.find((i) => i.id === 'c')!.thumbnail).toBe('changed');
  });
});
