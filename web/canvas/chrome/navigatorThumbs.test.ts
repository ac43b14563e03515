// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Signal } from '../../shared/store';

import type { CanvasNodeRecord } from '../types';
import {
  framedSubscribe,
  NavigatorThumbCache,
  navigatorPreview,
  navigatorSignature,
  shortenForSignature,
  thumbSize,
  videoFrameTime,
  type PreviewSource,
  type ThumbMaker,
} from './navigatorThumbs';

function node(id: string, item: Record<string, unknown>, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 100, height: 100, item: { id: `item-${id}`, ...item }, ...extra } as CanvasNodeRecord;
}

const none = () => undefined;

describe('signature text', () => {
  it('keeps texts up to 260 characters and shortens longer ones to length, head and tail', () => {
    const short = 'a'.repeat(260);
    expect(shortenForSignature(short)).toBe(short);
    const long = `${'h'.repeat(120)}${'m'.repeat(100)}${'t'.repeat(120)}`;
    expect(shortenForSignature(long)).toBe(`340:${'h'.repeat(120)}:${'t'.repeat(120)}`);
    expect(shortenForSignature(undefined)).toBe('');
  });

  it('changes with what the picture depends on, not with the position', () => {
    const a = node('a', { type: 'image', thumbnail: '/t.png' });
    const base = navigatorSignature(a, navigatorPreview(a, none));
    expect(navigatorSignature({ ...a, x: 500 }, navigatorPreview(a, none))).toBe(base);
    const moved = { ...a, item: { ...a.item, thumbnail: '/u.png' } };
    expect(navigatorSignature(moved, navigatorPreview(moved, none))).not.toBe(base);
    const withOutput = { ...a, ai: { type: 'image-enhancement', outputs: [{ id: 'o', status: 'working' }] } };
    const done = { ...a, ai: { type: 'image-enhancement', outputs: [{ id: 'o', status: 'success' }] } };
    expect(navigatorSignature(withOutput, null)).not.toBe(navigatorSignature(done, null));
  });

  it('two inline images that differ only in the middle share a signature', () => {
    const head = 'data:image/png;base64,' + 'A'.repeat(200);
    const tail = 'Z'.repeat(200);
    const one = node('a', { type: 'image', thumbnail: `${head}${'1'.repeat(50)}${tail}` });
    const two = node('a', { type: 'image', thumbnail: `${head}${'2'.repeat(50)}${tail}` });
    expect(navigatorSignature(one, navigatorPreview(one, none))).toBe(navigatorSignature(two, navigatorPreview(two, none)));
  });
});

describe('preview source', () => {
  const image = node('img', { type: 'image', path: '/a.png', thumbnail: '/a.thumb.png' });
  const video = node('vid', { type: 'video', path: '/v.mp4' });
  const videoThumb = node('vt', { type: 'video', path: '/v.mp4', thumbnail: '/v.jpg' });
  const tool = node('tool', { type: 'text' }, { ai: { type: 'image-enhancement', outputs: [{ status: 'error', path: '/bad.png' }, { status: 'success', mediaType: 'image', path: '/out.png' }] } });
  const pending = node('pending', { type: 'text' }, { ai: { type: 'video-enhancement', outputs: [{ status: 'working' }] }, inputs: ['missing', 'vid'] });
  const scene = node('scene', { type: 'three-scene', thumbnail: 'data:image/png;base64,AA' });
  const byId = new Map([image, video, videoThumb, tool, pending, scene].map((n) => [n.id, n]));
  const lookup = (id: string) => byId.get(id);

  it.each<[string, CanvasNodeRecord, PreviewSource | null]>([
    ['an image by its thumbnail', image, { mediaType: 'image', source: '/a.thumb.png' }],
    ['an image without thumbnail by its file', node('p', { type: 'image', path: '/p.png' }), { mediaType: 'image', source: '/p.png' }],
    ['a video by its thumbnail', videoThumb, { mediaType: 'image', source: '/v.jpg' }],
    ['a video without thumbnail by the video', video, { mediaType: 'video', source: '/v.mp4' }],
    ['a 3D scene by its thumbnail', scene, { mediaType: 'image', source: 'data:image/png;base64,AA' }],
    ['a tool node by its first usable output', tool, { mediaType: 'image', source: '/out.png' }],
    ['a node without one by its inputs in order', pending, { mediaType: 'video', source: '/v.mp4' }],
    ['a text card by nothing', node('t', { type: 'text', content: 'hi' }), null],
  ])('shows %s', (_label, n, expected) => {
    expect(navigatorPreview(n, lookup)).toEqual(expected);
  });
});

