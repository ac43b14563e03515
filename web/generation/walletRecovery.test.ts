// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import {
  createWalletRecoveryScan,
  qualifiesForRecovery,
  RECOVERY_TOAST,
  type RecoveryNode,
  type RecoverySlot,
  type WalletRecoveryScan,
} from './walletRecovery';

type Args = Record<string, unknown>;

const MIN = 60_000;
const T0 = Date.UTC(2026, 0, 5, 10, 0, 0);

let shell: FakeShell;
let scan: WalletRecoveryScan | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  shell = installFakeShell();
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  scan?.stop();
  scan = null;
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const slot = (id: string, extra: Partial<RecoverySlot> = {}): RecoverySlot => ({
  id,
  status: 'error',
  clientRequestId: `req-${id}-0000`,
  generatedAt: T0 - 5 * MIN,
  ...extra,
});

const walletNode = (id: string, outputs: RecoverySlot[], extra: Partial<NonNullable<RecoveryNode['ai']>> = {}): RecoveryNode => ({
  id,
  ai: { type: 'image-generator', credentialSource: 'wallet', status: 'error', outputs, ...extra },
});

/** A small canvas the scan reads and patches, as the workbench would. */
function fakeCanvas(initial: RecoveryNode[]) {
  let nodes = initial;
  const patches: Array<{ nodeId: string; slotId: string; patch: Partial<RecoverySlot>; nodeSucceeded: boolean }> = [];
  const filed: string[] = [];
  const toasts: string[] = [];
  let refreshes = 0;
  const hooks = {
    nodes: () => nodes,
    patchSlot(nodeId: string, slotId: string, patch: Partial<RecoverySlot>, nodeSucceeded: boolean) {
      patches.push({ nodeId, slotId, patch, nodeSucceeded });
      nodes = nodes.map((n) =>
        n.id !== nodeId
          ? n
          : {
              ...n,
              ai: {
                ...n.ai,
                status: nodeSucceeded ? 'success' : n.ai?.status,
                outputs: (n.ai?.outputs ?? []).map((o) => (o.id === slotId ? { ...o, ...patch } : o)),
              },
            },
      );
    },
    fileOutput: (_node: RecoveryNode, s: RecoverySlot) => {
      filed.push(String(s.url));
    },
    refreshAccount: () => {
      refreshes += 1;
    },
    showToast: (t: string) => toasts.push(t),
  };
  return {
    hooks,
    patches,
    filed,
    toasts,
    refreshes: () => refreshes,
    set: (next: RecoveryNode[]) => (nodes = next),
    get: () => nodes,
  };
}

const lookups = () => shell.callsTo('get_cloud_image_generation_by_request').map((c) => c.args.clientRequestId);

describe('which slots qualify', () => {
  const now = T0;
  it.each([
    ['an errored wallet slot with a request id', walletNode('n', []), slot('s'), true],
    ['a task id stands in for the request id', walletNode('n', []), slot('s', { clientRequestId: undefined, taskId: 'task-0001' }), true],
    ['no id at all', walletNode('n', []), slot('s', { clientRequestId: '' }), false],
    ['a slot with an address', walletNode('n', []), slot('s', { url: 'https://img.test/a.png' }), false],
    ['working for 14 minutes', walletNode('n', []), slot('s', { status: 'working', generatedAt: now - 14 * MIN }), false],
    ['working for 15 minutes', walletNode('n', []), slot('s', { status: 'working', generatedAt: now - 15 * MIN }), true],
    ['older than 30 minutes', walletNode('n', []), slot('s', { generatedAt: now - 31 * MIN }), false],
    ['a success slot', walletNode('n', []), slot('s', { status: 'success' }), false],
    ['a local-key node', walletNode('n', [], { credentialSource: 'local' }), slot('s'), false],
    ['a video node', walletNode('n', [], { type: 'video-generator' }), slot('s'), false],
  ])('%s', (_name, node, s, expected) => {
    expect(qualifiesForRecovery(node, s, now)).toBe(expected);
  });
});

