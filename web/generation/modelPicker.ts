// The image model picker of the AI node toolbar: five family labels, each backed by the route
// candidates (wallet channels, or the providers with a key) that make that family.
import type { WalletModelState } from './aiSettings';
import { defaultImageModel, imageFamilyLabel, isImageLikeModel, isVideoModelName, isZorvPictureOnlyVariant } from './catalogue';
import { isProviderId } from './providers';
import type { ProviderCandidate } from './types';

export const PICKER_LABELS = [
  'Nano Banana Pro',
  'Nano Banana Pro（稳定高速）',
  'Nano Banana 2',
  'Nano Banana 2（稳定高速）',
  'GPT Image 2',
] as const;

export const NO_FAST_CHANNEL_HINT = '后台未配置对应高速渠道';

export interface PickerEntry {
  value: string;
  label: string;
  disabled?: boolean;
  hint?: string;
}

export interface PickerInput {
  source: 'wallet' | 'local';
  wallet: WalletModelState | null;
  currentProvider: string;
  keyOf: (provider: string) => string;
  modelsOf: (provider: string) => string[];
}

const LOCAL_ORDER = ['new-api', 'mikoto', 'zorv-chat', 'openai-compatible', 'custom'];

export function pickerCandidates(input: PickerInput): ProviderCandidate[] {
  if (input.source === 'wallet') {
    const wallet = input.wallet;
    if (!wallet) return [];
    if (wallet.channels.length > 0) {
      return wallet.channels.flatMap((ch) =>
        ch.models.map((model) => ({
          source: 'wallet' as const,
          provider: ch.provider,
          model,
          providerChannelId: ch.id,
          providerChannelName: ch.name,
          capabilities: ch.capabilities,
        })),
      );
    }
    const provider = wallet.provider ?? input.currentProvider;
    return wallet.models.map((model) => ({ source: 'wallet' as const, provider, model }));
  }
  const providers = [input.currentProvider, ...LOCAL_ORDER.filter((p) => p !== input.currentProvider)];
  return providers
    .filter((p) => input.keyOf(p).trim() !== '')
    .flatMap((p) => input.modelsOf(p).map((model) => ({ source: 'local' as const, provider: p, model })));
}

function defaultModelFor(provider: string, label: string): string {
  const pro = label.startsWith('Nano Banana Pro');
  const two = label.startsWith('Nano Banana 2');
  if (provider === 'zorv-chat') return pro ? 'Zorv Nano Pro_2K' : two ? 'Zorv Nano2_2K' : 'Zorv Img2_2K';
  if (provider === 'bigmodel') return pro ? 'gemini-3-pro-image-preview' : 'gpt-image-2';
  return pro ? 'gemini-3-pro-image' : two ? 'gemini-3.1-flash-image' : 'gpt-image-2';
}

export function candidateLabel(c: ProviderCandidate): string | null {
  if (isVideoModelName(c.model) || isZorvPictureOnlyVariant(c.provider, c.model)) return null;
  return imageFamilyLabel(c.provider, c.model, c.capabilities, c.providerChannelName);
}

export function modelPickerEntries(input: PickerInput): PickerEntry[] {
  const candidates = pickerCandidates(input);
  const fallbackProvider =
    input.source === 'wallet' ? (candidates[0]?.provider ?? input.wallet?.provider ?? input.currentProvider) : input.currentProvider;
  return PICKER_LABELS.map((label) => {
    const matching = candidates.filter((c) => candidateLabel(c) === label);
    if (matching.length === 0) {
      const fast = label.includes('稳定高速');
      const value = JSON.stringify([input.source, fallbackProvider, defaultModelFor(fallbackProvider, label), '']);
      return fast ? { value, label, disabled: true, hint: NO_FAST_CHANNEL_HINT } : { value, label };
    }
    const first = matching[0];
    const item: unknown[] = [first.source, first.provider, first.model, first.providerChannelId ?? ''];
    if (matching.length > 1) item.push(matching);
    return { value: JSON.stringify(item), label };
  });
}

/**
 * The provider and model a new image node starts with: the first picker entry some route really
 * offers, else the current provider's preferred model from its list (its default when listed, else
 * the first image-like one, else the first), else that provider's default. The picker's stand-ins
 * for a family without candidates name models the provider may never have offered.
 */
export function offeredImageRoute(input: PickerInput): { provider: string; model: string } | null {
  const candidates = pickerCandidates(input);
  for (const entry of modelPickerEntries(input)) {
    const r = entry.disabled ? null : readPickerValue(entry.value);
    if (r && candidates.some((c) => c.source === r.source && c.provider === r.provider && c.model === r.model)) {
      return { provider: r.provider, model: r.model };
    }
  }
  if (input.source === 'wallet') {
    const channel = input.wallet?.channels.find((ch) => !ch.error && (ch.defaultModel || ch.models.length > 0));
    if (channel) return { provider: channel.provider, model: channel.defaultModel ?? channel.models[0]! };
    const model = input.wallet?.defaultModel || input.wallet?.models[0];
    return model ? { provider: input.wallet?.provider ?? input.currentProvider, model } : null;
  }
  const provider = input.currentProvider;
  const fallback = defaultImageModel(provider);
  const listed = input.modelsOf(provider);
  const model =
    (fallback && listed.includes(fallback) ? fallback : undefined) ?? listed.find(isImageLikeModel) ?? listed[0] ?? fallback;
  return model ? { provider, model } : null;
}

export interface PickedRoute {
  source: 'wallet' | 'local';
  provider: string;
  model: string;
  providerChannelId: string;
  candidates: ProviderCandidate[];
}

/** An entry's value read back; null unless it is a list of 3 to 5 items that names a usable route. */
export function readPickerValue(value: string): PickedRoute | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed) || parsed.length < 3 || parsed.length > 5) return null;
  const [source, provider, model, channel, list] = parsed;
  if (source !== 'wallet' && source !== 'local') return null;
  if (!isProviderId(provider)) return null;
  if (typeof model !== 'string' || !model.trim()) return null;
  const candidates = Array.isArray(list)
    ? list.filter(
        (c): c is ProviderCandidate =>
          !!c && typeof c === 'object' && (c.source === 'wallet' || c.source === 'local') && typeof c.provider === 'string' && typeof c.model === 'string',
      )
    : [];
  return { source, provider, model, providerChannelId: typeof channel === 'string' ? channel : '', candidates };
}

/** The entry a node belongs to: its provider and model, else its family label, else Pro, else the first. */
export function matchPickerEntry(
  entries: readonly PickerEntry[],
  node: { provider: string; model: string; capabilities?: string[]; channelName?: string },
): PickerEntry | null {
  const byRoute = entries.find((e) => {
    const r = readPickerValue(e.value);
    return !e.disabled && r !== null && r.provider === node.provider && (r.model === node.model || r.candidates.some((c) => c.provider === node.provider && c.model === node.model));
  });
  if (byRoute) return byRoute;
  const label = imageFamilyLabel(node.provider, node.model, node.capabilities, node.channelName);
  const byLabel = entries.find((e) => !e.disabled && e.label === label);
  return byLabel ?? entries.find((e) => e.label === 'Nano Banana Pro') ?? entries[0] ?? null;
}
