// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NOTE_WINDOW_LABELS, noteSnapshotKey, openNoteLabels, readNoteSnapshot, storeOpenNoteLabels } from '../../shared/notes';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import type { LibraryItem } from '../../library/types';
import { itemWithNoteContent, itemWithNoteName, NotesManager, type NotesLibrary } from './notesManager';

class FakeLibrary implements NotesLibrary {
  items: LibraryItem[] = [];
  undo: string[] = [];
  folder: string | null = null;
  notesShown = 0;
  findItem = (id: string) => this.items.find((i) => i.id === id);
  putFirst = (item: LibraryItem) => void this.items.unshift(item);
  removeItem = (id: string) => void (this.items = this.items.filter((i) => i.id !== id));
  updateItem = (id: string, update: (item: LibraryItem) => LibraryItem) =>
    void (this.items = this.items.map((i) => (i.id === id ? update(i) : i)));
  recordUndo = (label: string) => void this.undo.push(label);
  currentFolderId = () => this.folder;
  showNotesList = () => void (this.notesShown += 1);
}

let shell: FakeShell;
let library: FakeLibrary;
let toasts: string[];
let clock: number;
let manager: NotesManager;

const text = (id: string, content = id): LibraryItem => ({ id, type: 'text', content, remark: `remark ${id}` });
const put = (label: string, itemId: string, extra: Record<string, unknown> = {}) =>
  localStorage.setItem(noteSnapshotKey(label), JSON.stringify({ id: `${label}_${itemId}`, itemId, type: 'text', content: itemId, ...extra }));

beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
  shell.handle('show_note_window', null).handle('hide_note_window', null);
  library = new FakeLibrary();
  toasts = [];
  clock = 1_000_000;
  manager = new NotesManager({
    library: () => library,
    toast: (m) => toasts.push(m),
    now: () => clock,
    measureAspect: async () => 2,
    setTimer: (fn) => fn(),
  });
});

afterEach(() => shell.uninstall());

describe('opening notes', () => {
  it('takes the first free label: note_3 after note_1, note_2 and note_4', async () => {
    for (const [label, id] of [['note_1', 'a'], ['note_2', 'b'], ['note_4', 'c']] as const) put(label, id);
    storeOpenNoteLabels(['note_1', 'note_2', 'note_4']);
    const opened = await manager.openFloatingNote(text('d'));
    expect(opened?.label).toBe('note_3');
    expect(openNoteLabels()).toEqual(['note_1', 'note_2', 'note_4', 'note_3']);
    expect(shell.callsTo('show_note_window')[0]!.args).toEqual({ label: 'note_3', width: 360, height: 360 });
    expect(readNoteSnapshot('note_3')).toMatchObject({ itemId: 'd', id: `note_3_d_${clock}`, topmost: false, zoom: 1 });
    const updates = shell.emitted.filter((e) => e.event === 'floating-note-updated');
    expect(updates.map((e) => e.target)).toEqual(['note_3', 'note_3']);
    expect(toasts).toEqual(['已打开桌面便签']);
  });

  it('allows eight notes; the ninth shows the limit and changes nothing', async () => {
    for (let i = 0; i < 8; i++) {
      clock += 2000;
      expect((await manager.openFloatingNote(text(`item${i}`)))?.label).toBe(NOTE_WINDOW_LABELS[i]);
    }
    clock += 2000;
    const before = JSON.stringify(localStorage);
    expect(await manager.openFloatingNote(text('ninth'))).toBeNull();
    expect(toasts.at(-1)).toBe('最多同时保存 8 个桌面便签，请先在Mobrel侧栏删除一个');
    expect(JSON.stringify(localStorage)).toBe(before);
  });

  it('shows the existing note of an item instead of a second one', async () => {
    await manager.openFloatingNote(text('a'));
    clock += 2000;
    const again = await manager.openFloatingNote(text('a'));
    expect(again?.label).toBe('note_1');
    expect(openNoteLabels()).toEqual(['note_1']);
    expect(shell.callsTo('show_note_window')).toHaveLength(2);
  });

  it('ignores a second open of the same item within 1600 ms', async () => {
    const noRelease = new NotesManager({ library: () => library, toast: () => undefined, now: () => clock, setTimer: () => undefined });
    await noRelease.openFloatingNote(text('a'));
    storeOpenNoteLabels([]);
    clock += 1000;
    expect(await noRelease.openFloatingNote(text('a'))).toBeNull();
    clock += 700;
    expect((await noRelease.openFloatingNote(text('a')))?.label).toBe('note_1');
  });

  it('sizes image notes from the picture, others by their defaults, and honours a requested size', async () => {
    const image = await manager.openFloatingNote({ id: 'img', type: 'image', path: '/p/a.png' });
    expect(image?.snapshot).toMatchObject({ width: 460, height: 230, zoom: 1, path: '/p/a.png' });
    clock += 2000;
    const file = await manager.openFloatingNote({ id: 'f', type: 'file', path: '/p/a.zip' });
    expect(file?.snapshot).toMatchObject({ width: 360, height: 340 });
    clock += 2000;
    const snip = await manager.openFloatingNote({ id: 'snip_1', type: 'image', path: '/p/s.png' }, { x: 10.4, y: 20, width: 300, height: 200, topmost: true, silent: true });
    expect(snip?.snapshot).toMatchObject({ width: 300, height: 200, topmost: true });
    expect(shell.callsTo('show_note_window').at(-1)!.args).toEqual({ label: 'note_3', width: 300, height: 200, x: 10.4, y: 20, topmost: true });
    expect(toasts.filter((t) => t === '已打开桌面便签')).toHaveLength(2);
  });

  it('undoes its own storage changes when the window cannot be shown', async () => {
    shell.reject('show_note_window', 'no window');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await manager.openFloatingNote(text('a'))).toBeNull();
    expect(openNoteLabels()).toEqual([]);
    expect(readNoteSnapshot('note_1')).toBeUndefined();
    expect(shell.callsTo('hide_note_window')[0]!.args).toEqual({ label: 'note_1' });
    expect(toasts).toEqual(['打开桌面便签失败']);
  });
});

