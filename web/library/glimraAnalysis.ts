// The rules of an item's analysis state (analysed, failed, due, skipped) and the reading of the
// analysis command's reply into the stored profile.
import { AI_TAG_RULES, colourFamily, termKey, validatedAiTags } from './glimraProfile';
import type { GlimraAiTag, GlimraAnalysisFailure, GlimraProfile, LibraryItem } from './types';

export const MAX_ATTEMPTS = 3;
export const ANALYSIS_VERSION = 2;
export const ANALYSIS_IMAGE_EDGE = 512;
export const ANALYSIS_IMAGE_BYTES = 368_640;
export const IDLE_MS = 1200;
export const PAUSE_AFTER_ANALYSIS_MS = 3200;
export const SCHEDULER_FAILURE_WAKE_MS = 12_000;
export const ANALYSIS_PAGE_SIZE = 200;
export const FIRST_RETRY_MS = 12_000;
export const LATER_RETRY_MS = 45_000;
export const RETRY_WAKE_SLACK_MS = 100;

const PERMANENT = [
  '图片素材没有可读取的图像来源',
  '图片无法转换为 LLM 可读取的来源',
  '参考图不是可用图片',
  'image decode failed',
  'invalid image',
  'unsupported image',
  'empty image',
  'file not found',
  'enoent',
  '系统找不到指定的文件',
];

export const NO_SOURCE_MESSAGE = '图片素材没有可读取的图像来源';

export function isPermanentFailureMessage(message: string): boolean {
  const lower = message.toLowerCase();
  return PERMANENT.some((word) => lower.includes(word.toLowerCase()));
}

export function isAnalyzed(item: LibraryItem): boolean {
  const profile = item.glimraProfile;
  if (!profile || typeof profile !== 'object') return false;
  if (typeof profile.analysisVersion === 'number' && profile.analysisVersion >= ANALYSIS_VERSION) return true;
  return (
    Array.isArray(profile.aiTags) &&
    profile.aiTags.some((t) => t && typeof t.name === 'string' && t.name.trim() !== '')
  );
}

const asText = (value: unknown) => (typeof value === 'string' ? value : '');

function failureOf(item: LibraryItem): GlimraAnalysisFailure | null {
  const f = item.glimraAnalysisFailure;
  if (!f || typeof f !== 'object') return null;
  return {
    attemptedAt: typeof f.attemptedAt === 'number' ? f.attemptedAt : 0,
    attempts: typeof f.attempts === 'number' ? f.attempts : 0,
    message: asText(f.message),
  };
}

export function isSkippedFailure(failure: GlimraAnalysisFailure): boolean {
  return failure.attempts >= MAX_ATTEMPTS || isPermanentFailureMessage(failure.message);
}

export function nextRetryAt(failure: GlimraAnalysisFailure): number {
  return failure.attemptedAt + (failure.attempts <= 1 ? FIRST_RETRY_MS : LATER_RETRY_MS);
}

/** The next retry time of an item's retryable failure; null when it has none. */
export function retryTimeOf(item: LibraryItem): number | null {
  const failure = failureOf(item);
  if (!failure || isSkippedFailure(failure)) return null;
  return nextRetryAt(failure);
}

const SOURCE_KEYS = ['url', 'thumbnail', 'path', 'sourceUrl', 'originalUrl'] as const;

export function hasImageSource(item: LibraryItem): boolean {
  return SOURCE_KEYS.some((key) => typeof item[key] === 'string' && (item[key] as string).trim() !== '');
}

export function isAnalysable(item: LibraryItem, now: number): boolean {
  if (item.type !== 'image' || isAnalyzed(item) || !hasImageSource(item)) return false;
  const failure = failureOf(item);
  if (!failure) return true;
  if (isSkippedFailure(failure)) return false;
  return nextRetryAt(failure) <= now;
}

/** Not analysed and never going to be by the queue this session (no source, or a skipped failure). */
export function needsSkipMark(item: LibraryItem): boolean {
  if (!hasImageSource(item)) return true;
  const failure = failureOf(item);
  return failure !== null && isSkippedFailure(failure);
}

/** The item marked skipped, keeping the time and message of a failure it has. */
export function markedSkipped(item: LibraryItem, now: number): LibraryItem {
  const failure = failureOf(item);
  return {
    ...item,
    glimraAnalysisFailure: {
      attemptedAt: failure?.attemptedAt || now,
      attempts: MAX_ATTEMPTS,
      message: failure?.message || NO_SOURCE_MESSAGE,
    },
  };
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  const said = error && typeof error === 'object' ? asText((error as { message?: unknown }).message) : '';
  if (said) return said;
  if (error === null || error === undefined) return '';
  return String(error);
}

