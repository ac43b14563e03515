// Over 600 lines: the chat's conversation loop is one object, as the panel sees it (the send
// path, the request turns with their limits, streaming, tool call sets and approvals, stop and
// retry) together with the conversation operations it shares its state with.
import { CommandError, errorCode, type LooseInvoker } from '../shared/bridge';
import { estimateDataUrlBytes } from '../shared/dataUrl';
import { createStore, type Store } from '../shared/store';
import type { ApprovalMode } from '../shared/tools';
import {
  asksToContinue,
  historyImages,
  type VisionResolver,
} from './chatAttachments';
import { buildChatContext, chatToolMessageContent, foldSearchResults, planSummary } from './chatContext';
import { batchImages, batchName, batchSummary, cleanPlanText, compiledInstruction, decideBatchPlanReply, outputsPerImage, shownPlan, type BatchReport } from './chatBatch';
import { compactChatToolResult, completeChatToolArgs, readGeneratedMedia, type ChatGeneratedMedia } from './chatExecutor';
import { executeChatTool, gateTexts, type ChatToolExecutor } from './chatGate';
import {
  ACTIVE_CONVERSATION_KEY,
  browserStorage,
  ChatStoreClient,
  LEGACY_CONVERSATIONS_KEY,
  MIGRATION_FLAG_KEY,
  PendingSaves,
  WEB_SEARCH_KEY,
  type ChatLocalStorage,
} from './chatStore';
import { hasBatchIntent, intents, selectChatTools, toolLabels, type ChatToolDefinition } from './chatTools';
import {
  chatId,
  errorText,
  isRecord,
  type AgentChatResult,
  type ChatAttachmentRecord,
  type ChatConversationRecord,
  type ChatMessageRecord,
  type ChatSummaryRecord,
  type ChatToolCallRecord,
  type ContentPart,
  type ProviderMessage,
  type ProviderToolCall,
} from './chatTypes';
import { isOversizedRefusal, OVERSIZED_TEXT } from './providerErrors';

export const MAX_DEPTH = 6;
export const MAX_SEARCH_QUERIES = 2;
export const STREAM_FLUSH_MS = 64;
export const SAVE_DELAY_MS = 180;
/** The longest a changed message waits for its save while it keeps changing (a stream). */
export const SAVE_MAX_WAIT_MS = 1_000;
export const PAGE_SIZE = 50;
export const LISTED_CONVERSATIONS = 120;
export const INLINE_REQUEST_LIMIT = 2_621_440;
export const DEFAULT_TITLE = '新对话';

export const runtimeTexts = {
  createFailed: (e: string) => `创建 Chat 会话失败：${e}`,
  attachmentsFailed: (e: string) => `保存 Chat 附件失败：${e}`,
  attachmentOnly: '请查看附件。',
  imageTitle: '图片对话',
  skippedImages: (n: number) => `${n} 张图片暂时无法上传，已跳过这些图片以避免发送过大的内容。`,
  stopped: '已停止生成。',
  notCompleted: '这次请求没有完成。',
  requestFailed: (e: string) => `Chat 请求失败：${e}`,
  tooDeep: '连续工具调用过多，已停止',
  cancelled: 'Chat 请求已取消',
  requestFailedPlain: 'Chat 请求失败',
  done: '已完成。',
  invalidArgs: '工具参数不是有效 JSON',
  batchStopped: '已停止批量处理，已完成的图片结果已保留。',
  approvedFailed: '确认后的请求没有完成。',
  approvedBatchFailed: '确认后的批量任务没有完成。',
  newAttachmentsReply: '我补充了新的图片附件。',
  deleteBusy: '该对话仍有任务在运行，请等待完成或先停止任务。',
  modelSaveFailed: (e: string) => `保存 Chat 模型选择失败：${e}`,
  startFailed: (e: string) => `读取本地聊天失败：${e}`,
  oversizedImage: '一张图片附件因内联数据过大而未加入本次视觉请求。',
  planHint: '这是我准备执行的方案。你可以直接告诉我哪里要改；如果没问题，也可以用你习惯的说法让我继续。',
  batchDone: '本轮批量图片工具已经执行过。禁止再次调用图片处理工具；请以“**生成结果**”开头，根据已有工具结果简洁汇总完成数量和失败情况。',
  searchDate: (date: string) => `当前本地日期是 ${date}。解析“今天、昨天、最近”等相对日期时必须以此为准，并把具体日期写入搜索词。`,
  searchCount: [
    '本轮用户已开启联网搜索。先调用一次 web_search；只有首轮结果明显缺失、歧义或关键词错误时，才可换一个不同关键词再搜索一次。',
    '本轮已有一次联网搜索结果。结果足够时直接回答；仅在结果明显不足时可再用一个不同关键词纠错，禁止重复原关键词。',
    '本轮已用完两次联网搜索。禁止再次调用 web_search，必须基于已有结果回答并说明仍存在的不确定性。',
  ],
  searchSources: '回答必须综合搜索结果中的摘要、正文摘录、发布时间，并用 Markdown 链接标注来源。不要只给用户一组链接。',
  fileCreated: '请求的文件已经成功生成。不要再调用任何工具；用一句简洁的话告诉用户文件已生成，并提示可通过文件卡片打开或另存为。',
  synthesis: '不要再调用任何工具。请立即根据已有联网资料给出完整回答；资料不足的部分明确说明，不要中断在搜索过程。',
  batchIntro: (n: number) =>
    [
      `当前对话可使用 batch_image_operation 处理这 ${n} 张图片。`,
      '你首先仍是正常的 Chat 助手：结合上下文和图片理解用户真正想做什么，自主判断此刻是继续讨论，还是已经适合提出可执行方案。不要因为检测到多张图片就机械调用工具。',
      '只有当用户确实希望对多张图片分别执行同一项图像任务时，才调用一次 batch_image_operation；任务可能是排版、换背景、移除或增加元素、修复增强、风格转换、改色、扩图或其他编辑，不要预设为排版。',
      '如果用户要把多张图片合并为共同参考并只生成一组新结果，应选择普通 generate_image 或 edit_image；只有每张图需要相互隔离、各自输出时才选择 batch_image_operation。由你根据对话语义判断，不依赖固定口令。',
      `该调用只会把方案展示给用户并进入对话式确认，此时不会立即执行。调用时必须逐张查看图片并填写全部方案字段，同时给出恰好 ${n} 条 perImageInstructions；所有内容都要根据用户实际目标动态制定。`,
      '排版任务写清每页的标题、文案、版式与网格；换背景或改色任务写清背景、颜色、光影与边缘处理；修复增强任务写清清晰度、瑕疵与细节处理；其他任务写清对应的具体处理。',
      '不要分析、推荐或规划生图模型、宽高比、分辨率、清晰度等图片设置，这些默认由输入框中的“图片设置”提供。只有用户在对话里明确指定了不同设置时，才把对应值写入 model、aspectRatio 或 resolution 参数以覆盖当前设置；不要把这些参数写进展示方案正文。',
      '禁止只复述用户原话，禁止输出“处理对象、执行内容、输出方式”式泛化摘要，禁止把多张原图合并为一张。',
    ].join('\n'),
} as const;

export interface ChatUsage {
  inputTokens?: number;
  outputTokens?: number;
  cachedTokens?: number;
  raw: unknown;
}

export interface ChatRuntimeState {
  conversations: ChatConversationRecord[];
  activeConversation: ChatConversationRecord | null;
  activeConversationId: string | null;
  messages: ChatMessageRecord[];
  summary: ChatSummaryRecord | null;
  busy: boolean;
  stoppable: boolean;
  loading: boolean;
  loadingOlder: boolean;
  hasMoreMessages: boolean;
  searchQuery: string;
  usage: ChatUsage | null;
  webSearchEnabled: boolean;
}

