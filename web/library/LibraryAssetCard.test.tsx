import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { copyItem, revealItem } from './cardActions';
import { formatLabel, metadataLine, textItemLink } from './cardHelpers';
import {
  FOLDED_TEXT_CHARS,
  forgetLearntSizesForTests,
  LibraryAssetCard,
  textPrefix,
  UNFOLDED_TEXT_CHARS,
  type LibraryAssetCardProps,
} from './LibraryAssetCard';
import * as pageMedia from './pageMedia';
import { cardTexts } from './strings';
import type { LibraryItem } from './types';

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

function renderCard(item: LibraryItem, patch: Partial<LibraryAssetCardProps> = {}) {
  const props: LibraryAssetCardProps = {
    item,
    cardWidth: 320,
    mediaHeight: 180,
    isResizing: false,
    onResizeStart: vi.fn(),
    onResize: vi.fn(),
    onResizeEnd: vi.fn(),
    onRemove: vi.fn(),
    onRemoveFromFolder: vi.fn(),
    onTogglePin: vi.fn(),
    onImageClick: vi.fn(),
    onVideoClick: vi.fn(),
    isSelectMode: false,
    isSelected: false,
    onToggleSelect: vi.fn(),
    onUpdateRemark: vi.fn(),
    onUpdateText: vi.fn(),
    onTextEditStart: vi.fn(),
    onTextEditEnd: vi.fn(),
    showToast: vi.fn(),
    onEnsureThumbnail: vi.fn(),
    onMediaDimensionsResolved: vi.fn(),
    ...patch,
  };
  const view = render(<LibraryAssetCard {...props} />);
  const card = view.container.querySelector<HTMLElement>('[data-library-card]')!;
  return { ...view, props, card, hover: () => fireEvent.mouseEnter(card) };
}

describe('the format strip', () => {
  it.each([
    [{ type: 'image', name: 'Photo.JPEG' }, 'JPEG'],
    [{ type: 'image', name: 'photo', path: '/x/a.webp?v=2#top' }, 'WEBP'],
    [{ type: 'image', url: 'data:image/jpeg;base64,AA' }, 'JPG'],
    [{ type: 'image', url: 'data:image/svg+xml;base64,AA' }, 'SVG+XML'],
    [{ type: 'video', name: 'clip' }, 'VIDEO'],
    [{ type: 'image', name: 'a.toolongext' }, 'IMAGE'],
  ])('%o shows %s', (item, label) => {
    expect(formatLabel({ id: 'i', ...item })).toBe(label);
  });

  it('adds the known size', () => {
    expect(metadataLine({ id: 'i', type: 'image', name: 'a.png' }, { width: 10, height: 20 })).toBe('PNG · 10 × 20');
  });
});

describe('links', () => {
  it.each([
    [{ content: 'https://a.example/x' }, 'https://a.example/x'],
    [{ content: 'see https://a.example/x' }, null],
    [{ content: 'see https://a.example/x', isUrl: true }, 'https://a.example/x'],
    [{ content: 'x', sourceUrl: 'https://src.example', isUrl: true }, 'https://src.example'],
    [{ content: 'http://asset.localhost/%2Fa.png', isUrl: true }, null],
    [{ content: '  https://a.example/x\n' }, 'https://a.example/x'],
    [{ content: 'https://a.example/x and more' }, null],
    [{ content: 'https://a.example/x', sourceUrl: 'https://src.example' }, null],
  ])('a text item %o links to %s', (patch, link) => {
    expect(textItemLink({ id: 't', type: 'text', ...patch })).toBe(link);
  });

  it('opens a link after a single click, and edits it on a double click', async () => {
    vi.useFakeTimers();
    shell.handle('open_file', null);
    const { props } = renderCard({ id: 't', type: 'text', content: 'https://a.example', isUrl: true });
    const button = screen.getByTitle(cardTexts.linkTitle);
    fireEvent.click(button);
    await act(async () => vi.advanceTimersByTimeAsync(220));
    expect(shell.callsTo('open_file').map((c) => c.args)).toEqual([{ path: 'https://a.example' }]);
    fireEvent.click(button);
    fireEvent.doubleClick(button);
    await act(async () => vi.advanceTimersByTimeAsync(300));
    expect(shell.callsTo('open_file')).toHaveLength(1);
    expect(screen.getByPlaceholderText(cardTexts.editTextPlaceholder)).toBeTruthy();
    expect(props.onTextEditStart).toHaveBeenCalledWith('t');
  });
});

