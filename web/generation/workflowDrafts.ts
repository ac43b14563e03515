// The agent's workflow drafts: an industrial-design review set and an ecommerce detail page with
// its master page, their language and render mode, the workflow definition a draft becomes, and
// the compilers from a definition (and from a list of five detail-page steps) to a template.
import { defaultImageModel, normalizeModelForProvider, snapAspectRatio } from './catalogue';
import { DEFAULT_POLICY_PRESET } from './imageRules';
import { requestLanguagePolicy, type RequestLanguage, type RequestLanguagePolicy } from '../shared/tools/creativeBrief';
import { validateWorkflow, readWorkflowTemplate, randomBase36, cut, type WorkflowNode, type WorkflowTemplate } from './workflowRecords';

export type Language = RequestLanguage;
export type LanguagePolicy = RequestLanguagePolicy;
export const languagePolicy = requestLanguagePolicy;

export type RenderMode = 'visual_background_only' | 'composited_final_page' | 'model_text_baked';

export function renderMode(request: string): RenderMode {
  const r = request.toLowerCase();
  if (/后期.*加字|自己.*加字|只要底图|不要文案|不要文字|不要图标|无文字|no[\s-]*(copy|text|icons?)\b/.test(r)) return 'visual_background_only';
  if (/后期.*合成|programmatic[\s-]*text[\s-]*overlay|overlay|composited_final_page/.test(r)) return 'composited_final_page';
  return 'model_text_baked';
}

export const REFERENCE_CONSISTENCY_BLOCK = [
  '参考一致性：',
  '1. 产品参考图是最高优先级的主体参考：产品的外轮廓、长宽比例、主色和材质、关键零件位置与功能结构关系必须与参考图一致，不新增、不删减、不移动任何部件。',
  '2. 只执行当前节点的目标：本节点只负责它自己的画面任务，不把其他节点的内容混进来，也不把多张图拼在同一画面里，除非本节点明确要求。',
  '3. 视觉系统服从产品：背景、光线、色调和道具都从产品的品类、用户和材质推导，而不是套用固定风格；同一组图保持同一套视觉系统。',
  '4. 最终自检：输出前逐项核对产品是否与参考一致、画面是否只完成了本节点的目标、是否出现变形、乱码或虚构信息，不满足时先修正。',
].join('\n');

export const LANGUAGE_LINE = '可见文字、标题、标注、CMF 标签默认使用简体中文；可保留 CMF、LED、UI 等行业缩写。不要默认生成全英文说明、乱码、伪文字或空白文本框。';

const draftId = (prefix: string, now: number) => `${prefix}-${now.toString(36)}-${randomBase36(6)}`;

export interface DraftOutput {
  id: string;
  title: string;
  type: 'image_generator';
  aspectRatio: string;
  requiresReferenceImages: true;
  editable: true;
  enabled: boolean;
  optional?: boolean;
  prompt: string;
  status?: 'pending' | 'waiting_for_master';
  inputs?: string[];
  imageTextLanguage?: Language;
  page?: number;
}

export interface DraftInput {
  id: string;
  label: string;
  type: 'image' | 'text';
  required: boolean;
}

export interface WorkflowDraft {
  id: string;
  name: string;
  description: string;
  templateId: 'industrial-design-review' | 'ecommerce-detail-page';
  languagePolicy: LanguagePolicy;
  inputs: DraftInput[];
  strategy: { enabled: boolean; mode: 'enabled' | 'disabled'; title: string; prompt: string; designAgentConfig?: Record<string, string> };
  outputs: DraftOutput[];
  metadata: Record<string, unknown>;
  renderMode?: RenderMode;
}

