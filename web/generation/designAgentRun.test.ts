import { describe, expect, it, vi } from 'vitest';

import {
  executeDesignAgentNode,
  parseRoutedAnswer,
  prepareVisuals,
  routedContextFor,
  routedOutputText,
  routingProtocolText,
  routingTargets,
  upstreamTexts,
  type AgentRunNode,
  type PreparedImage,
} from './designAgentRun';
import { wiredTexts } from './canvasRun';
import { PROMPT_CUT_MARKER, utf8Length } from './imageRules';
import { SEEDANCE_SKILL_TEXT } from './seedanceSkill';
import { GENERAL_ASSISTANT_PROMPT } from '../shared/agent/settings';

// A small fake board: text, image, generator and Design Agent nodes wired by id.
const text = (id: string, content: string, inputs: string[] = [], extra: Partial<AgentRunNode> = {}): AgentRunNode => ({ id, item: { type: 'text', content }, inputs, ...extra });
const agent = (id: string, content: string, inputs: string[] = [], extra: Partial<AgentRunNode> = {}): AgentRunNode =>
  text(id, content, inputs, { textMode: 'agent', designAgentConfig: { agentRole: 'design_strategist' }, ...extra });
const image = (id: string, path: string, extra: Partial<AgentRunNode> = {}): AgentRunNode => ({ id, item: { type: 'image', name: `${id}.png`, path }, inputs: [], ...extra });
const generator = (id: string, inputs: string[], extra: Record<string, unknown> = {}): AgentRunNode => ({
  id,
  item: { type: 'text', name: `生图 ${id}` },
  inputs,
  ai: { type: 'image-generator', prompt: `任务 ${id}`, ...extra },
});

function fakeInvoke(answer = '结果') {
  const calls: Array<{ name: string; args: any }> = [];
  const invoke = vi.fn(async (name: string, args: any) => {
    calls.push({ name, args });
    if (name === 'agent_openai_chat') return { content: answer };
    throw new Error(`unexpected ${name}`);
  });
  return { invoke: invoke as any, calls };
}

const prepared = (refs: readonly { nodeId: string; name: string; kind: 'image' | 'video' }[]) =>
  refs.map((r): PreparedImage => ({ ...r, dataUrl: `data:image/jpeg;base64,${r.nodeId}` }));

describe('routed answers', () => {
  it.each([
    ['plain object', '{"global":"g","targets":{}}'],
    ['code fence', '```json\n{"global":"g","targets":{}}\n```'],
    ['prose around a block with braces in strings', '前言 {"global":"g {x}","targets":{}} 后记'],
  ])('parses %s', (_n, answer) => {
    expect(parseRoutedAnswer(answer)?.global).toMatch(/^g/);
  });

  it('is null for a text with no object', () => {
    expect(parseRoutedAnswer('只是一段文字')).toBeNull();
    expect(parseRoutedAnswer('[1,2]')).toBeNull();
  });

  it.each([
    ['not routed', '普通结果', '普通结果'],
    ['global with escaped breaks', '{"global":"第一行\\\\n第二行\\\\t缩进","targets":{}}', '第一行\n第二行  缩进'],
    ['empty global shows the targets', '{"global":"","targets":{"a":"甲","b":["一","二"]}}', '甲\n\n---\n\n- 一\n- 二'],
    ['object global', '{"global":{"定位":"高端","数量":3},"targets":{}}', '- **定位**：高端\n- **数量**：3'],
  ])('displays %s', (_n, answer, shown) => {
    expect(routedOutputText(answer)).toBe(shown);
  });

  const routed = JSON.stringify({ global: '共享', targets: { gen_a: 'A 专用', gen_b: 'B 专用' }, strategy: { cmf: '磨砂' } });

  it.each([
    ['own target', { targetKeys: ['gen_b'] }, `Automatically routed upstream context:\n${JSON.stringify({ global: '共享', target: 'B 专用' }, null, 2)}`],
    ['missing key keeps the answer', { targetKeys: ['gen_c'] }, routed],
    ['bindings found', { bindings: ['strategy.cmf'] }, `Selected upstream context fields:\n${JSON.stringify({ 'strategy.cmf': '磨砂' }, null, 2)}`],
    ['a binding not found keeps the answer', { bindings: ['strategy.cmf', 'nope'] }, routed],
    ['nothing asked', {}, routed],
  ])('downstream context: %s', (_n, options, expected) => {
    expect(routedContextFor(routed, options)).toBe(expected);
  });

  it('an image generator reads only its own part of an upstream Design Agent answer', () => {
    const up = agent('up', '需求', [], { item: { type: 'text', content: '需求', remark: routed } });
    const gen = { ...generator('gen_a', ['up']) } as any;
    expect(wiredTexts(gen, (id) => (id === 'up' ? (up as any) : undefined))).toEqual([
      `Automatically routed upstream context:\n${JSON.stringify({ global: '共享', target: 'A 专用' }, null, 2)}`,
    ]);
  });
});

