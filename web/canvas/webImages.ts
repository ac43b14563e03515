// Images from the web on the board: shown at once with their address, then cached and updated in
// place; images handed over by the browser extension are saved first and only then shown.
import { emitTo, errorMessage, invoke as shellInvoke } from '../shared/bridge';
import { toDisplaySource } from '../shared/paths';
import { cacheFirstCandidate, WebImageDropGuard, type CachedCandidate, webImageItem, type WebImageDetails } from '../library/adding';
import type { ExtensionDropPayload } from '../library/extensionDrag';
import { isHttpUrl } from '../library/items';
import { loadImage } from '../library/pageMedia';
import { normalizeImageUrl, suggestWebImageName } from '../shared/webDrop';
import { fitMediaSize, placementForNewNode, type PlacementView } from './additions';
import type { CanvasModel } from './CanvasModel';
import { makeCanvasNodeId } from './nodes';
import type { CanvasNodeRecord } from './types';

export const MEASURE_TIMEOUT_MS = 1800;
export const EXTENSION_SAVE_SUCCEEDED = 'browser-extension-image-save-succeeded';
export const EXTENSION_SAVE_FAILED = 'browser-extension-image-save-failed';

export const webImageTexts = {
  addLabel: '添加图片到画布',
  added: '已添加网页图片到无限画布，正在缓存',
  cacheFailed: '网页图片已加入画布，缓存失败',
  noCandidates: 'No usable image URL candidates',
  extensionSaving: '正在保存网页图片',
  extensionLabel: '添加网页图片到画布',
  extensionSaved: '网页图片已保存到画布',
  extensionSaveFailed: '网页图片保存失败',
  extensionNoImage: '浏览器插件没有返回可用图片',
  extensionLocalizeFailed: '网页图片本地化失败',
  extensionNotTaken: '画布没有接收网页图片',
  extensionName: '网页图片',
} as const;

export const webImageLogs = {
  cacheFailed: '画布网页图片缓存失败:',
  extensionFailed: 'browser extension canvas image save failed:',
  relocateFailed: '网页图片移动到缓存目录失败:',
} as const;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Point = { x: number; y: number };

/** The natural size of an image, or null when it does not load within 1,800 ms. */
export async function naturalSizeOf(src: string): Promise<{ width: number; height: number } | null> {
  try {
    const image = await loadImage(src, MEASURE_TIMEOUT_MS, false);
    return image.naturalWidth > 0 && image.naturalHeight > 0 ? { width: image.naturalWidth, height: image.naturalHeight } : null;
  } catch {
    return null;
  }
}

/** The size of an image fitted for the board; 360 x 260 when it does not load in time. */
export async function measureImage(src: string): Promise<{ width: number; height: number }> {
  const size = await naturalSizeOf(src);
  return fitMediaSize(size?.width, size?.height);
}

export type CachedWebImage = CachedCandidate;

/** Tries up to seven distinct web or inline-image candidates in order; the first cached file wins. */
export async function cacheWebImageCandidates(invoke: Invoke, urls: readonly string[], name: string, dir: string): Promise<CachedWebImage> {
  return cacheFirstCandidate(
    urls,
    normalizeImageUrl,
    (url) => invoke('cache_web_image', dir ? { url, name, dir } : { url, name }),
    webImageTexts.noCandidates,
  );
}

export type { ExtensionDropPayload } from '../library/extensionDrag';

export interface WebImageOptions {
  invoke?: Invoke;
  emit?: (label: string, event: string, payload: unknown) => Promise<void>;
  measure?: (src: string) => Promise<{ width: number; height: number }>;
  cacheDir?: () => Promise<string>;
  view?: () => PlacementView | null;
  now?: () => number;
}

export class CanvasWebImages {
  readonly guard = new WebImageDropGuard();
  private readonly invoke: Invoke;
  private readonly emit: (label: string, event: string, payload: unknown) => Promise<void>;

  constructor(
    private readonly model: CanvasModel,
    private readonly options: WebImageOptions = {},
  ) {
    this.invoke = options.invoke ?? (shellInvoke as Invoke);
    this.emit = options.emit ?? ((label, event, payload) => emitTo(label, event, payload));
  }

  private now(): number {
    return this.options.now ? this.options.now() : Date.now();
  }

  private cacheDir(): Promise<string> {
    return this.options.cacheDir ? this.options.cacheDir().catch(() => '') : Promise.resolve('');
  }

  private measure(src: string): Promise<{ width: number; height: number }> {
    return (this.options.measure ?? measureImage)(src).catch(() => fitMediaSize());
  }

  private tellEdge(event: string, dragId: string | undefined): void {
    if (dragId) void this.emit('edge', event, { dragId }).catch(() => undefined);
  }

  private nodeOfItem(itemId: string): CanvasNodeRecord | undefined {
    return this.model.nodes.find((n) => n.item.id === itemId);
  }

  private dropItem(itemId: string): void {
    this.model.updateCanvasNodesDeferred((nodes) => {
      const next = nodes.filter((n) => n.item.id !== itemId);
      return next.length === nodes.length ? nodes : next;
    });
  }

  private webImageRecord(url: string, name: string, details: WebImageDetails): CanvasNodeRecord['item'] {
    const item = webImageItem(url, name, details, undefined, this.now());
    delete item.folderId;
    return item;
  }

  private async webImageNode(item: CanvasNodeRecord['item'], point: Point | null): Promise<CanvasNodeRecord> {
    const size = await this.measure(toDisplaySource(String(item.url ?? '')));
    const position = placementForNewNode(0, point, this.options.view?.() ?? null, this.model.nodes.length);
    return { id: makeCanvasNodeId(item.id, 'web_image', this.model.activeCanvasId), item, ...position, ...size };
  }

