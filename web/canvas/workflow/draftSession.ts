// The open workflow draft of the main window (at most one) and the two draft tools the agent calls:
// opening a draft over the board, and editing or saving it. Saving compiles the draft into a
// workflow module placed right of its reference images, in one undo step.
import { readProvider } from '../../generation/aiSettings';
import { applyDraftAction } from '../../generation/workflowDraftEdits';
import { compileDraftWorkflow } from '../../generation/workflowDraftCompile';
import { compileDefinition } from '../../generation/workflowDrafts';
import { SAVED_LIST_LIMIT, storeWorkflows } from '../../generation/workflowLibrary';
import { validateWorkflow } from '../../generation/workflowRecords';
import { newWorkflowModule } from '../../generation/workflowRun';
import type { AgentWorkflowDraft } from '../../shared/agent/workflowPlanner';
import { createStore } from '../../shared/store';
import { registerCatalogueTool, ToolError, type ToolArgs } from '../../shared/tools/registry';
import type { ParametersSchema } from '../../shared/tools/toolSchema';
import { placementForNewNode } from '../additions';
import type { CanvasModel } from '../CanvasModel';
import { aiNodeSize } from '../ai/aiGeometry';
import { isImageNode, makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';

type Rec = Record<string, unknown>;

export const draftTexts = {
  needsDraft: 'canvas_create_workflow_draft requires workflowDraft argument',
  noDraft: '没有激活的工作流草稿，请先创建草稿 (canvas_create_workflow_draft)',
  updated: '工作流草稿已更新',
  convertFailed: '工作流草稿转换失败',
  invalid: (error: string) => `Workflow校验失败：${error}`,
  saveUndo: 'Agent保存工作流草稿',
  saved: (label: string) => `工作流已保存：${label}`,
  saveRequest: '保存这个工作流',
} as const;

export interface DraftState {
  draft: AgentWorkflowDraft | null;
  visible: boolean;
}

export const draftStore = createStore<DraftState>({ draft: null, visible: false });

/** The open draft, if any. */
export function getActiveDraft(): AgentWorkflowDraft | null {
  return draftStore.get().draft;
}

export function setActiveDraft(draft: AgentWorkflowDraft | null, visible = draft !== null): void {
  draftStore.set({ draft, visible });
}

export function setDraftCardVisible(visible: boolean): void {
  draftStore.set({ ...draftStore.get(), visible });
}

/** How the card hands "保存这个工作流" to the agent (the main window's agent sets it). */
export const draftAgent: { send: ((text: string) => void) | null } = { send: null };

export interface DraftCanvas {
  model(): CanvasModel;
  /** Opens the board when it is closed. */
  openCanvas(): void;
  notice(text: string): void;
  now?(): number;
}

const isRec = (v: unknown): v is Rec => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const ids = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.length > 0) : []);
const enabledCount = (d: AgentWorkflowDraft) => d.outputs.filter((o) => o.enabled).length;

function imageNodeIds(model: CanvasModel, wanted: readonly string[]): string[] {
  const byId = new Map(model.nodes.map((n) => [n.id, n]));
  return [...new Set(wanted)].filter((id) => {
    const n = byId.get(id);
    return n !== undefined && isImageNode(n);
  });
}

export function createWorkflowDraft(args: Rec, canvas: DraftCanvas): Rec {
  if (!isRec(args.workflowDraft)) throw ToolError.invalidArguments(draftTexts.needsDraft);
  const now = canvas.now?.() ?? Date.now();
  const given = args.workflowDraft as unknown as AgentWorkflowDraft;
  const binding = isRec(args.inputBindings) ? args.inputBindings.product_reference_image : undefined;
  const bound = Array.isArray(binding) ? ids(binding) : isRec(binding) ? [...ids([binding.nodeId]), ...ids(binding.nodeIds)] : [];
  const refs = imageNodeIds(canvas.model(), [...ids(args.selectedReferenceImageNodeIds), ...bound]);
  const draft: AgentWorkflowDraft = {
    ...given,
    id: `draft-${now.toString(36)}-${Math.random().toString(36).slice(2, 6).padEnd(4, '0')}`,
    outputs: Array.isArray(given.outputs) ? given.outputs : [],
    languagePolicy: { ...given.languagePolicy, ...(isRec(args.languagePolicy) ? (args.languagePolicy as Partial<AgentWorkflowDraft['languagePolicy']>) : {}) },
    metadata: { ...(isRec(given.metadata) ? given.metadata : {}), ...(refs.length > 0 ? { selectedReferenceImageNodeIds: refs } : {}) },
  };
  setActiveDraft(draft);
  return { draftId: draft.id, workflowDraft: draft, createdAt: now, outputCount: enabledCount(draft), languagePolicy: draft.languagePolicy };
}

