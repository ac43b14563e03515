import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { getPanels, setPanels } from '../panels';
import {
  cleanupMainWindow,
  collectToasts,
  flush,
  renderMainWindow,
  type MainWindow,
  type MainWindowOptions,
} from '../../app/testing/mainWindow';
import {
  aiAnalysisStore,
  isAiAnalysisConfigReady,
  setAiAnalysisConfig,
  SILICONFLOW_API_BASE,
} from './aiAnalysisConfig';
import { webImageCacheDir } from './settingsState';

let win: MainWindow | undefined;
let toasts: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  toasts = collectToasts();
});
afterEach(() => {
  cleanupMainWindow(win);
  win = undefined;
  vi.useRealTimers();
});

const toggle = () => document.querySelector<HTMLElement>('[data-mobrel-settings-toggle]')!;
const panelOpen = () => document.querySelector('.q-settings')!.getAttribute('data-open') === 'true';
const setting = (name: string) => document.querySelector<HTMLElement>(`[data-setting="${name}"]`)!;
const section = (title: string) => screen.getByRole('button', { name: title });

async function openPanel(options: MainWindowOptions = {}, expand?: string) {
  win = await renderMainWindow(options);
  fireEvent.click(toggle());
  if (expand) fireEvent.click(section(expand));
  await flush();
  return win;
}

describe('panel frame', () => {
  it('the button opens the panel, hiding the other panels, and closes it again', async () => {
    win = await renderMainWindow();
    act(() => setPanels({ chatPanelOpen: true, searchActive: true, textInputShown: true, referenceSearchOpen: true, folderDialogOpen: true }));
    expect(toggle().title).toBe('设置与帮助');
    fireEvent.click(toggle());
    expect(panelOpen()).toBe(true);
    expect(getPanels()).toMatchObject({
      chatPanelOpen: false,
      searchActive: false,
      textInputShown: false,
      referenceSearchOpen: false,
      folderDialogOpen: false,
    });
    fireEvent.click(toggle());
    expect(panelOpen()).toBe(false);
  });

  it('a press outside the panel closes it, one inside does not', async () => {
    await openPanel();
    fireEvent.pointerDown(section('外观模式'));
    expect(panelOpen()).toBe(true);
    fireEvent.pointerDown(screen.getByTestId('content'));
    expect(panelOpen()).toBe(false);
  });

  it('closes with the mobrel', async () => {
    await openPanel();
    act(() => win!.frame().openMobrel());
    await flush(16);
    act(() => win!.frame().closeMobrel());
    expect(panelOpen()).toBe(false);
  });

  it('expands one section at a time, the account section first; the expanded one collapses again', async () => {
    await openPanel();
    const expanded = () =>
      [...document.querySelectorAll('[data-settings-section][data-expanded="true"]')].map((e) =>
        e.getAttribute('data-settings-section'),
      );
    // The account section is the one open when the main window starts.
    expect(expanded()).toEqual(['account']);
    fireEvent.click(section('外观模式'));
    expect(expanded()).toEqual(['appearance']);
    fireEvent.click(section('高级与系统'));
    expect(expanded()).toEqual(['system']);
    fireEvent.click(section('高级与系统'));
    expect(expanded()).toEqual([]);
  });
});

describe('appearance', () => {
  it('flips the theme, which the other windows read from storage', async () => {
    localStorage.setItem('theme', 'dark');
    await openPanel({}, '外观模式');
    expect(setting('theme').textContent).toBe('切换浅色');
    fireEvent.click(setting('theme'));
    expect(localStorage.getItem('theme')).toBe('light');
    expect(setting('theme').textContent).toBe('切换深色');
    expect(document.querySelector('.mobrel-root')!.classList.contains('dark')).toBe(false);
  });

  it('switches the sidebar layout', async () => {
    await openPanel({}, '外观模式');
    expect(setting('sidebar-layout').textContent).toBe('文件夹列表');
    fireEvent.click(setting('sidebar-layout'));
    expect(localStorage.getItem('mobrel_sidebar_layout')).toBe('icons');
    expect(setting('sidebar-layout').textContent).toBe('大图标');
    fireEvent.click(setting('sidebar-layout'));
    expect(toasts).toEqual(['侧边栏已切换为大图标', '侧边栏已切换为文件夹列表']);
  });
});

