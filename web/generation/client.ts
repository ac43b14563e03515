// The generation client: one image or video request of a canvas AI node in, finished media
// addresses out. It picks the road, walks the candidate providers with fail-over and runs the
// wallet roads; the provider roads live in zorvRoads.ts and gatewayRoads.ts. It never opens a
// connection itself: every request goes through a native command.
import { readWalletModels, type WalletChannel } from './aiSettings';
import { distinct, findTaskObject, isCompleteStatus, isFailureStatus, readErrorText, readStatus, readTaskId, readVideoAddresses } from './answers';
import {
  imageFamilyLabel,
  imageModelFamily,
  imageResolutionOptions,
  isGptImage2Family,
  isLongReferenceVideoModel,
  isOfferedVideoModel,
  isSora2,
  isZorvPictureOnlyVariant,
  normalizeVideoModel,
  providerCarriesVideoModel,
  providerVideoModelId,
  snapAspectRatio,
  zorvRequestModel,
} from './catalogue';
import { asError, errorText, isBusyError, isFailoverError } from './errors';
import { FLF_ERROR, newApiImageRoad, newApiVideoRoad, openAiImageRoad } from './gatewayRoads';
import { invokeOrThrow } from './relay';
import { clampCount, newClientRequestId, sleep, type GenerationRequest, type ProviderCandidate } from './types';
import { zorvImageRoad, zorvVideoRoad } from './zorvRoads';

export { errorText } from './errors';
export type { GenerationRequest, ProviderCandidate } from './types';

// ---------------------------------------------------------------------------------------------
// Images

export async function generateImages(request: GenerationRequest): Promise<string[]> {
  const candidates = request.providerCandidates ?? [];
  if (request.singleAttempt || candidates.length === 0) return dispatchImage(request);
  let ordered = await refreshWalletChannelOrder(candidates);
  ordered = candidatesForResolution(ordered, request.resolution);
  let last: unknown = new Error('授权钱包渠道没有返回图片数据');
  for (const candidate of ordered) {
    let images: string[];
    try {
      images = request.prepareInputImagesForCandidate
        ? await request.prepareInputImagesForCandidate(candidate)
        : (request.inputImages ?? []);
    } catch (error) {
      last = asError(error);
      continue;
    }
    const single = candidateRequest(request, candidate, { inputImages: images });
    try {
      return await dispatchImage(single);
    } catch (first) {
      let error: unknown = first;
      if (isBusyError(first)) {
        console.warn('Canvas AI preferred channel is temporarily busy; retrying the same channel', errorText(first));
        await sleep(1200);
        try {
          return await dispatchImage(single);
        } catch (second) {
          error = second;
        }
      }
      if (!isFailoverError(error)) throw asError(error);
      console.warn('Canvas AI model candidate failed, trying next candidate', errorText(error));
      last = error;
    }
  }
  throw asError(last);
}

function candidateRequest(
  request: GenerationRequest,
  candidate: ProviderCandidate,
  patch: Partial<GenerationRequest> = {},
): GenerationRequest {
  const runtime = request.providerRuntime?.[candidate.provider] ?? {};
  return {
    ...request,
    provider: candidate.provider,
    model: candidate.model,
    providerChannelId: candidate.providerChannelId,
    cloudWallet: candidate.source === 'wallet',
    apiKey: runtime.apiKey || request.apiKey,
    endpoint: runtime.endpoint || request.endpoint,
    headers: runtime.headers ?? request.headers,
    apiProvider: runtime.apiProvider || request.apiProvider,
    gatewayKind: runtime.gatewayKind || request.gatewayKind,
    providerCandidates: [],
    ...patch,
  };
}

const walletLabel = (c: { provider: string; model: string; capabilities?: readonly string[]; providerChannelName?: string }) =>
  imageFamilyLabel(c.provider, c.model, c.capabilities, c.providerChannelName);

