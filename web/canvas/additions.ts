// Putting new nodes on the board: sizes, placement, local files, dropped paths (JSON templates go
// to the template reader) and clipboard text.
import { errorMessage, invoke as shellInvoke } from '../shared/bridge';
import { isAudioPath, isImagePath, isJsonPath, isVideoPath, normalizeLocalPath, toDisplaySource } from '../shared/paths';
import { makeVideoStill } from '../library/pageMedia';
import { makeCanvasNodeId, randomId } from './nodes';
import type { CanvasNodeRecord, NodeBoard, PlacementView } from './types';

export const DEFAULT_MEDIA_SIZE = { width: 360, height: 260 };
export const DROP_REPEAT_MS = 700;

export const additionTexts = {
  onlyMedia: '无限画布只接收图片或视频',
  added: (n: number) => `已添加 ${n} 个素材到无限画布`,
  partly: (n: number, m: number) => `已添加 ${n} 个媒体，${m} 个文件暂未显示`,
  addLabel: '添加素材到画布',
  imageName: '画布图片',
  videoName: '画布视频',
  audioName: '画布音频',
  clipboardTextName: '剪贴板文字',
} as const;

export const additionLogs = {
  imageCacheFailed: '画布图片缓存失败，保留原路径:',
  videoCacheFailed: '画布视频缓存失败，保留原路径:',
  audioCacheFailed: '画布音频缓存失败，保留原路径:',
  scanFailed: '扫描拖入文件夹失败，回退为直接路径处理:',
  templateFailed: '画布模板读取失败:',
  videoThumbFailed: '画布视频缩略图生成失败:',
} as const;

/** At most 720 wide and 560 high, the aspect kept; unknown sizes give 360 x 260. */
export function fitMediaSize(width?: number, height?: number): { width: number; height: number } {
  if (!width || !height || !Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) {
    return { ...DEFAULT_MEDIA_SIZE };
  }
  let w = Math.min(width, 720);
  let h = (w * height) / width;
  if (h > 560) {
    h = 560;
    w = (560 * width) / height;
  }
  return { width: Math.max(1, Math.round(w)), height: Math.max(1, Math.round(h)) };
}

export type { PlacementView } from './types';

/** Where the index-th new node goes: near a board point, else in the view, else after the others. */
export function placementForNewNode(
  index: number,
  point: { x: number; y: number } | null,
  view: PlacementView | null,
  nodeCount: number,
): { x: number; y: number } {
  if (point) return { x: Math.max(24, point.x - 92 + 22 * index), y: Math.max(24, point.y - 64 + 22 * index) };
  if (view) {
    return {
      x: Math.max(24, (view.scrollLeft + 0.32 * view.clientWidth) / view.scale + 22 * index),
      y: Math.max(24, (view.scrollTop + 0.24 * view.clientHeight) / view.scale + 22 * index),
    };
  }
  return { x: 180 + 26 * (nodeCount + index), y: 150 + 22 * (nodeCount + index) };
}

/** The size of a clipboard text card from its lines. */
export function clipboardTextSize(text: string): { width: number; height: number } {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const longest = Math.max(4, ...lines.map((l) => [...l].length));
  return {
    width: Math.min(760, Math.max(520, 7 * longest + 96)),
    height: Math.min(680, Math.max(420, 20 * lines.length + 260)),
  };
}

export function clipboardTextName(text: string): string {
  const first = text.replace(/\r\n?/g, '\n').split('\n').map((l) => l.trim()).find(Boolean);
  return first ? [...first].slice(0, 32).join('') : additionTexts.clipboardTextName;
}

function fileName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? '';
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface AdditionOptions {
  invoke?: Invoke;
  /** Measures an image source (natural size); absent: the default size. */
  measure?: (src: string) => Promise<{ width: number; height: number } | null>;
  /** Receives the templates read from dropped JSON files (the preset import). */
  /** A template file's value, with the board point its new nodes go to. */
  importTemplate?: (template: unknown, path: string, at: { x: number; y: number }) => void;
  /** The configured web image cache folder ('' when none). */
  cacheDir?: () => Promise<string>;
  /** A frame of a video drawn by the page, as a data URL ('' when none); used when the native thumbnail gives nothing. */
  grabVideoFrame?: (displayUrl: string) => Promise<string>;
  now?: () => number;
}

/** Adds files and dropped paths to the board through the model. */
export class CanvasAdditions {
  private readonly invoke: Invoke;
  private lastDrop: { key: string; at: number } | null = null;

  constructor(
    private readonly model: NodeBoard,
    private readonly options: AdditionOptions = {},
  ) {
    this.invoke = options.invoke ?? (shellInvoke as Invoke);
  }

  private now(): number {
    return this.options.now ? this.options.now() : Date.now();
  }

  private async cachedPath(path: string, log: string): Promise<string> {
    try {
      const dir = this.options.cacheDir ? await this.options.cacheDir().catch(() => '') : '';
      const reply = await this.invoke<unknown>('cache_local_file_to_dir', dir ? { path, dir } : { path });
      return typeof reply === 'string' && reply ? reply : path;
    } catch (error) {
      console.warn(log, error);
      return path;
    }
  }

  private async isFile(path: string): Promise<boolean> {
    try {
      const kind = await this.invoke<unknown>('path_kind', { path });
      return kind === 'file' || kind === undefined || kind === null;
    } catch {
      return true;
    }
  }

  private baseNode(kind: string, item: CanvasNodeRecord['item'], position: { x: number; y: number }, size: { width: number; height: number }): CanvasNodeRecord {
    return { id: makeCanvasNodeId(item.id, kind, this.model.activeCanvasId), item, ...position, ...size };
  }

