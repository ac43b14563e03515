import { describe, expect, it } from 'vitest';

import {
  chatContextEntries,
  EMPTY_SELECTION,
  exportFileName,
  exportFolder,
  exportTimeStamp,
  planItemDeletion,
  selectionAfterClick,
  type SelectionState,
} from './selectionRules';
import type { LibraryItem } from './types';

const shown = ['c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8'];
const on: SelectionState = { ...EMPTY_SELECTION, selectMode: true };

describe('selectionAfterClick', () => {
  it('adds the run from the anchor with Shift and moves the anchor', () => {
    let s = selectionAfterClick(on, shown, 'c3', false);
    expect(s).toEqual({ selectMode: true, selected: ['c3'], anchor: 'c3' });
    s = selectionAfterClick(s, shown, 'c7', true);
    expect(s.selected).toEqual(['c3', 'c4', 'c5', 'c6', 'c7']);
    s = selectionAfterClick(s, shown, 'c5', true);
    expect(s.selected).toEqual(['c3', 'c4', 'c5', 'c6', 'c7']);
    expect(s.anchor).toBe('c5');
    s = selectionAfterClick(s, shown, 'c1', true);
    expect(s.selected).toEqual(['c3', 'c4', 'c5', 'c6', 'c7', 'c1', 'c2']);
  });

  it.each([
    ['no anchor', null, 'c2', ['c2']],
    ['an anchor that is not shown', 'gone', 'c2', ['c2']],
  ])('toggles with Shift when there is %s', (_name, anchor, id, selected) => {
    expect(selectionAfterClick({ ...on, anchor }, shown, id, true).selected).toEqual(selected);
  });

  it('toggles a selected card off without Shift', () => {
    const s = selectionAfterClick({ ...on, selected: ['c2', 'c4'], anchor: 'c2' }, shown, 'c2', false);
    expect(s).toEqual({ selectMode: true, selected: ['c4'], anchor: 'c2' });
  });
});

describe('planItemDeletion', () => {
  const image = (id: string, extra: Partial<LibraryItem> = {}): LibraryItem => ({ id, type: 'image', ...extra });

  it('leaves quick-access items out and gives nothing when only they were chosen', () => {
    expect(planItemDeletion([image('a', { isQuickAccess: true })])).toBeUndefined();
    const plan = planItemDeletion([image('a', { isQuickAccess: true }), image('b')])!;
    expect(plan.items.map((i) => i.id)).toEqual(['b']);
    expect(plan.label).toBe('删除卡片');
  });

  it('lists the distinct local files of the images, and none of other items', () => {
    const plan = planItemDeletion([
      image('a', { path: '/pics/a.png', sourcePath: '/orig/a.png', sourceUrl: 'https://x/a.png' }),
      image('b', { url: 'file:///pics/b%20c.png', originalPath: '/pics/a.png' }),
      image('c', { path: 'data:image/png;base64,AAAA' }),
      { id: 't', type: 'text', path: '/notes/t.txt' },
    ])!;
    expect(plan.label).toBe('批量删除');
    expect(plan.localFiles).toEqual(['/pics/a.png', '/orig/a.png', '/pics/b c.png']);
    expect(plan.imageCount).toBe(3);
  });
});

