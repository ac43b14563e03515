// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';

import {
  blocksCardDrag,
  cacheCandidates,
  cacheFirstCandidate,
  dragOutFileCandidates,
  droppedPathItem,
  droppedPathType,
  makeTextItem,
  nearWindowEdge,
  pasteAllowed,
  PathDropGuard,
  WebImageDropGuard,
  webImageItem,
} from './adding';

const convert = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;

describe('item shapes', () => {
  it.each([
    ['/a/b/photo.JPG', 'file', 'image'],
    ['/a/b/clip.webm', 'file', 'video'],
    ['/a/b/notes.pdf', 'file', 'file'],
    ['/a/b/.png', 'file', 'file'],
    ['C:\\x\\y.gif', 'file', 'image'],
  ])('%s is a %s of type %s', (path, kind, type) => {
    expect(droppedPathType(path)).toBe(type);
    expect(droppedPathItem(path, kind, null, 1, convert).type).toBe(type);
  });

  it('makes a folder item without a display address', () => {
    const item = droppedPathItem('/refs/moodboard/', 'directory', 'f1', 5, convert);
    expect(item).toMatchObject({
      type: 'file',
      name: 'moodboard',
      content: 'moodboard',
      path: '/refs/moodboard/',
      url: '',
      isDirectory: true,
      isQuickAccess: false,
      createdAt: 5,
      folderId: 'f1',
    });
  });

  it('keeps the bytes of a file whose name is not UTF-8 and shows its name as well as it can', () => {
    const path = 'file:///home/u/d%E9p%F4t/caf%E9%20%E5%9B%BE.png';
    const item = droppedPathItem(path, 'file', null, 1, convert);
    expect(item).toMatchObject({
      type: 'image',
      name: 'caf\uFFFD 图.png',
      content: 'caf\uFFFD 图.png',
      path,
      url: 'asset://localhost/%2Fhome%2Fu%2Fd%E9p%F4t%2Fcaf%E9%20%E5%9B%BE.png',
    });
    expect(droppedPathType('file:///v/%FF.MP4')).toBe('video');
  });

  it('names a path without segments "未知文件" and leaves folderId out in the root view', () => {
    const item = droppedPathItem('/', 'file', undefined, 1, convert);
    expect(item.name).toBe('未知文件');
    expect('folderId' in item).toBe(false);
  });

  it('turns a single web address into a link and other texts into named text items', () => {
    expect(makeTextItem('  https://example.test/a?b=1  ', '文本片段', null, 1)).toMatchObject({
      type: 'text',
      name: '网址链接',
      content: 'https://example.test/a?b=1',
      url: 'https://example.test/a?b=1',
      path: 'https://example.test/a?b=1',
      isUrl: true,
    });
    const note = makeTextItem(' look at https://a.test and https://b.test ', 'Glimra笔记', 'f', 1);
    expect(note).toMatchObject({ name: 'Glimra笔记', content: 'look at https://a.test and https://b.test', folderId: 'f' });
    expect(note.isUrl).toBeUndefined();
  });

  it('gives web images their page, sizes and a source only when it is a web address', () => {
    const item = webImageItem('https://img.test/x.png', 'x.png', { pageUrl: 'https://site.test:8080/p', width: 10, height: 20 }, 'f', 1);
    expect(item).toMatchObject({
      sourceUrl: 'https://img.test/x.png',
      originalUrl: 'https://img.test/x.png',
      sourceSite: 'site.test:8080',
      width: 10,
      originalWidth: 10,
      originalHeight: 20,
      folderId: 'f',
    });
    expect(webImageItem('data:image/png;base64,AA', 'a', {}, null, 1).sourceUrl).toBeUndefined();
    expect(webImageItem('https://img.test/x.png', 'a', { captureSource: 'browser-extension' }, null, 1).sourceUrl).toBeUndefined();
    expect(webImageItem('https://img.test/x.png', 'a', { sourceUrl: 'https://orig.test/o.jpg', folderId: 'own' }, 'f', 1)).toMatchObject({
      sourceUrl: 'https://orig.test/o.jpg',
      folderId: 'own',
    });
  });
});