describe('shortcuts', () => {
  const row = (name: string) => document.querySelector<HTMLButtonElement>(`[data-shortcut="${name}"]`)!;

  it('shows the accelerators the native settings give', async () => {
    await openPanel({ handlers: { get_shortcut: ({ name }: Record<string, unknown>) => (name === 'update_snip_shortcut' ? 'F2' : null) } }, '快捷键配置');
    await flush();
    expect(row('update_snip_shortcut').textContent).toBe('F2');
    expect(row('update_shortcut').textContent).toBe('Alt+G');
    expect(screen.getByText('快速记录Glimra')).toBeTruthy();
  });

  it('on macOS shows the symbols', async () => {
    await openPanel({ platform: 'macos', handlers: { get_shortcut: null } }, '快捷键配置');
    expect(row('update_shortcut').textContent).toBe('⌥G');
  });

  it('records Ctrl, Shift and the up arrow; Shift alone keeps recording', async () => {
    await openPanel({}, '快捷键配置');
    const pageKeys = vi.fn();
    document.addEventListener('keydown', pageKeys);
    fireEvent.click(row('update_snip_shortcut'));
    expect(row('update_snip_shortcut').textContent).toBe('请按键...');
    fireEvent.keyDown(row('update_snip_shortcut'), { key: 'Shift', shiftKey: true });
    expect(row('update_snip_shortcut').textContent).toBe('请按键...');
    win!.shell.clear();
    fireEvent.keyDown(row('update_snip_shortcut'), { key: 'ArrowUp', ctrlKey: true, shiftKey: true });
    await flush(10);
    document.removeEventListener('keydown', pageKeys);
    expect(pageKeys).not.toHaveBeenCalled();
    expect(row('update_snip_shortcut').textContent).toBe('Ctrl+Shift+UP');
    expect(win!.calls('update_shortcut')).toEqual([{ name: 'update_snip_shortcut', shortcut: 'Ctrl+Shift+UP' }]);
    const registered = win!.calls('plugin:global-shortcut|register').map((a) => (a.shortcuts as string[])[0]);
    expect(registered).toContain('Ctrl+Shift+UP');
    expect(registered).not.toContain('F1');
    expect(win!.calls('plugin:global-shortcut|unregister').map((a) => (a.shortcuts as string[])[0])).toContain('F1');
  });

  it('the trigger row is also stored; a refused update changes nothing else', async () => {
    await openPanel({ handlers: { update_shortcut: () => { throw 'Command update_shortcut not found'; } } }, '快捷键配置');
    fireEvent.click(row('update_trigger_shortcut'));
    fireEvent.keyDown(row('update_trigger_shortcut'), { key: 'w', altKey: true });
    await flush(10);
    expect(row('update_trigger_shortcut').textContent).toBe('Alt+W');
    expect(localStorage.getItem('mobrel_trigger_shortcut')).toBe('Alt+W');
    expect(toasts).toEqual([]);
  });

  it('recording one row stops another; losing focus stops it', async () => {
    await openPanel({}, '快捷键配置');
    fireEvent.click(row('update_shortcut'));
    fireEvent.click(row('update_note_shortcut'));
    expect(row('update_shortcut').textContent).toBe('Alt+G');
    expect(row('update_note_shortcut').textContent).toBe('请按键...');
    fireEvent.blur(row('update_note_shortcut'));
    expect(row('update_note_shortcut').textContent).toBe('Alt+E');
    fireEvent.keyDown(row('update_note_shortcut'), { key: 'n', altKey: true });
    expect(row('update_note_shortcut').textContent).toBe('Alt+E');
  });
});

