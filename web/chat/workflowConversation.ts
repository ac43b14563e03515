// The canvas chat's workflow conversation: before a workflow module runs, the canvas opens the chat
// and asks for a conversation titled with the workflow's label; while it is active the panel shows
// the current run's card, fed by the run's results.
import { watchWorkflowResults, type WorkflowResult } from '../shared/agent/workflowResult';
import { createStore } from '../shared/store';
import { setCanvasChatOpen } from './chatOpen';

export const workflowChatTexts = {
  defaultTitle: '工作流运行',
  createFailed: (e: string) => `创建工作流会话失败：${e}`,
} as const;

const TITLE_MAX = 72;

export function workflowConversationTitle(label: string | null | undefined): string {
  return [...(label ?? '').trim()].slice(0, TITLE_MAX).join('') || workflowChatTexts.defaultTitle;
}

export interface WorkflowRunView {
  conversationId: string | null;
  result: WorkflowResult | null;
}

export const workflowRunState = createStore<WorkflowRunView>({ conversationId: null, result: null });

type Creator = (title: string) => Promise<{ id: string }>;
let creator: Creator | null = null;
let notify: (message: string) => void = () => undefined;

/** The chat host lends how a conversation is made and how a failure is told; gives the release. */
export function provideWorkflowConversations(create: Creator, tell: (message: string) => void): () => void {
  creator = create;
  notify = tell;
  const off = watchWorkflowResults((result) => {
    if (workflowRunState.get().conversationId) workflowRunState.set({ result });
  });
  return () => {
    off();
    if (creator === create) creator = null;
  };
}

/** Opens the canvas chat on a new conversation for the run; a failure is told, never thrown. */
export async function askWorkflowConversation(label: string | null | undefined): Promise<void> {
  setCanvasChatOpen(true);
  if (!creator) return;
  try {
    const conversation = await creator(workflowConversationTitle(label));
    workflowRunState.set({ conversationId: conversation.id, result: null });
  } catch (error) {
    notify(workflowChatTexts.createFailed(error instanceof Error ? error.message : String(error)));
  }
}
