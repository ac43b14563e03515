import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState, subscribeToast } from '../shared/toast';
import { cloudAccountStore, resetCloudAccountForTests } from '../cloud/accountState';
import { getPanels } from '../shell/panels';
import { resetAiPanelForTests } from './aiPanelState';
import { flushSecretWrites, resetSecretsForTests, walletModelStore } from './aiSettings';
import { AiSettingsPanel, useWalletModelRefresh } from './AiSettingsPanel';

type Args = Record<string, unknown>;

let shell: FakeShell;
let vault: Record<string, string>;
let toasts: string[];
let unsubscribe: () => void;

const q = (name: string) => document.querySelector(`[data-ai-settings="${name}"]`) as HTMLInputElement | null;

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount() {
  const onClose = vi.fn();
  render(<AiSettingsPanel onClose={onClose} />);
  await advance(0);
  return onClose;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem('mobrel_canvas_ai_credential_source', 'local');
  shell = installFakeShell();
  vault = {};
  shell.handle('get_canvas_ai_secrets', (args: Args) => Object.fromEntries((args.names as string[]).map((n) => [n, vault[n] ?? ''])));
  shell.handle('set_canvas_ai_secret', (args: Args) => {
    if (args.value === '') delete vault[String(args.name)];
    else vault[String(args.name)] = String(args.value);
    return null;
  });
  resetSecretsForTests();
  resetAiPanelForTests();
  toasts = [];
  unsubscribe = subscribeToast(() => {
    const t = getToastState();
    if (t.visible) toasts.push(t.message);
  });
});

afterEach(() => {
  unsubscribe();
  shell.uninstall();
  resetCloudAccountForTests();
  vi.useRealTimers();
});

