// Checks a plan's calls get before they run: references to nodes that earlier steps of the same
// batch create ("$step.nodeId"), and a validation of the call against the snapshot and the user's words.
import { CONTEXT_SCOPES } from './catalogue';
import { buildCreativeBrief, EDIT_WORDING, readGenerationSettings } from './creativeBrief';
import { hasCreativeWording, repairToolCall } from './toolRepair';
import {
  hasRealSourceAsset,
  isImageGeneratorStep,
  isImageLikeNode,
  resolveWorkflowInputs,
  textInputsOf,
  visualInputsOf,
  type ContextNode,
  type ImageSource,
} from './workflowInputs';

export interface ActionCall {
  tool: string;
  arguments: Record<string, unknown>;
  createsNode?: boolean;
  outputRef?: string;
}

export interface StepBindings {
  bindings: Map<string, string>;
  plannedStepRefs: string[];
  resolvedStepRefs: string[];
  createdNodeIds: string[];
  unresolvedInputIds: string[];
  fallbackUsed: boolean;
  fallbackReason?: string;
}

const STEP_REF = /^\$[A-Za-z0-9_-]+\.nodeId$/;

export function isStepRef(value: unknown): value is string {
  return typeof value === 'string' && STEP_REF.test(value.trim());
}

export function createStepBindings(calls: readonly ActionCall[] = []): StepBindings {
  const planned = [...new Set(calls.flatMap((c) => (c.createsNode && isStepRef(c.outputRef) ? [c.outputRef.trim()] : [])))];
  return { bindings: new Map(), plannedStepRefs: planned, resolvedStepRefs: [], createdNodeIds: [], unresolvedInputIds: [], fallbackUsed: false };
}

export interface StepRefContext {
  /** The request's selected canvas nodes with their types. */
  selectedNodes?: ReadonlyArray<{ id: string; type?: string }>;
  /** The node ids of the request's image references. */
  imageReferenceNodeIds?: readonly string[];
}

export const STORYBOARD_FALLBACK_REASON = 'storyboard generator used selected image nodeIds after unresolved plan step refs';

/** The call with its step references replaced by the nodes they name. */
export function resolveStepRefs(call: ActionCall, b: StepBindings, context: StepRefContext = {}) {
  const unresolved: string[] = [];
  const resolve = (value: unknown): string | undefined => {
    if (typeof value !== 'string') return undefined;
    if (!isStepRef(value)) return value;
    const ref = value.trim();
    const id = b.bindings.get(ref);
    if (id === undefined) {
      unresolved.push(ref);
      return undefined;
    }
    if (!b.resolvedStepRefs.includes(ref)) b.resolvedStepRefs.push(ref);
    return id;
  };
  const args: Record<string, unknown> = { ...call.arguments };
  const resolveList = (key: string) => {
    if (!Array.isArray(args[key])) return;
    args[key] = [...new Set((args[key] as unknown[]).map(resolve).filter((v): v is string => v !== undefined))];
  };
  for (const key of ['inputIds', 'referenceImageNodeIds', 'nodeIds']) resolveList(key);
  if ('sourceImageNodeId' in args) args.sourceImageNodeId = resolve(args.sourceImageNodeId) ?? null;
  for (const key of ['nodeId', 'sourceId', 'targetId']) if (key in args) args[key] = resolve(args[key]) ?? '';
  if (Array.isArray(args.referenceRoles)) {
    args.referenceRoles = (args.referenceRoles as Array<Record<string, unknown>>).flatMap((r) => {
      const id = resolve(r?.nodeId);
      return id === undefined ? [] : [{ ...r, nodeId: id }];
    });
  }
  let fallbackUsed = false;
  let fallbackReason: string | undefined;
  const meta = args.skillMeta as Record<string, unknown> | undefined;
  const storyboard = meta?.taskKind === 'storyboard' || /storyboard|分镜|故事板/i.test(typeof args.prompt === 'string' ? args.prompt : '');
  if (call.tool === 'canvas_create_generator' && args.mediaType !== 'video' && storyboard && unresolved.length) {
    const images = [
      ...(context.selectedNodes ?? []).filter((n) => /image/i.test(n.type ?? '')).map((n) => n.id),
      ...(context.imageReferenceNodeIds ?? []),
    ];
    const add = (key: string) => (args[key] = [...new Set([...((args[key] as string[] | undefined) ?? []), ...images])]);
    add('inputIds');
    add('referenceImageNodeIds');
    fallbackUsed = true;
    fallbackReason = STORYBOARD_FALLBACK_REASON;
    b.fallbackUsed = true;
    b.fallbackReason = fallbackReason;
  }
  for (const ref of unresolved) if (!b.unresolvedInputIds.includes(ref)) b.unresolvedInputIds.push(ref);
  return { action: { ...call, arguments: args }, unresolvedInputIds: unresolved, fallbackUsed, fallbackReason };
}

