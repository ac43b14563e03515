// Longer than 600 lines on purpose: the request path, the batches and their continuations read and
// change one request state (busy, the active request, the parked batches), which stays in one class.
// The agent of the main window: one request at a time turns into model turns and tool batches.
// Calls run through the window's `executeTool` under the approval rule; a call that must be
// confirmed parks its batch until the user decides. The model sees every result (a declined call
// as {"declined":true}) and may answer with further calls, at most ten turns per request.
import { errorMessage, type LooseInvoker } from '../bridge';
import { APP_TOOLS, READ_ONLY_TOOLS } from '../tools/catalogue';
import { createStepBindings, recordStepResult, resolveStepRefs, validateToolCall } from '../tools/actionChecks';
import { appTools, readToolArguments, type FunctionTool } from '../tools/registry';
import { repairToolCall } from '../tools/toolRepair';
import { matchSkills } from '../tools/skills';
import {
  agentId,
  buildAgentSystemPrompt,
  buildUserContent,
  COMPATIBILITY_HINT,
  parseReplyActions,
  stageTitle,
  type ReplyAction,
  type VisualReference,
} from './agentPrompt';
import type { AgentConversation, AgentConversationStore, AgentMessage } from './conversations';
import type { WorkflowResult } from './workflowResult';
import type { AgentSettings } from './settings';
import { endOpenSteps, upsertStep, type StepStatus, type StepUpdate, type ThinkingStep } from './thinkingSteps';
import { detectAgentWorkflowIntent, planningRoute, planWorkflowWithAi, plannerTexts, type PlannerHost, type PlanningRoute } from './workflowPlanner';

export const MAX_MODEL_TURNS = 10;
export const TOOL_TIMEOUT_MS = 600_000;
export const MAX_HISTORY_MESSAGES = 40;

export const controllerTexts = {
  approvalPending: '请先确认或拒绝当前软件操作',
  tooDeep: 'Agent 连续工具调用过多，已停止',
  toolTimeout: '工具执行超过 10 分钟，已停止等待',
  requestFailed: (error: string) => `Agent 请求失败：${error}`,
  notCompleted: '这次请求没有完成。',
  done: '已完成。',
  stopped: '已停止。',
  noResult: '工具没有返回结果',
  unresolvedRefs: '无法解析输入引用：',
  referencesFailed: '选中节点图片准备失败，本轮将仅使用节点信息。',
  optimizeNeedsApi: '提示词优化需要先在 Agent 设置中切换到 API 模式',
  codexUnavailable: 'Codex 客户端尚未就绪',
} as const;

const REF_STRICT_TOOLS = ['canvas_connect_nodes', 'canvas_update_prompt', 'canvas_run_text_agent', 'canvas_run_workflow'];

export type CallStatus = 'pending' | 'running' | 'awaiting-approval' | 'completed' | 'error' | 'declined';

export interface AgentToolCall {
  id: string;
  name: string;
  arguments: Record<string, unknown>;
  status: CallStatus;
  result?: unknown;
  error?: string;
  stepId?: string;
  createsNode?: boolean;
  outputRef?: string;
  sourceCommandId?: string;
}

type Rec = Record<string, unknown>;

export interface AppContextSnapshot {
  surface?: string;
  selectedIds?: string[];
  selectedItems?: Array<Rec & { id: string; references?: VisualReference[] }>;
  visualReferences?: VisualReference[];
  nodes?: Array<Rec & { id: string; type?: string }>;
  mobrel?: { items?: Array<Rec & { id: string }>; folders?: Array<Rec & { id: string }>; [key: string]: unknown };
  calendar?: { events?: Array<Rec>; [key: string]: unknown };
  [key: string]: unknown;
}

export interface RequestSnapshot {
  context: AppContextSnapshot;
  selectedItems: NonNullable<AppContextSnapshot['selectedItems']>;
  selectedIds: string[];
  visualReferences: VisualReference[];
  userRequest: string;
}

export interface ProviderMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: unknown;
  tool_calls?: unknown[];
  tool_call_id?: string;
}

export interface ToolBatch {
  conversationId: string;
  assistantMessageId: string;
  provider: 'openai-compatible' | 'codex';
  snapshot: RequestSnapshot;
  providerMessages?: ProviderMessage[];
  calls: AgentToolCall[];
  depth: number;
  userRequest: string;
  deterministicActionsUsed?: boolean;
  repaired?: boolean;
  /** The id of the request's execution trace. */
  trace?: string;
}

export interface ToolMeta {
  snapshot?: AppContextSnapshot;
  userRequest?: string;
}

/** What the local planner gives a request (skills, scopes, a plan it can run without a model). */
export interface LocalPlan {
  activeSkillIds: string[];
  contextScopes: string[];
  skillPrompt: string;
  compactContext?: unknown;
  deterministicActions?: Array<ReplyAction & Partial<Pick<AgentToolCall, 'stepId' | 'createsNode' | 'outputRef' | 'sourceCommandId'>>>;
  useDeterministicActions?: boolean;
  /** The highest risk of the deterministic actions. */
  riskLevel?: string;
}

