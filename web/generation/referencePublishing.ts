// Reference publishing: how the images, videos and audio wired into a canvas AI node reach the
// provider (public address, ZORV attachment key, wallet object key or inline data URL), which
// temporary public host carries a local file, and the release of the shares those hosts made.
// A reference that cannot be prepared stops the run: sending fewer images would shift "图2" onto
// the wrong picture. The source choice and the hosts live in referenceSources.ts and
// referenceHosts.ts; this module is the one the generation run imports, and re-exports both.
import { invoke } from '../shared/bridge';
import { providerRuntime, readProvider } from './aiSettings';
import { videoSlots } from './catalogue';
import { asError, errorText } from './errors';
import {
  publishReferences,
  releaseTemporaryShares,
  resetReferenceHostsForTests,
  wrongHostCountText,
  type HostOrder,
  type PreparedReferences,
  type PublishResult,
  type TemporaryShare,
} from './referenceHosts';
import {
  isPublicSource,
  pickReferenceSource,
  referenceKind,
  type FormatNeed,
  type PublishingMode,
  type ReferenceItem,
  type ReferenceKind,
  type SourceStrategy,
} from './referenceSources';
import { appendZorvImageLog } from './relay';
import { isZorvAttachmentKey } from './zorvRoads';

export * from './referenceHosts';
export * from './referenceSources';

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

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const isDataUrl = (v: string) => /^data:/i.test(v);
const cut = (value: string, max: number) => {
  const chars = Array.from(value);
  return chars.length > max ? `${chars.slice(0, max).join('')}...` : value;
};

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
    answer = await invoke('upload_wallet_reference_images', { sources: list });
  } catch (error) {
    // The cloud's kind stays with it: the node shows its words without the code.
    throw asError(error);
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
    const answer = await invoke('upload_zorv_reference_images', {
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
  // Gateways reached with the user's key take inline data URLs; the wallet road never does, whatever
  // gateway stands behind its channel.
  if (GATEWAYS.includes(route) && !walletPortable) {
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
    // Each reference is read on its own; the results keep their slot.
    const picks = await Promise.all(
      collected.map((ref) =>
        pickReferenceSource(ref.item, pickStrategy, pickMode, formatNeed).then(
          (pick) => ({ pick, error: null }),
          (error: unknown) => ({ pick: null, error: errorText(error) }),
        ),
      ),
    );
    const waiting: Waiting[] = [];
    picks.forEach(({ pick, error }, i) => {
      if (!pick) {
        console.warn(`[reference-publishing] reference ${collected[i]!.label} has no usable source:`, error);
        failed.add(i);
        noteError(error ?? '');
      } else if (!walletPortable && route === 'zorv-chat' && isZorvAttachmentKey(pick.source)) {
        resolved[i] = pick.source;
      } else if (isPublicSource(pick.source) && !zorvUpload && !walletPortable) {
        resolved[i] = pick.source;
        usedRemoteFirst ||= pick.usedRemoteFirst;
      } else if (pickMode === 'remote-only' && formatNeed !== 'jpeg' && pick.remoteFallback && !walletPortable) {
        resolved[i] = pick.remoteFallback;
      } else {
        waiting.push({ index: i, source: pick.source, fallback: pick.remoteFallback });
      }
    });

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
      if (pickMode === 'remote-only') {
        // Neither the wallet storage nor the cloud share reads a web address, and the wallet's
        // gateway fetches one itself: web images go as they are.
        const web = rest.filter((w) => isPublicSource(w.source));
        assign(web, web.map((w) => w.source));
        rest = rest.filter((w) => !isPublicSource(w.source));
      }
    }

    if (rest.length > 0) {
      if (route === 'openai-compatible' && !walletPortable) {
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

/** Forgets what the hosts remembered (tests). */
export function resetReferencePublishingForTests(): void {
  resetReferenceHostsForTests();
}
