// Attachments: how they enter the composer, how remote and inline images become local files at
// send time, which earlier images a continuing message reuses, and how each image reaches the
// model (its https address, inline data, or prepared and uploaded with an inline fall-back).
import type { LooseInvoker } from '../shared/bridge';
import { estimateDataUrlBytes } from '../shared/dataUrl';
import type { ChatAttachmentRecord, ChatMessageRecord } from './chatTypes';
import { errorText } from './chatTypes';

export const MAX_ATTACHMENTS = 6;
export const HISTORY_IMAGES = 9;
export const INLINE_LIMIT = 2_621_440;

export const attachmentTexts = {
  readFailed: '读取图片附件失败',
  badUploadKey: '参考图上传服务没有返回有效的对象标识',
  uploadFailed: '图片上传失败',
} as const;

const IMAGE_EXTENSIONS = ['.png', '.jpg', '.jpeg', '.webp', '.gif', '.bmp', '.avif'];
const REFERENCE_KEY = /^reference-images\/[A-Za-z0-9][A-Za-z0-9._-]*$/;

/** A file from the dialog or a drop. */
export function fileAttachment(path: string, now = Date.now()): ChatAttachmentRecord {
  const lower = path.toLowerCase();
  const image = IMAGE_EXTENSIONS.some((ext) => lower.endsWith(ext));
  const mimeType = lower.endsWith('.png') ? 'image/png' : lower.endsWith('.webp') ? 'image/webp' : 'image/jpeg';
  return { id: 'chat-attachment', messageId: '', type: image ? 'image' : 'file', path, mimeType, createdAt: now };
}

/** A generated image taken back into the composer by its "继续编辑" button. */
export function continueEditAttachment(media: { id: string; path?: string; url?: string; thumbnail?: string }, now = Date.now()): ChatAttachmentRecord {
  return { id: `edit-${media.id}`, messageId: '', type: 'image', path: media.path || media.url || '', thumbnailPath: media.thumbnail || null, createdAt: now };
}

/** An image or video reference of a selected canvas node or mobrel item. */
export interface SelectionReference {
  id: string;
  mediaType: string;
  path?: string;
  source?: string;
  thumbnail?: string;
}

export interface SelectedItem {
  nodeId?: string;
  sourceItemId?: string;
  references: readonly SelectionReference[];
}

/** The selection of one place (the canvas or the mobrel), lent by the main window. */
export interface ChatSelectionSource {
  /** The same array until the selection changes. */
  get(): readonly SelectedItem[];
  subscribe(listener: () => void): () => void;
  clear(): void;
}

/** The image references of the selection as attachments, at most six. */
export function selectionAttachments(items: readonly SelectedItem[], now = Date.now()): ChatAttachmentRecord[] {
  const out: ChatAttachmentRecord[] = [];
  for (const item of items) {
    for (const ref of item.references) {
      const path = ref.path?.trim() || ref.source?.trim();
      if (ref.mediaType !== 'image' || !path) continue;
      out.push({
        id: `selection-${ref.id}`,
        messageId: '',
        type: 'image',
        path,
        thumbnailPath: ref.thumbnail || undefined,
        mimeType: 'image/jpeg',
        metadataJson: JSON.stringify({ nodeId: item.nodeId, sourceItemId: item.sourceItemId }),
        createdAt: now + out.length,
      });
      if (out.length === MAX_ATTACHMENTS) return out;
    }
  }
  return out;
}

/** Selection ones first, duplicates by path removed, at most six. */
export function composerAttachments(selection: readonly ChatAttachmentRecord[], others: readonly ChatAttachmentRecord[]): ChatAttachmentRecord[] {
  const seen = new Set<string>();
  const out: ChatAttachmentRecord[] = [];
  for (const a of [...selection, ...others]) {
    if (seen.has(a.path)) continue;
    seen.add(a.path);
    out.push(a);
    if (out.length === MAX_ATTACHMENTS) break;
  }
  return out;
}

function extensionOf(dataUrl: string): string {
  const m = /^data:image\/([^;,]+)[;,]/i.exec(dataUrl);
  if (!m) return 'png';
  const sub = m[1].toLowerCase();
  return sub === 'jpeg' ? 'jpg' : sub === 'svg+xml' ? 'svg' : sub;
}

async function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error(attachmentTexts.readFailed));
    reader.readAsDataURL(blob);
  });
}

