// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { CanvasAdditions } from './additions';
import { CanvasIntake } from './canvasIntake';
import type { CanvasModel } from './CanvasModel';
import { openTestBoard } from './testing/testBoard';
import { fileDropSignature, NativeDropRules, physicalToLogical } from './dropRouting';
import { CanvasClipboard, pastedParts } from './systemClipboard';
import type { CanvasNodeRecord } from './types';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

let shell: FakeShell;
let now = 10_000;
let toasts: string[] = [];

beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
  now = 10_000;
  toasts = [];
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => shell.uninstall());

async function openModel(): Promise<CanvasModel> {
  return (await openTestBoard(toasts)).model;
}

/** A surface whose board coordinates equal the page's. */
const surface = { clientToBoard: (x: number, y: number) => ({ x, y }), view: () => null, contains: () => true };

async function setup(options: { clipboardImages?: File[] } = {}) {
  const model = await openModel();
  const templates: unknown[] = [];
  const additions = new CanvasAdditions(model, { now: () => now, importTemplate: (t) => templates.push(t) });
  const assets: string[] = [];
  const intake = new CanvasIntake(model, additions, surface, {
    now: () => now,
    measure: async () => ({ width: 200, height: 100 }),
    cacheDir: async () => '',
    addLibraryAsset: async (id) => {
      assets.push(id);
      return id === 'asset-1' ? 'node-of-asset' : '';
    },
    readClipboardImages: async () => options.clipboardImages ?? [],
  });
  return { model, additions, intake, templates, assets };
}

interface FakeData {
  data?: Record<string, string>;
  files?: File[];
}

function transfer({ data = {}, files = [] }: FakeData): DataTransfer {
  return {
    types: [...Object.keys(data), ...(files.length > 0 ? ['Files'] : [])],
    files,
    items: files.map((f) => ({ kind: 'file', type: f.type, getAsFile: () => f })),
    getData: (type: string) => data[type] ?? '',
  } as unknown as DataTransfer;
}

