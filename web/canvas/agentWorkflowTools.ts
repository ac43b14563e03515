// The agent's workflow tools on the board: applying a saved workflow, creating one (from a known
// template's definition, as the five-image detail workflow, by sealing the selection, or from steps)
// and running modules. Every module first resolves which canvas images feed it: the given nodes,
// the request's selection and references, mobrel images it adds, and, where allowed, the most
// recent images of the board.
import { compileDefinition, compileFiveImageWorkflow, FIVE_COMPILE_FAILED, isFiveImageRequest, type WorkflowDefinition } from '../generation/workflowDrafts';
import { offeredWorkflows, storeWorkflows } from '../generation/workflowLibrary';
import { validateWorkflow, type WorkflowNode, type WorkflowTemplate } from '../generation/workflowRecords';
import type { AgentWorkflowDraft } from '../shared/agent/workflowPlanner';
import { detectStrategyWording } from '../shared/tools/creativeBrief';
import { ToolError, type ToolArgs, type ToolContext } from '../shared/tools/registry';
import { prepareWorkflowInputs, resolveWorkflowInputs, type ContextNode, type ImageSource, type WorkflowInputOptions, type WorkflowSnapshot } from '../shared/tools/workflowInputs';
import type { CanvasModel } from './CanvasModel';
import { withAi } from './ai/aiGeometry';
import { acceptsInput } from './connections';
import { isImageNode, isWorkflowNode } from './nodes';
import type { CanvasNodeRecord } from './types';
import { setActiveDraft } from './workflow/draftSession';
import { WorkflowTools } from './workflow/workflowTools';

type Rec = Record<string, unknown>;

export const workflowAgentTexts = {
  noWorkflow: '没有找到指定工作流',
  applyFailed: '添加工作流失败',
  workflowInvalid: (error: string) => `Workflow 校验失败：${error}`,
  workflowModuleFailed: '添加工作流模块失败',
  workflowNeedsSteps: '创建工作流需要 steps，或先选中要封装的节点',
  compileFailed: '工作流编译失败',
  sealFailed: '工作流封装失败',
  workflowCreateFailed: 'workflow 模块创建失败',
  fiveCompileFailed: FIVE_COMPILE_FAILED,
  nothingToRun: '没有找到要运行的节点',
} as const;

export const workflowUndoLabels = {
  applyWorkflow: 'Agent 添加工作流',
  createWorkflow: 'Agent 创建工作流',
  createModule: 'Agent 创建 workflow',
  createFive: 'Agent 创建详情页五图 workflow',
} as const;

/** The workflow that takes a missing product image and never reaches for the board's latest images. */
export const FULL_PROCESS_WORKFLOW = 'industrial-design-full-process';
export const FIVE_TEMPLATE_ID = 'product_details_five_images';
const FIVE_OUTPUTS = ['hero_main', 'lifestyle_scene', 'detail_macro', 'exploded_view', 'usage_instruction'];
const WORKFLOW_GAP = 96;
const WORKFLOW_LIST_LIMIT = 24;
const DEFAULT_RATIO = '16:9';
const MAX_COUNT = 64;
const KNOWN_TEMPLATES = ['industrial-design-review', 'ecommerce-detail-page', 'product-detail-page'];

/** What the workflow tools borrow from the canvas tools. */
export interface WorkflowToolHost {
  model(): CanvasModel;
  openCanvas(): Promise<void>;
  placement(inputIds: readonly string[], gap: number): { x: number; y: number };
  runNodes(ids: readonly string[]): void;
  /** The request's canvas selection, else the current one. */
  selection(context: ToolContext): string[];
  /** A mobrel item on the board (an existing node reused); its node id or ''. */
  nodeOfItem(itemId: string): Promise<string>;
  provider(): string;
  imageModel(provider: string): string;
  now(): number;
  rand(n: number): string;
}

const str = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : []);
const cut = (text: string, n: number) => [...text].slice(0, n).join('');
const isRec = (v: unknown): v is Rec => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

