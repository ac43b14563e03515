// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';

import { readWorkflowTemplate } from '../../generation/workflowRecords';
import { openTestBoard } from '../testing/testBoard';
import type { CanvasNodeRecord } from '../types';
import { collapseModule, expandModule, expansionOf, modifyModuleWorkflow } from './moduleEditing';
import { WorkflowTools } from './workflowTools';

const imageAi = { type: 'image-generator', presetPrompt: 'draw the lamp', aspectRatio: '16:9', outputFormat: 'jpg', count: 1 };
const node = (id: string, x: number, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord =>
  ({ id, x, y: 100, width: 300, height: 300, item: { id: `${id}-item`, type: 'text', name: id, content: '' }, ...extra }) as CanvasNodeRecord;

async function setup() {
  const { model, toasts } = await openTestBoard();
  const tools = new WorkflowTools(model, { invoke: async <T,>() => null as T });
  return { model, toasts, tools };
}

const modules = (nodes: readonly CanvasNodeRecord[]) => nodes.filter((n) => n.ai?.type === 'workflow');

beforeEach(() => localStorage.clear());

describe('saving a selection as a workflow', () => {
  it('is one undo step: one undo gives the board back as it was', async () => {
    const { model, tools, toasts } = await setup();
    model.addNodes([node('src', 0), node('gen', 400, { inputs: ['src', 'outside'], ai: imageAi as CanvasNodeRecord['ai'] }), node('outside', 900), node('after', 1300, { inputs: ['gen'] })], { label: '添加' });
    const before = model.nodes.map((n) => ({ ...n }));
    model.setSelection(['src', 'gen']);
    const template = tools.saveSelection('台灯')!;
    expect(template.nodes.map((n) => n.id)).toEqual(['src', 'gen']);
    expect(modules(model.nodes)).toHaveLength(1);
    expect(modules(model.nodes)[0].inputs).toEqual(['outside']);
    expect(model.nodes.find((n) => n.id === 'after')!.inputs).toEqual([]);
    expect(model.selectedIds).toEqual([modules(model.nodes)[0].id]);
    expect(toasts.at(-1)).toBe('已保存并封装工作流「台灯」');
    expect(model.undoCanvas()).toBe(true);
    expect(model.nodes).toEqual(before);
  });

  it('updates a template from the selection and resets the modules that use it', async () => {
    const { model, tools, toasts } = await setup();
    const inserted = tools.insert('cmf-review', { x: 0, y: 0 })!;
    model.editNodes([inserted.id], (n) => ({ ...n, ai: { ...n.ai, status: 'success', outputs: [{ id: 'o', status: 'success' }] } }));
    expect(tools.updateFromSelection('cmf-review')).toBeNull();
    expect(toasts.at(-1)).toBe('工作流结构更新失败');
    model.addNodes([node('g1', 2000, { ai: imageAi as CanvasNodeRecord['ai'] }), node('g2', 2400, { inputs: ['g1'], ai: imageAi as CanvasNodeRecord['ai'] })]);
    model.setSelection(['g1', 'g2']);
    const next = tools.updateFromSelection('cmf-review')!;
    expect(next.nodes.map((n) => [n.id, n.inputs])).toEqual([['g1', []], ['g2', ['g1']]]);
    expect(next.hint).toBe('2 个节点，2 个生图节点，固定 0 图/0 文');
    expect(toasts.at(-1)).toBe('已用选中节点更新「CMF 评审」');
    expect(tools.templates().find((t) => t.id === 'cmf-review')!.nodes).toHaveLength(2);
    const mod = model.nodes.find((n) => n.id === inserted.id)!;
    expect(mod.ai).toMatchObject({ status: 'idle', outputs: [] });
    expect(readWorkflowTemplate(mod.ai?.workflowTemplate)!.nodes.map((n) => n.id)).toEqual(['g1', 'g2']);
    expect(tools.updateFromSelection(null)).toBeNull();
    expect(toasts.at(-1)).toBe('请选择要修改的工作流');
  });
});

describe('expanding and folding a module', () => {
  it('expands into wired nodes below the module, folds back with an edit kept, each in one undo step', async () => {
    const { model, tools } = await setup();
    model.addNodes([node('photo', 0, { item: { id: 'p', type: 'image', name: 'photo.png', path: '/p.png' } as CanvasNodeRecord['item'] })]);
    const mod = tools.insert('cmf-review', { x: 400, y: 100 })!;
    model.editNodes([mod.id], (n) => ({ ...n, inputs: ['photo'] }));
    const template = readWorkflowTemplate(mod.ai?.workflowTemplate)!;
    const ids = expandModule(model, mod.id);
    expect(ids).toHaveLength(template.nodes.length);
    const placed = ids.map((id) => model.nodes.find((n) => n.id === id)!);
    const byTemplate = new Map(placed.map((n) => [(n.workflowGroup as { templateNodeId: string }).templateNodeId, n]));
    for (const t of template.nodes) {
      const n = byTemplate.get(t.id)!;
      expect([n.x, n.y]).toEqual([mod.x + t.x, mod.y + mod.height + 60 + t.y]);
      const wired = n.inputs ?? [];
      expect(wired.filter((i) => i !== 'photo')).toEqual(t.inputs.map((i) => byTemplate.get(i)!.id));
      expect(wired.includes('photo')).toBe(t.acceptsExternalInputs === true);
    }
    expect(expandModule(model, mod.id)).toEqual([]);
    expect(model.undoCanvas()).toBe(true);
    expect(model.nodes.map((n) => n.id)).toEqual(['photo', mod.id]);
    expect(expansionOf(model.nodes[1])).toBeNull();

    const again = expandModule(model, mod.id);
    const image = model.nodes.find((n) => again.includes(n.id) && n.ai?.type === 'image-generator')!;
    model.editNodes([image.id], (n) => ({ ...n, ai: { ...n.ai, presetPrompt: 'a new prompt' } }));
    expect(collapseModule(model, image.id)).toBe(true);
    expect(model.nodes.map((n) => n.id)).toEqual(['photo', mod.id]);
    const folded = model.nodes[1];
    expect(expansionOf(folded)).toBeNull();
    const kept = readWorkflowTemplate(folded.ai?.workflowTemplate)!;
    expect(kept.nodes.map((n) => n.id)).toEqual(template.nodes.map((n) => n.id));
    expect(kept.nodes.find((n) => n.id === (image.workflowGroup as { templateNodeId: string }).templateNodeId)!.ai!.presetPrompt).toBe('a new prompt');
    expect(model.undoCanvas()).toBe(true);
    expect(model.nodes).toHaveLength(2 + template.nodes.length);
  });

  it('"修改工作流" saves the expanded nodes as the template and keeps the module expanded', async () => {
    const { model, tools, toasts } = await setup();
    const mod = tools.insert('ecommerce-showcase', { x: 0, y: 0 })!;
    const ids = expandModule(model, mod.id);
    const image = model.nodes.find((n) => ids.includes(n.id) && n.ai?.type === 'image-generator')!;
    model.removeNodes([image.id]);
    const saved = modifyModuleWorkflow(model, mod.id)!;
    expect(saved.nodes).toHaveLength(ids.length - 1);
    expect(toasts.at(-1)).toBe('已用选中节点更新「电商展示」');
    expect(tools.templates().find((t) => t.id === 'ecommerce-showcase')!.nodes).toHaveLength(ids.length - 1);
    expect(expansionOf(model.nodes.find((n) => n.id === mod.id))).not.toBeNull();
  });
});
