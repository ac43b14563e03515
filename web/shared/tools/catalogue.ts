// The 30 application tools the agent and chat may call: their parameter schemas, labels and
// descriptions as the model is sent them, the read-only ones, the risk rules that depend on the
// arguments, the manifest the system prompt carries, and the schema of the JSON action reply that
// models without function calls (and Codex turns) answer with.
import type { RiskLevel } from './approval';
import { checkValue, type ArgumentProblem, type ParametersSchema, type ToolSchema } from './toolSchema';

type Props = Record<string, ToolSchema>;

const S: ToolSchema = { type: 'string' };
const T: ToolSchema = { type: ['string', 'null'] };
const N: ToolSchema = { type: ['number', 'null'] };
const NUM: ToolSchema = { type: 'number' };
const B: ToolSchema = { type: ['boolean', 'null'] };
const BOOL: ToolSchema = { type: 'boolean' };
const OBJ: ToolSchema = { type: 'object' };
const L: ToolSchema = { type: 'array', items: S };
const oneOf = (values: readonly string[]): ToolSchema => ({ type: 'string', enum: values });
const orNull = (values: readonly string[]): ToolSchema => ({ type: ['string', 'null'], enum: [...values, null] });
const listOf = (values: readonly string[]): ToolSchema => ({ type: 'array', items: oneOf(values) });
const textOrObject: ToolSchema = { type: ['string', 'object'] };
const between = (schema: ToolSchema, minimum: number, maximum: number): ToolSchema => ({ ...schema, minimum, maximum });
const obj = (properties: Props, required: string[] = [], additionalProperties = false): ParametersSchema => ({
  type: 'object',
  properties,
  required,
  additionalProperties,
});

export const CONTEXT_SCOPES = ['minimal', 'app', 'mobrel', 'canvas', 'calendar', 'settings', 'server', 'ui', 'full'] as const;
export const NAVIGATION_ACTIONS = ['open_mobrel', 'close_mobrel', 'toggle_pin', 'enter_canvas', 'exit_canvas', 'switch_tab', 'open_folder', 'search', 'clear_search', 'open_settings', 'open_text_capture', 'open_notes', 'open_calendar', 'undo', 'minimize', 'toggle_maximize'] as const;
export const MOBREL_ACTIONS = ['create_text', 'add_web_image', 'create_folder', 'rename_folder', 'delete_folder', 'select_items', 'clear_selection', 'delete_items', 'move_items', 'set_quick_access', 'open_item', 'create_floating_note', 'add_items_to_canvas', 'update_item'] as const;
export const CANVAS_ACTIONS = ['select_nodes', 'clear_selection', 'delete_nodes', 'clear_canvas', 'duplicate_nodes', 'move_nodes', 'resize_node', 'disconnect_nodes', 'focus_node', 'fit_view', 'zoom', 'undo', 'add_mobrel_items', 'update_node', 'run_nodes'] as const;
export const CALENDAR_ACTIONS = ['open', 'jump_today', 'select_date', 'add_schedule', 'update_schedule', 'delete_schedule', 'convert_text_notes_to_schedule'] as const;
export const INTERFACE_ACTIONS = ['click', 'set_value', 'press_key'] as const;
export const GLIMRA_REFERENCE_ROLES = ['FORM_REF', 'CMF_REF', 'STRUCTURE_REF', 'INTERACTION_REF', 'MOOD_REF', 'SUBJECT_REF'] as const;
export const NODE_REFERENCE_ROLES = ['BASE', 'STYLE_REF', 'LAYOUT_REF', 'SUBJECT_REF', 'NONE'] as const;
export const AGENT_ROLES = ['requirement_analyzer', 'glimra_analyzer', 'design_strategist', 'design_reviewer', 'presentation_writer', 'seedance_video_analyzer', 'general'] as const;
export const ARTIFACT_TYPES = ['DesignBrief', 'ResearchReport', 'GlimraAnalysis', 'DesignStrategy', 'DesignReview', 'PromptPackage', 'SeedancePrompt', 'Document'] as const;
export const THINKING_MODES = ['analysis', 'generation', 'review'] as const;
export const CANDIDATE_STATES = ['candidate', 'selected', 'rejected'] as const;
export const FIDELITY_LEVELS = ['L1', 'L2', 'L3', 'L4'] as const;
export const ORGANISATION_STRATEGIES = ['topic', 'topic_color'] as const;
export const MEDIA_TOOL_TYPES = ['frame-interpolation', 'image-enhancement', 'video-enhancement'] as const;
export const DRAFT_ACTIONS = ['add_output', 'remove_output', 'update_output_prompt', 'set_language', 'toggle_strategy', 'save_draft_as_workflow'] as const;
export const SCHEDULE_PRIORITIES = ['S', 'A', 'B', 'C'] as const;
export const IMAGE_POLICY_RULES = ['product_consistency', 'structure_credibility', 'no_structure_drift', 'brand_feel', 'atmosphere', 'premium_lighting', 'material_quality', 'depth_of_field', 'chinese_labels', 'ecommerce_layout', 'detail_closeup', 'scene_storytelling', 'clean_background', 'no_random_text', 'no_fake_specs', 'no_over_sci_fi'] as const;

