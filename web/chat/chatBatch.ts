// Batch image operations: the plan as the user reads it and as each generation is told it, the
// decision on the user's reply, the run over the images (six at a time), its summary, and the
// grid of canvas slots its results fill.
import type { LooseInvoker } from '../shared/bridge';
import { isCancellationReply, isConfirmationReply } from './chatAttachments';
import { isRecord, type AgentChatResult, type ChatAttachmentRecord } from './chatTypes';

export const MAX_WORKERS = 6;
export const SLOT_BASE = 240;
export const SLOT_GAP = 28;
export const PLACEMENT_ATTEMPTS = 12;
export const PLACEMENT_SHIFT = 72;

export const batchTexts = {
  emptyInstruction: '批量图片任务 instruction 不能为空',
  mode: 'batch_image_operation 仅支持 one_per_image 模式',
  noImages: '当前消息中没有可批量处理的图片附件',
  noResult: '图片生成没有返回可用结果',
  defaultName: 'Chat 批量处理',
  stopped: (n: number) => `批量处理已停止，已保留 ${n} 张完成结果。`,
  failedWith: (e: string) => `批量处理没有完成：${e}`,
  failedPlain: '批量处理没有完成，请直接重试。',
  done: '**处理完成**',
  someFailed: (ok: number, total: number, failed: number) => `已完成 ${ok}/${total} 张，另有 ${failed} 张失败；成功结果已经加入画布并完成编组。`,
  allDone: (total: number) => `${total} 张图片已全部处理完成，结果已经按原顺序加入画布并完成编组。`,
  imageOnly: (n: number) => `当前只处理图片 ${n}。这张图片的专属要求：`,
  imageOnlyRule: '只执行当前图片的专属要求，不要套用其他编号图片的标题、文案、构图或局部处理。',
  fallbackInstruction: '按用户当前要求分别处理每张图片。',
  decisionFailed: 'LLM 判断批处理方案回复失败，使用本地兜底:',
} as const;

// ---- the plan ---------------------------------------------------------------------------------

export const cleanPlanText = (v: unknown) =>
  typeof v === 'string' ? v.replace(/[\u200B-\u200D\u2060\uFEFF]/g, '').replace(/\\r\\n|\\n|\\r/g, '\n').trim() : '';

interface PerImage {
  imageIndex: number;
  instruction: string;
}

function perImageList(args: Record<string, unknown>): PerImage[] {
  if (!Array.isArray(args.perImageInstructions)) return [];
  return args.perImageInstructions
    .filter(isRecord)
    .map((p) => ({ imageIndex: Math.max(1, Math.round(Number(p.imageIndex) || 1)), instruction: cleanPlanText(p.instruction) }))
    .filter((p) => p.instruction !== '');
}

export function fallbackPlan(imageCount: number, intentText: string): string {
  const t = cleanPlanText(intentText) || '按当前要求处理每张图片';
  return [
    `我理解这次需要对 ${imageCount} 张图片分别执行同一个任务：${t}。`,
    '',
    '### 执行安排',
    '- 每张图片作为独立输入并行处理，互不影响。',
    '- 同一个目标按每张原图的内容分别适配。',
    '',
    '### 改动边界',
    '- 只改动用户要求的部分，不额外添加标题、文字或装饰。',
    '- 其余内容保持不变，不把多张图片混合或串用。',
    '',
    '### 结果组织',
    '- 每张图片独立处理，完成后按原图顺序排列并自动编组；模型、比例和清晰度直接使用输入框里的“图片设置”。',
  ].join('\n');
}

