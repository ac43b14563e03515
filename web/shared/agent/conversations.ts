// The agent's conversations and execution traces in the web view's local storage. Stored lists are
// cut to their limits, and heavy fields (tool results, selection snapshots) are trimmed before a
// write so the conversations stay within a budget; a write the storage refuses is reported once
// per failure streak instead of being lost silently.
import { timed } from '../timings';
import { normalizeWorkflowResult, type WorkflowResult } from './workflowResult';

export const CONVERSATIONS_KEY = 'mobrel_agent_conversations_v1';
export const ACTIVE_CONVERSATION_KEY = 'mobrel_agent_active_conversation_v1';
export const TRACES_KEY = 'mobrel_app_agent_execution_traces';
export const SIDEBAR_WIDTH_KEY = 'mobrel_agent_sidebar_width_v2';
export const MAX_CONVERSATIONS = 30;
export const MAX_TRACES = 80;
/** Characters the stored conversations may take (local storage holds about five million). */
export const CONVERSATIONS_BUDGET = 2_000_000;
/** A stored tool result, argument text or thinking detail keeps at most this many characters. */
export const STORED_FIELD_LIMIT = 4_000;

export const conversationTexts = {
  newTitle: '新对话',
  historyTitle: '历史对话',
  saveFailed: '本地存储空间不足，Agent 对话未能保存；可清理历史对话后重试',
} as const;

export type AgentMessageType = 'text' | 'tool' | 'workflow_result';
export type AgentMessageStatus = 'completed' | 'streaming' | 'error' | 'cancelled';

export interface AgentMessage {
  id: string;
  role: 'user' | 'agent';
  type: AgentMessageType;
  content: string;
  timestamp: number;
  status?: AgentMessageStatus;
  error?: string;
  thinkingSteps?: Array<Record<string, unknown>>;
  toolCalls?: Array<Record<string, unknown>>;
  workflowResult?: WorkflowResult;
  selectionSurface?: string;
  selectionSnapshot?: unknown;
  workflowPlanningFailure?: { userText: string };
}

export interface AgentConversation {
  id: string;
  title: string;
  provider: 'openai-compatible' | 'codex';
  createdAt: number;
  updatedAt: number;
  messages: AgentMessage[];
  codexThreadId?: string;
  codexThreadKey?: string;
}

/** The storage the lists live in; a write throws when the storage refuses it. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

type Raw = Record<string, unknown>;
const rec = (v: unknown): Raw | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function normalizeMessage(raw: Raw): AgentMessage {
  const message = { ...raw } as unknown as AgentMessage;
  const result = normalizeWorkflowResult(raw.workflowResult);
  const toolCalls = Array.isArray(raw.toolCalls) ? (raw.toolCalls as AgentMessage['toolCalls']) : undefined;
  let type: AgentMessageType;
  if (result) type = 'workflow_result';
  else if (raw.type === 'text' || raw.type === 'tool') type = raw.type;
  else if (raw.type === 'workflow_result') type = 'text';
  else type = toolCalls?.length ? 'tool' : 'text';
  message.type = type;
  if (result) message.workflowResult = result;
  else delete message.workflowResult;
  message.content = typeof raw.content === 'string' ? raw.content : '';
  message.role = raw.role === 'user' ? 'user' : 'agent';
  return message;
}

const byNewest = (a: AgentConversation, b: AgentConversation) => b.updatedAt - a.updatedAt;

/** The stored list read back: unreadable gives none; newest first, at most 30. */
export function parseConversations(text: string | null): AgentConversation[] {
  if (!text) return [];
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  const out: AgentConversation[] = [];
  for (const entry of raw) {
    const c = rec(entry);
    if (!c || typeof c.id !== 'string') continue;
    const title = typeof c.title === 'string' && c.title.trim() ? c.title : conversationTexts.historyTitle;
    out.push({
      id: c.id,
      title,
      provider: c.provider === 'codex' ? 'codex' : 'openai-compatible',
      createdAt: num(c.createdAt),
      updatedAt: num(c.updatedAt),
      messages: (Array.isArray(c.messages) ? c.messages : []).flatMap((m) => {
        const r = rec(m);
        return r ? [normalizeMessage(r)] : [];
      }),
    });
  }
  return out.sort(byNewest).slice(0, MAX_CONVERSATIONS);
}

