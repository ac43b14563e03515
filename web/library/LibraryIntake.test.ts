// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { toDisplaySource } from '../shared/paths';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { resetPanelsForTests } from '../shell/panels';
import { LibraryIntake } from './LibraryIntake';
import { LibraryModel } from './LibraryModel';
import { MemoryLibrary } from './testing/memoryLibrary';

// The drop parser's own cases are its tests; here it only has to hand addresses through.
vi.mock('../shared/webDrop', () => ({
  normalizeImageUrl: (url: string) => (/^(?:https?:|data:image\/)/i.test(url.trim()) ? url.trim() : ''),
  suggestWebImageName: (url: string) => url.split('/').pop() || 'image.png',
  extractWebImageDrop: () => null,
  firstImageFile: () => null,
  readFileAsDataUrl: async () => '',
}));

let shell: FakeShell;
let lib: MemoryLibrary;
let model: LibraryModel;
let clock: number;
let shown: number;

function makeIntake(extra: Partial<ConstructorParameters<typeof LibraryIntake>[1]> = {}) {
  return new LibraryIntake(model, { showPanel: () => (shown += 1), now: () => clock, ...extra });
}

async function settle() {
  for (let i = 0; i < 5; i += 1) await vi.advanceTimersByTimeAsync(50);
  await model.store.whenIdle();
}

beforeEach(async () => {
  vi.useFakeTimers();
  resetPanelsForTests();
  localStorage.clear();
  clock = 10_000;
  shown = 0;
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  shell.handle('get_web_image_cache_dir', '/cache');
  shell.handle('path_kind', ({ path }: { path: string }) => (path.endsWith('/') || !path.includes('.') ? 'directory' : 'file'));
  shell.handle('relocate_web_cache_file', ({ path }: { path: string }) => path);
  shell.handle('cache_local_file_to_dir', ({ path }: { path: string }) => `/cache/${path.split('/').pop()}`);
  shell.handle('get_video_thumb', 'data:image/jpeg;base64,THUMB');
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  model = new LibraryModel();
  await model.start();
  await settle();
});
afterEach(() => {
  model.dispose();
  shell.uninstall();
  vi.useRealTimers();
});

describe('dropped files', () => {
  it('adds three files once when the same drop comes twice within half a second, then caches them', async () => {
    const intake = makeIntake();
    const paths = ['/in/a.png', '/in/b.mp4', '/in/c.pdf'];
    await intake.addDroppedPathsToLibrary(paths);
    clock += 400;
    expect(await intake.addDroppedPathsToLibrary([...paths, ' ', '/in/a.png'])).toEqual([]);
    await settle();
    const held = model.store.assets;
    expect(held.map((i) => i.name)).toEqual(['a.png', 'b.mp4', 'c.pdf']);
    expect(held.map((i) => i.type)).toEqual(['image', 'video', 'file']);
    expect(held[0]).toMatchObject({ path: '/cache/a.png', sourceUrl: '/in/a.png', originalUrl: '/in/a.png' });
    expect(held[1].thumbnail).toBe('data:image/jpeg;base64,THUMB');
    expect(shell.callsTo('relocate_web_cache_file').map((c) => c.args.path)).toEqual(['/in/a.png']);
    expect(model.getState().activeTab).toBe('all');
    expect(shown).toBe(1);
    // The stored rows carry the cached paths.
    expect(lib.get(held[0].id)?.path).toBe('/cache/a.png');
  });

  it.each([
    ['fails', () => Promise.reject(new Error('no ffmpeg')), 'data:image/jpeg;base64,PAGE', 'data:image/jpeg;base64,PAGE', false],
    ['answers nothing', () => '', 'data:image/jpeg;base64,PAGE', 'data:image/jpeg;base64,PAGE', false],
    ['fails and the page has no frame either', () => Promise.reject(new Error('no ffmpeg')), '', undefined, true],
  ])('captures a video frame in the page when the native thumbnail %s', async (_what, native, frame, thumbnail, logged) => {
    shell.handle('get_video_thumb', native);
    const grabbed: string[] = [];
    const intake = makeIntake({ grabVideoFrame: async (url) => (grabbed.push(url), frame) });
    await intake.addDroppedPathsToLibrary(['/in/v.mp4']);
    await settle();
    expect(model.store.assets[0]).toMatchObject({ type: 'video', path: '/cache/v.mp4' });
    expect(model.store.assets[0].thumbnail).toBe(thumbnail);
    expect(grabbed).toEqual([expect.stringContaining(encodeURIComponent('/cache/v.mp4'))]);
    expect(vi.mocked(console.warn).mock.calls.some((c) => c[0] === '视频缩略图生成失败:')).toBe(logged);
  });

  it('adds a folder as one uncached item and keeps a rename made while caching ran', async () => {
    let release: () => void = () => undefined;
    shell.handle('cache_local_file_to_dir', () => new Promise((resolve) => (release = () => resolve('/cache/x.txt'))));
    const intake = makeIntake();
    await intake.addDroppedPathsToLibrary(['/in/refs', '/in/x.txt']);
    const [folder, file] = model.store.assets;
    expect(folder).toMatchObject({ isDirectory: true, url: '', name: 'refs' });
    model.updateItem(file.id, (item) => ({ ...item, name: 'renamed' }));
    release();
    await settle();
    const after = model.store.assets.find((i) => i.id === file.id)!;
    expect(after).toMatchObject({ name: 'renamed', content: 'x.txt', path: '/cache/x.txt' });
    expect(shell.callsTo('cache_local_file_to_dir').map((c) => c.args.path)).toEqual(['/in/x.txt']);
  });

  it('keeps the dropped path when caching fails', async () => {
    shell.reject('cache_local_file_to_dir', 'disk full');
    const intake = makeIntake();
    await intake.addDroppedPathsToLibrary(['/in/a.txt']);
    await settle();
    expect(model.store.assets[0]).toMatchObject({ path: '/in/a.txt' });
    expect(model.store.assets[0].sourceUrl).toBeUndefined();
  });
});

