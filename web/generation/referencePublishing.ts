// Reference publishing: how the images, videos and audio wired into a canvas AI node reach the
// provider (public address, ZORV attachment key, wallet object key or inline data URL), which
// temporary public host carries a local file, and the release of the shares those hosts made.
// A reference that cannot be prepared stops the run: sending fewer images would shift "图2" onto
// the wrong picture.
import { invoke } from '../shared/bridge';
import { isAudioPath } from '../shared/paths';
import { convertFileSrc } from '../shared/shell';
import { readText } from '../shared/storage';
import { DISCLAIMER_KEY } from '../shell/intro/useStartupIntro';
import { openUpdateLog } from '../shell/settings/HelpDialogs';
import { providerRuntime, readProvider } from './aiSettings';
import { videoSlots } from './catalogue';
import { errorText } from './errors';
import { QUICK_TUNNEL_HOST_SUFFIX } from './providers';
import { compressReferenceImage, encodeReferenceJpeg } from './referenceImageCodec';
import { appendZorvImageLog } from './relay';
import { isZorvAttachmentKey } from './zorvRoads';

// ---------------------------------------------------------------------------------------------
// Types

export type ShareKind = 'oss' | 'r2' | 'cloudflared';

/** A share a host made, to be deleted when the run no longer needs it. */
export interface TemporaryShare {
  kind: ShareKind;
  id: string;
}

export interface PublishResult {
  urls: string[];
  shareIds: TemporaryShare[];
}

export interface PreparedReferences {
  images: string[];
  videos: string[];
  audios: string[];
  temporaryShareIds: TemporaryShare[];
  usedRemoteFirst: boolean;
}

export type SourceStrategy = 'stable' | 'remote-first';
export type PublishingMode = 'auto' | 'remote-only' | 'direct';
export type FormatNeed = 'any' | 'jpeg';
export type HostOrder = 'cloudflared-first' | 'oss-only';

/** What a reference is read from: a library or canvas item, or an output of another AI node. */
export interface ReferenceItem {
  id?: string;
  type?: string;
  mediaType?: string;
  name?: string;
  content?: string;
  url?: string;
  path?: string;
  thumbnail?: string;
  sourceUrl?: string;
  originalUrl?: string;
}

export interface ReferenceChoice {
  source: string;
  remoteFallback: string | null;
  usedRemoteFirst: boolean;
  warning: string | null;
}

/** The parts of a canvas node that reference preparation reads. */
export interface ReferenceNode {
  id: string;
  inputs?: readonly string[];
  item?: ReferenceItem;
  ai?: {
    type?: string;
    provider?: string;
    model?: string;
    videoInputMode?: string;
    status?: string;
    outputs?: readonly (ReferenceItem & { status?: string })[];
    imageFusion?: { enabled?: boolean; baseNodeId?: string; styleNodeId?: string };
    [key: string]: unknown;
  };
}

// ---------------------------------------------------------------------------------------------
// Texts

export const CONSENT_TEXT =
  '使用本地图生图前，需要先同意本软件免责声明；已为你打开免责说明，请点击“同意并知道了”后重新生成';
export const PUBLISH_FAILED_TEXT = '公网参考图发布失败';
export const TUNNEL_FAILURE_TEXT =
  '本地参考图公网分享失败：cloudflared 没有拿到可用链接。请稍后重试，或先改用网络图片作为参考图。';
export const DEFAULT_FAILURE_TEXT = '生成失败，请重试';
export const wrongHostCountText = (n: number, m: number) => `公网图床返回 ${n} 张参考图，预期 ${m} 张。`;

/** How long a run's shares stay published after the run ended. */
export const SHARE_RELEASE_DELAY_MS = 30 * 60 * 1000;

const cut = (text: string, max: number) => (text.length > max ? `${text.slice(0, max)}...` : text);

/**
 * A failure as a node, toast or host list shows it: blanks collapsed; texts about the fall-back
 * hosts kept longer; a tunnel failure said in one plain sentence; anything else cut to 180.
 */
export function shortGenerationMessage(error: unknown): string {
  const raw = error === null || error === undefined ? '' : errorText(error);
  const text = raw.replace(/\s+/g, ' ').trim();
  if (!text) return DEFAULT_FAILURE_TEXT;
  if (/tmpfiles|litterbox|r2\.local\.json|兜底/i.test(text) || /\bR2\b/.test(text)) return cut(text, 260);
  const tunnelHost = QUICK_TUNNEL_HOST_SUFFIX.replace(/^\./, '').toLowerCase();
  const lower = text.toLowerCase();
  if (lower.includes('cloudflared') || lower.includes(tunnelHost) || lower.includes('cloudflare tunnel')) {
    return TUNNEL_FAILURE_TEXT;
  }
  return cut(text, 180);
}

