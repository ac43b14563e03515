// The state behind the "AI API 设置" panel: the fields of the current provider, the balance and
// the model-list refresh. Every field is stored as it changes.
import { invoke } from '../shared/bridge';
import { createStore, Signal } from '../shared/store';
import { showToast } from '../shared/toast';
import { cloudAccountStore, isSignedOut } from '../cloud/accountState';
import {
  apiKeyOf,
  headersTextOf,
  loadSecrets,
  modelListOf,
  parseHeaders,
  readApiProvider,
  readCredentialSource,
  readEndpoint,
  readModelList,
  readProvider,
  readWalletModels,
  secretStore,
  setApiKey,
  setHeadersText,
  setVideoKey,
  videoKeyOf,
  walletModelStore,
  writeApiProvider,
  writeCredentialSource,
  writeEndpoint,
  writeModelList,
  writeProvider,
} from './aiSettings';
import { isZorvCatalogueModel, normalizeZorvModel, ZORV_CATALOGUE } from './catalogue';
import { errorText } from './errors';
import { gatewayKindOf, isGatewayProvider, modelListEndpoint, effectiveEndpoint, type CredentialSource, type ProviderId } from './providers';

export type BalanceStatus = 'idle' | 'loading' | 'success' | 'error';

export interface AiPanelState {
  provider: ProviderId;
  apiProvider: string;
  endpoint: string;
  balanceStatus: BalanceStatus;
  balanceText: string;
  modelsLoading: boolean;
  modelsError: string;
  modelCount: number | null;
}

function fieldsOf(provider: ProviderId): Pick<AiPanelState, 'provider' | 'apiProvider' | 'endpoint'> {
  return { provider, apiProvider: readApiProvider(provider), endpoint: readEndpoint(provider) };
}

export const aiPanelStore = createStore<AiPanelState>({
  ...fieldsOf(readProvider()),
  balanceStatus: 'idle',
  balanceText: '',
  modelsLoading: false,
  modelsError: '',
  modelCount: null,
});

/** Told after a model list was refreshed, so the nodes can follow the new list. */
export const modelListRefreshed = new Signal<[provider: string, models: string[], wallet: boolean]>();

const idleBalance = { balanceStatus: 'idle' as const, balanceText: '' };

export function selectProvider(provider: ProviderId): void {
  writeProvider(provider);
  aiPanelStore.set({ ...fieldsOf(provider), ...idleBalance, modelsError: '', modelCount: null });
}

export function changeApiProvider(name: string): void {
  writeApiProvider(aiPanelStore.get().provider, name);
  aiPanelStore.set({ apiProvider: name });
}

export function changeEndpoint(address: string): void {
  writeEndpoint(aiPanelStore.get().provider, address);
  aiPanelStore.set({ endpoint: address, ...idleBalance });
}

export function changeKey(key: string): Promise<void> {
  aiPanelStore.set(idleBalance);
  return setApiKey(aiPanelStore.get().provider, key);
}

export function changeVideoKey(key: string): Promise<void> {
  return setVideoKey(key);
}

export function changeHeaders(text: string): Promise<void> {
  aiPanelStore.set(idleBalance);
  return setHeadersText(aiPanelStore.get().provider, text);
}

/** The other source reads other models: the count read for the last one no longer holds. */
export function changeCredentialSource(source: CredentialSource): void {
  writeCredentialSource(source);
  aiPanelStore.set({ modelsError: '', modelCount: null });
}

export function walletInUse(): boolean {
  return readCredentialSource() === 'wallet' && !isSignedOut(cloudAccountStore.get());
}

export function balanceStatusText(state: Pick<AiPanelState, 'balanceStatus' | 'balanceText'>): string {
  switch (state.balanceStatus) {
    case 'loading':
      return '正在查询余额';
    case 'success':
      return state.balanceText || '余额已读取';
    case 'error':
      return state.balanceText || '查询余额失败';
    default:
      return '点击查询当前 Gateway 余额';
  }
}

function formatExpiry(value: number): string {
  const ms = value < 1e12 ? value * 1000 : value;
  return new Date(ms).toLocaleString();
}

interface BalanceAnswer {
  available?: boolean;
  display?: string | null;
  unsupportedReason?: string | null;
  expiresAt?: number | null;
}

export async function queryBalance(): Promise<void> {
  const { provider } = aiPanelStore.get();
  const key = apiKeyOf(provider).trim();
  if (!key) {
    aiPanelStore.set({ balanceStatus: 'error', balanceText: '请先填写 API Key' });
    showToast('请先填写 API Key');
    return;
  }
  aiPanelStore.set({ balanceStatus: 'loading', balanceText: '' });
  try {
    const headers = parseHeaders(headersTextOf(provider));
    const answer = await (invoke('query_canvas_api_balance', {
      endpoint: effectiveEndpoint(provider, readEndpoint(provider)),
      apiKey: key,
      gatewayKind: gatewayKindOf(provider),
      provider: aiPanelStore.get().apiProvider.trim() || readApiProvider(provider),
      model: '',
      headers,
    }) as Promise<BalanceAnswer>);
    if (aiPanelStore.get().provider !== provider) return;
    if (answer?.available === false) {
      aiPanelStore.set({
        balanceStatus: 'success',
        balanceText: answer.unsupportedReason || answer.display || '该服务未提供标准余额接口',
      });
      return;
    }
    const expiry = typeof answer?.expiresAt === 'number' ? ` · Token 到期 ${formatExpiry(answer.expiresAt)}` : '';
    aiPanelStore.set({ balanceStatus: 'success', balanceText: `${answer?.display ?? ''}${expiry}` });
  } catch (error) {
    aiPanelStore.set({ balanceStatus: 'error', balanceText: errorText(error) });
    showToast('查询余额失败');
  }
}

