// The small rules of a canvas generation run: its records, request ids, slot sizes, the texts it
// shows and which failures earn a retry.

export interface RunItem {
  id?: string;
  type?: string;
  content?: string;
  name?: string;
  remark?: string;
  path?: string;
  url?: string;
  thumbnail?: string;
  sourceUrl?: string;
  originalUrl?: string;
}

export interface RunOutput {
  id: string;
  mediaType: 'image' | 'video';
  name: string;
  prompt: string;
  status: 'working' | 'success' | 'error';
  error?: string;
  /** What a working slot is doing while the run retries. */
  statusText?: string;
  clientRequestId: string;
  taskId?: string;
  url?: string;
  sourceUrl?: string;
  path?: string;
  thumbnail?: string;
  cacheStatus?: 'pending' | 'ready' | 'failed';
  generatedAt?: number;
  width: number;
  height: number;
}

export interface ImageFusion {
  enabled?: boolean;
  baseNodeId?: string;
  styleNodeId?: string;
  baseWeight?: number;
  styleWeight?: number;
}

export interface RunAi {
  type?: string;
  provider?: string;
  model?: string;
  providerChannelId?: string;
  credentialSource?: string;
  providerCandidates?: unknown;
  prompt?: string;
  presetPrompt?: string;
  presetLabel?: string;
  count?: number;
  aspectRatio?: string;
  resolution?: string;
  outputFormat?: string;
  duration?: number;
  videoInputMode?: string;
  videoCfrMode?: string;
  imageProtocol?: string;
  imageFusion?: ImageFusion;
  imagePolicy?: { rules?: Record<string, boolean> };
  skillMeta?: { qualityProfileId?: string; workflowOutputType?: string };
  status?: string;
  error?: string;
  generatedAt?: number;
  outputs?: unknown[];
  [key: string]: unknown;
}

export interface RunNode {
  id: string;
  item: RunItem;
  inputs?: string[];
  ai?: RunAi;
  textMode?: string;
  workflowBridge?: unknown;
}

export const MAX_SLOTS = 64;
export const IMAGE_LIMIT_MS = 15 * 60_000;
export const VIDEO_LIMIT_MS = 30 * 60_000;
export const SHARE_RELEASE_MS = 30 * 60_000;
export const REPUBLISH_WAIT_MS = 3_200;
export const REPUBLISH_LIMIT = 3;
export const CACHE_RETRY_MS = 1_500;

export function slotCount(count: unknown): number {
  const n = typeof count === 'number' && Number.isFinite(count) ? Math.round(count) : 1;
  return Math.min(MAX_SLOTS, Math.max(1, n));
}

/** r >= 1: 320 wide; taller: 300 high. */
export function placeholderSize(aspectRatio: string | undefined): { width: number; height: number } {
  const m = /^\s*(\d+(?:\.\d+)?)\s*[:x×]\s*(\d+(?:\.\d+)?)\s*$/.exec(aspectRatio ?? '');
  const r = m && Number(m[1]) > 0 && Number(m[2]) > 0 ? Number(m[1]) / Number(m[2]) : 16 / 9;
  return r >= 1 ? { width: 320, height: Math.round(320 / r) } : { width: Math.round(300 * r), height: 300 };
}

const safe = (text: string) => text.replace(/[^A-Za-z0-9._:-]/g, '-');

/** The run's id: node part, time part and random part; within 120 characters. */
export function makeClientRequestId(nodeId: string, now: number, random: string): string {
  const time = now.toString(36);
  const rand = safe(random).replace(/^-+|-+$/g, '').slice(0, 48);
  let part = safe(nodeId).replace(/-+/g, '-').replace(/^[-._:]+|[-._:]+$/g, '') || 'canvas-ai';
  const room = 120 - time.length - rand.length - 2;
  part = part.slice(0, Math.max(0, room)).replace(/[-._:]+$/g, '') || 'c';
  return `${part}-${time}-${rand}`;
}

export function slotRequestId(runId: string, k: number, slots: number): string {
  return slots > 1 ? `${runId}:slot:${k}` : runId;
}

export const unitOf = (kind: 'image' | 'video') => (kind === 'video' ? '条视频' : '张图片');

