// The mounted board: its node cards, connections, group chips and context menus.
import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import type { CanvasApi } from './canvasApi';
import { CanvasModel } from './CanvasModel';
import { CanvasArea } from './CanvasWorkbench';
import { CanvasModelContext } from './pageModel';
import type { CanvasNodeRecord } from './types';

const { exportItems } = vi.hoisted(() => ({ exportItems: vi.fn(async () => ({ ok: 1, skipped: 0, failed: 0 })) }));
vi.mock('../library/exportSelection', () => ({ exportItems }));

function image(id: string, x: number, y: number, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id, x, y, width: 200, height: 150, item: { id: `i-${id}`, type: 'image', name: `${id}.png`, path: `/p/${id}.png`, createdAt: 1 }, ...extra };
}

const agent = (id: string, x: number, inputs: string[] = []): CanvasNodeRecord => ({
  id,
  x,
  y: 40,
  width: 300,
  height: 200,
  inputs,
  item: { id: `i-${id}`, type: 'text', name: id, content: '' },
});

let shell: FakeShell;
beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
beforeEach(() => {
  shell = installFakeShell({ label: 'main', fallback: () => null });
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
  exportItems.mockClear();
});
afterEach(() => shell.uninstall());

async function mount(nodes: CanvasNodeRecord[]) {
  const toasts: string[] = [];
  const api = new Proxy(
    { getActiveCanvas: async () => ({ id: 'c1' }), listCanvases: async () => [], getCanvasTrashCount: async () => 0, listCanvasNodes: async () => nodes },
    { get: (target, key) => (target as Record<string | symbol, unknown>)[key] ?? (async () => 0) },
  ) as unknown as CanvasApi;
  const model = new CanvasModel({ api, toast: (m) => toasts.push(m) });
  await model.start();
  const frame = { canvasMode: true, beginRightButtonMove: () => undefined } as unknown as MobrelFrame;
  const view = render(
    <FrameContext.Provider value={frame}>
      <CanvasModelContext.Provider value={model}>
        <CanvasArea />
      </CanvasModelContext.Provider>
    </FrameContext.Provider>,
  );
  await act(async () => {});
  const q = <T extends Element = HTMLElement>(css: string) => view.container.querySelector<T>(css);
  const entries = () => [...view.container.querySelectorAll<HTMLElement>('[data-canvas-menu-entry]')].map((e) => e.dataset.canvasMenuEntry);
  const choose = (label: string) => act(() => void fireEvent.click(q(`[data-canvas-menu-entry="${label}"]`)!));
  return { model, view, toasts, q, entries, choose };
}

describe('node cards on the board', () => {
  it('draw a video as a video, an image without a source as lost, and a file with its details', async () => {
    const { q, model } = await mount([
      { id: 'v', x: 0, y: 0, width: 320, height: 180, item: { id: 'iv', type: 'video', name: 'walk.mp4', path: 'https://x.test/walk.mp4' } },
      { id: 'g', x: 400, y: 0, width: 200, height: 150, item: { id: 'ig', type: 'image', name: 'gone.png' } },
      { id: 'f', x: 0, y: 300, width: 320, height: 92, item: { id: 'if', type: 'file', name: 'voice.mp3', path: '/a/voice.mp3' } },
    ]);
    const video = q<HTMLVideoElement>('[data-canvas-item-id="v"] video')!;
    expect(video).not.toBeNull();
    expect(q('[data-canvas-item-id="v"] img')).toBeNull();
    expect(video.controls).toBe(false);
    act(() => model.setSelection(['v']));
    await act(async () => {});
    expect(video.controls).toBe(true);
    expect(q('[data-canvas-item-id="g"]')?.textContent).toContain('图片源丢失');
    expect(q('[data-canvas-item-id="g"] [data-canvas-markup-button]')).toBeNull();
    expect(q('[data-canvas-item-id="f"] [data-canvas-file="audio"]')?.textContent).toBe('voice.mp3File input未解析文件内容');
  });
});

