// The canvas AI settings: small settings in local storage, keys and custom headers in the
// credential store (through two native commands), and the wallet's model state in memory.
import { invoke } from '../shared/bridge';
import { readJson, readText, removeKey, writeJson, writeText } from '../shared/storage';
import { createStore, Signal, type Store } from '../shared/store';
import { normalizeZorvModel } from './catalogue';
import {
  defaultEndpoint,
  effectiveEndpoint,
  gatewayKindOf,
  isProviderId,
  providerTextForm,
  VALID_PROVIDERS,
  type CredentialSource,
  type GatewayKind,
  type ProviderId,
} from './providers';

export const PROVIDER_KEY = 'mobrel_canvas_ai_provider';
export const CREDENTIAL_SOURCE_KEY = 'mobrel_canvas_ai_credential_source';
export const LAST_ENDPOINT_KEY = 'mobrel_canvas_ai_endpoint';
export const endpointKey = (provider: string) => `mobrel_canvas_ai_endpoint_${provider}`;
/** Where older builds kept the headers in the clear; read once and moved to the credential store. */
export const legacyHeadersKey = (provider: string) => `mobrel_canvas_ai_headers_${provider}`;
export const apiProviderKey = (provider: string) => `mobrel_canvas_ai_api_provider_${provider}`;

export type ModelListName = 'openai' | 'new_api' | 'zorv' | 'mikoto';
export const modelListKey = (list: ModelListName) => `mobrel_canvas_ai_${list}_models`;

export function modelListOf(provider: string): ModelListName | null {
  switch (provider) {
    case 'new-api':
      return 'new_api';
    case 'zorv-chat':
      return 'zorv';
    case 'mikoto':
      return 'mikoto';
    case 'openai-compatible':
    case 'custom':
      return 'openai';
    default:
      return null;
  }
}

// Names in the credential store.
export const keySecretName = (provider: string) => `key.${provider}`;
export const VIDEO_KEY_SECRET = 'key.new-api.video';
export const headersSecretName = (provider: string) => `headers.${provider}`;

export function readProvider(): ProviderId {
  const v = readText(PROVIDER_KEY);
  return isProviderId(v) ? v : 'zorv-chat';
}

export function writeProvider(provider: ProviderId): void {
  writeText(PROVIDER_KEY, provider);
}

export function readCredentialSource(): CredentialSource {
  return readText(CREDENTIAL_SOURCE_KEY) === 'local' ? 'local' : 'wallet';
}

/** Told when the credential source is written, so what the nodes show of it follows. */
export const credentialSourceChanged = new Signal();

export function writeCredentialSource(source: CredentialSource): void {
  writeText(CREDENTIAL_SOURCE_KEY, source);
  credentialSourceChanged.emit();
}

/** Who pays, for components (`useStore`): read from storage, told when the control changes it. */
export const currentCredentialSource = {
  get: readCredentialSource,
  subscribe: credentialSourceChanged.subscribe,
};

/** The address typed for a provider: its own key, else the last saved one for the current provider. */
export function readEndpoint(provider: string): string {
  const own = readText(endpointKey(provider));
  if (own !== null) return own;
  if (provider === readProvider()) {
    const last = readText(LAST_ENDPOINT_KEY);
    if (last !== null) return last;
  }
  return defaultEndpoint(provider);
}

export function writeEndpoint(provider: string, address: string): void {
  writeText(endpointKey(provider), address);
  if (provider === readProvider()) writeText(LAST_ENDPOINT_KEY, address);
}

export function readApiProvider(provider: string): string {
  return readText(apiProviderKey(provider)) ?? providerTextForm(provider);
}

export function writeApiProvider(provider: string, name: string): void {
  writeText(apiProviderKey(provider), name);
}

export function readModelList(list: ModelListName): string[] {
  const value = readJson(modelListKey(list));
  if (!Array.isArray(value)) return [];
  return value.filter((m): m is string => typeof m === 'string' && m.trim() !== '');
}

export function writeModelList(list: ModelListName, models: readonly string[]): void {
  writeJson(modelListKey(list), models);
}

export const HEADERS_ERROR = 'Canvas 自定义 Headers 必须是 JSON 对象';

