// The NewAPI roads (images and videos) and the OpenAI-compatible image road.
import {
  distinct,
  isCompleteStatus,
  isFailureStatus,
  readErrorText,
  readImageAddresses,
  readStatus,
  readTaskId,
  readVideoAddresses,
} from './answers';
import {
  imageModelFamily,
  isGptImage2Family,
  isSeedanceFamily,
  isSora2,
  newApiVideoDurations,
  newApiVideoResolutions,
  normalizeVideoModel,
  parseRatio,
  plainAspectRatio,
  snapAspectRatio,
} from './catalogue';
import { errorText, httpStatusOf, isProtocolMismatch, isTimeoutText } from './errors';
import { NEW_API_EXAMPLE_ADDRESS, normalizeNewApiBase, OPENAI_API_ADDRESS, QUICK_TUNNEL_HOST_SUFFIX } from './providers';
import { getAiImageContent, getAiJson, invokeOrThrow, postAiImageEdit, postAiJson } from './relay';
import { relayOptions, sizedImageSize, strictConstraints } from './roadCommon';
import { zorvPlainSize } from './zorvRoads';
import { clampCount, newClientRequestId, sleep, type GenerationRequest } from './types';

const BASE_MISSING = `Please enter New API Base URL first, for example ${NEW_API_EXAMPLE_ADDRESS}`;

function hostOf(url: string): string {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return '';
  }
}

const isHttp = (s: string) => /^https?:\/\//i.test(s.trim());

class ReadinessError extends Error {}

// ---------------------------------------------------------------------------------------------
// NewAPI images

type Protocol = 'images_edits' | 'images_generations';

