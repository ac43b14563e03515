// The credit estimate an AI image or video node shows while the wallet pays: the badge and its
// tooltip, from the wallet's price list and the route the node's run would take.
import { useSyncExternalStore } from 'react';

import { credentialSourceChanged, readCredentialSource, readProvider, walletModelStore } from '../../generation/aiSettings';
import { videoSlots } from '../../generation/catalogue';
import { currentPickerEntries } from '../../generation/canvasRunDeps';
import { imageRoute } from '../../generation/canvasRunRoutes';
import { candidatesForResolution } from '../../generation/client';
import {
  creditBadge,
  estimatesShown,
  imageEstimate,
  imageTooltip,
  videoEstimate,
  videoTooltip,
  type EstimatePricing,
} from '../../generation/estimates';
import type { ProviderCandidate } from '../../generation/types';
import { useStore } from '../../shared/store';
import { isImageLike, isVideoLike } from '../connections';
import type { CanvasNodeRecord } from '../types';

export interface NodeEstimate {
  badge: string;
  tooltip: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' ? v : undefined);

/** The wired images and videos a video node's run would send, within its model's slots. */
export function wiredReferences(node: CanvasNodeRecord, lookup: (id: string) => CanvasNodeRecord | undefined): { imageCount: number; videoCount: number } {
  const ai = node.ai ?? {};
  const slots = videoSlots(str(ai.model), str(ai.videoInputMode), str(ai.provider));
  let images = 0;
  let videos = 0;
  for (const id of node.inputs ?? []) {
    const input = lookup(id);
    if (!input) continue;
    if (isVideoLike(input)) videos += 1;
    else if (isImageLike(input)) images += 1;
  }
  return { imageCount: Math.min(images, slots.images), videoCount: Math.min(videos, slots.videos) };
}

/**
 * The estimate of an image or video node. `firstCandidate` gives the route an image run would
 * take first for the node's resolution (none: the node's own model).
 */
export function aiNodeEstimate(
  node: CanvasNodeRecord,
  lookup: (id: string) => CanvasNodeRecord | undefined,
  pricing: EstimatePricing | null,
  firstCandidate: ProviderCandidate | null,
): NodeEstimate | null {
  const ai = node.ai ?? {};
  if (ai.type === 'video-generator') {
    const references = wiredReferences(node, lookup);
    const e = videoEstimate({ model: str(ai.model), count: num(ai.count), duration: num(ai.duration), resolution: str(ai.resolution) }, pricing, references);
    return { badge: creditBadge(e.totalCredits), tooltip: videoTooltip(e, references) };
  }
  if (ai.type !== 'image-generator') return null;
  const e = imageEstimate(
    {
      model: firstCandidate?.model || str(ai.model),
      resolution: str(ai.resolution),
      count: num(ai.count),
      capabilities: firstCandidate?.capabilities ?? (Array.isArray(ai.capabilities) ? (ai.capabilities as string[]) : null),
    },
    pricing,
  );
  return { badge: creditBadge(e.totalCredits), tooltip: imageTooltip(e) };
}

/** The first route an image run of these settings would try. */
function firstImageCandidate(ai: NonNullable<CanvasNodeRecord['ai']>): ProviderCandidate | null {
  const route = imageRoute(ai, {
    credentialSource: readCredentialSource,
    currentProvider: readProvider,
    pickerEntries: currentPickerEntries,
    wallet: () => walletModelStore.get().state,
  });
  const candidates = route.candidates.length > 0 ? route.candidates : [{ source: 'wallet' as const, provider: route.provider, model: route.model }];
  return candidatesForResolution(candidates, str(ai.resolution))[0] ?? null;
}

function useCredentialSource(): 'wallet' | 'local' {
  return useSyncExternalStore(credentialSourceChanged.subscribe, readCredentialSource, readCredentialSource);
}

/** The node's estimate while the wallet pays; null otherwise. */
export function useCreditEstimate(node: CanvasNodeRecord, lookup: (id: string) => CanvasNodeRecord | undefined): NodeEstimate | null {
  const source = useCredentialSource();
  const wallet = useStore(walletModelStore).state;
  if (!estimatesShown(source)) return null;
  const pricing = wallet?.pricing && typeof wallet.pricing === 'object' ? (wallet.pricing as EstimatePricing) : null;
  const ai = node.ai;
  if (!ai) return null;
  return aiNodeEstimate(node, lookup, pricing, ai.type === 'image-generator' ? firstImageCandidate(ai) : null);
}
