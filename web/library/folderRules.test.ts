import { describe, expect, it } from 'vitest';

import type { FolderRecord } from '../shared/folders';
import {
  clampRailHeight,
  clampSidebarWidth,
  contextMenuPosition,
  folderIdsFromDrag,
  FOLDER_DRAG_TYPE,
  insertFolder,
  isInvalidMoveTarget,
  passedDragThreshold,
  planFolderDeletion,
  quickAccessKind,
  shownFolderCounts,
  siblingNameClash,
  visibleRun,
} from './folderRules';

const f = (id: string, parentId?: string, name = id): FolderRecord =>
  parentId ? { id, name, color: '#10b981', parentId } : { id, name, color: '#10b981' };
const ids = (list: readonly FolderRecord[]) => list.map((x) => x.id);

// A tree: A > (A1 > A1a), A2 ; B
const tree = [f('A'), f('A1', 'A'), f('A1a', 'A1'), f('A2', 'A'), f('B')];

describe('insertFolder', () => {
  it.each([
    ['a root folder goes before the first root', f('N'), ['N', 'A', 'A1', 'A1a', 'A2', 'B']],
    ['a child goes before its first sibling', f('N', 'A'), ['A', 'N', 'A1', 'A1a', 'A2', 'B']],
    ['the first child goes right after its parent', f('N', 'B'), ['A', 'A1', 'A1a', 'A2', 'B', 'N']],
    ['the first child of a middle folder', f('N', 'A2'), ['A', 'A1', 'A1a', 'A2', 'N', 'B']],
  ])('%s', (_name, folder, expected) => {
    expect(ids(insertFolder(tree, folder))).toEqual(expected);
  });
});

describe('siblingNameClash', () => {
  const list = [f('p', undefined, 'photos'), f('q', 'p', 'Raw')];
  it.each([
    ['Photos', undefined, true],
    ['  PHOTOS ', undefined, true],
    ['Photos', 'p', false],
    ['raw', 'p', true],
    ['raw', undefined, false],
  ])('%s under %s: %s', (name, parent, clash) => {
    expect(siblingNameClash(list, name, parent)).toBe(clash);
  });
  it('leaves the renamed folder itself out', () => {
    expect(siblingNameClash(list, 'PHOTOS', undefined, 'p')).toBe(false);
  });
});

describe('planFolderDeletion', () => {
  it('sends the items of a folder deleted with its parent to the nearest surviving ancestor', () => {
    const plan = planFolderDeletion(tree, ['A1a', 'A1']);
    expect(plan.given).toEqual(['A1a', 'A1']);
    expect([...plan.removed].sort()).toEqual(['A1', 'A1a']);
    expect(plan.destination.get('A1')).toBe('A');
    expect(plan.destination.get('A1a')).toBe('A');
  });
  it('takes descendants along and sends everything of a removed root to the root', () => {
    const plan = planFolderDeletion(tree, ['A', 'ghost']);
    expect(plan.given).toEqual(['A']);
    expect([...plan.removed].sort()).toEqual(['A', 'A1', 'A1a', 'A2']);
    for (const id of plan.removed) expect(plan.destination.get(id)).toBeUndefined();
  });
  it('gives nothing for unknown ids', () => {
    expect(planFolderDeletion(tree, ['ghost']).given).toEqual([]);
  });
});

describe('isInvalidMoveTarget', () => {
  it.each([
    [['A'], 'A', true],
    [['A'], 'A1a', true],
    [['A1', 'B'], 'A1a', true],
    [['A1'], 'A2', false],
    [['A1'], 'B', false],
    [['A'], 'all', false],
    [['A'], null, false],
  ])('moving %j into %s: %s', (moved, target, invalid) => {
    expect(isInvalidMoveTarget(tree, moved, target)).toBe(invalid);
  });
});