describe('routing targets', () => {
  it('walks plain nodes, stops at generators, and skips what lies behind them', () => {
    const nodes = [
      agent('a', '需求', [], { contextRouting: 'auto' }),
      generator('g1', ['a'], { presetLabel: '产品渲染', presetPrompt: '渲染任务' }),
      text('relay', '中转', ['a'], { textMode: 'plain' }),
      generator('g2', ['relay']),
      generator('g3', ['g1']),
      agent('other', '另一个', ['a']),
      generator('g4', ['other']),
    ];
    nodes[3] = { ...nodes[3], workflowTemplateNodeId: 'tpl_g2' };
    const targets = routingTargets(nodes[0], nodes);
    expect(targets).toEqual([
      { id: 'g1', label: '产品渲染', task: '渲染任务' },
      { id: 'tpl_g2', label: '生图 g2', task: '任务 g2' },
    ]);
    const protocol = routingProtocolText(targets);
    expect(protocol.split('\n')[0]).toBe('上下文自动路由协议：');
    expect(protocol).toContain('"g1": "仅供这个下游节点使用的上下文"');
    expect(protocol).toContain('- ID: tpl_g2\n  名称: 生图 g2\n  任务: 任务 g2');
  });

  it('stops at 32 targets', () => {
    const nodes = [agent('a', 'x', [], { contextRouting: 'auto' }), ...Array.from({ length: 40 }, (_, i) => generator(`g${i}`, ['a']))];
    expect(routingTargets(nodes[0], nodes)).toHaveLength(32);
  });
});

