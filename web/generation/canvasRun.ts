// One run of a canvas AI node: route and key (canvasRunRoutes), the prompt from the node and its
// wired text nodes, the references, one output slot per wanted result (canvasRunSlots: the slot
// records and each pass of the generation over them, with its deadline and retries), each result
// stored and filed, and the outcome told on the node, in a toast and as a notification.
// Everything outside this module comes in as `deps`.
import { errorMessage, type CommandName } from '../shared/bridge';
import type { ProviderRuntime } from './aiSettings';
import { isZorvCatalogueModel, normalizeModelForProvider, pickFrom, unionResolutionOptions } from './catalogue';
import {
  CACHE_RETRY_MS,
  IMAGE_LIMIT_MS,
  isMediaFetchFailure,
  makeClientRequestId,
  placeholderSize,
  REPUBLISH_LIMIT,
  REPUBLISH_WAIT_MS,
  runTexts,
  SHARE_RELEASE_MS,
  slotCount,
  slotRequestId,
  VIDEO_LIMIT_MS,
  type RunAi,
  type RunNode,
  type RunOutput,
} from './canvasRunRules';
import { imageRoute, referenceModes, videoRoute, type FormatNeed, type Modes, type PublishMode, type RouteDeps, type SourceStrategy } from './canvasRunRoutes';
import { attemptSlots, makeSlots, RunStop, runEnd, type AttemptPlan, type RunSlot } from './canvasRunSlots';
import { downstreamText, type AgentRunNode } from './designAgentRun';
import { capPromptLength, composeImagePrompt, imageFusionRoutingText } from './imageRules';
import { isGatewayProvider } from './providers';
import { appendZorvImageLog } from './relay';
import type { PreparedReferences, TemporaryShare } from './referenceHosts';
import type { GenerationRequest } from './types';

export type { RunAi, RunItem, RunNode, RunOutput } from './canvasRunRules';

export type { PreparedReferences, TemporaryShare } from './referenceHosts';

export type { FormatNeed, PublishMode, SourceStrategy } from './canvasRunRoutes';

export interface CanvasRunDeps extends RouteDeps {
  invoke<T = unknown>(cmd: CommandName, args: Record<string, unknown>): Promise<T>;
  generateImages(request: GenerationRequest): Promise<string[]>;
  generateVideos(request: GenerationRequest): Promise<string[]>;
  prepareReferences(
    node: RunNode,
    strategy: SourceStrategy,
    mode: PublishMode,
    items: readonly RunNode[],
    formatNeed: FormatNeed,
    order: 'cloudflared-first' | 'oss-only',
    walletPortable: boolean,
    provider: string,
  ): Promise<PreparedReferences>;
  releaseTemporaryShares(shares: readonly TemporaryShare[]): Promise<void> | void;
  shortMessage(error: unknown): string;
  keyOf(provider: string): string;
  newApiVideoKey(): string;
  runtimes(): Partial<Record<string, ProviderRuntime>>;
  cacheDir(): Promise<string>;
  assetUrl(path: string): string;
  fileToLibrary(output: RunOutput, media: 'image' | 'video', node: RunNode): void;
  toast(message: string): void;
  refreshAccount(): void;
  randomId(): string;
}

export interface RunOptions {
  getLatestTarget(): RunNode | undefined;
  canvasId: string;
  canvasName?: string;
  clientRequestId?: string;
  sourceItems?: readonly RunNode[];
  toastLabel?: string;
  updateAi(update: (ai: RunAi) => Partial<RunAi>): void;
  forceUpdateAi?(update: (ai: RunAi) => Partial<RunAi>): void;
  selectTarget?(): void;
  showResultToast?: boolean;
  requireLocalImageOutputs?: boolean;
  /** The first placement's undo step. */
  pushUndo?(label: string): void;
}

const RUNTIME_PROVIDERS = ['new-api', 'zorv-chat', 'openai-compatible', 'custom'];
const isHttp = (s: string) => /^https?:\/\//i.test(s);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