/** The Codex route, when the window has a client for it. */
export interface CodexRoute {
  runTurn(request: { conversationId: string; messageId: string; userText: string; snapshot: RequestSnapshot; plan: LocalPlan }): Promise<void>;
  continueTurn(batch: ToolBatch, toolMessages: ProviderMessage[]): Promise<void>;
  interrupt(threadId: string, turnId: string | undefined): Promise<void>;
}

export type AppAgentTrace = Record<string, unknown> & { id: string };

export interface TraceLog {
  append(trace: AppAgentTrace): void;
  merge(id: string, patch: Record<string, unknown>): void;
}

export interface AgentControllerOptions {
  store: AgentConversationStore;
  invoke: LooseInvoker;
  /** Subscribes to the stream events; gives the unsubscribe. */
  listenStream: (handler: (payload: unknown) => void) => () => void;
  settings: () => AgentSettings;
  getContext: () => AppContextSnapshot;
  prepareVisualReferences?: (snapshot: AppContextSnapshot, provider: string) => Promise<VisualReference[]>;
  executeTool: (name: string, args: Record<string, unknown>, meta: ToolMeta) => Promise<unknown>;
  onNotice: (text: string) => void;
  /** The skills and plan of a request; by default the skills alone. */
  localPlan?: (text: string, snapshot: RequestSnapshot) => LocalPlan;
  codex?: CodexRoute;
  /** The execution traces' log (local storage in the window). */
  traces?: TraceLog;
  /** Told after every change of the conversations or of `busy`. */
  onChange?: () => void;
  now?: () => number;
  timers?: { setTimeout: typeof setTimeout; clearTimeout: typeof clearTimeout };
  /** Workflow requests go to the planner: the open draft and whether a model may plan. */
  workflowPlanning?: WorkflowPlanning;
}

export interface WorkflowPlanning {
  openDraft(): unknown;
  availability(): { provider: string; modelLabel: string; canPlanWorkflow: boolean };
  /** A Codex planning turn, when the window has the client. */
  codexPlan?: PlannerHost['codexPlan'];
}

export interface ActiveRequest {
  provider: 'openai-compatible' | 'codex';
  conversationId: string;
  assistantMessageId: string;
  requestId?: string;
  threadId?: string;
  turnId?: string;
}

interface StreamListener {
  conversationId: string;
  messageId: string;
  streamed: boolean;
}

export class AgentController {
  busy = false;
  active: ActiveRequest | null = null;
  readonly pendingApprovals = new Map<string, ToolBatch>();
  private readonly listeners = new Map<string, StreamListener>();
  private readonly unlisten: () => void;
  private readonly now: () => number;
  private readonly timers: NonNullable<AgentControllerOptions['timers']>;
  /** Ids made by earlier calls of the request (folders, items, nodes), known to later checks. */
  private createdIds = new Set<string>();
  /** The trace of the request under way. */
  private traceId: string | undefined;

  private codex: CodexRoute | undefined;

  constructor(private readonly o: AgentControllerOptions) {
    this.codex = o.codex;
    this.now = o.now ?? Date.now;
    // Looked up at each use, so a test's fake clock is the one used.
    this.timers = o.timers ?? {
      setTimeout: ((fn: () => void, ms: number) => setTimeout(fn, ms)) as typeof setTimeout,
      clearTimeout: ((t: ReturnType<typeof setTimeout>) => clearTimeout(t)) as typeof clearTimeout,
    };
    this.unlisten = o.listenStream((payload) => this.onStream(payload));
  }

  dispose(): void {
    this.unlisten();
  }

  get store(): AgentConversationStore {
    return this.o.store;
  }

  getToolLabel(name: string): string {
    return appTools.label(name);
  }

  /** The chat's tools: straight to the window's executor, no approval and no progress lines. */
  executeExternalTool(name: string, args: Record<string, unknown>, meta: ToolMeta = {}): Promise<unknown> {
    return this.o.executeTool(name, args, meta);
  }

  // ---- messages ----

  id(prefix: string): string {
    return agentId(prefix, this.now());
  }

  private changed(): void {
    this.o.onChange?.();
  }

  setBusy(busy: boolean): void {
    this.busy = busy;
    this.changed();
  }

  private conversation(id: string): AgentConversation | undefined {
    return this.o.store.conversations.find((c) => c.id === id);
  }

  message(conversationId: string, messageId: string): AgentMessage | undefined {
    return this.conversation(conversationId)?.messages.find((m) => m.id === messageId);
  }

  patchMessage(conversationId: string, messageId: string, change: (m: AgentMessage) => Partial<AgentMessage>): void {
    this.o.store.update(conversationId, (c) => ({
      ...c,
      messages: c.messages.map((m) => (m.id === messageId ? { ...m, ...change(m) } : m)),
    }));
    this.changed();
  }

