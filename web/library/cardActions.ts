// The card's actions that talk to the native side: copy, reveal, save as and open.
import { clipboard, dialog } from '../shared/shell/plugins';
import { invoke } from '../shared/bridge';
import { imageDataInsteadOfFilesText, isUnsupportedPlatformError } from '../shared/capabilities';
import { toDisplaySource } from '../shared/paths';
import { defaultSaveName, isClipboardFileSource, originalSourceCandidate, saveFilters } from './cardHelpers';
import { dataUrlBytes, toPngDataUrl } from './pageMedia';
import { cardTexts, libraryLogs } from './strings';
import type { LibraryItem } from './types';

export interface CardActionDeps {
  toPng?: (source: string) => Promise<string>;
}

/** Gives whether image data went instead of the file because this platform cannot copy files. */
async function copyImage(item: LibraryItem, deps: CardActionDeps): Promise<boolean> {
  const source = item.path || item.url || item.content || '';
  if (!source) throw new Error(cardTexts.noImageToCopy);
  let filesUnsupported = false;
  if (isClipboardFileSource(source)) {
    try {
      await invoke('copy_files_to_clipboard', { paths: [source] });
      return false;
    } catch (error) {
      // the image itself goes to the clipboard instead
      filesUnsupported = isUnsupportedPlatformError(error);
    }
  }
  try {
    await invoke('copy_image', { dataUrl: source });
    return filesUnsupported;
  } catch {
    // the page converts it and tries again
  }
  const png = await (deps.toPng ?? toPngDataUrl)(toDisplaySource(source));
  try {
    await invoke('copy_image', { dataUrl: png });
  } catch {
    await clipboard.writeImage(dataUrlBytes(png));
  }
  return filesUnsupported;
}

/** Copies what the card holds; resolves with the toast to show. */
export async function copyItem(item: LibraryItem, deps: CardActionDeps = {}): Promise<{ ok: boolean; message: string }> {
  try {
    if (item.type === 'text') {
      await clipboard.writeText(item.content ?? '');
      return { ok: true, message: cardTexts.textCopied };
    }
    if (item.type === 'image') {
      const instead = await copyImage(item, deps);
      return { ok: true, message: instead ? imageDataInsteadOfFilesText() : cardTexts.imageCopied };
    }
    await clipboard.writeText(item.path || item.name || '');
    return { ok: true, message: cardTexts.pathCopied };
  } catch {
    return { ok: false, message: item.type === 'image' ? cardTexts.imageCopyFailed : cardTexts.copyFailed };
  }
}

/** Reveals the original file when it still exists, else the cached copy; returns the toast, if any. */
export async function revealItem(item: LibraryItem): Promise<string | null> {
  const path = item.path ?? '';
  const original = originalSourceCandidate(item);
  let target = path;
  if (original) {
    try {
      const kind = await invoke('path_kind', { path: original });
      if (kind === 'file' || kind === 'directory') target = original;
    } catch (error) {
      console.warn(libraryLogs.revealCheckFailed, error);
    }
  }
  try {
    await invoke('show_in_folder', { path: target });
  } catch {
    return cardTexts.revealFailed;
  }
  return original && target === path ? cardTexts.revealedCache : null;
}

/** The save dialog, then the native copy; returns the toast, or null when cancelled. */
export async function saveItemAs(item: LibraryItem, now = Date.now()): Promise<string | null> {
  try {
    const dest = await dialog.save({ defaultPath: defaultSaveName(item, now), filters: saveFilters(item) });
    if (!dest) return null;
    await invoke('save_item_source_as', {
      source: item.path || item.url || '',
      dest,
      content: item.content ?? '',
      itemType: item.type,
    });
    return cardTexts.saved;
  } catch {
    return cardTexts.saveFailed;
  }
}

export async function openWithSystem(path: string): Promise<void> {
  await invoke('open_file', { path });
}
