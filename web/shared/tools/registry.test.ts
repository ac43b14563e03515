import { describe, expect, it, vi } from 'vitest';

import { CommandError, errorCode } from '../bridge';
import { highestRisk, isDirectRunRequest, type RiskLevel } from './approval';
import { catalogueTool } from './catalogue';
import {
  appTools,
  classifyToolRisk,
  decideApproval,
  getToolLabel,
  readToolArguments,
  registerCatalogueTool,
  registerTool,
  runTool,
  ToolError,
  ToolRegistry,
  type ToolArgs,
  type ToolDefinition,
} from './registry';
import type { ParametersSchema } from './toolSchema';

const text = { type: ['string', 'null'] } as const;
const list = { type: 'array', items: { type: 'string' } } as const;

function params(properties: ParametersSchema['properties'], required: string[] = []): ParametersSchema {
  return { type: 'object', properties, required, additionalProperties: false };
}

function tool(name: string, patch: Partial<ToolDefinition> = {}): ToolDefinition {
  return { name, description: `${name} does it`, parameters: params({}), risk: 'safe_write', recordsUndo: false, run: () => ({ done: name }), ...patch };
}

const action = (args: ToolArgs) => (typeof args.action === 'string' ? args.action : '');

// A registry holding tools shaped like those the floors will register: a read, actions whose
// level depends on the action, switches that make a call costly, and the always-confirmed ones.
function fixture(): ToolRegistry {
  const r = new ToolRegistry();
  r.register('canvas', tool('canvas_get_context', { risk: 'read', label: '读取画布' }));
  r.register(
    'canvas',
    tool('canvas_manage', {
      parameters: params({ action: { type: 'string', enum: ['select_nodes', 'delete_nodes', 'clear_canvas', 'run_nodes', 'zoom'] }, targetIds: list, scale: { type: ['number', 'null'], minimum: 0.1, maximum: 4 } }, ['action']),
      risk: (args) => (['delete_nodes', 'clear_canvas'].includes(action(args)) ? 'destructive' : action(args) === 'run_nodes' ? 'costly' : 'safe_write'),
      recordsUndo: true,
    }),
  );
  r.register(
    'canvas',
    tool('canvas_create_design_pipeline', {
      parameters: params({ request: { type: 'string' }, autoRunAnalysis: { type: 'boolean' }, autoRunGenerator: { type: 'boolean' } }, ['request']),
      risk: (args) => (args.autoRunAnalysis !== false || args.autoRunGenerator === true ? 'costly' : 'safe_write'),
    }),
  );
  r.register('canvas', tool('canvas_run_workflow', { risk: 'costly', parameters: params({ nodeIds: list }) }));
  r.register('library', tool('mobrel_apply_organization', { alwaysConfirm: true, parameters: params({ planId: { type: 'string' }, minimumConfidence: { type: ['number', 'null'], minimum: 0, maximum: 1 } }, ['planId']) }));
  r.register(
    'shell',
    tool('app_navigate', {
      parameters: params({ action: { type: 'string' }, tab: text }, ['action']),
      risk: (args) => (['start_service', 'stop_service'].includes(action(args)) ? 'system_process' : action(args) === 'open_external_url' ? 'external_network' : 'safe_write'),
    }),
  );
  r.register('shell', tool('app_ui_interact', { alwaysConfirm: true }));
  r.register(
    'calendar',
    tool('calendar_manage', {
      parameters: params(
        {
          action: { type: 'string', enum: ['add_schedule', 'delete_schedule'] },
          priority: { type: ['string', 'null'], enum: ['S', 'A', 'B', 'C', null] },
          done: { type: ['boolean', 'null'] },
          roles: { type: 'array', items: { type: 'object', properties: { nodeId: { type: 'string' }, role: { type: 'string' } }, required: ['nodeId', 'role'], additionalProperties: false } },
          brief: { type: ['string', 'object'] },
          count: { type: 'integer', minimum: 1 },
          meta: { type: 'object', properties: { focus: list }, required: [], additionalProperties: true },
        },
        ['action'],
      ),
      risk: (args) => (action(args) === 'delete_schedule' ? 'destructive' : 'safe_write'),
    }),
  );
  return r;
}

