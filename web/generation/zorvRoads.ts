// The ZORV relay roads: its OpenAI-style routes and its asynchronous worker protocol, for images
// and for videos.
import {
  distinct,
  parseAnswerText,
  readImageAddresses,
  readTaskId,
  readVideoAddresses,
} from './answers';
import {
  DEFAULT_ZORV_IMAGE_MODEL,
  imageModelFamily,
  isSeedanceFamily,
  isZorvCatalogueModel,
  nearestRatio,
  normalizeVideoModel,
  normalizeZorvModel,
  parseRatio,
  plainAspectRatio,
  zorvRatioList,
  zorvRequestModel,
} from './catalogue';
import { errorText, isAuthenticationError, isModelOverload, isTransientError } from './errors';
import { onHost, ZORV_KNOWN_HOSTS, ZORV_RELAY_ADDRESS, zorvEffectiveEndpoint } from './providers';
import { appendZorvImageLog, appendZorvVideoLog, postAiJson, postAiText, rawForLog, type LogSecrets } from './relay';
import { getTextWithRetry, isPublicHttpUrl, relayOptions } from './roadCommon';
import { clampCount, sleep, type GenerationRequest } from './types';

const secretsOf = (req: GenerationRequest): LogSecrets => ({ apiKey: req.apiKey, headers: req.headers });

// ---------------------------------------------------------------------------------------------
// Answer reading particular to the relay

const PENDING_TEXT =
  /pending|queued|queue|running|processing|in progress|progress|waiting|not ready|not finished|unfinished|no result|no output|empty result|result empty|暂无|无结果|没有结果|未返回|进行中|生成中|排队|处理中|等待|未完成/i;
const FAILURE_WORD = /fail|failed|failure|error|exception|失败|错误/i;

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const textOf = (v: unknown) => (typeof v === 'string' ? v.trim() : typeof v === 'number' ? String(v) : '');

/** The failure a relay answer names, or null while it is pending or fine. */
export function zorvFailureText(answer: unknown, depth = 0): string | null {
  if (depth > 8 || answer === null || answer === undefined) return null;
  if (typeof answer === 'string') {
    const t = answer.trim();
    return t && FAILURE_WORD.test(t) && t.toLowerCase() !== 'unknown error' ? t : null;
  }
  if (Array.isArray(answer)) return answer.length ? zorvFailureText(answer[0], depth + 1) : null;
  if (!isObj(answer)) return null;
  const message = ['error', 'message', 'msg', 'detail'].map((k) => textOf(answer[k])).find(Boolean) ?? '';
  const plainMessage = ['message', 'msg', 'detail'].map((k) => textOf(answer[k])).find(Boolean) ?? '';
  const pending = (t: string) => PENDING_TEXT.test(t);
  if (answer.success === false || answer.ok === false) {
    if (message && !pending(message)) return message;
    if (!message) return 'upstream request failed';
  }
  for (const key of ['status', 'state', 'code']) {
    const v = textOf(answer[key]).toLowerCase();
    if (['failed', 'failure', 'error', 'exception', 'cancelled', 'canceled'].includes(v)) return plainMessage || message || v;
  }
  if (answer.error !== undefined && answer.error !== null && answer.error !== false) {
    const e = isObj(answer.error) ? textOf(answer.error.message) || JSON.stringify(answer.error) : textOf(answer.error);
    if (e && !pending(e)) return e;
  }
  if (typeof answer.code === 'number' && answer.code !== 0 && answer.code !== 200 && plainMessage) {
    return pending(plainMessage) ? null : plainMessage;
  }
  if (!message) {
    for (const value of Object.values(answer)) {
      if (value !== null && typeof value === 'object') {
        const found = zorvFailureText(value, depth + 1);
        if (found) return found;
      }
    }
  }
  return null;
}

const ATT_KEYS = [
  'result', 'results', 'att', 'atts', 'attachment', 'attachments', 'output', 'outputs', 'file', 'files', 'url', 'urls',
  'uri', 'uris', 'href', 'download', 'downloads',
];