describe('executeDesignAgentNode', () => {
  const deps = (invoke: any, extra: Record<string, unknown> = {}) => ({
    invoke,
    settings: () => ({ apiModel: 'gpt-x', systemPrompt: '' }),
    notify: vi.fn(),
    now: () => 36 ** 3,
    random: () => 'abcdef',
    prepare: async (refs: any[], limit: number) => prepared(refs).slice(0, limit),
    ...extra,
  });

  it('fails without a requirement', async () => {
    const { invoke } = fakeInvoke();
    await expect(executeDesignAgentNode(agent('a', '  '), { sourceItems: [] }, deps(invoke))).rejects.toThrow('先在文字节点里输入需求');
  });

  it('sends the requirement, upstream texts in order and the routing protocol', async () => {
    const { invoke, calls } = fakeInvoke('{"global":"g","targets":{}}');
    const nodes = [
      text('t1', '上游一'),
      text('t2', '', ['t1'], { item: { type: 'text', content: '内容', remark: '结果二' } }),
      agent('a', '做一个台灯', ['t2', 't1'], { contextRouting: 'auto' }),
      generator('g1', ['a']),
    ];
    const update = vi.fn();
    const out = await executeDesignAgentNode(nodes[2], { sourceItems: nodes, updateTextOutput: update, showResultToast: true }, deps(invoke));
    expect(out).toBe('{"global":"g","targets":{}}');
    expect(update).toHaveBeenCalledWith(out);
    const request = calls[0].args.request;
    expect(request.requestId).toBe('canvas_text_agent_1000_abcdef');
    expect(request.model).toBe('gpt-x');
    const user: string = request.messages[1].content;
    expect(user.startsWith('当前文字节点需求：\n做一个台灯\n\n上游文字 1：\n结果二\n\n上游文字 2：\n上游一\n\n上下文自动路由协议：')).toBe(true);
    expect(request.messages[0].content).toContain('只输出协议要求的 JSON');
    expect(request.messages[0].content).toContain('当前节点角色：设计策略 (design_strategist)。');
  });

  it.each([
    ['tarvenn-agent', undefined],
    ['  AUTO ', undefined],
    ['', undefined],
    [' my-model ', 'my-model'],
  ])('model %j is sent as %j', async (apiModel, sent) => {
    const { invoke, calls } = fakeInvoke();
    await executeDesignAgentNode(agent('a', 'x'), { sourceItems: [] }, deps(invoke, { settings: () => ({ apiModel }) }));
    expect(calls[0].args.request.model).toBe(sent);
    expect('model' in calls[0].args.request).toBe(sent !== undefined);
  });

  it('attaches at most six upstream pictures in order with their labels', async () => {
    const { invoke, calls } = fakeInvoke();
    const pics = Array.from({ length: 8 }, (_, i) => image(`p${i}`, `/tmp/p${i}.png`));
    const node = agent('a', '分析', pics.map((p) => p.id));
    await executeDesignAgentNode(node, { sourceItems: [...pics, node] }, deps(invoke));
    const content = calls[0].args.request.messages[1].content;
    const urls = content.filter((p: any) => p.type === 'image_url');
    expect(urls).toHaveLength(6);
    expect(urls[0]).toEqual({ type: 'image_url', image_url: { url: 'data:image/jpeg;base64,p0', detail: 'low' } });
    expect(content[0].text).toContain('已连接 6 张参考图，并随本次请求附加：\n图1（Image 1）：p0.png（nodeId: p0）');
    expect(content[1]).toEqual({ type: 'text', text: '紧随此文字的图片附件对应图1（Image 1）：p0.png' });
  });

  it('the Seedance role takes nine and numbers pictures and video frames apart', async () => {
    const { invoke, calls } = fakeInvoke();
    const refs = [
      image('p0', '/a.png'),
      { id: 'v0', item: { type: 'video', name: 'clip.mp4', thumbnail: '/clip.jpg' }, inputs: [] } as AgentRunNode,
      ...Array.from({ length: 9 }, (_, i) => image(`q${i}`, `/q${i}.png`)),
    ];
    const node = agent('a', '视频', refs.map((r) => r.id), { designAgentConfig: { agentRole: 'seedance_video_analyzer' } });
    await executeDesignAgentNode(node, { sourceItems: [...refs, node] }, deps(invoke));
    const [system, user] = calls[0].args.request.messages;
    expect(system.content).toContain(SEEDANCE_SKILL_TEXT);
    expect(user.content.filter((p: any) => p.type === 'image_url')).toHaveLength(9);
    expect(user.content[0].text).toContain('@图片1：p0.png（nodeId: p0）\n@视频1的预览帧：clip.mp4（nodeId: v0）\n@图片2：q0.png（nodeId: q0）');
    expect(user.content[0].text).toContain('视频附件这里只提供预览帧');
  });

  it.each([
    ['nothing readable', async () => [], '连接的参考图暂时无法读取，本次仅使用文字运行'],
    ['preparation throws', async () => { throw new Error('x'); }, '参考图准备失败，本次仅使用文字运行'],
  ])('%s: runs with text only and says so', async (_n, prepare, notice) => {
    const { invoke, calls } = fakeInvoke();
    const notify = vi.fn();
    const node = agent('a', '分析', ['p']);
    await executeDesignAgentNode(node, { sourceItems: [image('p', '/p.png'), node], showReferenceToast: true }, deps(invoke, { prepare, notify }));
    expect(notify).toHaveBeenCalledWith(notice);
    expect(typeof calls[0].args.request.messages[1].content).toBe('string');
  });

  it('cuts each message to 24,000 bytes and leaves a built-in system prompt out', async () => {
    const { invoke, calls } = fakeInvoke();
    const node = agent('a', '长'.repeat(20_000));
    await executeDesignAgentNode(node, { sourceItems: [node] }, deps(invoke, { settings: () => ({ systemPrompt: '内置', apiModel: '' }), builtInPrompts: ['内置'] }));
    const [system, user] = calls[0].args.request.messages;
    expect(utf8Length(user.content)).toBeLessThanOrEqual(24_000);
    expect(user.content).toContain(PROMPT_CUT_MARKER);
    expect(system.content.startsWith('你是画布中的 Design Agent Node 执行器。')).toBe(true);
  });

  it.each([
    ['the stored default', '你是Quillory内置的通用 AI 助手。首要职责是像普通通用 AI 助手一样自然交流。只有当用户明确要求操作素材库或画布、生成图片或视频、运行 Workflow，或请求确实需要这些能力时才调用工具；纯文本足以回答时直接用纯文本回答。', false],
    ["the page's general prompt", GENERAL_ASSISTANT_PROMPT, false],
    ["the user's own", '你是一位资深工业设计师。', true],
  ])('a system prompt that is %s is sent: %s', async (_n, systemPrompt, sent) => {
    const { invoke, calls } = fakeInvoke();
    await executeDesignAgentNode(agent('a', 'x'), { sourceItems: [] }, deps(invoke, { settings: () => ({ systemPrompt }) }));
    const system: string = calls[0].args.request.messages[0].content;
    expect(system.startsWith(`${systemPrompt}\n\n你是画布中的 Design Agent Node 执行器。`)).toBe(sent);
    expect(system.startsWith('你是画布中的 Design Agent Node 执行器。')).toBe(!sent);
  });

  it('fails on an empty answer', async () => {
    const { invoke } = fakeInvoke('   ');
    await expect(executeDesignAgentNode(agent('a', 'x'), { sourceItems: [] }, deps(invoke))).rejects.toThrow('Agent API 没有返回可写入的文字结果');
  });
});

