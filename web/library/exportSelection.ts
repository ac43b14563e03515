// Exporting the selected cards into a folder the user picks.
import { invoke } from '../shared/bridge';
import { pathInFolder } from '../shared/paths';
import { dialog } from '../shared/shell/plugins';
import { showToast } from '../shared/toast';
import { exportFileName, exportFolder } from './selectionRules';
import { selectionLogs, selectionTexts } from './selectionStrings';
import type { LibraryItem } from './types';

export interface ExportResult {
  ok: number;
  skipped: number;
  failed: number;
}

/** Exports `items` (held order); null when nothing was chosen. Shows the toast of the outcome. */
export async function exportItems(
  items: readonly LibraryItem[],
  toast: (message: string) => void = showToast,
  now: number = Date.now(),
): Promise<ExportResult | null> {
  if (items.length === 0) return null;
  try {
    const chosen = await dialog.open({ directory: true, multiple: false, title: selectionTexts.chooseExportFolder });
    const picked = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!picked) return null;
    const { folder, separator } = exportFolder(picked);
    const used = new Set<string>();
    const result: ExportResult = { ok: 0, skipped: 0, failed: 0 };
    const feature = items.length > 1 ? 'batch_render' : 'hd_export';
    for (const [index, item] of items.entries()) {
      if (item.isDirectory) {
        result.skipped += 1;
        continue;
      }
      const dest = pathInFolder(folder, exportFileName(item, index, used, now), separator);
      try {
        await invoke('save_item_source_as', {
          source: item.path || item.url || item.content || '',
          dest,
          content: item.content ?? '',
          itemType: item.type,
          feature,
        });
        result.ok += 1;
      } catch (error) {
        console.error(selectionLogs.exportFailed, error);
        result.failed += 1;
      }
    }
    const rest = result.skipped + result.failed;
    toast(rest > 0 ? selectionTexts.exportedWithSkips(result.ok, rest) : selectionTexts.exported(result.ok));
    return result;
  } catch (error) {
    console.error(selectionLogs.batchExportFailed, error);
    toast(selectionTexts.exportFailed);
    return null;
  }
}
