// The gate every chat tool call passes: the checks of its arguments, the agent's risk rule for the
// application tool it stands for, then the executor.
import { decideApproval, type ApprovalDecision, type ApprovalMode } from '../shared/tools';
import { CHAT_TOOL_NAMES } from './chatTools';
import type { ChatAttachmentRecord, ChatMessageRecord } from './chatTypes';

export const gateTexts = {
  unsupported: (name: string) => `不支持的 Chat 工具：${name}`,
  emptyPrompt: '生成提示词不能为空',
  emptyInstruction: '批量图片任务 instruction 不能为空',
  batchMode: '批量图片任务仅支持 one_per_image 模式',
  emptyAssetQuery: '素材搜索词不能为空',
  emptySearchQuery: '联网搜索词不能为空',
  fileNeedsName: '生成文件需要文件名和格式',
  unavailable: (label: string) => `“${label}”工具暂不可用：Chat 目前只能对话，还不能执行工具。`,
} as const;

export interface ChatToolContext {
  userText: string;
  conversationId: string;
  messageId: string;
  recentMessages: readonly ChatMessageRecord[];
  currentUserAttachments: readonly ChatAttachmentRecord[];
  signal?: AbortSignal;
  onProgress?: (report: unknown) => void;
}

export type ChatToolExecutor = (name: string, args: Record<string, unknown>, context: ChatToolContext) => Promise<unknown>;

export type GateResult =
  | { requiresApproval: true; permission: ApprovalDecision }
  | { requiresApproval: false; result: unknown; permission: ApprovalDecision };

const MEDIA_TOOLS = new Set(['generate_image', 'edit_image', 'generate_video', 'batch_image_operation']);

/** The application tool whose risk rule judges a chat tool, with the arguments judged. */
export function judgedCall(name: string, args: Record<string, unknown>): { tool: string; arguments: Record<string, unknown> } {
  switch (name) {
    case 'search_assets':
      return { tool: 'mobrel_search_glimras', arguments: args };
    case 'run_workflow':
      return { tool: 'canvas_run_workflow', arguments: args };
    case 'generate_image':
    case 'edit_image':
    case 'generate_video':
    case 'batch_image_operation':
      return { tool: 'canvas_create_generator', arguments: { ...args, autoRun: true } };
    case 'add_to_canvas':
      return { tool: 'mobrel_manage', arguments: { ...args, action: 'add_items_to_canvas' } };
    case 'create_canvas_generator':
      return { tool: 'canvas_create_generator', arguments: { ...args, autoRun: false } };
    default:
      return { tool: 'app_get_context', arguments: args };
  }
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export interface GateInput {
  name: string;
  args: Record<string, unknown>;
  context: ChatToolContext;
  executor: ChatToolExecutor;
  approvalMode: ApprovalMode;
  approved: boolean;
  onExecuting?: () => void;
}

export async function executeChatTool(input: GateInput): Promise<GateResult> {
  const { name, args } = input;
  if (!CHAT_TOOL_NAMES.includes(name)) throw new Error(gateTexts.unsupported(name));
  if ((name === 'generate_image' || name === 'edit_image' || name === 'generate_video') && !text(args.prompt)) throw new Error(gateTexts.emptyPrompt);
  if (name === 'batch_image_operation') {
    if (!text(args.instruction)) throw new Error(gateTexts.emptyInstruction);
    if (args.mode !== undefined && args.mode !== null && args.mode !== 'one_per_image') throw new Error(gateTexts.batchMode);
  }
  if (name === 'search_assets' && !text(args.query)) throw new Error(gateTexts.emptyAssetQuery);
  if (name === 'web_search' && !text(args.query)) throw new Error(gateTexts.emptySearchQuery);
  if (name === 'create_file' && (!text(args.fileName) || !text(args.format))) throw new Error(gateTexts.fileNeedsName);
  const permission = decideApproval(judgedCall(name, args), { userText: input.context.userText, approvalMode: input.approvalMode });
  if (!MEDIA_TOOLS.has(name) && permission.requiresConfirmation && !input.approved) return { requiresApproval: true, permission };
  input.onExecuting?.();
  const result = await input.executor(name, args, input.context);
  return { requiresApproval: false, result, permission };
}
