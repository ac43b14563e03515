// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { BUILTIN_WORKFLOWS } from '../generation/workflowBuiltins';
import { readCustomWorkflows } from '../generation/workflowLibrary';
import type { LibraryItem } from '../library/types';
import { runTool } from '../shared/tools/registry';
import { MISSING_PRODUCT_IMAGE } from '../shared/tools/workflowInputs';
import { CanvasAgentTools, registerCanvasAgentTools, type CanvasRunners } from './agentCanvasTools';
import type { CanvasModel } from './CanvasModel';
import { LibraryAssetAdder } from './pick/libraryAssets';
import { openTestBoard } from './testing/testBoard';
import type { CanvasNodeRecord } from './types';

const img = (id: string, x: number, createdAt: number): CanvasNodeRecord => ({
  id,
  x,
  y: 100,
  width: 200,
  height: 150,
  item: { id: `item-${id}`, type: 'image', name: id, path: `/pics/${id}.png`, sourceItemId: `lib-${id}`, createdAt },
});
const note = (id: string): CanvasNodeRecord => ({ id, x: 0, y: 600, width: 300, height: 200, item: { id: `item-${id}`, type: 'text', content: '备注' }, textMode: 'plain' });

const LIBRARY: LibraryItem[] = [{ id: 'lib-new', type: 'image', name: '碗', path: '/pics/new.png', thumbnail: '/t/new.png' }];

let model: CanvasModel;
let toasts: string[];
let runs: string[];
let off: () => void;

const runners: CanvasRunners = {
  runAi: async (id) => void runs.push(`ai:${id}`),
  runWorkflow: async (id) => void runs.push(`workflow:${id}`),
};

function board(nodes: CanvasNodeRecord[]) {
  model.updateCanvasNodes(() => nodes);
  model.undo.clear();
}

beforeEach(async () => {
  ({ model, toasts } = await openTestBoard());
  runs = [];
  const tools = new CanvasAgentTools({
    model: () => model,
    openCanvas: async () => undefined,
    runners: () => runners,
    adder: (m) =>
      new LibraryAssetAdder(m, {
        library: { storageMode: () => 'sqlite', ready: () => true, items: () => LIBRARY, folders: () => [], listAssets: async () => [], countAssets: async () => 0, getAssetById: async () => null },
        measure: async () => ({ width: 800, height: 600 }),
      }),
    presets: { list: () => [], store: () => undefined },
    currentProvider: () => 'openai-compatible',
    now: () => 1_700_000_000_000,
    random: () => 0.5,
  });
  off = registerCanvasAgentTools(tools);
  // Four images made one after another (d newest), a text note, nothing selected.
  board([img('a', 100, 1), img('b', 400, 3), img('c', 700, 2), img('d', 1000, 4), note('t')]);
  model.setSelection([]);
});

afterEach(() => off());

const call = async (name: string, args: Record<string, unknown>, snapshot: unknown = { surface: 'canvas', selectedIds: [] }) => {
  const out = await runTool(name, args, { snapshot });
  if (!out.ok) throw out.error;
  return out.result as Record<string, unknown>;
};
const nodeOf = (id: unknown) => model.nodes.find((n) => n.id === id)!;
const undoLabel = () => {
  model.undoCanvas();
  return toasts.at(-1);
};
const FIVE = BUILTIN_WORKFLOWS.find((w) => w.id === 'product-details-five-images')!;

