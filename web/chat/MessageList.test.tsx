import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Every parse the answer view makes, by its text.
vi.mock('markdown-it', () => import('./testing/countedParser'));

import { parsed } from './testing/countedParser';

import { ChatPanel } from './ChatPanel';
import { ChatRuntime } from './ChatRuntime';
import { drawnAnswers } from './Markdown';
import type { ChatMessageRecord } from './chatTypes';
import { growRange, HeightCache, indexAt, messageOffsets, rangeFor, type MessageRange } from './messageWindow';
import { FakeChatHost, gate } from './testing/fakeChatHost';

// jsdom lays nothing out: a small layout stands in for the page's. A row is as high as its text
// needs at 40 characters a line; the list shows VIEWPORT pixels of its padding and rows.
const VIEWPORT = 600;
const rowHeight = (el: Element) => 30 + Math.ceil((el.textContent?.length ?? 0) / 40) * 20;
const isList = (el: Element) => el instanceof HTMLElement && el.dataset.chatMessages !== undefined;
const items = (list: Element) => list.querySelector<HTMLElement>('.chat-messages__items');
const rows = (list: Element) => [...(items(list)?.children ?? [])] as HTMLElement[];
function contentHeight(list: Element): number {
  const box = items(list);
  if (!box) return 0;
  return parseFloat(box.style.paddingTop || '0') + parseFloat(box.style.paddingBottom || '0') + rows(list).reduce((a, r) => a + rowHeight(r), 0);
}

let restore: (() => void) | null = null;
beforeEach(() => {
  const proto = HTMLElement.prototype;
  const rect = Element.prototype.getBoundingClientRect;
  const tops = new WeakMap<Element, number>();
  const saved = ['scrollHeight', 'clientHeight', 'scrollTop'].map((k) => [k, Object.getOwnPropertyDescriptor(Element.prototype, k)] as const);
  Element.prototype.getBoundingClientRect = function (this: Element) {
    return this instanceof HTMLElement && this.dataset.chatRow !== undefined ? ({ height: rowHeight(this), width: 400, top: 0, left: 0, right: 400, bottom: rowHeight(this), x: 0, y: 0 } as DOMRect) : rect.call(this);
  };
  Object.defineProperty(proto, 'scrollHeight', { configurable: true, get: function (this: Element) { return isList(this) ? contentHeight(this) : 0; } });
  Object.defineProperty(proto, 'clientHeight', { configurable: true, get: function (this: Element) { return isList(this) ? VIEWPORT : 0; } });
  Object.defineProperty(proto, 'scrollTop', {
    configurable: true,
    get: function (this: Element) { return tops.get(this) ?? 0; },
    set: function (this: HTMLElement, v: number) { tops.set(this, Math.max(0, Math.min(v, this.scrollHeight - this.clientHeight))); },
  });
  restore = () => {
    Element.prototype.getBoundingClientRect = rect;
    for (const k of ['scrollHeight', 'clientHeight', 'scrollTop']) delete (proto as unknown as Record<string, unknown>)[k];
    for (const [k, d] of saved) if (d) Object.defineProperty(Element.prototype, k, d);
  };
});

const runtimes: ChatRuntime[] = [];
afterEach(() => {
  for (const r of runtimes.splice(0)) r.dispose();
  restore?.();
});

const list = () => document.querySelector<HTMLElement>('[data-chat-messages]')!;
const mounted = () => rows(list()).map((r) => r.dataset.chatRow!);
/** Where a mounted message's top stands in the viewport. */
function viewY(id: string): number {
  let y = parseFloat(items(list())!.style.paddingTop || '0');
  for (const r of rows(list())) {
    if (r.dataset.chatRow === id) return y - list().scrollTop;
    y += rowHeight(r);
  }
  throw new Error(`${id} is not mounted`);
}
/** The messages a reader sees: mounted rows that overlap the viewport. */
function visible(): string[] {
  return mounted().filter((id) => {
    const y = viewY(id);
    const h = rowHeight(rows(list()).find((r) => r.dataset.chatRow === id)!);
    return y + h > 0 && y < VIEWPORT;
  });
}
const scrollTo = (top: number) =>
  act(() => {
    list().scrollTop = top;
    fireEvent.scroll(list());
  });
