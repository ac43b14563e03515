// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { CanvasRunDeps } from '../../generation/canvasRun';
import { CUSTOM_PRESETS_KEY, type PromptPreset } from '../../generation/promptPresets';
import { CUSTOM_WORKFLOWS_KEY, INSTANCE_FILE_TYPE } from '../../generation/workflowLibrary';
import { openTestBoard } from '../testing/testBoard';
import type { CanvasNodeRecord } from '../types';
import { readWorkflowTemplate } from '../../generation/workflowRecords';
import { REPORT_GAP_MS, WorkflowTools } from './workflowTools';
import { AgentConversationStore } from '../../shared/agent/conversations';
import { canvasChatState } from '../../chat/chatOpen';
import { provideWorkflowConversations, workflowRunState } from '../../chat/workflowConversation';
import { workflowResultSink, type WorkflowResult } from '../../shared/agent/workflowResult';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const imageAi = { type: 'image-generator', presetPrompt: 'p', aspectRatio: '16:9', outputFormat: 'jpg', count: 1 };

/** Run deps whose generation answers at once with a cached local file. */
function instantDeps(requests: string[]): CanvasRunDeps {
  let n = 0;
  return {
    invoke: async <T,>(cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'cache_web_image') return `/cache/${String(args.name)}.png` as T;
      if (cmd === 'ensure_image_thumbnail_file') return '/cache/thumb.png' as T;
      return null as T;
    },
    generateImages: async (r: { prompt: string }) => {
      requests.push(r.prompt);
      n += 1;
      return [`data:image/png;base64,${n}`];
    },
    generateVideos: async () => [],
    prepareReferences: async () => ({ images: [], videos: [], audios: [], temporaryShareIds: [], usedRemoteFirst: false }),
    releaseTemporaryShares: () => undefined,
    shortMessage: (e: unknown) => String(e instanceof Error ? e.message : e),
    credentialSource: () => 'local',
    currentProvider: () => 'openai-compatible',
    keyOf: () => 'sk-test',
    newApiVideoKey: () => '',
    runtimes: () => ({}),
    pickerEntries: () => [],
    wallet: () => null,
    cacheDir: async () => '/cache',
    assetUrl: (p: string) => `asset://localhost${p}`,
    fileToLibrary: () => undefined,
    toast: () => undefined,
    refreshAccount: () => undefined,
    randomId: () => String(++n),
  } as unknown as CanvasRunDeps;
}

async function setup() {
  const { model, toasts } = await openTestBoard();
  const saved: Array<[string, string]> = [];
  const presetNodes: Array<[string, { x: number; y: number }]> = [];
  const requests: string[] = [];
  const invoke = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    if (cmd === 'save_dropped_file') {
      saved.push([String(args?.fileName), String(args?.dataUrl)]);
      return `/uploads/${String(args?.fileName)}` as T;
    }
    return null as T;
  };
  const tools = new WorkflowTools(model, {
    invoke,
    deps: () => instantDeps(requests),
    createPresetNode: (p: PromptPreset, at) => presetNodes.push([p.label, at]),
  });
  return { model, toasts, tools, saved, presetNodes, requests };
}

beforeEach(() => localStorage.clear());