/** Binds a finished call's created node to its step reference. */
export function recordStepResult(b: StepBindings, call: ActionCall, result: unknown): void {
  if (!call.createsNode || !isStepRef(call.outputRef)) return;
  const r = (result && typeof result === 'object' ? result : {}) as Record<string, unknown>;
  const id = [r.nodeId, r.createdNodeId, r.id].find((v): v is string => typeof v === 'string' && v !== '');
  if (!id) return;
  b.bindings.set(call.outputRef.trim(), id);
  if (!b.createdNodeIds.includes(id)) b.createdNodeIds.push(id);
}

export interface ValidationContext {
  nodeIds?: readonly string[];
  mobrelItemIds?: readonly string[];
  folderIds?: readonly string[];
  /** Event ids, schedule ids and note labels. */
  calendarIds?: readonly string[];
  /** The canvas nodes with their types and media fields (for workflow inputs and reference checks). */
  canvasNodes?: readonly ContextNode[];
  selectedNodeIds?: readonly string[];
  /** The request's image references and attachments. */
  references?: readonly ImageSource[];
  attachments?: readonly ImageSource[];
  selectedMobrelImages?: readonly ImageSource[];
}

export interface ValidationResult {
  valid: boolean;
  errors: string[];
  warnings: string[];
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : typeof v === 'string' && v ? [v] : []);
const filled = (v: unknown) => typeof v === 'string' && v.trim() !== '';

