// The workflow planner: which requests ask for a workflow plan, the planner's messages, reading the
// model's proposal (prose and trailing commas forgiven) and turning it into an editable draft. The
// model only proposes; the app checks ids, input references and prompts before the draft is shown.
import type { LooseInvoker } from '../bridge';
import { AGENT_ROLES, ARTIFACT_TYPES, THINKING_MODES } from '../tools/catalogue';
import { detectWorkflowIntent, detectWorkflowTemplate, readGenerationSettings, requestLanguagePolicy } from '../tools/creativeBrief';
import type { StepUpdate } from './thinkingSteps';

type Rec = Record<string, unknown>;

export const plannerTexts = {
  routeTitle: '规划方式：AI 深度设计',
  modelLine: (label: string) => `使用模型：${label}`,
  codexConnecting: '正在连接 AI 规划器',
  codexConnected: 'AI 规划器已连接',
  requesting: '正在请求 AI 生成 Workflow Draft Proposal',
  requestingDetail: '模型只返回结构化 proposal，不直接操作画布',
  cancelled: 'AI 规划已取消',
  empty: 'AI 规划没有返回内容',
  returned: 'AI Draft Proposal 已返回',
  returnedDetail: (n: number) => `共 ${n} 个字符`,
  validating: '正在校验 Workflow Draft Proposal',
  validatingDetail: '校验 schema、ID、输入引用和 prompt 原始请求',
  validated: 'Workflow Draft Proposal 校验完成',
  validatedDetail: (n: number) => `准备创建 ${n} 个输出的草案`,
  creating: '已生成结构化 Workflow Draft，正在创建可编辑草案。',
  notJson: 'AI 规划结果不是可解析的 Workflow Draft Proposal JSON',
  notObject: 'Workflow Draft Proposal 不是 JSON 对象',
  noOutputs: 'Workflow Draft Proposal 缺少 outputs',
  failed: 'AI 规划失败',
} as const;

// ---- routing ----

const REPLAN = [
  /重新.*(设计|规划).*(工作流|workflow)/i,
  /(工作流|workflow).*重新.*(设计|规划)/i,
  /深度分析.*(当前流程|流程|工作流|workflow)/i,
  /优化.*(整个|整体).*(工作流|结构|workflow)/i,
  /根据.*新目标.*重新规划/i,
  /判断.*(当前节点|节点设计|节点).*(合理|是否合理)/i,
  /redesign.*workflow/i,
  /re[- ]?plan.*workflow/i,
  /deep.*analysis.*workflow/i,
  /optimi[sz]e.*workflow/i,
  /judge.*node.*design/i,
];

const EDIT_VERBS = '(修改|调整|改成|改为|设置)';
const EDIT_NOUNS = '(比例|宽高比|尺寸|分辨率|模型)';
const PARTS = '(输出|页|图|节点|cmf|场景|细节|氛围|主图|主视觉|分镜|爆炸|output|page|image|node|scene|detail|mood|hero|storyboard|exploded)';
const DRAFT_EDIT = [
  /(保存|运行|执行).*(工作流|草案|草稿|workflow|draft)|\b(save|run)\b.*\b(workflow|draft)\b/i,
  /改成\s*\d+\s*页/,
  new RegExp(`${EDIT_VERBS}.*${EDIT_NOUNS}|${EDIT_NOUNS}.*${EDIT_VERBS}`),
  /\b(aspect ratio|ratio|size|resolution|model)\b/i,
  new RegExp(`(删除|删掉|去掉|移除|不要|新增|添加|增加|加上|加一[个张页]|\\bremove\\b|\\bdelete\\b|\\bdrop\\b|\\badd\\b).*${PARTS}`, 'i'),
  /cmf.*(中文|英文|双语)|(所有|全部|都).*(中文|英文)|改成(中文|英文)/i,
  /关闭.*(strategy|策略|分析)|不要.*(strategy|策略|分析|文字节点)|skip strategy|disable strategy/i,
];

export function isReplanRequest(text: string): boolean {
  return REPLAN.some((re) => re.test(text));
}

export function isDraftEditRequest(text: string): boolean {
  return DRAFT_EDIT.some((re) => re.test(text));
}