  step(conversationId: string, messageId: string, key: string, update: StepUpdate): void {
    const id = `${messageId}:thinking:${key}`;
    this.patchMessage(conversationId, messageId, (m) => ({
      thinkingSteps: upsertStep((m.thinkingSteps ?? []) as unknown as ThinkingStep[], id, update, this.now()) as unknown as AgentMessage['thinkingSteps'],
    }));
  }

  endSteps(conversationId: string, messageId: string, status: StepStatus = 'completed', detail?: string): void {
    this.patchMessage(conversationId, messageId, (m) => ({
      thinkingSteps: endOpenSteps((m.thinkingSteps ?? []) as unknown as ThinkingStep[], this.now(), status, detail) as unknown as AgentMessage['thinkingSteps'],
    }));
  }

  private showCalls(batch: ToolBatch, status?: AgentMessage['status']): void {
    const waiting = batch.calls.some((c) => c.status === 'awaiting-approval' || c.status === 'running' || c.status === 'pending');
    this.patchMessage(batch.conversationId, batch.assistantMessageId, (m) => {
      const ids = new Set(batch.calls.map((c) => c.id));
      const kept = ((m.toolCalls ?? []) as unknown as AgentToolCall[]).filter((c) => !ids.has(c.id));
      return {
        type: 'tool',
        toolCalls: [...kept, ...batch.calls.map((c) => ({ ...c }))] as unknown as AgentMessage['toolCalls'],
        status: status ?? (waiting ? 'streaming' : m.status),
      };
    });
  }

  finish(conversationId: string, messageId: string, status: 'completed' | 'error' | 'cancelled', content?: (held: string) => string): void {
    this.endSteps(conversationId, messageId, status);
    this.patchMessage(conversationId, messageId, (m) => ({ status, ...(content ? { content: content(m.content) } : {}) }));
    this.active = null;
    this.setBusy(false);
  }

  // ---- sending ----

