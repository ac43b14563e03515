import { afterEach, describe, expect, it, vi } from 'vitest';

import {
  batchName,
  batchSummary,
  compiledInstruction,
  decideBatchPlanReply,
  localPlanDecision,
  placeSlotGrid,
  readPlanDecision,
  runBatchImageOperation,
  shownPlan,
  slotGrid,
  slotSize,
  type BatchGenerateRequest,
  type BatchReport,
} from './chatBatch';
import type { ChatAttachmentRecord } from './chatTypes';

const images = (n: number): ChatAttachmentRecord[] =>
  Array.from({ length: n }, (_, i) => ({ id: `att-${i + 1}`, messageId: 'u', type: 'image', path: `/lib/${i + 1}.jpg`, createdAt: i }));

const fullPlan = {
  taskUnderstanding: '把四张图调成暖色',
  sourceAssessment: '- 图片 1：偏冷',
  executionPlan: '逐张调整色温',
  specificChanges: '色温提高',
  perImageInstructions: [
    { imageIndex: 1, instruction: '暖一点' },
    { imageIndex: 2.4, instruction: '更暖' },
  ],
  preservationRules: '保留构图',
  deliveryPlan: '按原顺序编组',
  instruction: '调暖',
};

describe('the plan', () => {
  it('seven filled sections are shown as seven "###" sections, per-image lines numbered', () => {
    const text = shownPlan(fullPlan, 'answer', 2, 'intent');
    expect(text.match(/^### /gm)).toHaveLength(7);
    expect(text).toContain('### 逐图执行\n\n- **图片 1**：暖一点\n- **图片 2**：更暖');
    expect(text.startsWith('### 任务理解\n\n把四张图调成暖色')).toBe(true);
  });

  it.each([
    ['the model summary', { ...fullPlan, deliveryPlan: ' ', analysisSummary: '模型的说明' }, 'answer', '模型的说明'],
    ['the answer text', { ...fullPlan, deliveryPlan: '' }, ' 回答 ', '回答'],
    ['the fallback', {}, '', '我理解这次需要对 2 张图片分别执行同一个任务：intent。'],
  ])('with a section missing it shows %s', (_what, args, answer, start) => {
    expect(shownPlan(args, answer, 2, 'intent').startsWith(start)).toBe(true);
  });

  it('the compiled instruction carries the four sections and the original request', () => {
    expect(compiledInstruction(fullPlan, '')).toBe(
      [
        '对当前输入的这一张图片执行以下方案。当前图片是独立任务，不得与其他图片拼接、融合或串用主体。',
        '用户原始要求：调暖',
        '任务目标：\n把四张图调成暖色',
        '通用执行步骤：\n逐张调整色温',
        '必须完成的改动：\n色温提高',
        '必须保留与禁止修改：\n保留构图',
      ].join('\n\n'),
    );
    expect(compiledInstruction({ instruction: '调暖\\n一点' }, 'x')).toBe('调暖\n一点');
    expect(compiledInstruction({}, '')).toBe('按用户当前要求分别处理每张图片。');
  });

  it('the batch name is the first sentence, 18 characters at most', () => {
    expect(batchName('把这四张图片全部调成温暖的日落色调并保留细节。然后编组', '')).toBe('批量处理 把这四张图片全部调成温暖的日落色调并');
    expect(batchName('  ', '  调暖   一点！')).toBe('批量处理 调暖 一点');
    expect(batchName('', '')).toBe('Chat 批量处理');
  });
});

describe('deciding the reply', () => {
  it.each([
    ['算了', 'cancel'],
    ['取消任务。', 'cancel'],
    ['好的', 'confirm'],
    ['没问题，开始吧', 'confirm'],
    ['不需要修改，开始执行吧', 'confirm'],
    ['好的，但是背景改成蓝色', 'revise'],
    ['等一下', 'revise'],
    ['背景再亮一点', 'revise'],
    ['', 'revise'],
  ])('the local rules read %j as %s', (reply, decision) => {
    expect(localPlanDecision(reply)).toBe(decision);
  });

  it.each([
    ['confirm', 'confirm'],
    [' REVISE ', 'revise'],
    ['```json\n{"action":"cancel"}\n```', 'cancel'],
    ['我认为 {"action": "confirm"} 即可', 'confirm'],
    ['maybe', null],
  ])('the answer %j reads %s', (raw, decision) => {
    expect(readPlanDecision(raw)).toBe(decision);
  });

  it('asks once with the forced tool and reads its call; an unreadable answer or a failure uses the local rules', async () => {
    const seen: Array<Record<string, unknown>> = [];
    const invoke = vi.fn(async (_cmd: string, args: Record<string, unknown> = {}) => {
      seen.push(args.request as Record<string, unknown>);
      return { content: '', toolCalls: [{ id: 't', name: 'decide_batch_plan_reply', arguments: '{"action":"revise"}' }] };
    });
    const input = { model: 'm', analysisSummary: 'P'.repeat(7_000), userReply: '好的', hasNewAttachments: false };
    expect(await decideBatchPlanReply(invoke as never, input)).toBe('revise');
    const request = seen[0];
    expect(request).toMatchObject({ requestId: 'chat-batch-plan-decision', model: 'm', stream: false, toolChoice: { type: 'function', function: { name: 'decide_batch_plan_reply' } } });
    const user = (request.messages as Array<{ content: string }>)[1].content;
    expect(user).toBe(`当前方案：\n${'P'.repeat(6_000)}\n\n用户回复：\n好的\n\n用户是否新增附件：否`);
    const unreadable = vi.fn(async () => ({ content: '嗯', toolCalls: [] }));
    expect(await decideBatchPlanReply(unreadable as never, input)).toBe('confirm');
    const failing = vi.fn(async () => {
      throw new Error('down');
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await decideBatchPlanReply(failing as never, { ...input, userReply: '算了' })).toBe('cancel');
  });
});

describe('running a batch', () => {
  afterEach(() => vi.useRealTimers());

  it('six workers at most; image prompts carry their own instruction; reports move forward', async () => {
    vi.useFakeTimers();
    let active = 0;
    let peak = 0;
    const asked: BatchGenerateRequest[] = [];
    const reports: BatchReport[] = [];
    const run = runBatchImageOperation({
      args: { instruction: '调暖', perImageInstructions: [{ imageIndex: 2, instruction: '更暖' }], outputCountPerImage: 9, aspectRatio: ' 3:4 ' },
      attachments: images(9),
      onProgress: (r) => reports.push(r),
      generate: (request) => {
        asked.push(request);
        active++;
        peak = Math.max(peak, active);
        return new Promise((resolve) =>
          setTimeout(() => {
            active--;
            resolve({ media: [{ path: `${request.referenceImages[0]}.out.png` }] });
          }, 1_000),
        );
      },
    });
    await vi.advanceTimersByTimeAsync(10);
    expect(active).toBe(6);
    await vi.advanceTimersByTimeAsync(5_000);
    const report = await run;
    expect(peak).toBe(6);
    expect(report).toMatchObject({ ok: true, phase: 'completed', total: 9, started: 9, active: 0, succeeded: 9, failed: 0, cancelled: false });
    expect(asked[0]).toEqual({ prompt: '调暖', referenceImages: ['/lib/1.jpg'], count: 4, aspectRatio: '3:4' });
    expect(asked[1].prompt).toBe('调暖\n\n当前只处理图片 2。这张图片的专属要求：更暖\n\n只执行当前图片的专属要求，不要套用其他编号图片的标题、文案、构图或局部处理。');
    expect(report.results[0].media?.[0].id).toBe('att-1-output-0');
    expect(reports[0].phase).toBe('preparing');
    expect(reports.filter((r) => r.phase === 'completed').every((r) => r.succeeded === 9)).toBe(true);
    const succeeded = reports.map((r) => r.succeeded);
    expect(succeeded).toEqual([...succeeded].sort((a, b) => a - b));
  });

  it('a stop half-way keeps what finished, cancels the rest and starts nothing new', async () => {
    const abort = new AbortController();
    const releases: Array<() => void> = [];
    let calls = 0;
    const run = runBatchImageOperation({
      args: { instruction: '调暖', attachmentIds: ['att-3', 'att-1', 'nope', 'att-2', 'att-4'] },
      attachments: images(8),
      signal: abort.signal,
      concurrency: 2,
      generate: (request) => {
        calls++;
        return new Promise((resolve) => releases.push(() => resolve({ outputs: [{ id: `r-${request.referenceImages[0]}`, path: 'x' }] })));
      },
    });
    await vi.waitFor(() => expect(releases).toHaveLength(2));
    releases[0]();
    await vi.waitFor(() => expect(releases).toHaveLength(3));
    abort.abort();
    releases[1]();
    releases[2]();
    const report = await run;
    expect(calls).toBe(3);
    expect(report.phase).toBe('cancelled');
    expect(report.cancelled).toBe(true);
    expect(report.ok).toBe(false);
    expect(report.results.map((r) => [r.attachmentId, r.status])).toEqual([
      ['att-3', 'completed'],
      ['att-1', 'completed'],
      ['att-2', 'completed'],
      ['att-4', 'cancelled'],
    ]);
    expect(report.succeeded).toBe(3);
  });

  it.each([
    [{ instruction: ' ' }, images(2), '批量图片任务 instruction 不能为空'],
    [{ instruction: 'x', mode: 'all' }, images(2), 'batch_image_operation 仅支持 one_per_image 模式'],
    [{ instruction: 'x', attachmentIds: ['zzz'] }, images(2), '当前消息中没有可批量处理的图片附件'],
    [{ instruction: 'x' }, [], '当前消息中没有可批量处理的图片附件'],
  ])('%j refuses', async (args, attachments, text) => {
    await expect(runBatchImageOperation({ args, attachments, generate: async () => ({}) })).rejects.toThrow(text);
  });

  it('a failed image does not stop the others; an empty result counts as a failure', async () => {
    const report = await runBatchImageOperation({
      args: { instruction: 'x' },
      attachments: images(3),
      generate: async (r) => (r.referenceImages[0] === '/lib/2.jpg' ? { media: [] } : { media: [{ path: 'p' }] }),
    });
    expect(report.results.map((r) => r.status)).toEqual(['completed', 'error', 'completed']);
    expect(report.results[1].error).toBe('图片生成没有返回可用结果');
    expect(batchSummary('completed', report).text).toBe('**处理完成**\n\n已完成 2/3 张，另有 1 张失败；成功结果已经加入画布并完成编组。');
  });
});

describe('summaries', () => {
  it.each([
    ['cancelled', { succeeded: 2, total: 4 }, '批量处理已停止，已保留 2 张完成结果。', 'cancelled'],
    ['completed', { cancelled: true, succeeded: 1 }, '批量处理已停止，已保留 1 张完成结果。', 'cancelled'],
    ['error', { error: '当前消息中没有可批量处理的图片附件' }, '批量处理没有完成：当前消息中没有可批量处理的图片附件', 'error'],
    ['completed', { total: 3, succeeded: 0, failed: 3 }, '批量处理没有完成，请直接重试。', 'error'],
    ['completed', { total: 4, succeeded: 4 }, '**处理完成**\n\n4 张图片已全部处理完成，结果已经按原顺序加入画布并完成编组。', 'completed'],
  ])('a %s call with %j reads %j', (status, report, text, outcome) => {
    expect(batchSummary(status, report)).toEqual({ text, status: outcome });
  });
});

describe('the slot grid', () => {
  it.each([
    ['16:9', 240, 135],
    ['9x16', 135, 240],
    ['1×1', 240, 240],
    ['', 240, 240],
    ['0:4', 240, 240],
  ])('aspect %j gives %sx%s', (ratio, width, height) => {
    expect(slotSize(ratio)).toEqual({ width, height });
  });

  it('six slots lie in three columns and two rows; a short last row is centred', () => {
    const six = slotGrid(6, { width: 240, height: 240 });
    expect(six.boxes.map((b) => [b.x, b.y])).toEqual([
      [0, 0],
      [268, 0],
      [536, 0],
      [0, 268],
      [268, 268],
      [536, 268],
    ]);
    const five = slotGrid(5, { width: 240, height: 240 });
    expect(five.boxes.slice(3).map((b) => b.x)).toEqual([134, 402]);
  });

  it('a grid that would cover a node moves right, then down', () => {
    const at = { x: 100, y: 100 };
    const free = placeSlotGrid(4, '1:1', at, []);
    expect(free[0]).toMatchObject({ x: 100, y: 100 });
    const blocked = placeSlotGrid(4, '1:1', at, [{ x: 120, y: 120, width: 10, height: 10 }]);
    expect(blocked[0]).toMatchObject({ x: 100 + 508 + 72, y: 100 });
    const wall = [{ x: 0, y: 0, width: 5_000, height: 600 }];
    expect(placeSlotGrid(4, '1:1', at, wall)[0]).toMatchObject({ x: 100, y: 100 + 508 + 72 });
  });
});
