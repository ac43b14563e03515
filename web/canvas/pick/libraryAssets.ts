// Library assets as board nodes: which assets can go on the board, the source a copy shows, its
// size, and `addLibraryAsset`, which the picker, the header search and drops all use.
import { libraryApi } from '../../library/libraryApi';
import { loadImage } from '../../library/pageMedia';
import type { AssetListOptions, LibraryItem, StorageMode } from '../../library/types';
import type { FolderRecord } from '../../shared/folders';
import { toDisplaySource } from '../../shared/paths';
import { libraryModel } from '../../library/libraryLink';
import { DEFAULT_MEDIA_SIZE, fitMediaSize, placementForNewNode, type PlacementView } from '../additions';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord, NodeBoard } from '../types';
import { assetTexts, pickerTexts } from './pickTexts';

export const MEASURE_TIMEOUT_MS = 1800;
export const VIDEO_FALLBACK_SIZE = { width: 320, height: 180 } as const;

type Size = { width: number; height: number };
type Point = { x: number; y: number };

export interface LibraryAssetOptions {
  /** Toasts on success and for a missing source (default on). */
  toast?: boolean;
  /** An existing node of the same type showing this asset is returned instead of a new one. */
  reuseExisting?: boolean;
  /** Offsets the placement like the index-th of several additions. */
  dropIndex?: number;
  label?: string;
  select?: boolean;
}

/** What the board needs of the library: its mode, the loaded items and the asset commands. */
export interface LibraryAccess {
  storageMode(): StorageMode;
  ready(): boolean;
  items(): readonly LibraryItem[];
  folders(): readonly FolderRecord[];
  listAssets(options: AssetListOptions): Promise<LibraryItem[]>;
  countAssets(options: AssetListOptions): Promise<number>;
  getAssetById(id: string): Promise<LibraryItem | null>;
}

/** The main window's library, through the model the library view lends. */
export const pageLibraryAccess: LibraryAccess = {
  storageMode: () => libraryModel()?.getState().storageMode ?? 'initializing',
  ready: () => libraryModel()?.getState().ready ?? false,
  items: () => libraryModel()?.items ?? [],
  folders: () => libraryModel()?.getState().folders ?? [],
  listAssets: (options) => libraryApi.listAssets(options),
  countAssets: (options) => libraryApi.countAssets(options),
  getAssetById: (id) => libraryApi.getAssetById(id),
};

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function first(...values: unknown[]): string {
  for (const v of values) {
    const t = text(v);
    if (t) return t;
  }
  return '';
}

export function assetKind(item: LibraryItem | null | undefined): 'image' | 'video' | null {
  if (!item) return null;
  return item.type === 'image' ? 'image' : item.type === 'video' ? 'video' : null;
}

function present(...values: unknown[]): boolean {
  return values.some((v) => typeof v === 'string' && v !== '');
}

/** An image with a thumbnail or some source, or a video with some source. */
export function isUsableAsset(item: LibraryItem | null | undefined): item is LibraryItem {
  const kind = assetKind(item);
  if (!kind || !item) return false;
  if (kind === 'video') return present(item.url, item.path, item.sourceUrl, item.originalUrl);
  return present(item.thumbnail, item.url, item.path, item.sourceUrl, item.originalUrl);
}

/** The source a board copy shows, made loadable; empty when the asset has none. */
export function assetDisplaySource(item: LibraryItem): string {
  const raw =
    assetKind(item) === 'video'
      ? first(item.url, item.path, item.sourceUrl, item.originalUrl)
      : first(item.url, item.thumbnail, item.path, item.sourceUrl, item.originalUrl);
  return raw ? toDisplaySource(raw) : '';
}

function svgText(thumbnail: string): string {
  if (/^\s*</.test(thumbnail)) return thumbnail;
  const match = /^data:([^,]*),(.*)$/is.exec(thumbnail);
  if (!match || !/svg/i.test(match[1])) return '';
  try {
    return /;base64/i.test(match[1]) ? atob(match[2]) : decodeURIComponent(match[2]);
  } catch {
    return '';
  }
}

