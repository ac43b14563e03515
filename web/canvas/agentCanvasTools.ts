// The agent's canvas tools: node operations, views, library items, text nodes, prompts,
// connections, layout, presets, generators, media tools and Design Agent nodes (workflows in
// agentWorkflowTools, over the same placement and runners), all through the canvas model's own steps
// (one undo entry per call with the agent's label). Running nodes and moving the view need the
// board on screen: its surface lends them (`provideCanvasRunners`) while it is mounted.
// The file passes 600 lines: every tool here works through the same targets, placement and runner
// helpers of one class, which a split would have to thread through each part.
import { imageAspectRatioOptions, nearestRatio, pickAspectRatio, videoAspectRatioOptions } from '../generation/catalogue';
import { nodeImagePolicy } from '../generation/imageRules';
import { VALID_PROVIDERS } from '../generation/providers';
import { offeredPresets, PRESET_HINT_LIMIT, PRESET_LABEL_LIMIT, storePreset, type PromptPreset } from '../generation/promptPresets';
import type { LibraryItem } from '../library/types';
import { registerCatalogueTool, ToolError, type ToolArgs, type ToolContext } from '../shared/tools/registry';
import type { ParametersSchema } from '../shared/tools/toolSchema';
import { placementForNewNode } from './additions';
import { aiNodeSize, withAi } from './ai/aiGeometry';
import { applyPresetToNode, newImageNode, newVideoNode, type NewNodeContext } from './ai/aiNodes';
import type { CanvasModel } from './CanvasModel';
import { acceptsInput, isAgentTextNode } from './connections';
import { clampScale, isAiNode, isWorkflowNode, makeCanvasNodeId, randomId } from './nodes';
import { assetKind, LibraryAssetAdder } from './pick/libraryAssets';
import { acceptsInput as toolTakes, newToolNode, type ToolKind } from './tools/videoTools';
import { defaultImageModel } from '../generation/catalogue';
import { AgentWorkflowTools } from './agentWorkflowTools';
import type { CanvasNodeRecord } from './types';

export { stepIds, workflowNodesFromSteps } from './agentWorkflowTools';

export const canvasToolTexts = {
  nothingToDelete: '没有找到要删除的画布节点',
  nothingToDuplicate: '没有找到要复制的画布节点',
  nothingToMove: '没有找到要移动的画布节点',
  nothingToResize: '没有找到要缩放的节点',
  noEdge: '没有找到指定连接',
  noFocus: '没有指定要聚焦的节点',
  nothingToUndo: '没有可撤回的画布操作',
  noMobrelItems: '没有找到可加入画布的Mobrel图片或视频',
  nothingToUpdate: '没有找到要修改的节点',
  nothingToRun: '没有找到要运行的节点',
  unknownAction: (action: string) => `不支持的画布管理操作：${action}`,
  textRequired: '文字内容不能为空',
  addTextFailed: '添加文字节点失败',
  noPromptNode: '目标节点不存在',
  blankPrompt: 'Prompt 不能为空',
  cannotConnect: '节点无法连接，请检查输入与目标类型',
  presetNeeds: '节点预设需要名称和 Prompt',
  presetNodeFailed: '创建预设节点失败',
  presetNotice: (updated: boolean, label: string) => `${updated ? '已更新' : '已新增'}节点预设「${label}」`,
  createFailed: '创建节点失败',
  canvasClosed: '画布尚未打开',
  mediaToolType: '请选择补帧、图增强或视增强',
  mediaVideoInput: '请先选择视频素材或视频生成结果',
  mediaImageInput: '请先选择图片素材或图片生成结果',
  mediaAddFailed: (name: string) => `创建${name}节点失败`,
  textAgentPrompt: '文字 Agent 节点需要需求 prompt',
  textAgentFailed: '创建文字 Agent 节点失败',
  noTextAgent: '请先指定或选中一个 Agent 文字节点',
  textAgentUnavailable: '画布尚不能运行 Agent 文字节点',
} as const;

export const agentUndoLabels = {
  remove: 'Agent 删除节点',
  clear: 'Agent 清空画布',
  move: 'Agent 移动节点',
  resize: 'Agent 调整节点大小',
  disconnect: 'Agent 删除连接',
  update: 'Agent 修改节点参数',
  addText: 'Agent 添加文字节点',
  preset: 'Agent 创建节点预设',
  video: 'Agent 创建视频节点',
  image: 'Agent 创建生图节点',
  addItems: 'Agent 加入Mobrel素材',
  textAgent: 'Agent 创建文字生成节点',
  media: (name: string) => `Agent 创建${name}节点`,
  applyWorkflow: 'Agent 添加工作流',
  createWorkflow: 'Agent 创建工作流',
  createModule: 'Agent 创建 workflow',
} as const;

const MEDIA_TOOLS: Record<ToolKind, string> = { 'frame-interpolation': '补帧', 'video-enhancement': '视频增强', 'image-enhancement': '图片增强' };

const MIN_POSITION = 24;
const MIN_WIDTH = 120;
const MIN_HEIGHT = 96;
const MAX_COUNT = 64;
const INPUT_GAP = 72;
const DEFAULT_RATIO = '16:9';

