import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { DEFAULT_AGENT_SETTINGS } from '../../shared/agent/settings';
import { agentSettingsStore } from '../../shared/agent/settingsState';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { AgentSettingsSection } from './AgentSettingsSection';

// What the native side answers for a fresh install: the wallet, its address shown as its host.
const WALLET_VIEW = { ...DEFAULT_AGENT_SETTINGS, apiBaseUrl: 'https://api.quillory.app', apiCredentialSource: 'user_settings' };
const OWN_VIEW = {
  ...WALLET_VIEW,
  apiProvider: 'openai-compatible',
  apiGatewayKind: 'open_ai_compatible',
  apiBaseUrl: 'https://gw.example',
  apiModel: 'm-own',
  hasApiKey: true,
  apiKeyLast4: 'abcd',
};

let shell: FakeShell;
let stored: Record<string, unknown>;

/** The native save as far as the form sees it: the input's road, key kept unless a new one came. */
function answerSave(args: Record<string, unknown>) {
  const input = args.input as Record<string, unknown>;
  const key = typeof input.apiKey === 'string' && input.apiKey.trim() ? input.apiKey.trim() : null;
  stored = {
    ...stored,
    ...input,
    apiProvider: (input.apiProvider as string) || 'openai-compatible',
    apiGatewayKind: input.apiGatewayKind ?? 'open_ai_compatible',
    hasApiKey: key !== null || stored.hasApiKey === true,
    apiKeyLast4: key ? key.slice(-4) : stored.apiKeyLast4,
  };
  delete stored.apiKey;
  return stored;
}

function mount(view: Record<string, unknown>) {
  stored = { ...view };
  shell.handle('agent_load_settings', () => stored);
  shell.handle('agent_save_settings', answerSave);
  shell.handle('agent_codex_status', { installed: false, installAvailable: false });
  return render(<AgentSettingsSection expanded onToggle={() => undefined} />).container;
}

const q = <T extends Element>(c: HTMLElement, css: string) => c.querySelector<T>(css);
const type = (c: HTMLElement, name: string, text: string) =>
  fireEvent.change(q<HTMLInputElement>(c, `input[name="${name}"]`)!, { target: { value: text } });
const loaded = (c: HTMLElement) => waitFor(() => expect(q<HTMLElement>(c, '[data-agent-settings]')!.dataset.agentLoaded).toBe('true'));
const chosen = (c: HTMLElement) => q<HTMLElement>(c, '[data-agent-route][aria-checked="true"]')?.dataset.agentRoute;
const lastSaved = () => shell.callsTo('agent_save_settings').at(-1)?.args.input as Record<string, unknown>;

async function saveWith(c: HTMLElement) {
  const before = shell.callsTo('agent_save_settings').length;
  fireEvent.click(q<HTMLElement>(c, '[data-agent-action="save"]')!);
  await waitFor(() => expect(q<HTMLElement>(c, '[data-agent-status]')!.textContent).toBe('Agent 设置已保存'));
  expect(shell.callsTo('agent_save_settings')).toHaveLength(before + 1);
  return lastSaved();
}

beforeEach(() => {
  shell = installFakeShell();
  agentSettingsStore.set({ settings: { ...DEFAULT_AGENT_SETTINGS } });
});
afterEach(() => shell.uninstall());