describe('AI API 设置', () => {
  it('shows the rows of each provider and its placeholders', async () => {
    await mount();
    expect(screen.getByRole('dialog', { name: 'AI API 设置' })).toBeTruthy();
    expect(getPanels().canvasAiSettingsOpen).toBe(true);
    expect(q('key')?.placeholder).toBe('Zorv / OLVEN API Key');
    expect(q('endpoint')).toBeNull(); // the ZORV address is not typed here
    expect(q('model-hint')?.textContent).toBe('填入 Key 后自动读取 /v1/models');
    fireEvent.change(q('provider')!, { target: { value: 'new-api' } });
    expect(q('key')?.placeholder).toBe('New API Key');
    expect(q('video-key')?.placeholder).toBe('视频 API Key（可留空，默认复用主 Key）');
    expect(q('endpoint')?.placeholder).toBe('https://your-new-api.example.com/v1');
    expect(q('model-hint')?.textContent).toBe('填入 Key 和 URL 后自动刷新');
    expect(localStorage.getItem('mobrel_canvas_ai_provider')).toBe('new-api');
    fireEvent.change(q('provider')!, { target: { value: 'mikoto' } });
    expect(q('endpoint')?.value).toBe('https://api.mikoto.chat/v1');
    expect(q('headers')?.placeholder).toBe('Headers JSON，例如 {"X-Tenant":"demo"}');
  });

  it('keeps each provider key in the credential store and loads it back per provider', async () => {
    await mount();
    fireEvent.change(q('key')!, { target: { value: 'sk-zorv-1' } });
    fireEvent.change(q('headers')!, { target: { value: '{"X-Team":"t-secret"}' } });
    fireEvent.change(q('provider')!, { target: { value: 'custom' } });
    expect(q('key')?.value).toBe('');
    fireEvent.change(q('key')!, { target: { value: 'sk-custom-2' } });
    await act(async () => flushSecretWrites());
    expect(vault).toEqual({ 'key.zorv-chat': 'sk-zorv-1', 'headers.zorv-chat': '{"X-Team":"t-secret"}', 'key.custom': 'sk-custom-2' });
    expect(JSON.stringify({ ...localStorage })).not.toMatch(/sk-zorv-1|sk-custom-2|t-secret/);
    fireEvent.change(q('provider')!, { target: { value: 'zorv-chat' } });
    expect(q('key')?.value).toBe('sk-zorv-1');
    expect(q('key')?.type).toBe('password');
  });

  it('queries the balance with the effective address and shows each state', async () => {
    await mount();
    const button = screen.getByTitle('查询 Gateway 余额') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.change(q('key')!, { target: { value: 'sk-z' } });
    let resolve: (v: unknown) => void = () => undefined;
    shell.handle('query_canvas_api_balance', () => new Promise((r) => (resolve = r)));
    fireEvent.click(button);
    expect(q('balance')?.textContent).toBe('正在查询余额');
    expect(shell.callsTo('query_canvas_api_balance')[0].args).toEqual({
      endpoint: 'https://api.zorvapi.com/v1',
      apiKey: 'sk-z',
      gatewayKind: 'zorv',
      provider: 'zorv-chat',
      model: '',
      headers: {},
    });
    await act(async () => resolve({ available: true, display: '余额 $3.20', expiresAt: 1_900_000_000 }));
    expect(q('balance')?.textContent).toMatch(/^余额 \$3\.20 · Token 到期 /);
    fireEvent.change(q('key')!, { target: { value: 'sk-zz' } });
    expect(q('balance')?.textContent).toBe('点击查询当前 Gateway 余额');
    shell.handle('query_canvas_api_balance', { available: false, unsupportedReason: null, display: null });
    fireEvent.click(button);
    await advance(0);
    expect(q('balance')?.textContent).toBe('该服务未提供标准余额接口');
    shell.reject('query_canvas_api_balance', 'HTTP 401');
    fireEvent.click(button);
    await advance(0);
    expect(q('balance')?.textContent).toBe('HTTP 401');
    expect(toasts).toContain('查询余额失败');
  });

  it('refreshes the model list by hand with a toast, and on its own 850 ms after a change without one', async () => {
    shell.handle('get_openai_compatible_models', ['zz-model', 'Image2 2K', 'Zorv Nano Pro_2K', 'abc']);
    await mount();
    fireEvent.change(q('key')!, { target: { value: 'sk-auto' } });
    await advance(800);
    expect(shell.callsTo('get_openai_compatible_models')).toHaveLength(0);
    await advance(100);
    expect(shell.callsTo('get_openai_compatible_models')).toHaveLength(1);
    expect(shell.callsTo('get_openai_compatible_models')[0].args).toMatchObject({ endpoint: 'https://api.zorvapi.com/v1', apiKey: 'sk-auto' });
    expect(JSON.parse(localStorage.getItem('mobrel_canvas_ai_zorv_models') ?? '[]')).toEqual([
      'Zorv Nano Pro_2K',
      'Zorv Img2_2K',
      'abc',
      'zz-model',
    ]);
    expect(q('model-hint')?.textContent).toBe('已读取 4 个模型');
    expect(toasts).toEqual([]);
    await advance(5000); // the same combination is not refreshed again
    expect(shell.callsTo('get_openai_compatible_models')).toHaveLength(1);

    shell.reject('get_openai_compatible_models', 'HTTP 500');
    fireEvent.click(q('refresh-models')!);
    await advance(0);
    expect(q('model-hint')?.textContent).toBe('HTTP 500');
    expect(toasts).toEqual(['刷新模型列表失败']);
    expect(JSON.parse(localStorage.getItem('mobrel_canvas_ai_zorv_models') ?? '[]')).toHaveLength(4);
  });

  it('NewAPI lists are read with both keys and merged', async () => {
    localStorage.setItem('mobrel_canvas_ai_provider', 'new-api');
    localStorage.setItem('mobrel_canvas_ai_endpoint_new-api', 'https://gw.example.test/v1/models');
    resetAiPanelForTests();
    vault['key.new-api'] = 'sk-main';
    vault['key.new-api.video'] = 'sk-video';
    shell.handle('get_openai_compatible_models', (args: Args) => (args.apiKey === 'sk-main' ? ['gpt-image-1'] : ['veo-3.1', 'gpt-image-1']));
    await mount();
    fireEvent.click(q('refresh-models')!);
    await advance(0);
    expect(shell.callsTo('get_openai_compatible_models').map((c) => [c.args.apiKey, c.args.endpoint])).toEqual([
      ['sk-main', 'https://gw.example.test/v1'],
      ['sk-video', 'https://gw.example.test/v1'],
    ]);
    expect(JSON.parse(localStorage.getItem('mobrel_canvas_ai_new_api_models') ?? '[]')).toEqual(['gpt-image-1', 'veo-3.1']);
    expect(toasts).toContain('已刷新 2 个模型');
  });

  it('reads the wallet channels while the wallet is in use', async () => {
    localStorage.setItem('mobrel_canvas_ai_credential_source', 'wallet');
    cloudAccountStore.set({
      account: { email: 'a@b.test', displayName: null, wallet: { availableCredits: '1', reservedCredits: '0', lifetimeGranted: '1', lifetimeConsumed: '0' } },
    });
    shell.handle('get_cloud_image_models', { channels: [{ id: 'c', provider: 'NEW_API', models: ['gpt-image-2', 'gemini-3-pro-image'] }] });
    await mount();
    expect(q('model-hint')?.textContent).toBe('从授权钱包生图渠道读取模型');
    fireEvent.click(q('refresh-models')!);
    await advance(0);
    expect(shell.callsTo('get_cloud_image_models')[0].args).toEqual({ provider: 'zorv-chat' });
    expect(toasts).toContain('已刷新 2 个模型');
  });

  it('switches who pays: the wallet by default, the own key by choice; the models follow the choice', async () => {
    localStorage.removeItem('mobrel_canvas_ai_credential_source');
    cloudAccountStore.set({
      account: { email: 'a@b.test', displayName: null, wallet: { availableCredits: '1', reservedCredits: '0', lifetimeGranted: '1', lifetimeConsumed: '0' } },
    });
    shell.handle('get_cloud_image_models', { channels: [{ id: 'c', provider: 'NEW_API', models: ['gpt-image-2'] }] });
    shell.handle('get_openai_compatible_models', ['gpt-image-1']);
    await mount();
    const select = q('credential-source') as unknown as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['wallet', '授权钱包'],
      ['local', '自有 API Key'],
    ]);
    expect(select.value).toBe('wallet');
    expect(q('model-hint')?.textContent).toBe('从授权钱包生图渠道读取模型');

    fireEvent.change(select, { target: { value: 'local' } });
    expect(localStorage.getItem('mobrel_canvas_ai_credential_source')).toBe('local');
    expect(select.value).toBe('local');
    expect(q('model-hint')?.textContent).toBe('填入 Key 后自动读取 /v1/models');
    fireEvent.change(q('key')!, { target: { value: 'sk-own' } });
    await advance(900);
    expect(shell.callsTo('get_openai_compatible_models').map((c) => c.args.apiKey)).toEqual(['sk-own']);
    const walletReads = shell.callsTo('get_cloud_image_models').length;

    fireEvent.change(select, { target: { value: 'wallet' } });
    expect(localStorage.getItem('mobrel_canvas_ai_credential_source')).toBe('wallet');
    await advance(900);
    expect(shell.callsTo('get_cloud_image_models').length).toBeGreaterThan(walletReads);
    expect(q('model-hint')?.textContent).toBe('已读取 1 个模型');
  });

  it('pointer and wheel events stay inside; the close button closes', async () => {
    const onClose = await mount();
    const outside = vi.fn();
    document.body.addEventListener('pointerdown', outside);
    fireEvent.pointerDown(q('panel')!);
    fireEvent.wheel(q('panel')!);
    expect(outside).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('关闭'));
    expect(onClose).toHaveBeenCalled();
    document.body.removeEventListener('pointerdown', outside);
  });
});

