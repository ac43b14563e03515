import { describe, expect, it, vi } from 'vitest';

import {
  agentAiAvailability,
  CANVAS_AGENT_PROMPT,
  codexRestartDue,
  DEFAULT_AGENT_SETTINGS,
  GENERAL_ASSISTANT_PROMPT,
  GLOBAL_SOFTWARE_AGENT_PROMPT,
  normalizeAgentSettings,
  normalizeCodexModel,
  routeProviderInput,
  saveAgentSettings,
  usesCloudWallet,
  type AgentSettings,
  type AgentSettingsInput,
  type AgentSettingsPorts,
} from './settings';

const apiSettings = (patch: Partial<AgentSettings> = {}): AgentSettings =>
  normalizeAgentSettings({
    ...DEFAULT_AGENT_SETTINGS,
    apiProvider: 'openai-compatible',
    apiCredentialSource: 'user_settings',
    apiBaseUrl: 'http://127.0.0.1:9/v1',
    apiModel: 'gpt-x',
    hasApiKey: true,
    ...patch,
  });

const inputOf = (s: AgentSettings, patch: Partial<AgentSettingsInput> = {}): AgentSettingsInput => ({ ...s, ...patch });

describe('normalising the settings', () => {
  it.each<[string, Record<string, unknown>, Partial<AgentSettings>]>([
    ['an unknown provider', { provider: 'claude' }, { provider: 'openai-compatible' }],
    ['codex', { provider: 'codex' }, { provider: 'codex' }],
    ['a gateway kind', { apiGatewayKind: 'zorv' }, { apiGatewayKind: 'zorv' }],
    ['an unknown gateway kind', { apiGatewayKind: 'other' }, { apiGatewayKind: 'open_ai_compatible' }],
    ['a blank API provider', { apiProvider: '   ' }, { apiProvider: 'openai-compatible' }],
    ['an API provider with blanks', { apiProvider: ' deepseek ' }, { apiProvider: 'deepseek' }],
    ['headers that are a list', { apiHeaders: ['a'] }, { apiHeaders: {} }],
    ['apiEditable other than false', { apiEditable: 'no' }, { apiEditable: true }],
    ['apiEditable false', { apiEditable: false }, { apiEditable: false }],
    ['a source that is no text', { apiCredentialSource: 3 }, { apiCredentialSource: 'user_settings' }],
    ['last four that are no text', { apiKeyLast4: 1234 }, { apiKeyLast4: null }],
    ['model "Spark"', { codexModel: ' Spark ' }, { codexModel: 'gpt-5.3-codex-spark' }],
    ['model "Recommended"', { codexModel: 'Recommended' }, { codexModel: '' }],
    ['model "GPT 5.4-mini"', { codexModel: 'GPT 5.4-mini' }, { codexModel: 'gpt-5.4-mini' }],
    ['another model', { codexModel: ' o9 ' }, { codexModel: 'o9' }],
    ['an effort', { codexReasoningEffort: ' XHigh ' }, { codexReasoningEffort: 'xhigh' }],
    ['an unknown effort', { codexReasoningEffort: 'max' }, { codexReasoningEffort: '' }],
    ['a sandbox', { codexSandbox: 'danger-full-access' }, { codexSandbox: 'danger-full-access' }],
    ['an unknown sandbox', { codexSandbox: 'none' }, { codexSandbox: 'read-only' }],
    ['a policy', { codexApprovalPolicy: 'never' }, { codexApprovalPolicy: 'never' }],
    ['an unknown policy', { codexApprovalPolicy: 'always' }, { codexApprovalPolicy: 'on-request' }],
    ['the canvas prompt', { systemPrompt: CANVAS_AGENT_PROMPT }, { systemPrompt: GENERAL_ASSISTANT_PROMPT }],
    ['the global prompt', { systemPrompt: GLOBAL_SOFTWARE_AGENT_PROMPT }, { systemPrompt: GENERAL_ASSISTANT_PROMPT }],
    ['a blank prompt', { systemPrompt: '  \n' }, { systemPrompt: GENERAL_ASSISTANT_PROMPT }],
    ['a prompt of the user', { systemPrompt: '简短回答' }, { systemPrompt: '简短回答' }],
    ['approval "auto"', { approvalMode: 'auto' }, { approvalMode: 'auto' }],
    ['an unknown approval', { approvalMode: 'never' }, { approvalMode: 'ask' }],
  ])('reads %s', (_, raw, expected) => {
    expect(normalizeAgentSettings({ ...DEFAULT_AGENT_SETTINGS, ...raw })).toMatchObject(expected);
  });

  it('gives the defaults for nothing, and the general assistant prompt in its four lines', () => {
    expect(normalizeAgentSettings(null)).toMatchObject({ ...DEFAULT_AGENT_SETTINGS, apiGatewayKind: 'open_ai_compatible', apiProvider: 'openai-compatible', apiCredentialSource: 'user_settings' });
    expect(DEFAULT_AGENT_SETTINGS).toMatchObject({ apiProvider: 'tarvenn-wallet', apiModel: 'tarvenn-agent', apiCredentialSource: 'cloud_wallet', apiGatewayKind: 'custom' });
    expect(GENERAL_ASSISTANT_PROMPT.split('\n')).toHaveLength(4);
    expect(GENERAL_ASSISTANT_PROMPT.startsWith('你是Quillory内置的通用 AI 助手。\n')).toBe(true);
  });

  it.each([['auto'], ['Default'], ['CODEX'], [''], ['  ']])('reads %j as the default Codex model', (alias) => {
    expect(normalizeCodexModel(alias)).toBe('');
  });
});