describe('text cards', () => {
  it.each([
    [80, false],
    [81, true],
  ])('a text of %i characters has an expand button: %s', (length, shown) => {
    renderCard({ id: 't', type: 'text', content: 'x'.repeat(length) });
    expect(screen.queryByText(cardTexts.expand) !== null).toBe(shown);
  });

  it('lays out a pasted text of 5 MB from a bounded prefix, folded and unfolded, and edits it whole', () => {
    const line = '粘贴的长文本 a line of a long pasted text\n';
    const content = `开头 ${line.repeat(Math.ceil((5 * 1024 * 1024) / line.length))}`;
    const { container, props } = renderCard({ id: 't', type: 'text', content });
    const shownText = () => container.querySelector('.library-card__text')!.textContent!;
    expect(shownText().length).toBe(FOLDED_TEXT_CHARS + 1);
    expect(shownText().startsWith('开头 粘贴的长文本')).toBe(true);
    expect(shownText().endsWith('…')).toBe(true);
    fireEvent.click(screen.getByText(cardTexts.expand));
    expect(shownText().length).toBe(UNFOLDED_TEXT_CHARS + 1);
    fireEvent.click(screen.getByText(cardTexts.collapse));
    expect(shownText().length).toBe(FOLDED_TEXT_CHARS + 1);
    // Editing works on the whole text, so saving keeps every character.
    fireEvent.doubleClick(container.querySelector('.library-card__text')!);
    const area = screen.getByPlaceholderText<HTMLTextAreaElement>(cardTexts.editTextPlaceholder);
    expect(area.value).toBe(content);
    fireEvent.change(area, { target: { value: `${content}!` } });
    fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    expect(props.onUpdateText).toHaveBeenCalledWith('t', `${content}!`);
  });

  it.each([
    ['short', 10, 'short'],
    ['x'.repeat(12), 10, `${'x'.repeat(10)}…`],
    // a cut between the halves of a surrogate pair drops the lone half
    [`${'x'.repeat(9)}😀yy`, 10, `${'x'.repeat(9)}…`],
  ])('the prefix of %s within %i characters is %s', (text, limit, prefix) => {
    expect(textPrefix(text, limit)).toBe(prefix);
  });

  it('an image card leaving the page clears its image source, so its decoded pixels go with it', () => {
    const { container, unmount } = renderCard({ id: 'i', type: 'image', name: 'a.jpg', thumbnail: '/thumbs/a.jpg', width: 40, height: 30 });
    const img = container.querySelector('img.library-card__image')!;
    expect(img.getAttribute('src')).toBeTruthy();
    unmount();
    expect(img.hasAttribute('src')).toBe(false);
  });

  it.each([false, true])('a card (large list %s) carries no content-visibility, which WebKit keeps after the card leaves', (optimizeLargeList) => {
    const { container } = renderCard({ id: 'i', type: 'image', name: 'a.jpg', thumbnail: '/thumbs/a.jpg' }, { optimizeLargeList });
    const card = container.querySelector<HTMLElement>('[data-library-card]')!;
    expect(card.style.cssText).not.toMatch(/content-visibility|contain-intrinsic-size/);
  });

  it('an image whose file is missing shows the card placeholder, and a new source tries again', () => {
    const item: LibraryItem = { id: 'i', type: 'image', name: 'gone.png', thumbnail: '/no/such/gone.jpg', width: 40, height: 30 };
    const { container, rerender, props } = renderCard(item);
    const img = container.querySelector('img.library-card__image');
    expect(img).not.toBeNull();
    fireEvent.error(img!);
    expect(container.querySelector('img.library-card__image')).toBeNull();
    expect(container.querySelector('.library-card__placeholder')).not.toBeNull();
    rerender(<LibraryAssetCard {...props} item={{ ...item, thumbnail: '/found/there.jpg' }} />);
    expect(container.querySelector('img.library-card__image')).not.toBeNull();
  });

  it('saves an edit with Control + Enter and cancels one with Escape', () => {
    const { props } = renderCard({ id: 't', type: 'text', content: 'old' });
    fireEvent.doubleClick(screen.getByText('old'));
    const area = screen.getByPlaceholderText(cardTexts.editTextPlaceholder);
    fireEvent.change(area, { target: { value: 'new text' } });
    fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    expect(props.onUpdateText).toHaveBeenCalledWith('t', 'new text');
    expect(props.showToast).toHaveBeenCalledWith(cardTexts.textUpdated);
    expect(props.onTextEditEnd).toHaveBeenCalledTimes(1);

    fireEvent.doubleClick(screen.getByText('old'));
    const again = screen.getByPlaceholderText(cardTexts.editTextPlaceholder);
    fireEvent.change(again, { target: { value: 'dropped' } });
    fireEvent.keyDown(again, { key: 'Escape' });
    fireEvent.blur(again);
    expect(props.onUpdateText).toHaveBeenCalledTimes(1);
    expect(props.onTextEditEnd).toHaveBeenCalledTimes(2);
  });

  it('refuses an empty text and saves on leaving the field', () => {
    const { props } = renderCard({ id: 't', type: 'text', content: 'old' });
    fireEvent.doubleClick(screen.getByText('old'));
    const area = screen.getByPlaceholderText(cardTexts.editTextPlaceholder);
    fireEvent.change(area, { target: { value: '   ' } });
    fireEvent.blur(area);
    expect(props.showToast).toHaveBeenCalledWith(cardTexts.textEmpty);
    expect(props.onUpdateText).not.toHaveBeenCalled();
    expect(screen.getByText('old')).toBeTruthy();
  });
});

