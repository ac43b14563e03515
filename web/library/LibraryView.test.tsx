import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { resetPanelsForTests } from '../shell/panels';
import { LibraryView, updatedText } from './LibraryView';
import { cardTexts, libraryTexts } from './strings';
import { MemoryLibrary } from './testing/memoryLibrary';
import type { AssetListOptions } from './types';

let shell: FakeShell;
let lib: MemoryLibrary;

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount() {
  const view = render(<LibraryView />);
  await flush();
  return view;
}

const pageQueries = () =>
  shell
    .callsTo('list_assets')
    .map((c) => c.args.options as AssetListOptions)
    .filter((o) => o.quick_access === undefined);

beforeEach(() => {
  vi.useFakeTimers();
  resetPanelsForTests();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

describe('LibraryView', () => {
  it('shows the empty-library state for an empty library', async () => {
    await mount();
    expect(screen.getByText(libraryTexts.emptyLibraryTitle)).toBeTruthy();
    expect(screen.getByText('拖入文件/图片/网页图 · F1 截图 · Alt+T 快速记录 · Alt+S 搜索')).toBeTruthy();
  });

  it('shows the first page as cards and searches the whole library 250 ms after typing', async () => {
    lib.seed(300, (i) => ({ type: 'text', name: `note ${i}`, content: i === 7 ? 'the needle' : `text ${i}` }));
    const { container } = await mount();
    expect(container.querySelectorAll('[data-library-card]').length).toBeGreaterThan(0);
    expect(container.querySelector('[data-library-card="item-0"]')).toBeTruthy();
    const search = container.querySelector<HTMLInputElement>('[data-mobrel-search-input]')!;
    fireEvent.change(search, { target: { value: 'needle' } });
    await flush(249);
    expect(pageQueries().some((o) => o.keyword)).toBe(false);
    await flush(1);
    expect(pageQueries().at(-1)).toMatchObject({ keyword: 'needle', offset: 0 });
    expect([...container.querySelectorAll<HTMLElement>('[data-library-card]')].map((e) => e.dataset.libraryCard)).toEqual(['item-7']);

    fireEvent.keyDown(search, { key: 'Escape' });
    await flush(250);
    expect(search.value).toBe('');
    expect(pageQueries().filter((o) => o.offset === 0).at(-1)).toEqual({ folder_id: 'all', sort: 'created_at_desc', offset: 0, limit: 200 });
  });

  it('shows every row the keyword query returns, in its order, whatever the page makes of the text', async () => {
    // Ten images carry the id only where the page's own search text does not look: an image's
    // remark and a path the record keeps beside its own.
    lib.seed(30, (i) => ({
      type: 'image',
      name: `IMG_${i}.png`,
      path: `/pics/IMG_${i}.png`,
      ...(i % 3 === 0 && i < 30 ? (i % 2 ? { remark: `take s-012${i % 10}` } : { originalPath: `/shoot/s-012${i % 10}/raw.cr2` }) : {}),
    }));
    const { container } = await mount();
    const search = container.querySelector<HTMLInputElement>('[data-mobrel-search-input]')!;
    fireEvent.change(search, { target: { value: 's-012' } });
    await flush(250);
    const expected = lib.list({ keyword: 's-012', sort: 'created_at_desc', limit: 200 }).map((i) => `${i.id}`);
    expect(expected).toHaveLength(10);
    const cards = [...container.querySelectorAll<HTMLElement>('[data-library-card]')].map((e) => e.dataset.libraryCard);
    expect(cards).toEqual(expected);
  });

  it('filters by the type tabs and says when nothing matches', async () => {
    lib.seed(3, () => ({ type: 'text', content: 'x' }));
    await mount();
    fireEvent.click(screen.getByRole('tab', { name: '视频' }));
    await flush();
    expect(pageQueries().at(-1)).toMatchObject({ file_type: 'video' });
    expect(screen.getByText(libraryTexts.emptyLibraryTitle)).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: '全部' }));
    await flush();
    expect(screen.queryByText(libraryTexts.emptyLibraryTitle)).toBeNull();
  });

  it('stores an edited text and takes it back with Control + Z', async () => {
    lib.seed(2, () => ({ type: 'text', content: 'before' }));
    const { container } = await mount();
    const card = container.querySelector<HTMLElement>('[data-library-card="item-1"]')!;
    fireEvent.doubleClick(card.querySelector('.library-card__text')!);
    const area = screen.getByPlaceholderText(cardTexts.editTextPlaceholder);
    fireEvent.change(area, { target: { value: 'after' } });
    fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    await flush();
    expect(lib.get('item-1')!.content).toBe('after');
    expect(getToastState().message).toBe(cardTexts.textUpdated);

    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    await flush();
    expect(lib.get('item-1')!.content).toBe('before');
    expect(getToastState().message).toBe(libraryTexts.undone('修改文本'));
  });

  it('protects quick-access items from deletion and deletes others with undo', async () => {
    lib.seed(2, (i) => ({ type: 'text', content: `t${i}`, isQuickAccess: i === 0 }));
    const { container } = await mount();
    const hoverDelete = (id: string, title: string) => {
      const card = container.querySelector<HTMLElement>(`[data-library-card="${id}"]`)!;
      fireEvent.mouseEnter(card);
      fireEvent.click(card.querySelector(`[title="${title}"]`)!);
    };
    hoverDelete('item-0', cardTexts.locked);
    expect(getToastState().message).toBe(libraryTexts.starProtected);
    hoverDelete('item-1', cardTexts.delete);
    await flush();
    expect(lib.liveIds()).toEqual(['item-0']);
    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    await flush();
    expect(lib.liveIds().sort()).toEqual(['item-0', 'item-1']);
  });

  it('shows one toast while writes fail and stores the change once they go through', async () => {
    lib.seed(1, () => ({ type: 'text', content: 'x' }));
    const { container } = await mount();
    lib.fail('update_assets_batch', 3);
    const card = container.querySelector<HTMLElement>('[data-library-card="item-0"]')!;
    fireEvent.mouseEnter(card);
    fireEvent.click(card.querySelector(`[title="${cardTexts.pin}"]`)!);
    await flush();
    expect(getToastState().message).toBe(libraryTexts.writeRetrying);
    await flush(60_000);
    expect(lib.get('item-0')!.isQuickAccess).toBe(true);
  });

  it('a library whose pages cannot be read shows the empty state, says why once and backs off', async () => {
    lib.seed(50, () => ({ type: 'text', content: 'x' }));
    // The counts and the quick-access rows still answer; every page of the grid fails, as
    // damaged pages of the assets do.
    const gridPage = (args: Record<string, unknown>) => (args.options as AssetListOptions).quick_access === undefined;
    lib.failWhen('list_assets', gridPage, 'database disk image is malformed');
    const { container } = await mount();
    await flush(10_000);
    expect(screen.getByText(libraryTexts.emptyLibraryTitle)).toBeTruthy();
    expect(container.querySelector('.library-grid__loading')).toBeNull();
    expect(getToastState().message).toBe(libraryTexts.libraryDamaged);
    // 2 s, 4 s, ... apart: a handful of tries in ten seconds, not a query loop.
    const tries = pageQueries().length;
    expect(tries).toBeGreaterThanOrEqual(2);
    expect(tries).toBeLessThanOrEqual(4);
    await flush(60_000);
    expect(pageQueries().length - tries).toBeLessThanOrEqual(3);

    // Once the rows read again, the next try shows them.
    lib.unfail('list_assets');
    await flush(30_000);
    expect(container.querySelector('[data-library-card="item-0"]')).toBeTruthy();
    expect(screen.queryByText(libraryTexts.emptyLibraryTitle)).toBeNull();
  });

  it('keeps the card sizes in local storage', async () => {
    localStorage.setItem('mobrel_card_width', '250');
    lib.seed(1, () => ({ type: 'text', content: 'x' }));
    const { container } = await mount();
    const grid = container.querySelector('[data-library-grid]')!;
    act(() => {
      grid.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true }));
    });
    await flush();
    expect(localStorage.getItem('mobrel_card_width')).toBe('282');
    expect(localStorage.getItem('mobrel_media_height')).toBe('203');
  });
});

describe('a card text', () => {
  it.each([
    [{ id: 't', type: 'text', content: 'a', url: 'x', sourceUrl: 's' }, ' https://a.example/p ', { name: '网址链接', url: 'https://a.example/p', path: 'https://a.example/p', isUrl: true }],
    [{ id: 't', type: 'text', name: '网址链接', isUrl: true, url: 'https://a', path: 'https://a' }, 'plain words', { name: '文本片段', content: 'plain words', isUrl: false }],
  ])('%o edited to %j', (item, text, expected) => {
    const next = updatedText(item, text);
    expect(next).toMatchObject(expected);
    if (!expected.isUrl) {
      expect(next).not.toHaveProperty('url');
      expect(next).not.toHaveProperty('path');
    }
  });
});