/** The checks of a call against the snapshot and the user's words; only errors stop it. */
export function validateToolCall(call: ActionCall, context: ValidationContext, userText = ''): ValidationResult {
  const a = call.arguments;
  const errors: string[] = [];
  const warnings: string[] = [];
  const known = (set: readonly string[] | undefined, ids: string[], label: string) => {
    if (!set?.length) return;
    for (const id of ids) if (!set.includes(id)) errors.push(`${label} does not exist: ${id}`);
  };
  const fields = (set: readonly string[] | undefined, keys: string[]) => {
    for (const key of keys) if (filled(a[key])) known(set, [a[key] as string], key);
  };
  const nodes = context.nodeIds ?? context.canvasNodes?.map((n) => n.id);
  switch (call.tool) {
    case 'app_get_context':
      for (const s of texts(a.scopes)) if (!(CONTEXT_SCOPES as readonly string[]).includes(s)) errors.push(`invalid context scope: ${s}`);
      break;
    case 'app_ui_interact':
      warnings.push('app_ui_interact always requires confirmation.');
      break;
    case 'mobrel_manage':
      known(context.mobrelItemIds, texts(a.targetIds), 'mobrel itemId');
      fields(context.folderIds, ['folderId']);
      break;
    case 'mobrel_search_glimras': {
      if (!filled(a.query)) errors.push('mobrel glimra query is required.');
      const brief = a.projectBrief;
      if (!(filled(brief) || (brief && typeof brief === 'object' && !Array.isArray(brief)))) errors.push('mobrel glimra projectBrief is required.');
      known(context.folderIds, texts(a.folderIds), 'folderId');
      break;
    }
    case 'analyze_glimra':
      if (!filled(a.itemId)) errors.push('glimra itemId is required.');
      break;
    case 'analyze_glimras_batch':
      if (!texts(a.itemIds).length) errors.push('glimra batch itemIds are required.');
      break;
    case 'get_glimra_analysis_job':
      if (!filled(a.jobId)) errors.push('glimra analysis jobId is required.');
      break;
    case 'calendar_manage': {
      known(context.mobrelItemIds, texts(a.targetIds), 'mobrel itemId');
      const id = filled(a.scheduleId) ? (a.scheduleId as string) : filled(a.noteLabel) ? (a.noteLabel as string) : '';
      if (id && context.calendarIds?.length && !context.calendarIds.includes(id)) errors.push(`scheduleId/noteLabel does not exist: ${id}`);
      break;
    }
    case 'canvas_manage':
      known(nodes, texts(a.targetIds), 'nodeId');
      fields(nodes, ['sourceId', 'targetId']);
      break;
    case 'canvas_connect_nodes':
    case 'canvas_update_prompt':
      fields(nodes, ['sourceId', 'targetId', 'nodeId']);
      break;
    case 'canvas_create_design_pipeline':
      if (!filled(a.request)) errors.push('product design pipeline request is required.');
      known(nodes, texts(a.inputIds), 'input nodeId');
      break;
    case 'canvas_run_workflow':
    case 'canvas_organize':
    case 'canvas_run_text_agent':
      known(nodes, texts(a.nodeIds), 'nodeId');
      fields(nodes, ['nodeId']);
      break;
    case 'canvas_create_workflow': {
      const definition = definitionOf(a);
      const hasSteps = Array.isArray(a.steps) && a.steps.length > 0;
      if (!definition && !hasSteps) errors.push('workflow steps cannot be empty.');
      if (definition) errors.push(...definitionErrors(definition, a, context));
      break;
    }
    case 'canvas_create_generator':
      known(nodes, texts(a.inputIds), 'input nodeId');
      known(nodes, texts(a.referenceImageNodeIds), 'referenceImageNodeId');
      known(nodes, (Array.isArray(a.referenceRoles) ? a.referenceRoles : []).flatMap((r) => texts((r as Record<string, unknown>)?.nodeId)), 'referenceRoles nodeId');
      fields(nodes, ['sourceImageNodeId']);
      generatorChecks(call, context, userText, errors, warnings);
      break;
  }
  const runsWorkflow = (call.tool === 'canvas_create_workflow' && a.autoRun === true) || call.tool === 'canvas_apply_workflow' || call.tool === 'canvas_run_workflow';
  const workflow = [a.workflowDefinition, a.workflow, a.workflowTemplate].find((w) => w && typeof w === 'object' && !Array.isArray(w));
  if (runsWorkflow && workflow) {
    for (const m of resolveWorkflowInputs(workflow, inputParts(context)).missingRequiredInputs) if (!errors.includes(m)) errors.push(m);
  }
  return { valid: errors.length === 0, errors, warnings };
}

type Rec = Record<string, unknown>;
const recOf = (v: unknown): Rec | undefined => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : undefined);
const inputParts = (c: ValidationContext) => ({
  canvasNodes: c.canvasNodes,
  selectedNodeIds: c.selectedNodeIds,
  references: c.references,
  attachments: c.attachments,
  selectedMobrelImages: c.selectedMobrelImages,
});

export const STRICT_WORKFLOW_TEMPLATES = ['industrial-design-review', 'ecommerce-detail-page', 'product-detail-page'];

function definitionOf(a: Rec): Rec | undefined {
  const given = recOf(a.workflowDefinition);
  if (given) return given;
  if (Array.isArray(a.inputs) || Array.isArray(a.steps) || filled(a.templateId)) return { templateId: a.templateId, inputs: a.inputs, steps: a.steps, metadata: a.metadata };
  return undefined;
}

const hasProductInput = (d: Rec) =>
  (Array.isArray(d.inputs) ? d.inputs : []).some((i) => recOf(i)?.id === 'product_reference_image' && recOf(i)?.type === 'image');

