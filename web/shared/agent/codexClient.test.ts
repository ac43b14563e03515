import { afterEach, describe, expect, it, vi } from 'vitest';

import { CodexClient, FALLBACK_MS, isModelIncompatible, SLOW_NOTICE_MS } from './codexClient';
import { AgentConversationStore } from './conversations';
import { AgentController, type LocalPlan } from './controller';
import { DEFAULT_AGENT_SETTINGS } from './settings';
import type { ThinkingStep } from './thinkingSteps';

type Rec = Record<string, unknown>;
/** What the fake app server does for one turn: an answer, a failure, or nothing (it stays silent). */
type TurnScript = { answer: string } | { fail: Rec } | 'silent';

function fakeServer(turns: TurnScript[], options: { threadStartFails?: string[] } = {}) {
  const requests: Array<{ method: string; params: Rec }> = [];
  const responded: Rec[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  let threads = 0;
  let turnsStarted = 0;
  const emit = (method: string, params: Rec) => handlers.get('agent-codex-message')?.({ method, params });
  const invoke = async (cmd: string, args: Rec = {}) => {
    if (cmd === 'agent_codex_status' || cmd === 'agent_codex_start') return { installed: true, running: true, authenticated: true };
    if (cmd === 'agent_codex_respond') return void responded.push(args);
    if (cmd === 'agent_openai_chat') throw new Error('no API on this route');
    if (cmd !== 'agent_codex_request') throw new Error(`unexpected ${cmd}`);
    const method = args.method as string;
    const params = (args.params ?? {}) as Rec;
    requests.push({ method, params });
    if (method === 'thread/start') {
      const failure = options.threadStartFails?.shift();
      if (failure) throw new Error(failure);
      return { thread: { id: `th-${++threads}` } };
    }
    if (method === 'turn/start') {
      const turnId = `turn-${++turnsStarted}`;
      const script = turns.shift() ?? 'silent';
      const threadId = params.threadId as string;
      if (script !== 'silent') {
        queueMicrotask(() => {
          emit('turn/started', { threadId, turn: { id: turnId } });
          if ('answer' in script) {
            emit('item/agentMessage/delta', { threadId, delta: script.answer });
            emit('turn/completed', { threadId, turn: { id: turnId, status: 'completed' } });
          } else emit('turn/completed', { threadId, turn: { id: turnId, status: 'failed', error: script.fail } });
        });
      }
      return { turn: { id: turnId } };
    }
    if (method === 'account/rateLimits/read') return { rateLimits: { primary: { usedPercent: 30.4 } } };
    return {};
  };
  const listen = (event: string, handler: (p: unknown) => void) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  };
  return { invoke, listen, requests, responded, emit, methods: () => requests.map((r) => r.method) };
}

function harness(server: ReturnType<typeof fakeServer>, plan?: LocalPlan, store?: AgentConversationStore) {
  let n = 0;
  const runs: Array<{ name: string; args: Rec }> = [];
  const notices: string[] = [];
  const conversations = store ?? new AgentConversationStore({ storage: null, newId: (p) => `${p}-${++n}`, provider: () => 'codex', retainHistory: () => false, notify: () => undefined });
  const controller = new AgentController({
    store: conversations,
    invoke: server.invoke as never,
    listenStream: () => () => undefined,
    settings: () => ({ ...DEFAULT_AGENT_SETTINGS, provider: 'codex', codexModel: 'gpt-5.4', approvalMode: 'ask' }),
    getContext: () => ({ surface: 'mobrel', selectedIds: [], selectedItems: [], nodes: [], mobrel: { items: [], folders: [] } }),
    executeTool: async (name, args) => {
      runs.push({ name, args });
      return { done: name };
    },
    onNotice: (t) => notices.push(t),
    ...(plan ? { localPlan: () => plan } : {}),
  });
  const client = new CodexClient({ host: controller, invoke: server.invoke as never, listen: server.listen });
  controller.attachCodex(client);
  const last = () => conversations.activeConversation.messages.at(-1)!;
  const steps = () => (last().thinkingSteps ?? []) as unknown as ThinkingStep[];
  return { controller, client, store: conversations, runs, notices, last, steps };
}

