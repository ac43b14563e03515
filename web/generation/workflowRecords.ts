// Workflow templates as records: the lenient reader (defaults, clamps, reference routing that a
// template's wording implies) and the validation with its exact texts.
import { normalizeImagePolicy } from './imageRules';

export type WorkflowItemType = 'text' | 'image' | 'file' | 'video';
export type WorkflowOutputType = 'image' | 'image[]' | 'text' | 'video' | 'video[]';

export interface WorkflowSlot {
  id: string;
  label: string;
  mediaType: 'image';
  mode: 'replaceable_internal';
  multiple: boolean;
  minItems: number;
  maxItems: number;
  required: boolean;
  description?: string;
  emptyHint?: string;
  role?: string;
  order?: number;
  defaultValue?: { url?: string; path?: string; sourceItemId?: string };
  clearable: boolean;
}

export interface WorkflowItem {
  id?: string;
  type: WorkflowItemType;
  content?: string;
  name?: string;
  path?: string;
  url?: string;
  thumbnail?: string;
  sourceUrl?: string;
  originalUrl?: string;
  sourceItemId?: string;
  remark?: string;
  remarks?: string[];
}

export interface WorkflowAi {
  type?: string;
  presetId?: string;
  presetLabel?: string;
  presetPrompt?: string;
  prompt?: string;
  aspectRatio?: string;
  outputFormat?: string;
  count?: number;
  provider?: string;
  model?: string;
  status?: string;
  outputs?: unknown[];
  [key: string]: unknown;
}

export interface WorkflowNode {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  item: WorkflowItem;
  inputs: string[];
  fixedInput?: boolean;
  textMode?: 'plain' | 'agent';
  contextRouting?: 'auto';
  designAgentConfig?: Record<string, unknown>;
  acceptsExternalInputs?: boolean;
  externalInputTypes?: Array<'image' | 'text' | 'video'>;
  outputType?: WorkflowOutputType;
  bridgeType?: 'reference_image';
  internalSlot?: WorkflowSlot;
  ai?: WorkflowAi;
}

export interface WorkflowUserInput {
  enabled: boolean;
  type: 'text';
  label: string;
  placeholder: string;
  required: boolean;
  acceptImages: boolean;
  acceptFiles: boolean;
}

export interface WorkflowTemplate {
  id: string;
  label: string;
  hint: string;
  nodes: WorkflowNode[];
  userInput: WorkflowUserInput;
  createdAt: number;
  builtin: boolean;
}

export const WORKFLOW_LABEL_LIMIT = 32;
export const WORKFLOW_HINT_LIMIT = 80;
export const DEFAULT_WORKFLOW_HINT = '自定义工作流';
export const USER_INPUT_LIMIT = 6000;
export const BRIDGE_NODE_ID = 'product_reference_image';
export const WITHDRAWN_WORKFLOW_IDS: ReadonlySet<string> = new Set(['industrial-design-full-process', 'industrial-design-basic']);

const ITEM_TYPES: ReadonlySet<string> = new Set(['text', 'image', 'file', 'video']);
const OUTPUT_TYPES: ReadonlySet<string> = new Set(['image', 'image[]', 'text', 'video', 'video[]']);
const EXTERNAL_TYPES: ReadonlySet<string> = new Set(['image', 'text', 'video']);
export const AI_TYPES: ReadonlySet<string> = new Set([
  'image-generator',
  'video-generator',
  'frame-interpolation',
  'image-enhancement',
  'video-enhancement',
  'generated-image',
  'generated-video',
  'workflow',
]);

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';
export function randomBase36(n: number): string {
  let out = '';
  for (let i = 0; i < n; i++) out += BASE36[Math.floor(Math.random() * 36)];
  return out;
}

export const cut = (text: string, n: number) => [...text].slice(0, n).join('');
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const rec = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);

export function readUserInput(value: unknown): WorkflowUserInput {
  const v = rec(value) ?? {};
  return {
    enabled: bool(v.enabled, true),
    type: 'text',
    label: cut(str(v.label).trim(), 80) || '用户需求',
    placeholder: cut(str(v.placeholder).trim(), 240) || '描述你希望这个工作流完成的任务…',
    required: bool(v.required, false),
    acceptImages: bool(v.acceptImages, true),
    acceptFiles: bool(v.acceptFiles, false),
  };
}

/** The request as it reaches the workflow; empty when off or not filled. */
export function userRequestText(input: WorkflowUserInput, text: string): string {
  const t = cut(text.trim(), USER_INPUT_LIMIT);
  return input.enabled && t ? `${input.label}：\n${t}` : '';
}