export function updateWorkflowDraft(args: Rec, canvas: DraftCanvas): Rec {
  const draft = getActiveDraft();
  if (!draft) throw ToolError.notFound(draftTexts.noDraft);
  if (args.action === 'save_draft_as_workflow') return saveDraftAsWorkflow(draft, canvas);
  const next = applyDraftAction(draft, args);
  setActiveDraft(next, true);
  canvas.notice(draftTexts.updated);
  return { draftId: next.id, workflowDraft: next, action: args.action, updatedAt: canvas.now?.() ?? Date.now(), outputCount: enabledCount(next) };
}

/** The draft as a workflow module on the board, right of its reference images. */
export function saveDraftAsWorkflow(draft: AgentWorkflowDraft, canvas: DraftCanvas): Rec {
  canvas.openCanvas();
  const model = canvas.model();
  const refs = imageNodeIds(model, [...model.selectedIds, ...ids(draft.metadata.selectedReferenceImageNodeIds)]);
  const request = String(draft.metadata.originalRequest ?? '');
  const definition = compileDraftWorkflow(draft, refs, request, 'workflow_module');
  const template = compileDefinition(definition, { provider: readProvider() });
  if (!template) throw ToolError.failed(draftTexts.convertFailed);
  const firstError = validateWorkflow(template).errors[0];
  if (firstError) throw ToolError.invalidArguments(draftTexts.invalid(firstError));
  const inputs = model.nodes.filter((n) => refs.includes(n.id));
  const at =
    inputs.length > 0
      ? { x: Math.max(...inputs.map((n) => n.x + n.width)) + 96, y: Math.min(...inputs.map((n) => n.y)) }
      : placementForNewNode(0, null, model.host?.placementView?.() ?? null, model.nodes.length);
  storeWorkflows([template], SAVED_LIST_LIMIT);
  const itemId = randomId();
  const raw = newWorkflowModule(template, at, { nodeId: makeCanvasNodeId(itemId, 'ai', model.activeCanvasId), itemId }) as unknown as CanvasNodeRecord;
  const node: CanvasNodeRecord = { ...raw, ...aiNodeSize(raw), inputs: refs };
  if (model.addNodes([node], { label: draftTexts.saveUndo }) === 0) throw ToolError.failed(draftTexts.convertFailed);
  model.setSelection([node.id]);
  setActiveDraft(null);
  canvas.notice(draftTexts.saved(template.label));
  return { workflowId: template.id, nodeId: node.id, templateId: definition.templateId, draftId: draft.id, stepCount: definition.steps.length, inputs: refs };
}

export const DRAFT_TOOL_ACTIONS = [
  'add_output',
  'remove_output',
  'update_output_prompt',
  'set_language',
  'set_aspect_ratio',
  'set_generation_settings',
  'set_page_count',
  'set_render_mode',
  'ecommerce_patch_pages',
  'approve_master_and_generate',
  'toggle_strategy',
  'save_draft_as_workflow',
] as const;

/** The catalogue's parameters, open to the arguments and actions the planners send beyond them. */
function executorParameters(name: string, base: ParametersSchema): ParametersSchema {
  const properties = { ...base.properties };
  if (name === 'canvas_update_workflow_draft') properties.action = { ...properties.action, enum: [...DRAFT_TOOL_ACTIONS] };
  return { ...base, properties, additionalProperties: true };
}

/** The two draft tools in the agent's registry. */
export function registerWorkflowDraftTools(canvas: DraftCanvas): () => void {
  const def = (name: string, run: (args: ToolArgs) => unknown) =>
    registerCatalogueTool('canvas', name, (a) => run(a), { parameters: (p) => executorParameters(name, p), recordsUndo: name === 'canvas_update_workflow_draft' });
  const offs = [
    def('canvas_create_workflow_draft', (a) => createWorkflowDraft({ ...a }, canvas)),
    def('canvas_update_workflow_draft', (a) => updateWorkflowDraft({ ...a }, canvas)),
  ];
  return () => offs.forEach((off) => off());
}