/** The board as the input resolution reads it. */
export function contextNodes(model: CanvasModel): ContextNode[] {
  return model.nodes.map((n) => ({
    id: n.id,
    type: n.ai?.type ?? n.item?.type,
    itemType: n.item?.type,
    aiType: n.ai?.type,
    sourceItemId: n.item?.sourceItemId as string | undefined,
    createdAt: n.item?.createdAt as number | undefined,
    url: n.item?.url,
    path: n.item?.path,
    thumbnail: n.item?.thumbnail,
    item: { type: n.item?.type, url: n.item?.url, path: n.item?.path, thumbnail: n.item?.thumbnail },
  }));
}

/** The node ids named by the reference input's binding (a list, or `nodeId` and/or `nodeIds`). */
export function boundReferenceIds(args: ToolArgs): { ids: string[]; unbound: boolean } {
  const bound = isRec(args.inputBindings) ? (args.inputBindings.product_reference_image as unknown) : undefined;
  if (Array.isArray(bound)) return { ids: list(bound), unbound: false };
  if (!isRec(bound)) return { ids: [], unbound: false };
  return { ids: [...(str(bound.nodeId) ? [str(bound.nodeId)] : []), ...list(bound.nodeIds)], unbound: bound.kind === 'unbound' };
}

export class AgentWorkflowTools {
  constructor(private readonly h: WorkflowToolHost) {}

  private get model(): CanvasModel {
    return this.h.model();
  }

  private node(id: string): CanvasNodeRecord | undefined {
    return this.model.nodes.find((n) => n.id === id);
  }

  /** The request's snapshot as the input wrapper reads it, over the board as it is now. */
  private snapshot(context: ToolContext): WorkflowSnapshot {
    const s = (isRec(context.snapshot) ? context.snapshot : {}) as Rec & { surface?: string; selectedIds?: string[]; selectedItems?: Rec[]; visualReferences?: Rec[] };
    const selection = this.h.selection(context);
    const images = (s.selectedItems ?? []).filter((i) => String(i.type ?? '').includes('image'));
    const mobrel: ImageSource[] =
      s.surface === 'mobrel' ? images.map((i) => ({ id: str(i.id), sourceItemId: str(i.sourceItemId) || str(i.id), path: str(i.path), url: str(i.url), thumbnail: str(i.thumbnail) })) : [];
    return {
      surface: s.surface === 'canvas' || s.surface === undefined ? 'canvas' : s.surface,
      canvasNodes: contextNodes(this.model),
      canvasSelection: selection,
      defaultInputIds: selection.filter((id) => {
        const n = this.node(id);
        return Boolean(n && isImageNode(n));
      }),
      references: (s.visualReferences ?? []).filter((r) => str(r.mediaType) !== 'video') as ImageSource[],
      mobrelSelection: mobrel,
      canvasOpen: true,
    };
  }

  /** Resolves the module's inputs (adding mobrel images the board lacks); throws the missing-input text. */
  private async inputsFor(workflow: unknown, given: readonly string[], context: ToolContext, options: WorkflowInputOptions) {
    const prepared = await prepareWorkflowInputs(workflow, given, this.snapshot(context), {
      openCanvas: () => this.h.openCanvas(),
      addImageNode: async (source) => {
        const nodeId = await this.h.nodeOfItem(source.sourceItemId || source.id || '');
        if (!nodeId) throw ToolError.failed(workflowAgentTexts.applyFailed);
        return { nodeId, canvasNodes: contextNodes(this.model) };
      },
    }, options);
    if (!prepared.ok) throw ToolError.invalidArguments(prepared.error);
    return prepared;
  }

  /** Places the module right of its inputs, feeds it those it takes, selects it. */
  private insertWorkflow(template: WorkflowTemplate, inputIds: readonly string[], label: string): CanvasNodeRecord | null {
    const node = new WorkflowTools(this.model).insert(template, this.h.placement(inputIds, WORKFLOW_GAP), label);
    if (!node) return null;
    const takes = inputIds.filter((id) => {
      const n = this.node(id);
      return Boolean(n && acceptsInput(n, node));
    });
    // Part of the insert's own undo step, not a connection step of its own.
    if (takes.length) this.model.editNodes([node.id], (n) => ({ ...n, inputs: [...new Set([...(n.inputs ?? []), ...takes])] }));
    this.model.setSelection([node.id]);
    return this.node(node.id) ?? node;
  }