  /** `planningRoute` forces how a workflow request is planned (quick planning asks for the local one). */
  async sendMessage(text: string, options: { planningRoute?: PlanningRoute } = {}): Promise<boolean> {
    const userText = text.trim();
    if (!userText || this.busy) return false;
    const conversation = this.o.store.activeConversation;
    if (this.pendingApprovals.has(conversation.id)) {
      this.o.onNotice(controllerTexts.approvalPending);
      return false;
    }
    const provider = this.o.settings().provider;
    const context = this.o.getContext();
    const selectedItems = context.selectedItems ?? [];
    const selectedIds = context.selectedIds?.length ? context.selectedIds : selectedItems.map((i) => i.id);
    let visualReferences: VisualReference[] = context.visualReferences?.length
      ? context.visualReferences
      : selectedItems.flatMap((i) => i.references ?? []);
    const now = this.now();
    const userMessage: AgentMessage = {
      id: this.id('agent-user'),
      role: 'user',
      type: 'text',
      content: userText,
      timestamp: now,
      status: 'completed',
      selectionSurface: context.surface,
    };
    if (selectedItems.length) {
      userMessage.selectionSnapshot = selectedItems.map((i) => ({ id: i.id, name: i.name, type: i.type, referenceCount: i.referenceCount }));
    }
    const messageId = this.id('agent-assistant');
    const assistant: AgentMessage = { id: messageId, role: 'agent', type: 'text', content: '', timestamp: now + 1, status: 'streaming' };
    const history = conversation.messages;
    this.o.store.update(conversation.id, (c) => ({
      ...c,
      provider,
      updatedAt: now,
      title: c.messages.length ? c.title : titleOf(userText),
      messages: [...c.messages, userMessage, assistant],
    }));
    const cid = conversation.id;
    this.createdIds = new Set();
    this.setBusy(true);
    this.step(cid, messageId, 'queued', {
      title: '请求已进入队列',
      detail: provider === 'codex' ? '准备连接 ChatGPT Codex App Server' : '准备连接自定义 API Chat Completions',
      status: 'running',
    });
    try {
      this.step(cid, messageId, 'queued', { title: '正在收集软件上下文', detail: '准备Mobrel、日历、节点和已选参考图', status: 'running' });
      if (this.o.prepareVisualReferences) {
        try {
          visualReferences = await this.o.prepareVisualReferences(context, 'codex');
          this.step(cid, messageId, 'references', visualReferences.length
            ? { title: '参考图已准备', detail: `本轮附加 ${visualReferences.length} 张参考图`, status: 'completed' }
            : { title: '没有可用参考图', detail: '将仅使用节点文字和结构信息', status: 'completed' });
        } catch (error) {
          console.error(error);
          this.o.onNotice(controllerTexts.referencesFailed);
          visualReferences = [];
          this.step(cid, messageId, 'references', { title: '参考图准备失败', detail: errorMessage(error), status: 'error' });
        }
      }
      this.step(cid, messageId, 'queued', {
        title: '软件上下文已收集',
        detail: `Mobrel素材 ${context.mobrel?.items?.length ?? 0} 个，节点 ${context.nodes?.length ?? 0} 个`,
        status: 'completed',
      });
      const snapshot: RequestSnapshot = {
        context: { ...context, selectedItems, selectedIds, visualReferences },
        selectedItems,
        selectedIds,
        visualReferences,
        userRequest: userText,
      };
      const plan = (this.o.localPlan ?? defaultLocalPlan)(userText, snapshot);
      const actions = plan.deterministicActions ?? [];
      const useActions = Boolean(plan.useDeterministicActions && actions.length);
      const traceId = this.id('app-agent-trace');
      this.traceId = traceId;
      this.o.traces?.append({
        id: traceId,
        createdAt: this.now(),
        userRequest: userText,
        activeSkillIds: plan.activeSkillIds,
        contextScopes: plan.contextScopes,
        plan: null,
        plannedCommands: actions.map((a) => ({ tool: a.tool, arguments: a.arguments })),
        executedLegacyActions: [],
        llmGeneratedActions: [],
        deterministicActionsUsed: useActions,
        confirmationRequired: false,
        workflowIntentDetected: false,
      });
      this.step(cid, messageId, 'skills', plan.activeSkillIds.length
        ? { title: '已匹配 App Agent Skill', detail: `${plan.activeSkillIds.join(', ')}；context scopes: ${plan.contextScopes.join(', ')}`, status: 'completed' }
        : { title: '使用基础 App Agent', detail: `context scopes: ${plan.contextScopes.join(', ')}`, status: 'completed' });

      const planning = this.o.workflowPlanning;
      if (planning && detectAgentWorkflowIntent(userText, planning.openDraft())) {
        this.o.traces?.merge(traceId, { workflowIntentDetected: true });
        const availability = planning.availability();
        if (planningRoute({ canPlanWorkflow: availability.canPlanWorkflow, force: options.planningRoute }) === 'remote_ai') {
          await this.planWorkflow(cid, messageId, userText, snapshot, availability, planning, traceId);
          return true;
        }
      }

      if (useActions) {
        const calls = actions.map((a) => ({ ...toCall(a, this.id('app-agent-deterministic-tool')) }));
        this.patchMessage(cid, messageId, () => ({ content: '正在执行本地软件操作。' }));
        this.step(cid, messageId, 'deterministic-plan', { title: '正在执行本地软件操作', detail: `准备执行 ${calls.length} 个软件操作`, status: 'running' });
        await this.runToolBatch({ conversationId: cid, assistantMessageId: messageId, provider: 'openai-compatible', snapshot, calls, depth: 0, userRequest: userText, deterministicActionsUsed: true });
        return true;
      }
      if (provider === 'codex') {
        if (!this.codex) throw new Error(controllerTexts.codexUnavailable);
        await this.codex.runTurn({ conversationId: cid, messageId, userText, snapshot, plan });
        return true;
      }
      const settings = this.o.settings();
      const system = `${buildAgentSystemPrompt({ systemPrompt: settings.systemPrompt, skillPrompt: plan.skillPrompt, compactContext: plan.compactContext })}\n\n${COMPATIBILITY_HINT}`;
      const historyMessages: ProviderMessage[] = history
        .filter((m) => (m.role === 'user' || m.role === 'agent') && m.content.trim() !== '' && m.status !== 'error' && m.status !== 'cancelled')
        .slice(-MAX_HISTORY_MESSAGES)
        .map((m) => ({ role: m.role === 'agent' ? 'assistant' : 'user', content: m.content }));
      const messages: ProviderMessage[] = [
        { role: 'system', content: system },
        ...historyMessages,
        { role: 'user', content: buildUserContent(userText, visualReferences) },
      ];
      await this.requestModelTurn(cid, messageId, snapshot, messages, 0);
      return true;
    } catch (error) {
      const text = errorMessage(error);
      this.endSteps(cid, messageId, 'error');
      this.patchMessage(cid, messageId, (m) => ({ content: m.content || controllerTexts.notCompleted, status: 'error', error: text }));
      this.active = null;
      this.setBusy(false);
      this.o.onNotice(controllerTexts.requestFailed(text));
      return false;
    }
  }

  private async planWorkflow(
    cid: string,
    messageId: string,
    userText: string,
    snapshot: RequestSnapshot,
    availability: { provider: string; modelLabel: string },
    planning: WorkflowPlanning,
    traceId: string,
  ): Promise<void> {
    const host: PlannerHost = {
      invoke: this.o.invoke,
      id: (prefix) => this.id(prefix),
      step: (c, m, key, update) => this.step(c, m, key, update),
      setActiveRequest: (r) => this.setActiveRequest(r),
      patchContent: (c, m, content) => this.patchMessage(c, m, () => ({ content, status: 'streaming' })),
      apiModel: () => this.o.settings().apiModel,
      codexPlan: planning.codexPlan,
      runDraftCall: (call) =>
        this.runToolBatch({
          conversationId: cid,
          assistantMessageId: messageId,
          provider: 'openai-compatible',
          snapshot,
          calls: [{ ...call, status: 'pending' }],
          depth: 0,
          userRequest: userText,
          trace: traceId,
          deterministicActionsUsed: false,
        }),
    };
    try {
      await planWorkflowWithAi(host, { conversationId: cid, messageId, userText, snapshot, availability, activeDraft: planning.openDraft() });
    } catch (error) {
      this.patchMessage(cid, messageId, () => ({ content: plannerTexts.failed, workflowPlanningFailure: { userText } }));
      throw error;
    }
  }

