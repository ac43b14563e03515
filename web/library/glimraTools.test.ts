import { afterEach, describe, expect, it, vi } from 'vitest';

import { runTool } from '../shared/tools/registry';
import type { AnalysisQueue } from './analysisQueue';
import { GlimraSearch } from './glimraRanking';
import { registerGlimraTools } from './glimraTools';
import type { LibraryItem } from './types';

const items: LibraryItem[] = [
  { id: 'a', type: 'image', name: '圆润水壶', glimraProfile: { summary: '水壶' } },
  { id: 'b', type: 'image', name: '方正水壶' },
];

function setup(queue: Partial<AnalysisQueue> | null) {
  const search = new GlimraSearch({
    images: async () => items,
    itemCount: () => items.length,
    folders: () => [],
    chat: async () => '{"decisions":[]}',
    apiModel: () => '',
  });
  const off = registerGlimraTools(search, () => queue as AnalysisQueue | null);
  return off;
}

let off: (() => void) | null = null;
afterEach(() => {
  off?.();
  off = null;
});

describe('the Glimra tools', () => {
  it('searches without handing out the ranking score', async () => {
    off = setup(null);
    const outcome = await runTool('mobrel_search_glimras', { query: '水壶', projectBrief: '新水壶', topK: 2 });
    expect(outcome.ok).toBe(true);
    const list = (outcome as { result: Array<Record<string, unknown>> }).result;
    expect(list.map((c) => c.itemId)).toEqual(['a', 'b']);
    expect(list.every((c) => !('score' in c) && typeof c.confidence === 'number')).toBe(true);
  });

  it('passes forceRefresh only when it is true, and the lists as text lists', async () => {
    const analyzeItem = vi.fn(async () => ({ summary: 's' }));
    off = setup({ analyzeItem } as Partial<AnalysisQueue>);
    await runTool('analyze_glimra', { itemId: 'a', userTags: ['x'], forceRefresh: null });
    expect(analyzeItem).toHaveBeenLastCalledWith(expect.objectContaining({ itemId: 'a', userTags: ['x'], userNotes: [], forceRefresh: false }));
    await runTool('analyze_glimra', { itemId: 'a', forceRefresh: true });
    expect(analyzeItem).toHaveBeenLastCalledWith(expect.objectContaining({ forceRefresh: true }));
  });

  it('starts and reads batch jobs on the queue, and says when the library is not ready', async () => {
    const startBatchAnalysis = vi.fn(() => ({ jobId: 'glimra_job_1_abcdef' }));
    const getAnalysisJob = vi.fn(() => ({ jobId: 'glimra_job_1_abcdef', status: 'running' }));
    off = setup({ startBatchAnalysis, getAnalysisJob } as unknown as Partial<AnalysisQueue>);
    expect(await runTool('analyze_glimras_batch', { itemIds: ['a', 'b'] })).toMatchObject({ ok: true, result: { jobId: 'glimra_job_1_abcdef' } });
    expect(startBatchAnalysis).toHaveBeenCalledWith({ itemIds: ['a', 'b'], forceRefresh: false });
    expect(await runTool('get_glimra_analysis_job', { jobId: 'glimra_job_1_abcdef' })).toMatchObject({ ok: true, result: { status: 'running' } });
    off();
    off = setup(null);
    const failed = await runTool('get_glimra_analysis_job', { jobId: 'x' });
    expect(failed.ok).toBe(false);
    expect((failed as { error: Error }).error.message).toBe('Mobrel尚未就绪');
  });
});
