import { describe, expect, it } from 'vitest';

import type { RiskLevel } from './approval';
import { actionArgumentsSchema, actionOutputSchema, APP_TOOLS, checkAction, READ_ONLY_TOOLS, TOOL_MANIFEST } from './catalogue';
import { classifyToolRisk, decideApproval, getToolLabel, ToolRegistry } from './registry';
import { checkValue, parametersSchemaProblem } from './toolSchema';

const fn = (name: string) => APP_TOOLS.find((t) => t.name === name)!.parameters;
const problem = (name: string, args: unknown) => {
  const p = checkValue(args, fn(name));
  return p ? `${p.path}: ${p.problem}` : null;
};

describe('the catalogue', () => {
  it('holds 30 distinct tools that the registry accepts, in the order the model is sent them', () => {
    expect(APP_TOOLS).toHaveLength(30);
    expect(new Set(APP_TOOLS.map((t) => t.name)).size).toBe(30);
    expect([APP_TOOLS[0].name, APP_TOOLS[14].name, APP_TOOLS[29].name]).toEqual(['app_get_context', 'canvas_get_context', 'canvas_run_workflow']);
    const r = new ToolRegistry();
    for (const t of APP_TOOLS) {
      expect(parametersSchemaProblem(t.parameters)).toBeNull();
      r.register('canvas', { ...t, risk: 'safe_write', recordsUndo: false, run: () => null });
    }
    expect(TOOL_MANIFEST.split('\n')).toHaveLength(14);
  });

  it.each<[string, string]>([
    ['app_get_context', '读取软件状态'],
    ['mobrel_search_glimras', '检索Quillory'],
    ['canvas_create_text_agent', '创建 Design Agent 节点'],
    ['canvas_run_workflow', '运行工作流'],
    ['something_else', 'something_else'],
  ])('labels %s as %j', (name, label) => {
    expect(getToolLabel(name)).toBe(label);
  });

  it.each<[string, unknown, string | null]>([
    ['app_get_context', { scopes: ['canvas', 'full'], detail: null }, null],
    ['app_get_context', { scopes: ['everything'] }, 'scopes[0]: "everything" is not one of "minimal", "app", "mobrel", "canvas", "calendar", "settings", "server", "ui", "full"'],
    ['app_get_ui_snapshot', { extra: 1 }, 'extra: unknown field'],
    ['app_ui_interact', { action: 'click' }, 'elementId: missing field'],
    ['app_navigate', { action: 'open_settings' }, null],
    ['app_navigate', { action: 'start_service' }, 'action: "start_service" is not one of "open_mobrel", "close_mobrel", "toggle_pin", "enter_canvas", "exit_canvas", "switch_tab", "open_folder", "search", "clear_search", "open_settings", "open_text_capture", "open_notes", "open_calendar", "undo", "minimize", "toggle_maximize"'],
    ['mobrel_search_glimras', { query: 'cup', projectBrief: { goal: 'g' }, topK: 8 }, null],
    ['mobrel_search_glimras', { query: 'cup', projectBrief: 'p', topK: 9 }, 'topK: 9 is above the maximum 8'],
    ['mobrel_search_glimras', { query: 'cup', projectBrief: 3 }, 'projectBrief: invalid type: number, expected a string or an object'],
    ['mobrel_apply_organization', { planId: 'p', minimumConfidence: 1.5 }, 'minimumConfidence: 1.5 is above the maximum 1'],
    ['calendar_manage', { action: 'add_schedule', priority: 'S', done: null }, null],
    ['calendar_manage', { action: 'add_schedule', priority: 'D' }, 'priority: "D" is not one of "S", "A", "B", "C", null'],
    ['canvas_create_design_pipeline', { request: 'r', referenceCount: 4 }, 'referenceCount: 4 is below the minimum 5'],
    ['canvas_create_generator', { mediaType: 'image', referenceRoles: [{ nodeId: 'n', role: 'BASE' }], glimraReferences: [{ itemId: 'i', role: 'CMF_REF', reason: 'r', state: 'selected' }], skillMeta: { skillId: 's', anything: 1 }, imagePolicy: { rules: { atmosphere: true } } }, null],
    ['canvas_create_generator', { mediaType: 'image', referenceRoles: [{ nodeId: 'n', role: 'MAIN' }] }, 'referenceRoles[0].role: "MAIN" is not one of "BASE", "STYLE_REF", "LAYOUT_REF", "SUBJECT_REF", "NONE"'],
    ['canvas_create_generator', { mediaType: 'image', imagePolicy: { rules: { sparkle: true } } }, 'imagePolicy.rules.sparkle: unknown field'],
    ['canvas_create_generator', { mediaType: 'image', glimraReferences: [{ itemId: 'i', role: 'CMF_REF' }] }, 'glimraReferences[0].reason: missing field'],
    ['canvas_create_text_agent', { prompt: 'p', designAgentConfig: { agentRole: 'design_reviewer', thinkingMode: 'dream' } }, 'designAgentConfig.thinkingMode: "dream" is not one of "analysis", "generation", "review", null'],
    ['canvas_create_workflow', { workflowDefinition: { steps: [{ id: 's', type: 'image_generator', custom: 1 }], inputs: [{ id: 'product_reference_image', type: 'image' }], extra: true } }, null],
    ['canvas_create_workflow', { steps: [{ kind: 'painter' }] }, 'steps[0].kind: "painter" is not one of "text", "image-generator", "reference-image-bridge", null'],
    ['canvas_update_workflow_draft', { action: 'toggle_strategy', strategyEnabled: true }, null],
    ['canvas_connect_nodes', { sourceId: 'a' }, 'targetId: missing field'],
    ['canvas_run_workflow', { nodeIds: 'a' }, 'nodeIds: invalid type: string, expected an array'],
  ])('%s with %j', (name, args, expected) => {
    expect(problem(name, args)).toBe(expected);
  });
});