  /** A workflow run's result in the conversation of the request under way, else the active one. */
  appendWorkflowResult(result: WorkflowResult): void {
    this.o.store.appendWorkflowResult(result, this.active?.conversationId);
    this.changed();
  }

  async retryLast(): Promise<boolean> {
    const last = [...this.o.store.activeConversation.messages].reverse().find((m) => m.role === 'user');
    return last ? this.sendMessage(last.content) : false;
  }

  // ---- model turns ----

  private async requestModelTurn(cid: string, messageId: string, snapshot: RequestSnapshot, messages: ProviderMessage[], depth: number): Promise<void> {
    if (depth >= MAX_MODEL_TURNS) throw new Error(controllerTexts.tooDeep);
    if (depth > 0) {
      this.patchMessage(cid, messageId, (m) => {
        const trimmed = m.content.trimEnd();
        return { content: trimmed ? `${trimmed}\n\n` : '', status: 'streaming' };
      });
    }
    const stepKey = `api-request-${depth}`;
    this.step(cid, messageId, stepKey, {
      title: depth > 0 ? '继续请求模型整理结果' : '正在请求模型',
      detail: `已发送 ${messages.length} 条上下文消息`,
      status: 'running',
    });
    const requestId = this.id('agent-api');
    const listener: StreamListener = { conversationId: cid, messageId, streamed: false };
    this.listeners.set(requestId, listener);
    this.active = { provider: 'openai-compatible', conversationId: cid, assistantMessageId: messageId, requestId };
    let reply: { content?: string; toolCalls?: Array<{ id?: string; name: string; arguments: string }>; finishReason?: string | null };
    try {
      reply = await this.o.invoke('agent_openai_chat', {
        request: { requestId, messages, tools: this.functionTools(), model: this.o.settings().apiModel },
      });
    } finally {
      this.listeners.delete(requestId);
    }
    // A cancel during the request already ended the message.
    if (this.active?.requestId !== requestId) return;
    this.step(cid, messageId, stepKey, {
      title: '模型请求已返回',
      ...(reply.finishReason ? { detail: `finishReason: ${reply.finishReason}` } : {}),
      status: 'completed',
    });
    const content = reply.content ?? '';
    if (!listener.streamed && content) this.patchMessage(cid, messageId, (m) => ({ content: m.content + content }));
    const toolCalls = reply.toolCalls ?? [];
    if (!toolCalls.length) {
      const parsed = parseReplyActions(content);
      if (parsed && parsed.actions.length) {
        this.patchMessage(cid, messageId, () => ({ content: parsed.reply, status: 'streaming' }));
        const calls = parsed.actions.map((a) => toCall(a, this.id('agent-tool')));
        await this.runToolBatch({ conversationId: cid, assistantMessageId: messageId, provider: 'codex', snapshot, calls, depth, userRequest: snapshot.userRequest });
        return;
      }
      this.finish(cid, messageId, 'completed', () => (parsed ? parsed.reply : content).trim() || controllerTexts.done);
      return;
    }
    const calls: AgentToolCall[] = toolCalls.map((c) => ({
      id: c.id || this.id('agent-tool'),
      name: c.name,
      arguments: readToolArguments(c.arguments),
      status: 'pending',
    }));
    const assistantMessage: ProviderMessage = {
      role: 'assistant',
      content: content || null,
      tool_calls: toolCalls.map((c, i) => ({ id: calls[i].id, type: 'function', function: { name: c.name, arguments: c.arguments } })),
    };
    await this.runToolBatch({
      conversationId: cid,
      assistantMessageId: messageId,
      provider: 'openai-compatible',
      snapshot,
      providerMessages: [...messages, assistantMessage],
      calls,
      depth,
      userRequest: snapshot.userRequest,
    });
  }

  /** Every tool of the catalogue, whichever floors are mounted. */
  private functionTools(): FunctionTool[] {
    return APP_TOOLS.map((t) => ({ type: 'function' as const, function: { name: t.name, description: t.description, parameters: t.parameters } }));
  }

  // ---- batches ----

