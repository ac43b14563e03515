// The decoded size of a data URL, estimated without decoding it: the one estimate every size rule
// on data URLs uses, so a page never keeps inline what the native side will refuse.

const BASE64_HEADER = /;base64(?:;|$)/i;

/**
 * Decoded bytes of a data URL. Without a comma: the UTF-8 length of the whole text. A payload
 * that is not base64 counts as its percent-decoded UTF-8 bytes; a base64 one as three quarters
 * of its length (white space removed) less its padding.
 */
export function estimateDataUrlBytes(url: string): number {
  const comma = url.indexOf(',');
  if (comma < 0) return new TextEncoder().encode(url).length;
  const header = url.slice(0, comma);
  const payload = url.slice(comma + 1).replace(/\s+/g, '');
  if (!BASE64_HEADER.test(header)) {
    let decoded = payload;
    try {
      decoded = decodeURIComponent(payload);
    } catch {
      // an unreadable escape counts as written
    }
    return new TextEncoder().encode(decoded).length;
  }
  const pad = payload.endsWith('==') ? 2 : payload.endsWith('=') ? 1 : 0;
  return Math.max(0, Math.floor((payload.length * 3) / 4) - pad);
}
