// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import {
  allProviderRuntimes,
  flushSecretWrites,
  HEADERS_ERROR,
  loadSecrets,
  parseHeaders,
  providerRuntime,
  readApiProvider,
  readCredentialSource,
  readEndpoint,
  readModelList,
  readProvider,
  readWalletModels,
  resetSecretsForTests,
  secretStore,
  setApiKey,
  setHeadersText,
  writeEndpoint,
} from './aiSettings';
import { appendZorvVideoLog, redactSecrets } from './relay';

type Args = Record<string, unknown>;

let shell: FakeShell;
let vault: Record<string, string>;

beforeEach(() => {
  shell = installFakeShell();
  vault = {};
  shell.handle('get_canvas_ai_secrets', (args: Args) =>
    Object.fromEntries((args.names as string[]).map((n) => [n, vault[n] ?? ''])),
  );
  shell.handle('set_canvas_ai_secret', (args: Args) => {
    if (args.value === '') delete vault[String(args.name)];
    else vault[String(args.name)] = String(args.value);
    return null;
  });
  resetSecretsForTests();
});

afterEach(() => {
  shell.uninstall();
});

describe('stored settings', () => {
  it('reads defaults and falls back for unknown values', () => {
    expect(readProvider()).toBe('zorv-chat');
    localStorage.setItem('mobrel_canvas_ai_provider', 'openai');
    expect(readProvider()).toBe('zorv-chat');
    localStorage.setItem('mobrel_canvas_ai_provider', 'new-api');
    expect(readProvider()).toBe('new-api');
    expect(readCredentialSource()).toBe('wallet');
    localStorage.setItem('mobrel_canvas_ai_credential_source', 'local');
    expect(readCredentialSource()).toBe('local');
    expect(readApiProvider('bigmodel')).toBe('openai-compatible');
    expect(readApiProvider('mikoto')).toBe('mikoto');
  });

  it('reads an address from its own key, else the last one of the current provider, else the default', () => {
    localStorage.setItem('mobrel_canvas_ai_provider', 'custom');
    expect(readEndpoint('openai-compatible')).toBe('https://api.openai.com/v1');
    localStorage.setItem('mobrel_canvas_ai_endpoint', 'https://last.example.test');
    expect(readEndpoint('custom')).toBe('https://last.example.test');
    expect(readEndpoint('new-api')).toBe('');
    writeEndpoint('custom', 'https://own.example.test');
    expect(localStorage.getItem('mobrel_canvas_ai_endpoint_custom')).toBe('https://own.example.test');
    expect(localStorage.getItem('mobrel_canvas_ai_endpoint')).toBe('https://own.example.test');
  });

  it('model lists keep non-empty strings only', () => {
    localStorage.setItem('mobrel_canvas_ai_zorv_models', JSON.stringify(['a', '', 3, ' ', 'b']));
    expect(readModelList('zorv')).toEqual(['a', 'b']);
    localStorage.setItem('mobrel_canvas_ai_openai_models', '{bad');
    expect(readModelList('openai')).toEqual([]);
  });

  it.each<[string, Record<string, string> | string]>([
    ['', {}],
    ['{}', {}],
    ['{" X-Tenant ":" demo ","X-Empty":"  ","":"v","X-N":5}', { 'X-Tenant': 'demo', 'X-N': '5' }],
    ['[1]', HEADERS_ERROR],
    ['{"a":', HEADERS_ERROR],
    ['"text"', HEADERS_ERROR],
  ])('headers %j', (text, expected) => {
    if (typeof expected === 'string') expect(() => parseHeaders(text)).toThrow(expected);
    else expect(parseHeaders(text)).toEqual(expected);
  });
});