describe('registering tools', () => {
  it('keeps each floor’s tools in order, labels them and sends them in the function form', () => {
    const r = fixture();
    expect(r.names('canvas')).toEqual(['canvas_get_context', 'canvas_manage', 'canvas_create_design_pipeline', 'canvas_run_workflow']);
    expect(r.names('calendar')).toEqual(['calendar_manage']);
    expect([r.label('canvas_get_context'), r.label('canvas_manage'), r.label('nowhere')]).toEqual(['读取画布', 'canvas_manage', 'nowhere']);
    expect(r.functionTools(['canvas_run_workflow', 'nowhere', 'canvas_get_context'])).toEqual([
      { type: 'function', function: { name: 'canvas_run_workflow', description: 'canvas_run_workflow does it', parameters: params({ nodeIds: list }) } },
      { type: 'function', function: { name: 'canvas_get_context', description: 'canvas_get_context does it', parameters: params({}) } },
    ]);
  });

  it('takes a tool away with its own unregister only', async () => {
    const r = new ToolRegistry();
    const first = r.register('canvas', tool('canvas_add_text', { run: () => 'first' }));
    first();
    expect(r.has('canvas_add_text')).toBe(false);
    r.register('library', tool('canvas_add_text', { run: () => 'second' }));
    first();
    expect(await r.run('canvas_add_text', {})).toEqual({ ok: true, result: 'second', recordsUndo: false });
  });

  it.each<[string, (r: ToolRegistry) => void, string]>([
    ['a second tool of a name', (r) => r.register('library', tool('canvas_manage')), 'tool "canvas_manage" is already registered by canvas'],
    ['a name that is not snake_case', (r) => r.register('canvas', tool('canvasManage')), 'tool name "canvasManage" must be snake_case'],
    ['parameters that are no object', (r) => r.register('canvas', tool('x', { parameters: { ...params({}), type: 'array' } as unknown as ParametersSchema })), 'tool "x": the parameters must have type "object"'],
    ['a required key that is no property', (r) => r.register('canvas', tool('x', { parameters: params({ a: text }, ['b']) })), 'tool "x": the parameters: required "b" is not a property'],
    ['a keyword the checks do not read', (r) => r.register('canvas', tool('x', { parameters: params({ a: { type: 'string', pattern: '^a' } as never }) })), 'tool "x": a: unsupported keyword "pattern"'],
    ['a nested unknown type', (r) => r.register('canvas', tool('x', { parameters: params({ a: { type: 'array', items: { type: 'text' as never } } }) })), 'tool "x": a[]: unknown type "text"'],
    ['no word on other properties', (r) => r.register('canvas', tool('x', { parameters: { type: 'object', properties: {}, required: [] } as unknown as ParametersSchema })), 'tool "x": the parameters must say whether other properties are allowed'],
    ['a read tool that always waits', (r) => r.register('canvas', tool('x', { risk: 'read', alwaysConfirm: true })), 'tool "x": a read tool never waits for confirmation'],
  ])('refuses %s', (_, register, message) => {
    const r = fixture();
    expect(() => register(r)).toThrow(message);
    expect(r.definition('canvas_manage')?.recordsUndo).toBe(true);
  });
});