/** Renders of the panel committed (each commit of anything in it). */
let commits = 0;
/** The renders committed while fn runs (and React finishes what it started). */
async function rendersDuring(fn: () => void | Promise<void>): Promise<number> {
  const before = commits;
  await act(async () => {
    await fn();
  });
  return commits - before;
}
const frame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
const atBottom = () => Math.abs(list().scrollTop + VIEWPORT - list().scrollHeight) < 1;

function message(conversationId: string, i: number): ChatMessageRecord {
  const id = `${conversationId}-${String(i).padStart(4, '0')}`;
  const content = i % 2 ? `回答 ${i} ${'很长的一段话。'.repeat(i % 7)}` : `问题 ${i}`;
  return { id, conversationId, role: i % 2 ? 'assistant' : 'user', content, status: 'completed', createdAt: 1_000 + i, attachments: [], toolCalls: [] };
}

async function mount(count: number) {
  const host = new FakeChatHost();
  host.conversations.set('c', { id: 'c', title: 't', model: 'gpt-5.6-sol', createdAt: 1, updatedAt: 1, archived: false });
  for (let i = 0; i < count; i++) {
    const m = message('c', i);
    host.messages.set(m.id, m);
  }
  const runtime = new ChatRuntime({ invoke: host.invoke, listen: host.listen, options: () => ({ model: 'gpt-5.6-sol' }) });
  runtimes.push(runtime);
  await runtime.ready;
  render(
    <Profiler id="chat" onRender={() => commits++}>
      <ChatPanel runtime={runtime} variant="mobrel" modelOptions={[]} onClose={() => undefined} />
    </Profiler>,
  );
  await waitFor(() => expect(runtime.state.get().messages).toHaveLength(Math.min(count, 50)));
  return { host, runtime };
}

describe('the message list geometry', () => {
  const cache = new HeightCache();
  ['a', 'b', 'c', 'd'].forEach((id, i) => cache.set(id, 10 * (i + 1)));
  const offsets = messageOffsets(['a', 'b', 'c', 'd', 'e'], cache);

  it('places unmeasured messages at the mean measured height', () => expect([...offsets]).toEqual([0, 10, 30, 60, 100, 125]));

  it.each([
    [-5, 0],
    [0, 0],
    [9.9, 0],
    [10, 1],
    [59, 2],
    [124, 4],
    [500, 4],
  ])('position %d lies in message %d', (y, index) => expect(indexAt(offsets, y)).toBe(index));

  it.each([
    [0, 5, { start: 0, end: 1 }],
    [15, 65, { start: 1, end: 4 }],
    [-100, 1_000, { start: 0, end: 5 }],
  ])('[%d, %d] overlaps %j', (top, bottom, range) => expect(rangeFor(offsets, top, bottom)).toEqual(range));

  const r = (start: number, end: number): MessageRange => ({ start, end });
  it.each([
    ['nothing mounted: what is in view', r(0, 5), r(2, 3), null, r(2, 3)],
    ['a jump: what is in view alone', r(2, 5), r(3, 5), r(0, 1), r(3, 5)],
    ['growing by the step on each side', r(0, 5), r(2, 3), r(2, 3), r(1, 4)],
    ['mounted beyond the full range: cut back to it', r(2, 5), r(3, 4), r(0, 5), r(2, 5)],
  ])('%s', (_name, full, seen, mounted, expected) => expect(growRange(full, seen, mounted, offsets, 15)).toEqual(expected));
});

