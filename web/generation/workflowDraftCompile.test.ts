import { describe, expect, it } from 'vitest';

import { buildDraftFromProposal } from '../shared/agent/workflowPlanner';
import { compileDraftWorkflow } from './workflowDraftCompile';
import { compileDefinition } from './workflowDrafts';

const NOW = 1_700_000_000_000;

describe('compiling an agent draft', () => {
  it('review form: strategy, a Design Agent output and image outputs wired by their roles', () => {
    const draft = buildDraftFromProposal(
      {
        name: '音箱评审',
        inputs: [{ id: 'product_reference_image', label: '音箱照片' }],
        strategy: { enabled: true, title: '策略', prompt: '先分析' },
        outputs: [
          { id: 'brief', type: 'text_agent', inputRoles: ['strategy'], designAgentConfig: { agentRole: 'requirement_analyzer', outputArtifactType: 'DesignBrief', thinkingMode: 'analysis' } },
          { id: 'hero_view', inputRoles: ['brief'], aspectRatio: '4:3' },
          { id: 'detail', inputRoles: ['hero_view'], requiresReferenceImages: false, aspectRatio: '' },
          { id: 'storyboard_key_visual', enabled: true },
          { id: 'off', enabled: false },
        ],
      },
      '评审这款音箱',
    );
    const def = compileDraftWorkflow(draft, ['node-1'], '评审这款音箱', 'workflow_module', NOW);
    expect(def.id).toMatch(/^industrial-design-review-workflow-/);
    expect(def).toMatchObject({ templateId: 'industrial-design-review', creationMode: 'workflow_module', strategyStepMode: 'enabled' });
    expect(def.inputs).toEqual([{ id: 'product_reference_image', type: 'image', required: true, label: '音箱照片', bindingState: 'bound' }]);
    const byId = Object.fromEntries(def.steps.map((s) => [s.id, s]));
    expect(def.steps.map((s) => s.id)).toEqual(['product_reference_image', 'industrial_design_review_strategy', 'brief', 'hero_view', 'detail', 'storyboard_key_visual']);
    expect(byId.product_reference_image).toMatchObject({ type: 'reference_image_bridge', title: '参考产品图桥接', outputRole: 'visual_reference', acceptsExternalInputs: true, outputType: 'image[]' });
    expect(byId.industrial_design_review_strategy).toMatchObject({ outputRole: 'text_strategy', inputStepIds: ['product_reference_image'] });
    expect(byId.brief).toMatchObject({ type: 'text_agent', outputRole: 'DesignBrief', inputStepIds: ['industrial_design_review_strategy'] });
    expect(byId.hero_view).toMatchObject({
      visualInputStepIds: ['product_reference_image'],
      textInputStepIds: ['brief'],
      inputRoles: { product_reference_image: 'visual_reference', brief: 'text_artifact' },
      aspectRatio: '4:3',
      optional: false,
      skillMeta: { taskKind: 'industrial_design_review_workflow', workflowOutputType: 'hero_view', fidelity: 'L3', originalRequest: '评审这款音箱' },
    });
    expect(byId.detail).toMatchObject({ visualInputStepIds: ['hero_view'], textInputStepIds: ['industrial_design_review_strategy'], inputRoles: { hero_view: 'visual_output', industrial_design_review_strategy: 'text_strategy' } });
    expect(byId.storyboard_key_visual.optional).toBe(true);
    expect(def.executionOrder).toEqual([['product_reference_image'], ['industrial_design_review_strategy'], ['brief', 'storyboard_key_visual'], ['hero_view'], ['detail']]);
    const t = compileDefinition(def, { provider: 'openai-compatible', now: NOW })!;
    expect(t.nodes.map((n) => n.id)).toEqual(['product_reference_image', 'industrial_design_review_strategy', 'brief', 'hero_view', 'detail', 'storyboard_key_visual']);
    expect(t.nodes.find((n) => n.id === 'detail')!.inputs).toEqual(['hero_view', 'industrial_design_review_strategy']);
    expect(t.nodes.find((n) => n.id === 'brief')).toMatchObject({ textMode: 'agent', designAgentConfig: { agentRole: 'requirement_analyzer' } });
  });

  it('page form: the master page before every other page, an unbound input without references', () => {
    const outputs = [
      { id: 'master_page_image', order: 1, status: 'pending' },
      { id: 'page_02_x', order: 2, inputRoles: ['product_reference_image', 'master_page_image'], pageSpec: { pageIndex: 2, layout: { aspectRatio: '1:1' } } },
      { id: 'page_03_y', order: 3, inputRoles: ['product_reference_image'] },
    ];
    const draft = { ...buildDraftFromProposal({ outputs }, '做详情页'), templateId: 'product-detail-page' };
    draft.outputs[1].aspectRatio = '';
    const def = compileDraftWorkflow(draft, [], '做详情页', 'workflow_module', NOW);
    expect(def).toMatchObject({ templateId: 'ecommerce-detail-page', strategyStepMode: 'disabled', metadata: { masterPageRequired: true } });
    expect(def.inputs[0]).toMatchObject({ label: '产品参考图', bindingState: 'unbound' });
    expect(def.steps[0].title).toBe('产品参考图桥接');
    expect(def.executionOrder).toEqual([['product_reference_image'], ['master_page_image'], ['page_02_x', 'page_03_y']]);
    const step = (id: string) => def.steps.find((s) => s.id === id)!;
    expect(step('page_02_x')).toMatchObject({ visualInputStepIds: ['product_reference_image', 'master_page_image'], skillMeta: { taskKind: 'ecommerce_detail_page_workflow', pageIndex: 2 } });
    expect(step('page_02_x').aspectRatio).toBe('1:1');
    expect(step('page_03_y').visualInputStepIds).toEqual(['product_reference_image']);
    expect(step('master_page_image')).toMatchObject({ status: 'pending', imagePolicy: { qualityProfile: 'ecommerce_detail_page' } });
    const t = compileDefinition(def, { provider: 'openai-compatible', now: NOW })!;
    expect(t.nodes).toHaveLength(4);
  });
});
