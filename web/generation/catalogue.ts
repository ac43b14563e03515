// The image and video model catalogue of the canvas: ZORV names, model families, resolutions,
// aspect ratios, video slots and durations. Pure tables and rules, read by the settings panel,
// the generation client and the node toolbars.
// Over 600 lines: the catalogue's tables and the rules that read them belong together.

export type ImageFamily = 'nano-banana-pro' | 'nano-banana-2' | 'nano-banana-lite' | 'gpt-image-2' | 'gpt-image-2-h';
export type ImageResolution = '1k' | '2k' | '4k';

export const NANO_RATIOS = ['1:1', '16:9', '9:16', '3:2', '2:3', '4:3', '21:9', '3:4', '1:4', '4:1', '1:8', '8:1'];
export const IMG2_2K_SIZES = [
  '2048x2048', '2048x1152', '1152x2048', '2064x1376', '1376x2064', '2048x1536', '1536x2048', '2016x864',
  '864x2016', '2080x1664', '1664x2080', '2048x1024', '2064x688',
];
export const IMG2_4K_SIZES = [
  '2880x2880', '3840x2160', '2160x3840', '3520x2352', '2352x3520', '3312x2480', '2480x3312', '3840x1648',
  '1648x3840', '3216x2576', '2576x3216', '3840x1920', '3840x1280', '1280x3840',
];
export const PLAIN_RATIOS = ['1:1', '3:4', '4:3', '9:16', '16:9'];

export interface ZorvModel {
  value: string;
  label: string | null; // null: accepted, but not offered in the picker
  requestId: string;
  ratios: readonly string[];
}

export const ZORV_CATALOGUE: readonly ZorvModel[] = [
  { value: 'Zorv Nano Pro_2K', label: 'Nano Banana Pro 2K', requestId: 'Nano_Banana_Pro_2K_0', ratios: NANO_RATIOS },
  { value: 'Zorv Nano Pro_4K', label: 'Nano Banana Pro 4K', requestId: 'Nano_Banana_Pro_4K_0', ratios: NANO_RATIOS },
  { value: 'Zorv Nano2_2K', label: 'Nano Banana 2 2K', requestId: 'Nano_Banana_2_2K_0', ratios: NANO_RATIOS },
  { value: 'Zorv Nano2_4K', label: 'Nano Banana 2 4K', requestId: 'Nano_Banana_2_4K_0', ratios: NANO_RATIOS },
  { value: 'Zorv Img2_2K', label: 'Image2 2K', requestId: 'Image2_2K', ratios: IMG2_2K_SIZES },
  { value: 'Zorv Img2_4K', label: 'Image2 4K', requestId: 'Image2_4K', ratios: IMG2_4K_SIZES },
  { value: 'Zorv Img2_2K(高画质)', label: 'Img2 2K H', requestId: 'Zorv_Img2_2K_H', ratios: IMG2_2K_SIZES },
  { value: 'Zorv Img2_4K(高画质)', label: 'Img2 4K H', requestId: 'Zorv_Img2_4K_H', ratios: IMG2_4K_SIZES },
  { value: 'Zorv Nano_Lite_1K', label: null, requestId: 'Zorv_Nano_Lite_1K', ratios: NANO_RATIOS },
  { value: 'Zorv Nano Pro_4K_png', label: null, requestId: 'Nano_Banana_Pro_4K_5', ratios: NANO_RATIOS },
  { value: 'Zorv Nano2_4K_png', label: null, requestId: 'Nano_Banana_2_4K_5', ratios: NANO_RATIOS },
];

export const DEFAULT_ZORV_IMAGE_MODEL = 'Zorv Nano Pro_2K';

const compact = (text: string) => text.toLowerCase().replace(/[^a-z0-9]/g, '');

function catalogueEntry(value: string): ZorvModel | undefined {
  return ZORV_CATALOGUE.find((m) => m.value === value);
}