/** Wallet candidates rebuilt from the current channels (same picker labels), in channel order. */
async function refreshWalletChannelOrder(candidates: ProviderCandidate[]): Promise<ProviderCandidate[]> {
  if (!candidates.some((c) => c.source === 'wallet' && (c.providerChannelId ?? '').trim())) return candidates;
  let channels: WalletChannel[];
  try {
    channels = readWalletModels(await invokeOrThrow('get_cloud_image_models', { provider: null })).channels;
  } catch {
    console.warn('Unable to refresh wallet image channel priority; using the current route order.');
    return candidates;
  }
  const labels = new Set(candidates.filter((c) => c.source === 'wallet').map(walletLabel).filter(Boolean));
  const fresh: ProviderCandidate[] = [];
  for (const channel of channels) {
    if (channel.error) continue;
    for (const model of channel.models) {
      if (isZorvPictureOnlyVariant(channel.provider, model)) continue;
      const candidate: ProviderCandidate = {
        source: 'wallet',
        provider: channel.provider,
        model,
        providerChannelId: channel.id,
        providerChannelName: channel.name,
        capabilities: channel.capabilities,
      };
      if (labels.has(walletLabel(candidate))) fresh.push(candidate);
    }
  }
  const list = fresh.length > 0 ? [...fresh, ...candidates.filter((c) => c.source !== 'wallet')] : candidates;
  const position = (c: ProviderCandidate) => {
    const i = channels.findIndex((ch) => ch.id === (c.providerChannelId ?? ''));
    return i < 0 ? channels.length : i;
  };
  return list
    .map((c, i) => ({ c, i }))
    .sort((a, b) => position(a.c) - position(b.c) || a.i - b.i)
    .map(({ c }) => c);
}

/** The candidates that can make the wanted resolution, one per source, provider and channel. */
export function candidatesForResolution(candidates: ProviderCandidate[], resolution: string | undefined): ProviderCandidate[] {
  const wanted = (resolution ?? '').trim().toLowerCase();
  const fit = candidates.filter((c) => {
    if (isZorvPictureOnlyVariant(c.provider, c.model)) return false;
    if (!imageModelFamily(c.provider, c.model)) return true;
    const options: string[] = imageResolutionOptions(c.provider, c.model, c.capabilities);
    return !wanted || options.includes(wanted);
  });
  const groups = new Map<string, ProviderCandidate[]>();
  for (const c of fit) {
    const key = `${c.source}\u0000${c.provider}\u0000${c.providerChannelId ?? ''}`;
    const group = groups.get(key);
    if (group) group.push(c);
    else groups.set(key, [c]);
  }
  const out: ProviderCandidate[] = [];
  for (const group of groups.values()) {
    if (group[0].provider !== 'zorv-chat') {
      out.push(group[0]);
      continue;
    }
    const tag = ['1k', '2k', '4k'].find((t) => t === wanted);
    const tagged = tag
      ? group.find((c) => c.model.toLowerCase().includes(tag) || zorvRequestModel(c.model).toLowerCase().includes(tag))
      : undefined;
    out.push(tagged ?? group[0]);
  }
  return out;
}

/** The prompt with the paragraph that binds each reference to its number (two or more). */
export function withReferenceNumbering(prompt: string, imageCount: number): string {
  const n = Math.min(9, imageCount);
  if (n < 2) return prompt;
  const list = Array.from({ length: n }, (_, i) => `第${i + 1}个附件 = 图${i + 1}（Image ${i + 1}）`).join('；');
  return `${prompt}\n\n参考图编号严格按附件顺序绑定：${list}。用户提到“图N”或“Image N”时，只能使用第N个附件对应的内容，不要交换、重排或把其他参考图当作图N。`;
}

async function dispatchImage(request: GenerationRequest): Promise<string[]> {
  const provider = request.provider ?? 'zorv-chat';
  const family = imageModelFamily(provider, request.model ?? '');
  const outputFormat: 'png' | 'jpg' = request.outputFormat === 'png' && isGptImage2Family(family) ? 'png' : 'jpg';
  const images = (request.inputImages ?? []).filter((s) => typeof s === 'string' && s.trim() !== '');
  const prompt = withReferenceNumbering(request.prompt ?? '', images.length);
  const single: GenerationRequest = { ...request, provider, outputFormat, prompt, count: clampCount(request.count) };
  if (request.cloudWallet) return walletImageRoad(single);
  if (provider === 'zorv-chat') return zorvImageRoad(single);
  if (provider === 'new-api') return newApiImageRoad(single);
  return openAiImageRoad(single);
}

// ---------------------------------------------------------------------------------------------
// Wallet image road

const WALLET_IMAGE_PROVIDERS = ['new-api', 'zorv-chat', 'openai-compatible', 'custom'];
const DUPLICATE = /duplicate_request|request already submitted|already been submitted/i;
const NON_RECOVERABLE = /invalid_request|cloud_account_required|unauthorized|invalid api key|invalid token|insufficient_credits|http\s*4\d\d\b/i;
const DONE_STATUSES = ['succeeded', 'success', 'completed', 'complete', 'finished', 'done', 'failed', 'failure', 'error'];
const STOP_STATUSES = ['failed', 'refunded', 'cancelled', 'canceled'];