describe('recovery scan', () => {
  it('fills a late image as a remote preview, turns the node success, files it, refreshes and tells the user', async () => {
    const canvas = fakeCanvas([walletNode('n1', [slot('a'), { id: 'b', status: 'success', url: 'https://img.test/b.png' }])]);
    shell.handle('get_cloud_image_generation_by_request', { status: 'succeeded', images: ['https://img.test/late.png', 'https://img.test/x.png'] });
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(lookups()).toEqual(['req-a-0000']);
    expect(canvas.patches).toEqual([
      {
        nodeId: 'n1',
        slotId: 'a',
        patch: expect.objectContaining({ status: 'success', url: 'https://img.test/late.png', cacheStatus: 'pending' }),
        nodeSucceeded: true,
      },
    ]);
    expect(canvas.filed).toEqual(['https://img.test/late.png']);
    expect(canvas.refreshes()).toBe(1);
    expect(canvas.toasts).toEqual([RECOVERY_TOAST]);
    // The slot now has an address: it is never asked about again.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(lookups()).toHaveLength(1);
  });

  it('asks at most two at once, and the next lookup follows 180 ms after one ends', async () => {
    const slots = ['a', 'b', 'c', 'd', 'e'].map((id) => slot(id));
    const canvas = fakeCanvas([walletNode('n1', slots)]);
    let open = 0;
    let most = 0;
    shell.handle('get_cloud_image_generation_by_request', async () => {
      open += 1;
      most = Math.max(most, open);
      await new Promise((r) => setTimeout(r, 1000));
      open -= 1;
      return { status: 'failed', images: [] };
    });
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(lookups()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(lookups()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(179);
    expect(lookups()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(lookups()).toHaveLength(4);
    for (let i = 0; i < 10; i += 1) await vi.advanceTimersByTimeAsync(1200);
    expect(lookups()).toEqual(['a', 'b', 'c', 'd', 'e'].map((id) => `req-${id}-0000`));
    expect(most).toBe(2);
    // A terminal answer without images gives the slot up: no patch and no further lookups.
    expect(canvas.patches).toEqual([]);
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(lookups()).toHaveLength(5);
  });

  it('a job still running is asked again 8 s later, until its images come', async () => {
    const canvas = fakeCanvas([walletNode('n1', [slot('a')])]);
    let n = 0;
    shell.handle('get_cloud_image_generation_by_request', () => {
      n += 1;
      return n < 3 ? { status: ['pending', 'processing'][n - 1], images: [] } : { status: 'completed', images: ['https://img.test/a.png'] };
    });
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(n).toBe(1);
    await vi.advanceTimersByTimeAsync(7_999);
    expect(n).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(n).toBe(2);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(n).toBe(3);
    expect(canvas.toasts).toEqual([RECOVERY_TOAST]);
  });

  it.each([
    ['the job is unknown', 'image_request_not_found: 生图请求不存在', 'image_request_not_found', 1],
    ['the id is refused', 'invalid_request: 生图请求 ID 无效', 'invalid_request', 1],
    ['the network failed', 'cloud_unavailable: 无法连接额度服务器：reset', 'cloud_unavailable', 3],
    // The words alone decide nothing: only the cloud's code settles a lookup.
    ['a text only names the code', 'cloud_request_failed: image_request_not_found', 'cloud_request_failed', 3],
    ['a failure has no kind', 'invalid_request: 生图请求 ID 无效', undefined, 3],
  ])('when %s the slot is asked %s time(s) in 20 s', async (_name, error, code, times) => {
    const canvas = fakeCanvas([walletNode('n1', [slot('a')])]);
    shell.reject('get_cloud_image_generation_by_request', error, code);
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(16_500);
    expect(lookups()).toHaveLength(times);
    expect(canvas.patches).toEqual([]);
  });

  it('a slot that was run again while its lookup ran is left alone and not asked again', async () => {
    const canvas = fakeCanvas([walletNode('n1', [slot('a')])]);
    shell.handle('get_cloud_image_generation_by_request', async () => {
      canvas.set([walletNode('n1', [slot('a', { status: 'working', clientRequestId: 'req-a-0001', generatedAt: Date.now() })])]);
      return { status: 'succeeded', images: ['https://img.test/old.png'] };
    });
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(canvas.patches).toEqual([]);
    expect(canvas.toasts).toEqual([]);
  });

  it('a slot outside its window is never asked; one that times out later is, within its window', async () => {
    const canvas = fakeCanvas([
      walletNode('n1', [slot('old', { generatedAt: T0 - 40 * MIN }), slot('run', { status: 'working', generatedAt: T0 - 10 * MIN })]),
    ]);
    shell.handle('get_cloud_image_generation_by_request', (args: Args) => ({
      status: 'succeeded',
      images: [`https://img.test/${String(args.clientRequestId)}.png`],
    }));
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(4 * MIN);
    expect(lookups()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1 * MIN + 8_000);
    expect(lookups()).toEqual(['req-run-0000']);
    expect(canvas.get()[0]!.ai!.outputs![1]!.url).toBe('https://img.test/req-run-0000.png');
  });

  it('an answer that arrives after the canvas closed is not applied, and the slot is found again on reopening', async () => {
    const canvas = fakeCanvas([walletNode('n1', [slot('a')])]);
    shell.handle('get_cloud_image_generation_by_request', async () => {
      await new Promise((r) => setTimeout(r, 500));
      return { status: 'succeeded', images: ['https://img.test/a.png'] };
    });
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(0);
    scan.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(canvas.patches).toEqual([]);
    scan.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(lookups()).toHaveLength(2);
    expect(canvas.toasts).toEqual([RECOVERY_TOAST]);
  });

  it('stops asking once stopped', async () => {
    const canvas = fakeCanvas([walletNode('n1', [slot('a')])]);
    shell.handle('get_cloud_image_generation_by_request', { status: 'pending', images: [] });
    scan = createWalletRecoveryScan(canvas.hooks);
    scan.start();
    await vi.advanceTimersByTimeAsync(0);
    scan.stop();
    expect(scan.running).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(lookups()).toHaveLength(1);
  });
});
