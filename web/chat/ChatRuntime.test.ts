// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ChatRuntime } from './ChatRuntime';
import { ACTIVE_CONVERSATION_KEY, LEGACY_CONVERSATIONS_KEY, MIGRATION_FLAG_KEY } from './chatStore';
import { FakeChatHost, gate } from './testing/fakeChatHost';
import { answer, call, conversation, disposeRuntimes, last, message, ready, start, systemTexts, toolNames, track } from './testing/runtimeFixtures';

afterEach(disposeRuntimes);

describe('start-up', () => {
  it('an empty store without older conversations sets the flag and opens one new conversation', async () => {
    const { host, runtime } = await ready();
    expect(window.localStorage.getItem(MIGRATION_FLAG_KEY)).toBe('completed');
    const s = runtime.state.get();
    expect(s.loading).toBe(false);
    expect(s.conversations).toHaveLength(1);
    expect(s.activeConversation?.title).toBe('新对话');
    expect(host.conversations.size).toBe(1);
    expect(window.localStorage.getItem(ACTIVE_CONVERSATION_KEY)).toBe(s.activeConversationId);
  });

  it.each([
    ['a valid list is imported once', '[{"id":"a"}]', 'completed', 1],
    ['a corrupt text is left alone and tried again', '{not json', null, 0],
    ['a text that is no list is left alone', '{"id":"a"}', null, 0],
  ])('%s', async (_name, text, flag, imports) => {
    window.localStorage.setItem(LEGACY_CONVERSATIONS_KEY, text);
    const { host } = await ready();
    expect(window.localStorage.getItem(MIGRATION_FLAG_KEY)).toBe(flag);
    expect(host.calls.filter((c) => c.cmd === 'chat_migrate_legacy')).toHaveLength(imports);
    expect(window.localStorage.getItem(LEGACY_CONVERSATIONS_KEY)).toBe(text);
  });

  it('placeholder models are rewritten to the configured chat model; others are kept', async () => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3, ' DEFAULT '));
    host.conversations.set('b', conversation('b', 2, 'codex'));
    host.conversations.set('c', conversation('c', 1, 'my-model'));
    await ready(host);
    expect([...host.conversations.values()].map((c) => c.model).sort()).toEqual(['gpt-5.6-sol', 'gpt-5.6-sol', 'my-model']);
  });

  it('reopens the remembered conversation', async () => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3));
    host.conversations.set('b', conversation('b', 2));
    window.localStorage.setItem(ACTIVE_CONVERSATION_KEY, 'b');
    const { runtime } = await ready(host);
    expect(runtime.state.get().activeConversationId).toBe('b');
  });

  it('a newer load wins: selecting another conversation while one loads shows only the second', async () => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3));
    host.conversations.set('b', conversation('b', 2));
    host.messages.set('a-1', message('a', 0, 'from a'));
    host.messages.set('b-1', message('b', 0, 'from b'));
    const { runtime } = await ready(host);
    const slow = gate();
    const invoke = host.invoke;
    host.invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      const reply = await invoke(cmd as never, args);
      if (cmd === 'chat_list_messages' && (args?.options as { conversationId: string }).conversationId === 'b') await slow.promise;
      return reply;
    }) as typeof host.invoke;
    // the runtime holds the invoker it was given: go through a fresh runtime with the slow one
    runtime.dispose();
    const { runtime: second } = start(host);
    await second.ready;
    const toB = second.selectConversation('b');
    const toA = second.selectConversation('a');
    await toA;
    slow.open();
    await toB;
    expect(second.state.get().activeConversationId).toBe('a');
    expect(second.state.get().messages.map((m) => m.content)).toEqual(['from a']);
  });

  it('older pages never show a message twice', async () => {
    const host = new FakeChatHost();
    host.conversations.set('a', conversation('a', 3));
    for (let i = 0; i < 120; i++) host.messages.set(`m${i}`, message('a', i));
    const { runtime } = await ready(host);
    expect(runtime.state.get().messages).toHaveLength(50);
    await runtime.loadOlderMessages();
    await runtime.loadOlderMessages();
    const ids = runtime.state.get().messages.map((m) => m.id);
    expect(ids).toHaveLength(120);
    expect(new Set(ids).size).toBe(120);
    expect(runtime.state.get().hasMoreMessages).toBe(false);
  });
});

