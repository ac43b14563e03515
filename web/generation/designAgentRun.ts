// Running a Design Agent text node: its requirement, the texts and pictures wired into it, and,
// when it feeds image generators, the routing protocol that lets each generator receive only
// the shared part of the answer and its own part. Also the readers of a routed answer.
import { BUILT_IN_PROMPTS } from '../shared/agent/settings';
import type { LooseInvoker } from '../shared/bridge';
import { fitPromptBudget } from './imageRules';
import { designAgentSystemPrompt, normaliseDesignAgentConfig } from './workflowAgent';

type Rec = Record<string, unknown>;

export interface AgentRunNode {
  id: string;
  item: Rec & { type?: string; content?: unknown; remark?: unknown; name?: unknown };
  inputs?: string[];
  ai?: (Rec & { type?: string; outputs?: unknown[] }) | null;
  textMode?: string;
  designAgentConfig?: Rec;
  contextRouting?: unknown;
  strategyBindings?: unknown;
  workflowTemplateId?: unknown;
  workflowTemplateNodeId?: unknown;
  workflowBridge?: unknown;
  [key: string]: unknown;
}

export const MESSAGE_BUDGET = 24_000;
export const MAX_ROUTING_TARGETS = 32;
export const MAX_ATTACHMENTS = 6;
export const MAX_VIDEO_ROLE_ATTACHMENTS = 9;
const SEEDANCE = 'seedance_video_analyzer';
// What the native side stores as the system prompt until the user writes one: built in as well.
const STORED_DEFAULT_PROMPT =
  '你是Quillory内置的通用 AI 助手。首要职责是像普通通用 AI 助手一样自然交流。' +
  '只有当用户明确要求操作素材库或画布、生成图片或视频、运行 Workflow，或请求确实需要这些能力时才调用工具；' +
  '纯文本足以回答时直接用纯文本回答。';
const DEFAULT_MODELS = ['tarvenn-agent', 'auto', 'default', 'recommended'];

export const designAgentTexts = {
  notAgent: '请选择一个普通文字节点运行 Agent',
  needRequirement: '先在文字节点里输入需求',
  emptyAnswer: 'Agent API 没有返回可写入的文字结果',
  unreadable: '连接的参考图暂时无法读取，本次仅使用文字运行',
  prepareFailed: '参考图准备失败，本次仅使用文字运行',
  done: '文字节点已由 Agent 生成结果',
  runUndo: 'Agent 运行文字节点',
  failed: (message: string) => `文字节点运行失败：${[...message].slice(0, 80).join('')}`,
} as const;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const rec = (v: unknown): Rec | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : null);
const cut = (text: string, n: number) => [...text].slice(0, n).join('');

export function isDesignAgentNode(n: AgentRunNode | null | undefined): boolean {
  return Boolean(n) && n!.item?.type === 'text' && !n!.ai && n!.textMode !== 'plain';
}

const isBridge = (n: AgentRunNode) => Boolean(n.workflowBridge);
const isImageGenerator = (n: AgentRunNode) => n.ai?.type === 'image-generator';

/** The key a routed answer names a node by: template id, template node id, else its id. */
export function routingKey(n: AgentRunNode): string {
  return routingKeys(n)[0];
}

// A workflow's runtime node names its template node `templateNodeId`.
function routingKeys(n: AgentRunNode): string[] {
  const templateNode = str(n.workflowTemplateNodeId).trim() || str(n.templateNodeId).trim();
  return [...new Set([str(n.workflowTemplateId).trim(), templateNode, n.id].filter(Boolean))];
}

function bindingsOf(n: AgentRunNode): string[] {
  const raw = n.strategyBindings ?? n.ai?.strategyBindings;
  const list = Array.isArray(raw) ? raw : rec(raw) ? Object.values(rec(raw)!) : [];
  return list.filter((v): v is string => typeof v === 'string' && v.trim() !== '').map((v) => v.trim());
}

/** What a downstream node receives of a Design Agent node's result. */
export function downstreamText(source: AgentRunNode, reader: AgentRunNode): string {
  const text = str(source.item.remark).trim() || str(source.item.content).trim();
  if (!isDesignAgentNode(source)) return text;
  return routedContextFor(text, { bindings: bindingsOf(reader), targetKeys: routingKeys(reader) });
}

