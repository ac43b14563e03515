// Reads a provider's bare refusal text: an oversized request has no kind of its own, only words.
export const OVERSIZED_TEXT = '发送内容过大，请减少附件数量或稍后重试。';

const OVERSIZED = /\b413\b|payload too large|content too large|request entity too large/i;

export function isOversizedRefusal(text: string): boolean {
  return OVERSIZED.test(text);
}