/** Whether a request goes to the workflow planner: with an open draft only a re-plan does, an edit does not. */
export function detectAgentWorkflowIntent(text: string, openDraft: unknown): boolean {
  if (openDraft) {
    if (isReplanRequest(text)) return true;
    if (isDraftEditRequest(text)) return false;
  }
  return detectWorkflowIntent(text)?.kind === 'create';
}

export type PlanningRoute = 'remote_ai' | 'local_deterministic';

export function planningRoute(options: { quick?: boolean; canPlanWorkflow: boolean; force?: PlanningRoute }): PlanningRoute {
  if (options.force) return options.force;
  if (options.quick) return 'local_deterministic';
  return options.canPlanWorkflow ? 'remote_ai' : 'local_deterministic';
}

// ---- the planner's messages ----

const PROPOSAL_SHAPE = {
  name: 'string',
  description: 'string',
  inputs: [{ id: 'string', label: 'string', type: 'image|text|file', required: true }],
  outputs: [
    {
      id: 'string',
      title: 'string',
      type: 'image_generator|video_generator|text_agent',
      enabled: true,
      order: 1,
      aspectRatio: 'string|null',
      targetSize: 'string|null',
      resolution: 'string|null',
      prompt: 'string',
      inputRoles: ['input_or_previous_output_id'],
      requiresReferenceImages: true,
      designAgentConfig: { agentRole: AGENT_ROLES.join('|'), outputArtifactType: ARTIFACT_TYPES.join('|'), thinkingMode: THINKING_MODES.join('|') },
    },
  ],
  strategy: { enabled: false, mode: 'enabled|disabled', title: 'string', prompt: 'string' },
  executionOrder: [['input_id'], ['output_id']],
  languagePolicy: { promptLanguage: 'follow_user|zh-CN|en|bilingual', visibleTextLanguage: 'follow_user|zh-CN|en|bilingual', imageTextLanguage: 'follow_user|zh-CN|en|bilingual', allowEnglishTechnicalTerms: true },
  assumptions: ['string'],
  imagePolicy: {},
};

export interface PlannerContext {
  surface?: string;
  selectedIds?: string[];
  visualReferences?: Array<{ nodeId?: string; name?: string; mediaType?: string }>;
  nodes?: Array<Rec & { id: string }>;
  workflows?: unknown[];
  presets?: unknown[];
}

export function buildPlannerMessages(userText: string, context: PlannerContext, activeDraft: unknown): Array<{ role: 'system' | 'user'; content: string }> {
  const system = [
    'You are a workflow design planner inside Quillory.',
    'Return only one JSON object. Do not use markdown. Do not call tools. Do not manipulate the canvas.',
    'Design a structured Workflow Draft Proposal for a local app to validate and convert into an editable draft.',
    'The app, not you, will validate schema, de-duplicate IDs, validate input references, append the original request to prompts, and create the draft UI.',
    'Use stable ASCII ids. Keep prompts specific, editable, and implementation-ready. Prefer the user language for visible copy policy.',
    'For industrial-design workflows, use text_agent outputs as Design Agent Nodes for requirement breakdown, Glimra analysis, design strategy, design review and delivery writing, while image_generator outputs execute the visual concepts.',
    'Set designAgentConfig on every text_agent output and keep the dependency chain explicit through inputRoles.',
    'Required JSON shape:',
    JSON.stringify(PROPOSAL_SHAPE, null, 2),
  ].join('\n');
  const user = {
    request: userText,
    context: {
      surface: context.surface,
      selectedIds: context.selectedIds ?? [],
      visualReferences: (context.visualReferences ?? []).map((r) => ({ nodeId: r.nodeId, name: r.name, mediaType: r.mediaType })),
      nodes: (context.nodes ?? []).slice(0, 40).map((n) => ({ id: n.id, type: n.type, name: n.name, inputs: n.inputs, status: n.status })),
      workflows: (context.workflows ?? []).slice(0, 20),
      presets: (context.presets ?? []).slice(0, 20),
    },
    activeWorkflowDraft: activeDraft ?? null,
  };
  return [
    { role: 'system', content: system },
    { role: 'user', content: JSON.stringify(user) },
  ];
}

// ---- reading the proposal ----