describe('remarks', () => {
  it.each([
    ['edits a line', ['a', 'b'], 0, 'A ', 'A\nb', ['A', 'b']],
    ['removes a line edited to empty', ['a', 'b'], 1, '  ', 'a', ['a']],
    ['leaves no remarks when the only line is emptied', ['a'], 0, '', '', []],
  ])('%s', (_name, remarks, index, draft, joined, lines) => {
    const { props } = renderCard({ id: 'r', type: 'text', content: 'body', remarks });
    fireEvent.click(screen.getByText(remarks[index]!));
    const editor = screen.getByPlaceholderText(cardTexts.remarkPlaceholder);
    fireEvent.change(editor, { target: { value: draft } });
    fireEvent.keyDown(editor, { key: 'Enter', metaKey: true });
    expect(props.onUpdateRemark).toHaveBeenCalledWith('r', joined, lines);
  });

  it('adds a line from the toolbar and shows media remarks only on hover', () => {
    const { props, hover } = renderCard({ id: 'm', type: 'image', name: 'a.png', remark: 'tag one' });
    expect(screen.queryByText('tag one')).toBeNull();
    hover();
    expect(screen.getByText('tag one')).toBeTruthy();
    fireEvent.click(screen.getByTitle(cardTexts.addRemark));
    const editor = screen.getByPlaceholderText(cardTexts.remarkPlaceholder);
    fireEvent.change(editor, { target: { value: 'two' } });
    fireEvent.blur(editor);
    expect(props.onUpdateRemark).toHaveBeenCalledWith('m', 'tag one\ntwo', ['tag one', 'two']);
  });
});