/** What only the mounted board does: running nodes and moving its view. */
export interface CanvasRunners {
  runAi(id: string): Promise<unknown>;
  runWorkflow(id: string): Promise<unknown>;
  runTextAgent?(id: string): Promise<unknown>;
  runMediaTool?(id: string): Promise<unknown>;
  /** Zooms around the centre of the view. */
  zoomTo?(scale: number): void;
}

let lent: CanvasRunners | null = null;

/** The surface lends its runners while it is mounted; gives the release. */
export function provideCanvasRunners(runners: CanvasRunners): () => void {
  lent = runners;
  return () => {
    if (lent === runners) lent = null;
  };
}

export const CANVAS_OPEN_TIMEOUT_MS = 20_000;

/** Resolves once the model's board is open and loaded; `open` asks for it when it is not. */
export function whenCanvasOpen(model: CanvasModel, open: () => void, timeoutMs = CANVAS_OPEN_TIMEOUT_MS): Promise<void> {
  const ready = () => model.get().workbenchOpen && model.isLoaded;
  if (ready()) return Promise.resolve();
  open();
  if (ready()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      off();
      reject(ToolError.busy(canvasToolTexts.canvasClosed));
    }, timeoutMs);
    const off = model.subscribe(() => {
      if (!ready()) return;
      clearTimeout(timer);
      off();
      resolve();
    });
  });
}

/** A retrieval candidate as the Glimra search gives it. */
export interface GlimraCandidate {
  itemId: string;
  state: 'selected' | 'candidate' | 'rejected';
  confidence?: number;
  referenceRole?: string;
  reason?: string;
  matchedFeatures?: string[];
  llmRanked?: boolean;
  llmRecommended?: boolean;
  /** Whether the item already has its Glimra profile. */
  hasProfile?: boolean;
}

/** The mobrel retrieval the generator tool calls (the Glimra search and its analysis). */
export interface GlimraPort {
  search(query: string, options: { projectBrief?: unknown; topK: number }): Promise<GlimraCandidate[]>;
  analyze?(itemId: string): Promise<unknown>;
}

/** The prompt block naming the references the search chose. */
export function glimraBlock(selected: readonly GlimraCandidate[]): string {
  const entries = selected.map((c, i) => {
    const lines = [`${i + 1}. itemId: ${c.itemId}`, `Role: ${c.referenceRole ?? ''}`, `Reason: ${c.reason ?? ''}`];
    if (c.matchedFeatures?.length) lines.push(`Matched features: ${c.matchedFeatures.join(', ')}`);
    return lines.join('\n');
  });
  return ['Selected Glimra References:', ...entries, 'Reference Roles:', selected.map((c) => `${c.itemId}=${c.referenceRole ?? ''}`).join(', ')].join('\n');
}

export interface CanvasAgentOptions {
  glimra?: GlimraPort;
  model: () => CanvasModel;
  /** Opens the workbench and resolves once its board is loaded and open. */
  openCanvas: () => Promise<void>;
  runners?: () => CanvasRunners | null;
  adder?: (model: CanvasModel) => LibraryAssetAdder;
  presets?: { list(): PromptPreset[]; store(preset: PromptPreset): void };
  route?: () => { provider: string; model: string } | null;
  currentProvider?: () => string;
  now?: () => number;
  random?: () => number;
}

type Rec = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : []);
const cut = (text: string, n: number) => [...text].slice(0, n).join('');
const clampCount = (v: number) => Math.min(MAX_COUNT, Math.max(1, Math.round(v)));

/** An output format the nodes know, else null. */
function outputFormat(v: unknown): 'jpg' | 'png' | null {
  const f = str(v).toLowerCase();
  return f === 'jpg' || f === 'png' ? f : null;
}

/** A ratio the node's model offers (the nearest one), else the ratio as given. */
export function ratioForModel(node: CanvasNodeRecord, ratio: string): string {
  const provider = String(node.ai?.provider ?? '');
  const model = String(node.ai?.model ?? '');
  if (node.ai?.type === 'video-generator') {
    const offered = videoAspectRatioOptions(provider, model);
    return (offered.length && nearestRatio(ratio, offered)) || ratio;
  }
  const options = imageAspectRatioOptions(provider, model, node.ai?.resolution as string | undefined);
  return options.length ? pickAspectRatio(options, ratio) : ratio;
}

export class CanvasAgentTools {
  constructor(private readonly o: CanvasAgentOptions) {}

  private get model(): CanvasModel {
    return this.o.model();
  }

  private runners(): CanvasRunners | null {
    return (this.o.runners ?? (() => lent))();
  }

  private now(): number {
    return (this.o.now ?? Date.now)();
  }

  private rand(n: number): string {
    let s = '';
    while (s.length < n) s += Math.floor((this.o.random ?? Math.random)() * 36).toString(36);
    return s;
  }

  private presets() {
    return this.o.presets ?? { list: () => offeredPresets(), store: storePreset };
  }

  private node(id: string): CanvasNodeRecord | undefined {
    return this.model.nodes.find((n) => n.id === id);
  }