export const designAgentConfigSchema = obj({ agentRole: orNull(AGENT_ROLES), outputArtifactType: orNull(ARTIFACT_TYPES), thinkingMode: orNull(THINKING_MODES) });
export const glimraReferenceSchema = obj(
  { itemId: S, role: oneOf(GLIMRA_REFERENCE_ROLES), reason: S, matchedFeatures: L, confidence: N, state: orNull(CANDIDATE_STATES) },
  ['itemId', 'role', 'reason'],
);
export const skillMetaSchema = obj({ skillId: T, originalRequest: T, fidelity: orNull(FIDELITY_LEVELS), productCategory: T, focus: L }, [], true);
export const imagePolicySchema = obj({
  rules: obj(Object.fromEntries(IMAGE_POLICY_RULES.map((k) => [k, B]))),
  defaultPreset: T,
  panelExpanded: B,
  updatedAt: N,
});
export const workflowInputSchema = obj({ id: S, type: S, required: B, label: T, bindingState: orNull(['bound', 'unbound']) }, [], true);
export const workflowStepSchema = obj(
  {
    id: T,
    type: orNull(['text_agent', 'image_generator', 'reference_image_bridge']),
    kind: orNull(['text', 'image-generator', 'reference-image-bridge']),
    mediaType: orNull(['image', 'video']),
    title: T,
    label: T,
    prompt: T,
    outputRole: T,
    bridgeType: orNull(['reference_image']),
    inputStepIds: L,
    visualInputStepIds: L,
    textInputStepIds: L,
    inputRoles: OBJ,
    acceptsExternalInputs: B,
    externalInputTypes: listOf(['image', 'text', 'video']),
    outputType: orNull(['image', 'image[]', 'text', 'video', 'video[]']),
    required: B,
    requiresReferenceImages: B,
    optional: B,
    aspectRatio: T,
    targetSize: T,
    resolution: T,
    outputFormat: T,
    count: N,
    toolHint: T,
    designAgentConfig: designAgentConfigSchema,
    skillMeta: OBJ,
    imagePolicy: imagePolicySchema,
  },
  [],
  true,
);
export const workflowDefinitionSchema = obj(
  {
    id: S,
    name: S,
    description: S,
    templateId: T,
    creationMode: orNull(['workflow_module', 'canvas_nodes_fallback']),
    strategyStepMode: orNull(['auto', 'enabled', 'disabled']),
    inputs: { type: 'array', items: workflowInputSchema },
    steps: { type: 'array', items: workflowStepSchema },
    metadata: OBJ,
    executionOrder: { type: 'array', items: L },
  },
  [],
  true,
);

export interface CatalogueTool {
  name: string;
  label: string;
  description: string;
  parameters: ParametersSchema;
}

const tool = (name: string, label: string, description: string, parameters: ParametersSchema): CatalogueTool => ({ name, label, description, parameters });
const coverage = obj({ folderId: T, recursive: B, strategy: orNull(ORGANISATION_STRATEGIES), categories: L });
const generationSizes = { aspectRatio: T, targetSize: T, resolution: T, toolHint: T };

