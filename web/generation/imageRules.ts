// The image rules of the canvas's AI image nodes, the composition of an image prompt from its
// parts, the request-length cap and the routing text of an image fusion.

export type RuleKind = 'positive' | 'negative';

export interface ImageRule {
  key: string;
  label: string;
  shortLabel: string;
  kind: RuleKind;
  description: string;
  fragment: string;
}

const rule = (key: string, label: string, shortLabel: string, kind: RuleKind, fragment: string, description: string): ImageRule => ({
  key,
  label,
  shortLabel,
  kind,
  fragment,
  description,
});

export const IMAGE_RULES: readonly ImageRule[] = [
  rule('product_consistency', '产品一致性', '一致性', 'positive', '严格保持参考产品轮廓、比例、颜色、材质、关键结构和部件位置一致。', '锁定参考产品的轮廓、比例、颜色、材质和关键结构。'),
  rule('structure_credibility', '结构可信', '结构', 'positive', '优先保证结构可信度、装配逻辑、功能分区和制造合理性。', '优先保证结构、装配、功能分区和制造逻辑可信。'),
  rule('no_structure_drift', '禁止乱改结构', '锁结构', 'negative', '有参考图时，不要重画产品结构，不要改变关键比例、部件位置、装配关系或新增参考图中不存在的结构。', '有参考图时避免重画、乱改产品结构或新增不存在部件。'),
  rule('brand_feel', '品牌感', '品牌感', 'positive', '强化品牌级视觉表达，构图克制、干净、统一，避免廉价装饰和杂乱元素。', '让画面更克制、统一、干净，避免廉价装饰。'),
  rule('atmosphere', '氛围感', '氛围感', 'positive', '增强空间氛围、光影层次、前中后景关系和视觉情绪；允许适度景深，但主体保持清晰。', '增强空间情绪、光影层次和前中后景关系。'),
  rule('premium_lighting', '高级打光', '打光', 'positive', '使用高级产品摄影打光，主光、轮廓光和环境光层次清晰，避免平光、脏光和过曝。', '使用更高级、柔和、有层次的产品摄影光线。'),
  rule('material_quality', '材质质感', '材质', 'positive', '突出材料、颜色、表面工艺、粗糙度、纹理和材质边界。', '突出材料、表面工艺、纹理、粗糙度和边界。'),
  rule('depth_of_field', '景深虚化', '景深', 'positive', '使用适度景深和真实镜头虚化增强空间层次，主体、关键结构和可读信息保持清晰。', '允许适度景深，增强真实摄影感，主体仍清晰。'),
  rule('chinese_labels', '中文标注', '中文', 'positive', '图中文字以简体中文为主，可保留 CMF、LED、UI 等缩写，不要英文替代中文。', '图中文字以简体中文为主，可保留常见缩写。'),
  rule('ecommerce_layout', '电商排版', '电商', 'positive', '按照电商详情页视觉逻辑构图，预留标题、卖点标签和说明区域。', '按电商详情页逻辑构图，预留标题、卖点和说明区域。'),
  rule('detail_closeup', '细节特写', '特写', 'positive', '聚焦按键、接口、材质拼接、倒角、纹理、连接结构等局部细节。', '聚焦按键、接口、倒角、纹理和连接结构等细节。'),
  rule('scene_storytelling', '场景叙事', '叙事', 'positive', '通过真实使用环境和动作关系展示产品用途、尺度和使用方式。', '通过真实环境和动作关系展示用途、尺度和使用方式。'),
  rule('clean_background', '干净背景', '背景', 'positive', '保持背景干净、层次明确、服务主体，减少杂乱道具、噪点和无关装饰。', '背景服务主体，减少杂乱道具和干扰信息。'),
  rule('no_random_text', '禁止乱加字', '禁乱字', 'negative', '不要生成未请求的标题、logo、水印、伪文字、乱码或随机说明。', '不要生成未请求的标题、logo、水印、乱码或伪文字。'),
  rule('no_fake_specs', '禁止虚构参数', '禁参数', 'negative', '不要生成未提供的尺寸、功率、承重、认证、检测报告或百分比数据。', '不要虚构尺寸、功率、认证、检测报告或百分比数据。'),
  rule('no_over_sci_fi', '禁止过度科幻', '禁科幻', 'negative', '避免过度科幻化、无意义发光线、复杂机械切线和不符合产品定位的夸张特效。', '避免不符合产品定位的发光线、机械切线和夸张特效。'),
];

