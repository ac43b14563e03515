import { describe, expect, it } from 'vitest';

import { createStepBindings, isStepRef, recordStepResult, resolveStepRefs, STORYBOARD_FALLBACK_REASON, validateToolCall, type ActionCall } from './actionChecks';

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