/** The stored text of a failure: image data and secrets taken out, blanks collapsed, 240 characters. */
export function redactFailureMessage(error: unknown): string {
  const text = errorText(error) || '图片分析失败';
  return text
    .replace(/data:image\/[^\s"')]*/gi, '[image data]')
    .replace(/([?&](?:token|key|signature|authorization)=)[^&\s"')]*/gi, '$1[REDACTED]')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 240);
}

export function failureRecord(item: LibraryItem, error: unknown, now: number): GlimraAnalysisFailure {
  const message = redactFailureMessage(error);
  const previous = failureOf(item)?.attempts ?? 0;
  return {
    attemptedAt: now,
    attempts: isPermanentFailureMessage(message) ? MAX_ATTEMPTS : previous + 1,
    message,
  };
}

export interface AnalysisCounts {
  total: number;
  analyzed: number;
  waitingRetry: number;
  skipped: number;
}

/** The counts of the held images (the JSON library). */
export function heldAnalysisCounts(items: readonly LibraryItem[]): AnalysisCounts {
  const counts: AnalysisCounts = { total: 0, analyzed: 0, waitingRetry: 0, skipped: 0 };
  for (const item of items) {
    if (item.type !== 'image') continue;
    counts.total += 1;
    if (isAnalyzed(item)) {
      counts.analyzed += 1;
      continue;
    }
    const failure = failureOf(item);
    if (!failure) continue;
    if (isSkippedFailure(failure)) counts.skipped += 1;
    else counts.waitingRetry += 1;
  }
  return counts;
}

// ---- user lists ----

function cleanList(values: unknown, each: number, count: number): string[] {
  if (!Array.isArray(values)) return [];
  const out: string[] = [];
  for (const value of values) {
    if (typeof value !== 'string') continue;
    const text = value.trim().slice(0, each);
    if (text) out.push(text);
    if (out.length >= count) break;
  }
  return out;
}

export const requestUserTags = (values: unknown) => cleanList(values, 100, 50);
export const requestUserNotes = (values: unknown) => cleanList(values, 2000, 50);

// ---- reply normalisation ----

type Loose = Record<string, unknown>;

const asObject = (value: unknown): Loose =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Loose) : {};

function pickText(record: Loose, keys: readonly string[]): string {
  for (const key of keys) {
    const v = record[key];
    if (typeof v === 'string' && v.trim()) return v.trim();
    if (typeof v === 'number') return String(v);
  }
  return '';
}

function entryText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const record = value as Loose;
    const name = pickText(record, ['name', 'label', 'title']);
    const extra = pickText(record, ['hex', 'color', 'value']);
    return extra && extra !== name ? [name, extra].filter(Boolean).join(' ') : name;
  }
  return '';
}

function toList(value: unknown): unknown[] {
  if (value === null || value === undefined) return [];
  return Array.isArray(value) ? value : [value];
}

/** Texts cleaned, de-duplicated by key and cut to `limit`. */
export function normalizeTextList(values: unknown, limit: number, colours = false): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const value of toList(values)) {
    const text = entryText(value).replace(/\s+/g, ' ').trim().slice(0, 48);
    if (!text || /^\[object [^\]]*\]$/i.test(text)) continue;
    const key = colours ? colourFamily(text) : termKey(text);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    out.push(text);
    if (out.length >= limit) break;
  }
  return out;
}

const COMPACT_KEYS = ['p', 'c', 'f', 'm', 's'] as const;
const COMPACT_CATEGORIES: Record<(typeof COMPACT_KEYS)[number], string> = {
  p: '产品类别',
  c: '色彩',
  f: '形态',
  m: '材质',
  s: '风格',
};

interface CompactEntry {
  name: string;
  hex: string;
  confidence: number;
}

function compactEntries(value: unknown, colour: boolean): CompactEntry[] {
  // One entry given alone: a tuple whose first element is a name, or an object.
  const list =
    Array.isArray(value) && (typeof value[0] === 'string' || typeof value[0] === 'number') ? [value] : toList(value);
  const out: CompactEntry[] = [];
  for (const entry of list) {
    if (Array.isArray(entry)) {
      const name = typeof entry[0] === 'string' ? entry[0].trim() : '';
      const hex = colour && typeof entry[1] === 'string' ? entry[1].trim() : '';
      const confidence = Number(colour && typeof entry[1] === 'string' ? entry[2] : entry[1]);
      if (name) out.push({ name, hex, confidence });
    } else if (entry && typeof entry === 'object') {
      const record = entry as Loose;
      const name = pickText(record, ['n', 'name']);
      const hex = pickText(record, ['h', 'hex']);
      const confidence = Number(record.q ?? record.confidence);
      if (name) out.push({ name, hex, confidence });
    } else if (typeof entry === 'string' && entry.trim()) {
      out.push({ name: entry.trim(), hex: '', confidence: Number.NaN });
    }
  }
  return out;
}

