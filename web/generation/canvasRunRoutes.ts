// Where a canvas generation run goes: the provider, model, channel and candidate routes of its
// node (from the model picker for images, the video catalogue for videos), and how its references
// are prepared for that route.
import type { WalletModelState } from './aiSettings';
import { imageFamilyLabel, isZorvCatalogueModel } from './catalogue';
import type { RunAi } from './canvasRunRules';
import { videoCandidatesForModel, videoRouteCandidates } from './client';
import { readPickerValue, type PickerEntry } from './modelPicker';
import type { ProviderCandidate } from './types';

export type SourceStrategy = 'stable' | 'remote-first';
export type PublishMode = 'auto' | 'remote-only' | 'direct';
export type FormatNeed = 'any' | 'jpeg';

/** What the routes read of the application. */
export interface RouteDeps {
  credentialSource(): 'wallet' | 'local';
  currentProvider(): string;
  pickerEntries(): PickerEntry[];
  wallet(): WalletModelState | null;
}

export const GATEWAYS = ['openai-compatible', 'new-api', 'mikoto', 'bigmodel', 'custom'];
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export interface Route {
  provider: string;
  model: string;
  channelId: string;
  candidates: ProviderCandidate[];
}

const familyKey = (label: string | null) => (label ?? '').replace(/（稳定高速）$/, '').replace(/ H$/, '');

export function imageRoute(ai: RunAi, deps: RouteDeps): Route {
  const source = deps.credentialSource();
  const entries = deps.pickerEntries().filter((e) => !e.disabled);
  const provider = str(ai.provider);
  const model = str(ai.model);
  const routes = entries.map((e) => ({ e, r: readPickerValue(e.value) })).filter((x) => x.r && x.r.source === source);
  const label = familyKey(imageFamilyLabel(provider, model));
  const chosen =
    routes.find((x) => x.r!.provider === provider && x.r!.model === model) ??
    routes.find((x) => x.r!.candidates.some((c) => c.provider === provider && c.model === model)) ??
    routes.find((x) => label && familyKey(x.e.label) === label) ??
    // A model of no family in the picker is sent as the card shows it, never swapped for another.
    (model.trim() ? undefined : routes[0]);
  if (!chosen) {
    return { provider: provider || deps.currentProvider(), model, channelId: str(ai.providerChannelId), candidates: [] };
  }
  const r = chosen.r!;
  const candidates = (r.candidates.length > 0 ? r.candidates : [{ source: r.source, provider: r.provider, model: r.model, providerChannelId: r.providerChannelId || undefined }])
    .filter((c) => c.source === source)
    .map((c) => withChannelCapabilities(c, deps.wallet()));
  const preferred = candidates.find((c) => c.source === (str(ai.credentialSource) || source) && c.provider === provider && c.model === model);
  const pick = preferred ?? { provider: r.provider, model: r.model, providerChannelId: r.providerChannelId };
  return {
    provider: pick.provider || provider || deps.currentProvider(),
    model: pick.model || model,
    channelId: pick.providerChannelId ?? '',
    candidates: preferred ? [preferred, ...candidates.filter((c) => c !== preferred)] : candidates,
  };
}

function withChannelCapabilities(c: ProviderCandidate, wallet: WalletModelState | null): ProviderCandidate {
  if ((c.capabilities?.length ?? 0) > 0 || !c.providerChannelId || !wallet) return c;
  const channel = [...wallet.channels, ...wallet.videoChannels].find((ch) => ch.id === c.providerChannelId);
  return channel ? { ...c, capabilities: channel.capabilities } : c;
}

export function videoRoute(ai: RunAi, deps: RouteDeps): Route {
  const source = deps.credentialSource();
  const model = str(ai.model);
  const provider = str(ai.provider);
  let candidates: ProviderCandidate[];
  if (model === 'MiniMax-H3') {
    candidates = videoRouteCandidates(model, source, provider, deps.wallet()?.videoChannels ?? null);
    if (candidates.length === 0) candidates = [{ source, provider: 'minimax', model: 'MiniMax-H3' }];
  } else {
    const stored = Array.isArray(ai.providerCandidates) ? (ai.providerCandidates as ProviderCandidate[]) : [];
    candidates = videoCandidatesForModel(model, stored);
  }
  candidates = candidates.map((c) => withChannelCapabilities(c, deps.wallet()));
  const preferred = candidates.find((c) => c.provider === provider) ?? candidates[0];
  return {
    provider: preferred?.provider || provider || 'zorv-chat',
    model: preferred?.model || model,
    channelId: preferred?.providerChannelId ?? str(ai.providerChannelId),
    candidates: preferred ? [preferred, ...candidates.filter((c) => c !== preferred)] : candidates,
  };
}

export interface Modes {
  strategy: SourceStrategy;
  mode: PublishMode;
  formatNeed: FormatNeed;
}

export function referenceModes(kind: 'image' | 'video', provider: string, model: string, wallet: boolean): Modes {
  const zorv = provider === 'zorv-chat';
  const worker = zorv && (kind === 'video' || isZorvCatalogueModel(model));
  const chat = zorv && !worker;
  const gateway = GATEWAYS.includes(provider);
  return {
    strategy: wallet || gateway || chat ? 'stable' : 'remote-first',
    mode: wallet || worker ? 'remote-only' : gateway || chat ? 'direct' : 'auto',
    formatNeed: kind === 'image' && worker && !wallet ? 'jpeg' : 'any',
  };
}
