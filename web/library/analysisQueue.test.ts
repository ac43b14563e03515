import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { AnalysisQueue, type AnalysisHost, NOTE_PAYLOAD_FIX_KEY, RETRY_MIGRATION_KEY } from './analysisQueue';
import { AnalysisLibrary, image, instantReader } from './testing/analysisLibrary';
import type { LibraryItem, StorageMode } from './types';

const T0 = Date.UTC(2026, 0, 1, 10, 0, 0);

function makeHost(mode: StorageMode, held: LibraryItem[] = []) {
  const state = { mode, loaded: true, moving: false, held, storage: new Map<string, string>(), persist: 0 };
  const host: AnalysisHost = {
    mode: () => state.mode,
    itemsLoaded: () => state.loaded,
    windowMoving: () => state.moving,
    items: () => state.held,
    replaceHeld: (items) => {
      const byId = new Map(items.map((i) => [i.id, i] as const));
      state.held = state.held.map((i) => byId.get(i.id) ?? i);
    },
    bumpPersist: () => {
      state.persist += 1;
    },
    storage: {
      get: (k) => state.storage.get(k) ?? null,
      set: (k, v) => void state.storage.set(k, v),
      remove: (k) => void state.storage.delete(k),
    },
    now: () => Date.now(),
  };
  return { host, state };
}

async function started(library: AnalysisLibrary, mode: StorageMode = 'sqlite', held: LibraryItem[] = []) {
  const { host, state } = makeHost(mode, held);
  const queue = new AnalysisQueue(host, library, instantReader);
  await queue.recover();
  return { queue, state };
}

