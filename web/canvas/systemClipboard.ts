// The system clipboard and the board: pasting images and text onto it, and copying an image node
// out of it (as a file where the platform can, else as image data).
import { errorMessage, invoke as shellInvoke } from '../shared/bridge';
import { imageDataInsteadOfFilesText, isUnsupportedPlatformError } from '../shared/capabilities';
import { assetUrlToPath, localFileUrlPath, isAssetProtocolUrl, isBlobUrl, isImagePath, toDisplaySource } from '../shared/paths';
import { copyImageDataUrlToClipboard } from '../library/pageMedia';
import { readFileAsDataUrl } from '../shared/webDrop';
import { additionTexts, clipboardTextName, clipboardTextSize, fitMediaSize, placementForNewNode, type PlacementView } from './additions';
import type { CanvasModel } from './CanvasModel';
import { canvasTexts } from './strings';
import { isImageNode, makeCanvasNodeId, randomId } from './nodes';
import type { CanvasNodeRecord } from './types';

export const clipboardTexts = {
  pasteLabel: '粘贴剪贴板内容',
  pasted: (parts: string) => `已粘贴${parts}到画布`,
  images: (n: number) => `${n} 张图片`,
  oneText: '1 段文字',
  anything: '剪贴板内容',
  defaultFileName: 'canvas-image.png',
  notImage: '请选择画布里的图片',
  noSource: '这张图片没有可复制的来源',
  copied: '图片已复制，可粘贴到微信等程序',
  copyFailed: '图片复制失败',
  copyButton: '复制图片',
} as const;

export const clipboardLogs = {
  saveFailed: '保存画布图片到本地缓存失败，暂用内存图片:',
  pasteFailed: '粘贴剪贴板内容到画布失败:',
  copyStepFailed: '复制画布图片失败:',
} as const;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Point = { x: number; y: number };

/** What a paste carried, read while its event ran. */
export interface ClipboardContent {
  files: readonly File[];
  text: string;
}

function isImageFile(file: File): boolean {
  return /^image\//i.test(file.type ?? '') || isImagePath(file.name ?? '');
}