describe('web images', () => {
  it('caches through the first candidate that answers and records the source', async () => {
    shell.handle('cache_web_image', ({ url }: { url: string }) => {
      if (url.includes('broken')) throw 'HTTP 404';
      return '/cache/web.png';
    });
    const intake = makeIntake();
    const item = await intake.addWebImageToLibrary('https://img.test/broken.png', '', ['https://img.test/good.png']);
    expect(item).toMatchObject({ path: '/cache/web.png', sourceUrl: 'https://img.test/broken.png' });
    expect(shell.callsTo('cache_web_image').map((c) => c.args.url)).toEqual(['https://img.test/broken.png', 'https://img.test/good.png']);
    expect(getToastState().message).toBe('网页图片已缓存');
    expect(model.getState().activeTab).toBe('image');
  });

  it('keeps only the inline copy when a browser sends the address and then the data', async () => {
    shell.handle('cache_web_image', '/cache/a.png');
    const intake = makeIntake();
    await intake.addWebImageToLibrary('https://img.test/a.png', 'a.png', []);
    clock += 200;
    await intake.addWebImageToLibrary('data:image/png;base64,AAAA', 'a.png', []);
    await settle();
    expect(model.store.assets).toHaveLength(1);
    expect(model.store.assets[0].path).toBe('/cache/a.png');
    expect(model.store.assets[0].sourceUrl).toBeUndefined();
    // The reverse order keeps the first.
    clock += 5000;
    await intake.addWebImageToLibrary('data:image/png;base64,BBBB', 'b.png', []);
    clock += 200;
    expect(await intake.addWebImageToLibrary('https://img.test/b.png', 'b.png', [])).toBeNull();
    expect(model.store.assets).toHaveLength(2);
  });

  it('keeps a failed web image with its address, but removes a failed extension image', async () => {
    shell.reject('cache_web_image', 'offline');
    const intake = makeIntake();
    const kept = await intake.addWebImageToLibrary('https://img.test/a.png', 'a.png', []);
    expect(kept?.path).toBe('https://img.test/a.png');
    expect(getToastState().message).toBe('网页图片已添加，缓存失败');
    clock += 5000;
    const gone = await intake.addWebImageToLibrary('https://img.test/b.png', 'b.png', [], { captureSource: 'browser-extension', dragId: 'd1' });
    expect(gone).toBeNull();
    expect(model.store.assets.map((i) => i.name)).toEqual(['a.png']);
    expect(getToastState().message).toBe('网页图片保存失败');
    expect(shell.callsTo('plugin:event|emit_to').map((c) => c.args)).toContainEqual(
      expect.objectContaining({ target: 'edge', event: 'browser-extension-image-save-failed' }),
    );
  });

  it('keeps every extension drag, however close together (each is one drag, never a repeat)', async () => {
    shell.handle('cache_web_image', ({ url }: { url: string }) => `/cache/${url.slice(-4)}.png`);
    const intake = makeIntake();
    for (const [i, data] of ['AAAA', 'BBBB', 'CCCC'].entries()) {
      clock += 100;
      await intake.addExtensionImageToLibrary(`data:image/png;base64,${data}`, `web ${i}`, [], { dragId: `drag-${i}` });
    }
    await settle();
    expect(model.store.assets.map((i) => i.name).sort()).toEqual(['web 0', 'web 1', 'web 2']);
  });

  // The card shows a thumbnail when it has one, else the original: a stored drag comes with its
  // thumbnail, so a large original never reaches the page just to be shrunk there.
  it.each([
    ['made', () => ({ path: '/data/thumbs/512/f.alpha-v2.jpg', width: 512, height: 384 }), toDisplaySource('/data/thumbs/512/f.alpha-v2.jpg')],
    ['failed', () => Promise.reject(new Error('unreadable')), undefined],
  ])('a stored extension image comes with its native thumbnail (%s)', async (_name, thumb, expected) => {
    shell.handle('ensure_image_thumbnail_file', thumb);
    const intake = makeIntake();
    const item = await intake.addExtensionImageToLibrary('', 'big', [], { localPath: '/data/uploads/big.png', dragId: 'drag-big1' });
    await settle();
    expect(shell.callsTo('ensure_image_thumbnail_file')[0]?.args).toEqual({ path: '/data/uploads/big.png', size: 512 });
    expect(item.thumbnail).toBe(expected);
    expect(model.store.assets[0]).toMatchObject({ name: 'big', path: '/data/uploads/big.png' });
    expect(model.store.assets[0].thumbnail).toBe(expected);
    expect(lib.get(item.id)?.thumbnail).toBe(expected);
  });

  it('refuses an extension hand-over without a usable image', async () => {
    const intake = makeIntake();
    await expect(intake.addExtensionImageToLibrary('javascript:alert(1)', '', [])).rejects.toThrow('浏览器插件没有返回可用图片');
  });
});

