// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import type { WebImageDetails } from './adding';
import { ExtensionDragRouter, libraryExtensionTarget, type ExtensionDropPayload } from './extensionDrag';

let shell: FakeShell;
let router: ExtensionDragRouter;
let board: Array<[ExtensionDropPayload, { x: number; y: number }]>;
let library: Array<[ExtensionDropPayload, string | undefined]>;
let stops: Array<() => void>;
let surface: HTMLElement;
let folderRow: HTMLElement;
let homeRow: HTMLElement;
let warn: ReturnType<typeof vi.spyOn>;

const IMAGE = { dragId: 'd1', imageUrl: 'https://img.test/e.png' };

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function drop(on: Element): Event {
  const event = new MouseEvent('drop', { bubbles: true, cancelable: true, clientX: 40, clientY: 30 });
  on.dispatchEvent(event);
  return event;
}

const edgeEvents = () => shell.emitted.filter((e) => e.target === 'edge').map((e) => [e.event, e.payload]);

function register(which: { canvas?: boolean; library?: boolean } = { canvas: true, library: true }) {
  if (which.canvas) {
    stops.push(
      router.setCanvas({
        pointFor: (event) => (surface.contains(event.target as Node) ? { x: event.clientX + 1000, y: event.clientY + 1000 } : null),
        add: async (payload, point) => void board.push([payload, point]),
      }),
    );
  }
  if (which.library) stops.push(router.setLibrary({ add: async (payload, folder) => void library.push([payload, folder]) }));
}

beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
  shell.handle('browser_extension_accept_current_web_drag', true);
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  router = new ExtensionDragRouter();
  board = [];
  library = [];
  stops = [];
  document.body.innerHTML = '<div id="surface"><span id="node"></span></div><ul><li data-folder-drop="f1"><b id="name">F1</b></li><li data-folder-drop="all" id="home"></li></ul><p id="else"></p>';
  surface = document.getElementById('surface')!;
  folderRow = document.getElementById('name')!;
  homeRow = document.getElementById('home')!;
});

afterEach(() => {
  for (const stop of stops) stop();
  shell.uninstall();
  document.body.innerHTML = '';
});

describe('the page-wide router of browser-extension image drags', () => {
  it('records where each drop lands and hands the committed image to that one side', async () => {
    register();
    const cases: Array<[string, Element, 'canvas' | 'library', string | undefined]> = [
      ['a node on the surface', document.getElementById('node')!, 'canvas', undefined],
      ['a folder row', folderRow, 'library', 'f1'],
      ['the home entry', homeRow, 'library', 'all'],
      ['anywhere else', document.getElementById('else')!, 'library', undefined],
    ];
    for (const [what, target, side, folder] of cases) {
      board = [];
      library = [];
      shell.fire('browser-extension-image-drag-started', { dragId: what });
      const pageSaw = vi.fn();
      target.addEventListener('drop', pageSaw);
      const event = drop(target);
      expect(event.defaultPrevented, what).toBe(true);
      expect(pageSaw, what).not.toHaveBeenCalled();
      await flush();
      shell.fire('browser-extension-image-drop-committed', { ...IMAGE, dragId: what });
      await flush();
      if (side === 'canvas') {
        expect(board, what).toEqual([[{ ...IMAGE, dragId: what }, { x: 1040, y: 1030 }]]);
        expect(library, what).toEqual([]);
      } else {
        expect(library, what).toEqual([[{ ...IMAGE, dragId: what }, folder]]);
        expect(board, what).toEqual([]);
      }
    }
    expect(shell.callsTo('browser_extension_accept_current_web_drag')).toHaveLength(cases.length);
    expect(edgeEvents()).toEqual([]);
  });

  it('sends an image without a recorded drop to the library, and leaves drops alone outside a drag', async () => {
    register();
    shell.fire('browser-extension-image-drop-committed', IMAGE);
    await flush();
    expect(library).toEqual([[IMAGE, undefined]]);
    expect(board).toEqual([]);
    // A cancelled drag forgets its target; later drops are the page's own.
    shell.fire('browser-extension-image-drag-started', { dragId: 'd2' });
    drop(surface);
    shell.fire('browser-extension-image-drag-cancelled', null);
    expect(drop(surface).defaultPrevented).toBe(false);
    shell.fire('browser-extension-image-drop-committed', IMAGE);
    await flush();
    expect(board).toEqual([]);
    expect(library).toHaveLength(2);
  });

  it('forgets the target when the accept answers false or fails', async () => {
    register();
    const answers: Array<[string, () => unknown]> = [
      ['false', () => false],
      ['nothing', () => null],
      ['a failure', () => {
        throw 'Command browser_extension_accept_current_web_drag not found';
      }],
    ];
    for (const [what, answer] of answers) {
      library = [];
      shell.handle('browser_extension_accept_current_web_drag', answer);
      shell.fire('browser-extension-image-drag-started', { dragId: 'd3' });
      drop(surface);
      await flush();
      shell.fire('browser-extension-image-drop-committed', IMAGE);
      await flush();
      expect(library, what).toEqual([[IMAGE, undefined]]);
    }
    expect(board).toEqual([]);
    expect(warn.mock.calls.filter((c) => c[0] === 'browser extension drag accept failed:')).toHaveLength(1);
  });

  it('tells the edge window of an image without a source or without a side to take it', async () => {
    register({ canvas: true });
    for (const payload of [{ dragId: 'x1' }, { dragId: 'x2', imageUrl: '  ', dataUrl: '', localPath: '' }]) {
      shell.fire('browser-extension-image-drop-committed', payload);
    }
    await flush();
    // Only the board is there and the drop was not on it.
    shell.fire('browser-extension-image-drop-committed', { ...IMAGE, dragId: 'x3' });
    await flush();
    expect(board).toEqual([]);
    expect(edgeEvents()).toEqual([
      ['browser-extension-image-save-failed', { dragId: 'x1' }],
      ['browser-extension-image-save-failed', { dragId: 'x2' }],
      ['browser-extension-image-save-failed', { dragId: 'x3' }],
    ]);
  });

  it('listens once however many sides register, and stops when the last leaves', async () => {
    register();
    register({ library: true });
    shell.fire('browser-extension-image-drop-committed', IMAGE);
    await flush();
    expect(library).toHaveLength(1);
    for (const stop of stops.splice(0)) stop();
    await flush();
    shell.fire('browser-extension-image-drag-started', { dragId: 'd4' });
    expect(router.active).toBe(false);
    expect(drop(surface).defaultPrevented).toBe(false);
  });
});