describe('a selected image', () => {
  it('keeps its thumbnail until the original is decoded, and a selection that ended meanwhile keeps it', async () => {
    const pending = new Map<string, () => void>();
    const decode = vi.fn(function (this: HTMLImageElement) {
      return new Promise<void>((resolve) => pending.set(this.getAttribute('src') ?? '', resolve));
    });
    Object.defineProperty(HTMLImageElement.prototype, 'decode', { configurable: true, value: decode });
    try {
      const withThumb = (id: string, x: number) => image(id, x, 40, { item: { id: `i-${id}`, type: 'image', name: `${id}.png`, path: `/p/${id}.png`, thumbnail: `/p/${id}.thumb.png`, createdAt: 1 } });
      const { q, model } = await mount([withThumb('a', 0), withThumb('b', 300)]);
      const src = (id: string) => q<HTMLImageElement>(`[data-canvas-item-id="${id}"] img[data-canvas-image]`)!.getAttribute('src') ?? '';
      const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
      expect(src('a')).toContain('a.thumb.png');
      for (let round = 0; round < 3; round++) {
        act(() => model.setSelection(['a']));
        await frame();
        expect(pending.size).toBe(1);
        expect(src('a')).toContain('a.thumb.png');
        const [[original, done]] = [...pending];
        expect(decodeURIComponent(original)).toMatch(/\/p\/a\.png$/);
        await act(async () => done());
        expect(src('a')).toBe(original);
        pending.clear();

        // b is chosen and left again before its original is ready: it keeps the thumbnail.
        act(() => model.setSelection(['b']));
        await frame();
        expect(src('a')).toContain('a.thumb.png');
        act(() => model.setSelection([]));
        await frame();
        for (const resolve of pending.values()) await act(async () => resolve());
        pending.clear();
        expect(src('b')).toContain('b.thumb.png');
      }
    } finally {
      delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
    }
  });
});

describe('connections', () => {
  it('a right click opens the connection menu and removes nothing until "删除连接线" is chosen', async () => {
    const { q, model, toasts, entries, choose } = await mount([image('s', 0, 40), agent('t', 500, ['s'])]);
    const link = () => q('[data-canvas-connection="s->t"]');
    expect([...link()!.querySelectorAll('circle')].map((c) => [c.dataset.canvasConnectionDot, c.getAttribute('cx'), c.getAttribute('cy'), c.getAttribute('fill'), c.getAttribute('r')])).toEqual([
      ['start', '200', '115', '#22d3ee', '5'],
      ['end', '500', '140', '#3b82f6', '5'],
    ]);
    for (let i = 0; i < 3; i++) {
      act(() => void fireEvent.contextMenu(q('.canvas-connection__hit')!, { clientX: 300, clientY: 100 }));
      expect(q('[data-canvas-menu]')?.getAttribute('data-canvas-menu')).toBe('connection');
      expect(entries()).toEqual(['删除连接线']);
      expect(link()).not.toBeNull();
      act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
      expect(q('[data-canvas-menu]')).toBeNull();
    }
    act(() => void fireEvent.contextMenu(q('.canvas-connection__hit')!, { clientX: 300, clientY: 100 }));
    choose('删除连接线');
    expect(link()).toBeNull();
    expect(model.nodes.find((n) => n.id === 't')?.inputs).toEqual([]);
    expect(toasts.at(-1)).toBe('已删除连接线');
  });

  it('a double click deletes at once; two quick right clicks do not', async () => {
    const { q, toasts } = await mount([image('s', 0, 40), agent('t', 500, ['s'])]);
    act(() => void fireEvent.doubleClick(q('.canvas-connection__hit')!, { button: 2 }));
    expect(q('[data-canvas-connection]')).not.toBeNull();
    act(() => void fireEvent.doubleClick(q('.canvas-connection__hit')!));
    expect(q('[data-canvas-connection]')).toBeNull();
    expect(q('[data-canvas-menu]')).toBeNull();
    expect(toasts.at(-1)).toBe('已删除连接线');
  });

  it('a press on the line starts no marquee, so the selection stays and the double click reaches the line', async () => {
    const { q, model } = await mount([image('s', 0, 40), agent('t', 500, ['s'])]);
    act(() => model.setSelection(['s']));
    for (let i = 0; i < 3; i++) {
      act(() => void fireEvent.pointerDown(q('.canvas-connection__hit')!, { button: 0, clientX: 300, clientY: 120, pointerId: 1 }));
      act(() => void window.dispatchEvent(Object.assign(new Event('pointerup'), { clientX: 300, clientY: 120, pointerId: 1 })));
      expect([...model.selectedIds]).toEqual(['s']);
    }
  });
});

