// A workflow draft (the agent's, or one of the two fixed shapes) as a workflow definition: the
// reference bridge first, a strategy step when enabled, one step per enabled output, and the waves
// they run in. Detail-page drafts take the page form: the master page before all other pages.
import { randomBase36 } from './workflowRecords';
import { automaticImageRules } from './imageRules';
import { STRATEGY_STEP, waves, type DefinitionStep, type WorkflowDefinition } from './workflowDrafts';

type Rec = Record<string, unknown>;

/** What the compiler reads of a draft; both the agent's drafts and the fixed shapes have it. */
export interface CompilableDraft {
  id?: string;
  name: string;
  description: string;
  templateId: string;
  languagePolicy?: unknown;
  inputs: Array<{ id: string; label?: string; type?: string }>;
  strategy?: { enabled?: boolean; mode?: string; title?: string; prompt?: string; designAgentConfig?: Rec } | null;
  outputs: Array<{
    id: string;
    title: string;
    type?: string;
    enabled?: boolean;
    aspectRatio?: string;
    targetSize?: string | null;
    resolution?: string | null;
    provider?: string | null;
    model?: string | null;
    prompt: string;
    inputRoles?: string[];
    /** The fixed shapes' name for the roles. */
    inputs?: string[];
    requiresReferenceImages?: boolean;
    uniqueSellingPoint?: string;
    imagePolicy?: unknown;
    designAgentConfig?: Rec;
    pageSpec?: Rec;
    page?: number;
    renderMode?: string;
    status?: string;
  }>;
  metadata?: Rec;
  renderMode?: string;
}

export type CreationMode = 'workflow_module' | 'canvas_nodes_fallback';

const BRIDGE = 'product_reference_image';
const DEFAULT_STRATEGY_CONFIG = { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' };
const REVIEW_SKILLS = ['creative-product-design-skill', 'workflow-builder-skill'];

export const isDetailPageDraft = (draft: { templateId: string }) => draft.templateId === 'ecommerce-detail-page' || draft.templateId === 'product-detail-page';

const rolesOf = (o: CompilableDraft['outputs'][number]) => o.inputRoles ?? o.inputs ?? [];
const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v : undefined);

/** The image policy a workflow's image step carries: the rules that guard the product under its quality profile
 *  (the profile itself travels in `skillMeta.qualityProfileId`, where the generator reads it; a policy holds rules only). */
export function workflowStepImagePolicy(qualityProfile: string, stepId: string, own?: unknown): Rec {
  const rules = automaticImageRules({ hasReferenceImage: true, outputRole: stepId, qualityProfile });
  const given = own && typeof own === 'object' && !Array.isArray(own) ? (own as Rec) : {};
  return { ...given, rules: { ...rules, ...((given.rules as Rec | undefined) ?? {}) } };
}

function bridgeStep(title: string): DefinitionStep {
  return {
    id: BRIDGE,
    type: 'reference_image_bridge',
    title,
    outputRole: 'visual_reference',
    inputStepIds: [],
    visualInputStepIds: [],
    textInputStepIds: [],
    prompt: '',
    acceptsExternalInputs: true,
    externalInputTypes: ['image'],
    outputType: 'image[]',
    bridgeType: 'reference_image',
    required: true,
  };
}

function modelFields(o: CompilableDraft['outputs'][number]): Partial<DefinitionStep> {
  const out: Partial<DefinitionStep> = {};
  if (text(o.targetSize)) out.targetSize = o.targetSize!;
  if (text(o.resolution)) out.resolution = o.resolution!;
  if (text(o.provider)) out.provider = o.provider!;
  if (text(o.model)) out.model = o.model!;
  return out;
}

function firstOf(steps: readonly DefinitionStep[], key: 'targetSize' | 'resolution' | 'provider' | 'model', meta: Rec | undefined): string | null {
  return steps.map((s) => s[key]).find((v): v is string => Boolean(v)) ?? text(meta?.[key]) ?? null;
}

/** The definition of a draft; `referenceNodeIds` bind its reference input when any. */
export function compileDraftWorkflow(draft: CompilableDraft, referenceNodeIds: readonly string[], originalRequest: string, creationMode: CreationMode, now: number = Date.now()): WorkflowDefinition {
  return isDetailPageDraft(draft) ? pageForm(draft, referenceNodeIds, originalRequest, creationMode, now) : reviewForm(draft, referenceNodeIds, originalRequest, creationMode, now);
}