// ---- upstream ----

/** Texts wired into the node, walking through nodes without an AI part; each node once. */
export function upstreamTexts(node: AgentRunNode, lookup: (id: string) => AgentRunNode | undefined): string[] {
  const out: string[] = [];
  const seen = new Set<string>([node.id]);
  const queue = [...(node.inputs ?? [])];
  while (queue.length > 0) {
    const id = queue.shift()!;
    if (seen.has(id)) continue;
    seen.add(id);
    const src = lookup(id);
    if (!src || src.ai) continue;
    const type = src.item.type;
    if (!isBridge(src) && (type === 'text' || type === 'file')) {
      const text = downstreamText(src, node).trim();
      if (text && !out.includes(text)) out.push(text);
    }
    queue.push(...(src.inputs ?? []));
  }
  return out.map((t, i) => `上游文字 ${i + 1}：\n${t}`);
}

export interface VisualReference {
  nodeId: string;
  outputId?: string;
  name: string;
  kind: 'image' | 'video';
  path?: string;
  url?: string;
  thumbnail?: string;
  source?: string;
}

function outputsOf(n: AgentRunNode): Rec[] {
  return (Array.isArray(n.ai?.outputs) ? n.ai!.outputs : []).map(rec).filter((o): o is Rec => Boolean(o));
}

/** The pictures and videos upstream, through bridges and nodes without an AI part; distinct. */
export function upstreamVisuals(node: AgentRunNode, lookup: (id: string) => AgentRunNode | undefined): VisualReference[] {
  const out: VisualReference[] = [];
  const keys = new Set<string>();
  const add = (r: VisualReference) => {
    const key = [r.nodeId, r.outputId ?? '', r.path ?? '', r.source ?? r.url ?? '', r.thumbnail ?? ''].join('|');
    if (keys.has(key)) return;
    keys.add(key);
    out.push(r);
  };
  const seen = new Set<string>([node.id]);
  const queue = [...(node.inputs ?? [])];
  while (queue.length > 0) {
    const id = queue.shift()!;
    if (seen.has(id)) continue;
    seen.add(id);
    const src = lookup(id);
    if (!src) continue;
    const name = str(src.item.name) || id;
    if (src.ai) {
      for (const o of outputsOf(src)) {
        if (o.status !== 'success') continue;
        const kind = str(o.mediaType) === 'video' ? 'video' : 'image';
        add({ nodeId: id, outputId: str(o.id) || undefined, name: str(o.name) || name, kind, path: str(o.path) || undefined, url: str(o.url) || undefined, thumbnail: str(o.thumbnail) || undefined });
      }
      continue;
    }
    const type = src.item.type;
    if (type === 'image' || type === 'video') {
      add({
        nodeId: id,
        name,
        kind: type,
        path: str(src.item.path) || undefined,
        url: str(src.item.url) || undefined,
        thumbnail: str(src.item.thumbnail) || undefined,
        source: str(src.item.sourceUrl) || undefined,
      });
    }
    queue.push(...(src.inputs ?? []));
  }
  return out;
}

/** A reference ready to attach: a data:image or http(s) address. */
export interface PreparedImage extends VisualReference {
  dataUrl: string;
}

const attachable = (s: string) => /^data:image\//i.test(s) || /^https?:\/\//i.test(s);