function isAiTarget(node: RunNode): boolean {
  return node.ai?.type === 'image-generator' || node.ai?.type === 'video-generator' || node.ai?.type === 'workflow';
}

/** The texts wired into the node, walking through wired nodes that are not AI nodes; each once. */
export function wiredTexts(node: RunNode, lookup: (id: string) => RunNode | undefined): string[] {
  const out: string[] = [];
  const visited = new Set<string>([node.id]);
  const walk = (ids: readonly string[] | undefined) => {
    for (const id of ids ?? []) {
      if (visited.has(id)) continue;
      visited.add(id);
      const input = lookup(id);
      if (!input || isAiTarget(input) || input.ai) continue;
      if (input.item.type === 'text' || input.item.type === 'file') {
        const t = downstreamText(input as AgentRunNode, node as AgentRunNode);
        if (t && !out.includes(t)) out.push(t);
      }
      walk(input.inputs);
    }
  };
  walk(node.inputs);
  return out;
}

function hasImage(node: RunNode | undefined): boolean {
  if (!node) return false;
  if (node.item.type === 'image' && !(node.ai && node.ai.type !== 'generated-image')) {
    return Boolean(str(node.item.path) || str(node.item.url) || str(node.item.thumbnail) || str(node.item.sourceUrl));
  }
  const outputs = Array.isArray(node.ai?.outputs) ? (node.ai!.outputs as RunOutput[]) : [];
  return outputs.some((o) => o?.status === 'success' && (o.mediaType ?? 'image') === 'image' && Boolean(o.url || o.path));
}

/** Races a call against the run's deadline. */
function beforeDeadline<T>(call: Promise<T>, deadline: number, kind: 'image' | 'video'): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new RunStop(runTexts.timeout(kind))), Math.max(0, deadline - Date.now()));
    call.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Runs one AI node; never throws. Gives the outputs placed. */