  async runToolBatch(batch: ToolBatch): Promise<void> {
    batch.trace ??= this.traceId;
    const bindings = createStepBindings(batch.calls.map((c) => ({ tool: c.name, arguments: c.arguments, createsNode: c.createsNode, outputRef: c.outputRef })));
    const context = batch.snapshot.context;
    for (const call of batch.calls) {
      if (call.status !== 'pending') continue;
      const label = this.getToolLabel(call.name);
      const resolved = resolveStepRefs({ tool: call.name, arguments: call.arguments, createsNode: call.createsNode, outputRef: call.outputRef }, bindings, {
        selectedNodes: (context.nodes ?? []).filter((n) => batch.snapshot.selectedIds.includes(n.id)),
        imageReferenceNodeIds: batch.snapshot.visualReferences.flatMap((r) => (r.mediaType === 'image' && r.nodeId ? [r.nodeId] : [])),
      });
      if (resolved.unresolvedInputIds.length && !resolved.fallbackUsed && REF_STRICT_TOOLS.includes(call.name)) {
        call.status = 'error';
        call.error = controllerTexts.unresolvedRefs + resolved.unresolvedInputIds.join('；');
        call.result = { error: call.error, unresolvedInputIds: resolved.unresolvedInputIds };
        this.step(batch.conversationId, batch.assistantMessageId, `tool-${call.id}`, { title: `输入绑定失败：${label}`, detail: call.error, status: 'error' });
        continue;
      }
      const repaired = repairToolCall({ tool: call.name, arguments: resolved.action.arguments }, batch.userRequest);
      if (JSON.stringify(repaired.arguments) !== JSON.stringify(resolved.action.arguments)) batch.repaired = true;
      call.arguments = repaired.arguments;
      const validation = validateToolCall({ tool: call.name, arguments: call.arguments }, this.validationContext(context, bindings.createdNodeIds), batch.userRequest);
      if (!validation.valid) {
        call.status = 'error';
        call.error = validation.errors.join('；');
        call.result = { error: call.error, validationErrors: validation.errors };
        this.step(batch.conversationId, batch.assistantMessageId, `tool-${call.id}`, { title: `校验失败：${label}`, detail: call.error, status: 'error' });
        continue;
      }
      const decision = appTools.decideApproval(call.name, call.arguments, { userText: batch.userRequest, approvalMode: this.o.settings().approvalMode });
      if (!READ_ONLY_TOOLS.includes(call.name) && decision.requiresConfirmation) {
        call.status = 'awaiting-approval';
        this.step(batch.conversationId, batch.assistantMessageId, `tool-${call.id}`, {
          title: `等待确认：${label}`,
          detail: JSON.stringify({ riskLevel: decision.riskLevel, reasons: decision.reasons, arguments: call.arguments }),
          status: 'waiting',
        });
        continue;
      }
      await this.executeToolCall(batch, call);
      if ((call.status as CallStatus) === 'completed') recordStepResult(bindings, { tool: call.name, arguments: call.arguments, createsNode: call.createsNode, outputRef: call.outputRef }, call.result);
    }
    this.showCalls(batch);
    if (batch.trace) this.o.traces?.merge(batch.trace, traceOutcome(batch, bindings));
    if (batch.calls.some((c) => c.status === 'awaiting-approval')) {
      this.pendingApprovals.set(batch.conversationId, batch);
      this.setBusy(false);
      return;
    }
    await this.continueAfterBatch(batch);
  }

  private validationContext(context: AppContextSnapshot, createdNodeIds: readonly string[]) {
    const created = [...this.createdIds];
    const ids = (list: Array<{ id: string }> | undefined) => (list ?? []).map((e) => e.id);
    const nodeIds = [...ids(context.nodes), ...createdNodeIds, ...created];
    const mobrelItemIds = [...ids(context.mobrel?.items), ...(context.selectedIds ?? []), ...created];
    const folderIds = [...ids(context.mobrel?.folders), ...created];
    return { nodeIds, mobrelItemIds, folderIds };
  }

