// The chat's tools at work: the arguments completed from the conversation, one executor per tool,
// the generated media and files read back from results, and the results compacted for storage and
// for the model (which never sees a local path).
import { executeExternalTool } from '../shared/agent/externalTools';
import type { LooseInvoker } from '../shared/bridge';
import { runBatchImageOperation } from './chatBatch';
import type { ChatToolContext, ChatToolExecutor } from './chatGate';
import { chatId, isRecord, type ChatAttachmentRecord, type ChatMessageRecord } from './chatTypes';

export const executorTexts = {
  unsupported: (name: string) => `不支持的 Chat 工具：${name}`,
  noCanvasMedia: '没有找到可发送到画布的媒体',
  noWorkflowNode: '工作流没有创建可运行节点',
  noVideo: '视频生成没有返回可用结果',
  noImage: '图片生成没有返回可用结果',
  badReference: (ref: string) => `参考图只能是本轮附件、生成结果的 id 或 https 地址：${[...ref].slice(0, 80).join('')}`,
} as const;

export interface ChatGeneratedMedia {
  id: string;
  type: 'image' | 'video';
  path?: string;
  url?: string;
  thumbnail?: string;
  assetId?: string;
  prompt?: string;
  name?: string;
}

export interface ChatGeneratedFile {
  id: string;
  name: string;
  path: string;
  format?: string;
  mimeType?: string;
  size?: number;
}

export interface WorkflowDescriptor {
  id: string;
  label: string;
  hint: string;
}

/** What one media generation is asked: references are already local paths or addresses. */
export interface MediaRequest {
  prompt: string;
  referenceImages?: string[];
  model?: string;
  aspectRatio?: string;
  resolution?: string;
  count?: number;
  duration?: number;
}

export interface ChatToolServices {
  executeExistingTool(name: string, args: Record<string, unknown>, meta: { userRequest: string }): Promise<unknown>;
  generateMedia(toolName: string, request: MediaRequest): Promise<unknown>;
  listWorkflowDescriptors(): readonly WorkflowDescriptor[] | Promise<readonly WorkflowDescriptor[]>;
  searchWeb(query: string, limit: number): Promise<unknown>;
  createFile(request: Record<string, unknown>): Promise<unknown>;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));
const numberOr = (v: unknown, fallback: number) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) && n !== 0 ? Math.round(n) : fallback;
};

function parsed(json: string | null | undefined): unknown {
  if (!json) return null;
  try {
    return JSON.parse(json);
  } catch {
    return null;
  }
}

// ---- generated media and files ----------------------------------------------------------------

function mediaItem(raw: unknown, resultPrompt: string): ChatGeneratedMedia | null {
  if (!isRecord(raw)) return null;
  const path = text(raw.path);
  const url = text(raw.url) || text(raw.sourceUrl);
  if (!path && !url) return null;
  const out: ChatGeneratedMedia = { id: text(raw.id) || chatId('generated'), type: raw.type === 'video' || raw.mediaType === 'video' ? 'video' : 'image' };
  const put = (key: 'path' | 'url' | 'thumbnail' | 'assetId' | 'prompt' | 'name', value: string) => {
    if (value) out[key] = value;
  };
  put('path', path);
  put('url', url);
  put('thumbnail', text(raw.thumbnail));
  put('assetId', text(raw.assetId) || text(raw.mobrelItemId));
  put('prompt', text(raw.prompt) || resultPrompt);
  put('name', text(raw.name));
  return out;
}

/** The media a tool result carries: its `media`, else its `outputs`, else those of its batch results. */
export function readGeneratedMedia(result: unknown): ChatGeneratedMedia[] {
  if (!isRecord(result)) return [];
  const prompt = text(result.prompt);
  let list: unknown[] = [];
  if (Array.isArray(result.media)) list = result.media;
  else if (Array.isArray(result.outputs)) list = result.outputs;
  else if (Array.isArray(result.results)) list = result.results.flatMap((r) => (isRecord(r) && Array.isArray(r.media) ? r.media : []));
  return list.map((m) => mediaItem(m, prompt)).filter((m): m is ChatGeneratedMedia => m !== null);
}

