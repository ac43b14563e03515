// The local planner every request passes first: it matches skills, reduces the snapshot to the
// context the model needs, turns the words into plan commands by fixed rules (the edits of an open
// workflow draft first), maps them to tool calls and decides whether they may run without a model.
// The draft templates live with the workflows; the window hands them in (`PlanDrafts`).
import { highestRisk, isDirectRunRequest, type RiskLevel } from '../tools/approval';
import { appToolRisk } from '../tools/catalogue';
import { buildCreativeBrief, detectStrategyWording, detectWorkflowIntent, readGenerationSettings, type CreativeBrief } from '../tools/creativeBrief';
import { matchSkills, type ContextScope } from '../tools/skills';
import { agentId } from './agentPrompt';
import { parseDraftEdit, type OpenDraft } from './draftEditRules';
import { industrialDesignDraft, industrialMultiNodeCommands } from './industrialPlan';
import { referenceBindings } from './workflowPlanner';
import type { AppContextSnapshot, LocalPlan } from './controller';

export { parseDraftEdit, type DraftEdit, type OpenDraft } from './draftEditRules';

type Rec = Record<string, unknown>;

export interface PlanCommand {
  id: string;
  domain: string;
  action: string;
  args: Rec;
  riskLevel: RiskLevel;
  sourceSkillId: string;
  requiresConfirmation: boolean;
  stepId?: string;
  createsNode?: boolean;
  outputRef?: string;
}

export interface ToolAction {
  tool: string;
  arguments: Rec;
  stepId?: string;
  createsNode?: boolean;
  outputRef?: string;
  sourceCommandId?: string;
}

export interface AgentPlan {
  id: string;
  title: string;
  userRequest: string;
  activeSkillIds: string[];
  contextScopes: ContextScope[];
  commands: PlanCommand[];
  riskLevel: RiskLevel;
  requiresConfirmation: boolean;
}

export interface LocalAgentPlan {
  matchInput: Rec;
  activeSkillIds: string[];
  contextScopes: ContextScope[];
  activeSkillPrompt: string;
  compactContext: Rec;
  plan: AgentPlan;
  deterministicLegacyActions: ToolAction[];
  shouldUseDeterministicPlan: boolean;
  trace: Rec;
}

/** The workflow draft templates, from the workflows' own code. */
export interface PlanDrafts {
  industrialReview?(request: string, options: { strategy: boolean; enabledIds?: string[] }): Rec;
  detailPage?(request: string, options: { aspectRatio?: string; targetSize?: string; resolution?: string }): Rec;
}

export interface LocalPlanInput {
  userText: string;
  context: AppContextSnapshot;
  activeDraft?: OpenDraft | null;
  drafts?: PlanDrafts;
  now?: () => number;
  random?: () => number;
}

const CONFIRMED: readonly RiskLevel[] = ['costly', 'destructive', 'system_process'];
const ALL_SCOPES = ['app', 'minimal', 'mobrel', 'canvas', 'calendar', 'ui', 'workflow', 'server', 'settings'];

// ---- plan commands ----

const DETAIL_OUTPUTS: Array<[RegExp, string]> = [
  [/主图|首图|banner|主视觉/i, 'hero_banner'],
  [/卖点图|核心卖点|selling/i, 'selling_points'],
  [/功能说明|功能图|feature/i, 'feature_explanation'],
  [/细节图|特写|细节特写|closeup/i, 'detail_closeups'],
  [/场景图|使用场景|scene/i, 'usage_scene'],
  [/材质|工艺|cmf/i, 'cmf_or_material'],
  [/参数|对比图|spec|comparison/i, 'spec_or_comparison'],
];
const OUTPUT_TITLES: Record<string, string> = {
  portfolio_cover: '作品集封面',
  portfolio_overview: '项目总览',
  case_study_detail: '案例细节页',
  final_presentation: '最终展示页',
  brand_key_visual: '品牌主视觉',
  brand_usage_scene: '品牌场景图',
  brand_detail_system: '视觉系统细节',
  concept_overview: '概念总览',
  key_visual: '关键视觉',
  detail_variation: '细节变化',
};

