// The canvas AI providers: identifiers, their names towards the native relay, default addresses
// and the address rules every road shares.

export type ProviderId =
  | 'zorv-chat'
  | 'new-api'
  | 'openai-compatible'
  | 'custom'
  | 'mikoto'
  | 'bigmodel'
  | 'minimax';

export type CredentialSource = 'wallet' | 'local';

/** Who pays for a run: the maker's wallet of the signed-in account, or the user's own key. */
export const CREDENTIAL_SOURCE_OPTIONS: ReadonlyArray<{ value: CredentialSource; label: string }> = [
  { value: 'wallet', label: '授权钱包' },
  { value: 'local', label: '自有 API Key' },
];

export const credentialSourceLabel = (source: CredentialSource): string =>
  CREDENTIAL_SOURCE_OPTIONS.find((o) => o.value === source)?.label ?? source;

export type GatewayKind = 'new_api' | 'zorv' | 'custom' | 'open_ai_compatible';

export const VALID_PROVIDERS: readonly ProviderId[] = [
  'zorv-chat',
  'new-api',
  'mikoto',
  'minimax',
  'bigmodel',
  'openai-compatible',
  'custom',
];

export const PROVIDER_OPTIONS: ReadonlyArray<{ value: ProviderId; label: string }> = [
  { value: 'mikoto', label: 'Mikoto' },
  { value: 'bigmodel', label: 'Bigmodel' },
  { value: 'zorv-chat', label: 'Zorv / OLVEN 中转' },
  { value: 'new-api', label: 'New API 中转' },
  { value: 'openai-compatible', label: 'OpenAI Compatible' },
  { value: 'custom', label: '自定义 Gateway' },
];

export const VIDEO_GATEWAY_OPTIONS: ReadonlyArray<{ value: ProviderId; label: string }> = [
  { value: 'mikoto', label: 'Mikoto' },
  { value: 'minimax', label: 'MiniMax' },
  { value: 'zorv-chat', label: 'Zorv / OLVEN 中转' },
  { value: 'new-api', label: 'New API 中转' },
];

// Default addresses (settings of this build; a user's own address always wins).
export const ZORV_RELAY_ADDRESS = 'https://api.zorvapi.com/v1';
export const ZORV_KNOWN_HOSTS: readonly string[] = ['zorvapi.com'];
export const MIKOTO_RELAY_ADDRESS = 'https://api.mikoto.chat/v1';
export const MINIMAX_RELAY_ADDRESS = 'https://api.minimax.io/v1';
export const OPENAI_API_ADDRESS = 'https://api.openai.com/v1';
export const OPENAI_HOST = 'api.openai.com';
export const NEW_API_EXAMPLE_ADDRESS = 'https://your-new-api.example.com/v1';
export const QUICK_TUNNEL_HOST_SUFFIX = '.trycloudflare.com';

export function isProviderId(value: unknown): value is ProviderId {
  return typeof value === 'string' && (VALID_PROVIDERS as readonly string[]).includes(value);
}

/** The provider name the native relay hears by default. */
export function providerTextForm(provider: string): string {
  switch (provider) {
    case 'new-api':
    case 'zorv-chat':
    case 'mikoto':
    case 'custom':
      return provider;
    default:
      return 'openai-compatible';
  }
}

export function gatewayKindOf(provider: string): GatewayKind {
  if (provider === 'new-api') return 'new_api';
  if (provider === 'zorv-chat') return 'zorv';
  if (provider === 'custom') return 'custom';
  return 'open_ai_compatible';
}

export function isGatewayProvider(provider: string): boolean {
  return ['openai-compatible', 'new-api', 'mikoto', 'bigmodel', 'custom'].includes(provider);
}

export function defaultEndpoint(provider: string): string {
  switch (provider) {
    case 'zorv-chat':
      return ZORV_RELAY_ADDRESS;
    case 'mikoto':
      return MIKOTO_RELAY_ADDRESS;
    case 'minimax':
      return MINIMAX_RELAY_ADDRESS;
    case 'openai-compatible':
      return OPENAI_API_ADDRESS;
    default:
      return '';
  }
}

export function endpointPlaceholder(provider: string): string {
  return provider === 'new-api' ? NEW_API_EXAMPLE_ADDRESS : defaultEndpoint(provider);
}

function hostOf(address: string): string {
  try {
    return new URL(address).hostname.toLowerCase();
  } catch {
    return '';
  }
}

export function onHost(address: string, host: string): boolean {
  const h = hostOf(address);
  return h === host || h.endsWith(`.${host}`);
}

const ZORV_ROUTE_ENDINGS = ['/v1/models', '/v1/images/generations', '/v1/images/edits', '/v1/chat/completions'];

/** The ZORV relay's OpenAI-style base: ".../v1" for a typed route, the relay for an OpenAI one. */
export function zorvEffectiveEndpoint(address: string): string {
  let a = address.trim();
  if (!a || onHost(a, OPENAI_HOST)) return ZORV_RELAY_ADDRESS;
  while (a.endsWith('/')) a = a.slice(0, -1);
  for (const ending of ZORV_ROUTE_ENDINGS) {
    if (a.toLowerCase().endsWith(ending)) {
      a = a.slice(0, a.length - ending.length) + '/v1';
      break;
    }
  }
  if (a.toLowerCase().endsWith('/models')) a = a.slice(0, -'/models'.length);
  return a;
}

const NEW_API_ROUTES = '(?:models|images/generations|images/edits|chat/completions|video/generations|videos)(?:/[^/]+)?';

/** A NewAPI base ending in "/v1", whatever route of it was typed; "" for an empty address. */
export function normalizeNewApiBase(address: string): string {
  let a = address.trim();
  while (a.endsWith('/')) a = a.slice(0, -1);
  if (!a) return '';
  const withV1 = new RegExp(`/v1/${NEW_API_ROUTES}$`, 'i');
  const bare = new RegExp(`/${NEW_API_ROUTES}$`, 'i');
  if (withV1.test(a)) a = a.replace(withV1, '/v1');
  else if (bare.test(a)) a = a.replace(bare, '');
  while (a.endsWith('/')) a = a.slice(0, -1);
  if (!/\/v1$/i.test(a)) a += '/v1';
  return a;
}

/** The address a provider's requests use, from the address the user typed. */
export function effectiveEndpoint(provider: string, address: string): string {
  switch (provider) {
    case 'zorv-chat':
      return zorvEffectiveEndpoint(address);
    case 'new-api':
      return normalizeNewApiBase(address);
    case 'openai-compatible':
    case 'mikoto':
    case 'bigmodel':
    case 'custom':
      return address;
    default:
      return defaultEndpoint(provider);
  }
}

/** The address of the model-list request: the ZORV one always ends in "/v1". */
export function modelListEndpoint(provider: string, address: string): string {
  const e = effectiveEndpoint(provider, address);
  if (provider !== 'zorv-chat') return e;
  return /\/v1$/i.test(e) ? e : `${e.replace(/\/+$/, '')}/v1`;
}
