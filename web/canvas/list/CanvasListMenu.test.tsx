import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { CanvasModel } from '../CanvasModel';
import { CanvasModelContext } from '../pageModel';
import type { CanvasRecord } from '../types';
import { CanvasListSection } from './CanvasListSection';
import { LIST_MENU_SIZE, menuBeside } from './canvasListRules';

function rec(id: string, sortOrder: number): CanvasRecord {
  return { id, projectId: 'default', libraryId: 'default', name: `画布 ${id}`, sortOrder, isActive: id === 'a', isSnapshot: false, createdAt: 1, updatedAt: 1, lastOpenedAt: 1 };
}

function setup(layout: 'folders' | 'icons' = 'folders') {
  const model = new CanvasModel({ toast: () => undefined });
  model.setCanvasList({ canvases: [rec('a', 3), rec('b', 2), rec('c', 1)], activeCanvasId: 'a' });
  const view = render(
    <div data-mobrel-theme="true">
      <CanvasModelContext.Provider value={model}>
        <CanvasListSection layout={layout} folders={null} />
      </CanvasModelContext.Provider>
    </div>,
  );
  const row = (id: string) => view.container.querySelector(`[data-canvas-row="${id}"]`)!;
  const menu = (id: string) => document.querySelector<HTMLElement>(`[data-canvas-list-menu="${id}"]`);
  return { model, view, row, menu };
}

describe('the canvas row menu', () => {
  it('floats beside the row on a right click, outside the scrolling list, and closes on a press outside', () => {
    const { row, menu, view } = setup();
    fireEvent.contextMenu(row('b').querySelector('.canvas-list__open')!);
    const floating = menu('b')!;
    expect(floating.dataset.canvasListMenuPlace).toBe('floating');
    expect(view.container.querySelector('.canvas-list__items')!.contains(floating)).toBe(false);
    expect([...floating.querySelectorAll('[data-canvas-list-entry]')].map((b) => b.textContent)).toEqual(['打开', '重命名', '复制', '保存为快照', '移到回收站']);
    // A second right click on the same row keeps it open; one on another row moves it.
    fireEvent.contextMenu(row('b').querySelector('.canvas-list__open')!);
    expect(menu('b')).not.toBeNull();
    fireEvent.contextMenu(row('c').querySelector('.canvas-list__open')!);
    expect(menu('b')).toBeNull();
    expect(menu('c')).not.toBeNull();
    fireEvent.pointerDown(document.body);
    expect(menu('c')).toBeNull();
  });

  it('opens inline under the row from the menu button, which toggles it; Escape closes it', () => {
    const { row, menu, view } = setup();
    const button = row('a').querySelector('[data-canvas-row-menu]')!;
    fireEvent.click(button);
    expect(menu('a')!.dataset.canvasListMenuPlace).toBe('inline');
    expect(row('a').contains(menu('a'))).toBe(true);
    fireEvent.pointerDown(button);
    fireEvent.click(button);
    expect(menu('a')).toBeNull();
    fireEvent.click(button);
    act(() => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    expect(menu('a')).toBeNull();
    expect(view.container.querySelectorAll('[data-canvas-list-menu]')).toHaveLength(0);
  });

  it('floats in the icon rail, and choosing an entry closes the menu first', () => {
    const { row, menu } = setup('icons');
    fireEvent.click(row('c').querySelector('[data-canvas-row-menu]')!);
    expect(menu('c')!.dataset.canvasListMenuPlace).toBe('floating');
    fireEvent.click(screen.getByText('重命名'));
    expect(menu('c')).toBeNull();
    expect(document.querySelector('[data-canvas-naming-dialog="rename"]')).not.toBeNull();
  });

  it.each([
    [{ top: 100, right: 200 }, 1000, 800, { left: 204, top: 100 }],
    [{ top: 790, right: 990 }, 1000, 800, { left: 1000 - LIST_MENU_SIZE.width - 4, top: 800 - LIST_MENU_SIZE.height - 4 }],
    [null, 1000, 800, { left: 4, top: 4 }],
  ])('places a floating menu beside %o inside a %i x %i window', (rect, w, h, expected) => {
    expect(menuBeside(rect, w, h)).toEqual(expected);
  });
});