export async function newApiImageRoad(req: GenerationRequest): Promise<string[]> {
  const key = (req.apiKey ?? '').trim();
  if (!key) throw new Error('Please enter New API Key first.');
  if (!(req.prompt ?? '').trim()) throw new Error('Please enter an image prompt.');
  const base = normalizeNewApiBase(req.endpoint ?? '');
  if (!base) throw new Error(BASE_MISSING);
  const images = (req.inputImages ?? []).filter((s) => s.trim()).slice(0, 9);
  const model = (req.model ?? '').trim() || 'gpt-image-1';
  const count = clampCount(req.count);
  const resolution = (req.resolution ?? '').trim().toLowerCase();
  const prompt = strictConstraints(req.prompt, req.aspectRatio, req.resolution);
  const protocol: Protocol =
    req.imageProtocol === 'images_edits' || req.imageProtocol === 'images_generations'
      ? req.imageProtocol
      : images.length > 0
        ? 'images_edits'
        : 'images_generations';
  const asyncMode = req.imageProtocol === 'async_task' || resolution === '4k' || images.length > 1 || count > 1;
  const label = protocol === 'images_edits' ? 'images/edits' : 'images/generations';

  const family = imageModelFamily('new-api', model);
  const size: Record<string, unknown> = { n: count };
  if (family === 'nano-banana-pro' || family === 'nano-banana-2') {
    const res = (resolution || '2k').toUpperCase();
    size.aspect_ratio = snapAspectRatio(req.aspectRatio);
    size.output_resolution = res;
    size.image_size = res;
  } else {
    const gpt2 = isGptImage2Family(family);
    size.size = gpt2 ? sizedImageSize(req.aspectRatio, resolution) : zorvPlainSize(plainAspectRatio(req.aspectRatio));
    const givenAsSize = /x|×/i.test(req.aspectRatio ?? '') && parseRatio(req.aspectRatio) !== null;
    if (!(gpt2 && givenAsSize && resolution !== '1k')) size.aspect_ratio = plainAspectRatio(req.aspectRatio);
    if (gpt2) {
      size.quality = 'medium';
      if (req.outputFormat === 'png') {
        size.output_format = 'png';
        size.background = 'transparent';
      }
    }
  }

  if (protocol === 'images_edits' && images.length === 0) throw new Error('images/edits 需要至少一张参考图。');
  try {
    let readyMs: number | undefined;
    let readyHosts: string[] = [];
    const tunnelled = images.filter((u) => hostOf(u).endsWith(QUICK_TUNNEL_HOST_SUFFIX));
    if (tunnelled.length > 0) {
      try {
        const ready = await invokeOrThrow<{ readyDurationMs?: number; referenceHosts?: string[] }>(
          'check_newapi_reference_urls_ready',
          { urls: tunnelled, maxWaitMs: 5000 },
        );
        readyMs = typeof ready?.readyDurationMs === 'number' ? ready.readyDurationMs : undefined;
        readyHosts = Array.isArray(ready?.referenceHosts) ? ready.referenceHosts : [];
      } catch (error) {
        throw new ReadinessError(`Cloudflare 参考图尚未就绪，未提交生图任务：${errorText(error)}`);
      }
    }
    const hosts = readyHosts.length ? readyHosts : distinct(images.filter(isHttp).map(hostOf).filter(Boolean));
    const options = {
      ...relayOptions(req, model),
      clientRequestId: req.clientRequestId || newClientRequestId('image'),
      endpointProtocol: asyncMode ? 'async_task' : protocol,
      referenceHost: hosts.length ? hosts.join(',') : undefined,
      referenceReadyDurationMs: readyMs,
      isFirstRequest: true,
      singleAttempt: true,
      timeoutSecs: 900,
    };

    let answer: unknown;
    if (protocol === 'images_edits') {
      answer = await postAiImageEdit(`${base}/images/edits`, key, {
        model,
        prompt,
        n: count,
        size: size.size,
        quality: size.quality,
        aspectRatio: size.aspect_ratio,
        outputResolution: size.output_resolution,
        imageSize: size.image_size,
        outputFormat: size.output_format,
        background: size.background,
        responseFormat: 'url',
        images,
        asyncTask: asyncMode ? true : undefined,
        stream: false,
        repeatImageField: true,
      }, options);
    } else {
      const body: Record<string, unknown> = { model, prompt, ...size };
      if (images.length === 1) body.image = images[0];
      else if (images.length > 1) body.images = images;
      body.response_format = 'url';
      if (asyncMode) body.async = true;
      body.stream = false;
      answer = await postAiJson(`${base}/images/generations`, key, body, options);
    }
    const direct = readImageAddresses(answer).filter((a) => !images.includes(a));
    if (direct.length > 0) return direct.slice(0, count);
    const id = readTaskId(answer);
    if (id) {
      const deadline = Date.now() + 15 * 60_000;
      let last: unknown = answer;
      while (Date.now() < deadline) {
        await sleep(3000);
        last = await getAiJson(`${base}/images/generations/${encodeURIComponent(id)}`, key, options);
        const found = readImageAddresses(last).filter((a) => !images.includes(a));
        if (found.length > 0) return found.slice(0, count);
        const status = readStatus(last);
        if (status && isFailureStatus(status)) throw new Error(readErrorText(last) ?? `NewAPI image task failed: ${id}`);
        if (status && isCompleteStatus(status)) {
          const content = await getAiImageContent(`${base}/images/${encodeURIComponent(id)}/content`, key, options);
          const got = readImageAddresses(content).filter((a) => !images.includes(a));
          if (got.length > 0) return got.slice(0, count);
          break;
        }
      }
      if (Date.now() >= deadline) throw new Error(readErrorText(last) ?? `NewAPI image task timed out: ${id}`);
    }
    throw new Error(`${label} did not return image data.`);
  } catch (error) {
    if (error instanceof ReadinessError) throw new Error(error.message);
    throw new Error(rewriteNewApiImageError(label, error));
  }
}

export function rewriteNewApiImageError(label: string, error: unknown): string {
  const message = errorText(error);
  const status = httpStatusOf(message);
  if (status !== null && [500, 502, 503, 504].includes(status)) {
    return `上游渠道暂时不可用（${label}，HTTP ${status}），请稍后手动重试。`;
  }
  if (isProtocolMismatch(message)) return `当前模型的 ${label} 协议可能配置错误，请切换正确协议后手动重试。`;
  if (isTimeoutText(message)) return `NewAPI ${label} 请求等待超时；上游可能仍在继续生成，请先到中转后台确认后再手动重试。`;
  return `NewAPI ${label} 请求失败：${message}`;
}

// ---------------------------------------------------------------------------------------------
// OpenAI-compatible images