/** The outputs of a custom workflow draft: detail words, else the theme of the text. */
export function customDraftOutputs(text: string): string[] {
  const detail = DETAIL_OUTPUTS.filter(([re]) => re.test(text)).map(([, id]) => id);
  if (detail.length) return detail;
  if (/作品集|portfolio/i.test(text)) return ['portfolio_cover', 'portfolio_overview', 'case_study_detail', 'final_presentation'];
  if (/品牌|brand/i.test(text)) return ['brand_key_visual', 'brand_usage_scene', 'brand_detail_system', 'final_presentation'];
  return ['concept_overview', 'key_visual', 'detail_variation', 'final_presentation'];
}

const STORYBOARD_LINES = [
  '视频分镜脚本',
  '请先产出可执行的视频分镜脚本，覆盖镜头顺序、单镜头时长、转场方式、主体动作、关键帧和风格一致性。',
  '不要默认直接运行视频生成；如果后续需要创建 video generator，autoRun 必须默认为 false。',
];
const DIRECT_VIDEO = /生成视频|做(?:个|一个)?视频|出视频|成片|渲染视频|generate (?:a )?video|make (?:a )?video|render (?:a )?video/i;
const DIRECT_VIDEO_NOW = /直接.*(?:生成|做成|输出|出).*视频|直接生成视频|直接出视频/;

interface CommandBuilder {
  add(domain: string, action: string, args: Rec, risk: RiskLevel, skill: string, step?: { stepId: string; createsNode?: boolean }): PlanCommand;
}

