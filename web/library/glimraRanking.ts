// Finding references for a creative request from the images' analysis records alone: a local
// metadata ranking that proposes a reference role, a confidence and a state for each image, and a
// short model pass over the uncertain candidates that may keep or reject them but never selects.
import { folderPathLabel, type FolderRecord } from '../shared/folders';
import { ToolError } from '../shared/tools/registry';
import type { GlimraProfile, LibraryItem } from './types';

type Rec = Record<string, unknown>;

export const REFERENCE_ROLES = ['FORM_REF', 'CMF_REF', 'STRUCTURE_REF', 'INTERACTION_REF', 'MOOD_REF', 'SUBJECT_REF'] as const;
export type ReferenceRole = (typeof REFERENCE_ROLES)[number];
export type CandidateState = 'selected' | 'candidate' | 'rejected';

export interface GlimraCandidate {
  itemId: string;
  summary: string;
  reason: string;
  matchedFeatures: string[];
  recommendedRole: ReferenceRole;
  confidence: number;
  state: CandidateState;
  folderId?: string;
  folderName?: string;
  llmRanked?: boolean;
  llmRecommended?: boolean;
  selectionAxis?: 'category' | 'form' | 'color';
  /** The ranking score (for ordering; not sent to the model). */
  score: number;
}

export const glimraSearchTexts = {
  queryRequired: 'Glimra检索 query 不能为空',
  badRole: (role: string) => `不支持的参考角色：${role}`,
  noFolder: (id: string) => `文件夹不存在：${id}`,
  noAnswer: 'LLM 没有返回分析结果',
  badJson: 'LLM 返回的 GlimraProfile 不是有效 JSON',
  unanalysed: '未分析Glimra素材',
  uncategorised: '未分类图片',
} as const;

// ---- words ----

const STOP_WORDS = new Set([
  '一个', '一些', '当前', '帮我', '我们', '需要', '进行', '设计', '产品', '用户', '使用', '参考', '方案', '设备', '素材', '图片', '图像', '生成', '其他', '视觉', '视觉设计',
  'the', 'and', 'for', 'with', 'from', 'this', 'that',
]);