describe('the action reply schema', () => {
  it('is {reply, actions} with one alternative per tool', () => {
    const s = actionOutputSchema();
    expect(s.required).toEqual(['reply', 'actions']);
    expect(s.additionalProperties).toBe(false);
    const alts = s.properties.actions.items.oneOf;
    expect(alts.map((a) => a.properties.tool.enum)).toEqual(APP_TOOLS.map((t) => [t.name]));
    expect(alts.every((a) => a.additionalProperties === false && a.required.join() === 'tool,arguments')).toBe(true);
  });

  it.each<[string, string[]]>([
    ['app_navigate', ['action', 'tab', 'folderId', 'query']],
    ['mobrel_apply_organization', ['planId', 'minimumConfidence']],
    ['canvas_create_generator', ['mediaType', 'prompt', 'presetId', 'inputIds', 'autoRun']],
    ['canvas_create_text_agent', ['prompt', 'inputIds', 'autoRun']],
    ['canvas_apply_workflow', ['workflowId', 'workflowName']],
    ['canvas_run_workflow', ['nodeIds']],
    ['canvas_connect_nodes', ['sourceId', 'targetId']],
    ['canvas_create_preset', ['presetId', 'label', 'hint', 'prompt', 'aspectRatio', 'outputFormat', 'count', 'createNode', 'mediaType', 'inputIds']],
  ])('requires of %s: %j', (name, required) => {
    expect(actionArgumentsSchema(name).required).toEqual(required);
  });

  it.each<[string, unknown, string | null]>([
    ['navigation with nulls', { tool: 'app_navigate', arguments: { action: 'search', tab: null, folderId: null, query: '杯子' } }, null],
    ['navigation without the nulls', { tool: 'app_navigate', arguments: { action: 'search' } }, 'arguments.tab: missing field'],
    ['an unbounded topK', { tool: 'mobrel_search_glimras', arguments: { query: 'q', projectBrief: 'p', referenceRole: null, folderIds: [], topK: 50 } }, null],
    ['an unbounded confidence', { tool: 'mobrel_apply_organization', arguments: { planId: 'p', minimumConfidence: 3 } }, null],
    ['a preset with nulls and free media type', { tool: 'canvas_create_preset', arguments: { presetId: null, label: 'l', hint: null, prompt: 'p', aspectRatio: null, outputFormat: null, count: null, createNode: false, mediaType: 'gif', inputIds: [] } }, null],
    ['a text agent with a config', { tool: 'canvas_create_text_agent', arguments: { prompt: 'p', inputIds: [], autoRun: false, designAgentConfig: {} } }, 'arguments.designAgentConfig: unknown field'],
    ['a null node id', { tool: 'canvas_run_text_agent', arguments: { nodeId: null } }, null],
    ['a workflow by null id', { tool: 'canvas_apply_workflow', arguments: { workflowId: null, workflowName: '评审', projectBrief: null } }, null],
    ['an extra key', { tool: 'canvas_organize', arguments: { nodeIds: [] }, why: 'x' }, 'why: unknown field'],
    ['an unknown tool', { tool: 'rm_rf', arguments: {} }, 'tool: unknown tool "rm_rf"'],
    ['no arguments', { tool: 'canvas_organize' }, 'arguments: missing field'],
  ])('%s', (_, action, expected) => {
    const p = checkAction(action);
    expect(p ? `${p.path}: ${p.problem}` : null).toBe(expected);
  });

  it('the function schema of the same tool asks only for the action', () => {
    expect(problem('app_navigate', { action: 'search' })).toBeNull();
  });
});

