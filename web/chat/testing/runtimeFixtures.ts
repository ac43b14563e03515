// The chat runtime's test fixtures: runtimes on a fake host, records and scripted answers.
import { ChatRuntime, type ChatHostOptions } from '../ChatRuntime';
import type { ChatConversationRecord, ChatMessageRecord } from '../chatTypes';
import { FakeChatHost, type ScriptedTurn } from './fakeChatHost';

const runtimes: ChatRuntime[] = [];

/** A runtime a test made by hand, ended with the others. */
export function track(runtime: ChatRuntime): void {
  runtimes.push(runtime);
}

/** Ends every runtime a test started (each test file calls it after each test). */
export function disposeRuntimes(): void {
  for (const r of runtimes.splice(0)) r.dispose();
}

export function start(host: FakeChatHost, options: ChatHostOptions = {}) {
  const notices: string[] = [];
  const runtime = new ChatRuntime({
    invoke: host.invoke,
    listen: host.listen,
    options: () => ({ model: 'gpt-5.6-sol', onNotice: (t) => notices.push(t), ...options }),
  });
  runtimes.push(runtime);
  return { runtime, notices };
}

export async function ready(host: FakeChatHost = new FakeChatHost(), options: ChatHostOptions = {}) {
  const started = start(host, options);
  await started.runtime.ready;
  return { host, ...started };
}

export const call = (id: string, name: string, args: unknown) => ({ id, name, arguments: JSON.stringify(args) });
export const answer = (content: string): ScriptedTurn => () => ({ content });
export const last = (r: ChatRuntime) => r.state.get().messages.at(-1)!;
export const toolNames = (host: FakeChatHost, i: number) => host.requests[i].tools.map((t) => t.function.name);
export const systemTexts = (host: FakeChatHost, i: number) =>
  host.requests[i].messages.filter((m) => m.role === 'system').map((m) => String(m.content));

export function conversation(id: string, updatedAt: number, model = 'gpt-5.6-sol'): ChatConversationRecord {
  return { id, title: id, model, createdAt: updatedAt, updatedAt, archived: false };
}

export function message(conversationId: string, i: number, content = `m${i}`): ChatMessageRecord {
  return {
    id: `${conversationId}-m${String(i).padStart(4, '0')}`,
    conversationId,
    role: i % 2 === 0 ? 'user' : 'assistant',
    content,
    status: 'completed',
    createdAt: 1_000 + i,
    attachments: [],
    toolCalls: [],
  };
}