  /** The given ids, else the request's canvas selection, else the current one; kept when they exist. */
  targets(args: ToolArgs, context: ToolContext = {}): string[] {
    const given = list(args.targetIds);
    const snapshot = context.snapshot as { surface?: string; selectedIds?: string[] } | undefined;
    const ids = given.length
      ? given
      : snapshot?.surface === 'canvas' && snapshot.selectedIds?.length
        ? snapshot.selectedIds
        : [...this.model.selectedIds];
    const held = new Set(this.model.nodes.map((n) => n.id));
    return [...new Set(ids)].filter((id) => held.has(id));
  }

  /** The request's canvas selection, else the current one. */
  private selection(context: ToolContext): string[] {
    return this.targets({}, context);
  }

  /** Right of the inputs' bounds (aligned with their top), else the board's spot for new nodes. */
  placement(inputIds: readonly string[], gap = INPUT_GAP): { x: number; y: number } {
    const inputs = inputIds.map((id) => this.node(id)).filter((n): n is CanvasNodeRecord => Boolean(n));
    if (!inputs.length) return placementForNewNode(0, null, this.model.host?.placementView?.() ?? null, this.model.nodes.length);
    const right = Math.max(...inputs.map((n) => n.x + n.width));
    const top = Math.min(...inputs.map((n) => n.y));
    return { x: right + gap, y: Math.max(MIN_POSITION, top) };
  }

  private newNodeContext(): NewNodeContext {
    return {
      canvasId: this.model.activeCanvasId,
      offeredRoute: this.o.route ? this.o.route() : null,
      currentProvider: this.o.currentProvider ? this.o.currentProvider() : 'new-api',
      now: this.now(),
    };
  }

  // ---- library items ----

  /** Puts mobrel items on the board (opening it first); one already there is selected and focused. */
  async addMobrelItems(items: readonly LibraryItem[]): Promise<{ added: number; existing: number; nodeIds: string[] }> {
    await this.o.openCanvas();
    const model = this.model;
    const adder = this.o.adder ? this.o.adder(model) : null;
    let added = 0;
    let existing = 0;
    const nodeIds: string[] = [];
    let index = 0;
    for (const item of items) {
      const there = model.nodes.find((n) => n.item?.sourceItemId === item.id && n.item?.type === item.type);
      if (there) {
        existing += 1;
        nodeIds.push(there.id);
        continue;
      }
      const options = { toast: false, dropIndex: index, label: agentUndoLabels.addItems, select: false };
      const id = adder ? await adder.addLibraryAsset(item.id, null, options) : await model.addLibraryAsset(item.id, null, options);
      index += 1;
      if (id) {
        added += 1;
        nodeIds.push(id);
      }
    }
    if (nodeIds.length) {
      model.setSelection(nodeIds);
      model.host?.focusNode?.(nodeIds[0]);
    }
    return { added, existing, nodeIds };
  }

  // ---- canvas_manage ----

  async manage(args: ToolArgs, context: ToolContext = {}): Promise<Rec> {
    const action = str(args.action);
    await this.o.openCanvas();
    const model = this.model;
    const t = canvasToolTexts;
    switch (action) {
      case 'select_nodes': {
        const ids = this.targets(args, context);
        model.setSelection(ids);
        return { action, selectedIds: ids };
      }
      case 'clear_selection':
        model.setSelection([]);
        return { action };
      case 'delete_nodes':
      case 'clear_canvas': {
        const ids = action === 'clear_canvas' ? model.nodes.map((n) => n.id) : this.targets(args, context);
        if (!ids.length) throw ToolError.notFound(t.nothingToDelete);
        const removed = model.removeNodes(ids, action === 'clear_canvas' ? agentUndoLabels.clear : agentUndoLabels.remove);
        return { action, removed };
      }
      case 'duplicate_nodes': {
        const ids = this.targets(args, context);
        if (!ids.length) throw ToolError.notFound(t.nothingToDuplicate);
        return { action, duplicated: model.duplicateNodes(ids, null) };
      }
      case 'move_nodes': {
        const ids = this.targets(args, context);
        if (!ids.length) throw ToolError.notFound(t.nothingToMove);
        const first = this.node(ids[0])!;
        const x = num(args.x);
        const y = num(args.y);
        const deltaX = x !== null ? x - first.x : (num(args.deltaX) ?? 0);
        const deltaY = y !== null ? y - first.y : (num(args.deltaY) ?? 0);
        model.pushUndo(agentUndoLabels.move);
        model.editNodes(ids, (n) => ({ ...n, x: Math.max(MIN_POSITION, n.x + deltaX), y: Math.max(MIN_POSITION, n.y + deltaY) }));
        return { action, moved: ids.length, deltaX, deltaY };
      }
      case 'resize_node': {
        const id = str(args.targetId) || this.targets(args, context)[0];
        const node = id ? this.node(id) : undefined;
        if (!node) throw ToolError.notFound(t.nothingToResize);
        const width = Math.max(MIN_WIDTH, num(args.width) ?? node.width);
        const height = Math.max(MIN_HEIGHT, num(args.height) ?? node.height);
        model.pushUndo(agentUndoLabels.resize);
        model.editNodes([node.id], (n) => ({ ...n, width, height }));
        return { action, targetId: node.id, width, height };
      }
      case 'disconnect_nodes': {
        const sourceId = str(args.sourceId);
        const targetId = str(args.targetId);
        const target = this.node(targetId);
        if (!target || !(target.inputs ?? []).includes(sourceId)) throw ToolError.notFound(t.noEdge);
        model.disconnectInput(targetId, sourceId, agentUndoLabels.disconnect);
        return { action, sourceId, targetId };
      }
      case 'focus_node': {
        const id = str(args.targetId) || this.targets(args, context)[0];
        if (!id || !this.node(id)) throw ToolError.notFound(t.noFocus);
        model.host?.focusNode?.(id);
        return { action, targetId: id };
      }
      case 'fit_view': {
        const ids = this.targets(args, context);
        const all = list(args.targetIds).length === 0 && !ids.length;
        requestAnimationFrame(() => model.host?.fitNodes?.(all ? undefined : ids));
        return { action, targetIds: ids };
      }
      case 'zoom': {
        const scale = clampScale(num(args.scale) ?? model.get().scale);
        const zoom = this.runners()?.zoomTo;
        if (zoom) zoom(scale);
        else model.setScale(scale);
        return { action, scale };
      }
      case 'undo':
        if (!model.undoCanvas()) throw ToolError.notFound(t.nothingToUndo);
        return { action };
      case 'add_mobrel_items':
        return { action, added: await this.addItemsById(list(args.targetIds)) };
      case 'update_node':
        return { action, updated: this.updateNodes(args, context) };
      case 'run_nodes': {
        const ids = this.targets(args, context);
        if (!ids.length) throw ToolError.notFound(t.nothingToRun);
        this.runNodes(ids);
        return { action, requestedNodeIds: ids };
      }
      default:
        throw ToolError.unsupported(t.unknownAction(action));
    }
  }

