// A library asset put on the board by a drop of its id: a copy with a new id that remembers the
// asset it came from.
import { invoke as shellInvoke } from '../shared/bridge';
import { toDisplaySource } from '../shared/paths';
import type { LibraryItem } from '../library/types';
import { fitMediaSize, placementForNewNode, type PlacementView } from './additions';
import type { CanvasModel } from './CanvasModel';
import { makeCanvasNodeId, randomId } from './nodes';
import type { CanvasNodeRecord } from './types';

export interface AddLibraryAssetOptions {
  toast?: boolean;
  reuseExisting?: boolean;
  dropIndex?: number;
  label?: string;
  select?: boolean;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Point = { x: number; y: number };

export interface LibraryAssetContext {
  model: CanvasModel;
  invoke?: Invoke;
  view?: () => PlacementView | null;
  measure?: (src: string) => Promise<{ width: number; height: number }>;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** The source a board copy of the asset shows; '' when it has none. */
export function assetDisplaySource(asset: LibraryItem): string {
  const keys = asset.type === 'video' ? (['url', 'path', 'sourceUrl', 'originalUrl'] as const) : (['url', 'thumbnail', 'path', 'sourceUrl', 'originalUrl'] as const);
  for (const key of keys) {
    const value = text(asset[key]);
    if (value) return toDisplaySource(value);
  }
  return '';
}

/** Adds a copy of a library image or video at a point; gives the node id, or '' when nothing was added. */
export async function addLibraryAsset(ctx: LibraryAssetContext, assetId: string, point: Point | null, options: AddLibraryAssetOptions = {}): Promise<string> {
  const invoke = ctx.invoke ?? (shellInvoke as Invoke);
  const { model } = ctx;
  let asset: LibraryItem | null = null;
  try {
    const found = await invoke<unknown>('get_asset_by_id', { id: assetId });
    if (found && typeof found === 'object') asset = found as LibraryItem;
  } catch {
    asset = null;
  }
  if (!asset || (asset.type !== 'image' && asset.type !== 'video')) return '';
  const kind = asset.type === 'video' ? '视频' : '图片';
  const source = assetDisplaySource(asset);
  if (!source) {
    if (options.toast !== false) model.showToast(`${kind}源丢失，无法添加到画布`);
    return '';
  }
  if (options.reuseExisting) {
    const existing = model.nodes.find((n) => n.item.type === asset!.type && n.item.sourceItemId === assetId);
    if (existing) return existing.id;
  }
  let size = asset.type === 'video' ? { width: 320, height: 180 } : fitMediaSize();
  const measureSource = asset.type === 'video' ? text(asset.thumbnail) : source;
  if (measureSource && ctx.measure) size = await ctx.measure(toDisplaySource(measureSource)).catch(() => size);
  const itemId = randomId();
  const node: CanvasNodeRecord = {
    id: makeCanvasNodeId(itemId, 'media', model.activeCanvasId),
    item: { ...asset, id: itemId, sourceItemId: assetId, createdAt: Date.now(), isQuickAccess: false },
    ...placementForNewNode(options.dropIndex ?? 0, point, ctx.view?.() ?? null, model.nodes.length),
    ...size,
  };
  if (model.addNodes([node], { label: options.label ?? `添加${kind}到画布`, select: options.select ?? true }) === 0) return '';
  if (options.toast !== false) model.showToast('已添加到无限画布');
  return node.id;
}
