import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { toDisplaySource } from '../shared/paths';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import {
  closeImagePreview,
  ImagePreview,
  openImagePreview,
  PREVIEW_SIZE,
  previewStore,
  requestFullImage,
  type PreviewFile,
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

function opened(item: LibraryItem, copy: PreviewFile | Error) {
  const load = vi.fn(async (_source: string) => undefined);
  const previewFile = vi.fn(async (_path: string, _size: number) => {
    if (copy instanceof Error) throw copy;
    return copy;
  });
  act(() => openImagePreview(item, { load, previewFile }));
  return { load, previewFile };
}

const large: LibraryItem = { id: 'big', type: 'image', path: '/pics/big.jpg', thumbnail: '/thumbs/big.jpg' };
const copyOfLarge: PreviewFile = { path: '/cache/thumbs/2048/big.alpha-v2.jpg', width: 2048, height: 2048 };

describe('the image preview of a large local file', () => {
  it('shows the thumbnail, then the native copy of bounded size, and the full file only when asked', async () => {
    const full = toDisplaySource('/pics/big.jpg');
    const copy = toDisplaySource(copyOfLarge.path);
    const first = deferred<PreviewFile>();
    const load = vi.fn(async (_source: string) => undefined);
    const previewFile = vi.fn((_path: string, _size: number) => first.promise);
    act(() => openImagePreview(large, { load, previewFile }));
    expect(shown()).toBe(toDisplaySource('/thumbs/big.jpg'));
    expect(previewFile).toHaveBeenCalledWith('/pics/big.jpg', PREVIEW_SIZE);
    expect(load).not.toHaveBeenCalled();

    first.resolve(copyOfLarge);
    await flush();
    expect(load.mock.calls.map(([s]) => s)).toEqual([copy]);
    expect(shown()).toBe(copy);

    act(() => requestFullImage());
    await flush();
    expect(load.mock.calls.map(([s]) => s)).toEqual([copy, full]);
    expect(shown()).toBe(full);
    // Asked again, nothing more loads.
    act(() => requestFullImage());
    await flush();
    expect(load).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['a file no larger than the copy', { path: '/cache/thumbs/2048/small.jpg', width: 480, height: 320 }],
    ['a file the native side cannot read', new Error('not a local file')],
  ])('loads %s whole at once', async (_what, copy) => {
    const { load } = opened({ id: 's', type: 'image', path: '/pics/small.png' }, copy);
    await flush();
    expect(load.mock.calls.map(([s]) => s)).toEqual([toDisplaySource('/pics/small.png')]);
    expect(shown()).toBe(toDisplaySource('/pics/small.png'));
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
    act(() => openImagePreview(large, { load, previewFile: () => first.promise }));
    act(() => closeImagePreview());
    first.resolve(copyOfLarge);
    await flush();
    expect(load).not.toHaveBeenCalled();
    expect(previewStore.get().image).toBeNull();
  });

  it('zooming in past the copy loads the full file; the closed preview lets go of its image', async () => {
    const view = render(<ImagePreview />);
    const { load } = opened({ ...large, id: 'big-zoomed' }, copyOfLarge);
    await flush();
    const preview = view.container.querySelector<HTMLElement>('[data-image-preview]')!;
    const image = preview.querySelector('img')!;
    expect(image.getAttribute('src')).toBe(toDisplaySource(copyOfLarge.path));
    expect(load).toHaveBeenCalledTimes(1);
    fireEvent.wheel(preview, { deltaY: -100 });
    await flush();
    expect(load.mock.calls.at(-1)?.[0]).toBe(toDisplaySource('/pics/big.jpg'));
    expect(image.getAttribute('src')).toBe(toDisplaySource('/pics/big.jpg'));
    act(() => closeImagePreview());
    expect(view.container.querySelector('[data-image-preview]')).toBeNull();
    expect(image.hasAttribute('src')).toBe(false);

    // Opened again, the copy shows at once; the full file waits for the zoom again.
    load.mockClear();
    act(() => openImagePreview({ ...large, id: 'big-zoomed' }, { load, previewFile: vi.fn() }));
    expect(shown()).toBe(toDisplaySource(copyOfLarge.path));
    await flush();
    expect(load).not.toHaveBeenCalled();
  });

  it('a large file without a thumbnail shows nothing until its copy has been decoded', async () => {
    const first = deferred<PreviewFile>();
    const load = vi.fn(async (_source: string) => undefined);
    act(() => openImagePreview({ id: 'bare', type: 'image', path: '/pics/bare.jpg' }, { load, previewFile: () => first.promise }));
    expect(shown()).toBe('');
    first.resolve({ ...copyOfLarge, path: '/cache/bare.jpg' });
    await flush();
    expect(shown()).toBe(toDisplaySource('/cache/bare.jpg'));
    expect(load.mock.calls.map(([s]) => s)).toEqual([toDisplaySource('/cache/bare.jpg')]);
  });
});
