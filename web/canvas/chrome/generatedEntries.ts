// The generated list's entries: generated media copies and the outputs of AI, workflow and
// media-tool nodes, with the texts an entry shows.
import type { LibraryItem } from '../../library/types';
import { toDisplaySource } from '../../shared/paths';
import { isAiNode, isGeneratedCopy } from '../nodes';
import type { CanvasAiOutput, CanvasNodeRecord } from '../types';

export const GENERATED_LIST_LIMIT = 60;
const VIDEO_AI_TYPES = new Set(['video-generator', 'frame-interpolation', 'video-enhancement', 'generated-video']);

export const generatedTexts = {
  heading: '已生成',
  show: '显示已生成列表',
  hide: '隐藏已生成列表',
  multi: '多选',
  multiTitle: '批量选择下载',
  cancel: '取消',
  cancelTitle: '退出多选',
  fitTitle: '适配全部已生成内容',
  selectAll: '全选',
  chosen: (n: number) => `已选 ${n} 张`,
  download: '下载',
  capped: (n: number) => `为保持流畅，仅显示最近 ${n} 条`,
  empty: '暂无生成内容',
  markup: '画笔标记',
  failed: '失败',
  working: '生成中',
  done: '完成',
  noPrompt: '无 Prompt 记录',
  locate: '定位已生成内容',
  videoName: 'AI 视频',
  imageName: 'AI 生图',
} as const;

export type EntryStatus = 'working' | 'error' | 'success';

