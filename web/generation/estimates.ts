// Credit estimates of the canvas's wallet runs: a badge and a tooltip per AI node, Design Agent
// node and workflow module. Only an estimate: the wallet charges on its own side.
import { imagePriceKeys, priceKey, videoPriceKey } from '../cloud/prices';
import { defaultImageModel } from './catalogue';

type Amount = string | number | null | undefined;

export interface EstimatePricing {
  imageModels?: Array<{ model: string; credits1k?: Amount; credits2k?: Amount; credits4k?: Amount }>;
  imageDefaultCredits?: Amount;
  videoModels?: Array<{
    model: string;
    creditsPerSecond?: Amount;
    credits?: Amount;
    creditsByCount?: Record<string, Amount>;
    creditsByDuration?: Record<string, Amount>;
    creditsPerVideo?: Amount;
    creditsByResolution?: Record<string, Amount>;
    includedReferenceImages?: Amount;
    creditsPerExtraReferenceImage?: Amount;
    creditsPerReferenceVideoSecond?: Amount;
    referenceVideoCreditsByResolution?: Record<string, Amount>;
  }>;
  videoDefaultCredits?: Amount;
  glimraAnalysisCredits?: Amount;
  agentRequestCredits?: Amount;
}

const IMAGE_FALLBACK = 100;
const VIDEO_FALLBACK_PER_SECOND = 500;
const AGENT_FALLBACK = 10;

/** A price: a non-negative whole number (as a number or a decimal text); anything else is none. */
export function priceOf(value: Amount): number | null {
  if (typeof value === 'number') return Number.isSafeInteger(value) && value >= 0 ? value : null;
  if (typeof value !== 'string') return null;
  const m = /^\s*\+?(\d+)(?:\.0*)?\s*$/.exec(value);
  if (!m) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : null;
}

const compact = (model: string) => model.trim().toLowerCase().replaceAll('preview', '').replace(/[^a-z0-9]/g, '');
const clampCount = (n: unknown) => {
  const v = typeof n === 'number' && Number.isFinite(n) ? Math.round(n) : 1;
  return Math.min(4, Math.max(1, v));
};

type Size = '1k' | '2k' | '4k';

function imageSize(model: string, resolution: string | null | undefined): Size {
  const r = (resolution ?? '').trim().toLowerCase();
  const c = compact(model);
  const key = priceKey(model);
  if (r === '1k' || r === '2k' || r === '4k') {
    const nano = ['nanobananapro', 'nanobanana2', 'nanobananaprofast', 'nanobanana2fast'].includes(key);
    const noOneK = nano || (key === 'image2' && c.includes('1k')) || (c.startsWith('zorv') && c.includes('1k'));
    return r === '1k' && noOneK ? '2k' : r;
  }
  for (const tag of ['4k', '2k', '1k'] as const) if (c.includes(tag)) return tag;
  return '2k';
}

export interface ImageEstimate {
  outputCount: number;
  unitCredits: number;
  totalCredits: number;
}

export function imageEstimate(
  node: { model: string; resolution?: string | null; count?: number | null; capabilities?: readonly string[] | null },
  pricing: EstimatePricing | null | undefined,
): ImageEstimate {
  const outputCount = clampCount(node.count);
  const size = imageSize(node.model, node.resolution);
  const key = priceKey(node.model);
  let unit: number | null = null;
  for (const k of imagePriceKeys(node.model, node.capabilities)) {
    const entry = pricing?.imageModels?.find((e) => priceKey(e.model) === k);
    if (!entry) continue;
    unit = size === '1k' ? (priceOf(entry.credits1k) ?? priceOf(entry.credits2k)) : priceOf(size === '4k' ? entry.credits4k : entry.credits2k);
    if (unit !== null) break;
  }
  if (unit === null) unit = fallbackImagePrice(key, size, pricing);
  return { outputCount, unitCredits: unit, totalCredits: outputCount * unit };
}

function fallbackImagePrice(key: string, size: Size, pricing: EstimatePricing | null | undefined): number {
  if (key === 'image2') return size === '1k' ? 10 : size === '4k' ? 18 : 15;
  if (key === 'nanobananapro' || key === 'nanobananaprofast') return size === '4k' ? 20 : 18;
  if (key === 'nanobanana2' || key === 'nanobanana2fast') return size === '4k' ? 18 : 15;
  return priceOf(pricing?.imageDefaultCredits) ?? IMAGE_FALLBACK;
}

