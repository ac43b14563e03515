// What the model sees of a conversation: the system prompt, the rolling summary, as much recent
// history as the token budget holds (earlier tool results replayed), and the new message with
// its images. Tokens are estimated from characters; no tokenizer runs.
import type { ChatAttachmentRecord, ChatMessageRecord, ChatSummaryRecord, ContentPart, ProviderMessage, ProviderToolCall } from './chatTypes';
import { isRecord } from './chatTypes';

export const CHARS_PER_TOKEN = 3.2;
export const HISTORY_BUDGET = 16_000;
export const SUMMARY_BUDGET = 2_500;
export const ATTACHMENT_COST = 180;
export const MESSAGE_OVERHEAD = 12;
export const REPLAYED_CALLS = 4;
export const REPLAYED_RESULT_BUDGET = 1_200;
export const IMAGES_PER_MESSAGE = 6;
export const SUMMARY_KEEP = 28;
export const SUMMARY_TOKENS = 18_000;
export const SUMMARY_MESSAGES = 36;
export const FOLDED_SEARCH_CHARS = 9_000;

export const CHAT_SYSTEM_PROMPT = [
  '你是Quillory内置的通用 AI 助手。',
  '你的首要职责是像普通通用 AI 助手一样自然地和用户交流。你可以回答问题、写作、分析、推理、讨论创意，并理解用户提供的图片。',
  '你还可以使用Quillory提供的软件工具。只有当用户明确要求操作素材库、画布、生成图片或视频、运行 Workflow，或者请求确实无法仅靠文字完成时，才调用工具。',
  '当用户明确要求生成图片、照片、海报、插画、封面或壁纸时，必须调用 generate_image；不要只返回提示词，也不要声称当前没有图片生成工具。',
  '当前消息有多张图片且用户要求“分别、每张、逐张、全部各自”执行同一个任务时，只调用一次 batch_image_operation，禁止拆成多个 generate_image 或 edit_image。每张图必须独立并发处理。',
  '调用 batch_image_operation 前，先结合图片内容理解用户需求，并把可展示的分析结论写入 analysisSummary：简洁说明处理对象、保留项、修改项、统一方向和输出规格。只给结论与必要假设，不输出隐藏思维链。界面会先展示该分析结果，再显示并发进度。',
  '用户要求“融合、综合参考、根据这些参考生成一个结果”时，使用普通 generate_image，让多张图片共同作为一次生成的参考；不要误用 batch_image_operation。',
  '图片附件标签会提供稳定 attachmentId。工具只使用 attachmentId，绝不能猜测或输出用户的本地文件路径。',
  '同一对话中，用户说“开始做、继续、按刚才方案”等明确承接前文时，程序会把最近一组历史图片标记为“历史图片附件”重新提供。它们可以直接用于生成或编辑，不要要求用户再次上传。',
  '如果通过普通文字即可回答，就直接回答。不得为了显得主动而读取画布、素材库或执行软件操作。不要把每个请求都解释成操作命令。',
  '生成图片后结果会显示在聊天中并自动加入画布；不要重复调用 add_to_canvas，除非用户要求定位或再次添加已有媒体。',
  '用户开启联网搜索，或明确要求查询最新、实时、网页信息时，调用 web_search。使用搜索结果回答时，要用 Markdown 链接 [来源标题](URL) 标注来源，不要编造链接。',
  '当用户明确要求生成可下载文件、Word、Excel、PDF、CSV、JSON、Markdown 或 TXT 时，必须调用 create_file 创建真实文件，不要只把内容贴在聊天里，也不要伪造下载链接。DOCX/PDF 的正文使用 Markdown；XLSX 使用 sheets 结构化数据。',
  '工具结果属于当前本地对话上下文。不要向用户展示内部参数、计划 JSON 或追踪信息。',
].join('\n');

export const contextTexts = {
  summaryHead: '此前对话摘要：',
  imageLabel: '图片附件',
  historyImageLabel: '历史图片附件',
  imageNotLoaded: '该图片暂时未成功加载。',
  searchFoldHead: '以下是本轮已经取得的联网检索资料。请把它当作外部资料继续完成回答；不要把工具参数或原始 JSON 展示给用户。',
  summarySystem: '请把对话压缩为可靠的延续摘要。保留用户偏好、已确认事实、未完成事项、生成媒体及其本地引用关系。不要添加新事实。只返回摘要正文。',
  oldSummary: '已有摘要：',
} as const;

/** max(1, ceil(characters / 3.2)) */
export function estimateChatTokens(text: string | null | undefined): number {
  return Math.max(1, Math.ceil((text ?? '').length / CHARS_PER_TOKEN));
}

/** The text whole when it fits, else only its last floor(T x 3.2) characters. */
export function cutToTokens(text: string, tokens: number): string {
  if (estimateChatTokens(text) <= tokens) return text;
  return text.slice(text.length - Math.floor(tokens * CHARS_PER_TOKEN));
}

const MEDIA_TOOLS = new Set(['generate_image', 'edit_image', 'generate_video']);