  private resolutionFields(node: CanvasNodeRecord, prepared: Awaited<ReturnType<AgentWorkflowTools['inputsFor']>>): Rec {
    const inputs = this.node(node.id)?.inputs ?? [];
    return {
      inputs,
      workflowAutoConnections: inputs.filter((id) => prepared.inputIds.includes(id)).map((sourceId) => ({ sourceId, targetId: node.id })),
      workflowInputResolution: prepared.resolution.workflowInputResolution,
      createdInputNodeIds: prepared.createdNodeIds,
    };
  }

  /** An existing workflow by id, else by its label (equal, then containing), fed by the inputs it resolves. */
  async applyWorkflow(args: ToolArgs, context: ToolContext = {}): Promise<Rec> {
    await this.h.openCanvas();
    const all = offeredWorkflows();
    const id = str(args.workflowId);
    const name = str(args.workflowName).toLowerCase();
    const template = all.find((w) => w.id === id) ?? (name ? (all.find((w) => w.label.toLowerCase() === name) ?? all.find((w) => w.label.toLowerCase().includes(name))) : undefined);
    if (!template) throw ToolError.notFound(workflowAgentTexts.noWorkflow);
    const brief = str(args.projectBrief) || str(context.userRequest);
    const fullProcess = template.id === FULL_PROCESS_WORKFLOW;
    const given = list(args.inputIds).filter((i) => this.node(i));
    const prepared = await this.inputsFor(template, given, context, { allowMissingRequired: fullProcess, allowRecentCanvasFallback: !fullProcess });
    const node = this.insertWorkflow(template, prepared.inputIds, workflowUndoLabels.applyWorkflow);
    if (!node) throw ToolError.failed(workflowAgentTexts.applyFailed);
    if (brief) {
      this.model.editNodes([node.id], (n) => withAi({ ...n, item: { ...n.item, content: brief } }, { skillMeta: { ...((n.ai?.skillMeta as Rec | undefined) ?? {}), originalRequest: brief } }));
    }
    return { workflowId: template.id, nodeId: node.id, ...this.resolutionFields(node, prepared), projectBriefIncluded: Boolean(brief) };
  }

  /** A workflow from a known template's definition, the five-image detail request, the selection, or steps. */
  async createWorkflow(args: ToolArgs, context: ToolContext = {}): Promise<Rec> {
    await this.h.openCanvas();
    const definition = isRec(args.workflowDefinition) ? (args.workflowDefinition as WorkflowDefinition & Rec) : null;
    const templateId = str(definition?.templateId) || str(definition?.template) || str(args.templateId);
    const { ids: boundIds, unbound } = boundReferenceIds(args);
    const given = unbound ? [] : [...new Set([...list(args.inputIds), ...list(args.selectedReferenceImageNodeIds), ...boundIds])].filter((i) => this.node(i));
    if (definition && KNOWN_TEMPLATES.includes(templateId)) return this.createFromDefinition(definition, templateId, args, given, context);
    const steps = Array.isArray(args.steps) ? (args.steps as Rec[]) : Array.isArray(definition?.steps) ? (definition!.steps as unknown as Rec[]) : [];
    const label = str(args.label) || str(args.name) || str(definition?.name);
    const hint = str(args.hint) || str(args.description) || str(definition?.description);
    if (isFiveImageRequest({ label, hint, steps })) return this.createFiveImages(args, definition, { label, hint, steps }, given, context);
    if (!Array.isArray(args.steps) || !steps.length) return this.sealSelection(args, context);
    return this.createFromSteps(args, steps, given, context);
  }

