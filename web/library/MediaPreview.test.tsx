import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { toDisplaySource } from '../shared/paths';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import {
  closeImagePreview,
  DETAIL_DELAY_MS,
  ImagePreview,
  openImagePreview,
  PREVIEW_SIZE,
  previewCopySize,
  previewStore,
  type OpenImageOptions,
  type DetailRegion,
  type PreviewFile,
  type RenderedRegion,
} from './MediaPreview';
import type { LibraryItem } from './types';

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
});
afterEach(() => {
  act(() => closeImagePreview());
  shell.uninstall();
});

/** A promise and its resolve, for answers the test gives when it wants. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

const shown = () => previewStore.get().image?.shown;

// A window of 1200 x 900 CSS pixels at one device pixel each; thumbnails are square unless a test says.
const view = { width: 1200, height: 900, ratio: 1 };
const squareThumbnail = async (_source: string) => ({ width: 512, height: 512 });

function opened(item: LibraryItem, copy: PreviewFile | Error, extra: OpenImageOptions = {}) {
  const load = vi.fn(async (_source: string) => undefined);
  const previewFile = vi.fn(async (_path: string, _size: number) => {
    if (copy instanceof Error) throw copy;
    return copy;
  });
  act(() => openImagePreview(item, { load, previewFile, imageSize: squareThumbnail, view, ...extra }));
  return { load, previewFile };
}

const large: LibraryItem = { id: 'big', type: 'image', path: '/pics/big.jpg', thumbnail: '/thumbs/big.jpg' };
const copyOfLarge: PreviewFile = { path: '/cache/thumbs/2048/big.alpha-v2.jpg', width: 2048, height: 2048 };

describe('the image preview of a large local file', () => {
  it('shows the thumbnail, then the native copy of bounded size, and never the full file', async () => {
    const copy = toDisplaySource(copyOfLarge.path);
    const first = deferred<PreviewFile>();
    const load = vi.fn(async (_source: string) => undefined);
    const previewFile = vi.fn((_path: string, _size: number) => first.promise);
    const imageSize = vi.fn(squareThumbnail);
    act(() => openImagePreview(large, { load, previewFile, imageSize, view: { width: 1600, height: 1200, ratio: 1.5 } }));
    expect(shown()).toBe(toDisplaySource('/thumbs/big.jpg'));
    await flush();
    // The thumbnail gives the proportions: 1,104 CSS pixels square at 1.5 need the largest copy.
    expect(imageSize).toHaveBeenCalledWith(toDisplaySource('/thumbs/big.jpg'));
    expect(previewFile).toHaveBeenCalledWith('/pics/big.jpg', PREVIEW_SIZE);
    expect(load).not.toHaveBeenCalled();

    first.resolve(copyOfLarge);
    await flush();
    expect(load.mock.calls.map(([s]) => s)).toEqual([copy]);
    expect(shown()).toBe(copy);
    expect(previewStore.get().image?.detailPath).toBe('/pics/big.jpg');
    await flush();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a file no larger than the copy', { path: '/cache/thumbs/2048/small.jpg', width: 480, height: 320 }],
    ['a file the native side cannot read', new Error('not a local file')],
  ])('loads %s whole at once', async (_what, copy) => {
    const { load } = opened({ id: 's', type: 'image', path: '/pics/small.png' }, copy);
    await flush();
    expect(load.mock.calls.map(([s]) => s)).toEqual([toDisplaySource('/pics/small.png')]);
    expect(shown()).toBe(toDisplaySource('/pics/small.png'));
    expect(previewStore.get().image?.detailPath).toBe('');
  });

  it('loads a web image whole in the background, as before', async () => {
    const { load, previewFile } = opened({ id: 'w', type: 'image', url: 'https://x.example/a.png', thumbnail: 'https://x.example/t.png' }, copyOfLarge);
    await flush();
    expect(previewFile).not.toHaveBeenCalled();
    expect(load.mock.calls.map(([s]) => s)).toEqual(['https://x.example/a.png']);
  });

  it('drops a copy that arrives after the preview moved on', async () => {
    const first = deferred<PreviewFile>();
    const load = vi.fn(async (_source: string) => undefined);
    act(() => openImagePreview(large, { load, previewFile: () => first.promise, imageSize: squareThumbnail, view }));
    await flush();
    act(() => closeImagePreview());
    first.resolve(copyOfLarge);
    await flush();
    expect(load).not.toHaveBeenCalled();
    expect(previewStore.get().image).toBeNull();
  });

  it.each([
    // what is known of the image, the window, the bucket asked for
    ['a square thumbnail', { thumbnail: { width: 512, height: 512 } }, view, 1024],
    ['a wide thumbnail: 1,104 pixels across', { thumbnail: { width: 512, height: 341 } }, view, 2048],
    ['a tall thumbnail in a wide window', { thumbnail: { width: 341, height: 512 } }, { width: 1600, height: 900, ratio: 1 }, 1024],
    ['the item\'s own sizes before its thumbnail', { item: { width: 3000, height: 1000 }, thumbnail: { width: 512, height: 512 } }, view, 2048],
    ['a square at twice the pixels', { thumbnail: { width: 512, height: 512 } }, { ...view, ratio: 2 }, 2048],
    ['no thumbnail size: the longer side of the space', { thumbnail: null }, { width: 1000, height: 700, ratio: 1 }, 1024],
    ['no thumbnail size in a large window', { thumbnail: null }, view, 2048],
  ] as const)('asks for the smallest copy that fills the view: %s', async (what, known, window, bucket) => {
    // An id of its own: a copy shown once is what the next open of the same item shows at once.
    const item: LibraryItem = { ...large, id: `bucket-${what}`, ...('item' in known ? known.item : {}) };
    const { previewFile } = opened(item, copyOfLarge, { imageSize: async () => known.thumbnail, view: window });
    await flush();
    expect(previewFile).toHaveBeenCalledWith('/pics/big.jpg', bucket);
    expect(shown()).toBe(toDisplaySource(copyOfLarge.path));
  });

  it('computes the bucket from the space the image fills at 100 %', () => {
    expect(previewCopySize(1, { width: 1200, height: 980, ratio: 1 })).toBe(1024);
    expect(previewCopySize(1.5, { width: 1200, height: 980, ratio: 1 })).toBe(2048);
    expect(previewCopySize(null, { width: 3000, height: 2000, ratio: 2 })).toBe(PREVIEW_SIZE);
    expect(previewCopySize(0, { width: 800, height: 600, ratio: 0 })).toBe(1024);
  });

  // The copy is laid out 800 x 800 in the middle of a 1200 x 900 window and scaled by the zoom.
  function placeImage(preview: HTMLElement, image: HTMLImageElement) {
    preview.getBoundingClientRect = () => new DOMRect(0, 0, 1200, 900);
    Object.defineProperty(image, 'naturalWidth', { value: 2048, configurable: true });
    Object.defineProperty(image, 'naturalHeight', { value: 2048, configurable: true });
    image.getBoundingClientRect = () => {
      const zoom = Number(image.dataset.zoom);
      const side = 800 * zoom;
      return new DOMRect(600 - side / 2, 450 - side / 2, side, side);
    };
  }
  const rest = () => act(() => new Promise((r) => setTimeout(r, DETAIL_DELAY_MS + 40)));
  const wheel = async (preview: HTMLElement, steps: number) => {
    for (let i = 0; i < steps; i++) fireEvent.wheel(preview, { deltaY: -100 });
    await flush();
  };

  it('zoomed in past the copy, lays the natively rendered part in view over it; never the full file', async () => {
    const calls: { path: string; region: DetailRegion; max: [number, number]; answer: ReturnType<typeof deferred<RenderedRegion>> }[] = [];
    const renderRegion = vi.fn((path: string, region: DetailRegion, maxWidth: number, maxHeight: number) => {
      const answer = deferred<RenderedRegion>();
      calls.push({ path, region, max: [maxWidth, maxHeight], answer });
      return answer.promise;
    });
    const view = render(<ImagePreview renderRegion={renderRegion} />);
    const { load } = opened({ ...large, id: 'big-zoomed' }, copyOfLarge);
    await flush();
    const preview = view.container.querySelector<HTMLElement>('[data-image-preview]')!;
    const image = preview.querySelector('img')!;
    placeImage(preview, image);
    expect(image.getAttribute('src')).toBe(toDisplaySource(copyOfLarge.path));

    // 220 %: 1,760 pixels drawn, the copy has 2,048: nothing more is needed.
    await wheel(preview, 10);
    await rest();
    expect(renderRegion).not.toHaveBeenCalled();

    // 340 %: 2,720 pixels drawn; the part in view is asked for once the view rests.
    await wheel(preview, 10);
    expect(renderRegion).not.toHaveBeenCalled();
    await rest();
    expect(renderRegion).toHaveBeenCalledTimes(1);
    const side = 800 * 3.4;
    const first = calls[0]!;
    expect(first.path).toBe('/pics/big.jpg');
    expect(first.max).toEqual([1200, 900]);
    expect(first.region.left).toBeCloseTo((side / 2 - 600) / side);
    expect(first.region.right).toBeCloseTo((side / 2 + 600) / side);
    expect(first.region.top).toBeCloseTo((side / 2 - 450) / side);
    expect(first.region.bottom).toBeCloseTo((side / 2 + 450) / side);
    await act(async () => first.answer.resolve({ url: 'data:image/jpeg;base64,AAAA', width: 1200, height: 900 }));
    const detail = preview.querySelector<HTMLImageElement>('[data-preview-detail]')!;
    expect(detail.getAttribute('src')).toBe('data:image/jpeg;base64,AAAA');
    expect([detail.style.left, detail.style.top, detail.style.width, detail.style.height]).toEqual(['0px', '0px', '1200px', '900px']);

    // The view moves: the part goes at once; an answer for the old view is dropped.
    await wheel(preview, 1);
    expect(preview.querySelector('[data-preview-detail]')).toBeNull();
    await rest();
    expect(renderRegion).toHaveBeenCalledTimes(2);
    await wheel(preview, 1);
    await act(async () => calls[1]!.answer.resolve({ url: 'data:image/jpeg;base64,BBBB', width: 1200, height: 900 }));
    expect(preview.querySelector('[data-preview-detail]')).toBeNull();
    await rest();
    await act(async () => calls[2]!.answer.resolve({ url: 'data:image/jpeg;base64,CCCC', width: 1200, height: 900 }));
    expect(preview.querySelector('[data-preview-detail]')?.getAttribute('src')).toBe('data:image/jpeg;base64,CCCC');
    // Only the copy was ever loaded by the page.
    expect(load.mock.calls.map(([s]) => s)).toEqual([toDisplaySource(copyOfLarge.path)]);

    act(() => closeImagePreview());
    expect(view.container.querySelector('[data-image-preview]')).toBeNull();
    expect(image.hasAttribute('src')).toBe(false);

    // Opened again, the copy shows at once and the parts are rendered natively again.
    load.mockClear();
    act(() => openImagePreview({ ...large, id: 'big-zoomed' }, { load, previewFile: vi.fn() }));
    expect(shown()).toBe(toDisplaySource(copyOfLarge.path));
    expect(previewStore.get().image?.detailPath).toBe('/pics/big.jpg');
    await flush();
    expect(load).not.toHaveBeenCalled();
  });

  it('a web image zoomed in renders no parts: it is whole already', async () => {
    const renderRegion = vi.fn();
    const view = render(<ImagePreview renderRegion={renderRegion} />);
    opened({ id: 'w2', type: 'image', url: 'https://x.example/b.png' }, copyOfLarge);
    await flush();
    const preview = view.container.querySelector<HTMLElement>('[data-image-preview]')!;
    placeImage(preview, preview.querySelector('img')!);
    await wheel(preview, 20);
    await rest();
    expect(renderRegion).not.toHaveBeenCalled();
  });

  it('a large file without a thumbnail shows nothing until its copy has been decoded', async () => {
    const first = deferred<PreviewFile>();
    const load = vi.fn(async (_source: string) => undefined);
    act(() => openImagePreview({ id: 'bare', type: 'image', path: '/pics/bare.jpg' }, { load, previewFile: () => first.promise, view }));
    expect(shown()).toBe('');
    await flush();
    first.resolve({ ...copyOfLarge, path: '/cache/bare.jpg' });
    await flush();
    expect(shown()).toBe(toDisplaySource('/cache/bare.jpg'));
    expect(load.mock.calls.map(([s]) => s)).toEqual([toDisplaySource('/cache/bare.jpg')]);
  });
});
