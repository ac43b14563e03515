import { afterEach, describe, expect, it, vi } from 'vitest';

import { buildUserContent, parseReplyActions, stageTitle } from './agentPrompt';
import { AgentConversationStore } from './conversations';
import { AgentController, TOOL_TIMEOUT_MS, type AppContextSnapshot } from './controller';
import { DEFAULT_AGENT_SETTINGS, type AgentSettings } from './settings';
import type { ThinkingStep } from './thinkingSteps';

type Reply = { content?: string; toolCalls?: Array<{ id: string; name: string; arguments: string }>; finishReason?: string | null };
type Rec = Record<string, unknown>;

/** A scripted model behind `agent_openai_chat`: each request takes the next answer (a function may wait). */
function harness(script: Array<Reply | ((request: Rec) => Promise<Reply>)>, options: { settings?: Partial<AgentSettings>; tool?: (name: string, args: Rec) => Promise<unknown> } = {}) {
  const requests: Rec[] = [];
  const invoked: Array<{ cmd: string; args: Rec }> = [];
  const notices: string[] = [];
  const toolRuns: Array<{ name: string; args: Rec }> = [];
  let streamHandler: (p: unknown) => void = () => undefined;
  let n = 0;
  const store = new AgentConversationStore({ storage: null, newId: (p) => `${p}-${++n}`, provider: () => 'openai-compatible', retainHistory: () => false, notify: () => undefined });
  const traces: Array<Record<string, unknown> & { id: string }> = [];
  const context: AppContextSnapshot = { surface: 'mobrel', selectedIds: [], selectedItems: [], nodes: [], mobrel: { items: [{ id: 'a1' }, { id: 'a2' }], folders: [] } };
  const controller = new AgentController({
    store,
    invoke: (async (cmd: string, args: Rec = {}) => {
      invoked.push({ cmd, args });
      if (cmd === 'agent_cancel_openai') return null;
      if (cmd !== 'agent_openai_chat') throw new Error(`unexpected ${cmd}`);
      const request = args.request as Rec;
      requests.push(request);
      const next = script.shift();
      if (!next) throw new Error('script ran out');
      return typeof next === 'function' ? next(request) : next;
    }) as never,
    listenStream: (h) => {
      streamHandler = h;
      return () => undefined;
    },
    settings: () => ({ ...DEFAULT_AGENT_SETTINGS, ...options.settings }),
    getContext: () => context,
    executeTool: async (name, args) => {
      toolRuns.push({ name, args });
      return options.tool ? options.tool(name, args) : { ok: name };
    },
    onNotice: (t) => notices.push(t),
    traces: {
      append: (t) => void traces.push(t),
      merge: (id, patch) => {
        const at = traces.findIndex((t) => t.id === id);
        traces[at] = { ...traces[at], ...patch, id };
      },
    },
  });
  const message = () => store.activeConversation.messages.at(-1)!;
  const steps = () => (message().thinkingSteps ?? []) as unknown as ThinkingStep[];
  const stream = (payload: unknown) => streamHandler(payload);
  return { controller, store, requests, invoked, notices, toolRuns, message, steps, stream, traces };
}

const call = (id: string, name: string, args: Rec = {}) => ({ id, name, arguments: JSON.stringify(args) });
const toolMessages = (request: Rec) => (request.messages as Rec[]).filter((m) => m.role === 'tool');

afterEach(() => {
  vi.useRealTimers();
});

