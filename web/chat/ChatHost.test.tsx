import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterAll, describe, expect, it, vi } from 'vitest';

import { installFakeShell } from '../shared/shell/testing';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import type { ChatSelectionSource, SelectedItem } from './chatAttachments';
import { ChatHost, PREMOUNT_FALLBACK_MS } from './ChatHost';
import { setMobrelChatOpen } from './chatOpen';
import { FakeChatHost } from './testing/fakeChatHost';

const store = new FakeChatHost();
store.script.push(() => ({ content: 'seen' }));
const shell = installFakeShell({ label: 'main', fallback: (args, call) => store.invoke(call.cmd as Parameters<typeof store.invoke>[0], args) });
shell.handle('agent_load_settings', { apiModel: 'gpt-5.6-sol', approvalMode: 'ask' });
shell.handle('agent_list_openai_models', []);
afterAll(() => shell.uninstall());

function selection(items: SelectedItem[]) {
  let current: readonly SelectedItem[] = items;
  const listeners = new Set<() => void>();
  const source: ChatSelectionSource & { cleared: number } = {
    cleared: 0,
    get: () => current,
    subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    clear: () => {
      source.cleared++;
      current = [];
      listeners.forEach((l) => l());
    },
  };
  return source;
}

const frame = { canvasMode: false } as MobrelFrame;

describe('the chat host', () => {
  it('mounts the hidden panel once the runtime has loaded and the page is idle; selected images reach the composer', async () => {
    const mobrel = selection([
      { sourceItemId: 'item-1', references: [{ id: 'mobrel-item-1', mediaType: 'image', source: 'asset://localhost/a.png', path: '/lib/a.png', thumbnail: '/lib/a.thumb.jpg' }] },
      { sourceItemId: 'item-2', references: [{ id: 'mobrel-item-2', mediaType: 'video', source: '/lib/v.mp4' }] },
    ]);
    const view = render(
      <FrameContext.Provider value={frame}>
        <ChatHost selection={{ canvas: selection([]), mobrel }} />
      </FrameContext.Provider>,
    );
    expect(view.container.querySelector('[data-chat-host]')).toBeNull();
    // never opened, still mounted ahead of time, hidden
    await waitFor(() => expect(view.container.querySelector('[data-chat-host] [data-chat-input]')).not.toBeNull(), { timeout: 3_000 + PREMOUNT_FALLBACK_MS });
    expect(view.container.querySelector('[data-chat-host]')?.getAttribute('aria-hidden')).toBe('true');
    await act(async () => setMobrelChatOpen(true));
    expect(view.container.querySelector('[data-chat-host]')?.getAttribute('aria-hidden')).toBe('false');
    const chips = [...view.container.querySelectorAll('[data-chat-composer] [data-chat-attachment]')];
    expect(chips.map((c) => c.getAttribute('data-chat-attachment'))).toEqual(['selection-mobrel-item-1']);
    fireEvent.change(screen.getByPlaceholderText('发消息，或让 AI 使用Quillory工具'), { target: { value: '看看这张' } });
    fireEvent.click(screen.getByText('发送'));
    await waitFor(() => expect(mobrel.cleared).toBe(1));
    const user = [...store.messages.values()].find((m) => m.role === 'user')!;
    expect(user.attachments.map((a) => [a.id, a.path, a.thumbnailPath, a.mimeType, a.metadataJson])).toEqual([
      ['selection-mobrel-item-1', '/lib/a.png', '/lib/a.thumb.jpg', 'image/jpeg', JSON.stringify({ sourceItemId: 'item-1' })],
    ]);
    await waitFor(() => expect(view.container.querySelectorAll('[data-chat-composer] [data-chat-attachment]')).toHaveLength(0));
    vi.clearAllTimers();
  });
});
