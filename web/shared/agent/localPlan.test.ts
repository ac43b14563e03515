import { describe, expect, it } from 'vitest';

import { buildLocalPlan, commandToAction, compactScopedContext, customDraftOutputs, parseDraftEdit, shouldUseDeterministicPlan, toControllerPlan, type AgentPlan, type OpenDraft, type PlanCommand } from './localPlan';
import type { AppContextSnapshot } from './controller';
import { buildCreativeBrief } from '../tools/creativeBrief';

const mobrel: AppContextSnapshot = { surface: 'mobrel', selectedIds: [], selectedItems: [], nodes: [] };
const canvasWith = (ids: string[]): AppContextSnapshot => ({
  surface: 'canvas',
  selectedIds: ids,
  selectedItems: ids.map((id) => ({ id, type: id.startsWith('img') ? 'image' : 'workflow', name: id })),
  nodes: ids.map((id) => ({ id, type: 'image' })),
});
const detailDraft: OpenDraft = { templateId: 'ecommerce-detail-page', outputs: [{ id: 'page_1', aspectRatio: '3:4', enabled: true }] };
const reviewDraft: OpenDraft = { templateId: 'industrial-design-review', outputs: [{ id: 'hero_view', aspectRatio: '4:3', enabled: true, model: 'gpt-image-2' }], metadata: { provider: 'new-api' } };

const plan = (userText: string, context: AppContextSnapshot = mobrel, activeDraft: OpenDraft | null = null) =>
  buildLocalPlan({ userText, context, activeDraft, now: () => 1_700_000_000_000, random: () => 0.1 });
const summary = (p: ReturnType<typeof plan>) => ({ commands: p.plan.commands.map((c) => `${c.domain}.${c.action}`), trusted: p.shouldUseDeterministicPlan });

describe('quick planning: which requests are trusted and which wait', () => {
  it.each<[string, AppContextSnapshot, OpenDraft | null, string[], boolean]>([
    ['打开日历', mobrel, null, ['app.open_calendar'], true],
    ['打开设置', mobrel, null, ['app.open_settings'], true],
    ['清空画布', canvasWith([]), null, ['canvas.clear_canvas'], false],
    ['运行这个工作流', canvasWith(['wf-1']), null, ['workflow.run'], true],
    ['保存草稿', mobrel, detailDraft, ['workflow.update_draft'], true],
    ['改成 5 页', mobrel, detailDraft, ['workflow.update_draft'], true],
    ['你好，今天天气怎么样', mobrel, null, [], false],
  ])('%s', (text, context, draft, commands, trusted) => {
    expect(summary(plan(text, context, draft))).toEqual({ commands, trusted });
  });

  it('runs 打开日历 without a model: one safe call of app_navigate', () => {
    const p = plan('打开日历');
    expect(p.plan).toMatchObject({ title: '打开日历', riskLevel: 'safe_write', requiresConfirmation: false });
    expect(p.plan.id).toMatch(/^app-agent-plan-/);
    expect(p.deterministicLegacyActions).toEqual([{ tool: 'app_navigate', arguments: { action: 'open_calendar' }, sourceCommandId: p.plan.commands[0].id }]);
    expect(toControllerPlan(p)).toMatchObject({ useDeterministicActions: true, riskLevel: 'safe_write', deterministicActions: p.deterministicLegacyActions });
  });

  it('plans 清空画布 as destructive, so it goes to the model and waits', () => {
    const p = plan('清空画布', canvasWith([]));
    expect(p.plan).toMatchObject({ riskLevel: 'destructive', requiresConfirmation: true });
    expect(p.plan.commands[0]).toMatchObject({ requiresConfirmation: true, sourceSkillId: 'canvas-control-skill' });
    expect(p.deterministicLegacyActions[0]).toMatchObject({ tool: 'canvas_manage', arguments: { action: 'clear_canvas' } });
    expect(toControllerPlan(p).useDeterministicActions).toBe(false);
  });

  it('runs the selected workflow nodes with a costly run', () => {
    const p = plan('运行这个工作流', canvasWith(['wf-1']));
    expect(p.plan.commands[0]).toMatchObject({ riskLevel: 'costly', requiresConfirmation: true, args: { nodeIds: ['wf-1'] } });
    expect(p.deterministicLegacyActions[0]).toMatchObject({ tool: 'canvas_run_workflow', arguments: { nodeIds: ['wf-1'] } });
  });

  it('edits an open draft before anything else, titled as a draft edit', () => {
    const save = plan('保存草稿', mobrel, detailDraft);
    expect(save.plan.title).toBe('Save Workflow Draft');
    expect(save.deterministicLegacyActions[0]).toMatchObject({ tool: 'canvas_update_workflow_draft', arguments: { action: 'save_draft_as_workflow', autoRun: false } });
    const run = plan('运行工作流', mobrel, detailDraft);
    expect(run.deterministicLegacyActions[0].arguments).toEqual({ action: 'save_draft_as_workflow', autoRun: true });
    const pages = plan('改成 5 页', mobrel, detailDraft);
    expect(pages.plan.title).toBe('Update Workflow Draft');
    expect(pages.deterministicLegacyActions[0].arguments).toEqual({ action: 'set_page_count', pageCount: 5 });
  });

  it('plans a storyboard as a script text agent and a sheet generator linked by the step reference', () => {
    const p = plan('帮我做一个咖啡机的产品视频分镜脚本');
    const [script, sheet] = p.plan.commands;
    expect(p.plan.commands.map((c) => `${c.domain}.${c.action}`)).toEqual(['canvas.create_text_agent', 'canvas.create_generator']);
    expect(script).toMatchObject({ stepId: 'storyboardScript', createsNode: true, outputRef: '$storyboardScript.nodeId', args: { autoRun: false, designAgentConfig: { agent: 'presentation_writer' } } });
    expect(String(script.args.prompt).split('\n').slice(0, 2)).toEqual(['视频分镜脚本', '画幅比例：16:9']);
    expect(sheet).toMatchObject({ stepId: 'storyboardSheet', args: { mediaType: 'image', autoRun: false, glimraSearch: { topK: 8 }, skillMeta: { taskKind: 'storyboard' } } });
    expect((sheet.args.inputIds as string[])[0]).toBe('$storyboardScript.nodeId');
    expect(String(sheet.args.prompt).split('\n')[0]).toBe('16:9 视频分镜图 / Storyboard Sheet');
    expect(p.deterministicLegacyActions.map((a) => [a.tool, a.stepId])).toEqual([
      ['canvas_create_text_agent', 'storyboardScript'],
      ['canvas_create_generator', 'storyboardSheet'],
    ]);
  });
});

