// The agent's skills: each scores the user's request, names the context the model needs and adds
// its rules to the system prompt. Product-task, workflow-intent and brief detection are handed in
// as `SkillDetectors` (tests pass their own); by default they are the creative brief's.
import type { CONTEXT_SCOPES } from './catalogue';
import { buildCreativeBrief, detectProductTask, detectWorkflowIntent } from './creativeBrief';

export type ContextScope = (typeof CONTEXT_SCOPES)[number];

export interface SkillMatchInput {
  userText: string;
  surface?: string;
  selectedItemCount?: number;
  selectedNodeCount?: number;
  hasSelectedImages?: boolean;
  hasCanvasContext?: boolean;
}

export interface SkillMatch {
  matched: boolean;
  score: number;
  reasons: string[];
}

export interface SkillDetectors {
  /** The product category when the text is a product task. */
  productTask?(text: string): { category: string } | null;
  workflowIntent?(text: string): { kind: 'create' | 'run'; templateId?: string } | null;
  /** The creative brief's JSON line and generator prompt base for the prompt patch. */
  creativeBrief?(input: SkillMatchInput): { json: string; generatorPrompt: string } | null;
}

export interface AppAgentSkill {
  id: string;
  label: string;
  description: string;
  match(input: SkillMatchInput): SkillMatch;
  getRequiredContext(input: SkillMatchInput): ContextScope[];
  buildPromptPatch(input: SkillMatchInput): string;
}

const squash = (text: string) => text.toLowerCase().replace(/\s+/g, ' ');

export function keywordScore(
  text: string,
  keywords: readonly string[],
  { baseScore = 0.45, perHitScore = 0.08, maxScore = 0.95 }: { baseScore?: number; perHitScore?: number; maxScore?: number } = {},
): SkillMatch {
  const t = squash(text);
  const hits = keywords.filter((k) => t.includes(k.toLowerCase()));
  if (!hits.length) return { matched: false, score: 0, reasons: [] };
  return { matched: true, score: Math.min(maxScore, baseScore + hits.length * perHitScore), reasons: hits.map((k) => `keyword:${k}`) };
}

const patch = (id: string, lines: string[]) => [`Active skill: ${id}.`, ...lines].join('\n');

const DETAIL_PAGE = /详情页|电商详情|商品详情|详情页图片|做一套详情页|生成详情页|主图|卖点图|功能图|参数图|长图|淘宝详情|亚马逊\s*listing|amazon\s*listing|listing images|小红书商品图/i;
const DETAIL_WORDS = ['详情页', '电商详情页', '商品详情页', '详情页图片', '做一套详情页', '生成详情页', '主图', '卖点图', '功能图', '参数图', '长图', '淘宝详情', '亚马逊 listing', '小红书商品图', 'listing images'];
export const CREATIVE_WORDS = ['生成', '出图', '做图', '渲染', '效果图', '产品图', '产品设计', '工业设计', 'cmf', '材质', '配色', '改图', '换背景', '扩图', '参考图', '分镜', '故事板', '视频', '海报', '场景图', 'generate', 'render', 'image', 'video', 'storyboard', 'product design', 'industrial design'];
const DESIGN_WORDS = /设计|做(?:一个|一款|个|款)|方案|外观|造型|design/i;
const LIBRARY_WORDS = /mobrel|素材库|文件夹|今天收集|今日收集|整理素材|material library|asset library|folder|today's collected|organize materials/i;
const WORKFLOW_WORDS = ['工作流', 'workflow', '自动化流程', '可复用', '封装', '模板', '复用', '多阶段', '详情页五图', '详情页', '电商详情页', '商品详情页', '主图', '卖点图', '功能图', '参数图', '长图', '产品一致性', '一套流程', '自动生成一套', '生成一整套', '一套工业设计评审图', '批量生成', '多节点流程'];

const simple = (
  id: string,
  label: string,
  description: string,
  keywords: string[],
  scopes: ContextScope[],
  lines: string[],
): AppAgentSkill => ({
  id,
  label,
  description,
  match: (input) => keywordScore(input.userText, keywords),
  getRequiredContext: () => scopes,
  buildPromptPatch: () => patch(id, lines),
});

