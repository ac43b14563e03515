import { describe, expect, it } from 'vitest';

import {
  aiGeneratedFolderTree,
  filterShownItems,
  isGeneratedImageWithPrompt,
  itemMatchesQuery,
  itemSearchText,
  remarkLines,
  sanitizeItem,
} from './items';
import type { LibraryItem } from './types';

const big = `data:image/png;base64,${'A'.repeat(96 * 1024)}`;

describe('sanitizeItem', () => {
  it.each([
    ['alchemy', { id: 'a', type: 'image', alchemy: 1 }, { id: 'a', type: 'image' }],
    ['an embedded source', { id: 'a', type: 'image', sourceUrl: 'data:image/png;base64,AA', originalUrl: 'data:image/jpeg;base64,BB' }, { id: 'a', type: 'image' }],
    ['a large embedded thumbnail', { id: 'a', type: 'image', thumbnail: big }, { id: 'a', type: 'image' }],
  ])('drops %s', (_name, input, expected) => {
    expect(sanitizeItem(input as LibraryItem)).toEqual(expected);
  });

  it.each([
    ['a web source', { id: 'a', type: 'image', sourceUrl: 'https://x/y.png' }],
    ['a thumbnail of exactly 96 KiB', { id: 'a', type: 'image', thumbnail: big.slice(0, 96 * 1024) }],
    ['a data URL that is not base64', { id: 'a', type: 'image', sourceUrl: 'data:image/svg+xml,<svg/>' }],
  ])('keeps %s as the same object', (_name, input) => {
    const item = input as LibraryItem;
    expect(sanitizeItem(item)).toBe(item);
  });
});

describe('search text and matching', () => {
  const profile = {
    summary: 'Round Lamp',
    cmf: { colors: [{ name: '黄铜' }], materials: ['Metal'] },
    aiTags: [
      { name: '台灯', category: '产品类别', confidence: 0.9 },
      { name: '低分', category: '产品类别', confidence: 0.5 },
    ],
  };

  it('covers names, remarks of non-images, sources and the profile, lower-cased', () => {
    const text = itemSearchText({
      id: 'a',
      type: 'image',
      name: 'Desk',
      remark: 'hidden for images',
      path: '/Pics/Desk.PNG',
      url: 'data:image/png;base64,AA',
      glimraProfile: profile,
    });
    expect(text).toBe('desk /pics/desk.png round lamp 黄铜 metal 台灯');
    expect(itemSearchText({ id: 'b', type: 'text', content: 'Hi', remark: 'Note', remarks: ['#Tag'] })).toBe('hi note #tag');
  });

  it.each([
    [{ folder_id: 'all' }, { id: 'a', type: 'image' }, true],
    [{ folder_id: 'all' }, { id: 'a', type: 'image', folderId: 'f' }, false],
    [{ folder_ids: ['f', 'g'] }, { id: 'a', type: 'image', folderId: 'g' }, true],
    [{ folder_ids: ['f'] }, { id: 'a', type: 'image' }, false],
    [{ folder_id: 'f' }, { id: 'a', type: 'image', folderId: 'f' }, true],
    [{ keyword: 'DESK', folder_id: 'all' }, { id: 'a', type: 'image', name: 'my desk', folderId: 'f' }, true],
    [{ keyword: 'desk', file_type: 'video' }, { id: 'a', type: 'image', name: 'desk' }, false],
  ])('query %o matches %o: %s', (query, item, expected) => {
    expect(itemMatchesQuery(item as LibraryItem, query)).toBe(expected);
  });

  it('shows unfiled items at the root, a folder tree in a folder, and everything while searching', () => {
    const folders = [
      { id: 'f', name: 'F', color: '#000' },
      { id: 'g', name: 'G', color: '#000', parentId: 'f' },
    ];
    const items: LibraryItem[] = [
      { id: '1', type: 'image', name: 'cat' },
      { id: '2', type: 'text', content: 'cat', folderId: 'g' },
      { id: '3', type: 'image', name: 'dog', folderId: 'f' },
    ];
    const view = { activeFolder: 'all', activeTab: 'all' as const, searchText: '', searchActive: false, folders };
    expect(filterShownItems(items, view).map((i) => i.id)).toEqual(['1']);
    expect(filterShownItems(items, { ...view, activeFolder: 'f' }).map((i) => i.id)).toEqual(['2', '3']);
    expect(filterShownItems(items, { ...view, searchText: ' CAT ' }).map((i) => i.id)).toEqual(['1', '2']);
    expect(filterShownItems(items, { ...view, searchText: 'cat', activeTab: 'text' }).map((i) => i.id)).toEqual(['2']);
    expect(filterShownItems(items, { ...view, activeTab: 'calendar' })).toEqual([]);
  });
});

