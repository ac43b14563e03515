// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  NOTE_SIZES,
  NOTE_THEMES,
  addOpenNoteLabel,
  forgetNote,
  imageAspectOfNote,
  noteDisplaySource,
  noteSizeForAspect,
  noteSizeMode,
  noteSnapshotFromItem,
  noteSourceDiagnostics,
  noteTagIds,
  noteTheme,
  openNoteLabels,
  readFoldersCache,
  readNoteSnapshot,
  readNoteView,
  removeOpenNoteLabel,
  storeNoteView,
  storeOpenNoteLabels,
} from './notes';

const put = (key: string, value: unknown) =>
  localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));

describe('note sizes', () => {
  it.each([
    [1, { width: 339, height: 339 }],
    [4, { width: 460, height: 115 }],
    [0.25, { width: 105, height: 420 }],
    [16 / 9, { width: 453, height: 255 }],
    [100, { width: 460, height: 48 }],
    [0, { width: 339, height: 339 }],
    [-2, { width: 339, height: 339 }],
    [Number.NaN, { width: 339, height: 339 }],
  ])('noteSizeForAspect(%s)', (ratio, size) => {
    expect(noteSizeForAspect(ratio)).toEqual(size);
  });

  it.each([
    [360, 56, 'medium'],
    [360, 96, 'medium'],
    [360, 97, 'large'],
    [Number.NaN, 40, 'large'],
    [360, Number.POSITIVE_INFINITY, 'large'],
  ])('noteSizeMode(%s, %s) = %s', (w, h, mode) => {
    expect(noteSizeMode(w, h)).toBe(mode);
  });

  it('lists the two sizes in order', () => {
    expect(NOTE_SIZES.map((s) => [s.id, s.width, s.height, s.label])).toEqual([
      ['large', 360, 360, '默认'],
      ['medium', 360, 56, '条状'],
    ]);
  });
});

describe('note themes', () => {
  it('has the eight themes in order and falls back to white', () => {
    expect(NOTE_THEMES.map((t) => `${t.id}:${t.label}`)).toEqual([
      'white:白色', 'butter:奶油黄', 'sage:鼠尾草绿', 'mist:雾蓝',
      'blush:淡粉', 'lilac:浅藤紫', 'linen:亚麻', 'charcoal:深灰',
    ]);
    expect(noteTheme('mist').light.body).toBe('#eef7fb');
    expect(noteTheme('charcoal').dark).toEqual({
      body: '#222220', header: '#2c2c2a', border: 'rgba(255, 255, 255, 0.12)', text: '#fff8e8', icon: '#ffe8a8',
    });
    expect(noteTheme('neon').id).toBe('white');
    expect(noteTheme(undefined).id).toBe('white');
  });
});

