import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CanvasAdditions, clipboardTextName, clipboardTextSize, fitMediaSize, placementForNewNode } from './additions';
import { openTestBoard } from './testing/testBoard';

describe('sizes and placement', () => {
  it.each([
    [1920, 1080, 720, 405],
    [1000, 2000, 280, 560],
    [300, 200, 300, 200],
    [0, 100, 360, 260],
    [undefined, undefined, 360, 260],
  ])('fits %s x %s into %s x %s', (w, h, width, height) => {
    expect(fitMediaSize(w, h)).toEqual({ width, height });
  });

  it('places three dropped files at the point, each 22 further', () => {
    const point = { x: 500, y: 400 };
    expect([0, 1, 2].map((i) => placementForNewNode(i, point, null, 0))).toEqual([
      { x: 408, y: 336 },
      { x: 430, y: 358 },
      { x: 452, y: 380 },
    ]);
    expect(placementForNewNode(0, { x: 10, y: 10 }, null, 0)).toEqual({ x: 24, y: 24 });
  });

  it('places in the view without a point, else after the existing nodes', () => {
    expect(placementForNewNode(1, null, { scrollLeft: 200, scrollTop: 100, clientWidth: 1000, clientHeight: 500, scale: 2 }, 0)).toEqual({ x: 282, y: 132 });
    expect(placementForNewNode(1, null, null, 3)).toEqual({ x: 180 + 26 * 4, y: 150 + 22 * 4 });
  });

  it('sizes and names clipboard text', () => {
    expect(clipboardTextSize('ab')).toEqual({ width: 520, height: 420 });
    expect(clipboardTextSize(`${'x'.repeat(200)}\r\n${'y\n'.repeat(30)}`)).toEqual({ width: 760, height: 680 });
    expect(clipboardTextName('\n  第一行标题  \n第二行')).toBe('第一行标题');
    expect(clipboardTextName('   ')).toBe('剪贴板文字');
  });
});

describe('dropped paths', () => {
  let now = 1000;
  beforeEach(() => {
    now = 1000;
  });
  afterEach(() => vi.restoreAllMocks());

  async function setup() {
    const { model, toasts } = await openTestBoard();
    const calls: Array<[string, unknown]> = [];
    const templates: unknown[] = [];
    const invoke = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([cmd, args]);
      if (cmd === 'read_canvas_template_json') return { preset: 'p', path: args?.path } as T;
      if (cmd === 'collect_drop_media_paths') return args?.paths as T;
      if (cmd === 'path_kind') return 'file' as T;
      if (cmd === 'cache_local_file_to_dir') return `/cache/${String(args?.path).split('/').pop()}` as T;
      if (cmd === 'get_video_thumb') return 'data:image/jpeg;base64,AAAA' as T;
      throw new Error(`unexpected ${cmd}`);
    };
    const additions = new CanvasAdditions(model, { invoke, importTemplate: (t) => templates.push(t), now: () => now });
    return { model, toasts, calls, templates, additions };
  }

  it('sends a JSON template to the template reader and adds no node for it', async () => {
    const { additions, calls, templates, model, toasts } = await setup();
    expect(await additions.addDroppedPaths(['/home/u/preset.json'], { x: 300, y: 300 })).toBe(0);
    expect(calls).toEqual([['read_canvas_template_json', { path: '/home/u/preset.json' }]]);
    expect(templates).toEqual([{ preset: 'p', path: '/home/u/preset.json' }]);
    expect(model.nodes).toEqual([]);
    expect(toasts).toEqual([]);
  });

  it('hands a dropped template the board point its nodes go to', async () => {
    const { model } = await setup();
    const points: unknown[] = [];
    const invoke = async <T,>(cmd: string): Promise<T> => (cmd === 'read_canvas_template_json' ? ({ workflows: [] } as T) : (null as T));
    const additions = new CanvasAdditions(model, { invoke, importTemplate: (_t, _p, at) => points.push(at), now: () => 1000 });
    await additions.addDroppedPaths(['/home/u/flows.json'], { x: 300, y: 300 });
    expect(points).toEqual([{ x: 208, y: 236 }]);
  });

  it('refuses a text file', async () => {
    const { additions, model, toasts } = await setup();
    expect(await additions.addDroppedPaths(['/home/u/notes.txt'], null)).toBe(0);
    expect(model.nodes).toEqual([]);
    expect(toasts).toEqual(['无限画布只接收图片或视频']);
  });

  it('adds images and videos from their cached copies, once per drop', async () => {
    const { additions, model, toasts } = await setup();
    expect(await additions.addDroppedPaths(['/p/a.png', '/p/b.mp4', '/p/a.png', '/p/c.txt'], { x: 500, y: 400 })).toBe(2);
    expect(model.nodes.map((n) => [n.item.type, n.item.path, n.item.sourceUrl, n.x, n.y])).toEqual([
      ['image', '/cache/a.png', '/p/a.png', 408, 336],
      ['video', '/cache/b.mp4', '/p/b.mp4', 430, 358],
    ]);
    expect(model.nodes[1].item.thumbnail).toBe('data:image/jpeg;base64,AAAA');
    expect(model.nodes[0].id.startsWith('canvas_image_c1_')).toBe(true);
    expect(toasts.at(-1)).toBe('已添加 2 个媒体，1 个文件暂未显示');
    // The shell reports the same drop again right after: ignored.
    now += 300;
    expect(await additions.addDroppedPaths(['/p/a.png', '/p/b.mp4', '/p/c.txt'], { x: 500, y: 400 })).toBe(0);
    expect(model.nodes).toHaveLength(2);
    now += 1000;
    expect(await additions.addDroppedPaths(['/p/a.png'], null)).toBe(1);
    expect(toasts.at(-1)).toBe('已添加 1 个素材到无限画布');
  });
});