const RULE_KEYS = new Set(IMAGE_RULES.map((r) => r.key));
const REFERENCE_FIRST = ['product_consistency', 'no_structure_drift'];

export interface ImagePolicy {
  rules: Record<string, boolean>;
  defaultPreset: string;
  panelExpanded: boolean;
}

export const DEFAULT_POLICY_PRESET = 'product_image_generator';

/** A stored policy read leniently: only boolean values of known rule keys are kept. */
export function normalizeImagePolicy(value: unknown, defaultPreset?: string): ImagePolicy {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const rules: Record<string, boolean> = {};
  const raw = v.rules && typeof v.rules === 'object' ? (v.rules as Record<string, unknown>) : {};
  for (const [key, on] of Object.entries(raw)) if (RULE_KEYS.has(key) && typeof on === 'boolean') rules[key] = on;
  const preset = typeof v.defaultPreset === 'string' && v.defaultPreset.trim() ? v.defaultPreset.trim() : defaultPreset || DEFAULT_POLICY_PRESET;
  return { rules, defaultPreset: preset, panelExpanded: typeof v.panelExpanded === 'boolean' ? v.panelExpanded : true };
}

/** What a node's automatic rules are read from. */
export interface AutoRuleFacts {
  /** Whether the node has image inputs (a product to keep). */
  hasReferenceImage?: boolean;
  presetId?: string;
  outputRole?: string;
  templateId?: string;
  qualityProfile?: string;
  /** The node's prompt texts (preset prompt, user prompt). */
  texts?: readonly (string | undefined)[];
}

const PRESET_RULES: Record<string, string[]> = {
  'product-render': ['premium_lighting'],
  'cmf-exploration': ['material_quality'],
  'lifestyle-scene': ['scene_storytelling', 'atmosphere'],
  'detail-hero': ['detail_closeup', 'material_quality'],
};
const ROLE_RULES: Record<string, string[]> = {
  cmf_board: ['chinese_labels'],
  detail_view: ['detail_closeup'],
  detail_macro: ['detail_closeup'],
  premium_mood: ['atmosphere'],
};
const TEXT_RULES: Array<[RegExp, string]> = [
  [/中文标注|中文标签|chinese labels?/i, 'chinese_labels'],
  [/特写|close-?up|macro/i, 'detail_closeup'],
  [/材质|cmf|material/i, 'material_quality'],
  [/干净背景|纯色背景|白底|clean background/i, 'clean_background'],
  [/不要文字|无文字|不要加字|no text/i, 'no_random_text'],
];
const DETAIL_PAGE = new Set(['ecommerce_detail_page', 'ecommerce-detail-page', 'product-detail-page']);

/** The rules a node turns on by itself: identity guards with a product reference, then what its
 *  preset, output role, workflow template, quality profile and prompt words call for. */
export function automaticImageRules(facts: AutoRuleFacts): Record<string, boolean> {
  const on: string[] = [];
  if (facts.hasReferenceImage) on.push('product_consistency', 'structure_credibility', 'no_structure_drift', 'no_random_text', 'no_fake_specs');
  on.push(...(PRESET_RULES[facts.presetId ?? ''] ?? []), ...(ROLE_RULES[facts.outputRole ?? ''] ?? []));
  if (DETAIL_PAGE.has(facts.qualityProfile ?? '') || DETAIL_PAGE.has(facts.templateId ?? '')) on.push('chinese_labels', 'ecommerce_layout');
  const words = (facts.texts ?? []).filter((x): x is string => typeof x === 'string').join('\n');
  for (const [re, key] of TEXT_RULES) if (re.test(words)) on.push(key);
  return Object.fromEntries(on.map((key) => [key, true]));
}

