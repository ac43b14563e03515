// A chat store in memory behind the chat commands, and a scripted `agent_openai_chat` whose turns
// the test writes: each sees the request and may stream deltas, fail, or wait to be released.
import type { LooseInvoker } from '../../shared/bridge';
import { CommandError } from '../../shared/bridge';
import type { AgentChatResult, ChatConversationRecord, ChatMessageRecord, ChatSummaryRecord, ProviderMessage } from '../chatTypes';

export interface ChatRequestSeen {
  requestId: string;
  messages: ProviderMessage[];
  tools: Array<{ function: { name: string } }>;
  toolChoice: unknown;
  model: string;
  stream: boolean;
}

export interface TurnControl {
  request: ChatRequestSeen;
  /** Sends one "agent-openai-stream" delta for this request. */
  delta(text: string): void;
}

export type ScriptedTurn = (turn: TurnControl) => Promise<Partial<AgentChatResult>> | Partial<AgentChatResult>;

export class FakeChatHost {
  conversations = new Map<string, ChatConversationRecord>();
  messages = new Map<string, ChatMessageRecord>();
  summaries = new Map<string, ChatSummaryRecord>();
  toolCalls = new Map<string, Record<string, unknown>>();
  requests: ChatRequestSeen[] = [];
  cancels: string[] = [];
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  script: ScriptedTurn[] = [];
  /** Commands that fail (the name, and how many times; Infinity for always). */
  failing = new Map<string, number>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  private readonly cancelled = new Set<string>();

  listen = (event: string, handler: (payload: unknown) => void) => {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  };

  emit(event: string, payload: unknown): void {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }

  fail(cmd: string, times = Infinity): void {
    this.failing.set(cmd, times);
  }

  invoke: LooseInvoker = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ cmd, args });
    const left = this.failing.get(cmd) ?? 0;
    if (left > 0) {
      this.failing.set(cmd, left - 1);
      throw new CommandError(`${cmd} refused`, 'failed');
    }
    return (await this.answer(cmd, args)) as T;
  };

  private async answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case 'chat_conversation_count':
        return this.conversations.size;
      case 'chat_list_conversations': {
        const o = args.options as { search?: string; limit?: number; offset?: number };
        const all = [...this.conversations.values()]
          .filter((c) => !o.search || c.title.includes(o.search))
          .sort((a, b) => b.updatedAt - a.updatedAt);
        return all.slice(o.offset ?? 0, (o.offset ?? 0) + (o.limit ?? 100));
      }
      case 'chat_upsert_conversation': {
        const c = args.conversation as ChatConversationRecord;
        this.conversations.set(c.id, { ...c });
        return { ...c };
      }
      case 'chat_delete_conversation': {
        this.conversations.delete(args.id as string);
        for (const [id, m] of this.messages) if (m.conversationId === args.id) this.messages.delete(id);
        return true;
      }
      case 'chat_list_messages': {
        const o = args.options as { conversationId: string; limit?: number; beforeCreatedAt?: number; beforeId?: string };
        const limit = o.limit ?? 50;
        const all = [...this.messages.values()]
          .filter((m) => m.conversationId === o.conversationId)
          .sort((a, b) => a.createdAt - b.createdAt || a.id.localeCompare(b.id));
        const before =
          o.beforeCreatedAt === undefined
            ? all
            : all.filter((m) => m.createdAt < o.beforeCreatedAt! || (m.createdAt === o.beforeCreatedAt && !!o.beforeId && m.id < o.beforeId));
        const page = before.slice(Math.max(0, before.length - limit));
        const hasMore = before.length > page.length;
        const withParts = page.map((m) => ({
          ...m,
          toolCalls: [...this.toolCalls.values()].filter((c) => c.messageId === m.id) as unknown as ChatMessageRecord['toolCalls'],
        }));
        return { messages: withParts, hasMore, nextBeforeCreatedAt: hasMore ? page[0].createdAt : null, nextBeforeId: hasMore ? page[0].id : null };
      }
      case 'chat_upsert_message': {
        const m = args.message as ChatMessageRecord;
        const old = this.messages.get(m.id);
        this.messages.set(m.id, { ...m, attachments: old?.attachments ?? [], toolCalls: [] });
        return m;
      }
      case 'chat_upsert_attachment': {
        const a = args.attachment as ChatMessageRecord['attachments'][number];
        const m = this.messages.get(a.messageId);
        if (m) m.attachments = [...m.attachments.filter((x) => x.id !== a.id), a];
        return a;
      }
      case 'chat_upsert_tool_call': {
        const c = args.call as Record<string, unknown>;
        this.toolCalls.set(c.id as string, { ...c });
        return c;
      }
      case 'chat_get_summary':
        return this.summaries.get(args.conversationId as string) ?? null;
      case 'chat_upsert_summary': {
        const s = args.summary as ChatSummaryRecord;
        this.summaries.set(s.conversationId, s);
        return s;
      }
      case 'chat_migrate_legacy':
        return (args.payload as { conversations: unknown[] }).conversations.length;
      case 'agent_cancel_openai':
        this.cancels.push(args.requestId as string);
        this.cancelled.add(args.requestId as string);
        return null;
      case 'agent_openai_chat': {
        const request = args.request as ChatRequestSeen;
        this.requests.push(request);
        const turn = this.script.shift();
        if (!turn) throw new CommandError('no scripted turn', 'failed');
        const result = await turn({
          request,
          delta: (text) => this.emit('agent-openai-stream', { requestId: request.requestId, kind: 'delta', delta: text }),
        });
        if (this.cancelled.has(request.requestId)) throw new CommandError('Agent 请求已取消', 'cancelled');
        return { requestId: request.requestId, content: '', toolCalls: [], finishReason: 'stop', usage: null, ...result };
      }
      default:
        throw new CommandError(`unknown command ${cmd}`, 'unsupported');
    }
  }

  /** Messages of a conversation as the store holds them, oldest first. */
  stored(conversationId: string): ChatMessageRecord[] {
    return [...this.messages.values()].filter((m) => m.conversationId === conversationId).sort((a, b) => a.createdAt - b.createdAt);
  }
}

/** A promise and its resolver, for turns that wait on the test. */
export function gate<T = void>(): { promise: Promise<T>; open(value: T): void } {
  let open!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (open = resolve));
  return { promise, open };
}
