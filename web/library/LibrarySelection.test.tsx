import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { getPanels, resetPanelsForTests } from '../shell/panels';
import { resetSelectionForTests, selectionStore } from './librarySelection';
import { LibraryView } from './LibraryView';
import { closeImagePreview, closeVideoPlayer, previewStore } from './MediaPreview';
import { selectionTexts } from './selectionStrings';
import { MemoryLibrary } from './testing/memoryLibrary';

let shell: FakeShell;
let lib: MemoryLibrary;

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount() {
  const view = render(<LibraryView />);
  await flush(10);
  return view;
}

const card = (id: string) => document.querySelector<HTMLElement>(`[data-library-card="${id}"]`)!;
const selected = () => selectionStore.get().selected;
const deleteButton = (n: number) => {
  const button = document.querySelector<HTMLElement>('[data-select-delete]')!;
  expect(button.textContent).toBe(selectionTexts.deleteButton(n));
  return button;
};

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetPanelsForTests();
  resetSelectionForTests();
  closeImagePreview();
  closeVideoPlayer();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

describe('select mode', () => {
  it('starts with Shift, selects Shift ranges from the anchor and ends with 取消', async () => {
    lib.seed(8, (i) => ({ type: 'text', content: `t${i}` }));
    await mount();
    fireEvent.keyDown(window, { key: 'Shift' });
    expect(selectionStore.get().selectMode).toBe(true);
    expect(getPanels().multiSelect).toBe(true);
    fireEvent.click(card('item-2'));
    fireEvent.click(card('item-6'), { shiftKey: true });
    expect(selected()).toEqual(['item-2', 'item-3', 'item-4', 'item-5', 'item-6']);
    expect(card('item-4').dataset.selected).toBe('true');
    deleteButton(5);
    fireEvent.click(screen.getByText(selectionTexts.cancel));
    expect(selectionStore.get()).toEqual({ selectMode: false, selected: [], anchor: null });

    // A Shift press on a card outside the mode starts it with that card.
    fireEvent.click(card('item-1'), { shiftKey: true });
    expect(selectionStore.get()).toEqual({ selectMode: true, selected: ['item-1'], anchor: 'item-1' });
    fireEvent.click(screen.getByText(selectionTexts.selectAll));
    expect(selected()).toHaveLength(8);
  });

  it('refuses to delete a selection of starred cards and deletes the others with one undo step', async () => {
    lib.seed(3, (i) => ({ type: 'text', content: `t${i}`, isQuickAccess: i === 0 }));
    await mount();
    fireEvent.click(screen.getByText(selectionTexts.multiSelect));
    fireEvent.click(card('item-0'));
    fireEvent.click(deleteButton(1));
    expect(getToastState().message).toBe(selectionTexts.starProtected);
    expect(document.querySelector('[data-confirm-dialog]')).toBeNull();

    fireEvent.click(card('item-1'));
    fireEvent.click(card('item-2'));
    fireEvent.click(deleteButton(3));
    expect(screen.getByText('确定从Mobrel删除 2 个卡片吗？')).toBeTruthy();
    fireEvent.click(screen.getByText(selectionTexts.confirm));
    await flush(10);
    expect(lib.liveIds()).toEqual(['item-0']);
    expect(getToastState().message).toBe('已从Mobrel删除 2 个卡片');
    expect(selectionStore.get().selectMode).toBe(false);
    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    await flush(10);
    expect(lib.liveIds().sort()).toEqual(['item-0', 'item-1', 'item-2']);
  });

  it('lists the exact local files before deleting them through delete_local_file', async () => {
    lib.seed(2, (i) => ({ type: 'image', name: `p${i}.png`, path: `/pics/p${i}.png`, sourcePath: i === 0 ? '/orig/p0.png' : undefined }));
    const deleted: string[] = [];
    shell.handle('delete_local_file', (args: Record<string, unknown>) => {
      const path = args.path as string;
      if (path === '/orig/p0.png') throw '删除本地文件失败：Permission denied';
      deleted.push(path);
      return path !== '/pics/p1.png';
    });
    await mount();
    fireEvent.keyDown(window, { key: 'Shift' });
    fireEvent.click(card('item-0'));
    fireEvent.click(card('item-1'), { shiftKey: true });
    fireEvent.click(deleteButton(2));
    expect(screen.getByText('要删除 2 个卡片吗？其中 2 张图片可同时删除 3 个本地文件。')).toBeTruthy();
    const listed = [...document.querySelectorAll('[data-confirm-paths] li')].map((e) => e.textContent);
    expect(listed).toEqual(['/pics/p0.png', '/orig/p0.png', '/pics/p1.png']);
    expect(shell.callsTo('delete_local_file')).toHaveLength(0);
    fireEvent.click(screen.getByText(selectionTexts.alsoLocal));
    await flush(10);
    expect(deleted).toEqual(['/pics/p0.png', '/pics/p1.png']);
    expect(lib.liveIds()).toEqual([]);
    expect(getToastState().message).toBe('Mobrel卡片已删除，本地文件 1 个删除失败');
  });

  it('exports the selection into the chosen folder with the file-name rules', async () => {
    lib.seed(3, (i) => (i === 2 ? { type: 'text', name: '报告', content: 'x' } : { type: 'image', name: 'a.png', path: `/pics/${i}.png` }));
    shell.handle('plugin:dialog|open', '/home/u/out/');
    shell.handle('save_item_source_as', null);
    await mount();
    fireEvent.click(screen.getByText(selectionTexts.multiSelect));
    fireEvent.click(screen.getByText(selectionTexts.selectAll));
    fireEvent.click(screen.getByText(selectionTexts.exportButton.trim()));
    await flush(10);
    expect(shell.callsTo('plugin:dialog|open')[0]!.args).toEqual({ options: { directory: true, multiple: false, title: '选择导出文件夹' } });
    expect(shell.callsTo('save_item_source_as').map((c) => [c.args.dest, c.args.feature])).toEqual([
      ['/home/u/out/a.png', 'batch_render'],
      ['/home/u/out/a_2.png', 'batch_render'],
      ['/home/u/out/报告.txt', 'batch_render'],
    ]);
    expect(getToastState().message).toBe('已导出 3 个文件');
    expect(selectionStore.get().selectMode).toBe(false);
  });
});

