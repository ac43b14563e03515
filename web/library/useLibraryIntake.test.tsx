import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { resetPanelsForTests, setPanels } from '../shell/panels';
import { phonePairing, resetPhonePairingForTests } from '../shell/phone/phonePairing';
import { LibraryIntake } from './LibraryIntake';
import { LibraryView } from './LibraryView';
import { MemoryLibrary } from './testing/memoryLibrary';

vi.mock('../shared/webDrop', () => ({
  normalizeImageUrl: (url: string) => url.trim(),
  suggestWebImageName: () => 'web.png',
  extractWebImageDrop: () => null,
  firstImageFile: () => null,
  readFileAsDataUrl: async () => '',
}));

let shell: FakeShell;
let lib: MemoryLibrary;

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function paste(target: Element, text: string, { types = ['text/plain'], items = [] as unknown[] } = {}) {
  const event = new Event('paste', { bubbles: true, cancelable: true });
  const data = { types, getData: (type: string) => (type === 'text/plain' ? text : ''), itemsRead: 0 };
  Object.defineProperty(data, 'items', {
    get: () => {
      data.itemsRead += 1;
      return items;
    },
  });
  Object.defineProperty(event, 'clipboardData', { value: data });
  target.dispatchEvent(event);
  return data;
}

const names = () => [...lib.rows.keys()].map((id) => lib.get(id)?.name);