/** What the panel host gives; read afresh at each use. */
export interface ChatHostOptions {
  model?: string;
  imageModel?: string;
  imageAspectRatio?: string;
  imageResolution?: string;
  approvalMode?: ApprovalMode;
  executeTool?: ChatToolExecutor;
  onNotice?: (text: string) => void;
  prepareAttachment?: ((attachment: ChatAttachmentRecord) => Promise<ChatAttachmentRecord>) | null;
  createVisionAttachmentResolver?: ((options: { invokeCommand: LooseInvoker; concurrency?: number }) => VisionResolver) | null;
  resolveAttachmentUrl?: (attachment: ChatAttachmentRecord) => Promise<string | null | undefined>;
  /** A finished image of `generate_image` / `edit_image`, to the canvas (once per image). */
  onGeneratedMediaReady?: (media: ChatGeneratedMedia) => Promise<void> | void;
  /** The media card's button: the same hand-off, asked by the user. */
  onSendMediaToCanvas?: (media: ChatGeneratedMedia) => Promise<void> | void;
  onBatchStarted?: (batch: BatchStarted) => Promise<void> | void;
  onBatchMediaReady?: (ready: BatchMediaReady) => Promise<void> | void;
  onBatchCompleted?: (done: BatchCompleted) => Promise<void> | void;
}

export interface BatchStarted {
  batchId: string;
  name: string;
  instruction: string;
  attachmentIds: string[];
  total: number;
  outputCountPerImage: number;
  aspectRatio: string;
}

export interface BatchMediaReady {
  batchId: string;
  media: ChatGeneratedMedia;
  attachmentId: string;
  sourceIndex: number;
  outputIndex: number;
  slotIndex: number;
  total: number;
}

export interface BatchCompleted {
  batchId: string;
  total: number;
  completedSlots: number;
  failedSourceIndexes: number[];
  cancelled: boolean;
}

export interface ChatRuntimeDeps {
  invoke: LooseInvoker;
  /** Subscribes to a native event; gives the unsubscribe. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  options(): ChatHostOptions;
  storage?: ChatLocalStorage;
  now?: () => number;
  /** Runs a callback at the next drawn frame; gives its cancel (default: the page's animation frame). */
  requestFrame?: (callback: () => void) => () => void;
}

function animationFrame(callback: () => void): () => void {
  if (typeof requestAnimationFrame !== 'function') return () => undefined;
  const handle = requestAnimationFrame(() => callback());
  return () => cancelAnimationFrame(handle);
}

interface ChatRequestState {
  requestId: string;
  conversationId: string;
  messageId: string;
  streamed: boolean;
}

interface ChatToolBatch {
  conversationId: string;
  assistantMessageId: string;
  userText: string;
  requestModel: string;
  providerMessages: ProviderMessage[];
  calls: ChatToolCallRecord[];
  index: number;
  toolMessages: ProviderMessage[];
  depth: number;
  turn: TurnImages;
}

interface TurnImages {
  visionImages: ChatAttachmentRecord[];
  toolIntentText: string;
}

class CancelledRequest extends CommandError {
  constructor() {
    super(runtimeTexts.cancelled, 'cancelled');
  }
}

const normalQuery = (q: string) => q.trim().replace(/\s+/g, ' ').toLowerCase();

function queryOf(argumentsText: string): string {
  try {
    const args: unknown = JSON.parse(argumentsText || '{}');
    return isRecord(args) && typeof args.query === 'string' ? normalQuery(args.query) : '';
  } catch {
    return '';
  }
}

function usageOf(raw: unknown): ChatUsage | null {
  if (!isRecord(raw)) return null;
  const num = (v: unknown) => (typeof v === 'number' && v > 0 ? v : undefined);
  const details = isRecord(raw.input_tokens_details) ? raw.input_tokens_details : {};
  return {
    inputTokens: num(raw.input_tokens) ?? num(raw.prompt_tokens),
    outputTokens: num(raw.output_tokens) ?? num(raw.completion_tokens),
    cachedTokens: num(raw.cached_tokens) ?? num(details.cached_tokens),
    raw,
  };
}

function titleFrom(text: string): string {
  const first = text.split('\n')[0].trim();
  if (!first) return runtimeTexts.imageTitle;
  const chars = [...first];
  return chars.length > 28 ? `${chars.slice(0, 28).join('')}…` : first;
}

function localDate(now: Date): string {
  const date = new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', weekday: 'long' }).format(now);
  let zone = '';
  try {
    zone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    zone = '';
  }
  return `${date}（${zone || 'local'}）`;
}

/** Inline images above the limit become a text part; the figures go to the console when large. */
export function shapeChatRequest(messages: readonly ProviderMessage[], tools: readonly unknown[], model: string): ProviderMessage[] {
  let inlineBytes = 0;
  let removed = 0;
  let images = 0;
  const shaped = messages.map((m) => {
    if (!Array.isArray(m.content)) return m;
    const parts = m.content.map((part): ContentPart => {
      if (part.type !== 'image_url') return part;
      images++;
      const url = part.image_url.url.trim();
      if (!url.startsWith('data:')) return part;
      const bytes = estimateDataUrlBytes(url);
      if (bytes > INLINE_REQUEST_LIMIT) {
        removed++;
        return { type: 'text', text: runtimeTexts.oversizedImage };
      }
      inlineBytes += bytes;
      return part;
    });
    return { ...m, content: parts };
  });
  const requestBytes = new TextEncoder().encode(JSON.stringify({ messages: shaped, tools, model })).length;
  if (requestBytes > 1_048_576 || removed > 0) {
    console.warn('Chat request size warning', { requestBytes, messageCount: shaped.length, visionImageCount: images, inlineImageBytes: inlineBytes, removedInlineImages: removed });
  }
  return shaped;
}

export class ChatRuntime {
  readonly state: Store<ChatRuntimeState>;
  readonly store: ChatStoreClient;
  readonly pendingSaves: PendingSaves;
  private readonly cache = new Map<string, ChatMessageRecord>();
  private readonly busySet = new Set<string>();
  private readonly requests = new Map<string, ChatRequestState>();
  private readonly batches = new Map<string, { callId: string; messageId: string; abort: AbortController }>();
  private readonly parked = new Map<string, ChatToolBatch>();
  private readonly handedOff = new Set<string>();
  private readonly saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly saveDeadlines = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly buffers = new Map<string, string>();
  private readonly flushTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly flushFrames = new Map<string, () => void>();
  private readonly modelChanges = new Map<string, number>();
  private readonly conversationQueues = new Map<string, Promise<unknown>>();
  private loadNumber = 0;
  private olderBound: { createdAt: number; id?: string | null } | null = null;
  private disposed = false;
  private readonly unlisten: () => void;
  private readonly storage: ChatLocalStorage;
  private readonly now: () => number;
  readonly ready: Promise<void>;

  constructor(private readonly deps: ChatRuntimeDeps) {
    this.storage = deps.storage ?? browserStorage();
    this.now = deps.now ?? (() => Date.now());
    this.store = new ChatStoreClient(deps.invoke);
    this.pendingSaves = new PendingSaves({ store: this.store, storage: this.storage, onNotice: (t) => this.notice(t) });
    this.state = createStore<ChatRuntimeState>({
      conversations: [],
      activeConversation: null,
      activeConversationId: null,
      messages: [],
      summary: null,
      busy: false,
      stoppable: false,
      loading: true,
      loadingOlder: false,
      hasMoreMessages: false,
      searchQuery: '',
      usage: null,
      webSearchEnabled: this.storage.getItem(WEB_SEARCH_KEY) === 'true',
    });
    this.unlisten = deps.listen('agent-openai-stream', (payload) => this.onStream(payload));
    this.ready = this.start();
  }

  dispose(): void {
    this.disposed = true;
    this.unlisten();
    for (const t of this.saveTimers.values()) clearTimeout(t);
    for (const t of this.saveDeadlines.values()) clearTimeout(t);
    for (const t of this.flushTimers.values()) clearTimeout(t);
    for (const cancel of this.flushFrames.values()) cancel();
    this.pendingSaves.dispose();
  }

  private get options(): ChatHostOptions {
    return this.deps.options();
  }

  private notice(text: string): void {
    this.options.onNotice?.(text);
  }

