// The AI classification view: labels drawn from the items' analysis profiles for one dimension,
// the groups with their counts, and the filter of the shown items. It never moves an item.
import { AI_TAG_RULES, clamp01, colourFamily, GENERIC_TAG_NAMES, termKey } from './glimraProfile';
import type { GlimraAiTag, GlimraProfile, LibraryItem } from './types';

export const CLASSIFICATION_VIEW_KEY = 'mobrel_classification_view';
export const CLASSIFICATION_DIMENSION_KEY = 'mobrel_ai_classification_dimension';
export const UNANALYSED_LABEL = '未分析';
export const ALL_LABEL = 'all';

export type ClassificationView = 'folders' | 'ai';
export type ClassificationDimension = 'product' | 'form' | 'color';

export const DIMENSIONS: ReadonlyArray<readonly [ClassificationDimension, string]> = [
  ['product', '产品类别'],
  ['form', '造型参考'],
  ['color', '颜色参考'],
];

export const readClassificationView = (stored: string | null): ClassificationView => (stored === 'ai' ? 'ai' : 'folders');
export const readClassificationDimension = (stored: string | null): ClassificationDimension =>
  stored === 'form' || stored === 'color' ? stored : 'product';

function rawText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const record = value as Record<string, unknown>;
    for (const key of ['name', 'label', 'value', 'color', 'hex']) {
      const v = record[key];
      if (typeof v === 'string' && v.trim()) return v;
    }
  }
  return '';
}

/** A label text: no path or wildcard characters, blanks collapsed, 28 characters. */
export function cleanLabel(value: unknown): string {
  return cleanText(rawText(value));
}

const cleanText = memo((text) =>
  text
    .replace(/[\\/:*?"<>|]/g, ' ')
    .replace(/\[object Object\]/g, '')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 28),
);

const zhCollator = new Intl.Collator('zh-CN');

/** A text function remembered for the texts a library repeats (bounded). */
function memo(fn: (text: string) => string): (text: string) => string {
  const known = new Map<string, string>();
  return (text) => {
    let out = known.get(text);
    if (out === undefined) {
      if (known.size > 20_000) known.clear();
      out = fn(text);
      known.set(text, out);
    }
    return out;
  };
}

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : value === undefined || value === null ? [] : [value]);

// ---- the tags: validated as the profile reader does, with each name's work done once ----

interface NameFacts {
  name: string;
  generic: boolean;
  termKey: string;
  colourKey: string;
}

const nameFacts = new Map<string, NameFacts>();

function factsOf(raw: string): NameFacts {
  let facts = nameFacts.get(raw);
  if (facts === undefined) {
    if (nameFacts.size > 20_000) nameFacts.clear();
    const name = raw.trim().slice(0, 40);
    facts = { name, generic: GENERIC_TAG_NAMES.has(name), termKey: termKey(name), colourKey: '' };
    nameFacts.set(raw, facts);
  }
  return facts;
}

// Ties in confidence are ordered by Chinese collation; a library repeats the same few pairs.
const collations = new Map<string, Map<string, number>>();
let collationCount = 0;
function collate(a: string, b: string): number {
  if (a === b) return 0;
  let row = collations.get(a);
  if (row === undefined) {
    if (collationCount > 50_000) {
      collations.clear();
      collationCount = 0;
    }
    row = new Map();
    collations.set(a, row);
  }
  let out = row.get(b);
  if (out === undefined) {
    out = zhCollator.compare(a, b);
    row.set(b, out);
    collationCount += 1;
  }
  return out;
}

const byConfidenceThenName = (a: GlimraAiTag, b: GlimraAiTag) => b.confidence - a.confidence || collate(a.name, b.name);