describe('paste and quick note', () => {
  it('turns pasted texts into text or link items and a quick note into a "Glimra笔记"', async () => {
    const intake = makeIntake();
    expect(await intake.addPastedText('   ')).toBeNull();
    await intake.addPastedText(' https://example.test/page ');
    clock += 1;
    intake.addQuickNote('remember this');
    await settle();
    expect(model.store.assets.map((i) => [i.name, i.content])).toEqual([
      ['Glimra笔记', 'remember this'],
      ['网址链接', 'https://example.test/page'],
    ]);
    expect(model.getState().activeTab).toBe('text');
    model.undo();
    expect(model.store.assets.map((i) => i.name)).toEqual(['网址链接']);
  });

  it('asks the rail counts again after every paste and quick note', async () => {
    lib.seed(6, (i) => (i < 4 ? { folderId: 'f1' } : {}));
    model.setView({ folders: [{ id: 'f1', name: 'F', color: '#000' }] });
    await model.refreshCounts();
    const count = (folderId: string | null) => model.getState().folderCounts.find((c) => c.folderId === folderId)?.count ?? 0;
    expect([count('f1'), count(null)]).toEqual([4, 2]);
    const intake = makeIntake();
    model.setView({ activeFolder: 'f1' });
    const adds: Array<[string, () => Promise<unknown>]> = [
      ['paste text', () => intake.addPastedText('pasted words')],
      ['paste image', () => intake.addPastedImages(['data:image/png;base64,A'])],
      ['quick note', async () => intake.addQuickNote('a note')],
    ];
    let expected = 4;
    for (let round = 0; round < 3; round += 1) {
      for (const [name, add] of adds) {
        clock += 10;
        const before = model.getState().persistCounter;
        await add();
        await settle();
        expected += 1;
        expect([name, count('f1'), count(null)]).toEqual([name, expected, 2]);
        expect(model.getState().persistCounter).toBeGreaterThan(before);
      }
    }
    model.setView({ activeFolder: 'all' });
    clock += 10;
    intake.addQuickNote('at the root');
    await settle();
    expect([count('f1'), count(null)]).toEqual([expected, 3]);
  });

  it('adds each pasted image as its own item', async () => {
    const intake = makeIntake();
    const items = await intake.addPastedImages(['data:image/png;base64,A', 'data:image/png;base64,B']);
    expect(items.map((i) => i.content)).toEqual(['图片', '图片']);
    expect(items[0].name).toMatch(/^粘贴图 \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png$/);
    expect(model.getState().activeTab).toBe('image');
  });
});