  private async executeToolCall(batch: ToolBatch, call: AgentToolCall): Promise<void> {
    const label = this.getToolLabel(call.name);
    const key = `tool-${call.id}`;
    call.status = 'running';
    this.step(batch.conversationId, batch.assistantMessageId, key, { title: `正在执行：${label}`, detail: JSON.stringify(call.arguments), status: 'running' });
    this.showCalls(batch);
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const timeout = new Promise<never>((_, reject) => {
        timer = this.timers.setTimeout(() => reject(new Error(controllerTexts.toolTimeout)), TOOL_TIMEOUT_MS);
      });
      const result = await Promise.race([this.o.executeTool(call.name, call.arguments, { snapshot: batch.snapshot.context, userRequest: batch.userRequest }), timeout]);
      call.status = 'completed';
      call.result = result;
      this.noteCreatedIds(result);
      this.step(batch.conversationId, batch.assistantMessageId, key, { title: `已执行：${label}`, detail: '软件操作已返回结果', status: 'completed' });
    } catch (error) {
      call.status = 'error';
      call.error = errorMessage(error);
      call.result = { error: call.error };
      this.step(batch.conversationId, batch.assistantMessageId, key, { title: `执行失败：${label}`, detail: call.error, status: 'error' });
    } finally {
      if (timer !== undefined) this.timers.clearTimeout(timer);
    }
    this.showCalls(batch);
  }

  private noteCreatedIds(result: unknown): void {
    if (!result || typeof result !== 'object') return;
    const r = result as Rec;
    for (const key of ['folderId', 'itemId', 'nodeId', 'createdNodeId']) if (typeof r[key] === 'string' && r[key]) this.createdIds.add(r[key] as string);
  }

  private async continueAfterBatch(batch: ToolBatch): Promise<void> {
    const toolMessages: ProviderMessage[] = batch.calls.map((c) => ({
      role: 'tool',
      tool_call_id: c.id,
      content: JSON.stringify(c.status === 'declined' ? { declined: true } : c.result !== undefined ? c.result : { error: c.error || controllerTexts.noResult }),
    }));
    const cid = batch.conversationId;
    const mid = batch.assistantMessageId;
    try {
      if (batch.provider === 'codex' && this.codex && !batch.providerMessages) {
        await this.codex.continueTurn(batch, toolMessages);
        return;
      }
      if (!batch.providerMessages) {
        const candidates = glimraCandidates(batch.calls);
        if (candidates.length) {
          const lines = ['找到以下Glimra候选，需要你确认后才会作为生成参考：'];
          candidates.slice(0, 8).forEach((c, i) => {
            lines.push(`${i + 1}. ${c.itemId} · ${Math.round(Number(c.confidence ?? 0) * 100)}% · ${c.referenceRole ?? ''}`);
            lines.push(String(c.reason ?? ''));
          });
          lines.push('回复要采用的 itemId；未确认的候选不会接入生成节点。');
          this.patchMessage(cid, mid, () => ({ content: lines.join('\n') }));
        }
        const failed = batch.calls.some((c) => c.status === 'error');
        this.finish(cid, mid, failed ? 'error' : 'completed');
        return;
      }
      const d = batch.depth + 1;
      this.step(cid, mid, `api-loop-${d}`, { title: '正在把工具结果发回模型', detail: `第 ${d + 1} 轮推理`, status: 'running' });
      await this.requestModelTurn(cid, mid, batch.snapshot, [...batch.providerMessages, ...toolMessages], d);
    } catch (error) {
      const text = errorMessage(error);
      this.endSteps(cid, mid, 'error');
      this.patchMessage(cid, mid, (m) => ({ content: m.content || controllerTexts.notCompleted, status: 'error', error: text }));
      this.active = null;
      this.setBusy(false);
      this.o.onNotice(controllerTexts.requestFailed(text));
    }
  }

  // ---- approvals and cancel ----

  async resolveToolCall(callId: string, approved: boolean): Promise<void> {
    const batch = [...this.pendingApprovals.values()].find((b) => b.calls.some((c) => c.id === callId));
    const call = batch?.calls.find((c) => c.id === callId);
    if (!batch || !call || call.status !== 'awaiting-approval') return;
    const label = this.getToolLabel(call.name);
    this.setBusy(true);
    if (approved) {
      this.step(batch.conversationId, batch.assistantMessageId, `tool-${call.id}`, { title: `已确认：${label}`, detail: '开始执行软件操作', status: 'running' });
      await this.executeToolCall(batch, call);
    } else {
      call.status = 'declined';
      call.result = { declined: true };
      this.step(batch.conversationId, batch.assistantMessageId, `tool-${call.id}`, { title: `已拒绝：${label}`, detail: '用户拒绝执行此操作', status: 'cancelled' });
      this.showCalls(batch);
    }
    if (batch.trace) this.o.traces?.merge(batch.trace, traceOutcome(batch, createStepBindings()));
    if (batch.calls.every((c) => c.status === 'completed' || c.status === 'declined' || c.status === 'error')) {
      this.pendingApprovals.delete(batch.conversationId);
      await this.continueAfterBatch(batch);
    } else {
      this.setBusy(false);
    }
  }

  async cancelCurrent(): Promise<void> {
    const active = this.active;
    if (!active) return;
    try {
      if (active.requestId) await this.o.invoke('agent_cancel_openai', { requestId: active.requestId });
      else if (active.threadId && this.codex) await this.codex.interrupt(active.threadId, active.turnId);
    } catch {
      // the request ends here whatever the other side says
    }
    this.finish(active.conversationId, active.assistantMessageId, 'cancelled', (held) => held || controllerTexts.stopped);
  }

  /** The Codex route, when the window made one (it needs the controller first). */
  attachCodex(route: CodexRoute): void {
    this.codex = route;
  }

  settings(): AgentSettings {
    return this.o.settings();
  }

  getContext(): AppContextSnapshot {
    return this.o.getContext();
  }

  /** Lets the Codex route mark its turn as the active request. */
  setActiveRequest(active: ActiveRequest | null): void {
    this.active = active;
  }

  // ---- stream events ----

  private onStream(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return;
    const p = payload as Rec;
    const listener = typeof p.requestId === 'string' ? this.listeners.get(p.requestId) : undefined;
    if (!listener) return;
    const { conversationId: cid, messageId: mid } = listener;
    if (p.kind === 'status') {
      const progress = Math.max(0, Math.min(100, Number(p.progress) || 0));
      const status: StepStatus = p.status === 'failed' ? 'error' : p.status === 'cancelled' ? 'cancelled' : p.status === 'succeeded' ? 'completed' : 'running';
      this.step(cid, mid, 'wallet-task-status', { title: stageTitle(p.stage), ...(progress > 0 ? { detail: `处理进度 ${Math.round(progress)}%` } : {}), status });
      if (status === 'running') this.patchMessage(cid, mid, () => ({ status: 'streaming' }));
      return;
    }
    if (p.kind === 'delta' && typeof p.delta === 'string' && p.delta !== '') {
      const delta = p.delta;
      listener.streamed = true;
      this.patchMessage(cid, mid, (m) => ({ content: m.content + delta, status: 'streaming' }));
      this.step(cid, mid, 'api-response', { title: '正在接收模型回复', detail: 'OpenAI-compatible API 已开始返回内容', status: 'running' });
    }
  }

  // ---- prompt optimisation ----

  async optimizePrompt(text: string, kind: 'video' | 'image' = 'image'): Promise<string> {
    if (!text.trim()) return '';
    const settings = this.o.settings();
    if (settings.provider !== 'openai-compatible') throw new Error(controllerTexts.optimizeNeedsApi);
    const focus =
      kind === 'video'
        ? '补全并整理主体、动作与节奏、运镜方式、景别、镜头速度、场景、光线和视觉风格，不改变用户意图。'
        : '补全并整理主体、构图、视角、材质、光线、色彩、背景和视觉风格，不改变用户意图。';
    const system = [
      '你是专业的生成式媒体提示词优化器。',
      focus,
      '保留原提示词的主体、核心动作和风格方向。',
      '使用原提示词的主要语言，只返回一条最终提示词，不要解释、标题或 Markdown。',
    ].join('\n');
    const reply = await this.o.invoke<{ content?: string }>('agent_openai_chat', {
      request: { requestId: this.id('prompt-optimize'), messages: [{ role: 'system', content: system }, { role: 'user', content: text }], model: settings.apiModel },
    });
    return (reply.content ?? '').trim();
  }
}