describe('sending', () => {
  it('streams deltas into the answer, completes it and stores it whole; the first line titles the conversation', async () => {
    const host = new FakeChatHost();
    host.script.push(async (t) => {
      t.delta('你');
      t.delta('好');
      await new Promise((r) => setTimeout(r, 120));
      t.delta('！');
      return { content: '你好！' };
    });
    const { runtime } = await ready(host);
    const first = '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十\n第二行';
    expect(await runtime.sendMessage(first)).toBe(true);
    const answerMessage = last(runtime);
    expect(answerMessage).toMatchObject({ role: 'assistant', content: '你好！', status: 'completed' });
    await vi.waitFor(() => expect(host.messages.get(answerMessage.id)).toMatchObject({ content: '你好！', status: 'completed' }));
    expect(runtime.state.get().activeConversation?.title).toBe('一二三四五六七八九十一二三四五六七八九十一二三四五六七八…');
    expect(host.requests[0].messages[0]).toMatchObject({ role: 'system' });
    expect(host.requests[0].messages.at(-1)).toEqual({ role: 'user', content: first });
    expect(host.requests[0].tools).toEqual([]);
    expect(runtime.state.get().busy).toBe(false);
  });

  it('streamed text is shown with the next drawn frame, and after the interval when no frame comes', async () => {
    const host = new FakeChatHost();
    const frames: Array<() => void> = [];
    const release = gate();
    const seen: string[] = [];
    host.script.push(async (t) => {
      t.delta('一');
      t.delta('二');
      await Promise.resolve();
      seen.push(last(runtime).content);
      frames.splice(0).forEach((f) => f());
      seen.push(last(runtime).content);
      // no frame now (a hidden page): the interval shows it
      t.delta('三');
      await new Promise((r) => setTimeout(r, 100));
      seen.push(last(runtime).content);
      await release.promise;
      return { content: '一二三' };
    });
    const runtime = new ChatRuntime({
      invoke: host.invoke,
      listen: host.listen,
      options: () => ({ model: 'gpt-5.6-sol' }),
      requestFrame: (f) => {
        frames.push(f);
        return () => frames.splice(frames.indexOf(f) >>> 0, 1);
      },
    });
    track(runtime);
    await runtime.ready;
    const sent = runtime.sendMessage('hi');
    await vi.waitFor(() => expect(seen).toHaveLength(3));
    release.open();
    await sent;
    expect(seen).toEqual(['', '一二', '一二三']);
  });

  it('an image alone is sent as "请查看附件。" and titles the conversation "图片对话"', async () => {
    const host = new FakeChatHost();
    host.script.push(answer('看到了'));
    const { runtime } = await ready(host);
    await runtime.sendMessage('', [{ id: 'chat-attachment', messageId: '', type: 'image', path: '/tmp/a.png', createdAt: 5 }]);
    const user = runtime.state.get().messages.find((m) => m.role === 'user')!;
    expect(user.content).toBe('请查看附件。');
    expect(host.messages.get(user.id)?.attachments).toHaveLength(1);
    expect(runtime.state.get().activeConversation?.title).toBe('图片对话');
  });

  it('an answer without text or calls ends "已完成。"', async () => {
    const host = new FakeChatHost();
    host.script.push(answer(''));
    const { runtime } = await ready(host);
    await runtime.sendMessage('hi');
    expect(last(runtime)).toMatchObject({ content: '已完成。', status: 'completed' });
  });

  it('a second message while the conversation works is refused', async () => {
    const host = new FakeChatHost();
    const open = gate();
    host.script.push(async () => {
      await open.promise;
      return { content: 'done' };
    });
    const { runtime } = await ready(host);
    const sending = runtime.sendMessage('one');
    await vi.waitFor(() => expect(host.requests).toHaveLength(1));
    expect(await runtime.sendMessage('two')).toBe(false);
    open.open();
    expect(await sending).toBe(true);
  });

  it('six requests at most: tools asked six times run, then the message fails with the notice', async () => {
    const host = new FakeChatHost();
    for (let i = 0; i < 6; i++) host.script.push(() => ({ toolCalls: [call(`c${i}`, 'list_workflows', { query: `q${i}` })] }));
    const { runtime, notices } = await ready(host);
    expect(await runtime.sendMessage('列出工作流')).toBe(false);
    expect(host.requests).toHaveLength(6);
    const m = last(runtime);
    expect(m.status).toBe('error');
    expect(m.toolCalls).toHaveLength(6);
    expect(m.toolCalls.every((c) => c.status === 'error' && (c.resultJson ?? '').includes('暂不可用'))).toBe(true);
    expect(notices).toContain('Chat 请求失败：连续工具调用过多，已停止');
    // the model heard each tool's failure
    expect(host.requests[5].messages.filter((x) => x.role === 'tool')).toHaveLength(5);
  });

  it('web searches: one call kept per answer, a repeated query dropped, none offered after two', async () => {
    const host = new FakeChatHost();
    host.script.push(() => ({
      toolCalls: [call('s1', 'web_search', { query: 'Rust 1.90' }), call('s2', 'web_search', { query: 'other' }), call('s3', 'web_search', { query: 'third' })],
    }));
    host.script.push(() => ({ toolCalls: [call('s4', 'web_search', { query: '  rust   1.90 ' }), call('s5', 'web_search', { query: 'Rust news' })] }));
    host.script.push(() => ({ content: 'answer' }));
    const { runtime } = await ready(host);
    runtime.setWebSearchEnabled(true);
    await runtime.sendMessage('帮我看看');
    expect(last(runtime).toolCalls.map((c) => c.id)).toEqual(['s1', 's5']);
    expect(toolNames(host, 0)).toEqual(['web_search']);
    expect(toolNames(host, 1)).toEqual(['web_search']);
    expect(toolNames(host, 2)).toEqual([]);
    expect(systemTexts(host, 0).some((t) => t.includes('本轮用户已开启联网搜索。'))).toBe(true);
    expect(systemTexts(host, 1).some((t) => t.includes('本轮已有一次联网搜索结果。'))).toBe(true);
    expect(systemTexts(host, 2).some((t) => t.includes('本轮已用完两次联网搜索。'))).toBe(true);
    // the results are folded into one system message, and the calls are gone from the history
    const folded = host.requests[2].messages;
    expect(folded.filter((m) => m.role === 'tool')).toEqual([]);
    expect(folded.some((m) => m.role === 'system' && String(m.content).startsWith('以下是本轮已经取得的联网检索资料。'))).toBe(true);
    expect(window.localStorage.getItem('mobrel_chat_web_search_enabled')).toBe('true');
  });

  it('a failure after a search and before any text is retried once without tools; with streamed text it is not', async () => {
    const host = new FakeChatHost();
    host.script.push(() => ({ toolCalls: [call('s1', 'web_search', { query: 'a' })] }));
    host.script.push(() => {
      throw new Error('provider down');
    });
    host.script.push(() => ({ content: 'synthesised' }));
    const { runtime } = await ready(host);
    await runtime.sendMessage('联网查一下最新新闻');
    expect(host.requests).toHaveLength(3);
    expect(host.requests[2].requestId.startsWith('chat-search-synthesis-')).toBe(true);
    expect(host.requests[2].tools).toEqual([]);
    expect(String(host.requests[2].messages.at(-1)?.content)).toContain('不要再调用任何工具。');
    expect(last(runtime)).toMatchObject({ content: 'synthesised', status: 'completed' });

    host.script.push(() => ({ toolCalls: [call('s9', 'web_search', { query: 'b' })] }));
    host.script.push(async (t) => {
      t.delta('partial');
      await new Promise((r) => setTimeout(r, 20));
      throw new Error('broke off');
    });
    const { runtime: again, notices } = await ready(host);
    await again.newConversation();
    expect(await again.sendMessage('联网查一下最新新闻')).toBe(false);
    expect(host.requests).toHaveLength(5);
    expect(last(again)).toMatchObject({ content: 'partial', status: 'error' });
    expect(notices).toContain('Chat 请求失败：broke off');
  });

  it('an oversized refusal reads as the size notice', async () => {
    const host = new FakeChatHost();
    host.script.push(() => {
      throw new Error('Agent API HTTP 413 Payload Too Large');
    });
    const { runtime, notices } = await ready(host);
    await runtime.sendMessage('hi');
    expect(notices).toEqual(['Chat 请求失败：发送内容过大，请减少附件数量或稍后重试。']);
  });

  it('stop keeps the streamed text, ends "cancelled", cancels the request and tells nobody', async () => {
    const host = new FakeChatHost();
    const open = gate();
    host.script.push(async (t) => {
      t.delta('half an ');
      t.delta('answer');
      await open.promise;
      return { content: 'half an answer and more' };
    });
    const { runtime, notices } = await ready(host);
    const sending = runtime.sendMessage('tell me');
    await vi.waitFor(() => expect(last(runtime).content).toBe('half an answer'));
    expect(runtime.state.get().stoppable).toBe(true);
    runtime.stop();
    open.open();
    expect(await sending).toBe(true);
    expect(host.cancels).toEqual([host.requests[0].requestId]);
    expect(last(runtime)).toMatchObject({ content: 'half an answer', status: 'cancelled' });
    await vi.waitFor(() => expect(host.messages.get(last(runtime).id)?.status).toBe('cancelled'));
    expect(notices).toEqual([]);
    expect(runtime.state.get().busy).toBe(false);
  });

  it('a delta of no request in flight changes nothing', async () => {
    const { host, runtime } = await ready();
    host.script.push(answer('x'));
    await runtime.sendMessage('a');
    const before = runtime.state.get().messages;
    host.emit('agent-openai-stream', { requestId: host.requests[0].requestId, kind: 'delta', delta: 'late' });
    await new Promise((r) => setTimeout(r, 100));
    expect(runtime.state.get().messages).toEqual(before);
  });

  it('a call that needs approval parks; approving runs it and the loop goes on', async () => {
    const host = new FakeChatHost();
    host.script.push(() => ({ toolCalls: [call('w1', 'run_workflow', { workflowId: 'wf' })] }));
    const { runtime } = await ready(host);
    expect(await runtime.sendMessage('看看有哪些工作流')).toBe(true);
    const parked = last(runtime).toolCalls[0];
    expect(parked.status).toBe('awaiting-approval');
    expect((host.toolCalls.get('w1') as { status: string }).status).toBe('awaiting-approval');
    expect(runtime.state.get().busy).toBe(true);
    expect(runtime.state.get().stoppable).toBe(false);
    expect(await runtime.sendMessage('another')).toBe(false);
    host.script.push(answer('workflow could not run'));
    await runtime.resolveToolApproval('w1', true);
    expect(last(runtime).toolCalls[0].status).toBe('error');
    expect(last(runtime)).toMatchObject({ content: 'workflow could not run', status: 'completed' });
    expect(host.requests[1].messages.at(-1)).toMatchObject({ role: 'tool', tool_call_id: 'w1' });
    expect(runtime.state.get().busy).toBe(false);
  });

  it('declining a call tells the model it was declined', async () => {
    const host = new FakeChatHost();
    host.script.push(() => ({ toolCalls: [call('w1', 'run_workflow', { workflowId: 'wf' })] }));
    const { runtime } = await ready(host);
    await runtime.sendMessage('看看有哪些工作流');
    host.script.push(answer('ok'));
    await runtime.resolveToolApproval('w1', false);
    expect(last(runtime).toolCalls[0]).toMatchObject({ status: 'declined', resultJson: '{"declined":true}' });
    expect(host.requests[1].messages.at(-1)).toEqual({ role: 'tool', tool_call_id: 'w1', content: '{"declined":true}' });
  });

  it('a picture asked for in words but answered in text runs a generate_image call instead', async () => {
    const host = new FakeChatHost();
    host.script.push(answer('Here is a prompt…'));
    host.script.push(answer('sorry'));
    const { runtime } = await ready(host, { imageAspectRatio: '16:9' });
    await runtime.sendMessage('帮我生成一张海报');
    const m = last(runtime);
    expect(m.toolCalls[0]).toMatchObject({ toolName: 'generate_image', status: 'error' });
    expect(JSON.parse(m.toolCalls[0].argumentsJson)).toEqual({ prompt: '帮我生成一张海报', aspectRatio: '16:9' });
    expect(m.content).toBe('sorry');
  });
});

describe('conversations', () => {
  it('a failed model change is undone with the notice', async () => {
    const host = new FakeChatHost();
    const { runtime, notices } = await ready(host);
    host.fail('chat_upsert_conversation', 1);
    expect(await runtime.setConversationModel('gpt-5.6-luna')).toBe(false);
    expect(runtime.state.get().activeConversation?.model).toBe('gpt-5.6-sol');
    expect(notices).toEqual(['保存 Chat 模型选择失败：chat_upsert_conversation refused']);
    expect(await runtime.setConversationModel('gpt-5.6-luna')).toBe(true);
    expect([...host.conversations.values()][0].model).toBe('gpt-5.6-luna');
  });

  it('deleting the only conversation opens a new empty one', async () => {
    const { host, runtime } = await ready();
    const first = runtime.state.get().activeConversationId!;
    await runtime.deleteConversation(first);
    expect(runtime.state.get().conversations).toHaveLength(1);
    expect(runtime.state.get().activeConversationId).not.toBe(first);
    expect(host.conversations.has(first)).toBe(false);
  });
});

