// Longer than 600 lines on purpose: the turn, its waiter with three timers, the notifications that
// settle it and the continuation share one set of threads and waiters, kept in one class.
// The agent's client of the Codex app server: threads per conversation (reused while their key
// holds, resumed once after a start), turns whose answer is collected from notifications, the
// server's approval requests, and the account's models, rate limits and login. Every call goes
// through `agent_codex_request`; the server's lines come back as "agent-codex-message".
import { errorMessage, type LooseInvoker } from '../bridge';
import { actionOutputSchema } from '../tools/catalogue';
import { buildAgentSystemPrompt, messageImages, parseReplyActions, referenceLines, type VisualReference } from './agentPrompt';
import type { AgentController, AgentToolCall, AppContextSnapshot, CodexRoute, LocalPlan, ProviderMessage, RequestSnapshot, ToolBatch } from './controller';
import type { AgentConversation } from './conversations';
import type { AgentSettings } from './settings';

export const CODEX_PROTOCOL = 'software-agent-full-control-v5';
export const SLOW_NOTICE_MS = 30_000;
export const FALLBACK_MS = 60_000;
export const TURN_TIMEOUT_MS = 900_000;
export const DELTA_UI_MS = 700;
export const MAX_CODEX_TURNS = 10;

export const codexTexts = {
  noThreadId: 'Codex 没有返回 threadId',
  turnTimeout: 'Codex 会话等待超时',
  slow: '正在等待 Codex，可取消或改用快速规划',
  fallbackDetail: 'Codex 60 秒内没有返回有效响应，正在执行确定性计划',
  fallbackContent: 'Codex 等待超时，已改用快速规划执行基础操作。',
  understanding: 'Codex 正在理解画布并生成操作计划…',
  turnFailed: 'Codex 回合执行失败',
  stopped: '已停止。',
  retrying: 'Codex 正在重新整理软件操作…',
  incompatible: 'Codex 当前模型不兼容，正在切换为默认模型重试…',
  twiceEmpty: 'Codex 连续两次完成回合，但没有返回可用内容',
  loginFirst: '请先登录 ChatGPT 账户',
  noModels: 'Codex 没有返回可选模型',
  noRateLimits: 'Codex 没有返回用量信息',
  retryPrompt:
    '上一轮没有生成可见结果。请以全局软件 Agent 身份重新完成用户刚才的软件操作请求，只输出一个 JSON 对象，包含字符串 reply 和数组 actions；每个 action 包含 tool 与 arguments。可以跨Mobrel、日历、画布、设置和可见界面调用应用工具。不要运行 shell，不要修改本地文件。',
  agentRole: '你现在是全局软件 Agent。请自己判断要操作Mobrel、日历、画布、设置还是可见界面；可以一次返回多个 actions 连续完成任务。能执行就执行，不要只给步骤。',
  contextLead: '应用提供的当前软件上下文：',
  replyRule: '请只返回 reply 和 actions。reply 用简短中文说明结果或下一步；actions 使用应用工具。不要运行 shell、不要修改本地文件。',
  transcriptLead: '以下是Quillory软件本地保存的当前对话历史。它是权威历史来源；不要依赖 Codex CLI thread 是否存在或是否连续。',
} as const;

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export interface TurnOutcome {
  turn?: Rec;
  raw: string;
  interrupted?: boolean;
  fallbackStarted?: boolean;
}

interface Waiter {
  conversationId: string;
  assistantMessageId: string;
  threadId: string;
  turnId?: string;
  raw: string;
  deltaChars: number;
  deltaReceived: boolean;
  lastDeltaUiAt: number;
  fallbackStarted: boolean;
  timers: Array<ReturnType<typeof setTimeout>>;
  resolve(outcome: TurnOutcome): void;
  reject(error: Error): void;
}

export interface CodexApproval {
  id: unknown;
  method: string;
  params: Rec;
  title: string;
  detail: string;
}

export interface CodexModelEntry {
  id: string;
  model: string;
  displayName: string;
  description: string;
  hidden: boolean;
  supportedReasoningEfforts: Array<{ reasoningEffort: string; description: string }>;
  defaultReasoningEffort: string;
  inputModalities: unknown[];
  isDefault: boolean;
}

export interface CodexClientOptions {
  host: AgentController;
  invoke: LooseInvoker;
  /** Subscribes to a native event; gives the unsubscribe. */
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  openUrl?: (url: string) => Promise<void>;
  now?: () => number;
  timers?: { setTimeout: typeof setTimeout; clearTimeout: typeof clearTimeout };
}

const EFFORTS = ['minimal', 'low', 'medium', 'high', 'xhigh'];

