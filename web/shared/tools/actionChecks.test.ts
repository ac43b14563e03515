import { describe, expect, it } from 'vitest';

import { createStepBindings, isStepRef, recordStepResult, resolveStepRefs, STORYBOARD_FALLBACK_REASON, validateToolCall, type ActionCall } from './actionChecks';
import { repairToolCall } from './toolRepair';

const call = (tool: string, args: Record<string, unknown>, extra: Partial<ActionCall> = {}): ActionCall => ({ tool, arguments: args, ...extra });

describe('step references', () => {
  it.each<[unknown, boolean]>([
    ['$step_1.nodeId', true],
    ['  $a-b.nodeId ', true],
    ['$a.b.nodeId', false],
    ['$.nodeId', false],
    ['step.nodeId', false],
    [5, false],
  ])('%j is a step reference: %s', (value, is) => {
    expect(isStepRef(value)).toBe(is);
  });

  it('binds a created node and resolves later references to it, distinct', () => {
    const first = call('canvas_create_text_agent', { prompt: 'p' }, { createsNode: true, outputRef: '$s1.nodeId' });
    const b = createStepBindings([first, first]);
    expect(b.plannedStepRefs).toEqual(['$s1.nodeId']);
    recordStepResult(b, first, { createdNodeId: 'node-9' });
    const out = resolveStepRefs(call('canvas_create_generator', { mediaType: 'image', inputIds: ['$s1.nodeId', 'node-9', 'x'], sourceImageNodeId: '$s1.nodeId', referenceRoles: [{ nodeId: '$s1.nodeId', role: 'BASE' }, { nodeId: '$gone.nodeId', role: 'STYLE_REF' }] }), b);
    expect(out.action.arguments).toMatchObject({ inputIds: ['node-9', 'x'], sourceImageNodeId: 'node-9', referenceRoles: [{ nodeId: 'node-9', role: 'BASE' }] });
    expect(out.unresolvedInputIds).toEqual(['$gone.nodeId']);
    expect([b.resolvedStepRefs, b.createdNodeIds]).toEqual([['$s1.nodeId'], ['node-9']]);
  });

  it('leaves unresolved single fields empty, or null for the source image', () => {
    const b = createStepBindings();
    const out = resolveStepRefs(call('canvas_connect_nodes', { sourceId: '$a.nodeId', targetId: 't', sourceImageNodeId: '$a.nodeId' }), b);
    expect(out.action.arguments).toEqual({ sourceId: '', targetId: 't', sourceImageNodeId: null });
    expect(b.unresolvedInputIds).toEqual(['$a.nodeId']);
    expect(out.fallbackUsed).toBe(false);
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ['a storyboard prompt', { mediaType: 'image', prompt: '画一组分镜', inputIds: ['$a.nodeId'] }, true],
    ['a storyboard task', { mediaType: 'image', skillMeta: { taskKind: 'storyboard' }, inputIds: ['$a.nodeId'] }, true],
    ['a video storyboard', { mediaType: 'video', prompt: 'storyboard', inputIds: ['$a.nodeId'] }, false],
    ['a plain image', { mediaType: 'image', prompt: '海报', inputIds: ['$a.nodeId'] }, false],
  ])('falls back to the request’s images for %s: %s', (_, args, used) => {
    const b = createStepBindings();
    const out = resolveStepRefs(call('canvas_create_generator', args), b, { selectedNodes: [{ id: 'img', type: 'image' }, { id: 'txt', type: 'text' }], imageReferenceNodeIds: ['ref'] });
    expect(out.fallbackUsed).toBe(used);
    if (used) {
      expect(out.action.arguments).toMatchObject({ inputIds: ['img', 'ref'], referenceImageNodeIds: ['img', 'ref'] });
      expect(b.fallbackReason).toBe(STORYBOARD_FALLBACK_REASON);
    }
  });
});