/** A given policy made valid and laid over the node's automatic rules (the given switches win);
 *  its preset name defaults to the workflow template, quality profile or output role. */
export function nodeImagePolicy(given: unknown, facts: AutoRuleFacts): ImagePolicy {
  const policy = normalizeImagePolicy(given, facts.templateId || facts.qualityProfile || facts.outputRole || undefined);
  return { ...policy, rules: { ...automaticImageRules(facts), ...policy.rules } };
}

// ---- the cap ----

export const PROMPT_BYTE_LIMIT = 48_000;
export const PROMPT_CUT_MARKER = '[中间上下文已按请求长度限制压缩]';

const encoder = new TextEncoder();
export const utf8Length = (text: string) => encoder.encode(text).length;

/** The longest run of whole characters from the start (or, `fromEnd`, from the end) within `bytes`. */
function cutToBytes(text: string, bytes: number, fromEnd: boolean): string {
  const chars = [...text];
  let used = 0;
  let n = 0;
  for (let i = 0; i < chars.length; i++) {
    const c = chars[fromEnd ? chars.length - 1 - i : i];
    const size = utf8Length(c);
    if (used + size > bytes) break;
    used += size;
    n++;
  }
  return fromEnd ? chars.slice(chars.length - n).join('') : chars.slice(0, n).join('');
}

/** Text over the limit keeps its first 65 % and last 35 % of the room left beside the marker. */
export function capPromptLength(text: string, limit = PROMPT_BYTE_LIMIT): string {
  if (utf8Length(text) <= limit) return text;
  const marker = `\n\n${PROMPT_CUT_MARKER}\n\n`;
  const room = Math.max(0, limit - utf8Length(marker));
  const head = Math.floor(room * 0.65);
  return cutToBytes(text, head, false) + marker + cutToBytes(text, room - head, true);
}

/** The budget rule of agent-built prompts: the trimmed text, cut in the middle like the cap. */
export function fitPromptBudget(text: string, budget = PROMPT_BYTE_LIMIT): string {
  return capPromptLength(String(text ?? '').trim(), budget);
}

// ---- composition ----

export interface ComposeInput {
  textInputs?: readonly string[];
  presetPrompt?: string;
  userPrompt?: string;
  qualityProfile?: string;
  rules?: Record<string, boolean>;
  nodeType?: { mediaType?: 'image' | 'video'; hasReferenceImage?: boolean; nodeRole?: string };
}

export interface ComposedPrompt {
  prompt: string;
  positivePrompt: string;
  negativeConstraints: string[];
  ruleFragments: string[];
}

/** The enabled rules in table order; with reference images the two identity rules come first. */
export function enabledRules(rules: Record<string, boolean> | undefined, hasReferenceImage: boolean): ImageRule[] {
  const on = IMAGE_RULES.filter((r) => rules?.[r.key] === true);
  if (!hasReferenceImage) return on;
  const first = REFERENCE_FIRST.map((k) => on.find((r) => r.key === k)).filter((r): r is ImageRule => Boolean(r));
  return [...first, ...on.filter((r) => !REFERENCE_FIRST.includes(r.key))];
}

export interface QualityPrompt extends Omit<ComposedPrompt, 'ruleFragments'> {
  ruleFragments: { positive: string[]; negative: string[] };
}

