// The main window's side of the chat's tools: media made by temporary generator nodes of the
// canvas workbench, generated images and batch results handed to the canvas (the batch's slot
// grid and its group), and the tool executor put together from those services.
import { useContext, useEffect, useRef } from 'react';

import { AiTools } from '../canvas/ai/aiTools';
import { newImageNode, newVideoNode } from '../canvas/ai/aiNodes';
import { placementForNewNode } from '../canvas/additions';
import type { CanvasModel } from '../canvas/CanvasModel';
import { randomId } from '../canvas/nodes';
import { pageCanvasModel } from '../canvas/pageModel';
import type { CanvasNodeRecord } from '../canvas/types';
import { openWorkbench } from '../canvas/workbenchToggle';
import { placeSlotGrid } from '../chat/chatBatch';
import { setCanvasChatOpen } from '../chat/chatOpen';
import { applicationToolServices, createChatToolExecutor, executorTexts, type ChatGeneratedMedia, type MediaRequest } from '../chat/chatExecutor';
import { provideChatToolHost } from '../chat/ChatHost';
import type { BatchCompleted, BatchMediaReady, BatchStarted, ChatHostOptions } from '../chat/ChatRuntime';
import { readProvider } from '../generation/aiSettings';
import { currentPickerEntries, newImageNodeRoute } from '../generation/canvasRunDeps';
import { readPickerValue } from '../generation/modelPicker';
import type { RunOutput } from '../generation/canvasRun';
import { BUILTIN_WORKFLOWS } from '../generation/workflowBuiltins';
import { libraryModel } from '../library/libraryLink';
import { invokeLoose } from '../shared/bridge';
import { showToast } from '../shared/toast';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';

export const chatCanvasTexts = {
  referenceName: (n: number) => `Chat reference ${n}`,
  imageNode: 'Chat AI 图片',
  videoNode: 'Chat AI 视频',
  autoFailed: '生成图片自动加入画布失败',
  buttonFailed: '发送到画布失败',
  sent: '已发送到画布',
  slotWaiting: (n: number) => `等待生成第 ${n} 张图片`,
  slotName: (n: number, total: number) => `生成中 ${n}/${total}`,
  resultName: (n: number) => `批量结果 ${n}`,
  slotsUndo: '创建 Chat 批量处理编组',
  slotStopped: '批量任务已停止',
  slotFailed: '这张图片生成失败',
  slotEmpty: '没有返回可用图片',
  batchStopped: (n: number) => `批量任务已停止，已保留 ${n} 张结果`,
  batchDone: (n: number) => `批量处理完成，${n} 张图片已自动编组`,
} as const;

const MAX_REFERENCES = 9;
const isAddress = (ref: string) => /^(?:https?:|data:|asset:)/i.test(ref);

/** The temporary reference nodes of a generation, one per reference (never added to the canvas). */
export function referenceNodes(refs: readonly string[], now = Date.now()): CanvasNodeRecord[] {
  return refs
    .map((r) => r.trim())
    .filter(Boolean)
    .slice(0, MAX_REFERENCES)
    .map((ref, i) => {
      const name = chatCanvasTexts.referenceName(i + 1);
      const where = isAddress(ref) ? { url: ref, sourceUrl: ref } : { path: ref };
      return {
        // One id per reference: the generator's inputs tell them apart.
        id: `chat-reference-node-${i + 1}`,
        item: { id: `chat-reference-item-${i + 1}`, type: 'image', content: name, name, createdAt: now + i, isQuickAccess: false, ...where },
        x: 0,
        y: 0,
        width: 320,
        height: 240,
        inputs: [],
      } as CanvasNodeRecord;
    });
}

/** The temporary generator node of a chat generation, wired to its references. */
export function chatGeneratorNode(kind: 'image' | 'video', request: MediaRequest, references: readonly CanvasNodeRecord[], canvasId: string): CanvasNodeRecord {
  const ctx = { canvasId, offeredRoute: newImageNodeRoute(), currentProvider: readProvider() };
  const inputs = references.map((r) => r.id);
  const base = kind === 'video' ? newVideoNode({ x: 24, y: 24 }, inputs, ctx) : newImageNode({ x: 24, y: 24 }, null, inputs, ctx);
  const ai = { ...base.ai, prompt: request.prompt.trim() } as NonNullable<CanvasNodeRecord['ai']>;
  const wanted = request.model?.trim() ?? '';
  if (wanted) {
    // An encoded choice, or the label of one the model picker offers; else the model's own name.
    const entry = currentPickerEntries().find((e) => e.label === wanted);
    const route = readPickerValue(wanted) ?? (entry ? readPickerValue(entry.value) : null);
    if (route) {
      Object.assign(ai, { provider: route.provider, model: route.model, credentialSource: route.source, providerChannelId: route.providerChannelId || undefined, providerCandidates: route.candidates });
    } else ai.model = wanted;
  }
  if (request.aspectRatio) ai.aspectRatio = request.aspectRatio;
  if (request.resolution) ai.resolution = request.resolution;
  if (request.count && request.count > 0) ai.count = Math.min(4, Math.max(1, Math.round(request.count)));
  if (kind === 'video' && request.duration && request.duration > 0) ai.duration = request.duration;
  return { ...base, item: { ...base.item, name: kind === 'video' ? chatCanvasTexts.videoNode : chatCanvasTexts.imageNode, content: request.prompt.trim() }, ai };
}