/** In the order they are sent to the model. */
export const APP_TOOLS: readonly CatalogueTool[] = [
  tool('app_get_context', '读取软件状态', '读取指定 scopes 的 compact 软件上下文。', obj({ scopes: listOf(CONTEXT_SCOPES), detail: orNull(['compact', 'full']) })),
  tool('app_get_ui_snapshot', '读取可见控件', '读取当前可见 UI 控件快照，返回可交互 elementId。', obj({})),
  tool('app_ui_interact', '复刻界面操作', '按 elementId 复刻一次点击、输入或按键。', obj({ action: oneOf(INTERFACE_ACTIONS), elementId: S, value: T, key: T }, ['action', 'elementId'])),
  tool('app_navigate', '操作软件界面', '执行全局界面导航、搜索、入口和窗口操作。', obj({ action: oneOf(NAVIGATION_ACTIONS), tab: T, folderId: T, query: T }, ['action'])),
  tool(
    'analyze_glimra',
    '分析Glimra图片',
    '使用当前 Agent LLM API 分析一张Mobrel图片并把结构化 GlimraProfile 写回素材。',
    obj({ itemId: S, imageSource: T, existingProfile: { type: ['object', 'null'] }, userTags: L, userNotes: L, forceRefresh: B }, ['itemId']),
  ),
  tool(
    'analyze_glimras_batch',
    '批量分析Glimra图片',
    '创建后台批量图片分析任务，使用当前 Agent LLM API 为历史素材补全 GlimraProfile。',
    obj({ itemIds: L, forceRefresh: B, priority: orNull(['low', 'normal', 'high']) }, ['itemIds']),
  ),
  tool('get_glimra_analysis_job', '查询Glimra分析进度', '查询批量 GlimraProfile 分析任务的进度和错误。', obj({ jobId: S }, ['jobId'])),
  tool(
    'mobrel_search_glimras',
    '检索Quillory',
    '根据项目需求检索用户长期收藏的图片Glimra，并返回推荐参考角色、原因和匹配特征。',
    obj({ query: S, projectBrief: textOrObject, referenceRole: orNull(GLIMRA_REFERENCE_ROLES), folderIds: L, topK: between(N, 1, 8) }, ['query', 'projectBrief']),
  ),
  tool(
    'mobrel_manage',
    '操作Quillory',
    '操作Mobrel素材、文件夹、选择和便签。',
    obj({ action: oneOf(MOBREL_ACTIONS), targetIds: L, folderId: T, name: T, content: T, url: T, enabled: B }, ['action']),
  ),
  tool('mobrel_get_analysis_coverage', '统计图片分析覆盖率', '统计指定文件夹或整个Mobrel的图片分析覆盖率。直接扫描完整Mobrel，不需要素材 ID。', coverage),
  tool(
    'mobrel_plan_organization',
    '预览智能整理',
    '根据图片已有 GlimraProfile 在本地生成完整整理预览，不调用模型、不移动素材，也不需要素材 ID。默认使用当前文件夹。',
    coverage,
  ),
  tool(
    'mobrel_apply_organization',
    '执行智能整理',
    '执行已预览的Mobrel整理计划。必须传入 mobrel_plan_organization 返回的 planId；这是批量移动操作，执行前需要用户确认。',
    obj({ planId: S, minimumConfidence: between(N, 0, 1) }, ['planId']),
  ),
  tool(
    'canvas_manage',
    '操作画布节点',
    '操作已有画布节点和画布视图。',
    obj(
      { action: oneOf(CANVAS_ACTIONS), targetIds: L, sourceId: T, targetId: T, x: N, y: N, width: N, height: N, deltaX: N, deltaY: N, scale: N, name: T, provider: T, model: T, aspectRatio: T, outputFormat: T, count: N },
      ['action'],
    ),
  ),
  tool(
    'calendar_manage',
    '操作日历日程',
    '操作日历、日程和文字便签转日程。',
    obj(
      { action: oneOf(CALENDAR_ACTIONS), scheduleId: T, noteLabel: T, targetIds: L, text: T, title: T, date: T, priority: orNull(SCHEDULE_PRIORITIES), done: B, tagId: T },
      ['action'],
    ),
  ),
  tool('canvas_get_context', '读取画布', '读取当前画布节点、选择、可用预设和工作流。', obj({})),
  tool(
    'canvas_create_design_pipeline',
    '创建产品设计链路',
    '根据产品设计需求仅检索Quillory里已有的分析标签和元数据，按品类 2 张、造型 2 张、颜色/明确风格 1 张选取五张图片；把五张图同时连接设计分析 Agent 和下游生图节点。',
    obj(
      {
        request: S,
        projectBrief: textOrObject,
        analysisPrompt: T,
        generatorPrompt: T,
        inputIds: L,
        referenceCount: between(N, 5, 5),
        autoRunAnalysis: BOOL,
        autoRunGenerator: BOOL,
        presetId: T,
        provider: T,
        model: T,
        ...generationSizes,
        skillMeta: skillMetaSchema,
      },
      ['request'],
    ),
  ),
  tool(
    'canvas_create_generator',
    '创建生成节点',
    '创建图片或视频生成节点，可连接已有输入节点。',
    obj(
      {
        mediaType: oneOf(['image', 'video']),
        prompt: S,
        presetId: T,
        inputIds: L,
        autoRun: BOOL,
        sourceImageNodeId: T,
        referenceImageNodeIds: L,
        referenceRoles: { type: 'array', items: obj({ nodeId: S, role: oneOf(NODE_REFERENCE_ROLES) }, ['nodeId', 'role']) },
        ...generationSizes,
        skillMeta: skillMetaSchema,
        imagePolicy: imagePolicySchema,
        glimraReferences: { type: 'array', items: glimraReferenceSchema },
      },
      ['mediaType'],
    ),
  ),
  tool('canvas_create_media_tool', '创建媒体处理节点', '创建本地媒体处理节点。', obj({ toolType: oneOf(MEDIA_TOOL_TYPES), inputIds: L, autoRun: BOOL }, ['toolType'])),
  tool(
    'canvas_create_preset',
    '创建节点预设',
    '创建或更新可复用的画布 Prompt 预设。',
    obj(
      { presetId: S, label: S, hint: S, prompt: S, aspectRatio: S, outputFormat: S, count: NUM, createNode: BOOL, mediaType: oneOf(['image', 'video']), inputIds: L },
      ['label', 'prompt'],
    ),
  ),
  tool('canvas_add_text', '添加文字节点', '在画布添加一个静态文字说明节点。', obj({ content: S }, ['content'])),
  tool(
    'canvas_create_text_agent',
    '创建 Design Agent 节点',
    '创建一个可运行的 Agent 文字节点。',
    obj({ prompt: S, inputIds: L, autoRun: BOOL, designAgentConfig: designAgentConfigSchema }, ['prompt']),
  ),
  tool('canvas_run_text_agent', '运行 Design Agent 节点', '运行指定或当前选中的 Agent 文字节点，生成/刷新中间的文本结果。', obj({ nodeId: S })),
  tool('canvas_apply_workflow', '应用工作流', '按 ID 或名称添加已有工作流，并自动连接当前选中素材。', obj({ workflowId: S, workflowName: S, projectBrief: S, inputIds: L })),
  tool(
    'canvas_create_workflow',
    '创建工作流',
    '创建并插入一个新的可复用工作流模块。',
    obj({
      name: T,
      label: T,
      description: T,
      hint: T,
      templateId: T,
      inputIds: L,
      selectedReferenceImageNodeIds: L,
      inputBindings: OBJ,
      autoApplyToCanvas: B,
      autoRun: BOOL,
      inputs: { type: 'array', items: workflowInputSchema },
      steps: { type: 'array', items: workflowStepSchema },
      glimraReferences: { type: 'array', items: glimraReferenceSchema },
      metadata: OBJ,
      workflowDefinition: workflowDefinitionSchema,
    }),
  ),
  tool('canvas_create_workflow_draft', '创建工作流草稿', '创建可编辑工作流草稿，展示给用户确认后再保存为正式工作流。', obj({ workflowDraft: OBJ, languagePolicy: OBJ })),
  tool(
    'canvas_update_workflow_draft',
    '更新工作流草稿',
    '更新当前工作流草稿的输出节点、语言策略或strategy 开关。',
    obj({ action: oneOf(DRAFT_ACTIONS), outputId: T, outputSpec: OBJ, languagePolicy: OBJ, strategyEnabled: B }, ['action']),
  ),
  tool('canvas_update_prompt', '修改 Prompt', '修改指定生成节点的 Prompt。', obj({ nodeId: S, prompt: S }, ['nodeId', 'prompt'])),
  tool('canvas_connect_nodes', '连接节点', '将一个素材或上游节点连接到目标生成/工作流节点。', obj({ sourceId: S, targetId: S }, ['sourceId', 'targetId'])),
  tool('canvas_organize', '整理画布', '整理全部节点或指定节点的布局。', obj({ nodeIds: L })),
  tool('canvas_run_workflow', '运行工作流', '运行指定或当前选中的工作流节点。这个操作可能产生 API 费用。', obj({ nodeIds: L })),
];