describe('AgentController tool loop', () => {
  it('runs the tools of the tenth turn and stops before an eleventh', async () => {
    const script = Array.from({ length: 11 }, (_, i) => ({ content: '', toolCalls: [call(`c${i}`, 'app_get_context', { scopes: ['minimal'] })], finishReason: 'tool_calls' }));
    const h = harness(script);
    expect(await h.controller.sendMessage('看看现在的状态')).toBe(true);
    expect(h.requests).toHaveLength(10);
    expect(h.toolRuns).toHaveLength(10);
    expect(h.message().status).toBe('error');
    expect(h.message().error).toBe('Agent 连续工具调用过多，已停止');
    expect(h.notices).toEqual(['Agent 请求失败：Agent 连续工具调用过多，已停止']);
    expect(h.controller.busy).toBe(false);
    // Every continuation carries all earlier tool results.
    expect(toolMessages(h.requests[9])).toHaveLength(9);
    expect(h.requests[0].tools).toHaveLength(30);
  });

  it('runs the actions of a JSON reply and ends without another turn', async () => {
    const h = harness([{ content: '```json\n{"reply":"好的，已读取","actions":[{"tool":"app_get_context","arguments":{"scopes":["mobrel"]}},{"arguments":{}}]}\n```' }]);
    expect(await h.controller.sendMessage('读一下')).toBe(true);
    expect(h.requests).toHaveLength(1);
    expect(h.toolRuns).toEqual([{ name: 'app_get_context', args: { scopes: ['mobrel'] } }]);
    expect(h.message()).toMatchObject({ content: '好的，已读取', status: 'completed' });
    expect(h.controller.busy).toBe(false);
  });

  it('runs a read at once, parks a destructive call, and sends both results after approval', async () => {
    const h = harness([
      { content: '', toolCalls: [call('r1', 'app_get_context'), call('d1', 'mobrel_manage', { action: 'delete_items', targetIds: ['a1'] })] },
      { content: '删除完成' },
    ]);
    await h.controller.sendMessage('删除 a1');
    expect(h.toolRuns.map((r) => r.name)).toEqual(['app_get_context']);
    const calls = h.message().toolCalls as Rec[];
    expect(calls.map((c) => c.status)).toEqual(['completed', 'awaiting-approval']);
    expect(h.steps().find((s) => s.id.endsWith(':tool-d1'))).toMatchObject({ title: '等待确认：操作Quillory', status: 'waiting' });
    expect(h.controller.busy).toBe(false);

    // A second request waits until the user decided.
    const before = h.store.activeConversation.messages.length;
    expect(await h.controller.sendMessage('再来')).toBe(false);
    expect(h.notices).toEqual(['请先确认或拒绝当前软件操作']);
    expect(h.store.activeConversation.messages).toHaveLength(before);

    expect(h.traces).toHaveLength(1);
    expect(h.traces[0]).toMatchObject({ userRequest: '删除 a1', confirmationRequired: true, deterministicActionsUsed: false });
    expect((h.traces[0].llmGeneratedActions as Rec[]).map((c) => c.status)).toEqual(['completed', 'awaiting-approval']);

    await h.controller.resolveToolCall('d1', true);
    expect(h.traces[0]).toMatchObject({ confirmationRequired: false, errors: [] });
    expect((h.traces[0].executionResults as Rec[]).map((r) => r.id)).toEqual(['r1', 'd1']);
    expect(h.toolRuns.map((r) => r.name)).toEqual(['app_get_context', 'mobrel_manage']);
    expect(h.requests).toHaveLength(2);
    expect(toolMessages(h.requests[1]).map((m) => [m.tool_call_id, JSON.parse(m.content as string)])).toEqual([
      ['r1', { ok: 'app_get_context' }],
      ['d1', { ok: 'mobrel_manage' }],
    ]);
    expect(h.message()).toMatchObject({ status: 'completed', content: '删除完成' });
  });

  it('sends a declined call to the model as declined without running it', async () => {
    const h = harness([{ content: '', toolCalls: [call('d1', 'mobrel_manage', { action: 'delete_folder', folderId: 'f' })] }, { content: '好的，不删除' }]);
    await h.controller.sendMessage('删掉文件夹');
    await h.controller.resolveToolCall('d1', false);
    expect(h.toolRuns).toEqual([]);
    expect(toolMessages(h.requests[1])).toEqual([{ role: 'tool', tool_call_id: 'd1', content: '{"declined":true}' }]);
    expect(h.steps().find((s) => s.id.endsWith(':tool-d1'))).toMatchObject({ title: '已拒绝：操作Quillory', status: 'cancelled' });
  });

  it('cancels the running model request and shows the wallet stages while it streams', async () => {
    let release: (r: Reply) => void = () => undefined;
    const h = harness([() => new Promise<Reply>((resolve) => (release = resolve))]);
    const sent = h.controller.sendMessage('慢慢来');
    await vi.waitFor(() => expect(h.requests).toHaveLength(1));
    const requestId = h.requests[0].requestId as string;
    expect(requestId).toMatch(/^agent-api-[0-9a-z]+-[0-9a-z]{6}$/);

    h.stream({ requestId: 'other', kind: 'delta', delta: 'x' });
    h.stream({ requestId, kind: 'status', stage: 'generating', progress: 140, status: 'running' });
    expect(h.steps().find((s) => s.id.endsWith(':wallet-task-status'))).toMatchObject({ title: '模型正在分析和生成', detail: '处理进度 100%', status: 'running' });
    h.stream({ requestId, kind: 'delta', delta: '半句' });
    expect(h.message().content).toBe('半句');

    await h.controller.cancelCurrent();
    expect(h.invoked.filter((c) => c.cmd === 'agent_cancel_openai').map((c) => c.args)).toEqual([{ requestId }]);
    expect(h.message().status).toBe('cancelled');
    expect(h.message().content).toBe('半句');
    expect(h.steps().every((s) => ['completed', 'cancelled', 'error'].includes(s.status))).toBe(true);
    expect(h.controller.busy).toBe(false);
    // The late answer changes nothing.
    release({ content: '迟到的回复' });
    await sent;
    expect(h.message()).toMatchObject({ status: 'cancelled', content: '半句' });
  });

  it('reports a tool that runs past ten minutes as failed and goes on', async () => {
    vi.useFakeTimers();
    const h = harness([{ content: '', toolCalls: [call('t1', 'app_get_context')] }, { content: '工具超时了' }], { tool: () => new Promise(() => undefined) });
    const sent = h.controller.sendMessage('读');
    await vi.advanceTimersByTimeAsync(TOOL_TIMEOUT_MS - 1);
    expect(h.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await sent;
    expect(toolMessages(h.requests[1])[0].content).toBe('{"error":"工具执行超过 10 分钟，已停止等待"}');
    expect(h.message().status).toBe('completed');
  });

  it('fails a strict tool whose step reference stays unresolved and runs others without it', async () => {
    const h = harness([
      { content: '', toolCalls: [call('s1', 'canvas_connect_nodes', { sourceId: '$gen.nodeId', targetId: 'n1' }), call('s2', 'canvas_organize', { nodeIds: ['$gen.nodeId'] })] },
      { content: '完成' },
    ]);
    await h.controller.sendMessage('连接');
    expect(h.toolRuns).toEqual([{ name: 'canvas_organize', args: { nodeIds: [] } }]);
    expect(JSON.parse(toolMessages(h.requests[1])[0].content as string)).toEqual({ error: '无法解析输入引用：$gen.nodeId', unresolvedInputIds: ['$gen.nodeId'] });
  });
});

describe('agent prompt parts', () => {
  it.each([
    ['{"reply":"r","actions":[]}', { reply: 'r', actions: [] }],
    ['```json\n{"reply":"r","actions":[{"tool":"x"}]}\n```', { reply: 'r', actions: [{ tool: 'x', arguments: {} }] }],
    ['好的 {"actions":[{"tool":"y","arguments":{"a":1}}]} 以上', { reply: '好的 {"actions":[{"tool":"y","arguments":{"a":1}}]} 以上', actions: [{ tool: 'y', arguments: { a: 1 } }] }],
    ['[1,2]', null],
    ['没有 JSON', null],
  ])('parseReplyActions(%j)', (text, expected) => {
    expect(parseReplyActions(text)).toEqual(expected);
  });

  it('numbers the attached images and leaves out what a model cannot see', () => {
    const content = buildUserContent('做一张海报', [
      { mediaType: 'image', source: 'data:image/png;base64,AA', name: '杯子', nodeId: 'n1', outputId: 'o1' },
      { mediaType: 'image', source: 'file:///tmp/a.png', name: '本地', nodeId: 'n2' },
      { mediaType: 'video', source: 'https://x/v.mp4', name: '视频', nodeId: 'n3' },
      { mediaType: 'image', source: 'https://x/b.png', name: '瓶子', nodeId: 'n4' },
    ]) as Rec[];
    expect(content[0]).toEqual({
      type: 'text',
      text: '做一张海报\n\n当前可用参考图已随本轮消息附加：\n图1（Image 1）：杯子（nodeId: n1, outputId: o1）\n图2（Image 2）：瓶子（nodeId: n4）\n图号严格对应附件顺序，不得交换或重排。',
    });
    expect(content.slice(1)).toEqual([
      { type: 'text', text: '紧随此文字的图片附件是图1（Image 1）：杯子' },
      { type: 'image_url', image_url: { url: 'data:image/png;base64,AA', detail: 'low' } },
      { type: 'text', text: '紧随此文字的图片附件是图2（Image 2）：瓶子' },
      { type: 'image_url', image_url: { url: 'https://x/b.png', detail: 'low' } },
    ]);
    expect(buildUserContent('只有文字', [])).toBe('只有文字');
  });

  it.each([
    ['queued', '请求已进入后台队列'],
    ['upstream_error', '模型渠道返回临时错误'],
    ['failed', '后台任务执行失败'],
    ['toString', '后台任务正在处理'],
    [undefined, '后台任务正在处理'],
  ])('stage %s is titled %s', (stage, title) => {
    expect(stageTitle(stage)).toBe(title);
  });
});
