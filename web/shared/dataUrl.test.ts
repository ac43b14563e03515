import { describe, expect, it } from 'vitest';

import { estimateDataUrlBytes } from './dataUrl';

describe('the decoded size of a data URL', () => {
  it.each([
    // base64: three quarters of the payload less its padding, white space not counted
    ['data:image/png;base64,AAAA', 3],
    ['data:image/png;base64,AAA=', 2],
    ['data:image/png;base64,AA==', 1],
    ['data:image/png;base64,AA AA\nAA==', 4],
    ['data:image/png;BASE64,AAAAAAAA', 6],
    ['data:image/png;base64;x,AAAA', 3],
    ['data:image/png;base64,', 0],
    ['data:image/png;base64,=', 0],
    // not base64: the percent-decoded payload's UTF-8 bytes
    ['data:text/plain,%E4%BD%A0', 3],
    ['data:image/svg+xml,<svg/>', 6],
    ['data:image/svg+xml;charset=utf-8,%3Csvg%3E', 5],
    ['data:image/svg+xml,你好', 6],
    ['data:image/svg+xml,a b\nc', 3],
    ['data:image/png;base64x,AAAA', 4],
    ['data:image/svg+xml,%ZZ', 3],
    // no comma: the whole text's UTF-8 bytes
    ['no comma here', 13],
    ['你好', 6],
  ])('%j decodes to %i bytes', (url, bytes) => expect(estimateDataUrlBytes(url)).toBe(bytes));

  it.each([
    // Plain characters are one byte each: three quarters of their count would undercount.
    ['plain', `data:image/svg+xml,${'a'.repeat(3_000_000)}`, 3_000_000],
    // Each escape is one byte: three quarters of its three characters would overcount.
    ['escaped', `data:image/svg+xml,${'%20'.repeat(2_000_000)}`, 2_000_000],
    ['base64', `data:image/png;base64,${'A'.repeat(4_000_000)}`, 3_000_000],
  ])('a large %s payload', (_kind, url, bytes) => expect(estimateDataUrlBytes(url)).toBe(bytes));
});