describe('registering a catalogue tool', () => {
  it('takes the catalogue’s words, parameters and risk rules, with no undo and no confirmation by default', async () => {
    const r = new ToolRegistry();
    const run = vi.fn((args: ToolArgs) => ({ did: args.action }));
    r.registerCatalogue('calendar', 'calendar_manage', run);
    const c = catalogueTool('calendar_manage')!;
    expect(r.names('calendar')).toEqual(['calendar_manage']);
    expect(r.label('calendar_manage')).toBe(c.label);
    expect(r.functionTools()).toEqual([{ type: 'function', function: { name: 'calendar_manage', description: c.description, parameters: c.parameters } }]);
    expect([r.classify('calendar_manage', { action: 'delete_schedule' }), r.classify('calendar_manage', { action: 'add_schedule' })]).toEqual(['destructive', 'safe_write']);
    expect(r.decideApproval('calendar_manage', { action: 'add_schedule' }, { userText: '', approvalMode: 'ask' }).requiresConfirmation).toBe(false);
    expect(await r.run('calendar_manage', { action: 'open' }, { userRequest: '打开日历' })).toEqual({ ok: true, result: { did: 'open' }, recordsUndo: false });
    expect(run).toHaveBeenCalledWith({ action: 'open' }, { userRequest: '打开日历' });
    expect((await r.run('calendar_manage', { action: 'explode' })).ok).toBe(false);
  });

  it('lets the floor set the risk, the undo step and the confirmation', async () => {
    const r = new ToolRegistry();
    r.registerCatalogue('library', 'mobrel_apply_organization', () => 'applied', { risk: 'destructive', recordsUndo: true, alwaysConfirm: true });
    expect(r.classify('mobrel_apply_organization', { planId: 'p' })).toBe('destructive');
    expect(r.decideApproval('mobrel_apply_organization', { planId: 'p' }, { userText: '直接执行', approvalMode: 'auto' }).requiresConfirmation).toBe(true);
    expect(await r.run('mobrel_apply_organization', { planId: 'p' })).toEqual({ ok: true, result: 'applied', recordsUndo: true });
  });

  it.each<[string, Parameters<ToolRegistry['registerCatalogue']>[3], unknown, boolean, boolean]>([
    ['the catalogue’s parameters', {}, { action: 'open_external_url' }, false, false],
    ['what the executor also accepts', { accepts: (p) => ({ ...p, properties: { ...p.properties, action: { type: 'string' } } }) }, { action: 'open_external_url' }, false, true],
    ['parameters made from the catalogue’s', { parameters: (p) => ({ ...p, additionalProperties: true }) }, { action: 'search', extra: 1 }, true, true],
    ['parameters given whole', { parameters: params({ action: { type: 'string' } }, ['action']) }, { action: 'anything' }, true, true],
  ])('checks the calls against %s', async (_, options, args, sentChanged, passes) => {
    const r = new ToolRegistry();
    r.registerCatalogue('shell', 'app_navigate', () => 'done', options);
    const sent = r.functionTools()[0]!.function.parameters;
    expect(sent === catalogueTool('app_navigate')!.parameters).toBe(!sentChanged);
    expect((await r.run('app_navigate', args)).ok).toBe(passes);
  });

  it('refuses a name the catalogue lacks, and a second registration of a name', () => {
    const r = new ToolRegistry();
    expect(() => r.registerCatalogue('canvas', 'canvas_explode', () => 1)).toThrow('tool "canvas_explode" is not in the catalogue');
    r.registerCatalogue('canvas', 'canvas_add_text', () => 1);
    expect(() => r.registerCatalogue('library', 'canvas_add_text', () => 1)).toThrow('tool "canvas_add_text" is already registered by canvas');
  });

  it('registers in the application’s registry and gives the unregister', async () => {
    const unregister = registerCatalogueTool('canvas', 'canvas_add_text', (args) => ({ text: args.content }), { recordsUndo: true });
    try {
      expect(appTools.names('canvas')).toEqual(['canvas_add_text']);
      expect(await runTool('canvas_add_text', { content: '标题' })).toEqual({ ok: true, result: { text: '标题' }, recordsUndo: true });
    } finally {
      unregister();
    }
    expect(appTools.has('canvas_add_text')).toBe(false);
  });
});