/** The balanced `{…}` block starting at `start` (braces inside strings skipped), or null. */
function balancedBlock(text: string, start: number): string | null {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}') {
      depth--;
      if (depth === 0) return text.slice(start, i + 1);
    }
  }
  return null;
}

/** Commas before a closing brace or bracket, outside strings, removed. */
function withoutTrailingCommas(text: string): string {
  let out = '';
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      out += c;
      if (c === '\\') out += text[++i] ?? '';
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    if (c === ',') {
      let j = i + 1;
      while (j < text.length && /\s/.test(text[j])) j++;
      if (text[j] === '}' || text[j] === ']') continue;
    }
    out += c;
  }
  return out;
}

export function parseDraftProposal(raw: string): Rec {
  const text = raw.replace(/^\uFEFF/, '').trim();
  const candidates: string[] = [];
  const add = (c: string | null) => {
    if (c && !candidates.includes(c)) candidates.push(c);
  };
  const unfenced = text.replace(/^```[a-zA-Z]*\s*/, '').replace(/\s*```$/, '').trim();
  if (unfenced.startsWith('{') && unfenced.endsWith('}')) add(unfenced);
  for (let i = text.indexOf('{'); i >= 0; i = text.indexOf('{', i + 1)) add(balancedBlock(text, i));
  for (const c of candidates) {
    for (const form of [c, withoutTrailingCommas(c)]) {
      try {
        const value: unknown = JSON.parse(form);
        if (value && typeof value === 'object' && !Array.isArray(value) && Array.isArray((value as Rec).outputs)) return value as Rec;
      } catch {
        // the next candidate
      }
    }
  }
  throw new Error(plannerTexts.notJson);
}

// ---- the draft ----

export type DraftLanguage = 'follow_user' | 'zh-CN' | 'en' | 'bilingual';
export interface DraftLanguagePolicy {
  promptLanguage: DraftLanguage;
  visibleTextLanguage: DraftLanguage;
  imageTextLanguage: DraftLanguage;
  allowEnglishTechnicalTerms: boolean;
}

export interface DraftInputSpec {
  id: string;
  label: string;
  type: 'image' | 'text' | 'file';
  required: boolean;
}

export interface DraftOutputSpec {
  id: string;
  title: string;
  type: 'image_generator' | 'video_generator' | 'text_agent';
  enabled: boolean;
  order: number;
  aspectRatio: string;
  targetSize?: string | null;
  resolution?: string | null;
  provider?: string | null;
  model: string | null;
  prompt: string;
  inputRoles: string[];
  requiresReferenceImages: boolean;
  editable: true;
  uniqueSellingPoint?: string;
  imagePolicy?: unknown;
  designAgentConfig?: Rec;
  pageSpec?: Rec & { pageIndex?: number; layout?: { aspectRatio?: string }; renderMode?: string; copy?: Rec };
  /** The page number a draft template gives its pages (a proposal's pages carry `pageSpec.pageIndex`). */
  page?: number;
  renderMode?: string;
  status?: string;
}

export interface DraftStrategy {
  enabled: boolean;
  mode: 'enabled' | 'disabled';
  title: string;
  prompt: string;
  designAgentConfig?: Rec;
}

export interface AgentWorkflowDraft {
  id: string;
  name: string;
  description: string;
  templateId: string;
  languagePolicy: DraftLanguagePolicy;
  inputs: DraftInputSpec[];
  strategy: DraftStrategy;
  outputs: DraftOutputSpec[];
  metadata: Rec;
}

const LANGS: readonly DraftLanguage[] = ['follow_user', 'zh-CN', 'en', 'bilingual'];
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const isRec = (v: unknown): v is Rec => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

/** An id of ASCII letters, digits, "_" and "-", at most 48 characters; empty gives the fallback. */
export function normaliseStepId(value: unknown, fallback: string): string {
  const id = str(value)
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .slice(0, 48);
  return id || fallback;
}

function uniqueId(id: string, taken: Set<string>): string {
  let out = id;
  for (let n = 2; taken.has(out); n++) out = `${id}_${n}`;
  taken.add(out);
  return out;
}

export function withOriginalRequest(prompt: string, request: string): string {
  const line = `Original request: "${request}"`;
  const p = prompt.trim();
  if (!p) return line;
  return p.includes('Original request:') ? p : `${p}\n\n${line}`;
}

