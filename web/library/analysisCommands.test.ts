import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: Array<[string, unknown]> = [];
vi.mock('../shared/bridge', async (original) => ({
  ...(await original<typeof import('../shared/bridge')>()),
  invoke: vi.fn(async (name: string, args: unknown) => {
    calls.push([name, args]);
    return null;
  }),
}));

import { analysisCommands } from './useAnalysisQueue';
import type { LibraryItem } from './types';

// A held copy taken before an import repointed the row at its cached file.
const stale = {
  id: 'a1',
  type: 'image',
  name: 'cup.jpg',
  path: '/home/u/Eagle/Sample.library/images/a1.info/cup.jpg',
  eagleSourcePath: '/home/u/Eagle/Sample.library/images/a1.info/cup.jpg',
} as unknown as LibraryItem;

describe('the analysis queue stores', () => {
  beforeEach(() => {
    calls.length = 0;
  });

  it.each([
    ['a profile', { ...stale, glimraProfile: { itemId: 'a1', analysisVersion: 2 } }, true, 'glimraProfile'],
    ['a failure', { ...stale, glimraAnalysisFailure: { attemptedAt: 1, attempts: 1, message: 'x' } }, false, 'glimraAnalysisFailure'],
  ])('%s with only its own fields, never the held copy’s path', async (_, item, clear, field) => {
    await analysisCommands.storeItem(item as LibraryItem, clear);
    expect(calls).toHaveLength(1);
    const [name, args] = calls[0]!;
    expect(name).toBe('update_asset');
    const patch = (args as { id: string; patch: { metadata: Record<string, unknown>; clear_glimra_analysis_failure?: boolean } }).patch;
    expect(Object.keys(patch.metadata).sort()).toEqual(['id', 'type', field].sort());
    expect(patch.metadata[field]).toEqual((item as Record<string, unknown>)[field]);
    expect(patch.clear_glimra_analysis_failure).toBe(clear ? true : undefined);
  });
});