export async function runCanvasAiNode(node: RunNode, options: RunOptions, deps: CanvasRunDeps): Promise<RunOutput[]> {
  const target = options.getLatestTarget() ?? node;
  const type = target.ai?.type;
  if (type !== 'image-generator' && type !== 'video-generator') return [];
  const kind: 'image' | 'video' = type === 'video-generator' ? 'video' : 'image';
  const started = Date.now();
  const deadline = started + (kind === 'video' ? VIDEO_LIMIT_MS : IMAGE_LIMIT_MS);
  const label = options.toastLabel ?? runTexts.defaultLabel;
  const ai: RunAi = target.ai ?? {};
  const shares: TemporaryShare[] = [];
  const placed: RunOutput[] = [];
  let slots: RunSlot[] = [];
  const patchSlot = (id: string, patch: Partial<RunOutput>) =>
    options.updateAi((cur) => ({
      outputs: (Array.isArray(cur.outputs) ? (cur.outputs as RunOutput[]) : []).map((o) => (o?.id === id ? { ...o, ...patch } : o)),
    }));

  const canvasItems = options.sourceItems ?? [];
  const byId = new Map(canvasItems.map((n) => [n.id, n] as const));
  const lookup = (id: string) => byId.get(id);

  try {
    // ---- route and key ----
    const wallet = deps.credentialSource() === 'wallet';
    const route = kind === 'image' ? imageRoute(ai, deps) : videoRoute(ai, deps);
    const provider = route.provider || (kind === 'video' ? 'zorv-chat' : deps.currentProvider());
    const model = normalizeModelForProvider(provider, route.model, kind);
    const key = (kind === 'video' && provider === 'new-api' ? deps.newApiVideoKey() : deps.keyOf(provider)).trim();

    // ---- prompt ----
    const presetPrompt = str(ai.presetPrompt).trim();
    const userText = str(target.item.content).trim() || (!presetPrompt ? str(ai.prompt).trim() : '');
    const fusion = kind === 'image' && ai.imageFusion?.enabled === true ? ai.imageFusion : null;
    let fusionText = '';
    let fusionIds: string[] = [];
    if (fusion) {
      const inputs = target.inputs ?? [];
      const base = fusion.baseNodeId && inputs.includes(fusion.baseNodeId) ? fusion.baseNodeId : inputs[0];
      const style = fusion.styleNodeId && inputs.includes(fusion.styleNodeId) && fusion.styleNodeId !== base ? fusion.styleNodeId : inputs.find((id) => id !== base);
      if (!base || !style) throw new RunStop(runTexts.fusionInputs);
      if (!hasImage(lookup(base)) || !hasImage(lookup(style))) throw new RunStop(runTexts.fusionNoImage);
      fusionIds = [base, style];
      fusionText = imageFusionRoutingText({ baseWeight: fusion.baseWeight, styleWeight: fusion.styleWeight, originalRequest: userText });
    }
    const texts = wiredTexts(target, lookup);
    const userPart = fusion ? '' : userText;
    const plain = [fusionText, ...texts, presetPrompt, userPart].map((p) => p.trim()).filter(Boolean).join('\n\n');
    if (!plain) throw new RunStop(kind === 'video' ? runTexts.emptyVideoPrompt : runTexts.emptyImagePrompt);
    const rules = ai.imagePolicy?.rules ?? {};
    const prompt =
      kind === 'image'
        ? composeImagePrompt({
            textInputs: [fusionText, ...texts],
            presetPrompt,
            userPrompt: userPart,
            qualityProfile: str(ai.skillMeta?.qualityProfileId),
            rules,
            nodeType: { mediaType: 'image', hasReferenceImage: (target.inputs ?? []).some((id) => hasImage(lookup(id))) },
          }).prompt
        : capPromptLength(plain);
    if (!key && !wallet) throw new RunStop(kind === 'video' ? runTexts.noVideoKey : runTexts.noImageKey);

    // ---- slots ----
    const count = slotCount(ai.count);
    const runId = options.clientRequestId || makeClientRequestId(target.id, started, deps.randomId());
    const size = placeholderSize(str(ai.aspectRatio) || (kind === 'video' ? '9:16' : '16:9'));
    const placeholders: RunOutput[] = Array.from({ length: count }, (_, i) => ({
      id: `canvas_ai_output_${deps.randomId()}`,
      mediaType: kind,
      name: `AI generated ${kind} #${i + 1}`,
      prompt,
      status: 'working' as const,
      clientRequestId: slotRequestId(runId, i + 1, count),
      width: size.width,
      height: size.height,
    }));
    slots = makeSlots(placeholders);
    options.updateAi(() => ({ status: 'working', error: '', generatedAt: started, credentialSource: wallet ? 'wallet' : 'local', outputs: placeholders }));

    // ---- references ----
    const modes = referenceModes(kind, provider, model, wallet);
    const prepare = async (m: Modes, p = provider): Promise<PreparedReferences> => {
      const latest = options.getLatestTarget() ?? target;
      const refs = await deps.prepareReferences(latest, m.strategy, m.mode, canvasItems, m.formatNeed, 'cloudflared-first', wallet, p);
      shares.push(...refs.temporaryShareIds);
      return refs;
    };
    const referenceCount = (target.inputs ?? []).length;
    if (provider === 'zorv-chat') {
      appendZorvImageLog('referenceResolution', { nodeId: target.id, model, inputs: referenceCount, strategy: modes.strategy, mode: modes.mode, formatNeed: modes.formatNeed });
    }
    const preparedAt = Date.now();
    let refs = await prepare(modes);
    if (provider === 'zorv-chat') {
      appendZorvImageLog('referencePreparation', { nodeId: target.id, images: refs.images.length, videos: refs.videos.length, audios: refs.audios.length, usedRemoteFirst: refs.usedRemoteFirst, durationMs: Date.now() - preparedAt });
    }
    if (fusion && refs.images.length < 2) throw new RunStop(runTexts.fusionRead);
    if (provider === 'zorv-chat' && referenceCount > 0 && refs.images.length + refs.videos.length + refs.audios.length === 0 && fusionIds.length === 0) {
      const anyMedia = (target.inputs ?? []).some((id) => {
        const n = lookup(id);
        return n && (n.item.type === 'image' || n.item.type === 'video' || hasImage(n));
      });
      if (anyMedia) throw new RunStop(runTexts.zorvEmpty);
    }
    if (kind === 'image' && provider === 'new-api') {
      const protocol = refs.images.length > 0 ? 'images_edits' : 'images_generations';
      if (ai.imageProtocol && ai.imageProtocol !== protocol) options.updateAi(() => ({ imageProtocol: protocol }));
    }

    // ---- the request ----
    const runtimes = deps.runtimes();
    const runtime = runtimes[provider];
    const candidates = route.candidates;
    const resolution =
      kind === 'video'
        ? str(ai.resolution) || '720p'
        : (() => {
            const options_ = unionResolutionOptions(candidates.length > 0 ? candidates : [{ provider, model }]);
            return options_.length > 0 ? pickFrom(options_, str(ai.resolution) || '2k') : str(ai.resolution);
          })();
    const baseRequest = (r: PreparedReferences, requestId: string): GenerationRequest => ({
      provider,
      model,
      apiKey: key,
      cloudWallet: wallet,
      providerChannelId: wallet ? route.channelId || undefined : undefined,
      providerCandidates: candidates.length > 1 ? candidates : undefined,
      prepareInputImagesForCandidate:
        kind === 'image' && candidates.length > 1
          ? async (c) => {
              const m = referenceModes('image', c.provider, c.model, c.source === 'wallet');
              const again = await prepare(m, c.provider);
              if (fusion && again.images.length < 2) throw new Error(runTexts.candidateFusion);
              if (c.provider === 'zorv-chat' && r.images.length > 0 && again.images.length === 0) throw new Error(runTexts.candidateZorvEmpty);
              return again.images;
            }
          : undefined,
      providerRuntime: Object.fromEntries(RUNTIME_PROVIDERS.filter((p) => runtimes[p]).map((p) => [p, runtimes[p]!])),
      gatewayKind: runtime?.gatewayKind,
      apiProvider: runtime?.apiProvider,
      endpoint: runtime?.endpoint,
      headers: runtime?.headers,
      prompt,
      preserveReferenceIdentity: rules.product_consistency === true,
      imageProtocol: ai.imageProtocol as GenerationRequest['imageProtocol'],
      clientRequestId: requestId,
      inputImages: r.images,
      inputVideos: r.videos,
      inputAudios: r.audios,
      aspectRatio: str(ai.aspectRatio) || (kind === 'video' ? '9:16' : '16:9'),
      resolution,
      outputFormat: str(ai.outputFormat) === 'png' ? 'png' : 'jpg',
      duration: typeof ai.duration === 'number' ? ai.duration : 15,
      inputMode: ai.videoInputMode === 'FLF' ? 'FLF' : 'REF',
      timeoutSecs: kind === 'image' ? 900 : undefined,
      count: 1,
    });

    // ---- generation ----
    const seen = new Set<string>([...refs.images, ...refs.videos, ...refs.audios]);
    let firstPlacement = true;
    let cacheDir: string | null = null;
    const dir = async () => (cacheDir ??= await deps.cacheDir().catch(() => ''));

    const place = async (slot: RunSlot, address: string): Promise<void> => {
      const index = slot.index;
      const name = index > 0 ? `${runId}_${index + 1}` : runId;
      const now = Date.now();
      const placeholder = slot.output;
      let out: RunOutput = { ...placeholder, status: 'success', error: '', statusText: '', taskId: placeholder.clientRequestId, name, prompt, generatedAt: now };
      const remoteImage = kind === 'image' && isHttp(address) && !options.requireLocalImageOutputs;
      if (remoteImage) {
        out = { ...out, url: address, sourceUrl: address, cacheStatus: 'pending' };
      } else {
        const cached = await cacheAddress(address, kind === 'video' ? `${name}.mp4` : name, await dir());
        if (cached) {
          out = { ...out, path: cached, url: deps.assetUrl(cached), cacheStatus: 'ready', ...(isHttp(address) ? { sourceUrl: address } : {}) };
          if (kind === 'image') {
            const thumb = await thumbnailOf(cached);
            if (thumb) out.thumbnail = thumb;
          }
        } else {
          if (options.requireLocalImageOutputs && kind === 'image') throw new RunStop(runTexts.downloadFailed, true);
          out = { ...out, url: address, cacheStatus: 'failed', ...(isHttp(address) ? { sourceUrl: address } : {}) };
        }
      }
      if (firstPlacement) {
        firstPlacement = false;
        options.pushUndo?.(kind === 'video' ? runTexts.undoVideo : runTexts.undoImage);
      }
      slot.done = true;
      placed.push(out);
      patchSlot(placeholder.id, out);
      deps.fileToLibrary(out, kind, options.getLatestTarget() ?? target);
      if (remoteImage) void cacheInBackground(out);
      if (kind === 'video' && out.path && str(ai.videoCfrMode) && ai.videoCfrMode !== 'off') void normaliseVideo(out);
    };

    const cacheAddress = async (address: string, name: string, cacheFolder: string): Promise<string> => {
      for (let attempt = 0; attempt < (isHttp(address) ? 2 : 1); attempt++) {
        if (attempt > 0) await sleep(CACHE_RETRY_MS);
        try {
          const reply = await deps.invoke<unknown>('cache_web_image', { url: address, name, dir: cacheFolder || null });
          const path = typeof reply === 'string' ? reply : str((reply as { path?: unknown } | null)?.path);
          if (path) return path;
        } catch (error) {
          console.warn('canvas AI output cache failed', errorMessage(error));
        }
      }
      return '';
    };
    const thumbnailOf = async (path: string): Promise<string> => {
      try {
        const reply = await deps.invoke<unknown>('ensure_image_thumbnail_file', { path, size: 512 });
        const p = typeof reply === 'string' ? reply : str((reply as { path?: unknown; url?: unknown } | null)?.path);
        return p ? deps.assetUrl(p) : '';
      } catch {
        return '';
      }
    };
    const cacheInBackground = async (out: RunOutput) => {
      const cached = await cacheAddress(out.url ?? '', out.name, await dir());
      if (!cached) {
        patchSlot(out.id, { cacheStatus: 'failed' });
        return;
      }
      const thumb = await thumbnailOf(cached);
      patchSlot(out.id, { path: cached, url: deps.assetUrl(cached), cacheStatus: 'ready', ...(thumb ? { thumbnail: thumb } : {}) });
    };
    const normaliseVideo = async (out: RunOutput) => {
      try {
        const mode = ai.videoCfrMode === 'auto' ? 'auto-ai' : ai.videoCfrMode;
        const reply = await deps.invoke<unknown>('normalize_video_cfr_if_needed', { inputPath: out.path, mode, progressId: target.id });
        const path = typeof reply === 'string' ? reply : str((reply as { outputPath?: unknown; path?: unknown } | null)?.outputPath ?? (reply as { path?: unknown } | null)?.path);
        if (path && path !== out.path) patchSlot(out.id, { path, url: deps.assetUrl(path) });
      } catch (error) {
        console.warn('canvas AI video frame-rate conversion failed', errorMessage(error));
      }
    };

    const generate = (request: GenerationRequest) =>
      beforeDeadline(kind === 'video' ? deps.generateVideos(request) : deps.generateImages(request), deadline, kind);

    const plan: AttemptPlan = { kind, single: kind === 'image' && count === 1 && (provider === 'new-api' || wallet), runId, count, seen };
    const attempt = (r: PreparedReferences) =>
      attemptSlots(slots, plan, {
        generate: (requestId) => generate(baseRequest(r, requestId)),
        place,
        slotFailed: (slot, text) => patchSlot(slot.output.id, { status: 'error', error: text, statusText: '' }),
        describe: (error) => deps.shortMessage(error),
        timed: (timing) => console.info('[newapi_image_client_timing]', { clientRequestId: runId, model, protocol: ai.imageProtocol ?? '', ...timing }),
      });
    const doneCount = () => slots.filter((s) => s.done).length;
    const markRetrying = (statusText: string) => {
      for (const s of slots) if (!s.done) patchSlot(s.output.id, { status: 'working', error: '', statusText });
    };

    let failure = await attempt(refs);
    const zorvStrict = provider === 'zorv-chat' && (kind === 'video' || isZorvCatalogueModel(model));
    let republished = 0;
    while (failure && doneCount() === 0 && (wallet || zorvStrict) && republished < REPUBLISH_LIMIT && isMediaFetchFailure(failure) && Date.now() < deadline) {
      republished += 1;
      markRetrying(runTexts.republishing(republished));
      try {
        refs = await prepare({ ...modes, mode: 'remote-only' });
      } catch (error) {
        throw new RunStop(runTexts.republishFailed(deps.shortMessage(error)));
      }
      await sleep(REPUBLISH_WAIT_MS);
      failure = await attempt(refs);
    }
    if (failure && doneCount() === 0 && !zorvStrict && refs.usedRemoteFirst) {
      const first = failure;
      markRetrying(runTexts.switchingLocal);
      const local: Modes = { ...modes, strategy: 'stable', mode: isGatewayProvider(provider) || (provider === 'zorv-chat' && !zorvStrict) ? 'direct' : 'auto' };
      try {
        refs = await prepare(local);
        failure = await attempt(refs);
      } catch (error) {
        failure = error instanceof RunStop ? error.message : deps.shortMessage(error);
      }
      if (failure && doneCount() === 0) throw new RunStop(runTexts.localFailed(first, failure));
    }

    // ---- outcome ----
    const end = runEnd(slots, failure, kind);
    if (end.kind === 'failed') throw new RunStop(end.error);
    if (end.kind === 'partial') {
      for (const { slot, error } of end.slotErrors) patchSlot(slot.output.id, { status: 'error', error, statusText: '', generatedAt: Date.now() });
      options.updateAi(() => ({ status: 'error', error: end.nodeError }));
      tell(options, deps, runTexts.toastPartial(label, end.done, count, kind), runTexts.notifyPartialTitle(label), runTexts.notifyPartialBody(end.done, count, kind));
    } else {
      options.updateAi(() => ({ status: 'success', error: '' }));
      const folder = kind === 'video' ? 'AI视频' : `AI生图 / ${options.canvasName?.trim() || (options.canvasId === 'default' ? '默认画布' : '未命名画布')}`;
      tell(options, deps, runTexts.toastDone(label, end.done, kind, folder), runTexts.notifyDoneTitle(label), runTexts.notifyDoneBody(end.done, kind));
    }
    if (wallet) deps.refreshAccount();
    return placed;
  } catch (error) {
    const text = error instanceof RunStop ? error.message : deps.shortMessage(error);
    const fail = (cur: RunAi): Partial<RunAi> => ({
      status: 'error',
      error: text,
      outputs: (Array.isArray(cur.outputs) ? (cur.outputs as RunOutput[]) : []).map((o) =>
        o && o.status === 'working' ? { ...o, status: 'error' as const, error: text, statusText: '', generatedAt: Date.now() } : o,
      ),
    });
    options.updateAi(fail);
    if (options.forceUpdateAi) setTimeout(() => options.forceUpdateAi!(fail), 0);
    tell(options, deps, runTexts.toastFailed(label, text), runTexts.notifyFailedTitle(label), text || runTexts.notifyDefaultError);
    if (deps.credentialSource() === 'wallet' && slots.length > 0) deps.refreshAccount();
    return placed;
  } finally {
    if (shares.length > 0) {
      const held = [...shares];
      setTimeout(() => void Promise.resolve(deps.releaseTemporaryShares(held)).catch(() => undefined), SHARE_RELEASE_MS);
    }
  }
}

function tell(options: RunOptions, deps: CanvasRunDeps, toast: string, title: string, body: string): void {
  if (options.showResultToast !== false) deps.toast(toast);
  void deps.invoke('show_system_notification', { title, body }).catch(() => undefined);
}