describe('blank notes, deleting and start-up', () => {
  it('creates a text item in the current folder, shows the notes list and opens it', async () => {
    library.folder = 'f1';
    const opened = await manager.createBlankNote();
    const item = library.items[0]!;
    expect(item).toMatchObject({ type: 'text', content: '', name: '新便签', remark: '新便签', remarks: ['新便签'], folderId: 'f1' });
    expect(item.id).toMatch(/^blank_note_/);
    expect(opened?.snapshot.itemId).toBe(item.id);
    expect(library.undo).toEqual(['新增便签']);
    expect(library.notesShown).toBe(1);
    expect(await manager.createBlankNote()).toBeNull();
  });

  it('removes the blank item again when the note cannot open', async () => {
    for (let i = 0; i < 8; i++) {
      put(NOTE_WINDOW_LABELS[i]!, `x${i}`);
    }
    storeOpenNoteLabels([...NOTE_WINDOW_LABELS]);
    expect(await manager.createBlankNote()).toBeNull();
    expect(library.items).toEqual([]);
  });

  it('drops duplicate and unreadable notes at start-up, in order', () => {
    put('note_1', 'a');
    put('note_2', 'b');
    put('note_3', 'a');
    localStorage.setItem(noteSnapshotKey('note_5'), '{broken');
    storeOpenNoteLabels(['note_1', 'note_2', 'note_3', 'note_5']);
    manager.startupCheck();
    expect(openNoteLabels()).toEqual(['note_1', 'note_2']);
    expect(readNoteSnapshot('note_3')).toBeUndefined();
    expect(shell.callsTo('hide_note_window').map((c) => c.args.label)).toEqual(['note_3']);
  });

  it('deletes one note or all of them with their undo steps', () => {
    put('note_1', 'a');
    put('note_2', 'b');
    storeOpenNoteLabels(['note_1', 'note_2']);
    manager.deleteFloatingNote('note_1');
    expect(openNoteLabels()).toEqual(['note_2']);
    manager.deleteAllFloatingNotes();
    manager.deleteAllFloatingNotes();
    expect(library.undo).toEqual(['删除便签', '删除全部便签']);
    expect(toasts).toEqual(['已删除便签', '已删除全部便签', '当前没有保存的便签']);
  });
});