  /** Mobrel item ids (distinct) onto the board; gives the number added. */
  private async addItemsById(ids: readonly string[]): Promise<number> {
    const adder = this.o.adder ? this.o.adder(this.model) : new LibraryAssetAdder(this.model);
    const items: LibraryItem[] = [];
    for (const id of new Set(ids)) {
      const item = await adder.findAsset(id);
      if (item && assetKind(item)) items.push(item);
    }
    if (!items.length) throw ToolError.notFound(canvasToolTexts.noMobrelItems);
    const { added } = await this.addMobrelItems(items);
    if (!added) throw ToolError.notFound(canvasToolTexts.noMobrelItems);
    return added;
  }

  private updateNodes(args: ToolArgs, context: ToolContext): number {
    const given = this.targets(args, context);
    const ids = given.length ? given : [str(args.targetId)].filter((id) => id && this.node(id));
    if (!ids.length) throw ToolError.notFound(canvasToolTexts.nothingToUpdate);
    const name = str(args.name);
    const provider = str(args.provider).toLowerCase();
    const modelName = str(args.model);
    const ratio = str(args.aspectRatio);
    const format = outputFormat(args.outputFormat);
    const count = num(args.count);
    this.model.pushUndo(agentUndoLabels.update);
    this.model.editNodes(ids, (node) => {
      let next: CanvasNodeRecord = name ? { ...node, item: { ...node.item, name } } : node;
      if (!isAiNode(next)) return next;
      const ai: Rec = {};
      if (provider && (VALID_PROVIDERS as readonly string[]).includes(provider)) ai.provider = provider;
      if (modelName) ai.model = modelName;
      next = withAi(next, ai);
      if (ratio) next = withAi(next, { aspectRatio: ratioForModel(next, ratio) });
      if (format) next = withAi(next, { outputFormat: format });
      if (count !== null) next = withAi(next, { count: clampCount(count) });
      return next;
    });
    return ids.length;
  }

  /** Starts each node as what it is: a workflow, a Design Agent text node or a generator. */
  private runNodes(ids: readonly string[]): void {
    const runners = this.runners();
    if (!runners) throw ToolError.busy(canvasToolTexts.canvasClosed);
    for (const id of ids) {
      const node = this.node(id);
      if (!node) continue;
      let run: Promise<unknown> | undefined;
      if (isWorkflowNode(node)) run = runners.runWorkflow(id);
      else if (node.textMode === 'agent' && isAgentTextNode(node)) run = runners.runTextAgent?.(id);
      else if (node.ai?.type && node.ai.type in MEDIA_TOOLS) run = runners.runMediaTool?.(id);
      else if (isAiNode(node)) run = runners.runAi(id);
      run?.catch((error) => console.warn('[agent-canvas] run failed', id, error));
    }
  }

  // ---- text, prompts, connections, layout ----