describe('exportFileName', () => {
  const at = new Date(2026, 0, 2, 3, 4, 5).getTime();

  it('numbers clashing names, ignoring case, before the extension', () => {
    const used = new Set<string>();
    const item = { id: 'x', type: 'image', name: 'a.png' };
    expect(exportFileName(item, 0, used)).toBe('a.png');
    expect(exportFileName(item, 1, used)).toBe('a_2.png');
    expect(exportFileName({ ...item, name: 'A.PNG' }, 2, used)).toBe('A_3.png');
  });

  it.each([
    ['a text named 报告', { type: 'text', name: '报告' }, '报告.txt'],
    ['only dots and blanks', { type: 'image', name: ' . .. ', path: '/x/y.JPG' }, 'Glimra卡片_4.jpg'],
    ['an image without extension', { type: 'image', name: 'shot' }, 'shot.png'],
    ['an image from its path', { type: 'image', name: 'shot', path: '/a/b.webp' }, 'shot.webp'],
    ['a video from its address', { type: 'video', name: 'clip', url: 'https://v/x.MOV?sig=1#t' }, 'clip.mov'],
    ['a video without one', { type: 'video', name: 'clip' }, 'clip.mp4'],
    ['another file', { type: 'file', name: 'data' }, 'data.dat'],
    ['forbidden characters', { type: 'text', name: 'a<b>:c"d/e\\f|g?h*i\u0001j' }, 'a_b__c_d_e_f_g_h_i_j.txt'],
    ['blanks collapse', { type: 'text', name: '  two   words  here  ' }, 'two words here.txt'],
    ['a line break is a control character', { type: 'text', content: 'line\nnext' }, 'line_next.txt'],
    ['no name nor content', { type: 'image', createdAt: at }, 'image_20260102_030405_4.png'],
  ])('%s', (_name, fields, expected) => {
    expect(exportFileName({ id: 'x', ...fields } as LibraryItem, 3, new Set())).toBe(expected);
  });

  it('cuts long names to 120 characters', () => {
    const name = exportFileName({ id: 'x', type: 'text', content: 'é'.repeat(300) }, 0, new Set());
    expect(name).toBe(`${'é'.repeat(120)}.txt`);
  });

  const bytes = (text: string) => new TextEncoder().encode(text).length;

  it.each([
    ['a long Chinese name', { type: 'text', name: '长'.repeat(150) }, `${'长'.repeat(83)}.txt`],
    ['a long Chinese name with its extension', { type: 'image', name: `${'图'.repeat(100)}.jpeg` }, `${'图'.repeat(83)}.jpeg`],
    ['four-byte characters', { type: 'image', name: '😀'.repeat(100) }, `${'😀'.repeat(62)}.png`],
    ['mixed widths', { type: 'file', name: `a${'é'.repeat(119)}`, path: '/x/y.pdf' }, `a${'é'.repeat(119)}.pdf`],
    ['a cut that ends in a blank', { type: 'text', name: `${'长'.repeat(83)} 长` }, `${'长'.repeat(83)}.txt`],
  ])('fits %s into 255 bytes at a character boundary', (_name, fields, expected) => {
    const name = exportFileName({ id: 'x', ...fields } as LibraryItem, 0, new Set());
    expect(name).toBe(expected);
    expect(bytes(name)).toBeLessThanOrEqual(255);
    expect(name).not.toContain('\uFFFD');
  });

  it('keeps numbered names of long clashing names within 255 bytes', () => {
    const used = new Set<string>();
    const item = { id: 'x', type: 'text', name: '长'.repeat(200) } as LibraryItem;
    const names = Array.from({ length: 12 }, (_, i) => exportFileName(item, i, used));
    expect(new Set(names).size).toBe(12);
    for (const name of names) expect(bytes(name)).toBeLessThanOrEqual(255);
    expect(names[1]).toBe(`${'长'.repeat(83)}_2.txt`);
    expect(names[11]).toBe(`${'长'.repeat(82)}_12.txt`);
  });

  it('stamps an invalid date with the current time', () => {
    expect(exportTimeStamp(Number.NaN, 1234)).toBe('1234');
  });
});

describe('exportFolder', () => {
  it.each([
    ['/home/u/out/', '/home/u/out', '/'],
    ['C:\\Users\\u\\out\\\\', 'C:\\Users\\u\\out', '\\'],
    ['/', '/', '/'],
  ])('%s', (chosen, folder, separator) => {
    expect(exportFolder(chosen)).toEqual({ folder, separator });
  });
});

describe('chatContextEntries', () => {
  it('gives at most 20 selected held items in held order with their references', () => {
    const held: LibraryItem[] = [
      { id: 'i', type: 'image', name: 'pic', path: '/p/i.png', remark: 'note' },
      { id: 'w', type: 'image', url: 'https://x/w.png' },
      { id: 't', type: 'text', content: 'words' },
      ...Array.from({ length: 30 }, (_, n) => ({ id: `n${n}`, type: 'text', content: `${n}` })),
    ];
    const entries = chatContextEntries(held, ['t', 'w', 'i', ...held.slice(3).map((i) => i.id)], (p) => `asset://${p}`);
    expect(entries).toHaveLength(20);
    expect(entries.slice(0, 3).map((e) => e.id)).toEqual(['i', 'w', 't']);
    expect(entries[0]).toEqual({
      id: 'i',
      name: 'pic',
      type: 'image',
      thumbnail: 'asset:///p/i.png',
      prompt: 'note',
      referenceCount: 1,
      references: [
        { id: 'mobrel-i', nodeId: 'i', name: 'pic', mediaType: 'image', source: 'asset:///p/i.png', path: '/p/i.png', thumbnail: 'asset:///p/i.png' },
      ],
    });
    expect(entries[1]!.name).toBe('Mobrel素材');
    expect(entries[1]!.references[0]!.path).toBeUndefined();
    expect(entries[2]).toMatchObject({ name: 'words', prompt: 'words', referenceCount: 0, references: [] });
  });
});