export function buildPlanCommands(input: LocalPlanInput, activeSkillIds: readonly string[], brief: CreativeBrief | null, make: CommandBuilder): PlanCommand[] {
  const text = input.userText;
  const commands: PlanCommand[] = [];
  const has = (skill: string) => activeSkillIds.includes(skill);
  const push = (...args: Parameters<CommandBuilder['add']>) => commands.push(make.add(...args));

  if (input.activeDraft) {
    const edit = parseDraftEdit(text, input.activeDraft);
    if (edit.kind === 'save' || edit.kind === 'run') {
      push('workflow', 'update_draft', { action: 'save_draft_as_workflow', autoRun: edit.kind === 'run' }, 'safe_write', 'workflow-builder-skill');
      return commands;
    }
    if (edit.kind === 'edit') {
      push('workflow', 'update_draft', { action: edit.action, ...edit.fields }, 'safe_write', 'workflow-builder-skill');
      return commands;
    }
  }
  const intent = detectWorkflowIntent(text);
  if (has('app-navigation-skill')) {
    if (/打开mobrel|open mobrel/i.test(text)) push('app', 'open_mobrel', {}, 'safe_write', 'app-navigation-skill');
    if (/关闭mobrel|close mobrel/i.test(text)) push('app', 'close_mobrel', {}, 'safe_write', 'app-navigation-skill');
    if (/打开日历|日历/.test(text)) push('app', 'open_calendar', {}, 'safe_write', 'app-navigation-skill');
    if (/打开设置|settings/i.test(text)) push('app', 'open_settings', {}, 'safe_write', 'app-navigation-skill');
  }
  if (has('canvas-control-skill') && text.includes('清空画布')) push('canvas', 'clear_canvas', {}, 'destructive', 'canvas-control-skill');
  const selectedIds = input.context.selectedIds ?? [];
  if (has('workflow-builder-skill') && (/运行.*(?:workflow|工作流)/i.test(text) || intent?.kind === 'run')) {
    push('workflow', 'run', { nodeIds: [...selectedIds] }, 'costly', 'workflow-builder-skill');
  }
  const selected = input.context.selectedItems ?? [];
  const referenceNodes = selected.filter((i) => String(i.type ?? '').includes('image')).map((i) => i.id);
  const settings = readGenerationSettings(text);
  const creating = has('workflow-builder-skill') && intent?.kind === 'create';
  if (creating && (intent!.templateId === 'industrial-design-review' || intent!.templateId === 'product-detail-page')) {
    const bindings = referenceBindings(referenceNodes);
    if (intent!.templateId === 'industrial-design-review') {
      const base = input.drafts?.industrialReview?.(text, { strategy: detectStrategyWording([text]), ...(intent!.outputTypes.length ? { enabledIds: intent!.outputTypes } : {}) }) ?? {};
      const draft = industrialDesignDraft(base, text, referenceNodes.length);
      if (intent!.creationMode !== 'workflow_module') {
        industrialMultiNodeCommands(draft, text, referenceNodes, push);
        return commands;
      }
      push('workflow', 'create_draft', { workflowDraft: draft, languagePolicy: draft.languagePolicy, selectedReferenceImageNodeIds: referenceNodes, inputBindings: bindings }, 'safe_write', 'workflow-builder-skill');
    } else {
      const draft = input.drafts?.detailPage?.(text, { aspectRatio: settings.aspectRatio, targetSize: settings.targetSize, resolution: settings.resolution }) ?? {};
      push('workflow', 'create_draft', { workflowDraft: draft, selectedReferenceImageNodeIds: referenceNodes, inputBindings: bindings }, 'safe_write', 'workflow-builder-skill');
    }
    return commands;
  }
  if (creating && intent!.creationMode === 'workflow_module') {
    const now = (input.now ?? Date.now)();
    const outputs = customDraftOutputs(text).map((id, order) => ({
      id,
      title: OUTPUT_TITLES[id] ?? id.replace(/_/g, ' '),
      type: 'image_generator',
      order,
      aspectRatio: settings.aspectRatio ?? '16:9',
      ...(settings.targetSize ? { targetSize: settings.targetSize } : {}),
      ...(settings.resolution ? { resolution: settings.resolution } : {}),
      prompt: `生成${OUTPUT_TITLES[id] ?? id.replace(/_/g, ' ')}图片。\nOriginal request: ${text}`,
      inputs: ['product_reference_image'],
      requiresReferenceImages: true,
      enabled: true,
    }));
    const draft = {
      id: `custom-draft-${now.toString(36)}`,
      name: '自定义工作流',
      description: '根据用户需求生成的工作流',
      templateId: intent!.templateId,
      languagePolicy: { imageTextLanguage: /英文|english/i.test(text) ? 'en' : 'zh-CN' },
      inputs: [{ id: 'product_reference_image', label: '参考图', type: 'image', required: false }],
      strategy: { enabled: false, mode: 'disabled' },
      outputs,
      metadata: { originalRequest: text, createdBy: 'app-agent', editable: true, ...settings },
    };
    push('workflow', 'create_draft', { workflowDraft: draft }, 'safe_write', 'workflow-builder-skill');
    return commands;
  }
  if (has('creative-product-design-skill') && brief) {
    const direct = isDirectRunRequest(text);
    const sizes: Rec = {};
    for (const key of ['aspectRatio', 'targetSize', 'resolution'] as const) if (brief.dimensions[key]) sizes[key] = brief.dimensions[key];
    const search = brief.isEdit ? {} : { glimraSearch: { query: text, topK: 8 } };
    const roles = referenceNodes.map((nodeId) => ({ nodeId, role: 'SUBJECT_REF' }));
    if (brief.requiresStrategyFirst && brief.mediaType === 'image' && !brief.isEdit && !brief.requiresStoryboardFirst && direct) {
      push('canvas', 'create_design_pipeline', { request: text, projectBrief: brief.projectBrief, generatorPrompt: brief.generatorPrompt, inputIds: referenceNodes, referenceCount: 5, autoRunAnalysis: true, autoRunGenerator: true, ...sizes, toolHint: brief.toolHint, skillMeta: { taskKind: brief.taskKind } }, 'costly', 'creative-product-design-skill', { stepId: 'productDesignPipeline', createsNode: true });
      return commands;
    }
    if (brief.requiresStoryboardFirst || brief.requiresStrategyFirst) {
      const storyboard = brief.requiresStoryboardFirst;
      const prompt = storyboard
        ? [STORYBOARD_LINES[0], `画幅比例：${brief.dimensions.aspectRatio ?? '16:9'}`, ...STORYBOARD_LINES.slice(1), brief.generatorPrompt].join('\n')
        : brief.generatorPrompt;
      const config = storyboard ? { agent: 'presentation_writer', artifact: 'Document', mode: 'generation' } : { agent: 'design_strategist', artifact: 'DesignStrategy', mode: 'analysis' };
      const stepId = storyboard ? 'storyboardScript' : 'productStrategy';
      push('canvas', 'create_text_agent', { prompt, inputIds: [...selectedIds], autoRun: false, designAgentConfig: config }, 'safe_write', 'creative-product-design-skill', { stepId, createsNode: true });
      if (storyboard && !DIRECT_VIDEO.test(text)) {
        const ratio = brief.dimensions.aspectRatio ?? '16:9';
        const sheet = [
          `${ratio} 视频分镜图 / Storyboard Sheet`,
          'Generate a 4-6 panel visual storyboard sheet from the connected storyboard script and selected references.',
          'Keep shot order, duration cues, transitions, subject action, key frames, and visual style consistent.',
          brief.generatorPrompt,
        ].join('\n');
        push('canvas', 'create_generator', { mediaType: 'image', prompt: sheet, ...search, inputIds: [`$${stepId}.nodeId`, ...referenceNodes], referenceRoles: roles, autoRun: false, ...sizes, skillMeta: { taskKind: 'storyboard' } }, 'safe_write', 'creative-product-design-skill', { stepId: 'storyboardSheet', createsNode: true });
        return commands;
      }
      if (storyboard && !direct) return commands;
    }
    const video = brief.mediaType === 'video';
    const autoRun = video ? DIRECT_VIDEO_NOW.test(text) : direct;
    const inputIds = [...selectedIds, ...(brief.requiresStrategyFirst ? ['$productStrategy.nodeId'] : [])];
    push('canvas', 'create_generator', { mediaType: brief.mediaType, prompt: brief.generatorPrompt, ...search, inputIds, autoRun, referenceRoles: roles, ...sizes }, video ? 'costly' : 'safe_write', 'creative-product-design-skill', { stepId: video ? 'videoGenerator' : 'creativeGenerator', createsNode: true });
  }
  return commands;
}