  addText(args: ToolArgs): Rec {
    const content = str(args.content);
    if (!content) throw ToolError.invalidArguments(canvasToolTexts.textRequired);
    const itemId = randomId();
    const at = this.placement([]);
    const first = content.split('\n').map((l) => l.trim()).find(Boolean) ?? content;
    const node: CanvasNodeRecord = {
      id: makeCanvasNodeId(itemId, 'text', this.model.activeCanvasId),
      item: { id: itemId, type: 'text', name: cut(first, 32), content, createdAt: this.now(), isQuickAccess: false },
      x: at.x,
      y: at.y,
      width: 360,
      height: 220,
      textMode: 'plain',
    };
    if (this.model.addNodes([node], { label: agentUndoLabels.addText, select: true }) === 0) throw ToolError.failed(canvasToolTexts.addTextFailed);
    return { nodeId: node.id };
  }

  updatePrompt(args: ToolArgs): Rec {
    const nodeId = str(args.nodeId);
    const node = this.node(nodeId);
    const designAgent = node ? node.textMode === 'agent' && isAgentTextNode(node) : false;
    if (!node || (!designAgent && !isAiNode(node))) throw ToolError.notFound(canvasToolTexts.noPromptNode);
    const prompt = typeof args.prompt === 'string' ? args.prompt : '';
    if (!prompt.trim()) throw ToolError.invalidArguments(canvasToolTexts.blankPrompt);
    if (designAgent) this.model.editNodes([nodeId], (n) => ({ ...n, item: { ...n.item, content: prompt } }));
    else this.model.editNodes([nodeId], (n) => withAi({ ...n, item: { ...n.item, content: prompt } }, { prompt }));
    this.model.setSelection([nodeId]);
    return { nodeId, promptLength: prompt.length, type: designAgent ? 'text' : 'ai' };
  }

  connect(args: ToolArgs): Rec {
    const sourceId = str(args.sourceId);
    const targetId = str(args.targetId);
    const source = this.node(sourceId);
    const target = this.node(targetId);
    if (!source || !target || !acceptsInput(source, target) || !this.model.connectInput(sourceId, targetId)) throw ToolError.invalidArguments(canvasToolTexts.cannotConnect);
    return { sourceId, targetId };
  }

  organize(args: ToolArgs): Rec {
    const ids = list(args.nodeIds);
    const organized = ids.length ? this.model.arrangeCanvasNodes(ids) : this.model.arrangeCanvasNodes(undefined, { all: true });
    return { organized };
  }

  // ---- presets ----

  createPreset(args: ToolArgs, context: ToolContext = {}): Rec {
    const presets = this.presets();
    const all = presets.list();
    const givenLabel = cut(str(args.label), PRESET_LABEL_LIMIT);
    const base = all.find((p) => p.id === str(args.presetId)) ?? (givenLabel ? all.find((p) => p.label.toLowerCase() === givenLabel.toLowerCase()) : undefined);
    const label = givenLabel || cut(base?.label ?? '', PRESET_LABEL_LIMIT);
    const prompt = str(args.prompt) || base?.prompt || '';
    if (!label || !prompt) throw ToolError.invalidArguments(canvasToolTexts.presetNeeds);
    const ratio = str(args.aspectRatio);
    const count = num(args.count);
    const preset: PromptPreset = {
      id: base?.id ?? `custom-agent-${this.now().toString(36)}-${this.rand(4)}`,
      label,
      hint: cut(str(args.hint), PRESET_HINT_LIMIT) || base?.hint || 'Agent 创建的节点预设',
      prompt,
      aspectRatio: (ratio && /^\d+(\.\d+)?:\d+(\.\d+)?$/.test(ratio) ? ratio : '') || base?.aspectRatio || DEFAULT_RATIO,
      outputFormat: outputFormat(args.outputFormat) ?? outputFormat(base?.outputFormat) ?? 'jpg',
      ...(count !== null ? { count: clampCount(count) } : base?.count !== undefined ? { count: base.count } : {}),
    };
    presets.store(preset);
    const users = this.model.nodes.filter((n) => n.ai?.type === 'image-generator' && n.ai.presetId === preset.id).map((n) => n.id);
    if (users.length) this.model.editNodes(users, (n) => applyPresetToNode(n, preset));
    let nodeId: string | undefined;
    const createNode = args.createNode === true;
    if (createNode) {
      const video = str(args.mediaType) === 'video';
      const probe = video ? newVideoNode({ x: 0, y: 0 }, [], this.newNodeContext()) : newImageNode({ x: 0, y: 0 }, preset, [], this.newNodeContext());
      const inputs = this.acceptedInputs(probe, list(args.inputIds), context);
      const at = this.placement(inputs);
      const made = video ? newVideoNode(at, inputs, this.newNodeContext()) : newImageNode(at, preset, inputs, this.newNodeContext());
      if (this.model.addNodes([made], { label: agentUndoLabels.preset, select: true }) === 0) throw ToolError.failed(canvasToolTexts.presetNodeFailed);
      nodeId = made.id;
    }
    this.model.showToast(canvasToolTexts.presetNotice(Boolean(base), label));
    return { presetId: preset.id, label, updated: Boolean(base), createNode, nodeId };
  }

  /** The given inputs the probe takes, else those of the request's selection. */
  private acceptedInputs(probe: CanvasNodeRecord, given: readonly string[], context: ToolContext): string[] {
    const takes = (id: string) => {
      const n = this.node(id);
      return Boolean(n && acceptsInput(n, probe));
    };
    const chosen = given.filter(takes);
    return chosen.length ? chosen : this.selection(context).filter(takes);
  }