const BY_NAME = new Map(APP_TOOLS.map((t) => [t.name, t]));

export function catalogueTool(name: string): CatalogueTool | undefined {
  return BY_NAME.get(name);
}

export const READ_ONLY_TOOLS: readonly string[] = ['app_get_context', 'app_get_ui_snapshot', 'canvas_get_context', 'mobrel_search_glimras', 'get_glimra_analysis_job', 'mobrel_get_analysis_coverage', 'mobrel_plan_organization'];
/** Wait for the user whatever their level. */
export const ALWAYS_CONFIRM_TOOLS: readonly string[] = ['mobrel_apply_organization', 'app_ui_interact'];

/** The level of one call of a catalogue tool (an unknown name is an ordinary write). */
export function appToolRisk(name: string, args: Readonly<Record<string, unknown>>): RiskLevel {
  const action = typeof args.action === 'string' ? args.action : '';
  if (READ_ONLY_TOOLS.includes(name)) return 'read';
  if (name === 'analyze_glimra' || name === 'analyze_glimras_batch' || name === 'app_ui_interact') return 'safe_write';
  if (
    (name === 'mobrel_manage' && (action === 'delete_items' || action === 'delete_folder')) ||
    (name === 'calendar_manage' && action === 'delete_schedule') ||
    (name === 'canvas_manage' && (action === 'delete_nodes' || action === 'clear_canvas'))
  ) {
    return 'destructive';
  }
  if (
    (name === 'canvas_manage' && action === 'run_nodes') ||
    name === 'canvas_run_workflow' ||
    name === 'canvas_run_text_agent' ||
    (name === 'canvas_create_design_pipeline' && (args.autoRunAnalysis !== false || args.autoRunGenerator === true)) ||
    ((name === 'canvas_create_generator' || name === 'canvas_create_media_tool') && args.autoRun === true)
  ) {
    return 'costly';
  }
  if (name === 'app_navigate' && ['start_service', 'stop_service', 'restart_service'].includes(action)) return 'system_process';
  if (name === 'app_navigate' && (action === 'open_external_url' || action === 'start_tunnel')) return 'external_network';
  return 'safe_write';
}