describe('argument checks', () => {
  it.each<[string, unknown, string | null]>([
    ['canvas_manage', { action: 'zoom', scale: 2 }, null],
    ['canvas_manage', { action: 'zoom', scale: null, targetIds: undefined }, null],
    ['canvas_manage', {}, 'invalid args `action` for tool `canvas_manage`: missing field'],
    ['canvas_manage', { action: undefined }, 'invalid args `action` for tool `canvas_manage`: missing field'],
    ['canvas_manage', { action: 'explode' }, 'invalid args `action` for tool `canvas_manage`: "explode" is not one of "select_nodes", "delete_nodes", "clear_canvas", "run_nodes", "zoom"'],
    ['canvas_manage', { action: 'zoom', extra: 1 }, 'invalid args `extra` for tool `canvas_manage`: unknown field'],
    ['canvas_manage', { action: 'zoom', scale: 9 }, 'invalid args `scale` for tool `canvas_manage`: 9 is above the maximum 4'],
    ['canvas_manage', { action: 'zoom', scale: 0 }, 'invalid args `scale` for tool `canvas_manage`: 0 is below the minimum 0.1'],
    ['canvas_manage', { action: 'zoom', scale: Number.NaN }, 'invalid args `scale` for tool `canvas_manage`: invalid type: non-finite number, expected a number or a null'],
    ['canvas_manage', { action: 'zoom', targetIds: ['a', 5] }, 'invalid args `targetIds[1]` for tool `canvas_manage`: invalid type: number, expected a string'],
    ['canvas_manage', [1, 2], 'invalid args for tool `canvas_manage`: invalid type: array, expected an object'],
    ['canvas_manage', null, 'invalid args for tool `canvas_manage`: invalid type: null, expected an object'],
    ['calendar_manage', { action: 'add_schedule', priority: null, done: true, brief: { any: 1 } }, null],
    ['calendar_manage', { action: 'add_schedule', priority: 'D' }, 'invalid args `priority` for tool `calendar_manage`: "D" is not one of "S", "A", "B", "C", null'],
    ['calendar_manage', { action: 'add_schedule', brief: 3 }, 'invalid args `brief` for tool `calendar_manage`: invalid type: number, expected a string or an object'],
    ['calendar_manage', { action: 'add_schedule', count: 1.5 }, 'invalid args `count` for tool `calendar_manage`: invalid type: number, expected an integer'],
    ['calendar_manage', { action: 'add_schedule', roles: [{ nodeId: 'n' }] }, 'invalid args `roles[0].role` for tool `calendar_manage`: missing field'],
    ['calendar_manage', { action: 'add_schedule', roles: [{ nodeId: 'n', role: 'BASE', weight: 1 }] }, 'invalid args `roles[0].weight` for tool `calendar_manage`: unknown field'],
    ['calendar_manage', { action: 'add_schedule', meta: { focus: ['a'], skillId: 's' } }, null],
    ['calendar_manage', { action: 'add_schedule', meta: { focus: 'a' } }, 'invalid args `meta.focus` for tool `calendar_manage`: invalid type: string, expected an array'],
  ])('%s with %j', (name, args, message) => {
    const error = fixture().checkArgs(name, args);
    if (message === null) expect(error).toBeNull();
    else {
      expect(error?.message).toBe(message);
      expect(errorCode(error)).toBe('invalid_arguments');
    }
  });
});

