import { describe, expect, it } from 'vitest';

import { openTestBoard } from './testing/testBoard';
import { canvasOutputFolder, copyOutputToCanvas, ensureCanvasOutputFolder, placeBesideNode } from './outputs';
import type { CanvasNodeRecord } from './types';

function node(id: string, x: number, y: number, width = 100, height = 100, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id, x, y, width, height, item: { id: `i-${id}`, type: 'image', name: id }, ...extra };
}

describe('placeBesideNode', () => {
  const source = node('s', 100, 100, 200, 150);
  const size = { width: 100, height: 40 };
  it.each([
    ['a free board', [], 0, { x: 364, y: 100 }],
    ['a later output steps down by 44', [], 2, { x: 364, y: 188 }],
    ['the step stops at 260', [], 9, { x: 364, y: 360 }],
    ['an occupied first place', [node('a', 364, 100, 100, 40)], 0, { x: 364, y: 144 }],
    ['touching edges do not overlap', [node('a', 464, 100, 100, 40)], 0, { x: 364, y: 100 }],
    ['after ten tries one column to the right', [node('wall', 300, 0, 100, 600)], 0, { x: 408, y: 144 }],
    ['after twenty tries the last candidate', [node('wall', 300, 0, 400, 2000)], 0, { x: 408, y: 540 }],
  ])('%s', (_name, others, index, expected) => {
    expect(placeBesideNode(source, size, index, [source, ...others])).toEqual(expected);
  });

  it('keeps at least 24 from the board edges', () => {
    expect(placeBesideNode(node('n', -500, -100, 10, 10), { width: 10, height: 10 }, 0, [])).toEqual({ x: 24, y: 24 });
  });
});

async function openModel(toasts: string[]) {
  return (await openTestBoard(toasts)).model;
}

describe('copyOutputToCanvas', () => {
  it('copies an image output beside its node with its own size', async () => {
    const toasts: string[] = [];
    const model = await openModel(toasts);
    const ai = node('ai', 100, 100, 300, 300, { ai: { type: 'image-generator', prompt: 'a cat' } });
    model.addNodes([ai]);
    const id = await copyOutputToCanvas(model, ai, { id: 'o1', url: '/out/1.png', width: 3000, height: 1000, generatedAt: 5 }, 0, { now: () => 9 });
    const copy = model.nodes.find((n) => n.id === id)!;
    expect(copy).toMatchObject({ x: 464, y: 100, width: 720, height: 240, ai: { type: 'generated-image', prompt: 'a cat', status: 'success', generatedAt: 5 } });
    expect(copy.item).toMatchObject({ type: 'image', url: '/out/1.png', createdAt: 9, isQuickAccess: false });
    expect(copy.item.id).not.toBe('o1');
    expect(toasts.at(-1)).toBe('已复制这张图到画布');
  });

  it('sizes a video without dimensions from the node and refuses outputs that are not ready', async () => {
    const toasts: string[] = [];
    const model = await openModel(toasts);
    const tall = node('v', 0, 0, 200, 400, { ai: { type: 'video-generator' } });
    const id = await copyOutputToCanvas(model, tall, { mediaType: 'video', url: '/out/v.mp4' }, 1);
    expect(model.nodes.find((n) => n.id === id)).toMatchObject({ width: 150, height: 300, ai: { type: 'generated-video' } });
    expect(toasts.at(-1)).toBe('已复制这条视频到画布');
    expect(await copyOutputToCanvas(model, tall, { mediaType: 'video' }, 0)).toBe('');
    expect(await copyOutputToCanvas(model, tall, { url: '/out/x.png', status: 'error' }, 0)).toBe('');
    expect(toasts.slice(-2)).toEqual(['这条视频还不能复制到画布', '这张图还不能复制到画布']);
  });
});

describe('canvasOutputFolder', () => {
  it('adds the root first and the canvas folder right after it', () => {
    const result = canvasOutputFolder([{ id: 'a', name: 'A', color: '#fff' }], 'c1', '  海报  ');
    expect(result.changed).toBe(true);
    expect(result.folderId).toBe('ai_generated_images:canvas:c1');
    expect(result.folders).toEqual([
      { id: 'ai_generated_images', name: 'AI生图', color: '#06b6d4' },
      { id: 'ai_generated_images:canvas:c1', name: '海报', color: '#06b6d4', parentId: 'ai_generated_images' },
      { id: 'a', name: 'A', color: '#fff' },
    ]);
  });

  it('uses an existing root named "AI生图" and names unnamed canvases', () => {
    const mine = { id: 'mine', name: 'AI生图', color: '#000' };
    const result = canvasOutputFolder([{ id: 'x', name: 'X', color: '#111' }, mine], ' ', undefined);
    expect(result.folders.map((f) => [f.id, f.name, f.parentId])).toEqual([
      ['x', 'X', undefined],
      ['mine', 'AI生图', undefined],
      ['ai_generated_images:canvas:default', '默认画布', 'mine'],
    ]);
    expect(canvasOutputFolder(result.folders, 'c9', '').folders.find((f) => f.id.endsWith(':c9'))?.name).toBe('未命名画布');
  });

  it('repairs a canvas folder and stores only a changed list', () => {
    const folders = [
      { id: 'ai_generated_images', name: 'AI生图', color: '#06b6d4' },
      { id: 'ai_generated_images:canvas:c1', name: '旧名', color: '#f00', parentId: 'other' },
    ];
    let stored = 0;
    let list = folders;
    const store = { folders: () => list, setFolders: (next: typeof folders) => ((list = next), (stored += 1)) };
    expect(ensureCanvasOutputFolder(store, 'c1', '新名')).toBe('ai_generated_images:canvas:c1');
    expect(list[1]).toEqual({ id: 'ai_generated_images:canvas:c1', name: '新名', color: '#06b6d4', parentId: 'ai_generated_images' });
    ensureCanvasOutputFolder(store, 'c1', '新名');
    expect(stored).toBe(1);
  });
});
