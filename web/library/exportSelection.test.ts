import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { exportItems } from './exportSelection';
import type { LibraryItem } from './types';

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  shell.handle('save_item_source_as', null);
});

afterEach(() => shell.uninstall());

const items: LibraryItem[] = [
  { id: 'a', type: 'image', name: '图 #1', path: '/pics/a.png', createdAt: 1 },
  { id: 'b', type: 'text', name: '50%', content: 'x', createdAt: 2 },
];

describe('exporting into the chosen folder', () => {
  it.each([
    ['a plain folder', '/home/u/out/', ['/home/u/out/图 #1.png', '/home/u/out/50%.txt']],
    // A folder whose name is not UTF-8 comes from the dialog as a file URL: the names join it escaped.
    ['a folder named by bytes', 'file:///home/d%E9p%F4t', ['file:///home/d%E9p%F4t/%E5%9B%BE%20%231.png', 'file:///home/d%E9p%F4t/50%25.txt']],
  ])('%s', async (_case, chosen, dests) => {
    shell.handle('plugin:dialog|open', chosen);
    const toast = vi.fn();
    expect(await exportItems(items, toast, 0)).toEqual({ ok: 2, skipped: 0, failed: 0 });
    expect(shell.callsTo('save_item_source_as').map((c) => c.args.dest)).toEqual(dests);
  });
});
