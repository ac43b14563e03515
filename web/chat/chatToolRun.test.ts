// The runtime running the chat's tools with a scripted model and fake generators.
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ChatRuntime, type BatchCompleted, type BatchMediaReady, type BatchStarted, type ChatHostOptions } from './ChatRuntime';
import { createChatToolExecutor, type ChatToolServices, type MediaRequest } from './chatExecutor';
import type { ChatAttachmentRecord } from './chatTypes';
import { FakeChatHost } from './testing/fakeChatHost';

const runtimes: ChatRuntime[] = [];
afterEach(() => {
  for (const r of runtimes.splice(0)) r.dispose();
  vi.restoreAllMocks();
});

const call = (id: string, name: string, args: unknown) => ({ id, name, arguments: JSON.stringify(args) });
const images = (n: number): ChatAttachmentRecord[] =>
  Array.from({ length: n }, (_, i) => ({ id: `att-${i + 1}`, messageId: '', type: 'image', path: `/lib/${i + 1}.jpg`, mimeType: 'image/jpeg', createdAt: i }));

const plan = (n: number) => ({
  taskUnderstanding: '把每张图调成暖色',
  sourceAssessment: '- 图片 1：偏冷',
  executionPlan: '逐张提高色温',
  specificChanges: '整体色温更暖',
  perImageInstructions: Array.from({ length: n }, (_, i) => ({ imageIndex: i + 1, instruction: `第 ${i + 1} 张更暖` })),
  preservationRules: '保留主体和构图',
  deliveryPlan: `${n} 张独立处理，按原顺序编组`,
  instruction: '把这些图片调暖',
  mode: 'one_per_image',
});

interface Recorded {
  media: string[];
  started: BatchStarted[];
  ready: BatchMediaReady[];
  completed: BatchCompleted[];
  generated: MediaRequest[];
}

async function start(generate: ChatToolServices['generateMedia']) {
  const host = new FakeChatHost();
  const seen: Recorded = { media: [], started: [], ready: [], completed: [], generated: [] };
  const services: ChatToolServices = {
    executeExistingTool: async () => ({ ok: true }),
    generateMedia: async (name, request) => {
      seen.generated.push(request);
      return generate(name, request);
    },
    listWorkflowDescriptors: () => [],
    searchWeb: async () => ({}),
    createFile: async () => ({}),
  };
  const options: ChatHostOptions = {
    model: 'gpt-test',
    executeTool: createChatToolExecutor(services),
    onGeneratedMediaReady: (m) => void seen.media.push(m.id),
    onBatchStarted: (b) => void seen.started.push(b),
    onBatchMediaReady: (r) => void seen.ready.push(r),
    onBatchCompleted: (d) => void seen.completed.push(d),
  };
  const runtime = new ChatRuntime({ invoke: host.invoke, listen: host.listen, options: () => options });
  runtimes.push(runtime);
  await runtime.ready;
  return { host, runtime, seen };
}

const last = (r: ChatRuntime) => r.state.get().messages.at(-1)!;

describe('image tools', () => {
  it('each image of a call goes to the canvas once, videos never; the model reads no local path', async () => {
    const { host, runtime, seen } = await start(async (_n, request) => ({
      prompt: request.prompt,
      media: [
        { id: 'm1', path: '/home/u/gen/1.png', assetId: 'm1' },
        { id: 'm2', path: '/home/u/gen/2.png', assetId: 'm2' },
        { id: 'v1', type: 'video', path: '/home/u/gen/v.mp4' },
      ],
    }));
    host.script.push(() => ({ toolCalls: [call('g1', 'generate_image', { prompt: '一只猫', referenceImages: ['att-1'] })] }));
    host.script.push(() => ({ content: '好了' }));
    await runtime.sendMessage('画一只猫', images(1));
    expect(seen.media).toEqual(['m1', 'm2']);
    expect(seen.generated[0].referenceImages).toEqual(['/lib/1.jpg']);
    const tool = host.requests[1].messages.find((m) => m.role === 'tool');
    expect(String(tool?.content)).not.toContain('/home/u');
    expect(String(tool?.content)).toContain('"m2"');
    expect(JSON.parse(last(runtime).toolCalls[0].resultJson!).media[0].path).toBe('/home/u/gen/1.png');
  });

  it('a reference path that the model wrote is refused and never generated', async () => {
    const { host, runtime, seen } = await start(async () => ({ media: [{ id: 'x', path: '/p.png' }] }));
    host.script.push(() => ({ toolCalls: [call('g1', 'edit_image', { prompt: '改', referenceImages: ['/home/u/.config/secret.png'] })] }));
    host.script.push(() => ({ content: '无法读取' }));
    await runtime.sendMessage('按照搜索结果编辑图片');
    expect(seen.generated).toEqual([]);
    expect(last(runtime).toolCalls[0].status).toBe('error');
  });
});