function reviewForm(draft: CompilableDraft, refs: readonly string[], request: string, creationMode: CreationMode, now: number): WorkflowDefinition {
  const enabled = draft.outputs.filter((o) => o.enabled !== false);
  const strategyOn = draft.strategy?.enabled === true;
  const textOutputs = enabled.filter((o) => o.type === 'text_agent');
  const imageOutputs = enabled.filter((o) => (o.type ?? 'image_generator') === 'image_generator');
  const textIds = new Set(textOutputs.map((o) => o.id));
  const imageIds = new Set(imageOutputs.map((o) => o.id));
  const steps: DefinitionStep[] = [bridgeStep('参考产品图桥接')];
  if (strategyOn) {
    steps.push({
      id: STRATEGY_STEP,
      type: 'text_agent',
      title: draft.strategy?.title || '工业设计评审策略',
      outputRole: 'text_strategy',
      inputStepIds: [BRIDGE],
      visualInputStepIds: [BRIDGE],
      textInputStepIds: [],
      prompt: draft.strategy?.prompt ?? '',
      designAgentConfig: draft.strategy?.designAgentConfig ?? DEFAULT_STRATEGY_CONFIG,
    });
  }
  const known = new Set([BRIDGE, ...(strategyOn ? [STRATEGY_STEP] : []), ...textIds, ...imageIds]);
  const asStep = (r: string) => (r === 'strategy' ? STRATEGY_STEP : r);
  for (const o of textOutputs) {
    const inputs = [...new Set(rolesOf(o).map(asStep).filter((r) => known.has(r) && r !== o.id))];
    const use = inputs.length > 0 ? inputs : [BRIDGE];
    steps.push({
      id: o.id,
      type: 'text_agent',
      title: o.title,
      outputRole: String(o.designAgentConfig?.outputArtifactType ?? '') || 'Document',
      inputStepIds: use,
      visualInputStepIds: use.filter((i) => i === BRIDGE || imageIds.has(i)),
      textInputStepIds: use.filter((i) => i === STRATEGY_STEP || textIds.has(i)),
      prompt: o.prompt,
      designAgentConfig: o.designAgentConfig ?? { agentRole: 'general', outputArtifactType: 'Document', thinkingMode: 'generation' },
    });
  }
  const firstRatio = imageOutputs[0]?.aspectRatio || '16:9';
  for (const o of imageOutputs) {
    const roles = rolesOf(o).map(asStep).filter((r) => r !== o.id);
    const visual = [...new Set([...(o.requiresReferenceImages === false ? [] : [BRIDGE]), ...roles.filter((r) => r === BRIDGE || (imageIds.has(r) && r !== o.id))])];
    const textRoles = roles.filter((r) => (r === STRATEGY_STEP && strategyOn) || textIds.has(r));
    const textInputs = [...new Set(textRoles.length > 0 ? textRoles : strategyOn ? [STRATEGY_STEP] : [])];
    const inputRoles: Record<string, string> = {};
    for (const v of visual) inputRoles[v] = v === BRIDGE ? 'visual_reference' : 'visual_output';
    for (const t of textInputs) inputRoles[t] = t === STRATEGY_STEP ? 'text_strategy' : 'text_artifact';
    steps.push({
      id: o.id,
      type: 'image_generator',
      title: o.title,
      outputRole: o.id,
      inputStepIds: [...visual, ...textInputs],
      visualInputStepIds: visual,
      textInputStepIds: textInputs,
      inputRoles,
      requiresReferenceImages: o.requiresReferenceImages !== false,
      optional: o.id === 'storyboard_key_visual',
      prompt: o.prompt,
      aspectRatio: o.aspectRatio || firstRatio,
      ...modelFields(o),
      imagePolicy: workflowStepImagePolicy('industrial_design_review', o.id, o.imagePolicy),
      skillMeta: {
        skillId: REVIEW_SKILLS.join(','),
        skillIds: REVIEW_SKILLS,
        workflowTemplateId: 'industrial-design-review',
        workflowOutputType: o.id,
        qualityProfileId: 'industrial_design_review',
        originalRequest: request,
        taskKind: 'industrial_design_review_workflow',
        fidelity: 'L3',
        productCategory: 'product',
        focus: [],
      },
    });
  }
  const images = steps.filter((s) => s.type === 'image_generator');
  return {
    id: `industrial-design-review-workflow-${now.toString(36)}-${randomBase36(4)}`,
    name: draft.name,
    description: draft.description,
    templateId: 'industrial-design-review',
    creationMode,
    strategyStepMode: draft.strategy?.mode || 'disabled',
    inputs: [{ id: BRIDGE, type: 'image', required: true, label: draft.inputs[0]?.label || '参考产品图', bindingState: refs.length > 0 ? 'bound' : 'unbound' }],
    steps,
    metadata: {
      skillIds: REVIEW_SKILLS,
      originalRequest: request,
      outputTypes: enabled.map((o) => o.type ?? 'image_generator'),
      artifactTypes: steps.filter((s) => s.type === 'text_agent').map((s) => s.outputRole),
      aspectRatio: firstRatio,
      targetSize: firstOf(images, 'targetSize', draft.metadata),
      resolution: firstOf(images, 'resolution', draft.metadata),
      provider: firstOf(images, 'provider', draft.metadata),
      model: firstOf(images, 'model', draft.metadata),
      referenceNodeIds: [...refs],
      creationMode,
      strategyStepMode: draft.strategy?.mode || 'disabled',
      draft,
      languagePolicy: draft.languagePolicy,
      qualityProfile: 'industrial_design_review',
    },
    executionOrder: waves(steps),
  };
}