/** Reads each reference as an attachable address (a video by its preview frame, a local file shrunk first); unreadable ones are left out. */
export async function prepareVisuals(invoke: LooseInvoker, refs: readonly VisualReference[], limit: number): Promise<PreparedImage[]> {
  const out: PreparedImage[] = [];
  for (const r of refs) {
    if (out.length >= limit) break;
    const candidates = r.kind === 'video' ? [r.thumbnail] : [r.url, r.path, r.source, r.thumbnail];
    for (const c of candidates) {
      const s = (c ?? '').trim();
      if (!s) continue;
      if (attachable(s)) {
        out.push({ ...r, dataUrl: s });
        break;
      }
      if (/^(?:asset|blob):/i.test(s)) continue;
      try {
        const local = s.replace(/^file:\/\//i, '');
        // A shrunken copy keeps the request small; the original serves when it cannot be made.
        const small = await invoke<{ path?: unknown }>('prepare_chat_vision_image', { source: local }).catch(() => null);
        const readable = typeof small?.path === 'string' && small.path ? small.path : local;
        const data = String(await invoke('read_local_image_data_url', { path: readable }));
        if (attachable(data)) {
          out.push({ ...r, dataUrl: data });
          break;
        }
      } catch {
        // the next candidate may read
      }
    }
  }
  return out;
}

// ---- routing ----

export interface RoutingTarget {
  id: string;
  label: string;
  task: string;
}

/** Image generators downstream, through nodes without an AI part that are not Design Agent nodes. */
export function routingTargets(node: AgentRunNode, nodes: readonly AgentRunNode[]): RoutingTarget[] {
  const readers = new Map<string, AgentRunNode[]>();
  for (const n of nodes) for (const i of n.inputs ?? []) readers.set(i, [...(readers.get(i) ?? []), n]);
  const targets: RoutingTarget[] = [];
  const seen = new Set<string>([node.id]);
  const queue = [node.id];
  while (queue.length > 0 && targets.length < MAX_ROUTING_TARGETS) {
    const id = queue.shift()!;
    for (const next of readers.get(id) ?? []) {
      if (seen.has(next.id) || targets.length >= MAX_ROUTING_TARGETS) continue;
      seen.add(next.id);
      if (isImageGenerator(next)) {
        const key = routingKey(next);
        const label = str(next.ai?.presetLabel).trim() || str(next.item.name).trim() || key;
        const task = str(next.ai?.presetPrompt).trim() || str(next.ai?.prompt).trim() || str(next.item.content).trim();
        targets.push({ id: key, label: cut(label, 120), task: cut(task, 1200) });
      } else if (!next.ai && !isDesignAgentNode(next)) {
        queue.push(next.id);
      }
    }
  }
  return targets;
}

export function routingProtocolText(targets: readonly RoutingTarget[]): string {
  const shape = { global: '所有目标共享的上下文', targets: Object.fromEntries(targets.map((t) => [t.id, '仅供这个下游节点使用的上下文'])) };
  const lines = [
    '上下文自动路由协议：',
    '只输出一个可被 JSON.parse 直接解析的 JSON 对象，不要输出 Markdown 代码块、标题或 JSON 之外的文字。',
    'global 写所有下游节点共享的内容；targets 使用下面给出的稳定节点 ID 作为键，每个值只写与该节点相关的内容。',
    '每个值都是 Markdown 文本，换行写成转义的 \\n。',
    '不要在每个 targets 字段里重复 global。所有列出的目标 ID 都必须存在。',
    '输出结构：',
    JSON.stringify(shape, null, 2),
    '下游目标及任务：',
  ];
  for (const t of targets) {
    lines.push(`- ID: ${t.id}`);
    if (t.label) lines.push(`  名称: ${t.label}`);
    if (t.task) lines.push(`  任务: ${t.task}`);
  }
  return lines.join('\n');
}

/** The first balanced {...} block of a text, braces inside strings ignored. */
function firstBraceBlock(text: string): string | null {
  const start = text.indexOf('{');
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  let escaped = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === '\\') escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return text.slice(start, i + 1);
  }
  return null;
}

/** The answer as an object: the text, the text out of its code fence, or its first brace block. */
export function parseRoutedAnswer(text: string): Rec | null {
  const trimmed = String(text ?? '').trim();
  const fence = /^```[a-zA-Z0-9_-]*\s*\n?([\s\S]*?)\n?```$/.exec(trimmed);
  const tries = [trimmed, fence ? fence[1].trim() : null, firstBraceBlock(trimmed)];
  for (const t of tries) {
    if (!t) continue;
    try {
      const v = rec(JSON.parse(t));
      if (v) return v;
    } catch {
      // the next form may parse
    }
  }
  return null;
}

