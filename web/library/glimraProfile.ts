// Reading an item's analysis profile: its validated AI tags, colour families, and the terms and
// swatches a card shows.
import type { GlimraAiTag, GlimraProfile } from './types';

export const AI_TAG_RULES: Readonly<Record<string, { threshold: number; limit: number }>> = {
  产品类别: { threshold: 0.82, limit: 2 },
  风格: { threshold: 0.84, limit: 2 },
  材质: { threshold: 0.88, limit: 2 },
  色彩: { threshold: 0.84, limit: 4 },
  形态: { threshold: 0.86, limit: 3 },
};

export const GENERIC_TAG_NAMES: ReadonlySet<string> = new Set([
  '设计', '产品设计', '工业设计', '产品造型', '造型设计', '视觉设计', '产品', '设备', '手持装置',
  '工业产品', '物体', '对象', '图片', '图像', '参考图', '设计参考', '雕塑感',
]);

const KEY_PUNCTUATION = /[\s\-_/·、，,。.（）()[\]【】]/g;
const KEY_SUFFIX = /(?:颜色|色彩|色调|材质|材料|表面|工艺|造型|形态|风格)$/;

/** The comparison key of a term: lower-cased, without blanks, punctuation and a trailing kind word. */
export function termKey(text: string): string {
  return text.toLowerCase().replace(KEY_PUNCTUATION, '').replace(KEY_SUFFIX, '');
}

/** Lower-cased without blanks and punctuation (the card's repeat test). */
export function plainKey(text: string): string {
  return text.toLowerCase().replace(KEY_PUNCTUATION, '');
}

const TWO_WORDS = (a: string, b: string) => `${a}\\s*${b}`;
const GRAY = 'gr[ae]y';

const COLOUR_FAMILIES: ReadonlyArray<readonly [RegExp, string]> = [
  [new RegExp(`玫瑰金|${TWO_WORDS('rose', 'gold')}`, 'i'), 'rose-gold'],
  [new RegExp(`香槟金|${TWO_WORDS('champagne', 'gold')}`, 'i'), 'champagne-gold'],
  [/半透明|translucent/i, 'translucent'],
  [/透明|clear|transparent/i, 'transparent'],
  [/炭黑|碳黑|黑|black|graphite/i, 'black'],
  [/银|silver/i, 'silver'],
  [new RegExp(`深灰|${TWO_WORDS('dark', GRAY)}`, 'i'), 'dark-gray'],
  [new RegExp(`浅灰|${TWO_WORDS('light', GRAY)}`, 'i'), 'light-gray'],
  [new RegExp(`暖灰|${TWO_WORDS('warm', GRAY)}`, 'i'), 'warm-gray'],
  [new RegExp(`灰|${GRAY}`, 'i'), 'gray'],
  [/粉|pink|blush/i, 'pink'],
  [new RegExp(`暖白|乳白|象牙|米白|${TWO_WORDS('warm', 'white')}|ivory|off-?\\s*white`, 'i'), 'warm-white'],
  [/白|white/i, 'white'],
  [/红|red|crimson/i, 'red'],
  [/橙|orange/i, 'orange'],
  [/黄|yellow/i, 'yellow'],
  [/绿|green/i, 'green'],
  [/青|cyan|teal/i, 'cyan'],
  [/蓝|blue/i, 'blue'],
  [/紫|purple|violet|lavender|lilac/i, 'purple'],
  [/棕|褐|咖啡|brown/i, 'brown'],
  [/米色|beige|cream/i, 'beige'],
  [/金|gold/i, 'gold'],
];

/** The colour family a colour text belongs to; otherwise its term key. */
export function colourFamily(text: string): string {
  for (const [pattern, family] of COLOUR_FAMILIES) if (pattern.test(text)) return family;
  return termKey(text);
}

export function clamp01(value: unknown): number {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.min(1, Math.max(0, n));
}

const zhCollator = new Intl.Collator('zh-CN');

