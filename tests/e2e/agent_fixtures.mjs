// The agent settings an end-to-end test saves: the OpenAI-compatible road to its loopback fake
// provider, with approvals asked and history kept.
export const agentSettings = (base, apiKey, apiModel) => ({
  provider: 'openai-compatible',
  apiGatewayKind: 'open_ai_compatible',
  apiProvider: 'openai-compatible',
  apiBaseUrl: base,
  apiKey,
  apiModel,
  apiHeaders: {},
  codexExecutable: 'codex',
  codexModel: '',
  codexSandbox: 'read-only',
  codexApprovalPolicy: 'on-request',
  systemPrompt: '',
  approvalMode: 'ask',
  retainHistory: true,
});