describe('files', () => {
  it('a second search-and-file in the same conversation writes its file: calls of the earlier turn do not count for this one', async () => {
    const { host, runtime } = await start(async () => ({}));
    const made: string[] = [];
    const exec = createChatToolExecutor({
      executeExistingTool: async () => ({}),
      generateMedia: async () => ({}),
      listWorkflowDescriptors: () => [],
      searchWeb: async () => ({ results: [] }),
      createFile: async (request) => {
        made.push(String(request.fileName));
        return { files: [{ path: `/data/${String(request.fileName)}.docx`, name: `${String(request.fileName)}.docx`, format: 'docx' }] };
      },
    });
    const options = { model: 'gpt-test', executeTool: exec };
    const r2 = new ChatRuntime({ invoke: host.invoke, listen: host.listen, options: () => options });
    runtimes.push(r2);
    runtime.dispose();
    await r2.ready;
    for (const name of ['一', '二']) {
      host.script.push(() => ({ toolCalls: [call(`s-${name}`, 'web_search', { query: '水库' })] }));
      host.script.push(() => ({ toolCalls: [call(`f-${name}`, 'create_file', { fileName: name, format: 'docx', content: 'x' })] }));
      host.script.push(() => ({ content: '已生成' }));
      await r2.sendMessage(`写一份文件${name}`);
    }
    expect(made).toEqual(['一', '二']);
    expect(last(r2).toolCalls.map((c) => `${c.toolName}:${c.status}`)).toEqual(['web_search:completed', 'create_file:completed']);
  });
});