describe('protected values', () => {
  it('keys and headers go to the credential store, never to local storage', async () => {
    await loadSecrets();
    await setApiKey('zorv-chat', 'sk-zorv-abc');
    await setHeadersText('zorv-chat', '{"X-Auth":"hdr-secret"}');
    expect(vault).toEqual({ 'key.zorv-chat': 'sk-zorv-abc', 'headers.zorv-chat': '{"X-Auth":"hdr-secret"}' });
    const stored = JSON.stringify({ ...localStorage });
    expect(stored).not.toContain('sk-zorv-abc');
    expect(stored).not.toContain('hdr-secret');
    expect(providerRuntime('zorv-chat')).toMatchObject({
      apiKey: 'sk-zorv-abc',
      headers: { 'X-Auth': 'hdr-secret' },
      gatewayKind: 'zorv',
      endpoint: 'https://api.zorvapi.com/v1',
    });
  });

  it('typing writes one value at a time and the last one stays', async () => {
    await loadSecrets();
    const order: string[] = [];
    let release: () => void = () => undefined;
    shell.handle('set_canvas_ai_secret', async (args: Args) => {
      order.push(String(args.value));
      if (order.length === 1) await new Promise<void>((r) => (release = r));
      vault[String(args.name)] = String(args.value);
      return null;
    });
    void setApiKey('new-api', 's');
    void setApiKey('new-api', 'sk');
    void setApiKey('new-api', 'sk-1');
    await vi.waitFor(() => expect(order).toEqual(['s']));
    release();
    await flushSecretWrites();
    expect(order).toEqual(['s', 'sk-1']);
    expect(vault['key.new-api']).toBe('sk-1');
    expect(secretStore.get().keys['new-api']).toBe('sk-1');
  });

  it('moves headers an older build left in local storage into the store', async () => {
    localStorage.setItem('mobrel_canvas_ai_headers_custom', '{"X-Key":"old-secret"}');
    localStorage.setItem('mobrel_canvas_ai_headers_new-api', '{}');
    await loadSecrets();
    expect(vault['headers.custom']).toBe('{"X-Key":"old-secret"}');
    expect(localStorage.getItem('mobrel_canvas_ai_headers_custom')).toBeNull();
    expect(localStorage.getItem('mobrel_canvas_ai_headers_new-api')).toBeNull();
    expect(secretStore.get().headers.custom).toBe('{"X-Key":"old-secret"}');
  });

  it('a store that cannot be reached keeps the headers where they were and says so', async () => {
    localStorage.setItem('mobrel_canvas_ai_headers_custom', '{"X-Key":"old"}');
    shell.reject('get_canvas_ai_secrets', 'Secret Service unavailable');
    await loadSecrets();
    expect(secretStore.get()).toMatchObject({ loaded: false, error: 'Secret Service unavailable' });
    expect(localStorage.getItem('mobrel_canvas_ai_headers_custom')).toBe('{"X-Key":"old"}');
  });

  it('a broken headers text leaves only its provider out of the runtime map', async () => {
    await loadSecrets();
    await setHeadersText('custom', '{oops');
    const all = allProviderRuntimes();
    expect(all.custom).toBeUndefined();
    expect(all['new-api']).toBeDefined();
  });
});

describe('debug log redaction', () => {
  it.each<[string, string]>([
    ['key sk-abcdef in text', 'key [redacted] in text'],
    ['short abc stays', 'short abc stays'],
    ['header tok9 and 密钥 gone', 'header [redacted] and [redacted] gone'],
  ])('%s', (text, out) => {
    expect(redactSecrets(text, { apiKey: 'sk-abcdef', headers: { A: 'tok9', B: 'abc', C: '密钥' } })).toBe(out);
  });

  it('writes redacted lines, cut strings, and keeps the last 80 video entries', async () => {
    shell.handle('append_ai_debug_log', null);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    for (let i = 0; i < 85; i += 1) appendZorvVideoLog(`poll ${i}`, { raw: `x"sk-LONGKEY"${'y'.repeat(5000)}` }, { apiKey: 'sk-LONGKEY' });
    const calls = shell.callsTo('append_ai_debug_log');
    expect(calls).toHaveLength(85);
    const line = JSON.parse(String(calls[0].args.line)) as { label: string; value: { raw: string }; at: string };
    expect(line.label).toBe('poll 0');
    expect(line.value.raw.startsWith('x"[redacted]"yyy')).toBe(true);
    expect(line.value.raw).toHaveLength(4003);
    expect(String(calls[0].args.line)).not.toContain('LONGKEY');
    expect(window.__lastCanvasZorvVideoDebug).toHaveLength(80);
    expect(window.__lastCanvasZorvVideoDebug?.[0].label).toBe('poll 5');
  });
});

describe('wallet model answers', () => {
  it('reads channels upper-case, normalises ZORV names and merges the models', () => {
    const state = readWalletModels({
      provider: 'NEW_API',
      models: ['gpt-image-2'],
      channels: [
        { id: 'z', name: 'Z', provider: 'zorv', models: ['nano banana pro 2k'], defaultModel: 'c3f', capabilities: ['image'] },
        { id: 'b', name: 'B', provider: 'BIG_MODEL', models: ['gemini-3-pro-image-preview'] },
      ],
      pricing: { imageDefaultCredits: '100' },
    });
    expect(state.channels.map((c) => [c.provider, c.models, c.defaultModel, c.capabilities])).toEqual([
      ['zorv-chat', ['Zorv Nano Pro_2K'], 'Zorv Nano Pro_2K', ['IMAGE']],
      ['bigmodel', ['gemini-3-pro-image-preview'], null, []],
    ]);
    expect(state.models).toEqual(['Zorv Nano Pro_2K', 'gemini-3-pro-image-preview', 'gpt-image-2']);
    expect(state.pricing).toEqual({ imageDefaultCredits: '100' });
  });
});
