import { describe, expect, it } from 'vitest';

import { SUITE_ANCHOR_LINES } from '../shared/agent/industrialPlan';
import { buildLocalPlan, parseDraftEdit, type OpenDraft } from '../shared/agent/localPlan';
import type { AppContextSnapshot } from '../shared/agent/controller';
import type { AgentWorkflowDraft } from '../shared/agent/workflowPlanner';
import { applyDraftAction } from './workflowDraftEdits';
import { detailPageDraft, reviewDraft as reviewTemplate } from './workflowDrafts';

// The local planner over the workflows' own draft templates: the review suite and the detail pages.
const canvasWith = (ids: string[]): AppContextSnapshot => ({
  surface: 'canvas',
  selectedIds: ids,
  selectedItems: ids.map((id) => ({ id, type: 'image', name: id })),
  nodes: ids.map((id) => ({ id, type: 'image' })),
});
const reviewDraft: OpenDraft = { templateId: 'industrial-design-review', outputs: [{ id: 'hero_view', aspectRatio: '4:3', enabled: true }] };

describe('the industrial-design review without a model', () => {
  const drafts = { industrialReview: (r: string, o: { strategy: boolean; enabledIds?: string[] }) => ({ ...reviewTemplate(r, { ...o, now: 1 }) }) };
  const withImage = canvasWith(['img-1']);
  const review = (text: string) => buildLocalPlan({ userText: text, context: withImage, drafts, now: () => 1_700_000_000_000, random: () => 0.1 });

  it.each<[string, string[]]>([
    ['做一套工业设计评审图：主视觉、细节和 CMF', ['canvas.create_generator:hero_view', 'canvas.create_generator:detail_view', 'canvas.create_generator:cmf_board', 'canvas.organize:']],
    [
      '做一套工业设计评审图，先出设计策略',
      ['canvas.create_text_agent:industrialDesignReviewStrategy', ...['hero_view', 'detail_view', 'cmf_board', 'usage_scene', 'premium_mood'].map((id) => `canvas.create_generator:${id}`), 'canvas.organize:'],
    ],
    ['创建一个工业设计评审工作流，先分析策略', ['workflow.create_draft:']],
  ])('%s', (text, commands) => {
    const p = review(text);
    expect(p.plan.commands.map((c) => `${c.domain}.${c.action}:${c.stepId ?? ''}`)).toEqual(commands);
    expect(p.shouldUseDeterministicPlan).toBe(true);
    expect(p.trace.fallbackMode).toBe(commands[0].startsWith('workflow') ? undefined : 'multi-node');
  });

  it('lays out loose nodes: the strategy feeds every generator, each anchored to the suite, then one layout', () => {
    const p = review('做一套工业设计评审图，先出设计策略，16:9');
    const [strategy, ...rest] = p.deterministicLegacyActions;
    const organize = rest.pop()!;
    expect(strategy).toMatchObject({ tool: 'canvas_create_text_agent', stepId: 'industrialDesignReviewStrategy', arguments: { inputIds: ['img-1'], autoRun: false, designAgentConfig: { agentRole: 'design_strategist' } } });
    expect(String(strategy.arguments.prompt).split('\n').slice(0, 2)).toEqual(['工业设计评审策略', 'Create the upstream strategy for an Industrial Design Review Workflow.']);
    expect(String(strategy.arguments.prompt)).toContain('hero_view（产品主视觉）');
    for (const g of rest) {
      expect(g).toMatchObject({
        tool: 'canvas_create_generator',
        arguments: {
          mediaType: 'image',
          inputIds: ['$industrialDesignReviewStrategy.nodeId', 'img-1'],
          referenceRoles: [{ nodeId: 'img-1', role: 'SUBJECT_REF' }],
          glimraSearch: { query: '做一套工业设计评审图，先出设计策略，16:9', topK: 8 },
          aspectRatio: '16:9',
          imagePolicy: { rules: {} },
          skillMeta: { workflowTemplateId: 'industrial-design-review', workflowOutputType: g.stepId },
        },
      });
      const prompt = String(g.arguments.prompt);
      for (const line of SUITE_ANCHOR_LINES) expect(prompt).toContain(line);
      expect(prompt).toContain('Task: industrial_design_review_workflow image suite.');
    }
    expect(organize).toMatchObject({ tool: 'canvas_organize', arguments: { nodeIds: ['$industrialDesignReviewStrategy.nodeId', ...rest.map((g) => `$${g.stepId}.nodeId`)] } });
  });

  it('opens the anchored draft as a module with its language and the reference binding', () => {
    const [action] = review('创建一个工业设计评审工作流，先分析策略，比例 4:3').deterministicLegacyActions;
    const draft = action.arguments.workflowDraft as { strategy: { enabled: boolean; prompt: string }; outputs: Array<{ prompt: string; aspectRatio: string }>; metadata: Record<string, unknown> };
    expect(action).toMatchObject({ tool: 'canvas_create_workflow_draft', arguments: { languagePolicy: { imageTextLanguage: 'zh-CN' }, selectedReferenceImageNodeIds: ['img-1'], inputBindings: { product_reference_image: { kind: 'canvas_node', nodeId: 'img-1' } } } });
    expect(draft.strategy.enabled).toBe(true);
    expect(draft.strategy.prompt.startsWith('工业设计评审策略\nCreate the upstream strategy')).toBe(true);
    expect(draft.outputs.every((o) => o.prompt.includes(SUITE_ANCHOR_LINES[0]) && o.aspectRatio === '4:3')).toBe(true);
    expect(draft.metadata).toMatchObject({ aspectRatio: '4:3', originalRequest: '创建一个工业设计评审工作流，先分析策略，比例 4:3' });
  });
});

