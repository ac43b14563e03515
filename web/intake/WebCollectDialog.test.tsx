import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { FolderRecord } from '../shared/folders';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import type { LibraryItem } from '../library/types';
import { WebCollectDialog } from './WebCollectDialog';
import { buildCollectedItems, folderNameFor, normalizeQuery, WEB_CACHE_DIR_KEY, type WebCollectHost } from './webCollect';
import { withFolderInserted } from './WebCollectEntry';
import { dialogStore, EMPTY_DIALOG } from './webCollectState';

let shell: FakeShell;
let folders: FolderRecord[];
let filed: { items: LibraryItem[]; folder: FolderRecord; isNew: boolean; label: string }[];
let calls: Record<string, unknown>[];
let reply: (args: Record<string, unknown>) => Promise<unknown>;

function host(): WebCollectHost {
  let n = 0;
  return {
    folders: () => folders,
    file: async (items, folder, isNew, label) => {
      filed.push({ items, folder, isNew, label });
      if (isNew) folders = [folder, ...folders];
    },
    now: () => 1000,
    newId: () => `id${(n += 1)}`,
  };
}

function results(count: number) {
  return Array.from({ length: count }, (_, i) => ({
    title: i === 0 ? '' : `t${i}`,
    imageUrl: `https://img/${i}.jpg`,
    pageUrl: i === 1 ? '' : `https://page/${i}`,
    path: `/cache/q_${i}.jpg`,
  }));
}

beforeEach(() => {
  localStorage.clear();
  dialogStore.set({ ...EMPTY_DIALOG, tags: [] });
  folders = [];
  filed = [];
  calls = [];
  reply = async () => results(10);
  shell = installFakeShell({
    label: 'main',
    fallback: (args, call) => {
      if (call.cmd === 'get_web_image_cache_dir') return '/cache';
      if (call.cmd === 'collect_web_images') {
        calls.push(args);
        return reply(args);
      }
      return null;
    },
  });
});

afterEach(() => {
  shell.uninstall();
});

async function typeAndStart(query: string) {
  const field = screen.getByPlaceholderText('输入图片需求，比如：新中式的家装效果图');
  fireEvent.change(field, { target: { value: query } });
  await act(async () => {
    fireEvent.keyDown(field, { key: 'Enter' });
  });
}

describe('the collection rules', () => {
  it('normalises the query and names the folder with its first 32 code units', () => {
    expect(normalizeQuery('  新中式   客厅\t 效果图 ')).toBe('新中式 客厅 效果图');
    expect(folderNameFor('a'.repeat(40))).toBe('a'.repeat(32));
  });

  it('builds one item per result', () => {
    const items = buildCollectedItems(results(3), { id: 'f', name: 'q', color: '#0ea5e9' }, 500, () => 'u');
    expect(items[0]).toMatchObject({ id: 'web_collect_u', type: 'image', name: 'q_0.jpg', content: 'q_0.jpg', createdAt: 500, folderId: 'f', isQuickAccess: false, sourceUrl: 'https://img/0.jpg', originalUrl: 'https://img/0.jpg', pageUrl: 'https://page/0' });
    expect(items[1]).not.toHaveProperty('pageUrl');
    expect(items[2]).toMatchObject({ name: 't2', createdAt: 502 });
    const nameless = buildCollectedItems([{ title: ' ', imageUrl: 'x', pageUrl: '', path: '' }], { id: 'f', name: 'q', color: '' }, 0, () => 'u');
    expect(nameless[0].name).toBe('q_1.jpg');
  });

  it('puts a new folder before the first top-level folder', () => {
    const f = (id: string, parentId?: string) => ({ id, name: id, color: '', ...(parentId ? { parentId } : {}) });
    expect(withFolderInserted([f('a', 'x'), f('b'), f('c')], f('n')).map((x) => x.id)).toEqual(['a', 'n', 'b', 'c']);
    expect(withFolderInserted([], f('n')).map((x) => x.id)).toEqual(['n']);
  });
});

describe('WebCollectDialog', () => {
  it('collects into a new folder named after the query, then reuses it', async () => {
    const onClose = vi.fn();
    render(<WebCollectDialog open onClose={onClose} host={host()} />);
    await typeAndStart('  '.concat('x'.repeat(40), '  '));
    expect(calls[0]).toEqual({ query: 'x'.repeat(40), count: 10, dir: '/cache' });
    expect(localStorage.getItem(WEB_CACHE_DIR_KEY)).toBe('/cache');
    expect(filed).toHaveLength(1);
    expect(filed[0].isNew).toBe(true);
    expect(filed[0].label).toBe('网络收集图片');
    expect(filed[0].folder).toMatchObject({ name: 'x'.repeat(32), color: '#0ea5e9' });
    expect(filed[0].items).toHaveLength(10);
    expect(getToastState().message).toBe(`已收集 10 张图片到「${'x'.repeat(32)}」`);
    expect(onClose).toHaveBeenCalledTimes(1);

    await typeAndStart('x'.repeat(40));
    expect(filed[1].isNew).toBe(false);
    expect(filed[1].folder.id).toBe(filed[0].folder.id);
  });

  it('sends the query trimmed with single blanks', async () => {
    render(<WebCollectDialog open onClose={() => {}} host={host()} />);
    await typeAndStart('  新中式   客厅  ');
    expect(calls[0].query).toBe('新中式 客厅');
  });

  it('an empty result toasts and files nothing', async () => {
    reply = async () => [];
    const onClose = vi.fn();
    render(<WebCollectDialog open onClose={onClose} host={host()} />);
    await typeAndStart('cats');
    expect(getToastState().message).toBe('没有收集到可用图片');
    expect(filed).toHaveLength(0);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('a failure toasts its text and keeps the dialog and query', async () => {
    reply = async () => {
      throw '没有拿到搜图令牌，请稍后重试';
    };
    const onClose = vi.fn();
    render(<WebCollectDialog open onClose={onClose} host={host()} />);
    await typeAndStart('cats');
    expect(getToastState().message).toBe('收集失败：没有拿到搜图令牌，请稍后重试');
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByDisplayValue('cats')).toBeTruthy();
  });

  it('while collecting, Enter, Escape and an outside press do nothing', async () => {
    let release: (value: unknown) => void = () => {};
    reply = () => new Promise((resolve) => (release = resolve));
    const onClose = vi.fn();
    render(<WebCollectDialog open onClose={onClose} host={host()} />);
    const field = screen.getByPlaceholderText('输入图片需求，比如：新中式的家装效果图');
    fireEvent.change(field, { target: { value: 'cats' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
    });
    expect(screen.getByText('收集中')).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
      fireEvent.keyDown(field, { key: 'Escape' });
      fireEvent.pointerDown(document.body);
    });
    expect(calls).toHaveLength(1);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => release(results(2)));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('Escape and an outside press close it when idle', async () => {
    const onClose = vi.fn();
    render(<WebCollectDialog open onClose={onClose} host={host()} />);
    fireEvent.keyDown(screen.getByPlaceholderText('输入图片需求，比如：新中式的家装效果图'), { key: 'Escape' });
    fireEvent.pointerDown(document.body);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