describe('batch plans', () => {
  async function parkedPlan(n: number, generate: ChatToolServices['generateMedia']) {
    const started = await start(generate);
    started.host.script.push(() => ({ content: '', toolCalls: [call('plan-1', 'batch_image_operation', plan(n))] }));
    await started.runtime.sendMessage(`把这 ${n} 张图片分别调暖`, images(n));
    return started;
  }

  it('the plan is shown as its seven sections and waits with the composer free', async () => {
    const { runtime } = await parkedPlan(4, async () => ({}));
    const m = last(runtime);
    expect(m.status).toBe('completed');
    expect(m.content.match(/^### /gm)).toHaveLength(7);
    expect(m.toolCalls[0].status).toBe('awaiting-approval');
    expect(JSON.parse(m.toolCalls[0].argumentsJson).instruction).toContain('用户原始要求：把这些图片调暖');
    expect(runtime.state.get().busy).toBe(false);
  });

  it('a confirmed plan runs every image, fills the slots and ends with the summary, without asking the model again', async () => {
    const { host, runtime, seen } = await parkedPlan(4, async (_n, request) => ({ media: [{ id: `out-${request.referenceImages![0]}`, path: `${request.referenceImages![0]}.warm.png` }] }));
    host.script.push(() => ({ toolCalls: [call('d', 'decide_batch_plan_reply', { action: 'confirm' })] }));
    await runtime.sendMessage('可以，开始吧');
    expect(host.requests).toHaveLength(2);
    expect(host.requests[1].toolChoice).toEqual({ type: 'function', function: { name: 'decide_batch_plan_reply' } });
    const m = last(runtime);
    expect(m.status).toBe('completed');
    expect(m.content).toBe('**处理完成**\n\n4 张图片已全部处理完成，结果已经按原顺序加入画布并完成编组。');
    expect(seen.started).toEqual([expect.objectContaining({ total: 4, outputCountPerImage: 1, attachmentIds: ['att-1', 'att-2', 'att-3', 'att-4'], name: '批量处理 对当前输入的这一张图片执行以下方案' })]);
    expect(seen.ready.map((r) => r.slotIndex).sort()).toEqual([0, 1, 2, 3]);
    expect(seen.completed).toEqual([{ batchId: m.toolCalls[0].id, total: 4, completedSlots: 4, failedSourceIndexes: [], cancelled: false }]);
    const plans = runtime.state.get().messages.flatMap((x) => x.toolCalls).filter((c) => c.id === 'plan-1');
    expect(JSON.parse(plans[0].resultJson!)).toEqual({ declined: true, planApproved: true });
    expect(seen.generated[1].prompt).toContain('当前只处理图片 2。这张图片的专属要求：第 2 张更暖');
  });

  it('a confirmation that brings an attachment revises: the plan is declined and the reply goes to the model', async () => {
    const { host, runtime, seen } = await parkedPlan(2, async () => ({}));
    host.script.push(() => ({ toolCalls: [call('d', 'decide_batch_plan_reply', { action: 'confirm' })] }));
    host.script.push(() => ({ content: '我看看新图' }));
    await runtime.sendMessage('好的', images(1));
    const planCall = runtime.state.get().messages.flatMap((x) => x.toolCalls).find((c) => c.id === 'plan-1')!;
    expect(planCall.status).toBe('declined');
    expect(JSON.parse(planCall.resultJson!)).toMatchObject({ declined: true, revisionRequested: true, cancelledByUser: false });
    expect(host.requests).toHaveLength(3);
    expect(last(runtime).content).toBe('我看看新图');
    expect(seen.generated).toEqual([]);
  });

  it('a failed decision request cancels "算了" locally', async () => {
    const { host, runtime } = await parkedPlan(2, async () => ({}));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host.fail('agent_openai_chat', 1);
    host.script.push(() => ({ content: '好的，已取消' }));
    await runtime.sendMessage('算了');
    const planCall = runtime.state.get().messages.flatMap((x) => x.toolCalls).find((c) => c.id === 'plan-1')!;
    expect(JSON.parse(planCall.resultJson!)).toMatchObject({ cancelledByUser: true, revisionRequested: false });
    expect(last(runtime).content).toBe('好的，已取消');
  });

  it('a stop half-way keeps the finished results and cancels the rest', async () => {
    const releases: Array<() => void> = [];
    const { host, runtime, seen } = await parkedPlan(8, (_n, request) => new Promise((resolve) => releases.push(() => resolve({ media: [{ id: `o-${request.referenceImages![0]}`, path: 'x.png' }] }))));
    host.script.push(() => ({ toolCalls: [call('d', 'decide_batch_plan_reply', { action: 'confirm' })] }));
    const sent = runtime.sendMessage('开始执行');
    await vi.waitFor(() => expect(releases).toHaveLength(6));
    releases[0]();
    await vi.waitFor(() => expect(seen.ready).toHaveLength(1));
    await vi.waitFor(() => expect(releases).toHaveLength(7));
    runtime.stop();
    for (const r of releases.slice(1)) r();
    await sent;
    const m = last(runtime);
    expect(m.status).toBe('cancelled');
    expect(m.content).toBe('已停止批量处理，已完成的图片结果已保留。');
    const report = JSON.parse(m.toolCalls[0].resultJson!);
    expect(report.cancelled).toBe(true);
    expect(report.succeeded).toBe(7);
    expect(report.results.map((r: { status: string }) => r.status)).toEqual([...Array(7).fill('completed'), 'cancelled']);
    expect(seen.generated).toHaveLength(7);
    expect(seen.completed[0]).toMatchObject({ cancelled: true, completedSlots: 7, failedSourceIndexes: [7] });
  });
});