const ZORV_PATTERNS: ReadonlyArray<[RegExp, string]> = [
  [/^nano(?:banana)?pro4k(?:png|5)$/, 'Zorv Nano Pro_4K_png'],
  [/^nano(?:banana)?24k(?:png|5)$/, 'Zorv Nano2_4K_png'],
  [/^(?:nano(?:banana)?)?pro2k0?$/, 'Zorv Nano Pro_2K'],
  [/^(?:nano(?:banana)?)?pro4k0?$/, 'Zorv Nano Pro_4K'],
  [/^nano(?:banana)?22k0?$/, 'Zorv Nano2_2K'],
  [/^(?:nano(?:banana)?)?24k0?$/, 'Zorv Nano2_4K'],
  [/^nano(?:banana)?lite(?:1k)?$/, 'Zorv Nano_Lite_1K'],
  [/^im(?:g|age)24k(?:h|hq|high|highquality)$/, 'Zorv Img2_4K(高画质)'],
  [/^im(?:g|age)22k(?:h|hq|high|highquality)$/, 'Zorv Img2_2K(高画质)'],
  [/^im(?:g|age)24k$/, 'Zorv Img2_4K'],
  [/^im(?:g|age)22k$/, 'Zorv Img2_2K'],
];

/** A ZORV catalogue value for what the user typed or a list gave; anything unknown stays. */
export function normalizeZorvModel(text: string): string {
  const typed = text.trim();
  for (const m of ZORV_CATALOGUE) if (typed === m.value || (m.label !== null && typed === m.label)) return m.value;
  const c = compact(typed);
  if (!c) return typed;
  for (const m of ZORV_CATALOGUE) if (c === compact(m.value) || (m.label !== null && c === compact(m.label))) return m.value;
  if (c === 'c3f') return DEFAULT_ZORV_IMAGE_MODEL;
  const bare = c.startsWith('zorv') ? c.slice(4) : c;
  for (const [pattern, value] of ZORV_PATTERNS) if (pattern.test(bare)) return value;
  return typed;
}

export function isZorvCatalogueModel(model: string): boolean {
  return catalogueEntry(normalizeZorvModel(model)) !== undefined;
}

export function zorvRequestModel(value: string): string {
  const v = normalizeZorvModel(value);
  return catalogueEntry(v)?.requestId ?? v;
}

export function zorvRatioList(value: string): readonly string[] {
  return catalogueEntry(normalizeZorvModel(value))?.ratios ?? [];
}

/** The ZORV variants that only make pictures for other models (png, Lite, 4K "_5"). */
export function isZorvPictureOnlyVariant(provider: string, model: string): boolean {
  if (provider !== 'zorv-chat') return false;
  const v = normalizeZorvModel(model);
  const id = zorvRequestModel(v);
  return (
    /png/i.test(v) || v === 'Zorv Nano_Lite_1K' || /4k_5$/i.test(id) || /4k_5$/i.test(model.trim())
  );
}

const FAMILY_LABELS: Record<ImageFamily, string> = {
  'nano-banana-pro': 'Nano Banana Pro',
  'nano-banana-2': 'Nano Banana 2',
  'nano-banana-lite': 'Nano Banana Lite 1K',
  'gpt-image-2-h': 'GPT Image 2 H',
  'gpt-image-2': 'GPT Image 2',
};

export const FAST_MARK = '（稳定高速）';

export function imageModelFamily(provider: string, model: string): ImageFamily | null {
  const name = model ?? '';
  if (provider === 'zorv-chat') {
    const v = normalizeZorvModel(name);
    const joined = compact(v + zorvRequestModel(v));
    if (/im(?:g|age)2.*(?:2k|4k).*(?:h|hq|high|highquality)$/.test(joined)) return 'gpt-image-2-h';
    if (/im(?:g|age)2.*(?:2k|4k)/.test(joined)) return 'gpt-image-2';
    if (/nanobananapro|bananapro|nanopro/.test(joined)) return 'nano-banana-pro';
    if (/nanobanana2|banana2|nano2/.test(joined)) return 'nano-banana-2';
    if (/nanobananalite|bananalite|nanolite/.test(joined)) return 'nano-banana-lite';
    return compact(name).includes('gptimage2') ? 'gpt-image-2' : null;
  }
  if (provider === 'new-api' || provider === 'bigmodel' || provider === 'mikoto') {
    const g = compact(name).replaceAll('preview', '');
    if (g.includes('gemini')) {
      if (g.includes('lite') && g.includes('image')) return 'nano-banana-lite';
      const after = g.slice(g.indexOf('gemini') + 'gemini'.length);
      if (after.startsWith('3') || after.startsWith('image3')) {
        if (after.includes('flash')) return 'nano-banana-2';
        if (after.includes('pro')) return 'nano-banana-pro';
      }
    }
    if (g.includes('nanobananapro')) return 'nano-banana-pro';
    if (g.includes('nanobanana2')) return 'nano-banana-2';
    if (g.includes('nanobananalite')) return 'nano-banana-lite';
  }
  return compact(name).includes('gptimage2') ? 'gpt-image-2' : null;
}