/** The tags of a profile that pass the category thresholds, limits and the generic-name filter. */
export function validatedAiTags(profile: GlimraProfile | null | undefined): GlimraAiTag[] {
  const raw = profile?.aiTags;
  if (!Array.isArray(raw)) return [];
  const best = new Map<string, GlimraAiTag>();
  for (const entry of raw) {
    if (!entry || typeof entry !== 'object') continue;
    const record = entry as unknown as Record<string, unknown>;
    const name = typeof record.name === 'string' ? record.name.trim().slice(0, 40) : '';
    const category = typeof record.category === 'string' ? record.category : '';
    const rule = Object.hasOwn(AI_TAG_RULES, category) ? AI_TAG_RULES[category] : undefined;
    if (!name || !rule) continue;
    const confidence = clamp01(record.confidence);
    if (confidence < rule.threshold || GENERIC_TAG_NAMES.has(name)) continue;
    const key = `${category}|${category === '色彩' ? colourFamily(name) : termKey(name)}`;
    const held = best.get(key);
    if (!held || confidence > held.confidence) best.set(key, { name, category, confidence });
  }
  const sorted = [...best.values()].sort(
    (a, b) => b.confidence - a.confidence || zhCollator.compare(a.name, b.name),
  );
  const perCategory = new Map<string, number>();
  const result: GlimraAiTag[] = [];
  for (const tag of sorted) {
    const count = perCategory.get(tag.category) ?? 0;
    if (count >= AI_TAG_RULES[tag.category]!.limit) continue;
    perCategory.set(tag.category, count + 1);
    result.push(tag);
    if (result.length >= 12) break;
  }
  return result;
}

const TERM_CATEGORIES = ['产品类别', '形态', '材质', '风格'];

/** Up to 7 term chips of a card. */
export function profileTerms(profile: GlimraProfile | null | undefined): string[] {
  const tags = validatedAiTags(profile).filter((t) => TERM_CATEGORIES.includes(t.category));
  tags.sort(
    (a, b) =>
      TERM_CATEGORIES.indexOf(a.category) - TERM_CATEGORIES.indexOf(b.category) ||
      b.confidence - a.confidence,
  );
  const seen = new Set<string>();
  const terms: string[] = [];
  for (const tag of tags) {
    const text = tag.name.trim();
    const key = plainKey(text);
    if (!text || seen.has(key)) continue;
    seen.add(key);
    terms.push(text);
    if (terms.length >= 7) break;
  }
  return terms;
}