describe('the library side of the hand-over', () => {
  it('passes the payload as a web image filed in the folder dropped on', async () => {
    const calls: Array<[string, string | undefined, readonly string[], WebImageDetails | undefined]> = [];
    const target = libraryExtensionTarget({
      addExtensionImageToLibrary: async (url, name, fallbacks, details) => void calls.push([url, name, fallbacks, details]),
    });
    const full: ExtensionDropPayload = {
      dragId: 'd5',
      imageUrl: 'https://img.test/a.jpg',
      dataUrl: 'data:image/png;base64,AA',
      imageTitle: ' ',
      alt: '猫',
      pageTitle: '页面',
      pageUrl: 'https://site.test/p',
      width: 640,
      height: 480,
      sourceType: 'img',
      localPath: '/tmp/ext/a.jpg',
    };
    await target.add(full, 'f1');
    await target.add({ dataUrl: 'data:image/png;base64,BB' }, 'all');
    await target.add({ localPath: '/tmp/ext/b.png', imageUrl: 'blob:x' }, undefined);
    expect(calls).toEqual([
      [
        'https://img.test/a.jpg',
        '猫',
        ['data:image/png;base64,AA'],
        {
          sourceUrl: 'https://img.test/a.jpg',
          pageUrl: 'https://site.test/p',
          pageTitle: '页面',
          imageAlt: '猫',
          width: 640,
          height: 480,
          sourceType: 'img',
          dragId: 'd5',
          localPath: '/tmp/ext/a.jpg',
          folderId: 'f1',
        },
      ],
      ['data:image/png;base64,BB', undefined, [], { folderId: '' }],
      ['blob:x', undefined, [], { localPath: '/tmp/ext/b.png' }],
    ]);
  });
});

describe('drops the native side keeps until they are filed', () => {
  it('clears a drop once its target took it, and files the ones a reload or a kill left', async () => {
    const kept = new Map<string, ExtensionDropPayload>([
      ['left-1', { dragId: 'left-1', localPath: '/cache/l1.png' }],
      ['left-2', { dragId: 'left-2', imageUrl: 'https://img.test/l2.png' }],
      ['live-1', { ...IMAGE, dragId: 'live-1' }],
    ]);
    shell.handle('get_pending_web_drops', () => [...kept.values()]);
    shell.handle('mark_web_drops_filed', ({ dragIds }: { dragIds: string[] }) => {
      for (const id of dragIds) kept.delete(id);
      return dragIds.length;
    });
    register({ library: true });
    shell.fire('browser-extension-image-drag-started', { dragId: 'live-1' });
    drop(folderRow);
    shell.fire('browser-extension-image-drop-committed', { ...IMAGE, dragId: 'live-1' });
    await flush();
    await flush();
    expect(kept.has('live-1')).toBe(false);
    const filed = await router.fileLeftDrops({ add: async (payload, folder) => void library.push([payload, folder]) });
    await flush();
    expect(filed).toBe(2);
    // The live drop went to its folder once; the left ones to the root.
    expect(library.map(([p, f]) => [p.dragId, f])).toEqual([
      ['live-1', 'f1'],
      ['left-1', undefined],
      ['left-2', undefined],
    ]);
    expect(kept.size).toBe(0);
  });
});