  // ---- generators ----

  /** Puts a mobrel item on the board, or finds the node already showing it; gives the node id or ''. */
  private async nodeOfItem(itemId: string): Promise<string> {
    const there = this.model.nodes.find((n) => n.id === itemId || n.item?.sourceItemId === itemId);
    if (there) return there.id;
    const adder = this.o.adder ? this.o.adder(this.model) : new LibraryAssetAdder(this.model);
    return adder.addLibraryAsset(itemId, null, { toast: false, reuseExisting: true, select: false, label: agentUndoLabels.addItems });
  }

  /** A generator node from a preset, its inputs and (for images) the Glimra references it retrieves. */
  async createGenerator(args: ToolArgs, context: ToolContext = {}): Promise<Rec> {
    const video = str(args.mediaType) === 'video';
    const autoRun = args.autoRun === true;
    const preset = this.presets().list().find((p) => p.id === str(args.presetId)) ?? null;
    const exists = (id: string) => Boolean(this.node(id));
    const sourceImageNodeId = exists(str(args.sourceImageNodeId)) ? str(args.sourceImageNodeId) : '';
    const referenceImageNodeIds = list(args.referenceImageNodeIds).filter(exists);

    // Retrieval: selected candidates (analysed first when they lack a profile) and named references.
    const search = (args.glimraSearch ?? null) as { query?: unknown; projectBrief?: unknown; topK?: unknown } | null;
    let candidates: GlimraCandidate[] = [];
    const searched = !video && Boolean(str(search?.query)) && Boolean(this.o.glimra);
    if (searched) {
      const topK = Math.min(8, Math.max(1, Math.round(num(search!.topK) ?? 8)));
      candidates = await this.o.glimra!.search(str(search!.query), { projectBrief: search!.projectBrief, topK });
    }
    const selected = candidates.filter((c) => c.state === 'selected');
    const retrieved: string[] = [];
    const roleOfNode = new Map<string, string>();
    for (const c of selected) {
      if (!c.hasProfile && this.o.glimra?.analyze) await this.o.glimra.analyze(c.itemId).catch((error) => console.warn('[agent-canvas] analysis failed', c.itemId, error));
      const id = await this.nodeOfItem(c.itemId);
      if (id) {
        retrieved.push(id);
        roleOfNode.set(id, c.referenceRole === 'MOOD_REF' ? 'LAYOUT_REF' : c.referenceRole === 'SUBJECT_REF' ? 'SUBJECT_REF' : 'STYLE_REF');
      }
    }
    const references = (Array.isArray(args.glimraReferences) ? (args.glimraReferences as Rec[]) : []).filter((r) => !str(r.state) || str(r.state) === 'selected');
    for (const r of references) {
      const id = await this.nodeOfItem(str(r.itemId));
      if (id) retrieved.push(id);
    }
    if (searched && candidates.some((c) => c.state === 'candidate') && !selected.length && !references.length) {
      return { skipped: true, requiresGlimraConfirmation: true, glimraCandidates: candidates, selectedGlimraItemIds: [] };
    }

    const roles = new Map<string, string>();
    for (const r of Array.isArray(args.referenceRoles) ? (args.referenceRoles as Array<{ nodeId?: unknown; role?: unknown }>) : []) {
      const id = str(r?.nodeId);
      const role = str(r?.role);
      if (exists(id) && ['SUBJECT_REF', 'STYLE_REF', 'LAYOUT_REF', 'NONE'].includes(role)) roles.set(id, role);
    }
    for (const [id, role] of roleOfNode) roles.set(id, role);
    const roleNodes = [...roles].filter(([, role]) => role !== 'NONE').map(([id]) => id);
    const bound = (args.inputBindings as Rec | undefined)?.product_reference_image as Rec | string[] | undefined;
    const boundIds = Array.isArray(bound) ? list(bound) : [...list(bound?.nodeIds), ...(str(bound?.nodeId) ? [str(bound?.nodeId)] : [])];
    const named = [...list(args.inputIds), ...list(args.selectedReferenceImageNodeIds), ...retrieved, ...boundIds].filter(exists);
    let inputs = [...new Set([...named, ...(sourceImageNodeId ? [sourceImageNodeId] : []), ...referenceImageNodeIds, ...roleNodes])];
    const ctx = this.newNodeContext();
    const probe = video ? newVideoNode({ x: 0, y: 0 }, [], ctx) : newImageNode({ x: 0, y: 0 }, preset, [], ctx);
    if (!inputs.length) inputs = this.selection(context).filter((id) => acceptsInput(this.node(id)!, probe));
    const at = this.placement(inputs);
    let node = video ? newVideoNode(at, inputs, ctx) : newImageNode(at, preset, inputs, ctx);
    let prompt = typeof args.prompt === 'string' ? args.prompt : '';
    if (selected.length && !prompt.includes('Selected Glimra References:')) prompt = [prompt, glimraBlock(selected)].filter(Boolean).join('\n\n');
    const ai: Rec = {};
    if (sourceImageNodeId) ai.sourceImageNodeId = sourceImageNodeId;
    if (referenceImageNodeIds.length) ai.referenceImageNodeIds = referenceImageNodeIds;
    if (roles.size) ai.referenceRoles = [...roles].map(([nodeId, role]) => ({ nodeId, role }));
    for (const key of ['targetSize', 'toolHint', 'resolution'] as const) if (str(args[key])) ai[key] = str(args[key]);
    const meta: Rec = args.skillMeta && typeof args.skillMeta === 'object' ? { ...(args.skillMeta as Rec) } : {};
    if (searched) {
      meta.glimraCandidates = candidates.map((c) => ({ itemId: c.itemId, state: c.state, confidence: c.confidence, referenceRole: c.referenceRole, reason: c.reason, llmRanked: c.llmRanked, llmRecommended: c.llmRecommended }));
      meta.designReferencePlan = { references: selected.map((c) => ({ itemId: c.itemId, role: c.referenceRole, reason: c.reason, matchedFeatures: c.matchedFeatures ?? [], confidence: c.confidence })) };
    }
    if (Object.keys(meta).length) ai.skillMeta = meta;
    if (!video && args.imagePolicy && typeof args.imagePolicy === 'object') {
      ai.imagePolicy = nodeImagePolicy(args.imagePolicy, {
        hasReferenceImage: inputs.length > 0,
        presetId: preset?.id,
        outputRole: str(meta.workflowOutputType) || str(meta.outputRole),
        templateId: str(meta.workflowTemplateId),
        qualityProfile: str(meta.qualityProfileId) || str(meta.qualityProfile),
        texts: [preset?.prompt, prompt],
      });
    }
    node = withAi(node, ai);
    const ratio = str(args.aspectRatio) || str(args.targetSize);
    if (ratio) node = withAi(node, { aspectRatio: ratioForModel(node, ratio) });
    if (prompt.trim()) {
      const first = prompt.split('\n').map((l) => l.trim()).find(Boolean) ?? '';
      node = withAi({ ...node, item: { ...node.item, content: prompt, name: cut(first, 24) } }, { prompt });
    }
    node = { ...node, ...aiNodeSize(node) };
    if (this.model.addNodes([node], { label: video ? agentUndoLabels.video : agentUndoLabels.image, select: true }) === 0) throw ToolError.failed(canvasToolTexts.createFailed);
    if (autoRun) this.runNodes([node.id]);
    const held = this.node(node.id);
    return {
      nodeId: node.id,
      mediaType: video ? 'video' : 'image',
      inputs,
      autoRun,
      status: held?.ai?.status ?? 'idle',
      outputCount: held?.ai?.outputs?.length ?? 0,
      glimraCandidates: candidates,
      requiresGlimraConfirmation: candidates.some((c) => c.state === 'candidate'),
      selectedGlimraItemIds: selected.map((c) => c.itemId),
    };
  }