const DEFAULT_STRATEGY_CONFIG = { agentRole: 'design_strategist', outputArtifactType: 'DesignStrategy', thinkingMode: 'analysis' };

export function normaliseDesignAgentConfig(value: unknown, fallback: Rec = DEFAULT_STRATEGY_CONFIG): Rec {
  const v = isRec(value) ? value : {};
  const pick = (key: string, allowed: readonly string[]) => (allowed.includes(str(v[key])) ? str(v[key]) : fallback[key]);
  return { agentRole: pick('agentRole', AGENT_ROLES), outputArtifactType: pick('outputArtifactType', ARTIFACT_TYPES), thinkingMode: pick('thinkingMode', THINKING_MODES) };
}

const randomBase36 = (n: number) =>
  Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join('');

/** The default generation settings of a request (its ratio, size and resolution; no provider or model it does not name). */
export function requestGenerationSettings(text: string): Rec {
  const s = readGenerationSettings(text);
  return {
    aspectRatio: s.aspectRatio ?? null,
    targetSize: s.targetSize ?? null,
    resolution: s.resolution ?? null,
    provider: null,
    model: null,
    modelFamily: null,
    explicitModel: false,
  };
}

export function buildDraftFromProposal(proposal: unknown, userText: string, now: number = Date.now()): AgentWorkflowDraft {
  if (!isRec(proposal)) throw new Error(plannerTexts.notObject);
  const request = userText;
  const base = requestLanguagePolicy(request);
  const given = isRec(proposal.languagePolicy) ? proposal.languagePolicy : {};
  const lang = (key: keyof typeof base): DraftLanguage => (LANGS.includes(given[key] as DraftLanguage) ? (given[key] as DraftLanguage) : (base[key] as DraftLanguage));
  const languagePolicy: DraftLanguagePolicy = {
    promptLanguage: lang('promptLanguage'),
    visibleTextLanguage: lang('visibleTextLanguage'),
    imageTextLanguage: lang('imageTextLanguage'),
    allowEnglishTechnicalTerms: typeof given.allowEnglishTechnicalTerms === 'boolean' ? given.allowEnglishTechnicalTerms : true,
  };
  const settings = requestGenerationSettings(request);

  const inputIds = new Set<string>();
  const rawInputs = Array.isArray(proposal.inputs) ? proposal.inputs.filter(isRec) : [];
  const inputs: DraftInputSpec[] = rawInputs.map((input, i) => {
    const fallback = i === 0 ? 'product_reference_image' : `input_${i + 1}`;
    const type = input.type === 'text' || input.type === 'file' ? input.type : 'image';
    return {
      id: uniqueId(normaliseStepId(input.id, fallback), inputIds),
      label: str(input.label).trim() || (i === 0 ? '参考输入' : `输入 ${i + 1}`),
      type,
      required: input.required !== false,
    };
  });
  if (inputs.length === 0) {
    inputs.push({ id: 'product_reference_image', label: '参考图', type: 'image', required: true });
    inputIds.add('product_reference_image');
  }

  const s = proposal.strategy;
  const strategy: DraftStrategy = isRec(s)
    ? {
        enabled: s.enabled === true,
        mode: s.enabled === true ? 'enabled' : 'disabled',
        title: str(s.title).trim() || (s.enabled === true ? '工作流策略' : ''),
        prompt: withOriginalRequest(str(s.prompt), request),
        designAgentConfig: normaliseDesignAgentConfig(s.designAgentConfig),
      }
    : { enabled: false, mode: 'disabled', title: '', prompt: '' };

  const rawOutputs = Array.isArray(proposal.outputs) ? proposal.outputs.filter(isRec).slice(0, 16) : [];
  if (rawOutputs.length === 0) throw new Error(plannerTexts.noOutputs);
  const outputIds = new Set<string>();
  const ids = rawOutputs.map((o, i) => uniqueId(normaliseStepId(o.id, `output_${i + 1}`), outputIds));
  const fallbackRole = inputIds.has('product_reference_image') ? 'product_reference_image' : inputs[0].id;
  const outputs: DraftOutputSpec[] = rawOutputs.map((o, i) => {
    const id = ids[i];
    const type = o.type === 'video_generator' || o.type === 'text_agent' ? o.type : 'image_generator';
    const earlier = new Set(ids.slice(0, i));
    const roles = (Array.isArray(o.inputRoles) ? o.inputRoles : [])
      .map((r) => (r === 'strategy' ? 'strategy' : normaliseStepId(r, '')))
      .filter((r) => r && r !== id && (inputIds.has(r) || (r === 'strategy' && strategy.enabled) || earlier.has(r)));
    const out: DraftOutputSpec = {
      id,
      title: str(o.title).trim() || `输出 ${i + 1}`,
      type,
      enabled: o.enabled !== false,
      order: typeof o.order === 'number' && Number.isFinite(o.order) ? o.order : i + 1,
      aspectRatio: str(o.aspectRatio).trim() || str(settings.aspectRatio) || '16:9',
      targetSize: str(o.targetSize).trim() || (settings.targetSize as string | null),
      resolution: str(o.resolution).trim() || (settings.resolution as string | null),
      provider: str(o.provider).trim() || (settings.provider as string | null),
      model: str(o.model).trim() || (settings.model as string | null),
      prompt: withOriginalRequest(str(o.prompt), request),
      inputRoles: roles.length > 0 ? [...new Set(roles)] : [fallbackRole],
      requiresReferenceImages: !(o.requiresReferenceImages === false || type === 'text_agent'),
      editable: true,
      imagePolicy: o.imagePolicy ?? proposal.imagePolicy,
    };
    if (str(o.uniqueSellingPoint)) out.uniqueSellingPoint = str(o.uniqueSellingPoint);
    if (isRec(o.pageSpec)) out.pageSpec = o.pageSpec;
    if (str(o.renderMode)) out.renderMode = str(o.renderMode);
    if (str(o.status)) out.status = str(o.status);
    if (type === 'text_agent') out.designAgentConfig = normaliseDesignAgentConfig(o.designAgentConfig, { agentRole: 'general', outputArtifactType: 'Document', thinkingMode: 'generation' });
    return out;
  });
  outputs.sort((a, b) => a.order - b.order);

  const known = new Set([...inputIds, ...(strategy.enabled ? ['strategy'] : []), ...outputIds]);
  const order = Array.isArray(proposal.executionOrder)
    ? proposal.executionOrder
        .map((stage) => (Array.isArray(stage) ? stage.map((x) => (x === 'strategy' ? 'strategy' : normaliseStepId(x, ''))).filter((x) => known.has(x)) : []))
        .filter((stage) => stage.length > 0)
    : [];
  const assumptions = (Array.isArray(proposal.assumptions) ? proposal.assumptions : []).filter((a): a is string => typeof a === 'string').slice(0, 12);

  return {
    id: `workflow-draft-${now.toString(36)}-${randomBase36(6)}`,
    name: str(proposal.name).trim().slice(0, 80) || 'AI 工作流草案',
    description: str(proposal.description).trim().slice(0, 240) || '由 AI 深度设计生成的可编辑工作流草案',
    templateId: detectWorkflowTemplate(request),
    languagePolicy,
    inputs,
    strategy,
    outputs,
    metadata: {
      originalRequest: request,
      createdBy: 'app-agent',
      editable: true,
      planningRoute: 'remote_ai',
      assumptions,
      ...(order.length > 0 ? { executionOrder: order } : {}),
      imagePolicy: proposal.imagePolicy ?? null,
      workflowGenerationSettings: null,
      ...settings,
    },
  };
}