describe('image cards', () => {
  it('leave the media area empty in a large list until a thumbnail arrives', () => {
    vi.useFakeTimers();
    const item: LibraryItem = { id: 'i', type: 'image', path: '/p/a.png' };
    const { container, props, rerender } = renderCard(item, { optimizeLargeList: true });
    const media = container.querySelector<HTMLElement>('.library-card__media')!;
    expect(media.style.height).toBe('180px');
    expect(container.querySelector('img')).toBeNull();
    expect(props.onEnsureThumbnail).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(120));
    expect(props.onEnsureThumbnail).toHaveBeenCalledWith(item);
    rerender(<LibraryAssetCard {...props} item={{ ...item, thumbnail: '/t/a.jpg' }} />);
    expect(container.querySelector('img')!.getAttribute('src')).toBe('asset://localhost/%2Ft%2Fa.jpg');
  });

  it('learn an unknown size from the full file once, also when made again after scrolling away', async () => {
    forgetLearntSizesForTests();
    const probe = vi.spyOn(pageMedia, 'naturalImageSize').mockResolvedValue({ width: 1600, height: 1200 });
    try {
      const item: LibraryItem = { id: 'sized', type: 'image', path: '/p/big.jpg', thumbnail: '/t/big.jpg' };
      const strip = (c: HTMLElement) => c.querySelector('.library-card__meta')?.textContent;
      for (let mount = 0; mount < 3; mount++) {
        const view = renderCard(item);
        await act(async () => {});
        expect(strip(view.container)).toBe('JPG · 1600 × 1200');
        view.unmount();
      }
      expect(probe).toHaveBeenCalledTimes(1);
      // Another source of the same item is another file.
      const view = renderCard({ ...item, path: '/p/other.jpg' });
      await act(async () => {});
      expect(probe).toHaveBeenCalledTimes(2);
      view.unmount();
    } finally {
      probe.mockRestore();
    }
  });

  it('show the full source when allowed and open the preview with it', () => {
    const item: LibraryItem = { id: 'i', type: 'image', path: '/p/a.png', width: 400, height: 200 };
    const { container, props } = renderCard(item, { preferFullImageSource: true });
    const media = container.querySelector<HTMLElement>('.library-card__media')!;
    expect(media.style.aspectRatio).toBe('400 / 200');
    const image = screen.getByTitle(cardTexts.preview);
    expect(image.getAttribute('src')).toBe('asset://localhost/%2Fp%2Fa.png');
    fireEvent.click(image);
    expect(props.onImageClick).toHaveBeenCalledWith('asset://localhost/%2Fp%2Fa.png', item, 'asset://localhost/%2Fp%2Fa.png');
    expect(props.onEnsureThumbnail).toHaveBeenCalledWith(item);
  });
});

describe('the toolbar', () => {
  it('locks quick-access items and offers the folder and reveal buttons only where they apply', () => {
    const { hover, props } = renderCard({ id: 'q', type: 'image', name: 'a.png', isQuickAccess: true, path: 'https://x/a.png' });
    hover();
    fireEvent.click(screen.getByTitle(cardTexts.locked));
    expect(props.onRemove).toHaveBeenCalled();
    expect(screen.getByTitle(cardTexts.unpin)).toBeTruthy();
    expect(screen.queryByTitle(cardTexts.removeFromFolder)).toBeNull();
    expect(screen.queryByTitle(cardTexts.reveal)).toBeNull();
    expect(screen.queryByTitle(cardTexts.floatingNote)).toBeNull();
  });

  it('is hidden in the select mode, where a click selects', () => {
    const { hover, card, props } = renderCard({ id: 's', type: 'text', content: 'x', folderId: 'f' }, { isSelectMode: true });
    hover();
    expect(screen.queryByTitle(cardTexts.delete)).toBeNull();
    fireEvent.click(card);
    expect(props.onToggleSelect).toHaveBeenCalled();
  });

  it('resizes every card from the corner handle within the limits', () => {
    const { hover, props } = renderCard({ id: 'z', type: 'text', content: 'x' });
    hover();
    const handle = screen.getByTitle(cardTexts.resize);
    fireEvent.mouseDown(handle, { button: 0, clientX: 100, clientY: 100 });
    fireEvent.mouseMove(window, { clientX: 1100, clientY: 40 });
    fireEvent.mouseUp(window);
    expect(props.onResizeStart).toHaveBeenCalled();
    expect(props.onResize).toHaveBeenLastCalledWith(800, 120);
    expect(props.onResizeEnd).toHaveBeenCalled();
  });

  it('copies with Control + C while the pointer is over the card', async () => {
    shell.handle('plugin:clipboard-manager|write_text', null);
    const { hover, props } = renderCard({ id: 'c', type: 'text', content: 'copied text' });
    hover();
    await act(async () => {
      fireEvent.keyDown(window, { key: 'c', ctrlKey: true });
    });
    expect(shell.callsTo('plugin:clipboard-manager|write_text').map((c) => c.args)).toEqual([{ text: 'copied text' }]);
    expect(props.showToast).toHaveBeenCalledWith(cardTexts.textCopied);
  });
});

