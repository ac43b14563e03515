import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { aiAnalysisStore } from '../shell/settings/aiAnalysisConfig';
import { getPanels, resetPanelsForTests } from '../shell/panels';
import {
  ensureLocalModel,
  LOCAL_MODEL_KEY,
  localModelName,
  localVisionStore,
  onLocalProgress,
  resetLocalVisionForTests,
  startLocalVision,
} from './localVision';
import { recogniseReference, remoteVisionAvailable } from './referenceSearch';
import { referenceFor, WebCollectDialog } from './WebCollectDialog';
import type { WebCollectHost } from './webCollect';
import { dialogStore, EMPTY_DIALOG } from './webCollectState';

let shell: FakeShell;
const compress = async (data: string) => `compressed:${data}`;
const host: WebCollectHost = { folders: () => [], file: async () => undefined };

function setRemote(configured: boolean) {
  aiAnalysisStore.set({ provider: 'siliconflow', endpoint: 'https://vision.test/v1', apiKey: configured ? 'sk-test' : '', model: 'vl-model' });
}

function openWithReference() {
  dialogStore.set({ open: true, reference: { source: '/pics/ref.png', name: 'ref.png', preview: '' } });
}

const calls = (cmd: string) => shell.callsTo(cmd).map((c) => c.args);

