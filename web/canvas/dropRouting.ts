// Where a drop on the board goes: a library asset, a web image, local media paths, or files
// carried by the drag itself; and when the shell's own report of a file drop is taken.
import { isImagePath, isJsonPath, isVideoPath, mediaPathsFromDataTransfer } from '../shared/paths';
import { extractWebImageDrop, firstImageFile, readFileAsDataUrl } from '../shared/webDrop';
import { additionTexts } from './additions';

export const WEB_IMAGE_QUIET_MS = 1500;
export const DOM_DROP_QUIET_MS = 700;

type Point = { x: number; y: number };

export type DropRoute = 'asset' | 'web-image' | 'paths' | 'files' | 'nothing';

export interface DropTargets {
  /** Adds the library asset when the id names one that can be added; gives the node id or ''. */
  addLibraryAsset(assetId: string, point: Point): Promise<string>;
  addWebImage(url: string, name: string | undefined, point: Point, fallbackUrls: string[]): Promise<unknown>;
  addDroppedPaths(paths: string[], point: Point): Promise<number>;
  /** Image files (as pasted images) and video files (by their path), as one drop. */
  addDroppedFiles(images: File[], videoPaths: string[], total: number, hasJson: boolean, point: Point): Promise<number>;
  recordDrop(key: string): void;
  toast(message: string): void;
  /** The web image drop's time, for the shell's report that may follow it. */
  noteWebImageDrop(): void;
}

function read(data: DataTransfer, type: string): string {
  try {
    return data.getData(type) ?? '';
  } catch {
    return '';
  }
}

/** An asset id the drag may carry as its plain text: one word, no address or path. */
export function libraryAssetIdOf(data: DataTransfer): string {
  const text = read(data, 'text/plain').trim();
  if (!text || text.length > 160 || /\s/.test(text) || /[:/\\.]/.test(text)) return '';
  return text;
}

function pathOfFile(file: File): string {
  const path = (file as File & { path?: unknown }).path;
  return typeof path === 'string' ? path : '';
}

/** A signature of the dropped media files: name, size and modification time of each. */
export function fileDropSignature(files: readonly File[]): string {
  return files.map((f) => `${f.name}|${f.size}|${f.lastModified}`).join('\n');
}

function isImageFile(file: File): boolean {
  return /^image\//i.test(file.type ?? '') || isImagePath(file.name ?? '');
}

function isVideoFile(file: File): boolean {
  return /^video\//i.test(file.type ?? '') || isVideoPath(file.name ?? '');
}

/** Runs one DOM drop on the surface through the first way that takes it. */
export async function routeSurfaceDrop(data: DataTransfer, point: Point, targets: DropTargets): Promise<DropRoute> {
  const assetId = libraryAssetIdOf(data);
  if (assetId && (await targets.addLibraryAsset(assetId, point).catch(() => ''))) return 'asset';

  const web = extractWebImageDrop(data);
  if (web && /^(?:https?:|data:image\/)/i.test(web.url)) {
    targets.noteWebImageDrop();
    const file = firstImageFile(data);
    if (file) {
      try {
        const dataUrl = await readFileAsDataUrl(file);
        await targets.addWebImage(dataUrl, file.name || web.name, point, [web.url, ...web.fallbackUrls]);
        return 'web-image';
      } catch {
        // the page's address instead
      }
    }
    await targets.addWebImage(web.url, web.name, point, web.fallbackUrls);
    return 'web-image';
  }

  const paths = mediaPathsFromDataTransfer(data);
  if (paths.length > 0) {
    await targets.addDroppedPaths(paths, point);
    return 'paths';
  }

  const files = Array.from(data.files ?? []);
  const images = files.filter(isImageFile);
  const videos = files.filter((f) => !images.includes(f) && isVideoFile(f));
  const hasJson = files.some((f) => isJsonPath(f.name ?? ''));
  if (images.length > 0 || videos.length > 0 || hasJson) {
    targets.recordDrop(fileDropSignature([...images, ...videos]));
    const videoPaths = videos.map(pathOfFile).filter(Boolean);
    await targets.addDroppedFiles(images, videoPaths, images.length + videos.length, hasJson, point);
    return 'files';
  }

  targets.toast(additionTexts.onlyMedia);
  return 'nothing';
}

/** The shell's file drops while the workbench is open: which ones the board takes. */
export class NativeDropRules {
  private webImageAt = -Infinity;
  private domDropAt = -Infinity;

  constructor(private readonly now: () => number = Date.now) {}

  noteWebImageDrop(): void {
    this.webImageAt = this.now();
  }

  noteDomDrop(): void {
    this.domDropAt = this.now();
  }

  /** False right after a web image drop, and right after a page drop unless JSON files come. */
  accepts(paths: readonly string[]): boolean {
    const t = this.now();
    if (t - this.webImageAt < WEB_IMAGE_QUIET_MS) return false;
    if (t - this.domDropAt < DOM_DROP_QUIET_MS && !paths.some(isJsonPath)) return false;
    return true;
  }
}

/** A pointer position the shell reports in physical pixels, as page (logical) pixels. */
export function physicalToLogical(position: { x: number; y: number }, scaleFactor: number): Point {
  const s = Number.isFinite(scaleFactor) && scaleFactor > 0 ? scaleFactor : 1;
  return { x: position.x / s, y: position.y / s };
}
