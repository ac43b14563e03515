// @vitest-environment jsdom
// The chat runtime's saves: the final save of an answer, saves while it streams, answers cut off
// with their process, and the inline images a request may carry.
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ChatRuntime, INLINE_REQUEST_LIMIT, runtimeTexts, SAVE_MAX_WAIT_MS, shapeChatRequest } from './ChatRuntime';
import { ACTIVE_CONVERSATION_KEY, PENDING_SAVES_KEY } from './chatStore';
import type { ChatMessageRecord, ProviderMessage } from './chatTypes';
import { FakeChatHost, gate } from './testing/fakeChatHost';
import { answer, conversation, disposeRuntimes, last, message, ready, track } from './testing/runtimeFixtures';

afterEach(disposeRuntimes);

describe('the final save of an answer', () => {
  it('is retried when refused, and tells the user', async () => {
    const host = new FakeChatHost();
    host.script.push(answer('kept answer'));
    const { runtime, notices } = await ready(host);
    // user message and empty answer go through; the final write of the answer is refused once
    const invoke = host.invoke;
    let refused = 0;
    host.invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      const m = args?.message as ChatMessageRecord | undefined;
      if (cmd === 'chat_upsert_message' && m?.status === 'completed' && m.role === 'assistant' && refused++ === 0) throw new Error('database is locked');
      return invoke(cmd as never, args);
    }) as typeof host.invoke;
    runtime.dispose();
    const { runtime: live, notices: told } = await ready(host);
    await live.sendMessage('hello');
    const id = last(live).id;
    await vi.waitFor(() => expect(told.some((t) => t.includes('database is locked'))).toBe(true));
    await vi.waitFor(() => expect(host.messages.get(id)).toMatchObject({ content: 'kept answer', status: 'completed' }), { timeout: 4_000 });
    expect(window.localStorage.getItem(PENDING_SAVES_KEY)).toBeNull();
    expect(notices).toEqual([]);
  });

  it('waits in local storage across a restart of the panel and is written then', async () => {
    const host = new FakeChatHost();
    host.script.push(answer('survives'));
    const { runtime } = await ready(host);
    const invoke = host.invoke;
    let down = true;
    host.invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      const m = args?.message as ChatMessageRecord | undefined;
      if (down && cmd === 'chat_upsert_message' && m?.status === 'completed' && m.role === 'assistant') throw new Error('disk full');
      return invoke(cmd as never, args);
    }) as typeof host.invoke;
    runtime.dispose();
    const { runtime: live } = await ready(host);
    await live.sendMessage('hello');
    const id = last(live).id;
    await vi.waitFor(() => expect(window.localStorage.getItem(PENDING_SAVES_KEY)).toContain('survives'));
    expect(host.messages.get(id)?.status).toBe('streaming');
    live.dispose();
    down = false;
    const { runtime: restarted } = await ready(host);
    expect(host.messages.get(id)).toMatchObject({ content: 'survives', status: 'completed' });
    expect(restarted.state.get().messages.find((m) => m.id === id)).toMatchObject({ content: 'survives', status: 'completed' });
    expect(window.localStorage.getItem(PENDING_SAVES_KEY)).toBeNull();
  });

  it('a refused local storage is told too', async () => {
    const host = new FakeChatHost();
    host.script.push(answer('x'));
    host.fail('chat_upsert_message', 0);
    const full = {
      getItem: (k: string) => window.localStorage.getItem(k),
      setItem: (k: string, v: string) => {
        if (k === PENDING_SAVES_KEY) throw new DOMException('quota', 'QuotaExceededError');
        window.localStorage.setItem(k, v);
      },
      removeItem: (k: string) => window.localStorage.removeItem(k),
    };
    const notices: string[] = [];
    const invoke = host.invoke;
    host.invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      const m = args?.message as ChatMessageRecord | undefined;
      if (cmd === 'chat_upsert_message' && m?.status === 'completed' && m.role === 'assistant') throw new Error('locked');
      return invoke(cmd as never, args);
    }) as typeof host.invoke;
    const runtime = new ChatRuntime({ invoke: host.invoke, listen: host.listen, storage: full, options: () => ({ onNotice: (t) => notices.push(t) }) });
    track(runtime);
    await runtime.ready;
    await runtime.sendMessage('hi');
    await vi.waitFor(() => expect(notices.some((t) => t.startsWith('Chat 对话无法保存到本地'))).toBe(true));
  });
});

