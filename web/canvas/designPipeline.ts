// The product design chain on the board: five references picked from the mobrel's analysis
// records, a Design Agent analysis node fed by them and an image generator fed by both, run in
// that order when asked.
import { DEFAULT_POLICY_PRESET } from '../generation/imageRules';
import type { PromptPreset } from '../generation/promptPresets';
import {
  DESIGN_REFERENCE_COUNT,
  designAnalysisPrompt,
  designGeneratorPrompt,
  designRankings,
  pickDesignReferences,
  type PickedReference,
} from '../library/designReferences';
import type { FolderRecord } from '../shared/folders';
import type { LibraryItem } from '../library/types';
import { ToolError } from '../shared/tools/registry';
import { placementForNewNode } from './additions';
import { newImageNode, type NewNodeContext } from './ai/aiNodes';
import { aiNodeSize } from './ai/aiGeometry';
import type { CanvasModel } from './CanvasModel';
import { acceptsInput } from './connections';
import { makeCanvasNodeId, randomId } from './nodes';
import type { LibraryAssetOptions } from './pick/libraryAssets';
import type { CanvasNodeRecord } from './types';

type Rec = Record<string, unknown>;

export const pipelineTexts = {
  needRequest: '产品设计链路需要明确的设计需求',
  addImageLabel: 'Agent 自动加入设计意向图',
  layoutLabel: 'Agent 整理设计意向图',
  createLabel: 'Agent 创建产品设计分析与生图链路',
  createFailed: '创建产品设计链路失败',
  missingLinks: (n: number) => `设计分析节点缺少 ${n} 条参考图连接`,
  analysisName: '设计需求与意向图分析',
  generatorName: '产品设计生图',
  fewer: (n: number) => `仅找到 ${n} 张相关意向图，链路已按现有素材建立`,
  done: '已按品类、造型、颜色/风格检索 5 张意向图，并连接设计分析与生图节点',
} as const;

export interface PipelineArgs {
  request?: string;
  projectBrief?: unknown;
  analysisPrompt?: string;
  generatorPrompt?: string;
  inputIds?: string[];
  autoRunAnalysis?: boolean;
  autoRunGenerator?: boolean;
  presetId?: string;
  provider?: string;
  model?: string;
  aspectRatio?: string;
  targetSize?: string;
  resolution?: string;
  toolHint?: string;
  skillId?: string;
  skillMeta?: Rec;
}

export interface PipelineDeps {
  /** The mobrel's item list. */
  items(): readonly LibraryItem[];
  folders(): readonly FolderRecord[];
  /** Opens the workbench on the active canvas; resolves when nodes can be added. */
  openCanvas(): Promise<void>;
  presets(): readonly PromptPreset[];
  nodeContext(): Omit<NewNodeContext, 'canvasId'>;
  /** Adds a copy of a library item to the board (the board's asset adder); gives the node id or empty text. */
  addAsset(itemId: string, options: LibraryAssetOptions): Promise<string>;
  runAnalysis(nodeId: string): Promise<unknown>;
  runGenerator(nodeId: string): Promise<unknown>;
  normaliseProvider?(provider: string): string;
  normaliseAspectRatio?(provider: string, model: string, ratio: string): string;
}

