// Inputs uploaded from disk for a target node: images from the page's file chooser (saved like
// pasted images), videos and audio through the shell's file dialog, placed left of the target,
// added without selecting them and connected to it.
import { errorMessage, invoke as shellInvoke } from '../../shared/bridge';
import { dialog, type OpenDialogOptions } from '../../shared/shell/plugins';
import { toDisplaySource } from '../../shared/paths';
import { additionTexts, CanvasAdditions, fitMediaSize } from '../additions';
import type { CanvasModel, FusionSlot } from '../CanvasModel';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';
import {
  AUDIO_EXTENSIONS,
  connectTexts,
  imageUploadLimit,
  imageUploadPosition,
  isImageFile,
  MAX_AUDIO_UPLOADS,
  MAX_VIDEO_UPLOADS,
  takesAudios,
  takesVideos,
  VIDEO_EXTENSIONS,
  videoUploadPosition,
} from './connectRules';

export const uploadLogs = {
  saveFailed: '保存画布图片到本地缓存失败，暂用内存图片:',
  videoFailed: '添加参考视频失败:',
  audioFailed: '添加参考音频失败:',
} as const;

/** What the shell's dialog chooses for one kind of reference. */
interface MediaChoice {
  takes(target: CanvasNodeRecord): boolean;
  refused?: string;
  title: string;
  filter: { name: string; extensions: string[] };
  max: number;
  kind: 'video' | 'audio';
  readFailed: string;
  addFailed: string;
  log: string;
  undo: string;
}

const VIDEO_CHOICE: MediaChoice = {
  takes: takesVideos,
  refused: connectTexts.videoOnly,
  title: connectTexts.videoDialogTitle,
  filter: { name: 'Video', extensions: [...VIDEO_EXTENSIONS] },
  max: MAX_VIDEO_UPLOADS,
  kind: 'video',
  readFailed: connectTexts.videoReadFailed,
  addFailed: connectTexts.videoAddFailed,
  log: uploadLogs.videoFailed,
  undo: connectTexts.videoUndo,
};

const AUDIO_CHOICE: MediaChoice = {
  takes: takesAudios,
  title: connectTexts.audioDialogTitle,
  filter: { name: 'Audio', extensions: [...AUDIO_EXTENSIONS] },
  max: MAX_AUDIO_UPLOADS,
  kind: 'audio',
  readFailed: connectTexts.audioReadFailed,
  addFailed: connectTexts.audioAddFailed,
  log: uploadLogs.audioFailed,
  undo: connectTexts.audioUndo,
};

export const MEASURE_TIMEOUT_MS = 1800;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface UploadOptions {
  invoke?: Invoke;
  /** The shell's open dialog (paths or null). */
  openDialog?: (options: OpenDialogOptions) => Promise<string | string[] | null>;
  readDataUrl?: (file: File) => Promise<string>;
  measure?: (src: string) => Promise<{ width: number; height: number } | null>;
  additions?: CanvasAdditions;
  now?: () => number;
}

export function readFileAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

/** The natural size of an image source; null on failure or after 1,800 ms. */
export function measureImageSource(src: string): Promise<{ width: number; height: number } | null> {
  return new Promise((resolve) => {
    const img = new Image();
    const timer = setTimeout(() => resolve(null), MEASURE_TIMEOUT_MS);
    img.onload = () => {
      clearTimeout(timer);
      resolve(img.naturalWidth > 0 && img.naturalHeight > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : null);
    };
    img.onerror = () => {
      clearTimeout(timer);
      resolve(null);
    };
    img.src = src;
  });
}

export class InputUploads {
  private readonly invoke: Invoke;
  private readonly additions: CanvasAdditions;

  constructor(
    private readonly model: CanvasModel,
    private readonly options: UploadOptions = {},
  ) {
    this.invoke = options.invoke ?? (shellInvoke as Invoke);
    this.additions = options.additions ?? new CanvasAdditions(model, { invoke: this.invoke, measure: options.measure ?? measureImageSource });
  }

  private target(id: string): CanvasNodeRecord | undefined {
    return this.model.nodes.find((n) => n.id === id);
  }