function textForm(value: unknown): string {
  if (typeof value === 'string') return /\n/.test(value) ? value : value.replace(/\\r\\n|\\n/g, '\n').replace(/\\t/g, '  ');
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (Array.isArray(value)) return value.map((v) => `- ${textForm(v).replace(/\n/g, '\n  ')}`).join('\n');
  const r = rec(value);
  if (r) return Object.entries(r).map(([k, v]) => `- **${k}**：${textForm(v)}`).join('\n');
  return '';
}

/** What a Design Agent node shows of its result: a routed answer as readable text. */
export function routedOutputText(text: string): string {
  const answer = parseRoutedAnswer(text);
  if (!answer || !('global' in answer)) return text;
  const global = textForm(answer.global).trim();
  if (global) return global;
  const targets = rec(answer.targets) ?? {};
  return Object.values(targets)
    .map((v) => textForm(v).trim())
    .filter(Boolean)
    .join('\n\n---\n\n');
}

function valueAt(root: Rec, path: string): { found: boolean; value?: unknown } {
  let current: unknown = root;
  for (const part of path.split('.')) {
    const r = rec(current);
    if (!r || !(part in r)) return { found: false };
    current = r[part];
  }
  return { found: true, value: current };
}

/** The part of an upstream answer a downstream node receives: bound fields, or the shared part and its own. */
export function routedContextFor(text: string, { bindings = [], targetKeys = [] }: { bindings?: readonly string[]; targetKeys?: readonly string[] }): string {
  if (!text || (bindings.length === 0 && targetKeys.length === 0)) return text;
  const answer = parseRoutedAnswer(text);
  if (!answer) return text;
  if (bindings.length > 0) {
    const picked: Rec = {};
    for (const path of bindings) {
      const at = valueAt(answer, path);
      if (!at.found) return text;
      picked[path] = at.value;
    }
    return `Selected upstream context fields:\n${JSON.stringify(picked, null, 2)}`;
  }
  const targets = rec(answer.targets);
  if (!('global' in answer) || !targets) return text;
  const key = targetKeys.find((k) => k in targets);
  if (key === undefined) return text;
  return `Automatically routed upstream context:\n${JSON.stringify({ global: answer.global, target: targets[key] }, null, 2)}`;
}

// ---- the run ----

export interface DesignAgentDeps {
  invoke: LooseInvoker;
  settings(): { apiModel?: string; systemPrompt?: string };
  /** The system prompts that ship with the agent settings (never sent as the user's own). */
  builtInPrompts?: readonly string[];
  notify(text: string): void;
  now?(): number;
  random?(length: number): string;
  /** Replaces the reference reading (tests). */
  prepare?(refs: readonly VisualReference[], limit: number): Promise<PreparedImage[]>;
}

export interface ExecuteOptions {
  sourceItems: readonly AgentRunNode[];
  getLatestTarget?(): AgentRunNode | undefined;
  updateTextOutput?(text: string): void;
  showReferenceToast?: boolean;
  showResultToast?: boolean;
}

function base36(length: number): string {
  let out = '';
  while (out.length < length) out += Math.random().toString(36).slice(2);
  return out.slice(0, length);
}

/** The model a request names: the agent's, unless it is one of the placeholders the native side resolves. */
export function requestModel(apiModel: string | undefined): string | undefined {
  const m = (apiModel ?? '').trim();
  return m && !DEFAULT_MODELS.includes(m.toLowerCase()) ? m : undefined;
}

function attachmentLabels(images: readonly PreparedImage[], seedance: boolean): string[] {
  let pictures = 0;
  let videos = 0;
  return images.map((img, i) => {
    if (!seedance) return `图${i + 1}（Image ${i + 1}）`;
    return img.kind === 'video' ? `@视频${++videos}的预览帧` : `@图片${++pictures}`;
  });
}