describe('risk and approval', () => {
  it.each<[string, ToolArgs, RiskLevel]>([
    ['canvas_get_context', {}, 'read'],
    ['canvas_manage', { action: 'zoom' }, 'safe_write'],
    ['canvas_manage', { action: 'delete_nodes' }, 'destructive'],
    ['canvas_manage', { action: 'run_nodes' }, 'costly'],
    ['canvas_create_design_pipeline', { request: 'r' }, 'costly'],
    ['canvas_create_design_pipeline', { request: 'r', autoRunAnalysis: false }, 'safe_write'],
    ['canvas_create_design_pipeline', { request: 'r', autoRunAnalysis: false, autoRunGenerator: true }, 'costly'],
    ['calendar_manage', { action: 'delete_schedule' }, 'destructive'],
    ['app_navigate', { action: 'stop_service' }, 'system_process'],
    ['app_navigate', { action: 'open_external_url' }, 'external_network'],
    ['mobrel_apply_organization', { planId: 'p' }, 'safe_write'],
    ['not_registered', { action: 'delete_nodes' }, 'safe_write'],
  ])('%s %j is %s', (name, args, level) => {
    expect(fixture().classify(name, args)).toBe(level);
  });

  it.each<[string, ToolArgs, string, 'ask' | 'auto', boolean, string[]]>([
    ['canvas_get_context', {}, '', 'ask', false, ['risk:read']],
    ['canvas_manage', { action: 'zoom' }, '', 'ask', false, ['risk:safe_write']],
    ['canvas_manage', { action: 'clear_canvas' }, '直接执行', 'auto', true, ['risk:destructive', 'always-confirm']],
    ['app_navigate', { action: 'start_service' }, '', 'auto', true, ['risk:system_process', 'always-confirm']],
    ['app_ui_interact', {}, '', 'auto', true, ['risk:safe_write', 'always-confirm']],
    ['mobrel_apply_organization', { planId: 'p' }, '', 'auto', true, ['risk:safe_write', 'always-confirm']],
    ['canvas_run_workflow', {}, '把这个节点跑起来', 'auto', true, ['risk:costly', 'costly-without-direct-run-request']],
    ['canvas_run_workflow', {}, '帮我做一个保温杯', 'ask', false, ['risk:costly']],
    ['canvas_run_workflow', {}, '帮我做一个保温杯', 'auto', false, ['risk:costly']],
    ['app_navigate', { action: 'open_external_url' }, '', 'ask', true, ['risk:external_network']],
    ['app_navigate', { action: 'open_external_url' }, '', 'auto', false, ['risk:external_network']],
  ])('%s %j for %j in %s mode: waits %s', (name, args, userText, approvalMode, waits, reasons) => {
    expect(fixture().decideApproval(name, args, { userText, approvalMode })).toEqual({ riskLevel: fixture().classify(name, args), requiresConfirmation: waits, reasons });
  });

  it.each<[string, boolean]>([
    ['帮我做一个保温杯', true],
    ['我想设计一款适合露营的灯', true],
    ['设计一个能折叠的收纳家具', true],
    ['请 马上生成', true],
    ['AUTO   RUN please', true],
    ['Generate it', true],
    ['渲染一下', true],
    ['把这个节点跑起来', false],
    ['看看这张图', false],
    ['做得好看点', false],
    ['', false],
  ])('%j is a direct run request: %s', (words, direct) => {
    expect(isDirectRunRequest(words)).toBe(direct);
  });

  it('takes the highest level of a plan, read for none', () => {
    expect(highestRisk([])).toBe('read');
    expect(highestRisk(['costly', 'read', 'external_network'])).toBe('costly');
    expect(highestRisk(['safe_write', 'system_process', 'destructive'])).toBe('system_process');
  });
});