function replayArguments(name: string, argumentsJson: string): string {
  let args: unknown;
  try {
    args = JSON.parse(argumentsJson || '{}');
  } catch {
    return '{}';
  }
  if (!isRecord(args)) return '{}';
  if (MEDIA_TOOLS.has(name) && Array.isArray(args.referenceImages)) {
    const kept = args.referenceImages.filter((r): r is string => typeof r === 'string' && r.startsWith('https://'));
    const next: Record<string, unknown> = { ...args };
    if (kept.length > 0) next.referenceImages = kept;
    else delete next.referenceImages;
    return JSON.stringify(next);
  }
  return JSON.stringify(args);
}

/** The model's form of a stored result: local media paths never reach it. */
const LOCAL_KEYS = new Set(['path', 'thumbnail', 'thumbnailPath', 'localPath', 'filePath', 'cachePath']);

/** A copy without local file locations: the keys that name files, and addresses that are not web ones. */
export function withoutLocalPaths(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(withoutLocalPaths);
  if (!isRecord(value)) return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) {
    if (LOCAL_KEYS.has(k)) continue;
    if ((k === 'url' || k === 'sourceUrl') && typeof v === 'string' && !/^https?:\/\//i.test(v.trim())) continue;
    out[k] = withoutLocalPaths(v);
  }
  return out;
}

/** The tool result as the model reads it: no local paths, and batch media only as https. */
export function chatToolMessageContent(toolName: string, result: unknown): string {
  try {
    if (toolName === 'batch_image_operation' && isRecord(result) && Array.isArray(result.results)) {
      const results = result.results.map((r: unknown) => {
        if (!isRecord(r) || !Array.isArray(r.media)) return r;
        const media = r.media.filter(isRecord).map((m) => {
          const out: Record<string, unknown> = { id: m.id, type: m.type, assetId: m.assetId, name: m.name };
          if (typeof m.url === 'string' && m.url.startsWith('https://')) out.url = m.url;
          return out;
        });
        return { ...r, media };
      });
      return JSON.stringify(withoutLocalPaths({ ...result, results }));
    }
    const text = JSON.stringify(withoutLocalPaths(result));
    return text === undefined ? JSON.stringify({ error: String(result) }) : text;
  } catch (error) {
    return JSON.stringify({ error: String(error) });
  }
}

function replayableCalls(message: ChatMessageRecord) {
  return message.toolCalls.filter((c) => (c.status === 'completed' || c.status === 'error') && !!c.resultJson && c.resultJson.trim() !== '');
}

function messageCost(message: ChatMessageRecord): number {
  let cost = estimateChatTokens(message.content) + ATTACHMENT_COST * message.attachments.length + MESSAGE_OVERHEAD;
  for (const call of message.toolCalls) if (call.resultJson) cost += estimateChatTokens(call.resultJson);
  return cost;
}

/** Newest first while the total stays within the budget; the newest is always taken. */
export function packHistory(candidates: readonly ChatMessageRecord[], budget = HISTORY_BUDGET): ChatMessageRecord[] {
  const taken: ChatMessageRecord[] = [];
  let total = 0;
  for (let i = candidates.length - 1; i >= 0; i--) {
    const cost = messageCost(candidates[i]);
    if (taken.length > 0 && total + cost > budget) break;
    total += cost;
    taken.push(candidates[i]);
  }
  return taken.reverse();
}

export type AttachmentResolver = (attachment: ChatAttachmentRecord) => Promise<string | null | undefined>;

export interface BuildContextInput {
  messages: readonly ChatMessageRecord[];
  userMessage: ChatMessageRecord;
  /** The assistant message this request fills (left out of the history). */
  assistantMessageId?: string;
  summary: ChatSummaryRecord | null;
  visionImages?: readonly ChatAttachmentRecord[];
  reusedFromHistory?: boolean;
  resolve?: AttachmentResolver;
}

const REFERENCE_KEY = /^reference-images\/[A-Za-z0-9][A-Za-z0-9._-]*$/;

export function isVisionUrl(url: string): boolean {
  return url.startsWith('https://') || /^data:image\//i.test(url) || REFERENCE_KEY.test(url);
}

export async function buildChatContext(input: BuildContextInput): Promise<ProviderMessage[]> {
  const { messages, userMessage, summary } = input;
  const through = summary?.throughMessageId ? messages.findIndex((m) => m.id === summary.throughMessageId) : -1;
  const after = through >= 0 ? messages.slice(through + 1) : messages;
  const candidates = after.filter(
    (m) =>
      (m.role === 'user' || m.role === 'assistant') &&
      m.status !== 'error' &&
      m.id !== userMessage.id &&
      m.id !== input.assistantMessageId,
  );
  const packed = packHistory(candidates);
  const out: ProviderMessage[] = [{ role: 'system', content: CHAT_SYSTEM_PROMPT }];
  if (summary && summary.summary.trim()) {
    out.push({ role: 'system', content: `${contextTexts.summaryHead}\n${cutToTokens(summary.summary, SUMMARY_BUDGET)}` });
  }
  for (const message of packed) {
    const calls = message.role === 'assistant' ? replayableCalls(message).slice(-REPLAYED_CALLS) : [];
    if (calls.length === 0) {
      out.push({ role: message.role, content: message.content });
      continue;
    }
    const toolCalls: ProviderToolCall[] = calls.map((c) => ({
      id: c.id,
      type: 'function',
      function: { name: c.toolName, arguments: replayArguments(c.toolName, c.argumentsJson) },
    }));
    out.push({ role: 'assistant', content: null, tool_calls: toolCalls });
    for (const call of calls) {
      let result: unknown;
      try {
        result = JSON.parse(call.resultJson ?? 'null');
      } catch {
        result = call.resultJson;
      }
      out.push({ role: 'tool', tool_call_id: call.id, content: cutToTokens(chatToolMessageContent(call.toolName, result), REPLAYED_RESULT_BUDGET) });
    }
    if (message.content.trim()) out.push({ role: 'assistant', content: message.content });
  }
  out.push({ role: 'user', content: await userContent(input) });
  return out;
}

