import { describe, expect, it } from 'vitest';

import { BUILTIN_WORKFLOWS, WORKFLOW_QUALITY_BLOCK } from './workflowBuiltins';
import { readWorkflowTemplate, validateWorkflow, validationTexts as v } from './workflowRecords';

const imageAi = (extra: Record<string, unknown> = {}) => ({ type: 'image-generator', presetPrompt: '画一张图', aspectRatio: '16:9', outputFormat: 'jpg', count: 1, ...extra });
const tpl = (nodes: unknown[], extra: Record<string, unknown> = {}) => ({ id: 't', label: '测试', nodes, ...extra });

describe('readWorkflowTemplate', () => {
  it.each([
    ['no label', { nodes: [{ id: 'a', ai: imageAi() }] }],
    ['no nodes', { label: 'x', nodes: [] }],
    ['no image node', { label: 'x', nodes: [{ id: 'a', item: { type: 'text' } }] }],
    ['only a video node', { label: 'x', nodes: [{ id: 'a', ai: { type: 'video-generator' } }] }],
    ['two slots with one id', tpl([{ id: 'a', ai: imageAi() }, { id: 's1', internalSlot: { id: 'slot' } }, { id: 's2', internalSlot: { id: 'slot' } }])],
    ['not an object', 'text'],
  ])('gives nothing for %s', (_name, value) => {
    expect(readWorkflowTemplate(value)).toBeNull();
  });

  it('fills defaults, clamps sizes and cuts texts', () => {
    const t = readWorkflowTemplate({ label: 'L'.repeat(40), hint: '', nodes: [{ ai: { ...imageAi(), prompt: 'typed', presetPrompt: '', outputs: [{ id: 'o' }], status: 'success' }, width: 5000, height: 10, item: { type: 'audio', name: 'n'.repeat(90) } }] }, 1_000)!;
    expect(t.label).toHaveLength(32);
    expect(t.hint).toBe('自定义工作流');
    expect(t.id).toMatch(/^workflow-rs-[0-9a-z]{4}$/);
    expect(t.userInput).toEqual({ enabled: true, type: 'text', label: '用户需求', placeholder: '描述你希望这个工作流完成的任务…', required: false, acceptImages: true, acceptFiles: false });
    const [n] = t.nodes;
    expect(n).toMatchObject({ id: 'node-0', x: 0, y: 0, width: 1200, height: 120 });
    expect(n.item.type).toBe('text');
    expect(n.item.name).toHaveLength(80);
    expect(n.ai).toMatchObject({ outputs: [], status: 'idle', presetPrompt: 'typed', prompt: '' });
  });

  it('turns a slot node into a fixed image node without outside inputs', () => {
    const t = readWorkflowTemplate(tpl([{ id: 'a', ai: imageAi(), inputs: ['s'] }, { id: 's', acceptsExternalInputs: true, internalSlot: { id: 'hero', multiple: true, minItems: 2 } }]))!;
    const s = t.nodes[1];
    expect(s).toMatchObject({ fixedInput: true, acceptsExternalInputs: false, outputType: 'image[]' });
    expect(s.item.type).toBe('image');
    expect(s.internalSlot).toMatchObject({ id: 'hero', label: 'hero', maxItems: 12, minItems: 2, clearable: true });
  });

  it('infers reference routing when the wording asks for product pictures', () => {
    const t = readWorkflowTemplate(tpl([
      { id: 'brief', item: { type: 'text', content: '说明' } },
      { id: 'gen', ai: imageAi({ presetPrompt: '保持产品一致性，参考图为准' }), inputs: ['brief'] },
      { id: 'fixed', item: { type: 'image', url: 'file:///a.png' } },
    ]))!;
    const [brief, gen, fixed] = t.nodes;
    expect(brief).toMatchObject({ acceptsExternalInputs: true, externalInputTypes: ['image', 'text'], textMode: 'agent' });
    expect(gen.acceptsExternalInputs).toBeUndefined();
    expect(fixed).toMatchObject({ fixedInput: true, acceptsExternalInputs: false });
  });

  it('infers nothing when a node already takes outside inputs or nothing is mentioned', () => {
    const says = readWorkflowTemplate(tpl([{ id: 'b', item: { type: 'text' } }, { id: 'g', ai: imageAi({ presetPrompt: 'product reference' }), acceptsExternalInputs: true }]))!;
    expect(says.nodes[0].acceptsExternalInputs).toBeUndefined();
    const silent = readWorkflowTemplate(tpl([{ id: 'b', item: { type: 'text' } }, { id: 'g', ai: imageAi() }]))!;
    expect(silent.nodes.some((n) => n.acceptsExternalInputs)).toBe(false);
  });

  it('makes the reserved bridge a file node', () => {
    const t = readWorkflowTemplate(tpl([{ id: 'product_reference_image', item: { type: 'image' }, acceptsExternalInputs: true, externalInputTypes: ['image'] }, { id: 'g', ai: imageAi(), inputs: ['product_reference_image'] }]))!;
    expect(t.nodes[0]).toMatchObject({ bridgeType: 'reference_image', item: { type: 'file', content: '参考产品图桥接', name: '参考产品图' } });
  });

  it('clears visible content equal to a long preset prompt', () => {
    const long = '长'.repeat(121);
    const t = readWorkflowTemplate(tpl([{ id: 'g', item: { type: 'text', content: long }, ai: imageAi({ presetPrompt: long }) }]))!;
    expect(t.nodes[0].item.content).toBe('');
  });

  it('is memoised per object', () => {
    const value = tpl([{ id: 'g', ai: imageAi() }]);
    expect(readWorkflowTemplate(value)).toBe(readWorkflowTemplate(value));
  });
});