// ---------------------------------------------------------------------------------------------
// Sources

const LOOPBACK_HOSTS = ['localhost', 'asset.localhost', '127.0.0.1', '[::1]', '::1'];

function hostOf(value: string): string | null {
  try {
    return new URL(value).hostname.toLowerCase();
  } catch {
    return null;
  }
}

/** An http(s) address that a remote provider can fetch. */
export function isPublicSource(value: string): boolean {
  const v = value.trim();
  if (!/^https?:\/\//i.test(v)) return false;
  const host = hostOf(v);
  return host !== null && host !== '' && !LOOPBACK_HOSTS.includes(host);
}

/**
 * A source only this machine can read: a data URL, an asset or file address, a loopback http
 * address, a drive, network or absolute path.
 */
export function isLocalSource(value: string): boolean {
  const v = value.trim();
  if (!v) return false;
  if (/^data:/i.test(v) || /^asset:/i.test(v) || /^file:\/\//i.test(v)) return true;
  if (/^https?:\/\//i.test(v)) {
    const host = hostOf(v);
    return host !== null && LOOPBACK_HOSTS.includes(host);
  }
  return /^[a-zA-Z]:[\\/]/.test(v) || v.startsWith('\\\\') || v.startsWith('/');
}

const isDataUrl = (v: string) => /^data:/i.test(v);
const isPlainLocalPath = (v: string) => /^[a-zA-Z]:[\\/]/.test(v) || v.startsWith('\\\\') || v.startsWith('/');

/** A PNG or JPEG source: a png/jpeg data URL or an address ending in .png, .jpg or .jpeg. */
export function isJpegOrPngSource(value: string): boolean {
  const v = value.trim();
  if (/^data:image\/(?:png|jpe?g)[;,]/i.test(v)) return true;
  if (isDataUrl(v)) return false;
  const bare = v.replace(/[?#].*$/, '');
  return /\.(?:png|jpe?g)$/i.test(bare);
}

export type ReferenceKind = 'image' | 'video' | 'audio';

export function referenceKind(item: ReferenceItem): ReferenceKind {
  const type = (item.mediaType || item.type || '').toLowerCase();
  if (type === 'video') return 'video';
  if (type === 'audio') return 'audio';
  if (type === 'file' && [item.name, item.path, item.url].some((v) => typeof v === 'string' && isAudioPath(v))) {
    return 'audio';
  }
  return 'image';
}

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

function displayAddress(item: ReferenceItem): string {
  const raw = text(item.path) || text(item.url) || text(item.thumbnail);
  if (!raw) return '';
  if (/^(?:https?|data|asset|blob):/i.test(raw)) return raw;
  try {
    return /^file:/i.test(raw) || isPlainLocalPath(raw) ? convertFileSrc(raw.replace(/^file:\/\//i, '')) : raw;
  } catch {
    return raw;
  }
}

/** The candidate sources of an item in the order they are tried, without duplicates. */
export function referenceCandidates(item: ReferenceItem): string[] {
  const kind = referenceKind(item);
  const list: string[] = [];
  const add = (v: unknown) => {
    const s = text(v);
    if (s && !/^blob:/i.test(s) && !list.includes(s)) list.push(s);
  };
  if (kind !== 'image') {
    for (const v of [item.sourceUrl, item.originalUrl, item.url, item.path]) if (isPublicSource(text(v))) add(v);
    for (const v of [item.path, item.url, item.sourceUrl, item.originalUrl]) add(v);
    return list;
  }
  add(displayAddress(item));
  add(item.url);
  const path = text(item.path);
  if (path && isPlainLocalPath(path)) {
    try {
      add(convertFileSrc(path));
    } catch {
      // the plain path below still serves
    }
  }
  add(item.path);
  add(item.sourceUrl);
  add(item.originalUrl);
  add(item.thumbnail);
  return list;
}

async function readAsDataUrl(source: string): Promise<string> {
  if (isDataUrl(source)) return source;
  let local = source;
  if (isPublicSource(source)) local = String(await invoke<string>('cache_web_image', { url: source }));
  const data = String(await invoke<string>('read_local_image_data_url', { path: local }));
  if (!data.startsWith('data:image/')) throw new Error('reference image could not be read');
  return data;
}

/**
 * The source of one reference: its public origin when the strategy prefers it, else a local file
 * read (and re-encoded when the provider needs JPEG), with the public address as fall-back.
 * Throws when the item has no usable source at all.
 */
export async function pickReferenceSource(
  item: ReferenceItem,
  strategy: SourceStrategy,
  mode: PublishingMode,
  formatNeed: FormatNeed,
): Promise<ReferenceChoice> {
  const kind = referenceKind(item);
  const jpegNeed = formatNeed === 'jpeg' && kind === 'image';
  const candidates = referenceCandidates(item);
  const publicSource = candidates.find(isPublicSource) ?? null;
  const locals = candidates.filter(isLocalSource);
  const choice = (source: string, warning: string | null = null, usedRemoteFirst = false): ReferenceChoice => ({
    source,
    remoteFallback: publicSource,
    usedRemoteFirst,
    warning,
  });

  if (strategy === 'remote-first' && publicSource && !jpegNeed) return choice(publicSource, null, true);

  if (kind !== 'image') {
    const source = locals[0] ?? publicSource;
    if (source) return choice(source);
    throw new Error(kind === 'video' ? '参考视频没有可用视频源' : '参考音频没有可用音频源');
  }

  // A key the provider already holds (an earlier ZORV upload) is the source when nothing else is.
  if (locals.length === 0 && !publicSource) {
    const key = candidates.find(isZorvAttachmentKey);
    if (key) return choice(key);
  }

  if (mode === 'remote-only' && !jpegNeed) {
    const file = locals.find((s) => !isDataUrl(s));
    if (file) return choice(file);
  }

  if (jpegNeed) {
    const direct =
      mode === 'remote-only'
        ? [
            ...locals.filter((s) => !isDataUrl(s) && isJpegOrPngSource(s)),
            ...(publicSource && isJpegOrPngSource(publicSource) ? [publicSource] : []),
            ...locals.filter((s) => isDataUrl(s) && isJpegOrPngSource(s)),
          ]
        : [
            ...(publicSource && isJpegOrPngSource(publicSource) ? [publicSource] : []),
            ...locals.filter(isJpegOrPngSource),
          ];
    if (direct[0]) return choice(direct[0]);
  }

  let lastError: string | null = null;
  const readable = jpegNeed && publicSource ? [...locals, publicSource] : locals;
  for (const source of readable) {
    try {
      const data = await readAsDataUrl(source);
      const out = jpegNeed ? await encodeReferenceJpeg(data) : await compressReferenceImage(data);
      if (out.startsWith('data:image/')) return choice(out);
      lastError = 'reference image could not be encoded';
    } catch (error) {
      lastError = errorText(error);
    }
  }

  if (jpegNeed) {
    const local = locals.find(isJpegOrPngSource);
    if (local) return choice(local, lastError);
    if (publicSource && isJpegOrPngSource(publicSource)) return choice(publicSource, lastError);
    throw new Error('Image2 reference image must be readable as JPG or PNG');
  }
  const fallback = locals[0] ?? publicSource;
  if (fallback) return choice(fallback, lastError);
  throw new Error('参考图没有可用图片源');
}

// ---------------------------------------------------------------------------------------------
// Hosts

type HostName = 'OSS' | 'cloudflared' | 'Litterbox' | 'R2' | 'Tmpfiles';

interface HostAnswer {
  shareId: string;
  urls: string[];
}

function readHostAnswer(answer: unknown): HostAnswer {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  const urls = Array.isArray(a.urls) ? a.urls.map(text).filter(Boolean) : [];
  return { shareId: text(a.shareId), urls };
}

/** Whether consent to putting local files on public addresses has been given. */
export function publishingConsented(): boolean {
  return readText(DISCLAIMER_KEY) === 'true';
}

function requireConsent(): void {
  if (publishingConsented()) return;
  try {
    openUpdateLog();
  } catch {
    // the text below still tells the user what to do
  }
  throw new Error(CONSENT_TEXT);
}

/** Every command that puts a local file on a public address goes through here. */
async function callPublicHost(cmd: string, args: Record<string, unknown>): Promise<HostAnswer> {
  requireConsent();
  try {
    return readHostAnswer(await invoke<unknown>(cmd, args));
  } catch (error) {
    throw new Error(errorText(error));
  }
}

class HostUnsupported extends Error {}

function isUnsupportedPlatformReply(message: string): boolean {
  try {
    const value = JSON.parse(message) as unknown;
    return !!value && typeof value === 'object' && (value as Record<string, unknown>).code === 'UNSUPPORTED_PLATFORM';
  } catch {
    return false;
  }
}

let rememberedCacheDir: string | null = null;
// The tunnel host answers "unsupported platform" on this system; once heard, it is not asked again.
let tunnelUnsupported = false;

async function webImageCacheDir(): Promise<string> {
  if (rememberedCacheDir) return rememberedCacheDir;
  const stored = text(readText('mobrel_web_image_cache_dir'));
  if (stored) return stored;
  const dir = text(await invoke<unknown>('get_web_image_cache_dir'));
  if (!dir) throw new Error('cloudflared 没有可用的图片缓存目录');
  rememberedCacheDir = dir;
  return dir;
}

/** A host step: the addresses, and the share the host made (already released when it throws). */
type HostStep = (sources: string[], maxUrlLength: number) => Promise<{ urls: string[]; share: TemporaryShare | null }>;

function sharedHost(name: HostName, kind: ShareKind, cmd: string, extra?: () => Promise<Record<string, unknown>>): HostStep {
  return async (sources, maxUrlLength) => {
    const args = extra ? { sources, ...(await extra()), maxUrlLength } : { sources };
    const answer = await callPublicHost(cmd, args);
    if (answer.shareId && answer.urls.length > 0) return { urls: answer.urls, share: { kind, id: answer.shareId } };
    // A share without usable addresses is still published: take it down before moving on.
    if (answer.shareId) await releaseTemporaryShares([{ kind, id: answer.shareId }]);
    throw new Error(`${name} 没有返回可用的公网图片 URL`);
  };
}

function plainHost(name: HostName, cmd: string, extra: Record<string, unknown> = {}): HostStep {
  return async (sources) => {
    const answer = await callPublicHost(cmd, { sources, ...extra });
    if (answer.urls.length > 0) return { urls: answer.urls, share: null };
    throw new Error(`${name} 没有返回可用的公网图片 URL`);
  };
}

const ossHost = sharedHost('OSS', 'oss', 'create_oss_public_image_urls');
const r2Host = sharedHost('R2', 'r2', 'create_r2_public_image_urls');
const litterboxHost = plainHost('Litterbox', 'create_litterbox_public_image_urls', { time: '1h' });
const tmpfilesHost = plainHost('Tmpfiles', 'create_tmpfiles_public_image_urls');
const tunnelShare = sharedHost('cloudflared', 'cloudflared', 'create_cloudflared_public_image_urls', async () => ({
  dir: await webImageCacheDir(),
}));
const tunnelHost: HostStep = async (sources, maxUrlLength) => {
  if (tunnelUnsupported) throw new HostUnsupported('cloudflared');
  try {
    return await tunnelShare(sources, maxUrlLength);
  } catch (error) {
    if (isUnsupportedPlatformReply(errorText(error))) {
      tunnelUnsupported = true;
      throw new HostUnsupported('cloudflared');
    }
    throw error;
  }
};

const HOSTS: Record<HostName, HostStep> = {
  OSS: ossHost,
  cloudflared: tunnelHost,
  Litterbox: litterboxHost,
  R2: r2Host,
  Tmpfiles: tmpfilesHost,
};

const ORDERS: Record<HostOrder, HostName[]> = {
  'oss-only': ['OSS'],
  'cloudflared-first': ['OSS', 'cloudflared', 'Litterbox', 'R2', 'Tmpfiles'],
};

const isR2ConfigMissing = (message: string) => /r2\.local\.json|R2 配置|没有找到 r2/i.test(message);

/** The joined error of a chain in which every host failed. */
export function joinHostFailures(failures: ReadonlyArray<{ host: string; message: string }>): string {
  const allConfig = failures.length > 0 && failures.every((f) => f.host === 'R2' && isR2ConfigMissing(f.message));
  const said = failures.filter((f) => allConfig || !(f.host === 'R2' && isR2ConfigMissing(f.message)));
  if (said.length === 0) return PUBLISH_FAILED_TEXT;
  return said.map((f) => `${f.host}：${shortGenerationMessage(f.message)}`).join('；');
}

/**
 * Publishes local files on the first temporary public host that takes them (after the user's
 * consent): the cloud share, the tunnel, Litterbox, R2, then Tmpfiles, or the cloud share alone.
 */
export async function publishReferences(
  sources: readonly string[],
  order: HostOrder = 'cloudflared-first',
  maxUrlLength = 64,
): Promise<PublishResult> {
  const list = sources.map(text).filter(Boolean);
  if (list.length === 0) return { urls: [], shareIds: [] };
  requireConsent();
  const names = ORDERS[order] ?? ORDERS['cloudflared-first'];
  const failures: Array<{ host: string; message: string }> = [];
  for (let i = 0; i < names.length; i += 1) {
    const name = names[i]!;
    try {
      const { urls, share } = await HOSTS[name](list, maxUrlLength);
      return { urls, shareIds: share ? [share] : [] };
    } catch (error) {
      if (error instanceof HostUnsupported) continue;
      const message = errorText(error);
      if (message === CONSENT_TEXT) throw error;
      failures.push({ host: name, message });
      const next = names.slice(i + 1).find((n) => !(n === 'cloudflared' && tunnelUnsupported));
      console.warn(`[reference-publishing] ${name} failed${next ? `, trying ${next}` : ''}:`, message);
    }
  }
  throw new Error(joinHostFailures(failures));
}

/** Deletes every share in parallel; a failure is only logged, never passed on. */
export async function releaseTemporaryShares(shares: readonly TemporaryShare[] | null | undefined): Promise<void> {
  const seen = new Set<string>();
  const distinct = (shares ?? []).filter((s) => {
    const key = `${s?.kind}:${s?.id}`;
    if (!s || !text(s.id) || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  await Promise.all(
    distinct.map(async (share) => {
      const cmd =
        share.kind === 'oss'
          ? 'delete_oss_public_image_urls'
          : share.kind === 'r2'
            ? 'delete_r2_public_image_urls'
            : 'stop_cloudflared_share';
      try {
        await invoke(cmd, { shareId: share.id });
      } catch (error) {
        console.warn(`[reference-publishing] releasing ${share.kind} share ${share.id} failed:`, errorText(error));
      }
    }),
  );
}

/**
 * Releases a run's shares once the run has been over for `delayMs` (30 minutes by default).
 * Returns a function that releases them at once instead (when the canvas closes, say).
 */
export function releaseSharesLater(
  shares: readonly TemporaryShare[],
  delayMs = SHARE_RELEASE_DELAY_MS,
): () => Promise<void> {
  const list = [...shares];
  let done = list.length === 0;
  const release = () => {
    if (done) return Promise.resolve();
    done = true;
    clearTimeout(timer);
    return releaseTemporaryShares(list);
  };
  const timer = done ? undefined : setTimeout(() => void release(), Math.max(0, delayMs));
  return release;
}

// ---------------------------------------------------------------------------------------------
// Uploads to the wallet storage and to ZORV

export const WALLET_UPLOAD_LIMIT = 13;
export const ZORV_UPLOAD_LIMIT = 8;

/** Uploads up to 13 references to the wallet's storage; one object key per source, in order. */
export async function uploadWalletReferences(sources: readonly string[]): Promise<string[]> {
  const list = sources.map(text).filter(Boolean).slice(0, WALLET_UPLOAD_LIMIT);
  if (list.length === 0) return [];
  let answer: unknown;
  try {
    answer = await invoke<unknown>('upload_wallet_reference_images', { sources: list });
  } catch (error) {
    throw new Error(errorText(error));
  }
  const keys = (Array.isArray(answer) ? answer : []).map(text).filter((k) => k.startsWith('reference-images/'));
  if (keys.length !== list.length) {
    throw new Error(`Wallet reference upload returned ${keys.length} objects for ${list.length} inputs.`);
  }
  return keys;
}

/** Uploads up to 8 references to ZORV with the provider's key; one attachment key per source. */
export async function uploadZorvReferences(sources: readonly string[], provider = 'zorv-chat'): Promise<string[]> {
  const list = sources.map(text).filter(Boolean).slice(0, ZORV_UPLOAD_LIMIT);
  if (list.length === 0) return [];
  const started = Date.now();
  let secrets: { apiKey?: string; headers?: Record<string, string> } = {};
  try {
    const runtime = providerRuntime(provider);
    secrets = { apiKey: runtime.apiKey, headers: runtime.headers };
    if (!runtime.apiKey) throw new Error('Please enter ZORV API Key first.');
    const answer = await invoke<unknown>('upload_zorv_reference_images', {
      endpoint: runtime.endpoint,
      apiKey: runtime.apiKey,
      gatewayKind: runtime.gatewayKind,
      provider: runtime.apiProvider,
      model: '',
      headers: runtime.headers,
      sources: list,
    });
    const keys = (Array.isArray(answer) ? answer : []).map(text).filter(Boolean);
    appendZorvImageLog(
      'localAttachmentPreparation',
      { sourceCount: list.length, attachmentCount: keys.length, durationMs: Date.now() - started },
      secrets,
    );
    return keys;
  } catch (error) {
    const message = errorText(error);
    appendZorvImageLog(
      'localAttachmentPreparationFailed',
      { sourceCount: list.length, durationMs: Date.now() - started, error: message },
      secrets,
    );
    throw new Error(message);
  }
}

// ---------------------------------------------------------------------------------------------
// Batches

/**
 * Publishes in batches of `batchSize`: a batch that fails is tried again one source at a time; a
 * batch answering the wrong number of addresses releases its shares at once. On any failure the
 * shares gathered so far are released before the error is passed on.
 */
export async function publishInBatches(
  sources: readonly string[],
  publish: (batch: string[]) => Promise<PublishResult>,
  release: (shares: TemporaryShare[]) => Promise<void> | void = releaseTemporaryShares,
  batchSize = 2,
): Promise<PublishResult> {
  const size = Math.max(1, Math.floor(batchSize) || 1);
  const urls: string[] = [];
  const shareIds: TemporaryShare[] = [];
  const releaseQuietly = async (shares: TemporaryShare[]) => {
    if (shares.length === 0) return;
    try {
      await release(shares);
    } catch (error) {
      console.warn('[reference-publishing] releasing shares failed:', errorText(error));
    }
  };
  const runBatch = async (batch: string[]) => {
    const result = await publish(batch);
    const shares = result?.shareIds ?? [];
    const got = result?.urls ?? [];
    if (got.length !== batch.length) {
      await releaseQuietly(shares);
      throw new Error(wrongHostCountText(got.length, batch.length));
    }
    urls.push(...got);
    shareIds.push(...shares);
  };
  try {
    for (let i = 0; i < sources.length; i += size) {
      const batch = sources.slice(i, i + size);
      try {
        await runBatch(batch);
      } catch (error) {
        if (batch.length < 2) throw error;
        console.warn('[reference-publishing] batch failed, trying one by one:', errorText(error));
        for (const single of batch) await runBatch([single]);
      }
    }
  } catch (error) {
    await releaseQuietly(shareIds.splice(0));
    throw error;
  }
  return { urls, shareIds };
}

// ---------------------------------------------------------------------------------------------
// A node's references

const GATEWAYS = ['openai-compatible', 'new-api', 'mikoto', 'bigmodel', 'custom'];

interface Collected {
  kind: ReferenceKind;
  item: ReferenceItem;
  label: string;
}

function labelOf(item: ReferenceItem, kind: ReferenceKind): string {
  const content = text(item.content);
  return (
    text(item.name) ||
    (content && !/^data:/i.test(content) ? cut(content, 60) : '') ||
    (kind === 'video' ? '参考视频' : kind === 'audio' ? '参考音频' : '参考图')
  );
}

const isAiGenerator = (node: ReferenceNode | undefined) =>
  node?.ai?.type === 'image-generator' || node?.ai?.type === 'video-generator';

function referencesOf(node: ReferenceNode | undefined): Collected[] {
  if (!node) return [];
  if (isAiGenerator(node)) {
    const outputs = node.ai?.outputs ?? [];
    return outputs
      .filter((o) => (!o.status || o.status === 'success') && (text(o.url) || text(o.path)))
      .map((o) => {
        const item: ReferenceItem = { ...o, type: o.mediaType === 'video' ? 'video' : 'image' };
        const kind = referenceKind(item);
        return { kind, item, label: text(o.name) || labelOf(node.item ?? {}, kind) };
      });
  }
  const item = node.item;
  if (!item) return [];
  const type = (item.type ?? '').toLowerCase();
  const kind = referenceKind(item);
  if (type === 'image' || type === 'video' || kind === 'audio') return [{ kind, item, label: labelOf(item, kind) }];
  return [];
}

/** A node's references in slot order, within its slot limits. */
export function collectReferences(node: ReferenceNode, items: readonly ReferenceNode[], provider: string): Collected[] {
  const byId = new Map(items.map((i) => [i.id, i]));
  const fusion = node.ai?.imageFusion;
  if (node.ai?.type !== 'video-generator' && fusion?.enabled) {
    const first = (id: string | undefined) => referencesOf(id ? byId.get(id) : undefined).find((r) => r.kind === 'image');
    return [first(fusion.baseNodeId), first(fusion.styleNodeId)].filter((r): r is Collected => !!r);
  }
  const limits =
    node.ai?.type === 'video-generator'
      ? videoSlots(node.ai?.model ?? '', node.ai?.videoInputMode, provider)
      : { images: provider === 'zorv-chat' ? 8 : 9, videos: 0, audios: 0 };
  const room: Record<ReferenceKind, number> = { image: limits.images, video: limits.videos, audio: limits.audios };
  const out: Collected[] = [];
  for (const id of node.inputs ?? []) {
    if (id === node.id) continue;
    for (const ref of referencesOf(byId.get(id))) {
      if (room[ref.kind] <= 0) continue;
      room[ref.kind] -= 1;
      out.push(ref);
    }
  }
  return out;
}

interface Waiting {
  index: number;
  source: string;
  fallback: string | null;
}

/**
 * Prepares the references of a node for one request: picks each source, keeps what the provider
 * can read as it is, publishes or uploads the rest, and stops with the image-number text when any
 * reference could not be prepared. Shares made on the way are released when it fails.
 */
export async function prepareReferences(
  node: ReferenceNode,
  strategy: SourceStrategy,
  mode: PublishingMode,
  items: readonly ReferenceNode[],
  formatNeed: FormatNeed = 'any',
  order: HostOrder = 'cloudflared-first',
  walletPortable = false,
  provider?: string,
): Promise<PreparedReferences> {
  const route = text(provider) || text(node.ai?.provider) || readProvider();
  let pickStrategy = strategy;
  let pickMode = mode;
  // Gateways take inline data URLs.
  if (GATEWAYS.includes(route)) {
    pickStrategy = 'stable';
    pickMode = 'direct';
  }
  const zorvUpload = !walletPortable && route === 'zorv-chat' && pickMode === 'remote-only' && formatNeed === 'jpeg';
  const collected = collectReferences(node, items, route);
  const resolved: Array<string | null> = collected.map(() => null);
  const failed = new Set<number>();
  const errors: string[] = [];
  const shares: TemporaryShare[] = [];
  let usedRemoteFirst = false;
  const noteError = (message: string) => {
    if (message && !errors.includes(message)) errors.push(message);
  };

  try {
    const waiting: Waiting[] = [];
    for (let i = 0; i < collected.length; i += 1) {
      const ref = collected[i]!;
      try {
        const pick = await pickReferenceSource(ref.item, pickStrategy, pickMode, formatNeed);
        if (!walletPortable && route === 'zorv-chat' && isZorvAttachmentKey(pick.source)) {
          resolved[i] = pick.source;
        } else if (isPublicSource(pick.source) && !zorvUpload && !walletPortable) {
          resolved[i] = pick.source;
          usedRemoteFirst ||= pick.usedRemoteFirst;
        } else if (pickMode === 'remote-only' && formatNeed !== 'jpeg' && pick.remoteFallback && !walletPortable) {
          resolved[i] = pick.remoteFallback;
        } else {
          waiting.push({ index: i, source: pick.source, fallback: pick.remoteFallback });
        }
      } catch (error) {
        const message = errorText(error);
        console.warn(`[reference-publishing] reference ${ref.label} has no usable source:`, message);
        failed.add(i);
        noteError(message);
      }
    }

    const assign = (list: Waiting[], urls: readonly string[]) => list.forEach((w, k) => (resolved[w.index] = urls[k] ?? null));
    const failAll = (list: Waiting[]) => list.forEach((w) => failed.add(w.index));
    const takeFallbacks = (list: Waiting[], allowData: boolean) =>
      list.forEach((w) => {
        if (allowData && isDataUrl(w.source)) resolved[w.index] = w.source;
        else if (w.fallback) resolved[w.index] = w.fallback;
        else failed.add(w.index);
      });
    // One publication whose count must match; a wrong count releases its shares at once.
    const publishCounted = async (list: Waiting[], publishing: Promise<PublishResult>, wrong: (n: number, m: number) => string) => {
      const result = await publishing;
      if (result.urls.length !== list.length) {
        await releaseTemporaryShares(result.shareIds);
        throw new Error(wrong(result.urls.length, list.length));
      }
      shares.push(...result.shareIds);
      assign(list, result.urls);
    };

    let rest = waiting;
    if (walletPortable) {
      const media = rest.filter((w) => collected[w.index]!.kind !== 'image');
      rest = rest.filter((w) => collected[w.index]!.kind === 'image');
      if (media.length > 0) {
        try {
          await publishCounted(
            media,
            publishReferences(media.map((w) => w.source), order),
            (n, m) => `Reference publication returned ${n} URLs for ${m} inputs.`,
          );
        } catch (error) {
          noteError(errorText(error));
          takeFallbacks(media, false);
        }
      }
    }

    if (rest.length > 0) {
      if (route === 'openai-compatible') {
        assign(rest, rest.map((w) => w.source));
      } else if (zorvUpload) {
        try {
          const keys = await uploadZorvReferences(rest.map((w) => w.source), route);
          if (keys.length !== rest.length) throw new Error(`ZORV returned ${keys.length} references for ${rest.length} inputs.`);
          assign(rest, keys);
        } catch (error) {
          noteError(errorText(error));
          failAll(rest);
        }
      } else if (pickMode === 'remote-only') {
        if (walletPortable) {
          try {
            assign(rest, await uploadWalletReferences(rest.map((w) => w.source)));
          } catch (walletError) {
            console.warn('[reference-publishing] wallet upload failed, publishing instead:', errorText(walletError));
            try {
              const maxUrlLength = route === 'zorv-chat' ? 512 : 64;
              await publishCounted(
                rest,
                publishInBatches(
                  rest.map((w) => w.source),
                  (batch) => publishReferences(batch, 'oss-only', maxUrlLength),
                  releaseTemporaryShares,
                ),
                (n, m) => `Legacy reference upload returned ${n} URLs for ${m} inputs.`,
              );
            } catch (error) {
              noteError(errorText(error));
              failAll(rest);
            }
          }
        } else {
          try {
            await publishCounted(rest, publishReferences(rest.map((w) => w.source), order, 64), wrongHostCountText);
          } catch (error) {
            noteError(errorText(error));
            takeFallbacks(rest, false);
          }
        }
      } else if (pickMode === 'direct') {
        takeFallbacks(rest, true);
      } else {
        try {
          await publishCounted(rest, publishReferences(rest.map((w) => w.source), order, 64), wrongHostCountText);
        } catch (error) {
          noteError(errorText(error));
          takeFallbacks(rest, true);
        }
      }
    }

    const failedIndexes = collected.map((_, i) => i).filter((i) => failed.has(i) || !resolved[i]);
    if (node.ai?.type === 'video-generator') {
      const media = failedIndexes.filter((i) => collected[i]!.kind !== 'image').map((i) => collected[i]!.label);
      if (media.length > 0) throw new Error(`参考素材准备失败：${media.slice(0, 2).join('、')}`);
    }
    if (failedIndexes.length > 0) {
      const labels = failedIndexes.slice(0, 3).map((i) => collected[i]!.label);
      const named =
        labels.length > 0
          ? labels.join('、')
          : pickMode === 'remote-only'
            ? 'img2 模型需要公网参考图 URL，请确认 cloudflared 可用或使用公网图片'
            : pickMode === 'direct'
              ? '请确认参考图可被读取为 jpg/png'
              : '请确认 cloudflared 可用';
      const details = errors.length > 0 ? `；${errors.slice(0, 2).join('；')}` : '';
      throw new Error(`有 ${failedIndexes.length} 张参考图准备失败，已停止生成以避免图号错位：${named}${details}`);
    }

    const out: PreparedReferences = { images: [], videos: [], audios: [], temporaryShareIds: shares, usedRemoteFirst };
    collected.forEach((ref, i) => {
      const address = resolved[i]!;
      if (ref.kind === 'video') out.videos.push(address);
      else if (ref.kind === 'audio') out.audios.push(address);
      else out.images.push(address);
    });
    return out;
  } catch (error) {
    // The run never gets these shares, so nobody else would take them down.
    await releaseTemporaryShares(shares.splice(0));
    throw error;
  }
}

/** Forgets the remembered cache folder and tunnel answer (tests). */
export function resetReferencePublishingForTests(): void {
  rememberedCacheDir = null;
  tunnelUnsupported = false;
}
