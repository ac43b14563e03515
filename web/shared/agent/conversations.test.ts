import { describe, expect, it, vi } from 'vitest';

import {
  ACTIVE_CONVERSATION_KEY,
  AgentConversationStore,
  appendTrace,
  CONVERSATIONS_KEY,
  conversationTexts,
  mergeTrace,
  parseConversations,
  parseTraces,
  readSidebarWidth,
  serializeConversations,
  sidebarWidthText,
  STORED_FIELD_LIMIT,
  type AgentConversation,
  type KeyValueStorage,
} from './conversations';
import { buildWorkflowResult } from './workflowResult';

class MemoryStorage implements KeyValueStorage {
  map = new Map<string, string>();
  quota = Infinity;
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => {
    if (v.length > this.quota) throw new DOMException('full', 'QuotaExceededError');
    this.map.set(k, v);
  };
  removeItem = (k: string) => void this.map.delete(k);
}

const conv = (i: number, patch: Partial<AgentConversation> = {}): AgentConversation => ({
  id: `c${i}`,
  title: `t${i}`,
  provider: 'openai-compatible',
  createdAt: i,
  updatedAt: i,
  messages: [],
  ...patch,
});

function store(storage: MemoryStorage | null, retain = true) {
  let n = 0;
  const notify = vi.fn();
  const s = new AgentConversationStore({ storage, now: () => 1000 + n, newId: (p) => `${p}-${++n}`, provider: () => 'codex', retainHistory: () => retain, notify });
  return { s, notify };
}

const result = (patch: Record<string, unknown> = {}) =>
  buildWorkflowResult({ workflowId: 'w', workflowNodeId: 'n1', status: 'success', completedSteps: 2, totalSteps: 2, textAssets: [{ nodeId: 'a', title: '需求', content: 'x' }], ...patch });

describe('reading stored conversations', () => {
  it.each<[string, string | null, string[]]>([
    ['nothing', null, []],
    ['broken JSON', '[{', []],
    ['an object', '{"id":"x"}', []],
    ['entries without a text id', '[{"id":1},null,"x",{"id":"ok"}]', ['ok']],
  ])('%s', (_, text, ids) => {
    expect(parseConversations(text).map((c) => c.id)).toEqual(ids);
  });

  it('sorts newest first, keeps 30, and normalises titles, providers and messages', () => {
    const many = Array.from({ length: 35 }, (_, i) => conv(i, { title: i === 34 ? '  ' : `t${i}`, provider: (i === 33 ? 'x' : 'codex') as never }));
    const read = parseConversations(JSON.stringify(many));
    expect(read).toHaveLength(30);
    expect(read[0]).toMatchObject({ id: 'c34', title: '历史对话', provider: 'codex' });
    expect(read[1].provider).toBe('openai-compatible');
    expect(read.at(-1)!.id).toBe('c5');
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['a result without workflowId', { type: 'workflow_result', workflowResult: { analysisResults: [{ content: 'a' }] } }, 'text'],
    ['a result with nothing in it', { type: 'workflow_result', workflowResult: { workflowId: 'w' } }, 'text'],
    ['a valid result', { type: 'text', workflowResult: { workflowId: 'w', generationResults: [{ id: 'g' }] } }, 'workflow_result'],
    ['a tool message', { type: 'tool' }, 'tool'],
    ['an unknown type with calls', { type: 'odd', toolCalls: [{ id: 'x' }] }, 'tool'],
    ['an unknown type without', { type: 'odd' }, 'text'],
  ])('reads %s as %s', (_, message, type) => {
    const read = parseConversations(JSON.stringify([conv(1, { messages: [{ id: 'm', role: 'agent', content: '', timestamp: 1, ...message } as never] })]));
    expect(read[0].messages[0].type).toBe(type);
  });
});

describe('storing conversations', () => {
  it('stores newest first, at most 30, without Codex threads', () => {
    const list = Array.from({ length: 31 }, (_, i) => conv(i, { codexThreadId: 'th', codexThreadKey: 'k' }));
    const stored = JSON.parse(serializeConversations(list)) as AgentConversation[];
    expect(stored).toHaveLength(30);
    expect(stored[0].id).toBe('c30');
    expect(stored.map((c) => c.id)).not.toContain('c0');
    expect(stored.some((c) => 'codexThreadId' in c || 'codexThreadKey' in c)).toBe(false);
  });

  it('trims tool results and leaves selection snapshots out', () => {
    const big = 'r'.repeat(50_000);
    const list = [conv(1, { messages: [{ id: 'm', role: 'agent', type: 'tool', content: '', timestamp: 1, selectionSnapshot: { items: big }, toolCalls: [{ id: 't', result: { data: big }, arguments: big }] }] })];
    const text = serializeConversations(list);
    expect(text.length).toBeLessThan(3 * STORED_FIELD_LIMIT);
    const m = (JSON.parse(text) as AgentConversation[])[0].messages[0];
    expect(m.selectionSnapshot).toBeUndefined();
    expect(String(m.toolCalls![0].result)).toHaveLength(STORED_FIELD_LIMIT + 1);
  });

  it('leaves older conversations out to stay within the budget, never the newest', () => {
    const list = Array.from({ length: 5 }, (_, i) => conv(i, { messages: [{ id: 'm', role: 'user', type: 'text', content: 'x'.repeat(3000), timestamp: 1 }] }));
    const ids = (JSON.parse(serializeConversations(list, 7000)) as AgentConversation[]).map((c) => c.id);
    expect(ids).toEqual(['c4', 'c3']);
    expect((JSON.parse(serializeConversations(list, 10)) as AgentConversation[]).map((c) => c.id)).toEqual(['c4']);
  });

  it('tells the user once when the storage refuses a write, and again after one succeeded', () => {
    const storage = new MemoryStorage();
    const { s, notify } = store(storage);
    storage.quota = 10;
    s.newConversation();
    s.newConversation();
    expect(notify).toHaveBeenCalledTimes(1);
    expect(notify).toHaveBeenCalledWith(conversationTexts.saveFailed);
    storage.quota = Infinity;
    s.newConversation();
    storage.quota = 10;
    s.newConversation();
    expect(notify).toHaveBeenCalledTimes(2);
  });

  it('removes both keys when history is not kept', () => {
    const storage = new MemoryStorage();
    storage.map.set(CONVERSATIONS_KEY, '[]');
    storage.map.set(ACTIVE_CONVERSATION_KEY, 'x');
    const { s } = store(storage, false);
    s.newConversation();
    expect([...storage.map.keys()]).toEqual([]);
  });
});