const reply = (text: string, actions: unknown[] = []) => ({ answer: JSON.stringify({ reply: text, actions }) });
const turnStarts = (s: ReturnType<typeof fakeServer>) => s.requests.filter((r) => r.method === 'turn/start');

afterEach(() => vi.useRealTimers());

describe('Codex turns', () => {
  it('reuses the thread of a conversation and resumes it once after a restart', async () => {
    const server = fakeServer([reply('一'), reply('二'), reply('三')]);
    const h = harness(server);
    await h.controller.sendMessage('第一次');
    await h.controller.sendMessage('第二次');
    expect(server.methods().filter((m) => m.startsWith('thread/'))).toEqual(['thread/start']);
    expect(h.last()).toMatchObject({ status: 'completed', content: '二' });

    // A new controller over the same stored conversations: the thread is resumed before it is used.
    const again = harness(server, undefined, h.store);
    await again.controller.sendMessage('第三次');
    expect(server.methods().filter((m) => m.startsWith('thread/'))).toEqual(['thread/start', 'thread/resume']);
    expect(turnStarts(server).map((r) => r.params.threadId)).toEqual(['th-1', 'th-1', 'th-1']);
    expect(turnStarts(server)[0].params).toMatchObject({ approvalPolicy: 'on-request', model: 'gpt-5.4' });
  });

  it('runs the actions of an answer and continues with their results on the same thread', async () => {
    const server = fakeServer([reply('先读', [{ tool: 'app_get_context', arguments: { scopes: ['minimal'] } }]), reply('读完了')]);
    const h = harness(server);
    await h.controller.sendMessage('看看');
    expect(h.runs).toEqual([{ name: 'app_get_context', args: { scopes: ['minimal'] } }]);
    const second = turnStarts(server)[1].params;
    const text = (second.input as Rec[])[0].text as string;
    expect(text).toContain('上一轮软件工具已经执行完成。工具结果如下：');
    expect(text).toContain('{\\"done\\":\\"app_get_context\\"}');
    expect(second.outputSchema).toBeDefined();
    expect(h.last()).toMatchObject({ status: 'completed', content: '读完了' });
  });

  it('asks once again without the schema after an empty answer, then gives up', async () => {
    const server = fakeServer([{ answer: '  ' }, { answer: '' }]);
    const h = harness(server);
    await h.controller.sendMessage('做点什么');
    const starts = turnStarts(server);
    expect(starts).toHaveLength(2);
    expect(starts[0].params.outputSchema).toBeDefined();
    expect(starts[1].params.outputSchema).toBeUndefined();
    expect((starts[1].params.input as Rec[])[0].text).toMatch(/^上一轮没有生成可见结果。/);
    expect(h.last()).toMatchObject({ status: 'error', error: 'Codex 连续两次完成回合，但没有返回可用内容' });
  });

  it('retries a rejected model once on a new thread with the account default', async () => {
    const rejection = 'invalid_request_error: The model gpt-5.4 is not supported when using Codex with a ChatGPT account';
    expect(isModelIncompatible(rejection)).toBe(true);
    const server = fakeServer([{ fail: { message: rejection } }, reply('换了模型')]);
    const h = harness(server);
    await h.controller.sendMessage('试试');
    const threadStarts = server.requests.filter((r) => r.method === 'thread/start');
    expect(threadStarts).toHaveLength(2);
    expect(threadStarts[0].params.model).toBe('gpt-5.4');
    expect(threadStarts[1].params.model).toBeUndefined();
    expect(turnStarts(server).map((r) => r.params.threadId)).toEqual(['th-1', 'th-2']);
    expect(h.last()).toMatchObject({ status: 'completed', content: '换了模型' });
  });

  it.each([
    ['a safe plan falls back to the quick plan after 60 s', 'safe_write', true],
    ['a destructive plan keeps waiting', 'destructive', false],
  ])('%s', async (_, riskLevel, fallsBack) => {
    vi.useFakeTimers();
    const plan: LocalPlan = { activeSkillIds: [], contextScopes: ['minimal'], skillPrompt: '', deterministicActions: [{ tool: 'app_navigate', arguments: { action: 'open_calendar' } }], useDeterministicActions: true, riskLevel };
    const server = fakeServer(['silent']);
    const h = harness(server);
    const cid = h.store.activeConversation.id;
    h.store.update(cid, (c) => ({ ...c, messages: [...c.messages, { id: 'm', role: 'agent', type: 'text', content: '', timestamp: 0, status: 'streaming' }] }));
    const client = h.client;
    const sent = client.runTurn({ conversationId: cid, messageId: 'm', userText: '打开日历', snapshot: { context: {}, selectedIds: [], selectedItems: [], visualReferences: [], userRequest: '打开日历' }, plan });
    await vi.advanceTimersByTimeAsync(SLOW_NOTICE_MS);
    expect(h.last().content).toBe('正在等待 Codex，可取消或改用快速规划');
    await vi.advanceTimersByTimeAsync(FALLBACK_MS - SLOW_NOTICE_MS);
    if (fallsBack) {
      await sent;
      expect(h.runs).toEqual([{ name: 'app_navigate', args: { action: 'open_calendar' } }]);
      expect(server.methods()).toContain('turn/interrupt');
      expect(h.steps().find((s) => s.id.endsWith(':codex-fast-plan-fallback'))?.title).toBe('改用快速规划');
    } else {
      expect(h.runs).toEqual([]);
      expect(client.waiters.size).toBe(1);
    }
  });

  it('stops a turn on cancel and ends the message as cancelled', async () => {
    const server = fakeServer(['silent']);
    const h = harness(server);
    const sent = h.controller.sendMessage('慢慢想');
    await vi.waitFor(() => expect(turnStarts(server)).toHaveLength(1));
    await h.controller.cancelCurrent();
    await sent;
    expect(server.requests.at(-1)).toEqual({ method: 'turn/interrupt', params: { threadId: 'th-1', turnId: 'turn-1' } });
    expect(h.last()).toMatchObject({ status: 'cancelled', content: '已停止。' });
    expect(h.controller.busy).toBe(false);
  });
});