function pngFile(name: string): File {
  return new File([new Uint8Array([137, 80, 78, 71])], name, { type: 'image/png' });
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('drops on the surface', () => {
  it('take the first way that fits, in order', async () => {
    const { intake, assets, model } = await setup();
    shell.handle('path_kind', 'file');
    shell.handle('cache_local_file_to_dir', (a: Record<string, unknown>) => `/cache/${String(a.path).split('/').pop()}`);
    shell.handle('collect_drop_media_paths', (a: Record<string, unknown>) => a.paths);
    shell.handle('cache_web_image', '/cache/web.png');
    shell.handle('save_dropped_file', '/uploads/dropped.png');

    // A library asset id as the plain text.
    expect(await intake.surfaceDrop(transfer({ data: { 'text/plain': 'asset-1' } }), 300, 300)).toBe('asset');
    expect(assets).toEqual(['asset-1']);
    // An id that names no usable asset goes on; a web image address wins over the paths.
    now += 5000;
    expect(
      await intake.surfaceDrop(transfer({ data: { 'text/plain': 'https://img.test/a.png', 'text/uri-list': 'file:///home/u/b.png' } }), 300, 300),
    ).toBe('web-image');
    now += 5000;
    expect(await intake.surfaceDrop(transfer({ data: { 'text/uri-list': 'file:///home/u/b.png' } }), 400, 300)).toBe('paths');
    now += 5000;
    expect(await intake.surfaceDrop(transfer({ files: [pngFile('shot.png')] }), 500, 300)).toBe('files');
    await flush();
    expect(model.nodes.map((n) => [n.item.type, n.item.path])).toEqual([
      ['image', '/cache/web.png'],
      ['image', '/cache/b.png'],
      ['image', '/uploads/dropped.png'],
    ]);
    expect(shell.callsTo('save_dropped_file')[0].args).toMatchObject({ fileName: 'shot.png' });
    now += 5000;
    expect(await intake.surfaceDrop(transfer({ data: { 'text/plain': 'just some words' } }), 1, 1)).toBe('nothing');
    expect(toasts.at(-1)).toBe('无限画布只接收图片或视频');
  });

  it('send a JSON template to the template reader and refuse a text file', async () => {
    const { intake, templates, model } = await setup();
    shell.handle('read_canvas_template_json', (a: Record<string, unknown>) => ({ workflows: [], from: a.path }));
    expect(await intake.surfaceDrop(transfer({ data: { 'text/uri-list': 'file:///home/u/t.json' } }), 10, 10)).toBe('paths');
    expect(templates).toEqual([{ workflows: [], from: '/home/u/t.json' }]);
    expect(model.nodes).toEqual([]);
    expect(toasts).toEqual([]);
    now += 5000;
    expect(await intake.surfaceDrop(transfer({ data: { 'text/uri-list': 'file:///home/u/notes.txt' } }), 10, 10)).toBe('nothing');
    expect(toasts).toEqual(['无限画布只接收图片或视频']);
    // A file drop holding only JSON counts as handled.
    now += 5000;
    const json = new File(['{}'], 'preset.json', { type: 'application/json' });
    expect(await intake.surfaceDrop(transfer({ files: [json] }), 10, 10)).toBe('files');
    expect(toasts).toEqual(['无限画布只接收图片或视频']);
  });

  it('read an image file a web page drag carries, with the page address as a candidate', async () => {
    const { intake, model } = await setup();
    shell.handle('cache_web_image', (a: Record<string, unknown>) => {
      if (String(a.url).startsWith('data:')) throw 'not cached';
      return '/cache/page.png';
    });
    const data = transfer({ data: { 'text/uri-list': 'https://img.test/p.png' }, files: [pngFile('p.png')] });
    expect(await intake.surfaceDrop(data, 300, 300)).toBe('web-image');
    expect(shell.callsTo('cache_web_image').map((c) => String(c.args.url).slice(0, 11))).toEqual(['data:image/', 'https://img']);
    expect(model.nodes[0].item).toMatchObject({ name: 'p.png', path: '/cache/page.png', sourceUrl: 'https://img.test/p.png' });
    // The shell's report of the same drop is not taken.
    expect(intake.dropPaths(['/tmp/p.png'])).toBeNull();
  });

  it('record a signature of the dropped files', () => {
    const a = new File(['x'], 'a.png', { type: 'image/png', lastModified: 5 });
    expect(fileDropSignature([a])).toBe('a.png|1|5');
  });
});

describe('native drops', () => {
  it('are ignored right after a web image drop, and after a page drop unless they hold JSON', () => {
    let t = 0;
    const rules = new NativeDropRules(() => t);
    expect(rules.accepts(['/a.png'])).toBe(true);
    rules.noteWebImageDrop();
    t = 1499;
    expect(rules.accepts(['/a.json'])).toBe(false);
    t = 1500;
    expect(rules.accepts(['/a.png'])).toBe(true);
    rules.noteDomDrop();
    t = 2199;
    expect(rules.accepts(['/a.png'])).toBe(false);
    expect(rules.accepts(['/a.png', '/t.JSON'])).toBe(true);
    t = 2200;
    expect(rules.accepts(['/a.png'])).toBe(true);
  });

  it('convert the pointer from physical pixels and drop at it', async () => {
    expect(physicalToLogical({ x: 300, y: 150 }, 2)).toEqual({ x: 150, y: 75 });
    expect(physicalToLogical({ x: 30, y: 15 }, 0)).toEqual({ x: 30, y: 15 });
    const { intake, model } = await setup();
    shell.handle('path_kind', 'file');
    shell.handle('cache_local_file_to_dir', (a: Record<string, unknown>) => String(a.path));
    shell.handle('collect_drop_media_paths', (a: Record<string, unknown>) => a.paths);
    intake.shellDrag({ type: 'enter', paths: ['/p/a.png'], position: { x: 1000, y: 800 } }, 2);
    intake.shellDrag({ type: 'over', paths: ['/p/a.png'], position: { x: 1200, y: 1000 } }, 2);
    expect(await intake.shellDrag({ type: 'drop', paths: ['/p/a.png'], position: { x: 1200, y: 1000 } }, 2)).toBe(1);
    expect([model.nodes[0].x, model.nodes[0].y]).toEqual([600 - 92, 500 - 64]);
    // The edge trigger's web image lands at the last pointer; a file drop right after is ignored.
    shell.handle('cache_web_image', '/cache/w.png');
    await intake.edgeWebImage({ url: 'https://img.test/w.png', name: 'w', fallbackUrls: [] });
    expect(intake.dropPaths(['/p/b.png'])).toBeNull();
    expect(model.nodes).toHaveLength(2);
  });
});

describe('web images', () => {
  it.each([
    // previous inline, this inline, gap ms, added
    [true, true, 1199, false],
    [true, true, 1200, true],
    [true, false, 2999, false],
    [true, false, 3000, true],
    [false, false, 499, false],
    [false, false, 500, true],
  ])('after inline=%s, inline=%s %s ms later is added: %s', async (prevInline, inline, gap, added) => {
    const { intake, model } = await setup();
    shell.handle('cache_web_image', '/cache/x.png');
    await intake.webImages.addWebImage(prevInline ? PNG : 'https://img.test/1.png', 'a', { x: 100, y: 100 });
    now += gap;
    await intake.webImages.addWebImage(inline ? PNG : 'https://img.test/2.png', 'b', { x: 100, y: 100 });
    expect(model.nodes).toHaveLength(added ? 2 : 1);
  });

  it('replaces the address by the inline copy that follows it, and drops its late cache result', async () => {
    const { intake, model } = await setup();
    let release: (v: string) => void = () => undefined;
    shell.handle('cache_web_image', (a: Record<string, unknown>) =>
      String(a.url).startsWith('https:') ? new Promise<string>((r) => (release = r)) : '/cache/inline.png',
    );
    const first = intake.webImages.addWebImage('https://img.test/1.png', 'a', { x: 100, y: 100 });
    await flush();
    expect(model.nodes).toHaveLength(1);
    now += 2000;
    await intake.webImages.addWebImage(PNG, 'b', { x: 100, y: 100 });
    release('/cache/late.png');
    expect(await first).toBeNull();
    expect(model.nodes.map((n) => n.item.path)).toEqual(['/cache/inline.png']);
  });

  it('falls back to the next candidate and keeps the http source', async () => {
    const { intake, model } = await setup();
    shell.handle('cache_web_image', (a: Record<string, unknown>) => {
      if (a.url === 'https://img.test/broken.png') throw 'HTTP 404';
      return '/cache/fallback.png';
    });
    const node = await intake.webImages.addWebImage('https://img.test/broken.png', 'pic', { x: 300, y: 300 }, [
      'https://img.test/broken.png',
      'ftp://img.test/no.png',
      'https://cdn.test/ok.png',
    ]);
    expect(shell.callsTo('cache_web_image').map((c) => c.args.url)).toEqual(['https://img.test/broken.png', 'https://cdn.test/ok.png']);
    expect(node?.item).toMatchObject({ path: '/cache/fallback.png', sourceUrl: 'https://img.test/broken.png', name: 'pic' });
    expect(model.nodes[0]).toMatchObject({ width: 200, height: 100, x: 208, y: 236 });
    expect(model.selectedIds).toEqual([]);
    expect(toasts).toEqual(['已添加网页图片到无限画布，正在缓存']);
  });

  it('tries at most seven candidates and reports the last error; a removed node ignores it', async () => {
    const { intake, model } = await setup();
    shell.handle('cache_web_image', (a: Record<string, unknown>) => {
      throw `bad ${String(a.url)}`;
    });
    const urls = Array.from({ length: 9 }, (_, i) => `https://img.test/${i}.png`);
    expect(await intake.webImages.addWebImage(urls[0], 'x', null, urls.slice(1))).toBeNull();
    expect(shell.callsTo('cache_web_image')).toHaveLength(7);
    expect(model.nodes).toHaveLength(1);
    expect(toasts.at(-1)).toBe('网页图片已加入画布，缓存失败');
    // A node removed before its cache result arrives stays removed and says nothing.
    let release: (v: string) => void = () => undefined;
    shell.handle('cache_web_image', () => new Promise<string>((r) => (release = r)));
    now += 5000;
    const pending = intake.webImages.addWebImage('https://img.test/late.png', 'late', null);
    await flush();
    const id = model.nodes[1].id;
    model.removeNodes([id]);
    const before = toasts.length;
    release('/cache/late.png');
    expect(await pending).toBeNull();
    expect(model.nodes.map((n) => n.item.path)).toEqual(['https://img.test/0.png']);
    expect(toasts.length).toBe(before);
  });
});

describe('browser-extension images', () => {
  it('are saved onto the board at the drop point on the surface, and the edge window is told', async () => {
    const { intake, model } = await setup();
    shell.handle('cache_web_image', '/cache/ext.png');
    const drop = { target: null, clientX: 400, clientY: 300 } as unknown as DragEvent;
    const point = intake.extensionPoint(drop);
    expect(point).toEqual({ x: 400, y: 300 });
    await intake.addExtensionImage({ dragId: 'd1', imageUrl: 'https://img.test/e.png', alt: '猫', pageUrl: 'https://site.test/p', sourceType: 'img' }, point!);
    expect(model.nodes).toHaveLength(1);
    expect(model.nodes[0].item).toMatchObject({ name: '猫', path: '/cache/ext.png', captureSource: 'browser-extension', captureSourceType: 'img', sourceSite: 'site.test' });
    expect(shell.emitted.filter((e) => e.target === 'edge')).toEqual([{ target: 'edge', event: 'browser-extension-image-save-succeeded', payload: { dragId: 'd1' } }]);
    expect(toasts).toEqual(['正在保存网页图片', '网页图片已保存到画布']);
  });

  it('are not claimed off the surface, and fail with a message to the edge window without an image', async () => {
    const model = await openModel();
    const outside = new CanvasIntake(model, new CanvasAdditions(model), { ...surface, contains: () => false }, { cacheDir: async () => '' });
    expect(outside.extensionPoint({ target: null, clientX: 1, clientY: 1 } as unknown as DragEvent)).toBeNull();
    await outside.addExtensionImage({ dragId: 'd3' }, { x: 1, y: 1 });
    expect(toasts).toContain('网页图片保存失败');
    expect(shell.emitted.filter((e) => e.target === 'edge').map((e) => [e.event, e.payload])).toEqual([
      ['browser-extension-image-save-failed', { dragId: 'd3' }],
    ]);
    expect(model.nodes).toEqual([]);
  });
});

describe('paste', () => {
  it('names its parts in the toast', () => {
    expect(pastedParts(2, 0)).toBe(' 2 张图片');
    expect(pastedParts(0, 1)).toBe(' 1 段文字');
    expect(pastedParts(1, 1)).toBe(' 1 张图片、1 段文字');
    expect(pastedParts(0, 0)).toBe('剪贴板内容');
  });

  it('saves pasted images to files, keeping the data when saving fails', async () => {
    const { intake, model } = await setup();
    let saves = 0;
    shell.handle('save_dropped_file', () => {
      saves += 1;
      if (saves === 2) throw 'disk full';
      return `/uploads/paste-${saves}.png`;
    });
    expect(intake.paste(transfer({ files: [pngFile('a.png'), new File([new Uint8Array([1])], '', { type: 'image/png' })] }))).toBe(true);
    await vi.waitFor(() => expect(model.nodes).toHaveLength(2));
    expect(shell.callsTo('save_dropped_file').map((c) => c.args.fileName)).toEqual(['a.png', 'canvas-image.png']);
    expect(model.nodes[0].item).toMatchObject({ type: 'image', name: 'a.png', path: '/uploads/paste-1.png' });
    expect(model.nodes[1].item.path).toBeUndefined();
    expect(String(model.nodes[1].item.url)).toMatch(/^data:image\/png;base64,/);
    expect(model.nodes[1].item.name).toBe('画布图片');
    expect(toasts).toEqual(['已粘贴 2 张图片到画布']);
  });

  it('pastes text as one card and follows the board clipboard rule', async () => {
    const { intake, model } = await setup();
    expect(intake.paste(transfer({ data: { 'text/plain': '第一行\n第二行' } }))).toBe(true);
    await vi.waitFor(() => expect(model.nodes).toHaveLength(1));
    expect(model.nodes[0].item).toMatchObject({ type: 'text', content: '第一行\n第二行', name: '第一行' });
    expect([model.nodes[0].width, model.nodes[0].height]).toEqual([520, 420]);
    expect(toasts.at(-1)).toBe('已粘贴 1 段文字到画布');
    // Copied on the board: the board's clipboard wins over the system's text.
    model.copyNodes([model.nodes[0].id]);
    expect(intake.paste(transfer({ data: { 'text/plain': 'other' } }))).toBe(true);
    expect(model.nodes).toHaveLength(2);
    expect(toasts.at(-1)).toBe('已粘贴 1 个画布元素');
    // Blank system clipboard: the board's nodes; a blank paste with nothing on the board does nothing.
    model.preferBoardClipboard = false;
    expect(intake.paste(transfer({ data: { 'text/plain': '  ' } }))).toBe(true);
    expect(model.nodes).toHaveLength(3);
  });

  it('reads images from the asynchronous clipboard when the paste event carries none', async () => {
    const { intake, model } = await setup({ clipboardImages: [new File([new Uint8Array([1, 2])], '', { type: 'image/png' })] });
    shell.handle('save_dropped_file', '/uploads/x.png');
    expect(intake.paste(transfer({}))).toBe(false);
    await vi.waitFor(() => expect(model.nodes).toHaveLength(1));
    expect(model.nodes[0].item.path).toBe('/uploads/x.png');
  });
});

describe('copying an image node to the system clipboard', () => {
  function imageNode(item: Partial<CanvasNodeRecord['item']>): CanvasNodeRecord {
    return { id: 'n1', x: 0, y: 0, width: 10, height: 10, item: { id: 'i1', type: 'image', ...item } };
  }

  it.each([
    ['copying files is unsupported here', '{"code":"UNSUPPORTED_PLATFORM","feature":"native_file_clipboard","platform":"linux"}', '当前平台暂不支持此功能：复制文件，已复制图片数据'],
    ['the file copy failed for another reason', 'clipboard busy', '图片已复制，可粘贴到微信等程序'],
  ])('falls through the file copy and the native copy to the image data (%s)', async (_case, fileError, toast) => {
    const model = await openModel();
    const copied: string[] = [];
    const clip = new CanvasClipboard(model, { copyDataUrl: async (u) => void copied.push(u) });
    shell.reject('copy_files_to_clipboard', fileError);
    shell.reject('copy_image', 'copy_image currently supports Windows only');
    shell.handle('read_local_image_data_url', PNG);
    expect(await clip.copyImageToSystemClipboard(imageNode({ path: '/home/u/a.png' }))).toBe(true);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['copy_files_to_clipboard', 'copy_image', 'read_local_image_data_url']);
    expect(shell.callsTo('read_local_image_data_url')[0].args).toEqual({ path: '/home/u/a.png' });
    expect(copied).toEqual([PNG]);
    expect(toasts).toEqual([toast]);
  });

  it('copies a node whose file name is not UTF-8 as that file', async () => {
    const model = await openModel();
    const clip = new CanvasClipboard(model);
    shell.handle('copy_files_to_clipboard', null);
    expect(await clip.copyImageToSystemClipboard(imageNode({ path: 'file:///home/u/caf%E9.png' }))).toBe(true);
    expect(shell.callsTo('copy_files_to_clipboard')[0].args).toEqual({ paths: ['file:///home/u/caf%E9.png'] });
  });

  it('caches a web image before reading it, and says when everything failed', async () => {
    const model = await openModel();
    const clip = new CanvasClipboard(model, { copyDataUrl: async () => Promise.reject(new Error('no clipboard')) });
    shell.reject('copy_image', 'copy_image currently supports Windows only');
    shell.handle('cache_web_image', '/cache/r.png');
    shell.handle('read_local_image_data_url', PNG);
    expect(await clip.copyImageToSystemClipboard(imageNode({ url: 'https://img.test/r.png' }))).toBe(false);
    expect(shell.callsTo('copy_files_to_clipboard')).toEqual([]);
    expect(shell.callsTo('cache_web_image')[0].args).toEqual({ url: 'https://img.test/r.png', name: 'local-vision-reference' });
    expect(toasts).toEqual(['图片复制失败']);
  });

  it('refuses what is not an image or has no source', async () => {
    const model = await openModel();
    const clip = new CanvasClipboard(model);
    expect(await clip.copyImageToSystemClipboard({ ...imageNode({}), item: { id: 't', type: 'text' } })).toBe(false);
    expect(await clip.copyImageToSystemClipboard(imageNode({}))).toBe(false);
    expect(toasts).toEqual(['请选择画布里的图片', '这张图片没有可复制的来源']);
    expect(shell.calls).toEqual([]);
  });

  it('copies a single image node to both clipboards', async () => {
    const { intake, model } = await setup();
    shell.handle('copy_files_to_clipboard', null);
    model.addNodes([imageNode({ path: '/p/a.png' })]);
    expect(await intake.copyNodes(['n1'])).toBe(1);
    expect(toasts.at(-1)).toBe('已复制，可在画布或微信等程序粘贴');
    shell.reject('copy_files_to_clipboard', 'no');
    shell.reject('copy_image', 'no');
    shell.reject('read_local_image_data_url', 'no');
    await intake.copyNodes(['n1']);
    expect(toasts.at(-1)).toBe('已复制到画布，系统图片剪贴板写入失败');
    expect(model.preferBoardClipboard).toBe(true);
  });
});

describe('local files', () => {
  it('are copied into the configured cache folder', async () => {
    const model = await openModel();
    shell.handle('path_kind', 'file');
    shell.handle('collect_drop_media_paths', (a: Record<string, unknown>) => a.paths);
    shell.handle('cache_local_file_to_dir', (a: Record<string, unknown>) => `${String(a.dir ?? '/default')}/a.png`);
    const additions = new CanvasAdditions(model, { now: () => now, cacheDir: async () => '/mine' });
    expect(await additions.addDroppedPaths(['/p/a.png'], null)).toBe(1);
    expect(shell.callsTo('cache_local_file_to_dir')[0].args).toEqual({ path: '/p/a.png', dir: '/mine' });
    expect(model.nodes[0].item).toMatchObject({ path: '/mine/a.png', sourceUrl: '/p/a.png' });
  });
});
