// The five references of a product-design request: style terms the request names, four local
// rankings (category, form, colour/CMF and, with a style, the style slot), the pick order, and
// the prompts of the analysis and generator nodes the chain is built with.
import type { FolderRecord } from '../shared/folders';
import { rankGlimraCandidates, type GlimraCandidate, type ReferenceRole } from './glimraRanking';
import type { LibraryItem } from './types';

export const DESIGN_REFERENCE_COUNT = 5;

interface StyleTerm {
  term: string;
  synonyms: readonly string[];
}

const STYLE_TABLE: ReadonlyArray<readonly [readonly (string | RegExp)[], string, readonly string[]]> = [
  [['机械风', '机械感', '机械美学', 'mechanical'], '机械风', ['机械', '机甲', 'mechanical']],
  [['极简', '简约', 'minimal', 'minimalist'], '极简风', ['极简', '简约', 'minimal']],
  [['工业风', '工业感', 'industrial'], '工业风', ['工业风', '工业感', 'industrial']],
  [['复古', '怀旧', 'retro', 'vintage'], '复古风', ['复古', '怀旧', 'retro', 'vintage']],
  [['未来感', '未来风', 'futuristic', 'sci-fi', 'sci fi', 'scifi'], '未来风', ['未来', '科幻', 'futuristic', 'sci-fi', 'scifi']],
  [['赛博', 'cyberpunk'], '赛博风', ['赛博', 'cyberpunk']],
  [
    ['炫酷', '酷炫', '很酷', '高科技感', 'high-tech', 'high tech', 'hightech', /\bcool\b/],
    '炫酷科技',
    ['炫酷', '酷炫', '科技感', '高科技', '未来感', '冷峻', '机能', '赛博', '霓虹', '高对比', 'cool', 'high-tech', 'high tech'],
  ],
  [['高级感', '高端感', '精致感', 'premium'], '高级精致', ['高级感', '高端', '精致', '克制', '品质感', 'premium']],
  [['硬核', '强悍', '硬派', 'hardcore'], '硬核力量', ['硬核', '强悍', '硬派', '力量感', '机械感', 'rugged', 'hardcore']],
  [['动感', '运动感', '速度感', 'dynamic', 'sporty'], '动感运动', ['动感', '运动感', '速度感', '流线', 'dynamic', 'sporty']],
  [['清爽', '清新', '干净感', 'fresh', 'clean'], '清爽简洁', ['清爽', '清新', '干净', '简洁', '轻盈', 'fresh', 'clean']],
  [['粗犷', '硬朗', 'rugged'], '粗犷硬朗', ['粗犷', '硬朗', 'rugged']],
  [['有机', '仿生', 'organic', 'biomorphic'], '有机仿生', ['有机', '仿生', 'organic', 'biomorphic']],
  [['可爱', '萌', 'cute'], '可爱风', ['可爱', '萌', 'cute']],
  [['奢华', '豪华', 'luxury'], '奢华风', ['奢华', '豪华', 'luxury']],
  [['北欧', 'scandinavian'], '北欧风', ['北欧', 'scandinavian']],
  [['日系', '和风', 'japanese'], '日系', ['日系', '和风', 'japanese']],
  [['专业感', '专业风', 'professional'], '专业风', ['专业感', '专业风', 'professional']],
  [['温暖', '温馨', 'warm'], '温暖家居', ['温暖', '温馨', 'warm']],
];

/** The style terms a request names explicitly, in table order. */
export function styleTermsOf(request: string): StyleTerm[] {
  const lower = String(request ?? '').toLowerCase();
  return STYLE_TABLE.filter(([wording]) => wording.some((w) => (typeof w === 'string' ? lower.includes(w) : w.test(lower)))).map(([, term, synonyms]) => ({ term, synonyms }));
}

const QUERY_LINES = {
  category: '品类参考：同类产品、产品身份、核心功能和使用场景',
  form: '造型参考：外轮廓、比例、体块、几何和曲面语言',
  cmf: '颜色与 CMF 参考：主色、配色、材质、表面处理和质感',
} as const;

export interface DesignRankings {
  category: GlimraCandidate[];
  form: GlimraCandidate[];
  /** The style list (when the request names a style) followed by the CMF list. */
  color: GlimraCandidate[];
  all: GlimraCandidate[];
}

function matchedTermCount(c: GlimraCandidate, terms: readonly StyleTerm[]): number {
  const text = [c.summary, c.reason, c.folderName ?? '', ...c.matchedFeatures].join(' ').toLowerCase();
  return terms.filter((t) => t.synonyms.some((s) => text.includes(s.toLowerCase()))).length;
}