function titleOf(text: string): string {
  const line = text.split('\n')[0].trim();
  if (!line) return '新对话';
  return line.length > 24 ? `${line.slice(0, 24)}…` : line;
}

function toCall(action: ReplyAction & Partial<AgentToolCall>, id: string): AgentToolCall {
  const call: AgentToolCall = { id, name: action.tool, arguments: action.arguments ?? {}, status: 'pending' };
  for (const key of ['stepId', 'createsNode', 'outputRef', 'sourceCommandId'] as const) {
    if (action[key] !== undefined) (call as unknown as Rec)[key] = action[key];
  }
  return call;
}

function defaultLocalPlan(text: string, snapshot: RequestSnapshot): LocalPlan {
  const s = matchSkills({
    userText: text,
    surface: snapshot.context.surface,
    selectedItemCount: snapshot.selectedItems.length,
    selectedNodeCount: snapshot.context.surface === 'canvas' ? snapshot.selectedIds.length : 0,
  });
  return { activeSkillIds: s.activeSkillIds, contextScopes: s.contextScopes, skillPrompt: s.skillPrompt };
}

function traceOutcome(batch: ToolBatch, b: ReturnType<typeof createStepBindings>): Record<string, unknown> {
  const calls = batch.calls.map((c) => ({ id: c.id, tool: c.name, arguments: c.arguments, status: c.status }));
  return {
    [batch.deterministicActionsUsed ? 'executedLegacyActions' : 'llmGeneratedActions']: calls,
    deterministicActionsUsed: batch.deterministicActionsUsed === true,
    plannedStepRefs: b.plannedStepRefs,
    resolvedStepRefs: b.resolvedStepRefs,
    createdNodeIds: b.createdNodeIds,
    unresolvedInputIds: b.unresolvedInputIds,
    fallbackUsed: b.fallbackUsed,
    fallbackReason: b.fallbackReason,
    confirmationRequired: batch.calls.some((c) => c.status === 'awaiting-approval'),
    executionResults: batch.calls.filter((c) => c.result !== undefined).map((c) => ({ id: c.id, tool: c.name, result: c.result })),
    errors: batch.calls.flatMap((c) => (c.error ? [c.error] : [])),
    repaired: batch.repaired === true,
  };
}

function glimraCandidates(calls: readonly AgentToolCall[]): Rec[] {
  const byItem = new Map<string, Rec>();
  for (const call of calls) {
    const list = (call.result as Rec | undefined)?.glimraCandidates;
    if (!Array.isArray(list)) continue;
    for (const c of list as Rec[]) if (c && c.state === 'candidate' && typeof c.itemId === 'string') byItem.set(c.itemId, c);
  }
  return [...byItem.values()];
}