/** The plan shown to the user: the seven sections when all have text, else the model's summary. */
export function shownPlan(args: Record<string, unknown>, answerText: string, imageCount: number, intentText: string): string {
  const per = perImageList(args);
  const sections: Array<[string, string]> = [
    ['任务理解', cleanPlanText(args.taskUnderstanding)],
    ['源图分析', cleanPlanText(args.sourceAssessment)],
    ['执行安排', cleanPlanText(args.executionPlan)],
    ['具体改动', cleanPlanText(args.specificChanges)],
    ['逐图执行', per.map((p) => `- **图片 ${p.imageIndex}**：${p.instruction}`).join('\n')],
    ['保留与限制', cleanPlanText(args.preservationRules)],
    ['结果组织', cleanPlanText(args.deliveryPlan)],
  ];
  if (sections.every(([, body]) => body !== '')) return sections.map(([title, body]) => `### ${title}\n\n${body}`).join('\n\n');
  return cleanPlanText(args.analysisSummary) || cleanPlanText(answerText) || fallbackPlan(imageCount, intentText);
}

/** What every generation of the batch is told: the compiled plan, else the plan's own words. */
export function compiledInstruction(args: Record<string, unknown>, intentText: string): string {
  const own = cleanPlanText(args.instruction);
  const parts: Array<[string, string]> = [
    ['任务目标', cleanPlanText(args.taskUnderstanding)],
    ['通用执行步骤', cleanPlanText(args.executionPlan)],
    ['必须完成的改动', cleanPlanText(args.specificChanges)],
    ['必须保留与禁止修改', cleanPlanText(args.preservationRules)],
  ];
  if (parts.every(([, body]) => body !== '')) {
    return [
      '对当前输入的这一张图片执行以下方案。当前图片是独立任务，不得与其他图片拼接、融合或串用主体。',
      ...(own ? [`用户原始要求：${own}`] : []),
      ...parts.map(([title, body]) => `${title}：\n${body}`),
    ].join('\n\n');
  }
  return own || cleanPlanText(intentText) || batchTexts.fallbackInstruction;
}

// ---- the decision on the reply ----------------------------------------------------------------

export type PlanDecision = 'confirm' | 'revise' | 'cancel';

export function localPlanDecision(reply: string): PlanDecision {
  if (isCancellationReply(reply)) return 'cancel';
  return isConfirmationReply(reply) ? 'confirm' : 'revise';
}

/** A decision written as a bare word or as JSON with `action`, possibly fenced. */
export function readPlanDecision(raw: string): PlanDecision | null {
  const t = raw.trim().replace(/^```(?:json)?/i, '').replace(/```$/, '').trim();
  const word = t.toLowerCase();
  if (word === 'confirm' || word === 'revise' || word === 'cancel') return word;
  const pick = (candidate: string): PlanDecision | null => {
    try {
      const v: unknown = JSON.parse(candidate);
      const action = isRecord(v) && typeof v.action === 'string' ? v.action.trim().toLowerCase() : '';
      return action === 'confirm' || action === 'revise' || action === 'cancel' ? action : null;
    } catch {
      return null;
    }
  };
  const whole = pick(t);
  if (whole) return whole;
  const block = /\{[^{}]*\}/.exec(t);
  return block ? pick(block[0]) : null;
}

export const DECISION_TOOL = {
  type: 'function' as const,
  function: {
    name: 'decide_batch_plan_reply',
    description: '判断用户是在确认执行、修改方案还是取消任务。',
    parameters: {
      type: 'object',
      properties: { action: { type: 'string', enum: ['confirm', 'revise', 'cancel'] } },
      required: ['action'],
      additionalProperties: false,
    },
  },
};

const DECISION_SYSTEM = [
  '你负责判断用户对图片批处理执行方案的自然语言回复。',
  'confirm：用户认可方案、表示继续、让你开始做或开始生图，即使没有使用固定口令。',
  'revise：用户提出任何新增要求、否定项、修改意见，或带来了新的附件。',
  'cancel：用户明确表示取消、停止或暂时不做。',
  '不要回答用户，不要解释，只调用 decide_batch_plan_reply 一次。',
].join('\n');

