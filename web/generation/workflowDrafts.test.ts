import { describe, expect, it } from 'vitest';

import {
  compileDefinition,
  compileFiveImageWorkflow,
  DETAIL_PAGES,
  detailPageDraft,
  FIVE_SHARED_BLOCK,
  LANGUAGE_LINE,
  languagePolicy,
  REFERENCE_CONSISTENCY_BLOCK,
  renderMode,
  reviewDraft,
  waves,
  type DefinitionStep,
} from './workflowDrafts';
import { compileDraftWorkflow } from './workflowDraftCompile';
import { validateWorkflow } from './workflowRecords';

const NOW = 1_700_000_000_000;

describe('language and render mode', () => {
  it.each([
    ['make a review set for this kettle', 'en'],
    ['做一套评审图', 'zh-CN'],
    ['双语详情页', 'bilingual'],
    ['a bilingual page', 'bilingual'],
  ])('%s -> %s', (request, lang) => {
    expect(languagePolicy(request)).toEqual({ promptLanguage: lang, visibleTextLanguage: lang, imageTextLanguage: lang, allowEnglishTechnicalTerms: true });
  });

  it.each([
    ['详情页，不要文字', 'visual_background_only'],
    ['我后期自己加字', 'visual_background_only'],
    ['only backgrounds, no text please', 'visual_background_only'],
    ['后期统一合成文案', 'composited_final_page'],
    ['use a programmatic text overlay', 'composited_final_page'],
    ['做一个详情页', 'model_text_baked'],
  ])('%s -> %s', (request, mode) => {
    expect(renderMode(request)).toBe(mode);
  });
});