describe('validating calls', () => {
  const context = { nodeIds: ['n1', 'n2'], mobrelItemIds: ['i1'], folderIds: ['f1'], calendarIds: ['s1', 'note_1'] };
  it.each<[string, Record<string, unknown>, string[], string[]]>([
    ['app_get_context', { scopes: ['canvas', 'world'] }, ['invalid context scope: world'], []],
    ['app_ui_interact', { action: 'click', elementId: 'e' }, [], ['app_ui_interact always requires confirmation.']],
    ['mobrel_manage', { action: 'move_items', targetIds: ['i1', 'i9'], folderId: 'f9' }, ['mobrel itemId does not exist: i9', 'folderId does not exist: f9'], []],
    ['mobrel_search_glimras', { query: ' ', projectBrief: [], folderIds: ['f2'] }, ['mobrel glimra query is required.', 'mobrel glimra projectBrief is required.', 'folderId does not exist: f2'], []],
    ['mobrel_search_glimras', { query: 'q', projectBrief: { goal: 'x' } }, [], []],
    ['analyze_glimra', {}, ['glimra itemId is required.'], []],
    ['analyze_glimras_batch', { itemIds: [] }, ['glimra batch itemIds are required.'], []],
    ['get_glimra_analysis_job', { jobId: '' }, ['glimra analysis jobId is required.'], []],
    ['calendar_manage', { action: 'delete_schedule', scheduleId: 's9', noteLabel: 'note_1' }, ['scheduleId/noteLabel does not exist: s9'], []],
    ['calendar_manage', { action: 'delete_schedule', noteLabel: 'note_1' }, [], []],
    ['canvas_manage', { action: 'move_nodes', targetIds: ['n1', 'n3'], sourceId: 'n4' }, ['nodeId does not exist: n3', 'sourceId does not exist: n4'], []],
    ['canvas_connect_nodes', { sourceId: 'n1', targetId: 'x' }, ['targetId does not exist: x'], []],
    ['canvas_create_design_pipeline', { request: '', inputIds: ['z'] }, ['product design pipeline request is required.', 'input nodeId does not exist: z'], []],
    ['canvas_run_text_agent', { nodeId: 'q' }, ['nodeId does not exist: q'], []],
    ['canvas_create_workflow', {}, ['workflow steps cannot be empty.'], []],
    ['canvas_create_generator', { mediaType: 'image', inputIds: ['a'], referenceImageNodeIds: ['b'], referenceRoles: [{ nodeId: 'c', role: 'BASE' }], sourceImageNodeId: 'd' }, ['input nodeId does not exist: a', 'referenceImageNodeId does not exist: b', 'referenceRoles nodeId does not exist: c', 'sourceImageNodeId does not exist: d'], []],
  ])('%s %j', (tool, args, errors, warnings) => {
    expect(validateToolCall(call(tool, args), context)).toEqual({ valid: errors.length === 0, errors, warnings });
  });

  it('checks no existence against an empty set', () => {
    expect(validateToolCall(call('canvas_manage', { action: 'x', targetIds: ['anything'] }), {}).valid).toBe(true);
  });
});

describe('generator checks from the user’s words', () => {
  const nodes = [
    { id: 'img1', type: 'image', path: '/a.png' },
    { id: 'img2', type: 'image', path: '/b.png' },
  ];
  const gen = (args: Record<string, unknown>) => call('canvas_create_generator', { mediaType: 'image', ...args });

  it('passes a creative call once repaired, though its prompt lacked the request line', () => {
    const text = '生成一张猫的海报 16:9';
    const original = gen({ prompt: 'a cat poster' });
    const repaired = repairToolCall(original, text);
    expect(validateToolCall(repaired, { canvasNodes: nodes }, text)).toEqual({ valid: true, errors: [], warnings: [] });
    expect(validateToolCall(original, { canvasNodes: nodes }, text).warnings).toEqual(['generator aspectRatio was repaired from user request.']);
  });

  it.each<[string, string, Record<string, unknown>, Partial<Parameters<typeof validateToolCall>[1]>, string[]]>([
    ['an edit without a base', '帮我修改这张图的背景', { prompt: 'x', inputIds: ['img1', 'img2'] }, {}, ['image edit task requires a BASE image via sourceImageNodeId, referenceRoles, or one connected inputId.']],
    ['an edit with one input', '帮我修改这张图的背景', { prompt: 'x', inputIds: ['img1'] }, {}, []],
    ['an edit with a BASE role', 'edit the sky', { prompt: 'x', inputIds: ['img1', 'img2'], referenceRoles: [{ nodeId: 'img2', role: 'BASE' }] }, {}, []],
    ['references left unconnected', '生成一张海报', { prompt: 'x' }, { references: [{ nodeId: 'img1' }] }, ['reference images exist but no inputIds or referenceImageNodeIds are connected.']],
    ['a conflicting ratio', '生成 9:16 的海报 4K', { prompt: 'x', aspectRatio: '1:1', resolution: '2K' }, {}, ['requested aspect ratio must be passed to generator action.', 'requested resolution must be passed to generator action.']],
    ['no creative or edit wording', '你好 9:16', { prompt: 'x', aspectRatio: '1:1' }, {}, []],
  ])('%s', (_, text, args, extra, errors) => {
    expect(validateToolCall(gen(args), { canvasNodes: nodes, ...extra }, text).errors).toEqual(errors);
  });
});