export function readSlot(value: unknown): WorkflowSlot | null {
  const v = rec(value);
  if (!v) return null;
  const id = cut(str(v.id).trim(), 80);
  if (!id) return null;
  const multiple = bool(v.multiple, false);
  const minItems = Math.max(0, Math.round(num(v.minItems, 0)));
  const maxItems = Math.max(minItems, Math.round(num(v.maxItems, multiple ? 12 : 1)));
  const slot: WorkflowSlot = {
    id,
    label: cut(str(v.label).trim(), 80) || id,
    mediaType: 'image',
    mode: 'replaceable_internal',
    multiple,
    minItems,
    maxItems,
    required: bool(v.required, false),
    clearable: bool(v.clearable, true),
  };
  const description = cut(str(v.description).trim(), 240);
  if (description) slot.description = description;
  const emptyHint = cut(str(v.emptyHint).trim(), 160);
  if (emptyHint) slot.emptyHint = emptyHint;
  const role = cut(str(v.role).trim(), 120);
  if (role) slot.role = role;
  if (typeof v.order === 'number' && Number.isFinite(v.order)) slot.order = v.order;
  const d = rec(v.defaultValue);
  if (d && (str(d.url) || str(d.path) || str(d.sourceItemId))) {
    slot.defaultValue = {};
    for (const k of ['url', 'path', 'sourceItemId'] as const) if (str(d[k])) slot.defaultValue[k] = str(d[k]);
  }
  return slot;
}

function readItem(value: unknown): WorkflowItem {
  const v = rec(value) ?? {};
  const type = ITEM_TYPES.has(str(v.type)) ? (str(v.type) as WorkflowItemType) : 'text';
  const item: WorkflowItem = { type };
  for (const k of ['id', 'content', 'path', 'url', 'thumbnail', 'sourceUrl', 'originalUrl', 'sourceItemId', 'remark'] as const) {
    if (typeof v[k] === 'string') item[k] = v[k] as string;
  }
  if (typeof v.name === 'string') item.name = cut(v.name, 80);
  if (Array.isArray(v.remarks)) item.remarks = v.remarks.filter((r): r is string => typeof r === 'string').slice(0, 12);
  return item;
}

/** An AI record as a template keeps it: no outputs, idle, an image node's prompt as its preset prompt. */
function readAi(value: unknown): WorkflowAi | undefined {
  const v = rec(value);
  if (!v) return undefined;
  const ai: WorkflowAi = { ...v, outputs: [], status: 'idle' };
  delete ai.error;
  delete ai.generatedAt;
  if (ai.type === 'image-generator') {
    const prompt = str(ai.prompt).trim();
    if (prompt && !str(ai.presetPrompt).trim()) ai.presetPrompt = prompt;
    ai.prompt = '';
    if (v.imagePolicy !== undefined) ai.imagePolicy = normalizeImagePolicy(v.imagePolicy);
  }
  return ai;
}

const hasOwnImage = (n: WorkflowNode) => Boolean(n.item.path || n.item.url || n.item.thumbnail || n.item.sourceUrl || n.item.originalUrl);
export const isImageGenerator = (n: WorkflowNode) => n.ai?.type === 'image-generator';
export const isSlotNode = (n: WorkflowNode) => Boolean(n.internalSlot);
export const isBridgeNode = (n: WorkflowNode) => n.bridgeType === 'reference_image' || n.id === BRIDGE_NODE_ID;
/** An image node with a picture of its own that is part of the template. */
export const isFixedImage = (n: WorkflowNode) => n.item.type === 'image' && hasOwnImage(n) && !n.ai && !n.internalSlot && !n.bridgeType && n.id !== BRIDGE_NODE_ID;

const REFERENCE_WORDS = ['产品一致性', '参考图', '外部连接', '产品图', 'subject_ref', 'based on connected'];
const REFERENCE_PATTERN = /product[\s_-]*(reference|refs?\b)|image[\s_-]*(reference|refs?\b)/;

/** Whether a text speaks of product or reference images (lower-cased inside). */
export function mentionsReference(text: string): boolean {
  const t = text.toLowerCase();
  return REFERENCE_WORDS.some((w) => t.includes(w)) || REFERENCE_PATTERN.test(t);
}

function nodeTexts(n: WorkflowNode): string[] {
  return [n.id, n.item.name, n.item.content, n.item.remark, n.ai?.presetId, n.ai?.presetLabel, n.ai?.presetPrompt, n.ai?.prompt].map((t) => str(t));
}