describe('applying a workflow: its inputs', () => {
  it.each<[string, Record<string, unknown>, unknown, string[], string[]]>([
    ['the given images', { inputIds: ['a'] }, undefined, ['a'], ['a']],
    ['the request\'s canvas selection (the note too, as the module takes text)', {}, { surface: 'canvas', selectedIds: ['c', 't'] }, ['c', 't'], ['c']],
    ['the board\'s three newest images when nothing is named', {}, undefined, ['d', 'b', 'c'], ['d', 'b', 'c']],
  ])('%s', async (_, args, snapshot, inputs, images) => {
    const out = await call('canvas_apply_workflow', { workflowId: FIVE.id, ...args }, snapshot);
    expect(out).toMatchObject({ workflowId: FIVE.id, inputs, createdInputNodeIds: [] });
    expect(nodeOf(out.nodeId).inputs).toEqual(inputs);
    expect(out.workflowAutoConnections).toEqual(inputs.map((sourceId) => ({ sourceId, targetId: out.nodeId })));
    expect(out.workflowInputResolution).toMatchObject({ reusedExistingImageNodes: images });
  });

  it('adds the selected mobrel image to the board first and feeds it in', async () => {
    const out = await call('canvas_apply_workflow', { workflowId: FIVE.id }, { surface: 'mobrel', selectedIds: ['lib-new'], selectedItems: [{ id: 'lib-new', type: 'image', path: '/pics/new.png' }] });
    const created = out.createdInputNodeIds as string[];
    expect(created).toHaveLength(1);
    expect(nodeOf(created[0]).item.sourceItemId).toBe('lib-new');
    expect(out.inputs).toEqual(created);
  });

  it('fails without any image on the board, and carries the brief', async () => {
    const out = await call('canvas_apply_workflow', { workflowName: '详情页五图', projectBrief: '做一款台灯' });
    expect(out).toMatchObject({ workflowId: FIVE.id, projectBriefIncluded: true });
    expect(nodeOf(out.nodeId)).toMatchObject({ item: { content: '做一款台灯' }, ai: { skillMeta: { originalRequest: '做一款台灯' } } });
    board([note('t')]);
    await expect(call('canvas_apply_workflow', { workflowId: FIVE.id })).rejects.toThrow(MISSING_PRODUCT_IMAGE);
  });
});

describe('a workflow made from steps: its inputs', () => {
  const steps = [{ id: 'brief', type: 'text_agent', prompt: '需求' }, { id: 'hero', prompt: '主图' }];

  it.each<[string, Record<string, unknown>, unknown, string[], string[]]>([
    ['the given images', { inputIds: ['a'] }, undefined, ['a'], ['a']],
    ['the request\'s canvas selection', {}, { surface: 'canvas', selectedIds: ['c', 't'] }, ['c', 't'], ['c']],
    ['the board\'s newest images when nothing is named', {}, undefined, ['d', 'b', 'c'], ['d', 'b', 'c']],
  ])('%s', async (_, args, snapshot, inputs, images) => {
    const out = await call('canvas_create_workflow', { label: '台灯流程', steps, ...args }, snapshot);
    expect(out).toMatchObject({ stepCount: 2, inputs, createdInputNodeIds: [], autoRun: false });
    expect(nodeOf(out.nodeId).inputs).toEqual(inputs);
    expect(out.workflowAutoConnections).toEqual(inputs.map((sourceId) => ({ sourceId, targetId: out.nodeId })));
    expect(out.workflowInputResolution).toMatchObject({ reusedExistingImageNodes: images });
    expect(undoLabel()).toBe('已撤回：Agent 创建工作流');
  });

  it('adds the selected mobrel image to the board first and feeds it in', async () => {
    const out = await call('canvas_create_workflow', { label: '台灯流程', steps }, { surface: 'mobrel', selectedIds: ['lib-new'], selectedItems: [{ id: 'lib-new', type: 'image', path: '/pics/new.png' }] });
    const created = out.createdInputNodeIds as string[];
    expect(created).toHaveLength(1);
    expect(nodeOf(created[0]).item.sourceItemId).toBe('lib-new');
    expect(out.inputs).toEqual(created);
    expect(out.workflowInputResolution).toMatchObject({ createdImageNodes: created });
  });
});

