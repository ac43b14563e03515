// The one copy of the agent settings the pages share, loaded from and saved to the native side.
import { errorMessage, invoke } from '../bridge';
import { Signal, createStore } from '../store';
import { showToast } from '../toast';
import {
  agentSettingsTexts,
  DEFAULT_AGENT_SETTINGS,
  normalizeAgentSettings,
  saveAgentSettings,
  type AgentSettings,
  type AgentSettingsInput,
} from './settings';

export const agentSettingsStore = createStore<{ settings: AgentSettings; settingsLoading: boolean }>({
  settings: { ...DEFAULT_AGENT_SETTINGS },
  settingsLoading: false,
});

/** The Codex runtime's last status and install progress, as the main window's client heard them. */
export const codexStateStore = createStore<{ status: Record<string, unknown>; installProgress: Record<string, unknown> | null }>({
  status: {},
  installProgress: null,
});

/** Loads the settings; with Codex as the provider its status is read again as well. */
export async function loadAgentSettingsWithStatus(refreshStatus: () => Promise<unknown>): Promise<AgentSettings> {
  const settings = await refreshAgentSettings();
  if (settings.provider === 'codex') await refreshStatus().catch(() => undefined);
  return settings;
}

/** Heard by the holders of Codex threads: a save changed what the runtime runs with. */
export const codexThreadsForgotten = new Signal();

export async function refreshAgentSettings(): Promise<AgentSettings> {
  agentSettingsStore.set({ settingsLoading: true });
  try {
    const settings = normalizeAgentSettings(await invoke('agent_load_settings'));
    agentSettingsStore.set({ settings });
    return settings;
  } catch (error) {
    showToast(agentSettingsTexts.loadFailed(errorMessage(error)));
    return agentSettingsStore.get().settings;
  } finally {
    agentSettingsStore.set({ settingsLoading: false });
  }
}

/** Saves; a failed Codex switch still keeps the saved settings and rejects with its notice. */
export async function saveAgentSettingsInput(input: AgentSettingsInput): Promise<AgentSettings> {
  try {
    const { settings } = await saveAgentSettings(agentSettingsStore.get().settings, input, {
      save: (i) => invoke('agent_save_settings', { input: i }),
      forgetCodexThreads: () => codexThreadsForgotten.emit(),
      codexStatus: () => invoke('agent_codex_status') as Promise<{ installed?: boolean; installAvailable?: boolean }>,
      // Installing belongs to the Codex client; a missing Codex then fails the restart with its text.
      installCodex: async () => undefined,
      restartCodex: (mode) => invoke('agent_codex_restart', { mode }),
    });
    agentSettingsStore.set({ settings });
    return settings;
  } catch (error) {
    const saved = (error as { settings?: AgentSettings }).settings;
    if (saved) agentSettingsStore.set({ settings: saved });
    throw error;
  }
}

export const listOpenAiModels = () => invoke('agent_list_openai_models');
export const testAgentApiConnection = () => invoke('agent_test_api_connection') as Promise<{ ok?: boolean; message?: string }>;
export const queryAgentApiBalance = () => invoke('agent_query_api_balance') as Promise<{ display?: string; unsupportedReason?: string | null }>;

/** The form a save sends: the held settings with what the user changed. */
export function settingsInput(settings: AgentSettings, patch: Partial<AgentSettingsInput>): AgentSettingsInput {
  return {
    provider: settings.provider,
    apiGatewayKind: settings.apiGatewayKind,
    apiProvider: settings.apiProvider,
    apiBaseUrl: settings.apiBaseUrl,
    apiKey: null,
    clearApiKey: false,
    apiModel: settings.apiModel,
    apiHeaders: settings.apiHeaders,
    codexExecutable: settings.codexExecutable,
    codexModel: settings.codexModel,
    codexReasoningEffort: settings.codexReasoningEffort,
    codexSandbox: settings.codexSandbox,
    codexApprovalPolicy: settings.codexApprovalPolicy,
    systemPrompt: settings.systemPrompt,
    approvalMode: settings.approvalMode,
    retainHistory: settings.retainHistory,
    ...patch,
  };
}
