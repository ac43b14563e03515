// The agent's road in the settings panel: the account's wallet, or the user's own
// OpenAI-compatible provider with its base address, key (never shown back, only its last four)
// and model; the model list, connection test and balance, and whether calls that need approval wait.
import { useEffect, useState } from 'react';

import { agentRoute, DEFAULT_AGENT_SETTINGS, routeProviderInput, type AgentRoute } from '../../shared/agent/settings';
import {
  agentSettingsStore,
  codexStateStore,
  listOpenAiModels,
  queryAgentApiBalance,
  refreshAgentSettings,
  saveAgentSettingsInput,
  settingsInput,
  testAgentApiConnection,
} from '../../shared/agent/settingsState';
import { errorMessage } from '../../shared/bridge';
import { useStore } from '../../shared/store';
import { SettingsSection } from './SettingsSection';
import { settingsTexts as t } from './strings';

export function AgentSettingsSection({ expanded, onToggle }: { expanded: boolean; onToggle(): void }) {
  return (
    <SettingsSection id="agent" title={t.agentSection} expanded={expanded} onToggle={onToggle}>
      <AgentSettingsForm />
    </SettingsSection>
  );
}

const ROUTES: readonly AgentRoute[] = ['wallet', 'own'];

function AgentSettingsForm() {
  const { settings } = useStore(agentSettingsStore);
  const [route, setRoute] = useState<AgentRoute>(() => agentRoute(settings));
  const [baseUrl, setBaseUrl] = useState(settings.apiBaseUrl);
  const [model, setModel] = useState(settings.apiModel);
  const [key, setKey] = useState('');
  const [models, setModels] = useState<string[]>([]);
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  // Until the stored settings are read, typing would be overwritten by them.
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    void refreshAgentSettings().then((s) => {
      setRoute(agentRoute(s));
      setBaseUrl(s.apiBaseUrl);
      setModel(s.apiModel);
      setLoaded(true);
    });
  }, []);

  // The stored road shows its stored fields; the other road starts from its own defaults.
  const choose = (next: AgentRoute) => {
    const held = agentSettingsStore.get().settings;
    const stored = agentRoute(held) === next;
    setRoute(next);
    setModels([]);
    setKey('');
    setBaseUrl(stored || next === 'wallet' ? held.apiBaseUrl : '');
    setModel(stored ? held.apiModel : next === 'wallet' ? DEFAULT_AGENT_SETTINGS.apiModel : '');
  };

  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    try {
      setStatus(await work());
    } catch (error) {
      setStatus(errorMessage(error));
    } finally {
      setBusy(false);
    }
  };

  const save = () =>
    run(async () => {
      const held = agentSettingsStore.get().settings;
      const own = route === 'own';
      const typed = own ? key.trim() : '';
      try {
        await saveAgentSettingsInput(
          settingsInput(held, {
            ...routeProviderInput(held, route, baseUrl),
            // The wallet keeps whatever address is stored: it is sent back as shown.
            apiBaseUrl: own ? baseUrl : held.apiBaseUrl,
            apiModel: model,
            apiKey: typed || null,
          }),
        );
      } finally {
        // A saved key never stays in the form, whatever the runtime switch said.
        if (agentSettingsStore.get().settings.hasApiKey) setKey('');
      }
      return t.agentSaved;
    });

  // The switch changes the approval mode alone, not what is typed above it and not yet saved.
  const switchApproval = () =>
    run(async () => {
      const held = agentSettingsStore.get().settings;
      await saveAgentSettingsInput(settingsInput(held, { approvalMode: held.approvalMode === 'auto' ? 'ask' : 'auto' }));
      return t.agentSaved;
    });

  const keyHint = settings.hasApiKey ? t.agentKeySaved(settings.apiKeyLast4 ?? '') : t.agentKeyMissing;
  const own = route === 'own';
  const locked = busy || !loaded;

  // A button whose work reports its outcome in the section's status line.
  const action = (name: string, label: string, work: () => Promise<string>) => (
    <button type="button" className="q-settings__button" data-agent-action={name} disabled={locked} onClick={() => void run(work)}>
      {label}
    </button>
  );

  return (
    <div
      className="q-settings__rows q-agent-settings"
      data-agent-settings=""
      data-agent-private=""
      data-agent-loaded={loaded ? 'true' : 'false'}
    >
      <div className="q-settings__row" role="radiogroup" aria-label={t.agentRoute}>
        <span className="q-settings__label">{t.agentRoute}</span>
        <div className="q-settings__choices">
          {ROUTES.map((r) => (
            <button
              key={r}
              type="button"
              role="radio"
              className="q-settings__button"
              data-agent-route={r}
              aria-checked={route === r}
              disabled={locked}
              onClick={() => choose(r)}
            >
              {r === 'wallet' ? t.agentRouteWallet : t.agentRouteOwn}
            </button>
          ))}
        </div>
      </div>
      {own && (
        <>
          <label className="q-settings__row">
            <span className="q-settings__label">{t.agentBaseUrl}</span>
            <input
              className="q-settings__input"
              name="agent-api-base-url"
              value={baseUrl}
              disabled={!loaded}
              onChange={(e) => setBaseUrl(e.target.value)}
            />
          </label>
          <label className="q-settings__row">
            <span className="q-settings__label">{t.agentApiKey}</span>
            <input
              className="q-settings__input"
              name="agent-api-key"
              type="password"
              data-agent-secret=""
              autoComplete="off"
              value={key}
              placeholder={keyHint}
              disabled={!loaded}
              onChange={(e) => setKey(e.target.value)}
            />
          </label>
          <div className="q-settings__row" data-agent-key-state={settings.hasApiKey ? 'saved' : 'none'}>
            <span className="q-settings__value">{keyHint}</span>
          </div>
        </>
      )}
      <label className="q-settings__row">
        <span className="q-settings__label">{t.agentModel}</span>
        <input
          className="q-settings__input"
          name="agent-api-model"
          list="q-agent-models"
          value={model}
          disabled={!loaded}
          onChange={(e) => setModel(e.target.value)}
        />
        <datalist id="q-agent-models">
          {models.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
      </label>
      <div className="q-settings__row">
        <button type="button" className="q-settings__button" data-agent-action="save" disabled={locked} onClick={() => void save()}>
          {t.agentSave}
        </button>
        {action('models', t.agentListModels, async () => {
          const list = await listOpenAiModels();
          setModels(list);
          return t.agentModelsRead(list.length);
        })}
        {own && action('test', t.agentTest, async () => (await testAgentApiConnection()).message ?? '')}
        {own &&
          action('balance', t.agentBalance, async () => {
            const b = await queryAgentApiBalance();
            return b.display || b.unsupportedReason || '';
          })}
      </div>
      <div className="q-settings__row">
        <span className="q-settings__label">{t.agentApproval}</span>
        <button
          type="button"
          role="switch"
          className="q-settings__switch"
          data-setting="agent-approval-mode"
          aria-checked={settings.approvalMode === 'auto'}
          disabled={locked}
          onClick={() => void switchApproval()}
        >
          <span className="q-settings__switch-track" aria-hidden="true" />
          <span className="q-settings__switch-text">{settings.approvalMode === 'auto' ? t.agentApprovalAuto : t.agentApprovalAsk}</span>
        </button>
      </div>
      <CodexInstallProgress />
      <div className="q-settings__row" role="status" data-agent-status="">
        {status}
      </div>
    </div>
  );
}

/** The Codex runtime's install while one runs or has just failed. */
export function CodexInstallProgress() {
  const { installProgress } = useStore(codexStateStore);
  if (!installProgress) return null;
  const stage = String(installProgress.stage ?? '');
  const loaded = Number(installProgress.loaded) || 0;
  const total = Number(installProgress.total) || 0;
  const given = Number(installProgress.progress);
  const percent = Math.max(0, Math.min(100, Math.round(total > 0 ? (loaded / total) * 100 : Number.isFinite(given) ? (given <= 1 ? given * 100 : given) : 0)));
  return (
    <div className="q-settings__row" data-codex-install={stage}>
      <span className="q-settings__label">{t.codexInstall}</span>
      <progress max={100} value={percent} aria-label={t.codexInstall} />
      <span className="q-settings__value">{stage === 'error' ? String(installProgress.message ?? '') : t.codexInstallShown(String(installProgress.message ?? ''), percent)}</span>
    </div>
  );
}
