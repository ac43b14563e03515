// The chat's records (the native store's shapes) and the identifiers the web side makes.
import { errorMessage } from '../shared/bridge';

export type MessageRole = 'user' | 'assistant';
export type MessageStatus = 'completed' | 'streaming' | 'error' | 'cancelled';
export type ToolCallStatus = 'pending' | 'awaiting-approval' | 'running' | 'completed' | 'error' | 'declined' | 'cancelled';

export interface ChatConversationRecord {
  id: string;
  title: string;
  model: string;
  createdAt: number;
  updatedAt: number;
  archived: boolean;
}

export interface ChatAttachmentRecord {
  id: string;
  messageId: string;
  type: 'image' | 'file' | string;
  path: string;
  thumbnailPath?: string | null;
  mimeType?: string | null;
  metadataJson?: string | null;
  createdAt: number;
}

export interface ChatToolCallRecord {
  id: string;
  messageId: string;
  toolName: string;
  argumentsJson: string;
  resultJson: string | null;
  status: ToolCallStatus;
  createdAt: number;
  completedAt: number | null;
}

export interface ChatMessageRecord {
  id: string;
  conversationId: string;
  role: MessageRole;
  content: string;
  status: MessageStatus;
  createdAt: number;
  attachments: ChatAttachmentRecord[];
  toolCalls: ChatToolCallRecord[];
}

export interface ChatSummaryRecord {
  conversationId: string;
  summary: string;
  throughMessageId: string | null;
  updatedAt: number;
}

export interface ChatMessagePage {
  messages: ChatMessageRecord[];
  hasMore: boolean;
  nextBeforeCreatedAt: number | null;
  nextBeforeId?: string | null;
}

/** OpenAI chat-completions message as the provider is sent it. */
export interface ProviderToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}
export type ContentPart =
  | { type: 'text'; text: string }
  | { type: 'image_url'; image_url: { url: string; detail?: string } };
export interface ProviderMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: string | ContentPart[] | null;
  tool_calls?: ProviderToolCall[];
  tool_call_id?: string;
}

export interface AgentChatToolCall {
  id: string;
  name: string;
  arguments: string;
}
export interface AgentChatResult {
  requestId?: string;
  content: string;
  toolCalls: AgentChatToolCall[];
  finishReason: string | null;
  usage: unknown;
}

/** prefix-{ms in base 36}-{eight random base-36 characters} */
export function chatId(prefix: string, now = Date.now()): string {
  let tail = '';
  while (tail.length < 8) tail += Math.random().toString(36).slice(2);
  return `${prefix}-${now.toString(36)}-${tail.slice(0, 8)}`;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A failure as the user reads it (the bridge's one reading of errors). */
export function errorText(error: unknown): string {
  return errorMessage(error);
}
