import { describe, expect, it } from 'vitest';

import {
  flattenFolderTree,
  folderAndDescendants,
  folderPathLabel,
  folderRemovalPlan,
  isSameOrDescendant,
  normalizeFolders,
  type FolderRecord,
} from './folders';

const f = (id: string, parentId?: string, name = id.toUpperCase()): FolderRecord =>
  parentId ? { id, name, color: '#000', parentId } : { id, name, color: '#000' };

describe('normalizeFolders', () => {
  it('trims, fills the colour and drops entries without id or name', () => {
    expect(
      normalizeFolders([
        { id: ' a ', name: ' Alpha ', color: '' },
        { id: 'b', name: 'Beta', color: '#123456', parentId: ' a ', extra: 1 },
        { id: ' ', name: 'blank id' },
        { id: 'c', name: '   ' },
        { id: 7, name: 'number id' },
        null,
        'text',
      ]),
    ).toEqual([
      { id: 'a', name: 'Alpha', color: '#10b981' },
      { id: 'b', name: 'Beta', color: '#123456', parentId: 'a', extra: 1 },
    ]);
  });

  it.each([
    ['two folders naming each other', [f('a', 'b'), f('b', 'a')], { a: undefined, b: undefined }],
    ['a three-folder cycle', [f('a', 'c'), f('b', 'a'), f('c', 'b')], { a: undefined, b: undefined, c: undefined }],
    ['a folder naming itself', [f('a', 'a')], { a: undefined }],
    ['a missing parent', [f('a', 'gone'), f('b', 'a')], { a: undefined, b: 'a' }],
    ['a branch hanging off a cycle', [f('a', 'b'), f('b', 'a'), f('c', 'a')], { a: undefined, b: undefined, c: 'a' }],
    ['a blank parent', [{ id: 'a', name: 'A', color: '#fff', parentId: '  ' }], { a: undefined }],
  ])('clears the parent for %s', (_case, folders, parents) => {
    const result = normalizeFolders(folders);
    expect(Object.fromEntries(result.map((x) => [x.id, x.parentId]))).toEqual(parents);
    for (const folder of result) {
      if (parents[folder.id as keyof typeof parents] === undefined) expect('parentId' in folder).toBe(false);
    }
  });

  it('gives an empty list for anything but a list', () => {
    expect(normalizeFolders({ id: 'a', name: 'A' })).toEqual([]);
    expect(normalizeFolders(undefined)).toEqual([]);
  });
});

const tree = [f('root'), f('child', 'root'), f('grand', 'child'), f('other'), f('second', 'root')];

describe('folderPathLabel', () => {
  it.each([
    ['grand', 'ROOT / CHILD / GRAND'],
    ['root', 'ROOT'],
    ['nope', ''],
    [undefined, ''],
  ])('%s -> %j', (id, label) => expect(folderPathLabel(tree, id)).toBe(label));

  it('stops at a cycle', () => {
    expect(folderPathLabel([f('a', 'b'), f('b', 'a')], 'a')).toBe('B / A');
  });
});

describe('folderAndDescendants', () => {
  it.each([
    ['root', ['root', 'child', 'grand', 'second']],
    ['child', ['child', 'grand']],
    ['unknown', ['unknown']],
    [null, []],
  ])('%s', (id, ids) => expect([...folderAndDescendants(tree, id)]).toEqual(ids));

  it('terminates on a cycle', () => {
    expect([...folderAndDescendants([f('a', 'b'), f('b', 'a')], 'a')].sort()).toEqual(['a', 'b']);
  });
});

describe('folderRemovalPlan', () => {
  it('names the descendants and the parent as destination', () => {
    expect(folderRemovalPlan(tree, 'child')).toEqual({
      target: tree[1],
      childIds: ['grand'],
      removedIds: ['child', 'grand'],
      destinationId: 'root',
    });
    expect(folderRemovalPlan(tree, 'root')?.destinationId).toBeUndefined();
    expect(folderRemovalPlan(tree, 'root')?.removedIds).toEqual(['root', 'child', 'grand', 'second']);
  });

  it('gives nothing for an unknown id', () => {
    expect(folderRemovalPlan(tree, 'nope')).toBeUndefined();
    expect(folderRemovalPlan(tree, undefined)).toBeUndefined();
  });
});

describe('isSameOrDescendant', () => {
  it.each([
    ['grand', 'root', true],
    ['grand', 'grand', true],
    ['root', 'grand', false],
    ['other', 'root', false],
    ['x', 'x', true],
    [undefined, 'root', false],
    ['root', '', false],
  ])('%s under %s: %s', (id, ancestor, expected) => {
    expect(isSameOrDescendant(tree, id, ancestor)).toBe(expected);
  });

  it('ends a cycle with false', () => {
    expect(isSameOrDescendant([f('a', 'b'), f('b', 'a')], 'a', 'zzz')).toBe(false);
    expect(isSameOrDescendant([f('a', 'b'), f('b', 'a')], 'a', 'b')).toBe(true);
  });
});

describe('flattenFolderTree', () => {
  const rows = (folders: FolderRecord[], collapsed: string[] = []) =>
    flattenFolderTree(folders, new Set(collapsed)).map((r) => `${r.depth}:${r.folder.id}`);

  it('lists depth first in list order', () => {
    expect(rows(tree)).toEqual(['0:root', '1:child', '2:grand', '1:second', '0:other']);
  });

  it('lists a collapsed folder but not its children', () => {
    expect(rows(tree, ['child'])).toEqual(['0:root', '1:child', '1:second', '0:other']);
    expect(flattenFolderTree(tree, ['root']).map((r) => r.folder.id)).toEqual(['root', 'other']);
  });

  it('skips a folder already on the current path', () => {
    // "b" is a root child of "a" and also claims "a" is below it: only the tree from the root shows.
    const looped = [f('a'), f('b', 'a'), { ...f('a'), parentId: 'b' }];
    expect(rows(looped)).toEqual(['0:a', '1:b']);
  });
});