// ---- commands to tools ----

const WORKFLOW_TOOLS: Record<string, string> = {
  apply: 'canvas_apply_workflow',
  create: 'canvas_create_workflow',
  create_draft: 'canvas_create_workflow_draft',
  update_draft: 'canvas_update_workflow_draft',
  run: 'canvas_run_workflow',
};
const CANVAS_TOOLS = new Set(['create_design_pipeline', 'create_generator', 'create_text_agent', 'add_text', 'connect_nodes', 'organize', 'run_workflow']);
const DEFINITION_KEYS = ['name', 'label', 'description', 'hint', 'templateId', 'inputs', 'steps', 'metadata'];

/** The tool call a plan command stands for. */
export function commandToAction(command: PlanCommand): ToolAction {
  const { domain, action, args } = command;
  let tool: string;
  let toolArgs: Rec;
  if (['app', 'mobrel', 'calendar', 'ui', 'server'].includes(domain)) {
    tool = { app: 'app_navigate', mobrel: 'mobrel_manage', calendar: 'calendar_manage', ui: 'app_ui_interact', server: 'app_navigate' }[domain]!;
    toolArgs = { action, ...args };
  } else if (domain === 'media') {
    tool = 'canvas_create_media_tool';
    toolArgs = { ...args };
  } else if (domain === 'workflow' && WORKFLOW_TOOLS[action]) {
    tool = WORKFLOW_TOOLS[action];
    toolArgs = { ...args };
    const definition = args.workflowDefinition as Rec | undefined;
    if (action === 'create' && definition && typeof definition === 'object') {
      for (const key of DEFINITION_KEYS) if (toolArgs[key] === undefined && definition[key] !== undefined) toolArgs[key] = definition[key];
      if (toolArgs.templateId === undefined && definition.template !== undefined) toolArgs.templateId = definition.template;
    }
  } else if (domain === 'canvas') {
    if (CANVAS_TOOLS.has(action)) {
      tool = `canvas_${action}`;
      toolArgs = { ...args };
    } else {
      tool = 'canvas_manage';
      toolArgs = { action, ...args };
    }
  } else {
    tool = action;
    toolArgs = { ...args };
  }
  const out: ToolAction = { tool, arguments: toolArgs, sourceCommandId: command.id };
  if (command.stepId !== undefined) out.stepId = command.stepId;
  if (command.createsNode !== undefined) out.createsNode = command.createsNode;
  if (command.outputRef !== undefined) out.outputRef = command.outputRef;
  return out;
}