/** What a turn runs with: the thread's model, effort, sandbox and approval policy. */
export function codexTurnValues(settings: AgentSettings, forceDefaultModel = false) {
  const api = settings.provider === 'openai-compatible';
  return {
    model: api ? settings.apiModel.trim() : forceDefaultModel ? '' : settings.codexModel.trim(),
    effort: api ? 'medium' : (settings.codexReasoningEffort ?? ''),
    sandbox: api ? 'workspace-write' : settings.codexSandbox,
    approvalPolicy: api ? 'on-request' : settings.codexApprovalPolicy,
  };
}

export function codexThreadKey(settings: AgentSettings, systemPrompt: string, forceDefaultModel = false): string {
  const v = codexTurnValues(settings, forceDefaultModel);
  const key: Rec = { protocol: CODEX_PROTOCOL, provider: settings.provider, model: v.model, reasoningEffort: v.effort, sandbox: v.sandbox, approvalPolicy: v.approvalPolicy };
  if (settings.provider === 'openai-compatible') {
    key.apiBaseUrl = settings.apiBaseUrl;
    key.apiHeaders = settings.apiHeaders;
  }
  key.systemPrompt = systemPrompt;
  return JSON.stringify(key);
}

/** A model rejected as unsupported for this account. */
export function isModelIncompatible(text: string): boolean {
  return (
    /unsupported_value|invalid_request_error/i.test(text) &&
    /model/i.test(text) &&
    /X-OpenAI-Internal-Codex-Responses-Lite|not supported/i.test(text)
  );
}