export function isNonRecoverableWalletError(error: unknown): boolean {
  const t = errorText(error);
  return !DUPLICATE.test(t) && NON_RECOVERABLE.test(t);
}

const trimOrUndefined = (s: string | undefined) => {
  const t = (s ?? '').trim();
  return t ? t : undefined;
};

const imageList = (answer: unknown): string[] => {
  const images = (answer as { images?: unknown } | null)?.images;
  return Array.isArray(images) ? distinct(images.filter((s): s is string => typeof s === 'string')) : [];
};

async function walletImageRoad(req: GenerationRequest): Promise<string[]> {
  const clientRequestId = req.clientRequestId || newClientRequestId('image');
  const provider = WALLET_IMAGE_PROVIDERS.includes(req.provider ?? '') ? req.provider : undefined;
  const png = req.outputFormat === 'png';
  const count = clampCount(req.count);
  const body = {
    clientRequestId,
    provider,
    providerChannelId: trimOrUndefined(req.providerChannelId),
    model: (req.model ?? '').trim(),
    prompt: (req.prompt ?? '').trim(),
    negativePrompt: trimOrUndefined(req.negativePrompt),
    preserveReferenceIdentity: req.preserveReferenceIdentity === true ? true : undefined,
    inputImages: (req.inputImages ?? []).filter((s) => s.trim()).slice(0, provider === 'new-api' ? 9 : 8),
    aspectRatio: snapAspectRatio(req.aspectRatio),
    resolution: trimOrUndefined(req.resolution),
    outputFormat: png ? 'png' : 'jpg',
    background: png ? 'transparent' : undefined,
    count,
  };
  const request = Object.fromEntries(Object.entries(body).filter(([, v]) => v !== undefined));

  // Read by both branches while they run.
  const branch: { submitted: string[] | null; submitError: unknown } = { submitted: null, submitError: null };

  const submission = invokeOrThrow<unknown>('generate_cloud_images', { request }).then(
    (answer) => {
      branch.submitted = imageList(answer);
    },
    (error: unknown) => {
      branch.submitError = error;
    },
  );

  const lookup = (async (): Promise<string[]> => {
    const deadline = Date.now() + 90_000;
    {
      while (Date.now() < deadline) {
        if (branch.submitted && branch.submitted.length > 0) return [];
        if (branch.submitError !== null && isNonRecoverableWalletError(branch.submitError)) return [];
        try {
          const found = await invokeOrThrow<{ status?: unknown; images?: unknown } | null>(
            'get_cloud_image_generation_by_request',
            { clientRequestId },
          );
          const status = typeof found?.status === 'string' ? found.status.toLowerCase() : '';
          if (DONE_STATUSES.includes(status)) {
            const images = imageList(found);
            if (images.length > 0) return images;
          }
          if (STOP_STATUSES.includes(status)) return [];
        } catch {
          // the lookup is only a back-up; its failures are not the result
        }
        if (branch.submitted && branch.submitted.length > 0) return [];
        if (branch.submitError !== null && isNonRecoverableWalletError(branch.submitError)) return [];
        await sleep(Math.min(2500, deadline - Date.now()));
      }
      return [];
    }
  })();

  // The first branch with images wins; a branch without them waits for the other.
  const first = await Promise.race([
    submission.then(() => 'submit' as const),
    lookup.then((images) => (images.length > 0 ? ('lookup' as const) : ('lookup-empty' as const))),
  ]);
  if (first === 'lookup') return (await lookup).slice(0, count);
  if (first === 'submit') {
    if (branch.submitted && branch.submitted.length > 0) return branch.submitted.slice(0, count);
    if (branch.submitError !== null && isNonRecoverableWalletError(branch.submitError)) throw asError(branch.submitError);
    const found = await lookup;
    if (found.length > 0) return found.slice(0, count);
  } else {
    await submission;
    if (branch.submitted && branch.submitted.length > 0) return branch.submitted.slice(0, count);
  }
  if (branch.submitError !== null) throw asError(branch.submitError);
  throw new Error('授权钱包渠道没有返回图片数据');
}

// ---------------------------------------------------------------------------------------------
// Videos