function tagsFrom(values: unknown): GlimraAiTag[] {
  return toList(values)
    .map((entry) => asObject(entry))
    .map((record) => ({
      name: typeof record.name === 'string' ? record.name : '',
      category: typeof record.category === 'string' ? record.category : '',
      confidence: typeof record.confidence === 'number' ? record.confidence : Number.NaN,
    }));
}

function validTags(tags: GlimraAiTag[]): GlimraAiTag[] {
  return validatedAiTags({ aiTags: tags.filter((t) => t.category in AI_TAG_RULES) });
}

export interface NormalizeInput {
  itemId: string;
  reply: unknown;
  existing?: GlimraProfile | null;
  userTags?: readonly string[];
  userNotes?: readonly string[];
  now?: number;
}

/** The stored profile made of the analysis command's reply. */
export function normalizeProfile({ itemId, reply, existing, userTags = [], userNotes = [], now = Date.now() }: NormalizeInput): GlimraProfile {
  const r = asObject(reply);
  const old = asObject(existing ?? null) as GlimraProfile;
  const oldForm = asObject(old.form);
  const oldCmf = asObject(old.cmf);
  const compact = COMPACT_KEYS.some((key) => key in r);
  const entries = Object.fromEntries(
    COMPACT_KEYS.map((key) => [key, compact ? compactEntries(r[key], key === 'c') : []]),
  ) as Record<(typeof COMPACT_KEYS)[number], CompactEntry[]>;

  let aiTags: GlimraAiTag[];
  if ('aiTags' in r || 'tags' in r) aiTags = validTags(tagsFrom(r.aiTags ?? r.tags));
  else if (compact) {
    aiTags = validTags(
      COMPACT_KEYS.flatMap((key) =>
        entries[key].map((e) => ({ name: e.name, category: COMPACT_CATEGORIES[key], confidence: e.confidence })),
      ),
    );
  } else aiTags = validTags(tagsFrom(old.aiTags));

  let objects: string[];
  let category: string;
  let form: { silhouette: string[]; geometry: string[]; proportion: string[] };
  let colours: unknown;
  let materials: string[];
  let style: string[];
  let compactSummary: string[] = [];
  if (compact) {
    const product = normalizeTextList(entries.p.map((e) => e.name), 2);
    const geometry = normalizeTextList(entries.f.map((e) => e.name), 3);
    materials = normalizeTextList(entries.m.map((e) => e.name), 2);
    style = normalizeTextList(entries.s.map((e) => e.name), 2);
    colours = entries.c.map((e) => (e.hex ? { name: e.name, hex: e.hex } : e.name));
    objects = product;
    category = product[0] ?? '';
    form = { silhouette: [], geometry, proportion: [] };
    compactSummary = normalizeTextList([...product, ...geometry, ...materials, ...style], 6);
  } else {
    const rForm = asObject(r.form);
    const rCmf = asObject(r.cmf);
    objects = normalizeTextList(r.objects ?? old.objects, 5);
    category = typeof r.category === 'string' && r.category.trim() ? r.category.trim() : typeof old.category === 'string' ? old.category : '';
    const formList = (key: string, limit: number) => normalizeTextList('form' in r ? rForm[key] : oldForm[key], limit);
    form = { silhouette: formList('silhouette', 2), geometry: formList('geometry', 3), proportion: formList('proportion', 2) };
    colours = rCmf.colors ?? r.colors ?? r.colorPalette ?? r.palette ?? r.dominantColors ?? oldCmf.colors;
    materials = normalizeTextList(rCmf.materials ?? oldCmf.materials, 2);
    style = normalizeTextList(r.style ?? old.style, 2);
  }
  const colourList = toList(colours);
  const keptColours: unknown[] = [];
  const families = new Set<string>();
  for (const colour of colourList) {
    const text = normalizeTextList([colour], 1, true)[0];
    if (!text) continue;
    const family = colourFamily(text);
    if (families.has(family)) continue;
    families.add(family);
    keptColours.push(colour && typeof colour === 'object' ? colour : text);
    if (keptColours.length >= 4) break;
  }

  const explicit = pickText(r, ['summary', 'description']);
  let summary = explicit;
  if (!summary && compactSummary.length > 0) summary = compactSummary.join('、');
  if (!summary && !compact && typeof old.summary === 'string' && old.summary.trim()) summary = old.summary.trim();
  if (!summary && aiTags.length > 0) summary = aiTags.map((t) => t.name).join('、');
  if (!summary) summary = '已完成视觉分析';

  return {
    itemId,
    summary,
    objects,
    category,
    form,
    cmf: { colors: keptColours, materials, finishes: [] },
    style,
    interaction: [],
    scene: [],
    mood: [],
    userTags: normalizeTextList([...toList(old.userTags), ...userTags, ...toList(r.userTags)], 16),
    userNotes: normalizeTextList([...toList(old.userNotes), ...userNotes, ...toList(r.userNotes)], 24),
    aiTags,
    analyzedAt: new Date(now).toISOString(),
    analysisVersion: ANALYSIS_VERSION,
  };
}
