import { describe, expect, it } from 'vitest';

import { readWorkflowTemplate } from './workflowRecords';
import {
  acquireRunLock,
  newWorkflowModule,
  releaseRunLock,
  runLockKey,
  runTexts,
  runWorkflowModule,
  type ModuleAi,
  type ModuleNode,
  type RunReport,
  type RuntimeNode,
  type WorkflowRunHost,
} from './workflowRun';

const imageAi = (prompt: string, extra: Record<string, unknown> = {}) => ({ type: 'image-generator', presetPrompt: prompt, aspectRatio: '16:9', outputFormat: 'jpg', count: 1, ...extra });
const img = (id: string, x: number, inputs: string[] = [], extra: Record<string, unknown> = {}) => ({ id, x, y: 0, item: { type: 'text', name: `AI ${id}` }, inputs, ai: imageAi(`P-${id}`, extra) });

interface Harness {
  host: WorkflowRunHost;
  module(): ModuleNode;
  toasts: string[];
  reports: RunReport[];
  calls: string[];
  waves: string[][];
}

/**
 * A host that runs image nodes instantly: an image node fails when its prompt holds FAIL; every
 * call is recorded with the calls that were in flight beside it, so waves can be read off.
 */
function harness(template: unknown, options: { content?: string; agent?: (n: RuntimeNode, texts: string[]) => Promise<string>; runtime?: unknown } = {}): Harness {
  const t = readWorkflowTemplate(template)!;
  let module: ModuleNode = newWorkflowModule(t, { x: 100, y: 100 }, { nodeId: 'mod', itemId: 'mod-item' });
  module = { ...module, item: { ...module.item, content: options.content ?? '' }, ai: { ...module.ai, ...(options.runtime ? { workflowRuntime: options.runtime } : {}) } };
  const toasts: string[] = [];
  const reports: RunReport[] = [];
  const calls: string[] = [];
  const waves: string[][] = [];
  let inFlight: string[] = [];
  let counter = 0;
  const begin = (id: string) => {
    calls.push(id);
    inFlight.push(id);
    if (inFlight.length === 1) waves.push([]);
    waves.at(-1)!.push(id);
  };
  const host: WorkflowRunHost = {
    canvasId: 'cv',
    module: () => module,
    externalNodes: () => [],
    patchModule: (update) => {
      module = { ...module, ai: { ...module.ai, ...update(module.ai as ModuleAi) } };
    },
    select: () => undefined,
    toast: (m) => toasts.push(m),
    notify: () => undefined,
    report: (r) => reports.push(JSON.parse(JSON.stringify(r))),
    saveCanvas: () => undefined,
    runImage: async (node, sources, update) => {
      begin(node.templateNodeId);
      await Promise.resolve();
      const prompt = String(node.ai?.presetPrompt ?? '');
      const texts = node.inputs.map((i) => sources.find((s) => s.id === i)).map((s) => String(s?.item.remark ?? s?.item.content ?? ''));
      inFlight = inFlight.filter((x) => x !== node.templateNodeId);
      if (prompt.includes('FAIL')) {
        update(() => ({ status: 'error', error: `boom ${node.templateNodeId}` }));
        return;
      }
      const count = Number(node.ai?.count ?? 1);
      const outputs = Array.from({ length: count }, (_, i) => ({ id: `o${++counter}`, status: 'success', path: `/out/${node.templateNodeId}-${i}.png`, url: `asset://${node.templateNodeId}`, seen: texts }));
      update(() => ({ status: 'success', outputs }));
    },
    runAgent: async (node, { texts }) => {
      begin(node.templateNodeId);
      await Promise.resolve();
      inFlight = inFlight.filter((x) => x !== node.templateNodeId);
      return options.agent ? options.agent(node, texts) : `策略(${texts.join('|')})`;
    },
    shortMessage: (e) => (e instanceof Error ? e.message : String(e)),
    newId: () => String(++counter),
  };
  return { host, module: () => module, toasts, reports, calls, waves };
}