export type DetachedRun = (node: CanvasNodeRecord, sources: readonly CanvasNodeRecord[], options: { clientRequestId: string; requireLocalImageOutputs?: boolean }) => Promise<{ outputs: RunOutput[]; node: CanvasNodeRecord }>;

/** One chat generation over a temporary generator node; its outputs are library assets. */
export async function generateChatMedia(toolName: string, request: MediaRequest, run: DetachedRun, canvasId: string): Promise<unknown> {
  const kind = toolName === 'generate_video' ? 'video' : 'image';
  const refs = referenceNodes(request.referenceImages ?? []);
  const node = chatGeneratorNode(kind, request, refs, canvasId);
  const { outputs, node: after } = await run(node, refs, { clientRequestId: `chat-${kind}-${randomId()}`, requireLocalImageOutputs: kind === 'image' });
  const done = outputs.filter((o) => o.status === 'success' && (o.path || o.url));
  if (done.length === 0) {
    const error = typeof after.ai?.error === 'string' ? after.ai.error.trim() : '';
    throw new Error(error || (kind === 'video' ? executorTexts.noVideo : executorTexts.noImage));
  }
  return {
    prompt: request.prompt,
    media: done.map((o) => ({
      id: o.id,
      type: kind,
      path: o.path,
      url: o.url || o.sourceUrl,
      thumbnail: o.thumbnail,
      assetId: o.id,
      prompt: o.prompt || request.prompt,
      name: o.name,
    })),
  };
}

/** Opens the workbench when closed and waits until its canvas is loaded. */
function canvasReady(frame: MobrelFrame | null, model: CanvasModel): Promise<void> {
  const ready = () => model.get().workbenchOpen && model.get().loaded;
  if (frame && !frame.canvasMode) {
    openWorkbench(frame, model);
    // the conversation stays in sight, docked beside the board
    setCanvasChatOpen(true);
  }
  if (ready()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      off();
      reject(new Error('画布没有打开'));
    }, 15_000);
    const off = model.subscribe(() => {
      if (!ready()) return;
      clearTimeout(timer);
      off();
      resolve();
    });
  });
}

const shows = (node: CanvasNodeRecord, key: string) => node.item?.id === key || node.item?.sourceItemId === key;

/** A generated image to the canvas, unless a node already shows it (automatic: focus it; button: say so). */
export async function sendMediaToCanvas(media: ChatGeneratedMedia, frame: MobrelFrame | null, automatic: boolean, model: CanvasModel = pageCanvasModel()): Promise<void> {
  const key = media.assetId || media.id;
  if (!key) return;
  try {
    await canvasReady(frame, model);
    const existing = model.nodes.find((n) => shows(n, key));
    if (existing) {
      if (automatic) model.host?.focusNode?.(existing.id);
      return;
    }
    const id = await model.addLibraryAsset(key, null);
    if (!id) throw new Error(executorTexts.noCanvasMedia);
    if (automatic) model.host?.focusNode?.(id);
    else showToast(chatCanvasTexts.sent);
  } catch (error) {
    showToast(`${automatic ? chatCanvasTexts.autoFailed : chatCanvasTexts.buttonFailed}：${error instanceof Error ? error.message : String(error)}`);
    if (automatic) throw error;
  }
}

interface SlotState {
  batchId: string;
  sourceIndex: number;
  outputIndex: number;
  status: 'pending' | 'completed' | 'error' | 'cancelled';
}

const slotOf = (n: CanvasNodeRecord) => n.chatBatchSlot as SlotState | undefined;

/** The batch's placeholder grid on the canvas, filled as results come. */
export class ChatBatchSlots {
  constructor(
    private readonly model: () => CanvasModel,
    private readonly frame: () => MobrelFrame | null,
    private readonly now: () => number = () => Date.now(),
  ) {}