describe('the database library\'s keyword', () => {
  it('keeps the query\'s rows and tests the page\'s own changes as the database reads them', () => {
    const fromQuery: LibraryItem = { id: 'q', type: 'image', name: 'a.png', remark: 'no match here' };
    const added: LibraryItem[] = [
      { id: 'r', type: 'image', name: 'b.png', remark: 'Shot S-012' }, // remark, ASCII case folded
      { id: 'p', type: 'image', name: 'c.png', originalPath: '/x/s-012/c.cr2' }, // any stored key
      { id: 'u', type: 'image', name: 'd.png', originalUrl: 'https://h/s-012' },
      { id: 'n', type: 'image', name: 'e.png', remark: 'unrelated' },
      { id: 'w', type: 'image', name: 'É-s-012' },
    ];
    const view = { activeFolder: 'all', activeTab: 'all' as const, searchText: 's-012', searchActive: true, folders: [] };
    const isRow = (item: LibraryItem) => item === fromQuery;
    expect(filterShownItems([fromQuery, ...added], view, undefined, isRow).map((i) => i.id)).toEqual(['q', 'r', 'p', 'u', 'w']);
    // SQLite folds ASCII letters only.
    expect(filterShownItems(added, { ...view, searchText: 'é' }, undefined, isRow).map((i) => i.id)).toEqual([]);
    expect(itemMatchesQuery(fromQuery, { keyword: 's-012' }, isRow)).toBe(true);
    expect(itemMatchesQuery(added[3], { keyword: 's-012' }, isRow)).toBe(false);
    // The JSON library keeps the page's own search text.
    expect(filterShownItems([fromQuery, ...added], view).map((i) => i.id)).toEqual(['w']);
  });
});

describe('remark lines', () => {
  it.each([
    [{ remarks: ['a', ' ', 'b '] }, ['a', 'b']],
    [{ remarks: [], remark: 'x\n\n y \r\nz' }, ['x', 'y', 'z']],
    [{}, []],
  ])('%o gives %o', (item, expected) => {
    expect(remarkLines(item)).toEqual(expected);
  });
});

describe('generated images with a prompt', () => {
  const folders = [
    { id: 'ai_generated_images', name: 'AI生图', color: '#06b6d4' },
    { id: 'ai_generated_images:canvas:default', name: '默认画布', color: '#06b6d4', parentId: 'ai_generated_images' },
    { id: 'mine', name: 'AI生图', color: '#000' },
    { id: 'nested', name: 'AI生图', color: '#000', parentId: 'mine' },
  ];
  const tree = aiGeneratedFolderTree(folders);

  it.each([
    [{ folderId: 'ai_generated_images:canvas:default' }, true],
    [{ folderId: 'nested' }, true],
    [{ id: 'canvas_ai_output_7' }, true],
    [{ id: 'canvas_realesrgan_x_output_1' }, true],
    [{ id: 'canvas_realesrgan_x' }, false],
    [{ name: 'ai 生图 海边' }, true],
    [{ name: 'AI generated: fox' }, true],
    [{ name: 'AI生图' }, true],
    [{ name: 'AI生图片' }, false],
    [{ content: 'AI generated' }, true],
    [{ name: 'Holiday' }, false],
    [{ type: 'text', name: 'AI生图' }, false],
    [{ name: 'AI生图', remark: '' }, false],
  ])('%o: %s', (patch, expected) => {
    const item = { id: 'i', type: 'image', remark: 'a prompt', ...patch } as LibraryItem;
    expect(isGeneratedImageWithPrompt(item, tree)).toBe(expected);
  });
});
