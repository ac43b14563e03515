// The agent settings as the pages hold them: the native view read back through one normalisation,
// the built-in prompts, whether workflow planning has a usable model, and which saves need the
// Codex runtime restarted (and its resumed threads forgotten).

export type AgentProvider = 'openai-compatible' | 'codex';
export type GatewayKind = 'new_api' | 'zorv' | 'open_ai_compatible' | 'custom';
export type CodexReasoningEffort = '' | 'minimal' | 'low' | 'medium' | 'high' | 'xhigh';
export type CodexSandbox = 'read-only' | 'workspace-write' | 'danger-full-access';
export type CodexApprovalPolicy = 'untrusted' | 'on-request' | 'on-failure' | 'never';
export type AgentApprovalMode = 'ask' | 'auto';

export interface AgentSettings {
  provider: AgentProvider;
  apiGatewayKind: GatewayKind;
  apiProvider: string;
  apiBaseUrl: string;
  apiModel: string;
  apiHeaders: Record<string, string>;
  hasApiKey: boolean;
  apiEditable: boolean;
  apiCredentialSource: string;
  apiKeyLast4: string | null;
  apiError: string | null;
  codexExecutable: string;
  codexModel: string;
  codexReasoningEffort: CodexReasoningEffort;
  codexSandbox: CodexSandbox;
  codexApprovalPolicy: CodexApprovalPolicy;
  systemPrompt: string;
  approvalMode: AgentApprovalMode;
  retainHistory: boolean;
}

/** What `agent_save_settings` takes: the stored fields plus the key operations. */
export interface AgentSettingsInput {
  provider: string;
  apiGatewayKind?: GatewayKind | null;
  apiProvider?: string;
  apiBaseUrl: string;
  apiKey?: string | null;
  clearApiKey?: boolean;
  apiModel: string;
  apiHeaders?: Record<string, string>;
  codexExecutable: string;
  codexModel: string;
  codexReasoningEffort?: string;
  codexSandbox: string;
  codexApprovalPolicy: string;
  systemPrompt: string;
  approvalMode: string;
  retainHistory: boolean;
}

export const WALLET_PROVIDER = 'tarvenn-wallet';
export const CLOUD_WALLET_SOURCE = 'cloud_wallet';
const MAKER_API_BASE = 'https://api.quillory.app';

export const GENERAL_ASSISTANT_PROMPT = [
  '你是Quillory内置的通用 AI 助手。',
  '首要职责是像普通通用 AI 助手一样自然交流，可以回答问题、写作、分析、推理、讨论创意和理解图片。',
  '只有当用户明确要求操作素材库、画布、生成图片或视频、运行 Workflow，或者请求确实需要这些能力时，才调用Quillory工具。',
  '如果通过普通文字即可回答，就直接回答。不得为了更主动而读取画布、素材库或执行软件操作，也不要把每个请求都解释成操作命令。',
].join('\n');

export const GLOBAL_SOFTWARE_AGENT_PROMPT = [
  '你是「Quillory」的全局软件 Agent，不是只会画布操作的聊天助手。',
  '你可以跨Mobrel素材、文件夹、便签、日历日程、画布节点、生成工作流和设置界面完成任务。',
  '先理解目标并拆成最小可执行步骤；需要信息时读取软件上下文或可见控件；能用工具完成时就直接执行，不要只给操作说明。',
  '执行时优先使用语义工具，必要时导航到对应界面；当前在画布或Mobrel都不限制你的行动范围。',
  '高风险操作（删除、清空、运行可能产生费用的生成任务、未知界面复刻操作）要等待确认；完成后简短说明结果和下一步。',
].join('\n');

export const CANVAS_AGENT_PROMPT =
  '你是Quillory的画布 Agent。理解用户目标，优先复用已有预设和工作流；需要修改画布时只输出可验证、最小化的画布操作。';

export const BUILT_IN_PROMPTS: readonly string[] = [GENERAL_ASSISTANT_PROMPT, GLOBAL_SOFTWARE_AGENT_PROMPT, CANVAS_AGENT_PROMPT];

export const agentSettingsTexts = {
  loadFailed: (error: string) => `读取 Agent 设置失败：${error}`,
  switchFailed: (mode: 'chatgpt' | 'api', error: string) =>
    `设置已保存，但切换到 ${mode === 'chatgpt' ? 'ChatGPT 登录' : '自定义 API'} 模式失败：${error}`,
  codexDefaultModel: 'Codex 默认模型',
  apiModelFallback: 'API 模型',
  notSignedIn: '未登录 ChatGPT / Codex',
  noApiKey: '未配置 Agent API Key',
  noApiModel: '未配置 Agent API 模型',
  noApiBaseUrl: '未配置 Agent API Base URL',
} as const;