beforeEach(() => {
  localStorage.clear();
  resetLocalVisionForTests();
  resetPanelsForTests();
  dialogStore.set({ ...EMPTY_DIALOG, tags: [] });
  setRemote(false);
  shell = installFakeShell({ label: 'main', fallback: () => null });
  shell.handle('read_local_image_data_url', 'data:image/png;base64,AAAA');
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

describe('the local model state', () => {
  it('replaces a blank or the earlier default model name', () => {
    expect(localModelName()).toBe('qwen2.5vl:3b');
    localStorage.setItem(LOCAL_MODEL_KEY, 'qwen2.5vl:7b');
    expect(localModelName()).toBe('qwen2.5vl:3b');
    expect(localStorage.getItem(LOCAL_MODEL_KEY)).toBe('qwen2.5vl:3b');
    localStorage.setItem(LOCAL_MODEL_KEY, 'llava:13b');
    expect(localModelName()).toBe('llava:13b');
  });

  it('the start-up check sets or clears the ready flag', async () => {
    shell.handle('get_local_vision_model_status', { ready: true, model: 'qwen2.5vl:3b', progress: 100 });
    await startLocalVision();
    expect(localVisionStore.get().ready).toBe(true);
    expect(calls('get_local_vision_model_status')).toEqual([{ model: 'qwen2.5vl:3b' }]);
    shell.reject('get_local_vision_model_status', '未检测到 Ollama 服务');
    await startLocalVision();
    expect(localVisionStore.get().ready).toBe(false);
    expect(getToastState().message).not.toContain('Ollama');
  });

  it('download events lead to one ready notice, shown in the open dialog', async () => {
    await startLocalVision();
    dialogStore.set({ open: true });
    shell.fire('local-vision-model-progress', { stage: 'checking', message: '正在检查本地大模型：qwen2.5vl:3b', progress: 3 });
    expect(localVisionStore.get()).toMatchObject({ inProgress: true, downloadStarted: false });
    expect(dialogStore.get().status).toBe('正在检查本地大模型：qwen2.5vl:3b');
    shell.fire('local-vision-model-progress', { stage: 'downloading', message: '正在下载本地大模型增量包：qwen2.5vl:3b', progress: 150 });
    expect(localVisionStore.get()).toMatchObject({ inProgress: true, downloadStarted: true, progress: { percent: 100, phase: 'downloading' } });
    shell.fire('local-vision-model-progress', { stage: 'ready', message: '本地大模型已下载完成', progress: 100 });
    expect(localVisionStore.get()).toMatchObject({ ready: true, inProgress: false, noticeGiven: true });
    expect(getToastState().message).toBe('本地大模型已准备好，可以用参考图搜图了');
    expect(dialogStore.get().status).toBe('本地大模型已准备好，可以用参考图搜图了');
    expect(calls('show_system_notification')).toEqual([{ title: '本地大模型已下载完成', body: '参考图搜图现在可以使用了。' }]);
    expect(calls('open_mobrel')).toHaveLength(1);
    shell.fire('local-vision-model-progress', { stage: 'ready', message: '本地大模型已下载完成', progress: 100 });
    expect(calls('show_system_notification')).toHaveLength(1);
  });

  it('a ready model without a download here gives no notice; a collection keeps its status line', async () => {
    await startLocalVision();
    dialogStore.set({ open: true, collecting: true, status: '' });
    onLocalProgress({ stage: 'ready', message: '本地大模型已就绪', progress: 100 });
    expect(localVisionStore.get().ready).toBe(true);
    expect(calls('show_system_notification')).toHaveLength(0);
    expect(dialogStore.get().status).toBe('');
  });

  it('one ensure call at a time; a failure keeps its text and clears the flags', async () => {
    let fail: (text: string) => void = () => {};
    shell.handle('ensure_ollama_vision_model', () => new Promise((_, reject) => (fail = reject)));
    dialogStore.set({ open: true });
    const first = ensureLocalModel({ quiet: false });
    const second = ensureLocalModel();
    expect(second).toBe(first);
    expect(calls('ensure_ollama_vision_model')).toEqual([{ model: 'qwen2.5vl:3b' }]);
    fail('未检测到 Ollama 服务，无法下载本地大模型。');
    await expect(first).rejects.toBe('未检测到 Ollama 服务，无法下载本地大模型。');
    expect(localVisionStore.get()).toMatchObject({ ready: false, inProgress: false, error: '本地大模型不可用：未检测到 Ollama 服务，无法下载本地大模型。' });
    expect(dialogStore.get().status).toBe('本地大模型不可用：未检测到 Ollama 服务，无法下载本地大模型。');
  });
});

describe('recognising a reference image', () => {
  it('is available by the SiliconFlow settings', () => {
    expect(remoteVisionAvailable({ provider: 'siliconflow', endpoint: 'e', apiKey: 'k', model: 'm' })).toBe(true);
    expect(remoteVisionAvailable({ provider: 'siliconflow', endpoint: 'e', apiKey: ' ', model: 'm' })).toBe(false);
    expect(remoteVisionAvailable({ provider: 'openai-compatible', endpoint: 'e', apiKey: 'k', model: 'm' })).toBe(false);
  });

  it.each([
    ['nothing known', {}, '请先在设置里配置硅基流动视觉模型，或下载本地大模型增量包后再按参考图搜图。'],
    ['a download running', { inProgress: true, downloadStarted: true }, '本地大模型增量包正在下载，下载完成后会通知你。'],
    ['a local error', { error: '本地大模型不可用：x' }, '本地大模型不可用：x'],
  ])('with neither path (%s) it says why and opens the settings', async (_what, state, text) => {
    localVisionStore.set(state);
    openWithReference();
    await recogniseReference(compress);
    expect(dialogStore.get().status).toBe(text);
    expect(getToastState().message).toBe(text);
    expect(getPanels().settingsOpen).toBe(true);
    expect(shell.calls.some((c) => c.cmd.startsWith('describe_image'))).toBe(false);
  });

  it('asks the cloud model with the compressed reference, the hint and the settings', async () => {
    setRemote(true);
    shell.handle('describe_image_for_search', { subject: '椅子', style: '北欧', tags: ['木质'], query: '北欧 木质 椅子' });
    openWithReference();
    dialogStore.set({ query: '  客厅用 ' });
    await recogniseReference(compress);
    expect(calls('describe_image_for_search')).toEqual([
      {
        imageSource: 'compressed:data:image/png;base64,AAAA',
        hint: '客厅用',
        apiConfig: { provider: 'siliconflow', endpoint: 'https://vision.test/v1', apiKey: 'sk-test', model: 'vl-model', proxy: '' },
      },
    ]);
    expect(dialogStore.get()).toMatchObject({ tags: ['椅子', '北欧', '木质'], query: '椅子 北欧 木质', status: '已识别标签，可修改后点击开始收集', recognising: false });
    expect(getToastState().message).toBe('硅基流动已识别标签，可修改后收集');
  });

  it('falls back to the ready local model when the cloud fails, and sends the source when it cannot be read', async () => {
    setRemote(true);
    localVisionStore.set({ ready: true });
    shell.reject('describe_image_for_search', 'Vision 响应缺少 message.content');
    shell.reject('read_local_image_data_url', 'cannot read');
    shell.handle('describe_image_for_search_local_vlm', { subject: '', style: '', tags: [], query: '黄铜 台灯' });
    openWithReference();
    await recogniseReference(compress);
    expect(calls('describe_image_for_search_local_vlm')).toEqual([{ imageSource: '/pics/ref.png', model: 'qwen2.5vl:3b' }]);
    expect(dialogStore.get()).toMatchObject({ tags: ['黄铜', '台灯'], query: '黄铜 台灯' });
    expect(getToastState().message).toBe('本地大模型已识别标签，可修改后收集');
  });

  it.each([
    ['the cloud fails without a local model', true, false, '按图收图失败：云端视觉模型识别失败：HTTP 401'],
    ['the local model fails', false, true, '按图收图失败：本地大模型识别失败：HTTP 401'],
  ])('%s', async (_what, remote, ready, toast) => {
    setRemote(remote);
    localVisionStore.set({ ready });
    shell.reject('describe_image_for_search', 'HTTP 401').reject('describe_image_for_search_local_vlm', 'HTTP 401');
    openWithReference();
    await recogniseReference(compress);
    expect(getToastState().message).toBe(toast);
    expect(dialogStore.get()).toMatchObject({ status: '', recognising: false, tags: [] });
    if (ready) expect(localVisionStore.get()).toMatchObject({ ready: false, error: '本地大模型不可用：HTTP 401' });
  });

  it('a reply without a query toasts and leaves the tags', async () => {
    localVisionStore.set({ ready: true });
    shell.handle('describe_image_for_search_local_vlm', { subject: '', style: '', tags: [], query: ' ' });
    openWithReference();
    await recogniseReference(compress);
    expect(getToastState().message).toBe('没有生成可用的搜图关键词');
    expect(dialogStore.get().tags).toEqual([]);
  });
});

describe('referenceFor', () => {
  it.each([
    ['a plain path', '/pics/ref.png', 'ref.png', 'asset://localhost/%2Fpics%2Fref.png'],
    ['a file named by bytes', 'file:///pics/caf%E9.png', 'caf\uFFFD.png', 'asset://localhost/%2Fpics%2Fcaf%E9.png'],
    ['a web address', 'https://img.example/a.png', 'a.png', 'https://img.example/a.png'],
  ])('%s', (_case, source, name, preview) => {
    expect(referenceFor(source)).toEqual({ source, name, preview });
  });
});

describe('the dialog with a reference image', () => {
  it('chooses, recognises, edits the tags and rebuilds the query', async () => {
    localVisionStore.set({ ready: true });
    shell.handle('describe_image_for_search_local_vlm', { subject: '椅子', style: '北欧', tags: ['木质'], query: '北欧 木质 椅子' });
    const chooseFile = vi.fn(async () => '/pics/chair.webp');
    render(<WebCollectDialog open onClose={() => {}} host={host} chooseFile={chooseFile} compress={compress} />);
    expect(screen.getByText('识别标签').closest('button')?.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('输入图片需求，比如：新中式的家装效果图'), { target: { value: 'old' } });
    await act(async () => {
      fireEvent.click(screen.getByText('选择参考图'));
    });
    expect(screen.getByText('chair.webp')).toBeTruthy();
    expect(screen.getByText('参考图')).toBeTruthy();
    const query = screen.getByPlaceholderText('识别后可修改主体、风格、材质等标签') as HTMLInputElement;
    expect(query.value).toBe('');
    expect(screen.getByText('未配置云端视觉模型时，需要下载本地大模型增量包才能按参考图识别。')).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText('识别标签'));
    });
    expect(query.value).toBe('椅子 北欧 木质');
    expect(screen.getByText('识别标签，可编辑')).toBeTruthy();

    fireEvent.click(screen.getAllByTitle('删除标签')[1]);
    expect(query.value).toBe('椅子 木质');
    fireEvent.change(screen.getByDisplayValue('木质'), { target: { value: '实木，，' } });
    expect(query.value).toBe('椅子 实木');
    fireEvent.change(screen.getByPlaceholderText('添加标签'), { target: { value: '客厅、灯光' } });
    fireEvent.click(screen.getByRole('button', { name: '添加标签' }));
    expect(query.value).toBe('椅子 实木 客厅 灯光');

    fireEvent.click(screen.getByTitle('移除参考图'));
    expect(dialogStore.get()).toMatchObject({ reference: null, query: '', tags: [], status: '' });
  });

  it('offers the local model set-up when neither path works', async () => {
    localVisionStore.set({ error: '本地大模型不可用：未检测到 Ollama 服务' });
    shell.handle('install_ollama_silent', { installed: true, alreadyRunning: true });
    shell.handle('ensure_ollama_vision_model', { ready: true, model: 'qwen2.5vl:3b' });
    render(<WebCollectDialog open onClose={() => {}} host={host} compress={compress} />);
    act(() => dialogStore.set({ reference: { source: '/pics/ref.png', name: 'ref.png', preview: '' } }));
    expect(screen.getByText('云端视觉模型未配置，本地增量包也不可用。可先安装 Ollama 后下载增量包。')).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText('静默安装 Ollama'));
    });
    expect(calls('install_ollama_silent')).toHaveLength(1);
    expect(calls('ensure_ollama_vision_model')).toEqual([{ model: 'qwen2.5vl:3b' }]);
    expect(localVisionStore.get()).toMatchObject({ ready: true, error: null, noticeGiven: true });
    expect(screen.queryByText('静默安装 Ollama')).toBeNull();
    expect(calls('show_system_notification')).toHaveLength(1);
  });

  it('a failed download says so', async () => {
    localVisionStore.set({ error: '本地大模型不可用：x' });
    shell.reject('ensure_ollama_vision_model', '本地大模型下载失败：disk full');
    render(<WebCollectDialog open onClose={() => {}} host={host} compress={compress} />);
    act(() => dialogStore.set({ reference: { source: '/pics/ref.png', name: 'ref.png', preview: '' } }));
    await act(async () => {
      fireEvent.click(screen.getByText('下载增量包'));
    });
    expect(getToastState().message).toBe('增量包下载失败，请先安装或启动 Ollama');
    expect(dialogStore.get().status).toBe('本地大模型不可用：本地大模型下载失败：disk full');
  });

  it('closing clears the reference, tags and query', () => {
    const onClose = vi.fn();
    render(<WebCollectDialog open onClose={onClose} host={host} compress={compress} />);
    act(() => dialogStore.set({ reference: { source: '/p.png', name: 'p.png', preview: '' }, tags: ['a'], query: 'a', status: 's' }));
    fireEvent.click(screen.getByTitle('关闭'));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(dialogStore.get()).toMatchObject({ reference: null, tags: [], query: '', status: '' });
  });
});
