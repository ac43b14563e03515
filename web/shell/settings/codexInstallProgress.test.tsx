import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { CodexClient } from '../../shared/agent/codexClient';
import { codexStateStore, loadAgentSettingsWithStatus } from '../../shared/agent/settingsState';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import type { AgentController } from '../../shared/agent/controller';
import { CodexInstallProgress } from './AgentSettingsSection';

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
  codexStateStore.set({ status: {}, installProgress: null });
});

/** A client over scripted commands and events, publishing into the shared store. */
function client(replies: Record<string, () => unknown>) {
  const handlers = new Map<string, (p: unknown) => void>();
  const c = new CodexClient({
    host: {} as AgentController,
    invoke: (async (cmd: string) => {
      const reply = replies[cmd];
      if (!reply) throw new Error(`unexpected ${cmd}`);
      return reply();
    }) as never,
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    publish: (state) => codexStateStore.set(state),
  });
  return { c, emit: (event: string, payload: unknown) => handlers.get(event)?.(payload) };
}

describe('the Codex install progress', () => {
  it('follows the progress events and ends in the install\'s failure text', async () => {
    const { c, emit } = client({
      agent_codex_status: () => ({ installed: false, installAvailable: true }),
      agent_install_codex: () => {
        emit('agent-codex-install-progress', { stage: 'downloading', message: '正在下载', loaded: 30, total: 120, progress: 0.25 });
        throw new Error('安装 Codex 后台任务失败：不支持');
      },
    });
    const { container } = render(<CodexInstallProgress />);
    expect(container.textContent).toBe('');
    await act(async () => {
      await expect(c.ensureRuntime()).rejects.toThrow('安装 Codex 后台任务失败：不支持');
    });
    const row = container.querySelector('[data-codex-install]')!;
    expect(row.getAttribute('data-codex-install')).toBe('error');
    expect(row.textContent).toContain('安装 Codex 后台任务失败：不支持');
    // The bar keeps the last progress it heard.
    expect((row.querySelector('progress') as HTMLProgressElement).value).toBe(25);
    act(() => emit('agent-codex-install-progress', { stage: 'downloading', message: '正在下载', loaded: 60, total: 120, progress: 0.5 }));
    expect(row.textContent).toContain('正在下载 50%');
    c.dispose();
  });

  it('publishes each status the client reads', async () => {
    const { c } = client({ agent_codex_status: () => ({ installed: true, running: false, authenticated: true }) });
    await c.refreshCodexStatus();
    expect(codexStateStore.get().status).toEqual({ installed: true, running: false, authenticated: true });
    c.dispose();
  });
});

describe('loading the agent settings', () => {
  it.each([
    ['codex', 1],
    ['openai-compatible', 0],
  ])('with the provider %s reads the Codex status %i time(s)', async (provider, reads) => {
    shell = installFakeShell();
    shell.handle('agent_load_settings', { provider });
    const refresh = vi.fn(async () => ({}));
    const settings = await loadAgentSettingsWithStatus(refresh);
    expect(settings.provider).toBe(provider);
    expect(refresh).toHaveBeenCalledTimes(reads);
  });
});