export interface GeneratedEntry {
  /** The node's id for a copy, "{node id}:{output id or index}" for an output. */
  id: string;
  node: CanvasNodeRecord;
  /** The output this entry stands for; none for a generated copy. */
  output: CanvasAiOutput | null;
  item: LibraryItem;
  mediaType: 'image' | 'video';
  prompt: string;
  status: EntryStatus;
  error: string;
  /** Generation time, else creation time (0 when neither is known). */
  time: number;
  /** The raw media location (path, else URL); empty when there is none. */
  location: string;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function finite(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

function statusOf(raw: unknown, fallback: unknown): EntryStatus {
  const s = text(raw) || text(fallback);
  if (s === 'working' || s === 'pending' || s === 'running') return 'working';
  if (s === 'error' || s === 'failed') return 'error';
  return 'success';
}

function outputMedia(node: CanvasNodeRecord, output: CanvasAiOutput): 'image' | 'video' {
  if (output.mediaType === 'video' || output.mediaType === 'image') return output.mediaType;
  return VIDEO_AI_TYPES.has(String(node.ai?.type)) ? 'video' : 'image';
}

/** What an output is named on the list: its own name, else the preset or node name with a number. */
export function outputName(node: CanvasNodeRecord, output: CanvasAiOutput, index: number): string {
  const own = text(output.name);
  if (own) return own;
  const base = text(node.ai?.presetLabel) || text(node.item?.name);
  if (base) return `${base} #${index + 1}`;
  return `AI generated ${outputMedia(node, output)} #${index + 1}`;
}

function outputEntry(node: CanvasNodeRecord, output: CanvasAiOutput, index: number): GeneratedEntry | null {
  const ai = node.ai ?? {};
  const location = text(output.path) || text(output.url);
  const status = statusOf(output.status, ai.status);
  if (!location && !text(output.thumbnail) && status === 'success') return null;
  const mediaType = outputMedia(node, output);
  const time = finite(output.generatedAt) ?? finite(ai.generatedAt) ?? finite(node.item?.createdAt) ?? 0;
  const id = `${node.id}:${text(output.id) || index}`;
  const prompt = text(output.prompt) || text(ai.prompt);
  const item: LibraryItem = {
    id,
    type: mediaType,
    name: outputName(node, output, index),
    path: text(output.path) || undefined,
    // An output known only by its picture downloads that picture.
    url: text(output.url) || (location ? undefined : text(output.thumbnail)) || undefined,
    thumbnail: text(output.thumbnail) || undefined,
    createdAt: time || undefined,
    isQuickAccess: false,
  };
  return {
    id,
    node,
    output,
    item,
    mediaType,
    prompt,
    status,
    error: text(output.error) || (status === 'error' ? text(ai.error) : ''),
    time,
    location,
  };
}

function copyEntry(node: CanvasNodeRecord): GeneratedEntry {
  const ai = node.ai ?? {};
  const item = node.item;
  const status = statusOf(ai.status, 'success');
  return {
    id: node.id,
    node,
    output: null,
    item,
    mediaType: item?.type === 'video' || ai.type === 'generated-video' ? 'video' : 'image',
    prompt: text(ai.prompt),
    status,
    error: status === 'error' ? text(ai.error) : '',
    time: finite(ai.generatedAt) ?? finite(item?.createdAt) ?? 0,
    location: text(item?.path) || text(item?.url),
  };
}

/** Every generated entry of the board, newest first. */
export function generatedEntries(nodes: readonly CanvasNodeRecord[]): GeneratedEntry[] {
  const out: GeneratedEntry[] = [];
  for (const node of nodes) {
    if (isGeneratedCopy(node)) {
      out.push(copyEntry(node));
      continue;
    }
    if (!isAiNode(node) || !Array.isArray(node.ai?.outputs)) continue;
    node.ai!.outputs!.forEach((output, index) => {
      if (!output || typeof output !== 'object') return;
      const entry = outputEntry(node, output, index);
      if (entry) out.push(entry);
    });
  }
  // A stable sort keeps board order among entries of the same time.
  return out.sort((a, b) => b.time - a.time);
}

/** The entries the list draws: the newest 60. */
export function shownEntries(entries: readonly GeneratedEntry[]): { shown: GeneratedEntry[]; capped: boolean } {
  return { shown: entries.slice(0, GENERATED_LIST_LIMIT), capped: entries.length > GENERATED_LIST_LIMIT };
}

/** The entry's picture: for images the thumbnail first, for videos the video itself. */
export function entryPreview(entry: GeneratedEntry, convert?: (path: string) => string): string {
  const item = entry.item;
  const raw =
    entry.mediaType === 'video'
      ? text(item.path) || text(item.url)
      : text(item.thumbnail) || text(item.path) || text(item.url);
  return raw ? toDisplaySource(raw, convert) : '';
}

/** Finished: neither working nor failed, and with something to show. */
export function isFinished(entry: GeneratedEntry): boolean {
  return entry.status === 'success' && Boolean(entry.location || text(entry.item.thumbnail));
}

export function entryStatusText(entry: GeneratedEntry, now: number): string {
  if (entry.status === 'error') return generatedTexts.failed;
  if (entry.status === 'working') {
    const started = finite(entry.output?.generatedAt) ?? finite(entry.node.ai?.generatedAt);
    if (started === undefined) return generatedTexts.working;
    return `${generatedTexts.working} ${Math.max(0, Math.floor((now - started) / 1000))}秒`;
  }
  return generatedTexts.done;
}

export function entryName(entry: GeneratedEntry): string {
  return text(entry.item.name) || (entry.mediaType === 'video' ? generatedTexts.videoName : generatedTexts.imageName);
}

/** The prompt, else the shortened error, else the note that none was kept. */
export function entryPromptText(entry: GeneratedEntry): string {
  if (entry.prompt) return entry.prompt;
  if (entry.error) {
    const oneLine = entry.error.replace(/\s+/g, ' ');
    return oneLine.length > 80 ? `${oneLine.slice(0, 80)}...` : oneLine;
  }
  return generatedTexts.noPrompt;
}

export function entryTimeText(entry: GeneratedEntry): string {
  if (!entry.time) return '--:--';
  const d = new Date(entry.time);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export function entryTitle(entry: GeneratedEntry): string {
  return entry.prompt || text(entry.item.name) || generatedTexts.locate;
}

/** "全选": all finished entries, or none when all of them are chosen already. */
export function toggleAll(entries: readonly GeneratedEntry[], chosen: ReadonlySet<string>): Set<string> {
  const finished = entries.filter(isFinished).map((e) => e.id);
  if (finished.length > 0 && finished.every((id) => chosen.has(id))) return new Set();
  return new Set(finished);
}

export function anyWorking(entries: readonly GeneratedEntry[]): boolean {
  return entries.some((e) => e.status === 'working');
}