const REVIEW_OUTPUTS: Array<{ id: string; title: string; enabled: boolean; lines: string[] }> = [
  { id: 'hero_view', title: '产品主视觉', enabled: true, lines: ['节点目标：产品主视觉，整组评审图的视觉锚点。', '完整展示产品的整体造型与比例，使用可控的棚拍布光和与产品气质相称的背景，后续评审图以它的色调与光线为准。'] },
  { id: 'detail_view', title: '细节图', enabled: true, lines: ['节点目标：细节图，展示一处真实的、体现品质或功能的细节。', '使用微距摄影视角，焦点准确落在该细节上，材质与工艺清晰可辨，不虚构参考图中不存在的部件。'] },
  { id: 'cmf_board', title: 'CMF分析图', enabled: true, lines: ['节点目标：CMF分析图，一张带中文标注的 CMF 分析板。', '用 3-5 个克制的信息模块说明颜色、材质与表面工艺，标签使用简体中文；不要虚构认证、参数或规格。'] },
  { id: 'usage_scene', title: '使用场景图', enabled: true, lines: ['节点目标：使用场景图，一个可信的使用环境。', '表现产品的真实尺度与人机交互方式，场景和道具服务于产品，光线自然。'] },
  { id: 'premium_mood', title: '高级氛围图', enabled: true, lines: ['节点目标：高级氛围图，一张品牌氛围图。', '氛围从产品的品类与 CMF 推导，构图克制、质感高级，产品始终是画面主体。'] },
  { id: 'storyboard_key_visual', title: '视频分镜图', enabled: false, lines: ['节点目标：视频分镜图，一张 16:9 的产品视频分镜。', '用 4-6 个关键帧表现产品视频的叙事与运镜，每一帧中的产品与参考图一致。'] },
];

const reviewPrompt = (lines: readonly string[]) => [lines.join('\n'), REFERENCE_CONSISTENCY_BLOCK, LANGUAGE_LINE].join('\n\n');