function templateText(label: string, hint: string, nodes: readonly WorkflowNode[]): string {
  return [label, hint, ...nodes.flatMap(nodeTexts)].join('\n').toLowerCase();
}

function readNode(value: unknown, index: number): WorkflowNode | null {
  const v = rec(value);
  if (!v) return null;
  const node: WorkflowNode = {
    id: str(v.id).trim() || `node-${index}`,
    x: num(v.x, index * 220),
    y: num(v.y, index * 220),
    width: clamp(num(v.width, 390), 160, 1200),
    height: clamp(num(v.height, 430), 120, 1200),
    item: readItem(v.item),
    inputs: Array.isArray(v.inputs) ? [...new Set(v.inputs.filter((i): i is string => typeof i === 'string' && i.length > 0))] : [],
  };
  if (typeof v.fixedInput === 'boolean') node.fixedInput = v.fixedInput;
  if (v.textMode === 'plain' || v.textMode === 'agent') node.textMode = v.textMode;
  if (v.contextRouting === 'auto' || rec(v.contextRouting)) node.contextRouting = 'auto';
  if (rec(v.designAgentConfig)) node.designAgentConfig = { ...rec(v.designAgentConfig)! };
  if (typeof v.acceptsExternalInputs === 'boolean') node.acceptsExternalInputs = v.acceptsExternalInputs;
  if (Array.isArray(v.externalInputTypes)) {
    node.externalInputTypes = [...new Set(v.externalInputTypes.filter((t): t is 'image' | 'text' | 'video' => EXTERNAL_TYPES.has(t as string)))];
  }
  if (OUTPUT_TYPES.has(str(v.outputType))) node.outputType = str(v.outputType) as WorkflowOutputType;
  if (v.bridgeType === 'reference_image') node.bridgeType = 'reference_image';
  const ai = readAi(v.ai);
  if (ai) node.ai = ai;
  const slot = readSlot(v.internalSlot);
  if (slot) {
    // A slot is an image node filled by the user: always fixed, never fed from outside.
    node.internalSlot = slot;
    node.item = { ...node.item, type: 'image' };
    node.fixedInput = true;
    node.acceptsExternalInputs = false;
    delete node.externalInputTypes;
    node.outputType = slot.multiple ? 'image[]' : 'image';
    delete node.ai;
  }
  return node;
}

const memo = new WeakMap<object, WorkflowTemplate | null>();

/** A stored or imported template read leniently; null when it cannot serve as one. */
export function readWorkflowTemplate(value: unknown, now = Date.now()): WorkflowTemplate | null {
  if (value && typeof value === 'object') {
    const held = memo.get(value);
    if (held !== undefined) return held;
  }
  const read = readTemplateUncached(value, now);
  if (value && typeof value === 'object') memo.set(value, read);
  return read;
}

function readTemplateUncached(value: unknown, now: number): WorkflowTemplate | null {
  const v = rec(value);
  if (!v) return null;
  const label = cut(str(v.label).trim(), WORKFLOW_LABEL_LIMIT);
  if (!label || !Array.isArray(v.nodes) || v.nodes.length === 0) return null;
  const hint = cut(str(v.hint).trim(), WORKFLOW_HINT_LIMIT) || DEFAULT_WORKFLOW_HINT;
  const nodes = v.nodes.map(readNode).filter((n): n is WorkflowNode => n !== null);
  if (nodes.length === 0) return null;

  const inferRouting = mentionsReference(templateText(label, hint, nodes)) && !nodes.some((n) => n.acceptsExternalInputs === true);
  const inferred = new Set<string>();
  if (inferRouting) {
    for (const n of nodes) {
      if (n.inputs.length > 0 || n.internalSlot || isFixedImage(n) || hasOwnImage(n)) continue;
      if (isImageGenerator(n) || n.item.type === 'text' || n.item.type === 'image' || n.item.type === 'file') {
        n.acceptsExternalInputs = true;
        inferred.add(n.id);
      }
    }
  }
  for (const n of nodes) {
    if (isFixedImage(n)) {
      n.fixedInput = true;
      n.acceptsExternalInputs = false;
      delete n.externalInputTypes;
    }
    if (n.acceptsExternalInputs && (!n.externalInputTypes || n.externalInputTypes.length === 0)) n.externalInputTypes = ['image', 'text'];
    if (isBridgeNode(n) && n.acceptsExternalInputs && (n.externalInputTypes ?? []).includes('image')) {
      n.item = { ...n.item, type: 'file', content: n.item.content?.trim() ? n.item.content : '参考产品图桥接', name: '参考产品图' };
      n.bridgeType = 'reference_image';
    }
    if (inferred.has(n.id) && n.item.type === 'text' && !n.ai) n.textMode = 'agent';
    if (isImageGenerator(n)) {
      const preset = str(n.ai?.presetPrompt);
      if (preset.length > 120 && str(n.item.content) === preset) n.item = { ...n.item, content: '' };
    }
  }
  if (!nodes.some(isImageGenerator)) return null;
  const slotIds = nodes.flatMap((n) => (n.internalSlot ? [n.internalSlot.id] : []));
  if (new Set(slotIds).size !== slotIds.length) return null;
  return {
    id: str(v.id).trim() || `workflow-${now.toString(36)}-${randomBase36(4)}`,
    label,
    hint,
    nodes,
    userInput: readUserInput(v.userInput),
    createdAt: num(v.createdAt, now),
    builtin: v.builtin === true,
  };
}