describe('a long conversation in the windowed list', () => {
  it('2,000 messages: a bounded number mounted, opened at its end, every message shown once in order on the way through', async () => {
    const { runtime } = await mount(0);
    const all = Array.from({ length: 2_000 }, (_, i) => message('c', i));
    act(() => runtime.state.set({ activeConversationId: 'c', messages: all, hasMoreMessages: false }));
    expect(mounted().length).toBeGreaterThan(0);
    expect(mounted().length).toBeLessThanOrEqual(60);
    expect(visible()).toContain('c-1999');
    expect(atBottom()).toBe(true);

    const seen: string[] = [];
    for (let top = 0; top <= list().scrollHeight; top += VIEWPORT) {
      scrollTo(top);
      expect(mounted().length).toBeLessThanOrEqual(60);
      for (const id of visible()) if (!seen.includes(id)) seen.push(id);
    }
    expect(seen).toEqual(all.map((m) => m.id));
    // out of view below: the newest is no longer mounted while the reader is at the top
    scrollTo(0);
    expect(mounted()).not.toContain('c-1999');
    expect(visible()[0]).toBe('c-0000');
  });

  it.each([0.2, 0.5, 0.8])('a jump to %s of the way down and the frames after it each render the list at most twice, the reader held in place', async (at) => {
    const { runtime } = await mount(0);
    act(() => runtime.state.set({ activeConversationId: 'c', messages: Array.from({ length: 2_000 }, (_, i) => message('c', i)), hasMoreMessages: false }));
    const perFrame: number[] = [];
    perFrame.push(await rendersDuring(() => scrollTo(Math.round(at * list().scrollHeight))));
    const [first] = visible();
    const held = viewY(first);
    for (let k = 0; k < 8; k++) {
      perFrame.push(await rendersDuring(frame));
      expect(viewY(first)).toBeCloseTo(held, 3);
    }
    expect(Math.max(...perFrame)).toBeLessThanOrEqual(2);
    // the frames after it mounted the screens around the viewport
    expect(mounted().length).toBeGreaterThan(visible().length + 4);
  });

  it('an older page keeps the reader where they were, and is reached by scrolling up', async () => {
    const { runtime } = await mount(80);
    expect(atBottom()).toBe(true);
    scrollTo(0);
    const before = viewY('c-0030');
    fireEvent.click(screen.getByText('加载更早消息'));
    await waitFor(() => expect(runtime.state.get().messages).toHaveLength(80));
    await waitFor(() => expect(screen.queryByText('正在加载')).toBeNull());
    expect(list().scrollTop).toBeGreaterThan(0);
    expect(Math.abs(viewY('c-0030') - before)).toBeLessThan(1);
    expect(list().getAttribute('data-chat-count')).toBe('80');
    scrollTo(0);
    expect(visible()[0]).toBe('c-0000');
    expect(screen.queryByText('加载更早消息')).toBeNull();
  });

  it('paging in every older page from the top: each scroll up into a new page renders the list at most twice, and each page keeps the reader in place', async () => {
    const { runtime } = await mount(300);
    const steps: number[] = [];
    for (let guard = 0; guard < 10 && runtime.state.get().hasMoreMessages; guard++) {
      steps.push(await rendersDuring(() => scrollTo(0)));
      const [first] = visible();
      const before = viewY(first);
      const count = runtime.state.get().messages.length;
      fireEvent.click(screen.getByText('加载更早消息'));
      await waitFor(() => expect(runtime.state.get().messages.length).toBeGreaterThan(count));
      await waitFor(() => expect(screen.queryByText('正在加载')).toBeNull());
      expect(viewY(first)).toBeCloseTo(before, 3);
    }
    expect(runtime.state.get().messages).toHaveLength(300);
    expect(steps).toHaveLength(5);
    expect(Math.max(...steps)).toBeLessThanOrEqual(2);
    scrollTo(0);
    expect(visible()[0]).toBe('c-0000');
  });

  it('the answers drawn are kept while their conversation is open, and let go when another opens', async () => {
    const { runtime } = await mount(80);
    const shown = runtime.state.get().messages.filter((m) => m.role === 'assistant' && mounted().includes(m.id));
    expect(shown.length).toBeGreaterThan(0);
    expect(drawnAnswers.size).toBeGreaterThanOrEqual(shown.length);
    act(() => runtime.state.set({ activeConversationId: 'other', messages: [message('other', 1)], hasMoreMessages: false }));
    expect(mounted()).toEqual(['other-0001']);
    expect(drawnAnswers.size).toBe(1);
  });

  it('the answers of an older page just come in are parsed while the page is idle: scrolled into view, they mount without a parse', async () => {
    const { runtime } = await mount(130);
    scrollTo(0);
    parsed.length = 0;
    fireEvent.click(screen.getByText('加载更早消息'));
    await waitFor(() => expect(runtime.state.get().messages).toHaveLength(100));
    await waitFor(() => expect(screen.queryByText('正在加载')).toBeNull());
    const page = runtime.state.get().messages.slice(0, 50).filter((m) => m.role === 'assistant');
    await waitFor(() => expect(page.filter((m) => !parsed.includes(m.content)).map((m) => m.id)).toEqual([]));
    parsed.length = 0;
    scrollTo(0);
    for (let k = 0; k < 4; k++) await act(frame);
    const shown = page.filter((m) => mounted().includes(m.id));
    expect(shown.map((m) => m.id)).toContain('c-0031');
    expect(shown.length).toBeGreaterThan(4);
    expect(parsed).toEqual([]);
  });

  it('parsing ahead reaches a few screens beyond what is mounted, not the whole conversation', async () => {
    const { runtime } = await mount(0);
    const all = Array.from({ length: 2_000 }, (_, i) => message('c', i));
    parsed.length = 0;
    act(() => runtime.state.set({ activeConversationId: 'c', messages: all, hasMoreMessages: false }));
    const seen = () => all.filter((m) => parsed.includes(m.content));
    const ahead = () => seen().filter((m) => !mounted().includes(m.id));
    await waitFor(() => expect(ahead().length).toBeGreaterThan(0));
    for (let k = 0; k < 20; k++) await act(frame);
    const first = all.findIndex((m) => m.id === mounted()[0]);
    // two viewports of rows at least 50 pixels high each
    expect(ahead().length).toBeLessThanOrEqual(12);
    expect(Math.min(...ahead().map((m) => all.indexOf(m)))).toBeGreaterThanOrEqual(first - 24);
  });

  it('a scroll whose event is still to come is not undone by a redraw before it', async () => {
    const { runtime } = await mount(80);
    expect(atBottom()).toBe(true);
    // the reader moves to the top; before the scroll event, an answer changes and the list redraws
    list().scrollTop = 0;
    const last = runtime.state.get().messages.at(-1)!;
    act(() => runtime.state.set((s) => ({ messages: [...s.messages.slice(0, -1), { ...last, content: `${last.content} 改了` }] })));
    expect(list().scrollTop).toBe(0);
    expect(visible()[0]).toBe('c-0030');
    fireEvent.scroll(list());
    expect(list().scrollTop).toBe(0);
  });

  it('a scroll whose event is still to come is not undone when a row changes height before it', async () => {
    // jsdom has no ResizeObserver: one the test calls stands in for the page's
    const observers: Array<{ callback: ResizeObserverCallback; observer: ResizeObserver }> = [];
    const saved = globalThis.ResizeObserver;
    globalThis.ResizeObserver = class {
      constructor(callback: ResizeObserverCallback) {
        observers.push({ callback, observer: this as unknown as ResizeObserver });
      }
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
    try {
      await mount(80);
      expect(observers).toHaveLength(1);
      expect(atBottom()).toBe(true);
      list().scrollTop = 0;
      const row = rows(list())[0];
      act(() => observers[0].callback([{ target: row } as unknown as ResizeObserverEntry], observers[0].observer));
      expect(list().scrollTop).toBe(0);
      fireEvent.scroll(list());
      expect(list().scrollTop).toBe(0);
      expect(visible()[0]).toBe('c-0030');
    } finally {
      globalThis.ResizeObserver = saved;
    }
  });

  it('the streamed answer stays in view at the end, until the reader scrolls away, and again once back', async () => {
    const { host, runtime } = await mount(80);
    const release = gate();
    const sent: Array<(text: string) => void> = [];
    host.script.push(async (t) => {
      sent.push((text) => t.delta(text));
      await release.promise;
      return { content: '' };
    });
    const done = runtime.sendMessage('写一段很长的话');
    await waitFor(() => expect(sent).toHaveLength(1));
    const answerId = () => runtime.state.get().messages.at(-1)!.id;
    let text = '';
    const grow = async () => {
      text += '流'.repeat(120);
      act(() => sent[0](text.slice(-120)));
      await waitFor(() => expect(runtime.state.get().messages.at(-1)?.content).toBe(text));
    };
    for (let i = 0; i < 3; i++) {
      await grow();
      expect(visible()).toContain(answerId());
      expect(atBottom()).toBe(true);
    }
    // scrolled up by more than the follow distance: the list stays where the reader put it
    scrollTo(list().scrollTop - 300);
    const [first] = visible();
    const held = viewY(first);
    await grow();
    expect(viewY(first)).toBeCloseTo(held, 3);
    expect(atBottom()).toBe(false);
    // back at the bottom it follows again
    scrollTo(list().scrollHeight);
    await grow();
    expect(atBottom()).toBe(true);
    expect(visible()).toContain(answerId());
    await act(async () => {
      release.open();
      await done;
    });
  });
});