export async function openAiImageRoad(req: GenerationRequest): Promise<string[]> {
  const key = (req.apiKey ?? '').trim();
  if (!key) throw new Error('请先填写 API Key');
  if (!(req.prompt ?? '').trim()) throw new Error('请输入生图提示词');
  const images = (req.inputImages ?? []).filter((s) => s.trim()).slice(0, 8);
  const model = (req.model ?? '').trim() || 'gpt-image-1';
  const count = clampCount(req.count);
  const gpt2 = isGptImage2Family(imageModelFamily(req.provider ?? 'openai-compatible', model));
  const resolution = (req.resolution ?? '').trim().toLowerCase();
  const size = gpt2 ? sizedImageSize(req.aspectRatio, resolution) : zorvPlainSize(plainAspectRatio(req.aspectRatio));
  const quality = gpt2 ? (resolution === '4k' ? 'high' : 'standard') : undefined;
  const prompt = strictConstraints(req.prompt, req.aspectRatio, req.resolution);
  const base = ((req.endpoint ?? '').trim() || OPENAI_API_ADDRESS).replace(/\/+$/, '');
  const fixed = /\/images\/(?:generations|edits)$/i.test(base);
  const editUrl = fixed ? base : `${base}/images/edits`;
  const generationUrl = fixed ? base : `${base}/images/generations`;
  const options = relayOptions(req, model);
  if (images.length > 0) {
    const answer = await postAiImageEdit(editUrl, key, { model, prompt, n: count, size, quality, images }, options);
    const got = readImageAddresses(answer).filter((a) => !images.includes(a));
    if (got.length > 0) return got.slice(0, count);
  }
  const body: Record<string, unknown> = { model, prompt, n: count, size };
  if (quality) body.quality = quality;
  body.response_format = 'b64_json';
  const answer = await postAiJson(generationUrl, key, body, options);
  const got = readImageAddresses(answer);
  if (got.length === 0) throw new Error('接口没有返回图片数据');
  return got.slice(0, count);
}

// ---------------------------------------------------------------------------------------------
// NewAPI videos

const VEO_REFERENCE_LINES = [
  '参考图1为主体参考：保持主体（人物、角色或产品等）的外观、结构、颜色和关键识别特征一致。',
  '参考图2为场景/背景参考：保持环境、空间关系、构图和光线氛围。',
  '参考图3为风格/纹理参考：保持材质、色彩、质感和整体视觉风格。',
];

export const FLF_ERROR =
  '首尾帧模式需要同时连接首帧和尾帧两张图片；如果只使用一张图片，请切换到“参考图”模式';
const CLOUDFLARE_BLOCK =
  'NewAPI 上游视频渠道触发 Cloudflare 403/429 限流或挑战，客户端无法绕过。请稍后重试，或在 NewAPI 后台更换/修复视频渠道。';

function nearestAllowed(allowed: readonly number[], wanted: unknown): number {
  if (typeof wanted !== 'number' || !Number.isFinite(wanted)) return allowed[0];
  if (allowed.includes(wanted)) return wanted;
  let best = allowed[0];
  for (const a of allowed) if (Math.abs(a - wanted) < Math.abs(best - wanted)) best = a;
  return best;
}

export function newApiVideoSize(ratio: string, resolution: string): string {
  const h = resolution === '1080p' ? 1080 : resolution === '480p' ? 480 : 720;
  if (ratio === '16:9') return `${h === 480 ? 854 : Math.round((h * 16) / 9)}x${h}`;
  if (ratio === '9:16') return `${h}x${h === 480 ? 854 : Math.round((h * 16) / 9)}`;
  if (ratio === '4:3') return `${Math.round((h * 4) / 3)}x${h}`;
  if (ratio === '3:4') return `${h}x${Math.round((h * 4) / 3)}`;
  return `${h}x${h}`;
}

function rewriteVideoError(message: string): string {
  return /cloudflare.{0,40}(?:403|429|challenge)|(?:403|429|challenge).{0,40}cloudflare|list recipes failed/i.test(message)
    ? CLOUDFLARE_BLOCK
    : message;
}

const IMAGE_FILE = /\.(?:jpe?g|png|webp|gif|bmp|svg)$/i;