export const validationTexts = {
  missingId: 'Workflow node is missing id.',
  unknownItemType: (id: string, type: string) => `Node "${id}" has unknown item type "${type}".`,
  unknownAiType: (id: string, type: string) => `Node "${id}" has unknown ai type "${type}".`,
  duplicateSlot: (slot: string) => `Duplicate workflow internal slot id "${slot}".`,
  invalidSlot: (id: string) => `Node "${id}" has an invalid internal image slot.`,
  slotExternal: (id: string) => `Internal slot node "${id}" cannot accept external inputs.`,
  duplicateNode: (id: string) => `Duplicate workflow node id "${id}".`,
  missingInput: (id: string, input: string) => `Node "${id}" references missing input "${input}".`,
  cycle: (path: readonly string[]) => `Workflow has a cycle: ${path.join(' -> ')}.`,
  noExternalInput: 'Workflow prompt mentions external/reference product images but no acceptsExternalInputs=true image input node exists.',
  missingPrompt: (id: string) => `Image-generator node "${id}" is missing executable prompt.`,
  missingRatio: (id: string) => `Image-generator node "${id}" is missing aspectRatio.`,
  missingFormat: (id: string) => `Image-generator node "${id}" is missing outputFormat.`,
  missingCount: (id: string) => `Image-generator node "${id}" is missing valid count.`,
  noImageInput: (id: string) => `Image-generator node "${id}" requires product/reference images but has no connected image input.`,
  slotNotFixed: (id: string) => `Internal slot node "${id}" should keep fixedInput=true.`,
  staticStrategy: 'product_strategy is used downstream but is not an executable text-agent node; downstream prompts will only see static text.',
  overlap: (a: string, b: string) => `Workflow layout overlap: "${a}" overlaps "${b}".`,
  incompatibleInput: (input: string, id: string) => `Input "${input}" connected to image-generator "${id}" has no declared compatible output type.`,
} as const;

const isAgentText = (n: Record<string, unknown>) => {
  const item = rec(n.item);
  return str(item?.type) === 'text' && !n.ai && n.textMode !== 'plain' && Array.isArray(n.inputs) && n.inputs.length > 0;
};

