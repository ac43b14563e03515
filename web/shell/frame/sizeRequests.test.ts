// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { WindowSizeRequester, windowRequestHeight, windowRequestWidth } from './sizeRequests';

// The limits are taken when the geometry module loads: a 1200 x 1000 screen gives 1080 x 1000.
vi.hoisted(() => {
  Object.defineProperty(window.screen, 'availWidth', { value: 1200, configurable: true });
  Object.defineProperty(window.screen, 'availHeight', { value: 1000, configurable: true });
});

describe('request sizes', () => {
  it.each([
    [900, 900],
    [901, 881],
    [980, 960],
    [700, 880],
    [5000, 1080],
  ])('width %s is sent as %s', (requested, sent) => {
    expect(windowRequestWidth(requested)).toBe(sent);
  });

  it('clamps the width to the given maximum and the height to its limits', () => {
    expect(windowRequestWidth(1300, 1000)).toBe(1000);
    expect(windowRequestHeight(300)).toBe(560);
    expect(windowRequestHeight(1200)).toBe(1000);
  });
});

describe('WindowSizeRequester', () => {
  let sends: Array<{ command: string; args: unknown; finish: () => void; fail: () => void }>;
  let blocked: boolean;
  let requester: WindowSizeRequester;

  beforeEach(() => {
    vi.useFakeTimers();
    sends = [];
    blocked = false;
    requester = new WindowSizeRequester({
      send: (command, args) =>
        new Promise<void>((resolve, reject) => {
          sends.push({ command, args, finish: resolve, fail: () => reject('refused') });
        }),
      blocked: () => blocked,
    });
  });
  afterEach(() => {
    requester.dispose();
    vi.useRealTimers();
  });

  const frame = () => vi.advanceTimersByTime(16);
  const settle = async (send: { finish: () => void } | undefined) => {
    send?.finish();
    await vi.runAllTicks();
    await Promise.resolve();
    await Promise.resolve();
  };

  it('sends only the newest of many requests within one animation frame', () => {
    requester.request({ width: 950, height: 600, anchor: 'right' });
    requester.request({ width: 1000, height: 610, anchor: 'right' });
    requester.request({ width: 1010, height: 620, anchor: 'right' });
    expect(sends).toHaveLength(0);
    frame();
    expect(sends.map((s) => [s.command, s.args])).toEqual([['resize_mobrel', { width: 990, height: 620 }]]);
  });

  it('holds a request that arrives while one is in flight and sends it right after', async () => {
    requester.request({ width: 901, height: 600, anchor: 'left' });
    frame();
    requester.request({ width: 900, height: 700, anchor: 'left' });
    requester.request({ width: 900, height: 710, anchor: 'right' });
    frame();
    frame();
    expect(sends).toHaveLength(1);
    await settle(sends[0]);
    frame();
    expect(sends.map((s) => [s.command, s.args])).toEqual([
      ['resize_mobrel_from_right', { width: 881, height: 600 }],
      ['resize_mobrel', { width: 900, height: 710 }],
    ]);
  });

  it('goes on after a refused request', async () => {
    requester.request({ width: 960, height: 600, anchor: 'right' });
    frame();
    requester.request({ width: 960, height: 650, anchor: 'right' });
    sends[0]!.fail();
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    frame();
    expect(sends).toHaveLength(2);
  });

  it('drops requests while blocked, also one pending when the block starts', () => {
    blocked = true;
    requester.request({ width: 960, height: 600, anchor: 'right' });
    frame();
    expect(sends).toHaveLength(0);
    blocked = false;
    requester.request({ width: 960, height: 600, anchor: 'right' });
    blocked = true;
    frame();
    expect(sends).toHaveLength(0);
  });

  it('sends nothing after dispose', () => {
    requester.request({ width: 960, height: 600, anchor: 'right' });
    requester.dispose();
    frame();
    expect(sends).toHaveLength(0);
  });
});