describe('the road chosen in the agent settings', () => {
  it('sends the own provider typed after leaving the wallet, and holds it afterwards', async () => {
    const c = mount(WALLET_VIEW);
    await loaded(c);
    expect(chosen(c)).toBe('wallet');
    expect(q(c, 'input[name="agent-api-base-url"]')).toBeNull();
    fireEvent.click(q<HTMLElement>(c, '[data-agent-route="own"]')!);
    // The wallet's address and model are no values for one's own provider.
    expect(q<HTMLInputElement>(c, 'input[name="agent-api-base-url"]')!.value).toBe('');
    expect(q<HTMLInputElement>(c, 'input[name="agent-api-model"]')!.value).toBe('');
    type(c, 'agent-api-base-url', 'http://127.0.0.1:9/v1');
    type(c, 'agent-api-key', 'sk-typed-4821');
    type(c, 'agent-api-model', 'm-one');
    const sent = await saveWith(c);
    expect(sent).toMatchObject({ apiProvider: '', apiGatewayKind: null, apiBaseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-typed-4821', apiModel: 'm-one' });
    expect(agentSettingsStore.get().settings).toMatchObject({ apiProvider: 'openai-compatible', apiModel: 'm-one', hasApiKey: true });
    expect(chosen(c)).toBe('own');
    expect(q<HTMLInputElement>(c, 'input[name="agent-api-key"]')!.value).toBe('');
    // No Codex here, so the save needs no runtime switch and says so plainly.
    expect(shell.callsTo('agent_codex_restart')).toEqual([]);
  });

  it('goes back to the wallet without sending the key or losing the stored address', async () => {
    const c = mount(OWN_VIEW);
    await loaded(c);
    expect(chosen(c)).toBe('own');
    fireEvent.click(q<HTMLElement>(c, '[data-agent-route="wallet"]')!);
    expect(q(c, 'input[name="agent-api-key"]')).toBeNull();
    expect(q(c, '[data-agent-action="test"]')).toBeNull();
    expect(q<HTMLInputElement>(c, 'input[name="agent-api-model"]')!.value).toBe('tarvenn-agent');
    const sent = await saveWith(c);
    expect(sent).toMatchObject({ apiProvider: 'tarvenn-wallet', apiGatewayKind: 'custom', apiBaseUrl: 'https://gw.example', apiKey: null, apiModel: 'tarvenn-agent' });
    expect(chosen(c)).toBe('wallet');
    // Choosing the own road again shows what is stored for it.
    stored = { ...stored, apiProvider: 'tarvenn-wallet' };
    fireEvent.click(q<HTMLElement>(c, '[data-agent-route="own"]')!);
    expect(q<HTMLInputElement>(c, 'input[name="agent-api-base-url"]')!.value).toBe('');
  });

  it('keeps the stored own provider when its address is left as shown', async () => {
    const c = mount({ ...OWN_VIEW, apiProvider: 'zorv-chat', apiGatewayKind: 'zorv' });
    await loaded(c);
    type(c, 'agent-api-model', 'm-two');
    expect(await saveWith(c)).toMatchObject({ apiProvider: 'zorv-chat', apiGatewayKind: 'zorv', apiBaseUrl: 'https://gw.example', apiKey: null, apiModel: 'm-two' });
  });

  it('takes no typing before the stored settings are read', async () => {
    let answer: (view: unknown) => void = () => undefined;
    stored = { ...OWN_VIEW };
    shell.handle('agent_load_settings', () => new Promise((resolve) => (answer = resolve)));
    const c = render(<AgentSettingsSection expanded onToggle={() => undefined} />).container;
    const fields = [...c.querySelectorAll<HTMLInputElement | HTMLButtonElement>('[data-agent-settings] input, [data-agent-settings] button')];
    expect(fields.length).toBeGreaterThan(3);
    expect(fields.filter((f) => !f.disabled)).toEqual([]);
    await act(async () => answer(OWN_VIEW));
    await loaded(c);
    expect(q<HTMLInputElement>(c, 'input[name="agent-api-base-url"]')!.disabled).toBe(false);
    expect(q<HTMLInputElement>(c, 'input[name="agent-api-base-url"]')!.value).toBe('https://gw.example');
  });

  it('switches the approval mode alone, leaving unsaved typing out', async () => {
    const c = mount(OWN_VIEW);
    await loaded(c);
    type(c, 'agent-api-base-url', 'not saved');
    type(c, 'agent-api-key', 'sk-not-saved');
    fireEvent.click(q<HTMLElement>(c, '[data-setting="agent-approval-mode"]')!);
    await waitFor(() => expect(q<HTMLElement>(c, '[data-setting="agent-approval-mode"]')!.getAttribute('aria-checked')).toBe('true'));
    expect(lastSaved()).toMatchObject({ approvalMode: 'auto', apiBaseUrl: 'https://gw.example', apiProvider: 'openai-compatible', apiKey: null });
  });
});
