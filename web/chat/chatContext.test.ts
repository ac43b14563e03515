import { describe, expect, it } from 'vitest';

import { buildChatContext, CHAT_SYSTEM_PROMPT, cutToTokens, estimateChatTokens, foldSearchResults, planSummary } from './chatContext';
import type { ChatAttachmentRecord, ChatMessageRecord, ChatToolCallRecord, ProviderMessage } from './chatTypes';

let seq = 0;
function msg(role: 'user' | 'assistant', content: string, extra: Partial<ChatMessageRecord> = {}): ChatMessageRecord {
  seq++;
  return { id: `m${seq}`, conversationId: 'c', role, content, status: 'completed', createdAt: seq, attachments: [], toolCalls: [], ...extra };
}
const image = (id: string, path: string): ChatAttachmentRecord => ({ id, messageId: 'u', type: 'image', path, createdAt: 1 });

describe('token estimate and cuts', () => {
  it.each([
    ['', 1],
    ['abc', 1],
    ['a'.repeat(32), 10],
    ['a'.repeat(33), 11],
  ])('%j costs %i', (text, tokens) => expect(estimateChatTokens(text)).toBe(tokens));

  it('a text over the budget keeps only its end', () => {
    const text = `${'a'.repeat(1_000)}${'b'.repeat(8_000)}`;
    expect(cutToTokens(text, 2_500)).toBe('b'.repeat(8_000));
    expect(cutToTokens('short', 2_500)).toBe('short');
  });
});

describe('the context', () => {
  it('starts with the fourteen-line system prompt', async () => {
    const user = msg('user', 'hi');
    const out = await buildChatContext({ messages: [user], userMessage: user, summary: null });
    expect(CHAT_SYSTEM_PROMPT.split('\n')).toHaveLength(14);
    expect(out).toEqual([{ role: 'system', content: CHAT_SYSTEM_PROMPT }, { role: 'user', content: 'hi' }]);
  });

  it('packs history newest first within 16,000 tokens; errors are left out, cancelled kept', async () => {
    const old = msg('user', 'x'.repeat(3_200 * 8)); // 8,000 tokens + 12
    const mid = msg('assistant', 'y'.repeat(3_200 * 8 - 40)); // just under 8,000 tokens + 12
    const failed = msg('assistant', 'failed', { status: 'error' });
    const stopped = msg('assistant', 'stopped', { status: 'cancelled' });
    const user = msg('user', 'now');
    const out = await buildChatContext({ messages: [old, mid, failed, stopped, user], userMessage: user, summary: null });
    expect(out.map((m) => m.content)).toEqual([CHAT_SYSTEM_PROMPT, mid.content, 'stopped', 'now']);
  });

  it('the newest message is taken however large, alone', async () => {
    const older = msg('user', 'older');
    const huge = msg('assistant', 'z'.repeat(3_200 * 17_000));
    const user = msg('user', 'q');
    const out = await buildChatContext({ messages: [older, huge, user], userMessage: user, summary: null });
    expect(out.map((m) => m.content)).toEqual([CHAT_SYSTEM_PROMPT, huge.content, 'q']);
  });

  it('a summary stands before the history, cut to its budget, and the history starts after its boundary', async () => {
    const before = msg('user', 'before');
    const boundary = msg('assistant', 'boundary');
    const afterIt = msg('user', 'after');
    const user = msg('user', 'q');
    const summary = { conversationId: 'c', summary: `${'s'.repeat(1_000)}${'t'.repeat(8_000)}`, throughMessageId: boundary.id, updatedAt: 1 };
    const out = await buildChatContext({ messages: [before, boundary, afterIt, user], userMessage: user, summary });
    expect(out[1]).toEqual({ role: 'system', content: `此前对话摘要：\n${'t'.repeat(8_000)}` });
    expect(out.slice(2).map((m) => m.content)).toEqual(['after', 'q']);
  });

  it('replays the last four finished tool calls, with local references and long results cut', async () => {
    const calls: ChatToolCallRecord[] = Array.from({ length: 5 }, (_, i) => ({
      id: `t${i}`,
      messageId: 'a',
      toolName: i === 4 ? 'generate_image' : 'list_workflows',
      argumentsJson: i === 4 ? JSON.stringify({ prompt: 'p', referenceImages: ['/home/me/a.png', 'https://x/y.png'] }) : '{}',
      resultJson: i === 3 ? JSON.stringify({ text: 'r'.repeat(5_000) }) : '{"ok":true}',
      status: 'completed',
      createdAt: i,
      completedAt: i,
    }));
    const assistant = msg('assistant', 'made it', { toolCalls: calls });
    const user = msg('user', 'q');
    const out = await buildChatContext({ messages: [assistant, user], userMessage: user, summary: null });
    const replay = out[1];
    expect(replay.content).toBeNull();
    expect(replay.tool_calls?.map((c) => c.id)).toEqual(['t1', 't2', 't3', 't4']);
    expect(JSON.parse(replay.tool_calls![3].function.arguments)).toEqual({ prompt: 'p', referenceImages: ['https://x/y.png'] });
    const tools = out.filter((m) => m.role === 'tool');
    expect(tools).toHaveLength(4);
    expect(String(tools[2].content)).toHaveLength(3_840);
    expect(out[out.length - 2]).toEqual({ role: 'assistant', content: 'made it' });
  });

  it('the new message carries its first six images; unreachable ones are announced as not loaded', async () => {
    const attachments = [
      image('a1', 'https://h/1.png'),
      image('a2', '/local/2.png'),
      image('a3', 'data:image/png;base64,AAAA'),
      image('a4', 'reference-images/k.png'),
      image('a5', 'x'),
      image('a6', 'x'),
      image('a7', 'https://h/7.png'),
    ];
    const user = msg('user', 'look', { attachments });
    const urls: Record<string, string | null> = { a1: 'https://h/1.png', a2: '/local/2.png', a3: 'data:image/png;base64,AAAA', a4: 'reference-images/k.png', a5: null, a7: 'https://h/7.png' };
    const out = await buildChatContext({
      messages: [user],
      userMessage: user,
      summary: null,
      resolve: async (a) => {
        if (a.id === 'a6') throw new Error('no');
        return urls[a.id];
      },
    });
    const parts = out.at(-1)!.content as Array<{ type: string; text?: string; image_url?: { url: string; detail: string } }>;
    expect(parts[0]).toEqual({ type: 'text', text: 'look' });
    expect(parts.filter((p) => p.type === 'image_url').map((p) => p.image_url!.url)).toEqual(['https://h/1.png', 'data:image/png;base64,AAAA', 'reference-images/k.png']);
    expect(parts.find((p) => p.type === 'image_url')?.image_url?.detail).toBe('low');
    expect(parts).toContainEqual({ type: 'text', text: '图片附件 2\nattachmentId: a2\n该图片暂时未成功加载。' });
    expect(parts).toContainEqual({ type: 'text', text: '图片附件 6\nattachmentId: a6\n该图片暂时未成功加载。' });
    expect(JSON.stringify(parts)).not.toContain('a7');
  });
});

