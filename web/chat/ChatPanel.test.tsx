import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { WorkflowResult } from '../shared/agent/workflowResult';
import { installFakeShell } from '../shared/shell/testing';
import { ChatPanel } from './ChatPanel';
import { ChatRuntime } from './ChatRuntime';
import { resolveImageChoice } from './chatImageSettings';
import { ImageSettingsRow } from './ImageSettingsRow';
import { chatModelChoices, fileSizeLabel, modelLabel, panelModel } from './chatStrings';
import { FakeChatHost, gate } from './testing/fakeChatHost';

const runtimes: ChatRuntime[] = [];
afterEach(() => {
  for (const r of runtimes.splice(0)) r.dispose();
});

async function mount(host = new FakeChatHost(), modelOptions: string[] = []) {
  const runtime = new ChatRuntime({ invoke: host.invoke, listen: host.listen, options: () => ({ model: 'gpt-5.6-sol' }) });
  runtimes.push(runtime);
  await runtime.ready;
  const view = render(<ChatPanel runtime={runtime} variant="mobrel" modelOptions={modelOptions} onClose={() => undefined} />);
  return { host, runtime, view };
}

describe('the chat panel', () => {
  it('sends on Enter, streams the answer as Markdown and offers stop while it runs', async () => {
    const host = new FakeChatHost();
    const open = gate();
    host.script.push(async (t) => {
      t.delta('**bold** answer');
      await open.promise;
      return { content: '**bold** answer' };
    });
    const { runtime } = await mount(host);
    expect(screen.getByText('今天想聊点什么？')).toBeTruthy();
    const input = screen.getByPlaceholderText('发消息，或让 AI 使用Quillory工具');
    fireEvent.change(input, { target: { value: 'hello' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(document.querySelector('.chat-md strong')?.textContent).toBe('bold'));
    expect(screen.getByText('停止生成')).toBeTruthy();
    expect((input as HTMLTextAreaElement).value).toBe('');
    await act(async () => {
      open.open();
      await new Promise((r) => setTimeout(r, 0));
    });
    await waitFor(() => expect(screen.getByText('发送')).toBeTruthy());
    expect(screen.getByText('重新生成')).toBeTruthy();
    expect(runtime.state.get().activeConversation?.title).toBe('hello');
  });

  it('a call waiting for approval shows the line and its two buttons, which answer it', async () => {
    const host = new FakeChatHost();
    host.script.push(() => ({ toolCalls: [{ id: 'w1', name: 'run_workflow', arguments: '{"workflowId":"x"}' }] }));
    host.script.push(() => ({ content: 'declined, fine' }));
    await mount(host);
    const input = screen.getByPlaceholderText('发消息，或让 AI 使用Quillory工具');
    fireEvent.change(input, { target: { value: '看看有哪些工作流' } });
    fireEvent.click(screen.getByText('发送'));
    await waitFor(() => expect(screen.getByText('此操作可能产生费用或修改软件内容。')).toBeTruthy());
    expect(screen.getByText('运行工作流')).toBeTruthy();
    expect(screen.getByText('等待确认')).toBeTruthy();
    expect(screen.getByTitle('正在执行工具')).toBeTruthy();
    fireEvent.click(screen.getByText('拒绝'));
    await waitFor(() => expect(screen.getByText('已拒绝')).toBeTruthy());
    await waitFor(() => expect(screen.getByText('declined, fine')).toBeTruthy());
  });

  it('a failed answer says so and can be retried', async () => {
    const host = new FakeChatHost();
    host.script.push(() => {
      throw new Error('down');
    });
    await mount(host);
    const input = screen.getByPlaceholderText('发消息，或让 AI 使用Quillory工具');
    fireEvent.change(input, { target: { value: 'q' } });
    fireEvent.click(screen.getByText('发送'));
    await waitFor(() => expect(screen.getByText('请求失败，你可以直接重试。')).toBeTruthy());
    host.script.push(() => ({ content: 'second try' }));
    fireEvent.click(screen.getByText('重新生成'));
    await waitFor(() => expect(screen.getByText('second try')).toBeTruthy());
  });
});

describe('files dropped from the desktop', () => {
  it('a drop over the composer adds its files, one over elsewhere does not', async () => {
    const shell = installFakeShell({ label: 'main' });
    try {
      await mount();
      const composer = document.querySelector('[data-chat-composer]')!;
      const at = (target: Element | null) => {
        document.elementFromPoint = () => target;
        return { x: 10, y: 10 };
      };
      await act(async () => shell.fireDragDrop({ type: 'drop', paths: ['/elsewhere.png'], position: at(document.body) }));
      expect(document.querySelectorAll('[data-chat-composer] [data-chat-attachment]')).toHaveLength(0);
      await act(async () => shell.fireDragDrop({ type: 'over', paths: ['/a.png'], position: at(composer) }));
      expect(screen.getByText('松开以添加图片')).toBeTruthy();
      await act(async () => shell.fireDragDrop({ type: 'drop', paths: ['/a.png', '/b.pdf'], position: at(composer) }));
      expect(document.querySelectorAll('[data-chat-composer] [data-chat-attachment]')).toHaveLength(2);
      expect(screen.getByLabelText('移除 a.png')).toBeTruthy();
    } finally {
      shell.uninstall();
    }
  });
});

describe('panel rules', () => {
  it.each([
    [[], ['gpt-5.6-sol']],
    [['GPT-5.6-LUNA', 'gpt-5.6-sol', 'other'], ['gpt-5.6-sol', 'gpt-5.6-luna']],
  ])('models offered from %j', (options, expected) => expect(chatModelChoices(options)).toEqual(expected));

  it.each([
    ['gpt-5.6-LUNA', ['gpt-5.6-sol', 'gpt-5.6-luna'], 'gpt-5.6-luna'],
    ['my-model', ['gpt-5.6-sol'], 'gpt-5.6-sol'],
  ])('conversation model %s shows as %s', (model, choices, expected) => expect(panelModel(model, choices)).toBe(expected));

  it.each([
    ['gpt-5.6-sol', '5.6 Sol'],
    ['gpt-5.3-codex-spark', '5.3 Spark'],
    ['GPT-4o-mini', '4o Mini'],
    ['', '默认模型'],
  ])('model %j reads %j', (model, label) => expect(modelLabel(model)).toBe(label));

  it.each([
    [0, ''],
    [1_023, '1023 B'],
    [1_536, '1.5 KB'],
    [3 * 1_048_576, '3.0 MB'],
  ])('%i bytes read %j', (n, label) => expect(fileSizeLabel(n)).toBe(label));

  it('a conversation stored with another model is switched to the panel model when shown', async () => {
    const host = new FakeChatHost();
    host.conversations.set('c', { id: 'c', title: 't', model: 'other-model', createdAt: 1, updatedAt: 1, archived: false });
    await mount(host);
    await waitFor(() => expect(host.conversations.get('c')?.model).toBe('gpt-5.6-sol'));
  });
});

describe('the conversation list', () => {
  // Each Date#toLocaleDateString (and each formatter made anew) is an ICU formatter outside the
  // script heap: one per date at every showing of the list grew the web process by about 2 MiB a
  // showing of 50 conversations, kept after the collector ran.
  it('shows each conversation\'s date, making no formatter per date however often it is shown', async () => {
    const host = new FakeChatHost();
    const day = 86_400_000;
    for (let i = 0; i < 120; i++) {
      const at = 1_700_000_000_000 - i * day;
      host.conversations.set(`c${i}`, { id: `c${i}`, title: `会话 ${i}`, model: 'gpt-5.6-sol', createdAt: at, updatedAt: at, archived: false });
    }
    const expected = [...host.conversations.values()].map((c) => new Date(c.updatedAt).toLocaleDateString());
    await mount(host);
    const Original = Intl.DateTimeFormat;
    let made = 0;
    const counted = new Proxy(Original, {
      construct: (target, args) => (made++, Reflect.construct(target, args)),
      apply: (target, self, args) => (made++, Reflect.apply(target, self, args)),
    });
    const perDate = (['toLocaleDateString', 'toLocaleString', 'toLocaleTimeString'] as const).map((name) => vi.spyOn(Date.prototype, name));
    Intl.DateTimeFormat = counted;
    try {
      for (let showing = 0; showing < 5; showing++) {
        fireEvent.click(screen.getByLabelText('展开会话历史'));
        await waitFor(() => expect(document.querySelectorAll('.chat-list__date')).toHaveLength(120));
        expect([...document.querySelectorAll('.chat-list__date')].map((e) => e.textContent)).toEqual(expected);
        fireEvent.click(screen.getByLabelText('收起会话历史'));
        expect(document.querySelector('.chat-list__date')).toBeNull();
      }
      expect(perDate.map((spy) => spy.mock.calls.length)).toEqual([0, 0, 0]);
    } finally {
      Intl.DateTimeFormat = Original;
      for (const spy of perDate) spy.mockRestore();
    }
    expect(made).toBeLessThanOrEqual(1);
  });
});

describe('the image settings', () => {
  it('show three pickers whose lists close on a choice, a press outside or Escape', async () => {
    const source = {
      models: () => [
        { value: 'a', label: 'Nano Banana Pro', source: 'wallet' as const },
        { value: 'b', label: 'GPT Image 2', source: 'local' as const },
      ],
      resolutions: (v: string) => (v === 'b' ? ['1k', '4k'] : ['2k']),
      ratios: () => ['1:1', '16:9'].map((x) => ({ value: x, label: x })),
    };
    const picked: string[] = [];
    function Harness() {
      const [stored, setStored] = useState({ model: null as string | null, resolution: null as string | null, ratio: null as string | null });
      const choice = resolveImageChoice(source, stored);
      return (
        <ImageSettingsRow
          choice={choice}
          disabled={false}
          onModel={(model) => (picked.push(model), setStored((s) => ({ ...s, model })))}
          onRatio={(ratio) => setStored((s) => ({ ...s, ratio }))}
          onResolution={(resolution) => setStored((s) => ({ ...s, resolution }))}
        />
      );
    }
    render(<Harness />);
    expect(screen.getByTitle('模型：Nano Banana Pro')).toBeTruthy();
    expect(screen.getByTitle('比例：16:9')).toBeTruthy();
    expect(screen.getByTitle('清晰度：2K')).toBeTruthy();
    fireEvent.click(screen.getByTitle('模型：Nano Banana Pro'));
    expect(screen.getByRole('listbox', { name: '模型' }).textContent).toContain('账号额度');
    fireEvent.click(screen.getByRole('option', { name: /GPT Image 2/ }));
    expect(picked).toEqual(['GPT Image 2']);
    expect(screen.queryByRole('listbox')).toBeNull();
    // 2k is not offered by the new model: its first resolution stands
    expect(screen.getByTitle('清晰度：1K')).toBeTruthy();
    fireEvent.click(screen.getByTitle('比例：16:9'));
    expect(screen.getByRole('option', { name: /16:9/ }).getAttribute('aria-selected')).toBe('true');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(screen.getByTitle('清晰度：1K'));
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('the settings button shows the row, and is disabled while an answer runs', async () => {
    const host = new FakeChatHost();
    const open = gate();
    host.script.push(async () => {
      await open.promise;
      return { content: 'ok' };
    });
    const runtime = new ChatRuntime({ invoke: host.invoke, listen: host.listen, options: () => ({ model: 'gpt-5.6-sol' }) });
    runtimes.push(runtime);
    await runtime.ready;
    const choice = { models: [], resolutions: [{ value: '', label: '模型默认' }], ratios: [], model: null, resolution: '', ratio: '16:9' };
    render(<ChatPanel runtime={runtime} variant="mobrel" modelOptions={[]} onClose={() => undefined} imageSettings={{ choice, onModel: () => undefined, onRatio: () => undefined, onResolution: () => undefined }} />);
    fireEvent.click(screen.getByLabelText('图像生成设置'));
    expect(screen.getByTitle('模型：自动')).toBeTruthy();
    expect(screen.getByTitle('清晰度：模型默认')).toBeTruthy();
    const sent = runtime.sendMessage('hi');
    await waitFor(() => expect((screen.getByLabelText('图像生成设置') as HTMLButtonElement).disabled).toBe(true));
    expect((screen.getByTitle('模型：自动') as HTMLButtonElement).disabled).toBe(true);
    open.open();
    await act(async () => {
      await sent;
    });
  });
});

describe('a generated image taken back into the composer', () => {
  it('"继续编辑" fills the composer with its text and the image as the only attachment', async () => {
    const shell = installFakeShell({ label: 'main' });
    try {
      const { runtime } = await mount();
      const conversationId = runtime.state.get().activeConversationId ?? 'c1';
      const result = { prompt: '一只猫', media: [{ id: 'm7', type: 'image', path: '/gen/cat.png', thumbnail: '/gen/cat_t.png', assetId: 'a1' }] };
      const call = { id: 't1', messageId: 'm-a', toolName: 'generate_image', argumentsJson: '{}', resultJson: JSON.stringify(result), status: 'completed', createdAt: 1, completedAt: 2 };
      act(() =>
        runtime.state.set({
          messages: [{ id: 'm-a', conversationId, role: 'assistant', content: '好了', status: 'complete', createdAt: 1, attachments: [], toolCalls: [call] }] as never,
        }),
      );
      const input = screen.getByPlaceholderText('发消息，或让 AI 使用Quillory工具') as HTMLTextAreaElement;
      fireEvent.change(input, { target: { value: 'something typed' } });
      const composer = document.querySelector('[data-chat-composer]')!;
      document.elementFromPoint = () => composer;
      await act(async () => shell.fireDragDrop({ type: 'drop', paths: ['/other.png'], position: { x: 10, y: 10 } }));
      expect(document.querySelectorAll('[data-chat-composer] [data-chat-attachment]')).toHaveLength(1);
      fireEvent.click(await screen.findByText('继续编辑'));
      await waitFor(() => expect(input.value).toBe('继续编辑这张图：'));
      const chips = document.querySelectorAll('[data-chat-composer] [data-chat-attachment]');
      expect([...chips].map((c) => c.getAttribute('data-chat-attachment'))).toEqual(['edit-m7']);
    } finally {
      shell.uninstall();
    }
  });
});

describe('the workflow run card in the canvas chat', () => {
  it('follows the messages of the workflow conversation on the canvas only', async () => {
    const { workflowRunState } = await import('./workflowConversation');
    const host = new FakeChatHost();
    const runtime = new ChatRuntime({ invoke: host.invoke, listen: host.listen, options: () => ({ model: 'gpt-5.6-sol' }) });
    runtimes.push(runtime);
    await runtime.ready;
    const conversation = await runtime.newConversation('工业设计评审');
    const result: WorkflowResult = { workflowId: 'w', workflowName: '工业设计评审', title: '工业设计评审', status: 'running', summary: '', completedAt: 0, completedSteps: 1, totalSteps: 3, analysisResults: [], glimraReferences: [], generationResults: [], nextSteps: [], stages: [], tasks: [], references: [], media: [] };
    try {
      act(() => workflowRunState.set({ conversationId: conversation.id, result }));
      const view = render(<ChatPanel runtime={runtime} variant="canvas" modelOptions={[]} onClose={() => undefined} />);
      expect(document.querySelector('[data-chat-workflow-card="running"]')).not.toBeNull();
      expect(screen.queryByText('今天想聊点什么？')).toBeNull();
      view.unmount();
      render(<ChatPanel runtime={runtime} variant="mobrel" modelOptions={[]} onClose={() => undefined} />);
      expect(document.querySelector('[data-chat-workflow-card]')).toBeNull();
      await act(async () => void (await runtime.newConversation()));
      expect(document.querySelector('[data-chat-workflow-card]')).toBeNull();
    } finally {
      workflowRunState.set({ conversationId: null, result: null });
    }
  });
});
