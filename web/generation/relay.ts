// The native relay commands as the roads call them, and the debug logs of the ZORV roads.
import { invoke, invokeLoose, type CommandName } from '../shared/bridge';
import { asError, errorText } from './errors';

export interface RelayOptions {
  gatewayKind?: string;
  provider?: string;
  model?: string;
  headers?: Record<string, string>;
  clientRequestId?: string;
  endpointProtocol?: string;
  referenceHost?: string;
  referenceReadyDurationMs?: number;
  isFirstRequest?: boolean;
  singleAttempt?: boolean;
  timeoutSecs?: number;
}

async function call<T>(cmd: CommandName, args: Record<string, unknown>): Promise<T> {
  try {
    return await invokeLoose<T>(cmd, args);
  } catch (error) {
    throw new Error(errorText(error));
  }
}

// The native commands read the options beside the address, key and body.
const spread = (options: RelayOptions) => Object.fromEntries(Object.entries(options).filter(([, v]) => v !== undefined));

export function postAiJson<T = unknown>(url: string, apiKey: string, body: unknown, options: RelayOptions = {}): Promise<T> {
  return call<T>('post_ai_json', { url, apiKey, body, ...spread(options) });
}

export function postAiText(url: string, apiKey: string, body: unknown, options: RelayOptions = {}): Promise<string> {
  return call<string>('post_ai_text', { url, apiKey, body, ...spread(options) });
}

export function postAiImageEdit<T = unknown>(
  url: string,
  apiKey: string,
  fields: Record<string, unknown>,
  options: RelayOptions = {},
): Promise<T> {
  const clean = Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined));
  return call<T>('post_ai_image_edit', { url, apiKey, ...clean, ...spread(options) });
}

export function getAiJson<T = unknown>(url: string, apiKey: string, options: RelayOptions = {}): Promise<T> {
  return call<T>('get_ai_json', { url, apiKey, ...spread(options) });
}

export function getAiText(url: string, apiKey: string, options: RelayOptions = {}): Promise<string> {
  return call<string>('get_ai_text', { url, apiKey, ...spread(options) });
}

export function getAiImageContent(url: string, apiKey: string, options: RelayOptions = {}): Promise<unknown> {
  return call<unknown>('get_ai_image_content', { url, apiKey, ...spread(options) });
}

export async function invokeOrThrow<T>(cmd: CommandName, args: Record<string, unknown>): Promise<T> {
  try {
    return await invokeLoose<T>(cmd, args);
  } catch (error) {
    throw asError(error);
  }
}

// ---------------------------------------------------------------------------------------------
// Debug logs

/** The secrets of the call in flight: they are replaced before a line is written or printed. */
export interface LogSecrets {
  apiKey?: string;
  headers?: Record<string, string>;
}

const MIN_SECRET_BYTES = 4;
const byteLength = (s: string) => new TextEncoder().encode(s).length;

/** Every occurrence of the key and of each header value of 4 bytes or more becomes "[redacted]". */
export function redactSecrets(text: string, secrets: LogSecrets = {}): string {
  const values = [secrets.apiKey ?? '', ...Object.values(secrets.headers ?? {})]
    .map((v) => v.trim())
    .filter((v) => byteLength(v) >= MIN_SECRET_BYTES)
    .sort((a, b) => b.length - a.length);
  let out = text;
  for (const v of values) out = out.split(v).join('[redacted]');
  return out;
}

const cutString = (s: string, max: number) => (s.length > max ? `${s.slice(0, max)}...` : s);

// Each text is redacted before it is cut, so a cut never leaves half a key behind.
function cleanStrings(value: unknown, secrets: LogSecrets, depth = 0): unknown {
  if (typeof value === 'string') return cutString(redactSecrets(value, secrets), 4000);
  if (depth > 12 || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => cleanStrings(v, secrets, depth + 1));
  return Object.fromEntries(
    Object.entries(value).map(([k, v]) => [redactSecrets(k, secrets), cleanStrings(v, secrets, depth + 1)]),
  );
}

/** A raw answer as the logs keep it: text, cut to 900 characters. */
export function rawForLog(raw: unknown): string {
  const text = typeof raw === 'string' ? raw : (() => {
    try {
      return JSON.stringify(raw) ?? String(raw);
    } catch {
      return String(raw);
    }
  })();
  return cutString(text, 900);
}

type LogName = 'zorv-image2' | 'zorv-video';

declare global {
  interface Window {
    __lastCanvasZorvVideoDebug?: Array<{ at: string; label: string; value: unknown }>;
  }
}

function appendLog(name: LogName, label: string, value: unknown, secrets: LogSecrets): void {
  try {
    const safe = {
      at: new Date().toISOString(),
      label: redactSecrets(label, secrets),
      value: cleanStrings(value, secrets),
    };
    const line = JSON.stringify(safe);
    console.info(`[canvas:${name}]`, safe.label, safe.value);
    if (name === 'zorv-video') {
      const list = (window.__lastCanvasZorvVideoDebug ??= []);
      list.push(safe);
      if (list.length > 80) list.splice(0, list.length - 80);
    }
    invoke('append_ai_debug_log', { name, line }).catch(() => undefined);
  } catch {
    // a log line never fails a generation
  }
}

export function appendZorvImageLog(label: string, value: unknown, secrets: LogSecrets = {}): void {
  appendLog('zorv-image2', label, value, secrets);
}

export function appendZorvVideoLog(label: string, value: unknown, secrets: LogSecrets = {}): void {
  appendLog('zorv-video', label, value, secrets);
}