beforeEach(() => {
  vi.useFakeTimers();
  resetPanelsForTests();
  resetPhonePairingForTests();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  shell.handle('path_kind', 'file');
  shell.handle('cache_local_file_to_dir', ({ path }: { path: string }) => path);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

describe('adding items in the library view', () => {
  it('stores pasted texts, except while the search field has the focus', { timeout: 20_000 }, async () => {
    const { container } = render(<LibraryView />);
    await flush();
    for (let i = 0; i < 30; i += 1) paste(document.body, `note ${i}`);
    await flush(100);
    expect(names().filter((n) => n === '文本片段')).toHaveLength(30);
    const search = container.querySelector<HTMLInputElement>('[data-mobrel-search-input]')!;
    search.focus();
    paste(search, 'typed into search');
    await flush(100);
    expect(lib.rows.size).toBe(30);
  });

  it('builds and writes a pasted text after the page has shown a frame, not in the paste itself', async () => {
    const added = vi.spyOn(LibraryIntake.prototype, 'addPastedText');
    render(<LibraryView />);
    await flush();
    const long = `first line\n${'a pasted line of a long text\n'.repeat(20_000)}`;
    paste(document.body, long);
    expect(added).not.toHaveBeenCalled();
    expect(shell.callsTo('upsert_assets')).toHaveLength(0);
    await flush(100);
    expect(added).toHaveBeenCalledTimes(1);
    expect(names()).toEqual(['文本片段']);
    expect(lib.get([...lib.rows.keys()][0]!)?.content).toBe(long.trim());
  });

  it.each([
    ['text only: the items are never read', ['text/plain'], 0, 'text'],
    ['nothing listed (an owner that names no known type)', [], 0, 'text'],
    ['files listed: an image among them wins over the text', ['Files', 'text/plain'], 1, 'image'],
  ] as const)('a paste with %s', async (_what, types, itemsRead, added) => {
    const images = vi.spyOn(LibraryIntake.prototype, 'addPastedImages');
    const texts = vi.spyOn(LibraryIntake.prototype, 'addPastedText');
    render(<LibraryView />);
    await flush();
    const image = { kind: 'file', type: 'image/png', getAsFile: () => new Blob(['png'], { type: 'image/png' }) };
    const data = paste(document.body, 'pasted words', { types: [...types], items: [image] });
    expect(data.itemsRead).toBe(itemsRead);
    await vi.waitFor(() => expect(added === 'image' ? images : texts).toHaveBeenCalledTimes(1));
    expect(added === 'image' ? texts : images).not.toHaveBeenCalled();
  });

  it('adds the paths of a shell drop and ignores edge drops right after a web image', async () => {
    render(<LibraryView />);
    await flush();
    act(() => shell.fireDragDrop({ type: 'enter', paths: [] }));
    act(() => shell.fireDragDrop({ type: 'drop', paths: ['/in/one.png', '/in/two.pdf'] }));
    await flush(100);
    expect(names().sort()).toEqual(['one.png', 'two.pdf']);
    act(() => shell.fire('edge-web-image-dropped', { url: 'https://img.test/w.png', fallbackUrls: [] }));
    await flush(10);
    act(() => shell.fire('edge-files-dropped', ['/tmp/w.png']));
    await flush(100);
    expect(names()).not.toContain('w.png');
  });

  it('leaves a file drop on the chat composer to the chat', async () => {
    render(<LibraryView />);
    await flush();
    const composer = document.createElement('div');
    composer.setAttribute('data-chat-composer', '');
    document.body.append(composer);
    const original = document.elementFromPoint;
    try {
      document.elementFromPoint = () => composer;
      act(() => shell.fireDragDrop({ type: 'drop', paths: ['/in/chat.png'], position: { x: 5, y: 5 } }));
      await flush(100);
      expect(names()).not.toContain('chat.png');
      document.elementFromPoint = () => document.body;
      act(() => shell.fireDragDrop({ type: 'drop', paths: ['/in/library.png'], position: { x: 5, y: 5 } }));
      await flush(100);
      expect(names()).toContain('library.png');
    } finally {
      document.elementFromPoint = original;
      composer.remove();
    }
  });

  it('saves a quick note with Enter and keeps Shift+Enter as a line break', async () => {
    const { container } = render(<LibraryView />);
    await flush();
    act(() => setPanels({ textInputShown: true }));
    const area = container.querySelector<HTMLTextAreaElement>('[data-quick-note] textarea')!;
    fireEvent.change(area, { target: { value: 'first line' } });
    fireEvent.keyDown(area, { key: 'Enter', shiftKey: true });
    expect(container.querySelector('[data-quick-note]')).toBeTruthy();
    expect(container.textContent).toContain('10 字');
    fireEvent.keyDown(area, { key: 'Enter' });
    await flush(100);
    expect(container.querySelector('[data-quick-note]')).toBeNull();
    expect(names()).toEqual(['Glimra笔记']);
  });

  it('takes browser-extension images dropped on the view, into the folder row they landed on', async () => {
    shell.handle('browser_extension_accept_current_web_drag', true);
    render(<LibraryView />);
    await flush();
    const row = document.createElement('div');
    row.dataset.folderDrop = 'f7';
    document.body.appendChild(row);
    for (let i = 0; i < 3; i += 1) {
      act(() => shell.fire('browser-extension-image-drag-started', { dragId: `d${i}` }));
      const drop = new MouseEvent('drop', { bubbles: true, cancelable: true });
      act(() => void (i === 0 ? row : document.body).dispatchEvent(drop));
      expect(drop.defaultPrevented).toBe(true);
      await flush(10);
      act(() => shell.fire('browser-extension-image-drop-committed', { dragId: `d${i}`, localPath: `/ext/p${i}.png`, imageTitle: `图${i}` }));
      await flush(100);
    }
    const added = [...lib.rows.keys()].map((id) => lib.get(id)!).sort((a, b) => String(a.name).localeCompare(String(b.name)));
    expect(added.map((item) => [item.name, item.path, item.captureSource, item.folderId])).toEqual([
      ['图0', '/ext/p0.png', 'browser-extension', 'f7'],
      ['图1', '/ext/p1.png', 'browser-extension', undefined],
      ['图2', '/ext/p2.png', 'browser-extension', undefined],
    ]);
    expect(shell.emitted.filter((e) => e.target === 'edge').map((e) => e.event)).toEqual(Array(3).fill('browser-extension-image-save-succeeded'));
    row.remove();
  });

  it('files phone items that came before the library could store them, and what an earlier page left', async () => {
    // The native side's keeper: what it answered as received and was not yet said to be filed.
    const kept = new Map<string, Record<string, unknown>>();
    const left = { id: '5b2c1f8e-0000-4000-8000-000000000001', type: 'text', content: 'left by a reload', name: '手机文本', createdAt: 1 };
    kept.set(left.id, left);
    shell.handle('get_pending_mobile_items', () => [...kept.values()]);
    shell.handle('mark_mobile_items_filed', ({ ids }: { ids: string[] }) => {
      for (const id of ids) kept.delete(id);
      return ids.length;
    });
    // A first start: the library's opening takes a while.
    lib.hold('ensure_sqlite_asset_library');
    render(<LibraryView />);
    await flush();
    const early = { id: '5b2c1f8e-0000-4000-8000-000000000002', type: 'text', content: 'sent at once', name: '手机文本', mobileSignature: 'mobile-text:11:e', createdAt: 2 };
    kept.set(early.id, early);
    shell.fire('mobile-data-received', early);
    await flush(100);
    expect(lib.get(early.id)).toBeUndefined();
    lib.release('ensure_sqlite_asset_library');
    await flush(500);
    expect(lib.get(early.id)?.content).toBe('sent at once');
    expect(lib.get(left.id)?.content).toBe('left by a reload');
    expect(kept.size).toBe(0);
  });

  it.each([
    ['whose first page is slow to come', true],
    ['whose first page comes at once', false],
  ] as const)(
    'only clears, at a load %s, a kept phone item the library already stores',
    async (_when, holdFirstPage) => {
      // Stored by the page before a restart, which quit before its "filed" reached the native side;
      // renamed in the library since. The kept copy is the phone's original.
      const id = '5b2c1f8e-0000-4000-8000-000000000003';
      const sent = { id, type: 'video', content: 'clip-0.mp4', name: 'clip-0.mp4', path: '/m/1_clip-0.mp4', createdAt: 3 };
      lib.upsertForTest([{ ...sent, name: '我的视频', content: '我的视频', url: 'asset://m/1_clip-0.mp4', thumbnail: 'data:image/jpeg;base64,AA' } as never]);
      const kept = new Map<string, Record<string, unknown>>([[id, sent]]);
      shell.handle('get_pending_mobile_items', () => [...kept.values()]);
      shell.handle('mark_mobile_items_filed', ({ ids }: { ids: string[] }) => {
        for (const k of ids) kept.delete(k);
        return ids.length;
      });
      shell.handle('get_video_thumb', 'data:image/jpeg;base64,BB');
      if (holdFirstPage) lib.hold('list_assets');
      render(<LibraryView />);
      await flush(500);
      lib.release('list_assets');
      await flush(500);
      expect(kept.size).toBe(0);
      expect(lib.liveIds()).toEqual([id]);
      expect(lib.get(id)?.name).toBe('我的视频');
      expect(lib.get(id)?.thumbnail).toBe('data:image/jpeg;base64,AA');
      expect(shell.callsTo('upsert_assets')).toHaveLength(0);
    },
  );

  it('turns received phone items into assets, one per signature within 2.5 s', async () => {
    render(<LibraryView />);
    await flush();
    const before = lib.rows.size;
    const text = { type: 'text', content: 'from the phone', name: '手机文本', mobileSignature: 'mobile-text:14:abc', isQuickAccess: false };
    shell.fire('mobile-data-received', text);
    await flush(1000);
    shell.fire('mobile-data-received', text);
    await flush(100);
    expect(lib.rows.size - before).toBe(1);
    await flush(2900);
    shell.fire('mobile-data-received', text);  // 3 s after the repeat, which refreshed the time
    await flush(100);
    expect(lib.rows.size - before).toBe(2);
    // Without a signature the fields decide; a payload that is no object counts as empty.
    shell.fire('mobile-data-received', { type: 'text', content: 'plain' });
    shell.fire('mobile-data-received', { type: 'text', content: 'plain' });
    shell.fire('mobile-data-received', 'not an object');
    shell.fire('mobile-data-received', null);
    await flush(100);
    expect(lib.rows.size - before).toBe(5);
    expect(phonePairing().store.get().connected).toBe(true);
  });
});
