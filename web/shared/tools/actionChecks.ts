// Checks a plan's calls get before they run: references to nodes that earlier steps of the same
// batch create ("$step.nodeId"), and a validation of the ids a call names against the snapshot.
import { CONTEXT_SCOPES } from './catalogue';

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
}

export interface ValidationResult {
  valid: boolean;
  errors: string[];
  warnings: string[];
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : typeof v === 'string' && v ? [v] : []);
const filled = (v: unknown) => typeof v === 'string' && v.trim() !== '';

/** The id checks of a call against the snapshot; only errors stop it. */
export function validateToolCall(call: ActionCall, context: ValidationContext): ValidationResult {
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
  const nodes = context.nodeIds;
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
      const definition = a.workflowDefinition;
      const hasSteps = Array.isArray(a.steps) && a.steps.length > 0;
      if (!(definition && typeof definition === 'object') && !hasSteps) errors.push('workflow steps cannot be empty.');
      break;
    }
    case 'canvas_create_generator':
      known(nodes, texts(a.inputIds), 'input nodeId');
      known(nodes, texts(a.referenceImageNodeIds), 'referenceImageNodeId');
      known(nodes, (Array.isArray(a.referenceRoles) ? a.referenceRoles : []).flatMap((r) => texts((r as Record<string, unknown>)?.nodeId)), 'referenceRoles nodeId');
      fields(nodes, ['sourceImageNodeId']);
      break;
  }
  return { valid: errors.length === 0, errors, warnings };
}