describe('stored notes', () => {
  it.each([
    ['missing', undefined, undefined],
    ['unparsable', '{oops', undefined],
    ['without a type', { itemId: 'x' }, undefined],
    ['without an item', { type: 'text' }, undefined],
    ['an array', [1], undefined],
  ])('readNoteSnapshot of a %s snapshot', (_case, value, expected) => {
    if (value !== undefined) put('mobrel_floating_note_note_2', value);
    expect(readNoteSnapshot('note_2')).toEqual(expected);
  });

  it('reads note_1 by default', () => {
    put('mobrel_floating_note_note_1', { itemId: 'x', type: 'text' });
    expect(readNoteSnapshot()).toMatchObject({ itemId: 'x' });
  });

  it('keeps only the eight valid labels in the open list', () => {
    put('mobrel_open_floating_notes', ['note_1', 'note_9', 'main', 3, 'note_8']);
    expect(openNoteLabels()).toEqual(['note_1', 'note_8']);
    put('mobrel_open_floating_notes', '{"a":1}');
    expect(openNoteLabels()).toEqual([]);
    put('mobrel_open_floating_notes', 'nope');
    expect(openNoteLabels()).toEqual([]);
  });

  it('stores distinct valid labels and adds and removes through the same rule', () => {
    expect(storeOpenNoteLabels(['note_2', 'note_2', 'note_x', 'note_3'])).toEqual(['note_2', 'note_3']);
    expect(addOpenNoteLabel('note_2')).toEqual(['note_2', 'note_3']);
    expect(addOpenNoteLabel('note_5')).toEqual(['note_2', 'note_3', 'note_5']);
    expect(removeOpenNoteLabel('note_3')).toEqual(['note_2', 'note_5']);
    expect(JSON.parse(localStorage.getItem('mobrel_open_floating_notes')!)).toEqual(['note_2', 'note_5']);
  });

  it('forgetNote keeps the view settings while another open note shows the same item', () => {
    put('mobrel_open_floating_notes', ['note_1', 'note_2']);
    put('mobrel_floating_note_note_1', { itemId: 'img', type: 'image' });
    put('mobrel_floating_note_note_2', { itemId: 'img', type: 'image' });
    put('mobrel_floating_note_view_img', { zoom: 2 });
    expect(forgetNote('note_1')).toMatchObject({ itemId: 'img' });
    expect(localStorage.getItem('mobrel_floating_note_note_1')).toBeNull();
    expect(localStorage.getItem('mobrel_floating_note_view_img')).not.toBeNull();
    forgetNote('note_2');
    expect(localStorage.getItem('mobrel_floating_note_view_img')).toBeNull();
    expect(openNoteLabels()).toEqual([]);
  });

  it('forgetNote of an empty window only updates the open list', () => {
    put('mobrel_open_floating_notes', ['note_4']);
    expect(forgetNote('note_4')).toBeUndefined();
    expect(openNoteLabels()).toEqual([]);
  });

  it('clamps view settings and leaves out what is not a number', () => {
    put('mobrel_floating_note_view_a', { zoom: 9, width: 10, height: '300', mediumWidth: 200 });
    expect(readNoteView('a')).toEqual({ zoom: 3, width: 48, mediumWidth: 200 });
    put('mobrel_floating_note_view_a', { zoom: 0.1 });
    expect(readNoteView('a')).toEqual({ zoom: 0.45 });
    put('mobrel_floating_note_view_a', 'null');
    expect(readNoteView('a')).toEqual({});
    expect(readNoteView('never')).toEqual({});
  });

  it('storeNoteView merges over what is stored', () => {
    put('mobrel_floating_note_view_a', { zoom: 1.5, width: 300 });
    expect(storeNoteView('a', { width: 500, height: 200 })).toEqual({ zoom: 1.5, width: 500, height: 200 });
    expect(readNoteView('a')).toEqual({ zoom: 1.5, width: 500, height: 200 });
  });

  it('readFoldersCache keeps entries with text id and name', () => {
    put('mobrel_folders_cache', [{ id: 'a', name: 'A' }, { id: 1, name: 'B' }, { id: 'c' }, null]);
    expect(readFoldersCache()).toEqual([{ id: 'a', name: 'A' }]);
    put('mobrel_folders_cache', 'broken{');
    expect(readFoldersCache()).toEqual([]);
  });
});