describe('start at login', () => {
  const autoStart = () => setting('auto-start') as HTMLButtonElement;

  it.each([
    ['linux', 'Linux 暂不支持开机自动启动'],
    ['macos', 'macOS Preview 暂不支持开机自动启动'],
    ['windows', '当前平台暂不支持开机自动启动'],
  ])('is disabled where it cannot be switched, with the hint of %s', async (platform, hint) => {
    await openPanel({ platform, capabilities: { autoStart: false } }, '高级与系统');
    expect(autoStart().disabled).toBe(true);
    expect(autoStart().title).toBe(hint);
  });

  it('switches, shows the new value at once, and verifies it', async () => {
    const state = { value: true };
    await openPanel(
      {
        capabilities: { autoStart: true },
        handlers: {
          get_auto_start: () => state.value,
          set_auto_start: ({ autoStart: v }: Record<string, unknown>) => {
            state.value = v as boolean;
            return null;
          },
        },
      },
      '高级与系统',
    );
    await flush();
    expect(autoStart().title).toBe('点击切换开机自动启动');
    expect(autoStart().textContent).toBe('已开启');
    fireEvent.click(autoStart());
    expect(autoStart().getAttribute('aria-checked')).toBe('false');
    expect(autoStart().textContent).toBe('处理中');
    expect(autoStart().disabled).toBe(true);
    await flush();
    expect(autoStart().textContent).toBe('已关闭');
    expect(win!.calls('set_auto_start')).toEqual([{ autoStart: false }]);
    expect(toasts).toEqual(['已关闭开机自动启动']);
  });

  it('a read-back that disagrees restores the switch', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await openPanel({ capabilities: { autoStart: true }, handlers: { get_auto_start: false, set_auto_start: null } }, '高级与系统');
    fireEvent.click(autoStart());
    await flush();
    expect(autoStart().getAttribute('aria-checked')).toBe('false');
    expect(autoStart().textContent).toBe('已关闭');
    expect(toasts).toEqual(['开机启动设置失败']);
    expect(error).toHaveBeenCalledWith('设置开机启动失败:', new Error('autostart state verification failed'));
  });

  it('asks once at start', async () => {
    win = await renderMainWindow();
    expect(win.calls('get_auto_start')).toHaveLength(1);
  });
});

describe('system switches and entries', () => {
  it.each([
    ['calendar-notifications', 'mobrel_calendar_notifications_enabled', ['已开启日程通知', '已关闭日程通知']],
    ['screenshot-auto-pin', 'mobrel_screenshot_auto_pin_note', ['截图后将自动置顶为便签', '已关闭截图自动置顶便签']],
  ])('%s flips and is stored', async (name, key, texts) => {
    await openPanel({}, '高级与系统');
    fireEvent.click(setting(name));
    expect(localStorage.getItem(key)).toBe('true');
    fireEvent.click(setting(name));
    expect(localStorage.getItem(key)).toBe('false');
    expect(toasts).toEqual(texts);
  });

  it.each([
    ['mobrel-workbench', 'mobrel_workbench_mode', 'true', '已开启Mobrel工作台模式'],
    ['canvas-workbench', 'mobrel_canvas_workbench_mode', 'false', '已关闭画布工作台模式'],
  ])('%s flips the frame setting', async (name, key, stored, toast) => {
    await openPanel({}, '高级与系统');
    fireEvent.click(setting(name));
    await flush();
    expect(localStorage.getItem(key)).toBe(stored);
    expect(toasts).toEqual([toast]);
  });

  it('the trigger entry switches the trigger', async () => {
    await openPanel({}, '高级与系统');
    expect(within(setting('trigger-mode')).getByText('侧边小条')).toBeTruthy();
    fireEvent.click(setting('trigger-mode'));
    expect(within(setting('trigger-mode')).getByText('悬浮方块')).toBeTruthy();
    expect(localStorage.getItem('mobrel_trigger_mode')).toBe('float');
    expect(win!.shell.emitted).toContainEqual({ target: 'edge', event: 'trigger-mode-changed', payload: 'float' });
  });

  it.each([
    ['cache-dir', 'cacheDirDialogOpen', '文件缓存路径'],
    ['about', 'aboutOpen', '关于软件'],
  ])('%s opens its dialog and closes the panel', async (name, flag, title) => {
    await openPanel({}, '高级与系统');
    fireEvent.click(setting(name));
    expect(panelOpen()).toBe(false);
    expect(getPanels()[flag as 'aboutOpen']).toBe(true);
    expect(screen.getByRole('dialog', { name: title })).toBeTruthy();
  });

  it('the phone pairing entry shows its chip and opens the pairing dialog, closing the panel', async () => {
    await openPanel({ handlers: { get_mobile_pair_url: 'http://192.0.2.10:1420/pair?token=abc' } }, '高级与系统');
    const row = setting('pairing');
    expect(row.title).toBe('点击显示手机配对二维码');
    expect(within(row).getByText('手机配对通道')).toBeTruthy();
    expect(within(row).getByText('显示二维码')).toBeTruthy();
    expect(row.querySelector('svg')).toBeTruthy();  // the phone icon
    fireEvent.click(row);
    expect(panelOpen()).toBe(false);
    expect(getPanels().pairingOpen).toBe(true);
    const dialog = screen.getByRole('dialog', { name: '手机配对' });
    expect(within(dialog).getByText('手机与电脑同一网络下扫码访问：http://192.0.2.10:1420/pair?token=abc')).toBeTruthy();
  });

  it('the about entry shows the shell version, or 5.0.15 until it is known', async () => {
    await openPanel({}, '高级与系统');
    expect(within(setting('about')).getByText('v5.0.15')).toBeTruthy();
    cleanupMainWindow(win);
    await openPanel({ handlers: { 'plugin:app|version': '6.1.2' } }, '高级与系统');
    expect(within(setting('about')).getByText('v6.1.2')).toBeTruthy();
  });
});