/** ZORV: catalogue values first in catalogue order, then the rest; others alphabetically. */
export function sortModels(provider: string, models: readonly string[]): string[] {
  const list = [...new Set(models.map((m) => m.trim()).filter(Boolean))];
  if (provider !== 'zorv-chat') return list.sort((a, b) => a.localeCompare(b));
  const order = ZORV_CATALOGUE.map((m) => m.value);
  const known = order.filter((v) => list.includes(v));
  const rest = list.filter((m) => !order.includes(m)).sort((a, b) => a.localeCompare(b));
  return [...known, ...rest];
}

export function canRefreshModels(): boolean {
  const { provider, endpoint } = aiPanelStore.get();
  if (walletInUse()) return true;
  return endpoint.trim() !== '' && apiKeyOf(provider).trim() !== '';
}

export function modelHint(state: AiPanelState): string {
  if (state.modelsError) return state.modelsError;
  if (state.modelCount !== null) return `已读取 ${state.modelCount} 个模型`;
  if (walletInUse()) return '从授权钱包生图渠道读取模型';
  if (state.provider === 'zorv-chat') return '填入 Key 后自动读取 /v1/models';
  return '填入 Key 和 URL 后自动刷新';
}

/** Refreshes the wallet's models (wallet in use) or the provider's list; toasts unless automatic. */
export async function refreshModels(options: { automatic?: boolean } = {}): Promise<void> {
  const toast = (text: string) => {
    if (!options.automatic) showToast(text);
  };
  const { provider } = aiPanelStore.get();
  aiPanelStore.set({ modelsLoading: true, modelsError: '' });
  try {
    if (walletInUse()) {
      const state = readWalletModels(await invoke('get_cloud_image_models', { provider }));
      walletModelStore.set({ state });
      aiPanelStore.set({ modelsLoading: false, modelCount: state.models.length });
      modelListRefreshed.emit(provider, state.models, true);
      toast(state.models.length ? `已刷新 ${state.models.length} 个模型` : '没有读取到可用模型');
      return;
    }
    if (!(isGatewayProvider(provider) || provider === 'zorv-chat')) {
      aiPanelStore.set({ modelsLoading: false });
      return;
    }
    const endpoint = modelListEndpoint(provider, readEndpoint(provider));
    const keys = [apiKeyOf(provider).trim(), provider === 'new-api' ? videoKeyOf().trim() : ''].filter(Boolean);
    const distinctKeys = [...new Set(keys)];
    const headers = parseHeaders(headersTextOf(provider));
    const merged: string[] = [];
    let firstError: unknown = null;
    for (const apiKey of distinctKeys) {
      try {
        const list = await invoke('get_openai_compatible_models', {
          endpoint,
          apiKey,
          gatewayKind: gatewayKindOf(provider),
          provider: aiPanelStore.get().apiProvider.trim() || readApiProvider(provider),
          model: '',
          headers,
        });
        for (const m of Array.isArray(list) ? list : []) if (typeof m === 'string' && m.trim()) merged.push(m.trim());
      } catch (error) {
        firstError ??= error;
      }
    }
    if (merged.length === 0 && firstError !== null) throw firstError;
    const named = provider === 'zorv-chat' ? merged.map((m) => (isZorvCatalogueModel(m) ? normalizeZorvModel(m) : m)) : merged;
    const sorted = sortModels(provider, named);
    const list = modelListOf(provider);
    if (list) writeModelList(list, sorted);
    aiPanelStore.set({ modelsLoading: false, modelCount: sorted.length });
    modelListRefreshed.emit(provider, sorted, false);
    toast(sorted.length ? `已刷新 ${sorted.length} 个模型` : '没有读取到可用模型');
  } catch (error) {
    aiPanelStore.set({ modelsLoading: false, modelsError: errorText(error) });
    toast('刷新模型列表失败');
  }
}

/**
 * The wallet's model state, refreshed in the background (canvas open, focus, every 5 minutes):
 * once it exists only its prices are replaced, so a node's channel never vanishes under it.
 */
export async function refreshWalletModels(): Promise<void> {
  if (!walletInUse()) return;
  try {
    const fresh = readWalletModels(await invoke('get_cloud_image_models', { provider: aiPanelStore.get().provider }));
    const current = walletModelStore.get().state;
    walletModelStore.set({ state: current ? { ...current, pricing: fresh.pricing } : fresh });
  } catch (error) {
    console.warn('wallet model refresh failed', errorText(error));
  }
}

/** What an automatic refresh depends on: it runs once per combination. */
export function refreshSignature(): string {
  const { provider, endpoint } = aiPanelStore.get();
  const secrets = secretStore.get();
  return JSON.stringify([
    provider,
    endpoint,
    secrets.keys[provider] ?? '',
    provider === 'new-api' ? secrets.videoKey : '',
    secrets.headers[provider] ?? '',
    walletInUse(),
  ]);
}

export { loadSecrets, readModelList, apiKeyOf, headersTextOf, videoKeyOf };

export function resetAiPanelForTests(): void {
  aiPanelStore.set({ ...fieldsOf(readProvider()), ...idleBalance, modelsLoading: false, modelsError: '', modelCount: null });
  walletModelStore.set({ state: null });
}
