import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { FolderRecord } from '../shared/folders';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { resetPanelsForTests } from '../shell/panels';
import { FolderRail } from './FolderRail';
import { folderTexts } from './folderStrings';
import { LibraryModel } from './LibraryModel';
import { LibraryView } from './LibraryView';
import { closeImagePreview, previewStore } from './MediaPreview';
import { MemoryLibrary } from './testing/memoryLibrary';

let shell: FakeShell;
let lib: MemoryLibrary;
let model: LibraryModel;

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const folder = (id: string, name: string, parentId?: string): FolderRecord =>
  parentId ? { id, name, color: '#10b981', parentId } : { id, name, color: '#10b981' };

async function mount(setup: (lib: MemoryLibrary) => void = () => undefined) {
  setup(lib);
  model = new LibraryModel();
  const view = render(
    <div>
      <FolderRail />
      <LibraryView model={model} />
    </div>,
  );
  await act(async () => {
    await model.start();
  });
  await flush(10);
  return view;
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-folder-row="${id}"]`)!;
const rowIds = () => [...document.querySelectorAll<HTMLElement>('[data-folder-row]')].map((e) => e.dataset.folderRow);
const countOf = (id: string) => row(id).querySelector('[data-folder-count]')!.textContent;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetPanelsForTests();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  model?.dispose();
  shell.uninstall();
  vi.useRealTimers();
});

describe('FolderRail', () => {
  it('creates folders through the dialog and lists them with their counts', async () => {
    await mount((l) => {
      l.legacyFolders = [folder('a', 'Alpha'), folder('a1', 'Inner', 'a')];
      l.seed(5, (i) => (i < 2 ? { folderId: 'a1' } : i === 2 ? { folderId: 'a' } : {}));
    });
    expect(rowIds()).toEqual(['a', 'a1']);
    expect(countOf('a')).toBe('3');
    expect(countOf('a1')).toBe('2');
    expect(document.querySelector('[data-folder-home] [data-folder-count]')!.textContent).toBe('2');

    fireEvent.click(document.querySelector('[data-folder-new]')!);
    const input = screen.getByPlaceholderText(folderTexts.createPlaceholder);
    expect(screen.getByText(folderTexts.createButton).closest('button')!.disabled).toBe(true);
    fireEvent.change(input, { target: { value: '  Photos ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await flush();
    expect(document.querySelector('[data-folder-create-dialog]')).toBeNull();
    expect([...document.querySelectorAll('[data-folder-row] .folder-rail__name')].map((e) => e.textContent)).toEqual([
      'Photos',
      'Alpha',
      'Inner',
    ]);
    expect(getToastState().message).toBe(folderTexts.folderCreated);

    // Collapsing hides the children and is remembered.
    fireEvent.click(row('a').querySelector('[data-folder-toggle]')!);
    expect(rowIds()).not.toContain('a1');
    expect(localStorage.getItem('mobrel_collapsed_folder_ids')).toBe('["a"]');
  });

  it('opens on a click, toggles with Control, selects runs with Shift', async () => {
    await mount((l) => {
      l.legacyFolders = [folder('a', 'A'), folder('b', 'B'), folder('c', 'C'), folder('d', 'D')];
    });
    fireEvent.click(row('b'));
    expect(model.getState().activeFolder).toBe('b');
    fireEvent.click(row('d'), { shiftKey: true });
    const selected = () => rowIds().filter((id) => row(id!).dataset.selected === 'true');
    expect(selected()).toEqual(['b', 'c', 'd']);
    expect(model.getState().activeFolder).toBe('b');
    fireEvent.click(row('c'), { ctrlKey: true });
    expect(selected()).toEqual(['b', 'd']);

    // The context menu acts on the selection it was opened in.
    fireEvent.contextMenu(row('d'), { clientX: 40, clientY: 50 });
    expect(screen.getByText('删除 2 个文件夹')).toBeTruthy();
    expect(screen.getByText(folderTexts.menuRename).closest('button')!.disabled).toBe(true);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('[data-folder-menu]')).toBeNull();
    fireEvent.contextMenu(row('a'), { clientX: 40, clientY: 50 });
    expect(selected()).toEqual(['a']);
    fireEvent.click(screen.getByText(folderTexts.menuDelete));
    await flush();
    expect(rowIds()).toEqual(['b', 'c', 'd']);
  });

  it('starts a folder drag only after 6 pixels and refuses a drop into a descendant', async () => {
    await mount((l) => {
      l.legacyFolders = [folder('a', 'A'), folder('a1', 'A1', 'a'), folder('b', 'B')];
    });
    let under: Element = row('b');
    const original = document.elementFromPoint;
    document.elementFromPoint = () => under;
    try {
      const rail = document.querySelector<HTMLElement>('[data-mobrel-sidebar]')!;
      fireEvent.pointerDown(row('a'), { button: 0, pointerId: 1, clientX: 10, clientY: 10 });
      fireEvent.pointerMove(window, { pointerId: 1, clientX: 15, clientY: 10 });
      expect(rail.dataset.folderDragging).toBe('false');
      fireEvent.pointerMove(window, { pointerId: 1, clientX: 16, clientY: 10 });
      expect(rail.dataset.folderDragging).toBe('true');
      under = row('a1');
      fireEvent.pointerMove(window, { pointerId: 1, clientX: 16, clientY: 40 });
      expect(row('a1').dataset.dropTarget).toBe('invalid');
      fireEvent.pointerUp(window, { pointerId: 1, clientX: 16, clientY: 40 });
      fireEvent.click(row('a1'));
      expect(getToastState().message).toBe(folderTexts.invalidMove);
      expect(model.getState().activeFolder).toBe('all'); // the click that ended the drag opened nothing

      under = row('b');
      fireEvent.pointerDown(row('a'), { button: 0, pointerId: 2, clientX: 10, clientY: 10 });
      fireEvent.pointerMove(window, { pointerId: 2, clientX: 10, clientY: 30 });
      expect(row('b').dataset.dropTarget).toBe('valid');
      fireEvent.pointerUp(window, { pointerId: 2, clientX: 10, clientY: 30 });
      await flush();
      expect(model.getState().folders.find((f) => f.id === 'a')!.parentId).toBe('b');
      expect(shell.callsTo('move_folders')).toHaveLength(1);
      expect(getToastState().message).toBe('已移动 1 个文件夹');
    } finally {
      document.elementFromPoint = original;
    }
  });

  it('renames on a double-click and cancels with Escape', async () => {
    await mount((l) => {
      l.legacyFolders = [folder('a', 'Alpha')];
    });
    fireEvent.doubleClick(row('a').querySelector('.folder-rail__name')!);
    const input = row('a').querySelector<HTMLInputElement>('[data-folder-rename]')!;
    fireEvent.change(input, { target: { value: 'Other' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(row('a').textContent).toContain('Alpha');
    fireEvent.doubleClick(row('a').querySelector('.folder-rail__name')!);
    const again = row('a').querySelector<HTMLInputElement>('[data-folder-rename]')!;
    fireEvent.change(again, { target: { value: 'Renamed' } });
    fireEvent.keyDown(again, { key: 'Enter' });
    expect(row('a').textContent).toContain('Renamed');
    expect(getToastState().message).toBe(folderTexts.folderRenamed);
  });

  it('opens quick-access entries and takes them out again', async () => {
    shell.handle('open_file', null);
    await mount((l) => {
      l.seed(2, (i) =>
        i === 0
          ? { type: 'image', name: 'pic.png', url: 'https://x/pic.png', isQuickAccess: true }
          : { type: 'file', name: 'Deck.pptx', path: '/docs/Deck.pptx', isQuickAccess: true },
      );
    });
    const entry = (id: string) => document.querySelector<HTMLElement>(`[data-quick-entry="${id}"]`)!;
    expect(entry('item-1').title).toBe('PPTX：Deck.pptx');
    fireEvent.click(entry('item-1'));
    await flush();
    expect(shell.callsTo('open_file').map((c) => c.args)).toEqual([{ path: '/docs/Deck.pptx' }]);
    fireEvent.click(entry('item-0'));
    expect(previewStore.get().image?.full).toBe('https://x/pic.png');
    closeImagePreview();
    fireEvent.click(entry('computer'));
    await flush();
    expect(shell.callsTo('open_file').at(-1)!.args).toEqual({ path: 'SYSTEM_COMPUTER' });

    fireEvent.click(entry('item-1').querySelector('button')!);
    await flush(10);
    expect(entry('item-1')).toBeNull();
    expect(lib.get('item-1')!.isQuickAccess).toBe(false);
    expect(model.undoStack.size).toBe(1);
  });
});
