// Generated outputs as library items: images in the canvas's folder under "AI生图", videos in
// "AI视频".
import type { RunOutput } from '../../generation/canvasRun';
import type { LibraryItem } from '../../library/types';
import type { FolderRecord } from '../../shared/folders';
import { canvasOutputFolder, type FolderListStore } from '../outputs';

export const AI_VIDEOS_ROOT = { id: 'ai_generated_videos', name: 'AI视频', color: '#10b981' } as const;

/** The "AI视频" root folder (an existing one of that name counts); a missing one goes before the first root folder. */
export function videoOutputFolder(folders: readonly FolderRecord[]): { folders: FolderRecord[]; folderId: string; changed: boolean } {
  const existing = folders.find((f) => f.id === AI_VIDEOS_ROOT.id) ?? folders.find((f) => !f.parentId && f.name === AI_VIDEOS_ROOT.name);
  if (existing) return { folders: [...folders], folderId: existing.id, changed: false };
  const list = [...folders];
  const at = list.findIndex((f) => !f.parentId);
  list.splice(at < 0 ? list.length : at, 0, { id: AI_VIDEOS_ROOT.id, name: AI_VIDEOS_ROOT.name, color: AI_VIDEOS_ROOT.color });
  return { folders: list, folderId: AI_VIDEOS_ROOT.id, changed: true };
}

export interface LibrarySink extends FolderListStore {
  addItem(item: LibraryItem): void;
}

/** Files one output: the folder is made when missing, the item is added (its id is the output's). */
export function fileOutput(sink: LibrarySink, output: RunOutput, media: 'image' | 'video', canvas: { id: string; name?: string }, now = Date.now()): LibraryItem {
  const result = media === 'video' ? videoOutputFolder(sink.folders()) : canvasOutputFolder(sink.folders(), canvas.id, canvas.name);
  if (result.changed) sink.setFolders(result.folders);
  const item: LibraryItem = {
    id: output.id,
    type: media,
    name: output.name,
    content: output.prompt,
    folderId: result.folderId,
    createdAt: now,
    isQuickAccess: false,
    ...(output.path ? { path: output.path } : {}),
    ...(output.url ? { url: output.url } : {}),
    ...(output.thumbnail ? { thumbnail: output.thumbnail } : {}),
    ...(output.sourceUrl ? { sourceUrl: output.sourceUrl, originalUrl: output.sourceUrl } : {}),
  } as LibraryItem;
  sink.addItem(item);
  return item;
}