describe('an answer while it streams', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('is stored at least once a second, while the delay still gathers the flushes between', async () => {
    vi.useFakeTimers();
    const host = new FakeChatHost();
    const end = gate();
    let streaming = true;
    host.script.push(async (t) => {
      // a piece every 40 ms for 3 s: the display flushes never rest the 180 ms the delay waits for
      for (let i = 0; i < 75; i++) {
        t.delta(`p${i} `);
        await new Promise((r) => setTimeout(r, 40));
      }
      streaming = false;
      await end.promise;
      return { content: '' };
    });
    // no drawn frames: the display interval flushes, every 64 ms
    const runtime = new ChatRuntime({ invoke: host.invoke, listen: host.listen, options: () => ({ model: 'gpt-5.6-sol' }), requestFrame: () => () => undefined });
    track(runtime);
    await runtime.ready;
    const sending = runtime.sendMessage('hi');
    await vi.advanceTimersByTimeAsync(0);
    const id = last(runtime).id;
    expect(last(runtime).role).toBe('assistant');
    const shown: Array<{ at: number; text: string }> = [];
    let now = 0;
    while (streaming && now < 10_000) {
      await vi.advanceTimersByTimeAsync(20);
      now += 20;
      shown.push({ at: now, text: last(runtime).content });
      const stored = host.messages.get(id)?.content ?? '';
      for (const s of shown) {
        if (s.at <= now - SAVE_MAX_WAIT_MS && !stored.startsWith(s.text)) throw new Error(`at ${now} ms the store has ${JSON.stringify(stored)}, not what was shown at ${s.at} ms`);
      }
    }
    expect(streaming).toBe(false);
    expect(host.messages.get(id)?.content.length).toBeGreaterThan(0);
    const saves = host.calls.filter((c) => c.cmd === 'chat_upsert_message' && (c.args.message as ChatMessageRecord).id === id).length;
    // the empty answer at its start, then about one a second for the 3 s of stream
    expect(saves).toBeGreaterThanOrEqual(3);
    expect(saves).toBeLessThanOrEqual(6);
    end.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(await sending).toBe(true);
    expect(host.messages.get(id)).toMatchObject({ status: 'completed', content: Array.from({ length: 75 }, (_, i) => `p${i}`).join(' ') });
  });
});