// ---- trusting the plan ----

export function shouldUseDeterministicPlan(
  plan: AgentPlan,
  actions: readonly ToolAction[],
  bestScore: number,
  creative: { active: boolean; brief: CreativeBrief | null; hasSelectedImages: boolean },
): boolean {
  if (!plan.commands.length || !actions.length || plan.riskLevel === 'destructive' || plan.riskLevel === 'system_process') return false;
  if (plan.commands.every((c) => c.domain === 'workflow' && ['update_draft', 'save_draft', 'run_draft'].includes(c.action))) return true;
  if (bestScore < 0.5) return false;
  const b = creative.brief;
  if (creative.active && b) {
    const kind = b.taskKind === 'image' ? 'generate' : b.taskKind === 'product-design' ? 'product_design' : b.taskKind;
    const cmf = b.product.focus.some((f) => /cmf/i.test(f));
    if (b.requiresStoryboardFirst || ['generate', 'product_design', 'edit'].includes(kind) || cmf || b.dimensions.aspectRatio || b.dimensions.targetSize || b.dimensions.resolution || creative.hasSelectedImages) return true;
  }
  return !plan.commands.some((c) => c.riskLevel === 'destructive' || c.riskLevel === 'system_process');
}

// ---- compact context ----

const SHORT = 180;
const cutText = (v: unknown, n: number): unknown => (typeof v === 'string' && [...v].length > n ? `${[...v].slice(0, n).join('')}...` : v);
const shortForm = (v: unknown): unknown => (typeof v === 'string' && v.startsWith('data:image') ? '[image data omitted]' : cutText(v, SHORT));
const firsts = (v: unknown, n: number, each?: number): unknown => (Array.isArray(v) ? v.slice(0, n).map((x) => (each ? cutText(x, each) : x)) : v);
const defined = (r: Rec): Rec => Object.fromEntries(Object.entries(r).filter(([, v]) => v !== undefined));

function compactReference(r: Rec): Rec {
  return defined({ id: r.id, nodeId: r.nodeId, sourceItemId: r.sourceItemId, outputId: r.outputId, name: r.name, mediaType: r.mediaType, source: shortForm(r.source), hasLocalPath: typeof r.path === 'string' && r.path !== '' });
}

function compactProfile(p: unknown): unknown {
  if (!p || typeof p !== 'object') return undefined;
  const g = p as Rec;
  return defined({
    itemId: g.itemId,
    summary: cutText(g.summary, 220),
    objects: firsts(g.objects, 6),
    category: g.category,
    form: g.form,
    cmf: g.cmf,
    style: firsts(g.style, 8),
    interaction: firsts(g.interaction, 6),
    scene: firsts(g.scene, 6),
    mood: firsts(g.mood, 6),
    userTags: firsts(g.userTags, 12),
    userNotes: firsts(g.userNotes, 6, 120),
  });
}