describe('AI availability for workflow planning', () => {
  it.each<[string, Partial<AgentSettings>, { authenticated?: boolean; model?: string } | null, boolean, string | undefined, string]>([
    ['codex signed in', { provider: 'codex' }, { authenticated: true, model: 'gpt-5.5' }, true, undefined, 'gpt-5.5'],
    ['codex signed out', { provider: 'codex' }, { authenticated: false }, false, '未登录 ChatGPT / Codex', 'Codex 默认模型'],
    ['a keyed API', {}, null, true, undefined, 'gpt-x'],
    ['no key', { hasApiKey: false }, null, false, '未配置 Agent API Key', 'gpt-x'],
    ['the wallet without key', { hasApiKey: false, apiProvider: 'tarvenn-wallet' }, null, true, undefined, 'gpt-x'],
    ['no model', { apiModel: ' ' }, null, false, '未配置 Agent API 模型', 'API 模型'],
    ['no base address', { apiBaseUrl: '' }, null, false, '未配置 Agent API Base URL', 'gpt-x'],
  ])('%s', (_, patch, codex, can, reason, label) => {
    const a = agentAiAvailability(apiSettings(patch), codex);
    expect([a.canPlanWorkflow, a.reason, a.modelLabel]).toEqual([can, reason, label]);
  });
});

describe('when a save restarts Codex', () => {
  const before = apiSettings();
  it.each<[string, Partial<AgentSettings>, Partial<AgentSettingsInput>, boolean]>([
    ['approval mode only', { approvalMode: 'auto' }, {}, false],
    ['history only', { retainHistory: false }, {}, false],
    ['the system prompt', { systemPrompt: '短' }, {}, false],
    ['the provider', { provider: 'codex' }, {}, true],
    ['the executable', { codexExecutable: '/usr/bin/codex' }, {}, true],
    ['the base address', { apiBaseUrl: 'http://127.0.0.1:10/v1' }, {}, true],
    ['the gateway kind', { apiGatewayKind: 'zorv' }, {}, true],
    ['the provider name', { apiProvider: 'deepseek' }, {}, true],
    ['the model', { apiModel: 'gpt-y' }, {}, true],
    ['the headers', { apiHeaders: { 'X-A': '1' } }, {}, true],
    ['a new key', {}, { apiKey: 'sk-new' }, true],
    ['a blank key', {}, { apiKey: '  ' }, false],
    ['clearing the key', {}, { clearApiKey: true }, true],
  ])('%s: %s', (_, patch, input, due) => {
    const after = apiSettings(patch);
    expect(codexRestartDue(before, after, inputOf(after, input))).toBe(due);
  });

  it('ignores API changes while Codex stays the provider', () => {
    const codex = apiSettings({ provider: 'codex' });
    expect(codexRestartDue(codex, apiSettings({ provider: 'codex', apiModel: 'other' }), { apiKey: 'sk' })).toBe(false);
  });
});

describe('the road a save chooses', () => {
  const wallet = normalizeAgentSettings({ ...DEFAULT_AGENT_SETTINGS, apiCredentialSource: 'user_settings', apiBaseUrl: 'https://api.quillory.app' });
  const own = apiSettings({ apiProvider: 'zorv-chat', apiGatewayKind: 'zorv', apiBaseUrl: 'https://gw.example' });
  it.each<[string, AgentSettings, 'wallet' | 'own', string, Partial<AgentSettingsInput>]>([
    ['leaving the wallet', wallet, 'own', 'http://127.0.0.1:9/v1', { apiProvider: '', apiGatewayKind: null }],
    ['leaving the wallet with its address unchanged', wallet, 'own', 'https://api.quillory.app', { apiProvider: '', apiGatewayKind: null }],
    ['the own provider as loaded', own, 'own', ' https://gw.example ', { apiProvider: 'zorv-chat', apiGatewayKind: 'zorv' }],
    ['the own provider at a new address', own, 'own', 'https://other.example/v1', { apiProvider: '', apiGatewayKind: null }],
    ['back to the wallet', own, 'wallet', 'https://gw.example', { apiProvider: 'tarvenn-wallet', apiGatewayKind: 'custom' }],
    ['the wallet as loaded', { ...wallet, apiGatewayKind: 'open_ai_compatible' }, 'wallet', '', { apiProvider: 'tarvenn-wallet', apiGatewayKind: 'open_ai_compatible' }],
    ['leaving a wallet id in capitals', { ...wallet, apiProvider: 'TARVENN-Wallet' }, 'own', 'https://api.quillory.app', { apiProvider: '', apiGatewayKind: null }],
  ])('%s', (_, held, route, baseUrl, sent) => {
    expect(routeProviderInput(held, route, baseUrl)).toEqual(sent);
  });

  it('reads the wallet id in any letter case, as the native road does', () => {
    expect(usesCloudWallet({ apiCredentialSource: 'user_settings', apiProvider: 'Tarvenn-WALLET' })).toBe(true);
    expect(usesCloudWallet({ apiCredentialSource: 'user_settings', apiProvider: 'tarvenn-wallet-2' })).toBe(false);
  });
});

