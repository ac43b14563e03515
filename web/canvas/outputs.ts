// Outputs of generating and media-tool nodes: copies of them placed beside their node, and the
// library folder a canvas's generated media are filed in.
import type { FolderRecord } from '../shared/folders';
import { fitMediaSize } from './additions';
import type { CanvasModel } from './CanvasModel';
import { makeCanvasNodeId, randomId } from './nodes';
import type { CanvasAiOutput, CanvasNodeRecord } from './types';

export const outputTexts = {
  videoNotReady: '这条视频还不能复制到画布',
  imageNotReady: '这张图还不能复制到画布',
  videoLabel: '复制输出视频到画布',
  imageLabel: '复制输出图片到画布',
  videoCopied: '已复制这条视频到画布',
  imageCopied: '已复制这张图到画布',
} as const;

type Size = { width: number; height: number };

function overlaps(a: { x: number; y: number } & Size, b: CanvasNodeRecord): boolean {
  return a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height && a.y + a.height > b.y;
}

/** The first free place right of a node for a box of `size`; after 20 tries the last one. */
export function placeBesideNode(node: CanvasNodeRecord, size: Size, index: number, nodes: readonly CanvasNodeRecord[]): { x: number; y: number } {
  let x = Math.max(24, node.x + node.width + 64);
  let y = Math.max(24, node.y + Math.min(44 * index, 260));
  const others = nodes.filter((n) => n.id !== node.id);
  for (let attempt = 1; attempt <= 20; attempt++) {
    const box = { x, y, ...size };
    if (!others.some((n) => overlaps(box, n))) return { x, y };
    if (attempt === 20) break;
    y += 44;
    if (attempt === 10) {
      x += 44;
      y = Math.max(24, node.y + 44);
    }
  }
  return { x, y };
}

function outputSource(output: CanvasAiOutput): string {
  for (const v of [output.url, output.path, output.thumbnail]) if (typeof v === 'string' && v.trim()) return v.trim();
  return '';
}

export interface CopyOutputOptions {
  measure?: (src: string) => Promise<Size>;
  now?: () => number;
}

/** The size of an output's copy: its own size, else the measured image, else the node's aspect. */
export async function outputCopySize(node: CanvasNodeRecord, output: CanvasAiOutput, video: boolean, measure?: (src: string) => Promise<Size>): Promise<Size> {
  if (typeof output.width === 'number' && typeof output.height === 'number' && output.width > 0 && output.height > 0) {
    return fitMediaSize(output.width, output.height);
  }
  if (!video && measure) {
    const measured = await measure(outputSource(output)).catch(() => null);
    if (measured) return measured;
  }
  if (!video) return fitMediaSize();
  const w = Math.max(1, node.width);
  const h = Math.max(1, node.height);
  return h > w ? { width: Math.max(1, Math.round((300 * w) / h)), height: 300 } : { width: 320, height: Math.max(1, Math.round((320 * h) / w)) };
}

/** Copies one output of a node onto the board beside it; gives the new node's id or ''. */
export async function copyOutputToCanvas(
  model: CanvasModel,
  node: CanvasNodeRecord,
  output: CanvasAiOutput,
  index: number,
  options: CopyOutputOptions = {},
): Promise<string> {
  const video = output.mediaType === 'video' || /\.(?:mp4|mov|webm|mkv|m4v|avi)(?:$|[?#])/i.test(String(output.url ?? output.path ?? ''));
  const source = outputSource(output);
  if (!source || output.status === 'error') {
    model.showToast(video ? outputTexts.videoNotReady : outputTexts.imageNotReady);
    return '';
  }
  const size = await outputCopySize(node, output, video, options.measure);
  const now = options.now ? options.now() : Date.now();
  const itemId = randomId();
  const item: CanvasNodeRecord['item'] = {
    id: itemId,
    type: video ? 'video' : 'image',
    name: output.name || node.item.name || '',
    content: output.name || node.item.name || '',
    ...(output.url ? { url: output.url } : {}),
    ...(output.path ? { path: output.path } : {}),
    ...(output.thumbnail ? { thumbnail: output.thumbnail } : {}),
    createdAt: now,
    isQuickAccess: false,
  };
  const copy: CanvasNodeRecord = {
    id: makeCanvasNodeId(itemId, 'media', model.activeCanvasId),
    item,
    ...placeBesideNode(node, size, index, model.nodes),
    ...size,
    ai: {
      type: video ? 'generated-video' : 'generated-image',
      prompt: output.prompt ?? node.ai?.prompt ?? '',
      status: 'success',
      generatedAt: output.generatedAt ?? now,
    },
  };
  if (model.addNodes([copy], { label: video ? outputTexts.videoLabel : outputTexts.imageLabel }) === 0) return '';
  model.showToast(video ? outputTexts.videoCopied : outputTexts.imageCopied);
  return copy.id;
}

// ---- library folders of generated media ----

export const AI_IMAGES_ROOT = { id: 'ai_generated_images', name: 'AI生图', color: '#06b6d4' } as const;
const CANVAS_FOLDER_PREFIX = 'ai_generated_images:canvas:';

export interface OutputFolderResult {
  folders: FolderRecord[];
  folderId: string;
  changed: boolean;
}

/**
 * Makes sure the folder list holds the root "AI生图" and under it the canvas's own folder; gives
 * the list (changed or not) and the canvas folder's id.
 */
export function canvasOutputFolder(folders: readonly FolderRecord[], canvasId: string, canvasName: string | undefined): OutputFolderResult {
  let list = [...folders];
  let changed = false;
  let root = list.find((f) => f.id === AI_IMAGES_ROOT.id) ?? list.find((f) => !f.parentId && f.name === AI_IMAGES_ROOT.name);
  if (!root) {
    root = { id: AI_IMAGES_ROOT.id, name: AI_IMAGES_ROOT.name, color: AI_IMAGES_ROOT.color };
    list = [root, ...list];
    changed = true;
  }
  const id = canvasId.trim() || 'default';
  const folderId = `${CANVAS_FOLDER_PREFIX}${id}`;
  const name = canvasName?.trim() || (id === 'default' ? '默认画布' : '未命名画布');
  const at = list.findIndex((f) => f.id === folderId);
  if (at < 0) {
    const rootAt = list.indexOf(root);
    const folder: FolderRecord = { id: folderId, name, color: AI_IMAGES_ROOT.color, parentId: root.id };
    list.splice(rootAt + 1, 0, folder);
    changed = true;
  } else {
    const current = list[at];
    if (current.name !== name || current.color !== AI_IMAGES_ROOT.color || current.parentId !== root.id) {
      list[at] = { ...current, name, color: AI_IMAGES_ROOT.color, parentId: root.id };
      changed = true;
    }
  }
  return { folders: changed ? list : [...folders], folderId, changed };
}

/** The folder list as its owner keeps it. */
export interface FolderListStore {
  folders(): readonly FolderRecord[];
  setFolders(folders: FolderRecord[]): void;
}

/** `canvasOutputFolder` over a store: a changed list is stored; gives the canvas folder's id. */
export function ensureCanvasOutputFolder(store: FolderListStore, canvasId: string, canvasName: string | undefined): string {
  const result = canvasOutputFolder(store.folders(), canvasId, canvasName);
  if (result.changed) store.setFolders(result.folders);
  return result.folderId;
}