export function isGptImage2Family(family: ImageFamily | null): boolean {
  return family === 'gpt-image-2' || family === 'gpt-image-2-h';
}

const upper = (caps: readonly string[] | null | undefined) => (caps ?? []).map((c) => String(c).trim().toUpperCase());

const FAST_CHANNEL_NAME = /高速|稳定高速|high speed|stable fast|\bfast\b|\bturbo\b/i;

export function isFastChannel(
  family: ImageFamily | null,
  capabilities: readonly string[] | null | undefined,
  channelName: string | null | undefined,
): boolean {
  if (family !== 'nano-banana-pro' && family !== 'nano-banana-2') return false;
  const caps = upper(capabilities);
  const exact = family === 'nano-banana-pro' ? 'IMAGE_NANO_BANANA_PRO_FAST' : 'IMAGE_NANO_BANANA_2_FAST';
  const mark = family === 'nano-banana-pro' ? 'PRO' : '2';
  if (caps.includes(exact)) return true;
  if (caps.some((c) => c.includes('FAST') && c.includes('BANANA') && c.includes(mark))) return true;
  return FAST_CHANNEL_NAME.test(channelName ?? '');
}

/** The picker label of a model: its family label, with the fast mark for a fast channel. */
export function imageFamilyLabel(
  provider: string,
  model: string,
  capabilities?: readonly string[] | null,
  channelName?: string | null,
): string | null {
  const family = imageModelFamily(provider, model);
  if (!family) return null;
  return FAMILY_LABELS[family] + (isFastChannel(family, capabilities, channelName) ? FAST_MARK : '');
}

const RESOLUTIONS: readonly ImageResolution[] = ['1k', '2k', '4k'];

export function imageResolutionOptions(
  provider: string,
  model: string,
  capabilities?: readonly string[] | null,
): ImageResolution[] {
  const family = imageModelFamily(provider, model);
  const caps = upper(capabilities);
  const has = (c: string) => caps.includes(c);
  switch (family) {
    case 'gpt-image-2':
      return has('IMAGE_GPT_1K') && !has('IMAGE_GPT') && !has('IMAGE') ? ['1k'] : ['1k', '2k', '4k'];
    case 'nano-banana-pro':
      return (has('IMAGE_NANO_BANANA_DUAL_2K') || has('IMAGE_NANO_BANANA_PRO_1K')) &&
        !has('IMAGE') && !has('IMAGE_NANO_BANANA_PRO') && !has('IMAGE_NANO_BANANA')
        ? ['2k']
        : ['2k', '4k'];
    case 'nano-banana-2':
      return (has('IMAGE_NANO_BANANA_DUAL_2K') || has('IMAGE_NANO_BANANA_PRO_1K')) && !has('IMAGE') && !has('IMAGE_NANO_BANANA_2')
        ? ['2k']
        : ['2k', '4k'];
    case 'gpt-image-2-h':
      return ['2k', '4k'];
    default:
      return [];
  }
}

/** The union of several candidates' options, in the order 1k, 2k, 4k. */
export function unionResolutionOptions(
  entries: ReadonlyArray<{ provider: string; model: string; capabilities?: readonly string[] | null }>,
): ImageResolution[] {
  const all = new Set(entries.flatMap((e) => imageResolutionOptions(e.provider, e.model, e.capabilities)));
  return RESOLUTIONS.filter((r) => all.has(r));
}

export function resolutionText(value: string | null | undefined): ImageResolution {
  const v = (value ?? '').trim().toLowerCase();
  return v === '1k' || v === '4k' ? v : '2k';
}

export function pickImageResolution(
  provider: string,
  model: string,
  wanted: string | null | undefined,
  capabilities?: readonly string[] | null,
): ImageResolution {
  return pickFrom(imageResolutionOptions(provider, model, capabilities), wanted);
}