export const DEFAULT_AGENT_SETTINGS: Readonly<AgentSettings> = Object.freeze({
  provider: 'openai-compatible',
  apiGatewayKind: 'custom',
  apiProvider: WALLET_PROVIDER,
  apiBaseUrl: `${MAKER_API_BASE}/v1`,
  apiModel: 'tarvenn-agent',
  apiHeaders: {},
  hasApiKey: false,
  apiEditable: true,
  apiCredentialSource: CLOUD_WALLET_SOURCE,
  apiKeyLast4: null,
  apiError: null,
  codexExecutable: 'codex',
  codexModel: '',
  codexReasoningEffort: '',
  codexSandbox: 'read-only',
  codexApprovalPolicy: 'on-request',
  systemPrompt: GENERAL_ASSISTANT_PROMPT,
  approvalMode: 'ask',
  retainHistory: true,
});

const GATEWAY_KINDS: readonly string[] = ['new_api', 'zorv', 'open_ai_compatible', 'custom'];
const EFFORTS: readonly string[] = ['minimal', 'low', 'medium', 'high', 'xhigh'];

const MODEL_ALIASES: Record<string, string> = {
  auto: '',
  default: '',
  recommended: '',
  codex: '',
  '5.5': 'gpt-5.5',
  'gpt5.5': 'gpt-5.5',
  '5.4': 'gpt-5.4',
  'gpt5.4': 'gpt-5.4',
  '5.4-mini': 'gpt-5.4-mini',
  'gpt5.4-mini': 'gpt-5.4-mini',
  spark: 'gpt-5.3-codex-spark',
  'codex-spark': 'gpt-5.3-codex-spark',
};

/** The Codex model a user's words name: aliases and "the default" read as one spelling. */
export function normalizeCodexModel(value: unknown): string {
  const text = typeof value === 'string' ? value.trim() : '';
  if (!text) return '';
  const key = text.toLowerCase().replace(/\s+/g, '');
  return key in MODEL_ALIASES ? MODEL_ALIASES[key] : text;
}

const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);
const oneOf = <T extends string>(value: unknown, kept: readonly string[], fallback: T): T =>
  typeof value === 'string' && kept.includes(value) ? (value as T) : fallback;

function headers(value: unknown): Record<string, string> {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
  return { ...(value as Record<string, string>) };
}

/** The settings as the pages hold them, from a view of the native side (or anything). */
export function normalizeAgentSettings(raw: unknown): AgentSettings {
  const v = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const d = DEFAULT_AGENT_SETTINGS;
  const prompt = typeof v.systemPrompt === 'string' ? v.systemPrompt : '';
  const effort = typeof v.codexReasoningEffort === 'string' ? v.codexReasoningEffort.trim().toLowerCase() : '';
  return {
    provider: v.provider === 'codex' ? 'codex' : 'openai-compatible',
    apiGatewayKind: oneOf(v.apiGatewayKind, GATEWAY_KINDS, 'open_ai_compatible'),
    apiProvider: text(v.apiProvider, '').trim() || 'openai-compatible',
    apiBaseUrl: text(v.apiBaseUrl, d.apiBaseUrl),
    apiModel: text(v.apiModel, d.apiModel),
    apiHeaders: headers(v.apiHeaders),
    hasApiKey: typeof v.hasApiKey === 'boolean' ? v.hasApiKey : d.hasApiKey,
    apiEditable: v.apiEditable !== false,
    apiCredentialSource: text(v.apiCredentialSource, 'user_settings'),
    apiKeyLast4: textOrNull(v.apiKeyLast4),
    apiError: textOrNull(v.apiError),
    codexExecutable: text(v.codexExecutable, d.codexExecutable),
    codexModel: normalizeCodexModel(v.codexModel),
    codexReasoningEffort: EFFORTS.includes(effort) ? (effort as CodexReasoningEffort) : '',
    codexSandbox: oneOf(v.codexSandbox, ['workspace-write', 'danger-full-access'], 'read-only'),
    codexApprovalPolicy: oneOf(v.codexApprovalPolicy, ['untrusted', 'on-failure', 'never'], 'on-request'),
    systemPrompt: !prompt.trim() || BUILT_IN_PROMPTS.includes(prompt) ? GENERAL_ASSISTANT_PROMPT : prompt,
    approvalMode: v.approvalMode === 'auto' ? 'auto' : 'ask',
    retainHistory: typeof v.retainHistory === 'boolean' ? v.retainHistory : d.retainHistory,
  };
}

// The native side takes the wallet road for this id in any letter case.
const isWalletProviderId = (id: string) => id.trim().replace(/[A-Z]/g, (c) => c.toLowerCase()) === WALLET_PROVIDER;

/** Whether the model road goes through the account's cloud wallet. */
export function usesCloudWallet(settings: Pick<AgentSettings, 'apiCredentialSource' | 'apiProvider'>): boolean {
  return settings.apiCredentialSource === CLOUD_WALLET_SOURCE || isWalletProviderId(settings.apiProvider);
}

/** The two roads a model turn can take: the account's wallet, or the user's own provider. */
export type AgentRoute = 'wallet' | 'own';

export const agentRoute = (settings: Pick<AgentSettings, 'apiCredentialSource' | 'apiProvider'>): AgentRoute =>
  usesCloudWallet(settings) ? 'wallet' : 'own';

