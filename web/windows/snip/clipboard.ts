// Copying a screenshot to the clipboard: the native copy of the file first, then its image data.
import { invoke } from '../../shared/bridge';
import { copyImageDataUrlToClipboard } from '../../library/pageMedia';
import { snipLogs } from './strings';

export const COPY_RETRY_DELAYS_MS = [240, 360] as const;

function errorOf(value: unknown): Error {
  if (value instanceof Error) return value;
  return new Error(typeof value === 'string' ? value : String(value));
}

async function copyOnce(path: string): Promise<void> {
  let earlier: unknown;
  try {
    await invoke('copy_image', { dataUrl: path });
    return;
  } catch (error) {
    console.warn(snipLogs.backendCopyFailed, error);
    earlier = error;
  }
  try {
    const dataUrl = await invoke('read_local_image_data_url', { path });
    await copyImageDataUrlToClipboard(dataUrl);
  } catch (later) {
    console.warn(snipLogs.pngCopyFailed, later);
    throw errorOf(later ?? earlier ?? 'copy image failed');
  }
}

export async function copyScreenshotToClipboard(
  path: string,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<void> {
  const trimmed = String(path ?? '').trim();
  if (!trimmed) throw new Error('empty screenshot path');
  let last: unknown;
  for (let attempt = 0; attempt <= COPY_RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) await wait(COPY_RETRY_DELAYS_MS[attempt - 1]!);
    try {
      await copyOnce(trimmed);
      return;
    } catch (error) {
      last = error;
    }
  }
  throw errorOf(last);
}