/** The files a finished `create_file` call made. */
export function readGeneratedFiles(result: unknown): ChatGeneratedFile[] {
  if (!isRecord(result) || !Array.isArray(result.files)) return [];
  const out: ChatGeneratedFile[] = [];
  for (const f of result.files) {
    if (!isRecord(f) || !text(f.path)) continue;
    const file: ChatGeneratedFile = { id: text(f.id) || chatId('generated-file'), name: text(f.name) || 'AI 生成文件', path: text(f.path) };
    if (text(f.format)) file.format = text(f.format).toLowerCase();
    if (text(f.mimeType)) file.mimeType = text(f.mimeType);
    if (typeof f.size === 'number' && Number.isFinite(f.size)) file.size = f.size;
    out.push(file);
  }
  return out;
}

/** Every generated media of a conversation, oldest first. */
function conversationMedia(messages: readonly ChatMessageRecord[]): ChatGeneratedMedia[] {
  const out: ChatGeneratedMedia[] = [];
  for (const m of messages) for (const c of m.toolCalls) out.push(...readGeneratedMedia(parsed(c.resultJson)));
  return out;
}

/** The last media item of the last tool call that yields any, from the newest message back. */
export function newestGeneratedMedia(messages: readonly ChatMessageRecord[]): ChatGeneratedMedia | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const calls = messages[i].toolCalls;
    for (let j = calls.length - 1; j >= 0; j--) {
      const media = readGeneratedMedia(parsed(calls[j].resultJson));
      if (media.length > 0) return media[media.length - 1];
    }
  }
  return null;
}

// ---- arguments --------------------------------------------------------------------------------

export interface ImageSettings {
  model?: string;
  aspectRatio?: string;
  resolution?: string;
}

/**
 * Fills what the model left out from the conversation. References are written as attachment or
 * media ids (never as paths): the executor maps them to files itself.
 */
export function completeChatToolArgs(
  name: string,
  args: Record<string, unknown>,
  context: { currentUserAttachments: readonly ChatAttachmentRecord[]; recentMessages: readonly ChatMessageRecord[] },
  settings: ImageSettings,
): Record<string, unknown> {
  const out = { ...args };
  const images = context.currentUserAttachments.filter((a) => a.type === 'image');
  if ((name === 'generate_image' || name === 'edit_image') && !('referenceImages' in out)) {
    const wanted = Array.isArray(out.attachmentIds) ? out.attachmentIds.map(text).filter(Boolean) : [];
    if (wanted.length > 0) out.referenceImages = images.filter((a) => wanted.includes(a.id)).map((a) => a.id);
    else if (!text(out.sourceImageId) && images.length > 0) out.referenceImages = images.map((a) => a.id);
  }
  if (name === 'edit_image' && images.length === 0) {
    const newest = newestGeneratedMedia(context.recentMessages);
    if (newest) {
      if (!text(out.sourceImageId)) out.sourceImageId = newest.id;
      if (!('referenceImages' in out)) out.referenceImages = [newest.id];
    }
  }
  if (name === 'add_to_canvas') {
    const newest = newestGeneratedMedia(context.recentMessages);
    if (newest) {
      if (!text(out.mediaId)) out.mediaId = newest.id;
      if (!text(out.assetId) && newest.assetId) out.assetId = newest.assetId;
    }
  }
  if (name === 'generate_image' || name === 'edit_image' || name === 'batch_image_operation') {
    for (const key of ['model', 'aspectRatio', 'resolution'] as const) {
      const given = settings[key]?.trim() ?? '';
      if (!text(out[key]) && given) out[key] = given;
      else if (!text(out[key])) delete out[key];
    }
  }
  return out;
}

/**
 * Maps model-given references to what the generator reads. Only ids of the conversation's
 * attachments and generated media, and https addresses, are accepted: anything else (a local
 * path, file:, http:) could make the generator read and upload an arbitrary file.
 */