export interface PipelineResult {
  nodeId: string;
  analysisNodeId: string;
  generatorNodeId: string;
  referenceNodeIds: string[];
  analysisInputIds: string[];
  selectedGlimraItemIds: string[];
  requestedReferenceCount: number;
  resolvedReferenceCount: number;
  analysisCompleted: boolean;
  generatorAutoRunRequested: boolean;
  generatorStatus: string;
  outputCount: number;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

/** Two columns of 240-wide tiles from the anchor, each at least 24 from the board's edge. */
export function referenceLayout(index: number, anchor: { x: number; y: number }, node: { width: number; height: number }) {
  const ratio = node.width > 0 ? node.height / node.width : 0;
  const height = Math.min(192, Math.max(148, node.width > 0 ? 240 * ratio : 200));
  return {
    x: Math.max(24, anchor.x + (index % 2) * 272),
    y: Math.max(24, anchor.y + Math.floor(index / 2) * 216),
    width: 240,
    height: Math.round(height),
  };
}

export async function createDesignPipeline(model: CanvasModel, args: PipelineArgs, userRequest: string, deps: PipelineDeps): Promise<PipelineResult> {
  const request = text(args.request) || text(userRequest);
  if (!request) throw ToolError.invalidArguments(pipelineTexts.needRequest);
  await deps.openCanvas();
  const brief = args.projectBrief && (typeof args.projectBrief === 'object' || text(args.projectBrief)) ? args.projectBrief : request;
  const rankings = designRankings(deps.items(), request, brief, deps.folders());
  const picked: PickedReference[] = pickDesignReferences(rankings, DESIGN_REFERENCE_COUNT);

  const canvasId = model.activeCanvasId;
  const probe = { id: '__probe__', item: { id: '', type: 'text' }, x: 0, y: 0, width: 1, height: 1 } as CanvasNodeRecord;
  const extras = (args.inputIds ?? [])
    .map((id) => model.nodes.find((n) => n.id === id))
    .filter((n): n is CanvasNodeRecord => Boolean(n) && acceptsInput(n!, probe));
  const anchor =
    extras.length > 0
      ? { x: Math.max(...extras.map((n) => n.x + n.width)) + 96, y: Math.min(...extras.map((n) => n.y)) }
      : placementForNewNode(0, null, model.host?.placementView?.() ?? null, model.nodes.length);

  const imageIds: string[] = [];
  for (const [index, ref] of picked.entries()) {
    const id = await deps.addAsset(ref.itemId, { reuseExisting: false, select: false, toast: false, dropIndex: index, label: pipelineTexts.addImageLabel });
    if (id) imageIds.push(id);
  }
  const nodeByItem = new Map<string, string>();
  for (const id of imageIds) {
    const n = model.nodes.find((x) => x.id === id);
    const source = text(n?.item?.sourceItemId) || text(n?.item?.id);
    if (source) nodeByItem.set(source, id);
  }
  if (imageIds.length > 0) {
    model.pushUndo(pipelineTexts.layoutLabel);
    model.editNodes(imageIds, (n) => ({ ...n, ...referenceLayout(imageIds.indexOf(n.id), anchor, n) }));
  }

  const extraIds = extras.map((n) => n.id);
  const analysisInputs = [...imageIds, ...extraIds];
  const analysisItemId = randomId();
  const now = Date.now();
  const analysis: CanvasNodeRecord = {
    id: makeCanvasNodeId(analysisItemId, 'text', canvasId),
    item: {
      id: analysisItemId,
      type: 'text',
      name: pipelineTexts.analysisName,
      content: designAnalysisPrompt(request, picked, args.analysisPrompt),
      createdAt: now,
      updatedAt: now,
      isQuickAccess: false,
    },
    x: anchor.x + 640,
    y: anchor.y,
    width: 560,
    height: 520,
    inputs: analysisInputs,
    textMode: 'agent',
    designAgentConfig: { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' },
  };

  const preset = args.presetId ? deps.presets().find((p) => p.id === args.presetId) ?? null : null;
  const imageInputs = analysisInputs.filter((id) => {
    const n = model.nodes.find((x) => x.id === id);
    return n?.item?.type === 'image' || n?.ai?.type === 'image-generator';
  });
  const roles: Record<string, string> = {};
  for (const ref of picked) {
    const id = nodeByItem.get(ref.itemId);
    if (id) roles[id] = ref.recommendedRole === 'SUBJECT_REF' ? 'SUBJECT_REF' : 'STYLE_REF';
  }
  for (const id of extraIds) if (imageInputs.includes(id)) roles[id] = 'SUBJECT_REF';
  const generatorInputs = [analysis.id, ...analysisInputs];
  const made = newImageNode({ x: analysis.x + 632, y: analysis.y }, preset, generatorInputs, { canvasId, ...deps.nodeContext() });
  const prompt = designGeneratorPrompt(request, args.generatorPrompt);
  const ai: Rec = { ...made.ai, prompt, referenceImageNodeIds: imageInputs, referenceRoles: roles };
  if (text(args.provider)) ai.provider = deps.normaliseProvider?.(text(args.provider)) ?? text(args.provider);
  if (text(args.model)) ai.model = text(args.model);
  if (text(args.aspectRatio)) ai.aspectRatio = deps.normaliseAspectRatio?.(String(ai.provider), String(ai.model), text(args.aspectRatio)) ?? text(args.aspectRatio);
  for (const key of ['targetSize', 'resolution', 'toolHint'] as const) if (text(args[key])) ai[key] = text(args[key]);
  const pickedIds = new Set(picked.map((p) => p.itemId));
  ai.skillMeta = {
    ...(args.skillMeta ?? {}),
    skillId: text(args.skillId) || 'creative-product-design-skill',
    originalRequest: request,
    taskKind: 'product_design_pipeline',
    designReferencePlan: {
      references: picked.map((p) => ({ itemId: p.itemId, role: p.recommendedRole, selectionAxis: p.selectionAxis, reason: p.reason, matchedFeatures: p.matchedFeatures, confidence: p.confidence })),
    },
    glimraCandidates: rankings.all.map(({ score: _score, ...c }) => (pickedIds.has(c.itemId) ? { ...c, state: 'selected' } : c)),
  };
  ai.imagePolicy ??= { rules: {}, defaultPreset: DEFAULT_POLICY_PRESET, panelExpanded: true };
  const generatorBase: CanvasNodeRecord = { ...made, item: { ...made.item, content: prompt, name: pipelineTexts.generatorName }, ai };
  const generator = { ...generatorBase, ...aiNodeSize(generatorBase) };

  if (model.addNodes([analysis, generator], { label: pipelineTexts.createLabel, select: false }) === 0) throw ToolError.failed(pipelineTexts.createFailed);
  const placed = model.nodes.find((n) => n.id === analysis.id);
  const missing = imageIds.filter((id) => !(placed?.inputs ?? []).includes(id)).length;
  if (missing > 0) throw ToolError.failed(pipelineTexts.missingLinks(missing));
  model.setSelection([generator.id]);

  const runGenerator = args.autoRunGenerator === true;
  let analysisCompleted = false;
  if (args.autoRunAnalysis !== false || runGenerator) {
    try {
      await deps.runAnalysis(analysis.id);
    } catch {
      // the node shows its failure; the chain stays
    }
    const after = model.nodesOfCanvas(canvasId).find((n) => n.id === analysis.id);
    analysisCompleted = text(after?.item?.remark) !== '';
  }
  if (runGenerator && analysisCompleted) await deps.runGenerator(generator.id);
  model.showToast(imageIds.length < DESIGN_REFERENCE_COUNT ? pipelineTexts.fewer(imageIds.length) : pipelineTexts.done);
  const finalGenerator = model.nodesOfCanvas(canvasId).find((n) => n.id === generator.id);
  return {
    nodeId: generator.id,
    analysisNodeId: analysis.id,
    generatorNodeId: generator.id,
    referenceNodeIds: imageIds,
    analysisInputIds: analysisInputs,
    selectedGlimraItemIds: picked.map((p) => p.itemId),
    requestedReferenceCount: DESIGN_REFERENCE_COUNT,
    resolvedReferenceCount: imageIds.length,
    analysisCompleted,
    generatorAutoRunRequested: runGenerator,
    generatorStatus: String(finalGenerator?.ai?.status ?? 'idle'),
    outputCount: (finalGenerator?.ai?.outputs ?? []).filter((o) => o?.status === 'success').length,
  };
}

