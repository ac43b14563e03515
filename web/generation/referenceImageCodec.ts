// Re-encoding of reference images in the page: a JPEG for providers that read only JPEG or PNG,
// and a size cap for inline data URLs, so a request body never carries a huge original.
import { loadImage, releaseImage } from '../library/pageMedia';
import { estimateDataUrlBytes } from '../shared/dataUrl';

/** The largest data URL a reference may be once re-encoded (2.5 MiB of image bytes). */
export const REFERENCE_MAX_BYTES = Math.floor(2.5 * 1024 * 1024);

export interface EncodeAttempt {
  maxSide: number;
  quality: number;
}

const plan = (sides: number[], qualities: number[]): EncodeAttempt[] =>
  sides.flatMap((maxSide) => qualities.map((quality) => ({ maxSide, quality })));

/** JPEG attempts: each side with each quality, largest first; the first that fits wins. */
export const JPEG_PLAN: readonly EncodeAttempt[] = plan([1920, 1600, 1536], [0.9, 0.84, 0.82, 0.76]);
/** Compression attempts for inline data URLs. */
export const COMPRESS_PLAN: readonly EncodeAttempt[] = plan([1920, 1120, 1536], [0.9, 0.76, 0.82]);

/**
 * Runs `encode` over the plan until one result fits the cap; else the smallest result. Pure of
 * the page, so the choice is testable without a drawing surface.
 */
export async function firstFitting(
  attempts: readonly EncodeAttempt[],
  encode: (attempt: EncodeAttempt) => Promise<string> | string,
  maxBytes = REFERENCE_MAX_BYTES,
): Promise<string> {
  let smallest = '';
  for (const attempt of attempts) {
    const out = await encode(attempt);
    if (!out.startsWith('data:image/')) continue;
    if (estimateDataUrlBytes(out) <= maxBytes) return out;
    if (!smallest || out.length < smallest.length) smallest = out;
  }
  if (!smallest) throw new Error('reference image could not be encoded');
  return smallest;
}

async function encodeWith(dataUrl: string, attempts: readonly EncodeAttempt[]): Promise<string> {
  const image = await loadImage(dataUrl, undefined, false);
  try {
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    if (width <= 0 || height <= 0) throw new Error('reference image has no size');
    return await firstFitting(attempts, ({ maxSide, quality }) => {
      const scale = Math.min(1, maxSide / Math.max(width, height));
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(width * scale));
      canvas.height = Math.max(1, Math.round(height * scale));
      const context = canvas.getContext('2d');
      if (!context) throw new Error('2d canvas unavailable');
      // JPEG has no transparency: a white ground instead of black.
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      return canvas.toDataURL('image/jpeg', quality);
    });
  } finally {
    releaseImage(image);
  }
}

/** The image as a JPEG data URL of at most 2.5 MiB when any attempt fits, else the smallest. */
export function encodeReferenceJpeg(dataUrl: string): Promise<string> {
  return encodeWith(dataUrl, JPEG_PLAN);
}

/** The image compressed towards 2.5 MiB; the input itself when it is already the smaller. */
export async function compressReferenceImage(dataUrl: string): Promise<string> {
  const out = await encodeWith(dataUrl, COMPRESS_PLAN);
  return out.length < dataUrl.length ? out : dataUrl;
}