describe('workflow definition checks', () => {
  const nodes = [
    { id: 'photo', type: 'image', path: '/p.png' },
    { id: 'thumb', type: 'image', hasSourceAsset: false },
  ];
  const productInput = { id: 'product_reference_image', type: 'image', label: '产品图' };
  const wf = (definition: Record<string, unknown>, extra: Record<string, unknown> = {}) =>
    validateToolCall(call('canvas_create_workflow', { workflowDefinition: definition, ...extra }), { canvasNodes: nodes }, '').errors;

  it('reports each broken rule of a strict template', () => {
    expect(
      wf({
        templateId: 'industrial-design-review',
        inputs: [],
        steps: [
          { id: 'hero', type: 'image-generator', inputStepIds: ['strategy'], textInputStepIds: ['strategy'] },
          { id: 'side', kind: 'image_generator', visualInputStepIds: ['other_image'] },
          { id: 'plain', type: 'text' },
        ],
      }),
    ).toEqual([
      'industrial-design-review workflowDefinition must include required image input product_reference_image.',
      'workflow generator "hero" requires a visual reference input; text strategy cannot replace product_reference_image.',
      'workflow generator "hero" only has text strategy input; text strategy cannot replace visual reference input.',
      'workflow generator "side" must directly include product_reference_image as a visual input; strategy text cannot replace it.',
    ]);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, string[]]>([
    ['empty steps', { steps: [] }, {}, ['workflowDefinition steps cannot be empty.']],
    ['a sound strict template', { templateId: 'product-detail-page', inputs: [productInput], steps: [{ id: 'g', type: 'imagegenerator', inputRoles: { product_reference_image: 'visual_reference' } }] }, {}, []],
    ['a title names the step', { steps: [{ title: '主图', type: 'image-generator', requiresReferenceImages: true }] }, {}, ['workflow generator "主图" requires a visual reference input; text strategy cannot replace product_reference_image.']],
    ['a placeholder as the product image', { inputs: [productInput], steps: [{ id: 's', type: 'text' }] }, { inputIds: ['thumb', 'photo'] }, ['workflow reference image "thumb" is missing a real source asset; thumbnail placeholder cannot be used as product_reference_image.']],
    ['steps given beside, without a definition object', {}, {}, ['workflowDefinition steps cannot be empty.']],
  ])('%s', (_, definition, extra, errors) => {
    const args = Object.keys(definition).length ? { workflowDefinition: definition, ...extra } : { steps: [], ...extra };
    expect(validateToolCall(call('canvas_create_workflow', args), { canvasNodes: nodes }, '').errors).toEqual(errors);
  });

  it('auto-runs only with a product image named or found on the canvas', () => {
    const definition = { inputs: [productInput], steps: [{ id: 's', type: 'text' }] };
    const run = (canvasNodes: typeof nodes) => validateToolCall(call('canvas_create_workflow', { workflowDefinition: definition, autoRun: true }), { canvasNodes }, '').errors;
    expect(run([nodes[1]])).toEqual(['workflow run requires a selected product_reference_image before autoRun.', '这个工作流需要产品/参考图，请先选择或拖入一张图片。']);
    expect(run(nodes)).toEqual([]);
  });

  it('stops a run whose required slot is unset', () => {
    const workflow = { steps: [{ id: 'logo', type: 'image', internalSlot: { mode: 'replaceable_internal', id: 'logo_slot', label: '品牌 Logo', required: true } }] };
    expect(validateToolCall(call('canvas_apply_workflow', { workflow }), { canvasNodes: nodes }, '').errors).toEqual(['请先设置「品牌 Logo」']);
  });
});
