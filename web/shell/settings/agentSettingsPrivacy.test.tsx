import { render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { resetUiIds, uiSnapshot } from '../../shared/agent/uiSnapshot';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { AgentSettingsSection } from './AgentSettingsSection';

beforeEach(() => {
  resetUiIds();
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: 20, height: 20, top: 0, left: 0, right: 20, bottom: 20, x: 0, y: 0, toJSON: () => ({}) } as DOMRect);
});

describe('the agent settings form', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
    shell.handle('agent_load_settings', { provider: 'openai-compatible', apiBaseUrl: 'https://gw.example/v1', apiModel: 'm1', hasApiKey: true, apiKeyLast4: 'abcd' });
    shell.handle('agent_list_openai_models', []);
  });
  afterEach(() => {
    shell.uninstall();
    vi.restoreAllMocks();
  });

  it('is never listed, though the page shows it', async () => {
    const { container } = render(<AgentSettingsSection expanded onToggle={() => undefined} />);
    await waitFor(() => expect((container.querySelector('input[name="agent-api-base-url"]') as HTMLInputElement).value).toBe('https://gw.example/v1'));
    const key = container.querySelector('input[name="agent-api-key"]') as HTMLInputElement;
    key.value = 'sk-typed-secret';
    const listed = uiSnapshot();
    expect(listed.filter((e) => e.tag === 'input' || e.tag === 'select')).toEqual([]);
    expect(JSON.stringify(listed)).not.toMatch(/gw\.example|sk-typed/);
  });
});