/** The `product_reference_image` binding of the snapshot's reference nodes. */
export function referenceBindings(nodeIds: readonly string[]): Rec {
  const binding =
    nodeIds.length === 1 ? { kind: 'canvas_node', nodeId: nodeIds[0] } : nodeIds.length > 1 ? { kind: 'canvas_nodes', nodeIds: [...nodeIds] } : { kind: 'unbound', nodeId: null };
  return { product_reference_image: binding };
}

// ---- the planner run ----

export interface PlannerSnapshot {
  context: PlannerContext & Rec;
  visualReferences: Array<{ nodeId?: string; name?: string; mediaType?: string } & Rec>;
  userRequest: string;
}

/** What the planner needs of the controller that runs it. */
export interface PlannerHost {
  invoke: LooseInvoker;
  id(prefix: string): string;
  step(conversationId: string, messageId: string, key: string, update: StepUpdate): void;
  setActiveRequest(request: { provider: 'openai-compatible' | 'codex'; conversationId: string; assistantMessageId: string; requestId?: string; threadId?: string }): void;
  patchContent(conversationId: string, messageId: string, content: string): void;
  apiModel(): string;
  /** A Codex planning turn on a new thread: the collected text, or null when the turn was interrupted. */
  codexPlan?(request: { conversationId: string; messageId: string; system: string; userText: string; references: PlannerSnapshot['visualReferences']; onThread(threadId: string): void }): Promise<string | null>;
  runDraftCall(call: { id: string; name: string; arguments: Rec }): Promise<void>;
}