describe('web-image cache folder', () => {
  it('a stored folder goes to the host, whose canonical folder replaces it', async () => {
    localStorage.setItem('mobrel_web_image_cache_dir', '~/cache/');
    win = await renderMainWindow({ handlers: { set_web_image_cache_dir: '/home/u/cache' } });
    expect(win.calls('set_web_image_cache_dir')).toEqual([{ dir: '~/cache/' }]);
    expect(win.calls('get_web_image_cache_dir')).toEqual([]);
    expect(localStorage.getItem('mobrel_web_image_cache_dir')).toBe('/home/u/cache');
    await expect(webImageCacheDir()).resolves.toBe('/home/u/cache');
  });

  it('without a stored folder the host is asked; failures keep the page as it is', async () => {
    win = await renderMainWindow({ handlers: { get_web_image_cache_dir: () => { throw 'disk gone'; } } });
    expect(win.calls('get_web_image_cache_dir')).toHaveLength(1);
    expect(localStorage.getItem('mobrel_web_image_cache_dir')).toBeNull();
    await expect(webImageCacheDir()).resolves.toBe('');
    win.shell.handle('get_web_image_cache_dir', '/data/web_image_cache');
    await expect(webImageCacheDir()).resolves.toBe('/data/web_image_cache');
    expect(localStorage.getItem('mobrel_web_image_cache_dir')).toBe('/data/web_image_cache');
  });

  async function openDialog(handlers: Record<string, unknown>) {
    await openPanel({ handlers: { get_web_image_cache_dir: '', ...handlers } }, '高级与系统');
    expect(within(setting('cache-dir')).getByText('默认路径')).toBeTruthy();
    fireEvent.click(setting('cache-dir'));
    const dialog = screen.getByRole('dialog', { name: '文件缓存路径' });
    expect(within(dialog).getByText('使用默认缓存目录')).toBeTruthy();
    return dialog;
  }

  it('"修改路径" sends the chosen folder and keeps the host reply', async () => {
    const dialog = await openDialog({ 'plugin:dialog|open': '/mnt/refs', set_web_image_cache_dir: '/mnt/refs' });
    fireEvent.click(within(dialog).getByText('修改路径'));
    await flush();
    expect(win!.calls('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, title: '选择文件缓存文件夹' } },
    ]);
    expect(win!.calls('set_web_image_cache_dir')).toEqual([{ dir: '/mnt/refs' }]);
    expect(within(dialog).getByText('/mnt/refs')).toBeTruthy();
    expect(localStorage.getItem('mobrel_web_image_cache_dir')).toBe('/mnt/refs');
    expect(toasts).toEqual(['文件缓存路径已更新']);
  });

  it('a cancelled chooser changes nothing', async () => {
    const dialog = await openDialog({ 'plugin:dialog|open': null });
    fireEvent.click(within(dialog).getByText('修改路径'));
    await flush();
    expect(win!.calls('set_web_image_cache_dir')).toEqual([]);
    expect(toasts).toEqual([]);
  });

  it.each([
    ['修改路径', { 'plugin:dialog|open': '/x' }, '缓存路径设置失败', '设置文件缓存路径失败:'],
    ['恢复默认', {}, '恢复默认路径失败', '恢复默认缓存路径失败:'],
  ])('a failed "%s" shows its text', async (button, handlers, toast, log) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const dialog = await openDialog({
      ...handlers,
      set_web_image_cache_dir: () => {
        throw 'Permission denied';
      },
    });
    fireEvent.click(within(dialog).getByText(button));
    await flush();
    expect(toasts).toEqual([toast]);
    expect(error).toHaveBeenCalledWith(log, 'Permission denied');
  });

  it('"恢复默认" stores the default folder the host returns, not an empty value', async () => {
    localStorage.setItem('mobrel_web_image_cache_dir', '/mnt/refs');
    await openPanel({ handlers: { set_web_image_cache_dir: ({ dir }: Record<string, unknown>) => (dir ? dir : '/data/web_image_cache') } }, '高级与系统');
    fireEvent.click(setting('cache-dir'));
    fireEvent.click(screen.getByText('恢复默认'));
    await flush();
    expect(win!.calls('set_web_image_cache_dir').at(-1)).toEqual({ dir: '' });
    expect(localStorage.getItem('mobrel_web_image_cache_dir')).toBe('/data/web_image_cache');
    expect(toasts).toEqual(['已恢复默认缓存路径']);
  });

  it('a press on the backdrop closes the dialog', async () => {
    const dialog = await openDialog({});
    fireEvent.pointerDown(dialog.parentElement!);
    expect(screen.queryByRole('dialog', { name: '文件缓存路径' })).toBeNull();
  });
});