  /**
   * A web image dropped on the board: shown at once, then cached. A browser that reports one drop
   * twice (address and inline data) leaves one node: the inline copy replaces its address.
   */
  async addWebImage(
    rawUrl: string,
    givenName: string | undefined,
    point: Point | null,
    fallbackUrls: readonly string[] = [],
    details: WebImageDetails = {},
  ): Promise<CanvasNodeRecord | null> {
    const url = normalizeImageUrl(rawUrl);
    if (!url) return null;
    const name = givenName?.trim() || suggestWebImageName(url, this.now());
    const item = this.webImageRecord(url, name, details);
    const verdict = this.guard.judge(url, item.id, 'canvas', this.now());
    if (verdict.action === 'ignore') return null;
    if (verdict.replaces) this.dropItem(verdict.replaces.itemId);
    const node = await this.webImageNode(item, point);
    if (this.guard.wasRemoved(item.id)) return null;
    if (this.model.addNodes([node], { label: webImageTexts.addLabel, select: false }) === 0) return null;
    this.model.showToast(webImageTexts.added);
    try {
      const cached = await cacheWebImageCandidates(this.invoke, [url, ...fallbackUrls], name, await this.cacheDir());
      if (this.guard.wasRemoved(node.item.id) || !this.nodeOfItem(node.item.id)) return null;
      const source = isHttpUrl(node.item.sourceUrl) ? node.item.sourceUrl : isHttpUrl(cached.sourceUrl) ? cached.sourceUrl : undefined;
      this.model.editNodes([node.id], (n) => ({
        ...n,
        item: {
          ...n.item,
          url: toDisplaySource(cached.cachedPath),
          path: cached.cachedPath,
          ...(source ? { sourceUrl: source, originalUrl: source } : {}),
        },
      }));
      if (details.captureSource === 'browser-extension') this.tellEdge(EXTENSION_SAVE_SUCCEEDED, details.dragId);
      return this.nodeOfItem(node.item.id) ?? null;
    } catch (error) {
      if (this.guard.wasRemoved(node.item.id) || !this.nodeOfItem(node.item.id)) return null;
      console.warn(webImageLogs.cacheFailed, error);
      if (details.captureSource === 'browser-extension') {
        this.dropItem(node.item.id);
        this.tellEdge(EXTENSION_SAVE_FAILED, details.dragId);
      }
      this.model.showToast(webImageTexts.cacheFailed);
      return null;
    }
  }

  /** The browser extension's image for the board: saved to a file first, then added. */
  async addExtensionImage(payload: ExtensionDropPayload, point: Point | null): Promise<CanvasNodeRecord | null> {
    const dragId = typeof payload.dragId === 'string' ? payload.dragId : undefined;
    this.model.showToast(webImageTexts.extensionSaving);
    try {
      const imageUrl = normalizeImageUrl(payload.imageUrl ?? '');
      const dataUrl = /^data:image\//i.test(payload.dataUrl ?? '') ? String(payload.dataUrl) : '';
      const localPath = typeof payload.localPath === 'string' ? payload.localPath.trim() : '';
      if (!localPath && !dataUrl && !imageUrl) throw new Error(webImageTexts.extensionNoImage);
      const name = [payload.imageTitle, payload.alt, payload.pageTitle].map((t) => (typeof t === 'string' ? t.trim() : '')).find(Boolean) || webImageTexts.extensionName;
      const dir = await this.cacheDir();
      let path = localPath;
      if (path && dir) {
        try {
          const moved = await this.invoke<unknown>('relocate_web_cache_file', { path, dir });
          if (typeof moved === 'string' && moved) path = moved;
        } catch (error) {
          console.warn(webImageLogs.relocateFailed, error);
        }
      }
      if (!path) path = (await cacheWebImageCandidates(this.invoke, [imageUrl, dataUrl], name, dir)).cachedPath;
      if (!path) throw new Error(webImageTexts.extensionLocalizeFailed);
      const details: WebImageDetails = {
        captureSource: 'browser-extension',
        ...(payload.sourceType ? { sourceType: payload.sourceType } : {}),
        ...(isHttpUrl(imageUrl) ? { sourceUrl: imageUrl } : {}),
        ...(payload.pageUrl ? { pageUrl: payload.pageUrl } : {}),
        ...(payload.pageTitle ? { pageTitle: payload.pageTitle } : {}),
        ...(payload.alt ? { imageAlt: payload.alt } : {}),
        ...(typeof payload.width === 'number' ? { width: payload.width } : {}),
        ...(typeof payload.height === 'number' ? { height: payload.height } : {}),
      };
      const item = { ...this.webImageRecord(imageUrl || path, name, details), path, url: toDisplaySource(path) };
      const node = await this.webImageNode(item, point);
      if (this.model.addNodes([node], { label: webImageTexts.extensionLabel, select: false }) === 0) {
        throw new Error(webImageTexts.extensionNotTaken);
      }
      this.tellEdge(EXTENSION_SAVE_SUCCEEDED, dragId);
      this.model.showToast(webImageTexts.extensionSaved);
      return node;
    } catch (error) {
      console.warn(webImageLogs.extensionFailed, errorMessage(error));
      this.tellEdge(EXTENSION_SAVE_FAILED, dragId);
      this.model.showToast(webImageTexts.extensionSaveFailed);
      return null;
    }
  }
}
