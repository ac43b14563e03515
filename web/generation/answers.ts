// Readers of whatever a provider answered: task ids, task objects, statuses, error texts, image
// and video addresses, event-stream text. What they do not find counts as no result.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const stripQuotes = (s: string) => s.trim().replace(/^["']+|["']+$/g, '');

/** Event-stream lines "data: ..." parsed where they can be; other text as JSON, else as text. */
export function parseAnswerText(text: string): unknown {
  const lines = text
    .split(/\r?\n/)
    .filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(5).trim())
    .filter((l) => l !== '[DONE]');
  const parse = (s: string): unknown => {
    try {
      return JSON.parse(s);
    } catch {
      return s;
    }
  };
  if (lines.length === 1) return parse(lines[0]);
  if (lines.length > 1) return lines.map(parse);
  return parse(text);
}

export function readTaskId(answer: unknown, depth = 0): string | null {
  if (depth > 8 || answer === null || answer === undefined) return null;
  if (typeof answer === 'string') return stripQuotes(answer) || null;
  if (typeof answer === 'number') return String(answer);
  if (Array.isArray(answer)) {
    for (const item of answer) {
      const id = isObj(item) ? readTaskId(item, depth + 1) : null;
      if (id) return id;
    }
    return null;
  }
  if (!isObj(answer)) return null;
  for (const key of ['task_id', 'taskId', 'id', 'data', 'result']) {
    const v = answer[key];
    if (typeof v === 'string' && v.trim()) return stripQuotes(v);
    if (typeof v === 'number') return String(v);
  }
  for (const key of ['data', 'result', 'results', 'task', 'tasks']) {
    const v = answer[key];
    if (Array.isArray(v)) {
      const id = readTaskId(v, depth + 1);
      if (id) return id;
    }
  }
  for (const key of ['data', 'result', 'task', 'tasks', 'response']) {
    const v = answer[key];
    if (isObj(v)) {
      const id = readTaskId(v, depth + 1);
      if (id) return id;
    }
  }
  return null;
}

const normKey = (k: string) => k.toLowerCase().replace(/[\s-]/g, '_');
const ID_KEYS = ['id', 'task_id', 'taskid', 'video_id', 'videoid'];

export function findTaskObject(answer: unknown, id: string): unknown {
  const walk = (v: unknown, depth: number): Obj | null => {
    if (depth > 10) return null;
    if (Array.isArray(v)) {
      for (const item of v) {
        const found = walk(item, depth + 1);
        if (found) return found;
      }
      return null;
    }
    if (!isObj(v)) return null;
    for (const [k, value] of Object.entries(v)) {
      if (ID_KEYS.includes(normKey(k)) && (typeof value === 'string' || typeof value === 'number') && stripQuotes(String(value)) === id) {
        return v;
      }
    }
    for (const value of Object.values(v)) {
      const found = walk(value, depth + 1);
      if (found) return found;
    }
    return null;
  };
  return walk(answer, 0) ?? answer;
}

const STATUS_KEYS = ['status', 'state', 'task_status', 'taskstatus', 'phase'];
const FAILURE_WORDS = ['failed', 'failure', 'error', 'cancelled', 'canceled', 'rejected', 'aborted', 'expired', 'timeout', 'timed_out'];
const COMPLETE_WORDS = ['complete', 'completed', 'done', 'finished', 'published', 'ready', 'success', 'succeeded'];
const normStatus = (s: string) => s.trim().toLowerCase().replace(/[\s-]/g, '_');

export function isFailureStatus(status: string): boolean {
  const s = normStatus(status);
  if (FAILURE_WORDS.includes(s)) return true;
  if (s.includes('timed_out')) return true;
  return s.split('_').some((part) => FAILURE_WORDS.includes(part));
}

export function isCompleteStatus(status: string | null): boolean {
  return status === null || COMPLETE_WORDS.includes(normStatus(status));
}

function collectStatuses(v: unknown, depth: number, out: string[]): void {
  if (depth > 8) return;
  if (Array.isArray(v)) {
    for (const item of v) collectStatuses(item, depth + 1, out);
    return;
  }
  if (!isObj(v)) return;
  for (const [k, value] of Object.entries(v)) {
    if (STATUS_KEYS.includes(normKey(k)) && (typeof value === 'string' || typeof value === 'number')) {
      const s = normStatus(String(value));
      if (s) out.push(s);
    }
  }
  for (const value of Object.values(v)) if (value !== null && typeof value === 'object') collectStatuses(value, depth + 1, out);
}

/** The first failure-like status, else the first; null for an answer without any. */
export function readStatus(answer: unknown): string | null {
  const all: string[] = [];
  collectStatuses(answer, 0, all);
  return all.find(isFailureStatus) ?? all[0] ?? null;
}

const PENDING = ['pending', 'processing', 'queued', 'running', 'in_progress'];
const FAILURE_MESSAGE = /fail|error|exception|invalid|denied|forbidden|unauthori[sz]ed|refused|rejected|失败|错误|异常/i;