describe('running tools', () => {
  it('runs a tool with its checked arguments and the context, and says whether it left an undo step', async () => {
    const r = fixture();
    const run = vi.fn((args: ToolArgs) => ({ moved: args.nodeIds }));
    const unregister = r.register('canvas', tool('canvas_organize', { parameters: params({ nodeIds: list }), recordsUndo: true, run }));
    expect(await r.run('canvas_organize', { nodeIds: ['a'] }, { userRequest: '整理' })).toEqual({ ok: true, result: { moved: ['a'] }, recordsUndo: true });
    expect(run).toHaveBeenCalledWith({ nodeIds: ['a'] }, { userRequest: '整理' });
    unregister();
    expect(await r.run('canvas_get_context', {})).toEqual({ ok: true, result: { done: 'canvas_get_context' }, recordsUndo: false });
  });

  it.each<[string, string, unknown, () => unknown, string, string]>([
    ['an unknown tool', 'canvas_explode', {}, () => 1, '不支持的工具：canvas_explode', 'unsupported'],
    ['refused arguments', 'canvas_manage', { action: 1 }, () => 1, 'invalid args `action` for tool `canvas_manage`: invalid type: number, expected a string', 'invalid_arguments'],
    ['a failure with a kind', 'canvas_manage', { action: 'zoom' }, () => Promise.reject(new CommandError('画布正忙', 'busy')), '画布正忙', 'busy'],
    ['a failure without one', 'canvas_manage', { action: 'zoom' }, () => Promise.reject(new Error('没有找到节点')), '没有找到节点', 'failed'],
    ['a thrown text', 'canvas_manage', { action: 'zoom' }, () => { throw '节点已删除'; }, '节点已删除', 'failed'],
  ])('answers %s with an error of its kind and never rejects', async (_, name, args, behaviour, message, kind) => {
    const r = new ToolRegistry();
    const run = vi.fn(behaviour);
    r.register('canvas', tool('canvas_manage', { parameters: params({ action: { type: 'string' } }, ['action']), run }));
    const outcome = await r.run(name, args);
    expect(outcome.ok).toBe(false);
    if (outcome.ok) return;
    expect([outcome.error.message, String(outcome.error), errorCode(outcome.error)]).toEqual([message, message, kind]);
    expect(run).toHaveBeenCalledTimes(kind === 'unsupported' || kind === 'invalid_arguments' ? 0 : 1);
  });
});

describe('tool errors', () => {
  it.each<[(text: string) => ToolError, string]>([
    [ToolError.notFound, 'not_found'],
    [ToolError.invalidArguments, 'invalid_arguments'],
    [ToolError.alreadyExists, 'already_exists'],
    [ToolError.busy, 'busy'],
    [ToolError.cancelled, 'cancelled'],
    [ToolError.unsupported, 'unsupported'],
    [ToolError.failed, 'failed'],
  ])('a run that fails with %o hands its text and kind %s to the caller', async (make, kind) => {
    const r = new ToolRegistry();
    r.register('canvas', tool('canvas_manage', { run: () => Promise.reject(make('节点不存在')) }));
    const outcome = await r.run('canvas_manage', {});
    expect(outcome.ok ? null : [outcome.error.message, String(outcome.error), errorCode(outcome.error), outcome.error instanceof CommandError]).toEqual(['节点不存在', '节点不存在', kind, true]);
  });
});

describe('reading a call’s arguments', () => {
  it.each<[unknown, Record<string, unknown>]>([
    [{ a: 1 }, { a: 1 }],
    ['{"a": [1]}', { a: [1] }],
    ['[1,2]', {}],
    ['not json', {}],
    ['"text"', {}],
    [null, {}],
    [[{ a: 1 }], {}],
    [7, {}],
  ])('%j gives %j', (raw, args) => {
    expect(readToolArguments(raw)).toEqual(args);
  });
});

describe('the application’s registry', () => {
  it('is the one the floors register in and chat and the agent ask', async () => {
    const unregister = registerTool('calendar', tool('calendar_manage', {
      label: '操作日历日程',
      parameters: params({ action: { type: 'string' } }, ['action']),
      risk: (args) => (args.action === 'delete_schedule' ? 'destructive' : 'safe_write'),
      run: (args) => ({ did: args.action }),
    }));
    try {
      expect(appTools.names('calendar')).toEqual(['calendar_manage']);
      expect(getToolLabel('calendar_manage')).toBe('操作日历日程');
      expect(classifyToolRisk('calendar_manage', { action: 'delete_schedule' })).toBe('destructive');
      expect(decideApproval({ tool: 'calendar_manage', arguments: { action: 'add_schedule' } }, { userText: '', approvalMode: 'ask' }).requiresConfirmation).toBe(false);
      expect(await runTool('calendar_manage', { action: 'open' })).toEqual({ ok: true, result: { did: 'open' }, recordsUndo: false });
    } finally {
      unregister();
    }
    const after = await runTool('calendar_manage', { action: 'open' });
    expect(after.ok ? null : errorCode(after.error)).toBe('unsupported');
  });
});