async function userContent(input: BuildContextInput): Promise<string | ContentPart[]> {
  const { userMessage, resolve } = input;
  const images = (input.visionImages && input.visionImages.length > 0 ? input.visionImages : userMessage.attachments).slice(0, IMAGES_PER_MESSAGE);
  if (!resolve || images.length === 0) return userMessage.content;
  const urls = await Promise.all(images.map((a) => resolve(a).then((u) => u ?? null, () => null)));
  const parts: ContentPart[] = [{ type: 'text', text: userMessage.content }];
  images.forEach((attachment, index) => {
    const label = `${input.reusedFromHistory ? contextTexts.historyImageLabel : contextTexts.imageLabel} ${index + 1}\nattachmentId: ${attachment.id}`;
    const url = urls[index]?.trim() ?? '';
    if (url && isVisionUrl(url)) {
      parts.push({ type: 'text', text: label });
      parts.push({ type: 'image_url', image_url: { url, detail: 'low' } });
    } else {
      parts.push({ type: 'text', text: `${label}\n${contextTexts.imageNotLoaded}` });
    }
  });
  return parts.length === 1 ? userMessage.content : parts;
}

/** Every web_search result folded into one system message after the leading system messages. */
export function foldSearchResults(messages: readonly ProviderMessage[], limit = FOLDED_SEARCH_CHARS): ProviderMessage[] {
  const ids = new Set<string>();
  for (const m of messages) if (m.role === 'assistant') for (const c of m.tool_calls ?? []) if (c.function.name === 'web_search') ids.add(c.id);
  if (ids.size === 0) return [...messages];
  const collected: string[] = [];
  const reduced: ProviderMessage[] = [];
  for (const m of messages) {
    if (m.role === 'tool' && m.tool_call_id && ids.has(m.tool_call_id)) {
      const text = typeof m.content === 'string' ? m.content.trim() : '';
      if (text) collected.push(text);
      continue;
    }
    if (m.role === 'assistant' && m.tool_calls?.some((c) => ids.has(c.id))) {
      const rest = m.tool_calls.filter((c) => !ids.has(c.id));
      if (rest.length > 0) reduced.push({ ...m, tool_calls: rest });
      else if (typeof m.content === 'string' ? m.content.trim() : m.content) reduced.push({ role: m.role, content: m.content });
      continue;
    }
    reduced.push(m);
  }
  if (collected.length === 0) return reduced;
  let lead = 0;
  while (lead < reduced.length && reduced[lead].role === 'system') lead++;
  const folded: ProviderMessage = { role: 'system', content: `${contextTexts.searchFoldHead}\n\n${collected.join('\n\n').slice(0, limit)}` };
  return [...reduced.slice(0, lead), folded, ...reduced.slice(lead)];
}

export interface SummaryPlan {
  boundaryId: string;
  request: ProviderMessage[];
}

/**
 * Whether older messages should be folded into a new summary, and the request that asks for it;
 * null when the summary is current or too little has piled up.
 */
export function planSummary(messages: readonly ChatMessageRecord[], current: ChatSummaryRecord | null): SummaryPlan | null {
  const completed = messages.filter((m) => m.status === 'completed');
  if (completed.length <= SUMMARY_KEEP) return null;
  const older = completed.slice(0, completed.length - SUMMARY_KEEP);
  const boundary = older[older.length - 1];
  if (current?.throughMessageId === boundary.id) return null;
  const at = current?.throughMessageId ? older.findIndex((m) => m.id === current.throughMessageId) : -1;
  const pending = at >= 0 ? older.slice(at + 1) : older;
  if (pending.length === 0) return null;
  const tokens = pending.reduce((sum, m) => sum + estimateChatTokens(m.content), 0);
  if (tokens < SUMMARY_TOKENS && pending.length < SUMMARY_MESSAGES) return null;
  const pieces: string[] = [];
  if (current?.summary) pieces.push(`${contextTexts.oldSummary}\n${current.summary}`);
  pieces.push(...pending.map((m) => `${m.role}: ${m.content}`));
  return {
    boundaryId: boundary.id,
    request: [
      { role: 'system', content: contextTexts.summarySystem },
      { role: 'user', content: pieces.filter((p) => p.trim() !== '').join('\n\n') },
    ],
  };
}