export const TOOL_MANIFEST = [
  'Tool manifest:',
  '- app_get_context: read compact scoped context; pass scopes instead of assuming full app context.',
  '- app_navigate: global navigation, search, settings, notes, calendar and window actions.',
  '- mobrel_manage: mobrel materials, folders, selections and notes.',
  '- mobrel_get_analysis_coverage/mobrel_plan_organization: scan the complete mobrel or folder locally from stored GlimraProfile metadata; use these for bulk organization instead of requesting or listing material IDs.',
  '- mobrel_apply_organization: apply only a previously previewed organization plan; never invent a planId and wait for confirmation before moving materials.',
  '- mobrel_search_glimras: metadata-only retrieval of at most 8 compact candidates. Respect candidate/selected/rejected state and confidence thresholds.',
  '- analyze_glimra/analyze_glimras_batch/get_glimra_analysis_job: explicit library-maintenance tools only; never call them during an ordinary creative request.',
  '- calendar_manage: calendar schedule actions.',
  '- canvas_manage: existing canvas node operations.',
  '- canvas_create_design_pipeline: for a direct product-design request, retrieve 5 mobrel images from existing analyzed tags/metadata only: 2 category, 2 form, 1 color/CMF or explicit style. Explicit mechanical/minimal/etc. style wording must drive the style slot. Connect all 5 images to both the visual Design Agent analysis and downstream image generator.',
  '- canvas_create_text_agent: create a Design Agent Node; set designAgentConfig for requirement, glimra, strategy, review, presentation, Seedance video analysis, or general text assets.',
  '- canvas_create_generator/canvas_create_media_tool/canvas_create_workflow: create visual execution nodes and workflows.',
  '- app_ui_interact: last-resort visible UI fallback; always confirmed.',
].join('\n');

