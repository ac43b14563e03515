// The community gallery as the Glimra-space panel reads it: the items of a list answer, the
// prompt-share test, the requests (the native commands in the application, the cloud's own
// addresses in a plain browser preview) and the texts of a failure.
import { errorMessage, invoke } from '../shared/bridge';

export type GlimraSpaceKind = 'PROMPT' | 'WORKFLOW' | 'NODE_PRESET';

export const KIND_LABELS: Record<GlimraSpaceKind, string> = {
  PROMPT: '提示词',
  WORKFLOW: '工作流',
  NODE_PRESET: '节点预设',
};

/** The filter buttons in their order ('' for all). */
export const KIND_FILTERS: ReadonlyArray<readonly ['' | GlimraSpaceKind, string]> = [
  ['', '全部'],
  ['WORKFLOW', '工作流'],
  ['NODE_PRESET', '节点预设'],
  ['PROMPT', '提示词'],
];

export interface GlimraPreview {
  id: string;
  url: string;
}

export interface GlimraSpaceItem {
  id: string;
  kind: string;
  title: string;
  description: string | null;
  authorName: string;
  createdAt: string;
  tags: string[];
  previews: GlimraPreview[];
  prompt?: string;
  downloadCount: number;
}

export const PROMPT_SHARE_TYPE = 'quillory-prompt-share';

export interface PromptShare {
  type: typeof PROMPT_SHARE_TYPE;
  version: 1;
  title: string;
  prompt: string;
}

export function isPromptShare(value: unknown): value is PromptShare {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return record.type === PROMPT_SHARE_TYPE && typeof record.prompt === 'string' && record.prompt.trim() !== '';
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** A text field of an answer ('' when it is missing or no text). */
export function textField(value: unknown, key: string): string {
  return text(value && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined);
}

/** The items of a list answer; records without an id are left out. */
export function itemsOfList(answer: unknown): GlimraSpaceItem[] {
  const raw = answer && typeof answer === 'object' ? (answer as { items?: unknown }).items : undefined;
  if (!Array.isArray(raw)) return [];
  const out: GlimraSpaceItem[] = [];
  for (const entry of raw) {
    if (!entry || typeof entry !== 'object') continue;
    const r = entry as Record<string, unknown>;
    const id = text(r.id);
    if (!id) continue;
    const previews = Array.isArray(r.previews)
      ? r.previews
          .filter((p): p is Record<string, unknown> => Boolean(p) && typeof p === 'object')
          .map((p) => ({ id: text(p.id), url: text(p.url) }))
          .filter((p) => p.url)
      : [];
    out.push({
      id,
      kind: text(r.kind),
      title: text(r.title),
      description: typeof r.description === 'string' ? r.description : null,
      authorName: text(r.authorName),
      createdAt: text(r.createdAt),
      tags: Array.isArray(r.tags) ? r.tags.filter((t): t is string => typeof t === 'string') : [],
      previews,
      prompt: typeof r.prompt === 'string' ? r.prompt : undefined,
      downloadCount: typeof r.downloadCount === 'number' && Number.isFinite(r.downloadCount) ? r.downloadCount : 0,
    });
  }
  return out;
}

/** "{n} 份公开资源" and "{sum} 次添加". */
export function headerFigures(items: readonly GlimraSpaceItem[]): { count: string; adds: string } {
  const adds = items.reduce((sum, item) => sum + item.downloadCount, 0);
  return { count: `${items.length} 份公开资源`, adds: `${adds} 次添加` };
}

// One formatter for every item (a formatter per call is memory the web process keeps).
const itemDate = new Intl.DateTimeFormat('zh-CN');

/** The date of `createdAt` in the Chinese locale; '' when it cannot be read. */
export function shownDate(createdAt: string): string {
  const ms = Date.parse(createdAt);
  return Number.isFinite(ms) ? itemDate.format(ms) : '';
}

/** A failure's own text, else the step's fallback. */
export function failureText(error: unknown, fallback: string): string {
  const message = error === undefined || error === null ? '' : errorMessage(error).trim();
  return message || fallback;
}

export interface GlimraSpaceApi {
  list(kind: string, query: string): Promise<unknown>;
  download(id: string): Promise<unknown>;
  submit(submission: unknown): Promise<unknown>;
}

export const shellGalleryApi: GlimraSpaceApi = {
  list: (kind, query) => {
    const args: { kind?: string; query?: string } = {};
    if (kind) args.kind = kind;
    if (query.trim()) args.query = query.trim();
    return invoke('glimra_space_list', args);
  },
  download: (id) => invoke('glimra_space_download', { id }),
  submit: (submission) => invoke('glimra_space_submit', { submission }),
};

/** The cloud's base address for the browser preview (the application uses its configured one). */
export const CLOUD_API_BASE = 'https://api.quillory.app';

async function readAnswer(response: Response): Promise<unknown> {
  let body: unknown = {};
  try {
    body = await response.json();
  } catch {
    body = {};
  }
  if (response.status < 200 || response.status > 299) {
    throw new Error(textField(body, 'message') || `请求失败（HTTP ${response.status}）`);
  }
  return body;
}

export function browserGalleryApi(base = CLOUD_API_BASE, fetcher: typeof fetch = (...a) => fetch(...a)): GlimraSpaceApi {
  return {
    async list(kind, query) {
      const params = new URLSearchParams({ limit: '48' });
      if (kind) params.set('kind', kind);
      if (query.trim()) params.set('query', query.trim());
      return readAnswer(await fetcher(`${base}/v1/glimra-space?${params.toString()}`));
    },
    async download(id) {
      return readAnswer(await fetcher(`${base}/v1/glimra-space/${encodeURIComponent(id)}/download`));
    },
    async submit(submission) {
      return readAnswer(
        await fetcher(`${base}/v1/glimra-space`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(submission),
        }),
      );
    },
  };
}

/** True inside the application's window (the command bridge is there). */
export function inApplicationShell(): boolean {
  const w = globalThis as { webkit?: { messageHandlers?: { quillory?: unknown } }; __QUILLORY__?: unknown };
  return Boolean(w.webkit?.messageHandlers?.quillory || w.__QUILLORY__);
}
