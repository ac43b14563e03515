import { describe, expect, it, vi } from 'vitest';

import type { CanvasApi } from './canvasApi';
import { CanvasModel } from './CanvasModel';
import { createDesignPipeline, referenceLayout, type PipelineDeps } from './designPipeline';
import { LibraryAssetAdder } from './pick/libraryAssets';
import { designAnalysisPrompt, pickDesignReferences, styleTermsOf, type PickedReference } from '../library/designReferences';
import type { GlimraCandidate } from '../library/glimraRanking';
import type { FolderRecord } from '../shared/folders';
import type { LibraryItem } from '../library/types';

const folders = [
  { id: 'f_cat', name: '竞品' },
  { id: 'f_form', name: '造型参考' },
  { id: 'f_cmf', name: '配色' },
] as unknown as FolderRecord[];

const img = (id: string, folderId: string | undefined, profile: Record<string, unknown> | undefined, name = id): LibraryItem => ({
  id,
  type: 'image',
  name,
  path: `/lib/${id}.png`,
  width: 800,
  height: 600,
  folderId,
  glimraProfile: profile as LibraryItem['glimraProfile'],
});

// A fixture library of kettles: category, form and colour folders, and one minimalist image.
const library: LibraryItem[] = [
  img('k_cat1', 'f_cat', { summary: '电热水壶竞品', category: '水壶', objects: ['水壶'] }),
  img('k_cat2', 'f_cat', { summary: '不锈钢水壶', category: '水壶', objects: ['水壶'] }),
  img('k_cat3', 'f_cat', { summary: '玻璃水壶', category: '水壶', objects: ['水壶'] }),
  img('k_form1', 'f_form', { summary: '圆润壶身', form: { silhouette: ['圆润'] } }),
  img('k_form2', 'f_form', { summary: '方正壶身', form: { silhouette: ['方正'] } }),
  img('k_cmf1', 'f_cmf', { summary: '米白磨砂配色', cmf: { colors: ['米白'], finishes: ['磨砂'] } }),
  img('k_min', undefined, { summary: '极简白色台面', style: ['极简'] }),
];

async function openBoard() {
  const toasts: string[] = [];
  const api = {
    getActiveCanvas: async () => ({ id: 'c1' }),
    listCanvases: async () => [],
    getCanvasTrashCount: async () => 0,
    listCanvasNodes: async () => [],
    patchCanvasNodes: async (_id: string, nodes: unknown[]) => nodes.length,
    updateCanvasNodes: async () => 0,
    saveCanvasState: async () => undefined,
  } as unknown as CanvasApi;
  const model = new CanvasModel({ api, toast: (m) => toasts.push(m) });
  await model.start();
  return { model, toasts };
}

function deps(model: CanvasModel, items: LibraryItem[], extra: Partial<PipelineDeps> = {}): PipelineDeps {
  const adder = new LibraryAssetAdder(model, {
    library: {
      storageMode: () => 'json',
      ready: () => true,
      items: () => items,
      folders: () => folders,
      listAssets: async () => [],
      countAssets: async () => 0,
      getAssetById: async () => null,
    },
    measure: async () => ({ width: 800, height: 600 }),
  });
  return {
    items: () => items,
    folders: () => folders,
    openCanvas: async () => model.setWorkbenchOpen(true),
    presets: () => [],
    nodeContext: () => ({ offeredRoute: { provider: 'new-api', model: 'img-1' }, currentProvider: 'new-api' }),
    addAsset: (id, options) => adder.addLibraryAsset(id, null, options),
    runAnalysis: vi.fn(async (id: string) => model.editNodes([id], (n) => ({ ...n, item: { ...n.item, remark: '策略' } }))),
    runGenerator: vi.fn(async () => undefined),
    ...extra,
  };
}

const cand = (id: string): GlimraCandidate => ({ itemId: id, summary: id, reason: '', matchedFeatures: [], recommendedRole: 'FORM_REF', confidence: 0.6, state: 'candidate', score: 1 });

describe('pickDesignReferences', () => {
  it('takes 2 category, 2 form, 1 colour, never an item twice, then fills in turns', () => {
    const picked = pickDesignReferences({
      category: ['a', 'b', 'c', 'a'].map(cand),
      form: ['a', 'd', 'e'].map(cand),
      color: ['d', 'f'].map(cand),
    });
    expect(picked.map((p) => [p.itemId, p.selectionAxis])).toEqual([
      ['a', 'category'],
      ['b', 'category'],
      ['d', 'form'],
      ['e', 'form'],
      ['f', 'color'],
    ]);
  });

  it('fills from the lists in turns when one runs short', () => {
    const picked = pickDesignReferences({ category: ['a', 'b', 'c', 'g'].map(cand), form: ['d'].map(cand), color: [] });
    expect(picked.map((p) => p.itemId)).toEqual(['a', 'b', 'd', 'c', 'g']);
    expect(pickDesignReferences({ category: [cand('a')], form: [], color: [] })).toHaveLength(1);
  });
});

describe('style terms', () => {
  it.each([
    ['极简 水壶', ['极简风']],
    ['a cool lamp', ['炫酷科技']],
    ['coolant pump', []],
    ['复古 warm 台灯', ['复古风', '温暖家居']],
  ])('%s -> %j', (request, terms) => {
    expect(styleTermsOf(request).map((t) => t.term)).toEqual(terms);
  });
});