describe('edits between notes and the library', () => {
  beforeEach(() => {
    library.items = [text('a', 'old'), { id: 'img', type: 'image', path: '/x.png' }];
    put('note_1', 'a', { content: 'old' });
    put('note_2', 'a', { content: 'old' });
    put('note_3', 'a', { content: 'old', noteMode: 'schedule', scheduleItems: [] });
    storeOpenNoteLabels(['note_1', 'note_2', 'note_3']);
  });

  it('applies a note edit to the item and the other notes, never back to its sender', () => {
    manager.handleTextMessage({ itemId: 'a', content: 'new text\nsecond', sourceLabel: 'note_1', updatedAt: 5 });
    expect(library.findItem('a')!.content).toBe('new text\nsecond');
    expect(library.undo).toEqual(['修改便签内容']);
    const sent = shell.emitted.filter((e) => e.event === 'floating-note-source-updated');
    expect(sent.map((e) => e.target)).toEqual(['note_2', 'note_3']);
    expect(sent[1]!.payload).toMatchObject({ itemId: 'a', content: 'new text\nsecond' });
    expect((sent[1]!.payload as { scheduleItems: unknown[] }).scheduleItems).toHaveLength(2);
    expect(readNoteSnapshot('note_2')!.content).toBe('new text\nsecond');
  });

  it('drops a repeat of the same message within 4000 ms and merges undo steps within 900 ms', () => {
    const message = { itemId: 'a', content: 'x', sourceLabel: 'note_1', updatedAt: 7 };
    manager.handleTextMessage(message);
    manager.handleTextMessage(message);
    clock += 500;
    manager.handleTextMessage({ ...message, updatedAt: 8 });
    expect(library.undo).toEqual(['修改便签内容']);
    expect(shell.emitted.filter((e) => e.event === 'floating-note-source-updated')).toHaveLength(4);
    clock += 4000;
    manager.handleTextMessage(message);
    expect(library.undo).toHaveLength(2);
  });

  it.each([
    ['https://example.com/page', { content: 'https://example.com/page', name: '网址链接', isUrl: true, url: 'https://example.com/page' }],
    ['plain words', { content: 'plain words', isUrl: false }],
  ])('content %s', (content, expected) => {
    manager.handleTextMessage({ itemId: 'a', content, sourceLabel: 'note_1', updatedAt: 1 });
    expect(library.findItem('a')).toMatchObject(expected);
  });

  it('turns a link back into a text fragment', () => {
    const link = itemWithNoteContent(text('a'), ' https://a.example/x ');
    expect(link).toMatchObject({ content: 'https://a.example/x', path: 'https://a.example/x', name: '网址链接' });
    const plain = itemWithNoteContent(link, 'words');
    expect(plain).toMatchObject({ name: '文本片段', isUrl: false });
    expect(plain.url).toBeUndefined();
    expect(plain.path).toBeUndefined();
  });

  it('a title becomes the first remark and the others stay', () => {
    expect(itemWithNoteName({ id: 'a', type: 'text', remarks: ['one', 'two'] }, 'new')).toMatchObject({ remark: 'new\ntwo', remarks: ['new', 'two'] });
    manager.handleTitleMessage({ itemId: 'a', name: ' Title ', sourceLabel: 'note_2', updatedAt: 3 });
    expect(library.findItem('a')).toMatchObject({ remarks: ['Title'] });
    expect(library.undo).toEqual(['修改便签标题']);
    const sent = shell.emitted.filter((e) => e.event === 'floating-note-source-updated');
    expect(sent.map((e) => e.target)).toEqual(['note_1', 'note_3']);
  });

  it('passes the main window text edits to every note of the item', () => {
    manager.textEdited('a', '  card text  ');
    const sent = shell.emitted.filter((e) => e.event === 'floating-note-source-updated');
    expect(sent.map((e) => e.target)).toEqual(['note_1', 'note_2', 'note_3']);
    expect(sent[0]!.payload).toMatchObject({ content: 'card text' });
    manager.remarkEdited('a', 'first\nsecond', []);
    expect(shell.emitted.at(-1)!.payload).toMatchObject({ name: 'first' });
  });
});

describe('screenshot notes deleted in their window', () => {
  beforeEach(() => {
    library.items = [{ id: 'snip_1', type: 'image' }, { id: 'other', type: 'image' }, { id: 'snip_2', type: 'image' }];
    put('note_1', 'snip_1', { type: 'image' });
    put('note_2', 'other', { type: 'image' });
    storeOpenNoteLabels(['note_1', 'note_2']);
    manager.refresh();
  });

  it('removes the screenshot item that the note of that label showed', () => {
    // The page has already forgotten its note when the message arrives.
    localStorage.removeItem(noteSnapshotKey('note_1'));
    storeOpenNoteLabels(['note_2']);
    manager.handleDestroyMessage({ itemId: 'snip_1', label: 'note_1', updatedAt: 1 });
    manager.handleDestroyMessage({ itemId: 'snip_1', label: 'note_1', updatedAt: 1 });
    expect(library.items.map((i) => i.id)).toEqual(['other', 'snip_2']);
    expect(library.undo).toEqual(['删除便签卡片']);
  });

  it.each([
    ['an item that is no screenshot', { itemId: 'other', label: 'note_2' }],
    ['a screenshot the label does not show', { itemId: 'snip_2', label: 'note_1' }],
    ['a label that never showed it', { itemId: 'snip_1', label: 'note_5' }],
  ])('leaves %s alone', (_what, message) => {
    manager.handleDestroyMessage({ ...message, updatedAt: 2 });
    expect(library.items).toHaveLength(3);
    expect(library.undo).toEqual([]);
  });
});