const EVERY_PROPERTY = ['app_ui_interact', 'app_navigate', 'analyze_glimra', 'analyze_glimras_batch', 'mobrel_search_glimras', 'mobrel_manage', 'mobrel_get_analysis_coverage', 'mobrel_plan_organization', 'canvas_manage', 'calendar_manage', 'canvas_create_media_tool'];
const unbounded = (s: ToolSchema): ToolSchema => {
  const { minimum: _min, maximum: _max, ...rest } = s;
  return rest;
};
const nullable = (s: ToolSchema): ToolSchema => ({ ...s, type: [...(typeof s.type === 'string' ? [s.type] : (s.type ?? [])), 'null'] as ToolSchema['type'] });

/** The arguments schema of one tool inside the action reply (stricter on required keys). */
export function actionArgumentsSchema(name: string): ParametersSchema {
  const p = catalogueTool(name)!.parameters;
  const props: Props = { ...p.properties };
  let required = [...p.required];
  if (EVERY_PROPERTY.includes(name)) required = Object.keys(props);
  if (name === 'mobrel_search_glimras') props.topK = unbounded(props.topK);
  if (name === 'mobrel_apply_organization') {
    required = ['planId', 'minimumConfidence'];
    props.minimumConfidence = unbounded(props.minimumConfidence);
  }
  if (name === 'canvas_create_generator') required = ['mediaType', 'prompt', 'presetId', 'inputIds', 'autoRun'];
  if (name === 'canvas_create_preset') {
    required = Object.keys(props);
    for (const key of ['presetId', 'hint', 'aspectRatio', 'outputFormat', 'count']) props[key] = nullable(props[key]);
    props.mediaType = T;
  }
  if (name === 'canvas_create_text_agent') {
    delete props.designAgentConfig;
    required = ['prompt', 'inputIds', 'autoRun'];
  }
  if (name === 'canvas_run_text_agent') {
    required = ['nodeId'];
    props.nodeId = T;
  }
  if (name === 'canvas_apply_workflow') {
    required = ['workflowId', 'workflowName'];
    for (const key of ['workflowId', 'workflowName', 'projectBrief']) props[key] = T;
  }
  if (name === 'canvas_organize' || name === 'canvas_run_workflow') required = ['nodeIds'];
  return { ...p, properties: props, required };
}

export interface ActionOutputSchema {
  type: 'object';
  properties: {
    reply: ToolSchema;
    actions: { type: 'array'; items: { oneOf: ParametersSchema[] } };
  };
  required: ['reply', 'actions'];
  additionalProperties: false;
}

/** The output schema of a Codex turn: {reply, actions}, each action one of the 30 tools. */
export function actionOutputSchema(): ActionOutputSchema {
  return {
    type: 'object',
    properties: {
      reply: S,
      actions: {
        type: 'array',
        items: { oneOf: APP_TOOLS.map((t) => obj({ tool: oneOf([t.name]), arguments: actionArgumentsSchema(t.name) }, ['tool', 'arguments'])) },
      },
    },
    required: ['reply', 'actions'],
    additionalProperties: false,
  };
}

/** The first way an action breaks the action schema, or null (the tool name picks the alternative). */
export function checkAction(action: unknown): ArgumentProblem | null {
  const record = action && typeof action === 'object' && !Array.isArray(action) ? (action as Record<string, unknown>) : null;
  const alternatives = actionOutputSchema().properties.actions.items.oneOf;
  const fitting = alternatives.filter((alt) => checkValue(action, alt) === null);
  if (fitting.length === 1) return null;
  if (fitting.length > 1) return { path: '', problem: 'more than one alternative fits' };
  const named = alternatives.find((alt) => alt.properties.tool.enum?.[0] === record?.tool);
  if (!named) return { path: 'tool', problem: `unknown tool ${JSON.stringify(record?.tool)}` };
  return checkValue(action, named);
}