const run = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the library queue', () => {
  it('analyses unprocessed images oldest first, one at a time, pausing 3.2 s after each', async () => {
    const library = new AnalysisLibrary();
    library.add([image('a'), { id: 'note', type: 'text', content: 'x' }, image('b'), image('c')]);
    let release!: () => void;
    library.gate = () => new Promise((r) => (release = r));
    const { queue } = await started(library);
    await run(0);
    expect(library.active).toBe(1);
    queue.wake();
    queue.wake();
    await run(1000);
    expect(library.active).toBe(1);
    library.gate = null;
    release();
    await run(0);
    expect(library.analysed).toEqual(['a']);
    await run(3199);
    expect(library.analysed).toEqual(['a']);
    await run(1);
    expect(library.analysed).toEqual(['a', 'b']);
    await run(3200 * 3);
    expect(library.analysed).toEqual(['a', 'b', 'c']);
    expect(library.maxActive).toBe(1);
    expect(library.item('a').glimraProfile?.analysisVersion).toBe(2);
    expect(library.item('a').glimraProfile?.category).toBe('耳机');
    expect(queue.getState().progress).toEqual({ completed: 3, failed: 0, total: 3 });
    queue.dispose();
  });

  it('waits while the user types and starts 1.25 s after the last input', async () => {
    const library = new AnalysisLibrary();
    library.add([image('a')]);
    const { host } = makeHost('sqlite');
    const queue = new AnalysisQueue(host, library, instantReader);
    queue.noteInput();
    await queue.recover();
    for (let i = 0; i < 10; i += 1) {
      await run(400);
      queue.noteInput();
      queue.wake();
    }
    expect(library.analysed).toEqual([]);
    await run(1200);
    expect(library.analysed).toEqual([]);
    await run(60);
    expect(library.analysed).toEqual(['a']);
    queue.dispose();
  });

  it('waits while the window moves and until its items are loaded', async () => {
    const library = new AnalysisLibrary();
    library.add([image('a')]);
    const { host, state } = makeHost('sqlite');
    state.moving = true;
    state.loaded = false;
    const queue = new AnalysisQueue(host, library, instantReader);
    await queue.recover();
    await run(5000);
    state.loaded = true;
    queue.wake();
    await run(5000);
    expect(library.analysed).toEqual([]);
    state.moving = false;
    queue.wake();
    await run(0);
    expect(library.analysed).toEqual(['a']);
    queue.dispose();
  });

  it('retries a failure after 12 s, then 45 s, and skips it at the third', async () => {
    const library = new AnalysisLibrary();
    library.add([image('a')]);
    const tried: number[] = [];
    library.answer = () => {
      tried.push(Date.now() - T0);
      throw new Error('模型暂时不可用 https://x.test/v1?key=abc&token=zz');
    };
    const { queue } = await started(library);
    await run(0);
    expect(library.item('a').glimraAnalysisFailure).toEqual({
      attemptedAt: T0,
      attempts: 1,
      message: '模型暂时不可用 https://x.test/v1?key=[REDACTED]&token=[REDACTED]',
    });
    expect(queue.getState().counts).toMatchObject({ total: 1 });
    await run(12_099);
    expect(tried).toEqual([0]);
    await run(1);
    expect(tried).toEqual([0, 12_100]);
    expect(library.item('a').glimraAnalysisFailure?.attempts).toBe(2);
    await run(45_000);
    expect(tried).toHaveLength(2);
    await run(200);
    expect(tried).toEqual([0, 12_100, 57_200]);
    expect(library.item('a').glimraAnalysisFailure?.attempts).toBe(3);
    await run(600_000);
    expect(tried).toHaveLength(3);
    expect(queue.getState().counts).toEqual({ total: 1, analyzed: 0, waitingRetry: 0, skipped: 1 });
    queue.dispose();
  });

  it('skips an image at once when the failure is permanent', async () => {
    const library = new AnalysisLibrary();
    library.add([image('a'), image('b')]);
    library.answer = (r) => {
      if (r.itemId === 'a') throw new Error('file not found: /pics/a.png');
      return { summary: 'ok', analysisVersion: 2 };
    };
    const { queue } = await started(library);
    await run(3200 * 3);
    expect(library.analysed).toEqual(['a', 'b']);
    expect(library.item('a').glimraAnalysisFailure?.attempts).toBe(3);
    await run(120_000);
    expect(library.analysed).toEqual(['a', 'b']);
    queue.dispose();
  });

  it('marks a whole page of images without a source skipped in one batch and moves on', async () => {
    const library = new AnalysisLibrary();
    library.add(Array.from({ length: 200 }, (_, i) => ({ id: `n${i}`, type: 'image' })));
    library.add([image('later')]);
    const { queue } = await started(library);
    await run(0);
    expect(library.calls.filter((c) => c.startsWith('batch:'))).toEqual(['batch:200']);
    expect(library.item('n7').glimraAnalysisFailure).toEqual({
      attemptedAt: T0,
      attempts: 3,
      message: '图片素材没有可读取的图像来源',
    });
    expect(library.analysed).toEqual(['later']);
    queue.dispose();
  });

  it('a restarted page analyses only what the first did not, and retries what had failed', async () => {
    const library = new AnalysisLibrary();
    library.add(['a', 'b', 'c', 'd', 'e'].map((id) => image(id)));
    library.answer = (r) => {
      if (r.itemId === 'b' && library.analysed.filter((x) => x === 'b').length === 1) throw new Error('超时');
      return { p: [['音箱', 0.9]] };
    };
    const first = await started(library);
    await run(3200 * 2);
    expect(library.analysed).toEqual(['a', 'b', 'c']);
    first.queue.dispose();
    await run(60_000);
    expect(library.analysed).toEqual(['a', 'b', 'c']);

    const second = await started(library);
    expect(library.calls).toContain('clear:1');
    await run(3200 * 4);
    expect(library.analysed).toEqual(['a', 'b', 'c', 'b', 'd', 'e']);
    expect(library.item('b').glimraProfile?.category).toBe('音箱');
    expect(library.item('b').glimraAnalysisFailure).toBeUndefined();
    second.queue.dispose();
  });

  it('clears skipped failures at the start of a page; a page that does not clear stops with its error', async () => {
    const library = new AnalysisLibrary();
    library.add([image('a', { glimraAnalysisFailure: { attemptedAt: 1, attempts: 3, message: 'x' } })]);
    const { queue, state } = await started(library);
    expect(state.persist).toBe(1);
    await run(0);
    expect(library.analysed).toEqual(['a']);
    queue.dispose();

    const stuck = new AnalysisLibrary();
    stuck.add([image('s', { glimraAnalysisFailure: { attemptedAt: 1, attempts: 1, message: 'x' } })]);
    stuck.clearFailures = async (ids) => ids.map((id) => stuck.item(id));
    const warn = vi.mocked(console.warn);
    const other = await started(stuck);
    expect(warn).toHaveBeenCalledWith('重启后恢复图片分析队列失败:', new Error('图片分析重试队列未能清除 retryable 状态'));
    other.queue.dispose();
  });

  it('a failing pass is tried again 12 s later', async () => {
    const library = new AnalysisLibrary();
    library.add([image('a')]);
    const counts = library.counts.bind(library);
    let fail = true;
    library.counts = () => (fail ? Promise.reject(new Error('busy')) : counts());
    const { queue } = await started(library);
    await run(0);
    fail = false;
    await run(11_999);
    expect(library.analysed).toEqual([]);
    await run(1);
    expect(library.analysed).toEqual(['a']);
    queue.dispose();
  });
});