describe('AI analysis configuration', () => {
  const saves = (w: MainWindow) => w.calls('save_ai_analysis_config').map((a) => a.config);

  it('saves nothing before the load settles, then once without the key', async () => {
    let answer: (value: unknown) => void = () => undefined;
    win = await renderMainWindow({
      handlers: { load_ai_analysis_config: () => new Promise((resolve) => (answer = resolve)) },
    });
    await flush(100);
    expect(saves(win)).toEqual([]);
    answer({ provider: 'siliconflow', endpoint: '', apiKey: 'sk-stored', model: '' });
    await flush();
    expect(saves(win)).toEqual([
      { provider: 'siliconflow', endpoint: SILICONFLOW_API_BASE, model: 'Qwen/Qwen3-VL-32B-Instruct', proxy: '' },
    ]);
    expect(aiAnalysisStore.get().apiKey).toBe('sk-stored');
    expect(localStorage.getItem('mobrel_ai_endpoint')).toBe(SILICONFLOW_API_BASE);
    expect(Object.values(localStorage).some((v) => String(v).includes('sk-stored'))).toBe(false);
  });

  it('sends the key only when the user changed it', async () => {
    win = await renderMainWindow({
      handlers: { load_ai_analysis_config: { provider: 'openai', endpoint: 'https://gw.example/v1', apiKey: 'sk-1', model: 'gpt-x' } },
    });
    await act(() => setAiAnalysisConfig({ model: ' gpt-y ' }));
    await act(() => setAiAnalysisConfig({ apiKey: ' sk-2 ' }));
    await act(() => setAiAnalysisConfig({ endpoint: 'https://gw.example/v2 ' }));
    expect(saves(win)).toEqual([
      { provider: 'openai', endpoint: 'https://gw.example/v1', model: 'gpt-x', proxy: '' },
      { provider: 'openai', endpoint: 'https://gw.example/v1', model: 'gpt-y', proxy: '' },
      { provider: 'openai', endpoint: 'https://gw.example/v1', apiKey: 'sk-2', model: 'gpt-y', proxy: '' },
      { provider: 'openai', endpoint: 'https://gw.example/v2', model: 'gpt-y', proxy: '' },
    ]);
    expect(localStorage.getItem('mobrel_ai_model')).toBe('gpt-y');
  });

  it('a key typed before the load settles wins over the loaded one and is sent', async () => {
    let answer: (value: unknown) => void = () => undefined;
    win = await renderMainWindow({
      handlers: { load_ai_analysis_config: () => new Promise((resolve) => (answer = resolve)) },
    });
    await act(() => setAiAnalysisConfig({ apiKey: 'sk-typed' }));
    expect(saves(win)).toEqual([]);
    answer({ provider: 'siliconflow', endpoint: 'https://a/v1', apiKey: 'sk-old', model: 'm' });
    await flush();
    expect(saves(win)).toEqual([{ provider: 'siliconflow', endpoint: 'https://a/v1', apiKey: 'sk-typed', model: 'm', proxy: '' }]);
  });

  it('a failed save keeps the key pending for the next save', async () => {
    win = await renderMainWindow({ handlers: { load_ai_analysis_config: {} } });
    win.shell.reject('save_ai_analysis_config', 'Secret Service is not available');
    await act(() => setAiAnalysisConfig({ apiKey: 'sk-3' }));
    win.shell.handle('save_ai_analysis_config', null);
    await act(() => setAiAnalysisConfig({ model: 'm2' }));
    expect(saves(win).at(-1)).toMatchObject({ apiKey: 'sk-3', model: 'm2' });
  });

  it.each([
    ['a failed load', () => { throw 'unexpected end of input at line 1 column 2'; }],
    ['a reply that is not an object', [1, 2]],
  ])('after %s the stored values are kept and saved without a key', async (_what, reply) => {
    localStorage.setItem('mobrel_ai_model', 'stored-model');
    win = await renderMainWindow({ handlers: { load_ai_analysis_config: reply } });
    expect(saves(win)).toEqual([{ provider: 'siliconflow', endpoint: SILICONFLOW_API_BASE, model: 'stored-model', proxy: '' }]);
  });

  it.each([
    [{ provider: 'siliconflow', endpoint: 'e', apiKey: 'k', model: 'm' }, true],
    [{ provider: 'siliconflow', endpoint: 'e', apiKey: ' ', model: 'm' }, false],
    [{ provider: 'ollama', endpoint: 'http://127.0.0.1:11434', apiKey: '', model: '' }, true],
    [{ provider: 'ollama', endpoint: '', apiKey: 'k', model: 'm' }, false],
  ])('%o is ready: %s', (fields, ready) => {
    expect(isAiAnalysisConfigReady(fields)).toBe(ready);
  });
});