describe('drop de-duplication', () => {
  it('ignores the same path set within 600 ms only', () => {
    const guard = new PathDropGuard();
    expect(guard.accept(['/a', '/b', '/c'], 1000)).toBe(true);
    expect(guard.accept(['/a', '/b', '/c'], 1599)).toBe(false);
    expect(guard.accept(['/a', '/b'], 1700)).toBe(true);
    expect(guard.accept(['/a', '/b'], 2300)).toBe(true);
  });

  const url = 'https://img.test/a.png';
  const inline = 'data:image/png;base64,AAAA';
  it.each([
    // previous, next, elapsed ms, verdict
    [inline, inline, 1199, 'ignore'],
    [inline, inline, 1200, 'add'],
    [inline, url, 2999, 'ignore'],
    [inline, url, 3000, 'add'],
    [url, url, 499, 'ignore'],
    [url, url, 500, 'add'],
    [url, inline, 200, 'replace'],
    [url, inline, 3000, 'add'],
  ])('%s then %s after %i ms: %s', (first, second, t, verdict) => {
    const guard = new WebImageDropGuard();
    expect(guard.judge(first, 'one', 'mobrel', 0).action).toBe('add');
    const result = guard.judge(second, 'two', 'mobrel', t);
    if (verdict === 'replace') {
      expect(result).toEqual({ action: 'add', replaces: { itemId: 'one', place: 'mobrel', inline: false, at: 0 } });
      expect(guard.wasRemoved('one')).toBe(true);
    } else {
      expect(result.action).toBe(verdict);
      expect(result.action === 'add' && result.replaces).toBeFalsy();
    }
  });
});

describe('cache candidates and drag-out sources', () => {
  it('keeps at most seven distinct web or inline-image addresses', () => {
    const urls = ['https://a.test/1', ' https://a.test/1 ', 'ftp://x', 'blob:abc', 'data:text/plain,x', 'data:image/png;base64,A'];
    for (let i = 2; i < 12; i += 1) urls.push(`http://a.test/${i}`);
    const result = cacheCandidates(urls, (u) => u);
    expect(result).toHaveLength(7);
    expect(result.slice(0, 3)).toEqual(['https://a.test/1', 'data:image/png;base64,A', 'http://a.test/2']);
    expect(cacheCandidates(['https://a.test/x'], () => '')).toEqual([]);
  });

  it('caches the first candidate that answers with a path and rethrows the last failure', async () => {
    const tried: string[] = [];
    const answers: Record<string, () => unknown> = {
      'https://a.test/1': () => {
        throw new Error('first failed');
      },
      'https://a.test/2': () => '  ',
      'https://a.test/3': () => '/cache/3.png',
    };
    const cache = async (url: string) => {
      tried.push(url);
      return answers[url]?.();
    };
    const urls = ['https://a.test/1', 'https://a.test/2', 'https://a.test/3', 'https://a.test/4'];
    await expect(cacheFirstCandidate(urls, (u) => u, cache, 'none')).resolves.toEqual({
      cachedPath: '/cache/3.png',
      sourceUrl: 'https://a.test/3',
    });
    expect(tried).toEqual(urls.slice(0, 3));
    await expect(cacheFirstCandidate(urls.slice(0, 2), (u) => u, cache, 'none')).rejects.toThrow('first failed');
    await expect(cacheFirstCandidate(['ftp://x'], (u) => u, cache, 'none')).rejects.toThrow('none');
  });

  it('tries local sources in field order, skipping web, data and blob addresses', () => {
    expect(
      dragOutFileCandidates({
        id: 'i',
        type: 'image',
        path: ' /cache/a.png ',
        url: 'asset://localhost/%2Fcache%2Fa.png',
        sourceUrl: 'https://img.test/a.png',
        originalUrl: '/cache/a.png',
        thumbnail: 'data:image/jpeg;base64,AA',
        content: 'blob:xyz',
      }),
    ).toEqual(['/cache/a.png', 'asset://localhost/%2Fcache%2Fa.png']);
  });
});

describe('presses, paste and edges', () => {
  it('never starts a card drag from controls, labelled or named elements', () => {
    document.body.innerHTML = `
      <div id="card">
        <span id="plain">text</span>
        <button id="btn"><i id="icon"></i></button>
        <span id="labelled" aria-label="x"></span>
        <span id="copy" title="复制路径"></span>
        <span id="nodrag" draggable="false"></span>
        <div id="editable" contenteditable="true"></div>
      </div>`;
    const card = document.getElementById('card');
    const at = (id: string) => blocksCardDrag(document.getElementById(id), card);
    expect(at('plain')).toBe(false);
    for (const id of ['btn', 'icon', 'labelled', 'copy', 'nodrag']) expect(at(id)).toBe(true);
  });

  it('lets paste add items only outside inputs and while no dialog or search is open', () => {
    document.body.innerHTML = '<input id="i"><div id="d" tabindex="0"></div>';
    expect(pasteAllowed(document.getElementById('d'), false)).toBe(true);
    expect(pasteAllowed(document.getElementById('i'), false)).toBe(false);
    expect(pasteAllowed(document.body, true)).toBe(false);
  });

  it('sees the pointer within 12 pixels of any window edge', () => {
    expect(nearWindowEdge(12, 300, 800, 600)).toBe(true);
    expect(nearWindowEdge(13, 300, 800, 600)).toBe(false);
    expect(nearWindowEdge(400, 588, 800, 600)).toBe(true);
    expect(nearWindowEdge(788, 100, 800, 600)).toBe(true);
  });
});