describe('thumbnail geometry', () => {
  it.each([
    [400, 300, 96, 72],
    [1000, 100, 96, 10],
    [50, 40, 50, 40],
    [100, 1000, 7, 72],
    [0, 0, 1, 1],
  ])('%i x %i draws at %i x %i', (w, h, tw, th) => {
    expect(thumbSize(w, h)).toEqual({ width: tw, height: th });
  });
  it.each([
    [10, 0.8],
    [2, 0.24],
    [0.1, 0],
    [Number.NaN, 0],
  ])('a video of %s s gives its frame at %s s', (duration, at) => {
    expect(videoFrameTime(duration)).toBeCloseTo(at, 6);
  });
});

describe('thumbnail cache', () => {
  afterEach(() => vi.restoreAllMocks());

  function maker(fail: Set<string> = new Set()) {
    const calls: string[] = [];
    const m: ThumbMaker = {
      image: async (src) => {
        calls.push(src);
        if (fail.has(src)) throw new Error('no');
        return `data:image/webp;base64,${src}`;
      },
      video: async (src) => {
        calls.push(`video:${src}`);
        return 'data:image/webp;base64,frame';
      },
    };
    return { m, calls };
  }

  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('makes each thumbnail once per signature, marks failures and drops undrawn nodes', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { m, calls } = maker(new Set(['/b.png']));
    const cache = new NavigatorThumbCache(m, (p) => p.source);
    const a = node('a', { type: 'image', thumbnail: '/a.png' });
    const b = node('b', { type: 'image', thumbnail: '/b.png' });
    const v = node('v', { type: 'video', path: '/v.mp4' });
    const t = node('t', { type: 'text' });
    let changes = 0;
    cache.subscribe(() => changes++);
    cache.update([a, b, v, t], none);
    await settle();
    await settle();
    expect(cache.get('a')).toMatchObject({ status: 'ready', thumbnail: 'data:image/webp;base64,/a.png' });
    expect(cache.get('b')).toMatchObject({ status: 'error', thumbnail: '' });
    expect(cache.get('v')).toMatchObject({ status: 'ready', thumbnail: 'data:image/webp;base64,frame' });
    expect(cache.get('t')?.status).toBe('empty');
    expect(calls).toEqual(['/a.png', '/b.png', 'video:/v.mp4']);
    expect(changes).toBeGreaterThan(0);

    cache.update([a, b, v], none);
    await settle();
    expect(calls).toHaveLength(3);
    expect(cache.get('t')).toBeUndefined();

    const a2 = { ...a, item: { ...a.item, thumbnail: '/a2.png' } };
    cache.update([a2], none);
    await settle();
    await settle();
    expect(calls.at(-1)).toBe('/a2.png');
    expect(cache.get('a')?.thumbnail).toBe('data:image/webp;base64,/a2.png');
    expect(cache.get('b')).toBeUndefined();
    expect(cache.get('v')).toBeUndefined();
  });

  it('makes nothing while the board moves, then one job per turn', async () => {
    const { m, calls } = maker(new Set());
    let moving = true;
    let turns = 0;
    let releaseTurn: () => void = () => undefined;
    const pacing = {
      held: () => moving,
      turn: () => {
        turns += 1;
        return new Promise<void>((r) => (releaseTurn = r));
      },
    };
    const cache = new NavigatorThumbCache(m, (p) => p.source, pacing);
    const nodes = ['a', 'b', 'c'].map((id) => node(id, { type: 'image', thumbnail: `/${id}.png` }));
    cache.update(nodes, none);
    await new Promise((r) => setTimeout(r, 250));
    expect(calls).toEqual([]);
    moving = false;
    await vi.waitFor(() => expect(calls).toEqual(['/a.png']));
    // The next job waits for its turn.
    await settle();
    expect(calls).toEqual(['/a.png']);
    expect(turns).toBe(1);
    releaseTurn();
    await vi.waitFor(() => expect(calls).toEqual(['/a.png', '/b.png']));
    moving = true;
    releaseTurn();
    await new Promise((r) => setTimeout(r, 250));
    expect(calls).toEqual(['/a.png', '/b.png']);
    moving = false;
    await vi.waitFor(() => expect(cache.get('c')?.status).toBe('ready'));
    releaseTurn();
    cache.dispose();
  });

  it('tells a framed listener once a frame however many changes came', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    try {
      const signal = new Signal();
      let calls = 0;
      const stop = framedSubscribe((l) => signal.subscribe(l))(() => calls++);
      for (let i = 0; i < 5; i++) signal.emit();
      expect(calls).toBe(0);
      vi.advanceTimersByTime(16);
      expect(calls).toBe(1);
      signal.emit();
      stop();
      vi.advanceTimersByTime(32);
      expect(calls).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps nothing from a job whose node went away or changed meanwhile', async () => {
    let release: (v: string) => void = () => undefined;
    const m: ThumbMaker = { image: () => new Promise((r) => (release = r)), video: async () => '' };
    const cache = new NavigatorThumbCache(m, (p) => p.source);
    const a = node('a', { type: 'image', thumbnail: '/a.png' });
    cache.update([a], none);
    cache.pause();
    release('data:image/webp;base64,late');
    await settle();
    expect(cache.get('a')).toBeUndefined();
  });
});