export async function newApiVideoRoad(req: GenerationRequest): Promise<string[]> {
  // The caller passes the video key when one is set (see newApiVideoKey).
  const key = (req.apiKey ?? '').trim();
  if (!key) throw new Error('请先填写 New API Key 或视频 API Key');
  if (!(req.prompt ?? '').trim()) throw new Error('请输入视频提示词');
  const model = (req.model ?? '').trim();
  if (!model) throw new Error('请先在视频节点选择 NewAPI 视频模型');
  const base = normalizeNewApiBase(req.endpoint ?? '');
  if (!base) throw new Error(BASE_MISSING);
  const url = `${base}/videos`;
  const seedance = isSeedanceFamily(model);
  const sora = isSora2(model);
  const mode = req.inputMode === 'FLF' ? 'FLF' : 'REF';
  const given = (req.inputImages ?? []).filter((s) => s.trim());
  if (mode === 'FLF' && !sora && given.length !== 2) throw new Error(FLF_ERROR);
  const images = given.slice(0, mode === 'FLF' ? 2 : seedance ? 9 : sora ? 1 : 3);
  const videos = seedance ? (req.inputVideos ?? []).filter((s) => s.trim()).slice(0, 3) : [];
  const audios = seedance ? (req.inputAudios ?? []).filter((s) => s.trim()).slice(0, 3) : [];
  const inputs = [...images, ...videos, ...audios];
  const count = clampCount(req.count);

  let prompt = req.prompt;
  const veoKey = model.toLowerCase().replace(/[^a-z0-9]+/g, '-');
  if ((veoKey === 'veo-3-1' || veoKey === 'veo-3-1-fast') && mode === 'REF' && images.length > 0) {
    prompt += `\n\n参考图用途（请按编号分别使用，不要混淆）：\n${VEO_REFERENCE_LINES.slice(0, Math.min(3, images.length)).join('\n')}`;
  }
  const duration = nearestAllowed(newApiVideoDurations(model), req.duration);
  const ratioOptions = seedance ? ['16:9', '9:16', '1:1', '4:3', '3:4'] : ['9:16', '16:9'];
  const wantedRatio = (req.aspectRatio ?? '').trim();
  const ratio = ratioOptions.includes(wantedRatio) ? wantedRatio : '16:9';
  const resolutions = newApiVideoResolutions(normalizeVideoModel(model));
  const wantedRes = (req.resolution ?? '').trim().toLowerCase();
  const resolution = resolutions.includes(wantedRes) ? wantedRes : resolutions[0];
  const body: Record<string, unknown> = { model, prompt, duration, size: newApiVideoSize(ratio, resolution) };
  if (images.length) body.images = images;
  if (videos.length) body.videos = videos;
  if (audios.length) body.audios = audios;
  if (seedance && inputs.length) body.ref = inputs;
  const options = relayOptions(req, model);

  const accepted = (a: string) =>
    (/^https?:\/\//i.test(a) || /^data:video\//i.test(a)) && !inputs.includes(a) && !IMAGE_FILE.test(a.split(/[?#]/)[0]);
  const held: string[] = [];
  try {
    for (let job = 0; job < count; job += 1) {
      const answer = await postAiJson(url, key, body, options);
      const status = readStatus(answer);
      const direct = readVideoAddresses(answer).filter(accepted);
      if (isCompleteStatus(status) && direct.length > 0) {
        for (const a of direct) if (!held.includes(a)) held.push(a);
        continue;
      }
      const id = readTaskId(answer);
      if (!id) throw new Error('NewAPI 视频接口没有返回 task_id');
      const before = held.length;
      const deadline = Date.now() + 1_500_000;
      let last: unknown = answer;
      while (Date.now() < deadline) {
        await sleep(2500);
        last = await getAiJson(`${url}/${encodeURIComponent(id)}`, key, options);
        const s = readStatus(last);
        if (s && isFailureStatus(s)) throw new Error(readErrorText(last) ?? `NewAPI 视频任务失败：${id}`);
        const found = readVideoAddresses(last).filter(accepted);
        if (isCompleteStatus(s) && found.length > 0) {
          for (const a of found) if (!held.includes(a)) held.push(a);
          break;
        }
      }
      if (held.length === before) throw new Error(`NewAPI 视频任务超时或没有返回视频：${readErrorText(last) ?? id}`);
    }
  } catch (error) {
    throw new Error(rewriteVideoError(errorText(error)));
  }
  return held.slice(0, count);
}