function shortText(v: unknown): string | undefined {
  const t = str(v).trim();
  if (!t) return undefined;
  if (/^data:image\//i.test(t)) return '[attached image data]';
  return t.length > 180 ? `${t.slice(0, 180)}…` : t;
}

export function compactAgentContext(context: AppContextSnapshot): Rec {
  const ref = (r: VisualReference) => ({ id: r.id, nodeId: r.nodeId, outputId: r.outputId, name: r.name, mediaType: r.mediaType, source: shortText(r.source ?? r.thumbnail), hasLocalPath: Boolean(r.path) });
  return {
    ...context,
    selectedItems: (context.selectedItems ?? []).map((i) => ({
      id: i.id,
      name: i.name,
      type: i.type,
      status: i.status,
      prompt: i.prompt,
      thumbnail: shortText(i.thumbnail),
      referenceCount: typeof i.referenceCount === 'number' ? i.referenceCount : (i.references?.length ?? 0),
      references: (i.references ?? []).map(ref),
    })),
    visualReferences: (context.visualReferences ?? []).map(ref),
  };
}

export function buildCodexTranscript(conversation: AgentConversation | undefined, currentId: string): string {
  const lines = (conversation?.messages ?? [])
    .filter((m) => m.id !== currentId && (m.role === 'user' || m.role === 'agent') && m.content.trim() && m.status !== 'error' && m.status !== 'cancelled')
    .slice(-18)
    .map((m) => {
      const text = m.content.replace(/\s+/g, ' ').trim();
      return `${m.role === 'user' ? '用户' : 'Agent'}: ${text.length > 600 ? `${text.slice(0, 600)}…` : text}`;
    });
  return lines.length ? [codexTexts.transcriptLead, ...lines].join('\n') : '';
}

export function buildCodexInput(text: string, references: readonly VisualReference[]): Rec[] {
  const items: Rec[] = [{ type: 'text', text, text_elements: [] }];
  (references.filter((r) => r.mediaType === 'image' || r.mediaType === undefined).slice(0, 6)).forEach((r, i) => {
    const image = r.path ? { type: 'localImage', path: r.path, detail: 'low' } : /^(data:image\/|https?:\/\/)/i.test(str(r.source)) ? { type: 'image', url: r.source, detail: 'low' } : null;
    if (!image) return;
    items.push({ type: 'text', text: `紧随此文字的图片附件是图${i + 1}（Image ${i + 1}）：${r.name ?? ''}`, text_elements: [] });
    items.push(image);
  });
  return items;
}

export class CodexClient implements CodexRoute {
  status: Rec = {};
  models: CodexModelEntry[] = [];
  modelsLoading = false;
  modelsError = '';
  rateLimits: Rec | null = null;
  rateLimitsLoading = false;
  rateLimitsError = '';
  installProgress: Rec | null = null;
  loginInfo: Rec | null = null;
  approvals: CodexApproval[] = [];
  readonly resumed = new Set<string>();
  readonly waiters = new Map<string, Waiter>();
  private readonly offs: Array<() => void>;
  private readonly timers: NonNullable<CodexClientOptions['timers']>;
  private readonly now: () => number;

  constructor(private readonly o: CodexClientOptions) {
    this.now = o.now ?? Date.now;
    this.timers = o.timers ?? {
      setTimeout: ((fn: () => void, ms: number) => setTimeout(fn, ms)) as typeof setTimeout,
      clearTimeout: ((t: ReturnType<typeof setTimeout>) => clearTimeout(t)) as typeof clearTimeout,
    };
    this.offs = [
      o.listen('agent-codex-message', (p) => this.onMessage(p)),
      o.listen('agent-codex-process', (p) => {
        if (rec(p).running === false) this.status = { ...this.status, running: false };
      }),
      o.listen('agent-codex-install-progress', (p) => {
        this.installProgress = rec(p);
      }),
    ];
  }

  dispose(): void {
    this.offs.forEach((off) => off());
    for (const w of this.waiters.values()) this.clearWaiter(w);
    this.waiters.clear();
  }

  private get host(): AgentController {
    return this.o.host;
  }

  private request<T = Rec>(method: string, params: unknown): Promise<T> {
    return this.o.invoke<T>('agent_codex_request', { method, params });
  }

  // ---- runtime and threads ----

  async ensureRuntime(): Promise<Rec> {
    this.status = rec(await this.o.invoke('agent_codex_status'));
    if (!this.status.installed && this.status.installAvailable) await this.installCodex();
    this.status = rec(await this.o.invoke('agent_codex_start'));
    return this.status;
  }

  async installCodex(): Promise<void> {
    this.installProgress = { stage: 'downloading', message: '正在准备下载官方 Codex 运行时', loaded: 0, total: 0, progress: 0 };
    try {
      const status = await this.o.invoke('agent_install_codex');
      if (status) this.status = rec(status);
    } catch (error) {
      this.installProgress = { ...this.installProgress, stage: 'error', message: errorMessage(error) };
      throw error;
    }
  }

  async refreshCodexStatus(): Promise<Rec> {
    this.status = rec(await this.o.invoke('agent_codex_status'));
    return this.status;
  }

  async ensureThread(conversationId: string, baseInstructions: string, { forceNew = false, forceDefaultModel = false } = {}): Promise<string> {
    await this.ensureRuntime();
    const settings = this.host.settings();
    const key = codexThreadKey(settings, baseInstructions, forceDefaultModel);
    const conversation = this.host.store.conversations.find((c) => c.id === conversationId);
    const held = conversation?.codexThreadId;
    if (!forceNew && held && conversation?.codexThreadKey === key) {
      if (this.resumed.has(held)) return held;
      try {
        await this.request('thread/resume', { threadId: held });
        this.resumed.add(held);
        return held;
      } catch {
        // a thread the server no longer knows: a new one below
      }
    }
    const v = codexTurnValues(settings, forceDefaultModel);
    const params: Rec = {};
    if (v.model) params.model = v.model;
    if (v.effort) params.config = { model_reasoning_effort: v.effort };
    Object.assign(params, { sandbox: v.sandbox, approvalPolicy: v.approvalPolicy, baseInstructions, personality: 'friendly' });
    const reply = await this.request('thread/start', params);
    const id = str(rec(reply.thread).id);
    if (!id) throw new Error(codexTexts.noThreadId);
    this.resumed.add(id);
    this.host.store.update(conversationId, (c) => ({ ...c, codexThreadId: id, codexThreadKey: key }));
    return id;
  }

  /** A settings change made the threads stale. */
  forgetThreads(): void {
    this.resumed.clear();
    this.host.store.forgetCodexThreads();
  }

  // ---- the turn waiter ----

  private clearWaiter(w: Waiter): void {
    for (const t of w.timers) this.timers.clearTimeout(t);
    w.timers = [];
  }

  private forget(threadId: string): void {
    const w = this.waiters.get(threadId);
    if (!w) return;
    this.clearWaiter(w);
    this.waiters.delete(threadId);
  }

  waitForTurn(conversationId: string, messageId: string, threadId: string, onFallback?: () => void): { waiter: Waiter; done: Promise<TurnOutcome> } {
    this.forget(threadId);
    let waiter!: Waiter;
    const done = new Promise<TurnOutcome>((resolve, reject) => {
      waiter = { conversationId, assistantMessageId: messageId, threadId, raw: '', deltaChars: 0, deltaReceived: false, lastDeltaUiAt: -Infinity, fallbackStarted: false, timers: [], resolve, reject };
    });
    const h = this.host;
    waiter.timers.push(
      this.timers.setTimeout(() => {
        this.forget(threadId);
        waiter.reject(new Error(codexTexts.turnTimeout));
      }, TURN_TIMEOUT_MS),
      this.timers.setTimeout(() => {
        if (waiter.deltaReceived || waiter.fallbackStarted) return;
        h.step(conversationId, messageId, 'codex-slow-notice', { title: '正在等待 Codex', detail: codexTexts.slow, status: 'waiting' });
        if (!h.message(conversationId, messageId)?.content.trim()) h.patchMessage(conversationId, messageId, () => ({ content: codexTexts.slow, status: 'streaming' }));
      }, SLOW_NOTICE_MS),
    );
    if (onFallback) {
      waiter.timers.push(
        this.timers.setTimeout(() => {
          if (waiter.deltaReceived || waiter.fallbackStarted) return;
          waiter.fallbackStarted = true;
          h.step(conversationId, messageId, 'codex-fast-plan-fallback', { title: '改用快速规划', detail: codexTexts.fallbackDetail, status: 'running' });
          onFallback();
          this.forget(threadId);
          waiter.resolve({ fallbackStarted: true, raw: '' });
        }, FALLBACK_MS),
      );
    }
    this.waiters.set(threadId, waiter);
    return { waiter, done };
  }

  // ---- notifications ----

  onMessage(payload: unknown): void {
    const p = rec(payload);
    const method = str(p.method);
    const params = rec(p.params);
    const w = this.waiters.get(str(params.threadId));
    const h = this.host;
    if (method === 'item/agentMessage/delta') {
      const delta = str(params.delta);
      if (!w || !delta) return;
      w.raw += delta;
      w.deltaChars += delta.length;
      w.deltaReceived = true;
      const now = this.now();
      if (now - w.lastDeltaUiAt >= DELTA_UI_MS) {
        w.lastDeltaUiAt = now;
        h.step(w.conversationId, w.assistantMessageId, 'codex-response', { title: '正在接收 Codex 回复', detail: `已收到约 ${w.deltaChars} 个字符`, status: 'running' });
        if (!h.message(w.conversationId, w.assistantMessageId)?.content.trim()) {
          h.patchMessage(w.conversationId, w.assistantMessageId, () => ({ content: codexTexts.understanding, status: 'streaming' }));
        }
      }
      return;
    }
    if (method === 'item/completed') {
      const item = rec(params.item);
      if (!w || item.type !== 'agentMessage') return;
      const text = str(item.text);
      if (text) w.raw = text;
      h.step(w.conversationId, w.assistantMessageId, 'codex-response', { title: 'Codex 回复已生成', detail: w.raw ? `共约 ${w.raw.length} 个字符` : '回复片段已接收完成', status: 'completed' });
      return;
    }
    if (method === 'turn/started') {
      const turnId = str(rec(params.turn).id);
      if (!w) return;
      w.turnId = turnId;
      h.step(w.conversationId, w.assistantMessageId, 'codex-turn', { title: 'Codex 回合已开始', detail: `turnId: ${turnId}`, status: 'running' });
      if (h.active?.threadId === w.threadId) h.setActiveRequest({ ...h.active, turnId });
      return;
    }
    if (method === 'turn/completed') {
      if (!w) return;
      this.forget(w.threadId);
      const turn = rec(params.turn);
      if (turn.status === 'failed') {
        const e = rec(turn.error);
        const text = [str(e.message), str(e.additionalDetails)].filter(Boolean).join('：') || codexTexts.turnFailed;
        h.step(w.conversationId, w.assistantMessageId, 'codex-turn', { title: 'Codex 回合失败', detail: text, status: 'error' });
        w.reject(new Error(text));
      } else {
        const interrupted = turn.status === 'interrupted';
        const items = Array.isArray(turn.items) ? (turn.items as Rec[]) : [];
        const raw = w.raw || items.filter((i) => i.type === 'agentMessage').map((i) => str(i.text)).join('\n');
        h.step(w.conversationId, w.assistantMessageId, 'codex-turn', {
          title: interrupted ? 'Codex 回合已停止' : 'Codex 回合已完成',
          detail: w.deltaChars ? `已接收约 ${w.deltaChars} 个字符` : '回合结束',
          status: interrupted ? 'cancelled' : 'completed',
        });
        w.resolve({ turn, raw, interrupted });
      }
      void this.refreshCodexRateLimits().catch(() => undefined);
      return;
    }
    if (method === 'account/rateLimits/updated') {
      this.rateLimits = this.normalizeRateLimits(params.rateLimits);
      this.rateLimitsError = '';
      return;
    }
    if (method === 'account/login/completed' || method === 'account/updated') {
      this.loginInfo = null;
      void this.refreshCodexStatus().catch(() => undefined);
      void this.refreshCodexRateLimits().catch(() => undefined);
      return;
    }
    if (p.id !== undefined && p.id !== null && method) this.serverRequest(p.id, method, params);
  }

  private serverRequest(id: unknown, method: string, params: Rec): void {
    const title = method.includes('fileChange') ? 'Codex 请求修改文件' : /commandExecution|execCommand/.test(method) ? 'Codex 请求执行命令' : 'Codex 请求确认';
    const detail =
      typeof params.command === 'string'
        ? params.command
        : Array.isArray(params.changes)
          ? `${params.changes.length} 个文件修改`
          : str(params.reason) || str(params.tool) || method;
    const threadId = str(params.threadId) || this.host.active?.threadId || '';
    const w = this.waiters.get(threadId);
    if (w) h(this.host, w, `codex-approval-${String(id)}`, title, detail);
    if (!this.approvals.some((a) => a.id === id)) this.approvals = [...this.approvals, { id, method, params, title, detail }];
  }

  async resolveCodexApproval(request: CodexApproval, approved: boolean): Promise<void> {
    const result = request.method === 'item/tool/requestUserInput' ? { answers: {} } : { decision: approved ? 'accept' : 'decline' };
    await this.o.invoke('agent_codex_respond', { id: request.id, result });
    const active = this.host.active;
    if (active) {
      this.host.step(active.conversationId, active.assistantMessageId, `codex-approval-${String(request.id)}`, approved ? { title: 'Codex 操作已确认', status: 'completed' } : { title: 'Codex 操作已拒绝', status: 'cancelled' });
    }
    this.approvals = this.approvals.filter((a) => a.id !== request.id);
  }

  // ---- turns ----

  private async sendTurn(cid: string, mid: string, threadId: string, text: string, refs: readonly VisualReference[], schema: boolean, onFallback?: () => void, approvalPolicy?: string): Promise<TurnOutcome> {
    const h = this.host;
    const v = codexTurnValues(h.settings());
    const { waiter, done } = this.waitForTurn(cid, mid, threadId, onFallback);
    const params: Rec = { threadId, input: buildCodexInput(text, refs) };
    if (schema) params.outputSchema = actionOutputSchema();
    params.approvalPolicy = approvalPolicy ?? v.approvalPolicy;
    if (v.model) params.model = v.model;
    if (v.effort) params.effort = v.effort;
    try {
      const reply = await this.request('turn/start', params);
      const turnId = str(rec(reply.turn).id);
      if (turnId) {
        waiter.turnId = turnId;
        if (h.active?.threadId === threadId) h.setActiveRequest({ ...h.active, turnId });
      }
    } catch (error) {
      this.forget(threadId);
      throw error;
    }
    return done;
  }

  /** A workflow-planning turn on a new thread with the planner's instructions: the collected text, null when interrupted. */
  async planTurn(req: { conversationId: string; messageId: string; system: string; userText: string; references: readonly VisualReference[]; onThread(threadId: string): void }): Promise<string | null> {
    const { conversationId: cid, messageId: mid } = req;
    const threadId = await this.ensureThread(cid, req.system, { forceNew: true });
    this.host.setActiveRequest({ provider: 'codex', conversationId: cid, assistantMessageId: mid, threadId });
    req.onThread(threadId);
    const outcome = await this.sendTurn(cid, mid, threadId, req.userText, req.references, false, undefined, 'never');
    return outcome.interrupted ? null : outcome.raw.trim();
  }

  async runTurn(req: { conversationId: string; messageId: string; userText: string; snapshot: RequestSnapshot; plan: LocalPlan }, retry = false): Promise<void> {
    const h = this.host;
    const { conversationId: cid, messageId: mid, snapshot, plan } = req;
    const context = snapshot.context;
    const compact = plan.compactContext ?? compactAgentContext(context);
    const base = buildAgentSystemPrompt({ systemPrompt: h.settings().systemPrompt, skillPrompt: plan.skillPrompt, compactContext: compact });
    const detail = `界面 ${context.surface || '未知'}，Mobrel ${context.mobrel?.items?.length ?? 0} 项，日程 ${context.calendar?.events?.length ?? 0} 条，画布节点 ${context.nodes?.length ?? 0} 个，参考图 ${snapshot.visualReferences.length} 张`;
    h.step(cid, mid, 'codex-prepare', { title: '正在整理软件上下文', detail, status: 'running' });
    const conversation = () => h.store.conversations.find((c) => c.id === cid);
    h.step(cid, mid, 'codex-thread', { title: conversation()?.codexThreadId ? '正在恢复 Codex 会话' : '正在启动 Codex 会话', ...(retry ? { detail: '使用账户默认模型重试' } : {}), status: 'running' });
    const again = async () => {
      h.step(cid, mid, 'codex-thread', { title: '当前模型不兼容', detail: '正在切换为账户默认模型重试', status: 'completed' });
      h.patchMessage(cid, mid, () => ({ content: codexTexts.incompatible, status: 'streaming', error: undefined }));
      h.store.update(cid, ({ codexThreadId: _i, codexThreadKey: _k, ...c }) => c);
      await this.runTurn(req, true);
    };
    let threadId: string;
    try {
      threadId = await this.ensureThread(cid, base, { forceNew: retry, forceDefaultModel: retry });
    } catch (error) {
      if (!retry && h.settings().provider === 'codex' && isModelIncompatible(errorMessage(error))) return again();
      throw error;
    }
    h.step(cid, mid, 'codex-thread', { title: 'Codex 会话已连接', detail: `threadId: ${threadId}`, status: 'completed' });
    try {
      h.step(cid, mid, 'codex-prepare', { title: '软件上下文已准备', detail, status: 'completed' });
      h.setActiveRequest({ provider: 'codex', conversationId: cid, assistantMessageId: mid, threadId });
      let fellBack = false;
      const actions = plan.deterministicActions ?? [];
      const canFallBack = plan.useDeterministicActions && actions.length > 0 && !['destructive', 'system_process'].includes(plan.riskLevel ?? '');
      const fallback = canFallBack
        ? () => {
            if (fellBack) return;
            fellBack = true;
            const w = this.waiters.get(threadId);
            if (w?.turnId) void this.request('turn/interrupt', { threadId, turnId: w.turnId }).catch(() => undefined);
            const calls: AgentToolCall[] = actions.map((a) => ({ id: h.id('app-agent-fallback-tool'), name: a.tool, arguments: a.arguments ?? {}, status: 'pending' }));
            h.patchMessage(cid, mid, () => ({ content: codexTexts.fallbackContent, status: 'streaming' }));
            void h.runToolBatch({ conversationId: cid, assistantMessageId: mid, provider: 'openai-compatible', snapshot, calls, depth: 0, userRequest: req.userText, deterministicActionsUsed: true });
          }
        : undefined;
      const transcript = buildCodexTranscript(conversation(), mid);
      const images = messageImages(snapshot.visualReferences);
      const parts = [
        transcript,
        req.userText,
        images.length ? referenceLines(images) : '',
        plan.activeSkillIds.length ? `Active skill ids: ${plan.activeSkillIds.join(', ')}` : '',
        plan.skillPrompt ? `Active skill prompt:\n${plan.skillPrompt}` : '',
        codexTexts.agentRole,
        `${codexTexts.contextLead}${JSON.stringify(compact)}`,
        codexTexts.replyRule,
      ].filter(Boolean);
      const text = parts.join('\n\n');
      h.step(cid, mid, 'codex-send', { title: '正在发送请求给 Codex', detail: `上下文约 ${text.length} 个字符${snapshot.visualReferences.length ? `，参考图 ${snapshot.visualReferences.length} 张` : ''}`, status: 'running' });
      let outcome = await this.sendTurn(cid, mid, threadId, text, snapshot.visualReferences, true, fallback);
      h.step(cid, mid, 'codex-send', { title: '请求已送达 Codex', detail: this.waiters.get(threadId)?.turnId ? `turnId: ${this.waiters.get(threadId)?.turnId}` : '正在等待回合事件', status: 'completed' });
      if (outcome.fallbackStarted) return;
      if (outcome.interrupted) return this.endCancelled(cid, mid);
      if (!outcome.raw.trim()) {
        h.patchMessage(cid, mid, () => ({ content: codexTexts.retrying, status: 'streaming' }));
        h.step(cid, mid, 'codex-retry', { title: '没有收到可见结果', detail: '正在要求 Codex 重新整理软件操作', status: 'running' });
        outcome = await this.sendTurn(cid, mid, threadId, codexTexts.retryPrompt, [], false, fallback);
        if (outcome.fallbackStarted) return;
        if (outcome.interrupted) return this.endCancelled(cid, mid);
        h.step(cid, mid, 'codex-retry', outcome.raw.trim() ? { title: '重试结果已返回', detail: `共约 ${outcome.raw.length} 个字符`, status: 'completed' } : { title: '重试结果已返回', detail: '仍未返回可见内容', status: 'error' });
        if (!outcome.raw.trim()) throw new Error(codexTexts.twiceEmpty);
      }
      const parsed = parseReplyActions(outcome.raw);
      const calls: AgentToolCall[] = (parsed?.actions ?? []).map((a) => ({ id: h.id('codex-canvas-tool'), name: a.tool, arguments: a.arguments, status: 'pending' }));
      h.step(cid, mid, 'codex-parse', calls.length ? { title: '已解析软件操作计划', detail: `准备执行 ${calls.length} 个软件操作`, status: 'completed' } : { title: '已生成回复', detail: '没有需要执行的软件操作', status: 'completed' });
      h.patchMessage(cid, mid, () => ({ content: parsed?.reply ?? outcome.raw, status: calls.length ? 'streaming' : 'completed' }));
      if (calls.length) {
        await h.runToolBatch({ conversationId: cid, assistantMessageId: mid, provider: 'codex', snapshot, calls, depth: 0, userRequest: req.userText });
        return;
      }
      h.finish(cid, mid, 'completed');
    } catch (error) {
      this.forget(threadId);
      if (!retry && h.settings().provider === 'codex' && isModelIncompatible(errorMessage(error))) {
        this.resumed.delete(threadId);
        return again();
      }
      throw error;
    }
  }

  private endCancelled(cid: string, mid: string): void {
    const h = this.host;
    if (h.active && h.active.assistantMessageId !== mid) return;
    h.finish(cid, mid, 'cancelled', (held) => held || codexTexts.stopped);
  }

  async continueTurn(batch: ToolBatch, toolMessages: ProviderMessage[]): Promise<void> {
    const h = this.host;
    const { conversationId: cid, assistantMessageId: mid } = batch;
    const conversation = h.store.conversations.find((c) => c.id === cid);
    const threadId = conversation?.codexThreadId;
    const failed = batch.calls.some((c) => c.status === 'error');
    const d = batch.depth + 1;
    if (d >= MAX_CODEX_TURNS || !threadId) {
      h.finish(cid, mid, failed ? 'error' : 'completed');
      return;
    }
    const compact = compactAgentContext({ ...h.getContext(), selectedItems: [], selectedIds: [], visualReferences: [] });
    const results = toolMessages.map((m) => ({ toolCallId: m.tool_call_id, result: m.content }));
    h.step(cid, mid, `codex-loop-${d}`, { title: '正在基于工具结果继续推理', detail: `第 ${d + 1} 轮，已更新软件上下文`, status: 'running' });
    h.setActiveRequest({ provider: 'codex', conversationId: cid, assistantMessageId: mid, threadId });
    const transcript = buildCodexTranscript(conversation, mid);
    const text = [
      transcript,
      `上一轮软件工具已经执行完成。工具结果如下：\n${JSON.stringify(results)}`,
      `最新软件上下文：${JSON.stringify(compact)}`,
      `请判断目标是否已经完成：如果已完成，返回 ${JSON.stringify({ reply: '简短中文总结', actions: [] })}；如果还需要继续执行，返回下一批 actions。不要运行 shell，不要修改本地文件。`,
    ]
      .filter(Boolean)
      .join('\n\n');
    try {
      const outcome = await this.sendTurn(cid, mid, threadId, text, batch.snapshot.visualReferences, true);
      if (outcome.interrupted) return this.endCancelled(cid, mid);
      if (!outcome.raw.trim()) {
        h.finish(cid, mid, failed ? 'error' : 'completed');
        return;
      }
      const parsed = parseReplyActions(outcome.raw);
      const calls: AgentToolCall[] = (parsed?.actions ?? []).map((a) => ({ id: h.id('codex-canvas-tool'), name: a.tool, arguments: a.arguments, status: 'pending' }));
      h.patchMessage(cid, mid, () => ({ content: parsed?.reply ?? outcome.raw, status: calls.length ? 'streaming' : 'completed' }));
      h.step(cid, mid, `codex-loop-${d}`, calls.length ? { title: '已决定继续执行软件操作', detail: `继续执行 ${calls.length} 个软件操作`, status: 'completed' } : { title: '软件目标已完成', detail: '没有后续软件操作', status: 'completed' });
      if (calls.length) {
        await h.runToolBatch({ conversationId: cid, assistantMessageId: mid, provider: 'codex', snapshot: batch.snapshot, calls, depth: d, userRequest: batch.userRequest });
        return;
      }
      h.finish(cid, mid, 'completed');
    } catch (error) {
      this.forget(threadId);
      throw error;
    }
  }

  async interrupt(threadId: string, turnId: string | undefined): Promise<void> {
    try {
      if (turnId) await this.request('turn/interrupt', { threadId, turnId });
    } finally {
      const w = this.waiters.get(threadId);
      if (w) {
        this.forget(threadId);
        w.resolve({ raw: w.raw, interrupted: true });
      }
    }
  }

  // ---- account ----

  private async authenticated(): Promise<void> {
    const status = await this.ensureRuntime();
    if (!status.authenticated) throw new Error(codexTexts.loginFirst);
  }

  async refreshCodexModels(): Promise<CodexModelEntry[]> {
    this.modelsLoading = true;
    this.modelsError = '';
    try {
      await this.authenticated();
      const out: CodexModelEntry[] = [];
      let cursor: string | undefined;
      for (let page = 0; page < 5; page++) {
        const reply = await this.request('model/list', { limit: 100, includeHidden: false, ...(cursor ? { cursor } : {}) });
        for (const raw of Array.isArray(reply.data) ? (reply.data as Rec[]) : []) {
          const model = str(raw.model).trim() || str(raw.id).trim();
          if (!model || raw.hidden === true || out.some((m) => m.model === model)) continue;
          const efforts = (Array.isArray(raw.supportedReasoningEfforts) ? (raw.supportedReasoningEfforts as Rec[]) : [])
            .filter((e) => EFFORTS.includes(str(e.reasoningEffort)))
            .map((e) => ({ reasoningEffort: str(e.reasoningEffort), description: str(e.description) }));
          const preferred = str(raw.defaultReasoningEffort);
          out.push({
            id: str(raw.id) || model,
            model,
            displayName: str(raw.displayName) || model,
            description: str(raw.description),
            hidden: false,
            supportedReasoningEfforts: efforts,
            defaultReasoningEffort: EFFORTS.includes(preferred) ? preferred : (efforts[0]?.reasoningEffort ?? 'medium'),
            inputModalities: Array.isArray(raw.inputModalities) ? raw.inputModalities : [],
            isDefault: raw.isDefault === true,
          });
        }
        cursor = str(reply.nextCursor) || undefined;
        if (!cursor) break;
      }
      if (!out.length) throw new Error(codexTexts.noModels);
      this.models = out;
      return out;
    } catch (error) {
      this.modelsError = errorMessage(error);
      throw error;
    } finally {
      this.modelsLoading = false;
    }
  }

  private normalizeRateLimits(raw: unknown): Rec | null {
    const r = rec(raw);
    const previous = this.rateLimits ?? {};
    if (!Object.keys(r).length) return this.rateLimits;
    const windowOf = (w: unknown) => {
      const v = rec(w);
      if (typeof v.usedPercent !== 'number') return undefined;
      return { usedPercent: Math.max(0, Math.min(100, Math.round(v.usedPercent))), windowDurationMins: v.windowDurationMins, resetsAt: v.resetsAt };
    };
    const primary = windowOf(r.primary);
    const individual = rec(r.individualLimit).remainingPercent;
    const remaining = primary ? 100 - primary.usedPercent : typeof individual === 'number' ? Math.max(0, Math.min(100, Math.round(individual))) : previous.remainingPercent;
    const credits = rec(r.credits);
    const textOr = (key: string, v: unknown) => (typeof v === 'string' ? v : previous[key]);
    return {
      limitId: textOr('limitId', r.limitId),
      limitName: textOr('limitName', r.limitName),
      planType: textOr('planType', r.planType),
      primary: primary ?? previous.primary,
      secondary: windowOf(r.secondary) ?? previous.secondary,
      remainingPercent: remaining,
      creditsBalance: typeof credits.balance === 'string' ? credits.balance : previous.creditsBalance,
      creditsUnlimited: typeof credits.unlimited === 'boolean' ? credits.unlimited : previous.creditsUnlimited,
      rateLimitReachedType: textOr('rateLimitReachedType', r.rateLimitReachedType),
      updatedAt: this.now(),
    };
  }

  async refreshCodexRateLimits(): Promise<Rec | null> {
    this.rateLimitsLoading = true;
    try {
      await this.authenticated();
      const reply = await this.request('account/rateLimits/read', null);
      if (!reply || reply.rateLimits === undefined || reply.rateLimits === null) throw new Error(codexTexts.noRateLimits);
      this.rateLimits = this.normalizeRateLimits(reply.rateLimits);
      this.rateLimitsError = '';
      return this.rateLimits;
    } catch (error) {
      this.rateLimitsError = errorMessage(error);
      throw error;
    } finally {
      this.rateLimitsLoading = false;
    }
  }

  async startCodexLogin(type: string): Promise<Rec> {
    await this.ensureRuntime();
    const reply = await this.request('account/login/start', type === 'chatgpt' ? { type, codexStreamlinedLogin: true } : { type });
    this.loginInfo = { type, authUrl: reply.authUrl, verificationUrl: reply.verificationUrl, userCode: reply.userCode };
    const url = str(reply.authUrl) || str(reply.verificationUrl);
    if (url) await this.openCodexLoginUrl(url);
    return this.loginInfo;
  }

  async openCodexLoginUrl(url: string): Promise<void> {
    try {
      await this.o.invoke('agent_open_auth_url', { url });
    } catch {
      await this.o.openUrl?.(url);
    }
  }

  async logoutCodex(): Promise<void> {
    await this.ensureRuntime();
    await this.request('account/logout', {});
    this.loginInfo = null;
    this.rateLimits = null;
    this.rateLimitsError = '';
    this.models = [];
    this.modelsError = '';
    await this.refreshCodexStatus();
  }
}

function h(host: AgentController, w: Waiter, key: string, title: string, detail: string): void {
  host.step(w.conversationId, w.assistantMessageId, key, { title, detail, status: 'waiting' });
}