  // ---- media tools and text agents ----

  createMediaTool(args: ToolArgs, context: ToolContext = {}): Rec {
    const kind = str(args.toolType) as ToolKind;
    const name = MEDIA_TOOLS[kind];
    if (!name) throw ToolError.invalidArguments(canvasToolTexts.mediaToolType);
    const autoRun = args.autoRun === true;
    const suits = (id: string) => {
      const n = this.node(id);
      return Boolean(n && toolTakes(kind, n));
    };
    const input = list(args.inputIds).find(suits) ?? this.selection(context).find(suits);
    if (autoRun && !input) throw ToolError.invalidArguments(kind === 'image-enhancement' ? canvasToolTexts.mediaImageInput : canvasToolTexts.mediaVideoInput);
    const inputIds = input ? [input] : [];
    const node = newToolNode(kind, this.model.activeCanvasId, this.placement(inputIds), input ?? null, this.now());
    const named = { ...node, item: { ...node.item, name } };
    if (this.model.addNodes([named], { label: agentUndoLabels.media(name), select: true }) === 0) throw ToolError.failed(canvasToolTexts.mediaAddFailed(name));
    if (autoRun) this.runNodes([named.id]);
    const held = this.node(named.id);
    return { nodeId: named.id, toolType: kind, inputIds, autoRun, status: held?.ai?.status ?? 'idle', outputCount: held?.ai?.outputs?.length ?? 0 };
  }