export interface DecisionInput {
  model: string;
  analysisSummary: string;
  userReply: string;
  hasNewAttachments: boolean;
}

/** Asks the model once (one forced tool call); a failure or an unreadable answer falls back to the local rules. */
export async function decideBatchPlanReply(invoke: LooseInvoker, input: DecisionInput): Promise<PlanDecision> {
  const user = [
    `当前方案：\n${[...input.analysisSummary].slice(0, 6_000).join('')}`,
    `用户回复：\n${[...input.userReply].slice(0, 2_000).join('')}`,
    `用户是否新增附件：${input.hasNewAttachments ? '是' : '否'}`,
  ].join('\n\n');
  try {
    const answer = await invoke<AgentChatResult>('agent_openai_chat', {
      request: {
        requestId: 'chat-batch-plan-decision',
        model: input.model,
        stream: false,
        messages: [
          { role: 'system', content: DECISION_SYSTEM },
          { role: 'user', content: user },
        ],
        tools: [DECISION_TOOL],
        toolChoice: { type: 'function', function: { name: 'decide_batch_plan_reply' } },
      },
    });
    const call = (answer?.toolCalls ?? []).find((c) => c.name === 'decide_batch_plan_reply');
    return (call && readPlanDecision(call.arguments)) || readPlanDecision(answer?.content ?? '') || localPlanDecision(input.userReply);
  } catch (error) {
    console.warn(batchTexts.decisionFailed, error);
    return localPlanDecision(input.userReply);
  }
}

// ---- the run ----------------------------------------------------------------------------------

export interface BatchMedia {
  id: string;
  type?: string;
  path?: string;
  url?: string;
  thumbnail?: string;
  assetId?: string;
  prompt?: string;
  name?: string;
}

export interface BatchImageResult {
  attachmentId: string;
  status: 'completed' | 'error' | 'cancelled';
  media?: BatchMedia[];
  error?: string;
}

export interface BatchReport {
  ok: boolean;
  operation: 'batch_image_operation';
  phase: 'preparing' | 'generating' | 'completed' | 'cancelled';
  instruction: string;
  total: number;
  started: number;
  active: number;
  completed: number;
  succeeded: number;
  failed: number;
  cancelled: boolean;
  results: BatchImageResult[];
}

export interface BatchGenerateRequest {
  prompt: string;
  referenceImages: string[];
  count: number;
  model?: string;
  aspectRatio?: string;
  resolution?: string;
}

export interface BatchRunInput {
  args: Record<string, unknown>;
  attachments: readonly ChatAttachmentRecord[];
  signal?: AbortSignal;
  onProgress?: (report: BatchReport) => void;
  generate(request: BatchGenerateRequest): Promise<unknown>;
  concurrency?: number;
}

const trimmed = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

/** The turn's images the batch works on: with a path, in `attachmentIds` order when it names any. */
export function batchImages(args: Record<string, unknown>, attachments: readonly ChatAttachmentRecord[]): ChatAttachmentRecord[] {
  const images = attachments.filter((a) => a.type === 'image' && a.path.trim() !== '');
  const ids = Array.isArray(args.attachmentIds) ? [...new Set(args.attachmentIds.map(trimmed).filter(Boolean))] : [];
  if (ids.length === 0) return images;
  return ids.map((id) => images.find((a) => a.id === id)).filter((a): a is ChatAttachmentRecord => !!a);
}

export function outputsPerImage(args: Record<string, unknown>): number {
  const n = Number(args.outputCountPerImage);
  return Number.isFinite(n) && args.outputCountPerImage !== null ? Math.min(4, Math.max(1, Math.round(n))) : 1;
}

/** "批量处理 " and the first sentence, at most 18 characters of it. */
export function batchName(instruction: string, userText: string): string {
  const source = (instruction.trim() || userText).replace(/\s+/g, ' ');
  const first = source.split(/[。！？!?]/)[0].trim();
  const cut = [...first].slice(0, 18).join('');
  return cut ? `批量处理 ${cut}` : batchTexts.defaultName;
}

