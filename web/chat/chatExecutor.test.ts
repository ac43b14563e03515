import { describe, expect, it, vi } from 'vitest';

import { chatToolMessageContent } from './chatContext';
import {
  compactChatToolResult,
  completeChatToolArgs,
  createChatToolExecutor,
  executorTexts,
  readGeneratedFiles,
  type ChatToolServices,
} from './chatExecutor';
import { executeChatTool, gateTexts, type ChatToolContext } from './chatGate';
import type { ChatAttachmentRecord, ChatMessageRecord } from './chatTypes';

const image = (id: string, path: string): ChatAttachmentRecord => ({ id, messageId: 'u1', type: 'image', path, mimeType: 'image/png', createdAt: 1 });

function assistantWithMedia(id: string, media: Array<Record<string, unknown>>): ChatMessageRecord {
  return {
    id,
    conversationId: 'c1',
    role: 'assistant',
    content: '',
    status: 'completed',
    createdAt: 5,
    attachments: [],
    toolCalls: [{ id: `${id}-call`, messageId: id, toolName: 'generate_image', argumentsJson: '{}', resultJson: JSON.stringify({ media }), status: 'completed', createdAt: 5, completedAt: 6 }],
  };
}

function context(over: Partial<ChatToolContext> = {}): ChatToolContext {
  return { userText: '帮我处理', conversationId: 'c1', messageId: 'a1', recentMessages: [], currentUserAttachments: [], ...over };
}

function services() {
  const calls: Array<{ name: string; args: Record<string, unknown>; meta?: unknown }> = [];
  const s: ChatToolServices = {
    executeExistingTool: vi.fn(async (name, args, meta) => {
      calls.push({ name, args, meta });
      return name === 'canvas_apply_workflow' ? { nodeId: 'wf-node' } : { ok: true };
    }),
    generateMedia: vi.fn(async (_name, request) => ({ prompt: request.prompt, media: [{ id: 'img-1', path: '/data/out/1.png', assetId: 'asset-1' }] })),
    listWorkflowDescriptors: () => Array.from({ length: 30 }, (_, i) => ({ id: `w${i}`, label: i === 3 ? '产品海报' : `流程 ${i}`, hint: i === 4 ? '电商海报套图' : '通用' })),
    searchWeb: vi.fn(async (query, limit) => ({ query, limit })),
    createFile: vi.fn(async (request) => ({ files: [{ path: '/data/chat/c1/a.docx', name: 'a.docx', format: 'DOCX', size: 10 }], request })),
  };
  return { s, calls };
}

describe('the gate', () => {
  const run = (name: string, args: Record<string, unknown>, userText = '帮我处理') =>
    executeChatTool({ name, args, context: context({ userText }), executor: async () => ({ ran: name }), approvalMode: 'ask', approved: false });

  it.each([
    ['nope', {}, gateTexts.unsupported('nope')],
    ['generate_image', { prompt: '  ' }, gateTexts.emptyPrompt],
    ['generate_video', {}, gateTexts.emptyPrompt],
    ['batch_image_operation', { mode: 'one_per_image' }, gateTexts.emptyInstruction],
    ['batch_image_operation', { instruction: '调暖', mode: 'merge' }, gateTexts.batchMode],
    ['search_assets', { query: '' }, gateTexts.emptyAssetQuery],
    ['web_search', { query: ' ' }, gateTexts.emptySearchQuery],
    ['create_file', { fileName: 'a' }, gateTexts.fileNeedsName],
  ])('%s %j fails with its text', async (name, args, text) => {
    await expect(run(name, args)).rejects.toThrow(text);
  });

  it('only run_workflow waits, and not for a direct run request; the image tools run', async () => {
    expect(await run('run_workflow', { workflowId: 'w1' }, '这个流程怎么样')).toMatchObject({ requiresApproval: true });
    expect(await run('run_workflow', { workflowId: 'w1' }, '运行这个工作流')).toMatchObject({ requiresApproval: false });
    expect(await run('generate_image', { prompt: '猫' })).toMatchObject({ requiresApproval: false, result: { ran: 'generate_image' } });
    expect(await run('add_to_canvas', { mediaId: 'm' })).toMatchObject({ requiresApproval: false });
  });
});