describe('conversation operations', () => {
  it('starts with one new conversation of the provider and stores the active id', () => {
    const storage = new MemoryStorage();
    const { s } = store(storage);
    expect(s.conversations).toHaveLength(1);
    expect(s.activeConversation).toMatchObject({ title: '新对话', provider: 'codex', messages: [] });
    expect(storage.getItem(ACTIVE_CONVERSATION_KEY)).toBe(s.activeConversationId);
  });

  it('keeps the stored active id when it names a conversation, else the first', () => {
    const storage = new MemoryStorage();
    storage.map.set(CONVERSATIONS_KEY, JSON.stringify([conv(1), conv(2)]));
    storage.map.set(ACTIVE_CONVERSATION_KEY, 'c1');
    expect(store(storage).s.activeConversationId).toBe('c1');
    storage.map.set(ACTIVE_CONVERSATION_KEY, 'gone');
    expect(store(storage).s.activeConversationId).toBe('c2');
  });

  it('selects, deletes and clears', () => {
    const { s } = store(new MemoryStorage());
    const first = s.activeConversationId;
    const second = s.newConversation();
    s.selectConversation('nowhere');
    expect(s.activeConversationId).toBe(second);
    s.deleteConversation(second);
    expect(s.activeConversationId).toBe(first);
    s.deleteConversation(first);
    expect(s.conversations).toHaveLength(1);
    expect(s.activeConversationId).not.toBe(first);
    s.update(s.activeConversationId, (c) => ({ ...c, title: 'x', codexThreadId: 'th', messages: [{ id: 'm', role: 'user', type: 'text', content: 'hi', timestamp: 1 }] }));
    s.clearConversation();
    expect(s.activeConversation).toMatchObject({ title: '新对话', messages: [] });
    expect(s.activeConversation.codexThreadId).toBeUndefined();
  });

  it('replaces a workflow result of the same node in place', () => {
    const { s } = store(new MemoryStorage());
    s.appendWorkflowResult(result({ status: 'running' }));
    const [first] = s.activeConversation.messages;
    expect(first.status).toBe('streaming');
    s.appendWorkflowResult(result());
    s.appendWorkflowResult(result({ workflowNodeId: 'n2', status: 'error', error: 'boom' }));
    const messages = s.activeConversation.messages;
    expect(messages).toHaveLength(2);
    expect(messages[0]).toMatchObject({ id: first.id, timestamp: first.timestamp, status: 'completed' });
    expect(messages[1]).toMatchObject({ status: 'error', error: 'boom' });
  });

  it('clearing all history removes the keys and leaves one new conversation', () => {
    const storage = new MemoryStorage();
    const { s } = store(storage);
    s.newConversation();
    s.clearAllHistory();
    expect(s.conversations).toHaveLength(1);
    expect(storage.getItem(CONVERSATIONS_KEY)).toBeNull();
  });
});

describe('traces and the side panel width', () => {
  it('keeps the last 80 traces and merges a batch into its trace', () => {
    let traces: Array<{ id: string; errors?: string[] }> = [];
    for (let i = 0; i < 85; i++) traces = appendTrace(traces, { id: `t${i}` });
    expect(traces).toHaveLength(80);
    expect(traces[0].id).toBe('t5');
    traces = mergeTrace(traces, 't10', { errors: ['e'] });
    expect(traces.find((t) => t.id === 't10')).toEqual({ id: 't10', errors: ['e'] });
    traces = mergeTrace(traces, 't0', { errors: [] });
    expect(traces.at(-1)!.id).toBe('t0');
    expect(traces).toHaveLength(80);
    expect(parseTraces('{"id":1}')).toEqual([]);
  });

  it.each<[string | null, number]>([
    [null, 480],
    ['abc', 480],
    ['', 480],
    ['100', 420],
    ['700', 640],
    ['500.6', 500.6],
  ])('reads width %j as %d', (text, width) => {
    expect(readSidebarWidth(text)).toBe(width);
  });

  it('writes the width whole and clamped', () => {
    expect([sidebarWidthText(500.6), sidebarWidthText(9999), sidebarWidthText(1)]).toEqual(['501', '640', '420']);
  });
});