/** The candidates whose model is the requested one and whose provider carries it. */
export function videoCandidatesForModel(model: string, candidates: readonly ProviderCandidate[] | undefined): ProviderCandidate[] {
  const wanted = normalizeVideoModel(model);
  return (candidates ?? []).filter((c) => {
    if (normalizeVideoModel(c.model) !== wanted) return false;
    if (wanted === 'MiniMax-H3') return c.provider === 'minimax';
    return providerCarriesVideoModel(c.provider, wanted);
  });
}

const VIDEO_CHANNEL_PROVIDERS: Record<string, string> = {
  MIKOTO: 'mikoto',
  MINIMAX: 'minimax',
  NEW_API: 'new-api',
  'NEW-API': 'new-api',
  ZORV: 'zorv-chat',
  'ZORV-CHAT': 'zorv-chat',
  BIGMODEL: 'bigmodel',
  'BIG-MODEL': 'bigmodel',
};

interface VideoChannelInput {
  id?: unknown;
  name?: unknown;
  provider?: unknown;
  models?: unknown;
  capabilities?: unknown;
  error?: unknown;
}

export function videoRouteCandidates(
  model: string,
  source: 'wallet' | 'local' = 'wallet',
  provider?: string,
  videoChannels?: readonly VideoChannelInput[] | null,
): ProviderCandidate[] {
  const wanted = normalizeVideoModel(model);
  if (source === 'wallet' && videoChannels && videoChannels.length > 0) {
    const usable = videoChannels
      .map((ch) => {
        const mapped = VIDEO_CHANNEL_PROVIDERS[String(ch.provider ?? '').trim().toUpperCase()];
        const caps = Array.isArray(ch.capabilities) ? ch.capabilities.map((c) => String(c).trim().toUpperCase()) : null;
        const models = Array.isArray(ch.models) ? ch.models.map((m) => String(m).trim()).filter(Boolean) : [];
        return { ch, mapped, caps, models, id: String(ch.id ?? '').trim() };
      })
      .filter(
        (x) =>
          !x.ch.error &&
          x.mapped &&
          (x.caps === null || x.caps.length === 0 || x.caps.includes('VIDEO') || x.caps.includes('VIDEO_MINIMAX')) &&
          x.id !== '',
      );
    if (usable.length > 0) {
      const matching = usable.filter((x) => {
        if (wanted === 'MiniMax-H3' && x.mapped !== 'minimax') return false;
        if (x.models.length > 0) return x.models.some((m) => normalizeVideoModel(m) === wanted);
        return providerCarriesVideoModel(x.mapped as string, wanted);
      });
      const anyListsModels = usable.some((x) => x.models.length > 0);
      const chosen =
        matching.length > 0 ? matching : anyListsModels || isOfferedVideoModel(wanted) ? [] : usable;
      return chosen.map((x) => ({
        source,
        provider: x.mapped as string,
        model: providerVideoModelId(x.mapped as string, wanted),
        providerChannelId: x.id,
        providerChannelName: typeof x.ch.name === 'string' ? x.ch.name : undefined,
        capabilities: x.caps ?? [],
      }));
    }
  }
  if (provider === 'mikoto' && providerCarriesVideoModel('mikoto', wanted)) return [{ source, provider: 'mikoto', model: wanted }];
  if (wanted === 'MiniMax-H3') return [{ source, provider: 'minimax', model: 'MiniMax-H3' }];
  if (wanted === 'seedance2') {
    return [
      { source, provider: 'new-api', model: 'SourceMix2.0' },
      { source, provider: 'zorv-chat', model: 'seedance2' },
    ];
  }
  if (wanted === 'seedance2fast') return [{ source, provider: 'new-api', model: 'SourceMix2.0-fast' }];
  if (!wanted) return [];
  const key = wanted.toLowerCase().replace(/[\s_.-]/g, '');
  const byModel = key === 'seedance2' || key === 'seedance20' ? 'zorv-chat' : 'new-api';
  return [{ source, provider: byModel, model: wanted }];
}

export async function generateVideos(request: GenerationRequest): Promise<string[]> {
  const candidates = videoCandidatesForModel(request.model ?? '', request.providerCandidates);
  if (!request.singleAttempt && candidates.length > 0) {
    let last: unknown = new Error('云端视频任务超时或没有返回视频地址');
    for (const candidate of candidates) {
      try {
        return await dispatchVideo(candidateRequest(request, candidate));
      } catch (error) {
        console.warn('Canvas AI video candidate failed, trying next candidate', errorText(error));
        last = error;
      }
    }
    throw asError(last);
  }
  return dispatchVideo(request);
}

