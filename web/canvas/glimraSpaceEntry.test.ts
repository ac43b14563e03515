// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { offeredPresets } from '../generation/promptPresets';
import { CUSTOM_WORKFLOWS_KEY, readCustomWorkflows } from '../generation/workflowLibrary';
import type { LooseInvoker } from '../shared/bridge';

import type { CanvasModel } from './CanvasModel';
import { addGlimraItemToBoard } from './glimraSpaceEntry';
import type { CanvasNodeRecord } from './types';
import type { GlimraSpaceItem } from '../cloud/glimraSpace';

function board(added = 1) {
  const calls: Array<{ nodes: CanvasNodeRecord[]; label?: string }> = [];
  const model = {
    nodes: [],
    host: null,
    activeCanvasId: 'c1',
    addNodes: vi.fn((nodes: CanvasNodeRecord[], options: { label?: string }) => {
      calls.push({ nodes, label: options.label });
      return added;
    }),
  } as unknown as CanvasModel;
  return { model, calls };
}

const item = (kind: string, extra: Partial<GlimraSpaceItem> = {}): GlimraSpaceItem => ({
  id: 'x1', kind, title: '夜景', description: null, authorName: '', createdAt: '', tags: [], previews: [], downloadCount: 0, ...extra,
});
const share = (prompt: unknown) => ({ type: 'quillory-prompt-share', version: 1, title: '夜景', prompt });
const deps = { route: () => ({ provider: 'new-api', model: 'm' }), currentProvider: () => 'new-api' };

describe('a community item put on the board', () => {
  it('a prompt becomes one image-generation node, opening the board first, as one undoable step', async () => {
    const { model, calls } = board();
    const openCanvas = vi.fn();
    expect(await addGlimraItemToBoard(model, item('PROMPT'), share('  霓虹夜景 '), { ...deps, openCanvas })).toBe('已将填写好提示词的生图节点添加到画布');
    expect(openCanvas).toHaveBeenCalledTimes(1);
    expect(calls).toHaveLength(1);
    const [node] = calls[0]!.nodes;
    expect(calls[0]!.label).toBe('添加社区提示词「夜景」');
    expect(node!.item).toMatchObject({ name: 'AI 夜景', content: '霓虹夜景' });
    expect(node!.ai).toMatchObject({ type: 'image-generator', prompt: '霓虹夜景', provider: 'new-api', model: 'm' });
    expect(node!.ai!.presetId).toBeUndefined();
  });

  it.each([
    ['no item id', item('PROMPT', { id: '' }), share('a'), 1, 'Glimra资源信息不完整'],
    ['not a prompt share', item('PROMPT'), { type: 'other', prompt: 'a' }, 1, '提示词资源内容无法识别'],
    ['an empty prompt', item('PROMPT'), share('   '), 1, '提示词资源内容为空'],
    ['nothing added', item('PROMPT'), share('a'), 0, '提示词节点未能添加到画布'],
    ['a package the board cannot read', item('WORKFLOW'), { presets: [] }, 1, '没有识别到可添加的节点预设或工作流'],
    ['a package whose nodes were not added', item('NODE_PRESET'), { type: 'quillory-canvas-templates', version: 1, presets: [{ id: 'p1', label: '产品', prompt: '白底' }], workflows: [] }, 0, '资源已识别，但没有生成可用的画布节点'],
  ])('%s fails with its text', async (_, given, value, added, text) => {
    const { model } = board(added);
    await expect(addGlimraItemToBoard(model, given, value, deps)).rejects.toThrow(text);
  });
});

const imageAi = { type: 'image-generator', presetPrompt: 'p', aspectRatio: '16:9', outputFormat: 'jpg', count: 1 };
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

describe('a shared preset or workflow put on the board', () => {
  beforeEach(() => localStorage.clear());

  it('a node preset joins the presets and makes its image node, as one undoable step', async () => {
    const { model, calls } = board();
    const pkg = { type: 'quillory-canvas-templates', version: 1, exportedAt: '2026-01-01T00:00:00Z', presets: [{ id: 'shared-1', label: '白底产品', prompt: '纯白背景，柔光' }], workflows: [] };
    expect(await addGlimraItemToBoard(model, item('NODE_PRESET', { title: '白底' }), pkg, deps)).toBe('已将「白底」添加到画布');
    expect(calls).toHaveLength(1);
    expect(calls[0]!.label).toBe('添加社区节点预设「白底」');
    expect(calls[0]!.nodes[0]!.ai).toMatchObject({ type: 'image-generator', presetId: 'shared-1' });
    expect(offeredPresets().find((p) => p.id === 'shared-1')?.label).toBe('白底产品');
  });

  it('workflows join the library under community ids and become modules 52 px apart, in one undoable step', async () => {
    const { model, calls } = board(2);
    const saved: string[] = [];
    const invoke = (async (_cmd: string, args?: Record<string, unknown>) => {
      saved.push(String(args?.fileName));
      return `/data/${String(args?.fileName)}`;
    }) as LooseInvoker;
    localStorage.setItem(CUSTOM_WORKFLOWS_KEY, JSON.stringify([{ id: 'own', label: '自己的', nodes: [{ id: 'g', ai: imageAi }] }]));
    const pkg = {
      type: 'quillory-canvas-templates',
      version: 1,
      presets: [],
      workflows: [
        { id: 'theirs', label: '海报流', nodes: [{ id: 's', item: { type: 'image' }, internalSlot: { id: 'hero', label: '主图', defaultValue: { url: PNG, name: 'hero.png' } } }, { id: 'g', ai: imageAi, inputs: ['s'] }] },
        { id: 'second', label: '第二', nodes: [{ id: 'g', ai: imageAi }] },
      ],
    };
    const reply = await addGlimraItemToBoard(model, item('WORKFLOW', { id: 'gx', title: '海报' }), pkg, { ...deps, invoke, displayUrl: (p) => `asset://${p}`, now: () => 1000 });
    expect(reply).toBe('已将「海报」添加到画布');
    const library = readCustomWorkflows();
    expect(library.map((t) => t.label)).toEqual(['海报流', '第二', '自己的']);
    expect(library[0]!.id).toMatch(/^community-workflow-gx-0-[0-9a-z]{4}$/);
    expect(library[1]!.id).toMatch(/^community-workflow-gx-1-[0-9a-z]{4}$/);
    expect(library.slice(0, 2).map((t) => [t.builtin, t.createdAt])).toEqual([[false, 1000], [false, 1001]]);
    expect(saved).toHaveLength(1);
    expect(calls).toHaveLength(1);
    expect(calls[0]!.label).toBe('添加社区工作流「海报」');
    const [a, b] = calls[0]!.nodes;
    expect([b!.x - a!.x, b!.y - a!.y]).toEqual([52, 52]);
    expect(a!.ai).toMatchObject({ type: 'workflow' });
  });

  it('a workflow instance is placed with its runtime', async () => {
    const { model, calls } = board();
    const instance = { type: 'quillory-workflow-instance', version: 1, workflow: { id: 'w2', label: '实例流', nodes: [{ id: 'g', ai: imageAi }] }, runtime: { nodeSnapshots: {}, internalSlotBindings: {} } };
    await addGlimraItemToBoard(model, item('WORKFLOW', { id: 'gy', title: '实例' }), instance, deps);
    expect(readCustomWorkflows()[0]!.id).toMatch(/^community-workflow-gy-0-/);
    expect(calls[0]!.nodes[0]!.ai).toMatchObject({ type: 'workflow', workflowRuntime: { internalSlotBindings: {} } });
  });
});