/** The same tags, in the same order, as `validatedAiTags`. */
function validTags(raw: unknown): GlimraAiTag[] {
  if (!Array.isArray(raw) || raw.length === 0) return NO_TAGS;
  // The best tag per category and key, in the order each key first came.
  const held: GlimraAiTag[] = [];
  const keys: string[] = [];
  for (const entry of raw as unknown[]) {
    if (!entry || typeof entry !== 'object') continue;
    const record = entry as Record<string, unknown>;
    const rawName = record.name;
    if (typeof rawName !== 'string') continue;
    const category = record.category;
    if (typeof category !== 'string' || !Object.hasOwn(AI_TAG_RULES, category)) continue;
    const facts = factsOf(rawName);
    if (!facts.name) continue;
    const confidence = clamp01(record.confidence);
    if (confidence < AI_TAG_RULES[category]!.threshold || facts.generic) continue;
    let key = facts.termKey;
    if (category === '色彩') {
      if (!facts.colourKey) facts.colourKey = colourFamily(facts.name);
      key = facts.colourKey;
    }
    let at = -1;
    for (let i = 0; i < held.length; i += 1) {
      if (keys[i] === key && held[i]!.category === category) {
        at = i;
        break;
      }
    }
    if (at < 0) {
      held.push({ name: facts.name, category, confidence });
      keys.push(key);
    } else if (confidence > held[at]!.confidence) held[at] = { name: facts.name, category, confidence };
  }
  if (held.length <= 1) return held.length === 0 ? NO_TAGS : held;
  held.sort(byConfidenceThenName);
  // Every category keeps at least 2 and all at most 12: only more can lose any.
  if (held.length <= 2) return held;
  const perCategory = new Map<string, number>();
  const result: GlimraAiTag[] = [];
  for (const tag of held) {
    const count = perCategory.get(tag.category) ?? 0;
    if (count >= AI_TAG_RULES[tag.category]!.limit) continue;
    perCategory.set(tag.category, count + 1);
    result.push(tag);
    if (result.length >= 12) break;
  }
  return result;
}
const NO_TAGS: GlimraAiTag[] = [];

// ---- the three dimensions ----

const PRODUCT_PATTERNS: ReadonlyArray<readonly [string, RegExp]> = [
  ['投影仪', /投影(?:仪|机|器|设备)|projector/i],
  ['游戏手柄', /游戏手柄|游戏控制器|游戏机手柄|game\s*pad|game\s*controller/i],
  ['耳机', /耳机|耳麦|耳塞|headphone|headset|earbud|\btws\b/i],
  ['音箱', /音箱|音响|扬声器|soundbar|speaker/i],
  ['摄像头', /摄像头|网络摄像机|webcam/i],
  ['对讲机', /对讲机|walkie\s*talkie/i],
  ['鼠标', /鼠标|mouse/i],
  ['键盘', /键盘|keyboard/i],
  ['显示器', /显示器|监视器|monitor/i],
  ['笔记本电脑', /笔记本|laptop|notebook/i],
  ['平板电脑', /平板|tablet/i],
  ['手机', /手机|smartphone/i],
  ['智能手表', /手表|smartwatch/i],
  ['台灯', /台灯|桌灯|desk\s*lamp/i],
  ['灯具', /吊灯|壁灯|落地灯|灯具|lamp|light/i],
  ['咖啡机', /咖啡机|coffee\s*machine/i],
  ['空气净化器', /空气净化器|air\s*purifier/i],
  ['加湿器', /加湿器|humidifier/i],
  ['风扇', /风扇|循环扇|\bfan\b/i],
];

const GENERIC_PRODUCT_WORDS = new Set([
  '产品', '设备', '消费电子', '电子产品', '工业设计', '概念设计', '客厅', '卧室', '书房', '办公室', '工作室',
  '室内', '户外', '桌面', '按键', '按钮', '旋钮', '屏幕', '镜头', '支架', '底座', '外壳', '手柄',
]);
const PRODUCT_PREFIX = /^(?:便携式|便携|家用|家庭|桌面式|桌面|智能|迷你|微型|户外|无线|有线|专业|商务|儿童|车载|手持式|手持)/;

const productPattern = memo((text) => {
  for (const [label, pattern] of PRODUCT_PATTERNS) if (pattern.test(text)) return label;
  return '';
});

const productCleanUp = memo((text) => {
  if (GENERIC_PRODUCT_WORDS.has(text)) return '';
  let out = text;
  for (let before = ''; before !== out; ) {
    before = out;
    out = out.replace(PRODUCT_PREFIX, '').trim();
  }
  out = out.replace(/(?:产品|设备)$/, '').trim();
  if ([...out].length < 2 || GENERIC_PRODUCT_WORDS.has(out)) return '';
  return out;
});

/** The candidates in order: product tags by confidence, the category, then the objects. */
function productLabel(profile: GlimraProfile, tags: readonly GlimraAiTag[]): string {
  const candidates: string[] = [];
  for (const tag of tags) if (tag.category === '产品类别') candidates.push(cleanText(tag.name));
  candidates.push(cleanLabel(profile.category));
  for (const value of list(profile.objects)) candidates.push(cleanLabel(value));
  for (const text of candidates) {
    if (!text) continue;
    const label = productPattern(text);
    if (label) return label;
  }
  for (const text of candidates) {
    if (!text) continue;
    const cleaned = productCleanUp(text);
    if (cleaned) return cleaned;
  }
  return '';
}