export async function planWorkflowWithAi(
  host: PlannerHost,
  request: { conversationId: string; messageId: string; userText: string; snapshot: PlannerSnapshot; availability: { provider: string; modelLabel: string }; activeDraft: unknown },
): Promise<AgentWorkflowDraft> {
  const { conversationId: cid, messageId: mid, userText, snapshot, availability } = request;
  host.step(cid, mid, 'workflow-planning-route', { title: plannerTexts.routeTitle, detail: plannerTexts.modelLine(availability.modelLabel), status: 'running' });
  const [system, user] = buildPlannerMessages(userText, { ...snapshot.context, visualReferences: snapshot.visualReferences }, request.activeDraft);
  let answer: string;
  if (availability.provider === 'codex') {
    if (!host.codexPlan) throw new Error(plannerTexts.failed);
    host.step(cid, mid, 'workflow-codex-thread', { title: plannerTexts.codexConnecting, status: 'running' });
    const text = await host.codexPlan({
      conversationId: cid,
      messageId: mid,
      system: system.content,
      userText: user.content,
      references: snapshot.visualReferences,
      onThread: (threadId) => {
        host.step(cid, mid, 'workflow-codex-thread', { title: plannerTexts.codexConnected, detail: `threadId: ${threadId}`, status: 'completed' });
        host.step(cid, mid, 'workflow-ai-request', { title: plannerTexts.requesting, detail: plannerTexts.requestingDetail, status: 'running' });
      },
    });
    if (text === null) throw new Error(plannerTexts.cancelled);
    answer = text.trim();
  } else {
    const requestId = host.id('workflow-planner-api');
    host.setActiveRequest({ provider: 'openai-compatible', conversationId: cid, assistantMessageId: mid, requestId });
    host.step(cid, mid, 'workflow-ai-request', { title: plannerTexts.requesting, detail: plannerTexts.requestingDetail, status: 'running' });
    const reply = await host.invoke<{ content?: unknown }>('agent_openai_chat', { request: { requestId, messages: [system, user], model: host.apiModel() } });
    answer = str(reply?.content).trim();
  }
  if (!answer) throw new Error(plannerTexts.empty);
  host.step(cid, mid, 'workflow-ai-request', { title: plannerTexts.returned, detail: plannerTexts.returnedDetail(answer.length), status: 'completed' });
  host.step(cid, mid, 'workflow-proposal-validate', { title: plannerTexts.validating, detail: plannerTexts.validatingDetail, status: 'running' });
  const draft = buildDraftFromProposal(parseDraftProposal(answer), userText);
  const nodeIds = [...new Set(snapshot.visualReferences.map((r) => r.nodeId).filter((id): id is string => typeof id === 'string' && id.length > 0))];
  const call = {
    id: host.id('workflow-planner-tool'),
    name: 'canvas_create_workflow_draft',
    arguments: { workflowDraft: draft, languagePolicy: draft.languagePolicy, selectedReferenceImageNodeIds: nodeIds, inputBindings: referenceBindings(nodeIds) },
  };
  host.step(cid, mid, 'workflow-proposal-validate', { title: plannerTexts.validated, detail: plannerTexts.validatedDetail(draft.outputs.filter((o) => o.enabled).length), status: 'completed' });
  host.patchContent(cid, mid, [plannerTexts.routeTitle, plannerTexts.modelLine(availability.modelLabel), plannerTexts.creating].join('\n'));
  await host.runDraftCall(call);
  return draft;
}