/** Remote and inline images become local files before the message is stored. */
export async function prepareAttachment(invoke: LooseInvoker, attachment: ChatAttachmentRecord, now = () => Date.now()): Promise<ChatAttachmentRecord> {
  const path = attachment.path.trim();
  if (attachment.type === 'file' || !path || !/^(https?:|data:|blob:|asset:)/i.test(path)) return attachment;
  let stored: string;
  if (/^https?:\/\//i.test(path)) {
    stored = await invoke<string>('cache_web_image', { url: path, name: `chat-attachment-${now()}` });
  } else {
    let dataUrl: string;
    if (/^data:/i.test(path)) dataUrl = path;
    else if (/^asset:/i.test(path)) dataUrl = await invoke<string>('read_local_image_data_url', { path });
    else {
      const response = await fetch(path);
      if (!response.ok) throw new Error(attachmentTexts.readFailed);
      dataUrl = await blobToDataUrl(await response.blob());
    }
    stored = await invoke<string>('save_dropped_file', { fileName: `chat-attachment-${now()}.${extensionOf(dataUrl)}`, dataUrl });
  }
  return { ...attachment, path: stored, thumbnailPath: stored };
}

export const CONTINUATION =
  /(?:开始(?:做|执行|生成|制作|处理)?(?:吧|了)?|可以开始|继续(?:(?:做|执行|生成|制作|处理|优化|修改)(?:吧|了)?|吧|了|下去)?|(?:就)?(?:这|那)(?:[一二三四五六七八九十两\d]+|几|些)张(?:图|图片)?(?:吧)?|就按(?:这个|上面|刚才|之前|前面)|按(?:这个|上面|刚才|之前|前面).{0,12}(?:做|执行|生成|制作|处理|来)|照(?:这个|上面|刚才|之前|前面).{0,8}(?:做|来)|刚才(?:那些|这些|上传|说的)|之前(?:那些|这些|上传|说的)|前面(?:那些|这些|上传|说的)|(?:这些|那些|那几张|它们).{0,12}(?:继续|再|都|全部|生成|制作|处理|修改|优化)|就这样(?:做|来)?|没问题.{0,6}(?:开始|做|生成)?)/i;

const CANCELLATION = /^(?:算了|取消(?:任务)?|不做了|先不做(?:了)?|停止(?:任务)?)[吧了，。！!\s]*$/i;
const NO_CHANGE = /^(?:不需要|无需|不用)(?:再)?修改(?:[，,、\s]*(?:开始|继续)(?:执行|生成|制作|处理|做)?[吧了]?)?[呀啊吧的了，。！!\s]*$/i;
const CHANGE_WORDS = /(?:但是|不过|改成|改为|调整|修改|不要|去掉|增加|添加|换成|改一下|需要改)/i;
const HESITATION = /(?:不好|不可以|不行|有问题|先等等|等一下)/i;
const APPROVAL =
  /(?:好(?:的)?|可以(?:了|开始|执行|生成|做)?|行|没问题|没有问题|确认(?:执行)?|确定|同意|就这样(?:做|来)?|(?:就)?按(?:这个|该|上述|上面|此)?方案(?:开始|执行|生成|做)?|(?:开始|继续)(?:执行|生成|制作|处理|做)?)/i;

export function isConfirmationReply(text: string): boolean {
  const t = text.trim();
  if (!t || CANCELLATION.test(t)) return false;
  return NO_CHANGE.test(t) || (APPROVAL.test(t) && !CHANGE_WORDS.test(t) && !HESITATION.test(t));
}

export function isCancellationReply(text: string): boolean {
  return CANCELLATION.test(text.trim());
}

export function asksToContinue(text: string): boolean {
  return CONTINUATION.test(text.trim()) || isConfirmationReply(text);
}

export interface HistoryImages {
  attachments: ChatAttachmentRecord[];
  sourceMessage: ChatMessageRecord | null;
  reusedFromHistory: boolean;
  toolIntentText: string;
}

function imagesOf(message: ChatMessageRecord): ChatAttachmentRecord[] {
  return message.attachments.filter((a) => a.type === 'image' && a.path.trim() !== '').slice(0, HISTORY_IMAGES);
}

function revisionRequested(message: ChatMessageRecord | undefined): boolean {
  return !!message?.toolCalls.some((c) => {
    if (c.toolName !== 'batch_image_operation' || c.status !== 'declined' || !c.resultJson) return false;
    try {
      return (JSON.parse(c.resultJson) as { revisionRequested?: unknown }).revisionRequested === true;
    } catch {
      return false;
    }
  });
}