const FORM_MAP: ReadonlyArray<readonly [RegExp, string]> = [
  [/圆润|圆角|圆弧|圆滑/, '圆润'],
  [/几何|切面|多边形/, '几何'],
  [/流线/, '流线'],
  [/极简|简约|简洁/, '极简'],
  [/悬浮|漂浮/, '悬浮'],
  [/方正|方形|矩形/, '方正'],
];

const formLabel = memo((cleaned) => {
  const text = cleaned.replace(/(?:造型|形态|设计|风格)$/, '').trim();
  for (const [pattern, label] of FORM_MAP) if (pattern.test(text)) return label;
  return text;
});

const lowerCase = memo((text) => text.toLowerCase());

/** Up to 8 form labels, without repeats (ignoring case). */
function formLabels(profile: GlimraProfile, tags: readonly GlimraAiTag[]): string[] {
  const out: string[] = [];
  const keys: string[] = [];
  const add = (label: string): boolean => {
    if (!label) return false;
    const key = lowerCase(label);
    if (keys.includes(key)) return false;
    keys.push(key);
    out.push(label);
    return out.length >= 8;
  };
  for (const tag of tags) {
    if ((tag.category === '形态' || tag.category === '风格') && add(formLabel(cleanText(tag.name)))) return out;
  }
  const form = profile.form ?? {};
  for (const field of [form.silhouette, form.geometry, form.proportion, profile.style]) {
    for (const value of list(field)) if (add(formLabel(cleanLabel(value)))) return out;
  }
  return out;
}

const NO_COLOUR = new Set(['暖', '冷', '暖色', '冷色', '中性', '多色', '彩色', '混合色']);
const COLOUR_MAP: ReadonlyArray<readonly [RegExp, string]> = [
  [/木色|原木|木纹/i, '木色'],
  [/黑|墨色|black/i, '黑色'],
  [/白|象牙|乳白|white/i, '白色'],
  [/灰|grey|gray/i, '灰色'],
  [/银|silver/i, '银色'],
  [/红|red/i, '红色'],
  [/橙|orange/i, '橙色'],
  [/黄|yellow/i, '黄色'],
  [/绿|green/i, '绿色'],
  [/蓝|青|cyan|blue/i, '蓝色'],
  [/紫|purple/i, '紫色'],
  [/粉|pink|rose/i, '粉色'],
  [/棕|褐|咖啡|brown/i, '棕色'],
  [/米|奶油|beige|cream/i, '米色'],
  [/金|gold/i, '金色'],
  [/透明|clear|transparent/i, '透明'],
];

const colourLabel = memo((cleaned) => {
  const text = cleaned.replace(/(?:颜色|色调)$/, '').trim();
  if (!text || NO_COLOUR.has(text)) return '';
  for (const [pattern, label] of COLOUR_MAP) if (pattern.test(text)) return label;
  return text;
});

/** The stored colours first, then the colour tags by confidence; the first that names a colour. */
function colourLabelOf(profile: GlimraProfile, tags: readonly GlimraAiTag[]): string {
  for (const value of list(profile.cmf?.colors)) {
    const label = colourLabel(cleanLabel(value));
    if (label) return label;
  }
  for (const tag of tags) {
    if (tag.category !== '色彩') continue;
    const label = colourLabel(cleanText(tag.name));
    if (label) return label;
  }
  return '';
}

// ---- labels kept per profile record ----

// A library holds a few distinct label lists, shared by the records that have them: grouping counts
// each list once per item (on the list itself, stamped with the pass) and then its labels once.
interface LabelList {
  readonly labels: readonly string[];
  /** The lists one label longer, by that label. */
  readonly longer: Map<string, LabelList>;
  pass: number;
  count: number;
}
interface LabelRecord {
  readonly product: LabelList;
  readonly form: LabelList;
  readonly color: LabelList;
}

const newList = (labels: readonly string[]): LabelList => ({ labels: Object.freeze(labels), longer: new Map(), pass: 0, count: 0 });
const NO_LABELS = newList([]);
let root = newList([]);
let listCount = 0;
const records = new Map<LabelList, Map<LabelList, Map<LabelList, LabelRecord>>>();
let recordCount = 0;
const NO_RECORD: LabelRecord = { product: NO_LABELS, form: NO_LABELS, color: NO_LABELS };

/** The shared list of these labels (found label by label, no key text built). */
function listOf(labels: readonly string[]): LabelList {
  if (labels.length === 0) return NO_LABELS;
  if (listCount > 50_000) {
    root = newList([]);
    listCount = 0;
  }
  let list = root;
  for (let i = 0; i < labels.length; i += 1) {
    let next = list.longer.get(labels[i]!);
    if (next === undefined) {
      next = newList(labels.slice(0, i + 1));
      list.longer.set(labels[i]!, next);
      listCount += 1;
    }
    list = next;
  }
  return list;
}