function trimText(value: unknown): unknown {
  return typeof value === 'string' && value.length > STORED_FIELD_LIMIT ? `${value.slice(0, STORED_FIELD_LIMIT)}…` : value;
}

function trimJson(value: unknown): unknown {
  if (value === undefined || typeof value === 'string') return trimText(value);
  const text = JSON.stringify(value) ?? '';
  return text.length > STORED_FIELD_LIMIT ? `${text.slice(0, STORED_FIELD_LIMIT)}…` : value;
}

/** A message as it is stored: tool results, arguments and details cut, the snapshot left out. */
function storedMessage(m: AgentMessage): AgentMessage {
  const out: AgentMessage = { ...m };
  delete out.selectionSnapshot;
  if (out.toolCalls) {
    out.toolCalls = out.toolCalls.map((call) => {
      const c = { ...call };
      for (const key of ['result', 'arguments', 'output', 'error']) if (key in c) c[key] = trimJson(c[key]);
      return c;
    });
  }
  if (out.thinkingSteps) out.thinkingSteps = out.thinkingSteps.map((s) => ({ ...s, detail: trimText(s.detail) }));
  return out;
}

/**
 * The text to store: newest first, at most 30, without thread fields, heavy fields trimmed, and
 * whole older conversations left out while the text is over the budget (the newest always stays).
 */
export function serializeConversations(list: readonly AgentConversation[], budget = CONVERSATIONS_BUDGET): string {
  const kept = [...list]
    .sort(byNewest)
    .slice(0, MAX_CONVERSATIONS)
    .map(({ codexThreadId: _id, codexThreadKey: _key, ...c }) => ({ ...c, messages: c.messages.map(storedMessage) }));
  const parts = kept.map((c) => JSON.stringify(c));
  let size = parts.reduce((n, p) => n + p.length + 1, 1);
  while (parts.length > 1 && size > budget) size -= parts.pop()!.length + 1;
  return `[${parts.join(',')}]`;
}

export interface ConversationStoreOptions {
  storage: KeyValueStorage | null;
  now?: () => number;
  newId: (prefix: string) => string;
  provider: () => AgentConversation['provider'];
  retainHistory: () => boolean;
  /** Told when a write of the conversations failed. */
  notify: (message: string) => void;
}

export class AgentConversationStore {
  conversations: AgentConversation[];
  activeConversationId: string;
  private failing = false;
  private readonly now: () => number;

  constructor(private readonly options: ConversationStoreOptions) {
    this.now = options.now ?? Date.now;
    const storage = options.storage;
    let stored: string | null = null;
    let active: string | null = null;
    try {
      stored = storage?.getItem(CONVERSATIONS_KEY) ?? null;
      active = storage?.getItem(ACTIVE_CONVERSATION_KEY) ?? null;
    } catch {
      // unreadable storage: start empty
    }
    this.conversations = parseConversations(stored);
    if (!this.conversations.length) this.conversations = [this.fresh()];
    this.activeConversationId = this.conversations.some((c) => c.id === active) ? active! : this.conversations[0].id;
    this.storeActive();
  }

  get activeConversation(): AgentConversation {
    return this.conversations.find((c) => c.id === this.activeConversationId) ?? this.conversations[0];
  }

  newConversation(): string {
    const c = this.fresh();
    this.conversations = [c, ...this.conversations];
    this.setActive(c.id);
    this.save();
    return c.id;
  }

  selectConversation(id: string): void {
    if (this.conversations.some((c) => c.id === id)) this.setActive(id);
  }

  deleteConversation(id: string): void {
    this.conversations = this.conversations.filter((c) => c.id !== id);
    if (!this.conversations.length) this.conversations = [this.fresh()];
    if (!this.conversations.some((c) => c.id === this.activeConversationId)) this.setActive(this.conversations[0].id);
    this.save();
  }

  clearConversation(): void {
    const id = this.activeConversation.id;
    this.update(id, (c) => ({ id: c.id, provider: c.provider, createdAt: c.createdAt, title: conversationTexts.newTitle, messages: [], updatedAt: this.now() }));
  }

