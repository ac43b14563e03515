import { describe, expect, it } from 'vitest';

import { AgentConversationStore } from './conversations';
import { AgentController } from './controller';
import { DEFAULT_AGENT_SETTINGS } from './settings';

type Rec = Record<string, unknown>;

function setup(answer: string, openDraft: unknown = null) {
  const requests: Rec[] = [];
  const toolRuns: Array<{ name: string; args: Rec }> = [];
  const traces: Array<Rec & { id: string }> = [];
  let n = 0;
  const store = new AgentConversationStore({ storage: null, newId: (p) => `${p}-${++n}`, provider: () => 'openai-compatible', retainHistory: () => false, notify: () => undefined });
  const controller = new AgentController({
    store,
    invoke: (async (cmd: string, args: Rec = {}) => {
      if (cmd !== 'agent_openai_chat') throw new Error(`unexpected ${cmd}`);
      requests.push(args.request as Rec);
      return { content: answer };
    }) as never,
    listenStream: () => () => undefined,
    settings: () => ({ ...DEFAULT_AGENT_SETTINGS, apiModel: 'planner-model' }),
    getContext: () => ({ surface: 'canvas', selectedIds: [], selectedItems: [], nodes: [], visualReferences: [{ nodeId: 'img-1', name: 'a.png', mediaType: 'image' }] }),
    executeTool: async (name, args) => {
      toolRuns.push({ name, args });
      return { draftId: 'draft-1' };
    },
    onNotice: () => undefined,
    traces: {
      append: (t) => void traces.push(t),
      merge: (id, patch) => {
        const at = traces.findIndex((t) => t.id === id);
        traces[at] = { ...traces[at], ...patch, id };
      },
    },
    workflowPlanning: { openDraft: () => openDraft, availability: () => ({ provider: 'openai-compatible', modelLabel: 'Planner', canPlanWorkflow: true }) },
  });
  const message = () => store.activeConversation.messages.at(-1)!;
  return { controller, requests, toolRuns, message, traces };
}

describe('workflow requests in the agent', () => {
  it('go to the planner, which opens the draft and ends without another model turn', async () => {
    const h = setup('Here you go: {"name": "评审", "outputs": [{"id": "hero"},]}');
    expect(await h.controller.sendMessage('帮我创建一个工业设计评审工作流')).toBe(true);
    expect(h.requests).toHaveLength(1);
    expect(h.requests[0].tools).toBeUndefined();
    expect(h.requests[0].model).toBe('planner-model');
    expect(h.toolRuns.map((r) => r.name)).toEqual(['canvas_create_workflow_draft']);
    expect((h.toolRuns[0].args.workflowDraft as Rec).name).toBe('评审');
    expect(h.toolRuns[0].args.selectedReferenceImageNodeIds).toEqual(['img-1']);
    expect(h.message().status).toBe('completed');
    expect(h.message().content.split('\n')[0]).toBe('规划方式：AI 深度设计');
    expect(h.traces[0].workflowIntentDetected).toBe(true);
    expect(h.controller.busy).toBe(false);
  });

  it('with an open draft, an edit is not planned again', async () => {
    const h = setup('{"reply": "好的", "actions": []}', { id: 'draft-1' });
    await h.controller.sendMessage('把比例改成 4:3');
    expect(h.requests[0].tools).toBeDefined();
    expect(h.toolRuns).toEqual([]);
  });

  it('a forced local route leaves the request to the local plan and the model turn', async () => {
    const h = setup('{"reply": "好的", "actions": []}');
    await h.controller.sendMessage('帮我创建一个工业设计评审工作流', { planningRoute: 'local_deterministic' });
    expect(h.requests[0].tools).toBeDefined();
    expect(h.toolRuns).toEqual([]);
  });

  it('records a failed plan so that quick planning can be offered', async () => {
    const h = setup('我无法生成');
    expect(await h.controller.sendMessage('帮我创建一个工业设计评审工作流')).toBe(false);
    expect(h.message()).toMatchObject({ status: 'error', content: 'AI 规划失败', error: 'AI 规划结果不是可解析的 Workflow Draft Proposal JSON', workflowPlanningFailure: { userText: '帮我创建一个工业设计评审工作流' } });
  });
});