describe('patching the pages of a detail-page draft', () => {
  const open = (request: string) => detailPageDraft(request, { now: 1 }) as unknown as AgentWorkflowDraft & OpenDraft;
  const patch = (text: string, draft: AgentWorkflowDraft & OpenDraft) => {
    const edit = parseDraftEdit(text, draft);
    if (edit.kind !== 'edit') throw new Error(`no edit: ${edit.kind}`);
    expect(edit.action).toBe('ecommerce_patch_pages');
    return { fields: edit.fields as { removeOutputIds?: string[]; outputSpecs?: Array<Record<string, any>> }, after: applyDraftAction(draft, { action: edit.action, ...edit.fields }) };
  };

  it('takes the safety page out and adds an installation page after the last, waiting for the master', () => {
    const { fields, after } = patch('去掉安全页，再加一个安装步骤页', open('做一套产品详情页'));
    expect(fields.removeOutputIds).toEqual(['page_04_稳定___安全页']);
    expect(fields.outputSpecs).toHaveLength(1);
    expect(fields.outputSpecs![0]).toMatchObject({ id: 'page_09_installation_steps', order: 9, aspectRatio: '3:4', status: 'waiting_for_master', renderMode: 'model_text_baked', inputRoles: ['product_reference_image', 'master_page_image'] });
    expect(fields.outputSpecs![0].pageSpec).toMatchObject({ pageIndex: 9, copy: { pageNo: 9, title: '安装步骤简单清晰', subtitle: '三步上手更省心，安装过程一目了然' } });
    expect(fields.outputSpecs![0].pageSpec.copy.tags).toHaveLength(3);
    expect(after.outputs.find((o) => o.id === 'page_04_稳定___安全页')?.enabled).toBe(false);
    expect(after.outputs.at(-1)).toMatchObject({ id: 'page_09_installation_steps', enabled: true, status: 'waiting_for_master' });
  });

  it.each<[string, string, Partial<{ remove: number; page: number; title: string }>]>([
    ['an installation page on a background-only draft: no copy', '做一套详情页，只要底图', { page: 9, title: '' }],
    ['删除安全页 alone', '做一套详情页', { remove: 1 }],
  ])('%s', (_, request, want) => {
    const draft = open(request);
    const { fields } = patch(want.remove ? '删除安全页' : '新增安装步骤', draft);
    if (want.remove) expect([fields.removeOutputIds?.length, fields.outputSpecs]).toEqual([want.remove, undefined]);
    else expect(fields.outputSpecs![0]).toMatchObject({ order: want.page, renderMode: 'visual_background_only', pageSpec: { copy: { title: want.title, tags: [] } } });
  });

  it('leaves review drafts to the other rules', () => {
    expect(parseDraftEdit('去掉安全页', reviewDraft)).toEqual({ kind: 'none' });
  });
});