export function designRankings(items: readonly LibraryItem[], request: string, brief: unknown, folders: readonly FolderRecord[]): DesignRankings {
  const rank = (line: string, role: ReferenceRole) => rankGlimraCandidates(items, { query: `${request}\n${line}`, projectBrief: brief, referenceRole: role, topK: 8, folders });
  const category = rank(QUERY_LINES.category, 'SUBJECT_REF');
  const form = rank(QUERY_LINES.form, 'FORM_REF');
  const cmf = rank(QUERY_LINES.cmf, 'CMF_REF');
  const terms = styleTermsOf(request);
  let style: GlimraCandidate[] = [];
  if (terms.length > 0) {
    const words = terms.flatMap((t) => [t.term, ...t.synonyms]).join('、');
    style = rank(`明确风格及相近标签：${words}，必须优先匹配已有风格标签`, 'MOOD_REF')
      .map((c, i) => ({ c, i, n: matchedTermCount(c, terms) }))
      .filter((e) => e.n > 0)
      .sort((a, b) => b.n - a.n || a.i - b.i)
      .map((e) => e.c);
  }
  const color = [...style, ...cmf];
  const seen = new Set<string>();
  const all = [...category, ...form, ...color].filter((c) => !seen.has(c.itemId) && Boolean(seen.add(c.itemId)));
  return { category, form, color, all };
}

export type PickedReference = GlimraCandidate & { selectionAxis: 'category' | 'form' | 'color' };

/** Two of the category list, two of the form list, one of the colour list, then in turns up to five. */
export function pickDesignReferences(lists: Pick<DesignRankings, 'category' | 'form' | 'color'>, count = DESIGN_REFERENCE_COUNT): PickedReference[] {
  const dedupe = (l: readonly GlimraCandidate[]) => l.filter((c, i) => l.findIndex((d) => d.itemId === c.itemId) === i);
  const queues = { category: dedupe(lists.category), form: dedupe(lists.form), color: dedupe(lists.color) };
  const taken: PickedReference[] = [];
  const has = (id: string) => taken.some((t) => t.itemId === id);
  const take = (axis: keyof typeof queues, n: number) => {
    let got = 0;
    for (const c of queues[axis]) {
      if (got >= n || taken.length >= count) break;
      if (has(c.itemId)) continue;
      taken.push({ ...c, selectionAxis: axis });
      got++;
    }
    return got;
  };
  take('category', 2);
  take('form', 2);
  take('color', 1);
  while (taken.length < count) {
    let any = 0;
    for (const axis of ['category', 'form', 'color'] as const) if (taken.length < count) any += take(axis, 1);
    if (any === 0) break;
  }
  return taken;
}

const quoted = (text: string) => `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;

const AXIS_WORDS = { category: '品类/产品身份', form: '造型/轮廓比例', color: '颜色/CMF/明确风格' } as const;

export function designAnalysisPrompt(request: string, picked: readonly PickedReference[], given?: string): string {
  const terms = styleTermsOf(request);
  const lines = given?.trim()
    ? [given.trim()]
    : [
        '工业设计意向分析与生图策略',
        '分析用户需求和所有实际连接的参考图；逐图提取造型、比例、结构、CMF、交互和氛围特征。',
        '综合给出产品定位、概念方向、silhouette/body/surface/function/CMF、可制造性、设计风险与完整下游生图提示词。',
      ];
  lines.push(`Original request: ${quoted(request)}`);
  if (terms.length > 0) lines.push(`用户明确风格约束：${terms.map((t) => t.term).join('、')}。分析与最终策略必须验证参考图是否真正支持这些风格，不得忽略。`);
  lines.push('自动检索参考图清单（顺序与图 1、图 2…附件严格一致）：');
  if (picked.length === 0) lines.push('未找到可用的Mobrel意向图；请明确说明本次仅依据文字需求分析。');
  picked.forEach((p, i) => {
    lines.push(`${i + 1}. itemId: ${p.itemId}`, `检索维度: ${AXIS_WORDS[p.selectionAxis]}`, `建议角色: ${p.recommendedRole}`, `检索依据: ${p.reason}`);
    if (p.matchedFeatures.length > 0) lines.push(`匹配特征: ${p.matchedFeatures.join('、')}`);
  });
  lines.push('必须亲自观察附件图片后验证、修正或否定上述元数据建议，不能把检索摘要当成图片分析结果。');
  return lines.join('\n');
}

export function designGeneratorPrompt(request: string, given?: string): string {
  return [
    given?.trim() || request,
    'Use the connected upstream Design Agent analysis as the design decision source.',
    'Use the connected visual references according to their assigned roles and synthesize one coherent new product design.',
    'Do not create a collage. Do not copy logos, text, watermarks, brand signatures, or unsupported mechanical details from references.',
    `Original request: ${quoted(request)}`,
  ].join('\n');
}