/** Strings under the result-like keys that are neither URLs nor data URLs: attachment keys. */
export function zorvAttachmentKeys(answer: unknown): string[] {
  const out: string[] = [];
  const take = (v: unknown, depth: number) => {
    if (depth > 10) return;
    if (typeof v === 'string') {
      const s = v.trim().replace(/^["']+|["']+$/g, '');
      if (s && s.length <= 512 && !/^https?:\/\//i.test(s) && !/^data:(?:image|video)\//i.test(s) && !out.includes(s)) out.push(s);
    } else if (Array.isArray(v)) v.forEach((x) => take(x, depth + 1));
    else if (isObj(v)) Object.values(v).forEach((x) => take(x, depth + 1));
  };
  const walk = (v: unknown, depth: number) => {
    if (depth > 10) return;
    if (Array.isArray(v)) v.forEach((x) => walk(x, depth + 1));
    else if (isObj(v)) {
      for (const [k, x] of Object.entries(v)) {
        if (ATT_KEYS.includes(k.toLowerCase())) take(x, depth + 1);
        else walk(x, depth + 1);
      }
    }
  };
  walk(answer, 0);
  return out;
}

const ATTACHMENT_KEY = /^[A-Za-z0-9_\-.]+(?:\/[A-Za-z0-9_\-.]+)+\.(?:png|jpe?g|webp)$/i;

export function isZorvAttachmentKey(value: string): boolean {
  const v = value.trim();
  if (!v || v.length > 512) return false;
  if (/^(?:https?|data|asset|file):/i.test(v) || /^[a-z]:[\\/]/i.test(v) || v.startsWith('\\\\') || v.startsWith('//')) return false;
  return ATTACHMENT_KEY.test(v);
}

// ---------------------------------------------------------------------------------------------
// Addresses

const WORKER_ENDINGS = [
  '/v1/models', '/v1/images/generations', '/v1/images/edits', '/v1/chat/completions', '/workertaskstart',
  '/workertaskwait', '/atturls', '/v1', '/models', '/',
];

export function zorvWorkerBase(endpoint: string | undefined): string {
  let a = (endpoint ?? '').trim() || ZORV_RELAY_ADDRESS;
  for (let changed = true; changed; ) {
    changed = false;
    for (const ending of WORKER_ENDINGS) {
      if (a.toLowerCase().endsWith(ending) && a.length > ending.length) {
        a = a.slice(0, a.length - ending.length);
        changed = true;
      }
    }
  }
  if (a.toLowerCase().endsWith('/zorv')) return a;
  if (ZORV_KNOWN_HOSTS.some((h) => onHost(a, h))) return `${a}/zorv`;
  return a;
}

function zorvRoute(endpoint: string | undefined, route: 'images/generations' | 'chat/completions'): string {
  const base = zorvEffectiveEndpoint(endpoint ?? '').replace(/\/+$/, '');
  return /\/v1$/i.test(base) ? `${base}/${route}` : `${base}/v1/${route}`;
}

function plainSize(ratio: string): string {
  switch (ratio) {
    case '9:16':
      return '1024x1792';
    case '16:9':
      return '1792x1024';
    case '3:4':
      return '1024x1536';
    case '4:3':
      return '1536x1024';
    default:
      return '1024x1024';
  }
}
export { plainSize as zorvPlainSize };

/**
 * Runs jobs until `count` distinct results are held. A failing job is thrown while nothing is
 * held, else ends the run; so does a job that brought nothing new (a relay that answers every job
 * with the same picture would otherwise be asked for ever), and there are at most `count` jobs.
 */
async function repeatJobs(job: () => Promise<string[]>, held: string[], count: number): Promise<void> {
  for (let n = 0; n < count && held.length < count; n += 1) {
    let fresh = 0;
    try {
      for (const a of await job()) {
        if (!held.includes(a)) {
          held.push(a);
          fresh += 1;
        }
      }
    } catch (error) {
      if (held.length === 0) throw error;
      return;
    }
    if (fresh === 0) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Image road

export async function zorvImageRoad(req: GenerationRequest): Promise<string[]> {
  if (!(req.apiKey ?? '').trim()) throw new Error('请先填写 Zorv API Key');
  if (!(req.prompt ?? '').trim()) throw new Error('请输入生图提示词');
  const model = normalizeZorvModel((req.model ?? '').trim() || DEFAULT_ZORV_IMAGE_MODEL);
  const count = clampCount(req.count);
  if (isZorvCatalogueModel(model)) return zorvWorkerImages(req, model, count);
  return zorvOpenAiImages(req, model, count);
}

async function zorvOpenAiImages(req: GenerationRequest, model: string, count: number): Promise<string[]> {
  const key = (req.apiKey ?? '').trim();
  const images = (req.inputImages ?? []).filter((s) => s.trim()).slice(0, 8);
  const hints = [
    req.aspectRatio?.trim() ? `图片长宽比:${req.aspectRatio.trim()}` : '',
    req.resolution?.trim() ? `输出清晰度:${req.resolution.trim()}` : '',
  ].filter(Boolean);
  const prompt = hints.length ? `${req.prompt}\n${hints.join('，')}` : req.prompt;
  const options = relayOptions(req, model);
  const kept: string[] = [];

  const attempt = async (label: string, url: string, body: unknown): Promise<string[]> => {
    const held: string[] = [];
    let answerError: string | null = null;
    for (let i = 0; i < count && held.length < count; i += 1) {
      try {
        const answer = await postAiJson(url, key, body, options);
        for (const a of readImageAddresses(answer)) if (!held.includes(a) && !images.includes(a)) held.push(a);
        if (readImageAddresses(answer).length === 0) answerError = errorTextOfAnswer(answer) ?? answerError;
      } catch (error) {
        if (held.length > 0) break;
        if (isAuthenticationError(error)) throw new AuthError('Zorv / OLVEN 鉴权失败：请填写这个中转自己的 API Key');
        throw new Error(`${label}失败：${errorText(error)}`);
      }
    }
    if (held.length === 0) throw new Error(answerError ? `${label}没有返回图片：${answerError}` : `${label}没有返回图片链接`);
    return held.slice(0, count);
  };

  const chatBody = (content: unknown) => ({ model, messages: [{ role: 'user', content }], stream: false, max_tokens: 8192 });
  const urls = images.filter(isPublicHttpUrl);
  const attempts: Array<[string, string, unknown]> = [];
  if (images.length === 0) {
    const size = plainSize(plainAspectRatio(req.aspectRatio));
    attempts.push(['Zorv Images 接口', zorvRoute(req.endpoint, 'images/generations'), { model, prompt, n: count, size, response_format: 'url' }]);
  }
  const content =
    images.length === 0
      ? prompt
      : [{ type: 'text', text: prompt }, ...images.map((url) => ({ type: 'image_url', image_url: { url } }))];
  attempts.push(['Zorv Chat 接口', zorvRoute(req.endpoint, 'chat/completions'), chatBody(content)]);
  if (urls.length > 0) {
    const text = `${prompt}\n\n参考图片 URL：\n${urls.join('\n')}`;
    attempts.push(['Zorv Chat URL 文本接口', zorvRoute(req.endpoint, 'chat/completions'), chatBody(text)]);
  }
  for (const [label, url, body] of attempts) {
    try {
      return await attempt(label, url, body);
    } catch (error) {
      if (error instanceof AuthError) throw new Error(error.message);
      kept.push(errorText(error));
      // Without references a lasting failure would only repeat on the next route.
      if (images.length === 0 && !isTransientError(error)) break;
    }
  }
  throw new Error(`Zorv 调用失败：${kept.length ? kept.join('；') : '接口没有返回图片链接'}`);
}

class AuthError extends Error {}

function errorTextOfAnswer(answer: unknown): string | null {
  return zorvFailureText(answer);
}

function usableZorvReferences(inputs: readonly string[]): string[] {
  return inputs.filter((s) => isPublicHttpUrl(s) || isZorvAttachmentKey(s));
}

function describeReference(ref: string): string {
  return isZorvAttachmentKey(ref) ? ref : '[remote-url]';
}

const isNanoModel = (provider: string, model: string) => {
  const f = imageModelFamily(provider, model);
  return f === 'nano-banana-pro' || f === 'nano-banana-2' || f === 'nano-banana-lite';
};

async function zorvWorkerImages(req: GenerationRequest, model: string, count: number): Promise<string[]> {
  const key = (req.apiKey ?? '').trim();
  const secrets = secretsOf(req);
  const base = zorvWorkerBase(req.endpoint);
  const inputs = (req.inputImages ?? []).filter((s) => s.trim()).slice(0, 8);
  const refs = usableZorvReferences(inputs);
  if (inputs.length > 0 && refs.length === 0) {
    throw new Error('ZORV 收到的参考图格式不兼容，已停止本次请求，避免错误地按纯文字生成。');
  }
  const list = zorvRatioList(model);
  const wanted = parseRatio(req.aspectRatio) ? (req.aspectRatio as string).trim() : '1:1';
  const ratio = list.length > 0 ? (nearestRatio(wanted, list) ?? list[0]) : plainAspectRatio(req.aspectRatio);
  const requestModel = zorvRequestModel(model);
  const nano = isNanoModel('zorv-chat', model);
  const lite = model === 'Zorv Nano_Lite_1K';
  const customField: Record<string, string> = { outputFormat: req.outputFormat === 'png' ? 'image/png' : 'image/jpeg' };
  if (!nano || lite) customField.quality = model.includes('高画质') ? 'high' : 'medium';
  const body: Record<string, unknown> = { prompt: req.prompt, model: requestModel, custom_field: customField, ratio };
  if (!nano) body.client = 'ZORV';
  if (refs.length > 0) body.ref = refs;
  const options = relayOptions(req, model);

  const held: string[] = [];
  const job = async (): Promise<string[]> => {
    appendZorvImageLog(
      'workerTaskStart request',
      {
        clientRequestId: req.clientRequestId ?? null,
        endpoint: base,
        model,
        requestModel,
        ratio,
        referenceCount: inputs.length,
        usableReferenceCount: refs.length,
        references: refs.map(describeReference),
        custom_field: customField,
      },
      secrets,
    );
    let started: unknown = null;
    let startText = '';
    for (let attempt = 0; attempt < 4; attempt += 1) {
      if (attempt > 0) await sleep(1800 * attempt);
      let failure: string | null;
      try {
        startText = await postAiText(`${base}/workerTaskStart`, key, body, options);
        started = parseAnswerText(startText);
        failure = zorvFailureText(started);
        appendZorvImageLog('workerTaskStart answer', rawForLog(startText), secrets);
      } catch (error) {
        failure = errorText(error);
        if (!isModelOverload(failure) || attempt === 3) {
          if (isModelOverload(failure)) throw new Error(`Zorv ${model} 当前模型繁忙，请稍后再试或切换模型：${failure}`);
          throw error instanceof Error ? error : new Error(failure);
        }
        continue;
      }
      if (failure === null) break;
      if (isModelOverload(failure) && attempt < 3) continue;
      if (isModelOverload(failure)) throw new Error(`Zorv ${model} 当前模型繁忙，请稍后再试或切换模型：${failure}`);
      throw new Error(`Zorv ${model} 任务启动失败：${failure}`);
    }
    const direct = readImageAddresses(started).filter((a) => !inputs.includes(a));
    if (direct.length > 0) return direct;
    const id = readTaskId(started);
    if (!id) throw new Error(`Zorv ${model} 没有返回任务 ID：${startText.slice(0, 180)}`);

    const deadline = Date.now() + 900_000;
    let last = '';
    for (let poll = 0; poll === 0 || Date.now() < deadline; poll += 1) {
      if (poll > 0) await sleep(2200);
      if (poll > 0 && Date.now() >= deadline) break;
      last = await getTextWithRetry(
        `${base}/workerTaskWait?json=1&id=${encodeURIComponent(id)}`,
        key,
        `Zorv ${model} 任务等待`,
        4,
        1400,
        options,
      );
      const answer = parseAnswerText(last);
      const failure = zorvFailureText(answer);
      if (failure) throw new Error(`Zorv ${model} task failed: ${failure}`);
      const found = readImageAddresses(answer).filter((a) => !inputs.includes(a));
      if (found.length > 0) return found;
      const resolved: string[] = [];
      for (const att of zorvAttachmentKeys(answer)) {
        const text = await getTextWithRetry(
          `${base}/attUrls?att=${encodeURIComponent(att)}`,
          key,
          'Zorv 结果链接解析',
          4,
          1400,
          options,
        );
        const parsed = parseAnswerText(text);
        const urls = readImageAddresses(parsed);
        if (urls.length > 0) resolved.push(...urls);
        else if (/^https?:\/\/\S+$/i.test(text.trim())) resolved.push(text.trim());
      }
      if (resolved.length > 0) return distinct(resolved);
    }
    throw new Error(`Zorv ${model} 任务完成但没有返回图片 URL：${last}`);
  };

  await repeatJobs(job, held, count);
  if (held.length === 0) throw new Error(`Zorv ${model} 没有返回图片`);
  return held.slice(0, count);
}

// ---------------------------------------------------------------------------------------------
// Video road

const HARD_FAILURE = /InvalidParameter|CreateAsset|DownloadFailed|Failed to download media|Name must be no more|Bad Gateway|fetch-object|unsupported|forbidden|not accessible/i;
const IMAGE_FILE = /\.(?:jpe?g|png|webp|gif|bmp|svg)$/i;

function acceptedVideo(address: string, inputs: readonly string[]): boolean {
  const a = address.trim();
  if (!/^https?:\/\//i.test(a) && !/^data:video\//i.test(a)) return false;
  if (inputs.includes(a)) return false;
  return !IMAGE_FILE.test(a.split(/[?#]/)[0]);
}

export function zorvVideoDuration(model: string, duration: number | undefined): string {
  const d = typeof duration === 'number' && Number.isFinite(duration) ? duration : 15;
  const [lo, hi] = isSeedanceFamily(model) ? [4, 15] : [1.8, 15.2];
  return (Math.round(Math.min(hi, Math.max(lo, d)) * 10) / 10).toFixed(1);
}

export async function zorvVideoRoad(req: GenerationRequest): Promise<string[]> {
  if (!(req.apiKey ?? '').trim()) throw new Error('请先填写 Zorv API Key');
  if (!(req.prompt ?? '').trim()) throw new Error('请输入视频提示词');
  if ((req.provider ?? 'zorv-chat') !== 'zorv-chat') {
    throw new Error('视频模型当前使用 ZORV 异步接口，请切换到 Zorv / OLVEN 中转');
  }
  const key = (req.apiKey ?? '').trim();
  const secrets = secretsOf(req);
  const model = normalizeVideoModel((req.model ?? '').trim() || 'seedance2') || 'seedance2';
  const count = clampCount(req.count);
  const mode = req.inputMode === 'FLF' ? 'FLF' : 'REF';
  const seedance = isSeedanceFamily(model);
  const publicOnly = (list: readonly string[] | undefined) => (list ?? []).filter(isPublicHttpUrl);
  const images = publicOnly(req.inputImages).slice(0, mode === 'FLF' ? 2 : seedance ? 9 : 13);
  const extras = seedance && mode !== 'FLF';
  const videos = extras ? publicOnly(req.inputVideos).slice(0, 3) : [];
  const audios = extras ? publicOnly(req.inputAudios).slice(0, 3) : [];
  const refs = [...images, ...videos, ...audios];
  if (refs.length === 0) {
    throw new Error(
      'seedance2 参考模式没有拿到公网参考素材 URL：请确认视频节点已连接参考图/参考视频，且 cloudflared 公网分享可用',
    );
  }
  if (mode === 'FLF' && images.length < 2) throw new Error('seedance2 首尾帧模式需要 2 张公网参考图：请分别连接首帧和尾帧');
  const inputs = [...(req.inputImages ?? []), ...(req.inputVideos ?? []), ...(req.inputAudios ?? [])].map((s) => s.trim());
  const base = zorvWorkerBase(req.endpoint);
  const res = ['480p', '720p', '1080p'].includes((req.resolution ?? '').trim()) ? (req.resolution as string).trim() : '720p';
  const body: Record<string, unknown> = {
    prompt: req.prompt,
    model,
    ref: refs,
    custom_field: { res, input: mode, duration: zorvVideoDuration(model, req.duration), outputFormat: 'video/mp4' },
  };
  if (req.aspectRatio?.trim()) body.ratio = req.aspectRatio.trim();
  const options = relayOptions(req, model);
  const waitOptions = { ...options };

  const resolveAttachments = async (keys: readonly string[]): Promise<string[]> => {
    const yields = (text: string): string[] => {
      const found = readVideoAddresses(parseAnswerText(text)).filter((a) => acceptedVideo(a, inputs));
      if (found.length > 0) return found;
      const t = text.trim();
      return /^https?:\/\/\S+$/i.test(t) && acceptedVideo(t, inputs) ? [t] : [];
    };
    if (keys.length > 1) {
      for (const form of [JSON.stringify(keys), keys.join(',')]) {
        try {
          const text = await getTextWithRetry(`${base}/attUrls?att=${encodeURIComponent(form)}`, key, 'Zorv video result link resolve', 2, 1000, waitOptions);
          const found = yields(text);
          if (found.length > 0) {
            appendZorvVideoLog('attUrls batch resolved', { keys, found }, secrets);
            return found;
          }
        } catch (error) {
          if (isAuthenticationError(error)) throw error;
          appendZorvVideoLog('attUrls batch warning', errorText(error), secrets);
        }
      }
    }
    const out: string[] = [];
    for (const k of keys) {
      for (const att of [encodeURIComponent(k), k, encodeURIComponent(JSON.stringify([k]))]) {
        try {
          const text = await getTextWithRetry(`${base}/attUrls?att=${att}`, key, 'Zorv video result link resolve', 2, 1000, waitOptions);
          const found = yields(text);
          if (found.length > 0) {
            out.push(...found);
            break;
          }
        } catch (error) {
          if (isAuthenticationError(error)) throw error;
          appendZorvVideoLog('attUrls fallback warning', errorText(error), secrets);
        }
      }
    }
    return distinct(out);
  };

  const job = async (): Promise<string[]> => {
    appendZorvVideoLog('workerTaskStart request', { endpoint: base, model, mode, references: refs.length, custom_field: body.custom_field }, secrets);
    const startText = await postAiText(`${base}/workerTaskStart`, key, body, options);
    const started = parseAnswerText(startText);
    appendZorvVideoLog('workerTaskStart answer', rawForLog(startText), secrets);
    const startFailure = zorvFailureText(started);
    if (startFailure) throw new Error(`Zorv ${model} 视频任务启动失败：${startFailure}`);
    const direct = readVideoAddresses(started).filter((a) => acceptedVideo(a, inputs));
    if (direct.length > 0) return direct;
    const id = readTaskId(started);
    if (!id) throw new Error(`Zorv ${model} 没有返回任务 ID：${startText.slice(0, 180)}`);

    const deadline = Date.now() + 1_500_000;
    let lastFailure = '';
    let lastAnswer = '';
    let lastParsed = '';
    let streak = 0;
    let streakStart = 0;
    for (let r = 1; r === 1 || Date.now() < deadline; r += 1) {
      if (r > 1) await sleep(2200);
      if (r > 1 && Date.now() >= deadline) break;
      let text: string | null = null;
      let waitError: unknown = null;
      for (const url of [`${base}/workerTaskWait?json=1&id=${encodeURIComponent(id)}`, `${base}/workerTaskWait?id=${encodeURIComponent(id)}`]) {
        try {
          text = await getTextWithRetry(url, key, `Zorv ${model} 视频任务等待`, 2, 1200, waitOptions);
          break;
        } catch (error) {
          waitError = error;
        }
      }
      if (text === null) {
        if (isAuthenticationError(waitError)) throw new Error(`Zorv ${model} 视频任务等待失败：${errorText(waitError)}`);
        if (r % 8 === 0) {
          const found = await resolveAttachments([id]);
          if (found.length > 0) return found;
        }
        continue;
      }
      lastAnswer = text;
      const answer = parseAnswerText(text);
      lastParsed = typeof answer === 'string' ? answer : JSON.stringify(answer);
      if (r === 1 || r % 20 === 0 || /result|att|url|done|fail|error|失败|错误/i.test(text)) {
        appendZorvVideoLog(`workerTaskWait poll ${r}`, rawForLog(text), secrets);
      }
      const failure = zorvFailureText(answer);
      if (failure) {
        lastFailure = failure;
        if (streak === 0) streakStart = Date.now();
        streak += 1;
        if (HARD_FAILURE.test(failure) || HARD_FAILURE.test(text) || streak >= 3 || Date.now() - streakStart >= 15_000) {
          throw new Error(`Zorv ${model} 视频任务失败：${failure}`);
        }
        continue;
      }
      streak = 0;
      const atts = zorvAttachmentKeys(answer).filter((k) => k !== id || r % 8 !== 0);
      if (atts.length > 0) {
        const found = await resolveAttachments(atts);
        if (found.length > 0) return found;
      }
      const found = readVideoAddresses(answer).filter((a) => acceptedVideo(a, inputs));
      if (found.length > 0) return found;
      if (r % 8 === 0) {
        const byId = await resolveAttachments([id]);
        if (byId.length > 0) return byId;
      }
    }
    const detail = (lastFailure || lastAnswer || lastParsed).slice(0, 260);
    throw new Error(`Zorv ${model} 视频任务超时或没有返回视频 URL：${detail}`);
  };

  const held: string[] = [];
  await repeatJobs(job, held, count);
  if (held.length === 0) throw new Error(`Zorv ${model} 没有返回视频`);
  return held.slice(0, count);
}