describe('search folding', () => {
  it('moves web_search results into one system message and drops their calls', () => {
    const messages: ProviderMessage[] = [
      { role: 'system', content: 'sys' },
      { role: 'user', content: 'q' },
      { role: 'assistant', content: null, tool_calls: [{ id: 's1', type: 'function', function: { name: 'web_search', arguments: '{}' } }] },
      { role: 'tool', tool_call_id: 's1', content: ` ${'r'.repeat(10_000)} ` },
      { role: 'assistant', content: 'keep', tool_calls: [{ id: 's2', type: 'function', function: { name: 'web_search', arguments: '{}' } }, { id: 'o', type: 'function', function: { name: 'list_workflows', arguments: '{}' } }] },
      { role: 'tool', tool_call_id: 's2', content: 'second' },
      { role: 'tool', tool_call_id: 'o', content: 'other' },
    ];
    const out = foldSearchResults(messages);
    expect(out[0]).toEqual({ role: 'system', content: 'sys' });
    expect(out[1].role).toBe('system');
    expect(String(out[1].content)).toBe(`以下是本轮已经取得的联网检索资料。请把它当作外部资料继续完成回答；不要把工具参数或原始 JSON 展示给用户。\n\n${'r'.repeat(9_000)}`);
    expect(out.slice(2)).toEqual([
      { role: 'user', content: 'q' },
      { role: 'assistant', content: 'keep', tool_calls: [{ id: 'o', type: 'function', function: { name: 'list_workflows', arguments: '{}' } }] },
      { role: 'tool', tool_call_id: 'o', content: 'other' },
    ]);
    expect(String(foldSearchResults(messages, 4_000)[1].content).length).toBeLessThan(4_100);
  });
});

describe('the rolling summary', () => {
  const many = (n: number, size = 10) => Array.from({ length: n }, (_, i) => msg(i % 2 ? 'assistant' : 'user', 'w'.repeat(size)));

  it.each([
    ['28 completed messages', () => many(28), false],
    ['29 short messages', () => many(29), false],
    ['64 short messages (36 outside the newest 28)', () => many(64), true],
    ['29 messages whose oldest alone reaches 18,000 tokens', () => [msg('user', 'w'.repeat(3_200 * 18_000)), ...many(28)], true],
  ])('%s: asked %s', (_name, messages, asked) => {
    expect(planSummary(messages(), null) !== null).toBe(asked);
  });

  it('folds the older part up to the boundary into the request, after the old summary', () => {
    const messages = many(64);
    const plan = planSummary(messages, { conversationId: 'c', summary: 'old', throughMessageId: messages[10].id, updatedAt: 0 });
    expect(plan).toBeNull(); // 25 pending since the old boundary, under both bounds
    const plan2 = planSummary(messages, { conversationId: 'c', summary: 'old', throughMessageId: 'gone', updatedAt: 0 })!;
    expect(plan2.boundaryId).toBe(messages[35].id);
    expect(plan2.request[0].content).toBe('请把对话压缩为可靠的延续摘要。保留用户偏好、已确认事实、未完成事项、生成媒体及其本地引用关系。不要添加新事实。只返回摘要正文。');
    const text = String(plan2.request[1].content).split('\n\n');
    expect(text[0]).toBe('已有摘要：\nold');
    expect(text).toHaveLength(37);
    expect(text[1]).toBe(`user: ${'w'.repeat(10)}`);
    expect(planSummary(messages, { conversationId: 'c', summary: 'x', throughMessageId: messages[35].id, updatedAt: 0 })).toBeNull();
  });
});
