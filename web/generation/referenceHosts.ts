// The temporary public hosts of reference files: the consent gate in front of them, the host
// chain with its joined failure text, and the release of the shares they made.
import { errorCode, errorMessage, invoke, invokeLoose } from '../shared/bridge';
import type { CommandName } from '../shared/commands.gen';
import { readText } from '../shared/storage';
import { DISCLAIMER_KEY } from '../shell/intro/useStartupIntro';
import { openUpdateLog } from '../shell/settings/HelpDialogs';
import { asError, errorText } from './errors';
import { QUICK_TUNNEL_HOST_SUFFIX } from './providers';

export type ShareKind = 'oss' | 'r2' | 'cloudflared';

/** A share a host made, to be deleted when the run no longer needs it. */
export interface TemporaryShare {
  kind: ShareKind;
  id: string;
}

/** What a run sends along: the references by kind, the shares to release afterwards, and whether
 * the remote-first strategy was taken. */
export interface PreparedReferences {
  images: string[];
  videos: string[];
  audios: string[];
  temporaryShareIds: TemporaryShare[];
  usedRemoteFirst: boolean;
}

export interface PublishResult {
  urls: string[];
  shareIds: TemporaryShare[];
}

export type HostOrder = 'cloudflared-first' | 'oss-only';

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

/** The first `max` characters (whole code points) and "...", or the text when it is short. */
function cut(value: string, max: number): string {
  const chars = Array.from(value);
  return chars.length > max ? `${chars.slice(0, max).join('')}...` : value;
}

/** A failure's words: one that leads with its own code (the cloud's) by its words alone. */
function wordsOf(error: unknown): string {
  return errorCode(error) ? errorMessage(error, { withoutCode: true }) : errorText(error);
}

/**
 * A failure as a node, toast or host list shows it: blanks collapsed; texts about the fall-back
 * hosts kept longer; a tunnel failure said in one plain sentence; anything else cut to 180.
 */
export function shortGenerationMessage(error: unknown): string {
  const raw = error === null || error === undefined ? '' : wordsOf(error);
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

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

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
async function callPublicHost(cmd: CommandName, args: Record<string, unknown>): Promise<HostAnswer> {
  requireConsent();
  try {
    return readHostAnswer(await invokeLoose(cmd, args));
  } catch (error) {
    // The cloud share's refusals keep their code, so the chain says their words alone.
    throw asError(error);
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
  const dir = text(await invoke('get_web_image_cache_dir'));
  if (!dir) throw new Error('cloudflared 没有可用的图片缓存目录');
  rememberedCacheDir = dir;
  return dir;
}

/** A host step: the addresses, and the share the host made (already released when it throws). */
type HostStep = (sources: string[], maxUrlLength: number) => Promise<{ urls: string[]; share: TemporaryShare | null }>;

function sharedHost(name: HostName, kind: ShareKind, cmd: CommandName, extra?: () => Promise<Record<string, unknown>>): HostStep {
  return async (sources, maxUrlLength) => {
    const args = extra ? { sources, ...(await extra()), maxUrlLength } : { sources };
    const answer = await callPublicHost(cmd, args);
    if (answer.shareId && answer.urls.length > 0) return { urls: answer.urls, share: { kind, id: answer.shareId } };
    // A share without usable addresses is still published: take it down before moving on.
    if (answer.shareId) await releaseTemporaryShares([{ kind, id: answer.shareId }]);
    throw new Error(`${name} 没有返回可用的公网图片 URL`);
  };
}

function plainHost(name: HostName, cmd: CommandName, extra: Record<string, unknown> = {}): HostStep {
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
      failures.push({ host: name, message: wordsOf(error) });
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


/** Forgets the remembered cache folder and tunnel answer (tests). */
export function resetReferenceHostsForTests(): void {
  rememberedCacheDir = null;
  tunnelUnsupported = false;
}
