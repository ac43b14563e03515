import { describe, expect, it } from 'vitest';

import type { ActionCall } from './actionChecks';
import { referencePlanOf, repairToolCall } from './toolRepair';

const call = (tool: string, args: Record<string, unknown>): ActionCall => ({ tool, arguments: args });
const refs = [
  { itemId: 'i1', role: 'FORM_REF', reason: '造型接近', state: 'selected', confidence: 0.95 },
  { itemId: 'i2', role: 'CMF_REF', reason: '配色', state: 'rejected' },
  { itemId: 'i3', recommendedRole: 'MOOD_REF', reason: '氛围' },
  { itemId: '', role: 'MOOD_REF', reason: 'no item' },
];

describe('repairing generator calls', () => {
  it('adds the request line, the reference block, the sizes and the skill record', () => {
    const text = '生成一张 "保温杯" 海报\\ 16:9 4K';
    const out = repairToolCall(call('canvas_create_generator', { mediaType: 'image', prompt: 'a tumbler', glimraReferences: refs, aspectRatio: '' }), text).arguments;
    const prompt = out.prompt as string;
    expect(prompt.split('\n').slice(0, 2)).toEqual(['a tumbler', 'Original request: "生成一张 \\"保温杯\\" 海报\\\\ 16:9 4K"']);
    expect(prompt).toContain(['Selected Glimra References:', '1. itemId: i1', 'Role: FORM_REF', 'Reason: 造型接近', '2. itemId: i3', 'Role: MOOD_REF', 'Reason: 氛围', '', 'Reference Roles:', 'i1=FORM_REF, i3=MOOD_REF'].join('\n'));
    expect(prompt.indexOf('Original Request:\n' + text)).toBeGreaterThan(0);
    expect(out).toMatchObject({ aspectRatio: '16:9', resolution: '4K', toolHint: 'image-generate' });
    expect(out.skillMeta).toMatchObject({ skillId: 'creative-product-design-skill', originalRequest: text, productCategory: 'drinkware', designReferencePlan: { references: [{ itemId: 'i1' }, { itemId: 'i3' }] } });
  });

  it('keeps what the call already says and does not repeat itself', () => {
    const text = '生成海报 1:1';
    const once = repairToolCall(call('canvas_create_generator', { mediaType: 'image', prompt: 'p', aspectRatio: '4:3', glimraReferences: refs }), text);
    const twice = repairToolCall(once, text);
    expect(twice.arguments.prompt).toBe(once.arguments.prompt);
    expect(twice.arguments.aspectRatio).toBe('4:3');
    expect((once.arguments.prompt as string).match(/Original request:/g)).toHaveLength(1);
  });

  it.each<[string, string, Record<string, unknown>]>([
    ['no creative wording', '你好', { tool: 'canvas_create_generator' }],
    ['another tool', '生成海报', { tool: 'canvas_manage' }],
  ])('passes %s unchanged', (_, text, { tool }) => {
    const c = call(tool as string, { prompt: 'p' });
    expect(repairToolCall(c, text)).toBe(c);
  });

  it('starts from the brief when the model gave no prompt', () => {
    const out = repairToolCall(call('canvas_create_generator', { mediaType: 'image' }), '渲染一把椅子 1920x1080');
    expect(out.arguments.prompt).toBe('渲染一把椅子 1920x1080\nConstraint: size 1920x1080.\nHigh quality, clean composition, accurate materials and lighting.\nOriginal request: "渲染一把椅子 1920x1080"');
    expect(out.arguments.targetSize).toBe('1920x1080');
  });
});

describe('repairing workflow calls', () => {
  it('adds the reference block to generative steps only, in steps and in the definition', () => {
    const steps = [{ id: 'a', type: 'text', prompt: 't' }, { id: 'b', kind: 'image-generator', prompt: 'render' }, { id: 'c', type: 'video', prompt: 'Selected Glimra References: done' }];
    const out = repairToolCall(call('canvas_create_workflow', { steps, workflowDefinition: { steps, metadata: { x: 1 } }, glimraReferences: refs }), '做一套设计').arguments;
    for (const list of [out.steps, (out.workflowDefinition as { steps: unknown }).steps] as Array<Array<{ prompt: string }>>) {
      expect(list[0].prompt).toBe('t');
      expect(list[1].prompt.startsWith('render\n\nOriginal Request:\n做一套设计\n\nDesign Brief:\n')).toBe(true);
      expect(list[2].prompt).toBe('Selected Glimra References: done');
    }
    expect((out.workflowDefinition as { metadata: Record<string, unknown> }).metadata).toMatchObject({ x: 1, designReferencePlan: { references: [{ itemId: 'i1' }, { itemId: 'i3' }] } });
    expect(out.metadata).toHaveProperty('projectBrief');
  });

  it('leaves a workflow without a reference plan alone', () => {
    const c = call('canvas_create_workflow', { steps: [{ id: 'b', type: 'image-generator', prompt: 'p' }], glimraReferences: [refs[1]] });
    expect(repairToolCall(c, '生成')).toBe(c);
  });

  it('keeps at most eight references', () => {
    const many = Array.from({ length: 12 }, (_, i) => ({ itemId: `i${i}`, role: 'FORM_REF', reason: 'r' }));
    expect(referencePlanOf(many)?.references).toHaveLength(8);
    expect(referencePlanOf([])).toBeNull();
  });
});