describe('runWorkflowModule', () => {
  it('runs a diamond in waves and fills the outputs in order', async () => {
    const h = harness({ label: '菱形', nodes: [img('a', 0), img('b', 600, ['a']), img('c', 600, ['a'], {}), img('d', 1200, ['b', 'c'], { count: 2 })] });
    const report = await runWorkflowModule(h.host);
    expect(h.waves).toEqual([['a'], ['b', 'c'], ['d']]);
    expect(report).toMatchObject({ status: 'success', completedSteps: 4, totalSteps: 4 });
    expect(report!.tasks.map((t) => [t.id, t.status])).toEqual([['a', 'success'], ['b', 'success'], ['c', 'success'], ['d', 'success']]);
    const ai = h.module().ai!;
    expect(ai.status).toBe('success');
    expect(ai.outputs!.map((o) => [o.id, o.status, o.path])).toEqual([
      ['mod_workflow_final_output_d_0', 'success', '/out/d-0.png'],
      ['mod_workflow_final_output_d_1', 'success', '/out/d-1.png'],
    ]);
  });

  it('skips what depends on a failed node and names the first error', async () => {
    const h = harness({ label: '失败', nodes: [img('first', 0, [], { presetPrompt: 'FAIL' }), img('second', 600, ['first']), img('other', 0, [])] });
    const report = await runWorkflowModule(h.host);
    expect(h.calls).toEqual(['first', 'other']);
    const summary = runTexts.summary(2, 1, { name: 'AI first', message: 'boom first' });
    expect(summary).toBe('内部 2 个节点失败/跳过（跳过 1 个）；首个错误：AI first：boom first');
    expect(h.module().ai).toMatchObject({ status: 'error', error: summary });
    expect(report).toMatchObject({ status: 'partial', error: summary });
    expect(report!.tasks.map((t) => t.status)).toEqual(['failed', 'success', 'skipped']);
    expect(h.toasts.at(-1)).toBe('工作流「失败」部分完成：成功 1 个，失败/中断 2 个');
    const second = h.module().ai!.outputs!.find((o) => String(o.id).includes('second'))!;
    expect(second).toMatchObject({ status: 'error', error: summary });
    const snaps = (h.module().ai!.workflowRuntime as { nodeSnapshots: Record<string, { ai: { error: string } }> }).nodeSnapshots;
    expect(snaps.second.ai.error).toBe('上游依赖失败');
  });

  it('reports "error" when nothing succeeded', async () => {
    const h = harness({ label: '全错', nodes: [img('a', 0, [], { presetPrompt: 'FAIL' })] });
    expect((await runWorkflowModule(h.host))!.status).toBe('error');
  });

  it('feeds the request and the agent text downstream', async () => {
    const h = harness(
      { label: '带策略', nodes: [{ id: 'refs', x: 0, y: 0, item: { type: 'text', content: '参考' }, acceptsExternalInputs: true, externalInputTypes: ['text'], textMode: 'plain' }, { id: 'plan', x: 400, y: 0, item: { type: 'text', content: '写策略' }, inputs: ['refs'], designAgentConfig: { agentRole: 'design_strategist' } }, img('g', 900, ['plan'])] },
      { content: '做一款水杯' },
    );
    const report = await runWorkflowModule(h.host);
    expect(h.calls).toEqual(['plan', 'g']);
    expect(report!.textAssets).toEqual([{ nodeId: 'plan', title: '', content: '策略(参考|用户需求：\n做一款水杯)', agentRole: 'design_strategist' }]);
    const out = h.module().ai!.outputs![0];
    expect(out.seen).toEqual(['策略(参考|用户需求：\n做一款水杯)']);
    expect(h.toasts[0]).toBe('开始运行工作流「带策略」：2 个内部节点');
  });

  it('fails an agent node with an empty answer', async () => {
    const h = harness(
      { label: '空', nodes: [{ id: 't', x: 0, y: 0, item: { type: 'text', content: 'x' }, textMode: 'plain' }, { id: 'plan', x: 400, y: 0, item: { type: 'text' }, inputs: ['t'] }, img('g', 900, ['plan'])] },
      { agent: async () => '  ' },
    );
    const report = await runWorkflowModule(h.host);
    expect(report!.error).toBe('内部 2 个节点失败/跳过（跳过 1 个）；首个错误：任务 1：Agent API 没有返回文字结果');
  });

  it('succeeds without a request when the image node already has a stored result', async () => {
    const runtime = { nodeSnapshots: { g: { ai: { ...imageAi('p'), status: 'success', outputs: [{ id: 'old', status: 'success', path: '/kept.png' }] } } } };
    const h = harness({ label: '已有', nodes: [img('g', 0)] }, { runtime });
    const report = await runWorkflowModule(h.host);
    expect(h.calls).toEqual([]);
    expect(report!.status).toBe('success');
    expect(h.module().ai!.outputs![0]).toMatchObject({ status: 'success', path: '/kept.png' });
  });

  it('turns error when a final node gives fewer outputs than its slots', async () => {
    const h = harness({ label: '缺', nodes: [img('g', 0, [], { count: 2 })] });
    h.host.runImage = async (_n, _s, update) => update(() => ({ status: 'success', outputs: [{ status: 'success', path: '/one.png' }] }));
    const report = await runWorkflowModule(h.host);
    expect(report).toMatchObject({ status: 'partial', error: '部分终端输出没有生成' });
    expect(h.toasts.at(-1)).toBe('工作流「缺」部分输出缺失');
    expect(h.module().ai!.outputs!.map((o) => o.status)).toEqual(['success', 'error']);
    expect(h.module().ai!.outputs![1].error).toBe('没有生成这个输出');
  });

  it.each<[string, Record<string, unknown>, unknown, string]>([
    ['a required slot', { nodes: [img('g', 0, ['s']), { id: 's', x: 600, internalSlot: { id: 'hero', label: '主图', required: true } }] }, undefined, '请先设置「主图」'],
    ['two required slots', { nodes: [img('g', 0, ['s', 't']), { id: 's', x: 600, internalSlot: { id: 'a', label: '甲', required: true } }, { id: 't', x: 1200, internalSlot: { id: 'b', label: '乙', required: true } }] }, undefined, '请先设置：「甲」、「乙」'],
    ['a required request', { nodes: [img('g', 0)], userInput: { required: true, label: '产品描述' } }, undefined, '请输入产品描述后再运行'],
  ])('refuses %s', async (_name, extra, _r, text) => {
    const h = harness({ label: '前置', ...extra });
    expect(await runWorkflowModule(h.host)).toBeNull();
    expect(h.module().ai).toMatchObject({ status: 'error', error: text });
    expect(h.toasts).toEqual([text]);
  });

  it('refuses a second run of the same module while one runs', async () => {
    let release = () => undefined as void;
    const gate = new Promise<void>((r) => (release = r));
    const h = harness({ label: '锁', nodes: [img('g', 0)] });
    const slow = { ...h.host, runImage: async (...args: Parameters<WorkflowRunHost['runImage']>) => { await gate; return h.host.runImage(...args); } };
    const first = runWorkflowModule(slow);
    expect(await runWorkflowModule(h.host)).toBeNull();
    expect(h.toasts.at(-1)).toBe('这个工作流正在运行，请等待完成后再重试');
    release();
    expect((await first)!.status).toBe('success');
    // Released: the next run goes.
    expect((await runWorkflowModule(h.host))!.status).toBe('success');
  });

  it('keys the lock by canvas and module and holds it for its request only', () => {
    expect(runLockKey('c1', 'm1')).toBe('c1:workflow:m1');
    expect(acquireRunLock('c1', 'm1', 'r1')).toBe(true);
    expect(acquireRunLock('c1', 'm1', 'r2')).toBe(false);
    expect(acquireRunLock('c2', 'm1', 'r3')).toBe(true);
    releaseRunLock('c1', 'm1', 'r2');
    expect(acquireRunLock('c1', 'm1', 'r4')).toBe(false);
    releaseRunLock('c1', 'm1', 'r1');
    releaseRunLock('c2', 'm1', 'r3');
    expect(acquireRunLock('c1', 'm1', 'r5')).toBe(true);
    releaseRunLock('c1', 'm1', 'r5');
  });

  it('hands a running report at every change and a final one', async () => {
    const h = harness({ label: '报告', nodes: [img('a', 0), img('b', 600, ['a'])] });
    await runWorkflowModule(h.host);
    expect(h.reports[0]).toMatchObject({ status: 'running', completedSteps: 0, totalSteps: 2 });
    expect(h.reports.filter((r) => r.status === 'running').length).toBeGreaterThanOrEqual(4);
    expect(h.reports.at(-1)).toMatchObject({ status: 'success', completedSteps: 2, workflowName: '报告', workflowNodeId: 'mod' });
  });
});