/** Lower case, every run of characters that are neither letters nor digits one blank. */
export function normaliseText(text: string): string {
  return String(text ?? '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
}

let segmenter: Intl.Segmenter | null | undefined;
function wordSegments(text: string): string[] {
  if (segmenter === undefined) {
    try {
      segmenter = new Intl.Segmenter('zh', { granularity: 'word' });
    } catch {
      segmenter = null;
    }
  }
  if (!segmenter) return [];
  const out: string[] = [];
  for (const s of segmenter.segment(text)) if (s.isWordLike) out.push(...normaliseText(s.segment).split(' '));
  return out;
}

const longEnough = (w: string) => [...w].length > 1;

/** The request's words: blank-separated parts and the segmenter's words, distinct, no stop words, the first 96. */
export function tokenize(text: string): string[] {
  const lower = String(text ?? '').toLowerCase();
  const words = [...normaliseText(lower).split(' '), ...wordSegments(lower)];
  const out: string[] = [];
  for (const w of words) {
    if (!w || !longEnough(w) || STOP_WORDS.has(w) || out.includes(w)) continue;
    out.push(w);
    if (out.length >= 96) break;
  }
  return out;
}

// ---- folder roles ----

const FOLDER_ROLE_WORDS: ReadonlyArray<readonly [ReferenceRole, readonly string[]]> = [
  ['FORM_REF', ['造型', '形态', '轮廓', '外观', '体块', '比例', 'form', 'shape', 'silhouette']],
  ['CMF_REF', ['cmf', '色彩', '颜色', '配色', '材质', '材料', '表面', '工艺', 'color', 'material', 'finish']],
  ['STRUCTURE_REF', ['结构', '机构', '装配', '构造', '工程', 'structure', 'mechanism', 'assembly']],
  ['INTERACTION_REF', ['交互', '操控', '按键', '旋钮', '界面', 'interaction', 'control', 'ui']],
  ['MOOD_REF', ['氛围', '场景', '情绪', '风格', '意象', 'mood', 'scene', 'style']],
  ['SUBJECT_REF', ['产品参考', '品类参考', '竞品', 'product ref', 'subject ref', '参考', 'reference']],
];

/** The role a folder's name implies, if any. */
export function folderRole(name: string): ReferenceRole | null {
  const lower = String(name ?? '').toLowerCase();
  if (!lower) return null;
  for (const [role, words] of FOLDER_ROLE_WORDS) {
    if (words.some((w) => lower.includes(w))) return role;
    if (role === 'SUBJECT_REF' && /(^|[^a-z])ref([^a-z]|$)/.test(lower)) return role;
  }
  return null;
}

// ---- profiles ----

const FALLBACK_TABLES = {
  category: [
    [['投影', 'projector'], '投影设备'],
    [['咖啡', 'coffee'], '咖啡设备'],
    [['灯', 'lamp', 'light'], '照明'],
    [['音箱', 'speaker', 'audio'], '音频设备'],
    [['相机', 'camera'], '影像设备'],
    [['椅', '桌', '柜', 'furniture'], '家具'],
  ],
  style: [
    [['极简', 'minimal'], '极简'],
    [['复古', 'retro', 'vintage'], '复古'],
    [['温暖', 'warm'], '温暖'],
    [['工业', 'industrial'], '工业'],
    [['自然', 'organic', 'natural'], '自然'],
    [['未来', 'futuristic'], '未来感'],
    [['可爱', 'cute'], '可爱'],
    [['高级', 'premium'], '高级'],
  ],
  colors: [
    [['暖白', 'warm white'], '暖白'],
    [['米白', 'beige'], '米白'],
    [['白色', 'white'], '白色'],
    [['黑色', 'black'], '黑色'],
    [['灰色', 'gray', 'grey'], '灰色'],
    [['蓝色', 'blue'], '蓝色'],
    [['红色', 'red'], '红色'],
    [['绿色', 'green'], '绿色'],
  ],
  materials: [
    [['铝', '金属', 'aluminum', 'metal'], '金属/铝'],
    [['木', 'wood'], '木材'],
    [['塑料', 'plastic'], '塑料'],
    [['玻璃', 'glass'], '玻璃'],
    [['织物', '布料', 'fabric'], '织物'],
    [['陶瓷', 'ceramic'], '陶瓷'],
  ],
  finishes: [
    [['磨砂', 'matte'], '磨砂'],
    [['高光', '亮面', 'gloss'], '高光'],
    [['拉丝', 'brushed'], '拉丝'],
    [['半透明', 'translucent'], '半透明'],
    [['亲肤', 'soft touch'], '亲肤涂层'],
  ],
  silhouette: [
    [['圆润', 'rounded'], '圆润'],
    [['方正', 'rectangular', 'square'], '方正'],
    [['圆柱', 'cylindrical'], '圆柱'],
    [['轻薄', 'slim'], '轻薄'],
    [['紧凑', 'compact'], '紧凑'],
  ],
} as const satisfies Record<string, ReadonlyArray<readonly [readonly string[], string]>>;

function matches(table: ReadonlyArray<readonly [readonly string[], string]>, text: string): string[] {
  return table.filter(([words]) => words.some((w) => text.includes(w))).map(([, value]) => value);
}

export interface EffectiveProfile {
  summary: string;
  objects: string[];
  category: string;
  style: string[];
  cmf: { colors: string[]; materials: string[]; finishes: string[] };
  form: { silhouette: string[]; geometry: string[]; proportion: string[] };
  scene: string[];
  interaction: string[];
  mood: string[];
  userTags: string[];
  userNotes: string[];
  tags: Array<{ name: string; category: string }>;
}

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
function list(v: unknown): string[] {
  if (typeof v === 'string') return v.trim() ? [v.trim()] : [];
  if (!Array.isArray(v)) return [];
  return v
    .map((e) => (typeof e === 'string' ? e.trim() : e && typeof e === 'object' ? str((e as Rec).name) || str((e as Rec).label) : ''))
    .filter(Boolean);
}
const pick = (stored: string[], fallback: string[]) => (stored.length > 0 ? stored : fallback);

function remarksOf(item: LibraryItem): string[] {
  return [...list(item.remarks), ...list(item.remark)];
}

/** The stored profile of an image laid over the one its name, content and remarks suggest. */
export function effectiveProfile(item: LibraryItem): EffectiveProfile {
  const name = str(item.name);
  const content = typeof item.content === 'string' ? item.content.trim() : '';
  const remarks = remarksOf(item);
  const text = [name, content, ...remarks].join(' ').toLowerCase();
  const p: GlimraProfile = item.glimraProfile && typeof item.glimraProfile === 'object' ? item.glimraProfile : {};
  const cmf = (p.cmf ?? {}) as Rec;
  const form = (p.form ?? {}) as Rec;
  return {
    summary: str(p.summary) || content || name || glimraSearchTexts.unanalysed,
    objects: pick(list(p.objects), name ? [name] : []),
    category: str(p.category) || matches(FALLBACK_TABLES.category, text)[0] || glimraSearchTexts.uncategorised,
    style: pick(list(p.style), matches(FALLBACK_TABLES.style, text)),
    cmf: {
      colors: pick(list(cmf.colors), matches(FALLBACK_TABLES.colors, text)),
      materials: pick(list(cmf.materials), matches(FALLBACK_TABLES.materials, text)),
      finishes: pick(list(cmf.finishes), matches(FALLBACK_TABLES.finishes, text)),
    },
    form: {
      silhouette: pick(list(form.silhouette), matches(FALLBACK_TABLES.silhouette, text)),
      geometry: list(form.geometry),
      proportion: list(form.proportion),
    },
    scene: pick(list(p.scene), content ? [content] : []),
    interaction: list(p.interaction),
    mood: list(p.mood),
    userTags: list(p.userTags),
    userNotes: pick(list(p.userNotes), remarks),
    tags: (Array.isArray(p.aiTags) ? p.aiTags : [])
      .map((t) => ({ name: str((t as unknown as Rec)?.name), category: str((t as unknown as Rec)?.category) }))
      .filter((t) => t.name),
  };
}

const tagsOf = (p: EffectiveProfile, categories: readonly string[]) => p.tags.filter((t) => categories.includes(t.category)).map((t) => t.name);

/** The features of a profile that speak for a role. */
export function roleFeatures(p: EffectiveProfile, role: ReferenceRole): string[] {
  switch (role) {
    case 'FORM_REF':
      return [...p.form.silhouette, ...p.form.geometry, ...p.form.proportion, ...p.style, ...tagsOf(p, ['形态', '视角', '风格'])];
    case 'CMF_REF':
      return [...p.cmf.colors, ...p.cmf.materials, ...p.cmf.finishes, ...p.style, ...tagsOf(p, ['色彩', '材质', '风格'])];
    case 'STRUCTURE_REF':
      return [...p.objects, ...p.form.geometry, ...p.interaction, p.category, ...tagsOf(p, ['产品类别', '设计领域', '形态'])];
    case 'INTERACTION_REF':
      return [...p.interaction, ...p.objects, ...p.scene, ...tagsOf(p, ['产品类别', '场景'])];
    case 'MOOD_REF':
      return [...p.mood, ...p.scene, ...p.style, ...p.cmf.colors, ...tagsOf(p, ['风格', '色彩', '场景'])];
    case 'SUBJECT_REF':
      return [...p.objects, p.category, p.summary, ...p.form.silhouette, ...tagsOf(p, ['产品类别', '设计领域'])];
  }
}

const ROLE_KEYWORDS: Readonly<Record<ReferenceRole, readonly string[]>> = {
  FORM_REF: ['form', 'shape', 'silhouette', 'geometry', 'proportion', '造型', '轮廓', '几何', '比例', '圆润', '方正'],
  CMF_REF: ['cmf', 'color', 'material', 'finish', '颜色', '配色', '材质', '表面', '磨砂', '金属', '塑料'],
  STRUCTURE_REF: ['structure', 'mechanism', 'assembly', '结构', '机构', '分件', '接口', '开孔', '连接'],
  INTERACTION_REF: ['interaction', 'control', 'button', 'display', '交互', '操作', '按键', '旋钮', '屏幕', '反馈'],
  MOOD_REF: ['mood', 'scene', 'lifestyle', '氛围', '场景', '生活方式', '温暖', '复古', '科技'],
  SUBJECT_REF: ['subject', 'product', 'identity', '主体', '产品', '一致性', '品类', '结构保持'],
};

// ---- ranking ----

export interface RankOptions {
  query: string;
  projectBrief?: unknown;
  referenceRole?: ReferenceRole | null;
  folderIds?: readonly string[];
  topK?: number;
  folders?: readonly FolderRecord[];
}

export function briefText(brief: unknown): string {
  if (typeof brief === 'string') return brief;
  if (brief && typeof brief === 'object') return JSON.stringify(brief);
  return '';
}

export function clampTopK(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : 8;
  return Math.min(8, Math.max(1, n));
}

export function confidenceOf(score: number): number {
  return Math.round(Math.min(0.98, Math.max(0.18, 0.3 + 0.08 * score)) * 100) / 100;
}

export function stateOf(confidence: number): CandidateState {
  return confidence > 0.9 ? 'selected' : confidence >= 0.5 ? 'candidate' : 'rejected';
}

const summaryOf = (text: string) => ([...text].length > 120 ? `${[...text].slice(0, 120).join('')}…` : text);

export function rankGlimraCandidates(items: readonly LibraryItem[], options: RankOptions): GlimraCandidate[] {
  const brief = briefText(options.projectBrief);
  const requestTokens = tokenize(`${options.query} ${brief}`);
  const queryTokens = tokenize(options.query);
  const topK = clampTopK(options.topK);
  const folders = options.folders ?? [];
  const inFolders = options.folderIds && options.folderIds.length > 0 ? new Set(options.folderIds) : null;
  const requestNorm = normaliseText(`${options.query} ${brief}`);
  const keywordCounts = Object.fromEntries(
    REFERENCE_ROLES.map((r) => [r, ROLE_KEYWORDS[r].filter((k) => requestNorm.includes(normaliseText(k))).length]),
  ) as Record<ReferenceRole, number>;
  const found = (tokens: readonly string[], text: string) => tokens.filter((t) => text.includes(t));

  const ranked: GlimraCandidate[] = [];
  for (const item of items) {
    if (item.type !== 'image') continue;
    if (inFolders && !(item.folderId && inFolders.has(item.folderId))) continue;
    const folder = folderPathLabel(folders as FolderRecord[], item.folderId);
    const fRole = folderRole(folder);
    const profile = effectiveProfile(item);
    const features = Object.fromEntries(REFERENCE_ROLES.map((r) => [r, roleFeatures(profile, r)])) as Record<ReferenceRole, string[]>;
    const roleScores = Object.fromEntries(
      REFERENCE_ROLES.map((r) => [r, found(requestTokens, normaliseText(features[r].join(' '))).length]),
    ) as Record<ReferenceRole, number>;
    let role: ReferenceRole = options.referenceRole ?? fRole ?? 'SUBJECT_REF';
    if (!options.referenceRole && !fRole) {
      let best = 0;
      for (const r of REFERENCE_ROLES) {
        const v = roleScores[r] + 2 * keywordCounts[r];
        if (v > best) {
          best = v;
          role = r;
        }
      }
    }
    const allFeatures = REFERENCE_ROLES.flatMap((r) => features[r]);
    const generalText = normaliseText(
      [item.name, item.content, folder, profile.summary, profile.category, ...profile.tags.map((t) => t.name), ...profile.userTags, ...profile.userNotes, ...allFeatures]
        .filter((v) => typeof v === 'string')
        .join(' '),
    );
    const generalHits = found(requestTokens, generalText);
    const roleFeatureHits = [...new Set(features[role].map(normaliseText).filter(longEnough))].filter((f) =>
      requestTokens.some((t) => f.includes(t) || t.includes(f)),
    );
    const folderNorm = normaliseText(folder);
    const folderHits = folderNorm ? queryTokens.filter((t) => folderNorm.includes(t) || t.includes(folderNorm)) : [];
    const identityFields = [folder, str(item.name), profile.category, ...profile.objects, ...tagsOf(profile, ['产品类别', '设计领域']), ...profile.userTags]
      .map(normaliseText)
      .filter(Boolean);
    const identityHits = queryTokens.filter((t) => identityFields.some((f) => f.includes(t) || t.includes(f)));
    const matched = [...new Set([...roleFeatureHits, ...identityHits, ...generalHits, ...(fRole || folderHits.length > 0 ? [`参考文件夹：${folder}`] : [])])].slice(0, 6);
    const stored = Boolean(item.glimraProfile && typeof item.glimraProfile === 'object');
    const score =
      generalHits.length +
      1.5 * roleScores[role] +
      (stored ? 2 : 0) +
      (fRole ? 2 : 0) +
      3 * identityHits.length +
      (folderHits.length > 0 ? 8 + 4 * folderHits.length : 0);
    const confidence = confidenceOf(score);
    const lead = matched.slice(0, 3).join('、') || profile.summary || str(item.name) || '该素材';
    ranked.push({
      itemId: item.id,
      summary: summaryOf(profile.summary),
      reason: `${folder ? `来自“${folder}”；` : ''}${lead}与项目需求相关，建议作为 ${role}。`,
      matchedFeatures: matched,
      recommendedRole: role,
      confidence,
      state: stateOf(confidence),
      ...(item.folderId ? { folderId: item.folderId } : {}),
      ...(folder ? { folderName: folder } : {}),
      score,
    });
  }
  return ranked
    .filter((c) => c.score > 0 || Boolean(options.referenceRole))
    .sort((a, b) => b.score - a.score || b.confidence - a.confidence)
    .slice(0, topK);
}

// ---- the model pass ----

function parseJsonAnswer(text: string): Rec {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) throw new Error(glimraSearchTexts.noAnswer);
  const unfenced = trimmed.replace(/^```[a-zA-Z0-9_-]*\s*/, '').replace(/\s*```$/, '');
  const attempts = [unfenced];
  const start = unfenced.indexOf('{');
  const end = unfenced.lastIndexOf('}');
  if (start >= 0 && end > start) attempts.push(unfenced.slice(start, end + 1));
  for (const a of attempts) {
    try {
      const v = JSON.parse(a);
      if (v && typeof v === 'object' && !Array.isArray(v)) return v as Rec;
    } catch {
      // the inner block may parse
    }
  }
  throw new Error(glimraSearchTexts.badJson);
}