describe('the executor', () => {
  it.each([
    [undefined, 6],
    [0, 6],
    [3, 3],
    [20, 8],
    [-4, 1],
  ])('web_search limit %s searches %s', async (limit, expected) => {
    const { s } = services();
    await createChatToolExecutor(s)('web_search', { query: '  Rust  ', limit }, context());
    expect(s.searchWeb).toHaveBeenCalledWith('Rust', expected);
  });

  it.each([
    [undefined, 6],
    [20, 8],
    [0, 6],
  ])('search_assets limit %s asks topK %s, with the filter keys', async (limit, topK) => {
    const { s, calls } = services();
    await createChatToolExecutor(s)('search_assets', { query: ' 猫 ', limit, filter: { type: 'image' } }, context());
    expect(calls[0]).toEqual({ name: 'mobrel_search_glimras', args: { query: '猫', topK, type: 'image' }, meta: { userRequest: '帮我处理' } });
  });

  it.each([
    [{ limit: 0 }, 12],
    [{ limit: 50 }, 20],
    [{ limit: 2 }, 2],
    [{ query: '海报' }, 2],
  ])('list_workflows %j lists %s', async (args, n) => {
    const { s } = services();
    const out = (await createChatToolExecutor(s)('list_workflows', args, context())) as { workflows: unknown[] };
    expect(out.workflows).toHaveLength(n);
  });

  it('create_file carries the conversation; add_to_canvas without ids fails; run_workflow applies then runs', async () => {
    const { s, calls } = services();
    const exec = createChatToolExecutor(s);
    await exec('create_file', { fileName: 'a', format: 'docx' }, context());
    expect(s.createFile).toHaveBeenCalledWith({ fileName: 'a', format: 'docx', conversationId: 'c1' });
    await expect(exec('add_to_canvas', {}, context())).rejects.toThrow(executorTexts.noCanvasMedia);
    await exec('add_to_canvas', { assetId: ' a1 ', mediaId: 'm1' }, context());
    expect(calls.at(-1)).toMatchObject({ name: 'mobrel_manage', args: { action: 'add_items_to_canvas', targetIds: ['a1'] } });
    const ran = await exec('run_workflow', { workflowId: 'w1', projectBrief: 'b' }, context());
    expect(calls.slice(-2).map((c) => [c.name, c.args])).toEqual([
      ['canvas_apply_workflow', { workflowId: 'w1', inputIds: [], projectBrief: 'b' }],
      ['canvas_run_workflow', { nodeIds: ['wf-node'] }],
    ]);
    expect(ran).toEqual({ nodeId: 'wf-node', result: { ok: true } });
    await exec('get_canvas_selection', {}, context());
    expect(calls.at(-1)).toMatchObject({ name: 'app_get_context', args: { scopes: ['canvas'], detail: 'compact' } });
  });

  it('a workflow that made no node fails', async () => {
    const { s } = services();
    s.executeExistingTool = async () => ({});
    await expect(createChatToolExecutor(s)('run_workflow', { workflowId: 'w' }, context())).rejects.toThrow(executorTexts.noWorkflowNode);
  });
});

describe('references from the model', () => {
  const turn = [image('att-1', '/home/u/Pictures/cat.png')];
  const history = [assistantWithMedia('a0', [{ id: 'gen-7', path: '/data/generated/7.png' }])];

  it.each([
    ['an attachment id', ['att-1'], ['/home/u/Pictures/cat.png']],
    ['a generated media id', ['gen-7'], ['/data/generated/7.png']],
    ['an https address', ['https://cdn.example.test/a.png'], ['https://cdn.example.test/a.png']],
  ])('%s is mapped on the page side', async (_what, refs, expected) => {
    const { s } = services();
    await createChatToolExecutor(s)('edit_image', { prompt: '调暖', referenceImages: refs }, context({ currentUserAttachments: turn, recentMessages: history }));
    expect(s.generateMedia).toHaveBeenCalledWith('edit_image', { prompt: '调暖', referenceImages: expected });
  });

  it.each([['/home/u/.ssh/id_rsa.png'], ['file:///etc/shadow'], ['http://169.254.169.254/latest'], ['asset://localhost/%2Fhome%2Fu%2Fa.png'], ['C:\\Users\\u\\a.png']])(
    '%s is refused before any generation',
    async (ref) => {
      const { s } = services();
      await expect(
        createChatToolExecutor(s)('generate_image', { prompt: 'x', referenceImages: [ref] }, context({ currentUserAttachments: turn, recentMessages: history })),
      ).rejects.toThrow(executorTexts.badReference(ref));
      expect(s.generateMedia).not.toHaveBeenCalled();
    },
  );
});