/** Image files of a paste: files of an image type or name, else image items of kind file. */
export function clipboardContent(data: DataTransfer | null | undefined): ClipboardContent {
  if (!data) return { files: [], text: '' };
  let files = Array.from(data.files ?? []).filter(isImageFile);
  if (files.length === 0) {
    files = Array.from(data.items ?? [])
      .filter((item) => item.kind === 'file' && /^image\//i.test(item.type))
      .map((item) => item.getAsFile())
      .filter((f): f is File => Boolean(f));
  }
  let text = '';
  try {
    text = data.getData('text/plain') ?? '';
  } catch {
    text = '';
  }
  return { files, text };
}

/** The toast's parts: " 2 张图片", " 1 段文字", both joined by "、", or "剪贴板内容". */
export function pastedParts(images: number, texts: number): string {
  const parts = [images > 0 ? clipboardTexts.images(images) : '', texts > 0 ? clipboardTexts.oneText : ''].filter(Boolean);
  return parts.length > 0 ? ` ${parts.join('、')}` : clipboardTexts.anything;
}

export interface ClipboardOptions {
  invoke?: Invoke;
  measure?: (src: string) => Promise<{ width: number; height: number }>;
  view?: () => PlacementView | null;
  readFile?: (file: Blob) => Promise<string>;
  /** Copies an image data URL to the clipboard (native, then PNG through the shell, then the page). */
  copyDataUrl?: (dataUrl: string) => Promise<void>;
  fetchBlob?: (url: string) => Promise<Blob>;
  now?: () => number;
}

/** The local file a source names: a plain path, a "file:" URL or an asset-protocol address. */
export function localFileOfSource(source: string): string {
  if (isAssetProtocolUrl(source)) return assetUrlToPath(source);
  if (/^file:/i.test(source)) return localFileUrlPath(source);
  if (/^[a-zA-Z][a-zA-Z\d+.-]+:/.test(source) && !/^[a-zA-Z]:[\\/]/.test(source)) return '';
  return source;
}

export class CanvasClipboard {
  private readonly invoke: Invoke;

  constructor(
    private readonly model: CanvasModel,
    private readonly options: ClipboardOptions = {},
  ) {
    this.invoke = options.invoke ?? (shellInvoke as Invoke);
  }

  private now(): number {
    return this.options.now ? this.options.now() : Date.now();
  }

  private async measure(src: string): Promise<{ width: number; height: number }> {
    if (!this.options.measure) return fitMediaSize();
    return this.options.measure(src).catch(() => fitMediaSize());
  }

  /** A pasted or dropped image file, saved to a file; the data URL stays when saving fails. */
  async imageNodeFromFile(file: File, index: number, point: Point | null): Promise<CanvasNodeRecord> {
    const dataUrl = await (this.options.readFile ?? readFileAsDataUrl)(file);
    const fileName = file.name || clipboardTexts.defaultFileName;
    let path = '';
    try {
      const saved = await this.invoke<unknown>('save_dropped_file', { fileName, dataUrl });
      if (typeof saved === 'string' && saved) path = saved;
    } catch (error) {
      console.warn(clipboardLogs.saveFailed, error);
    }
    const itemId = randomId();
    const url = path ? toDisplaySource(path) : dataUrl;
    const item: CanvasNodeRecord['item'] = {
      id: itemId,
      type: 'image',
      name: file.name || additionTexts.imageName,
      url,
      ...(path ? { path } : {}),
      createdAt: this.now(),
      isQuickAccess: false,
    };
    const position = placementForNewNode(index, point, this.options.view?.() ?? null, this.model.nodes.length);
    return { id: makeCanvasNodeId(itemId, 'image', this.model.activeCanvasId), item, ...position, ...(await this.measure(url)) };
  }

  /** The clipboard's image files, or without them its text as one card; gives the number added. */
  async pasteSystemClipboard(content: ClipboardContent, point: Point | null): Promise<number> {
    try {
      const nodes: CanvasNodeRecord[] = [];
      for (const file of content.files) nodes.push(await this.imageNodeFromFile(file, nodes.length, point));
      let texts = 0;
      if (nodes.length === 0 && content.text.trim() !== '') {
        const text = content.text;
        const itemId = randomId();
        const now = this.now();
        nodes.push({
          id: makeCanvasNodeId(itemId, 'text', this.model.activeCanvasId),
          item: { id: itemId, type: 'text', content: text, name: clipboardTextName(text), createdAt: now, updatedAt: now, isQuickAccess: false },
          ...placementForNewNode(0, point, this.options.view?.() ?? null, this.model.nodes.length),
          ...clipboardTextSize(text),
        });
        texts = 1;
      }
      if (nodes.length === 0) return 0;
      const added = this.model.addNodes(nodes, { label: clipboardTexts.pasteLabel });
      if (added > 0) this.model.showToast(clipboardTexts.pasted(pastedParts(added - texts, texts)));
      return added;
    } catch (error) {
      console.warn(clipboardLogs.pasteFailed, error);
      this.model.showToast(canvasTexts.pasteFailed);
      return 0;
    }
  }

  private async readAsDataUrl(source: string, local: string, name: string): Promise<string> {
    if (/^data:image\//i.test(source)) return source;
    if (isBlobUrl(source)) {
      const blob = await (this.options.fetchBlob ?? ((u: string) => fetch(u).then((r) => r.blob())))(source);
      return (this.options.readFile ?? readFileAsDataUrl)(blob);
    }
    let path = local;
    if (!path) {
      const cached = await this.invoke<unknown>('cache_web_image', { url: source, name });
      if (typeof cached !== 'string' || !cached) throw new Error(clipboardTexts.noSource);
      path = cached;
    }
    const dataUrl = await this.invoke<unknown>('read_local_image_data_url', { path });
    if (typeof dataUrl !== 'string' || !/^data:image\//i.test(dataUrl)) throw new Error(clipboardTexts.copyFailed);
    return dataUrl;
  }

  /**
   * Puts an image node on the system clipboard: as a file, else its source through the native
   * copy, else its data (native copy, a PNG through the shell's clipboard, the page's clipboard).
   */
  async copyImageToSystemClipboard(node: CanvasNodeRecord, toasts = true): Promise<boolean> {
    const toast = (message: string) => {
      if (toasts) this.model.showToast(message);
    };
    if (!isImageNode(node)) {
      toast(clipboardTexts.notImage);
      return false;
    }
    const item = node.item;
    const path = typeof item.path === 'string' ? item.path.trim() : '';
    const url = typeof item.url === 'string' ? item.url.trim() : '';
    const thumbnail = typeof item.thumbnail === 'string' ? item.thumbnail.trim() : '';
    const source = path || url || thumbnail;
    if (!source) {
      toast(clipboardTexts.noSource);
      return false;
    }
    const errors: unknown[] = [];
    const step = async (run: () => Promise<unknown>): Promise<boolean> => {
      try {
        await run();
        return true;
      } catch (error) {
        console.warn(clipboardLogs.copyStepFailed, errorMessage(error));
        errors.push(error);
        return false;
      }
    };
    const local = localFileOfSource(source);
    let done = false;
    if (local) done = await step(() => this.invoke('copy_files_to_clipboard', { paths: [local] }));
    // Where files cannot go to the clipboard, the toast says that image data went instead.
    const filesUnsupported = !done && errors.some(isUnsupportedPlatformError);
    if (!done && !isBlobUrl(source)) done = await step(() => this.invoke('copy_image', { dataUrl: source }));
    if (!done) {
      done = await step(async () => {
        const dataUrl = await this.readAsDataUrl(source, local, 'local-vision-reference');
        await (this.options.copyDataUrl ?? copyImageDataUrlToClipboard)(dataUrl);
      });
    }
    if (done) {
      toast(filesUnsupported ? imageDataInsteadOfFilesText() : clipboardTexts.copied);
      return true;
    }
    console.warn(clipboardLogs.copyStepFailed, errorMessage(errors[0]));
    toast(clipboardTexts.copyFailed);
    return false;
  }
}

/** Whether the node card offers "复制图片": an image with a source that is not still generating or failed. */
export function offersImageCopy(node: CanvasNodeRecord): boolean {
  if (!isImageNode(node) || node.ai?.status === 'working' || node.ai?.status === 'error') return false;
  const item = node.item;
  return [item.path, item.url, item.thumbnail].some((v) => typeof v === 'string' && v.trim() !== '');
}