/** The headers text as a map: a JSON object, names and values trimmed, empty pairs dropped. */
export function parseHeaders(text: string | null | undefined): Record<string, string> {
  const t = (text ?? '').trim();
  if (!t) return {};
  let value: unknown;
  try {
    value = JSON.parse(t);
  } catch {
    throw new Error(HEADERS_ERROR);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error(HEADERS_ERROR);
  const out: Record<string, string> = {};
  for (const [name, raw] of Object.entries(value as Record<string, unknown>)) {
    const n = name.trim();
    const v = raw === null || raw === undefined ? '' : String(raw).trim();
    if (n && v) out[n] = v;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Protected values

export interface SecretState {
  loaded: boolean;
  error: string | null;
  keys: Record<string, string>;
  videoKey: string;
  headers: Record<string, string>; // headers text per provider
}

export const secretStore: Store<SecretState> = createStore<SecretState>({
  loaded: false,
  error: null,
  keys: {},
  videoKey: '',
  headers: {},
});

let loading: Promise<void> | null = null;

/** Reads every key and headers text once; moves headers an older build left in local storage. */
export function loadSecrets(): Promise<void> {
  if (secretStore.get().loaded) return Promise.resolve();
  if (loading) return loading;
  const names = [
    ...VALID_PROVIDERS.map(keySecretName),
    VIDEO_KEY_SECRET,
    ...VALID_PROVIDERS.map(headersSecretName),
  ];
  loading = (invoke('get_canvas_ai_secrets', { names }) as Promise<Record<string, string>>)
    .then(async (values) => {
      const keys: Record<string, string> = {};
      const headers: Record<string, string> = {};
      for (const p of VALID_PROVIDERS) {
        keys[p] = values?.[keySecretName(p)] ?? '';
        headers[p] = values?.[headersSecretName(p)] ?? '';
      }
      for (const p of VALID_PROVIDERS) {
        const legacy = readText(legacyHeadersKey(p));
        if (legacy === null) continue;
        if (!headers[p] && legacy.trim() && legacy.trim() !== '{}') {
          headers[p] = legacy;
          try {
            await invoke('set_canvas_ai_secret', { name: headersSecretName(p), value: legacy });
          } catch {
            continue; // stays where it was until the store takes it
          }
        }
        removeKey(legacyHeadersKey(p));
      }
      secretStore.set({ loaded: true, error: null, keys, headers, videoKey: values?.[VIDEO_KEY_SECRET] ?? '' });
    })
    .catch((error: unknown) => {
      secretStore.set({ error: String(error instanceof Error ? error.message : error) });
    })
    .finally(() => {
      loading = null;
    });
  return loading;
}

// One write at a time per name, the latest value last: typing never reorders stored values.
const writing = new Map<string, { pending: string | null; running: Promise<void> }>();

function persistSecret(name: string, value: string): Promise<void> {
  const slot = writing.get(name);
  if (slot) {
    slot.pending = value;
    return slot.running;
  }
  const entry = { pending: null as string | null, running: Promise.resolve() };
  entry.running = (async () => {
    let next: string | null = value;
    while (next !== null) {
      const v = next;
      entry.pending = null;
      try {
        await invoke('set_canvas_ai_secret', { name, value: v });
        secretStore.set({ error: null });
      } catch (error) {
        secretStore.set({ error: String(error instanceof Error ? error.message : error) });
      }
      next = entry.pending;
    }
    writing.delete(name);
  })();
  writing.set(name, entry);
  return entry.running;
}

export function setApiKey(provider: string, key: string): Promise<void> {
  secretStore.set((s) => ({ keys: { ...s.keys, [provider]: key } }));
  return persistSecret(keySecretName(provider), key);
}

export function setVideoKey(key: string): Promise<void> {
  secretStore.set({ videoKey: key });
  return persistSecret(VIDEO_KEY_SECRET, key);
}

export function setHeadersText(provider: string, text: string): Promise<void> {
  secretStore.set((s) => ({ headers: { ...s.headers, [provider]: text } }));
  return persistSecret(headersSecretName(provider), text.trim() === '{}' ? '' : text);
}

export const apiKeyOf = (provider: string) => secretStore.get().keys[provider] ?? '';
export const headersTextOf = (provider: string) => secretStore.get().headers[provider] || '{}';
export const videoKeyOf = () => secretStore.get().videoKey;
/** The key of NewAPI video requests: the video key when set, else the main key. */
export const newApiVideoKey = () => videoKeyOf().trim() || apiKeyOf('new-api').trim();

/** Waits for the writes in flight (tests, and the window before it closes). */
export async function flushSecretWrites(): Promise<void> {
  while (writing.size > 0) await Promise.all([...writing.values()].map((w) => w.running));
}

export function resetSecretsForTests(): void {
  writing.clear();
  loading = null;
  secretStore.set({ loaded: false, error: null, keys: {}, videoKey: '', headers: {} });
}

// ---------------------------------------------------------------------------------------------
// Runtime credentials of every local provider, as the generation client takes them

export interface ProviderRuntime {
  apiKey: string;
  endpoint: string;
  headers: Record<string, string>;
  apiProvider: string;
  gatewayKind: GatewayKind;
}

/** Throws the headers error when that provider's headers text is not a JSON object. */
export function providerRuntime(provider: string): ProviderRuntime {
  return {
    apiKey: apiKeyOf(provider).trim(),
    endpoint: effectiveEndpoint(provider, readEndpoint(provider)),
    headers: parseHeaders(headersTextOf(provider)),
    apiProvider: readApiProvider(provider).trim() || providerTextForm(provider),
    gatewayKind: gatewayKindOf(provider),
  };
}

/** Every provider whose headers read; a provider with a broken headers text is left out. */
export function allProviderRuntimes(): Partial<Record<ProviderId, ProviderRuntime>> {
  const out: Partial<Record<ProviderId, ProviderRuntime>> = {};
  for (const p of VALID_PROVIDERS) {
    try {
      out[p] = providerRuntime(p);
    } catch {
      // fails only the operation that uses it
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The wallet's model state (memory only)

export interface WalletChannel {
  id: string;
  name: string;
  provider: string;
  models: string[];
  defaultModel: string | null;
  capabilities: string[];
  error: string | null;
}

export interface WalletModelState {
  provider: string | null;
  defaultModel: string | null;
  models: string[];
  channels: WalletChannel[];
  videoChannels: WalletChannel[];
  pricing: unknown;
}

export const walletModelStore = createStore<{ state: WalletModelState | null }>({ state: null });

export function walletChannelProvider(value: unknown): string {
  const text = typeof value === 'string' ? value.trim() : '';
  switch (text.toUpperCase()) {
    case 'NEW_API':
      return 'new-api';
    case 'ZORV':
      return 'zorv-chat';
    case 'MIKOTO':
      return 'mikoto';
    case 'MINIMAX':
      return 'minimax';
    case 'BIGMODEL':
    case 'BIG_MODEL':
      return 'bigmodel';
    default:
      return text;
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const strList = (v: unknown) => (Array.isArray(v) ? v.map(str).map((s) => s.trim()).filter(Boolean) : []);

export function readWalletChannel(raw: unknown): WalletChannel | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const provider = walletChannelProvider(r.provider);
  const normalise = (m: string) => (provider === 'zorv-chat' ? normalizeZorvModel(m) : m);
  return {
    id: str(r.id).trim(),
    name: str(r.name),
    provider,
    models: strList(r.models).map(normalise),
    defaultModel: str(r.defaultModel).trim() ? normalise(str(r.defaultModel).trim()) : null,
    capabilities: strList(r.capabilities).map((c) => c.toUpperCase()),
    error: str(r.error).trim() || null,
  };
}

/** The state kept from a `get_cloud_image_models` answer. */
export function readWalletModels(answer: unknown): WalletModelState {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  const channels = (Array.isArray(a.channels) ? a.channels : []).map(readWalletChannel).filter((c): c is WalletChannel => c !== null);
  const videoChannels = (Array.isArray(a.videoChannels) ? a.videoChannels : [])
    .map(readWalletChannel)
    .filter((c): c is WalletChannel => c !== null);
  const models = new Set<string>(strList(a.models));
  for (const c of channels) {
    for (const m of c.models) models.add(m);
    if (c.defaultModel) models.add(c.defaultModel);
  }
  return {
    provider: str(a.provider) || null,
    defaultModel: str(a.defaultModel) || null,
    models: [...models].sort(),
    channels,
    videoChannels,
    pricing: a.pricing ?? null,
  };
}
