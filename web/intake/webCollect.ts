// The web collection: a query into images on disk (native `collect_web_images`), filed as library
// items in a folder named after the query.
import type { FolderRecord } from '../shared/folders';
import { convertFileSrc } from '../shared/shell';
import { errorMessage, invoke, type CommandArgsOf } from '../shared/bridge';
import { readText, writeText } from '../shared/storage';
import { showToast } from '../shared/toast';
import type { LibraryItem } from '../library/types';

export const WEB_CACHE_DIR_KEY = 'mobrel_web_image_cache_dir';
export const COLLECT_COUNT = 10;
export const FOLDER_NAME_UNITS = 32;
export const FOLDER_COLOR = '#0ea5e9';

export const collectTexts = {
  title: '网络收图',
  placeholder: '输入图片需求，比如：新中式的家装效果图',
  hint: '自动收集 10 张网络图片，并新建同名文件夹保存。',
  start: '开始收集',
  busy: '收集中',
  close: '关闭',
  started: (q: string) => `开始收集「${q}」图片`,
  empty: '没有收集到可用图片',
  done: (n: number, folder: string) => `已收集 ${n} 张图片到「${folder}」`,
  failed: (reason: string) => `收集失败：${reason}`,
  retryLater: '请稍后重试',
  undo: '网络收集图片',
};

export interface CollectedWebImage {
  title: string;
  imageUrl: string;
  pageUrl: string;
  path: string;
}

/** Trimmed, each run of white space one blank. */
export function normalizeQuery(query: string): string {
  return query.trim().replace(/\s+/g, ' ');
}

/** The target folder's name: the normalised query, at most 32 UTF-16 code units. */
export function folderNameFor(query: string): string {
  return normalizeQuery(query).slice(0, FOLDER_NAME_UNITS);
}

function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

export function buildCollectedItems(
  results: readonly CollectedWebImage[],
  folder: FolderRecord,
  baseTime: number,
  newId: () => string,
): LibraryItem[] {
  return results.map((result, i) => {
    const title = (result.title ?? '').trim() ? result.title : lastComponent(result.path ?? '') || `${folder.name}_${i + 1}.jpg`;
    const item: Record<string, unknown> = {
      id: `web_collect_${newId()}`,
      type: 'image',
      content: title,
      name: title,
      path: result.path,
      url: convertFileSrc(result.path),
      sourceUrl: result.imageUrl,
      originalUrl: result.imageUrl,
      createdAt: baseTime + i,
      isQuickAccess: false,
      folderId: folder.id,
    };
    if (result.pageUrl) item.pageUrl = result.pageUrl;
    return item as unknown as LibraryItem;
  });
}

/** The stored cache folder, asked of the native side once when none is stored. */
export async function storedCacheDir(): Promise<string | undefined> {
  const stored = (readText(WEB_CACHE_DIR_KEY) ?? '').trim();
  if (stored) return stored;
  try {
    const dir = String((await invoke('get_web_image_cache_dir')) ?? '').trim();
    if (dir) writeText(WEB_CACHE_DIR_KEY, dir);
    return dir || undefined;
  } catch {
    return undefined;
  }
}

/** What the library gives the collection. */
export interface WebCollectHost {
  folders(): readonly FolderRecord[];
  /** Records the undo step, inserts the folder when new, prepends the items, hands them to analysis,
   *  selects the folder and the image tab. */
  file(items: LibraryItem[], folder: FolderRecord, isNew: boolean, undoLabel: string): Promise<void>;
  now?: () => number;
  newId?: () => string;
}

function errorText(error: unknown): string {
  const text = error instanceof Error || typeof error === 'string' ? errorMessage(error) : '';
  return text || collectTexts.retryLater;
}

/** Runs one collection; true when items were filed. */
export async function runCollection(query: string, host: WebCollectHost): Promise<boolean> {
  const normalized = normalizeQuery(query);
  if (!normalized) return false;
  const name = folderNameFor(normalized);
  const existing = host.folders().find((f) => f.name === name);
  const dir = await storedCacheDir();
  showToast(collectTexts.started(normalized));
  try {
    const args: CommandArgsOf<'collect_web_images'> = { query: normalized, count: COLLECT_COUNT };
    if (dir) args.dir = dir;
    const reply = await invoke('collect_web_images', args);
    if (!Array.isArray(reply) || reply.length === 0) {
      showToast(collectTexts.empty);
      return false;
    }
    const newId = host.newId ?? (() => crypto.randomUUID());
    const folder: FolderRecord = existing ?? { id: newId(), name, color: FOLDER_COLOR };
    const items = buildCollectedItems(reply as CollectedWebImage[], folder, (host.now ?? Date.now)(), newId);
    await host.file(items, folder, !existing, collectTexts.undo);
    showToast(collectTexts.done(items.length, folder.name));
    return true;
  } catch (error) {
    console.error('[web-collect] collection failed', error);
    showToast(collectTexts.failed(errorText(error)));
    return false;
  }
}