function pageForm(draft: CompilableDraft, refs: readonly string[], request: string, creationMode: CreationMode, now: number): WorkflowDefinition {
  const enabled = draft.outputs.filter((o) => o.enabled !== false);
  const master = enabled.find((o) => o.id === 'master_page_image') ?? enabled[0];
  const steps: DefinitionStep[] = [bridgeStep('产品参考图桥接')];
  for (const o of enabled) {
    const useMaster = o !== master && master?.id === 'master_page_image' && rolesOf(o).includes('master_page_image');
    const visual = [BRIDGE, ...(useMaster ? ['master_page_image'] : [])];
    const layout = (o.pageSpec?.layout as Rec | undefined)?.aspectRatio;
    const pageIndex = Number(o.pageSpec?.pageIndex ?? o.page ?? enabled.indexOf(o) + 1);
    steps.push({
      id: o.id,
      type: 'image_generator',
      title: o.title,
      outputRole: o.id,
      inputStepIds: visual,
      visualInputStepIds: visual,
      textInputStepIds: [],
      inputRoles: Object.fromEntries(visual.map((v) => [v, v === BRIDGE ? 'visual_reference' : 'visual_output'])),
      requiresReferenceImages: true,
      optional: false,
      prompt: o.prompt,
      aspectRatio: o.aspectRatio || text(layout) || '3:4',
      ...modelFields(o),
      imagePolicy: workflowStepImagePolicy('ecommerce_detail_page', o.id, o.imagePolicy),
      ...(o.status ? { status: o.status } : {}),
      ...(o.renderMode || draft.renderMode ? { renderMode: o.renderMode || draft.renderMode } : {}),
      ...(o.pageSpec ? { pageSpec: o.pageSpec } : {}),
      skillMeta: { taskKind: 'ecommerce_detail_page_workflow', workflowTemplateId: 'ecommerce-detail-page', workflowOutputType: o.id, qualityProfileId: 'ecommerce_detail_page', originalRequest: request, pageIndex, uniqueSellingPoint: o.uniqueSellingPoint ?? o.pageSpec?.uniqueSellingPoint ?? null },
    });
  }
  const images = steps.slice(1);
  return {
    id: `ecommerce-detail-page-workflow-${now.toString(36)}-${randomBase36(4)}`,
    name: draft.name,
    description: draft.description,
    templateId: 'ecommerce-detail-page',
    creationMode,
    strategyStepMode: 'disabled',
    inputs: [{ id: BRIDGE, type: 'image', required: true, label: '产品参考图', bindingState: refs.length > 0 ? 'bound' : 'unbound' }],
    steps,
    metadata: {
      originalRequest: request,
      outputTypes: enabled.map(() => 'image_generator'),
      aspectRatio: images[0]?.aspectRatio ?? '3:4',
      targetSize: firstOf(images, 'targetSize', draft.metadata),
      resolution: firstOf(images, 'resolution', draft.metadata),
      provider: firstOf(images, 'provider', draft.metadata),
      model: firstOf(images, 'model', draft.metadata),
      referenceNodeIds: [...refs],
      creationMode,
      strategyStepMode: 'disabled',
      masterPageRequired: true,
      draft,
      languagePolicy: draft.languagePolicy,
      qualityProfile: 'ecommerce_detail_page',
    },
    executionOrder: [[BRIDGE], master ? [master.id] : [], enabled.filter((o) => o !== master).map((o) => o.id)].filter((w) => w.length > 0),
  };
}