describe('draft edits', () => {
  it.each<[string, OpenDraft, unknown]>([
    ['保存这个工作流', detailDraft, { kind: 'save' }],
    ['run the workflow', reviewDraft, { kind: 'run' }],
    ['改成 5 页', detailDraft, { kind: 'edit', action: 'set_page_count', fields: { pageCount: 5 } }],
    ['只要三张', detailDraft, { kind: 'edit', action: 'set_page_count', fields: { pageCount: 3 } }],
    ['确认母版，继续生成后面 4 页', detailDraft, { kind: 'edit', action: 'approve_master_and_generate', fields: { nextPageCount: 4 } }],
    ['母版确认了', detailDraft, { kind: 'edit', action: 'approve_master_and_generate', fields: { nextPageCount: 3 } }],
    ['只要底图，后期我自己加字', detailDraft, { kind: 'edit', action: 'set_render_mode', fields: { renderMode: 'visual_background_only' } }],
    ['改成 5 页', reviewDraft, { kind: 'none' }],
    ['改成 2K 分辨率', reviewDraft, { kind: 'edit', action: 'set_generation_settings', fields: { outputSpec: { resolution: '2K' } } }],
    ['不要分析，直接出图', reviewDraft, { kind: 'edit', action: 'toggle_strategy', fields: { strategyEnabled: false } }],
    ['先做分析', reviewDraft, { kind: 'edit', action: 'toggle_strategy', fields: { strategyEnabled: true } }],
    ['去掉氛围图', reviewDraft, { kind: 'edit', action: 'remove_output', fields: { outputId: 'premium_mood' } }],
    ['不要场景', reviewDraft, { kind: 'edit', action: 'remove_output', fields: { outputId: 'usage_scene' } }],
    ['所有图都用中文', reviewDraft, { kind: 'edit', action: 'set_language', fields: { languagePolicy: { imageTextLanguage: 'zh-CN' } } }],
    ['标注用英文', reviewDraft, { kind: 'edit', action: 'set_language', fields: { languagePolicy: { imageTextLanguage: 'en' } } }],
    ['改成英文', reviewDraft, { kind: 'edit', action: 'set_language', fields: { languagePolicy: { imageTextLanguage: 'en' } } }],
    ['中英双语', reviewDraft, { kind: 'edit', action: 'set_language', fields: { languagePolicy: { imageTextLanguage: 'bilingual' } } }],
    ['今天吃什么', reviewDraft, { kind: 'none' }],
  ])('%s', (text, draft, edit) => {
    expect(parseDraftEdit(text, draft)).toEqual(edit);
  });

  it('adds an exploded view in the first enabled output\'s settings', () => {
    expect(parseDraftEdit('加一张爆炸图', reviewDraft)).toEqual({
      kind: 'edit',
      action: 'add_output',
      fields: {
        outputId: 'exploded_view',
        outputSpec: {
          id: 'exploded_view',
          title: '爆炸结构图',
          type: 'image_generator',
          order: 99,
          aspectRatio: '4:3',
          model: 'gpt-image-2',
          provider: 'new-api',
          prompt: '生成爆炸结构图，展示产品结构和造型。图中文字以中文为主，可保留行业术语。',
          inputs: ['product_reference_image'],
        },
      },
    });
  });
});