/** Errors and warnings of a template (or of a raw value shaped like one); each text once. */
export function validateWorkflow(template: unknown): { errors: string[]; warnings: string[] } {
  const errors = new Set<string>();
  const warnings = new Set<string>();
  const t = rec(template) ?? {};
  const raw = Array.isArray(t.nodes) ? t.nodes.map((n) => rec(n) ?? {}) : [];
  const ids = new Set<string>();
  const byId = new Map<string, Record<string, unknown>>();
  const slots = new Set<string>();
  for (const n of raw) {
    const id = str(n.id).trim();
    if (!id) {
      errors.add(validationTexts.missingId);
      continue;
    }
    if (ids.has(id)) errors.add(validationTexts.duplicateNode(id));
    ids.add(id);
    byId.set(id, n);
    const item = rec(n.item) ?? {};
    const type = str(item.type);
    if (type && !ITEM_TYPES.has(type)) errors.add(validationTexts.unknownItemType(id, type));
    const ai = rec(n.ai);
    if (ai && str(ai.type) && !AI_TYPES.has(str(ai.type))) errors.add(validationTexts.unknownAiType(id, str(ai.type)));
    if (n.internalSlot !== undefined) {
      const slot = readSlot(n.internalSlot);
      if (!slot) errors.add(validationTexts.invalidSlot(id));
      else {
        if (slots.has(slot.id)) errors.add(validationTexts.duplicateSlot(slot.id));
        slots.add(slot.id);
        if (n.acceptsExternalInputs === true) errors.add(validationTexts.slotExternal(id));
        if (n.fixedInput !== true) warnings.add(validationTexts.slotNotFixed(id));
      }
    }
  }
  for (const n of raw) {
    const id = str(n.id).trim();
    if (!id) continue;
    for (const input of Array.isArray(n.inputs) ? n.inputs : []) {
      if (typeof input === 'string' && !byId.has(input)) errors.add(validationTexts.missingInput(id, input));
    }
  }
  const cycle = findCycle(byId);
  if (cycle) errors.add(validationTexts.cycle(cycle));

  const label = str(t.label);
  const hint = str(t.hint);
  const readNodes = raw.map((n, i) => readNode(n, i)).filter((n): n is WorkflowNode => n !== null);
  const accepting = readNodes.some((n) => n.acceptsExternalInputs === true && (n.externalInputTypes ?? ['image']).includes('image'));
  const fixedReference = readNodes.some(isFixedImage);
  if (mentionsReference(templateText(label, hint, readNodes)) && !accepting && !fixedReference) errors.add(validationTexts.noExternalInput);

  const nodeById = new Map(readNodes.map((n) => [n.id, n] as const));
  const reachesImage = (id: string, seen = new Set<string>()): boolean => {
    if (seen.has(id)) return false;
    seen.add(id);
    const n = nodeById.get(id);
    if (!n) return false;
    if (n.internalSlot || isFixedImage(n) || isImageGenerator(n)) return true;
    if (n.acceptsExternalInputs && (n.externalInputTypes ?? []).includes('image')) return true;
    if (n.item.type === 'image' || isBridgeNode(n)) return true;
    return n.inputs.some((i) => reachesImage(i, seen));
  };
  for (const n of readNodes) {
    if (!isImageGenerator(n) || !byId.has(n.id)) continue;
    const r = raw.find((x) => str(x.id).trim() === n.id) ?? {};
    const ai = rec(r.ai) ?? {};
    const prompt = str(ai.presetPrompt).trim() || str(ai.prompt).trim() || str(rec(r.item)?.content).trim();
    if (!prompt) errors.add(validationTexts.missingPrompt(n.id));
    if (!str(ai.aspectRatio).trim()) errors.add(validationTexts.missingRatio(n.id));
    if (!str(ai.outputFormat).trim()) errors.add(validationTexts.missingFormat(n.id));
    const count = ai.count;
    if (typeof count !== 'number' || !Number.isInteger(count) || count < 1 || count > 64) errors.add(validationTexts.missingCount(n.id));
    const own = nodeTexts(n).join('\n');
    const external = n.acceptsExternalInputs && (n.externalInputTypes ?? []).includes('image');
    if (mentionsReference(own) && !external && !n.inputs.some((i) => reachesImage(i))) errors.add(validationTexts.noImageInput(n.id));
    for (const input of n.inputs) {
      const src = nodeById.get(input);
      if (src && src.outputType === undefined && !src.ai && !src.internalSlot && src.item.type !== 'image' && src.item.type !== 'text' && !isBridgeNode(src)) {
        warnings.add(validationTexts.incompatibleInput(input, n.id));
      }
    }
  }
  const strategy = byId.get('product_strategy');
  if (strategy && raw.some((n) => Array.isArray(n.inputs) && n.inputs.includes('product_strategy')) && !isAgentText(strategy)) {
    warnings.add(validationTexts.staticStrategy);
  }
  for (let i = 0; i < readNodes.length; i++) {
    for (let j = i + 1; j < readNodes.length; j++) {
      const a = readNodes[i];
      const b = readNodes[j];
      if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height) warnings.add(validationTexts.overlap(a.id, b.id));
    }
  }
  return { errors: [...errors], warnings: [...warnings] };
}

/** The first cycle over the inputs, as the path that closes it (a -> b -> a). */
function findCycle(byId: ReadonlyMap<string, Record<string, unknown>>): string[] | null {
  const state = new Map<string, 1 | 2>();
  const stack: string[] = [];
  const visit = (id: string): string[] | null => {
    state.set(id, 1);
    stack.push(id);
    const n = byId.get(id);
    for (const input of Array.isArray(n?.inputs) ? n!.inputs : []) {
      if (typeof input !== 'string' || !byId.has(input)) continue;
      if (state.get(input) === 1) return [...stack.slice(stack.indexOf(input)), input];
      if (!state.has(input)) {
        const found = visit(input);
        if (found) return found;
      }
    }
    stack.pop();
    state.set(id, 2);
    return null;
  };
  for (const id of byId.keys()) {
    if (state.has(id)) continue;
    const found = visit(id);
    if (found) return found;
  }
  return null;
}
