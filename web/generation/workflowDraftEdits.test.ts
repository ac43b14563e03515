import { describe, expect, it } from 'vitest';

import { buildDraftFromProposal, type AgentWorkflowDraft } from '../shared/agent/workflowPlanner';
import { applyDraftAction } from './workflowDraftEdits';

function pagesDraft(): AgentWorkflowDraft {
  const outputs = Array.from({ length: 8 }, (_, i) => ({
    id: i === 0 ? 'master_page_image' : `page_0${i + 1}`,
    order: i + 1,
    status: i === 0 ? 'pending' : 'waiting_for_master',
    pageSpec: { pageIndex: i + 1, layout: { aspectRatio: '3:4' }, copy: { pageNo: `0${i + 1}`, title: 'T', subtitle: 'S', tags: ['a'], localNotes: ['n'] } },
  }));
  return buildDraftFromProposal({ outputs }, '详情页');
}

const review = () => buildDraftFromProposal({ outputs: [{ id: 'hero', prompt: 'Hero shot' }, { id: 'cmf', prompt: 'CMF' }] }, 'review set');

describe('draft actions', () => {
  it('adds, replaces, disables and updates outputs', () => {
    let d = applyDraftAction(review(), { action: 'add_output', outputSpec: { id: 'Exploded View', title: '爆炸图' } });
    expect(d.outputs.at(-1)).toMatchObject({ id: 'exploded_view', title: '爆炸图', type: 'image_generator', enabled: true, inputRoles: ['product_reference_image'], editable: true });
    d = applyDraftAction(d, { action: 'add_output', outputSpec: { id: 'hero', title: '新主图' } });
    expect(d.outputs.filter((o) => o.id === 'hero').map((o) => o.title)).toEqual(['新主图']);
    d = applyDraftAction(d, { action: 'remove_output', outputId: 'cmf' });
    expect(d.outputs.find((o) => o.id === 'cmf')!.enabled).toBe(false);
    d = applyDraftAction(d, { action: 'update_output_prompt', outputId: 'cmf', outputSpec: { prompt: 'New CMF', title: 'CMF 图' } });
    expect(d.outputs.find((o) => o.id === 'cmf')).toMatchObject({ prompt: 'New CMF', title: 'CMF 图' });
    d = applyDraftAction(d, { action: 'update_output_prompt', outputId: 'cmf', outputSpec: { prompt: '__APPEND__: warm light' } });
    d = applyDraftAction(d, { action: 'update_output_prompt', outputId: 'cmf', outputSpec: { prompt: '__APPEND__:warm light' } });
    expect(d.outputs.find((o) => o.id === 'cmf')!.prompt).toBe('New CMF\n\nwarm light');
    expect(() => applyDraftAction(d, { action: 'add_output' })).toThrow('add_output requires outputSpec');
  });

  it('caps added outputs at 16', () => {
    let d = review();
    for (let i = 0; i < 20; i++) d = applyDraftAction(d, { action: 'add_output', outputSpec: { id: `extra_${i}` } });
    expect(d.outputs).toHaveLength(16);
  });

  it('sets language, ratio and generation settings on every output and its page', () => {
    let d = applyDraftAction(pagesDraft(), { action: 'set_language', languagePolicy: { imageTextLanguage: 'en' } });
    expect(d.languagePolicy).toMatchObject({ imageTextLanguage: 'en', promptLanguage: 'zh-CN' });
    expect(() => applyDraftAction(d, { action: 'set_language' })).toThrow('set_language requires languagePolicy');
    d = applyDraftAction(d, { action: 'set_aspect_ratio', outputSpec: { aspectRatio: '4:3' } });
    expect(d.outputs.every((o) => o.aspectRatio === '4:3' && o.pageSpec?.layout?.aspectRatio === '4:3')).toBe(true);
    expect(d.metadata.aspectRatio).toBe('4:3');
    d = applyDraftAction(d, { action: 'set_generation_settings', outputSpec: { aspectRatio: ' ', resolution: '2K', model: 'gpt-image-2' }, generationSettings: { modelFamily: 'gpt-image' } });
    expect(d.outputs.every((o) => o.aspectRatio === '4:3' && o.resolution === '2K' && o.model === 'gpt-image-2')).toBe(true);
    expect(d.metadata).toMatchObject({ resolution: '2K', model: 'gpt-image-2', modelFamily: 'gpt-image', explicitModel: true, workflowGenerationSettings: { modelFamily: 'gpt-image' } });
  });

  it('keeps pages within a count, and sets a render mode that strips the copy', () => {
    let d = applyDraftAction(pagesDraft(), { action: 'set_page_count', pageCount: 5 });
    expect(d.outputs.map((o) => o.enabled)).toEqual([true, true, true, true, true, false, false, false]);
    expect(d.metadata.pageCount).toBe(5);
    expect(applyDraftAction(d, { action: 'set_page_count', pageCount: 0 })).toEqual(d);
    d = applyDraftAction(d, { action: 'set_render_mode', renderMode: 'visual_background_only' });
    expect(d.outputs[2].pageSpec).toMatchObject({ renderMode: 'visual_background_only', copy: { pageNo: '03', title: '', subtitle: '', tags: [], localNotes: [] } });
    expect(d.metadata.renderMode).toBe('visual_background_only');
    expect(applyDraftAction(d, { action: 'set_render_mode', renderMode: 'neon' })).toEqual(d);
  });

  it('patches pages and approves the master, readying at most seven pages', () => {
    let d = applyDraftAction(pagesDraft(), { action: 'ecommerce_patch_pages', removeOutputIds: ['page_02'], outputSpecs: [{ id: 'page_09', order: 1.5 }, { title: 'no id' }] });
    expect(d.outputs.map((o) => o.id).slice(0, 3)).toEqual(['master_page_image', 'page_09', 'page_02']);
    expect(d.outputs.find((o) => o.id === 'page_02')!.enabled).toBe(false);
    d = applyDraftAction(pagesDraft(), { action: 'approve_master_and_generate', nextPageCount: 20 });
    expect(d.outputs.map((o) => o.status)).toEqual(['approved', 'ready', 'ready', 'ready', 'ready', 'ready', 'ready', 'ready']);
    expect(d.metadata).toMatchObject({ masterApproved: true, readyPageCount: 7 });
    d = applyDraftAction(pagesDraft(), { action: 'approve_master_and_generate' });
    expect(d.outputs.filter((o) => o.status === 'ready')).toHaveLength(3);
  });

  it('toggles the strategy, creating it when missing; leaves unknown actions alone', () => {
    const base = review();
    const d = applyDraftAction({ ...base, strategy: undefined as unknown as AgentWorkflowDraft['strategy'] }, { action: 'toggle_strategy', strategyEnabled: true });
    expect(d.strategy).toEqual({ enabled: true, mode: 'enabled', title: '', prompt: '' });
    expect(applyDraftAction(d, { action: 'toggle_strategy', strategyEnabled: false }).strategy.mode).toBe('disabled');
    expect(applyDraftAction(base, { action: 'dance' })).toBe(base);
  });
});