describe('custom workflow outputs', () => {
  it.each([
    ['做一套主图和卖点图', ['hero_banner', 'selling_points']],
    ['作品集工作流', ['portfolio_cover', 'portfolio_overview', 'case_study_detail', 'final_presentation']],
    ['品牌工作流', ['brand_key_visual', 'brand_usage_scene', 'brand_detail_system', 'final_presentation']],
    ['随便一个工作流', ['concept_overview', 'key_visual', 'detail_variation', 'final_presentation']],
  ])('%s', (text, outputs) => {
    expect(customDraftOutputs(text)).toEqual(outputs);
  });
});

describe('commands to tools', () => {
  const cmd = (domain: string, action: string, args: Record<string, unknown> = {}, extra: Partial<PlanCommand> = {}): PlanCommand => ({ id: 'c1', domain, action, args, riskLevel: 'safe_write', sourceSkillId: 's', requiresConfirmation: false, ...extra });
  it.each<[PlanCommand, string, Record<string, unknown>]>([
    [cmd('app', 'open_mobrel'), 'app_navigate', { action: 'open_mobrel' }],
    [cmd('mobrel', 'move_items', { folderId: 'f' }), 'mobrel_manage', { action: 'move_items', folderId: 'f' }],
    [cmd('calendar', 'jump_today'), 'calendar_manage', { action: 'jump_today' }],
    [cmd('ui', 'click', { elementId: 'e1' }), 'app_ui_interact', { action: 'click', elementId: 'e1' }],
    [cmd('media', 'create', { toolType: 'image-enhancement' }), 'canvas_create_media_tool', { toolType: 'image-enhancement' }],
    [cmd('workflow', 'apply', { workflowId: 'w' }), 'canvas_apply_workflow', { workflowId: 'w' }],
    [cmd('workflow', 'create', { workflowDefinition: { name: 'N', template: 'ecommerce-detail-page', steps: [1] }, label: 'L' }), 'canvas_create_workflow', { workflowDefinition: { name: 'N', template: 'ecommerce-detail-page', steps: [1] }, label: 'L', name: 'N', steps: [1], templateId: 'ecommerce-detail-page' }],
    [cmd('workflow', 'create_draft', { workflowDraft: {} }), 'canvas_create_workflow_draft', { workflowDraft: {} }],
    [cmd('workflow', 'update_draft', { action: 'toggle_strategy' }), 'canvas_update_workflow_draft', { action: 'toggle_strategy' }],
    [cmd('workflow', 'run', { nodeIds: ['a'] }), 'canvas_run_workflow', { nodeIds: ['a'] }],
    [cmd('canvas', 'create_generator', { mediaType: 'image' }), 'canvas_create_generator', { mediaType: 'image' }],
    [cmd('canvas', 'organize'), 'canvas_organize', {}],
    [cmd('canvas', 'zoom', { scale: 2 }), 'canvas_manage', { action: 'zoom', scale: 2 }],
    [cmd('server', 'restart_service'), 'app_navigate', { action: 'restart_service' }],
    [cmd('mobrel_search_glimras', 'mobrel_search_glimras', { query: 'q' }), 'mobrel_search_glimras', { query: 'q' }],
  ])('%j', (command, tool, args) => {
    expect(commandToAction(command)).toEqual({ tool, arguments: args, sourceCommandId: 'c1' });
  });

  it('keeps the step fields', () => {
    expect(commandToAction(cmd('canvas', 'create_text_agent', { prompt: 'p' }, { stepId: 's1', createsNode: true, outputRef: '$s1.nodeId' }))).toEqual({
      tool: 'canvas_create_text_agent',
      arguments: { prompt: 'p' },
      stepId: 's1',
      createsNode: true,
      outputRef: '$s1.nodeId',
      sourceCommandId: 'c1',
    });
  });
});