describe('noteSnapshotFromItem', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 4, 1, 9, 0, 0));
  });
  afterEach(() => vi.useRealTimers());

  it('makes an image note of a file whose name is not UTF-8 that points at that file', () => {
    const snapshot = noteSnapshotFromItem({ id: 'i2', type: 'image', name: 'caf\uFFFD.png', path: 'file:///home/u/caf%E9.png' });
    expect(snapshot.path).toBe('file:///home/u/caf%E9.png');
  });

  it('makes an image note from the local file and keeps only web addresses', () => {
    put('mobrel_floating_note_view_i1', { zoom: 1.2 });
    const snapshot = noteSnapshotFromItem({
      id: 'i1',
      type: 'image',
      name: '猫',
      path: 'asset://localhost/%2Fcache%2Fcat.png',
      url: 'blob:asset://localhost/9',
      thumbnail: 'https://example.com/cat-small.png',
      folderId: 'f1',
    });
    expect(snapshot).toEqual({
      id: 'note_i1',
      itemId: 'i1',
      type: 'image',
      name: '猫',
      content: undefined,
      path: '/cache/cat.png',
      url: undefined,
      thumbnail: 'https://example.com/cat-small.png',
      folderId: 'f1',
      tagIds: ['f1'],
      zoom: 1.2,
      createdAt: Date.now(),
      updatedAt: Date.now(),
    });
  });

  it('falls back to the url or thumbnail when the path is not local', () => {
    expect(
      noteSnapshotFromItem({ id: 'i', type: 'image', path: 'https://x/y.png', url: 'file:///a/b.png' }),
    ).toMatchObject({ path: '/a/b.png', url: undefined });
    expect(noteSnapshotFromItem({ id: 'i', type: 'image', thumbnail: '/t.png' })).toMatchObject({
      path: '/t.png',
      thumbnail: undefined,
    });
  });

  it.each([
    [{ remark: '备注', name: '名', content: '内容' }, '备注'],
    [{ remark: '', name: '名', content: '内容' }, '名'],
    [{ content: '内容' }, '内容'],
  ])('names a text note by remark, name or content: %o', (fields, name) => {
    expect(noteSnapshotFromItem({ id: 't', type: 'text', ...fields }).name).toBe(name);
  });

  it('keeps other types as they are and names them by name', () => {
    expect(
      noteSnapshotFromItem({ id: 'v', type: 'video', name: 'clip', remark: 'r', path: 'blob:x', url: '/v.mp4' }),
    ).toMatchObject({ name: 'clip', path: 'blob:x', url: '/v.mp4', tagIds: [] });
  });
});

describe('note sources', () => {
  it('shows the first of path, url and thumbnail', () => {
    expect(noteDisplaySource({ path: '/a.png', url: 'https://x/b.png' })).toBe('asset://localhost/%2Fa.png');
    expect(noteDisplaySource({ url: 'https://x/b.png' })).toBe('https://x/b.png');
    expect(noteDisplaySource({})).toBe('');
  });

  it('reports where a note image comes from', () => {
    expect(
      noteSourceDiagnostics(
        { id: 'note_1x', itemId: '1x', path: '/stored.png', url: 'https://x/u.png' },
        { id: '1x', originalUrl: 'https://src/o.png', path: '/item.png' },
      ),
    ).toEqual({
      noteId: 'note_1x',
      assetId: '1x',
      originalSource: 'https://src/o.png',
      storedSource: '/stored.png',
      storedPath: '/stored.png',
      storedUrl: 'https://x/u.png',
      resolvedSource: 'asset://localhost/%2Fitem.png',
    });
  });

  it.each([
    [{ tagIds: ['t1', '', 't2'], folderId: 'f' }, ['t1', 't2']],
    [{ tagIds: [], folderId: 'f' }, ['f']],
    [{ tagIds: null, folderId: '' }, []],
  ])('noteTagIds %o', ({ tagIds, folderId }, expected) => {
    expect(noteTagIds(folderId, tagIds)).toEqual(expected);
  });
});

describe('imageAspectOfNote', () => {
  class FakeImage {
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    naturalWidth = 0;
    naturalHeight = 0;
    set src(value: string) {
      queueMicrotask(() => {
        if (value.includes('broken')) return this.onerror?.();
        [this.naturalWidth, this.naturalHeight] = [1600, 900];
        this.onload?.();
      });
    }
  }
  beforeEach(() => vi.stubGlobal('Image', FakeImage));
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [{ type: 'image', path: '/a.png' }, 1600 / 900],
    [{ type: 'image', path: '/broken.png' }, 1],
    [{ type: 'image' }, 1],
    [{ type: 'text', path: '/a.png' }, 1],
    [null, 1],
  ])('%o resolves to %s', async (snapshot, aspect) => {
    await expect(imageAspectOfNote(snapshot)).resolves.toBeCloseTo(aspect);
  });
});