describe('WorkflowTools', () => {
  it('places a built-in module and runs it through the canvas generation run', async () => {
    const { model, tools, requests, toasts } = await setup();
    const node = tools.insert('ecommerce-showcase', { x: 100, y: 100 })!;
    expect(node).toMatchObject({ x: 100, y: 100, width: 590, item: { name: '工作流 电商展示' }, ai: { type: 'workflow', presetId: 'ecommerce-showcase' } });
    tools.setRequest(node.id, '一盏台灯');
    const report = await tools.run(node.id);
    expect(report?.status).toBe('success');
    expect(requests).toHaveLength(3);
    expect(requests[0]).toContain('电商主图');
    expect(requests[0]).toContain('用户需求：\n一盏台灯');
    const stored = model.nodes.find((n) => n.id === node.id)!;
    expect(stored.ai?.status).toBe('success');
    expect(stored.ai?.outputs?.map((o) => [o.status, o.path])).toEqual([
      ['success', expect.stringMatching(/^\/cache\/.+\.png$/)],
      ['success', expect.stringMatching(/^\/cache\/.+\.png$/)],
    ]);
    expect(toasts.at(-1)).toBe('工作流「电商展示」完成：生成 2 张结果');
  });

  it('hands every change of the run report to the agent conversation, one message per module', async () => {
    const { tools } = await setup();
    let n = 0;
    const store = new AgentConversationStore({ storage: null, newId: (p) => `${p}-${++n}`, provider: () => 'openai-compatible', retainHistory: () => false, notify: () => undefined });
    const seen: WorkflowResult['status'][] = [];
    workflowResultSink.append = (r) => {
      seen.push(r.status);
      store.appendWorkflowResult(r);
    };
    try {
      const node = tools.insert('ecommerce-showcase', { x: 100, y: 100 })!;
      await tools.run(node.id);
      expect(seen[0]).toBe('running');
      expect(seen.at(-1)).toBe('success');
      const results = store.activeConversation.messages.filter((m) => m.type === 'workflow_result');
      expect(results).toHaveLength(1);
      expect(results[0]).toMatchObject({ status: 'completed', workflowResult: { workflowNodeId: node.id, status: 'success', completedSteps: 3, totalSteps: 3 } });
      expect(results[0].content).toMatch(/^已完成 3\/3 个步骤/);
    } finally {
      workflowResultSink.append = null;
    }
  });

  it('draws the board and writes the conversation once for a wave of nodes that finish together', async () => {
    const { model } = await openTestBoard();
    const handed: string[] = [];
    const tools = new WorkflowTools(model, { deps: () => instantDeps([]), handReport: (r) => handed.push(String(r.status)) });
    const wave = ['a', 'b', 'c', 'd'].map((id, i) => ({ id, x: 0, y: i * 500, ai: imageAi }));
    const node = tools.insert(readWorkflowTemplate({ id: 'wave', label: '一波', nodes: wave })!, { x: 0, y: 0 })!;
    let boardUpdates = 0;
    const off = model.store.changed.subscribe((changes) => {
      if (changes.some((c) => c.kind === 'updated' && c.after.id === node.id)) boardUpdates += 1;
    });
    try {
      expect((await tools.run(node.id))?.status).toBe('success');
    } finally {
      off();
    }
    // The run's start and its end; each node's start and finish came between them, in the same task.
    expect(handed).toEqual(['running', 'success']);
    expect(boardUpdates).toBe(2);
    const ai = model.nodes.find((n) => n.id === node.id)!.ai as Record<string, any>;
    expect(ai.status).toBe('success');
    expect(ai.workflowReport).toMatchObject({ status: 'success', completedSteps: 4, totalSteps: 4 });
    expect(ai.workflowReport.tasks.map((t: { status: string }) => t.status)).toEqual(['success', 'success', 'success', 'success']);
  });

  describe('a run that takes its time', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('hands the chat its progress at most once a report gap while the status stays, the start and the end at once', async () => {
      const { model } = await openTestBoard();
      const handed: Array<{ at: number; status: string; completed: number }> = [];
      const slow = instantDeps([]);
      const answer = slow.generateImages;
      // Each step answers 150 ms after it asks: six waves of one node take about 900 ms.
      slow.generateImages = async (r) => {
        await new Promise((resolve) => setTimeout(resolve, 150));
        return answer(r);
      };
      const tools = new WorkflowTools(model, {
        deps: () => slow,
        handReport: (r) => handed.push({ at: Date.now(), status: String(r.status), completed: Number(r.completedSteps) }),
      });
      const steps = Array.from({ length: 6 }, (_, i) => ({ id: `s${i}`, x: i * 700, y: 0, ai: imageAi, inputs: i > 0 ? [`s${i - 1}`] : [] }));
      const node = tools.insert(readWorkflowTemplate({ id: 'chain', label: '一串', nodes: steps })!, { x: 0, y: 0 })!;
      const began = Date.now();
      let report: Awaited<ReturnType<WorkflowTools['run']>> | undefined;
      void tools.run(node.id).then((r) => (report = r));
      for (let i = 0; i < 200 && report === undefined; i++) await vi.advanceTimersByTimeAsync(20);
      expect(report?.status).toBe('success');
      const took = Date.now() - began;
      expect(took).toBeGreaterThanOrEqual(900);

      expect(handed[0]).toMatchObject({ status: 'running', completed: 0 });
      expect(handed.at(-1)).toMatchObject({ status: 'success', completed: 6 });
      const running = handed.filter((h) => h.status === 'running');
      for (let i = 1; i < running.length; i++) expect(running[i].at - running[i - 1].at).toBeGreaterThanOrEqual(REPORT_GAP_MS);
      // Progress still arrives between the two ends (once a frame, each node's start and finish would be one each).
      expect(running.some((h) => h.completed > 0 && h.completed < 6)).toBe(true);
      expect(handed.length).toBeLessThanOrEqual(2 + Math.ceil(took / REPORT_GAP_MS));
      // The board followed every step meanwhile, and ends with the report the chat got last.
      const ai = model.nodes.find((n) => n.id === node.id)!.ai as Record<string, any>;
      expect(ai.workflowReport).toMatchObject({ status: 'success', completedSteps: 6, totalSteps: 6 });
    });
  });

  it('asks the canvas chat for a conversation titled with the workflow before the run, whose card then follows the run', async () => {
    const { tools } = await setup();
    const titles: string[] = [];
    const off = provideWorkflowConversations(async (title) => {
      titles.push(title);
      return { id: `conv-${titles.length}` };
    }, () => undefined);
    try {
      const node = tools.insert('ecommerce-showcase', { x: 100, y: 100 })!;
      await tools.run(node.id);
      expect(titles).toEqual(['电商展示']);
      expect(canvasChatState.get().open).toBe(true);
      expect(workflowRunState.get()).toMatchObject({ conversationId: 'conv-1', result: { workflowNodeId: node.id, status: 'success' } });
    } finally {
      off();
      workflowRunState.set({ conversationId: null, result: null });
      canvasChatState.set({ open: false });
    }
  });

  it('runs a finished module again as a copy beside it', async () => {
    const { model, tools, toasts } = await setup();
    const node = tools.insert('cmf-review', { x: 100, y: 100 })!;
    await tools.run(node.id);
    const before = model.nodes.find((n) => n.id === node.id)!;
    await tools.rerun(node.id);
    const modules = model.nodes.filter((n) => n.ai?.type === 'workflow');
    expect(modules).toHaveLength(2);
    expect(model.nodes.find((n) => n.id === node.id)).toEqual(before);
    expect(modules[1].x).toBe(before.x + before.width + 80);
    expect(modules[1].ai?.status).toBe('success');
    expect(toasts).toContain('已复制工作流模块，开始再次运行');
  });

  it('runs a Design Agent step with the pictures wired into the module and a stable routing key', async () => {
    const { model, toasts } = await openTestBoard();
    const chats: any[] = [];
    const invoke = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      if (cmd === 'agent_openai_chat') {
        chats.push((args as { request: unknown }).request);
        return { content: '{"global":"共享策略","targets":{"hero_main":"主图专用","detail_macro":"细节专用"}}' } as T;
      }
      return null as T;
    };
    const prompts: string[] = [];
    const tools = new WorkflowTools(model, { invoke, deps: () => instantDeps(prompts) });
    const module = tools.insert('product-details-five-images', { x: 600, y: 100 })!;
    model.addNodes([{ id: 'photo', x: 100, y: 100, width: 200, height: 150, item: { id: 'photo-item', type: 'image', name: '产品照.png', path: PNG } }]);
    model.connectInput('photo', module.id);
    tools.setRequest(module.id, '一台咖啡机');
    await tools.run(module.id);
    expect(toasts.join('\n')).not.toContain('失败');
    expect(chats).toHaveLength(1);
    const user = chats[0].messages[1].content;
    expect(user.filter((p: any) => p.type === 'image_url').map((p: any) => p.image_url.url)).toEqual([PNG]);
    expect(user[0].text).toContain('上游文字');
    expect(user[0].text).toContain('一台咖啡机');
    // the generators are named by their template node ids in the routing protocol
    expect(user[0].text).toContain('- ID: hero_main');
    // each generator receives the shared part and its own
    const hero = prompts.find((p) => p.includes('主图专用'))!;
    expect(hero).toContain('Automatically routed upstream context:');
    expect(hero).not.toContain('细节专用');
    // a generator the answer has no part for receives it whole
    expect(prompts.filter((p) => p.includes('"hero_main":"主图专用"'))).toHaveLength(3);
  });

  it('tells that no module is selected', async () => {
    const { tools, toasts } = await setup();
    await tools.runSelected();
    expect(toasts).toEqual(['先选中一个工作流模块']);
  });

  it('imports a dropped file: presets with their nodes, workflows first in the list, instances 52 px apart', async () => {
    const { model, tools, saved, presetNodes, toasts } = await setup();
    const wf = { label: '导入的', nodes: [{ id: 'g', ai: imageAi }, { id: 'f', x: 600, item: { type: 'image', name: 'logo.png', url: PNG } }] };
    const instance = { type: INSTANCE_FILE_TYPE, version: 1, workflow: { label: '实例', nodes: [{ id: 'g', ai: imageAi }] }, runtime: { internalSlotBindings: {} } };
    const counts = await tools.importValues([{ presets: [{ id: 'pp', label: '预设甲', prompt: '提示' }], workflows: [wf] }, instance, instance], { x: 400, y: 300 });
    expect(counts).toEqual({ presets: 1, workflows: 1, instances: 2 });
    expect(toasts.at(-1)).toBe('已导入 1 个预设、1 个工作流、2 个工作流实例');
    expect(presetNodes).toEqual([['预设甲', { x: 400, y: 300 }]]);
    expect(JSON.parse(localStorage.getItem(CUSTOM_PRESETS_KEY)!)[0].id).toBe('pp');
    const stored = JSON.parse(localStorage.getItem(CUSTOM_WORKFLOWS_KEY)!);
    expect(stored[0].label).toBe('导入的');
    expect(saved).toEqual([['logo.png', PNG]]);
    const modules = model.nodes.filter((n: CanvasNodeRecord) => n.ai?.type === 'workflow');
    expect(modules.map((n) => [n.x, n.y])).toEqual([[400, 300], [452, 352]]);
  });

  it('says so when a file holds nothing to import', async () => {
    const { tools, toasts } = await setup();
    await tools.importValues([{ hello: 1 }], null);
    expect(toasts).toEqual(['没有找到可导入的预设或工作流']);
  });

  it('fills a slot from the search strip: one picture replaces, several gather up to the limit', async () => {
    const { model, tools, toasts } = await setup();
    const template = {
      id: 'slots',
      label: '槽位',
      nodes: [
        { id: 'g', ai: imageAi, inputs: ['hero', 'refs'] },
        { id: 'hero', x: 600, internalSlot: { id: 'hero', label: '主图', required: true } },
        { id: 'refs', x: 1200, internalSlot: { id: 'refs', label: '参考', multiple: true, maxItems: 2 } },
      ],
    };
    const node = tools.insert(readWorkflowTemplate(template)!, { x: 0, y: 0 })!;
    expect(await tools.run(node.id)).toBeNull();
    expect(toasts.at(-1)).toBe('请先设置「主图」');
    tools.startSlotPick(node.id, 'hero');
    expect(tools.slotPick).toMatchObject({ label: '主图', multiple: false });
    tools.fillSlot({ id: 'a1', path: '/p/a1.png' });
    tools.startSlotPick(node.id, 'hero');
    tools.fillSlot({ id: 'a2', path: '/p/a2.png' });
    expect(tools.slotPick).toBeNull();
    tools.startSlotPick(node.id, 'refs');
    for (const id of ['r1', 'r2', 'r1', 'r3']) tools.fillSlot({ id, path: `/p/${id}.png` });
    const bindings = (model.nodes.find((n) => n.id === node.id)!.ai!.workflowRuntime as { internalSlotBindings: Record<string, { assets: Array<{ sourceItemId: string }> }> }).internalSlotBindings;
    expect(bindings.hero.assets.map((a) => a.sourceItemId)).toEqual(['a2']);
    expect(bindings.refs.assets.map((a) => a.sourceItemId)).toEqual(['r1', 'r3']);
    expect((await tools.run(node.id))?.status).toBe('success');
  });

  it('renames a template and the modules that use it', async () => {
    const { model, tools, toasts } = await setup();
    const node = tools.insert('cmf-review', { x: 0, y: 0 })!;
    expect(tools.rename(null, '新名', '')).toBeNull();
    expect(tools.rename('cmf-review', '  ', '')).toBeNull();
    expect(toasts.slice(-2)).toEqual(['请选择要修改的工作流', '请输入工作流名称']);
    const next = tools.rename('cmf-review', '材质评审', '新的说明')!;
    expect(next).toMatchObject({ id: 'cmf-review', label: '材质评审', hint: '新的说明', builtin: false });
    expect(toasts.at(-1)).toBe('已更新工作流「材质评审」');
    expect(tools.templates().find((t) => t.id === 'cmf-review')!.label).toBe('材质评审');
    const moved = model.nodes.find((n) => n.id === node.id)!;
    expect(moved.item.name).toBe('工作流 材质评审');
    expect(moved.ai).toMatchObject({ presetLabel: '材质评审', presetHint: '新的说明' });
  });
});