function mediaOf(result: unknown, attachmentId: string): BatchMedia[] {
  if (!isRecord(result)) return [];
  const list = Array.isArray(result.media) ? result.media : Array.isArray(result.outputs) ? result.outputs : [];
  return list.filter(isRecord).map((m, index) => ({ ...(m as object), id: trimmed(m.id) || `${attachmentId}-output-${index}` }) as BatchMedia);
}

export async function runBatchImageOperation(input: BatchRunInput): Promise<BatchReport> {
  const { args, signal } = input;
  const instruction = trimmed(args.instruction);
  if (!instruction) throw new Error(batchTexts.emptyInstruction);
  if (args.mode !== undefined && args.mode !== null && args.mode !== 'one_per_image') throw new Error(batchTexts.mode);
  const images = batchImages(args, input.attachments);
  if (images.length === 0) throw new Error(batchTexts.noImages);
  const outputs = outputsPerImage(args);
  const own = new Map<number, string>();
  for (const p of perImageList(args)) own.set(p.imageIndex, p.instruction.trim());
  const report: BatchReport = {
    ok: false,
    operation: 'batch_image_operation',
    phase: 'preparing',
    instruction,
    total: images.length,
    started: 0,
    active: 0,
    completed: 0,
    succeeded: 0,
    failed: 0,
    cancelled: false,
    results: [],
  };
  // filled, not sparse: `every` and `filter` must see the images still running
  const slots: Array<BatchImageResult | undefined> = Array.from({ length: images.length }, () => undefined);
  const emit = (phase: BatchReport['phase']) => {
    const results = slots.filter((r): r is BatchImageResult => !!r);
    report.results = results;
    report.phase = phase;
    report.completed = results.filter((r) => r.status !== 'cancelled').length;
    report.succeeded = results.filter((r) => r.status === 'completed').length;
    report.failed = results.filter((r) => r.status === 'error').length;
    report.cancelled = phase === 'cancelled';
    report.ok = report.succeeded > 0 && !report.cancelled;
    input.onProgress?.(structuredClone(report));
  };
  emit('preparing');
  const wanted = input.concurrency === undefined ? MAX_WORKERS : Math.min(MAX_WORKERS, Math.max(1, Math.round(input.concurrency)));
  let next = 0;
  const settings: Partial<BatchGenerateRequest> = {};
  for (const key of ['model', 'aspectRatio', 'resolution'] as const) if (trimmed(args[key])) settings[key] = trimmed(args[key]);
  const worker = async () => {
    while (!signal?.aborted) {
      const index = next++;
      if (index >= images.length) return;
      const image = images[index];
      report.started++;
      report.active++;
      emit('generating');
      const mine = own.get(index + 1);
      const prompt = mine ? [instruction, `${batchTexts.imageOnly(index + 1)}${mine}`, batchTexts.imageOnlyRule].join('\n\n') : instruction;
      try {
        const result = await input.generate({ prompt, referenceImages: [image.path], count: outputs, ...settings });
        const media = mediaOf(result, image.id);
        if (media.length === 0) throw new Error(batchTexts.noResult);
        slots[index] = { attachmentId: image.id, status: 'completed', media };
      } catch (error) {
        slots[index] = signal?.aborted
          ? { attachmentId: image.id, status: 'cancelled' }
          : { attachmentId: image.id, status: 'error', error: error instanceof Error ? error.message : String(error) };
      }
      report.active--;
      emit(signal?.aborted ? 'cancelled' : slots.every((s) => s !== undefined) ? 'completed' : 'generating');
    }
  };
  await Promise.all(Array.from({ length: Math.min(images.length, wanted) }, worker));
  if (signal?.aborted) images.forEach((img, i) => (slots[i] ??= { attachmentId: img.id, status: 'cancelled' }));
  report.active = 0;
  emit(signal?.aborted ? 'cancelled' : 'completed');
  return structuredClone(report);
}