describe('shownFolderCounts', () => {
  it('sums each folder with its descendants and gives the unfiled count', () => {
    const { byFolder, unfiled } = shownFolderCounts(tree, [
      { folderId: 'A1a', count: 2 },
      { folderId: 'A1', count: 1 },
      { folderId: 'A', count: 4 },
      { folderId: 'gone', count: 9 },
      { folderId: null, count: 7 },
    ]);
    expect(Object.fromEntries(byFolder)).toEqual({ A: 7, A1: 3, A1a: 2, A2: 0, B: 0 });
    expect(unfiled).toBe(7);
  });
});

describe('rail pointer rules', () => {
  it.each([
    [0, 0, false],
    [5, 0, false],
    [4, 4, false],
    [6, 0, true],
    [0, -6, true],
    [5, 4, true],
  ])('a move of (%d, %d) starts a drag: %s', (dx, dy, drag) => {
    expect(passedDragThreshold(dx, dy)).toBe(drag);
  });

  it('selects the visible run between the anchor and the row', () => {
    const rows = ['A', 'A1', 'A1a', 'A2', 'B'];
    expect(visibleRun(rows, 'A1', 'B')).toEqual(['A1', 'A1a', 'A2', 'B']);
    expect(visibleRun(rows, 'B', 'A1a')).toEqual(['A1a', 'A2', 'B']);
    expect(visibleRun(rows, null, 'A2')).toEqual(['A2']);
    expect(visibleRun(rows, 'hidden', 'A2')).toEqual(['A2']);
  });

  it('keeps the context menu inside the window', () => {
    expect(contextMenuPosition(900, 700, 1000, 800)).toEqual({ x: 812, y: 610 });
    expect(contextMenuPosition(2, 5, 1000, 800)).toEqual({ x: 12, y: 12 });
    expect(contextMenuPosition(300, 200, 1000, 800)).toEqual({ x: 300, y: 200 });
  });

  it('clamps the sidebar width and the folder area height', () => {
    expect(clampSidebarWidth(100)).toBe(250);
    expect(clampSidebarWidth(999)).toBe(320);
    expect(clampSidebarWidth(300, 480)).toBe(260);
    expect(clampSidebarWidth(300, 300)).toBe(250);
    expect(clampRailHeight(100, 900)).toBe(220);
    expect(clampRailHeight(900, 900)).toBe(620);
    expect(clampRailHeight(500, 600)).toBe(340);
    expect(clampRailHeight(500, 400)).toBe(260);
  });

  it('reads folder ids of a browser drag only under the folder type', () => {
    const data = (map: Record<string, string>) => ({ getData: (type: string) => map[type] ?? '' });
    expect(folderIdsFromDrag(data({ [FOLDER_DRAG_TYPE]: '["a","b",3]' }))).toEqual(['a', 'b']);
    expect(folderIdsFromDrag(data({ 'text/plain': '["a"]' }))).toEqual([]);
    expect(folderIdsFromDrag(data({ [FOLDER_DRAG_TYPE]: 'not json' }))).toEqual([]);
  });
});

describe('quickAccessKind', () => {
  it.each([
    [{ isDirectory: true, type: 'file', name: 'x.zip' }, '文件夹'],
    [{ type: 'image' }, '图片'],
    [{ type: 'video' }, '视频'],
    [{ type: 'text', isUrl: true }, '网址'],
    [{ type: 'text' }, '文本'],
    [{ type: 'file', name: 'Deck.PPTX' }, 'PPTX'],
    [{ type: 'file', path: '/a/b.tar.gz' }, '压缩包'],
    [{ type: 'file', name: 'song.m4a' }, '音频'],
    [{ type: 'file', name: 'main.rs' }, '代码'],
    [{ type: 'file', name: 'thing.bin' }, '文件'],
    [{ type: 'file' }, '文件'],
  ])('%j is %s', (item, kind) => {
    expect(quickAccessKind(item)).toBe(kind);
  });
});