export interface VideoEstimate {
  outputCount: number;
  durationSeconds: number;
  creditsPerSecond: number;
  totalCredits: number;
}

export function videoEstimate(
  node: { model: string; count?: number | null; duration?: number | null; resolution?: string | null },
  pricing: EstimatePricing | null | undefined,
  references: { imageCount?: number; videoCount?: number } = {},
): VideoEstimate {
  const count = clampCount(node.count);
  const seconds =
    typeof node.duration === 'number' && Number.isFinite(node.duration) && node.duration > 0 ? Math.ceil(node.duration) : 15;
  const resolution = (node.resolution ?? '').trim().toLowerCase() || '720p';
  const key = videoPriceKey(node.model);
  const entry = pricing?.videoModels?.find((e) => videoPriceKey(e.model) === key);
  const rate =
    priceOf(entry?.creditsPerSecond) ?? priceOf(entry?.credits) ?? priceOf(pricing?.videoDefaultCredits) ?? VIDEO_FALLBACK_PER_SECOND;
  const fallback = { outputCount: count, durationSeconds: seconds, creditsPerSecond: rate, totalCredits: count * seconds * rate };
  // A field that is present must be a price; an absent one adds nothing.
  const optional = (v: Amount) => (v === undefined || v === null ? 0 : priceOf(v));

  let base: number | null;
  const byCount = entry?.creditsByCount?.[String(count)];
  if (byCount !== undefined && byCount !== null) base = priceOf(byCount);
  else {
    const byDuration = entry?.creditsByDuration?.[String(seconds)];
    const durationPart = byDuration !== undefined && byDuration !== null ? priceOf(byDuration) : seconds * rate;
    const perVideo = optional(entry?.creditsPerVideo);
    const perResolution = optional(entry?.creditsByResolution?.[resolution]);
    base =
      durationPart === null || perVideo === null || perResolution === null
        ? null
        : (durationPart + perVideo + perResolution * seconds) * count;
  }
  const images = Math.max(0, Math.floor(references.imageCount ?? 0));
  const videos = Math.max(0, Math.floor(references.videoCount ?? 0));
  const included = optional(entry?.includedReferenceImages);
  const perExtra = optional(entry?.creditsPerExtraReferenceImage);
  const perRefSecond = optional(entry?.creditsPerReferenceVideoSecond);
  const refByResolution = optional(entry?.referenceVideoCreditsByResolution?.[resolution]);
  if (base === null || included === null || perExtra === null || perRefSecond === null || refByResolution === null) return fallback;
  const extra = (Math.max(0, images - included) * perExtra + videos * seconds * (perRefSecond + refByResolution)) * count;
  const total = base + extra;
  if (!Number.isSafeInteger(total) || total < 0) return fallback;
  return { ...fallback, totalCredits: total };
}

export const GLIMRA_ANALYSIS_ROLE = 'glimra_analysis';

export function agentRunEstimate(pricing: EstimatePricing | null | undefined, role?: string | null): { unitCredits: number; totalCredits: number } {
  const unit =
    (role === GLIMRA_ANALYSIS_ROLE ? priceOf(pricing?.glimraAnalysisCredits) : null) ??
    priceOf(pricing?.agentRequestCredits) ??
    AGENT_FALLBACK;
  return { unitCredits: unit, totalCredits: unit };
}

// ---------------------------------------------------------------------------------------------
// Workflow modules

export interface EstimateNode {
  textMode?: string;
  designAgentConfig?: { role?: string } | null;
  ai?: {
    kind?: 'image' | 'video';
    provider?: string;
    model?: string;
    resolution?: string;
    count?: number;
    duration?: number;
    capabilities?: string[];
  } | null;
}

export interface WorkflowEstimate {
  imageNodeCount: number;
  imageOutputCount: number;
  videoNodeCount: number;
  videoOutputCount: number;
  llmNodeCount: number;
  imageCredits: number;
  videoCredits: number;
  llmCredits: number;
  totalCredits: number;
}