describe('copying and revealing', () => {
  it('copies an image whose native copy fails through a PNG made by the page', async () => {
    let tries = 0;
    shell.handle('copy_image', (args: Record<string, unknown>) => {
      tries += 1;
      if (args.dataUrl === 'https://x/a.jpg') throw 'copy_image currently supports Windows only';
      return null;
    });
    const toPng = vi.fn(async () => 'data:image/png;base64,AAAA');
    const result = await copyItem({ id: 'i', type: 'image', url: 'https://x/a.jpg' }, { toPng });
    expect(result).toEqual({ ok: true, message: cardTexts.imageCopied });
    expect(toPng).toHaveBeenCalledWith('https://x/a.jpg');
    expect(tries).toBe(2);
    expect(shell.callsTo('copy_files_to_clipboard')).toHaveLength(0);
  });

  it.each([
    ['unsupported here', '{"code":"UNSUPPORTED_PLATFORM","feature":"native_file_clipboard","platform":"linux"}', '当前平台暂不支持此功能：复制文件，已复制图片数据'],
    ['failing otherwise', 'no', cardTexts.imageCopied],
  ])('says when a local image went as image data because copying files is %s', async (_case, fileError, message) => {
    shell.reject('copy_files_to_clipboard', fileError);
    shell.handle('copy_image', null);
    expect(await copyItem({ id: 'i', type: 'image', path: '/p/a.png' })).toEqual({ ok: true, message });
    expect(shell.callsTo('copy_image')[0]!.args).toEqual({ dataUrl: '/p/a.png' });
  });

  it('puts a local image on the clipboard as a file, and falls back to the clipboard plugin', async () => {
    shell.handle('copy_files_to_clipboard', null);
    expect(await copyItem({ id: 'i', type: 'image', path: '/p/a.png' })).toEqual({ ok: true, message: cardTexts.imageCopied });
    shell.reject('copy_image', 'no');
    shell.reject('copy_files_to_clipboard', 'no');
    shell.handle('plugin:clipboard-manager|write_image', null);
    const result = await copyItem({ id: 'i', type: 'image', url: 'https://x/a.jpg' }, { toPng: async () => 'data:image/png;base64,AAAA' });
    expect(result.ok).toBe(true);
    expect(shell.callsTo('plugin:clipboard-manager|write_image')[0]!.args).toEqual({ image: 'AAAA' });
    expect(await copyItem({ id: 'i', type: 'image' })).toEqual({ ok: false, message: cardTexts.imageCopyFailed });
  });

  it.each([
    ['the original when it exists', 'file', '/orig/a.png', null],
    ['the cached copy when the original is gone', 'missing', '/cache/a.png', cardTexts.revealedCache],
  ])('reveals %s', async (_name, kind, shown, toast) => {
    shell.handle('path_kind', kind);
    shell.handle('show_in_folder', null);
    const message = await revealItem({ id: 'i', type: 'image', path: '/cache/a.png', sourcePath: '/orig/a.png' });
    expect(shell.callsTo('show_in_folder')[0]!.args).toEqual({ path: shown });
    expect(message).toBe(toast);
  });

  it('says so when nothing can be revealed', async () => {
    shell.reject('show_in_folder', '文件位置不存在：/x');
    expect(await revealItem({ id: 'i', type: 'file', path: '/x' })).toBe(cardTexts.revealFailed);
  });
});

describe('video cards', () => {
  // The hover that starts the preview can come between a press and its release (a quick click):
  // what was pressed stays on the page, so the release makes the click that opens the player.
  it.each([
    ['a still', { thumbnail: '/thumbs/clip.jpg' }, 'img.library-card__image--still'],
    ['no still', {}, '.library-card__placeholder--video'],
  ])('with %s, the pressed element stays under the preview and the click opens the player', (_what, patch, pressedCss) => {
    const { container, props, hover } = renderCard({ id: 'v', type: 'video', name: 'clip.mp4', path: '/videos/clip.mp4', ...patch });
    const pressed = container.querySelector<HTMLElement>(pressedCss)!;
    fireEvent.mouseDown(pressed);
    hover();
    const preview = container.querySelector('video.library-card__video');
    expect(preview).not.toBeNull();
    expect(pressed.isConnected).toBe(true);
    expect(preview!.parentElement).toBe(pressed.parentElement);
    fireEvent.mouseUp(pressed);
    fireEvent.click(pressed);
    expect(props.onVideoClick).toHaveBeenCalledTimes(1);
  });

  it('shows no preview in select mode, and a click there opens nothing', () => {
    const { container, props, hover } = renderCard({ id: 'v', type: 'video', name: 'clip.mp4', path: '/videos/clip.mp4' }, { isSelectMode: true });
    hover();
    expect(container.querySelector('video')).toBeNull();
    fireEvent.click(container.querySelector('.library-card__media')!);
    expect(props.onVideoClick).not.toHaveBeenCalled();
  });
});