/** The model's decisions applied to the candidates still undecided; it never selects one. */
export function applyRerank(candidates: readonly GlimraCandidate[], answer: string): GlimraCandidate[] {
  const parsed = parseJsonAnswer(answer);
  const decisions = Array.isArray(parsed.decisions) ? parsed.decisions : [];
  const byId = new Map<string, Rec>();
  for (const d of decisions) if (d && typeof d === 'object' && str((d as Rec).itemId)) byId.set(str((d as Rec).itemId), d as Rec);
  return candidates.map((c) => {
    const d = byId.get(c.itemId);
    if (!d || c.state !== 'candidate') return c;
    const adopt = d.adopt === true;
    const role = str(d.referenceRole) as ReferenceRole;
    const reason = str(d.reason);
    return {
      ...c,
      state: adopt ? 'candidate' : 'rejected',
      ...((REFERENCE_ROLES as readonly string[]).includes(role) ? { recommendedRole: role } : {}),
      ...(reason ? { reason: [...reason].slice(0, 180).join('') } : {}),
      llmRanked: true,
      llmRecommended: adopt,
    };
  });
}

export interface SearchDeps {
  /** The images to rank: the library's `list_assets` on the database, else the held items. */
  images(options: { query: string; folderIds: readonly string[] }): Promise<readonly LibraryItem[]>;
  itemCount(): number;
  folders(): readonly FolderRecord[];
  /** One chat turn through the agent; gives the answer's text. */
  chat(request: { requestId: string; model?: string; messages: Array<{ role: string; content: string }> }): Promise<string>;
  apiModel(): string;
  now?(): number;
  log?(message: string): void;
}

