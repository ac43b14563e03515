// The chat store's commands as the runtime calls them, and the keeper of final message saves that
// failed: those wait in local storage and are tried again (also after the panel starts anew), so a
// finished answer is never lost to one refused write.
import type { LooseInvoker } from '../shared/bridge';
import type {
  ChatAttachmentRecord,
  ChatConversationRecord,
  ChatMessagePage,
  ChatMessageRecord,
  ChatSummaryRecord,
  ChatToolCallRecord,
} from './chatTypes';
import { errorText } from './chatTypes';

export const ACTIVE_CONVERSATION_KEY = 'mobrel_chat_active_conversation_v1';
export const MIGRATION_FLAG_KEY = 'mobrel_chat_sqlite_migration_v1';
export const LEGACY_CONVERSATIONS_KEY = 'mobrel_agent_conversations_v1';
export const WEB_SEARCH_KEY = 'mobrel_chat_web_search_enabled';
export const PENDING_SAVES_KEY = 'mobrel_chat_pending_saves_v1';

export interface ListConversationOptions {
  search?: string;
  limit?: number;
  offset?: number;
}

export class ChatStoreClient {
  constructor(private readonly invoke: LooseInvoker) {}

  listConversations(options: ListConversationOptions = {}): Promise<ChatConversationRecord[]> {
    return this.invoke('chat_list_conversations', {
      options: { search: options.search ?? '', archived: false, limit: options.limit ?? 100, offset: options.offset ?? 0 },
    });
  }
  countConversations(): Promise<number> {
    return this.invoke('chat_conversation_count');
  }
  upsertConversation(conversation: ChatConversationRecord): Promise<ChatConversationRecord> {
    return this.invoke('chat_upsert_conversation', { conversation });
  }
  deleteConversation(id: string): Promise<unknown> {
    return this.invoke('chat_delete_conversation', { id });
  }
  listMessages(conversationId: string, before?: { createdAt: number; id?: string | null }, limit = 50): Promise<ChatMessagePage> {
    const options: Record<string, unknown> = { conversationId, limit };
    if (before) {
      options.beforeCreatedAt = before.createdAt;
      if (before.id) options.beforeId = before.id;
    }
    return this.invoke('chat_list_messages', { options });
  }
  upsertMessage(message: ChatMessageRecord): Promise<unknown> {
    return this.invoke('chat_upsert_message', { message });
  }
  upsertAttachment(attachment: ChatAttachmentRecord): Promise<unknown> {
    return this.invoke('chat_upsert_attachment', { attachment });
  }
  upsertToolCall(call: ChatToolCallRecord): Promise<unknown> {
    return this.invoke('chat_upsert_tool_call', { call });
  }
  getSummary(conversationId: string): Promise<ChatSummaryRecord | null> {
    return this.invoke('chat_get_summary', { conversationId });
  }
  upsertSummary(summary: ChatSummaryRecord): Promise<unknown> {
    return this.invoke('chat_upsert_summary', { summary });
  }
  migrateLegacy(conversations: unknown[], defaultModel: string): Promise<number> {
    return this.invoke('chat_migrate_legacy', { payload: { conversations, defaultModel } });
  }
}

/** Local storage whose refusals are seen (a full storage throws on setItem). */
export interface ChatLocalStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function browserStorage(): ChatLocalStorage {
  return {
    getItem: (key) => {
      try {
        return window.localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    setItem: (key, value) => window.localStorage.setItem(key, value),
    removeItem: (key) => {
      try {
        window.localStorage.removeItem(key);
      } catch {
        // nothing was kept
      }
    },
  };
}

export const RETRY_FIRST_MS = 1_000;
export const RETRY_MAX_MS = 30_000;

export interface SaveKeeperOptions {
  store: ChatStoreClient;
  storage: ChatLocalStorage;
  /** Tells the user (once per trouble). */
  onNotice(text: string): void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export const saveTexts = {
  retrying: (error: string) => `Chat 回复暂未保存，将自动重试：${error}`,
  notKept: (error: string) => `Chat 对话无法保存到本地，重启后可能丢失最后的回复：${error}`,
  saved: 'Chat 回复已补存。',
} as const;

function lightMessage(message: ChatMessageRecord): ChatMessageRecord {
  // The store keeps content and status after the first write; attachments and calls have their own saves.
  return { ...message, attachments: [], toolCalls: [] };
}

/**
 * Final saves that failed, by message id: kept in local storage and retried with a growing
 * delay until the store takes them.
 */
export class PendingSaves {
  private readonly pending = new Map<string, ChatMessageRecord>();
  private timer: unknown = null;
  private delay = RETRY_FIRST_MS;
  private running = false;
  private disposed = false;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly options: SaveKeeperOptions) {
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    for (const message of readPending(options.storage)) this.pending.set(message.id, message);
  }

  /** The kept version of a message, newer than what the store holds. */
  get(id: string): ChatMessageRecord | undefined {
    return this.pending.get(id);
  }

  get size(): number {
    return this.pending.size;
  }

  /** The store took a newer write of this message: nothing of it waits any more. */
  settled(id: string): void {
    if (this.pending.delete(id)) this.persist();
  }

  /** A final save failed: keep it, tell the user, and try again later. */
  failed(message: ChatMessageRecord, error: unknown): void {
    const first = !this.pending.has(message.id);
    this.pending.set(message.id, lightMessage(message));
    const kept = this.persist();
    if (first && kept) this.options.onNotice(saveTexts.retrying(errorText(error)));
    this.schedule();
  }

  /** Tries every kept save now (start-up). */
  async flush(): Promise<void> {
    if (this.running || this.disposed) return;
    this.running = true;
    try {
      for (const [id, message] of [...this.pending]) {
        try {
          await this.options.store.upsertMessage(message);
          if (this.pending.get(id) === message) this.pending.delete(id);
          this.delay = RETRY_FIRST_MS;
        } catch {
          // stays for the next round
        }
      }
      this.persist();
    } finally {
      this.running = false;
    }
    if (this.pending.size > 0) this.schedule();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    if (this.disposed || this.timer !== null) return;
    const wait = this.delay;
    this.delay = Math.min(RETRY_MAX_MS, this.delay * 2);
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.flush();
    }, wait);
  }

  private persist(): boolean {
    try {
      if (this.pending.size === 0) this.options.storage.removeItem(PENDING_SAVES_KEY);
      else this.options.storage.setItem(PENDING_SAVES_KEY, JSON.stringify([...this.pending.values()]));
      return true;
    } catch (error) {
      this.options.onNotice(saveTexts.notKept(errorText(error)));
      return false;
    }
  }
}

function readPending(storage: ChatLocalStorage): ChatMessageRecord[] {
  const text = storage.getItem(PENDING_SAVES_KEY);
  if (!text) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(
      (m): m is ChatMessageRecord =>
        typeof m === 'object' && m !== null && typeof (m as ChatMessageRecord).id === 'string' && typeof (m as ChatMessageRecord).conversationId === 'string',
    );
  } catch {
    return [];
  }
}