  private async createFromSteps(args: ToolArgs, steps: readonly Rec[], given: readonly string[], context: ToolContext): Promise<Rec> {
    const label = cut(str(args.label) || str(args.name) || 'Agent 工作流', 32);
    const hint = cut(str(args.hint) || str(args.description), 80) || 'Agent 创建的自动化工作流';
    const provider = this.h.provider();
    const template: WorkflowTemplate = {
      id: `custom-workflow-${this.h.now().toString(36)}-${this.h.rand(4)}`,
      label,
      hint,
      nodes: workflowNodesFromSteps(steps, { provider, model: this.h.imageModel(provider) }),
      userInput: { enabled: true, type: 'text', label: '需求', placeholder: '', required: false, acceptImages: true, acceptFiles: false },
      createdAt: this.h.now(),
      builtin: false,
    };
    const check = validateWorkflow(template);
    if (check.errors.length) throw ToolError.invalidArguments(workflowAgentTexts.workflowInvalid(check.errors[0]));
    if (check.warnings.length) console.warn('[agent-canvas] workflow warnings', check.warnings);
    // Like an applied workflow: the request's selection, references and mobrel images stand in for inputs not named.
    const prepared = await this.inputsFor(template, given, context, { useImplicitInputs: true });
    storeWorkflows([template], WORKFLOW_LIST_LIMIT);
    const node = this.insertWorkflow(template, prepared.inputIds, workflowUndoLabels.createWorkflow);
    if (!node) throw ToolError.failed(workflowAgentTexts.workflowModuleFailed);
    const autoRun = args.autoRun === true;
    if (autoRun) this.h.runNodes([node.id]);
    return { workflowId: template.id, nodeId: node.id, stepCount: template.nodes.length, ...this.resolutionFields(node, prepared), autoRun };
  }

  /** A definition of a known template, compiled by the workflows' own compiler; its draft opens again. */
  private async createFromDefinition(definition: WorkflowDefinition & Rec, templateId: string, args: ToolArgs, given: readonly string[], context: ToolContext): Promise<Rec> {
    const provider = this.h.provider();
    const compiled = compileDefinition({ ...definition, templateId: templateId === 'product-detail-page' ? 'ecommerce-detail-page' : templateId } as WorkflowDefinition, { provider, now: this.h.now() });
    if (!compiled) throw ToolError.failed(workflowAgentTexts.compileFailed);
    const check = validateWorkflow(compiled);
    if (check.errors.length) throw ToolError.invalidArguments(workflowAgentTexts.workflowInvalid(check.errors[0]));
    if (check.warnings.length) console.warn('[agent-canvas] workflow warnings', check.warnings);
    const autoRun = args.autoRun === true;
    const prepared = await this.inputsFor(definition, given, context, { useImplicitInputs: false, allowMissingRequired: !autoRun });
    storeWorkflows([compiled], WORKFLOW_LIST_LIMIT);
    const node = this.insertWorkflow(compiled, prepared.inputIds, workflowUndoLabels.createModule);
    if (!node) throw ToolError.failed(workflowAgentTexts.workflowCreateFailed);
    if (autoRun) this.h.runNodes([node.id]);
    const draft = isRec(definition.metadata) ? definition.metadata.workflowDraft : undefined;
    if (isRec(draft)) setActiveDraft(draft as unknown as AgentWorkflowDraft);
    return {
      workflowId: compiled.id,
      nodeId: node.id,
      templateId,
      workflowCreationMode: str(definition.creationMode) || 'workflow_module',
      strategyStepMode: str(definition.strategyStepMode) || 'disabled',
      stepCount: compiled.nodes.length,
      ...this.resolutionFields(node, prepared),
      workflowInputBindings: prepared.resolution.workflowInputBindings,
      workflowVisualFanout: prepared.resolution.workflowVisualFanout,
      workflowTextDependencies: prepared.resolution.workflowTextDependencies,
      autoRun,
    };
  }