  createTextAgent(args: ToolArgs, context: ToolContext = {}): Rec {
    const prompt = typeof args.prompt === 'string' ? args.prompt : '';
    if (!prompt.trim()) throw ToolError.invalidArguments(canvasToolTexts.textAgentPrompt);
    const itemId = randomId();
    const config = args.designAgentConfig && typeof args.designAgentConfig === 'object' ? { ...(args.designAgentConfig as Rec) } : {};
    const probe: CanvasNodeRecord = { id: 'probe', x: 0, y: 0, width: 560, height: 520, item: { id: 'probe', type: 'text', content: prompt }, textMode: 'agent' };
    const takes = (id: string) => {
      const n = this.node(id);
      return Boolean(n && acceptsInput(n, probe));
    };
    const given = list(args.inputIds).filter(takes);
    const inputIds = given.length ? given : this.selection(context).filter(takes);
    const at = this.placement(inputIds);
    const first = prompt.split('\n').map((l) => l.trim()).find(Boolean);
    const node: CanvasNodeRecord = {
      id: makeCanvasNodeId(itemId, 'text', this.model.activeCanvasId),
      item: { id: itemId, type: 'text', name: first ? cut(first, 32) : 'Agent 文字节点', content: prompt, createdAt: this.now(), isQuickAccess: false },
      x: at.x,
      y: at.y,
      width: 560,
      height: 520,
      inputs: inputIds,
      textMode: 'agent',
      designAgentConfig: config,
    };
    if (this.model.addNodes([node], { label: agentUndoLabels.textAgent, select: true }) === 0) throw ToolError.failed(canvasToolTexts.textAgentFailed);
    const autoRun = args.autoRun === true;
    if (autoRun) this.runNodes([node.id]);
    return { nodeId: node.id, inputIds, autoRun, designAgentConfig: config, outputLength: String(this.node(node.id)?.item.remark ?? '').length };
  }

  async runTextAgent(args: ToolArgs): Promise<Rec> {
    const isAgent = (n: CanvasNodeRecord | undefined) => Boolean(n && n.textMode === 'agent' && isAgentTextNode(n));
    const given = str(args.nodeId);
    const id = isAgent(this.node(given)) ? given : this.model.selectedIds.find((s) => isAgent(this.node(s)));
    if (!id) throw ToolError.notFound(canvasToolTexts.noTextAgent);
    const run = this.runners()?.runTextAgent;
    if (!run) throw ToolError.busy(canvasToolTexts.textAgentUnavailable);
    await run(id);
    return { nodeId: id, outputLength: String(this.node(id)?.item.remark ?? '').length };
  }

  // ---- workflows ----

  private workflowTools: AgentWorkflowTools | null = null;

  /** The workflow tools over this board, borrowing its placement, runners and library adder. */
  private get workflows(): AgentWorkflowTools {
    this.workflowTools ??= new AgentWorkflowTools({
      model: () => this.model,
      openCanvas: () => this.o.openCanvas(),
      placement: (ids, gap) => this.placement(ids, gap),
      runNodes: (ids) => this.runNodes(ids),
      selection: (context) => this.selection(context),
      nodeOfItem: (itemId) => this.nodeOfItem(itemId),
      provider: () => (this.o.currentProvider ? this.o.currentProvider() : 'new-api'),
      imageModel: (provider) => (this.o.route?.()?.model ?? defaultImageModel(provider)) || '',
      now: () => this.now(),
      rand: (n) => this.rand(n),
    });
    return this.workflowTools;
  }

  applyWorkflow(args: ToolArgs, context: ToolContext = {}): Promise<Rec> {
    return this.workflows.applyWorkflow(args, context);
  }

  createWorkflow(args: ToolArgs, context: ToolContext = {}): Promise<Rec> {
    return this.workflows.createWorkflow(args, context);
  }

  runWorkflow(args: ToolArgs, context: ToolContext = {}): Rec {
    return this.workflows.runWorkflow(args, context);
  }
}

/** What the planners also hand the generator tool. */
const GENERATOR_EXTRAS: Record<string, unknown> = {
  glimraSearch: { type: 'object', properties: { query: { type: 'string' }, projectBrief: {}, topK: { type: 'number' } }, required: ['query'], additionalProperties: false },
  inputBindings: { type: 'object', additionalProperties: true },
  selectedReferenceImageNodeIds: { type: 'array', items: { type: 'string' } },
};

/** Registers the canvas tools; gives the unregister. */
export function registerCanvasAgentTools(tools: CanvasAgentTools): () => void {
  const def = (name: string, run: (args: ToolArgs, context: ToolContext) => unknown, extras?: Record<string, unknown>) =>
    registerCatalogueTool('canvas', name, run, {
      recordsUndo: true,
      ...(extras ? { accepts: (p: ParametersSchema) => ({ ...p, properties: { ...p.properties, ...extras } }) as ParametersSchema } : {}),
    });
  const offs = [
    def('canvas_manage', (a, c) => tools.manage(a, c)),
    def('canvas_add_text', (a) => tools.addText(a)),
    def('canvas_update_prompt', (a) => tools.updatePrompt(a)),
    def('canvas_connect_nodes', (a) => tools.connect(a)),
    def('canvas_organize', (a) => tools.organize(a)),
    def('canvas_create_preset', (a, c) => tools.createPreset(a, c)),
    def('canvas_create_generator', (a, c) => tools.createGenerator(a, c), GENERATOR_EXTRAS),
    def('canvas_run_workflow', (a, c) => tools.runWorkflow(a, c)),
    def('canvas_create_media_tool', (a, c) => tools.createMediaTool(a, c)),
    def('canvas_create_text_agent', (a, c) => tools.createTextAgent(a, c)),
    def('canvas_run_text_agent', (a) => tools.runTextAgent(a)),
    def('canvas_apply_workflow', (a, c) => tools.applyWorkflow(a, c)),
    def('canvas_create_workflow', (a, c) => tools.createWorkflow(a, c)),
  ];
  return () => offs.forEach((off) => off());
}