describe('saving', () => {
  function ports(reply: unknown, status: Record<string, unknown> = { installed: true }): AgentSettingsPorts {
    return {
      save: vi.fn(async () => reply),
      forgetCodexThreads: vi.fn(),
      codexStatus: vi.fn(async () => status),
      installCodex: vi.fn(async () => ({})),
      restartCodex: vi.fn(async () => ({ running: true })),
    };
  }

  it('leaves Codex alone when only the approval mode changed', async () => {
    const before = apiSettings();
    const p = ports({ ...before, approvalMode: 'auto' });
    const { settings } = await saveAgentSettings(before, inputOf(before, { approvalMode: 'auto' }), p);
    expect(settings.approvalMode).toBe('auto');
    expect(p.forgetCodexThreads).not.toHaveBeenCalled();
    expect(p.restartCodex).not.toHaveBeenCalled();
  });

  it('forgets the threads and restarts in api mode on a new key, installing first when it can', async () => {
    const before = apiSettings();
    const p = ports({ ...before, apiKeyLast4: 'abcd' }, { installed: false, installAvailable: true });
    const out = await saveAgentSettings(before, inputOf(before, { apiKey: 'sk-abcd' }), p);
    expect(p.forgetCodexThreads).toHaveBeenCalledTimes(1);
    expect(p.installCodex).toHaveBeenCalledTimes(1);
    expect(p.restartCodex).toHaveBeenCalledWith('api');
    expect(out.codexStatus).toEqual({ running: true });
  });

  it.each<['codex' | 'openai-compatible', number]>([
    ['openai-compatible', 0],
    ['codex', 1],
  ])('with Codex missing and no install, a %s save restarts it %i times', async (provider, restarts) => {
    const before = apiSettings({ provider: provider === 'codex' ? 'openai-compatible' : 'codex' });
    const p = ports({ ...before, provider }, { installed: false, installAvailable: false });
    await saveAgentSettings(before, inputOf(before, { provider, apiKey: 'sk-new' }), p);
    expect(p.forgetCodexThreads).toHaveBeenCalledTimes(1);
    expect(p.restartCodex).toHaveBeenCalledTimes(restarts);
  });

  it('forgets the threads but keeps the runtime for the wallet', async () => {
    const before = apiSettings();
    const p = ports({ ...before, apiProvider: 'tarvenn-wallet', apiCredentialSource: 'cloud_wallet' });
    await saveAgentSettings(before, inputOf(before, { apiKey: 'sk-1' }), p);
    expect(p.forgetCodexThreads).toHaveBeenCalledTimes(1);
    expect(p.codexStatus).not.toHaveBeenCalled();
    expect(p.restartCodex).not.toHaveBeenCalled();
  });

  it.each<['codex' | 'openai-compatible', string]>([
    ['codex', '设置已保存，但切换到 ChatGPT 登录 模式失败：没有 codex'],
    ['openai-compatible', '设置已保存，但切换到 自定义 API 模式失败：没有 codex'],
  ])('names the %s mode when the switch fails', async (provider, message) => {
    const before = apiSettings({ provider: provider === 'codex' ? 'openai-compatible' : 'codex' });
    const p = ports({ ...before, provider });
    vi.mocked(p.restartCodex).mockRejectedValue(new Error('没有 codex'));
    await expect(saveAgentSettings(before, inputOf(before, { provider }), p)).rejects.toThrow(message);
  });

  it('passes a refused save on with its text', async () => {
    const before = apiSettings();
    const p = ports(null);
    vi.mocked(p.save).mockRejectedValue(new Error('Agent API Base URL 无效'));
    await expect(saveAgentSettings(before, inputOf(before), p)).rejects.toThrow('Agent API Base URL 无效');
    expect(p.forgetCodexThreads).not.toHaveBeenCalled();
  });
});
