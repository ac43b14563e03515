// The floating panel "AI API 设置" of the canvas: who pays (the wallet or the user's own key),
// provider, provider name, key (and NewAPI's video key), balance, address with the model-list
// refresh, and the custom headers. Keys and headers go to the credential store; everything else to
// local storage.
import { useEffect, useRef, type SyntheticEvent } from 'react';

import { useStore } from '../shared/store';
import { cloudAccountStore } from '../cloud/accountState';
import {
  aiPanelStore,
  balanceStatusText,
  canRefreshModels,
  changeApiProvider,
  changeCredentialSource,
  changeEndpoint,
  changeHeaders,
  changeKey,
  changeVideoKey,
  loadSecrets,
  modelHint,
  queryBalance,
  refreshModels,
  refreshWalletModels,
  refreshSignature,
  selectProvider,
  walletInUse,
} from './aiPanelState';
import { currentCredentialSource, secretStore, walletModelStore } from './aiSettings';
import { CREDENTIAL_SOURCE_OPTIONS, endpointPlaceholder, isGatewayProvider, isProviderId, PROVIDER_OPTIONS } from './providers';
import { setPanels } from '../shell/panels';
import './generationPanels';
import './generation.css';

const stop = (event: SyntheticEvent) => event.stopPropagation();

function keyPlaceholder(provider: string): string {
  if (provider === 'zorv-chat') return 'Zorv / OLVEN API Key';
  if (provider === 'new-api') return 'New API Key';
  if (provider === 'mikoto') return 'Mikoto API Key';
  return 'API Key';
}

const AUTO_REFRESH_DELAY_MS = 850;

/** Refreshes the model list 850 ms after what it depends on changed, once per combination. */
export function useAutoModelRefresh(active: boolean): void {
  const done = useRef(new Set<string>());
  const panel = useStore(aiPanelStore);
  const secrets = useStore(secretStore);
  const account = useStore(cloudAccountStore);
  useStore(currentCredentialSource);
  const signature = active && secrets.loaded ? refreshSignature() : '';
  useEffect(() => {
    if (!signature || done.current.has(signature) || !canRefreshModels()) return undefined;
    if (!walletInUse() && !(isGatewayProvider(panel.provider) || panel.provider === 'zorv-chat')) return undefined;
    const timer = setTimeout(() => {
      done.current.add(signature);
      void refreshModels({ automatic: true });
    }, AUTO_REFRESH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [signature, panel.provider, account]);
}

const WALLET_REFRESH_MS = 5 * 60_000;

/** While the wallet is in use: its models on open, on focus and every five minutes. */
export function useWalletModelRefresh(active: boolean): void {
  const account = useStore(cloudAccountStore);
  const source = useStore(currentCredentialSource);
  useEffect(() => {
    if (!active || !walletInUse()) return undefined;
    const refresh = () => void refreshWalletModels();
    refresh();
    const timer = setInterval(refresh, WALLET_REFRESH_MS);
    window.addEventListener('focus', refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', refresh);
    };
  }, [active, account, source]);
}

export interface AiSettingsPanelProps {
  onClose: () => void;
}

export function AiSettingsPanel({ onClose }: AiSettingsPanelProps) {
  const s = useStore(aiPanelStore);
  const secrets = useStore(secretStore);
  useStore(walletModelStore);
  useStore(cloudAccountStore);
  const source = useStore(currentCredentialSource);
  useEffect(() => {
    void loadSecrets();
    setPanels({ canvasAiSettingsOpen: true });
    return () => setPanels({ canvasAiSettingsOpen: false });
  }, []);
  useAutoModelRefresh(true);

  const provider = s.provider;
  const key = secrets.keys[provider] ?? '';
  const gateway = isGatewayProvider(provider);
  const showRows = gateway || provider === 'zorv-chat';
  const locked = !secrets.loaded;

  return (
    <div
      className="q-ai-settings"
      role="dialog"
      aria-label="AI API 设置"
      data-ai-settings="panel"
      onPointerDown={stop}
      onPointerMove={stop}
      onPointerUp={stop}
      onWheel={stop}
    >
      <div className="q-ai-settings__head">
        <h3>AI API 设置</h3>
        <button type="button" className="q-ai-settings__close" onClick={onClose}>
          关闭
        </button>
      </div>
      <label className="q-ai-settings__row q-ai-settings__payer" data-ai-settings="credential-source-row">
        <span>付费方式</span>
        <select
          aria-label="付费方式"
          data-ai-settings="credential-source"
          value={source}
          onChange={(e) => {
            if (e.target.value === 'wallet' || e.target.value === 'local') changeCredentialSource(e.target.value);
          }}
        >
          {CREDENTIAL_SOURCE_OPTIONS.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <select
        aria-label="Provider"
        data-ai-settings="provider"
        value={provider}
        onChange={(e) => {
          if (isProviderId(e.target.value)) selectProvider(e.target.value);
        }}
      >
        {PROVIDER_OPTIONS.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <input
        type="text"
        data-ai-settings="api-provider"
        placeholder="Provider"
        value={s.apiProvider}
        onChange={(e) => changeApiProvider(e.target.value)}
      />
      <input
        type="password"
        data-ai-settings="key"
        autoComplete="off"
        placeholder={keyPlaceholder(provider)}
        value={key}
        disabled={locked}
        onChange={(e) => void changeKey(e.target.value)}
      />
      {provider === 'new-api' ? (
        <input
          type="password"
          data-ai-settings="video-key"
          autoComplete="off"
          placeholder="视频 API Key（可留空，默认复用主 Key）"
          value={secrets.videoKey}
          disabled={locked}
          onChange={(e) => void changeVideoKey(e.target.value)}
        />
      ) : null}
      {secrets.error ? (
        <p className="q-ai-settings__error" data-ai-settings="secret-error">
          {secrets.error}
        </p>
      ) : null}
      {showRows ? (
        <div className="q-ai-settings__row" data-ai-settings="balance-row">
          <span data-ai-settings="balance" data-status={s.balanceStatus}>
            {balanceStatusText(s)}
          </span>
          <button
            type="button"
            title="查询 Gateway 余额"
            disabled={s.balanceStatus === 'loading' || !key.trim()}
            onClick={() => void queryBalance()}
          >
            查询
          </button>
        </div>
      ) : null}
      {showRows ? (
        <div className="q-ai-settings__row" data-ai-settings="model-row">
          {gateway ? (
            <input
              type="text"
              data-ai-settings="endpoint"
              placeholder={endpointPlaceholder(provider)}
              value={s.endpoint}
              onChange={(e) => changeEndpoint(e.target.value)}
            />
          ) : null}
          <button
            type="button"
            data-ai-settings="refresh-models"
            disabled={s.modelsLoading || !canRefreshModels()}
            onClick={() => void refreshModels()}
          >
            {s.modelsLoading ? '刷新中' : '模型'}
          </button>
        </div>
      ) : null}
      {showRows ? (
        <p className="q-ai-settings__hint" data-ai-settings="model-hint">
          {modelHint(s)}
        </p>
      ) : null}
      <textarea
        rows={2}
        data-ai-settings="headers"
        placeholder={'Headers JSON，例如 {"X-Tenant":"demo"}'}
        value={secrets.headers[provider] ?? ''}
        disabled={locked}
        onChange={(e) => void changeHeaders(e.target.value)}
      />
    </div>
  );
}
