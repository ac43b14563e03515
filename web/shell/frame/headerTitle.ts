import { folderPathLabel, type FolderRecord } from '../../shared/folders';
import { frameTexts } from '../strings';

export function headerTitle(
  canvasMode: boolean,
  folders: readonly FolderRecord[],
  folderId: string | null | undefined,
): string {
  if (canvasMode) return frameTexts.canvasTitle;
  if (!folderId) return frameTexts.rootTitle;
  return folderPathLabel(folders, folderId) || frameTexts.unknownFolder;
}
