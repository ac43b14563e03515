// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';

import type { CanvasNodeRecord } from '../types';
import { navigatorLabel, navigatorLayout, NAVIGATOR_KEY, newestImageNode, readShownFlag, toolbarCenterTop, toolbarMaxHeight, writeShownFlag } from './chromeRules';

function node(id: string, x: number, y: number, width: number, height: number, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id, x, y, width, height, item: { id, type: 'image', name: id, createdAt: 0, isQuickAccess: false }, ...extra } as CanvasNodeRecord;
}

describe('stored panel flags', () => {
  beforeEach(() => localStorage.clear());
  it.each([
    [null, true],
    ['false', false],
    ['true', true],
    ['0', true],
    ['', true],
  ])('stored %s opens shown=%s', (stored, shown) => {
    if (stored !== null) localStorage.setItem(NAVIGATOR_KEY, stored);
    expect(readShownFlag(NAVIGATOR_KEY)).toBe(shown);
  });
  it('writes true and false', () => {
    writeShownFlag(NAVIGATOR_KEY, false);
    expect(localStorage.getItem(NAVIGATOR_KEY)).toBe('false');
    writeShownFlag(NAVIGATOR_KEY, true);
    expect(readShownFlag(NAVIGATOR_KEY)).toBe(true);
  });
});

describe('navigator layout', () => {
  it('scales two far nodes into the map', () => {
    const { scale, rects } = navigatorLayout([node('a', 0, 0, 100, 100), node('b', 1000, 500, 100, 100)], new Set(['b']));
    expect(scale).toBeCloseTo(Math.min(170 / 1100, 98 / 600), 6);
    expect(scale).toBeCloseTo(0.1545, 4);
    expect(rects[0]).toMatchObject({ left: 9, top: 9, selected: false });
    expect(rects[1].left).toBeCloseTo(9 + 1000 * scale, 6);
    expect(rects[1].top).toBeCloseTo(9 + 500 * scale, 6);
    expect(rects[1].width).toBeCloseTo(100 * scale, 6);
    expect(rects[1].selected).toBe(true);
  });
  it('keeps tiny nodes at least 10 pixels and handles a single node and none', () => {
    const far = navigatorLayout([node('a', 0, 0, 10, 10), node('b', 50_000, 0, 10, 10)], new Set());
    expect(far.rects.every((r) => r.width === 10 && r.height === 10)).toBe(true);
    const one = navigatorLayout([node('a', 300, 300, 400, 200)], new Set());
    expect(one.scale).toBeCloseTo(Math.min(170 / 400, 98 / 200), 6);
    expect(navigatorLayout([], new Set()).rects).toEqual([]);
  });
});

describe('navigator labels', () => {
  it.each<[string, Partial<CanvasNodeRecord>, string]>([
    ['video item', { item: { id: 'v', type: 'video', isQuickAccess: false } }, '视频'],
    ['text', { item: { id: 't', type: 'text', isQuickAccess: false } }, '文字'],
    ['image by name', { item: { id: 'i', type: 'image', name: 'cat.png', isQuickAccess: false } }, 'cat.png'],
    ['no name', { item: { id: 'i', type: '', isQuickAccess: false } }, '节点'],
    ['image AI', { item: { id: 'a', type: 'text', isQuickAccess: false }, ai: { type: 'image-generator' } }, '生图'],
    ['video tool', { item: { id: 'a', type: 'text', isQuickAccess: false }, ai: { type: 'frame-interpolation' } }, '视频'],
    ['preset', { item: { id: 'a', type: 'text', isQuickAccess: false }, ai: { type: 'image-generator', presetLabel: '海报' } }, '海报'],
    ['workflow', { item: { id: 'w', type: 'text', isQuickAccess: false }, ai: { type: 'workflow' }, workflowGroup: {} }, '工作流'],
  ])('%s', (_name, extra, label) => {
    expect(navigatorLabel(node('n', 0, 0, 10, 10, extra))).toBe(label);
  });
});

describe('tool bar position', () => {
  it('sits at half the window unless the navigator pushes it down', () => {
    expect(toolbarCenterTop(900, 160, 300)).toBe(450);
    expect(toolbarCenterTop(500, 160, 300)).toBe(12 + 160 + 150 + 8);
    expect(toolbarCenterTop(500, 0, 300)).toBe(250);
  });

  it.each<[number, number, number]>([
    [820, 900, 160],
    [820, 900, 0],
    [500, 560, 160],
    [300, 400, 0],
    [1000, 1000, 160],
  ])('ends above the bottom of a board %i high (window %i, navigator %i)', (board, windowHeight, nav) => {
    const max = toolbarMaxHeight(board, windowHeight, nav);
    for (const height of [max, max / 2]) {
      const centre = toolbarCenterTop(windowHeight, nav, height);
      if (max > 120) expect(centre + height / 2).toBeLessThanOrEqual(board - 20 + 1e-9);
      expect(centre - height / 2).toBeGreaterThanOrEqual(nav ? 12 + nav : 0);
    }
  });
});

describe('newest image', () => {
  it('takes the latest created image and ignores other kinds', () => {
    const a = node('a', 0, 0, 1, 1, { item: { id: 'a', type: 'image', createdAt: 5, isQuickAccess: false } });
    const b = node('b', 0, 0, 1, 1, { item: { id: 'b', type: 'image', createdAt: 9, isQuickAccess: false } });
    const t = node('t', 0, 0, 1, 1, { item: { id: 't', type: 'text', createdAt: 99, isQuickAccess: false } });
    expect(newestImageNode([a, b, t], (n) => n.item.type === 'image')?.id).toBe('b');
    expect(newestImageNode([t], (n) => n.item.type === 'image')).toBeNull();
  });
});