  private defaultModel(): string {
    return (this.options.model ?? '').trim();
  }

  // ---- start-up and conversations -----------------------------------------------------------

  private async start(): Promise<void> {
    try {
      await this.pendingSaves.flush();
      await this.legacyImport();
      let list = await this.store.listConversations({ search: '', limit: LISTED_CONVERSATIONS, offset: 0 });
      const model = this.defaultModel();
      if (model) {
        list = await Promise.all(
          list.map((c) =>
            ['codex', 'openai-compatible', 'default'].includes(c.model.trim().toLowerCase()) ? this.store.upsertConversation({ ...c, model }) : c,
          ),
        );
      }
      if (this.disposed) return;
      if (list.length === 0) {
        await this.newConversation();
        return;
      }
      this.state.set({ conversations: list });
      const remembered = this.storage.getItem(ACTIVE_CONVERSATION_KEY);
      const open = list.find((c) => c.id === remembered) ?? list[0];
      await this.loadConversation(open);
    } catch (error) {
      this.notice(runtimeTexts.startFailed(errorText(error)));
      this.state.set({ loading: false });
    }
  }

  private async legacyImport(): Promise<void> {
    if (this.storage.getItem(MIGRATION_FLAG_KEY) === 'completed') return;
    if ((await this.store.countConversations()) > 0) return this.setFlag();
    const text = this.storage.getItem(LEGACY_CONVERSATIONS_KEY);
    if (!text || !text.trim()) return this.setFlag();
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return;
    }
    if (!Array.isArray(parsed)) return;
    await this.store.migrateLegacy(parsed, this.defaultModel() || 'default');
    this.setFlag();
  }

  private setFlag(): void {
    this.writeLocal(MIGRATION_FLAG_KEY, 'completed');
  }

  private writeLocal(key: string, value: string): void {
    try {
      this.storage.setItem(key, value);
    } catch (error) {
      console.warn('Chat local storage refused a write:', error);
    }
  }

  private async loadConversation(conversation: ChatConversationRecord): Promise<void> {
    const number = ++this.loadNumber;
    this.state.set({ loading: true });
    const [page, summary] = await Promise.all([this.store.listMessages(conversation.id, undefined, PAGE_SIZE), this.store.getSummary(conversation.id)]);
    if (number !== this.loadNumber || this.disposed) return;
    const messages = page.messages.map((m) => this.cached(m));
    this.writeLocal(ACTIVE_CONVERSATION_KEY, conversation.id);
    this.olderBound = page.nextBeforeCreatedAt === null ? null : { createdAt: page.nextBeforeCreatedAt, id: page.nextBeforeId };
    this.state.set({
      activeConversation: conversation,
      activeConversationId: conversation.id,
      messages,
      hasMoreMessages: page.hasMore,
      summary: summary ?? null,
      loading: false,
    });
    this.refreshBusy();
  }

  /** The newest known version of a read message: one in progress, or a final save still waiting. */
  private cached(message: ChatMessageRecord): ChatMessageRecord {
    const known = this.cache.get(message.id);
    const waiting = this.pendingSaves.get(message.id);
    let out = known ?? message;
    if (!known && waiting) out = { ...message, content: waiting.content, status: waiting.status };
    this.cache.set(out.id, out);
    if (!known && out.status === 'streaming') return this.endInterrupted(out);
    return out;
  }

  /**
   * An answer stored as streaming that this runtime never saw: the request that filled it went
   * with the process (or page) that made it, and nothing will end it. It ends as a failure that
   * keeps its text, so that it can be sent again.
   */
  private endInterrupted(message: ChatMessageRecord): ChatMessageRecord {
    // Its open tool calls went with it too: no result or approval will come for them.
    const now = this.now();
    const closed: ChatToolCallRecord[] = [];
    const toolCalls = message.toolCalls.map((call) => {
      if (call.status !== 'pending' && call.status !== 'running' && call.status !== 'awaiting-approval') return call;
      const ended: ChatToolCallRecord = { ...call, status: 'cancelled', completedAt: now };
      closed.push(ended);
      return ended;
    });
    const ended: ChatMessageRecord = { ...message, content: message.content.trim() || runtimeTexts.notCompleted, status: 'error', toolCalls };
    this.cache.set(ended.id, ended);
    void this.saveNow(ended.id);
    for (const call of closed) void this.saveCall(call, true);
    return ended;
  }

  async selectConversation(id: string): Promise<void> {
    if (this.state.get().activeConversationId === id && !this.state.get().loading) return;
    const conversation = this.state.get().conversations.find((c) => c.id === id);
    if (conversation) await this.loadConversation(conversation);
  }

  async newConversation(title?: string): Promise<ChatConversationRecord> {
    return this.createConversation(this.defaultModel() || 'default', title);
  }

  private async createConversation(model: string, title?: string): Promise<ChatConversationRecord> {
    ++this.loadNumber;
    this.state.set({ loading: false });
    const now = this.now();
    const record: ChatConversationRecord = {
      id: chatId('chat-conversation', now),
      title: [...(title?.trim() || DEFAULT_TITLE)].slice(0, 80).join(''),
      model: model || 'default',
      createdAt: now,
      updatedAt: now,
      archived: false,
    };
    await this.store.upsertConversation(record);
    this.writeLocal(ACTIVE_CONVERSATION_KEY, record.id);
    this.olderBound = null;
    this.state.set((s) => ({
      conversations: [record, ...s.conversations.filter((c) => c.id !== record.id)],
      activeConversation: record,
      activeConversationId: record.id,
      messages: [],
      summary: null,
      hasMoreMessages: false,
    }));
    this.refreshBusy();
    return record;
  }

  async deleteConversation(id: string): Promise<void> {
    if (this.busySet.has(id) || this.parked.has(id)) {
      this.notice(runtimeTexts.deleteBusy);
      return;
    }
    await this.store.deleteConversation(id);
    for (const [key, m] of this.cache) if (m.conversationId === id) this.cache.delete(key);
    const remaining = this.state.get().conversations.filter((c) => c.id !== id);
    this.state.set({ conversations: remaining });
    if (this.state.get().activeConversationId !== id) return;
    if (remaining.length > 0) await this.loadConversation(remaining[0]);
    else await this.newConversation();
  }

  async loadOlderMessages(): Promise<void> {
    const s = this.state.get();
    if (!s.activeConversationId || !s.hasMoreMessages || !this.olderBound || s.loadingOlder) return;
    const id = s.activeConversationId;
    this.state.set({ loadingOlder: true });
    try {
      const page = await this.store.listMessages(id, this.olderBound, PAGE_SIZE);
      const read = page.messages.map((m) => this.cached(m));
      if (this.state.get().activeConversationId !== id) return;
      const shown = new Set(this.state.get().messages.map((m) => m.id));
      this.olderBound = page.nextBeforeCreatedAt === null ? null : { createdAt: page.nextBeforeCreatedAt, id: page.nextBeforeId };
      this.state.set((cur) => ({ messages: [...read.filter((m) => !shown.has(m.id)), ...cur.messages], hasMoreMessages: page.hasMore }));
    } finally {
      this.state.set({ loadingOlder: false });
    }
  }

  async searchConversations(query: string): Promise<void> {
    this.state.set({ searchQuery: query });
    const list = await this.store.listConversations({ search: query, limit: LISTED_CONVERSATIONS, offset: 0 });
    if (this.state.get().searchQuery === query) this.state.set({ conversations: list });
  }

  setWebSearchEnabled(on: boolean): void {
    this.writeLocal(WEB_SEARCH_KEY, on ? 'true' : 'false');
    this.state.set({ webSearchEnabled: on });
  }

  /** Saves of one conversation record run one after another, whatever the outcome of the last. */
  private saveConversation(record: ChatConversationRecord): Promise<ChatConversationRecord> {
    const before = this.conversationQueues.get(record.id) ?? Promise.resolve();
    const run = before.catch(() => undefined).then(() => this.store.upsertConversation(record));
    this.conversationQueues.set(record.id, run.catch(() => undefined));
    return run;
  }

  private showConversation(record: ChatConversationRecord): void {
    this.state.set((s) => ({
      conversations: s.conversations.map((c) => (c.id === record.id ? record : c)),
      activeConversation: s.activeConversationId === record.id ? record : s.activeConversation,
    }));
  }

  async setConversationModel(model: string): Promise<boolean> {
    const conversation = this.state.get().activeConversation;
    if (!conversation || this.busySet.has(conversation.id) || this.parked.has(conversation.id)) return false;
    return this.changeModel(conversation, model);
  }

  private async changeModel(conversation: ChatConversationRecord, model: string): Promise<boolean> {
    const next = model.trim();
    if (!next) return false;
    if (next === conversation.model) return true;
    const count = (this.modelChanges.get(conversation.id) ?? 0) + 1;
    this.modelChanges.set(conversation.id, count);
    const previous = conversation.model;
    const record = { ...conversation, model: next, updatedAt: this.now() };
    this.showConversation(record);
    try {
      await this.saveConversation(record);
      return true;
    } catch (error) {
      const shown = this.state.get().conversations.find((c) => c.id === conversation.id);
      if (this.modelChanges.get(conversation.id) === count && shown?.model === next) {
        this.showConversation({ ...record, model: previous, updatedAt: this.now() });
        this.notice(runtimeTexts.modelSaveFailed(errorText(error)));
      }
      return false;
    }
  }

  private conversation(id: string): ChatConversationRecord | undefined {
    return this.state.get().conversations.find((c) => c.id === id);
  }

  private refreshBusy(): void {
    const id = this.state.get().activeConversationId;
    const parked = id ? this.parked.get(id) : undefined;
    const planWaiting = parked?.calls.some((c) => c.toolName === 'batch_image_operation' && c.status === 'awaiting-approval') ?? false;
    this.state.set({
      busy: !!id && (this.busySet.has(id) || (!!parked && !planWaiting)),
      stoppable: !!id && (this.requests.has(id) || this.batches.has(id)),
    });
  }

  private setBusy(id: string, on: boolean): void {
    if (on) this.busySet.add(id);
    else this.busySet.delete(id);
    this.refreshBusy();
  }

  // ---- messages ------------------------------------------------------------------------------

  private messagesOf(conversationId: string): ChatMessageRecord[] {
    return [...this.cache.values()].filter((m) => m.conversationId === conversationId).sort((a, b) => a.createdAt - b.createdAt);
  }

  private put(message: ChatMessageRecord): void {
    this.cache.set(message.id, message);
    if (this.state.get().activeConversationId !== message.conversationId) return;
    this.state.set((s) => {
      const at = s.messages.findIndex((m) => m.id === message.id);
      if (at < 0) return { messages: [...s.messages, message] };
      const messages = s.messages.slice();
      messages[at] = message;
      return { messages };
    });
  }

  /**
   * Changes a message; saved 180 ms after its last change, or at once. A message that never rests
   * that long (an answer streaming in) is still saved within a second of its first unsaved change,
   * so a killed process loses at most that second of it.
   */
  private update(id: string, patch: Partial<ChatMessageRecord>, immediate = false): ChatMessageRecord | undefined {
    const current = this.cache.get(id);
    if (!current) return undefined;
    const next = { ...current, ...patch };
    this.put(next);
    const timer = this.saveTimers.get(id);
    if (timer) clearTimeout(timer);
    this.saveTimers.delete(id);
    if (immediate) void this.saveNow(id);
    else {
      this.saveTimers.set(id, setTimeout(() => void this.saveNow(id), SAVE_DELAY_MS));
      if (!this.saveDeadlines.has(id)) this.saveDeadlines.set(id, setTimeout(() => void this.saveNow(id), SAVE_MAX_WAIT_MS));
    }
    return next;
  }

  private async saveNow(id: string): Promise<void> {
    clearTimeout(this.saveTimers.get(id));
    this.saveTimers.delete(id);
    clearTimeout(this.saveDeadlines.get(id));
    this.saveDeadlines.delete(id);
    const message = this.cache.get(id);
    if (!message) return;
    try {
      await this.store.upsertMessage(message);
      if (this.cache.get(id) === message || this.cache.get(id)?.status === message.status) this.pendingSaves.settled(id);
    } catch (error) {
      // A finished answer waits to be written again; one in progress is written with its next change.
      if (message.status !== 'streaming' && this.cache.get(id) === message) this.pendingSaves.failed(message, error);
      else console.warn('保存 Chat 消息失败:', error);
    }
  }

  private async saveCall(call: ChatToolCallRecord, quiet = false): Promise<void> {
    try {
      await this.store.upsertToolCall(call);
    } catch (error) {
      if (!quiet) throw error;
    }
  }

  private setCall(messageId: string, call: ChatToolCallRecord, immediate = true): void {
    const message = this.cache.get(messageId);
    if (!message) return;
    const at = message.toolCalls.findIndex((c) => c.id === call.id);
    const toolCalls = at < 0 ? [...message.toolCalls, call] : message.toolCalls.map((c, i) => (i === at ? call : c));
    this.update(messageId, { toolCalls }, immediate);
  }

  // ---- streaming -----------------------------------------------------------------------------

  private onStream(payload: unknown): void {
    if (!isRecord(payload) || payload.kind !== 'delta' || typeof payload.delta !== 'string' || payload.delta === '') return;
    const request = [...this.requests.values()].find((r) => r.requestId === payload.requestId);
    if (!request) return;
    request.streamed = true;
    const id = request.messageId;
    this.buffers.set(id, (this.buffers.get(id) ?? '') + payload.delta);
    if (this.flushTimers.has(id)) return;
    // Shown with the next drawn frame; the interval stands for pages that draw no frames (hidden).
    this.flushTimers.set(id, setTimeout(() => this.flush(id), STREAM_FLUSH_MS));
    this.flushFrames.set(id, (this.deps.requestFrame ?? animationFrame)(() => this.flush(id)));
  }

  private flush(id: string): void {
    const timer = this.flushTimers.get(id);
    if (timer) clearTimeout(timer);
    this.flushTimers.delete(id);
    this.flushFrames.get(id)?.();
    this.flushFrames.delete(id);
    const text = this.buffers.get(id);
    this.buffers.delete(id);
    if (!text) return;
    const message = this.cache.get(id);
    if (message) this.update(id, { content: message.content + text, status: 'streaming' });
  }

  // ---- the model request ---------------------------------------------------------------------

  async sendChatRequest(request: {
    requestId: string;
    messages: ProviderMessage[];
    tools: readonly unknown[];
    model: string;
    stream?: boolean;
    toolChoice?: unknown;
  }): Promise<AgentChatResult> {
    const messages = shapeChatRequest(request.messages, request.tools, request.model);
    try {
      return await this.deps.invoke<AgentChatResult>('agent_openai_chat', {
        request: {
          requestId: request.requestId,
          messages,
          tools: request.tools,
          toolChoice: request.toolChoice ?? null,
          model: request.model,
          stream: request.stream !== false,
        },
      });
    } catch (error) {
      const text = errorText(error);
      if (isOversizedRefusal(text)) {
        console.warn('Chat provider rejected an oversized request:', error);
        throw new CommandError(OVERSIZED_TEXT, errorCode(error) ?? 'failed');
      }
      if (error instanceof Error && text) throw error;
      throw new Error(text || runtimeTexts.requestFailedPlain);
    }
  }

  // ---- sending -------------------------------------------------------------------------------

  async sendMessage(text: string, attachments: ChatAttachmentRecord[] = [], model?: string, onSent?: () => void): Promise<boolean> {
    const body = text.trim();
    if (!body && attachments.length === 0) return false;
    let active = this.state.get().activeConversation;
    if (active && (await this.answerParkedPlan(active.id, body, attachments.length > 0, onSent))) return true;
    if (active && (this.busySet.has(active.id) || this.parked.has(active.id))) return false;
    const chosen = model?.trim() || active?.model.trim() || this.defaultModel() || 'default';
    if (active && model?.trim() && model.trim() !== active.model) {
      await this.changeModel(active, model.trim());
      active = this.conversation(active.id) ?? active;
    }
    if (!active) {
      try {
        active = await this.createConversation(chosen);
      } catch (error) {
        this.notice(runtimeTexts.createFailed(errorText(error)));
        return false;
      }
    }
    const conversation = active;
    this.setBusy(conversation.id, true);
    let prepared = attachments;
    const prepare = this.options.prepareAttachment;
    if (prepare) {
      try {
        prepared = await Promise.all(attachments.map((a) => prepare(a)));
      } catch (error) {
        this.setBusy(conversation.id, false);
        this.notice(runtimeTexts.attachmentsFailed(errorText(error)));
        return false;
      }
    }
    const now = this.now();
    const userId = chatId('chat-user', now);
    const records = prepared.map((a, index) => ({
      ...a,
      id: a.id && a.id !== 'chat-attachment' ? a.id : chatId(`chat-attachment-${index}`, now),
      messageId: userId,
      createdAt: a.createdAt ?? now + index,
    }));
    const user: ChatMessageRecord = {
      id: userId,
      conversationId: conversation.id,
      role: 'user',
      content: body || runtimeTexts.attachmentOnly,
      status: 'completed',
      createdAt: now,
      attachments: records,
      toolCalls: [],
    };
    const assistant: ChatMessageRecord = {
      id: chatId('chat-assistant', now),
      conversationId: conversation.id,
      role: 'assistant',
      content: '',
      status: 'streaming',
      createdAt: now + 1,
      attachments: [],
      toolCalls: [],
    };
    if (records.length === 0 && asksToContinue(body)) {
      try {
        const page = await this.store.listMessages(conversation.id, undefined, PAGE_SIZE);
        for (const stored of page.messages) {
          const known = this.cache.get(stored.id);
          if (!known) this.cached(stored);
          else
            this.cache.set(stored.id, {
              ...known,
              attachments: stored.attachments.length > known.attachments.length ? stored.attachments : known.attachments,
              toolCalls: known.toolCalls.length === 0 ? stored.toolCalls : known.toolCalls,
            });
        }
      } catch (error) {
        console.warn('Chat history refresh failed:', error);
      }
    }
    this.put(user);
    this.put(assistant);
    const images = historyImages(this.messagesOf(conversation.id), body);
    const turn: TurnImages = { visionImages: images.attachments, toolIntentText: images.toolIntentText };
    const makeResolver = this.options.createVisionAttachmentResolver;
    const resolver = images.attachments.length > 0 && makeResolver ? makeResolver({ invokeCommand: this.deps.invoke }) : null;
    try {
      await this.store.upsertMessage(user);
      await Promise.all(records.map((a) => this.store.upsertAttachment(a)));
      await this.store.upsertMessage(assistant);
      try {
        onSent?.();
      } catch (error) {
        console.warn('Chat onSent failed:', error);
      }
      const current = this.conversation(conversation.id) ?? conversation;
      if (current.title === DEFAULT_TITLE) {
        const retitled = { ...current, title: titleFrom(body), updatedAt: this.now() };
        this.showConversation(retitled);
        void this.saveConversation(retitled).catch((error) => console.warn('Chat title save failed:', error));
      }
      const summary = this.state.get().summary;
      const resolve = resolver
        ? async (a: ChatAttachmentRecord) => (await resolver.resolve(a)).url
        : this.options.resolveAttachmentUrl;
      const providerMessages = await buildChatContext({
        messages: this.messagesOf(conversation.id),
        userMessage: user,
        assistantMessageId: assistant.id,
        summary: summary?.conversationId === conversation.id ? summary : null,
        visionImages: images.attachments,
        reusedFromHistory: images.reusedFromHistory,
        resolve,
      });
      const failed = resolver?.failures().length ?? 0;
      if (failed > 0) this.notice(runtimeTexts.skippedImages(failed));
      await this.requestTurn(conversation.id, assistant.id, body, chosen, providerMessages, 0, turn);
      return true;
    } catch (error) {
      return this.failMessage(conversation.id, assistant.id, error, runtimeTexts.notCompleted);
    } finally {
      try {
        resolver?.dispose();
      } catch (error) {
        console.warn('清理 Chat Vision 临时图片失败:', error);
      }
    }
  }

  /** Ends a message after a failure: cancelled (no notice) or error (with the notice). */
  private failMessage(conversationId: string, messageId: string, error: unknown, fallback: string): boolean {
    const cancelled = errorCode(error) === 'cancelled';
    const message = this.cache.get(messageId);
    this.flush(messageId);
    const content = (this.cache.get(messageId)?.content ?? message?.content ?? '').trim();
    this.update(messageId, { content: content || (cancelled ? runtimeTexts.stopped : fallback), status: cancelled ? 'cancelled' : 'error' }, true);
    if (this.requests.get(conversationId)?.messageId === messageId) this.requests.delete(conversationId);
    this.batches.delete(conversationId);
    this.setBusy(conversationId, false);
    if (!cancelled) this.notice(runtimeTexts.requestFailed(errorText(error)));
    return cancelled;
  }

  private hasGeneratedMedia(messages: readonly ChatMessageRecord[]): boolean {
    return messages.some((m) =>
      m.toolCalls.some((c) => {
        if (!c.resultJson) return false;
        try {
          const r: unknown = JSON.parse(c.resultJson);
          return isRecord(r) && ((Array.isArray(r.media) && r.media.length > 0) || (Array.isArray(r.outputs) && r.outputs.length > 0));
        } catch {
          return false;
        }
      }),
    );
  }

  private async requestTurn(
    conversationId: string,
    messageId: string,
    userText: string,
    model: string,
    providerMessages: ProviderMessage[],
    depth: number,
    turn: TurnImages,
  ): Promise<void> {
    if (depth >= MAX_DEPTH) throw new Error(runtimeTexts.tooDeep);
    const requestId = chatId('chat-request', this.now());
    const messages = this.messagesOf(conversationId);
    const imageCount = turn.visionImages.length;
    const intentText = turn.toolIntentText;
    const queries = new Set<string>();
    let files = 0;
    let batchCalls = 0;
    if (depth > 0) {
      // Only this turn's calls count: replayed history before the user's message does not.
      const turnStart = providerMessages.map((m) => m.role).lastIndexOf('user');
      for (const m of providerMessages.slice(turnStart + 1)) {
        if (m.role !== 'assistant') continue;
        for (const c of m.tool_calls ?? []) {
          if (c.function.name === 'web_search') {
            const q = queryOf(c.function.arguments);
            if (q) queries.add(q);
          } else if (c.function.name === 'create_file') files++;
          else if (c.function.name === 'batch_image_operation') batchCalls++;
        }
      }
    }
    const searchWanted = this.state.get().webSearchEnabled || intents.web.test(userText);
    const searchAllowed = searchWanted && queries.size < MAX_SEARCH_QUERIES;
    let tools: ChatToolDefinition[] = [];
    if (files === 0) {
      tools = selectChatTools({
        text: intentText,
        hasGeneratedMedia: this.hasGeneratedMedia(messages),
        searchAllowed,
        searchesUsedUp: queries.size >= MAX_SEARCH_QUERIES,
        imageCount,
      });
      if (batchCalls > 0) tools = tools.filter((t) => t.function.name !== 'batch_image_operation');
    }
    const batchIntent = hasBatchIntent(intentText, imageCount);
    const extra: ProviderMessage[] = [];
    if (batchIntent) extra.push({ role: 'system', content: batchCalls === 0 ? runtimeTexts.batchIntro(imageCount) : runtimeTexts.batchDone });
    if (searchWanted) {
      extra.push({
        role: 'system',
        content: [
          runtimeTexts.searchDate(localDate(new Date(this.now()))),
          runtimeTexts.searchCount[Math.min(2, queries.size)],
          runtimeTexts.searchSources,
        ].join('\n'),
      });
    }
    if (files > 0) extra.push({ role: 'system', content: runtimeTexts.fileCreated });
    const searched = queries.size > 0;
    const body = searched ? foldSearchResults(providerMessages) : providerMessages;
    const request: ChatRequestState = { requestId, conversationId, messageId, streamed: false };
    this.requests.set(conversationId, request);
    this.refreshBusy();
    let answer: AgentChatResult;
    try {
      answer = await this.sendChatRequest({ requestId, messages: [...extra, ...body], tools, model });
    } catch (error) {
      // Stopped meanwhile: whatever the provider said, the message ended as the user asked.
      if (this.requests.get(conversationId) !== request) throw new CancelledRequest();
      if (!searched || request.streamed) throw error;
      const retry: ChatRequestState = { requestId: chatId('chat-search-synthesis', this.now()), conversationId, messageId, streamed: false };
      this.requests.set(conversationId, retry);
      answer = await this.sendChatRequest({
        requestId: retry.requestId,
        messages: [...extra, ...foldSearchResults(providerMessages, 4_000), { role: 'system', content: runtimeTexts.synthesis }],
        tools: [],
        model,
      });
    }
    const live = this.requests.get(conversationId);
    if (!live || live.messageId !== messageId) throw new CancelledRequest();
    this.requests.delete(conversationId);
    this.refreshBusy();
    this.flush(messageId);
    const usage = usageOf(answer.usage);
    if (usage) this.state.set({ usage });
    if (!live.streamed && answer.content) {
      const m = this.cache.get(messageId);
      if (m) this.update(messageId, { content: m.content + answer.content });
    }
    const kept: typeof answer.toolCalls = [];
    let fileKept = files > 0;
    let batchKept = batchCalls > 0;
    let searchKept = false;
    for (const call of answer.toolCalls ?? []) {
      if (call.name === 'create_file') {
        if (fileKept) continue;
        fileKept = true;
      } else if (call.name === 'batch_image_operation') {
        if (batchKept) continue;
        batchKept = true;
      } else if (call.name === 'web_search') {
        const q = queryOf(call.arguments);
        if (searchKept || !q || queries.has(q) || queries.size >= MAX_SEARCH_QUERIES) continue;
        searchKept = true;
      }
      kept.push(call);
    }
    const now = this.now();
    if (depth === 0 && kept.length === 0 && !batchIntent && intents.image.test(intentText)) {
      const args: Record<string, unknown> = { prompt: intentText };
      this.withImageSettings(args);
      const call: ChatToolCallRecord = {
        id: chatId('chat-tool', now),
        messageId,
        toolName: 'generate_image',
        argumentsJson: JSON.stringify(args),
        resultJson: null,
        status: 'pending',
        createdAt: now,
        completedAt: null,
      };
      await this.saveCall(call);
      this.update(messageId, { content: '', toolCalls: [...(this.cache.get(messageId)?.toolCalls ?? []), call] }, true);
      const assistantTurn: ProviderMessage = {
        role: 'assistant',
        content: null,
        tool_calls: [{ id: call.id, type: 'function', function: { name: call.toolName, arguments: call.argumentsJson } }],
      };
      await this.runToolBatch(this.batchOf(conversationId, messageId, userText, model, [...providerMessages, assistantTurn], [call], depth, turn));
      return;
    }
    if (kept.length === 0) {
      const content = (this.cache.get(messageId)?.content ?? '').trim();
      this.update(messageId, { content: content || runtimeTexts.done, status: 'completed' }, true);
      this.setBusy(conversationId, false);
      void this.refreshSummary(conversationId);
      return;
    }
    const calls: ChatToolCallRecord[] = kept.map((c) => ({
      id: c.id || chatId('chat-tool', now),
      messageId,
      toolName: c.name,
      argumentsJson: c.arguments || '{}',
      resultJson: null,
      status: 'pending',
      createdAt: now,
      completedAt: null,
    }));
    const plan = calls.find((c) => c.toolName === 'batch_image_operation');
    const toolCalls: ProviderToolCall[] = (plan ? [plan] : calls).map((c) => ({
      id: c.id,
      type: 'function',
      function: { name: c.toolName, arguments: c.argumentsJson },
    }));
    if (plan) {
      await this.parkPlan(conversationId, messageId, userText, model, providerMessages, plan, answer.content, depth, turn, toolCalls);
      return;
    }
    await Promise.all(calls.map((c) => this.saveCall(c)));
    const message = this.cache.get(messageId);
    this.update(messageId, { toolCalls: [...(message?.toolCalls ?? []), ...calls] }, true);
    const assistantTurn: ProviderMessage = { role: 'assistant', content: answer.content || null, tool_calls: toolCalls };
    await this.runToolBatch(this.batchOf(conversationId, messageId, userText, model, [...providerMessages, assistantTurn], calls, depth, turn));
  }

  private batchOf(
    conversationId: string,
    assistantMessageId: string,
    userText: string,
    requestModel: string,
    providerMessages: ProviderMessage[],
    calls: ChatToolCallRecord[],
    depth: number,
    turn: TurnImages,
  ): ChatToolBatch {
    return { conversationId, assistantMessageId, userText, requestModel, providerMessages, calls, index: 0, toolMessages: [], depth, turn };
  }

  private withImageSettings(args: Record<string, unknown>): void {
    const o = this.options;
    const settings: Array<[string, string | undefined]> = [
      ['model', o.imageModel],
      ['aspectRatio', o.imageAspectRatio],
      ['resolution', o.imageResolution],
    ];
    for (const [key, value] of settings) {
      const given = typeof args[key] === 'string' ? (args[key] as string).trim() : '';
      if (!given && value?.trim()) args[key] = value.trim();
    }
  }

  /** The plan waits for the user's words; the composer stays free. */
  private async parkPlan(
    conversationId: string,
    messageId: string,
    userText: string,
    model: string,
    providerMessages: ProviderMessage[],
    plan: ChatToolCallRecord,
    answerText: string,
    depth: number,
    turn: TurnImages,
    toolCalls: ProviderToolCall[],
  ): Promise<void> {
    let args: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(plan.argumentsJson || '{}');
      if (isRecord(parsed)) args = parsed;
    } catch {
      console.warn('批量图片方案参数无效，使用可见兜底方案:', plan.argumentsJson);
    }
    const clean = cleanPlanText;
    const shown = shownPlan(args, answerText, turn.visionImages.length, turn.toolIntentText);
    const instruction = compiledInstruction(args, turn.toolIntentText);
    const stored: ChatToolCallRecord = {
      ...plan,
      argumentsJson: JSON.stringify({ ...args, analysisSummary: shown, instruction, mode: 'one_per_image', outputCountPerImage: args.outputCountPerImage ?? 1 }),
      status: 'awaiting-approval',
    };
    await this.saveCall(stored);
    const text = [clean(answerText), shown, runtimeTexts.planHint].filter((p) => p !== '').join('\n\n');
    const message = this.cache.get(messageId);
    this.update(messageId, { content: text, status: 'completed', toolCalls: [...(message?.toolCalls ?? []), stored] }, true);
    const batch = this.batchOf(conversationId, messageId, userText, model, [...providerMessages, { role: 'assistant', content: clean(answerText) || shown, tool_calls: toolCalls }], [stored], depth, turn);
    this.parked.set(conversationId, batch);
    this.setBusy(conversationId, false);
  }

  /**
   * A reply to a waiting plan: the decision model (or the local rules) reads it. A confirmation
   * runs the plan as a new call on a new assistant message (true); otherwise the plan is declined
   * and the words go on as an ordinary message (false).
   */
  private async answerParkedPlan(conversationId: string, reply: string, withAttachments: boolean, onSent?: () => void): Promise<boolean> {
    const batch = this.parked.get(conversationId);
    const plan = batch?.calls.find((c) => c.toolName === 'batch_image_operation' && c.status === 'awaiting-approval');
    if (!batch || !plan) return false;
    this.setBusy(conversationId, true);
    let args: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(plan.argumentsJson || '{}');
      if (isRecord(parsed)) args = parsed;
    } catch {
      args = {};
    }
    const shown = typeof args.analysisSummary === 'string' ? args.analysisSummary : '';
    const decided = await decideBatchPlanReply(this.deps.invoke, {
      model: batch.requestModel,
      analysisSummary: shown,
      userReply: reply || runtimeTexts.newAttachmentsReply,
      hasNewAttachments: withAttachments,
    });
    this.parked.delete(conversationId);
    // New attachments make any approval a revision: the plan was made without them.
    const decision = decided === 'confirm' && withAttachments ? 'revise' : decided;
    const confirmed = decision === 'confirm';
    if (!confirmed) {
      const closed: ChatToolCallRecord = {
        ...plan,
        status: 'declined',
        resultJson: JSON.stringify({ declined: true, revisionRequested: decision === 'revise', cancelledByUser: decision === 'cancel' }),
        completedAt: this.now(),
      };
      void this.saveCall(closed, true);
      this.setCall(batch.assistantMessageId, closed);
      this.setBusy(conversationId, false);
      return false;
    }
    const now = this.now();
    const user: ChatMessageRecord = { id: chatId('chat-user', now), conversationId, role: 'user', content: reply, status: 'completed', createdAt: now, attachments: [], toolCalls: [] };
    const assistantId = chatId('chat-assistant', now);
    const copy: ChatToolCallRecord = { ...plan, id: chatId('chat-tool', now), messageId: assistantId, status: 'pending', resultJson: null, completedAt: null, createdAt: now + 1 };
    const assistant: ChatMessageRecord = { id: assistantId, conversationId, role: 'assistant', content: '', status: 'streaming', createdAt: now + 2, attachments: [], toolCalls: [copy] };
    const approved: ChatToolCallRecord = { ...plan, status: 'declined', resultJson: JSON.stringify({ declined: true, planApproved: true }), completedAt: now };
    this.setCall(batch.assistantMessageId, approved);
    this.put(user);
    this.put(assistant);
    try {
      await Promise.all([this.saveCall(approved), this.store.upsertMessage(user), this.store.upsertMessage(assistant)]);
      await this.saveCall(copy);
      try {
        onSent?.();
      } catch (error) {
        console.warn('Chat onSent failed:', error);
      }
      const images = historyImages(this.messagesOf(conversationId), reply);
      const parkedMessages = batch.providerMessages.slice(0, -1);
      const providerMessages: ProviderMessage[] = [
        ...parkedMessages,
        ...(shown ? [{ role: 'assistant' as const, content: shown }] : []),
        { role: 'user', content: reply },
        { role: 'assistant', content: null, tool_calls: [{ id: copy.id, type: 'function', function: { name: copy.toolName, arguments: copy.argumentsJson } }] },
      ];
      const run = this.batchOf(conversationId, assistantId, reply, batch.requestModel, providerMessages, [copy], batch.depth, {
        visionImages: images.attachments,
        toolIntentText: images.toolIntentText,
      });
      await this.runToolBatch(run, copy.id);
    } catch (error) {
      this.requests.delete(conversationId);
      this.failMessage(conversationId, assistantId, error, runtimeTexts.approvedBatchFailed);
    }
    return true;
  }

  /** Media of finished image calls go to the canvas, each once; a failure never fails the call. */
  private handOffMedia(call: ChatToolCallRecord, result: unknown): void {
    const send = this.options.onGeneratedMediaReady;
    if (!send || (call.toolName !== 'generate_image' && call.toolName !== 'edit_image')) return;
    for (const media of readGeneratedMedia(result)) {
      if (media.type !== 'image') continue;
      const key = `${call.id}\u0000${media.id}`;
      if (this.handedOff.has(key)) continue;
      this.handedOff.add(key);
      Promise.resolve()
        .then(() => send(media))
        .catch((error: unknown) => console.warn('Chat 生成结果自动加入画布失败:', error));
    }
  }

  /** The batch call's context: its stop, its reports stored in order and handed to the canvas. */
  private batchRun(conversationId: string, messageId: string, call: ChatToolCallRecord, args: Record<string, unknown>, turn: TurnImages) {
    const images = batchImages(args, turn.visionImages);
    const outputs = outputsPerImage(args);
    const instruction = typeof args.instruction === 'string' ? args.instruction.trim() : '';
    const abort = new AbortController();
    this.batches.set(conversationId, { callId: call.id, messageId, abort });
    this.refreshBusy();
    const o = this.options;
    Promise.resolve()
      .then(() =>
        o.onBatchStarted?.({
          batchId: call.id,
          name: batchName(instruction, turn.toolIntentText),
          instruction,
          attachmentIds: images.map((a) => a.id),
          total: images.length * outputs,
          outputCountPerImage: outputs,
          aspectRatio: typeof args.aspectRatio === 'string' ? args.aspectRatio.trim() : '',
        }),
      )
      .catch((error: unknown) => console.warn('Chat 批量画布占位编组创建失败:', error));
    let chain: Promise<void> = Promise.resolve();
    const handed = new Set<string>();
    let last: BatchReport | null = null;
    const onProgress = (raw: unknown) => {
      const report = raw as BatchReport;
      last = report;
      chain = chain.then(async () => {
        const stored: ChatToolCallRecord = { ...(this.cache.get(messageId)?.toolCalls.find((c) => c.id === call.id) ?? call), resultJson: JSON.stringify(compactChatToolResult('batch_image_operation', report)) };
        this.setCall(messageId, stored, false);
        await this.saveCall(stored, true);
        const ready = this.options.onBatchMediaReady;
        for (const result of report.results) {
          const sourceIndex = images.findIndex((a) => a.id === result.attachmentId);
          (result.media ?? []).forEach((m, outputIndex) => {
            const key = `${result.attachmentId}\u0000${m.id}`;
            if (!ready || sourceIndex < 0 || handed.has(key)) return;
            handed.add(key);
            const media = readGeneratedMedia({ media: [m] })[0];
            if (!media) return;
            return Promise.resolve()
              .then(() => ready({ batchId: call.id, media, attachmentId: result.attachmentId, sourceIndex, outputIndex, slotIndex: sourceIndex * outputs + outputIndex, total: images.length * outputs }))
              .catch((error: unknown) => console.warn('Chat 批量生成结果加入画布失败:', error));
          });
        }
      });
    };
    const finish = async (status: string) => {
      await chain;
      if (this.batches.get(conversationId)?.callId === call.id) this.batches.delete(conversationId);
      this.refreshBusy();
      const report: BatchReport | null = last;
      const results = report?.results ?? [];
      try {
        await this.options.onBatchCompleted?.({
          batchId: call.id,
          total: images.length * outputs,
          completedSlots: results.reduce((n, r) => n + (r.media?.length ?? 0), 0),
          failedSourceIndexes: results
            .filter((r) => r.status === 'error' || r.status === 'cancelled')
            .map((r) => images.findIndex((a) => a.id === r.attachmentId))
            .filter((i) => i >= 0),
          cancelled: status === 'cancelled' || report?.cancelled === true,
        });
      } catch (error) {
        console.warn('Chat 批量画布编组收尾失败:', error);
      }
    };
    return { signal: abort.signal, onProgress, finish };
  }

  /** A batch call ends its message: stopped, or with the summary of its report. */
  private finishBatchMessage(conversationId: string, messageId: string, call: ChatToolCallRecord): void {
    this.parked.delete(conversationId);
    this.flush(messageId);
    const content = (this.cache.get(messageId)?.content ?? '').trim();
    let report: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(call.resultJson ?? '{}');
      if (isRecord(parsed)) report = parsed;
    } catch {
      report = {};
    }
    if (call.status === 'cancelled') {
      this.update(messageId, { content: content || runtimeTexts.batchStopped, status: 'cancelled' }, true);
    } else {
      const summary = batchSummary(call.status, report);
      this.update(messageId, { content: [content, summary.text].filter((p) => p !== '').join('\n\n'), status: summary.status }, true);
    }
    this.setBusy(conversationId, false);
    void this.refreshSummary(conversationId);
  }

  private async runToolBatch(batch: ChatToolBatch, approvedId?: string): Promise<void> {
    const { conversationId, assistantMessageId: messageId } = batch;
    for (; batch.index < batch.calls.length; batch.index++) {
      let call = batch.calls[batch.index];
      let batchRunning: ReturnType<ChatRuntime['batchRun']> | null = null;
      let args: Record<string, unknown>;
      try {
        const parsed: unknown = JSON.parse(call.argumentsJson || '{}');
        if (!isRecord(parsed)) throw new Error(runtimeTexts.invalidArgs);
        args = parsed;
        const recentMessages = this.messagesOf(conversationId);
        const o = this.options;
        args = completeChatToolArgs(call.toolName, args, { currentUserAttachments: batch.turn.visionImages, recentMessages }, {
          model: o.imageModel,
          aspectRatio: o.imageAspectRatio,
          resolution: o.imageResolution,
        });
        call = { ...call, argumentsJson: JSON.stringify(args) };
        const isBatch = call.toolName === 'batch_image_operation';
        if (isBatch) batchRunning = this.batchRun(conversationId, messageId, call, args, batch.turn);
        const gate = await executeChatTool({
          name: call.toolName,
          args,
          context: {
            userText: batch.userText,
            conversationId,
            messageId,
            recentMessages,
            currentUserAttachments: batch.turn.visionImages,
            signal: batchRunning?.signal,
            onProgress: batchRunning?.onProgress,
          },
          executor: this.options.executeTool ?? unavailableTool,
          approvalMode: this.options.approvalMode ?? 'ask',
          approved: call.id === approvedId,
          onExecuting: () => {
            call = { ...call, status: 'running' };
            batch.calls[batch.index] = call;
            void this.saveCall(call, true);
            this.setCall(messageId, call);
          },
        });
        if (gate.requiresApproval) {
          call = { ...call, status: 'awaiting-approval' };
          batch.calls[batch.index] = call;
          await this.saveCall(call);
          this.setCall(messageId, call);
          this.parked.set(conversationId, batch);
          this.setBusy(conversationId, false);
          return;
        }
        const compacted = compactChatToolResult(call.toolName, gate.result);
        const cancelled = isRecord(compacted) && compacted.cancelled === true;
        if (batchRunning) await batchRunning.finish(cancelled ? 'cancelled' : 'completed');
        call = { ...call, status: cancelled ? 'cancelled' : 'completed', resultJson: JSON.stringify(compacted ?? null), completedAt: this.now() };
        await this.saveCall(call);
        batch.toolMessages.push({ role: 'tool', tool_call_id: call.id, content: chatToolMessageContent(call.toolName, compacted) });
        this.handOffMedia(call, compacted);
      } catch (error) {
        if (batchRunning) await batchRunning.finish('error');
        call = { ...call, status: 'error', resultJson: JSON.stringify({ error: errorText(error) }), completedAt: this.now() };
        await this.saveCall(call, true);
        batch.toolMessages.push({ role: 'tool', tool_call_id: call.id, content: call.resultJson });
      }
      batch.calls[batch.index] = call;
      this.setCall(messageId, call);
      if (batchRunning) {
        this.finishBatchMessage(conversationId, messageId, call);
        return;
      }
    }
    this.parked.delete(conversationId);
    if (batch.calls.some((c) => c.status === 'cancelled')) {
      const content = (this.cache.get(messageId)?.content ?? '').trim();
      this.update(messageId, { content: content || runtimeTexts.batchStopped, status: 'cancelled' }, true);
      this.setBusy(conversationId, false);
      return;
    }
    await this.requestTurn(conversationId, messageId, batch.userText, batch.requestModel, [...batch.providerMessages, ...batch.toolMessages], batch.depth + 1, batch.turn);
  }

  async resolveToolApproval(callId: string, approved: boolean): Promise<void> {
    const entry = [...this.parked.entries()].find(([, b]) => b.calls.some((c) => c.id === callId && c.status === 'awaiting-approval'));
    if (!entry) return;
    const [conversationId, batch] = entry;
    this.parked.delete(conversationId);
    this.setBusy(conversationId, true);
    const messageId = batch.assistantMessageId;
    try {
      const call = batch.calls[batch.index];
      if (!approved) {
        const declined: ChatToolCallRecord = {
          ...call,
          status: 'declined',
          resultJson: JSON.stringify(call.toolName === 'batch_image_operation' ? { declined: true, revisionRequested: true } : { declined: true }),
          completedAt: this.now(),
        };
        await this.saveCall(declined);
        batch.calls[batch.index] = declined;
        this.setCall(messageId, declined);
        if (call.toolName === 'batch_image_operation') {
          this.update(messageId, { status: 'completed' }, true);
          this.setBusy(conversationId, false);
          return;
        }
        batch.toolMessages.push({ role: 'tool', tool_call_id: call.id, content: declined.resultJson });
        batch.index++;
        await this.runToolBatch(batch);
        return;
      }
      const again: ChatToolCallRecord = { ...call, status: 'pending', resultJson: null, completedAt: null };
      batch.calls[batch.index] = again;
      this.setCall(messageId, again);
      await this.runToolBatch(batch, callId);
    } catch (error) {
      this.requests.delete(conversationId);
      this.failMessage(conversationId, messageId, error, runtimeTexts.approvedFailed);
    }
  }

  // ---- stop, retry, summary ------------------------------------------------------------------

  stop(): void {
    const id = this.state.get().activeConversationId;
    if (!id) return;
    const batch = this.batches.get(id);
    if (batch) {
      batch.abort.abort();
      this.batches.delete(id);
      this.refreshBusy();
      return;
    }
    const request = this.requests.get(id);
    if (!request) return;
    this.deps.invoke('agent_cancel_openai', { requestId: request.requestId }).catch(() => undefined);
    this.flush(request.messageId);
    const content = (this.cache.get(request.messageId)?.content ?? '').trim();
    this.update(request.messageId, { content: content || runtimeTexts.stopped, status: 'cancelled' }, true);
    this.requests.delete(id);
    this.refreshBusy();
  }

  async retryLast(): Promise<boolean> {
    const last = [...this.state.get().messages].reverse().find((m) => m.role === 'user');
    if (!last) return false;
    const copies = last.attachments.map((a) => ({ ...a, id: 'chat-attachment', messageId: '' }));
    return this.sendMessage(last.content, copies);
  }

  async refreshSummary(conversationId: string): Promise<void> {
    try {
      const shown = this.state.get().summary;
      const messages = this.messagesOf(conversationId);
      if (messages.filter((m) => m.status === 'completed').length <= 28) return;
      const current = shown?.conversationId === conversationId ? shown : await this.store.getSummary(conversationId);
      const plan = planSummary(messages, current ?? null);
      if (!plan) return;
      const model = this.conversation(conversationId)?.model.trim() || this.defaultModel() || 'default';
      const answer = await this.sendChatRequest({ requestId: chatId('chat-summary', this.now()), messages: plan.request, tools: [], model, stream: false });
      const text = answer.content.trim();
      if (!text) return;
      const summary: ChatSummaryRecord = { conversationId, summary: text, throughMessageId: plan.boundaryId, updatedAt: this.now() };
      await this.store.upsertSummary(summary);
      if (this.state.get().activeConversationId === conversationId) this.state.set({ summary });
    } catch (error) {
      console.warn('Chat 摘要生成失败，保留完整最近消息:', error);
    }
  }

  async sendMediaToCanvas(media: ChatGeneratedMedia): Promise<void> {
    try {
      await this.options.onSendMediaToCanvas?.(media);
    } catch (error) {
      console.warn('Chat 发送到画布失败:', error);
    }
  }

  /** Whether a conversation has work in progress (a request, a batch or a parked call set). */
  isBusy(conversationId: string): boolean {
    return this.busySet.has(conversationId) || this.parked.has(conversationId);
  }
}

/** Tool execution is not built yet: every call answers so, and the model hears it. */
export const unavailableTool: ChatToolExecutor = async (name) => {
  throw new Error(gateTexts.unavailable(toolLabels[name] ?? name));
};