describe('the five-image detail workflow', () => {
  const stagesOf = (strategy: boolean) => [['product_refs'], ...(strategy ? [['product_strategy']] : []), ['hero_main', 'lifestyle_scene', 'detail_macro', 'exploded_view', 'usage_instruction']];

  it.each<[string, Record<string, unknown>, boolean]>([
    ['named in the label', { label: '详情页五图' }, false],
    ['named in the hint, strategy asked for in it', { label: '杯子', hint: '5图 详情页，先分析卖点策略' }, true],
    ['the definition\'s strategy mode', { label: 'five images', workflowDefinition: { name: 'five images', strategyStepMode: 'enabled' } }, true],
    ['most of its steps are the five', { label: '杯子套图', steps: [{ id: 'hero_main', prompt: '主图' }, { label: '真实使用氛围图' }, { id: 'detail_macro' }] }, false],
  ])('is recognised when %s', async (_, args, strategy) => {
    const out = await call('canvas_create_workflow', { ...args, inputIds: ['a'] });
    expect(out).toMatchObject({ templateId: 'product_details_five_images', stages: stagesOf(strategy), strategyStepMode: strategy ? 'enabled' : 'disabled', inputs: ['a'], autoRun: false });
    const node = nodeOf(out.nodeId);
    expect(node).toMatchObject({ x: 100 + 200 + 96, ai: { type: 'workflow' }, inputs: ['a'] });
    expect(readCustomWorkflows()[0].id).toBe(out.workflowId);
    expect(model.selectedIds).toEqual([node.id]);
    expect(undoLabel()).toBe('已撤回：Agent 创建详情页五图 workflow');
  });

  it('takes a given step\'s task, gpt-image-2 on new-api by default, else the definition\'s model on the current provider', async () => {
    const first = await call('canvas_create_workflow', { label: '详情页五图', steps: [{ id: 'hero_main', prompt: '杯身居中' }], inputIds: ['a'] });
    const saved = readCustomWorkflows().find((w) => w.id === first.workflowId)!;
    const hero = saved.nodes.find((n) => n.id === 'hero_main')!;
    expect(hero.ai).toMatchObject({ provider: 'new-api', model: 'gpt-image-2' });
    expect(String(hero.ai?.presetPrompt)).toContain('Task: 杯身居中');
    const second = await call('canvas_create_workflow', { label: '详情页五图', workflowDefinition: { name: '详情页五图', metadata: { model: 'nano-banana-pro' } }, inputIds: ['a'] });
    const other = readCustomWorkflows().find((w) => w.id === second.workflowId)!;
    expect(other.nodes.find((n) => n.id === 'hero_main')!.ai?.provider).toBe('openai-compatible');
  });

  it('runs on request, binds the reference input\'s nodes, and takes no image it was not given', async () => {
    const out = await call('canvas_create_workflow', { label: '详情页五图', autoRun: true, inputBindings: { product_reference_image: { kind: 'canvas_nodes', nodeIds: ['b', 'c'] } } });
    expect(out.inputs).toEqual(['b', 'c']);
    expect(runs).toEqual([`workflow:${out.nodeId}`]);
    model.setSelection(['d']);
    await expect(call('canvas_create_workflow', { label: '详情页五图', inputBindings: { product_reference_image: { kind: 'unbound', nodeIds: ['b'] } } })).rejects.toThrow(MISSING_PRODUCT_IMAGE);
  });
});

describe('a new generator\'s image policy', () => {
  it.each<[string, Record<string, unknown>, Record<string, boolean>, string]>([
    [
      'with a product image: the identity guards, the output role\'s rules, the given switches on top',
      { inputIds: ['a'], imagePolicy: { rules: { brand_feel: true, no_fake_specs: false } }, skillMeta: { workflowTemplateId: 'industrial-design-review', workflowOutputType: 'cmf_board' } },
      { product_consistency: true, structure_credibility: true, no_structure_drift: true, no_random_text: true, no_fake_specs: false, chinese_labels: true, brand_feel: true },
      'industrial-design-review',
    ],
    [
      'without inputs: only what the prompt asks for',
      { prompt: '一张杯子的材质特写，干净背景', imagePolicy: { rules: {} } },
      { detail_closeup: true, material_quality: true, clean_background: true },
      'product_image_generator',
    ],
    [
      'a detail-page quality profile',
      { inputIds: ['b'], imagePolicy: { defaultPreset: 'mine' }, skillMeta: { qualityProfileId: 'ecommerce_detail_page' } },
      { product_consistency: true, structure_credibility: true, no_structure_drift: true, no_random_text: true, no_fake_specs: true, chinese_labels: true, ecommerce_layout: true },
      'mine',
    ],
  ])('%s', async (_, args, rules, preset) => {
    const out = await call('canvas_create_generator', { mediaType: 'image', ...args });
    expect(nodeOf(out.nodeId).ai?.imagePolicy).toEqual({ rules, defaultPreset: preset, panelExpanded: true });
  });
});
