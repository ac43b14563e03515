// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { setAvailableScreen } from './testing/screen';

type Geometry = typeof import('./geometry');

/** The maxima are taken when the module loads, so each test loads it on its own screen. */
async function loadOn(width: number, height: number, left = 0, top = 0): Promise<Geometry> {
  setAvailableScreen({ width, height, left, top });
  vi.resetModules();
  return import('./geometry');
}

const store = (entries: Record<string, string>) =>
  Object.entries(entries).forEach(([k, v]) => localStorage.setItem(k, v));

describe('stored mobrel size', () => {
  beforeEach(() => localStorage.clear());

  it('takes its maxima once, at load', async () => {
    const g = await loadOn(1200, 900);
    expect([g.MAX_MOBREL_WIDTH, g.MAX_MOBREL_HEIGHT]).toEqual([1080, 900]);
    setAvailableScreen({ width: 3000, height: 2000 });
    store({ mobrel_width: '2500', mobrel_height: '1900' });
    expect(g.getStoredMobrelSize()).toEqual({ width: 1080, height: 900 });
  });

  it('never lets the maxima fall below the minimum size', async () => {
    const g = await loadOn(700, 400);
    expect([g.MAX_MOBREL_WIDTH, g.MAX_MOBREL_HEIGHT]).toEqual([880, 560]);
    expect(g.getStoredMobrelSize()).toEqual({ width: 880, height: 560 });
  });

  it.each([
    ['no marker: 401 is an old default and is dropped', { mobrel_width: '401' }, 960],
    ['no marker: 398 is dropped too', { mobrel_width: '398' }, 960],
    ['no marker: 403 is kept and clamped', { mobrel_width: '403' }, 880],
    ['no marker: 0 is dropped', { mobrel_width: '0' }, 960],
    ['no marker: text is dropped', { mobrel_width: 'wide' }, 960],
    ['no marker: 1000 is kept', { mobrel_width: '1000' }, 1000],
    [
      'marker present: 401 is only clamped',
      { mobrel_width: '401', mobrel_size_default_version: '2026-08-min-workspace-880x560' },
      880,
    ],
    [
      'older marker: the clean-up runs',
      { mobrel_width: '400', mobrel_size_default_version: '2025-01-old' },
      960,
    ],
  ])('%s', async (_case, entries, width) => {
    const g = await loadOn(1920, 1080);
    store(entries);
    expect(g.getStoredMobrelSize().width).toBe(width);
    expect(localStorage.getItem('mobrel_size_default_version')).toBe(g.MOBREL_SIZE_DEFAULT_VERSION);
  });

  it('removes a dropped width from storage and leaves the height alone', async () => {
    const g = await loadOn(1920, 1080);
    store({ mobrel_width: '400', mobrel_height: '700' });
    expect(g.getStoredMobrelSize()).toEqual({ width: 960, height: 700 });
    expect(localStorage.getItem('mobrel_width')).toBeNull();
    expect(localStorage.getItem('mobrel_height')).toBe('700');
  });

  it('runs the clean-up only once: a later 400 stays', async () => {
    const g = await loadOn(1920, 1080);
    g.getStoredMobrelSize();
    store({ mobrel_width: '400' });
    g.getStoredMobrelSize();
    expect(localStorage.getItem('mobrel_width')).toBe('400');
  });

  it.each([
    ['missing', undefined, 800],
    ['blank', '   ', 800],
    ['below the minimum', '300', 560],
    ['above the maximum', '5000', 1080],
    ['fine', '640', 640],
  ])('height %s', async (_case, value, height) => {
    const g = await loadOn(1920, 1080);
    if (value !== undefined) store({ mobrel_height: value });
    expect(g.getStoredMobrelSize().height).toBe(height);
  });
});

describe('trigger mode', () => {
  it.each([
    ['float', 'float'],
    ['Float', 'edge'],
    ['edge', 'edge'],
    [null, 'edge'],
  ])('%s reads as %s', async (value, mode) => {
    const g = await loadOn(1920, 1080);
    if (value !== null) localStorage.setItem('mobrel_trigger_mode', value);
    expect(g.getStoredTriggerMode()).toBe(mode);
  });
});

describe('stored trigger positions', () => {
  beforeEach(() => localStorage.clear());

  it('puts the square 24 pixels inside the bottom-right corner by default', async () => {
    const g = await loadOn(1440, 875, 0, 25);
    expect(g.getStoredFloatPosition()).toEqual({ x: 1440 - 80, y: 25 + 875 - 80 });
  });

  it.each([
    ['the origin', { x: '0', y: '0' }, true],
    ['the old bottom-left default', { x: '24', y: String(25 + 875 - 80) }, true],
    ['within 2 pixels of the old default', { x: '26', y: String(25 + 875 - 82) }, true],
    ['3 pixels away from the old default', { x: '27', y: String(25 + 875 - 80) }, false],
    ['a place the user chose', { x: '600', y: '300' }, false],
  ])('a stored square at %s is dropped: %s', async (_case, { x, y }, dropped) => {
    const g = await loadOn(1440, 875, 0, 25);
    store({ mobrel_float_x: x, mobrel_float_y: y });
    const position = g.getStoredFloatPosition();
    expect(position.x === Number(x) && position.y === Number(y)).toBe(!dropped);
    expect(localStorage.getItem('mobrel_float_x') === null).toBe(dropped);
    expect(localStorage.getItem('mobrel_trigger_position_default_version')).toBe(
      g.TRIGGER_POSITION_DEFAULT_VERSION,
    );
  });

  it('keeps old-default positions once the marker is stored', async () => {
    const g = await loadOn(1440, 875);
    store({
      mobrel_float_x: '0',
      mobrel_float_y: '0',
      mobrel_trigger_position_default_version: '2026-05-right-bottom-float-center-edge',
    });
    expect(g.getStoredFloatPosition()).toEqual({ x: 0, y: 0 });
  });

  it('stores positions rounded', async () => {
    const g = await loadOn(1440, 875);
    g.storeFloatPosition(10.6, 20.4);
    g.storeEdgeStripY(33.5);
    expect([
      localStorage.getItem('mobrel_float_x'),
      localStorage.getItem('mobrel_float_y'),
      localStorage.getItem('mobrel_edge_strip_y'),
    ]).toEqual(['11', '20', '34']);
  });

  it.each([
    ['centred by default', 900, undefined, 402],
    ['kept when on screen', 900, '100', 100],
    ['clamped to the lowest position', 900, '2000', 804],
    ['clamped to the top', 900, '-50', 0],
    ['at the top on a screen shorter than the strip', 80, '40', 0],
    ['at the top by default on a short screen', 80, undefined, 0],
  ])('edge strip top %s', async (_case, height, stored, expected) => {
    const g = await loadOn(1440, height);
    if (stored !== undefined) {
      store({ mobrel_edge_strip_y: stored, mobrel_trigger_position_default_version: g.TRIGGER_POSITION_DEFAULT_VERSION });
    }
    expect(g.getStoredEdgeStripY()).toBe(expected);
  });

  it('drops a stored strip top equal to the screen top, once', async () => {
    const g = await loadOn(1440, 900, 0, 30);
    store({ mobrel_edge_strip_y: '30' });
    expect(g.getStoredEdgeStripY()).toBe(30 + 402);
    expect(localStorage.getItem('mobrel_edge_strip_y')).toBeNull();
  });
});