describe('video thumbnails', () => {
  afterEach(() => vi.restoreAllMocks());

  const FRAME = 'data:image/jpeg;base64,FRAME';
  const NATIVE = 'data:image/jpeg;base64,NATIVE';

  async function videoNode(native: () => unknown, grab: (url: string) => Promise<string>) {
    const { model } = await openTestBoard();
    const invoke = async <T,>(cmd: string): Promise<T> => {
      if (cmd === 'path_kind') return 'file' as T;
      if (cmd === 'cache_local_file_to_dir') return '/cache/v.mp4' as T;
      if (cmd === 'get_video_thumb') return native() as T;
      throw new Error(`unexpected ${cmd}`);
    };
    const grabbed: string[] = [];
    const additions = new CanvasAdditions(model, {
      invoke,
      measure: async (src) => (src === FRAME ? { width: 640, height: 360 } : src === NATIVE ? { width: 100, height: 200 } : null),
      grabVideoFrame: (url) => {
        grabbed.push(url);
        return grab(url);
      },
    });
    const node = await additions.nodeForLocalFile('/p/v.mp4', 0, { x: 500, y: 400 }, null);
    return { node: node!, grabbed };
  }

  type Case = [string, () => unknown, (url: string) => Promise<string>, string | undefined, boolean, number[], string | null];
  it.each<Case>([
    ['the native thumbnail', () => NATIVE, async () => FRAME, NATIVE, false, [100, 200], null],
    ['a failed native thumbnail', () => Promise.reject(new Error('no ffmpeg')), async () => FRAME, FRAME, true, [640, 360], null],
    ['an empty native thumbnail', () => '', async () => FRAME, FRAME, true, [640, 360], null],
    ['no frame from the page either', () => '', async () => '', undefined, true, [320, 180], 'empty'],
    ['a frame grab that throws', () => Promise.reject(new Error('no ffmpeg')), async () => Promise.reject(new Error('decode')), undefined, true, [320, 180], 'decode'],
    ['a grab giving no image', () => null, async () => 'blob:not-an-image', undefined, true, [320, 180], 'empty'],
  ])('%s', async (_what, native, grab, thumbnail, pageGrab, size, logged) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { node, grabbed } = await videoNode(native, grab);
    expect(node.item.type).toBe('video');
    expect(node.item.thumbnail).toBe(thumbnail);
    expect([node.width, node.height]).toEqual(size);
    expect(grabbed).toEqual(pageGrab ? [expect.stringContaining(encodeURIComponent('/cache/v.mp4'))] : []);
    const logs = warn.mock.calls.filter((c) => c[0] === '画布视频缩略图生成失败:');
    expect(logs).toEqual(logged ? [['画布视频缩略图生成失败:', logged]] : []);
  });
});