describe('image preview', () => {
  it('opens with the shown images as gallery, wraps around, zooms by the wheel and closes on Escape', async () => {
    lib.seed(3, (i) => ({ type: 'image', name: `p${i}.png`, url: `https://x/${i}.png`, width: 10, height: 10 }));
    await mount();
    const image = card('item-2').querySelector('img')!;
    fireEvent.click(image);
    const preview = () => document.querySelector<HTMLElement>('[data-image-preview]');
    expect(preview()).toBeTruthy();
    expect(getPanels().imagePreviewOpen).toBe(true);
    expect(screen.getByText('3 / 3')).toBeTruthy();
    fireEvent.click(screen.getByTitle(selectionTexts.next));
    expect(screen.getByText('1 / 3')).toBeTruthy();
    expect(previewStore.get().image!.full).toBe('https://x/0.png');
    fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect(screen.getByText('3 / 3')).toBeTruthy();

    const img = preview()!.querySelector<HTMLElement>('img')!;
    for (let i = 0; i < 50; i++) fireEvent.wheel(preview()!, { deltaY: -100 });
    expect(img.dataset.zoom).toBe('5');
    expect(document.querySelector('[data-zoom-badge]')!.textContent).toBe('500%');
    for (let i = 0; i < 50; i++) fireEvent.wheel(preview()!, { deltaY: 100 });
    expect(img.dataset.zoom).toBe('0.25');
    await flush(1000);
    expect(document.querySelector('[data-zoom-badge]')).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(preview()).toBeNull();
    expect(getPanels().imagePreviewOpen).toBe(false);
  });
});