export function readErrorText(answer: unknown, depth = 0): string | null {
  if (depth > 8 || !isObj(answer)) {
    if (Array.isArray(answer) && depth <= 8) {
      for (const item of answer) {
        const found = readErrorText(item, depth + 1);
        if (found) return found;
      }
    }
    return null;
  }
  const s = (v: unknown) => (typeof v === 'string' ? v.trim() : isObj(v) ? readErrorText(v, depth + 1) ?? '' : '');
  for (const key of ['error', 'err', 'fail_reason', 'failure_reason', 'failureReason', 'error_message', 'errorMessage']) {
    const t = s(answer[key]);
    if (t && t.toLowerCase() !== 'unknown error') return t;
  }
  const message = ['message', 'msg', 'detail'].map((k) => s(answer[k])).find((t) => t !== '') ?? '';
  const ownStatus = STATUS_KEYS.map((k) => answer[k]).find((v) => typeof v === 'string') as string | undefined;
  if (ownStatus && isFailureStatus(ownStatus)) {
    const m = ['message', 'msg', 'detail'].map((k) => s(answer[k])).find((t) => t && !PENDING.includes(normStatus(t)));
    return m ?? normStatus(ownStatus);
  }
  if (answer.success === false || answer.ok === false) return message || 'upstream request failed';
  for (const key of ['code', 'statusCode', 'errorCode', 'status']) {
    const v = answer[key];
    if (typeof v === 'number' && v >= 400) return message || `HTTP ${v}`;
  }
  if (message && FAILURE_MESSAGE.test(message)) return message;
  for (const value of Object.values(answer)) {
    if (value !== null && typeof value === 'object') {
      const found = readErrorText(value, depth + 1);
      if (found) return found;
    }
  }
  return null;
}

const TRAIL = /[.,;，。；]+$/;
const IMAGE_DATA_URL = /data:image\/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]+/gi;
const VIDEO_DATA_URL = /data:video\/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]+/gi;
const MARKDOWN_IMAGE = /!\[[^\]]*\]\(\s*([^)\s]+)[^)]*\)/g;
const MARKDOWN_LINK = /\[[^\]]*\]\(\s*([^)\s]+)[^)]*\)/g;
const BARE_URL = /https?:\/\/[^\s"'<>()\]\\]+/gi;
const URL_KEY = /url|uri|href|download|output|image|file|result/i;
const isHttp = (s: string) => /^https?:\/\//i.test(s);

function addDistinct(out: string[], value: string): void {
  const v = value.trim();
  if (v && !out.includes(v)) out.push(v);
}

function addressesInText(text: string, kind: 'image' | 'video', out: string[]): void {
  for (const m of text.matchAll(kind === 'image' ? IMAGE_DATA_URL : VIDEO_DATA_URL)) addDistinct(out, m[0]);
  const withoutData = text.replace(IMAGE_DATA_URL, ' ').replace(VIDEO_DATA_URL, ' ');
  for (const m of withoutData.matchAll(kind === 'image' ? MARKDOWN_IMAGE : MARKDOWN_LINK)) {
    const target = cleanUrl(m[1]);
    if (isHttp(target) || target.startsWith(`data:${kind}/`)) addDistinct(out, target);
  }
  for (const m of withoutData.matchAll(BARE_URL)) addDistinct(out, cleanUrl(m[0]));
}

function cleanUrl(url: string): string {
  return url.trim().replace(/["'\\]+$/g, '').replace(TRAIL, '');
}

const VIDEO_SKIP = ['error', 'err', 'message', 'msg', 'detail', 'upret', 'trace', 'stack', 'raw', 'debug'];

function collect(value: unknown, kind: 'image' | 'video', out: string[], depth: number, parsedText: boolean): void {
  if (depth > 12 || value === null || value === undefined) return;
  if (typeof value === 'string') {
    const t = value.trim();
    // A text that is itself JSON (an answer inside an answer) is read as such once.
    if (!parsedText && (t.startsWith('{') || t.startsWith('['))) {
      try {
        collect(JSON.parse(t), kind, out, depth + 1, true);
        return;
      } catch {
        // plain text
      }
    }
    addressesInText(value, kind, out);
    return;
  }
  if (Array.isArray(value)) {
    for (const item of value) collect(item, kind, out, depth + 1, parsedText);
    return;
  }
  if (!isObj(value)) return;
  if (kind === 'video' && Array.isArray(value.walletVideoResults) && value.walletVideoResults.length > 0) {
    collect(value.walletVideoResults, kind, out, depth + 1, parsedText);
    return;
  }
  const mime = typeof value.mime_type === 'string' ? value.mime_type : typeof value.mimeType === 'string' ? value.mimeType : '';
  if (mime.startsWith(`${kind}/`) && typeof value.data === 'string' && value.data.trim()) {
    const d = value.data.trim();
    addDistinct(out, d.startsWith('data:') ? d : `data:${mime};base64,${d}`);
  }
  const b64Keys = kind === 'image' ? ['b64_json', 'image_base64', 'base64'] : ['b64_json', 'video_base64', 'base64'];
  for (const [key, v] of Object.entries(value)) {
    if (kind === 'video' && VIDEO_SKIP.includes(key.toLowerCase())) continue;
    if (b64Keys.includes(key) && typeof v === 'string' && v.trim()) {
      const d = v.trim();
      addDistinct(out, d.startsWith('data:') ? d : `data:${kind === 'image' ? 'image/png' : 'video/mp4'};base64,${d}`);
      continue;
    }
    if (key === 'data' && mime) continue;
    if (typeof v === 'string' && URL_KEY.test(key) && isHttp(v.trim())) {
      addDistinct(out, cleanUrl(v));
      continue;
    }
    collect(v, kind, out, depth + 1, parsedText);
  }
}

export function readImageAddresses(answer: unknown): string[] {
  const out: string[] = [];
  collect(answer, 'image', out, 0, false);
  return out;
}

export function readVideoAddresses(answer: unknown): string[] {
  const out: string[] = [];
  collect(answer, 'video', out, 0, false);
  return out;
}

export function distinct(values: readonly string[]): string[] {
  const out: string[] = [];
  for (const v of values) addDistinct(out, v);
  return out;
}