describe('the group chip', () => {
  const grouped = () => [
    image('a', 100, 100, { canvasGroup: { id: 'g1', name: '编组 1' } }),
    image('b', 400, 100, { canvasGroup: { id: 'g1', name: '编组 1' } }),
    image('c', 900, 100),
  ];

  it('shows the grip, the name and the count, and a press selects the whole group', async () => {
    const { q, model } = await mount(grouped());
    const chip = q('[data-canvas-group-chip="g1"]')!;
    expect(chip.title).toBe('拖动编组 · 双击重命名');
    expect(chip.querySelectorAll('svg circle')).toHaveLength(6);
    expect([chip.querySelector('[data-canvas-group-name]')?.textContent, chip.querySelector('[data-canvas-group-count]')?.textContent]).toEqual(['编组 1', '2']);
    act(() => model.setSelection(['c']));
    act(() => void fireEvent.pointerDown(chip, { button: 0, clientX: 110, clientY: 80, pointerId: 1 }));
    expect([...model.selectedIds].sort()).toEqual(['a', 'b']);
    act(() => void window.dispatchEvent(Object.assign(new Event('pointerup'), { clientX: 110, clientY: 80, pointerId: 1 })));
    // A press on the chip starts no marquee: the selection stays.
    expect([...model.selectedIds].sort()).toEqual(['a', 'b']);
  });

  it('a press and move drags the whole group, its frame moving along', async () => {
    const { q, model } = await mount(grouped());
    const chip = q('[data-canvas-group-chip="g1"]')!;
    act(() => void fireEvent.pointerDown(chip, { button: 0, clientX: 110, clientY: 80, pointerId: 1 }));
    act(() => void window.dispatchEvent(Object.assign(new Event('pointermove'), { clientX: 170, clientY: 120, pointerId: 1, buttons: 1 })));
    await act(() => new Promise((resolve) => setTimeout(resolve, 60)));
    // The pointer moved by (60, 40); the board's edge scrolling may add to it.
    const shift = (css: string) => (/translate\(([\d.]+)px, ([\d.]+)px\)/.exec(q(css)!.style.transform) ?? []).slice(1).map((v) => Math.round(Number(v) * 100) / 100);
    const [dx, dy] = shift('[data-canvas-item-id="a"]');
    expect(dx).toBeGreaterThanOrEqual(60);
    expect(dy).toBeGreaterThanOrEqual(40);
    expect(shift('[data-canvas-item-id="b"]')).toEqual([dx, dy]);
    expect(shift('[data-canvas-group-frame="g1"]')).toEqual([dx, dy]);
    act(() => void window.dispatchEvent(Object.assign(new Event('pointerup'), { clientX: 170, clientY: 120, pointerId: 1 })));
    expect(q('[data-canvas-group-frame="g1"]')!.style.transform).toBe('');
    expect(model.nodes.map((n) => [n.id, Math.round(n.x * 100) / 100, Math.round(n.y * 100) / 100])).toEqual([
      ['a', 100 + dx, 100 + dy],
      ['b', 400 + dx, 100 + dy],
      ['c', 900, 100],
    ]);
  });

  it('a press that moves never starts a native drag of the chip\'s or a card\'s text', async () => {
    const { q } = await mount(grouped());
    expect(fireEvent.dragStart(q('[data-canvas-group-name]')!)).toBe(false);
    expect(fireEvent.dragStart(q('[data-canvas-item-id="a"] [data-canvas-caption]')!)).toBe(false);
  });

  it('a double click asks for a new name and renames the group', async () => {
    const { q, model, toasts } = await mount(grouped());
    act(() => void fireEvent.doubleClick(q('[data-canvas-group-chip="g1"]')!));
    expect(q('[data-canvas-menu]')).toBeNull();
    const input = q<HTMLInputElement>('[data-canvas-group-dialog] input')!;
    expect(input.value).toBe('编组 1');
    act(() => void fireEvent.change(input, { target: { value: '参考' } }));
    act(() => void fireEvent.click(q('[data-canvas-dialog-confirm]')!));
    expect(model.nodes.filter((n) => n.canvasGroup?.name === '参考').map((n) => n.id)).toEqual(['a', 'b']);
    expect(toasts.at(-1)).toBe('编组已重命名为“参考”');
  });

  it('a right click selects the group and opens the item menu for it', async () => {
    const { q, model, entries } = await mount(grouped());
    act(() => model.setSelection(['c']));
    act(() => void fireEvent.contextMenu(q('[data-canvas-group-chip="g1"]')!, { clientX: 110, clientY: 80 }));
    expect([...model.selectedIds].sort()).toEqual(['a', 'b']);
    expect(q('[data-canvas-menu]')?.getAttribute('data-canvas-menu')).toBe('item');
    expect(entries()).toContain('重命名编组');
    expect(entries()).toContain('下载');
  });
});