describe('help dialogs', () => {
  async function openAbout(options: MainWindowOptions = {}) {
    await openPanel(options, '高级与系统');
    fireEvent.click(setting('about'));
    return screen.getByRole('dialog', { name: '关于软件' });
  }

  it.each([
    ['without the updater', { autoUpdater: false }],
    ['when the capabilities leave it out', {}],
  ])('about: %s the update check is shown disabled with its reason, the version is shown', async (_what, capabilities) => {
    const about = await openAbout({ capabilities });
    const check = within(about).getByText('检查更新') as HTMLButtonElement;
    expect(check.disabled).toBe(true);
    expect(check.title).toBe('当前平台暂不支持自动更新');
    fireEvent.click(check);
    expect(within(about).queryByText('检查中')).toBeNull();
    expect(within(about).getByText('v5.0.15')).toBeTruthy();
    expect(win!.calls('check_and_install_app_update_mirrors')).toEqual([]);
  });

  it('about: with the updater the check is offered', async () => {
    const about = await openAbout({ capabilities: { autoUpdater: true } });
    const check = within(about).getByText('检查更新') as HTMLButtonElement;
    expect(check.disabled).toBe(false);
    expect(check.title).toBe('');
  });

  it('about: a failed check reports it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const about = await openAbout({
      capabilities: { autoUpdater: true },
      handlers: { check_and_install_app_update_mirrors: () => { throw 'Command check_and_install_app_update_mirrors not found'; } },
    });
    fireEvent.click(within(about).getByText('检查更新'));
    await flush();
    expect(toasts).toEqual(['正在检查更新...', '检查更新失败：Command check_and_install_app_update_mirrors not found']);
  });

  it('the usage guide lists every global shortcut and the copy key', async () => {
    const about = await openAbout();
    fireEvent.click(within(about).getAllByText('查看')[0]);
    const guide = screen.getByRole('dialog', { name: '使用说明' });
    for (const title of ['基础功能', 'Mobrel与触发入口', '分类与整理', '桌面便签', '截图与手机传输', '快捷键']) {
      expect(within(guide).getByText(title)).toBeTruthy();
    }
    expect(within(guide).getByText('用截图快捷键框选屏幕区域，截图会自动保存为素材并复制到剪贴板。')).toBeTruthy();
    // The way to the phone pairing entry is told.
    expect(within(guide).getByText(/手机配对通道/)).toBeTruthy();
    const keys = [...guide.querySelectorAll('kbd')].map((k) => k.textContent);
    expect(keys).toEqual(['Alt+G', 'F1', 'Alt+T', 'Alt+S', 'Alt+Q', 'Alt+E', 'Alt+`', 'Ctrl + C']);
    expect(within(guide).getByText('以上全局快捷键都可以在设置里重新录制和修改。')).toBeTruthy();
  });

  it('the update log accepts the disclaimer and counts as shown, holding the mobrel out while open', async () => {
    const about = await openAbout();
    fireEvent.click(within(about).getAllByText('查看')[1]);
    const log = screen.getByRole('dialog', { name: '更新日志' });
    await flush();
    expect(win!.frame().holds.updateLog).toBe(true);
    expect(win!.frame().showCondition).toBe(true);
    expect(within(log).getByText('v6.0.20')).toBeTruthy();
    expect(within(log).getByText('点击下方按钮后，将视为同意本软件免责声明。')).toBeTruthy();
    fireEvent.click(within(log).getByText('同意并知道了'));
    expect(localStorage.getItem('mobrel_cloudflared_disclaimer_accepted')).toBe('true');
    expect(localStorage.getItem('mobrel_v4_update_shown')).toBe('true');
    expect(screen.queryByRole('dialog', { name: '更新日志' })).toBeNull();
  });

  it('the update log closed by its button, already accepted, says so and only marks it shown', async () => {
    localStorage.setItem('mobrel_cloudflared_disclaimer_accepted', 'true');
    win = await renderMainWindow();
    act(() => setPanels({ updateLogOpen: true }));
    const log = screen.getByRole('dialog', { name: '更新日志' });
    expect(within(log).getByText('当前已同意本软件免责声明。')).toBeTruthy();
    fireEvent.click(within(log).getByTitle('关闭'));
    expect(localStorage.getItem('mobrel_v4_update_shown')).toBe('true');
  });

  it('contact shows the image and its own close label', async () => {
    const about = await openAbout();
    fireEvent.click(within(about).getByText('查看二维码'));
    const contact = screen.getByRole('dialog', { name: '微信联系' });
    const image = contact.querySelector('img')!;
    expect([image.width, image.height]).toEqual([220, 220]);
    expect(within(contact).getByText('使用微信扫码添加')).toBeTruthy();
    fireEvent.click(within(contact).getByTitle('关闭联系方式'));
    expect(screen.queryByRole('dialog', { name: '微信联系' })).toBeNull();
  });
});
