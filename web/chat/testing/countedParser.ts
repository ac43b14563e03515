// markdown-it with every parse recorded by its text: a test mocks the package with this module to
// see which answers were parsed, e.g. `vi.mock('markdown-it', () => import('./testing/countedParser'))`.
import type MarkdownIt from 'markdown-it';
import { vi } from 'vitest';

const real = await vi.importActual<typeof import('markdown-it')>('markdown-it');

/** The texts parsed since the test last emptied it. */
export const parsed: string[] = [];

class Counted extends real.default {
  override parse(...args: Parameters<MarkdownIt['parse']>) {
    parsed.push(args[0]);
    return super.parse(...args);
  }
}

export default Counted;