describe('the item menu', () => {
  it('"下载" exports the targets\' items, and AI nodes their finished outputs', async () => {
    const ai: CanvasNodeRecord = {
      id: 'ai',
      x: 600,
      y: 0,
      width: 300,
      height: 300,
      item: { id: 'i-ai', type: 'text', name: 'AI' },
      ai: { type: 'image-generator', status: 'success', outputs: [{ id: 'o1', status: 'success', url: 'https://x.test/o1.png' }, { id: 'o2', status: 'error' }] },
    };
    const { q, model, entries, choose } = await mount([image('a', 0, 0), image('b', 300, 0), ai]);
    act(() => model.setSelection(['a', 'ai']));
    act(() => void fireEvent.contextMenu(q('[data-canvas-item-id="a"]')!, { clientX: 10, clientY: 10 }));
    expect(entries()).toContain('下载');
    choose('下载');
    expect(exportItems).toHaveBeenCalledTimes(1);
    const items = (exportItems.mock.calls[0] as unknown as [Array<{ id: string; url?: string }>])[0];
    expect(items.map((i) => [i.id, i.url])).toEqual([
      ['i-a', undefined],
      ['ai:o1', 'https://x.test/o1.png'],
    ]);
  });

  it('offers no "下载" on a 3D scene', async () => {
    const scene: CanvasNodeRecord = { id: 'd3', x: 0, y: 0, width: 300, height: 300, item: { id: 'i3', type: 'three-scene' }, threeScene: {} };
    const { q, entries } = await mount([scene]);
    act(() => void fireEvent.contextMenu(q('[data-canvas-item-id="d3"]')!, { clientX: 10, clientY: 10 }));
    expect(entries()).not.toContain('下载');
    expect(entries()).toContain('从画布移除');
  });
});

describe('the board menu', () => {
  it('"一键整理" arranges every node, not only the selection, and keeps the selection', async () => {
    const nodes = [image('a', 900, 700), image('b', 100, 1500), image('c', 2000, 90), image('d', 40, 40)];
    const { q, model, toasts, choose } = await mount(nodes);
    act(() => model.setSelection(['a', 'b']));
    act(() => void fireEvent.contextMenu(q('[data-canvas-surface]')!, { clientX: 5, clientY: 5 }));
    expect(q('[data-canvas-menu]')?.getAttribute('data-canvas-menu')).toBe('canvas');
    choose('一键整理');
    expect(toasts.at(-1)).toBe('已整理 4 个画布元素');
    const moved = model.nodes.filter((n) => {
      const before = nodes.find((m) => m.id === n.id)!;
      return n.x !== before.x || n.y !== before.y;
    });
    expect(moved.map((n) => n.id).sort()).toEqual(['a', 'b', 'c', 'd']);
    expect([...model.selectedIds]).toEqual(['a', 'b']);
  });

  it('"整理选中" of the item menu arranges the targets only', async () => {
    const nodes = [image('a', 900, 700), image('b', 100, 1500), image('c', 2000, 90)];
    const { q, model, toasts, choose } = await mount(nodes);
    act(() => model.setSelection(['a', 'b']));
    act(() => void fireEvent.contextMenu(q('[data-canvas-item-id="a"]')!, { clientX: 5, clientY: 5 }));
    choose('整理选中');
    expect(toasts.at(-1)).toBe('已整理 2 个画布元素');
    expect(model.nodes.find((n) => n.id === 'c')).toMatchObject({ x: 2000, y: 90 });
  });
});
