import { describe, expect, it } from 'vitest';

import {
  buildDraftFromProposal,
  buildPlannerMessages,
  detectAgentWorkflowIntent,
  normaliseStepId,
  parseDraftProposal,
  planningRoute,
  planWorkflowWithAi,
  type PlannerHost,
} from './workflowPlanner';

describe('workflow intent with and without an open draft', () => {
  const draft = { id: 'draft-1' };
  it.each([
    ['把比例改成 4:3', draft, false],
    ['重新规划这个工作流', draft, true],
    ['保存这个工作流', draft, false],
    ['改成 5 页', draft, false],
    ['删除 CMF 图', draft, false],
    ['不要策略分析', draft, false],
    ['所有文字都改成英文', draft, false],
    ['re-plan the workflow from scratch', draft, true],
    ['判断当前节点设计是否合理', draft, true],
    ['帮我创建一个工业设计评审工作流', null, true],
    ['帮我创建一个工业设计评审工作流', draft, true],
    ['把比例改成 4:3', null, false],
    ['画一只猫', null, false],
  ])('%s (draft open: %s) -> %s', (text, open, expected) => {
    expect(detectAgentWorkflowIntent(text, open)).toBe(expected);
  });

  it('routes to the AI planner only when it may, unless forced or asked to plan quickly', () => {
    expect(planningRoute({ canPlanWorkflow: true })).toBe('remote_ai');
    expect(planningRoute({ canPlanWorkflow: false })).toBe('local_deterministic');
    expect(planningRoute({ canPlanWorkflow: true, quick: true })).toBe('local_deterministic');
    expect(planningRoute({ canPlanWorkflow: false, force: 'remote_ai' })).toBe('remote_ai');
  });
});

describe('proposal parsing', () => {
  it('finds the JSON among prose and forgives a trailing comma before "]"', () => {
    const text = '\uFEFF好的，这是方案：\n{"name": "评审 {草案}", "outputs": [{"id": "a", "prompt": "say \\"}\\""},]}\n希望有用 {not json}';
    const p = parseDraftProposal(text);
    expect(p.name).toBe('评审 {草案}');
    expect(p.outputs).toEqual([{ id: 'a', prompt: 'say "}"' }]);
  });

  it('takes a fenced block, skips objects without outputs, and fails on none', () => {
    expect(parseDraftProposal('```json\n{"outputs": [], "x": 1,}\n```').x).toBe(1);
    expect(parseDraftProposal('{"plan": 1} then {"outputs": [{"id": "b"}]}').outputs).toEqual([{ id: 'b' }]);
    expect(() => parseDraftProposal('no json {"plan": 1}')).toThrow('AI 规划结果不是可解析的 Workflow Draft Proposal JSON');
  });
});