  async started(b: BatchStarted): Promise<void> {
    const model = this.model();
    if (b.total <= 0 || model.nodes.some((n) => slotOf(n)?.batchId === b.batchId)) return;
    await canvasReady(this.frame(), model);
    const origin = placementForNewNode(0, null, model.host?.placementView?.() ?? null, model.nodes.length);
    const boxes = placeSlotGrid(b.total, b.aspectRatio, origin, model.nodes);
    const group = { id: `canvas_group_${b.batchId}`, name: [...b.name.trim()].slice(0, 48).join('') || 'Chat 批量处理' };
    const at = this.now();
    const nodes: CanvasNodeRecord[] = boxes.map((box, i) => ({
      id: `canvas_chat_batch_${b.batchId}_${i}`,
      item: { id: randomId(), type: 'image', content: chatCanvasTexts.slotWaiting(i + 1), name: chatCanvasTexts.slotName(i + 1, b.total), createdAt: at + i, isQuickAccess: false },
      ...box,
      canvasGroup: group,
      chatBatchSlot: { batchId: b.batchId, sourceIndex: Math.floor(i / b.outputCountPerImage), outputIndex: i % b.outputCountPerImage, status: 'pending' },
      ai: { type: 'generated-image', status: 'working', generatedAt: at, aspectRatio: b.aspectRatio },
    }));
    model.addNodes(nodes, { label: chatCanvasTexts.slotsUndo });
    setTimeout(() => model.host?.fitNodes?.(nodes.map((n) => n.id)), 80);
  }

  mediaReady(r: BatchMediaReady): void {
    const model = this.model();
    const slot = model.nodes.find((n) => {
      const s = slotOf(n);
      return s?.batchId === r.batchId && s.sourceIndex === r.sourceIndex && s.outputIndex === r.outputIndex;
    });
    if (!slot || slotOf(slot)?.status === 'completed') return;
    const m = r.media;
    const assetKey = m.assetId || m.id;
    const asset = libraryModel()?.store.assets.find((a) => a.id === assetKey && a.type === 'image');
    const fallbackName = chatCanvasTexts.resultName(r.slotIndex + 1);
    const item = asset
      ? { ...asset, id: randomId(), sourceItemId: asset.id, name: asset.name || m.name || fallbackName, content: (typeof asset.content === 'string' && asset.content) || m.prompt || fallbackName }
      : { id: randomId(), type: 'image', name: m.name || fallbackName, content: m.prompt || fallbackName, path: m.path, url: m.path ? m.url : m.url, sourceUrl: m.url, thumbnail: m.thumbnail, createdAt: this.now(), isQuickAccess: false };
    model.editNodes([slot.id], (n) => ({
      ...n,
      item: item as CanvasNodeRecord['item'],
      chatBatchSlot: { ...slotOf(n)!, status: 'completed' },
      ai: { ...n.ai, status: 'success', outputs: [{ id: m.id, mediaType: 'image', status: 'success', path: m.path, url: m.url, thumbnail: m.thumbnail, name: m.name ?? '', prompt: m.prompt ?? '' }] } as CanvasNodeRecord['ai'],
    }));
    model.scheduleCanvasSave({ syncNodes: true });
  }

  completed(d: BatchCompleted): void {
    const model = this.model();
    const pending = model.nodes.filter((n) => slotOf(n)?.batchId === d.batchId && slotOf(n)?.status === 'pending');
    if (pending.length > 0) {
      model.editNodes(
        pending.map((n) => n.id),
        (n) => {
          const s = slotOf(n)!;
          const failed = d.failedSourceIndexes.includes(s.sourceIndex);
          const text = d.cancelled ? chatCanvasTexts.slotStopped : failed ? chatCanvasTexts.slotFailed : chatCanvasTexts.slotEmpty;
          return { ...n, item: { ...n.item, content: text, name: text }, chatBatchSlot: { ...s, status: d.cancelled ? 'cancelled' : 'error' }, ai: { ...n.ai, status: 'error', error: text } };
        },
      );
      model.scheduleCanvasSave({ syncNodes: true });
    }
    model.showToast(d.cancelled ? chatCanvasTexts.batchStopped(d.completedSlots) : chatCanvasTexts.batchDone(d.completedSlots));
  }
}

/** The chat's tool services over this window. */
export function chatToolOptions(frame: () => MobrelFrame | null): Partial<ChatHostOptions> {
  const model = () => pageCanvasModel();
  const slots = new ChatBatchSlots(model, frame);
  const services = applicationToolServices(invokeLoose, {
    generateMedia: (toolName, request) => {
      const tools = new AiTools(model());
      return generateChatMedia(toolName, request, (node, sources, options) => tools.runDetached(node, sources, options), model().activeCanvasId);
    },
    listWorkflowDescriptors: () => BUILTIN_WORKFLOWS.map((w) => ({ id: w.id, label: w.label, hint: w.hint })),
  });
  return {
    executeTool: createChatToolExecutor(services),
    onGeneratedMediaReady: (media) => sendMediaToCanvas(media, frame(), true),
    onSendMediaToCanvas: (media) => sendMediaToCanvas(media, frame(), false),
    onBatchStarted: (b) => slots.started(b),
    onBatchMediaReady: (r) => slots.mediaReady(r),
    onBatchCompleted: (d) => slots.completed(d),
  };
}

/** Lends the chat its tools while the main window is mounted. */
export function ChatToolsHost() {
  const frame = useContext(FrameContext);
  const frameRef = useRef(frame);
  frameRef.current = frame;
  useEffect(() => provideChatToolHost(chatToolOptions(() => frameRef.current)), []);
  return null;
}