describe('the JSON library', () => {
  it('analyses held images in list order, counts progress and a failure', async () => {
    const library = new AnalysisLibrary();
    library.answer = (r) => {
      if (r.itemId === 'y') throw new Error('超时');
      return { summary: 's', analysisVersion: 2 };
    };
    const held = [image('x'), image('y'), image('done', { glimraProfile: { analysisVersion: 2 } })];
    const { queue, state } = await started(library, 'json', held);
    await run(0);
    expect(queue.getState().progress).toEqual({ completed: 0, failed: 0, total: 2 });
    expect(queue.progressFigures()).toEqual({ total: 3, analyzed: 2, waitingRetry: 0, skipped: 0 });
    await run(3200);
    expect(queue.getState().progress).toEqual({ completed: 1, failed: 0, total: 2 });
    await run(3200);
    expect(library.analysed).toEqual(['x', 'y']);
    expect(queue.getState().progress).toEqual({ completed: 2, failed: 1, total: 2 });
    expect(queue.progressFigures()).toBeNull();
    expect(state.held[1]!.glimraAnalysisFailure?.attempts).toBe(1);

    state.held = [...state.held, image('z')];
    queue.queueAnalysis([state.held[3]!]);
    expect(queue.getState().progress).toEqual({ completed: 0, failed: 0, total: 1 });
    await run(0);
    expect(library.analysed).toEqual(['x', 'y', 'z']);
    queue.dispose();
  });

  it('the start clears failures of unanalysed images once and runs the one-off clean-ups', async () => {
    const failure = (message: string, attempts = 3) => ({ attemptedAt: 1, attempts, message });
    const held = [
      image('p', { glimraAnalysisFailure: failure('invalid image') }),
      image('q', { glimraAnalysisFailure: failure('超时', 1) }),
      { id: 't', type: 'text', glimraAnalysisFailure: failure('异步任务请求格式无效') },
    ];
    const { host, state } = makeHost('json', held);
    state.storage.set('mobrel_auto_ai_tags', '0');
    const queue = new AnalysisQueue(host, new AnalysisLibrary(), instantReader);
    await queue.recover();
    expect(state.held.map((i) => i.glimraAnalysisFailure)).toEqual([undefined, undefined, undefined]);
    expect(state.storage.get(RETRY_MIGRATION_KEY)).toBe('1');
    expect(state.storage.get(NOTE_PAYLOAD_FIX_KEY)).toBe('1');
    expect(state.storage.has('mobrel_auto_ai_tags')).toBe(false);
    queue.dispose();
  });
});

describe('single analyses and batch jobs', () => {
  it('returns a held profile unless a refresh is asked for; refuses what is not an image', async () => {
    const library = new AnalysisLibrary();
    const profile = { analysisVersion: 2, summary: 'old' };
    library.add([image('a', { glimraProfile: profile }), { id: 't', type: 'text' }]);
    const { queue } = await started(library, 'sqlite');
    await expect(queue.analyzeItem({ itemId: 'a' })).resolves.toBe(profile);
    expect(library.analysed).toEqual([]);
    await expect(queue.analyzeItem({ itemId: 'a', forceRefresh: true, userTags: [' 蓝 ', ''] })).resolves.toMatchObject({
      summary: '一副耳机',
      userTags: ['蓝'],
    });
    await expect(queue.analyzeItem({ itemId: 't' })).rejects.toThrow('只有图片素材可以建立 GlimraProfile');
    await expect(queue.analyzeItem({ itemId: 'gone' })).rejects.toThrow('Glimra素材不存在：gone');
    queue.dispose();
  });

  it('a batch job runs every image without pausing and reports its errors', async () => {
    const library = new AnalysisLibrary();
    library.answer = (r) => {
      if (r.itemId === 'b') throw new Error('坏了');
      return { summary: 's' };
    };
    const held = [image('a'), image('b'), { id: 't', type: 'text' }];
    const { host } = makeHost('json', held);
    const queue = new AnalysisQueue(host, library, instantReader);
    expect(() => queue.startBatchAnalysis({ itemIds: ['t'] })).toThrow('批量分析没有有效的图片素材');
    const { jobId } = queue.startBatchAnalysis({ itemIds: ['a', 'b', 'a', 't'] });
    expect(jobId).toMatch(/^glimra_job_[0-9a-z]+_[0-9a-z]{6}$/);
    expect(queue.getAnalysisJob(jobId)).toMatchObject({ status: 'queued', total: 2, completed: 0 });
    await run(0);
    expect(queue.getAnalysisJob(jobId)).toMatchObject({
      status: 'completed',
      completed: 2,
      errors: [{ itemId: 'b', error: '坏了' }],
      currentItemId: null,
    });
    expect(() => queue.getAnalysisJob('nope')).toThrow('Glimra分析任务不存在：nope');
    queue.dispose();
  });
});