export function pickFrom(options: readonly ImageResolution[], wanted: string | null | undefined): ImageResolution {
  const w = (wanted ?? '').trim().toLowerCase();
  if (options.length === 0) return resolutionText(w);
  if ((options as readonly string[]).includes(w)) return w as ImageResolution;
  return options.includes('2k') ? '2k' : options[0];
}

// ---------------------------------------------------------------------------------------------
// Ratios

/** "16:9", "1920x1080" or "1920×1080" as a positive width and height. */
export function parseRatio(text: string | null | undefined): [number, number] | null {
  const m = /^\s*(\d+(?:\.\d+)?)\s*[:x×X]\s*(\d+(?:\.\d+)?)\s*$/.exec(text ?? '');
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  return w > 0 && h > 0 ? [w, h] : null;
}

/** The listed ratio (or size) nearest by absolute log distance; ties keep the earlier one. */
export function nearestRatio(text: string | null | undefined, list: readonly string[]): string | null {
  const wanted = parseRatio(text);
  if (!wanted || list.length === 0) return null;
  const target = Math.log(wanted[0] / wanted[1]);
  let best: string | null = null;
  let bestDistance = Infinity;
  for (const entry of list) {
    const r = parseRatio(entry);
    if (!r) continue;
    const d = Math.abs(Math.log(r[0] / r[1]) - target);
    if (d < bestDistance - 1e-12) {
      best = entry;
      bestDistance = d;
    }
  }
  return best;
}

/** The wallet's form: one of the five ratios, a size or ratio snapped to them, else "1:1". */
export function snapAspectRatio(text: string | null | undefined): string {
  const t = (text ?? '').trim();
  if (PLAIN_RATIOS.includes(t)) return t;
  return nearestRatio(t, PLAIN_RATIOS) ?? '1:1';
}

/** The relay roads' plain form: one of the five ratios, else "1:1". */
export function plainAspectRatio(text: string | null | undefined): string {
  const t = (text ?? '').trim();
  return PLAIN_RATIOS.includes(t) ? t : '1:1';
}

function gcd(a: number, b: number): number {
  return b === 0 ? a : gcd(b, a % b);
}

export function reducedRatio(size: string): string {
  const r = parseRatio(size);
  if (!r) return size;
  const [w, h] = r.map(Math.round);
  const g = gcd(w, h) || 1;
  return `${w / g}:${h / g}`;
}

// ---------------------------------------------------------------------------------------------
// Image node options

export interface Option<T = string> {
  value: T;
  label: string;
  disabled?: boolean;
  hint?: string;
}

export const IMAGE_COUNT_OPTIONS: readonly Option<number>[] = [1, 2, 3, 4].map((n) => ({ value: n, label: String(n) }));

export function imageFormatOptions(provider: string, model: string): Option<'jpg' | 'png'>[] {
  const png = isGptImage2Family(imageModelFamily(provider, model));
  return [
    { value: 'jpg', label: 'JPG' },
    png ? { value: 'png', label: 'PNG' } : { value: 'png', label: 'PNG', disabled: true, hint: '仅 Image2 支持透明 PNG' },
  ];
}

/** A stored format for this model: png only where the family makes transparent pictures. */
export function imageFormatFor(provider: string, model: string, stored: string | null | undefined): 'jpg' | 'png' {
  return stored === 'png' && isGptImage2Family(imageModelFamily(provider, model)) ? 'png' : 'jpg';
}

export function imageResolutionChoices(options: readonly ImageResolution[]): Option<ImageResolution>[] {
  return options.map((r) => ({ value: r, label: r.toUpperCase() }));
}

export function imageAspectRatioOptions(provider: string, model: string, resolution: string | null | undefined): Option[] {
  const family = imageModelFamily(provider, model);
  const r = (resolution ?? '').trim().toLowerCase();
  if (isGptImage2Family(family) && (r === '2k' || r === '4k')) {
    return (r === '2k' ? IMG2_2K_SIZES : IMG2_4K_SIZES).map((size) => ({
      value: size,
      label: `${size.replace('x', '×')} (${reducedRatio(size)})`,
    }));
  }
  return PLAIN_RATIOS.map((ratio) => ({ value: ratio, label: ratio }));
}

export const DEFAULT_IMAGE_ASPECT_RATIO = '16:9';