describe('draft building', () => {
  it.each([
    ['Hero View', 'hero_view'],
    ['  __Ünï-Code__ ', 'n_-code'],
    ['!!!', 'fallback'],
    ['x'.repeat(60), 'x'.repeat(48)],
  ])('normalises id %s to %s', (raw, id) => {
    expect(normaliseStepId(raw, 'fallback')).toBe(id);
  });

  it('de-duplicates ids, binds bad roles to the reference and appends the request to prompts', () => {
    const d = buildDraftFromProposal(
      {
        outputs: [
          { id: 'Hero View', prompt: 'A hero', inputRoles: ['hero_view', 'later'] },
          { id: 'Hero View', prompt: 'Original request: kept', inputRoles: ['hero_view', 'strategy'] },
          { id: 'later', type: 'text_agent', order: 0, requiresReferenceImages: true },
        ],
        strategy: { enabled: true, prompt: '' },
        executionOrder: [['product_reference_image'], ['nobody'], ['Hero View', 'strategy']],
      },
      '做一个 4:3 的评审工作流',
    );
    expect(d.id).toMatch(/^workflow-draft-/);
    expect(d.name).toBe('AI 工作流草案');
    expect(d.inputs).toEqual([{ id: 'product_reference_image', label: '参考图', type: 'image', required: true }]);
    expect(d.outputs.map((o) => o.id)).toEqual(['later', 'hero_view', 'hero_view_2']);
    const [later, hero, hero2] = d.outputs;
    expect(hero.inputRoles).toEqual(['product_reference_image']);
    expect(hero2.inputRoles).toEqual(['hero_view', 'strategy']);
    expect(later).toMatchObject({ type: 'text_agent', requiresReferenceImages: false, inputRoles: ['product_reference_image'] });
    expect(hero.prompt).toBe('A hero\n\nOriginal request: "做一个 4:3 的评审工作流"');
    expect(hero2.prompt).toBe('Original request: kept');
    expect(later.prompt).toBe('Original request: "做一个 4:3 的评审工作流"');
    expect(hero.aspectRatio).toBe('4:3');
    expect(d.strategy).toMatchObject({ enabled: true, mode: 'enabled', title: '工作流策略', designAgentConfig: { agentRole: 'design_strategist' } });
    expect(d.languagePolicy.promptLanguage).toBe('zh-CN');
    expect(d.metadata).toMatchObject({ planningRoute: 'remote_ai', createdBy: 'app-agent', executionOrder: [['product_reference_image'], ['hero_view', 'strategy']] });
  });

  it('keeps the first 16 outputs, names inputs, and refuses what is not a proposal', () => {
    const outputs = Array.from({ length: 20 }, (_, i) => ({ id: `o${i}` }));
    const d = buildDraftFromProposal({ outputs, inputs: [{}, { type: 'text' }], languagePolicy: { imageTextLanguage: 'en', promptLanguage: 'klingon' } }, 'make a bilingual workflow');
    expect(d.outputs).toHaveLength(16);
    expect(d.inputs).toEqual([
      { id: 'product_reference_image', label: '参考输入', type: 'image', required: true },
      { id: 'input_2', label: '输入 2', type: 'text', required: true },
    ]);
    expect(d.languagePolicy).toMatchObject({ imageTextLanguage: 'en', promptLanguage: 'bilingual' });
    expect(() => buildDraftFromProposal([], 'x')).toThrow('Workflow Draft Proposal 不是 JSON 对象');
    expect(() => buildDraftFromProposal({ outputs: [] }, 'x')).toThrow('Workflow Draft Proposal 缺少 outputs');
  });
});