function definitionErrors(d: Rec, a: Rec, context: ValidationContext): string[] {
  const errors: string[] = [];
  const steps = (Array.isArray(d.steps) ? d.steps : []).map(recOf).filter((s): s is Rec => !!s);
  if (!steps.length) errors.push('workflowDefinition steps cannot be empty.');
  const template = typeof d.templateId === 'string' ? d.templateId : '';
  const strict = STRICT_WORKFLOW_TEMPLATES.includes(template);
  if (strict && !hasProductInput(d)) errors.push(`${template} workflowDefinition must include required image input product_reference_image.`);
  for (const step of steps) {
    if (!isImageGeneratorStep(step) || !(step.requiresReferenceImages === true || strict)) continue;
    const visual = visualInputsOf(step);
    const textual = textInputsOf(step);
    const name = `workflow generator "${[step.id, step.title].find(filled) ?? 'unknown'}"`;
    if (!visual.length) errors.push(`${name} requires a visual reference input; text strategy cannot replace product_reference_image.`);
    if (strict && visual.length && !visual.includes('product_reference_image')) errors.push(`${name} must directly include product_reference_image as a visual input; strategy text cannot replace it.`);
    if (!visual.length && textual.some((t) => /strategy/i.test(t))) errors.push(`${name} only has text strategy input; text strategy cannot replace visual reference input.`);
  }
  const bindings = recOf(a.inputBindings);
  const named = [...texts(a.selectedReferenceImageNodeIds), ...texts(bindings?.product_reference_image), ...texts(a.inputIds)];
  if (a.autoRun === true && hasProductInput(d) && !named.length && !resolveWorkflowInputs(d, inputParts(context)).resolvedImageNodeIds.length) {
    errors.push('workflow run requires a selected product_reference_image before autoRun.');
  }
  const nodes = new Map((context.canvasNodes ?? []).map((n) => [n.id, n]));
  for (const id of new Set(named)) {
    const node = nodes.get(id);
    if (node && isImageLikeNode(node) && !hasRealSourceAsset(node)) {
      errors.push(`workflow reference image "${id}" is missing a real source asset; thumbnail placeholder cannot be used as product_reference_image.`);
    }
  }
  return errors;
}

const DIMENSIONS = [
  ['aspectRatio', 'aspect ratio'],
  ['targetSize', 'target size'],
  ['resolution', 'resolution'],
] as const;

function generatorChecks(call: ActionCall, context: ValidationContext, userText: string, errors: string[], warnings: string[]): void {
  const asked = readGenerationSettings(userText);
  for (const [key] of DIMENSIONS) {
    if (asked[key] !== undefined && call.arguments[key] !== asked[key]) warnings.push(`generator ${key} was repaired from user request.`);
  }
  const creative = hasCreativeWording(userText);
  if (!creative && !EDIT_WORDING.test(userText)) return;
  const a = repairToolCall(call, userText).arguments;
  const inputIds = texts(a.inputIds);
  const brief = buildCreativeBrief(userText, { selectedImageCount: inputIds.length });
  if (creative && !(typeof a.prompt === 'string' && a.prompt.includes('Original request:'))) errors.push('creative generator prompt must include Original request.');
  const roles = Array.isArray(a.referenceRoles) ? a.referenceRoles : [];
  const hasBase = filled(a.sourceImageNodeId) || roles.some((r) => recOf(r)?.role === 'BASE') || inputIds.length === 1;
  if (brief.isEdit && !hasBase) errors.push('image edit task requires a BASE image via sourceImageNodeId, referenceRoles, or one connected inputId.');
  const referenceImages = (context.references ?? []).some((r) => {
    const node = r.nodeId ? context.canvasNodes?.find((n) => n.id === r.nodeId) : undefined;
    return node ? isImageLikeNode(node) : !r.type || /image/i.test(r.type);
  });
  if (referenceImages && !inputIds.length && !texts(a.referenceImageNodeIds).length) errors.push('reference images exist but no inputIds or referenceImageNodeIds are connected.');
  for (const [key, label] of DIMENSIONS) {
    const want = brief.dimensions[key];
    if (want !== undefined && a[key] !== want) errors.push(`requested ${label} must be passed to generator action.`);
  }
}