export function resolveReferenceImages(refs: unknown, context: Pick<ChatToolContext, 'currentUserAttachments' | 'recentMessages'>): string[] {
  if (!Array.isArray(refs)) return [];
  const attachments = new Map<string, ChatAttachmentRecord>();
  for (const m of context.recentMessages) for (const a of m.attachments) if (a.type === 'image') attachments.set(a.id, a);
  for (const a of context.currentUserAttachments) attachments.set(a.id, a);
  const media = new Map(conversationMedia(context.recentMessages).map((m) => [m.id, m] as const));
  const out: string[] = [];
  for (const raw of refs) {
    const ref = text(raw);
    if (!ref) continue;
    const attachment = attachments.get(ref);
    const made = media.get(ref);
    if (attachment && text(attachment.path)) out.push(text(attachment.path));
    else if (made && (made.path || made.url)) out.push((made.path || made.url)!);
    else if (/^https:\/\//i.test(ref)) out.push(ref);
    else throw new Error(executorTexts.badReference(ref));
  }
  return out;
}

function mediaRequest(args: Record<string, unknown>, references: string[]): MediaRequest {
  const request: MediaRequest = { prompt: text(args.prompt) };
  if (references.length > 0) request.referenceImages = references;
  for (const key of ['model', 'aspectRatio', 'resolution'] as const) if (text(args[key])) request[key] = text(args[key]);
  const count = Number(args.count);
  if (Number.isFinite(count) && count > 0) request.count = clamp(Math.round(count), 1, 4);
  const duration = Number(args.duration);
  if (Number.isFinite(duration) && duration > 0) request.duration = duration;
  return request;
}

// ---- the executor -----------------------------------------------------------------------------

export function createChatToolExecutor(services: ChatToolServices): ChatToolExecutor {
  const app = (name: string, args: Record<string, unknown>, context: ChatToolContext) =>
    services.executeExistingTool(name, args, { userRequest: context.userText });
  return async (name, args, context) => {
    switch (name) {
      case 'web_search':
        return services.searchWeb(text(args.query), clamp(numberOr(args.limit, 6), 1, 8));
      case 'create_file':
        return services.createFile({ ...args, conversationId: context.conversationId });
      case 'get_canvas_selection':
        return app('app_get_context', { scopes: ['canvas'], detail: 'compact' }, context);
      case 'search_assets': {
        const filter = isRecord(args.filter) ? args.filter : {};
        return app('mobrel_search_glimras', { query: text(args.query), topK: clamp(numberOr(args.limit, 6), 1, 8), ...filter }, context);
      }
      case 'generate_image':
      case 'edit_image':
      case 'generate_video':
        return services.generateMedia(name, mediaRequest(args, resolveReferenceImages(args.referenceImages, context)));
      case 'batch_image_operation':
        return runBatchImageOperation({
          args,
          attachments: context.currentUserAttachments,
          signal: context.signal,
          onProgress: context.onProgress,
          generate: (request) => services.generateMedia('generate_image', request),
        });
      case 'add_to_canvas': {
        const id = text(args.assetId) || text(args.mediaId);
        if (!id) throw new Error(executorTexts.noCanvasMedia);
        return app('mobrel_manage', { action: 'add_items_to_canvas', targetIds: [id] }, context);
      }
      case 'create_canvas_generator':
        return app('canvas_create_generator', { ...args, autoRun: false }, context);
      case 'list_workflows': {
        const query = text(args.query).toLowerCase();
        const limit = clamp(numberOr(args.limit, 12), 1, 20);
        const all = await services.listWorkflowDescriptors();
        const hits = all.filter((w) => !query || `${w.label} ${w.hint}`.toLowerCase().includes(query)).slice(0, limit);
        return { workflows: hits.map((w) => ({ id: w.id, name: w.label, description: w.hint })) };
      }
      case 'run_workflow': {
        const applied = await app(
          'canvas_apply_workflow',
          { workflowId: args.workflowId, inputIds: Array.isArray(args.inputIds) ? args.inputIds : [], projectBrief: args.projectBrief },
          context,
        );
        const nodeId = isRecord(applied) ? text(applied.nodeId) : '';
        if (!nodeId) throw new Error(executorTexts.noWorkflowNode);
        const ran = await app('canvas_run_workflow', { nodeIds: [nodeId] }, context);
        return { ...(applied as Record<string, unknown>), result: ran };
      }
      default:
        throw new Error(executorTexts.unsupported(name));
    }
  };
}

/** The five services over the application: tools through the agent, search and files natively. */
export function applicationToolServices(
  invoke: LooseInvoker,
  media: Pick<ChatToolServices, 'generateMedia' | 'listWorkflowDescriptors'>,
): ChatToolServices {
  return {
    executeExistingTool: (name, args, meta) => executeExternalTool(name, args, meta),
    generateMedia: media.generateMedia,
    listWorkflowDescriptors: media.listWorkflowDescriptors,
    searchWeb: (query, limit) => invoke('chat_web_search', { query, limit }),
    createFile: (request) => invoke('chat_create_file', { request }),
  };
}

// ---- compaction and the model's view ----------------------------------------------------------

function cutWithEllipsis(value: unknown, n: number): string | undefined {
  const t = text(value);
  if (!t) return undefined;
  const chars = [...t];
  return chars.length > n ? `${chars.slice(0, n).join('')}…` : t;
}

function cut(value: unknown, n: number): string | undefined {
  const t = typeof value === 'string' ? value : '';
  return t ? [...t].slice(0, n).join('') : undefined;
}

function defined(record: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(record)) if (v !== undefined && v !== '') out[k] = v;
  return out;
}

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The result as it is stored and shown: search and asset lists cut down, batch reports shaped. */
export function compactChatToolResult(toolName: string, result: unknown): unknown {
  if (!isRecord(result)) return result;
  if (toolName === 'web_search') {
    const results = Array.isArray(result.results) ? result.results.filter(isRecord).slice(0, 5) : [];
    return defined({
      query: result.query,
      provider: result.provider,
      searchedAt: result.searchedAt,
      results: results.map((r) =>
        defined({
          title: text(r.title) || undefined,
          url: text(r.url) || undefined,
          snippet: cutWithEllipsis(r.snippet, 520),
          content: cutWithEllipsis(r.content, 1_400),
          publishedAt: text(r.publishedAt) || undefined,
        }),
      ),
    });
  }
  if (toolName === 'search_assets') {
    const list = Array.isArray(result.glimraCandidates) ? result.glimraCandidates : Array.isArray(result.items) ? result.items : [];
    return {
      items: list
        .filter(isRecord)
        .slice(0, 8)
        .map((i) => defined({ id: i.id ?? i.itemId, name: i.name, type: text(i.type) || 'image', thumbnail: i.thumbnail, description: i.description ?? i.reason })),
    };
  }
  if (toolName === 'batch_image_operation') {
    const results = Array.isArray(result.results) ? result.results.filter(isRecord) : [];
    return {
      ok: result.ok === true,
      operation: 'batch_image_operation',
      phase: result.phase,
      instruction: cut(result.instruction, 2_000) ?? '',
      total: count(result.total),
      started: count(result.started),
      active: count(result.active),
      completed: count(result.completed),
      succeeded: count(result.succeeded),
      failed: count(result.failed),
      cancelled: result.cancelled === true,
      results: results.map((r) =>
        defined({
          attachmentId: r.attachmentId,
          status: r.status,
          error: cut(r.error, 500),
          media: (Array.isArray(r.media) ? r.media.filter(isRecord) : [])
            .filter((m) => text(m.path) || /^https:\/\//.test(text(m.url)))
            .map((m) =>
              defined({
                id: m.id,
                type: text(m.type) || 'image',
                path: text(m.path) || undefined,
                url: /^https:\/\//.test(text(m.url)) ? text(m.url) : undefined,
                thumbnail: m.thumbnail,
                assetId: m.assetId,
                prompt: m.prompt,
                name: m.name,
              }),
            ),
        }),
      ),
    };
  }
  return result;
}