describe('completing the arguments', () => {
  const settings = { model: 'img-model', aspectRatio: '1:1', resolution: '' };

  it('the turn images become references by id, the listed ones when given; settings fill empty keys', () => {
    const ctx = { currentUserAttachments: [image('a', '/p/a.png'), image('b', '/p/b.png')], recentMessages: [] };
    expect(completeChatToolArgs('generate_image', { prompt: 'x', model: ' ' }, ctx, settings)).toEqual({ prompt: 'x', referenceImages: ['a', 'b'], model: 'img-model', aspectRatio: '1:1' });
    expect(completeChatToolArgs('edit_image', { prompt: 'x', attachmentIds: [' b '] }, ctx, settings).referenceImages).toEqual(['b']);
    expect(completeChatToolArgs('edit_image', { prompt: 'x', sourceImageId: 's' }, ctx, settings)).not.toHaveProperty('referenceImages');
    expect(completeChatToolArgs('generate_image', { prompt: 'x', aspectRatio: '9:16' }, ctx, settings).aspectRatio).toBe('9:16');
  });

  it('edit_image without attachments edits the newest generated image; add_to_canvas takes it too', () => {
    const recentMessages = [assistantWithMedia('a0', [{ id: 'old', path: '/o.png' }]), assistantWithMedia('a1', [{ id: 'g1', path: '/1.png' }, { id: 'g2', path: '/2.png', assetId: 'asset-2' }])];
    const ctx = { currentUserAttachments: [], recentMessages };
    expect(completeChatToolArgs('edit_image', { prompt: 'x' }, ctx, {})).toEqual({ prompt: 'x', sourceImageId: 'g2', referenceImages: ['g2'] });
    expect(completeChatToolArgs('add_to_canvas', {}, ctx, {})).toEqual({ mediaId: 'g2', assetId: 'asset-2' });
    expect(completeChatToolArgs('add_to_canvas', {}, { currentUserAttachments: [], recentMessages: [] }, {})).toEqual({});
  });
});

describe('compaction and the model view', () => {
  it('a search with 8 hits keeps 5, snippets cut at 520 and contents at 1,400 characters', () => {
    const hits = Array.from({ length: 8 }, (_, i) => ({ title: `t${i}`, url: `https://h${i}.test/`, snippet: '长'.repeat(600), content: 'c'.repeat(1_500), publishedAt: null }));
    const out = compactChatToolResult('web_search', { query: 'q', provider: 'p', searchedAt: 's', results: hits }) as { results: Array<Record<string, string>> };
    expect(out.results).toHaveLength(5);
    expect(out.results[0].snippet).toBe(`${'长'.repeat(520)}…`);
    expect(out.results[0].content).toBe(`${'c'.repeat(1_400)}…`);
    expect(out.results[0]).not.toHaveProperty('publishedAt');
    const short = compactChatToolResult('web_search', { results: [{ title: 't', snippet: ' s ', content: 'c' }] }) as { results: Array<Record<string, string>> };
    expect(short.results[0]).toEqual({ title: 't', snippet: 's', content: 'c' });
  });

  it('asset candidates: at most 8, with their defaults', () => {
    const out = compactChatToolResult('search_assets', { glimraCandidates: Array.from({ length: 10 }, (_, i) => ({ itemId: `i${i}`, name: 'n', reason: 'r' })) }) as { items: unknown[] };
    expect(out.items).toHaveLength(8);
    expect(out.items[0]).toEqual({ id: 'i0', name: 'n', type: 'image', description: 'r' });
  });

  it.each([
    ['generate_image', { prompt: 'p', media: [{ id: 'm', type: 'image', path: '/home/u/out.png', thumbnail: '/home/u/t.png', url: 'asset://localhost/x', assetId: 'a' }] }],
    ['create_file', { files: [{ id: 'f', name: 'a.docx', path: '/home/u/.local/share/q/chat/a.docx', format: 'docx' }] }],
    ['batch_image_operation', { ok: true, results: [{ attachmentId: 'x', status: 'completed', media: [{ id: 'm', path: '/home/u/o.png', url: 'file:///home/u/o.png' }] }] }],
  ])('no local path reaches the model from %s', (tool, result) => {
    const text = chatToolMessageContent(tool, compactChatToolResult(tool, result));
    expect(text).not.toMatch(/\/home\/u|file:|asset:/);
    expect(text).toContain('"id":"');
  });

  it('files are read from a finished create_file result', () => {
    expect(readGeneratedFiles({ files: [{ path: ' /x/a.docx ', format: ' DOCX ', size: 12 }, { path: '' }] })).toEqual([
      { id: expect.stringMatching(/^generated-file-/), name: 'AI 生成文件', path: '/x/a.docx', format: 'docx', size: 12 },
    ]);
  });
});