describe('Codex server requests', () => {
  it.each([
    [{ method: 'item/commandExecution/requestApproval', params: { command: 'ls' } }, true, { decision: 'accept' }, 'Codex 请求执行命令', 'ls'],
    [{ method: 'item/fileChange/requestApproval', params: { changes: [1, 2] } }, false, { decision: 'decline' }, 'Codex 请求修改文件', '2 个文件修改'],
    [{ method: 'item/tool/requestUserInput', params: { reason: '需要输入' } }, true, { answers: {} }, 'Codex 请求确认', '需要输入'],
    [{ method: 'item/tool/requestUserInput', params: {} }, false, { answers: {} }, 'Codex 请求确认', 'item/tool/requestUserInput'],
  ])('%j answered %s', async (message, approved, result, title, detail) => {
    const server = fakeServer([]);
    const h = harness(server);
    server.emit(message.method, message.params);
    h.client.onMessage({ id: 7, ...message });
    h.client.onMessage({ id: 7, ...message });
    expect(h.client.approvals).toEqual([{ id: 7, method: message.method, params: message.params, title, detail }]);
    await h.client.resolveCodexApproval(h.client.approvals[0], approved);
    expect(server.responded).toEqual([{ id: 7, result }]);
    expect(h.client.approvals).toEqual([]);
  });
});