export async function executeDesignAgentNode(node: AgentRunNode, options: ExecuteOptions, deps: DesignAgentDeps): Promise<string> {
  const latest = options.getLatestTarget?.() ?? node;
  const requirement = str(latest.item.content).trim();
  if (!requirement) throw new Error(designAgentTexts.needRequirement);
  const nodes = options.sourceItems;
  const byId = new Map(nodes.map((n) => [n.id, n] as const));
  const lookup = (id: string) => byId.get(id);
  const config = normaliseDesignAgentConfig(latest.designAgentConfig);
  const seedance = config.agentRole === SEEDANCE;
  const limit = seedance ? MAX_VIDEO_ROLE_ATTACHMENTS : MAX_ATTACHMENTS;

  const texts = upstreamTexts(latest, lookup);
  const refs = upstreamVisuals(latest, lookup);
  let images: PreparedImage[] = [];
  if (refs.length > 0) {
    try {
      const prepare = deps.prepare ?? ((r: readonly VisualReference[], n: number) => prepareVisuals(deps.invoke, r, n));
      images = (await prepare(refs, limit)).filter((img) => attachable(img.dataUrl)).slice(0, limit);
      if (images.length === 0 && options.showReferenceToast) deps.notify(designAgentTexts.unreadable);
    } catch {
      images = [];
      if (options.showReferenceToast) deps.notify(designAgentTexts.prepareFailed);
    }
  }

  const routing = latest.contextRouting === 'auto' ? routingTargets(latest, nodes) : [];
  const protocol = routing.length > 0 ? routingProtocolText(routing) : '';

  const settings = deps.settings();
  const configured = str(settings.systemPrompt).trim();
  const ownPrompt = configured && !(deps.builtInPrompts ?? [...BUILT_IN_PROMPTS, STORED_DEFAULT_PROMPT]).includes(str(settings.systemPrompt)) ? configured : '';
  const system = fitPromptBudget(
    [
      ownPrompt,
      [
        '你是画布中的 Design Agent Node 执行器。',
        '用户会在当前文字节点里写需求，也可能连接上游文字和参考图。',
        protocol
          ? '请直接产出要写回当前文字节点的结果，不要调用工具，不要寒暄；严格遵守用户消息末尾的上下文自动路由协议，只输出协议要求的 JSON。'
          : '请直接产出要写回当前文字节点的结果，不要调用工具，不要输出 JSON 包装，不要寒暄。',
        '如果参考图存在，请把它们作为视觉依据；如果没有参考图，就只根据文字需求完成。',
      ].join('\n'),
      designAgentSystemPrompt(config as unknown as Rec),
    ]
      .filter(Boolean)
      .join('\n\n'),
    MESSAGE_BUDGET,
  );
  let userText = fitPromptBudget([`当前文字节点需求：\n${requirement}`, texts.join('\n\n'), protocol].filter(Boolean).join('\n\n'), MESSAGE_BUDGET);
  let content: unknown = userText;
  if (images.length > 0) {
    const labels = attachmentLabels(images, seedance);
    const list = images.map((img, i) => `${labels[i]}：${img.name}（nodeId: ${img.nodeId}${img.outputId ? `, outputId: ${img.outputId}` : ''}）`);
    userText = [
      userText,
      '',
      seedance ? '已连接以下 Seedance 视觉素材，并随本次请求附加：' : `已连接 ${images.length} 张参考图，并随本次请求附加：`,
      ...list,
      seedance
        ? '图片和视频编号分别按上述清单递增，不得交换或重排；视频附件这里只提供预览帧，不得臆测未展示的动作、运镜或声音。'
        : '图号严格对应附件顺序，不得交换或重排。',
    ].join('\n');
    content = [
      { type: 'text', text: userText },
      ...images.flatMap((img, i) => [
        { type: 'text', text: `紧随此文字的图片附件对应${labels[i]}：${img.name}` },
        { type: 'image_url', image_url: { url: img.dataUrl, detail: 'low' } },
      ]),
    ];
  }
  const now = deps.now?.() ?? Date.now();
  const model = requestModel(settings.apiModel);
  const reply = await deps.invoke<{ content?: unknown }>('agent_openai_chat', {
    request: {
      requestId: `canvas_text_agent_${now.toString(36)}_${(deps.random ?? base36)(6)}`,
      ...(model ? { model } : {}),
      messages: [
        { role: 'system', content: system },
        { role: 'user', content },
      ],
    },
  });
  const answer = str(reply?.content).trim();
  if (!answer) throw new Error(designAgentTexts.emptyAnswer);
  options.updateTextOutput?.(answer);
  if (options.showResultToast) deps.notify(designAgentTexts.done);
  return answer;
}
