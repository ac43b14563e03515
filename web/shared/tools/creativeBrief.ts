// What a request for an image or video asks for, read from the user's own words: the kind of task,
// whether it is about a product, the sizes it names and what a generator should be told. Skills,
// argument repair and validation read the same brief, so they never disagree about a request.
import type { FIDELITY_LEVELS, NODE_REFERENCE_ROLES } from './catalogue';

export type Fidelity = (typeof FIDELITY_LEVELS)[number];
export type ImageRole = (typeof NODE_REFERENCE_ROLES)[number];

export interface GenerationSettingsFromText {
  aspectRatio?: string;
  targetSize?: string;
  resolution?: string;
  highQuality: boolean;
}

const RATIO = /(?<![\d.])(1|2|3|4|5|9|16|21)\s*(?::|：|比)\s*(1|2|3|4|5|9|16)(?![\d.])/;
const SIZE = /(?<!\d)(\d{3,5})\s*[x×*]\s*(\d{3,5})(?!\d)/i;
const RESOLUTION = /(?<![a-z0-9])([124])\s*k(?![a-z])/i;
const RATIO_WORDS: Array<[RegExp, string]> = [
  [/竖版|竖屏|竖图|portrait|vertical/i, '9:16'],
  [/横版|横屏|横图|landscape|widescreen/i, '16:9'],
  [/方图|正方形|方形|square/i, '1:1'],
];

/** The aspect ratio, pixel size, resolution and quality the text names; nothing it does not. */
export function readGenerationSettings(text: string): GenerationSettingsFromText {
  const out: GenerationSettingsFromText = { highQuality: /高清|高质量|超清|精细|high[- ]quality|\bhd\b|detailed/i.test(text) };
  const ratio = RATIO.exec(text);
  if (ratio) out.aspectRatio = `${ratio[1]}:${ratio[2]}`;
  else for (const [re, value] of RATIO_WORDS) if (re.test(text)) { out.aspectRatio = value; break; }
  const size = SIZE.exec(text);
  if (size) out.targetSize = `${size[1]}x${size[2]}`;
  const res = RESOLUTION.exec(text);
  if (res) out.resolution = `${res[1]}K`;
  return out;
}

const CATEGORIES: Array<[RegExp, string]> = [
  [/耳机|音箱|音响|headphone|earbud|speaker/i, 'audio'],
  [/手机|平板|电脑|键盘|鼠标|充电|相机|phone|tablet|laptop|keyboard|mouse|charger|camera/i, 'electronics'],
  [/手表|手环|眼镜|watch|wearable|glasses/i, 'wearable'],
  [/椅|桌|沙发|柜|床|chair|table|sofa|cabinet|furniture/i, 'furniture'],
  [/灯|lamp|light fixture/i, 'lighting'],
  [/鞋|靴|sneaker|shoe|boot/i, 'footwear'],
  [/包袋|背包|手提包|钱包|\bbag\b|backpack|handbag|wallet/i, 'bag'],
  [/瓶|罐|包装|盒|bottle|packaging|package|\bbox\b/i, 'packaging'],
  [/化妆|护肤|口红|香水|cosmetic|skincare|lipstick|perfume/i, 'beauty'],
  [/家电|电器|吸尘器|咖啡机|风扇|appliance|vacuum|coffee machine|fan\b/i, 'appliance'],
  [/汽车|车辆|自行车|\bcar\b|vehicle|bicycle|bike/i, 'vehicle'],
  [/玩具|toy/i, 'toy'],
  [/杯|水壶|mug|\bcup\b|tumbler/i, 'drinkware'],
];
const PRODUCT = /产品|商品|单品|工业设计|电商|详情页|主图|包装|品牌|\bsku\b|product|industrial design|e-?commerce|packaging/i;

export interface ProductTask {
  isProductTask: boolean;
  category: string;
}

/** Whether the text is about a product (by name or by a product category), and which category. */
export function detectProductTask(text: string): ProductTask {
  const category = CATEGORIES.find(([re]) => re.test(text))?.[1];
  const named = PRODUCT.test(text);
  if (!named && !category) return { isProductTask: false, category: '' };
  return { isProductTask: true, category: category ?? 'general' };
}

export const EDIT_WORDING = /改图|修改|编辑|修复|扩图|换背景|替换|只改|保持不变|不要改|\b(?:edit|modify|change|fix|extend|remove)\b/i;
// Beyond the words the validation gate uses: asks that change a given picture.
const EDIT_ASK = /换成|改成|去掉|去除|抠图|把这张|在这张图|replace the|make it/i;
const STORYBOARD = /分镜|故事板|storyboard/i;
const VIDEO = /视频|短片|动画|video|animation|clip\b/i;
const MULTI_SCENE = /多个?场景|多镜头|几个镜头|scenes|multi[- ]scene/i;
const STRATEGY = /策略|方案|设计思路|定位|strategy|positioning/i;
const STRATEGY_STEP_WORDING = /策略|先分析|先做分析|分析步骤|strategy|analy[sz]e first/i;