describe('risk of catalogue calls', () => {
  it.each<[string, Record<string, unknown>, RiskLevel]>([
    ...READ_ONLY_TOOLS.map((name): [string, Record<string, unknown>, RiskLevel] => [name, {}, 'read']),
    ['analyze_glimra', {}, 'safe_write'],
    ['app_ui_interact', { action: 'click' }, 'safe_write'],
    ['mobrel_manage', { action: 'delete_items' }, 'destructive'],
    ['mobrel_manage', { action: 'delete_folder' }, 'destructive'],
    ['mobrel_manage', { action: 'move_items' }, 'safe_write'],
    ['calendar_manage', { action: 'delete_schedule' }, 'destructive'],
    ['canvas_manage', { action: 'clear_canvas' }, 'destructive'],
    ['canvas_manage', { action: 'run_nodes' }, 'costly'],
    ['canvas_run_workflow', {}, 'costly'],
    ['canvas_run_text_agent', {}, 'costly'],
    ['canvas_create_design_pipeline', { request: 'r' }, 'costly'],
    ['canvas_create_design_pipeline', { autoRunAnalysis: false, autoRunGenerator: false }, 'safe_write'],
    ['canvas_create_generator', { autoRun: true }, 'costly'],
    ['canvas_create_generator', { autoRun: false }, 'safe_write'],
    ['canvas_create_media_tool', { autoRun: true }, 'costly'],
    ['app_navigate', { action: 'restart_service' }, 'system_process'],
    ['app_navigate', { action: 'start_tunnel' }, 'external_network'],
    ['app_navigate', { action: 'open_settings' }, 'safe_write'],
    ['mobrel_apply_organization', {}, 'safe_write'],
  ])('%s %j is %s', (name, args, level) => {
    expect(classifyToolRisk(name, args)).toBe(level);
  });

  it.each<[string, Record<string, unknown>, string, 'ask' | 'auto', boolean]>([
    ['mobrel_apply_organization', { planId: 'p' }, '', 'auto', true],
    ['app_ui_interact', {}, '', 'auto', true],
    ['canvas_run_workflow', {}, '帮我做一个保温杯', 'ask', false],
    ['canvas_run_workflow', {}, '把这个节点跑起来', 'auto', true],
    ['app_navigate', { action: 'open_external_url' }, '', 'auto', false],
    ['app_get_context', {}, '', 'ask', false],
  ])('%s %j for %j in %s mode waits: %s', (tool, args, userText, approvalMode, waits) => {
    expect(decideApproval({ tool, arguments: args }, { userText, approvalMode }).requiresConfirmation).toBe(waits);
  });
});