/** A stored ratio for the current options: kept when listed, else the nearest listed one. */
export function pickAspectRatio(options: readonly Option[], stored: string | null | undefined): string {
  const values = options.map((o) => o.value);
  const s = (stored ?? '').trim();
  if (!s) return values.includes(DEFAULT_IMAGE_ASPECT_RATIO) ? DEFAULT_IMAGE_ASPECT_RATIO : (nearestRatio(DEFAULT_IMAGE_ASPECT_RATIO, values) ?? values[0]);
  if (values.includes(s)) return s;
  const asRatio = parseRatio(s) ? reducedRatio(s) : s;
  if (values.includes(asRatio)) return asRatio;
  return nearestRatio(asRatio, values) ?? (values.includes(DEFAULT_IMAGE_ASPECT_RATIO) ? DEFAULT_IMAGE_ASPECT_RATIO : values[0]);
}

// ---------------------------------------------------------------------------------------------
// Defaults per provider

export function defaultImageModel(provider: string): string | null {
  switch (provider) {
    case 'zorv-chat':
      return DEFAULT_ZORV_IMAGE_MODEL;
    case 'new-api':
      return 'gpt-image-1';
    case 'bigmodel':
      return 'gemini-3-pro-image-preview';
    case 'mikoto':
      return null;
    default:
      return 'gpt-image-1';
  }
}

export function defaultVideoModel(provider: string): string | null {
  switch (provider) {
    case 'zorv-chat':
      return 'seedance2';
    case 'new-api':
      return 'veo-3.1';
    case 'minimax':
      return 'MiniMax-H3';
    default:
      return null;
  }
}

export const NEW_IMAGE_NODE_ROUTE = { provider: 'zorv-chat', model: DEFAULT_ZORV_IMAGE_MODEL } as const;

// ---------------------------------------------------------------------------------------------
// Video models

export const VIDEO_MODEL_OPTIONS: readonly Option[] = [
  { value: 'seedance2', label: 'Seedance 2.0' },
  { value: 'seedance2fast', label: 'Seedance fast' },
  { value: 'sora-2', label: 'Sora 2' },
  { value: 'veo-3.1', label: 'Veo 3.1' },
  { value: 'veo-3.1-fast', label: 'Veo 3.1 Fast' },
  { value: 'kling-video', label: 'Kling Video' },
  { value: 'kling-omni-video', label: 'Kling Omni Video' },
];

/** The node's model choice: the offered models and MiniMax H3. */
export const VIDEO_NODE_MODEL_OPTIONS: readonly Option[] = [...VIDEO_MODEL_OPTIONS, { value: 'MiniMax-H3', label: 'MiniMax H3' }];

export function isOfferedVideoModel(model: string): boolean {
  return VIDEO_MODEL_OPTIONS.some((o) => o.value === model);
}

export function videoModelKey(model: string | null | undefined): string {
  return (model ?? '').toLowerCase().replace(/[\s_.-]/g, '');
}

const SEEDANCE_KEYS = ['seedance2', 'seedance20', 'seedance20fast', 'sourcemix20', 'sourcemix20fast'];

export function normalizeVideoModel(model: string | null | undefined): string {
  const key = videoModelKey(model);
  if (key === 'minimaxh3') return 'MiniMax-H3';
  if (['seedance2fast', 'seedance20fast', 'sourcemix20fast'].includes(key)) return 'seedance2fast';
  if (['seedance2', 'seedance20', 'sourcemix20'].includes(key)) return 'seedance2';
  return (model ?? '').trim();
}

export function isSeedanceFamily(model: string | null | undefined): boolean {
  const key = videoModelKey(model);
  return SEEDANCE_KEYS.includes(key) || key === 'seedance2fast';
}

export function isFastSeedance(model: string | null | undefined): boolean {
  return normalizeVideoModel(model) === 'seedance2fast';
}

export function isSora2(model: string | null | undefined): boolean {
  return /^sora-?2(?:$|[^0-9])/.test((model ?? '').trim().toLowerCase());
}

export function isKling(model: string | null | undefined): boolean {
  return (model ?? '').trim().toLowerCase().startsWith('kling');
}

export function isLongReferenceVideoModel(model: string | null | undefined): boolean {
  return isSeedanceFamily(model) || normalizeVideoModel(model) === 'MiniMax-H3';
}

