// The industrial-design review as the local planner builds it: the review draft of the workflows
// with the suite's identity anchor on every output, the upstream strategy and the request's
// generation settings; and, when the request wants loose canvas nodes instead of one module, the
// strategy text agent, one generator per output and a final layout of them all.
import { buildCreativeBrief, readGenerationSettings, type CreativeBrief } from '../tools/creativeBrief';
import type { RiskLevel } from '../tools/approval';

type Rec = Record<string, unknown>;

export const SUITE_ANCHOR_LINES = [
  'Workflow identity anchor: use the selected product reference image(s) as SUBJECT_REF for every output in this suite.',
  '整套图必须保持同一产品身份、比例、关键结构、功能布局、CMF 边界、材质逻辑、光线方向和视觉调性；每个节点只改变自己的表达重点。',
  'Do not turn this node into a standalone generic render. It is one coordinated output inside an industrial design review workflow.',
  'Before final output, check consistency against the other enabled workflow outputs: same product, same design language, no invented parts, no random labels, no fake logo or unsupported parameters.',
];

/** The suite prompt of a review request's brief. */
export function suitePrompt(brief: CreativeBrief): string {
  const p = brief.projectBrief;
  return [
    'Task: industrial_design_review_workflow image suite.',
    `Request: ${p.request}`,
    ...(p.category ? [`Product category: ${p.category}`] : []),
    ...(p.focus.length ? [`Focus: ${p.focus.join(', ')}`] : []),
    ...p.constraints.map((c) => `Constraint: ${c}.`),
  ].join('\n');
}

const isRec = (v: unknown): v is Rec => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

/** The review draft made ready for the request: anchored prompts, the strategy, the generation settings. */
export function industrialDesignDraft(base: Rec, request: string, selectedImageCount: number): Rec {
  const brief = buildCreativeBrief(request, { selectedImageCount });
  const settings = readGenerationSettings(request);
  const given: Rec = {};
  for (const key of ['aspectRatio', 'targetSize', 'resolution'] as const) if (settings[key]) given[key] = settings[key];
  const suite = suitePrompt(brief);
  const outputs: Rec[] = (Array.isArray(base.outputs) ? base.outputs : []).filter(isRec).map((o) => ({
    ...o,
    ...given,
    prompt: [String(o.prompt ?? ''), ...SUITE_ANCHOR_LINES, suite].filter(Boolean).join('\n'),
  }));
  const planned = outputs.filter((o) => o.enabled !== false).map((o) => `${String(o.id)}（${String(o.title ?? o.id)}）`);
  const strategy = isRec(base.strategy) ? base.strategy : {};
  const own = String(strategy.prompt ?? '').split('\n').slice(1);
  return {
    ...base,
    strategy: {
      ...strategy,
      prompt: ['工业设计评审策略', 'Create the upstream strategy for an Industrial Design Review Workflow.', `Planned outputs: ${planned.join(', ')}`, ...own].join('\n'),
    },
    outputs,
    metadata: { ...(isRec(base.metadata) ? base.metadata : {}), ...given, workflowGenerationSettings: settings },
  };
}

export interface PlanStep {
  stepId: string;
  createsNode?: boolean;
}
type Push = (domain: string, action: string, args: Rec, risk: RiskLevel, skill: string, step?: PlanStep) => void;

const SKILL = 'workflow-builder-skill';

/** The review as loose nodes: the strategy agent first (when on), a generator per enabled output, then a layout. */
export function industrialMultiNodeCommands(draft: Rec, request: string, referenceNodes: readonly string[], push: Push): void {
  const strategy = isRec(draft.strategy) ? draft.strategy : {};
  const refs: string[] = [];
  const strategyOn = strategy.enabled === true;
  if (strategyOn) {
    push(
      'canvas',
      'create_text_agent',
      { prompt: String(strategy.prompt ?? ''), inputIds: [...referenceNodes], autoRun: false, designAgentConfig: { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' } },
      'safe_write',
      SKILL,
      { stepId: 'industrialDesignReviewStrategy' },
    );
    refs.push('$industrialDesignReviewStrategy.nodeId');
  }
  const roles = referenceNodes.map((nodeId) => ({ nodeId, role: 'SUBJECT_REF' }));
  for (const o of (Array.isArray(draft.outputs) ? draft.outputs : []).filter(isRec)) {
    if (o.enabled === false) continue;
    const id = String(o.id);
    const args: Rec = {
      mediaType: 'image',
      prompt: String(o.prompt ?? ''),
      glimraSearch: { query: request, topK: 8 },
      inputIds: [...(strategyOn ? ['$industrialDesignReviewStrategy.nodeId'] : []), ...referenceNodes],
      referenceRoles: roles,
      autoRun: false,
      aspectRatio: typeof o.aspectRatio === 'string' && o.aspectRatio ? o.aspectRatio : '16:9',
      skillMeta: { skillId: SKILL, originalRequest: request, workflowTemplateId: 'industrial-design-review', workflowOutputType: id },
    };
    for (const key of ['targetSize', 'resolution'] as const) if (typeof o[key] === 'string' && o[key]) args[key] = o[key];
    args.imagePolicy = isRec(o.imagePolicy) ? o.imagePolicy : { rules: {} };
    push('canvas', 'create_generator', args, 'safe_write', SKILL, { stepId: id });
    refs.push(`$${id}.nodeId`);
  }
  push('canvas', 'organize', { nodeIds: refs }, 'safe_write', SKILL);
}
