// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { PromptPreset } from '../generation/promptPresets';
import type { LibraryItem } from '../library/types';
import { errorCode } from '../shared/bridge';
import { runTool } from '../shared/tools/registry';
import { CanvasAgentTools, registerCanvasAgentTools, stepIds, whenCanvasOpen, workflowNodesFromSteps, type CanvasRunners } from './agentCanvasTools';
import { readCustomWorkflows } from '../generation/workflowLibrary';
import { MISSING_PRODUCT_IMAGE } from '../shared/tools/workflowInputs';
import { reviewDraft } from '../generation/workflowDrafts';
import { compileDraftWorkflow } from '../generation/workflowDraftCompile';
import type { CanvasModel } from './CanvasModel';
import { LibraryAssetAdder } from './pick/libraryAssets';
import { emptyCanvasApi, openTestBoard } from './testing/testBoard';
import { CanvasModel as Model } from './CanvasModel';
import type { CanvasNodeRecord } from './types';

const img = (id: string, x: number, y: number, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord => ({
  id,
  x,
  y,
  width: 200,
  height: 150,
  item: { id: `item-${id}`, type: 'image', name: id, path: `/pics/${id}.png`, sourceItemId: `lib-${id}` },
  ...extra,
});

const gen = (id: string, x: number, extra: Partial<CanvasNodeRecord['ai']> = {}, inputs: string[] = []): CanvasNodeRecord => ({
  id,
  x,
  y: 100,
  width: 638,
  height: 500,
  inputs,
  item: { id: `item-${id}`, type: 'text', name: `AI ${id}`, content: '' },
  ai: { type: 'image-generator', provider: 'openai-compatible', model: 'gpt-image-2', prompt: '', aspectRatio: '16:9', count: 1, status: 'idle', outputs: [], ...extra },
});

const LIBRARY: LibraryItem[] = [
  { id: 'lib-a', type: 'image', name: '杯', path: '/pics/a.png', thumbnail: '/t/a.png' },
  { id: 'lib-new', type: 'image', name: '碗', path: '/pics/new.png', thumbnail: '/t/new.png' },
  { id: 'lib-clip', type: 'video', name: '片', path: '/v/clip.mp4' },
  { id: 'lib-text', type: 'text', name: '字', content: '不是图' },
];

let model: CanvasModel;
let toasts: string[];
let runs: string[];
let stored: PromptPreset[];
let off: () => void;
let tools: CanvasAgentTools;

function board(nodes: CanvasNodeRecord[]) {
  model.updateCanvasNodes(() => nodes);
  model.undo.clear();
}

const runners: CanvasRunners = {
  runAi: async (id) => void runs.push(`ai:${id}`),
  runWorkflow: async (id) => void runs.push(`workflow:${id}`),
  runTextAgent: async (id) => void runs.push(`text:${id}`),
  runMediaTool: async (id) => void runs.push(`media:${id}`),
  zoomTo: (scale) => void runs.push(`zoom:${scale}`),
};

beforeEach(async () => {
  ({ model, toasts } = await openTestBoard());
  runs = [];
  stored = [{ id: 'p-hero', label: 'Hero', hint: '主图', prompt: '主图 prompt', aspectRatio: '1:1', outputFormat: 'png', count: 2 }];
  tools = new CanvasAgentTools({
    model: () => model,
    openCanvas: async () => undefined,
    runners: () => runners,
    adder: (m) =>
      new LibraryAssetAdder(m, {
        library: {
          storageMode: () => 'sqlite',
          ready: () => true,
          items: () => LIBRARY,
          folders: () => [],
          listAssets: async () => [],
          countAssets: async () => 0,
          getAssetById: async () => null,
        },
        measure: async () => ({ width: 800, height: 600 }),
      }),
    presets: {
      list: () => stored,
      store: (p) => {
        stored = [...stored.filter((s) => s.id !== p.id), p];
      },
    },
    route: () => ({ provider: 'openai-compatible', model: 'gpt-image-2' }),
    now: () => 1_700_000_000_000,
    random: () => 0.5,
  });
  off = registerCanvasAgentTools(tools);
  board([img('a', 100, 100), img('b', 400, 300), gen('g', 900, {}, ['a'])]);
  model.setSelection(['b']);
});

afterEach(() => off());

const call = async (name: string, args: Record<string, unknown>, snapshot?: unknown) => {
  const out = await runTool(name, args, snapshot ? { snapshot } : {});
  if (!out.ok) throw out.error;
  return out.result as Record<string, unknown>;
};
const manage = (args: Record<string, unknown>, snapshot?: unknown) => call('canvas_manage', args, snapshot);
const at = (id: string) => {
  const n = model.nodes.find((x) => x.id === id)!;
  return [n.x, n.y];
};
/** The label of the newest undo step, read by undoing it. */
const undoLabel = () => {
  model.undoCanvas();
  return toasts.at(-1);
};

describe('canvas_manage', () => {
  it('moves to x 10 by the first target\'s offset and clamps each node to 24', async () => {
    const out = await manage({ action: 'move_nodes', targetIds: ['b', 'a'], x: 10 });
    expect(out).toEqual({ action: 'move_nodes', moved: 2, deltaX: -390, deltaY: 0 });
    expect([at('b'), at('a')]).toEqual([[24, 300], [24, 100]]);
    expect(undoLabel()).toBe('已撤回：Agent 移动节点');
    expect([at('b'), at('a')]).toEqual([[400, 300], [100, 100]]);
  });

  it('moves by deltas, defaulting to 0, and the selection is the target', async () => {
    expect(await manage({ action: 'move_nodes', deltaY: -500 })).toMatchObject({ moved: 1, deltaX: 0, deltaY: -500 });
    expect([at('b'), at('a')]).toEqual([[400, 24], [100, 100]]);
  });

  it('takes the request\'s canvas selection before the current one, keeping existing ids', async () => {
    await manage({ action: 'move_nodes', deltaX: 50 }, { surface: 'canvas', selectedIds: ['a', 'gone'] });
    expect([at('a'), at('b')]).toEqual([[150, 100], [400, 300]]);
    // A mobrel snapshot's selection is not the canvas's.
    await manage({ action: 'move_nodes', deltaX: 50 }, { surface: 'mobrel', selectedIds: ['a'] });
    expect([at('a'), at('b')]).toEqual([[150, 100], [450, 300]]);
  });

  it.each([
    [{ action: 'select_nodes', targetIds: ['a', 'g', 'nope'] }, { action: 'select_nodes', selectedIds: ['a', 'g'] }],
    [{ action: 'clear_selection' }, { action: 'clear_selection' }],
    [{ action: 'delete_nodes', targetIds: ['a'] }, { action: 'delete_nodes', removed: 1 }],
    [{ action: 'clear_canvas' }, { action: 'clear_canvas', removed: 3 }],
    [{ action: 'duplicate_nodes', targetIds: ['a', 'b'] }, { action: 'duplicate_nodes', duplicated: 2 }],
    [{ action: 'resize_node', targetId: 'a', width: 50 }, { action: 'resize_node', targetId: 'a', width: 120, height: 150 }],
    [{ action: 'resize_node', height: 10 }, { action: 'resize_node', targetId: 'b', width: 200, height: 96 }],
    [{ action: 'disconnect_nodes', sourceId: 'a', targetId: 'g' }, { action: 'disconnect_nodes', sourceId: 'a', targetId: 'g' }],
    [{ action: 'focus_node', targetId: 'g' }, { action: 'focus_node', targetId: 'g' }],
    [{ action: 'fit_view' }, { action: 'fit_view', targetIds: ['b'] }],
    [{ action: 'zoom', scale: 9 }, { action: 'zoom', scale: 4 }],
    [{ action: 'zoom', scale: 0.01 }, { action: 'zoom', scale: 0.08 }],
    [{ action: 'update_node', targetIds: ['g'], count: 80 }, { action: 'update_node', updated: 1 }],
    [{ action: 'run_nodes', targetIds: ['g'] }, { action: 'run_nodes', requestedNodeIds: ['g'] }],
  ])('%j', async (args, result) => {
    expect(await manage(args)).toEqual(result);
  });

  it('changes the board as each action says, with the agent\'s undo labels', async () => {
    await manage({ action: 'select_nodes', targetIds: ['a', 'g'] });
    expect(model.selectedIds).toEqual(['a', 'g']);
    await manage({ action: 'clear_selection' });
    expect(model.selectedIds).toEqual([]);
    await manage({ action: 'delete_nodes', targetIds: ['b'] });
    expect(model.nodes.map((n) => n.id)).toEqual(['a', 'g']);
    expect(undoLabel()).toBe('已撤回：Agent 删除节点');
    await manage({ action: 'resize_node', targetId: 'a', width: 500, height: 20 });
    expect(model.nodes.find((n) => n.id === 'a')).toMatchObject({ width: 500, height: 96 });
    expect(undoLabel()).toBe('已撤回：Agent 调整节点大小');
    await manage({ action: 'disconnect_nodes', sourceId: 'a', targetId: 'g' });
    expect(model.nodes.find((n) => n.id === 'g')!.inputs).toEqual([]);
    expect(undoLabel()).toBe('已撤回：Agent 删除连接');
    await manage({ action: 'clear_canvas' });
    expect(model.nodes).toEqual([]);
    expect(undoLabel()).toBe('已撤回：Agent 清空画布');
    expect(model.nodes).toHaveLength(3);
    await manage({ action: 'zoom', scale: 2 });
    expect(runs).toEqual(['zoom:2']);
  });

  it('updates names and generator settings, normalising and clamping them', async () => {
    await manage({ action: 'update_node', targetIds: ['g', 'a'], name: '新名', provider: 'NOT-A-PROVIDER', outputFormat: 'gif', count: 80.4 });
    const g = model.nodes.find((n) => n.id === 'g')!;
    expect(g.item.name).toBe('新名');
    expect(g.ai).toMatchObject({ provider: 'openai-compatible', count: 64 });
    expect(g.ai?.outputFormat).toBeUndefined();
    expect(model.nodes.find((n) => n.id === 'a')!.item.name).toBe('新名');
    expect(model.nodes.find((n) => n.id === 'a')!.ai).toBeUndefined();
    model.setSelection([]);
    await manage({ action: 'update_node', targetId: 'g', outputFormat: 'PNG', count: 0.2 });
    expect(model.nodes.find((n) => n.id === 'g')!.ai).toMatchObject({ outputFormat: 'png', count: 1 });
    expect(undoLabel()).toBe('已撤回：Agent 修改节点参数');
  });

  it('runs each target as what it is', async () => {
    board([
      img('a', 0, 0),
      gen('g', 300),
      { ...gen('w', 900), ai: { type: 'workflow', status: 'idle' } },
      { id: 't', x: 0, y: 600, width: 560, height: 520, item: { id: 'it', type: 'text', content: '需求' }, textMode: 'agent' },
    ]);
    await manage({ action: 'run_nodes', targetIds: ['t', 'w', 'g', 'a'] });
    await vi.waitFor(() => expect(runs).toEqual(['text:t', 'workflow:w', 'ai:g']));
  });

  it('puts mobrel images and videos on the board once, refusing what is none', async () => {
    const out = await manage({ action: 'add_mobrel_items', targetIds: ['lib-new', 'lib-new', 'lib-clip', 'lib-text'] });
    expect(out).toEqual({ action: 'add_mobrel_items', added: 2 });
    const added = model.nodes.filter((n) => ['lib-new', 'lib-clip'].includes(String(n.item.sourceItemId)));
    expect(added.map((n) => n.item.type).sort()).toEqual(['image', 'video']);
    expect(model.selectedIds).toEqual(added.map((n) => n.id));
    await expect(manage({ action: 'add_mobrel_items', targetIds: ['lib-text', 'missing'] })).rejects.toThrow('没有找到可加入画布的Mobrel图片或视频');
    // All of them already there: none added.
    await expect(manage({ action: 'add_mobrel_items', targetIds: ['lib-new'] })).rejects.toThrow('没有找到可加入画布的Mobrel图片或视频');
  });

  it.each([
    [{ action: 'delete_nodes', targetIds: ['gone'] }, '没有找到要删除的画布节点'],
    [{ action: 'duplicate_nodes', targetIds: ['gone'] }, '没有找到要复制的画布节点'],
    [{ action: 'move_nodes', targetIds: ['gone'] }, '没有找到要移动的画布节点'],
    [{ action: 'resize_node', targetId: 'gone', targetIds: ['gone'] }, '没有找到要缩放的节点'],
    [{ action: 'disconnect_nodes', sourceId: 'b', targetId: 'g' }, '没有找到指定连接'],
    [{ action: 'focus_node', targetIds: ['gone'] }, '没有指定要聚焦的节点'],
    [{ action: 'undo' }, '没有可撤回的画布操作'],
    [{ action: 'update_node', targetIds: ['gone'] }, '没有找到要修改的节点'],
    [{ action: 'run_nodes', targetIds: ['gone'] }, '没有找到要运行的节点'],
    [{ action: 'spin_nodes' }, '不支持的画布管理操作：spin_nodes'],
  ])('refuses %j', async (args, text) => {
    const out = await tools.manage(args, { snapshot: { surface: 'canvas', selectedIds: ['gone'] } }).then(
      () => 'no error',
      (e: Error) => e.message,
    );
    expect(out).toBe(text);
  });

  it('undoes the agent\'s last step', async () => {
    await manage({ action: 'duplicate_nodes', targetIds: ['a'] });
    expect(model.nodes).toHaveLength(4);
    expect(await manage({ action: 'undo' })).toEqual({ action: 'undo' });
    expect(model.nodes).toHaveLength(3);
  });
});

describe('the other canvas tools', () => {
  it.each<[string, Record<string, unknown>, string, string]>([
    ['canvas_add_text', { content: '   ' }, '文字内容不能为空', 'invalid_arguments'],
    ['canvas_update_prompt', { nodeId: 'a', prompt: 'x' }, '目标节点不存在', 'not_found'],
    ['canvas_connect_nodes', { sourceId: 'g', targetId: 'a' }, '节点无法连接，请检查输入与目标类型', 'invalid_arguments'],
    ['canvas_manage', { action: 'delete_nodes', targetIds: ['gone'] }, '没有找到要删除的画布节点', 'not_found'],
    ['canvas_run_text_agent', { nodeId: 'a' }, '请先指定或选中一个 Agent 文字节点', 'not_found'],
    ['canvas_apply_workflow', { workflowName: '没有这个' }, '没有找到指定工作流', 'not_found'],
  ])('%s %j fails with %s (%s)', async (name, args, text, kind) => {
    const out = await runTool(name, args);
    expect(out.ok ? null : [out.error.message, errorCode(out.error)]).toEqual([text, kind]);
  });

  it('adds a static text node, selected', async () => {
    const { nodeId } = await call('canvas_add_text', { content: '  说明\n第二行 ' });
    const node = model.nodes.find((n) => n.id === nodeId)!;
    expect(node).toMatchObject({ textMode: 'plain', item: { type: 'text', content: '说明\n第二行', name: '说明' } });
    expect(model.selectedIds).toEqual([nodeId]);
    expect(undoLabel()).toBe('已撤回：Agent 添加文字节点');
    await expect(call('canvas_add_text', { content: '   ' })).rejects.toThrow('文字内容不能为空');
  });

  it('updates the prompt of a generator or a Design Agent node', async () => {
    board([gen('g', 0), { id: 't', x: 0, y: 600, width: 560, height: 520, item: { id: 'it', type: 'text', content: '旧' }, textMode: 'agent' }, img('a', 0, 0)]);
    expect(await call('canvas_update_prompt', { nodeId: 'g', prompt: '一只杯子' })).toEqual({ nodeId: 'g', promptLength: 4, type: 'ai' });
    expect(model.nodes.find((n) => n.id === 'g')).toMatchObject({ item: { content: '一只杯子' }, ai: { prompt: '一只杯子' } });
    expect(await call('canvas_update_prompt', { nodeId: 't', prompt: '新需求' })).toEqual({ nodeId: 't', promptLength: 3, type: 'text' });
    expect(model.nodes.find((n) => n.id === 't')!.item.content).toBe('新需求');
    expect(model.selectedIds).toEqual(['t']);
    await expect(call('canvas_update_prompt', { nodeId: 'a', prompt: 'x' })).rejects.toThrow('目标节点不存在');
    await expect(call('canvas_update_prompt', { nodeId: 'g', prompt: '  ' })).rejects.toThrow('Prompt 不能为空');
  });

  it('connects under the canvas\'s rules', async () => {
    expect(await call('canvas_connect_nodes', { sourceId: 'b', targetId: 'g' })).toEqual({ sourceId: 'b', targetId: 'g' });
    expect(model.nodes.find((n) => n.id === 'g')!.inputs).toEqual(['a', 'b']);
    await expect(call('canvas_connect_nodes', { sourceId: 'g', targetId: 'a' })).rejects.toThrow('节点无法连接，请检查输入与目标类型');
  });

  it('lays out the given nodes or all', async () => {
    expect(await call('canvas_organize', {})).toEqual({ organized: 3 });
  });

  it('creates a preset, then updating it by label carries every generator that uses it', async () => {
    board([gen('g1', 0, { presetId: 'p-hero', presetLabel: 'Hero', status: 'success' }), gen('g2', 700), img('a', 0, 700)]);
    const fresh = await call('canvas_create_preset', { label: '产品白底', prompt: '白底产品图', hint: '电商', count: 3.6, outputFormat: 'webp' });
    expect(fresh).toEqual({ presetId: 'custom-agent-loyw3v28-iiii', label: '产品白底', updated: false, createNode: false, nodeId: undefined });
    expect(stored.at(-1)).toEqual({ id: 'custom-agent-loyw3v28-iiii', label: '产品白底', hint: '电商', prompt: '白底产品图', aspectRatio: '16:9', outputFormat: 'jpg', count: 4 });
    expect(toasts.at(-1)).toBe('已新增节点预设「产品白底」');

    const updated = await call('canvas_create_preset', { label: 'hero', prompt: '新的主图', aspectRatio: '4:3' });
    expect(updated).toMatchObject({ presetId: 'p-hero', label: 'hero', updated: true });
    expect(stored.find((p) => p.id === 'p-hero')).toEqual({ id: 'p-hero', label: 'hero', hint: '主图', prompt: '新的主图', aspectRatio: '4:3', outputFormat: 'png', count: 2 });
    const [g1, g2] = model.nodes;
    expect(g1.item.name).toBe('AI hero');
    expect(g1.ai).toMatchObject({ presetLabel: 'hero', presetPrompt: '新的主图', aspectRatio: '4:3', outputFormat: 'png', count: 2, status: 'idle' });
    expect(g2.ai?.presetLabel).toBeUndefined();
    expect(toasts.at(-1)).toBe('已更新节点预设「hero」');
    await expect(call('canvas_create_preset', { label: '  ', prompt: 'x' })).rejects.toThrow('节点预设需要名称和 Prompt');
  });

  it('creates a preset node fed by the selection, right of its inputs', async () => {
    model.setSelection(['a']);
    const out = await call('canvas_create_preset', { presetId: 'p-hero', label: 'Hero', prompt: '主图 prompt', createNode: true });
    const node = model.nodes.find((n) => n.id === out.nodeId)!;
    expect(node).toMatchObject({ x: 100 + 200 + 72, y: 100, inputs: ['a'], ai: { presetId: 'p-hero' } });
    expect(undoLabel()).toBe('已撤回：Agent 创建节点预设');
  });

  it('creates a generator from its inputs, roles and prompt', async () => {
    const out = await call('canvas_create_generator', {
      mediaType: 'image',
      prompt: '一张产品海报，白色背景，柔和光线\n第二行',
      presetId: 'p-hero',
      inputIds: ['a', 'gone'],
      referenceRoles: [{ nodeId: 'b', role: 'STYLE_REF' }, { nodeId: 'gone', role: 'SUBJECT_REF' }],
      aspectRatio: '1:1',
      autoRun: true,
    });
    const node = model.nodes.find((n) => n.id === out.nodeId)!;
    expect(out).toMatchObject({ mediaType: 'image', inputs: ['a', 'b'], autoRun: true, requiresGlimraConfirmation: false });
    expect(node.inputs).toEqual(['a', 'b']);
    expect(node.item.name).toBe('一张产品海报，白色背景，柔和光线');
    expect(node.ai).toMatchObject({ prompt: '一张产品海报，白色背景，柔和光线\n第二行', presetId: 'p-hero', resolution: '2k', aspectRatio: '2048x2048', referenceRoles: [{ nodeId: 'b', role: 'STYLE_REF' }] });
    expect([node.x, node.y]).toEqual([400 + 200 + 72, 100]);
    expect(model.selectedIds).toEqual([node.id]);
    await vi.waitFor(() => expect(runs).toEqual([`ai:${node.id}`]));
    expect(undoLabel()).toBe('已撤回：Agent 创建生图节点');
  });

  it('feeds a workflow its resolved product image before it runs, or refuses without one', async () => {
    const template = {
      inputs: [{ id: 'product_reference_image', type: 'image', label: '产品图' }],
      steps: [
        { id: 'product_reference_image', type: 'reference_image_bridge' },
        { id: 'hero', type: 'image-generator', requiresReferenceImages: true, inputStepIds: ['product_reference_image'] },
      ],
    };
    board([img('a', 0, 0), { ...gen('w', 600), ai: { type: 'workflow', status: 'idle', workflowTemplate: template } }]);
    const out = await call('canvas_run_workflow', { nodeIds: ['w'] }, { surface: 'canvas', selectedIds: ['a', 'w'] });
    expect(out).toMatchObject({ requestedNodeIds: ['w'], workflowResolvedImageNodeIds: ['a'], workflowAutoConnections: [{ sourceId: 'a', targetId: 'w' }] });
    expect(model.nodes.find((n) => n.id === 'w')!.inputs).toEqual(['a']);
    await vi.waitFor(() => expect(runs).toEqual(['workflow:w']));
    board([{ ...gen('w', 600), ai: { type: 'workflow', status: 'idle', workflowTemplate: template } }]);
    await expect(call('canvas_run_workflow', { nodeIds: ['w'] })).rejects.toThrow(MISSING_PRODUCT_IMAGE);
    expect(runs).toEqual(['workflow:w']);
  });

  it('runs the given or selected workflow nodes', async () => {
    board([{ ...gen('w', 0), ai: { type: 'workflow', status: 'idle' } }]);
    model.setSelection(['w']);
    expect(await call('canvas_run_workflow', {})).toMatchObject({ requestedNodeIds: ['w'] });
    await vi.waitFor(() => expect(runs).toEqual(['workflow:w']));
    model.setSelection([]);
    await expect(call('canvas_run_workflow', { nodeIds: ['gone'] })).rejects.toThrow('没有找到要运行的节点');
  });
});

describe('generators with Glimra retrieval', () => {
  const candidates = [
    { itemId: 'lib-a', state: 'selected' as const, confidence: 0.9, referenceRole: 'SUBJECT_REF', reason: '同款杯型', matchedFeatures: ['杯型', '把手'], hasProfile: false },
    { itemId: 'lib-new', state: 'selected' as const, confidence: 0.8, referenceRole: 'MOOD_REF', reason: '氛围', hasProfile: true },
    { itemId: 'lib-x', state: 'candidate' as const, confidence: 0.4, referenceRole: 'STYLE_REF', reason: '弱' },
  ];
  const withGlimra = (found: typeof candidates, analysed: string[], asked: unknown[]) =>
    new CanvasAgentTools({
      model: () => model,
      openCanvas: async () => undefined,
      runners: () => runners,
      adder: (m) => new LibraryAssetAdder(m, { library: { storageMode: () => 'sqlite', ready: () => true, items: () => LIBRARY, folders: () => [], listAssets: async () => [], countAssets: async () => 0, getAssetById: async () => null }, measure: async () => null }),
      glimra: {
        search: async (query, options) => (asked.push([query, options]), found),
        analyze: async (id) => void analysed.push(id),
      },
      presets: { list: () => stored, store: () => undefined },
    });

  it('uses the selected references on the board, with their roles and the prompt block', async () => {
    const analysed: string[] = [];
    const asked: unknown[] = [];
    const out = await withGlimra(candidates, analysed, asked).createGenerator({ mediaType: 'image', prompt: '一只新杯子', glimraSearch: { query: '杯子', projectBrief: 'b', topK: 20 } });
    expect(asked).toEqual([['杯子', { projectBrief: 'b', topK: 8 }]]);
    expect(analysed).toEqual(['lib-a']);
    const added = model.nodes.find((n) => n.item.sourceItemId === 'lib-new')!;
    expect(out).toMatchObject({ inputs: ['a', added.id], requiresGlimraConfirmation: true, selectedGlimraItemIds: ['lib-a', 'lib-new'] });
    const node = model.nodes.find((n) => n.id === out.nodeId)!;
    expect(node.ai?.referenceRoles).toEqual([{ nodeId: 'a', role: 'SUBJECT_REF' }, { nodeId: added.id, role: 'LAYOUT_REF' }]);
    expect(node.ai?.prompt).toBe(
      ['一只新杯子', '', 'Selected Glimra References:', '1. itemId: lib-a', 'Role: SUBJECT_REF', 'Reason: 同款杯型', 'Matched features: 杯型, 把手', '2. itemId: lib-new', 'Role: MOOD_REF', 'Reason: 氛围', 'Reference Roles:', 'lib-a=SUBJECT_REF, lib-new=MOOD_REF'].join('\n'),
    );
    expect(node.ai?.skillMeta).toMatchObject({ designReferencePlan: { references: [{ itemId: 'lib-a', role: 'SUBJECT_REF', matchedFeatures: ['杯型', '把手'] }, { itemId: 'lib-new', matchedFeatures: [] }] } });
    expect((node.ai?.skillMeta as { glimraCandidates: unknown[] }).glimraCandidates).toHaveLength(3);
  });

  it('creates nothing and asks for confirmation when no candidate was selected', async () => {
    const before = model.nodes.length;
    const out = await withGlimra([candidates[2]], [], []).createGenerator({ mediaType: 'image', prompt: 'x', glimraSearch: { query: '杯子' } });
    expect(out).toEqual({ skipped: true, requiresGlimraConfirmation: true, glimraCandidates: [candidates[2]], selectedGlimraItemIds: [] });
    expect(model.nodes).toHaveLength(before);
  });

  it('takes the planners\' own arguments but no others', async () => {
    const out = await call('canvas_create_generator', { mediaType: 'image', selectedReferenceImageNodeIds: ['b'], inputBindings: { product_reference_image: { nodeIds: ['a'] } } });
    expect(out.inputs).toEqual(['b', 'a']);
    await expect(call('canvas_create_generator', { mediaType: 'image', sneaky: 1 })).rejects.toThrow('unknown field');
  });
});

describe('media tools and text agents', () => {
  const video = (id: string, x: number): CanvasNodeRecord => ({ ...img(id, x, 500), item: { id: `item-${id}`, type: 'video', name: id, path: `/v/${id}.mp4` } });

  it('creates a media tool on the first input that suits it, named as the tool', async () => {
    board([img('a', 100, 100), video('v', 400, ), gen('g', 900)]);
    const out = await call('canvas_create_media_tool', { toolType: 'frame-interpolation', inputIds: ['a', 'v'], autoRun: true });
    const node = model.nodes.find((n) => n.id === out.nodeId)!;
    expect(out).toMatchObject({ toolType: 'frame-interpolation', inputIds: ['v'], autoRun: true });
    expect(node).toMatchObject({ inputs: ['v'], item: { name: '补帧' }, ai: { type: 'frame-interpolation' }, x: 400 + 200 + 72, y: 500 });
    await vi.waitFor(() => expect(runs).toEqual([`media:${node.id}`]));
    expect(undoLabel()).toBe('已撤回：Agent 创建补帧节点');
    model.setSelection(['a']);
    expect(await call('canvas_create_media_tool', { toolType: 'image-enhancement' })).toMatchObject({ inputIds: ['a'] });
  });

  it.each([
    [{ toolType: 'sharpen' }, '请选择补帧、图增强或视增强'],
    [{ toolType: 'video-enhancement', inputIds: ['a'], autoRun: true }, '请先选择视频素材或视频生成结果'],
    [{ toolType: 'image-enhancement', inputIds: ['g'], autoRun: true }, '请先选择图片素材或图片生成结果'],
  ])('refuses %j', (args, text) => {
    model.setSelection([]);
    expect(() => tools.createMediaTool(args)).toThrow(text);
  });

  it('creates a Design Agent text node fed by what it takes, and runs it on request', async () => {
    const out = await call('canvas_create_text_agent', { prompt: '\n分析这款杯子的设计策略，给出三条方向\n第二行', inputIds: ['a', 'b'], designAgentConfig: { agentRole: 'design_strategist' }, autoRun: true });
    const node = model.nodes.find((n) => n.id === out.nodeId)!;
    expect(node).toMatchObject({ textMode: 'agent', width: 560, height: 520, inputs: ['a', 'b'], designAgentConfig: { agentRole: 'design_strategist' }, item: { name: '分析这款杯子的设计策略，给出三条方向' } });
    expect(out).toMatchObject({ inputIds: ['a', 'b'], autoRun: true, outputLength: 0 });
    await vi.waitFor(() => expect(runs).toEqual([`text:${node.id}`]));
    expect(undoLabel()).toBe('已撤回：Agent 创建文字生成节点');
    await expect(call('canvas_create_text_agent', { prompt: '  ' })).rejects.toThrow('文字 Agent 节点需要需求 prompt');
  });

  it('runs the named or the first selected Design Agent node and waits for it', async () => {
    board([img('a', 0, 0), { id: 't', x: 0, y: 600, width: 560, height: 520, item: { id: 'it', type: 'text', content: '需求', remark: '旧' }, textMode: 'agent' }]);
    model.setSelection(['a', 't']);
    expect(await call('canvas_run_text_agent', {})).toEqual({ nodeId: 't', outputLength: 1 });
    expect(runs).toEqual(['text:t']);
    await expect(call('canvas_run_text_agent', { nodeId: 'a' }).then(() => model.setSelection([]))).resolves.toBeUndefined();
    await expect(call('canvas_run_text_agent', { nodeId: 'a' })).rejects.toThrow('请先指定或选中一个 Agent 文字节点');
  });
});

describe('workflows from steps', () => {
  it('cleans and numbers step ids', () => {
    expect(stepIds([{ id: 'a b' }, { id: 'a b' }, {}, { id: '中文' }, { id: 'x'.repeat(40) }, { id: 'ab' }])).toEqual(['ab', 'ab-2', 'step-3', 'step-4', 'x'.repeat(32), 'ab-3']);
  });

  it('adds a final image step fed by the last one when every step is text', () => {
    const nodes = workflowNodesFromSteps([{ id: 's1', type: 'text', prompt: '分析' }, { id: 's2', kind: 'text_agent', label: '策略' }], { provider: 'new-api', model: 'gpt-image-2' });
    expect(nodes.map((n) => [n.id, n.inputs, n.outputType])).toEqual([
      ['s1', [], 'text'],
      ['s2', ['s1'], 'text'],
      ['final-output', ['s2'], 'image'],
    ]);
    expect(nodes[0]).toMatchObject({ x: 0, y: 0, width: 360, height: 170, textMode: 'agent', fixedInput: true, acceptsExternalInputs: true });
    expect(nodes[2]).toMatchObject({ item: { name: '最终输出' }, ai: { type: 'image-generator', presetPrompt: '分析\n\n策略', aspectRatio: '16:9', count: 1 } });
  });

  it('feeds image steps from the earlier steps they name, else the previous one', () => {
    const nodes = workflowNodesFromSteps(
      [{ id: 'brief', type: 'text', prompt: '需求' }, { id: 'hero', prompt: '主图', count: 70, outputFormat: 'PNG', aspectRatio: '1:1' }, { id: 'detail', prompt: '细节', inputStepIds: ['brief', 'detail', 'later'] }, { id: 'later' }],
      { provider: 'new-api', model: 'gpt-image-2' },
    );
    expect(nodes.map((n) => [n.id, n.inputs])).toEqual([['brief', []], ['hero', ['brief']], ['detail', ['brief']], ['later', ['detail']]]);
    expect(nodes[1]).toMatchObject({ x: 420, y: 260, outputType: 'image[]', ai: { count: 64, outputFormat: 'png', aspectRatio: '1:1', presetLabel: '步骤 2', presetPrompt: '主图' } });
  });

  it('puts the workflow on the board and first in the saved list', async () => {
    // Nothing selected: the selection would join the given input (the inputs' own table is in agentWorkflowTools.test).
    model.setSelection([]);
    const out = await call('canvas_create_workflow', { label: '  杯子流程 ', steps: [{ id: 'hero', prompt: '主图' }], inputIds: ['a'] });
    const node = model.nodes.find((n) => n.id === out.nodeId)!;
    expect(out).toMatchObject({ workflowId: 'custom-workflow-loyw3v28-iiii', stepCount: 1, inputs: ['a'], autoRun: false });
    expect(node).toMatchObject({ x: 100 + 200 + 96, y: 100, ai: { type: 'workflow' } });
    expect(readCustomWorkflows()[0]).toMatchObject({ id: 'custom-workflow-loyw3v28-iiii', label: '杯子流程', hint: 'Agent 创建的自动化工作流' });
    expect(model.selectedIds).toEqual([node.id]);
    await expect(call('canvas_create_workflow', {})).rejects.toThrow('创建工作流需要 steps，或先选中要封装的节点');

    const applied = await call('canvas_apply_workflow', { workflowName: '杯子', inputIds: ['b'] }, undefined);
    expect(applied).toMatchObject({ workflowId: 'custom-workflow-loyw3v28-iiii', inputs: ['b'], projectBriefIncluded: false });
    await expect(call('canvas_apply_workflow', { workflowName: '没有这个' })).rejects.toThrow('没有找到指定工作流');
  });
});

describe('workflows from a definition or the selection', () => {
  it('compiles a known template\'s definition with the workflows\' compiler', async () => {
    const definition = compileDraftWorkflow(reviewDraft('做一套工业设计评审图') as never, [], '做一套工业设计评审图', 'workflow_module');
    const out = await tools.createWorkflow({ workflowDefinition: { ...definition, creationMode: 'workflow_module' } as never, inputIds: ['a'] });
    expect(out).toMatchObject({ templateId: 'industrial-design-review', workflowCreationMode: 'workflow_module', autoRun: false });
    expect(out.stepCount).toBeGreaterThan(1);
    expect(readCustomWorkflows()[0].id).toBe(out.workflowId);
    expect(undoLabel()).toBe('已撤回：Agent 创建 workflow');
  });

  it('seals the selected nodes into a module in their place', async () => {
    board([img('a', 100, 100), gen('g', 400, {}, ['a']), gen('h', 1200, {}, ['g'])]);
    const out = await call('canvas_create_workflow', { label: '封装' }, { surface: 'canvas', selectedIds: ['g', 'h'] });
    expect(out).toMatchObject({ sealedSelectedNodes: ['g', 'h'], autoRun: false });
    expect(model.nodes.map((n) => n.id)).toEqual(['a', out.nodeId]);
    expect(model.nodes[1]).toMatchObject({ inputs: ['a'], ai: { type: 'workflow' } });
    model.setSelection([]);
    await expect(call('canvas_create_workflow', { label: 'x' })).rejects.toThrow('创建工作流需要 steps，或先选中要封装的节点');
  });
});

describe('mobrel items onto the board', () => {
  it('adds the new ones, counts those already there, and selects them all', async () => {
    let opened = 0;
    const t = new CanvasAgentTools({ model: () => model, openCanvas: async () => void (opened += 1), adder: (m) => new LibraryAssetAdder(m, { library: { storageMode: () => 'sqlite', ready: () => true, items: () => LIBRARY, folders: () => [], listAssets: async () => [], countAssets: async () => 0, getAssetById: async () => null }, measure: async () => null }) });
    const out = await t.addMobrelItems([LIBRARY[0], LIBRARY[1], LIBRARY[2]]);
    expect([out.added, out.existing, opened]).toEqual([2, 1, 1]);
    expect(out.nodeIds[0]).toBe('a');
    expect(model.nodes.filter((n) => out.nodeIds.includes(n.id)).map((n) => n.item.sourceItemId).sort()).toEqual(['lib-a', 'lib-clip', 'lib-new']);
    expect([...model.selectedIds].sort()).toEqual([...out.nodeIds].sort());
  });
});

describe('opening the canvas', () => {
  it('asks for the board once and waits until it is open and loaded', async () => {
    const closed = new Model({ api: emptyCanvasApi() });
    let asked = 0;
    const open = whenCanvasOpen(closed, () => {
      asked += 1;
      closed.setWorkbenchOpen(true);
    });
    let done = false;
    void open.then(() => (done = true));
    await Promise.resolve();
    expect([asked, done]).toEqual([1, false]);
    await closed.start();
    await open;
    expect(done).toBe(true);
    await whenCanvasOpen(closed, () => (asked += 1));
    expect(asked).toBe(1);
  });
});