/** The parts of the snapshot the scopes ask for, each text cut short. */
export function compactScopedContext(context: AppContextSnapshot, scopes: readonly string[]): Rec {
  const wanted = scopes.includes('full') ? ALL_SCOPES : scopes;
  const selectedIds = context.selectedIds ?? [];
  const selectedItems = (context.selectedItems ?? []).map((i) =>
    defined({
      id: i.id,
      sourceItemId: i.sourceItemId,
      name: i.name,
      type: i.type,
      status: i.status,
      prompt: cutText(i.prompt, 220),
      thumbnail: shortForm(i.thumbnail),
      referenceCount: i.referenceCount,
      references: Array.isArray(i.references) ? i.references.map((r) => compactReference(r as unknown as Rec)) : undefined,
    }),
  );
  const out: Rec = {
    scopes: [...scopes],
    surface: context.surface,
    selectedIds,
    selectedItems,
    visualReferences: (context.visualReferences ?? []).map((r) => compactReference(r as unknown as Rec)),
  };
  if (wanted.includes('app') || wanted.includes('minimal')) out.app = { surface: context.surface, selectedCount: selectedIds.length };
  const mobrel = context.mobrel;
  if (wanted.includes('mobrel') && mobrel) {
    const all = mobrel.items ?? [];
    const chosen = new Set<string>(selectedIds);
    for (const i of context.selectedItems ?? []) {
      chosen.add(i.id);
      if (typeof i.sourceItemId === 'string') chosen.add(i.sourceItemId);
      for (const r of i.references ?? []) if (typeof (r as Rec).sourceItemId === 'string') chosen.add((r as Rec).sourceItemId as string);
    }
    for (const r of context.visualReferences ?? []) if (typeof (r as Rec).sourceItemId === 'string') chosen.add((r as Rec).sourceItemId as string);
    const needle = String(mobrel.searchQuery ?? '').trim().toLowerCase();
    const matches = (i: Rec) => needle !== '' && [i.id, i.name, i.content, i.folderId, i.remarks].some((v) => typeof v === 'string' && v.toLowerCase().includes(needle));
    const items = all.filter((i) => chosen.has(i.id) || matches(i)).slice(0, 40);
    out.mobrel = {
      activeTab: mobrel.activeTab,
      activeFolderId: mobrel.activeFolderId,
      searchQuery: mobrel.searchQuery,
      pinned: mobrel.pinned,
      folders: (mobrel.folders ?? []).map((f) => ({ id: f.id, name: f.name, parentId: f.parentId })),
      itemCount: all.length,
      returnedItemCount: items.length,
      items: items.map((i) =>
        defined({
          id: i.id,
          type: i.type,
          name: i.name,
          folderId: i.folderId,
          quickAccess: i.quickAccess,
          content: cutText(i.content, 220),
          remarks: Array.isArray(i.remarks) ? firsts(i.remarks, 3, 120) : cutText(i.remarks, 120),
          glimraProfile: compactProfile(i.glimraProfile),
        }),
      ),
    };
  }
  if (wanted.includes('canvas')) {
    out.nodes = (context.nodes ?? []).map((n) => defined({ id: n.id, sourceItemId: n.sourceItemId, type: n.type, name: n.name, prompt: cutText(n.prompt, 220), inputs: n.inputs, status: n.status }));
    out.presets = context.presets ?? [];
    out.workflows = context.workflows ?? [];
  }
  if (wanted.includes('calendar') && context.calendar) {
    const c = context.calendar;
    out.calendar = {
      activeDate: c.activeDate,
      activeMonth: c.activeMonth,
      tagFilter: c.tagFilter,
      events: (c.events ?? []).map((e) => defined({ id: e.id, noteLabel: e.noteLabel, scheduleId: e.scheduleId, title: e.title, done: e.done, priority: e.priority, startAt: e.startAt, tagIds: e.tagIds, sourceTitle: e.sourceTitle })),
    };
  }
  return out;
}

// ---- the planner ----