/** Whether a provider carries a (normalised) video model. */
export function providerCarriesVideoModel(provider: string, model: string): boolean {
  const m = normalizeVideoModel(model);
  switch (provider) {
    case 'new-api':
      return m !== '' && m !== 'MiniMax-H3';
    case 'mikoto':
      return ['seedance2', 'seedance2fast', 'kling-video', 'kling-omni-video'].includes(m);
    case 'zorv-chat':
      return m === 'seedance2';
    case 'minimax':
      return m === 'MiniMax-H3';
    default:
      return false;
  }
}

/** The id a provider knows a (normalised) video model by. */
export function providerVideoModelId(provider: string, model: string): string {
  const m = normalizeVideoModel(model);
  if (provider === 'new-api' && m === 'seedance2') return 'SourceMix2.0';
  if (provider === 'new-api' && m === 'seedance2fast') return 'SourceMix2.0-fast';
  return m;
}

/** Lower-cased with non-alphanumerics as "-": the names that read as video models. */
export function isVideoModelName(model: string): boolean {
  const n = model.toLowerCase().replace(/[^a-z0-9]+/g, '-');
  if (/(?:^|-)(?:video|sora|veo|seedance|sourcemix|kling|hailuo|minimax|runway|luma|pixverse|vidu|jimeng)\d*(?:-|$)/.test(n)) return true;
  if (/image2video|text2video|(?:^|-)i2v(?:-|$)|(?:^|-)t2v(?:-|$)/.test(n)) return true;
  return /wan-?\d/.test(n) && n.includes('video');
}

const IMAGE_LIKE_WORDS = [
  'image', 'img', 'picture', 'photo', 'vision', 'visual', 'flux', 'sdxl', 'sd3', 'stable-diffusion', 'imagen',
  'ideogram', 'recraft', 'seedream', 'jimeng', 'kolors', 'hidream', 'nano-banana', 'nanobanana',
];

export function isImageLikeModel(model: string): boolean {
  const n = model.toLowerCase();
  return /(?:gpt-image-|dall-e-)\d/.test(n) || IMAGE_LIKE_WORDS.some((w) => n.includes(w));
}

// ---------------------------------------------------------------------------------------------
// Model per provider

export function normalizeModelForProvider(provider: string, model: string | null | undefined, kind: 'image' | 'video'): string {
  const m = (model ?? '').trim();
  if (provider === 'zorv-chat') {
    if (kind === 'video') return normalizeVideoModel(m || 'seedance2') || 'seedance2';
    return m ? normalizeZorvModel(m) : DEFAULT_ZORV_IMAGE_MODEL;
  }
  if (provider === 'new-api') {
    if (kind === 'image') return m || 'gpt-image-1';
    const n = normalizeVideoModel(m);
    if (n === 'seedance2') return 'SourceMix2.0';
    if (n === 'seedance2fast') return 'SourceMix2.0-fast';
    if (isOfferedVideoModel(m) || m === 'SourceMix2.0' || m === 'SourceMix2.0-fast') return m;
    return 'veo-3.1';
  }
  const fallback = kind === 'image' ? defaultImageModel(provider) : defaultVideoModel(provider);
  return m || fallback || '';
}

// ---------------------------------------------------------------------------------------------
// Video node options

export type VideoInputMode = 'REF' | 'FLF';

export const VIDEO_INPUT_MODE_OPTIONS: readonly Option<VideoInputMode>[] = [
  { value: 'REF', label: '参考图' },
  { value: 'FLF', label: '首尾帧' },
];

export function videoInputModeFor(model: string, mode: string | null | undefined): VideoInputMode {
  if (isSora2(model)) return 'REF';
  return mode === 'FLF' ? 'FLF' : 'REF';
}

export interface VideoSlots {
  images: number;
  videos: number;
  audios: number;
}

type SlotRule = { slots: VideoSlots; labels: (index: number) => string };

const numbered = (n: number) => `参考图${n}`;
const firstLast = (i: number) => (i === 0 ? '首帧' : '尾帧');
const NEW_API_LABELS = ['主体', '场景/背景', '风格/纹理'];