  /** The five-image product-detail workflow: gpt-image-2 on new-api unless the definition names a model. */
  private async createFiveImages(args: ToolArgs, definition: (WorkflowDefinition & Rec) | null, texts: { label: string; hint: string; steps: readonly Rec[] }, given: readonly string[], context: ToolContext): Promise<Rec> {
    const meta = isRec(definition?.metadata) ? definition!.metadata : {};
    const model = str(meta.model) || 'gpt-image-2';
    const provider = model === 'gpt-image-2' ? 'new-api' : this.h.provider();
    const mode = str(args.strategyStepMode) || str(definition?.strategyStepMode);
    const requests = [str(args.originalRequest), str(meta.originalRequest), str((args.skillMeta as Rec | undefined)?.originalRequest), str(context.userRequest)];
    const strategy = mode === 'enabled' || detectStrategyWording([texts.label, texts.hint, ...requests]);
    const steps = texts.steps.map((s) => ({ id: str(s.id), label: str(s.label) || str(s.title), prompt: str(s.prompt) }));
    const template = compileFiveImageWorkflow({ label: texts.label, hint: texts.hint, strategy, steps, provider, model, now: this.h.now() });
    if (!template) throw ToolError.failed(workflowAgentTexts.fiveCompileFailed);
    const check = validateWorkflow(template);
    if (check.errors.length) throw ToolError.invalidArguments(workflowAgentTexts.workflowInvalid(check.errors[0]));
    const prepared = await this.inputsFor(template, given, context, { useImplicitInputs: false });
    storeWorkflows([template], WORKFLOW_LIST_LIMIT);
    const node = this.insertWorkflow(template, prepared.inputIds, workflowUndoLabels.createFive);
    if (!node) throw ToolError.failed(workflowAgentTexts.workflowCreateFailed);
    const autoRun = args.autoRun === true;
    if (autoRun) this.h.runNodes([node.id]);
    return {
      workflowId: template.id,
      nodeId: node.id,
      templateId: FIVE_TEMPLATE_ID,
      strategyStepMode: strategy ? 'enabled' : 'disabled',
      stepCount: template.nodes.length,
      stages: [['product_refs'], ...(strategy ? [['product_strategy']] : []), FIVE_OUTPUTS],
      ...this.resolutionFields(node, prepared),
      autoRun,
    };
  }

  /** No steps: the selected nodes become one saved workflow and its module takes their place. */
  private sealSelection(args: ToolArgs, context: ToolContext): Rec {
    const ids = this.h.selection(context).filter((id) => !isWorkflowNode(this.node(id)!));
    if (!ids.length) throw ToolError.invalidArguments(workflowAgentTexts.workflowNeedsSteps);
    this.model.setSelection(ids);
    const label = cut(str(args.label) || str(args.name) || 'Agent 工作流', 32);
    const saved = new WorkflowTools(this.model).saveSelection(label);
    const module = this.model.selectedIds[0];
    if (!saved || !module) throw ToolError.failed(workflowAgentTexts.sealFailed);
    const autoRun = args.autoRun === true;
    if (autoRun) this.h.runNodes([module]);
    return { workflowId: saved.id, nodeId: module, sealedSelectedNodes: ids, autoRun };
  }

  /** Runs the given (else the selected) nodes; each workflow module first takes the inputs it resolves. */
  runWorkflow(args: ToolArgs, context: ToolContext = {}): Rec {
    const given = list(args.nodeIds).filter((id) => this.node(id));
    const ids = given.length ? given : this.h.selection(context);
    if (!ids.length) throw ToolError.notFound(workflowAgentTexts.nothingToRun);
    const resolved: string[] = [];
    const connections: Array<{ sourceId: string; targetId: string }> = [];
    const resolutions: unknown[] = [];
    const missing: string[] = [];
    for (const id of ids) {
      const node = this.node(id)!;
      if (!isWorkflowNode(node)) continue;
      const resolution = resolveWorkflowInputs(node.ai?.workflowTemplate, { canvasNodes: contextNodes(this.model), selectedNodeIds: [...(node.inputs ?? []), ...this.h.selection(context).filter((s) => s !== id)] });
      if (resolution.missingRequiredInputs.length) throw ToolError.invalidArguments(resolution.missingRequiredInputs[0]);
      const adding = resolution.resolvedImageNodeIds.filter((r) => r !== id && !(node.inputs ?? []).includes(r));
      if (adding.length) this.model.editNodes([id], (n) => ({ ...n, inputs: [...(n.inputs ?? []), ...adding] }));
      resolved.push(...resolution.resolvedImageNodeIds);
      connections.push(...adding.map((sourceId) => ({ sourceId, targetId: id })));
      resolutions.push({ nodeId: id, ...resolution.workflowInputResolution });
    }
    this.h.runNodes(ids);
    return { requestedNodeIds: ids, workflowResolvedImageNodeIds: [...new Set(resolved)], workflowAutoConnections: connections, workflowInputResolution: resolutions, workflowMissingRequiredInputs: missing };
  }
}

