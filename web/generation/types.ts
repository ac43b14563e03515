// The generation client's request and route candidate.
import type { ProviderRuntime } from './aiSettings';

export interface ProviderCandidate {
  source: 'wallet' | 'local';
  provider: string;
  model: string;
  providerChannelId?: string;
  providerChannelName?: string;
  capabilities?: string[];
}

export interface GenerationRequest {
  provider?: string;
  model?: string;
  prompt: string;
  negativePrompt?: string;
  preserveReferenceIdentity?: boolean;
  inputImages?: string[];
  inputVideos?: string[];
  inputAudios?: string[];
  aspectRatio?: string;
  resolution?: string;
  outputFormat?: 'jpg' | 'png';
  duration?: number;
  inputMode?: 'REF' | 'FLF';
  count?: number;
  clientRequestId?: string;
  cloudWallet?: boolean;
  providerChannelId?: string;
  providerCandidates?: ProviderCandidate[];
  providerRuntime?: Partial<Record<string, Partial<ProviderRuntime>>>;
  prepareInputImagesForCandidate?: (candidate: ProviderCandidate) => Promise<string[]> | string[];
  apiKey?: string;
  endpoint?: string;
  headers?: Record<string, string>;
  apiProvider?: string;
  gatewayKind?: string;
  imageProtocol?: 'images_edits' | 'images_generations' | 'async_task';
  timeoutSecs?: number;
  singleAttempt?: boolean;
}

export function clampCount(count: number | undefined | null): number {
  const n = typeof count === 'number' && Number.isFinite(count) ? Math.round(count) : 1;
  return Math.min(4, Math.max(1, n));
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

export function newClientRequestId(kind: 'image' | 'video'): string {
  let r = '';
  for (let i = 0; i < 8; i += 1) r += BASE36[Math.floor(Math.random() * 36)];
  return `canvas-${kind}-${Date.now().toString(36)}-${r}`;
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, Math.max(0, ms)));
