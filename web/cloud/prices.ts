// Credit estimates from the cloud catalogue's prices, shown before a wallet generation. A price
// counts only as a whole number from 0 to 2^53 - 1; otherwise the fallback of its rule applies.

export interface CloudImageModelPricing {
  model: string;
  credits1k?: string;
  credits2k: string;
  credits4k: string;
}

export interface CloudVideoModelPricing {
  model: string;
  credits: string;
  creditsPerSecond?: string;
  creditsPerVideo?: string;
  creditsByDuration?: Record<string, string>;
  creditsByResolution?: Record<string, string>;
  creditsByCount?: Record<string, string>;
  includedReferenceImages?: number;
  creditsPerExtraReferenceImage?: string;
  creditsPerReferenceVideoSecond?: string;
  referenceVideoCreditsByResolution?: Record<string, string>;
}

export interface CloudAiPricing {
  agentRequestCredits: string;
  glimraAnalysisCredits: string;
  imageDefaultCredits: string;
  videoDefaultCredits: string;
  imageModels: CloudImageModelPricing[];
  videoModels: CloudVideoModelPricing[];
  updatedAt: string | null;
}

type Size = '1k' | '2k' | '4k';

/** The whole number a price text holds, or null when it is not usable. */
export function usablePrice(text: string | null | undefined): number | null {
  if (text === null || text === undefined) return null;
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  const match = /^([+-]?)(\d+)(?:\.(\d+))?$/.exec(trimmed);
  if (!match || (match[3] && /[1-9]/.test(match[3]))) return null;
  const value = BigInt(match[2]) * (match[1] === '-' ? -1n : 1n);
  if (value < 0n || value > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  return Number(value);
}

const whole = (n: number) => Number.isSafeInteger(n) && n >= 0;

function compact(model: string): string {
  return model.trim().toLowerCase().replaceAll('preview', '').replace(/[^a-z0-9]/g, '');
}

/** Rule 1: the price key of a model identifier. */
export function priceKey(model: string): string {
  const c = compact(model);
  if (c.includes('nanobananaprofast')) return 'nanobananaprofast';
  if (c.includes('nanobanana2fast')) return 'nanobanana2fast';
  if (['nanobananapro', 'zorvnanopro', 'gemini3proimage', 'gemini31proimage'].some((s) => c.includes(s))) return 'nanobananapro';
  if (['nanobanana2', 'zorvnano2', 'gemini31flashimage', 'gemini3flashimage'].some((s) => c.includes(s))) return 'nanobanana2';
  if (['gptimage2', 'image2', 'img2'].some((s) => c.includes(s))) return 'image2';
  return c;
}

/** Rule 3: the output size an image is priced at. */
export function imageOutputSize(model: string, resolution?: string | null): Size {
  const c = compact(model);
  const key = priceKey(model);
  const r = (resolution ?? '').trim().toLowerCase();
  if (r === '1k' || r === '2k' || r === '4k') {
    const noOneK =
      key === 'nanobananapro' || key === 'nanobanana2' || (c.includes('1k') && c.includes('img2')) || c.startsWith('zorv');
    return r === '1k' && noOneK ? '2k' : r;
  }
  for (const size of ['4k', '2k', '1k'] as const) if (c.includes(size)) return size;
  return '2k';
}

/** The price-table keys to look up for an image model, in order: a channel with the fast
 * capability of a Nano Banana model is priced as its fast variant first. */
export function imagePriceKeys(model: string, capabilities: readonly string[] | null | undefined): string[] {
  const key = priceKey(model);
  const caps = (capabilities ?? []).map((c) => c.trim().toUpperCase());
  if (key === 'nanobananapro' && caps.includes('IMAGE_NANO_BANANA_PRO_FAST')) return ['nanobananaprofast', key];
  if (key === 'nanobanana2' && caps.includes('IMAGE_NANO_BANANA_2_FAST')) return ['nanobanana2fast', key];
  return [key];
}

/** Rules 2 and 4: credits of one output image. */
export function imageCreditsPerImage(
  pricing: CloudAiPricing | null | undefined,
  model: string,
  options: { resolution?: string | null; capabilities?: readonly string[] } = {},
): number {
  const key = priceKey(model);
  const size = imageOutputSize(model, options.resolution);
  for (const k of imagePriceKeys(model, options.capabilities)) {
    const entry = pricing?.imageModels.find((e) => priceKey(e.model) === k);
    if (!entry) continue;
    const text = size === '1k' ? (entry.credits1k ?? entry.credits2k) : size === '4k' ? entry.credits4k : entry.credits2k;
    const price = usablePrice(text);
    if (price !== null) return price;
  }
  if (key === 'image2') return size === '1k' ? 10 : size === '4k' ? 18 : 15;
  if (key === 'nanobananapro' || key === 'nanobananaprofast') return size === '4k' ? 20 : 18;
  if (key === 'nanobanana2' || key === 'nanobanana2fast') return size === '4k' ? 18 : 15;
  return usablePrice(pricing?.imageDefaultCredits) ?? 100;
}

/** An image job: the output count (rounded, 1 to 4) times one image. */
export function imageJobCredits(
  pricing: CloudAiPricing | null | undefined,
  model: string,
  options: { resolution?: string | null; capabilities?: readonly string[]; count?: number | null } = {},
): number {
  const n = options.count === undefined || options.count === null || !Number.isFinite(options.count) ? 1 : Math.round(options.count);
  return Math.min(4, Math.max(1, n)) * imageCreditsPerImage(pricing, model, options);
}

/** Rule 5: the video price key. */
export function videoPriceKey(model: string): string {
  const key = priceKey(model);
  if (key === 'sourcemix20' || key === 'seedance20') return 'seedance2';
  if (key === 'sourcemix20fast' || key === 'seedance20fast') return 'seedance2fast';
  return key;
}

export interface VideoJob {
  durationSeconds?: number | null;
  count?: number | null;
  resolution?: string | null;
  referenceImages?: number;
  referenceVideos?: number;
}

/** Rules 5 and 6: the credits of one video job. */
export function videoJobCredits(pricing: CloudAiPricing | null | undefined, model: string, job: VideoJob = {}): number {
  const key = videoPriceKey(model);
  const entry = pricing?.videoModels.find((e) => videoPriceKey(e.model) === key);
  const perSecondText = entry?.creditsPerSecond ?? entry?.credits ?? pricing?.videoDefaultCredits;
  const perSecond = usablePrice(perSecondText) ?? 500;
  const d = job.durationSeconds === undefined || job.durationSeconds === null ? 15 : Math.max(1, Math.ceil(job.durationSeconds));
  const n = Math.max(1, Math.ceil(job.count ?? 1));
  const r = (job.resolution ?? '').trim().toLowerCase() || '720p';
  const i = job.referenceImages ?? 0;
  const v = job.referenceVideos ?? 0;
  const fallback = n * d * perSecond;
  // A missing field counts 0; a present one must be usable.
  const field = (text: string | undefined) => (text === undefined ? 0 : usablePrice(text));

  const byDuration = entry?.creditsByDuration?.[String(d)];
  const base = byDuration !== undefined ? usablePrice(byDuration) : d * perSecond;
  const perVideo = field(entry?.creditsPerVideo);
  const byResolution = field(entry?.creditsByResolution?.[r]);
  const countText = entry?.creditsByCount?.[String(n)];
  const byCount = countText !== undefined ? usablePrice(countText) : null;
  let jobCredits: number | null;
  if (byCount !== null) jobCredits = byCount;
  else if (base === null || perVideo === null || byResolution === null) jobCredits = null;
  else jobCredits = (base + perVideo + byResolution * d) * n;
  const extraImage = field(entry?.creditsPerExtraReferenceImage);
  const perRefSecond = field(entry?.creditsPerReferenceVideoSecond);
  const refByResolution = field(entry?.referenceVideoCreditsByResolution?.[r]);
  const refSum = perRefSecond === null || refByResolution === null ? null : perRefSecond + refByResolution;
  if (
    base === null || perVideo === null || byResolution === null || jobCredits === null || !whole(jobCredits) ||
    extraImage === null || refSum === null || !whole(refSum)
  )
    return fallback;
  const included = entry?.includedReferenceImages ?? 0;
  const extra = (Math.max(0, i - included) * extraImage + v * d * refSum) * n;
  const total = jobCredits + extra;
  return whole(total) ? total : fallback;
}

/** Rule 7. */
export function agentRunCredits(pricing: CloudAiPricing | null | undefined): number {
  return usablePrice(pricing?.agentRequestCredits) ?? 10;
}

export function glimraAnalysisCredits(pricing: CloudAiPricing | null | undefined): number {
  return usablePrice(pricing?.glimraAnalysisCredits) ?? 10;
}