/** A step's id: letters, digits, "_" and "-" only, at most 32, else "step-{n}"; repeats get "-2" upward. */
export function stepIds(steps: readonly Rec[]): string[] {
  const taken = new Set<string>();
  return steps.map((step, i) => {
    const base = cut(str(step.id).replace(/[^A-Za-z0-9_-]/g, ''), 32) || `step-${i + 1}`;
    let id = base;
    for (let n = 2; taken.has(id); n++) id = `${base}-${n}`;
    taken.add(id);
    return id;
  });
}

const TEXT_KINDS = new Set(['text', 'text_agent', 'text-agent']);
const clampCount = (v: number) => Math.min(MAX_COUNT, Math.max(1, Math.round(v)));
const outputFormat = (v: unknown): 'jpg' | 'png' | null => {
  const f = str(v).toLowerCase();
  return f === 'jpg' || f === 'png' ? f : null;
};

/** The workflow's nodes from plan steps: text agents left, image generators right, a final image step when none. */
export function workflowNodesFromSteps(steps: readonly Rec[], route: { provider: string; model: string }): WorkflowNode[] {
  const ids = stepIds(steps);
  const nodes: WorkflowNode[] = steps.map((step, i) => {
    const text = TEXT_KINDS.has(str(step.type)) || TEXT_KINDS.has(str(step.kind));
    const label = cut(str(step.label) || str(step.title), 32) || `步骤 ${i + 1}`;
    const prompt = str(step.prompt) || label;
    const earlier = new Set(ids.slice(0, i));
    const named = list(step.inputStepIds).map((id) => ids[steps.findIndex((s) => str(s.id) === id)] ?? id).filter((id) => earlier.has(id));
    const inputs = named.length ? [...new Set(named)] : i > 0 ? [ids[i - 1]] : [];
    if (text) {
      return {
        id: ids[i],
        x: 0,
        y: i * 260,
        width: 360,
        height: 170,
        item: { id: ids[i], type: 'text', name: label, content: prompt },
        inputs,
        fixedInput: true,
        textMode: 'agent',
        designAgentConfig: isRec(step.designAgentConfig) ? step.designAgentConfig : {},
        ...(inputs.length ? {} : { acceptsExternalInputs: true }),
        outputType: 'text',
      };
    }
    const ratio = str(step.aspectRatio) || DEFAULT_RATIO;
    const n = num(step.count);
    const count = n === null ? 1 : clampCount(n);
    return {
      id: ids[i],
      x: 420,
      y: i * 260,
      width: 638,
      height: 520,
      item: { id: ids[i], type: 'text', name: label, content: [...prompt].length <= 120 ? prompt : '' },
      inputs,
      ...(inputs.length ? {} : { acceptsExternalInputs: true, externalInputTypes: ['image', 'text'] as Array<'image' | 'text'> }),
      outputType: count > 1 ? 'image[]' : 'image',
      ai: { type: 'image-generator', provider: route.provider, model: route.model, presetLabel: label, presetPrompt: prompt, aspectRatio: ratio, outputFormat: outputFormat(step.outputFormat) ?? 'jpg', count, status: 'idle', outputs: [] },
    };
  });
  if (!nodes.some((n) => n.ai?.type === 'image-generator')) {
    const last = nodes[nodes.length - 1];
    const prompt = steps.map((s, i) => str(s.prompt) || str(s.label) || `步骤 ${i + 1}`).join('\n\n');
    nodes.push({
      id: 'final-output',
      x: 420,
      y: nodes.length * 260,
      width: 638,
      height: 520,
      item: { id: 'final-output', type: 'text', name: '最终输出', content: [...prompt].length <= 120 ? prompt : '' },
      inputs: last ? [last.id] : [],
      outputType: 'image',
      ai: { type: 'image-generator', provider: route.provider, model: route.model, presetLabel: '最终输出', presetPrompt: prompt, aspectRatio: DEFAULT_RATIO, outputFormat: 'jpg', count: 1, status: 'idle', outputs: [] },
    });
  }
  return nodes;
}