export const defaultSkillDetectors: SkillDetectors = {
  productTask: (text) => {
    const task = detectProductTask(text);
    return task.isProductTask ? { category: task.category } : null;
  },
  workflowIntent: (text) => detectWorkflowIntent(text),
  creativeBrief: (input) => {
    const images = input.hasSelectedImages ? Math.max(1, input.selectedNodeCount ?? 0, input.selectedItemCount ?? 0) : 0;
    const b = buildCreativeBrief(input.userText, { selectedImageCount: images });
    const json = JSON.stringify({
      taskKind: b.taskKind,
      mediaType: b.mediaType,
      fidelity: b.fidelity,
      productCategory: b.product.category,
      usageMode: b.product.usageMode,
      goal: b.product.goal,
      focus: b.product.focus,
      dimensions: b.dimensions,
      imageRoles: b.imageRoles,
      toolHint: b.toolHint,
      projectBrief: b.projectBrief,
    });
    return { json, generatorPrompt: b.generatorPrompt };
  },
};

/** The skills in registry order. */
export function createSkillRegistry(detectors: SkillDetectors = defaultSkillDetectors): AppAgentSkill[] {
  const product = (text: string) => detectors.productTask?.(text) ?? null;
  return [
    simple('app-navigation-skill', 'App Navigation', '界面导航、搜索、窗口和全局入口控制。',
      ['打开Mobrel', '关闭Mobrel', '进入画布', '退出画布', '打开设置', '打开便签', '打开日历', '搜索', '切换', '最小化', '最大化', '置顶', 'open mobrel', 'close mobrel', 'calendar', 'settings'],
      ['minimal'],
      ['Use app_navigate for mobrel, canvas, settings, notes, calendar, search, tab switching, window minimize/maximize, pin and undo actions.', 'Do not use app_ui_interact unless semantic tools cannot cover the visible control.']),
    simple('mobrel-control-skill', 'Mobrel Control', 'Mobrel素材、文件夹、选择、移动、删除和便签控制。',
      ['整理素材', '创建文件夹', '新建文件夹', '移动到文件夹', '重命名', '删除素材', '删除文件夹', '选择这些', '加入画布', '保存Glimra', '创建便签', 'Mobrel', '素材', 'folder', 'mobrel'],
      ['mobrel'],
      ['Use mobrel_manage for material, folder, selection, note and add-to-canvas operations.', 'Use mobrel_search_glimras for metadata-only project-aware retrieval of at most 8 candidates; do not analyze images unless the user explicitly asks for library maintenance.', 'Delete folder/items are destructive and must be confirmed by the app permission gate.', 'Use item and folder IDs from the snapshot mobrel context only; never invent them.']),
    {
      id: 'canvas-control-skill',
      label: 'Canvas Control',
      description: '画布节点、连接、布局、运行和参数更新。',
      match: (input) =>
        keywordScore(input.userText, ['画布', '节点', '连接', '整理布局', '运行节点', '更新 prompt', '修改 prompt', '复制节点', '删除节点', '清空画布', '适配视图', 'canvas', 'node', 'prompt', 'fit view'], {
          baseScore: input.hasCanvasContext ? 0.5 : 0.42,
        }),
      getRequiredContext: () => ['canvas'],
      buildPromptPatch: () =>
        patch('canvas-control-skill', ['Use canvas_manage for existing nodes and the canvas creation tools for creation, workflows, connections, layout and runs.', 'Running nodes/workflows is costly. Deleting nodes or clearing canvas is destructive.', 'Use node IDs from the compact canvas context only.']),
    },
    {
      id: 'ecommerce-detail-page-skill',
      label: 'Ecommerce Detail Page',
      description: '电商/商品详情页图片工作流、母版机制、中文排版和质量约束。',
      match: (input) => {
        if (!DETAIL_PAGE.test(input.userText)) return { matched: false, score: 0, reasons: [] };
        const t = squash(input.userText);
        const hits = DETAIL_WORDS.filter((k) => t.includes(k.toLowerCase()));
        const score = Math.min(0.97, 0.72 + hits.length * 0.04 + (input.hasSelectedImages ? 0.08 : 0));
        return { matched: true, score, reasons: hits.length ? hits.map((k) => `keyword:${k}`) : ['ecommerce detail-page intent'] };
      },
      getRequiredContext: () => ['canvas'],
      buildPromptPatch: () =>
        patch('ecommerce-detail-page-skill', [
          'Use only for explicit detail-page tasks: route to the ecommerce or product detail-page workflow draft, never to the industrial design review.',
          'Default render mode is model_text_baked: the image model draws the whole page with readable Simplified Chinese page number, title, subtitle, selling-point chips and cards; the style adapts to the product.',
          'Visible copy comes from the product and the request, never from prompt rules.',
          'Use composited_final_page only when the user asks for programmatic overlay; use visual_background_only only when the user adds text later or asks for no copy.',
          'Use Page 01 as master_page_image first; Page 02+ waits for master approval and references both product_reference_image and master_page_image.',
        ]),
    },
    {
      id: 'creative-product-design-skill',
      label: 'Creative Product Design',
      description: '视觉生成/编辑、产品设计、CMF、参考图、分镜和视频生产。',
      match: (input) => {
        const t = squash(input.userText);
        const hits = CREATIVE_WORDS.filter((k) => t.includes(k));
        const task = product(input.userText);
        const designRequest = task !== null && DESIGN_WORDS.test(input.userText);
        if (!hits.length && !designRequest) return { matched: false, score: 0, reasons: [] };
        const bonus = input.hasSelectedImages && hits.length ? 0.12 : 0;
        const score = designRequest ? Math.min(0.98, 0.92 + bonus) : Math.min(0.98, 0.58 + hits.length * 0.06 + bonus);
        return { matched: true, score, reasons: [...hits.map((k) => `keyword:${k}`), ...(task ? [`product:${task.category}`] : [])] };
      },
      getRequiredContext: (input) => (LIBRARY_WORDS.test(input.userText) || product(input.userText) ? ['canvas', 'mobrel'] : ['canvas']),
      buildPromptPatch: (input) => {
        const brief = detectors.creativeBrief?.(input) ?? null;
        return patch('creative-product-design-skill', [
          ...(brief ? [`CreativeBrief: ${brief.json}`] : []),
          '- Candidate policy: confidence > 0.9 is selected automatically; 0.5-0.9 remains candidate and requires user confirmation; below 0.5 is rejected.',
          '- Never call analyze_glimra, analyze_glimras_batch or get_glimra_analysis_job for an ordinary creative request; pass only selected or confirmed entries through glimraReferences.',
          '- Every generator prompt includes a line starting with Original request: followed by the user\'s words in double quotes.',
          '- Image roles: BASE goes to sourceImageNodeId; STYLE_REF, LAYOUT_REF and SUBJECT_REF go to referenceImageNodeIds; NONE is not passed. Edits require BASE.',
          '- Sizes, ratios and resolutions from the user\'s words become generator arguments.',
          '- Video, storyboard and multi-scene tasks start with a storyboard text agent; video generators do not auto-run unless asked.',
          '- Complex product design gets a strategy text agent (design_strategist / DesignStrategy / analysis) before the generator.',
          '- Industrial-design text stages run requirement_analyzer, glimra_analyzer, design_strategist, design_reviewer, presentation_writer.',
          '- The design pipeline takes exactly five tagged references (two category, two form, one colour/CMF or explicit style) that feed both the analysis and the generator.',
          ...(brief ? ['Suggested generator prompt base:', brief.generatorPrompt] : []),
        ]);
      },
    },
    simple('media-tool-skill', 'Media Tool', '本地补帧、图片增强和视频增强工具。',
      ['补帧', '插帧', 'rife', '图片增强', '视频增强', '清晰度增强', '图增强', '视增强', 'image enhancement', 'video enhancement', 'frame interpolation'],
      ['canvas'],
      ['Use canvas_create_media_tool with toolType frame-interpolation, image-enhancement or video-enhancement.', 'Use the selected media nodes as inputIds; auto-run may be costly and need confirmation.']),
    {
      id: 'workflow-builder-skill',
      label: 'Workflow Builder',
      description: '可复用工作流、多阶段生成链路和产品一致性流程。',
      match: (input) => {
        const intent = detectors.workflowIntent?.(input.userText) ?? null;
        if (intent?.kind === 'create') {
          const score = intent.templateId === 'industrial-design-review' ? 0.94 : intent.templateId === 'product-detail-page' ? 0.9 : 0.86;
          return { matched: true, score, reasons: [`workflow:create${intent.templateId ? `:${intent.templateId}` : ''}`] };
        }
        if (intent?.kind === 'run') return { matched: true, score: 0.82, reasons: ['workflow:run'] };
        return keywordScore(input.userText, WORKFLOW_WORDS);
      },
      getRequiredContext: () => ['canvas'],
      buildPromptPatch: () =>
        patch('workflow-builder-skill', [
          'Workflow wording: 工作流, workflow, 可复用, 封装, 模板, 多阶段, 一套流程, 批量生成, 多节点流程.',
          'Intent priority: workflow intent > multi-output intent > storyboard/video intent > CMF intent > single image generation.',
          'Explicit workflow wording creates a workflow module; use canvas_nodes_fallback only for multi-output without workflow wording or on request.',
          'The industrial design review workflow must include the reference_image_bridge step product_reference_image that fans out to all image generators; detail-page requests never default to the industrial design review.',
          'Keep the user\'s aspect ratio, size, resolution, provider and model. Detail-page and storyboard workflows default to the Image2 model family, all others to Nano.',
          'No strategy step unless asked; industrial-design stages stay separate text agents connected by inputStepIds.',
          'For a local-first end-to-end industrial design request apply the workflow industrial-design-full-process with the exact request as projectBrief and no retrieval or analysis beforehand.',
        ]),
    },
    simple('calendar-control-skill', 'Calendar Control', '日历、日程、提醒和待办状态管理。',
      ['日历', '日程', '计划', '今天', '明天', '后天', '提醒', '安排', '完成', '待办', 'calendar', 'schedule'],
      ['calendar', 'mobrel'],
      ['Use calendar_manage for opening calendar, selecting dates, adding, updating, deleting schedules, and converting selected text notes.', 'Delete schedule is destructive. Use scheduleId/noteLabel from calendar.events only.']),
    simple('server-runtime-skill', 'Server Runtime', 'App/Codex server、tunnel、provider 和模型配置。',
      ['app server', 'codex server', 'tunnel', 'cloudflared', 'provider', '模型配置', '启动服务', '停止服务', '重启服务', '服务'],
      ['server', 'settings'],
      ['Server start, stop, restart, tunnel and provider writes are system_process risk and must be confirmed.', 'Use semantic app tools or settings context; do not run shell commands from the app agent.']),
  ];
}

export interface SkillSelection {
  activeSkillIds: string[];
  contextScopes: ContextScope[];
  skillPrompt: string;
  matches: Array<{ skill: AppAgentSkill; match: SkillMatch }>;
}

/** The matched skills, best first (ties keep registry order), their scopes and prompt. */
export function matchSkills(input: SkillMatchInput, skills: readonly AppAgentSkill[] = createSkillRegistry()): SkillSelection {
  const matches = skills
    .map((skill, i) => ({ skill, match: skill.match(input), i }))
    .filter((m) => m.match.matched)
    .sort((a, b) => b.match.score - a.match.score || a.i - b.i);
  const scopes: ContextScope[] = [];
  for (const m of matches) for (const s of m.skill.getRequiredContext(input)) if (!scopes.includes(s)) scopes.push(s);
  return {
    activeSkillIds: matches.map((m) => m.skill.id),
    contextScopes: scopes.length ? scopes : ['minimal'],
    skillPrompt: matches.map((m) => m.skill.buildPromptPatch(input)).filter((p) => p.trim()).join('\n\n'),
    matches: matches.map(({ skill, match }) => ({ skill, match })),
  };
}