  /** The native thumbnail of a video, else a frame the page grabs itself; '' when neither works. */
  private async videoThumbnail(path: string): Promise<string> {
    let reason: unknown = 'empty';
    try {
      const thumb = await this.invoke<unknown>('get_video_thumb', { path });
      if (typeof thumb === 'string' && thumb) return thumb;
    } catch (error) {
      reason = error;
    }
    try {
      const frame = await (this.options.grabVideoFrame ?? makeVideoStill)(toDisplaySource(path));
      if (typeof frame === 'string' && /^data:image\//i.test(frame)) return frame;
    } catch (error) {
      reason = error;
    }
    console.warn(additionLogs.videoThumbFailed, errorMessage(reason));
    return '';
  }

  /** A local image, video or audio file as a node (nothing for other files). */
  async nodeForLocalFile(path: string, index: number, point: { x: number; y: number } | null, view: PlacementView | null): Promise<CanvasNodeRecord | null> {
    const kind = isImagePath(path) ? 'image' : isVideoPath(path) ? 'video' : isAudioPath(path) ? 'audio' : null;
    if (!kind || !(await this.isFile(path))) return null;
    const log = kind === 'image' ? additionLogs.imageCacheFailed : kind === 'video' ? additionLogs.videoCacheFailed : additionLogs.audioCacheFailed;
    const stored = await this.cachedPath(path, log);
    const now = this.now();
    const itemId = randomId();
    const copied = stored !== path;
    const item: CanvasNodeRecord['item'] = {
      id: itemId,
      type: kind === 'audio' ? 'file' : kind,
      name: fileName(stored) || (kind === 'image' ? additionTexts.imageName : kind === 'video' ? additionTexts.videoName : additionTexts.audioName),
      path: stored,
      url: toDisplaySource(stored),
      createdAt: now,
      isQuickAccess: false,
      ...(copied ? { sourceUrl: path, originalUrl: path } : {}),
    };
    const position = placementForNewNode(index, point, view, this.model.nodes.length);
    if (kind === 'audio') return this.baseNode('audio', item, position, { width: 320, height: 92 });
    if (kind === 'video') {
      // A video without a frame still goes on the board.
      const thumb = await this.videoThumbnail(stored);
      if (thumb) item.thumbnail = thumb;
      const measured = item.thumbnail && this.options.measure ? await this.options.measure(String(item.thumbnail)) : null;
      return this.baseNode('media', item, position, measured ? fitMediaSize(measured.width, measured.height) : { width: 320, height: 180 });
    }
    const measured = this.options.measure ? await this.options.measure(String(item.url)) : null;
    return this.baseNode('image', item, position, fitMediaSize(measured?.width, measured?.height));
  }

  /**
   * Dropped paths: JSON files go to the template reader, the rest become media nodes. The same
   * list dropped again within 700 ms (a DOM drop and the shell's report of it) is ignored.
   */
  async addDroppedPaths(rawPaths: readonly string[], point: { x: number; y: number } | null, view: PlacementView | null = null): Promise<number> {
    let paths = [...new Set(rawPaths.map((p) => normalizeLocalPath(p)).filter(Boolean))];
    const key = paths.join('\n');
    const at = this.now();
    const recent = this.lastDrop && at - this.lastDrop.at < DROP_REPEAT_MS;
    if (recent && this.lastDrop!.key === key) return 0;
    if (recent) paths = paths.filter(isJsonPath);
    if (paths.length === 0) return 0;
    this.lastDrop = { key, at };

    const json = paths.filter(isJsonPath);
    let media = paths.filter((p) => !isJsonPath(p));
    for (const path of json) {
      try {
        const template = await this.invoke<unknown>('read_canvas_template_json', { path });
        this.options.importTemplate?.(template, path, placementForNewNode(0, point, view, this.model.nodes.length));
      } catch (error) {
        console.warn(additionLogs.templateFailed, errorMessage(error));
      }
    }
    if (media.length > 0) {
      try {
        const expanded = await this.invoke<unknown>('collect_drop_media_paths', { paths: media });
        if (Array.isArray(expanded)) media = expanded.filter((p): p is string => typeof p === 'string');
      } catch (error) {
        console.warn(additionLogs.scanFailed, error);
      }
    }
    const nodes: CanvasNodeRecord[] = [];
    for (let i = 0; i < media.length; i++) {
      const node = await this.nodeForLocalFile(media[i], i, point, view);
      if (node) nodes.push(node);
    }
    return this.addDroppedMedia(nodes, media.length, json.length > 0);
  }

  /** Records a drop handled by the page, so that the shell's report of it within 700 ms is ignored. */
  recordDrop(key: string): void {
    this.lastDrop = { key, at: this.now() };
  }

  /** When the page last handled a drop (0: never). */
  get lastDropAt(): number {
    return this.lastDrop?.at ?? 0;
  }

  /** The nodes of one drop go on the board as one step; `total` counts what was dropped. */
  addDroppedMedia(nodes: readonly (CanvasNodeRecord | null)[], total: number, recognisedJson = false): number {
    const added = this.model.addNodes(nodes, { label: additionTexts.addLabel });
    if (added === 0 && !recognisedJson) this.model.showToast(additionTexts.onlyMedia);
    else if (added > 0 && added < total) this.model.showToast(additionTexts.partly(added, total - added));
    else if (added > 0) this.model.showToast(additionTexts.added(added));
    return added;
  }
}