export const SEARCH_CACHE_MS = 300_000;

function random6(): string {
  let out = '';
  while (out.length < 6) out += Math.random().toString(36).slice(2);
  return out.slice(0, 6);
}

/** `mobrel_search_glimras`: local ranking, the model pass over two or more candidates, a five-minute cache. */
export class GlimraSearch {
  private readonly cache = new Map<string, { at: number; result: GlimraCandidate[] }>();

  constructor(private readonly deps: SearchDeps) {}

  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }

  check(options: RankOptions): void {
    if (!str(options.query)) throw ToolError.invalidArguments(glimraSearchTexts.queryRequired);
    if (options.referenceRole && !(REFERENCE_ROLES as readonly string[]).includes(options.referenceRole)) throw ToolError.invalidArguments(glimraSearchTexts.badRole(options.referenceRole));
    const known = new Set(this.deps.folders().map((f) => f.id));
    for (const id of options.folderIds ?? []) if (!known.has(id)) throw ToolError.notFound(glimraSearchTexts.noFolder(id));
  }

  async search(options: RankOptions): Promise<GlimraCandidate[]> {
    this.check(options);
    const folders = this.deps.folders();
    const folderIds = [...(options.folderIds ?? [])].sort();
    const key = JSON.stringify([
      options.query.toLowerCase(),
      options.projectBrief ?? null,
      options.referenceRole ?? null,
      folderIds,
      clampTopK(options.topK),
      this.deps.itemCount(),
      folders.map((f) => f.name),
    ]);
    const held = this.cache.get(key);
    if (held && this.now() - held.at < SEARCH_CACHE_MS) return held.result;
    const images = await this.deps.images({ query: options.query, folderIds });
    let result = rankGlimraCandidates(images, { ...options, folders });
    const undecided = result.filter((c) => c.state === 'candidate');
    if (undecided.length >= 2) {
      try {
        const answer = await this.deps.chat({
          requestId: `glimra_rank_${this.now().toString(36)}_${random6()}`,
          ...(this.deps.apiModel().trim() ? { model: this.deps.apiModel().trim() } : {}),
          messages: [
            { role: 'system', content: 'Rank compact glimra metadata. Return JSON only. Never request or analyze the source images.' },
            {
              role: 'user',
              content: JSON.stringify({
                task: 'Rank only the supplied glimra candidates for the user request.',
                rules: [
                  'Return JSON only.',
                  'Do not analyze images; use summaries only.',
                  'Do not add facts not present in the summaries.',
                  'For each candidate return itemId, adopt, referenceRole and a concise reason.',
                ],
                userRequest: [...`${options.query}`].slice(0, 500).join(''),
                candidates: undecided.slice(0, 8).map((c) => ({ itemId: c.itemId, summary: [...c.summary].slice(0, 180).join('') })),
                outputSchema: { decisions: [{ itemId: 'string', adopt: true, referenceRole: REFERENCE_ROLES.join('|'), reason: 'short string' }] },
              }),
            },
          ],
        });
        result = applyRerank(result, answer);
      } catch (error) {
        this.deps.log?.(`[glimra-search] model re-rank failed, local ranking kept: ${error instanceof Error ? error.message : String(error)}`);
      }
    }
    this.cache.set(key, { at: this.now(), result });
    return result;
  }
}