function recordOf(product: LabelList, form: LabelList, color: LabelList): LabelRecord {
  if (recordCount > 50_000) {
    records.clear();
    recordCount = 0;
  }
  let byForm = records.get(product);
  if (!byForm) records.set(product, (byForm = new Map()));
  let byColour = byForm.get(form);
  if (!byColour) byForm.set(form, (byColour = new Map()));
  let out = byColour.get(color);
  if (!out) {
    out = { product, form, color };
    byColour.set(color, out);
    recordCount += 1;
  }
  return out;
}

function deriveRecord(profile: GlimraProfile): LabelRecord {
  const tags = validTags(profile.aiTags);
  const product = productLabel(profile, tags);
  const colour = colourLabelOf(profile, tags);
  return recordOf(listOf(product ? [product] : []), listOf(formLabels(profile, tags)), listOf(colour ? [colour] : []));
}

// The record rides on the profile under a symbol, not enumerable (a copy made with spread does not
// carry it, nor does JSON): a stored profile is replaced, never changed in place, so its labels hold.
const LABELS = Symbol('classification labels');
type Labelled = GlimraProfile & { [LABELS]?: LabelRecord };

function labelRecord(item: LibraryItem): LabelRecord {
  const profile = item.glimraProfile as Labelled | undefined;
  if (item.type !== 'image' || !profile || typeof profile !== 'object') return NO_RECORD;
  let record = profile[LABELS];
  if (record === undefined) {
    record = deriveRecord(profile);
    if (Object.isExtensible(profile)) Object.defineProperty(profile, LABELS, { value: record });
  }
  return record;
}

/** The labels of an item for a dimension (none when it is not an analysed image). */
export function itemLabels(item: LibraryItem, dimension: ClassificationDimension): readonly string[] {
  return labelRecord(item)[dimension].labels;
}

/**
 * Works out the labels of the items that have none yet, until `budgetMs` has passed; gives the index
 * of the first item left. The page runs it in slices as items arrive, so grouping only counts.
 */
export function primeLabels(items: readonly LibraryItem[], from = 0, budgetMs = Number.POSITIVE_INFINITY): number {
  const until = performance.now() + budgetMs;
  for (let i = from; i < items.length; i += 1) {
    labelRecord(items[i]!);
    if ((i & 63) === 63 && performance.now() >= until) return i + 1;
  }
  return items.length;
}

export interface ClassificationGroup {
  label: string;
  count: number;
}

export interface Classified {
  groups: ClassificationGroup[];
  /** Each shown item's labels, in the order of the items. */
  labels: ReadonlyArray<readonly string[]>;
}

let passes = 0;

/** The groups of the shown items, by count then label, with the unanalysed group last. */
export function classify(items: readonly LibraryItem[], dimension: ClassificationDimension): Classified {
  const pass = (passes += 1);
  const seen: LabelList[] = [];
  const labels: Array<readonly string[]> = new Array(items.length);
  for (let i = 0; i < items.length; i += 1) {
    const own = labelRecord(items[i]!)[dimension];
    labels[i] = own.labels;
    if (own.pass !== pass) {
      own.pass = pass;
      own.count = 0;
      seen.push(own);
    }
    own.count += 1;
  }
  const counts = new Map<string, number>();
  let unanalysed = 0;
  for (const own of seen) {
    if (own.labels.length === 0) unanalysed += own.count;
    for (const label of own.labels) counts.set(label, (counts.get(label) ?? 0) + own.count);
  }
  const groups = [...counts].map(([label, count]) => ({ label, count }));
  groups.sort((a, b) => b.count - a.count || zhCollator.compare(a.label, b.label));
  if (unanalysed > 0) groups.push({ label: UNANALYSED_LABEL, count: unanalysed });
  return { groups, labels };
}

/** The active label as it stands: "all" when its group is gone. */
export function effectiveLabel(active: string, groups: readonly ClassificationGroup[]): string {
  if (active === ALL_LABEL) return ALL_LABEL;
  return groups.some((g) => g.label === active) ? active : ALL_LABEL;
}

export function filterByLabel(items: readonly LibraryItem[], classified: Classified, active: string): LibraryItem[] {
  if (active === ALL_LABEL) return [...items];
  return items.filter((_, i) => {
    const own = classified.labels[i]!;
    return active === UNANALYSED_LABEL ? own.length === 0 : own.includes(active);
  });
}
