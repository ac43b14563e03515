import { describe, expect, it } from 'vitest';

import { estimateDataUrlBytes } from '../shared/dataUrl';
import { COMPRESS_PLAN, firstFitting, JPEG_PLAN, REFERENCE_MAX_BYTES } from './referenceImageCodec';

const jpegOf = (bytes: number) => `data:image/jpeg;base64,${'A'.repeat(Math.ceil((bytes * 4) / 3))}`;

describe('reference image encoding', () => {
  it('counts the bytes a base64 data URL holds', () => {
    expect(estimateDataUrlBytes('data:image/png;base64,AAAA')).toBe(3);
    expect(estimateDataUrlBytes('data:image/png;base64,AAA=')).toBe(2);
    expect(estimateDataUrlBytes('data:image/png;base64,AA==')).toBe(1);
  });

  it('stops at the first attempt that fits, largest side and best quality first', async () => {
    const tried: string[] = [];
    const out = await firstFitting(JPEG_PLAN, ({ maxSide, quality }) => {
      tried.push(`${maxSide}@${quality}`);
      return jpegOf(maxSide === 1600 && quality === 0.84 ? REFERENCE_MAX_BYTES : REFERENCE_MAX_BYTES + 1000);
    });
    expect(tried).toEqual(['1920@0.9', '1920@0.84', '1920@0.82', '1920@0.76', '1600@0.9', '1600@0.84']);
    expect(estimateDataUrlBytes(out)).toBeLessThanOrEqual(REFERENCE_MAX_BYTES);
  });

  it('gives the smallest result when none fits, and fails when nothing encodes', async () => {
    let n = 0;
    const out = await firstFitting(COMPRESS_PLAN, () => jpegOf(REFERENCE_MAX_BYTES + 5000 - 100 * n++));
    expect(estimateDataUrlBytes(out)).toBeLessThanOrEqual(REFERENCE_MAX_BYTES + 5000 - 100 * (COMPRESS_PLAN.length - 1) + 2);
    await expect(firstFitting(COMPRESS_PLAN, () => 'data:,')).rejects.toThrow('reference image could not be encoded');
  });
});