describe('trusting a plan', () => {
  const p = (commands: Array<Partial<PlanCommand>>, riskLevel: AgentPlan['riskLevel'] = 'safe_write'): AgentPlan =>
    ({ commands: commands.map((c) => ({ domain: 'canvas', action: 'organize', riskLevel: 'safe_write', ...c })), riskLevel }) as AgentPlan;
  const act = [{ tool: 'x', arguments: {} }];
  const none = { active: false, brief: null, hasSelectedImages: false };
  it.each<[string, AgentPlan, number, boolean]>([
    ['no commands', p([]), 0.9, false],
    ['a destructive plan', p([{ riskLevel: 'destructive' }], 'destructive'), 0.9, false],
    ['a system process', p([{ riskLevel: 'system_process' }], 'system_process'), 0.9, false],
    ['draft edits only, whatever the score', p([{ domain: 'workflow', action: 'update_draft' }]), 0.1, true],
    ['a weak skill match', p([{}]), 0.49, false],
    ['safe commands of a good match', p([{}, { riskLevel: 'costly' }], 'costly'), 0.5, true],
  ])('%s', (_, plan, score, trusted) => {
    expect(shouldUseDeterministicPlan(plan, plan.commands.length ? act : [], score, none)).toBe(trusted);
  });

  it('trusts a creative generation, but never a destructive one', () => {
    const creative = { active: true, brief: buildCreativeBrief('生成一张 16:9 的咖啡机海报'), hasSelectedImages: false };
    expect(shouldUseDeterministicPlan(p([{ riskLevel: 'costly' }], 'costly'), act, 0.6, creative)).toBe(true);
    expect(shouldUseDeterministicPlan(p([{ riskLevel: 'destructive' }, {}], 'destructive'), act, 0.6, creative)).toBe(false);
  });
});

describe('compact scoped context', () => {
  const long = '长'.repeat(300);
  const context: AppContextSnapshot = {
    surface: 'mobrel',
    selectedIds: ['i1'],
    selectedItems: [{ id: 'i1', name: '杯', type: 'image', prompt: long, thumbnail: 'data:image/png;base64,AAAA', references: [{ id: 'r1', nodeId: 'n1', sourceItemId: 'i3', source: 'x'.repeat(200), path: '/p.png' } as never] }],
    visualReferences: [],
    nodes: [{ id: 'n1', type: 'image', name: '节点', prompt: long, inputs: [] }],
    presets: [{ id: 'p1', label: 'P', hint: 'h' }],
    workflows: [],
    calendar: { activeDate: 1, activeMonth: '2026-12', tagFilter: 'all', events: [{ id: 'e', noteLabel: 'note_1', scheduleId: 's', title: '交稿', done: false, priority: 'A', startAt: 2, tagIds: [], sourceTitle: '日程', note: { big: true } }] },
    mobrel: {
      activeTab: 'all',
      activeFolderId: 'all',
      searchQuery: '碗',
      pinned: false,
      folders: [{ id: 'f', name: '餐具', parentId: null, color: '#000' }],
      items: [
        { id: 'i1', type: 'image', name: '杯', glimraProfile: { itemId: 'i1', summary: long, style: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'], extra: 1 } },
        { id: 'i2', type: 'image', name: '碗' },
        { id: 'i3', type: 'image', name: '盘' },
        { id: 'i4', type: 'text', name: '别的', content: long },
      ],
    },
  };

  it('keeps only the scopes asked for, "full" standing for all', () => {
    expect(Object.keys(compactScopedContext(context, ['minimal'])).sort()).toEqual(['app', 'scopes', 'selectedIds', 'selectedItems', 'surface', 'visualReferences']);
    expect(Object.keys(compactScopedContext(context, ['full'])).sort()).toEqual(['app', 'calendar', 'mobrel', 'nodes', 'presets', 'scopes', 'selectedIds', 'selectedItems', 'surface', 'visualReferences', 'workflows']);
  });

  it('cuts long texts and leaves image data out', () => {
    const c = compactScopedContext(context, ['full']) as Record<string, any>;
    const [item] = c.selectedItems;
    expect(item.prompt).toBe(`${'长'.repeat(220)}...`);
    expect(item.thumbnail).toBe('[image data omitted]');
    expect(item.references).toEqual([{ id: 'r1', nodeId: 'n1', sourceItemId: 'i3', source: `${'x'.repeat(180)}...`, hasLocalPath: true }]);
    expect(c.nodes[0].prompt).toHaveLength(223);
    expect(c.app).toEqual({ surface: 'mobrel', selectedCount: 1 });
    expect(c.calendar.events).toEqual([{ id: 'e', noteLabel: 'note_1', scheduleId: 's', title: '交稿', done: false, priority: 'A', startAt: 2, tagIds: [], sourceTitle: '日程' }]);
  });

  it('lists the selected items, their references\' sources and the search\'s matches', () => {
    const m = (compactScopedContext(context, ['mobrel']) as Record<string, any>).mobrel;
    expect(m.items.map((i: { id: string }) => i.id)).toEqual(['i1', 'i2', 'i3']);
    expect(m).toMatchObject({ itemCount: 4, returnedItemCount: 3, folders: [{ id: 'f', name: '餐具', parentId: null }] });
    expect(m.items[0].glimraProfile).toEqual({ itemId: 'i1', summary: `${'长'.repeat(220)}...`, style: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'] });
  });
});