async function dispatchVideo(request: GenerationRequest): Promise<string[]> {
  const provider = request.provider ?? '';
  if (normalizeVideoModel(request.model) === 'MiniMax-H3' && provider !== 'minimax') {
    return dispatchVideo({
      ...request,
      provider: 'minimax',
      model: 'MiniMax-H3',
      providerChannelId: undefined,
      providerCandidates: [],
      ...(request.providerRuntime?.minimax ?? {}),
    } as GenerationRequest);
  }
  if (request.cloudWallet) return walletVideoRoad(request);
  if (provider === 'zorv-chat') return zorvVideoRoad(request);
  if (provider === 'new-api') return newApiVideoRoad(request);
  throw new Error(`当前 Gateway 不支持视频生成：${provider}`);
}

// ---------------------------------------------------------------------------------------------
// Wallet video road

const WALLET_VIDEO_PROVIDERS = ['new-api', 'zorv-chat', 'mikoto', 'minimax'];

async function walletVideoRoad(req: GenerationRequest): Promise<string[]> {
  const clientRequestId = req.clientRequestId || newClientRequestId('video');
  const provider = WALLET_VIDEO_PROVIDERS.includes(req.provider ?? '') ? req.provider : undefined;
  const count = clampCount(req.count);
  const model = (req.model ?? '').trim();
  const longReference = isLongReferenceVideoModel(model);
  const mode = req.inputMode ?? 'REF';
  const images = (req.inputImages ?? []).filter((s) => s.trim());
  if (mode === 'FLF' && !isSora2(model) && images.length !== 2) throw new Error(FLF_ERROR);
  const imageCap = mode === 'FLF' ? 2 : longReference ? 9 : provider === 'zorv-chat' ? 13 : 8;
  const extras = longReference && mode !== 'FLF';
  const body = {
    clientRequestId,
    provider,
    providerChannelId: trimOrUndefined(req.providerChannelId),
    model,
    prompt: req.prompt,
    inputImages: images.slice(0, imageCap),
    inputVideos: extras ? (req.inputVideos ?? []).filter((s) => s.trim()).slice(0, 3) : [],
    inputAudios: extras ? (req.inputAudios ?? []).filter((s) => s.trim()).slice(0, 3) : [],
    aspectRatio: (req.aspectRatio ?? '').trim() || '16:9',
    resolution: trimOrUndefined(req.resolution),
    duration: req.duration,
    inputMode: mode,
    count,
  };
  const request = Object.fromEntries(Object.entries(body).filter(([, v]) => v !== undefined));
  const answer = await invokeOrThrow<{ results?: unknown }>('generate_cloud_videos', { request });
  const results = Array.isArray(answer?.results) ? answer.results : [];
  const held: string[] = [];
  const taskIds: string[] = [];
  const add = (list: readonly string[]) => {
    for (const a of list) if (!held.includes(a)) held.push(a);
  };
  for (const entry of results) {
    const id = readTaskId(entry);
    if (id && !taskIds.includes(id)) taskIds.push(id);
    if (isCompleteStatus(readStatus(entry))) add(readVideoAddresses(entry));
  }
  if (held.length >= count) return held.slice(0, count);
  if (taskIds.length === 0 && held.length === 0) throw new Error('云端视频渠道没有返回任务 ID 或视频地址');

  const deadline = Date.now() + 1_500_000;
  for (const taskId of taskIds) {
    let lastError: string | null = null;
    let done = false;
    while (Date.now() < deadline) {
      await sleep(2500);
      const status = await invokeOrThrow<unknown>('get_cloud_video_status', {
        taskId,
        provider: provider ?? null,
        clientRequestId,
        providerChannelId: trimOrUndefined(req.providerChannelId) ?? null,
      });
      const task = findTaskObject(status, taskId);
      const s = readStatus(task);
      lastError = readErrorText(task);
      if (s && isFailureStatus(s)) throw new Error(lastError ?? `云端视频任务失败：${taskId}`);
      if (isCompleteStatus(s)) {
        add(readVideoAddresses(task));
        done = true;
        if (held.length >= count) return held.slice(0, count);
        break;
      }
    }
    if (!done && lastError) throw new Error(lastError);
  }
  if (held.length === 0) throw new Error('云端视频任务超时或没有返回视频地址');
  return held.slice(0, count);
}