/** The width and height written in an inline (SVG) thumbnail, or null. */
export function thumbnailTextSize(thumbnail: unknown): Size | null {
  const svg = typeof thumbnail === 'string' ? svgText(thumbnail) : '';
  if (!svg) return null;
  const tag = /<svg\b[^>]*>/i.exec(svg)?.[0] ?? svg;
  const attr = (name: string) => {
    const m = new RegExp(`\\b${name}\\s*=\\s*["']?\\s*([0-9]+(?:\\.[0-9]+)?)`, 'i').exec(tag);
    return m ? Number(m[1]) : 0;
  };
  let width = attr('width');
  let height = attr('height');
  if (!(width > 0 && height > 0)) {
    const box = /\bviewBox\s*=\s*["']\s*[-\d.]+[\s,]+[-\d.]+[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(tag);
    width = box ? Number(box[1]) : 0;
    height = box ? Number(box[2]) : 0;
  }
  return width > 0 && height > 0 ? { width, height } : null;
}

/** The natural size of an image, or null when it fails or takes longer than 1,800 ms. */
export async function measureImage(source: string): Promise<Size | null> {
  if (!source) return null;
  try {
    const image = await loadImage(source, MEASURE_TIMEOUT_MS, false);
    return image.naturalWidth > 0 && image.naturalHeight > 0 ? { width: image.naturalWidth, height: image.naturalHeight } : null;
  } catch {
    return null;
  }
}

/** The size of a copy without measuring: the thumbnail's own text; videos without one 320 x 180. */
export function quickAssetSize(item: LibraryItem): Size {
  if (assetKind(item) === 'video' && !text(item.thumbnail)) return { ...VIDEO_FALLBACK_SIZE };
  const known = thumbnailTextSize(item.thumbnail);
  return known ? fitMediaSize(known.width, known.height) : { ...DEFAULT_MEDIA_SIZE };
}

/** The size of a copy: a video from its thumbnail, an image from its full source, else the thumbnail's text. */
export async function assetNodeSize(item: LibraryItem, measure: (src: string) => Promise<Size | null>): Promise<Size> {
  if (assetKind(item) === 'video') {
    const thumb = text(item.thumbnail);
    if (!thumb) return { ...VIDEO_FALLBACK_SIZE };
    const measured = await measure(toDisplaySource(thumb));
    if (measured) return fitMediaSize(measured.width, measured.height);
    const known = thumbnailTextSize(thumb);
    return known ? fitMediaSize(known.width, known.height) : { ...VIDEO_FALLBACK_SIZE };
  }
  // The full image decides, not a small thumbnail that the copy may show first.
  const full = first(item.url, item.path, item.sourceUrl, item.originalUrl);
  const measured = await measure(full ? toDisplaySource(full) : assetDisplaySource(item));
  if (measured) return fitMediaSize(measured.width, measured.height);
  return quickAssetSize(item);
}

/** A board copy of an asset: a new id, the asset's id as `sourceItemId`, created now. */
export function libraryAssetNode(item: LibraryItem, canvasId: string, position: Point, size: Size, now: number): CanvasNodeRecord {
  const kind = assetKind(item) ?? 'image';
  const id = randomId();
  const copy: LibraryItem = { ...item, id, sourceItemId: item.id, createdAt: now, isQuickAccess: false };
  if (!text(copy.url)) {
    const shown = assetDisplaySource(item);
    if (shown) copy.url = shown;
  }
  return {
    id: makeCanvasNodeId(id, kind === 'video' ? 'media' : 'image', canvasId),
    item: copy,
    x: position.x,
    y: position.y,
    width: size.width,
    height: size.height,
  };
}

export interface AdderDeps {
  library?: LibraryAccess;
  measure?: (src: string) => Promise<Size | null>;
  /** The board's visible area for placements without a point; null without the surface. */
  view?: () => PlacementView | null;
  now?: () => number;
}

/** Puts library assets on a board through its model. */
export class LibraryAssetAdder {
  readonly library: LibraryAccess;

  constructor(
    private readonly model: NodeBoard,
    private readonly deps: AdderDeps = {},
  ) {
    this.library = deps.library ?? pageLibraryAccess;
  }

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  private view(): PlacementView | null {
    return this.deps.view ? this.deps.view() : (this.model.host?.placementView?.() ?? null);
  }

  /** A client point on the board's coordinates (a host without the conversion takes it as is). */
  private boardPoint(point: Point | null): Point | null {
    if (!point) return null;
    return this.model.host?.clientToBoard ? this.model.host.clientToBoard(point.x, point.y) : point;
  }

  /** The asset from the loaded items, else (SQLite mode) from the database. */
  async findAsset(assetId: string): Promise<LibraryItem | null> {
    const loaded = this.library.items().find((i) => i.id === assetId);
    if (loaded) return loaded;
    if (this.library.storageMode() !== 'sqlite') return null;
    try {
      return await this.library.getAssetById(assetId);
    } catch {
      return null;
    }
  }

  /**
   * Adds a copy of a library image or video at a client point (the view without one); gives the
   * new node's id, the existing one's with `reuseExisting`, or empty text when nothing was added.
   */
  async addLibraryAsset(assetId: string, point: Point | null, options: LibraryAssetOptions = {}): Promise<string> {
    const { toast = true, reuseExisting = false, dropIndex = 0, label, select = true } = options;
    const asset = await this.findAsset(assetId);
    if (!isUsableAsset(asset)) return '';
    const kind = assetKind(asset)!;
    const kindText = kind === 'video' ? assetTexts.video : assetTexts.image;
    if (!assetDisplaySource(asset)) {
      if (toast) this.model.showToast(assetTexts.sourceMissing(kindText));
      return '';
    }
    if (reuseExisting) {
      const existing = this.model.nodes.find((n) => n.item?.type === asset.type && n.item?.sourceItemId === asset.id);
      if (existing) return existing.id;
    }
    const size = await assetNodeSize(asset, this.deps.measure ?? measureImage);
    const position = placementForNewNode(dropIndex, this.boardPoint(point), this.view(), this.model.nodes.length);
    const node = libraryAssetNode(asset, this.model.activeCanvasId, position, size, this.now());
    const added = this.model.addNodes([node], { label: label ?? assetTexts.addLabel(kindText), select });
    if (added === 0) return '';
    if (toast) this.model.showToast(assetTexts.added);
    return node.id;
  }

  /** The picker's "add all": copies of the given assets in one step; gives the number added. */
  addLoadedAssets(assets: readonly LibraryItem[]): number {
    const usable = assets.filter(isUsableAsset);
    if (usable.length === 0) return 0;
    const now = this.now();
    const view = this.view();
    const count = this.model.nodes.length;
    const nodes = usable.map((asset, index) =>
      libraryAssetNode(asset, this.model.activeCanvasId, placementForNewNode(index, null, view, count), quickAssetSize(asset), now + index),
    );
    const added = this.model.addNodes(nodes, { label: pickerTexts.addAllLabel });
    if (added > 0) this.model.showToast(pickerTexts.addedAll(added));
    return added;
  }
}