/** Whether any of the texts asks for a strategy step before the images. */
export function detectStrategyWording(texts: readonly (string | undefined)[]): boolean {
  return texts.some((t) => typeof t === 'string' && STRATEGY_STEP_WORDING.test(t));
}
const DESIGN = /设计|做(?:一个|一款|个|款)|外观|造型|design/i;
const ECOMMERCE = /电商|详情页|主图|卖点|listing|e-?commerce/i;
const FOCUS: Array<[RegExp, string]> = [
  [/cmf|材质|质感|material/i, 'cmf'],
  [/配色|颜色|色彩|colou?r/i, 'color'],
  [/造型|外观|形态|form|shape/i, 'form'],
  [/结构|细节|structure|detail/i, 'structure'],
  [/场景|氛围|scene|mood/i, 'scene'],
  [/交互|interaction/i, 'interaction'],
];

export interface SelectionFacts {
  /** Images selected or attached with the request. */
  selectedImageCount?: number;
}

export interface CreativeBrief {
  taskKind: 'storyboard' | 'video' | 'edit' | 'product-design' | 'image';
  mediaType: 'image' | 'video';
  fidelity: Fidelity;
  product: { isProductTask: boolean; category: string; usageMode: string; goal: string; iterationStage: 'concept' | 'iteration'; focus: string[] };
  dimensions: { aspectRatio?: string; targetSize?: string; resolution?: string };
  imageRoles: ImageRole[];
  toolHint: 'image-edit' | 'image-generate' | 'video-generate';
  projectBrief: { request: string; category: string; usageMode: string; goal: string; focus: string[]; constraints: string[] };
  generatorPrompt: string;
  requiresStoryboardFirst: boolean;
  requiresStrategyFirst: boolean;
  isEdit: boolean;
}

/** The brief of a creative request; the generator prompt starts from the user's words. */
export function buildCreativeBrief(text: string, facts: SelectionFacts = {}): CreativeBrief {
  const request = text.trim();
  const images = Math.max(0, facts.selectedImageCount ?? 0);
  const task = detectProductTask(request);
  const settings = readGenerationSettings(request);
  const storyboard = STORYBOARD.test(request);
  const video = storyboard || VIDEO.test(request);
  const isEdit = !video && (EDIT_WORDING.test(request) || EDIT_ASK.test(request));
  const designRequest = task.isProductTask && DESIGN.test(request);
  const taskKind = storyboard ? 'storyboard' : video ? 'video' : isEdit ? 'edit' : designRequest ? 'product-design' : 'image';
  const focus = FOCUS.filter(([re]) => re.test(request)).map(([, f]) => f);
  const usageMode = ECOMMERCE.test(request) ? 'ecommerce' : task.isProductTask ? 'presentation' : 'creative';
  const keepsProduct = /保持|一致|不变|同款|consisten|keep/i.test(request);
  const fidelity: Fidelity = isEdit || (task.isProductTask && images > 0 && keepsProduct) ? 'L4' : task.isProductTask && images > 0 ? 'L3' : images > 0 ? 'L2' : 'L1';
  const imageRoles: ImageRole[] = images === 0 ? [] : isEdit ? ['BASE', ...Array<ImageRole>(images - 1).fill('STYLE_REF')] : Array<ImageRole>(images).fill(task.isProductTask ? 'SUBJECT_REF' : 'STYLE_REF');
  const dimensions = { aspectRatio: settings.aspectRatio, targetSize: settings.targetSize, resolution: settings.resolution };
  const constraints = [
    ...(fidelity === 'L4' || fidelity === 'L3' ? ['keep the product identical to the reference image'] : []),
    ...(dimensions.aspectRatio ? [`aspect ratio ${dimensions.aspectRatio}`] : []),
    ...(dimensions.targetSize ? [`size ${dimensions.targetSize}`] : []),
    ...(dimensions.resolution ? [`resolution ${dimensions.resolution}`] : []),
  ];
  const goal = request.slice(0, 200);
  const quality = settings.highQuality || task.isProductTask ? 'High quality, clean composition, accurate materials and lighting.' : '';
  const generatorPrompt = [request, ...constraints.map((c) => `Constraint: ${c}.`), quality].filter(Boolean).join('\n');
  return {
    taskKind,
    mediaType: video ? 'video' : 'image',
    fidelity,
    product: { isProductTask: task.isProductTask, category: task.category, usageMode, goal, iterationStage: images > 0 ? 'iteration' : 'concept', focus },
    dimensions,
    imageRoles,
    toolHint: video ? 'video-generate' : isEdit ? 'image-edit' : 'image-generate',
    projectBrief: { request, category: task.category, usageMode, goal, focus, constraints },
    generatorPrompt,
    requiresStoryboardFirst: storyboard || (video && MULTI_SCENE.test(request)),
    requiresStrategyFirst: designRequest && STRATEGY.test(request),
    isEdit,
  };
}