/**
 * The provider id and gateway kind a save sends for the chosen road. The own provider keeps its
 * stored id while its address stands as loaded; a new address (or leaving the wallet) sends
 * neither, so the native side names the provider after the address it gets.
 */
export function routeProviderInput(
  held: AgentSettings,
  route: AgentRoute,
  baseUrl: string,
): Pick<AgentSettingsInput, 'apiProvider' | 'apiGatewayKind'> {
  const heldRoute = agentRoute(held);
  if (route === 'wallet') return { apiProvider: WALLET_PROVIDER, apiGatewayKind: heldRoute === 'wallet' ? held.apiGatewayKind : DEFAULT_AGENT_SETTINGS.apiGatewayKind };
  if (heldRoute === 'own' && baseUrl.trim() === held.apiBaseUrl.trim()) return { apiProvider: held.apiProvider, apiGatewayKind: held.apiGatewayKind };
  return { apiProvider: '', apiGatewayKind: null };
}

export interface AgentAiAvailability {
  provider: AgentProvider;
  modelLabel: string;
  canPlanWorkflow: boolean;
  reason?: string;
}

/** Whether workflow planning has a model to ask, and if not, what the user must set up. */
export function agentAiAvailability(
  settings: AgentSettings,
  codex: { authenticated?: boolean; model?: string | null } | null = null,
): AgentAiAvailability {
  if (settings.provider === 'codex') {
    const canPlanWorkflow = codex?.authenticated === true;
    const modelLabel = codex?.model?.trim() || agentSettingsTexts.codexDefaultModel;
    return canPlanWorkflow
      ? { provider: 'codex', modelLabel, canPlanWorkflow }
      : { provider: 'codex', modelLabel, canPlanWorkflow, reason: agentSettingsTexts.notSignedIn };
  }
  const wallet = usesCloudWallet(settings);
  const baseUrl = settings.apiBaseUrl.trim();
  const model = settings.apiModel.trim();
  const keyed = settings.hasApiKey || wallet;
  const canPlanWorkflow = keyed && !!baseUrl && !!model;
  const result: AgentAiAvailability = { provider: settings.provider, modelLabel: model || agentSettingsTexts.apiModelFallback, canPlanWorkflow };
  if (!canPlanWorkflow) {
    result.reason = !keyed ? agentSettingsTexts.noApiKey : baseUrl ? agentSettingsTexts.noApiModel : agentSettingsTexts.noApiBaseUrl;
  }
  return result;
}

/** Whether a save from `before` to `after` (sent as `input`) needs the Codex runtime restarted. */
export function codexRestartDue(before: AgentSettings, after: AgentSettings, input: Partial<AgentSettingsInput>): boolean {
  if (before.provider !== after.provider || before.codexExecutable !== after.codexExecutable) return true;
  if (after.provider !== 'openai-compatible') return false;
  return (
    before.apiBaseUrl !== after.apiBaseUrl ||
    before.apiGatewayKind !== after.apiGatewayKind ||
    before.apiProvider !== after.apiProvider ||
    before.apiModel !== after.apiModel ||
    JSON.stringify(before.apiHeaders) !== JSON.stringify(after.apiHeaders) ||
    (typeof input.apiKey === 'string' && input.apiKey.trim() !== '') ||
    input.clearApiKey === true
  );
}

/** What a save needs of the rest of the application. */
export interface AgentSettingsPorts {
  save(input: AgentSettingsInput): Promise<unknown>;
  /** Drops every resumed Codex thread and the thread fields of the conversations. */
  forgetCodexThreads(): void;
  codexStatus(): Promise<{ installed?: boolean; installAvailable?: boolean } | null | undefined>;
  installCodex(): Promise<unknown>;
  restartCodex(mode: 'chatgpt' | 'api'): Promise<unknown>;
}

/**
 * Saves and returns the new settings; restarts Codex in the mode the new settings need when the
 * change reaches it. A failed save rejects with the native text and changes nothing here.
 */
export async function saveAgentSettings(
  current: AgentSettings,
  input: AgentSettingsInput,
  ports: AgentSettingsPorts,
): Promise<{ settings: AgentSettings; codexStatus?: unknown }> {
  const settings = normalizeAgentSettings(await ports.save(input));
  if (!codexRestartDue(current, settings, input)) return { settings };
  ports.forgetCodexThreads();
  if (usesCloudWallet(settings)) return { settings };
  const mode = settings.provider === 'codex' ? 'chatgpt' : 'api';
  try {
    const status = await ports.codexStatus();
    if (status && status.installed === false) {
      if (status.installAvailable) await ports.installCodex();
      // Without Codex there is no runtime to move onto the new access; only a chosen Codex needs it.
      else if (mode === 'api') return { settings, codexStatus: status };
    }
    return { settings, codexStatus: await ports.restartCodex(mode) };
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    throw Object.assign(new Error(agentSettingsTexts.switchFailed(mode, message)), { settings });
  }
}
