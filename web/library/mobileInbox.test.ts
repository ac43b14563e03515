import { describe, expect, it } from 'vitest';

import { MobileInbox, type MobileInboxHost, type MobilePayload } from './mobileInbox';

/** A library that stores what it is handed (or refuses while `failing`), and a native keeper. */
function setup(options: { ready?: boolean; held?: string[]; pending?: MobilePayload[]; failing?: boolean } = {}) {
  const state = {
    ready: options.ready ?? true,
    failing: options.failing ?? false,
    stored: [] as MobilePayload[],
    quiet: [] as boolean[],
    held: new Set(options.held ?? []),
    kept: new Map((options.pending ?? []).map((p) => [String(p.id), p] as const)),
    pendingAsks: 0,
    lookups: 0,
    lookupGate: Promise.resolve() as Promise<unknown>,
  };
  const host: MobileInboxHost = {
    ready: () => state.ready,
    stores: async (id) => {
      state.lookups += 1;
      await state.lookupGate;
      return state.held.has(id);
    },
    file: async (payload, quiet) => {
      if (state.failing) return false;
      state.stored.push(payload);
      state.quiet.push(quiet);
      if (typeof payload.id === 'string') state.held.add(payload.id);
      return true;
    },
    pending: async () => {
      state.pendingAsks += 1;
      return [...state.kept.values()];
    },
    filed: async (ids) => {
      for (const id of ids) state.kept.delete(id);
    },
  };
  const received = (id: string) => {
    const payload = { id, type: 'text', content: id };
    state.kept.set(id, payload); // the native side writes it down before the event
    return payload;
  };
  return { state, inbox: new MobileInbox(host), received };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the phone inbox', () => {
  it('holds items back until the library can store them, then files each once and clears it', async () => {
    const { state, inbox, received } = setup({ ready: false });
    inbox.receive(received('a'));
    inbox.receive(received('b'));
    inbox.pump();
    await settle();
    expect(state.stored).toEqual([]);
    expect([...state.kept.keys()]).toEqual(['a', 'b']);
    state.ready = true;
    inbox.pump();
    inbox.pump();
    await settle();
    // Both came live and are also still kept natively: filed once each, shown as live items.
    expect(state.stored.map((p) => p.id)).toEqual(['a', 'b']);
    expect(state.quiet).toEqual([false, false]);
    expect(state.kept.size).toBe(0);
    expect(state.pendingAsks).toBe(1);
  });

  it('files at its load what an earlier page left: quietly, and held ones only cleared', async () => {
    const pending = [
      { id: 'left-1', type: 'text', content: 'one' },
      { id: 'left-2', type: 'text', content: 'two' },
      { id: 'stored-before-kill', type: 'text', content: 'three' },
    ];
    const { state, inbox } = setup({ pending, held: ['stored-before-kill'] });
    inbox.pump();
    await settle();
    expect(state.stored.map((p) => p.id)).toEqual(['left-1', 'left-2']);
    expect(state.quiet).toEqual([true, true]);
    expect(state.kept.size).toBe(0);
  });

  it('keeps what could not be stored for the next load, and clears repeats the page dropped', async () => {
    const { state, inbox, received } = setup({ failing: true });
    inbox.receive(received('x'));
    await settle();
    expect([...state.kept.keys()]).toEqual(['x']);
    // The next page's load.
    const next = setup({ pending: [...state.kept.values()] });
    next.inbox.pump();
    await settle();
    expect(next.state.stored.map((p) => p.id)).toEqual(['x']);
    expect(next.state.kept.size).toBe(0);
    next.inbox.dropped(next.received('repeat'));
    await settle();
    expect(next.state.kept.size).toBe(0);
    expect(next.state.stored.map((p) => p.id)).toEqual(['x']);
  });

  it('files a kept item once when its live event comes while the load looks it up', async () => {
    let open: () => void = () => undefined;
    const { state, inbox, received } = setup({ ready: false });
    state.lookupGate = new Promise((resolve) => (open = () => resolve(undefined)));
    // Written down natively before its event: the load's list already names it.
    const payload = received('live-and-kept');
    state.ready = true;
    inbox.pump();
    await settle();
    expect(state.lookups).toBe(1);
    inbox.receive(payload);
    open();
    await settle();
    await settle();
    expect(state.stored.map((p) => p.id)).toEqual(['live-and-kept']);
    expect(state.kept.size).toBe(0);
  });

  it('files items without an id as before, with nothing to clear', async () => {
    const { state, inbox } = setup();
    inbox.receive({ type: 'text', content: 'plain' });
    inbox.receive({ type: 'text', content: 'plain' });
    await settle();
    expect(state.stored).toHaveLength(2);
  });
});