export type RequestLanguage = 'zh-CN' | 'en' | 'bilingual';
export interface RequestLanguagePolicy {
  promptLanguage: RequestLanguage;
  visibleTextLanguage: RequestLanguage;
  imageTextLanguage: RequestLanguage;
  allowEnglishTechnicalTerms: true;
}

/** The language a request's workflow writes in: bilingual when asked, Chinese for Chinese text, else English. */
export function requestLanguagePolicy(request: string): RequestLanguagePolicy {
  const lang: RequestLanguage = /bilingual|双语/i.test(request) ? 'bilingual' : /[\u4e00-\u9fff]/.test(request) ? 'zh-CN' : 'en';
  return { promptLanguage: lang, visibleTextLanguage: lang, imageTextLanguage: lang, allowEnglishTechnicalTerms: true };
}

export type WorkflowTemplateId = 'industrial-design-review' | 'product-detail-page' | 'video-storyboard-suite' | 'product-render-suite' | 'custom-workflow';

/** The built-in workflow a request is closest to. */
export function detectWorkflowTemplate(text: string): WorkflowTemplateId {
  if (/工业设计评审|设计评审|评审图|industrial design review|design review/i.test(text)) return 'industrial-design-review';
  if (/详情页|主图|卖点图|detail page|product details|listing images/i.test(text)) return 'product-detail-page';
  if (STORYBOARD.test(text) || VIDEO.test(text)) return 'video-storyboard-suite';
  if (/渲染|效果图|产品图|render/i.test(text)) return 'product-render-suite';
  return 'custom-workflow';
}

const WORKFLOW = /工作流|workflow|自动化流程|多节点流程|一套流程/i;
const CREATE = /创建|新建|搭建|建立|做|生成|封装|保存为|create|build|make|set up|generate/i;
const RUN = /运行|执行|跑一下|跑一遍|启动|\brun\b|execute|start/i;
const MULTI_OUTPUT = /一套|一整套|多张|批量|几张|套图|\bset of\b|multiple|series/i;

// Asks for loose canvas nodes rather than one module.
const LOOSE_NODES = /不要封装|不封装|拆成(?:多个)?节点|多个独立节点|独立节点|canvas nodes|separate nodes/i;
const REVIEW_OUTPUTS: Array<[RegExp, string]> = [
  [/主视觉|主图|hero/i, 'hero_view'],
  [/细节|detail/i, 'detail_view'],
  [/cmf|材质/i, 'cmf_board'],
  [/场景|scene/i, 'usage_scene'],
  [/氛围|mood/i, 'premium_mood'],
  [/分镜|故事板|storyboard/i, 'storyboard_key_visual'],
];

export type WorkflowCreationMode = 'workflow_module' | 'canvas_nodes_fallback';

export interface WorkflowIntent {
  kind: 'create' | 'run';
  templateId: WorkflowTemplateId;
  /** A module for explicit workflow wording; loose nodes for a multi-output ask without it, or on request. */
  creationMode: WorkflowCreationMode;
  /** The review outputs the text names (none: the template's defaults). */
  outputTypes: string[];
}

/** Whether the text asks to build a workflow or to run one; a run names a workflow and a run verb. */
export function detectWorkflowIntent(text: string): WorkflowIntent | null {
  const explicit = WORKFLOW.test(text);
  const templateId = detectWorkflowTemplate(text);
  const creationMode: WorkflowCreationMode = explicit && !LOOSE_NODES.test(text) ? 'workflow_module' : 'canvas_nodes_fallback';
  const outputTypes = templateId === 'industrial-design-review' ? REVIEW_OUTPUTS.filter(([re]) => re.test(text)).map(([, id]) => id) : [];
  if (explicit && RUN.test(text) && !CREATE.test(text)) return { kind: 'run', templateId, creationMode, outputTypes };
  if ((explicit && CREATE.test(text)) || (MULTI_OUTPUT.test(text) && /评审|详情页|detail page|review/i.test(text))) {
    return { kind: 'create', templateId, creationMode, outputTypes };
  }
  return null;
}
