import { act, fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import type { LibraryItem } from '../../library/types';
import { openTestBoard } from '../testing/testBoard';
import { FolderPicker } from './FolderPicker';
import { FolderPickerModel } from './folderPicker';
import type { LibraryAccess } from './libraryAssets';

const items: LibraryItem[] = Array.from({ length: 30 }, (_, i) => ({ id: `i${i}`, type: 'image', name: `p${i}.png`, path: `/p/${i}.png`, createdAt: 100 - i }));

function access(): LibraryAccess {
  return {
    storageMode: () => 'sqlite',
    ready: () => true,
    items: () => [],
    folders: () => [],
    listAssets: async (o) => (o.file_type === 'image' ? items.slice(o.offset ?? 0, (o.offset ?? 0) + (o.limit ?? 0)) : []),
    countAssets: async (o) => (o.file_type === 'image' ? items.length : 0),
    getAssetById: async () => null,
  };
}

const openModel = () => openTestBoard();

describe('the folder picker view', () => {
  it('renders the first page, fetches the next within 96 pixels of the end, adds one on a click and all with the button', async () => {
    const { model, toasts } = await openModel();
    const picker = new FolderPickerModel(access());
    const view = render(<FolderPicker model={model} picker={picker} />);
    await act(() => picker.open({ folderId: 'f', title: '猫咪', left: 100, top: 80 }));
    const entries = () => document.querySelectorAll('[data-canvas-picker-entry]');
    const text = (css: string) => document.querySelector(css)?.textContent;
    expect(entries()).toHaveLength(24);
    expect(text('[data-canvas-picker-count]')).toBe('30 个图片或视频');
    expect(text('[data-canvas-picker-footer]')).toBe('继续向下滚动加载更多（24/30）');
    expect(text('[data-canvas-picker-add-all]')).toBe('已加载素材加入画布（24）');

    const list = document.querySelector<HTMLElement>('[data-canvas-picker-list]')!;
    Object.defineProperties(list, { scrollHeight: { value: 1000 }, clientHeight: { value: 300 } });
    list.scrollTop = 500;
    fireEvent.scroll(list);
    expect(entries()).toHaveLength(24);
    list.scrollTop = 610;
    await act(async () => {
      fireEvent.scroll(list);
    });
    expect(entries()).toHaveLength(30);
    expect(text('[data-canvas-picker-add-all]')).toBe('已加载素材加入画布（30）');
    expect(text('[data-canvas-picker-footer]')).toBeUndefined();

    const add = vi.spyOn(model, 'addLibraryAsset').mockResolvedValue('n');
    fireEvent.click(document.querySelector('[data-canvas-picker-entry="i3"]')!);
    expect(add).toHaveBeenCalledWith('i3', null, { toast: true });
    expect(document.querySelector('[data-canvas-picker]')).toBeNull();

    await act(() => picker.open({ folderId: 'f', title: '猫咪', left: 100, top: 80 }));
    fireEvent.click(document.querySelector('[data-canvas-picker-add-all]')!);
    expect(model.nodes).toHaveLength(24);
    expect(toasts.at(-1)).toBe('已添加 24 个图片或视频素材到无限画布');
    expect(document.querySelector('[data-canvas-picker]')).toBeNull();

    await act(() => picker.open({ folderId: 'f', title: '猫咪', left: 100, top: 80 }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('[data-canvas-picker]')).toBeNull();
    view.unmount();
  });
});