  clearAllHistory(): void {
    this.remove();
    this.conversations = [this.fresh()];
    this.setActive(this.conversations[0].id);
  }

  /** Replaces one conversation through `change`, then stores the list. */
  update(id: string, change: (c: AgentConversation) => AgentConversation): void {
    this.conversations = this.conversations.map((c) => (c.id === id ? change(c) : c));
    this.save();
  }

  /** Drops the Codex threads of every conversation (a settings change made them stale). */
  forgetCodexThreads(): void {
    this.conversations = this.conversations.map(({ codexThreadId: _i, codexThreadKey: _k, ...c }) => c);
  }

  /** Puts a workflow result into `targetId` (else the active conversation), in place for its node. */
  appendWorkflowResult(result: WorkflowResult, targetId?: string): void {
    const target = this.conversations.find((c) => c.id === targetId) ?? this.activeConversation;
    const now = this.now();
    const message: AgentMessage = {
      id: this.options.newId('agent-workflow-result'),
      role: 'agent',
      type: 'workflow_result',
      content: result.summary,
      timestamp: now,
      status: result.status === 'running' ? 'streaming' : result.status === 'error' ? 'error' : 'completed',
      error: result.error,
      workflowResult: result,
    };
    this.update(target.id, (c) => {
      const at = result.workflowNodeId
        ? c.messages.findIndex((m) => m.type === 'workflow_result' && m.workflowResult?.workflowNodeId === result.workflowNodeId)
        : -1;
      const messages = [...c.messages];
      if (at >= 0) messages[at] = { ...message, id: messages[at].id, timestamp: messages[at].timestamp };
      else messages.push(message);
      return { ...c, messages, updatedAt: now };
    });
  }

  private fresh(): AgentConversation {
    const now = this.now();
    return { id: this.options.newId('agent-conversation'), title: conversationTexts.newTitle, provider: this.options.provider(), createdAt: now, updatedAt: now, messages: [] };
  }

  private setActive(id: string): void {
    this.activeConversationId = id;
    this.storeActive();
  }

  private storeActive(): void {
    if (!this.options.retainHistory()) return;
    this.write(ACTIVE_CONVERSATION_KEY, this.activeConversationId);
  }

  private remove(): void {
    try {
      this.options.storage?.removeItem(CONVERSATIONS_KEY);
      this.options.storage?.removeItem(ACTIVE_CONVERSATION_KEY);
    } catch {
      // nothing stored to lose
    }
  }

  save(): void {
    if (!this.options.retainHistory()) {
      this.remove();
      return;
    }
    timed('conversation save', () => this.write(CONVERSATIONS_KEY, serializeConversations(this.conversations)));
  }

  private write(key: string, value: string): void {
    try {
      this.options.storage?.setItem(key, value);
      this.failing = false;
    } catch {
      // Once per streak: a storage that stays full must not repeat the notice on every change.
      if (!this.failing) this.options.notify(conversationTexts.saveFailed);
      this.failing = true;
    }
  }
}

/** Traces: the newest appended, the last 80 kept. */
export function appendTrace<T extends { id: string }>(traces: readonly T[], trace: T): T[] {
  return [...traces, trace].slice(-MAX_TRACES);
}

/** A batch's outcome merged into its trace; a trace no longer held is appended. */
export function mergeTrace<T extends { id: string }>(traces: readonly T[], id: string, patch: Partial<T>): T[] {
  const at = traces.findIndex((t) => t.id === id);
  if (at < 0) return appendTrace(traces, { ...patch, id } as T);
  const out = [...traces];
  out[at] = { ...out[at], ...patch, id };
  return out;
}

export function parseTraces<T>(text: string | null): T[] {
  try {
    const raw: unknown = text ? JSON.parse(text) : [];
    return Array.isArray(raw) ? (raw.filter((t) => rec(t) && typeof (t as Raw).id === 'string') as T[]).slice(-MAX_TRACES) : [];
  } catch {
    return [];
  }
}

/** The canvas side panel's width: a number clamped to 420..640, 480 when unreadable. */
export function readSidebarWidth(text: string | null): number {
  const n = text === null || text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(n) ? Math.min(640, Math.max(420, n)) : 480;
}

export function sidebarWidthText(width: number): string {
  return String(Math.round(readSidebarWidth(String(width))));
}