export const runTexts = {
  fusionInputs: '请先分别设置基图和意向图',
  fusionNoImage: '基图或意向图暂时没有可用图片；如果连接的是生图节点，请先让它生成成功',
  fusionRead: '基图或意向图读取失败，溶图需要两张可用图片',
  emptyVideoPrompt: '请输入视频提示词，或连接一个文字节点',
  emptyImagePrompt: '请输入提示词，或连接一个文字节点',
  noImageKey: '请先完成邮箱登录并确认授权钱包有可用额度',
  noVideoKey: '当前视频生成尚未接入授权钱包',
  zorvEmpty: 'ZORV 参考图准备结果为空，已停止本次生成，请查看 zorv-image2.log 中的 referenceResolution 记录。',
  candidateFusion: '候选模型未能读取完整的基图与意向图，已停止本次溶图',
  candidateZorvEmpty: 'ZORV 候选渠道的参考图准备结果为空，已停止本次生成。',
  timeout: (kind: 'image' | 'video') => `${kind === 'video' ? '视频' : '图片'}生成任务等待超过 ${kind === 'video' ? 30 : 15} 分钟，已自动取消`,
  returnedPart: (n: number, m: number, kind: 'image' | 'video') => `接口只返回了 ${n}/${m} ${unitOf(kind)}`,
  noNew: (kind: 'image' | 'video') => (kind === 'video' ? '接口没有返回新的视频数据' : '接口没有返回新的图片数据'),
  noneUsable: (kind: 'image' | 'video') => (kind === 'video' ? '接口没有返回可用视频' : '接口没有返回可用图片'),
  republishing: (n: number) => `重新发布参考素材 ${n}/3`,
  republishFailed: (m: string) => `参考素材重新发布失败：${m}`,
  switchingLocal: 'Switching to local reference images',
  localFailed: (first: string, second: string) => `公网参考图失败：${first}；本地兜底也失败：${second}`,
  downloadFailed: '图片已生成，但下载到本地失败，已停止后续工作流节点',
  undoImage: '保存 AI 生图',
  undoVideo: '保存 AI 视频',
  partialSlot: (n: number, m: number, kind: 'image' | 'video', message: string) => `已生成 ${n}/${m} ${unitOf(kind)}，后续失败：${message}`,
  partialNode: (n: number, m: number, kind: 'image' | 'video') => `已生成 ${n}/${m} ${unitOf(kind)}`,
  toastDone: (label: string, n: number, kind: 'image' | 'video', folder: string) => `${label}生成 ${n} ${unitOf(kind)}，已放入「${folder}」`,
  toastPartial: (label: string, n: number, m: number, kind: 'image' | 'video') => `${label}生成 ${n}/${m} ${unitOf(kind)}`,
  toastFailed: (label: string, error: string) => `${label}生成失败：${[...error].slice(0, 80).join('')}`,
  notifyDoneTitle: (label: string) => `${label}生成完成`,
  notifyPartialTitle: (label: string) => `${label}部分完成`,
  notifyFailedTitle: (label: string) => `${label}生成失败`,
  notifyDoneBody: (n: number, kind: 'image' | 'video') => `已生成 ${n} ${unitOf(kind)}，结果已保存到Mobrel。`,
  notifyPartialBody: (n: number, m: number, kind: 'image' | 'video') => `已生成 ${n}/${m} ${unitOf(kind)}，部分输出失败。`,
  notifyDefaultError: '生成失败，请打开Quillory查看详情。',
  defaultLabel: 'AI 节点',
} as const;

const MEDIA_FETCH_FAILURES: readonly RegExp[] = [
  /Failed to download media/i,
  /DownloadFailed/i,
  /Bad Gateway/i,
  /fetch-object/i,
  /CreateAsset/i,
  /InvalidParameter\.Name/i,
  /Name must be no more/i,
  /Invalid image file/i,
  /image file or mode/i,
  /Bad request to openai/i,
  /reference image[^\n]*HTTP/i,
  /reference URL did not return an image/i,
  /trycloudflare\.com/i,
  /cloudflared/i,
  /Cloudflare Tunnel/i,
];

/** A failure that says the provider could not fetch a published reference. */
export function isMediaFetchFailure(text: string): boolean {
  return MEDIA_FETCH_FAILURES.some((re) => re.test(text));
}