describe('drag out of the window', () => {
  it('says the feature is not available when the platform cannot start a file drag', async () => {
    shell.handle('get_platform_capabilities', { platform: 'linux', nativeFileDrag: false });
    const { loadPlatformCapabilities } = await import('../shared/capabilities');
    await loadPlatformCapabilities();
    await makeIntake().dragOut([{ id: 'x', type: 'image', path: '/a.png' }]);
    expect(getToastState().message).toContain('从应用拖出文件');
    expect(shell.callsTo('start_file_drag')).toEqual([]);
  });
});

describe('items from the phone', () => {
  it('each becomes the first asset with the payload on top, the view showing all, undone as 接收手机素材', async () => {
    const analysed: string[] = [];
    const intake = makeIntake({ queueAnalysis: (items) => analysed.push(...items.map((i) => i.id)) });
    await intake.addPastedText('older');
    model.setView({ activeTab: 'text', activeFolder: 'f1' });
    clock = 55_000;
    const image = await intake.addMobileItem(
      { type: 'image', content: 'p.png', name: 'p.png', path: '/data/mobile_uploads/1_p.png', mobileSignature: 'mobile-bytes:image:3:1', isQuickAccess: false },
      false,
    );
    await settle();
    expect(image).toMatchObject({
      type: 'image',
      name: 'p.png',
      path: '/data/mobile_uploads/1_p.png',
      url: 'asset://localhost/%2Fdata%2Fmobile_uploads%2F1_p.png',
      createdAt: 55_000,
      mobileSignature: 'mobile-bytes:image:3:1',
      isQuickAccess: false,
    });
    expect(image.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(model.store.assets[0].id).toBe(image.id);
    expect(lib.get(image.id)?.path).toBe('/data/mobile_uploads/1_p.png');
    expect(model.getState()).toMatchObject({ activeTab: 'all', activeFolder: 'all' });
    expect(shown).toBe(2);
    expect(analysed).toEqual([image.id]);

    const video = await intake.addMobileItem({ type: 'video', name: 'v.mp4', content: 'v.mp4', path: '/data/mobile_uploads/2_v.mp4' }, false);
    expect(video).toMatchObject({ thumbnail: 'data:image/jpeg;base64,THUMB', url: 'asset://localhost/%2Fdata%2Fmobile_uploads%2F2_v.mp4' });
    // A link keeps the address it came with; a text has no address at all.
    const link = await intake.addMobileItem({ type: 'image', url: 'https://e.com/a.jpg', path: 'https://e.com/a.jpg' }, false);
    expect(link.url).toBe('https://e.com/a.jpg');
    const text = await intake.addMobileItem({ type: 'text', content: 'hello', name: '手机文本' }, false);
    expect(text.url).toBeUndefined();
    expect(analysed).toEqual([image.id, link.id]);
    await settle();
    expect(model.store.assets.map((i) => i.id).slice(0, 4)).toEqual([text.id, link.id, video.id, image.id]);

    model.undo();
    expect(getToastState().message).toContain('接收手机素材');
    expect(model.store.assets.some((i) => i.id === text.id)).toBe(false);
  });

  it('a failed video thumbnail leaves the asset without one; the anti-touch lock keeps the mobrel shut', async () => {
    shell.reject('get_video_thumb', 'no ffmpeg');
    const intake = makeIntake({ grabVideoFrame: () => Promise.reject(new Error('no frame')) });
    const video = await intake.addMobileItem({ type: 'video', path: '/m/v.mov' }, true);
    expect(video.thumbnail).toBeUndefined();
    expect(video.url).toBe('asset://localhost/%2Fm%2Fv.mov');
    expect(shown).toBe(0);
    expect(model.store.assets[0].id).toBe(video.id);
  });
});
