import { describe, expect, it } from 'vitest';

import type { RunOutput } from './canvasRunRules';
import { attemptSlots, makeSlots, RunStop, runEnd, type AttemptPlan, type AttemptSteps, type RunSlot } from './canvasRunSlots';

function slotsOf(n: number, runId = 'run'): RunSlot[] {
  const outputs: RunOutput[] = Array.from({ length: n }, (_, i) => ({
    id: `out${i + 1}`,
    mediaType: 'image',
    name: `AI generated image #${i + 1}`,
    prompt: 'p',
    status: 'working',
    clientRequestId: n > 1 ? `${runId}:slot:${i + 1}` : runId,
    width: 320,
    height: 180,
  }));
  return makeSlots(outputs);
}

const plan = (slots: RunSlot[], patch: Partial<AttemptPlan> = {}): AttemptPlan => ({ kind: 'image', single: false, runId: 'run', count: slots.length, seen: new Set(), ...patch });

/** Steps whose requests answer from a table by request id; records what was placed and failed. */
function stepsFor(answers: Record<string, string[] | Error>, patch: Partial<AttemptSteps> = {}) {
  const requests: string[] = [];
  const placed: Array<[number, string]> = [];
  const failed: Array<[number, string]> = [];
  const steps: AttemptSteps = {
    generate: async (id) => {
      requests.push(id);
      const answer = answers[id];
      if (answer instanceof Error) throw answer;
      return answer ?? [];
    },
    place: async (slot, address) => {
      placed.push([slot.index, address]);
      slot.done = true;
    },
    slotFailed: (slot, text) => failed.push([slot.index, text]),
    describe: (e) => `described: ${e instanceof Error ? e.message : String(e)}`,
    ...patch,
  };
  return { steps, requests, placed, failed };
}

describe('one pass with a request per slot', () => {
  it('places each slot’s first new address and tells the failed slots', async () => {
    const slots = slotsOf(3);
    const { steps, requests, placed, failed } = stepsFor({ 'run:slot:1': ['ref', 'a'], 'run:slot:2': new Error('upstream 500'), 'run:slot:3': ['ref'] });
    const failure = await attemptSlots(slots, plan(slots, { seen: new Set(['ref']) }), steps);
    expect(requests).toEqual(['run:slot:1', 'run:slot:2', 'run:slot:3']);
    expect(placed).toEqual([[0, 'a']]);
    expect(failed).toEqual([
      [1, 'described: upstream 500'],
      [2, 'described: 接口没有返回新的图片数据'],
    ]);
    expect(failure).toBe('described: upstream 500');
    expect(slots.map((s) => [s.done, s.error])).toEqual([
      [true, null],
      [false, 'described: upstream 500'],
      [false, 'described: 接口没有返回新的图片数据'],
    ]);
  });

  it('asks again only for the slots still open', async () => {
    const slots = slotsOf(2);
    slots[0].done = true;
    const { steps, requests } = stepsFor({ 'run:slot:2': ['b'] });
    expect(await attemptSlots(slots, plan(slots), steps)).toBeNull();
    expect(requests).toEqual(['run:slot:2']);
  });

  it.each<[string, RunStop, boolean]>([
    ['a stop that ends the run passes through', new RunStop('图片已生成，但下载到本地失败', true), true],
    ['a stop of one slot stays that slot’s failure', new RunStop('图片生成任务等待超过 15 分钟，已自动取消'), false],
  ])('%s', async (_, stop, throws) => {
    const slots = slotsOf(2);
    const { steps, failed } = stepsFor({ 'run:slot:1': ['a'], 'run:slot:2': ['b'] }, {
      place: async (slot) => {
        if (slot.index === 1) throw stop;
        slot.done = true;
      },
    });
    const pass = attemptSlots(slots, plan(slots), steps);
    if (throws) {
      await expect(pass).rejects.toBe(stop);
    } else {
      expect(await pass).toBe(stop.message);
      expect(failed).toEqual([[1, stop.message]]);
    }
  });
});

describe('one pass with a single request', () => {
  it.each<[string, string[], Array<[number, string]>, string | null, boolean[]]>([
    ['all new', ['a', 'b', 'c'], [[0, 'a'], [1, 'b'], [2, 'c']], null, [false, false, false]],
    ['repeats and seen ones left out', ['ref', 'a', 'a', 'b'], [[0, 'a'], [1, 'b']], '接口只返回了 2/3 张图片', [false, false, true]],
    ['nothing new', ['ref'], [], '接口没有返回新的图片数据', [false, false, false]],
  ])('shares out an answer: %s', async (_, answer, expected, failure, leftOver) => {
    const slots = slotsOf(3);
    const timings: unknown[] = [];
    const { steps, requests, placed } = stepsFor({ run: answer }, { timed: (t) => timings.push(t), now: () => 0 });
    expect(await attemptSlots(slots, plan(slots, { single: true, seen: new Set(['ref']) }), steps)).toBe(failure);
    expect(requests).toEqual(['run']);
    expect(placed).toEqual(expected);
    expect(slots.map((s) => s.leftOver)).toEqual(leftOver);
    expect(slots.filter((s) => s.leftOver).map((s) => s.error)).toEqual(leftOver.filter(Boolean).map(() => failure));
    expect(timings).toEqual([
      { requestedCount: 3, returnedCount: expected.length, responseKinds: expected.length ? ['path'] : [], requestMs: 0, placementMs: 0, totalMs: 0 },
    ]);
  });

  it('gives a provider failure its words and lets a stop through', async () => {
    const slots = slotsOf(1);
    expect(await attemptSlots(slots, plan(slots, { single: true }), stepsFor({ run: new Error('insufficient_credits') }).steps)).toBe('described: insufficient_credits');
    const stop = new RunStop('图片生成任务等待超过 15 分钟，已自动取消');
    await expect(attemptSlots(slots, plan(slots, { single: true }), stepsFor({ run: stop }).steps)).rejects.toBe(stop);
  });
});

describe('the end of a run', () => {
  const state = (n: number, done: number[], errors: Array<string | null> = [], leftOver: number[] = []) =>
    slotsOf(n).map((s) => Object.assign(s, { done: done.includes(s.index), error: errors[s.index] ?? null, leftOver: leftOver.includes(s.index) }));

  it.each<[string, RunSlot[], string | null, unknown]>([
    ['no result: the first slot error', state(2, [], [null, 'second']), 'pass', { kind: 'failed', error: 'second' }],
    ['no result and no slot error: the pass’s failure', state(2, []), 'pass', { kind: 'failed', error: 'pass' }],
    ['no result and no words', state(1, []), null, { kind: 'failed', error: '接口没有返回可用图片' }],
    ['every slot', state(2, [0, 1]), null, { kind: 'done', done: 2 }],
  ])('%s', (_, slots, failure, expected) => {
    expect(runEnd(slots, failure, 'image')).toEqual(expected);
  });

  it('tells each open slot what happened, keeping a short answer’s own words', () => {
    const slots = state(4, [0], [null, 'upstream 500', '接口只返回了 1/4 张图片', null], [2]);
    const end = runEnd(slots, 'pass', 'image');
    expect(end.kind).toBe('partial');
    if (end.kind !== 'partial') return;
    expect(end.slotErrors.map(({ slot, error }) => [slot.index, error])).toEqual([
      [1, '已生成 1/4 张图片，后续失败：upstream 500'],
      [2, '接口只返回了 1/4 张图片'],
      [3, '已生成 1/4 张图片，后续失败：pass'],
    ]);
    expect(end.nodeError).toBe('已生成 1/4 张图片');
  });
});