describe('the planner', () => {
  it('sends the two messages, builds the draft and opens it through one draft call', async () => {
    const steps: string[] = [];
    const sent: unknown[] = [];
    let content = '';
    const calls: Array<{ id: string; name: string; arguments: Record<string, unknown> }> = [];
    let n = 0;
    const host: PlannerHost = {
      invoke: async <T,>(_cmd: string, args?: Record<string, unknown>) => {
        sent.push(args);
        return { content: '方案如下 {"outputs": [{"id": "hero", "prompt": "p"},]}' } as T;
      },
      id: (prefix) => `${prefix}-${++n}`,
      step: (_c, _m, key, u) => steps.push(`${key}:${u.title}`),
      setActiveRequest: () => undefined,
      patchContent: (_c, _m, text) => {
        content = text;
      },
      apiModel: () => 'gpt-test',
      runDraftCall: async (call) => void calls.push(call),
    };
    const draft = await planWorkflowWithAi(host, {
      conversationId: 'c',
      messageId: 'm',
      userText: '做一个评审工作流',
      snapshot: { context: { surface: 'canvas' }, visualReferences: [{ nodeId: 'n1' }, { nodeId: 'n1' }, { nodeId: 'n2' }], userRequest: '做一个评审工作流' },
      availability: { provider: 'openai-compatible', modelLabel: 'GPT Test' },
      activeDraft: null,
    });
    const request = (sent[0] as { request: { requestId: string; messages: Array<{ role: string; content: string }>; model: string } }).request;
    expect(request.requestId).toMatch(/^workflow-planner-api-/);
    expect(request.model).toBe('gpt-test');
    expect(request.messages.map((m) => m.role)).toEqual(['system', 'user']);
    expect(JSON.parse(request.messages[1].content)).toMatchObject({ request: '做一个评审工作流', context: { surface: 'canvas' }, activeWorkflowDraft: null });
    expect(calls).toHaveLength(1);
    expect(calls[0].id).toMatch(/^workflow-planner-tool-/);
    expect(calls[0].arguments).toMatchObject({
      selectedReferenceImageNodeIds: ['n1', 'n2'],
      inputBindings: { product_reference_image: { kind: 'canvas_nodes', nodeIds: ['n1', 'n2'] } },
      languagePolicy: draft.languagePolicy,
    });
    expect(content).toBe('规划方式：AI 深度设计\n使用模型：GPT Test\n已生成结构化 Workflow Draft，正在创建可编辑草案。');
    expect(steps).toEqual([
      'workflow-planning-route:规划方式：AI 深度设计',
      'workflow-ai-request:正在请求 AI 生成 Workflow Draft Proposal',
      'workflow-ai-request:AI Draft Proposal 已返回',
      'workflow-proposal-validate:正在校验 Workflow Draft Proposal',
      'workflow-proposal-validate:Workflow Draft Proposal 校验完成',
    ]);
  });

  it('writes the system message with its fixed lines and the first 40 nodes', () => {
    const nodes = Array.from({ length: 45 }, (_, i) => ({ id: `n${i}`, type: 'image', extra: 'dropped' }));
    const [system, user] = buildPlannerMessages('x', { nodes }, { id: 'd' });
    const lines = system.content.split('\n');
    expect(lines.slice(0, 5)).toEqual([
      'You are a workflow design planner inside Quillory.',
      'Return only one JSON object. Do not use markdown. Do not call tools. Do not manipulate the canvas.',
      'Design a structured Workflow Draft Proposal for a local app to validate and convert into an editable draft.',
      'The app, not you, will validate schema, de-duplicate IDs, validate input references, append the original request to prompts, and create the draft UI.',
      'Use stable ASCII ids. Keep prompts specific, editable, and implementation-ready. Prefer the user language for visible copy policy.',
    ]);
    expect(lines[7]).toBe('Required JSON shape:');
    const shape = JSON.parse(lines.slice(8).join('\n'));
    expect(shape.outputs[0].designAgentConfig.thinkingMode).toBe('analysis|generation|review');
    const body = JSON.parse(user.content);
    expect(body.context.nodes).toHaveLength(40);
    expect(body.context.nodes[0]).toEqual({ id: 'n0', type: 'image' });
    expect(body.activeWorkflowDraft).toEqual({ id: 'd' });
  });

  it('plans through a new Codex thread, and a stopped turn cancels the plan', async () => {
    const steps: string[] = [];
    const asked: Array<{ system: string; userText: string; references: unknown[] }> = [];
    let answer: string | null = '{"outputs": [{"id": "a"}]}';
    const calls: unknown[] = [];
    const host: PlannerHost = {
      invoke: async () => {
        throw new Error('no API call on the Codex road');
      },
      id: (p) => p,
      step: (_c, _m, key, u) => steps.push(`${key}:${u.title}:${u.detail ?? ''}`),
      setActiveRequest: () => undefined,
      patchContent: () => undefined,
      apiModel: () => '',
      codexPlan: async (r) => {
        asked.push(r);
        r.onThread('thr-1');
        return answer;
      },
      runDraftCall: async (c) => void calls.push(c),
    };
    const request = { conversationId: 'c', messageId: 'm', userText: '做工作流', snapshot: { context: {}, visualReferences: [{ nodeId: 'n1' }], userRequest: '做工作流' }, availability: { provider: 'codex', modelLabel: 'gpt-5' }, activeDraft: null };
    await planWorkflowWithAi(host, request);
    expect(asked[0].system.startsWith('You are a workflow design planner inside Quillory.')).toBe(true);
    expect(JSON.parse(asked[0].userText).request).toBe('做工作流');
    expect(asked[0].references).toEqual([{ nodeId: 'n1' }]);
    expect(steps.slice(0, 3)).toEqual(['workflow-planning-route:规划方式：AI 深度设计:使用模型：gpt-5', 'workflow-codex-thread:正在连接 AI 规划器:', 'workflow-codex-thread:AI 规划器已连接:threadId: thr-1']);
    expect(calls).toHaveLength(1);
    answer = null;
    await expect(planWorkflowWithAi(host, request)).rejects.toThrow('AI 规划已取消');
  });

  it('fails on an empty answer', async () => {
    const host = {
      invoke: async <T,>() => ({ content: '  ' }) as T,
      id: (p: string) => p,
      step: () => undefined,
      setActiveRequest: () => undefined,
      patchContent: () => undefined,
      apiModel: () => '',
      runDraftCall: async () => undefined,
    };
    await expect(
      planWorkflowWithAi(host, { conversationId: 'c', messageId: 'm', userText: 'x', snapshot: { context: {}, visualReferences: [], userRequest: 'x' }, availability: { provider: 'openai-compatible', modelLabel: 'm' }, activeDraft: null }),
    ).rejects.toThrow('AI 规划没有返回内容');
  });
});