describe('prepareVisuals', () => {
  it('keeps addresses, reads local files through their shrunken copy, a video by its frame, up to the limit', async () => {
    const calls: string[] = [];
    const invoke = vi.fn(async (name: string, args: any) => {
      calls.push(`${name}:${args.source ?? args.path}`);
      if (name === 'prepare_chat_vision_image') {
        if (args.source === '/big.png') return { path: '/cache/small.jpg' };
        throw new Error('cannot');
      }
      if (name === 'read_local_image_data_url') {
        if (args.path === '/missing.png') throw new Error('gone');
        return `data:image/jpeg;base64,${args.path}`;
      }
      return null;
    }) as any;
    const refs = [
      { nodeId: 'a', name: 'a', kind: 'image' as const, url: 'https://x.test/a.png' },
      { nodeId: 'b', name: 'b', kind: 'image' as const, path: '/big.png' },
      { nodeId: 'c', name: 'c', kind: 'image' as const, path: '/missing.png' },
      { nodeId: 'v', name: 'v', kind: 'video' as const, path: '/clip.mp4', thumbnail: '/clip.jpg' },
      { nodeId: 'd', name: 'd', kind: 'image' as const, path: '/d.png' },
    ];
    const out = await prepareVisuals(invoke, refs, 3);
    expect(out.map((r) => [r.nodeId, r.dataUrl])).toEqual([
      ['a', 'https://x.test/a.png'],
      ['b', 'data:image/jpeg;base64,/cache/small.jpg'],
      ['v', 'data:image/jpeg;base64,/clip.jpg'],
    ]);
    expect(calls).not.toContain('read_local_image_data_url:/clip.mp4');
  });
});

describe('upstream texts', () => {
  it('reduces an upstream Design Agent answer to what the running node is routed', () => {
    const up = agent('up', 'x', [], { item: { type: 'text', content: 'x', remark: '{"global":"G","targets":{"a":"给 a"}}' } });
    const node = agent('a', 'y', ['up']);
    expect(upstreamTexts(node, (id) => (id === 'up' ? up : undefined))).toEqual([
      `上游文字 1：\nAutomatically routed upstream context:\n${JSON.stringify({ global: 'G', target: '给 a' }, null, 2)}`,
    ]);
  });
});