export function workflowEstimate(
  template: { nodes?: readonly EstimateNode[] | null },
  options: {
    pricing?: EstimatePricing | null;
    resolveImageModel?: (node: EstimateNode) => { model: string; resolution?: string; capabilities?: string[] } | null;
  } = {},
): WorkflowEstimate {
  const pricing = options.pricing ?? null;
  const out: WorkflowEstimate = {
    imageNodeCount: 0,
    imageOutputCount: 0,
    videoNodeCount: 0,
    videoOutputCount: 0,
    llmNodeCount: 0,
    imageCredits: 0,
    videoCredits: 0,
    llmCredits: 0,
    totalCredits: 0,
  };
  for (const node of template.nodes ?? []) {
    const ai = node.ai;
    if (ai && ai.kind === 'video') {
      const e = videoEstimate({ model: ai.model ?? '', count: ai.count, duration: ai.duration, resolution: ai.resolution }, pricing);
      out.videoNodeCount += 1;
      out.videoOutputCount += e.outputCount;
      out.videoCredits += e.totalCredits;
    } else if (ai) {
      const resolved = options.resolveImageModel?.(node) ?? null;
      const own = resolved?.model ?? ai.model ?? '';
      const model = knownImageModel(own, pricing) ? own : (defaultImageModel(ai.provider ?? '') ?? own);
      const e = imageEstimate(
        { model, resolution: resolved?.resolution ?? ai.resolution, count: ai.count, capabilities: resolved?.capabilities ?? ai.capabilities },
        pricing,
      );
      out.imageNodeCount += 1;
      out.imageOutputCount += e.outputCount;
      out.imageCredits += e.totalCredits;
    } else if (node.textMode === 'agent') {
      out.llmNodeCount += 1;
      out.llmCredits += agentRunEstimate(pricing, node.designAgentConfig?.role).totalCredits;
    }
  }
  out.totalCredits = out.imageCredits + out.videoCredits + out.llmCredits;
  return out;
}

/** With a price list: it names the model's key; without one: its price is not the default's. */
function knownImageModel(model: string, pricing: EstimatePricing | null): boolean {
  if (!model.trim()) return false;
  if (pricing) return (pricing.imageModels ?? []).some((e) => priceKey(e.model) === priceKey(model));
  return imageEstimate({ model }, null).unitCredits !== IMAGE_FALLBACK;
}

// ---------------------------------------------------------------------------------------------
// Display

export const creditBadge = (total: number) => `${total}积分`;

export function imageTooltip(e: ImageEstimate): string {
  return `预计需要 ${e.totalCredits} 积分：生成 ${e.outputCount} 张，每张 ${e.unitCredits} 积分`;
}

export function videoTooltip(e: VideoEstimate, references: { imageCount?: number; videoCount?: number } = {}): string {
  return `预计需要 ${e.totalCredits} 积分：${e.creditsPerSecond} 积分/秒 × ${e.durationSeconds} 秒 × ${e.outputCount} 条；已计入 ${references.imageCount ?? 0} 张参考图和 ${references.videoCount ?? 0} 段参考视频`;
}

export function workflowBadge(e: WorkflowEstimate): string {
  const parts = [
    e.imageNodeCount ? `${e.imageNodeCount}图片节点` : '',
    e.videoNodeCount ? `${e.videoNodeCount}视频节点` : '',
    e.llmNodeCount ? `${e.llmNodeCount}LLM节点` : '',
  ].filter(Boolean);
  return `${parts.length ? parts.join(' + ') : '工作流'} · ${e.totalCredits}积分`;
}

export function workflowTooltip(e: WorkflowEstimate): string {
  return `预计需要 ${e.totalCredits} 积分：图片 ${e.imageOutputCount} 张（${e.imageCredits} 积分）；视频 ${e.videoOutputCount} 条（${e.videoCredits} 积分）；LLM ${e.llmNodeCount} 次（${e.llmCredits} 积分）`;
}

export function agentTooltip(total: number, role?: string | null): string {
  return `预计需要 ${total} 积分：运行 ${role === GLIMRA_ANALYSIS_ROLE ? 'Glimra分析' : 'Agent'} 1 次`;
}

/** Whether estimates show at all: only while the wallet pays. */
export const estimatesShown = (source: 'wallet' | 'local') => source === 'wallet';