/** The images of this turn: the new message's own, or the newest earlier ones when it continues. */
export function historyImages(messages: readonly ChatMessageRecord[], text: string): HistoryImages {
  const none = (toolIntentText: string): HistoryImages => ({ attachments: [], sourceMessage: null, reusedFromHistory: false, toolIntentText });
  const users = messages.filter((m) => m.role === 'user').sort((a, b) => a.createdAt - b.createdAt);
  const newest = users[users.length - 1];
  if (!newest) return none(text);
  const own = imagesOf(newest);
  if (own.length > 0) return { attachments: own, sourceMessage: newest, reusedFromHistory: false, toolIntentText: text };
  const lastAssistant = messages.filter((m) => m.role === 'assistant' && m.createdAt < newest.createdAt).sort((a, b) => a.createdAt - b.createdAt).pop();
  if (!asksToContinue(text) && !revisionRequested(lastAssistant)) return none(text);
  for (let i = users.length - 2; i >= 0; i--) {
    const images = imagesOf(users[i]);
    if (images.length === 0) continue;
    const joined = users
      .slice(i)
      .map((m) => m.content.trim())
      .filter((t) => t !== '')
      .join('\n');
    return {
      attachments: images,
      sourceMessage: users[i],
      reusedFromHistory: true,
      toolIntentText: joined || `${users[i].content}\n${text}`.trim(),
    };
  }
  return none(text);
}

export interface ChatVisionResolution {
  attachmentId: string;
  url?: string;
  transportBytes: number;
  inline: boolean;
  error?: string;
}

export interface VisionResolver {
  resolve(attachment: ChatAttachmentRecord): Promise<ChatVisionResolution>;
  failures(): ChatVisionResolution[];
  dispose(): void;
}

/** Resolves each image once, at most `concurrency` (1..3, default 2) at a time, in order. */
export function createVisionAttachmentResolver(options: { invokeCommand: LooseInvoker; concurrency?: number }): VisionResolver {
  const invoke = options.invokeCommand;
  const limit = Math.min(3, Math.max(1, Math.round(options.concurrency ?? 2)));
  const results = new Map<string, Promise<ChatVisionResolution>>();
  const settled: ChatVisionResolution[] = [];
  const queue: Array<() => void> = [];
  let running = 0;

  const next = () => {
    while (running < limit && queue.length > 0) queue.shift()!();
  };

  async function work(attachment: ChatAttachmentRecord): Promise<ChatVisionResolution> {
    const path = attachment.path.trim();
    const base = { attachmentId: attachment.id };
    if (/^https:\/\//i.test(path)) return { ...base, url: path, transportBytes: path.length, inline: false };
    if (/^data:image\//i.test(path) && estimateDataUrlBytes(path) <= INLINE_LIMIT) {
      return { ...base, url: path, transportBytes: path.length, inline: true };
    }
    const prepared = await invoke<{ path: string; byteLength: number }>('prepare_chat_vision_image', { source: path });
    try {
      const keys = await invoke<unknown[]>('upload_wallet_reference_images', { sources: [prepared.path] });
      const key = typeof keys?.[0] === 'string' ? keys[0].trim() : '';
      if (!REFERENCE_KEY.test(key)) throw new Error(attachmentTexts.badUploadKey);
      return { ...base, url: key, transportBytes: key.length, inline: false };
    } catch (uploadError) {
      if (prepared.byteLength <= INLINE_LIMIT) {
        const data = await invoke<string>('read_local_image_data_url', { path: prepared.path });
        if (typeof data === 'string' && /^data:image\//i.test(data) && estimateDataUrlBytes(data) <= INLINE_LIMIT) {
          return { ...base, url: data, transportBytes: data.length, inline: true };
        }
      }
      throw uploadError;
    }
  }

  return {
    resolve(attachment) {
      const key = `${attachment.id}\u0000${attachment.path}`;
      const known = results.get(key);
      if (known) return known;
      const promise = new Promise<ChatVisionResolution>((resolve) => {
        queue.push(() => {
          running++;
          work(attachment)
            .catch((error: unknown): ChatVisionResolution => ({
              attachmentId: attachment.id,
              transportBytes: 0,
              inline: false,
              error: errorText(error) || attachmentTexts.uploadFailed,
            }))
            .then((r) => {
              settled.push(r);
              running--;
              resolve(r);
              next();
            });
        });
        next();
      });
      results.set(key, promise);
      return promise;
    },
    failures: () => settled.filter((r) => !r.url),
    dispose: () => undefined,
  };
}