describe('an answer interrupted with its process', () => {
  const stored = (content: string): ChatMessageRecord => ({ ...message('a', 1, content), id: 'a-answer', status: 'streaming' });

  it.each([
    ['keeps its text', 'half an answer \n', 'half an answer'],
    ['with no text yet says so', '', '这次请求没有完成。'],
  ])('ends as a failure at start and %s; it can be sent again', async (_name, content, shownText) => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3));
    host.messages.set('a-m0000', message('a', 0, 'the question'));
    host.messages.set('a-answer', stored(content));
    const { runtime, notices } = await ready(host);
    expect(last(runtime)).toMatchObject({ id: 'a-answer', content: shownText, status: 'error' });
    await vi.waitFor(() => expect(host.messages.get('a-answer')).toMatchObject({ content: shownText, status: 'error' }));
    expect(runtime.state.get().busy).toBe(false);
    expect(notices).toEqual([]);
    host.script.push(answer('again'));
    expect(await runtime.retryLast()).toBe(true);
    expect(host.requests[0].messages.at(-1)).toEqual({ role: 'user', content: 'the question' });
    expect(last(runtime)).toMatchObject({ content: 'again', status: 'completed' });
    expect(host.messages.get('a-answer')?.status).toBe('error');
  });

  it('closes its open tool calls with it, and leaves the finished ones', async () => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3));
    host.messages.set('a-m0000', message('a', 0, 'the question'));
    host.messages.set('a-answer', stored('searching'));
    const call = (id: string, status: string) => ({ id, messageId: 'a-answer', toolName: 'web_search', argumentsJson: '{}', resultJson: null, status, createdAt: 2, completedAt: null });
    for (const [id, status] of [['t-done', 'completed'], ['t-run', 'running'], ['t-ask', 'awaiting-approval'], ['t-wait', 'pending']]) host.toolCalls.set(id, call(id, status));
    const { runtime } = await ready(host);
    const statuses = () => Object.fromEntries(last(runtime).toolCalls.map((c) => [c.id, c.status]));
    expect(statuses()).toEqual({ 't-done': 'completed', 't-run': 'cancelled', 't-ask': 'cancelled', 't-wait': 'cancelled' });
    await vi.waitFor(() => expect([...host.toolCalls.values()].map((c) => c.status)).toEqual(['completed', 'cancelled', 'cancelled', 'cancelled']));
    expect(host.toolCalls.get('t-done')?.completedAt).toBeNull();
  });

  it('ends also when it comes with an older page', async () => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3));
    for (let i = 0; i < 60; i++) {
      const m: ChatMessageRecord = i === 3 ? { ...message('a', i, 'cut off'), status: 'streaming' } : message('a', i);
      host.messages.set(m.id, m);
    }
    const { runtime } = await ready(host);
    expect(runtime.state.get().messages.some((m) => m.status !== 'completed')).toBe(false);
    await runtime.loadOlderMessages();
    expect(runtime.state.get().messages.find((m) => m.content === 'cut off')?.status).toBe('error');
    await vi.waitFor(() => expect(host.messages.get('a-m0003')?.status).toBe('error'));
  });

  it('an answer of this runtime still streaming is left alone when its conversation is opened again', async () => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3));
    host.conversations.set('b', conversation('b', 2));
    window.localStorage.setItem(ACTIVE_CONVERSATION_KEY, 'a');
    const open = gate();
    host.script.push(async (t) => {
      t.delta('so far');
      await open.promise;
      return { content: 'so far' };
    });
    const { runtime } = await ready(host);
    const sending = runtime.sendMessage('tell me');
    await vi.waitFor(() => expect(last(runtime).content).toBe('so far'));
    const id = last(runtime).id;
    await vi.waitFor(() => expect(host.messages.get(id)?.content).toBe('so far'));
    await runtime.selectConversation('b');
    await runtime.selectConversation('a');
    expect(last(runtime)).toMatchObject({ id, status: 'streaming' });
    expect(host.messages.get(id)?.status).toBe('streaming');
    open.open();
    expect(await sending).toBe(true);
    expect(last(runtime)).toMatchObject({ id, content: 'so far', status: 'completed' });
  });
});

describe('the inline images of a request', () => {
  const base64Of = (bytes: number) => `data:image/png;base64,${'A'.repeat(Math.ceil((bytes * 4) / 3))}`;
  it.each([
    ['a base64 image at the limit', true, base64Of(INLINE_REQUEST_LIMIT)],
    ['a base64 image above it', false, base64Of(INLINE_REQUEST_LIMIT + 3)],
    // 3,000,000 bytes that the base64 arithmetic would count as 2,250,000
    ['a plain-text image above it', false, `data:image/svg+xml,${'a'.repeat(3_000_000)}`],
    ['a percent-encoded image above it', false, `data:image/svg+xml,%3Csvg%3E${'%20'.repeat(2_700_000)}`],
    ['a small percent-encoded image', true, `data:image/svg+xml,%3Csvg%3E${'%20'.repeat(1_000)}`],
    ['an image by address', true, 'https://example.com/a.png'],
  ])('%s stays inline: %s', (_name, kept, url) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const messages: ProviderMessage[] = [
        { role: 'user', content: [{ type: 'text', text: 'look' }, { type: 'image_url', image_url: { url } }] },
      ];
      const [shaped] = shapeChatRequest(messages, [], 'm');
      const part = (shaped.content as Exclude<ProviderMessage['content'], string | null>)[1];
      expect(part).toEqual(kept ? { type: 'image_url', image_url: { url } } : { type: 'text', text: runtimeTexts.oversizedImage });
      if (!kept) expect(warn).toHaveBeenCalledWith('Chat request size warning', expect.objectContaining({ removedInlineImages: 1 }));
    } finally {
      warn.mockRestore();
    }
  });
});