describe('createDesignPipeline', () => {
  it('puts five references in two columns, an analysis node fed by them and a generator fed by both', async () => {
    const { model, toasts } = await openBoard();
    const d = deps(model, library);
    const result = await createDesignPipeline(model, { request: '极简 水壶', autoRunGenerator: true }, '', d);
    expect(result.resolvedReferenceCount).toBe(5);
    expect(result.requestedReferenceCount).toBe(5);
    const refs = result.referenceNodeIds.map((id) => model.nodes.find((n) => n.id === id)!);
    const [a0, a1, a2] = refs;
    expect([a1.x - a0.x, a1.y - a0.y, a2.x - a0.x, a2.y - a0.y]).toEqual([272, 0, 0, 216]);
    expect(refs.every((n) => n.width === 240 && n.height === 180)).toBe(true);
    const analysis = model.nodes.find((n) => n.id === result.analysisNodeId)!;
    expect(analysis.item.name).toBe('设计需求与意向图分析');
    expect([analysis.x - a0.x, analysis.y - a0.y, analysis.width, analysis.height]).toEqual([640, 0, 560, 520]);
    expect(analysis.inputs).toEqual(result.referenceNodeIds);
    expect(analysis.designAgentConfig).toEqual({ agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' });
    expect(String(analysis.item.content)).toContain('用户明确风格约束：极简风。');
    const generator = model.nodes.find((n) => n.id === result.generatorNodeId)!;
    expect(generator.item.name).toBe('产品设计生图');
    expect(generator.x - analysis.x).toBe(632);
    expect(generator.inputs).toEqual([analysis.id, ...result.referenceNodeIds]);
    expect(generator.ai?.skillMeta).toMatchObject({ skillId: 'creative-product-design-skill', taskKind: 'product_design_pipeline', originalRequest: '极简 水壶' });
    const plan = (generator.ai?.skillMeta as any).designReferencePlan.references;
    expect(plan.map((r: any) => r.selectionAxis)).toEqual(['category', 'category', 'form', 'form', 'color']);
    // the colour slot holds the only minimalist image
    expect(plan[4].itemId).toBe('k_min');
    expect(model.selectedIds).toEqual([generator.id]);
    expect(d.runAnalysis).toHaveBeenCalledWith(analysis.id);
    expect(d.runGenerator).toHaveBeenCalledWith(generator.id);
    expect(result.analysisCompleted).toBe(true);
    expect(toasts.at(-1)).toBe('已按品类、造型、颜色/风格检索 5 张意向图，并连接设计分析与生图节点');
  });

  it('with no images still builds both nodes, says so, and does not run the generator without an analysis', async () => {
    const { model, toasts } = await openBoard();
    const d = deps(model, [], { runAnalysis: vi.fn(async () => undefined) });
    const result = await createDesignPipeline(model, { request: '水壶', autoRunGenerator: true }, '', d);
    expect(result.resolvedReferenceCount).toBe(0);
    const analysis = model.nodes.find((n) => n.id === result.analysisNodeId)!;
    expect(String(analysis.item.content)).toContain('未找到可用的Mobrel意向图；请明确说明本次仅依据文字需求分析。');
    expect(model.nodes.find((n) => n.id === result.generatorNodeId)).toBeDefined();
    expect(result.analysisCompleted).toBe(false);
    expect(d.runGenerator).not.toHaveBeenCalled();
    expect(toasts.at(-1)).toBe('仅找到 0 张相关意向图，链路已按现有素材建立');
  });

  it('takes the request from the user when the argument is missing, and needs one', async () => {
    const { model } = await openBoard();
    await expect(createDesignPipeline(model, {}, '  ', deps(model, library))).rejects.toThrow('产品设计链路需要明确的设计需求');
    const d = deps(model, library);
    const r = await createDesignPipeline(model, { autoRunAnalysis: false }, '为这张图做一套设计参考', d);
    expect(d.runAnalysis).not.toHaveBeenCalled();
    expect((model.nodes.find((n) => n.id === r.generatorNodeId)!.ai?.skillMeta as any).originalRequest).toBe('为这张图做一套设计参考');
  });
});

describe('layout and prompts', () => {
  it.each([
    [{ width: 800, height: 600 }, 180],
    [{ width: 100, height: 400 }, 192],
    [{ width: 400, height: 100 }, 148],
    [{ width: 0, height: 0 }, 192],
  ])('tile height of %j is %i', (size, height) => {
    expect(referenceLayout(3, { x: 0, y: 0 }, size)).toEqual({ x: 272, y: 216, width: 240, height });
  });

  it('numbers the references in attachment order and escapes the request', () => {
    const p: PickedReference = { ...cand('i1'), selectionAxis: 'form', reason: '来自“造型参考”', matchedFeatures: ['圆润'] };
    const text = designAnalysisPrompt('做"一个"壶\\', [p]);
    expect(text).toContain('Original request: "做\\"一个\\"壶\\\\"');
    expect(text).toContain('1. itemId: i1\n检索维度: 造型/轮廓比例\n建议角色: FORM_REF\n检索依据: 来自“造型参考”\n匹配特征: 圆润');
    expect(text.split('\n').at(-1)).toBe('必须亲自观察附件图片后验证、修正或否定上述元数据建议，不能把检索摘要当成图片分析结果。');
  });
});