const FUNCTIONAL_COLOUR = /^(?:rgba?|hsla?)\s*\(/i;

function colourTexts(value: unknown): string[] {
  if (value === null || value === undefined) return [];
  if (Array.isArray(value)) return value.flatMap(colourTexts);
  if (typeof value === 'string') {
    const text = value.trim();
    if (!text) return [];
    if (FUNCTIONAL_COLOUR.test(text)) return [text];
    return text.split(/[,，、\n\r]+/).map((t) => t.trim()).filter(Boolean);
  }
  if (typeof value === 'object') {
    const record = value as Record<string, unknown>;
    const pick = (keys: string[]) => {
      for (const key of keys) {
        const v = record[key];
        if (typeof v === 'string' && v.trim()) return v.trim();
      }
      return '';
    };
    const text = [pick(['name', 'label', 'title']), pick(['hex', 'color', 'value'])].filter(Boolean).join(' ');
    return text ? [text] : [];
  }
  if (typeof value === 'number') return [String(value)];
  return [];
}

const COLOUR_VALUE = /#(?:[0-9a-f]{8}|[0-9a-f]{6}|[0-9a-f]{4}|[0-9a-f]{3})(?![0-9a-f])|(?:rgba?|hsla?)\s*\([^)]*\)/i;

const OFF_WHITE = 'off-?\\s*white';
const COLOUR_WORDS: ReadonlyArray<readonly [RegExp, string]> = [
  [new RegExp(`米白|暖白|乳白|象牙|奶白|${OFF_WHITE}|ivory|cream`, 'i'), '#eee8dc'],
  [new RegExp(`玫瑰金|${TWO_WORDS('rose', 'gold')}`, 'i'), '#c88f83'],
  [/黄铜|青铜|铜色|brass|bronze|copper/i, '#a97945'],
  [/炭黑|碳黑|墨黑|曜石|煤黑|黑色|黑|charcoal|graphite|black/i, '#2b2b2a'],
  [new RegExp(`深灰|铁灰|枪灰|铅灰|${TWO_WORDS('dark', GRAY)}`, 'i'), '#555754'],
  [new RegExp(`银色|银灰|浅灰|灰色|灰|silver|${GRAY}`, 'i'), '#a9aaa7'],
  [/米色|沙色|卡其|燕麦|杏色|beige|sand|khaki|oat/i, '#d2c0a2'],
  [/棕色|褐色|咖色|咖啡|木色|原木|胡桃|brown|coffee|walnut|wood/i, '#8b6248'],
  [/酒红|砖红|赤褐|burgundy|maroon/i, '#7f3638'],
  [/红色|红|red|crimson/i, '#c94c4c'],
  [/橙色|橙|orange|tangerine/i, '#dd8543'],
  [/金色|金黄|gold|amber/i, '#c69a45'],
  [/黄色|黄|yellow/i, '#d8bb4b'],
  [/橄榄|军绿|olive/i, '#777b4b'],
  [/绿色|绿|green|emerald/i, '#5f8c68'],
  [/青色|青绿|薄荷|湖蓝|cyan|teal|mint|turquoise/i, '#5c9996'],
  [/藏蓝|海军蓝|靛蓝|navy|indigo/i, '#384d68'],
  [/蓝色|蓝|blue/i, '#5b7fa3'],
  [/紫色|紫|purple|violet|lavender/i, '#806a97'],
  [/粉色|粉|pink|blush/i, '#d99aa3'],
  [/白色|白|white/i, '#f4f3ef'],
  [/透明|半透明|transparent|clear/i, '#d9dee2'],
];

export const FALLBACK_SWATCH = '#a8a29e';

/** The colour a swatch text paints: a colour value in it, else its colour word, else neutral. */
export function swatchColour(text: string): string {
  const value = COLOUR_VALUE.exec(text);
  if (value) return value[0];
  for (const [pattern, colour] of COLOUR_WORDS) if (pattern.test(text)) return colour;
  return FALLBACK_SWATCH;
}

export interface Swatch {
  label: string;
  colour: string;
}

/** Up to 4 colour swatches of a card. */
export function profileSwatches(profile: GlimraProfile | null | undefined): Swatch[] {
  if (!profile) return [];
  const sources: unknown[] = [
    profile.cmf?.colors,
    profile.colors,
    profile.colorPalette,
    profile.palette,
    profile.dominantColors,
  ];
  const texts = sources.flatMap(colourTexts);
  for (const tag of validatedAiTags(profile)) if (tag.category === '色彩') texts.push(tag.name);
  const families = new Set<string>();
  const swatches: Swatch[] = [];
  for (const text of texts) {
    const family = colourFamily(text);
    if (!family || family === 'transparent' || family === 'translucent' || families.has(family)) continue;
    families.add(family);
    swatches.push({ label: text, colour: swatchColour(text) });
    if (swatches.length >= 4) break;
  }
  return swatches;
}

function textsOf(value: unknown): string[] {
  if (value === null || value === undefined) return [];
  if (Array.isArray(value)) return value.flatMap(textsOf);
  if (typeof value === 'string') return [value];
  if (typeof value === 'number') return [String(value)];
  if (typeof value === 'object') {
    const record = value as Record<string, unknown>;
    for (const key of ['name', 'label', 'title']) {
      if (typeof record[key] === 'string') return [record[key] as string];
    }
  }
  return [];
}

/** The profile's words that the library search covers. */
export function profileSearchWords(profile: GlimraProfile | null | undefined): string[] {
  if (!profile || typeof profile !== 'object') return [];
  const form = profile.form ?? {};
  const cmf = profile.cmf ?? {};
  return [
    profile.summary,
    profile.objects,
    profile.category,
    form.silhouette,
    form.geometry,
    form.proportion,
    cmf.colors,
    cmf.materials,
    cmf.finishes,
    profile.style,
    profile.interaction,
    profile.scene,
    profile.mood,
    profile.userTags,
    profile.userNotes,
    validatedAiTags(profile).map((t) => t.name),
  ].flatMap(textsOf);
}
