// Inputs uploaded from disk for a target node: images from the page's file chooser (saved like
// pasted images) and videos through the shell's file dialog, placed left of the target, added
// without selecting them and connected to it.
import { errorMessage, invoke as shellInvoke } from '../../shared/bridge';
import { dialog, type OpenDialogOptions } from '../../shared/shell/plugins';
import { toDisplaySource } from '../../shared/paths';
import { additionTexts, CanvasAdditions, fitMediaSize } from '../additions';
import type { CanvasModel } from '../CanvasModel';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';
import {
  connectTexts,
  imageUploadLimit,
  imageUploadPosition,
  isImageFile,
  MAX_VIDEO_UPLOADS,
  takesVideos,
  VIDEO_EXTENSIONS,
  videoUploadPosition,
} from './connectRules';

export const uploadLogs = {
  saveFailed: '保存画布图片到本地缓存失败，暂用内存图片:',
  videoFailed: '添加参考视频失败:',
} as const;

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

  /** Chosen image files become image nodes connected to the target; gives how many were added. */
  async uploadImages(targetId: string, files: readonly File[], slotChosen = false): Promise<number> {
    const target = this.target(targetId);
    if (!target) return 0;
    const images = files.filter(isImageFile);
    if (images.length === 0) {
      this.model.showToast(connectTexts.chooseImages);
      return 0;
    }
    const { limit, message } = imageUploadLimit(target, slotChosen);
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
    if (added > 0) this.model.connectInputs(nodes.map((n) => n.id), targetId);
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
  async uploadVideos(targetId: string): Promise<number> {
    const target = this.target(targetId);
    if (!target) return 0;
    if (!takesVideos(target)) {
      this.model.showToast(connectTexts.videoOnly);
      return 0;
    }
    try {
      const open = this.options.openDialog ?? ((o: OpenDialogOptions) => dialog.open(o));
      const picked = await open({
        title: connectTexts.videoDialogTitle,
        multiple: MAX_VIDEO_UPLOADS > 1,
        filters: [{ name: 'Video', extensions: [...VIDEO_EXTENSIONS] }],
      });
      const paths = (Array.isArray(picked) ? picked : picked ? [picked] : []).filter((p) => typeof p === 'string' && p).slice(0, MAX_VIDEO_UPLOADS);
      if (paths.length === 0) return 0;
      const nodes: CanvasNodeRecord[] = [];
      for (const path of paths) {
        const node = await this.additions.nodeForLocalFile(path, nodes.length, null, null);
        if (!node || node.item.type !== 'video') continue;
        nodes.push({ ...node, ...videoUploadPosition(this.target(targetId) ?? target, node.width, nodes.length) });
      }
      if (nodes.length === 0) {
        this.model.showToast(connectTexts.videoReadFailed);
        return 0;
      }
      const added = this.model.addNodes(nodes, { label: connectTexts.videoUndo, select: false });
      if (added > 0) this.model.connectInputs(nodes.map((n) => n.id), targetId);
      return added;
    } catch (error) {
      console.warn(uploadLogs.videoFailed, errorMessage(error));
      this.model.showToast(connectTexts.videoAddFailed);
      return 0;
    }
  }
}

function sizeArgs(size: { width: number; height: number } | null): [number | undefined, number | undefined] {
  return size ? [size.width, size.height] : [undefined, undefined];
}