describe('the review draft', () => {
  it('has six outputs, the storyboard off, each prompt closed by the two blocks', () => {
    const d = reviewDraft('评审这款音箱', { now: NOW });
    expect(d.id).toMatch(/^workflow-draft-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(d.outputs.map((o) => [o.id, o.enabled])).toEqual([
      ['hero_view', true], ['detail_view', true], ['cmf_board', true], ['usage_scene', true], ['premium_mood', true], ['storyboard_key_visual', false],
    ]);
    for (const o of d.outputs) {
      expect(o.aspectRatio).toBe('16:9');
      expect(o.prompt.endsWith(`\n\n${REFERENCE_CONSISTENCY_BLOCK}\n\n${LANGUAGE_LINE}`)).toBe(true);
    }
    expect(REFERENCE_CONSISTENCY_BLOCK.startsWith('参考一致性：')).toBe(true);
    expect(d.strategy.prompt.split('\n')[0]).toBe('工业设计评审策略');
    expect(d.strategy.prompt.endsWith('原始请求："评审这款音箱"')).toBe(true);
  });

  it('with only two outputs compiles into a bridge and two image nodes', () => {
    const def = compileDraftWorkflow(reviewDraft('评审', { enabledIds: ['hero_view', 'cmf_board'], strategy: false, now: NOW }), [], '评审', 'workflow_module');
    expect(def.executionOrder).toEqual([['product_reference_image'], ['hero_view', 'cmf_board']]);
    const t = compileDefinition(def, { provider: 'openai-compatible', now: NOW })!;
    expect(t.nodes.map((n) => [n.id, n.ai?.type ?? n.item.type])).toEqual([
      ['product_reference_image', 'file'],
      ['hero_view', 'image-generator'],
      ['cmf_board', 'image-generator'],
    ]);
    expect(t.id).toMatch(/^industrial-design-review-workflow-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(t.nodes[1]).toMatchObject({ x: 420, y: 0, inputs: ['product_reference_image'] });
    expect(t.nodes[2]).toMatchObject({ x: 420, y: 510 });
    expect(t.nodes[1].ai).toMatchObject({ presetId: 'workflow-industrial-design-review-hero_view', presetLabel: '产品主视觉', aspectRatio: '16:9', outputFormat: 'jpg', count: 1 });
    expect(t.nodes[1].item.content).toBe('');
    expect(t.label).toBe('工业设计评审工作流');
  });

  it('with its strategy wires a Design Agent node into every image step', () => {
    const def = compileDraftWorkflow(reviewDraft('评审', { now: NOW }), [], '评审', 'workflow_module');
    expect(def.executionOrder).toEqual([['product_reference_image'], ['industrial_design_review_strategy'], ['hero_view', 'detail_view', 'cmf_board', 'usage_scene', 'premium_mood']]);
    const t = compileDefinition(def, { provider: 'openai-compatible', now: NOW })!;
    const agent = t.nodes.find((n) => n.id === 'industrial_design_review_strategy')!;
    expect(agent).toMatchObject({ x: 420, y: 0, textMode: 'agent', inputs: ['product_reference_image'] });
    for (const n of t.nodes.filter((x) => x.ai)) {
      expect(n.x).toBe(960);
      expect(n.inputs).toEqual(['product_reference_image', 'industrial_design_review_strategy']);
    }
  });

  it('gives nothing without image steps or a name', () => {
    const def = compileDraftWorkflow(reviewDraft('评审', { enabledIds: [], now: NOW }), [], '评审', 'workflow_module');
    expect(compileDefinition(def, { provider: 'openai-compatible' })).toBeNull();
    const named = compileDraftWorkflow(reviewDraft('评审', { now: NOW }), [], '评审', 'workflow_module');
    expect(compileDefinition({ ...named, name: '' }, { provider: 'openai-compatible' })).toBeNull();
  });
});

describe('the detail-page draft', () => {
  it('has eight pages with the master first and its table', () => {
    const d = detailPageDraft('做一个详情页', { now: NOW });
    expect(d.id).toMatch(/^ecommerce-detail-page-draft-/);
    expect(d.languagePolicy.promptLanguage).toBe('zh-CN');
    expect(d.outputs.map((o) => o.id)).toEqual([
      'master_page_image',
      'page_02_核心结构页',
      'page_03_核心功能页',
      'page_04_稳定___安全页',
      'page_05_材质___舒适性页',
      'page_06_操作___收纳___效率页',
      'page_07_真实使用场景页',
      'page_08_产品细节___参数总结页',
    ]);
    expect(d.outputs[0]).toMatchObject({ title: 'Page 01：主视觉母版页', status: 'pending', aspectRatio: '3:4', inputs: ['product_reference_image'] });
    expect(d.outputs[4]).toMatchObject({ status: 'waiting_for_master', inputs: ['product_reference_image', 'master_page_image'] });
    expect(DETAIL_PAGES.map((p) => p.title)).toEqual(['一眼看懂产品优势', '核心结构清晰可见', '核心功能直观呈现', '稳定支撑更安心', '细腻材质触感舒适', '使用流程简单高效', '真实场景自然融入', '细节信息完整收束']);
    const first = d.outputs[0].prompt;
    expect(first).toContain('Quality profile: ecommerce_detail_page.');
    expect(first).toContain('PAGE 01');
    expect(first).toContain('「一眼看懂产品优势」');
    expect(d.outputs[1].prompt).toContain('master_page_image');
  });

  it('without text carries no copy on its pages', () => {
    const d = detailPageDraft('详情页，不要文字', { now: NOW });
    expect(d.renderMode).toBe('visual_background_only');
    for (const [i, o] of d.outputs.entries()) {
      const page = DETAIL_PAGES[i];
      expect(o.prompt).not.toContain(page.title);
      expect(o.prompt).not.toContain(page.subtitle);
      expect(o.prompt).not.toContain('PAGE 0');
      expect(o.prompt).toContain('composited by the overlay layer');
    }
  });

  it('runs the master before the other pages', () => {
    const def = compileDraftWorkflow(detailPageDraft('详情页', { now: NOW }), [], '详情页', 'workflow_module');
    expect(def.executionOrder[0]).toEqual(['product_reference_image']);
    expect(def.executionOrder[1]).toEqual(['master_page_image']);
    expect(def.executionOrder[2]).toHaveLength(7);
    const t = compileDefinition(def, { provider: 'openai-compatible', now: NOW })!;
    expect(t.nodes).toHaveLength(9);
    expect(t.label).toBe('产品详情页图片工作流');
    expect(t.nodes.find((n) => n.id === 'page_07_真实使用场景页')!.inputs).toEqual(['product_reference_image', 'master_page_image']);
  });
});

describe('waves', () => {
  it('takes ready steps, and all the rest when none is ready', () => {
    const step = (id: string, inputs: string[]): DefinitionStep => ({ id, type: 'image_generator', title: id, inputStepIds: inputs, visualInputStepIds: inputs, textInputStepIds: [], prompt: '' });
    expect(waves([step('a', []), step('b', ['a']), step('c', ['d']), step('d', ['c'])])).toEqual([['a'], ['b'], ['c', 'd']]);
  });
});

describe('the five-image workflow', () => {
  it('builds refs, strategy and five images, a given step supplying its task', () => {
    const t = compileFiveImageWorkflow({ provider: 'openai-compatible', steps: [{ label: '材质/结构细节特写', prompt: 'Show the hinge.' }], now: NOW })!;
    expect(t.label).toBe('详情页五图 workflow');
    expect(t.hint).toBe('product_refs -> product_strategy -> five parallel detail-page images');
    expect(t.nodes.map((n) => n.id)).toEqual(['product_refs', 'product_strategy', 'hero_main', 'lifestyle_scene', 'detail_macro', 'exploded_view', 'usage_instruction']);
    const macro = t.nodes.find((n) => n.id === 'detail_macro')!;
    expect(macro).toMatchObject({ x: 980, y: 1060, item: { name: 'AI Detail macro' } });
    expect(macro.ai!.presetPrompt).toBe(`${FIVE_SHARED_BLOCK}\n\nTask: Show the hinge.`);
    expect(macro.ai!.presetId).toBe('workflow-product-details-detail_macro');
    expect(FIVE_SHARED_BLOCK.split('\n')).toHaveLength(8);
    expect(validateWorkflow(t).errors).toEqual([]);
  });

  it('without the strategy puts the images at 420', () => {
    const t = compileFiveImageWorkflow({ provider: 'openai-compatible', strategy: false, now: NOW })!;
    expect(t.hint).toBe('product_refs -> five parallel detail-page images');
    expect(t.nodes.filter((n) => n.ai).every((n) => n.x === 420 && n.inputs.join() === 'product_refs')).toBe(true);
  });
});
