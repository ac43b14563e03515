import { describe, expect, it } from 'vitest';

import { digestLockKey, sanitizeLockKey } from './storageLock';

describe('digestLockKey', () => {
  it('keeps texts apart that share their first 120 characters', () => {
    const base = `/${'x'.repeat(150)}/mobrel_snip_area_`;
    const a = digestLockKey(`${base}1.png`);
    const b = digestLockKey(`${base}2.png`);
    expect(a).not.toBe(b);
    expect(sanitizeLockKey(a)).toBe(a);
    expect(a.length).toBeLessThan(40);
  });

  it.each([
    ['', 'cbf29ce484222325_0'],
    ['a', 'af63dc4c8601ec8c_1'],
    ['截图', expect.stringMatching(/^[0-9a-f]{16}_6$/)],
  ])('is the FNV-1a digest of the UTF-8 bytes of %j', (text, want) => {
    expect(digestLockKey(text)).toEqual(want);
  });

  it('is the same for the same text', () => {
    expect(digestLockKey('/a/b.png')).toBe(digestLockKey('/a/b.png'));
  });
});
