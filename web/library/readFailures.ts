// How the library model reads its failures: the user's words for a start that failed, whether a
// read failed on a damaged file, the growing retry delay, and the merge of paged windows.
import { libraryTexts } from './strings';
import type { LibraryItem } from './types';

/** A page of rows that failed is asked again after this, doubling up to the maximum. */
export const READ_RETRY_FIRST_MS = 2000;
export const READ_RETRY_MAX_MS = 30_000;

/** Why the library database could not start, in the user's words; the error text itself when
 * it names no passing cause. */
export function startFailureReason(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (/database (table |schema )?is locked/.test(text)) return libraryTexts.databaseLocked;
  if (/database or disk is full|No space left on device|Disk quota exceeded/.test(text)) return libraryTexts.diskFull;
  if (/readonly database|Read-only file system|Permission denied/.test(text)) return libraryTexts.folderReadOnly;
  const trimmed = text.trim();
  return trimmed.length > 120 ? `${trimmed.slice(0, 120)}…` : trimmed;
}

/** A start failure that passes (a lock held elsewhere, a full disk, a folder that cannot be
 * written): the start is tried again, and the library is never rolled back to the JSON mode for it. */
export function isPassingStartFailure(error: unknown): boolean {
  const reason = startFailureReason(error);
  return reason === libraryTexts.databaseLocked || reason === libraryTexts.diskFull || reason === libraryTexts.folderReadOnly;
}

/** A read failure that comes from a damaged library file rather than a passing state. */
export function isDamagedLibraryError(error: unknown): boolean {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  return /database disk image is malformed|file is not a database|SQLITE_CORRUPT|SQLITE_NOTADB/.test(text);
}

export function readRetryDelay(failures: number): number {
  return Math.min(READ_RETRY_MAX_MS, READ_RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1));
}

/** The `mode` of a migration status reply, if it has one. */
export function modeOf(reply: unknown): unknown {
  return reply && typeof reply === 'object' ? (reply as { mode?: unknown }).mode : undefined;
}

/** `first` in its order, then the items of `second` it does not hold. */
export function mergeById(first: readonly LibraryItem[], second: readonly LibraryItem[]): LibraryItem[] {
  const seen = new Set(first.map((i) => i.id));
  const merged = [...first];
  for (const item of second) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    merged.push(item);
  }
  return merged;
}