describe('wallet model refresh', () => {
  it('runs on open, on focus and every five minutes while the wallet is in use; later ones replace the prices only', async () => {
    localStorage.setItem('mobrel_canvas_ai_credential_source', 'wallet');
    let round = 0;
    shell.handle('get_cloud_image_models', () => {
      round += 1;
      return { channels: [{ id: `c${round}`, provider: 'NEW_API', models: ['gpt-image-2'] }], pricing: { imageDefaultCredits: String(round) } };
    });
    // Signed out: nothing is asked.
    const signedOut = renderHook(() => useWalletModelRefresh(true));
    await advance(0);
    expect(shell.callsTo('get_cloud_image_models')).toHaveLength(0);
    signedOut.unmount();

    cloudAccountStore.set({
      account: { email: 'a@b.test', displayName: null, wallet: { availableCredits: '1', reservedCredits: '0', lifetimeGranted: '1', lifetimeConsumed: '0' } },
    });
    const hook = renderHook(() => useWalletModelRefresh(true));
    await advance(0);
    expect(walletModelStore.get().state?.channels[0].id).toBe('c1');
    window.dispatchEvent(new Event('focus'));
    await advance(0);
    expect(shell.callsTo('get_cloud_image_models')).toHaveLength(2);
    await advance(5 * 60_000);
    expect(shell.callsTo('get_cloud_image_models')).toHaveLength(3);
    expect(walletModelStore.get().state).toMatchObject({ channels: [{ id: 'c1' }], pricing: { imageDefaultCredits: '3' } });
    hook.unmount();
    await advance(10 * 60_000);
    expect(shell.callsTo('get_cloud_image_models')).toHaveLength(3);
  });
});