function slotRule(model: string, mode: string | null | undefined, provider: string): SlotRule {
  const m = normalizeVideoModel(model);
  if (videoInputModeFor(model, mode) === 'FLF') return { slots: { images: 2, videos: 0, audios: 0 }, labels: firstLast };
  if (isLongReferenceVideoModel(m)) return { slots: { images: 9, videos: 3, audios: 3 }, labels: (i) => numbered(i + 1) };
  if (provider === 'mikoto' && m === 'kling-video') return { slots: { images: 2, videos: 0, audios: 0 }, labels: firstLast };
  if (provider === 'mikoto' && m === 'kling-omni-video') return { slots: { images: 3, videos: 0, audios: 0 }, labels: (i) => `主体${i + 1}` };
  if (provider === 'new-api') {
    return { slots: { images: isSora2(m) ? 1 : 3, videos: 0, audios: 0 }, labels: (i) => NEW_API_LABELS[i] ?? numbered(i + 1) };
  }
  return { slots: { images: 9, videos: 1, audios: 0 }, labels: (i) => numbered(i + 1) };
}

export function videoSlots(model: string, mode: string | null | undefined, provider: string): VideoSlots {
  return slotRule(model, mode, provider).slots;
}

export function videoSlotLabels(model: string, mode: string | null | undefined, provider: string): string[] {
  const rule = slotRule(model, mode, provider);
  return Array.from({ length: rule.slots.images }, (_, i) => rule.labels(i));
}

/** The resolutions NewAPI video models accept. */
export function newApiVideoResolutions(model: string): string[] {
  if (isFastSeedance(model)) return ['480p', '720p'];
  if (isSeedanceFamily(model)) return ['720p', '1080p'];
  if (isSora2(model)) return ['720p'];
  return ['720p', '1080p'];
}

/** The durations NewAPI video models accept. */
export function newApiVideoDurations(model: string): number[] {
  if (isSeedanceFamily(model)) return range(4, 15);
  if (isSora2(model)) return [8, 12];
  return range(4, 8);
}

function range(from: number, to: number): number[] {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}

export function videoResolutionOptions(provider: string, model: string): string[] {
  const m = normalizeVideoModel(model);
  if (provider === 'minimax' && m === 'MiniMax-H3') return ['768P', '2K'];
  if (provider === 'mikoto' || isSeedanceFamily(m)) return isFastSeedance(m) ? ['480p', '720p'] : ['720p', '1080p'];
  if (provider === 'new-api') return newApiVideoResolutions(m);
  return ['480p', '720p', '1080p'];
}

export const DEFAULT_VIDEO_RESOLUTION = '720p';

export function pickVideoResolution(provider: string, model: string, stored: string | null | undefined): string {
  const options = videoResolutionOptions(provider, model);
  const s = (stored ?? '').trim();
  if (provider === 'minimax' && normalizeVideoModel(model) === 'MiniMax-H3') {
    return s === '2K' || s.toLowerCase() === '1080p' ? '2K' : '768P';
  }
  if (options.includes(s)) return s;
  return options.includes(DEFAULT_VIDEO_RESOLUTION) ? DEFAULT_VIDEO_RESOLUTION : options[0];
}

export function videoDurationOptions(provider: string, model: string): Option<number>[] {
  const m = normalizeVideoModel(model);
  let values: number[];
  if (provider === 'mikoto' || isLongReferenceVideoModel(m)) values = isKling(m) ? [5, 10, 15] : range(4, 15);
  else if (provider === 'new-api') values = newApiVideoDurations(m);
  else values = range(4, 15);
  return values.map((n) => ({ value: n, label: `${n}秒` }));
}

export const DEFAULT_VIDEO_DURATION = 15;

/** The first offered value at least as large as the wanted one, else the largest. */
export function pickVideoDuration(provider: string, model: string, wanted: number | null | undefined): number {
  const values = videoDurationOptions(provider, model).map((o) => o.value);
  const w = typeof wanted === 'number' && Number.isFinite(wanted) ? wanted : DEFAULT_VIDEO_DURATION;
  return values.find((v) => v >= w) ?? values[values.length - 1];
}

export function videoAspectRatioOptions(provider: string, model: string): string[] {
  const m = normalizeVideoModel(model);
  if (isSeedanceFamily(m)) return ['16:9', '9:16', '1:1', '4:3', '3:4'];
  if (provider === 'new-api' || (provider === 'mikoto' && isKling(m))) return ['16:9', '9:16'];
  return [...PLAIN_RATIOS];
}
