// What the provider roads share: the relay options, retried GETs, public-address tests and the
// size tables of the image roads.
import { IMG2_2K_SIZES, IMG2_4K_SIZES, plainAspectRatio } from './catalogue';
import { errorText, httpStatusOf, isAuthenticationError, isTransientError } from './errors';
import { gatewayKindOf } from './providers';
import { getAiText, type RelayOptions } from './relay';
import { sleep, type GenerationRequest } from './types';

export function relayOptions(req: GenerationRequest, model: string): RelayOptions {
  const provider = req.provider ?? '';
  return {
    gatewayKind: req.gatewayKind || gatewayKindOf(provider),
    provider: (req.apiProvider ?? '').trim() || provider || undefined,
    model,
    headers: req.headers,
    clientRequestId: req.clientRequestId,
    singleAttempt: req.singleAttempt,
    timeoutSecs: req.timeoutSecs,
  };
}

/** `get_ai_text`, tried again after base x attempt ms; lasting (auth, 4xx) failures end at once. */
export async function getTextWithRetry(
  url: string,
  key: string,
  label: string,
  attempts = 4,
  baseDelayMs = 1400,
  options: RelayOptions = {},
): Promise<string> {
  let last: unknown = null;
  for (let attempt = 1; attempt <= attempts; attempt += 1) {
    try {
      return await getAiText(url, key, options);
    } catch (error) {
      last = error;
      const status = httpStatusOf(error);
      if (isAuthenticationError(error)) throw error;
      if (status !== null && status >= 400 && status < 500 && !isTransientError(error)) throw error;
      if (attempt < attempts) await sleep(baseDelayMs * attempt);
    }
  }
  throw new Error(`${label}失败：${errorText(last)}`);
}

const LOCAL_HOSTS = ['localhost', 'asset.localhost', '127.0.0.1'];

export function isPublicHttpUrl(value: string): boolean {
  const v = value.trim();
  if (!/^https?:\/\//i.test(v)) return false;
  try {
    return !LOCAL_HOSTS.includes(new URL(v).hostname.toLowerCase());
  } catch {
    return false;
  }
}

export function strictConstraints(prompt: string, ratio: string | undefined, resolution: string | undefined): string {
  const parts = [
    ratio?.trim() ? `must output exactly ${ratio.trim()} aspect ratio` : '',
    resolution?.trim() ? `target resolution ${resolution.trim()}` : '',
  ].filter(Boolean);
  if (parts.length === 0) return prompt;
  return `${prompt}\n\nStrict image constraints: ${parts.join(', ')}. Do not crop or pad to a different aspect ratio.`;
}

const SIZED: Record<'1k' | '2k' | '4k', Record<string, string>> = {
  '1k': { '9:16': '720x1280', '16:9': '1280x720', '3:4': '768x1024', '4:3': '1024x768', '1:1': '1024x1024' },
  '2k': { '9:16': '1152x2048', '16:9': '2048x1152', '3:4': '1536x2048', '4:3': '2048x1536', '1:1': '2048x2048' },
  '4k': { '9:16': '2160x3840', '16:9': '3840x2160', '3:4': '2400x3200', '4:3': '3200x2400', '1:1': '2880x2880' },
};

/** The sized table: a listed Image2 size at 2K or 4K as given, else by resolution and ratio. */
export function sizedImageSize(ratio: string | undefined, resolution: string | undefined): string {
  const r = (resolution ?? '').trim().toLowerCase();
  const res: '1k' | '2k' | '4k' = r === '1k' || r === '4k' ? r : '2k';
  const given = (ratio ?? '').trim().toLowerCase().replace('×', 'x');
  if (res !== '1k' && (IMG2_2K_SIZES.includes(given) || IMG2_4K_SIZES.includes(given))) return given;
  return SIZED[res][plainAspectRatio(ratio)] ?? SIZED[res]['1:1'];
}