  /**
   * Chosen image files become image nodes connected to the target (into the fusion slot named,
   * if any); gives how many were added.
   */
  async uploadImages(targetId: string, files: readonly File[], slot: FusionSlot | null = null): Promise<number> {
    const target = this.target(targetId);
    if (!target) return 0;
    const images = files.filter(isImageFile);
    if (images.length === 0) {
      this.model.showToast(connectTexts.chooseImages);
      return 0;
    }
    const { limit, message } = imageUploadLimit(target, slot !== null);
    if (limit <= 0) {
      if (message) this.model.showToast(message);
      return 0;
    }
    const chosen = images.slice(0, limit);
    const nodes: CanvasNodeRecord[] = [];
    let unreadable = false;
    for (const file of chosen) {
      const node = await this.imageNode(file, target, nodes.length);
      if (node) nodes.push(node);
      else unreadable = true;
    }
    if (unreadable) this.model.showToast(connectTexts.imageReadFailed);
    if (nodes.length === 0) return 0;
    const added = this.model.addNodes(nodes, { label: connectTexts.imageUndo, select: false });
    if (added > 0 && slot) this.model.connectInput(nodes[0].id, targetId, slot);
    else if (added > 0) this.model.connectInputs(nodes.map((n) => n.id), targetId);
    return added;
  }

  private async imageNode(file: File, target: CanvasNodeRecord, index: number): Promise<CanvasNodeRecord | null> {
    let dataUrl: string;
    try {
      dataUrl = await (this.options.readDataUrl ?? readFileAsDataUrl)(file);
    } catch {
      return null;
    }
    if (!dataUrl.startsWith('data:')) return null;
    const fileName = file.name || 'canvas-image.png';
    let path = '';
    try {
      const saved = await this.invoke<unknown>('save_dropped_file', { fileName, dataUrl });
      if (typeof saved === 'string') path = saved;
    } catch (error) {
      console.warn(uploadLogs.saveFailed, error);
    }
    const measure = this.options.measure ?? measureImageSource;
    const size = fitMediaSize(...sizeArgs(await measure(dataUrl).catch(() => null)));
    const now = this.options.now ? this.options.now() : Date.now();
    const itemId = randomId();
    const item: CanvasNodeRecord['item'] = {
      id: itemId,
      type: 'image',
      name: file.name || additionTexts.imageName,
      url: path ? toDisplaySource(path) : dataUrl,
      createdAt: now,
      isQuickAccess: false,
      ...(path ? { path } : {}),
    };
    const at = imageUploadPosition(target, size.width, index);
    return { id: makeCanvasNodeId(itemId, 'image', this.model.activeCanvasId), item, ...at, ...size };
  }

  /** Reference videos chosen in the shell's dialog become video nodes connected to the target. */
  uploadVideos(targetId: string): Promise<number> {
    return this.uploadMedia(targetId, VIDEO_CHOICE);
  }

  /** Reference audio chosen in the shell's dialog becomes audio nodes connected to the target. */
  uploadAudios(targetId: string): Promise<number> {
    return this.uploadMedia(targetId, AUDIO_CHOICE);
  }

  private async uploadMedia(targetId: string, choice: MediaChoice): Promise<number> {
    const target = this.target(targetId);
    if (!target) return 0;
    if (!choice.takes(target)) {
      if (choice.refused) this.model.showToast(choice.refused);
      return 0;
    }
    try {
      const open = this.options.openDialog ?? ((o: OpenDialogOptions) => dialog.open(o));
      const picked = await open({ title: choice.title, multiple: choice.max > 1, filters: [choice.filter] });
      const paths = (Array.isArray(picked) ? picked : picked ? [picked] : []).filter((p) => typeof p === 'string' && p).slice(0, choice.max);
      if (paths.length === 0) return 0;
      const nodes: CanvasNodeRecord[] = [];
      for (const path of paths) {
        const node = await this.additions.nodeForLocalFile(path, nodes.length, null, null);
        const kind = node?.item.type === 'video' ? 'video' : node?.item.type === 'file' ? 'audio' : null;
        if (!node || kind !== choice.kind) continue;
        nodes.push({ ...node, ...videoUploadPosition(this.target(targetId) ?? target, node.width, nodes.length) });
      }
      if (nodes.length === 0) {
        this.model.showToast(choice.readFailed);
        return 0;
      }
      const added = this.model.addNodes(nodes, { label: choice.undo, select: false });
      if (added > 0) this.model.connectInputs(nodes.map((n) => n.id), targetId);
      return added;
    } catch (error) {
      console.warn(choice.log, errorMessage(error));
      this.model.showToast(choice.addFailed);
      return 0;
    }
  }
}

function sizeArgs(size: { width: number; height: number } | null): [number | undefined, number | undefined] {
  return size ? [size.width, size.height] : [undefined, undefined];
}
