// What the agent sends a model besides the history: the system prompt, the user's words with the
// reference images, and the reading of a JSON action reply from models that answer without tool
// calls. Also the ids the controller makes and the titles of the wallet stages.
import { TOOL_MANIFEST } from '../tools/catalogue';

/** "prefix-<time base 36>-<six random base-36 characters>". */
export function agentId(prefix: string, now: number = Date.now(), random: () => number = Math.random): string {
  let tail = '';
  while (tail.length < 6) tail += Math.floor(random() * 36).toString(36);
  return `${prefix}-${now.toString(36)}-${tail}`;
}

export const PROGRAM_CONTROL_RULES = [
  '你是 Quillory 的程序总控助手。',
  '你只能通过给定 actions 控制程序，不要声称执行了未调用的工具。',
  '不要虚构 ID；所有 itemId、folderId、nodeId、scheduleId 必须来自当前上下文。',
  '高风险操作需要确认：删除、清空、覆盖、系统进程、未知 UI 复刻和未明确直接运行的高成本生成。',
  '输出必须是 JSON 对象 {"reply": string, "actions": array}。',
].join('\n');

export const COMPATIBILITY_HINT =
  '优先使用 tools / function calling 调用应用工具。如果当前 API 或模型没有返回 tool calls，请只输出一个 JSON 对象：' +
  '{"reply":"给用户看的简短说明","actions":[{"tool":"app_get_context","arguments":{}}]}。' +
  'actions 可以使用上面列出的工具，tool 与 arguments 必须和可用的应用工具一致。';

export interface SystemPromptInput {
  /** The configured style of the settings. */
  systemPrompt?: string;
  skillPrompt?: string;
  compactContext?: unknown;
}

export function buildAgentSystemPrompt(input: SystemPromptInput): string {
  const style = input.systemPrompt?.trim() ? `User configured agent style:\n${input.systemPrompt}` : '';
  const skill = input.skillPrompt?.trim()
    ? `Active skill prompt:\n${input.skillPrompt}`
    : 'No domain skill matched; use minimal safe app control rules.';
  const context = `Current compact context:\n${JSON.stringify(input.compactContext ?? { scopes: ['minimal'] })}`;
  return [
    PROGRAM_CONTROL_RULES,
    style,
    TOOL_MANIFEST,
    skill,
    context,
    'When actions are needed, return only the JSON object with reply and actions. If no safe action exists, return an empty actions array and a concise question or explanation.',
  ]
    .filter((part) => part !== '')
    .join('\n\n');
}

export interface VisualReference {
  id?: string;
  nodeId?: string;
  outputId?: string;
  name?: string;
  mediaType?: string;
  source?: string;
  thumbnail?: string;
  path?: string;
  [key: string]: unknown;
}

export const MAX_MESSAGE_IMAGES = 6;

/** The image references a model can see, in order, the first six. */
export function messageImages(references: readonly VisualReference[]): VisualReference[] {
  return references
    .filter((r) => r.mediaType === 'image' && typeof r.source === 'string' && /^(data:image\/|https?:\/\/)/i.test(r.source))
    .slice(0, MAX_MESSAGE_IMAGES);
}

/** The lines that tell the model which attached image is which, or "" without images. */
export function referenceLines(images: readonly VisualReference[]): string {
  if (!images.length) return '';
  const lines = images.map((image, i) => {
    const n = i + 1;
    const output = image.outputId ? `, outputId: ${image.outputId}` : '';
    return `图${n}（Image ${n}）：${image.name ?? ''}（nodeId: ${image.nodeId ?? ''}${output}）`;
  });
  return ['当前可用参考图已随本轮消息附加：', ...lines, '图号严格对应附件顺序，不得交换或重排。'].join('\n');
}

export type UserContent = string | Array<Record<string, unknown>>;

export function buildUserContent(text: string, references: readonly VisualReference[]): UserContent {
  const images = messageImages(references);
  if (!images.length) return text;
  const full = `${text}\n\n${referenceLines(images)}`;
  const parts: Array<Record<string, unknown>> = [{ type: 'text', text: full }];
  images.forEach((image, i) => {
    parts.push({ type: 'text', text: `紧随此文字的图片附件是图${i + 1}（Image ${i + 1}）：${image.name ?? ''}` });
    parts.push({ type: 'image_url', image_url: { url: image.source, detail: 'low' } });
  });
  return parts;
}

export interface ReplyAction {
  tool: string;
  arguments: Record<string, unknown>;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A {"reply", "actions"} answer read from text (fences stripped, the outer braces tried); null otherwise. */
export function parseReplyActions(text: string): { reply: string; actions: ReplyAction[] } | null {
  const stripped = text
    .trim()
    .replace(/^```(?:json)?\s*/i, '')
    .replace(/\s*```$/, '');
  const tries = [stripped];
  const first = stripped.indexOf('{');
  const last = stripped.lastIndexOf('}');
  if (first >= 0 && last > first) tries.push(stripped.slice(first, last + 1));
  for (const candidate of tries) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(candidate);
    } catch {
      continue;
    }
    if (!isRecord(parsed)) continue;
    const actions = (Array.isArray(parsed.actions) ? parsed.actions : []).flatMap((entry): ReplyAction[] => {
      if (!isRecord(entry) || typeof entry.tool !== 'string' || !entry.tool) return [];
      return [{ tool: entry.tool, arguments: isRecord(entry.arguments) ? entry.arguments : {} }];
    });
    return { reply: typeof parsed.reply === 'string' ? parsed.reply : text, actions };
  }
  return null;
}

const STAGE_TITLES: Record<string, string> = {
  queued: '请求已进入后台队列',
  starting: '后台任务正在启动',
  preparing: '正在准备分析上下文',
  connecting: '正在连接模型渠道',
  generating: '模型正在分析和生成',
  retrying: '渠道短暂不可用，正在重试',
  upstream_error: '模型渠道返回临时错误',
  reconnecting: '网络波动，正在恢复任务查询',
  aggregating: '正在整理模型结果',
  completed: '模型结果已返回',
  failed: '后台任务执行失败',
  cancelled: '后台任务已取消',
};

export function stageTitle(stage: unknown): string {
  return (typeof stage === 'string' && Object.hasOwn(STAGE_TITLES, stage) ? STAGE_TITLES[stage] : undefined) ?? '后台任务正在处理';
}