/** The text appended to the message when a batch ends, and the message's status. */
export function batchSummary(callStatus: string, report: Partial<BatchReport> & { error?: string }): { text: string; status: 'completed' | 'error' | 'cancelled' } {
  const n = (v: unknown) => Math.max(0, Math.round(typeof v === 'number' && Number.isFinite(v) ? v : 0));
  const succeeded = n(report.succeeded);
  const failed = n(report.failed);
  const total = typeof report.total === 'number' ? n(report.total) : succeeded;
  if (callStatus === 'cancelled' || report.cancelled === true || report.phase === 'cancelled') return { text: batchTexts.stopped(succeeded), status: 'cancelled' };
  if (callStatus === 'error' || (total > 0 && succeeded === 0)) {
    const error = trimmed(report.error);
    return { text: error ? batchTexts.failedWith(error) : batchTexts.failedPlain, status: 'error' };
  }
  if (failed > 0) return { text: `${batchTexts.done}\n\n${batchTexts.someFailed(succeeded, total, failed)}`, status: 'completed' };
  return { text: `${batchTexts.done}\n\n${batchTexts.allDone(total)}`, status: 'completed' };
}

// ---- the canvas grid --------------------------------------------------------------------------

export function slotSize(aspectRatio: string | undefined): { width: number; height: number } {
  const m = /^\s*([\d.]+)\s*[:x×]\s*([\d.]+)\s*$/i.exec(aspectRatio ?? '');
  const w = m ? Number(m[1]) : 0;
  const h = m ? Number(m[2]) : 0;
  const ratio = w > 0 && h > 0 ? w / h : 1;
  return ratio >= 1
    ? { width: SLOT_BASE, height: Math.max(1, Math.round(SLOT_BASE / ratio)) }
    : { width: Math.max(1, Math.round(SLOT_BASE * ratio)), height: SLOT_BASE };
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Slot boxes relative to the grid's corner: ceil(sqrt(n)) columns, the last row centred. */
export function slotGrid(total: number, size: { width: number; height: number }): { boxes: Box[]; width: number; height: number } {
  const columns = Math.max(1, Math.ceil(Math.sqrt(total)));
  const rows = Math.ceil(total / columns);
  const width = columns * size.width + (columns - 1) * SLOT_GAP;
  const height = rows * size.height + (rows - 1) * SLOT_GAP;
  const boxes: Box[] = [];
  for (let i = 0; i < total; i++) {
    const row = Math.floor(i / columns);
    const col = i % columns;
    const inRow = row === rows - 1 ? total - row * columns : columns;
    const offset = ((columns - inRow) * (size.width + SLOT_GAP)) / 2;
    boxes.push({ x: offset + col * (size.width + SLOT_GAP), y: row * (size.height + SLOT_GAP), width: size.width, height: size.height });
  }
  return { boxes, width, height };
}

const overlaps = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/** The grid placed at the origin, or shifted past the nodes it would cover (12 tries). */
export function placeSlotGrid(total: number, aspectRatio: string | undefined, origin: { x: number; y: number }, existing: readonly Box[]): Box[] {
  const grid = slotGrid(total, slotSize(aspectRatio));
  let placed: Box[] = [];
  for (let attempt = 0; attempt < PLACEMENT_ATTEMPTS; attempt++) {
    const dx = (attempt % 3) * (grid.width + PLACEMENT_SHIFT);
    const dy = Math.floor(attempt / 3) * (grid.height + PLACEMENT_SHIFT);
    placed = grid.boxes.map((b) => ({ ...b, x: origin.x + dx + b.x, y: origin.y + dy + b.y }));
    if (!placed.some((b) => existing.some((e) => overlaps(b, e)))) return placed;
  }
  return placed;
}