describe('validateWorkflow', () => {
  it.each<[string, unknown[], string[]]>([
    ['a node without id', [{ ai: imageAi() }], [v.missingId]],
    ['an unknown item type', [{ id: 'a', item: { type: 'audio' }, ai: imageAi() }], [v.unknownItemType('a', 'audio')]],
    ['an unknown ai type', [{ id: 'a', ai: { type: 'painter' } }, { id: 'b', ai: imageAi() }], [v.unknownAiType('a', 'painter')]],
    ['a duplicate slot', [{ id: 'g', ai: imageAi() }, { id: 's', fixedInput: true, internalSlot: { id: 'x' } }, { id: 't', fixedInput: true, internalSlot: { id: 'x' } }], [v.duplicateSlot('x')]],
    ['an invalid slot', [{ id: 'g', ai: imageAi() }, { id: 's', internalSlot: { label: 'no id' } }], [v.invalidSlot('s')]],
    ['a slot taking outside inputs', [{ id: 'g', ai: imageAi() }, { id: 's', fixedInput: true, acceptsExternalInputs: true, internalSlot: { id: 'x' } }], [v.slotExternal('s')]],
    ['a duplicate node', [{ id: 'g', ai: imageAi() }, { id: 'g', ai: imageAi() }], [v.duplicateNode('g')]],
    ['a missing input', [{ id: 'g', ai: imageAi(), inputs: ['nope'] }], [v.missingInput('g', 'nope')]],
    ['a cycle', [{ id: 'a', ai: imageAi(), inputs: ['b'] }, { id: 'b', ai: imageAi(), inputs: ['a'], x: 900 }], [v.cycle(['a', 'b', 'a'])]],
    ['a missing prompt', [{ id: 'g', ai: imageAi({ presetPrompt: '' }) }], [v.missingPrompt('g')]],
    ['a missing ratio', [{ id: 'g', ai: imageAi({ aspectRatio: '' }) }], [v.missingRatio('g')]],
    ['a missing format', [{ id: 'g', ai: imageAi({ outputFormat: undefined }) }], [v.missingFormat('g')]],
    ['a bad count', [{ id: 'g', ai: imageAi({ count: 0 }) }], [v.missingCount('g')]],
    ['reference words without an outside image input', [{ id: 'g', ai: imageAi({ presetPrompt: '以参考图为准' }), inputs: ['t'] }, { id: 't', x: 900, item: { type: 'text' }, textMode: 'plain', acceptsExternalInputs: true, externalInputTypes: ['text'] }], [v.noExternalInput, v.noImageInput('g')]],
  ])('reports %s', (_name, nodes, errors) => {
    expect(validateWorkflow(tpl(nodes)).errors).toEqual(errors);
  });

  it('accepts a fixed reference picture instead of an outside input', () => {
    const r = validateWorkflow(tpl([{ id: 'g', ai: imageAi({ presetPrompt: '以参考图为准' }), inputs: ['f'] }, { id: 'f', x: 900, item: { type: 'image', path: '/p.png' } }]));
    expect(r.errors).toEqual([]);
  });

  it('warns of overlaps, a loose slot and a static strategy, each once', () => {
    const r = validateWorkflow(tpl([
      { id: 'g', ai: imageAi(), inputs: ['product_strategy'] },
      { id: 'product_strategy', item: { type: 'text' }, textMode: 'plain', x: 100 },
      { id: 's', internalSlot: { id: 'x' }, x: 2000 },
    ]));
    expect(r.warnings).toEqual([v.slotNotFixed('s'), v.staticStrategy, v.overlap('g', 'product_strategy')]);
  });

  it('passes every built-in template', () => {
    for (const t of BUILTIN_WORKFLOWS) {
      const read = readWorkflowTemplate(JSON.parse(JSON.stringify(t)));
      expect(read, t.id).not.toBeNull();
      expect(validateWorkflow(t).errors, t.id).toEqual([]);
    }
  });
});

describe('built-in templates', () => {
  it('have the fixed ids and the five-image wiring', () => {
    expect(BUILTIN_WORKFLOWS.map((t) => t.id)).toEqual(['product-details-five-images', 'imported-workflow-mqxvzmig-0-epcv', 'imported-workflow-mqxu783h-0-kjaz', 'cmf-review', 'ecommerce-showcase']);
    const five = BUILTIN_WORKFLOWS[0];
    expect(five.nodes.map((n) => n.id)).toEqual(['product_refs', 'product_strategy', 'hero_main', 'lifestyle_scene', 'detail_macro', 'exploded_view', 'usage_instruction']);
    expect(WORKFLOW_QUALITY_BLOCK.startsWith('通用工作流质量约束：')).toBe(true);
    for (const t of BUILTIN_WORKFLOWS) {
      for (const n of t.nodes.filter((x) => x.ai?.type === 'image-generator')) {
        expect(n.ai!.presetPrompt!.endsWith(WORKFLOW_QUALITY_BLOCK)).toBe(true);
        expect(n.item.name).toBe(`AI ${n.ai!.presetLabel}`);
        expect(n.ai!.presetPrompt!.length - WORKFLOW_QUALITY_BLOCK.length, n.id).toBeGreaterThanOrEqual(260);
        // The step's own prompt: what stands before the template's closing line and the quality block.
        const own = n.ai!.presetPrompt!.slice(0, -WORKFLOW_QUALITY_BLOCK.length).trimEnd().split('\n').slice(0, -1).join('\n');
        expect(own.length, n.id).toBeGreaterThanOrEqual(300);
        expect(own.length, n.id).toBeLessThanOrEqual(1500);
      }
    }
  });
});