/** The industrial-design review draft; `enabledIds` chooses the outputs (default: the enabled ones). */
export function reviewDraft(request: string, options: { enabledIds?: readonly string[]; strategy?: boolean; now?: number } = {}): WorkflowDraft {
  const now = options.now ?? Date.now();
  const chosen = options.enabledIds ? new Set(options.enabledIds) : null;
  const strategyOn = options.strategy ?? true;
  return {
    id: draftId('workflow-draft', now),
    name: '工业设计评审工作流',
    description: '根据参考产品图自动生成工业设计评审图组',
    templateId: 'industrial-design-review',
    languagePolicy: languagePolicy(request),
    inputs: [{ id: 'product_reference_image', label: '参考产品图', type: 'image', required: true }],
    strategy: {
      enabled: strategyOn,
      mode: strategyOn ? 'enabled' : 'disabled',
      title: '工业设计评审策略',
      prompt: [
        '工业设计评审策略',
        '请先判断产品类型、用途、使用场景、形态重点、CMF 限制、结构可信度和主要风险。',
        '策略要服务后续的每一个生图节点，给出可以直接执行的画面方向。',
        `原始请求："${request}"`,
      ].join('\n'),
      designAgentConfig: { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' },
    },
    outputs: REVIEW_OUTPUTS.map((o) => ({
      id: o.id,
      title: o.title,
      type: 'image_generator',
      aspectRatio: '16:9',
      requiresReferenceImages: true,
      editable: true,
      enabled: chosen ? chosen.has(o.id) : o.enabled,
      ...(o.id === 'storyboard_key_visual' ? { optional: true } : {}),
      prompt: reviewPrompt(o.lines),
    })),
    metadata: { originalRequest: request, createdBy: 'app-agent', editable: true },
  };
}

interface Page {
  name: string;
  point: string;
  title: string;
  subtitle: string;
  tags: Array<[string, string]>;
  closeUps: number;
  closeUpSide?: string;
  product: string;
  labels: string;
  layout: string;
}

export const DETAIL_PAGES: readonly Page[] = [
  { name: '主视觉母版页', point: '建立统一视觉系统并展示产品核心价值', title: '一眼看懂产品优势', subtitle: '清爽版式呈现核心卖点，产品质感一目了然', tags: [['结构清晰', 'focus'], ['质感统一', 'sparkle'], ['卖点明确', 'target']], closeUps: 0, product: 'center', labels: 'top', layout: '产品居中占据画面主体，标题区在上方，三枚标签横向排列在产品下方，整体留白均衡。' },
  { name: '核心结构页', point: '展示产品关键结构和真实比例', title: '核心结构清晰可见', subtitle: '关键部位清楚展示，细节层次更直观', tags: [['轮廓准确', 'outline'], ['结构稳定', 'shield'], ['细节真实', 'zoom']], closeUps: 2, closeUpSide: 'left', product: 'right', labels: 'left', layout: '产品偏右，左侧纵向排列两个结构特写框，标签贴近特写框。' },
  { name: '核心功能页', point: '说明产品最重要的使用功能', title: '核心功能直观呈现', subtitle: '把常用功能讲清楚，操作体验更直观', tags: [['功能明确', 'bolt'], ['操作直观', 'hand'], ['体验高效', 'speed']], closeUps: 1, closeUpSide: 'right', product: 'center', labels: 'bottom', layout: '产品居中，右侧一个功能特写框，标签排列在画面底部。' },
  { name: '稳定 / 安全页', point: '强调支撑、连接、防滑或安全感', title: '稳定支撑更安心', subtitle: '稳固承托日常使用，关键连接更可靠', tags: [['支撑稳固', 'shield'], ['防滑安心', 'grip'], ['圆润安全', 'lock']], closeUps: 2, closeUpSide: 'right', product: 'center', labels: 'left', layout: '产品居中略低，右侧两个支撑与连接特写框，标签在左侧纵向排列。' },
  { name: '材质 / 舒适性页', point: '展示材质、触感、圆角和表面工艺', title: '细腻材质触感舒适', subtitle: '放大真实纹理与边缘处理，突出产品质感', tags: [['质感细腻', 'texture'], ['触感舒适', 'palm'], ['做工精致', 'gem']], closeUps: 3, closeUpSide: 'right', product: 'left', labels: 'right', layout: '产品偏左，右侧三个材质特写框上下排列，标签跟随特写框。' },
  { name: '操作 / 收纳 / 效率页', point: '说明使用步骤、收纳方式或效率提升', title: '使用流程简单高效', subtitle: '从上手到收纳更顺畅，桌面使用更省心', tags: [['上手简单', 'steps'], ['收纳省心', 'box'], ['效率提升', 'clock']], closeUps: 1, closeUpSide: 'bottom', product: 'center', labels: 'bottom', layout: '产品居中，底部一个步骤特写框，标签沿底部排列成流程。' },
  { name: '真实使用场景页', point: '把产品放入可信使用环境，建立购买联想', title: '真实场景自然融入', subtitle: '融入桌面使用环境，产品状态清楚自然', tags: [['场景真实', 'home'], ['比例自然', 'scale'], ['主体突出', 'spotlight']], closeUps: 0, product: 'bottom-center', labels: 'top', layout: '产品位于画面下方中央的真实环境中，上方留出标题与标签区。' },
  { name: '产品细节 / 参数总结页', point: '总结产品细节和可确认的信息模块', title: '细节信息完整收束', subtitle: '重点细节集中呈现，购买前看得更清楚', tags: [['细节汇总', 'list'], ['信息清楚', 'info'], ['购买安心', 'check']], closeUps: 2, closeUpSide: 'right', product: 'left', labels: 'right', layout: '产品偏左，右侧两个细节特写框和信息模块，标签在右侧。' },
];

export const PAGE_LOCKS = ['整体轮廓', '长宽比例', '主色和材质', '关键零件位置', '功能结构关系'];
export const PAGE_FORBIDDEN = ['新增按钮/孔位/接口', '改变产品主色或材质', '生成原图不存在的配件', '虚构认证、品牌 logo 或具体参数', '让不同页面变成不同型号'];

const two = (n: number) => String(n).padStart(2, '0');

export function pageOutputId(n: number, name: string): string {
  return n === 1 ? 'master_page_image' : `page_${two(n)}_${name.replace(/[^\p{L}\p{N}_]/gu, '_')}`;
}

function pagePrompt(page: Page, n: number, mode: RenderMode, angle: string): string {
  const style = '视觉风格（从产品推导）：背景、主色、辅助色、点缀色、光线、图标风格和特写框样式都从产品的品类与材质推导，全套页面共用同一视觉系统。';
  const common = [
    'Quality profile: ecommerce_detail_page.',
    `Page ${two(n)} / 08: ${page.name}`,
    `卖点：${page.point}`,
    `锁定特征：${PAGE_LOCKS.join('、')}`,
    `禁止改变：${PAGE_FORBIDDEN.join('、')}`,
    n === 1 ? '风格锚点：本页是母版页，建立全套详情页的视觉系统。' : '风格锚点：以 master_page_image 为风格母版，版式构图与第 1 页明显不同，但保持同一视觉系统。',
    `版式：${page.layout}产品角度：${angle}；产品位置：${page.product}；特写框：${page.closeUps}${page.closeUpSide ? ` ${page.closeUpSide}` : ''}；标题区：top；标签区：${page.labels}。`,
  ];
  if (mode === 'model_text_baked') {
    return [
      ...common,
      `页面文字由模型直接渲染：页码 "PAGE ${two(n)}"，标题「${page.title}」，副标题「${page.subtitle}」，三个标签 ${page.tags.map(([t, i]) => `「${t}」(${i} 图标)`).join('、')}，以及与卖点一致的简短注释。`,
      style,
    ].join('\n');
  }
  return [
    ...common,
    'Render only the background, the product, light, depth, negative space and the close-up frames. Reserve the title area at the top and the tag area; do not render readable text, icons, logos or fake claims.',
    'The Chinese copy will be composited by the overlay layer.',
    style,
  ].join('\n');
}

/** The detail-page draft with its eight pages (page 1 the master). */
export function detailPageDraft(request: string, options: { now?: number; aspectRatio?: string; targetSize?: string; resolution?: string; provider?: string; model?: string; angle?: string } = {}): WorkflowDraft {
  const now = options.now ?? Date.now();
  const mode = renderMode(request);
  const aspectRatio = options.aspectRatio ?? '3:4';
  const angle = options.angle ?? '三分之二视角';
  const outputs: DraftOutput[] = DETAIL_PAGES.map((page, i) => {
    const n = i + 1;
    return {
      id: pageOutputId(n, page.name),
      title: `Page 0${n}：${page.name}`,
      type: 'image_generator',
      aspectRatio,
      requiresReferenceImages: true,
      editable: true,
      enabled: true,
      prompt: pagePrompt(page, n, mode, angle),
      status: n === 1 ? 'pending' : 'waiting_for_master',
      inputs: n === 1 ? ['product_reference_image'] : ['product_reference_image', 'master_page_image'],
      imageTextLanguage: 'zh-CN',
      page: n,
    };
  });
  const zh: LanguagePolicy = { promptLanguage: 'zh-CN', visibleTextLanguage: 'zh-CN', imageTextLanguage: 'zh-CN', allowEnglishTechnicalTerms: true };
  return {
    id: draftId('ecommerce-detail-page-draft', now),
    name: '产品详情页图片工作流',
    description: '根据产品参考图生成带母版机制的电商产品详情页图片',
    templateId: 'ecommerce-detail-page',
    languagePolicy: zh,
    inputs: [
      { id: 'product_reference_image', label: '产品参考图', type: 'image', required: true },
      { id: 'product_description', label: '产品描述', type: 'text', required: false },
      { id: 'selling_points', label: '核心卖点', type: 'text', required: false },
      { id: 'target_user', label: '目标用户', type: 'text', required: false },
      { id: 'usage_scene', label: '使用场景', type: 'text', required: false },
    ],
    strategy: { enabled: false, mode: 'disabled', title: '详情页卖点策略', prompt: '' },
    outputs,
    renderMode: mode,
    metadata: { originalRequest: request, createdBy: 'app-agent', editable: true, aspectRatio, targetSize: options.targetSize ?? null, resolution: options.resolution ?? null, provider: options.provider ?? null, model: options.model ?? null },
  };
}

// ---- the definition ----

export type StepType = 'reference_image_bridge' | 'text_agent' | 'image_generator';

export interface DefinitionStep {
  id: string;
  type: StepType;
  title: string;
  outputRole?: string;
  inputStepIds: string[];
  visualInputStepIds: string[];
  textInputStepIds: string[];
  inputRoles?: Record<string, string>;
  requiresReferenceImages?: boolean;
  optional?: boolean;
  prompt: string;
  aspectRatio?: string;
  targetSize?: string;
  resolution?: string;
  provider?: string;
  model?: string;
  imagePolicy?: Record<string, unknown>;
  skillMeta?: Record<string, unknown>;
  designAgentConfig?: Record<string, unknown>;
  acceptsExternalInputs?: boolean;
  externalInputTypes?: string[];
  outputType?: string;
  bridgeType?: string;
  required?: boolean;
  status?: string;
  renderMode?: string;
  pageSpec?: Record<string, unknown>;
}

export interface WorkflowDefinition {
  id: string;
  name: string;
  description: string;
  templateId: string;
  creationMode: string;
  strategyStepMode: string;
  inputs: Array<{ id: string; type: string; required: boolean; label: string; bindingState: 'bound' | 'unbound' }>;
  steps: DefinitionStep[];
  metadata: Record<string, unknown>;
  executionOrder: string[][];
}

export const STRATEGY_STEP = 'industrial_design_review_strategy';

/** Waves: repeatedly the steps whose inputs are all done (all the rest when none is ready). */
export function waves(steps: readonly DefinitionStep[]): string[][] {
  const done = new Set<string>();
  const left = [...steps];
  const out: string[][] = [];
  while (left.length > 0) {
    let ready = left.filter((s) => s.inputStepIds.every((i) => done.has(i) || !steps.some((x) => x.id === i)));
    if (ready.length === 0) ready = [...left];
    out.push(ready.map((s) => s.id));
    for (const s of ready) {
      done.add(s.id);
      left.splice(left.indexOf(s), 1);
    }
  }
  return out;
}

export const DRAFT_COMPILE_FAILED = '工作流草稿转换失败';

export interface CompileDefaults {
  provider: string;
  now?: number;
}

/** A definition as a template the canvas can insert; null without a name or an image step. */
export function compileDefinition(def: WorkflowDefinition, defaults: CompileDefaults): WorkflowTemplate | null {
  const detail = def.templateId === 'ecommerce-detail-page';
  const label = cut((def.name ?? '').trim(), 32) || (detail ? '产品详情页图片工作流' : '工业设计评审工作流');
  const hint = cut((def.description ?? '').trim(), 80) || (detail ? '根据产品参考图生成电商产品详情页图片' : '根据参考产品图自动生成工业设计评审图组');
  const images = def.steps.filter((s) => s.type === 'image_generator');
  if (!def.name?.trim() || images.length === 0) return null;
  const bridgeStep = def.steps.find((s) => s.type === 'reference_image_bridge');
  const nodes: WorkflowNode[] = [
    {
      id: 'product_reference_image',
      x: 0,
      y: 0,
      width: 320,
      height: 220,
      item: { type: 'file', content: bridgeStep?.title || '参考图桥接', name: bridgeStep?.title || '参考图桥接', remark: 'Reference image bridge; forwards external product images to workflow steps.' },
      inputs: [],
      fixedInput: true,
      acceptsExternalInputs: true,
      externalInputTypes: ['image'],
      outputType: 'image[]',
      bridgeType: 'reference_image',
    },
  ];
  let agents = def.steps.filter((s) => s.type === 'text_agent');
  const asksAnalysis = /先分析|analy[sz]e first/i.test(String(def.metadata?.originalRequest ?? ''));
  if (agents.length === 0 && (def.strategyStepMode === 'enabled' || asksAnalysis)) {
    agents = [
      {
        id: STRATEGY_STEP,
        type: 'text_agent',
        title: '工业设计评审策略',
        inputStepIds: ['product_reference_image'],
        visualInputStepIds: ['product_reference_image'],
        textInputStepIds: [],
        prompt: 'Analyze the connected PRODUCT_REF images and write a compact industrial design review strategy before image generation.',
        designAgentConfig: { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' },
      },
    ];
  }
  const known = new Set(['product_reference_image', ...agents.map((a) => a.id), ...images.map((s) => s.id)]);
  agents.forEach((a, i) => {
    const inputs = a.inputStepIds.filter((id) => known.has(id) && id !== a.id);
    nodes.push({
      id: a.id,
      x: 420 + i * 480,
      y: i % 2 === 0 ? 0 : 300,
      width: 440,
      height: 260,
      item: { type: 'text', content: a.prompt, name: a.title },
      inputs: inputs.length > 0 ? inputs : ['product_reference_image'],
      textMode: 'agent',
      contextRouting: 'auto',
      outputType: 'text',
      designAgentConfig: a.designAgentConfig ?? { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' },
    });
  });
  const x = agents.length > 0 ? 480 + agents.length * 480 : 420;
  const height = 430;
  images.forEach((s, i) => {
    const provider = s.provider || String(def.metadata?.provider ?? '') || defaults.provider;
    const model = normalizeModelForProvider(provider, s.model || String(def.metadata?.model ?? '') || defaultImageModel(provider) || '', 'image');
    const visual = s.visualInputStepIds.filter((id) => known.has(id) && id !== 'product_reference_image');
    const text = s.textInputStepIds.filter((id) => known.has(id));
    const inputs = [...(s.requiresReferenceImages !== false ? ['product_reference_image'] : []), ...visual, ...(text.length > 0 ? text : agents.length === 1 ? [agents[0].id] : [])];
    const prompt = s.prompt ?? '';
    nodes.push({
      id: s.id,
      x,
      y: i * (height + 80),
      width: 560,
      height,
      item: { type: 'text', name: `AI ${s.title}`, content: prompt.length > 120 ? '' : prompt },
      inputs: [...new Set(inputs)],
      outputType: 'image',
      ai: {
        type: 'image-generator',
        provider,
        model,
        presetId: `workflow-${def.templateId}-${s.id}`,
        presetLabel: s.title,
        presetPrompt: prompt,
        prompt: '',
        aspectRatio: snapAspectRatio(s.aspectRatio || '16:9'),
        outputFormat: s.skillMeta?.outputFormat === 'png' ? 'png' : 'jpg',
        count: Math.min(64, Math.max(1, Math.round(Number(s.skillMeta?.count ?? 1)) || 1)),
        imagePolicy: { rules: {}, defaultPreset: s.outputRole || DEFAULT_POLICY_PRESET, panelExpanded: false, ...(s.imagePolicy ?? {}) },
        ...(s.skillMeta ? { skillMeta: s.skillMeta } : {}),
        status: 'idle',
        outputs: [],
      },
    });
  });
  const now = defaults.now ?? Date.now();
  const raw = { id: `${def.templateId}-workflow-${now.toString(36)}-${randomBase36(4)}`, label, hint, nodes, createdAt: now, builtin: false };
  const template = readWorkflowTemplate(raw, now);
  if (!template || validateWorkflow(template).errors.length > 0) return null;
  return template;
}

// ---- five-image detail workflow ----

const FIVE = [
  { id: 'hero_main', label: 'Hero main', zh: '主视觉首图', task: 'Create the hero main image that shows the whole product clearly with a premium, product-derived mood.' },
  { id: 'lifestyle_scene', label: 'Lifestyle scene', zh: '真实使用氛围图', task: 'Place the product in a credible everyday scene that shows its real scale and use.' },
  { id: 'detail_macro', label: 'Detail macro', zh: '材质/结构细节特写', task: 'Shoot a macro close-up of one real material or structural detail of the product.' },
  { id: 'exploded_view', label: 'Exploded view', zh: '结构拆解/卖点说明图', task: 'Show an orderly exploded view of the product structure that explains its key selling point.' },
  { id: 'usage_instruction', label: 'Usage instruction', zh: '使用方式/步骤图', task: 'Show how the product is used in two to four clear, consistent steps.' },
] as const;

export const FIVE_SHARED_BLOCK = [
  'Use the connected images as SUBJECT_REF / PRODUCT_REF for the product.',
  'Keep the product identity: silhouette, proportions, parts, colours and materials must match the references.',
  'When several references are connected, reconcile them into one consistent product; never mix two models.',
  'Build a product-adaptive ecommerce visual system from the product category, user and CMF.',
  'Keep all five images consistent in lighting, colour grading and visual language.',
  'Do not use a fixed template look; the scene must follow this product.',
  'Do not add fake logos, readable text, watermarks or invented claims.',
  'Deliver a clean, high-resolution ecommerce image.',
].join('\n');

export const FIVE_COMPILE_FAILED = '详情页五图 workflow 编译失败';

export interface FiveStepInput {
  id?: string;
  label?: string;
  prompt?: string;
}

const FIVE_WORDING = /详情页五图|五图|5\s*图|five[- ]images?|product[_ -]details[_ -]five/i;

/** Whether a workflow request is the five-image detail set: named so in its label or hint, or most of its steps are the five. */
export function isFiveImageRequest(input: { label?: string; hint?: string; steps?: readonly Record<string, unknown>[] }): boolean {
  if (FIVE_WORDING.test(`${input.label ?? ''}\n${input.hint ?? ''}`)) return true;
  const hits = FIVE.filter((f) =>
    (input.steps ?? []).some((s) => s.id === f.id || s.label === f.label || s.label === f.zh || s.title === f.zh || (typeof s.prompt === 'string' && s.prompt.includes(f.zh))),
  );
  return hits.length >= 3;
}

/** The five-image product-detail workflow; given steps (by id, label or prompt) supply the tasks. */
export function compileFiveImageWorkflow(input: { label?: string; hint?: string; strategy?: boolean; steps?: readonly FiveStepInput[]; provider: string; model?: string; now?: number }): WorkflowTemplate | null {
  const strategy = input.strategy !== false;
  const provider = input.provider;
  const model = normalizeModelForProvider(provider, input.model || 'gpt-image-2', 'image');
  const nodes: WorkflowNode[] = [
    {
      id: 'product_refs',
      x: 0,
      y: 0,
      width: 320,
      height: 220,
      item: { type: 'image', name: 'Product references', remark: 'External image[] input for product consistency' },
      inputs: [],
      acceptsExternalInputs: true,
      externalInputTypes: ['image'],
      outputType: 'image[]',
    },
  ];
  if (strategy) {
    nodes.push({
      id: 'product_strategy',
      x: 420,
      y: 0,
      width: 460,
      height: 260,
      item: {
        type: 'text',
        name: 'Product strategy',
        content: [
          'Analyze the connected product references and write a compact detail-page strategy.',
          'Cover product identity, proportion locks, CMF, structure and the key selling points.',
          'Name the category, the target user, the usage scene and a product-derived visual direction.',
          'Return only the strategy text.',
        ].join('\n'),
      },
      inputs: ['product_refs'],
      textMode: 'agent',
      contextRouting: 'auto',
      outputType: 'text',
      designAgentConfig: { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' },
    });
  }
  const given = input.steps ?? [];
  FIVE.forEach((f, i) => {
    const match = given.find((s) => s.id === f.id || s.label === f.label || s.label === f.zh || (s.prompt ?? '').includes(f.zh));
    const task = match?.prompt?.trim() || f.task;
    nodes.push({
      id: f.id,
      x: strategy ? 980 : 420,
      y: i * 530,
      width: 560,
      height: 430,
      item: { type: 'text', name: `AI ${f.label}`, content: '', remark: f.zh },
      inputs: strategy ? ['product_refs', 'product_strategy'] : ['product_refs'],
      outputType: 'image',
      ai: {
        type: 'image-generator',
        provider,
        model,
        presetId: `workflow-product-details-${f.id}`,
        presetLabel: f.label,
        presetPrompt: `${FIVE_SHARED_BLOCK}\n\nTask: ${task}`,
        prompt: '',
        aspectRatio: '3:4',
        outputFormat: 'jpg',
        count: 1,
        imagePolicy: { rules: {}, defaultPreset: 'product-details-five-images', panelExpanded: false },
        status: 'idle',
        outputs: [],
      },
    });
  });
  const now = input.now ?? Date.now();
  const raw = {
    id: `product-details-five-images-workflow-${now.toString(36)}-${randomBase36(4)}`,
    label: cut((input.label ?? '').trim(), 32) || '详情页五图 workflow',
    hint: (input.hint ?? '').trim() || (strategy ? 'product_refs -> product_strategy -> five parallel detail-page images' : 'product_refs -> five parallel detail-page images'),
    nodes,
    createdAt: now,
  };
  const template = readWorkflowTemplate(raw, now);
  return template && validateWorkflow(template).errors.length === 0 ? template : null;
}