/** The prompt of a generator node with its rule blocks; the positive and negative fragments apart. */
export function composeQualityPrompt(input: ComposeInput): QualityPrompt {
  const video = input.nodeType?.mediaType === 'video';
  const chosen = video ? [] : enabledRules(input.rules, input.nodeType?.hasReferenceImage === true);
  const positive = chosen.filter((r) => r.kind === 'positive').map((r) => r.fragment);
  const negative = chosen.filter((r) => r.kind === 'negative').map((r) => r.fragment);
  const parts = [...(input.textInputs ?? []), input.presetPrompt ?? '', input.userPrompt ?? '', input.qualityProfile ?? '']
    .map((p) => (typeof p === 'string' ? p.trim() : ''))
    .filter(Boolean);
  const positiveBlock = positive.length > 0 ? `Image quality rules:\n${positive.map((f) => `- ${f}`).join('\n')}` : '';
  const negativeBlock = negative.length > 0 ? `Negative constraints:\n${negative.map((f) => `- ${f}`).join('\n')}` : '';
  const join = (blocks: string[]) => blocks.filter(Boolean).join('\n\n');
  return {
    prompt: fitPromptBudget(join([...parts, positiveBlock, negativeBlock])),
    positivePrompt: fitPromptBudget(join([...parts, positiveBlock])),
    negativeConstraints: negative,
    ruleFragments: { positive, negative },
  };
}

/** The same composition with the fragments as one list in rule order (what the image run reads). */
export function composeImagePrompt(input: ComposeInput): ComposedPrompt {
  const composed = composeQualityPrompt(input);
  const video = input.nodeType?.mediaType === 'video';
  const chosen = video ? [] : enabledRules(input.rules, input.nodeType?.hasReferenceImage === true);
  return { ...composed, ruleFragments: chosen.map((r) => r.fragment) };
}

// ---- image fusion ----

export const FUSION_DEFAULT_REQUEST = '融合基图产品与意向图风格，生成一张完整、可信的产品设计效果图。';

function weight(value: unknown, fallback: number): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : fallback;
  return Math.min(100, Math.max(0, n));
}

export function strengthName(w: number): string {
  if (w >= 85) return 'very strong';
  if (w >= 65) return 'strong';
  if (w >= 40) return 'moderate';
  if (w >= 15) return 'light';
  return 'minimal';
}

export function imageFusionRoutingText({ baseWeight, styleWeight, originalRequest }: { baseWeight?: number; styleWeight?: number; originalRequest?: string }): string {
  const base = weight(baseWeight, 80);
  const style = weight(styleWeight, 45);
  const request = (originalRequest ?? '').trim() || FUSION_DEFAULT_REQUEST;
  return [
    '[IMAGE FUSION ROUTING — attachment order is mandatory]',
    'Image 1 = BASE: the core product to preserve and redesign.',
    'Image 2 = STYLE_REF: the visual intention reference; use it only as design-language guidance.',
    `BASE preservation strength: ${base}/100 (${strengthName(base)}). Preserve the BASE product identity, category, camera view, main silhouette, proportions, footprint, functional layout, brand marks, and unspecified areas in proportion to this strength.`,
    `STYLE_REF fusion strength: ${style}/100 (${strengthName(style)}). Transfer only visually supported form language, volume rhythm, surface transitions, CMF/material cues, lighting, color mood, and atmosphere in proportion to this strength.`,
    'The two strengths are independent and do not need to add up to 100.',
    'Produce one coherent, manufacturable product. Do not create a collage, double exposure, split view, or two competing products. Do not directly copy an identifiable reference product.',
    'Do not invent new buttons, screens, ports, lights, logos, or functional parts unless they are clearly supported by the BASE and compatible with the request.',
    `Original request: "${request.replace(/"/g, '\\"')}"`,
  ].join('\n');
}

/** The routing text from a node's fusion settings and the user's request. */
export function fusionRoutingPrompt(settings: { baseWeight?: unknown; styleWeight?: unknown; originalRequest?: unknown } | null | undefined): string {
  const s = settings ?? {};
  return imageFusionRoutingText({
    baseWeight: typeof s.baseWeight === 'number' ? s.baseWeight : undefined,
    styleWeight: typeof s.styleWeight === 'number' ? s.styleWeight : undefined,
    originalRequest: typeof s.originalRequest === 'string' ? s.originalRequest : '',
  });
}