export function buildLocalPlan(input: LocalPlanInput): LocalAgentPlan {
  const now = input.now ?? Date.now;
  const random = input.random ?? Math.random;
  const ctx = input.context;
  const selectedIds = ctx.selectedIds ?? [];
  const selectedItems = ctx.selectedItems ?? [];
  const hasSelectedImages = selectedItems.some((i) => String(i.type ?? '').includes('image')) || (ctx.visualReferences ?? []).length > 0;
  const matchInput = {
    userText: input.userText,
    surface: ctx.surface,
    selectedItemCount: selectedIds.length || selectedItems.length,
    selectedNodeCount: ctx.surface === 'canvas' ? selectedIds.length : 0,
    hasSelectedImages,
    hasCanvasContext: (ctx.nodes ?? []).length > 0,
  };
  const skills = matchSkills(matchInput);
  const bestScore = skills.matches[0]?.match.score ?? 0;
  const creativeActive = skills.activeSkillIds.includes('creative-product-design-skill');
  const brief = creativeActive ? buildCreativeBrief(input.userText, { selectedImageCount: selectedItems.filter((i) => String(i.type ?? '').includes('image')).length }) : null;
  const make: CommandBuilder = {
    add: (domain, action, args, riskLevel, sourceSkillId, step) => {
      const command: PlanCommand = { id: agentId('app-agent-command', now(), random), domain, action, args, riskLevel, sourceSkillId, requiresConfirmation: CONFIRMED.includes(riskLevel) };
      if (step) {
        command.stepId = step.stepId;
        command.createsNode = step.createsNode ?? true;
        command.outputRef = `$${step.stepId}.nodeId`;
      }
      return command;
    },
  };
  const commands = buildPlanCommands(input, skills.activeSkillIds, brief, make);
  const draftEdit = commands.length > 0 && commands.every((c) => c.domain === 'workflow' && c.action === 'update_draft');
  const riskLevel = highestRisk(commands.map((c) => c.riskLevel));
  const first = input.userText.split('\n').map((l) => l.trim()).find(Boolean) ?? '';
  const saving = draftEdit && commands[0].args.action === 'save_draft_as_workflow';
  const plan: AgentPlan = {
    id: agentId('app-agent-plan', now(), random),
    title: draftEdit ? (saving ? 'Save Workflow Draft' : 'Update Workflow Draft') : [...first].slice(0, 40).join('') || 'App Agent Plan',
    userRequest: input.userText,
    activeSkillIds: skills.activeSkillIds,
    contextScopes: skills.contextScopes,
    commands,
    riskLevel,
    requiresConfirmation: draftEdit ? CONFIRMED.includes(riskLevel) : commands.some((c) => c.requiresConfirmation),
  };
  const actions = commands.map(commandToAction);
  const trusted = shouldUseDeterministicPlan(plan, actions, bestScore, { active: creativeActive, brief, hasSelectedImages });
  const intent = detectWorkflowIntent(input.userText);
  const trace: Rec = {
    id: agentId('app-agent-trace', now(), random),
    userRequest: input.userText,
    activeSkillIds: skills.activeSkillIds,
    contextScopes: skills.contextScopes,
    plan,
    plannedCommands: commands,
    executedLegacyActions: [],
    llmGeneratedActions: [],
    deterministicActionsUsed: trusted,
    confirmationRequired: plan.requiresConfirmation,
    workflowIntentDetected: Boolean(intent),
    workflowCreationMode: intent?.creationMode,
    outputTypes: intent?.outputTypes,
    workflowTemplateId: intent?.templateId,
  };
  if (intent?.templateId === 'industrial-design-review' && !commands.some((c) => c.domain === 'workflow')) trace.fallbackMode = 'multi-node';
  return {
    matchInput,
    activeSkillIds: skills.activeSkillIds,
    contextScopes: skills.contextScopes,
    activeSkillPrompt: skills.skillPrompt,
    compactContext: compactScopedContext(ctx, skills.contextScopes),
    plan,
    deterministicLegacyActions: actions,
    shouldUseDeterministicPlan: trusted,
    trace,
  };
}

/** The plan in the controller's terms. */
export function toControllerPlan(local: LocalAgentPlan): LocalPlan {
  return {
    activeSkillIds: local.activeSkillIds,
    contextScopes: local.contextScopes,
    skillPrompt: local.activeSkillPrompt,
    compactContext: local.compactContext,
    deterministicActions: local.deterministicLegacyActions,
    useDeterministicActions: local.shouldUseDeterministicPlan,
    riskLevel: highestRisk(local.deterministicLegacyActions.map((a) => appToolRisk(a.tool, a.arguments))),
  };
}
