import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CommandError, errorCode } from '../shared/bridge';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { appTools, decideApproval, runTool } from '../shared/tools/registry';
import { isOpenablePath, MobrelTools, registerMobrelTools, type MobrelToolPorts } from './agentTools';
import { LibraryFolders } from './LibraryFolders';
import { LibraryModel } from './LibraryModel';
import { resetSelectionForTests, selectionStore } from './librarySelection';
import { MemoryLibrary } from './testing/memoryLibrary';
import type { LibraryItem } from './types';

let shell: FakeShell;
let lib: MemoryLibrary;
let model: LibraryModel;
let folders: LibraryFolders;
let tools: MobrelTools;
let unregister: () => void;
let opened: { files: string[]; urls: string[]; previews: string[]; videos: string[] };
let openerFailure: Error | null;

const ITEMS: LibraryItem[] = [
  { id: 'img', type: 'image', name: '杯子', url: 'https://cdn.example/cup.png', createdAt: 5 },
  { id: 'vid', type: 'video', name: '片子', path: '/home/u/v.mp4', createdAt: 4 },
  { id: 'star', type: 'image', name: '星标', url: 'https://cdn.example/s.png', isQuickAccess: true, createdAt: 3 },
  { id: 'txt', type: 'text', name: '剪藏', content: '随便一段文字', createdAt: 2 },
  { id: 'snd', type: 'audio', name: '音频', path: '/home/u/a.mp3', createdAt: 1 },
];

async function setUp(extra: LibraryItem[] = [], mode: 'sqlite' | 'json' = 'sqlite') {
  shell = installFakeShell({ label: 'main' });
  lib = new MemoryLibrary({ mode }).install(shell);
  lib.upsertForTest([...ITEMS, ...extra]);
  if (mode === 'json') lib.legacyItems = [...ITEMS, ...extra];
  model = new LibraryModel({ toast: () => undefined });
  folders = new LibraryFolders(model, { toast: () => undefined });
  await model.start();
  await vi.waitFor(() => expect(model.getState().foldersLoaded && model.getState().itemsLoaded).toBe(true));
  model.setView({ folders: [{ id: 'f1', name: '水杯', color: '#ff0000' }] });
  opened = { files: [], urls: [], previews: [], videos: [] };
  const ports: MobrelToolPorts = {
    openFile: async (p) => {
      if (openerFailure) throw openerFailure;
      opened.files.push(p);
    },
    openUrl: async (u) => void opened.urls.push(u),
    openPreview: (i) => void opened.previews.push(i.id),
    openVideo: (i) => void opened.videos.push(i.id),
    canvasNodes: () => [{ id: 'node-1', outputs: [{ id: 'out-2', sourceItemId: 'img' }] }],
  };
  tools = new MobrelTools({ model: () => model, folders: () => folders, ports });
  unregister = registerMobrelTools(tools);
}

beforeEach(() => {
  openerFailure = null;
  resetSelectionForTests();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  unregister();
  folders.dispose();
  model.dispose();
  shell.uninstall();
  vi.restoreAllMocks();
});

const run = async (args: Record<string, unknown>, snapshot?: unknown) => {
  const outcome = await runTool('mobrel_manage', args, { snapshot });
  if (!outcome.ok) throw outcome.error;
  return outcome.result as Record<string, unknown>;
};

describe('mobrel_manage on the database', () => {
  it('deletes only the unstarred targets through the library command', async () => {
    await setUp();
    expect(await run({ action: 'delete_items', targetIds: ['img', 'star'] })).toEqual({ action: 'delete_items', removed: 1 });
    await vi.waitFor(() => expect(shell.callsTo('delete_assets_batch').map((c) => c.args.ids)).toEqual([['img']]));
    expect(lib.get('img')).toBeUndefined();
    expect(lib.get('star')).toBeDefined();
    expect(model.items.map((i) => i.id)).not.toContain('img');
    expect(model.undoStack.pop()?.label).toBe('Agent 删除素材');
    await expect(run({ action: 'delete_items', targetIds: ['star'] })).rejects.toThrow('目标均已星标保护，请先取消星标');
    await expect(run({ action: 'delete_items', targetIds: ['nope'] })).rejects.toThrow('没有找到要删除的Mobrel素材');
  });

  it('moves items into a new folder with folder_id and resolves a node output to its item', async () => {
    await setUp([{ id: 'far', type: 'image', name: '窗外', createdAt: 0 }]);
    const { folderId } = await run({ action: 'create_folder', name: '新目录' });
    expect(model.getState().folders.map((f) => f.name)).toEqual(['水杯', '新目录']);
    await expect(run({ action: 'create_folder', name: '新目录' })).rejects.toThrow('已有同名文件夹');
    await expect(run({ action: 'move_items', targetIds: ['img'], folderId: 'missing' })).rejects.toThrow('目标文件夹不存在');
    expect(await run({ action: 'move_items', targetIds: ['node-1:out-2', 'txt', 'far'], folderId })).toEqual({ action: 'move_items', moved: 3, folderId });
    expect(shell.callsTo('update_assets_batch').at(-1)!.args.updates).toEqual([{ ids: ['img', 'txt', 'far'], patch: { folder_id: folderId } }]);
    expect(['img', 'txt', 'far'].map((id) => lib.get(id)?.folderId)).toEqual([folderId, folderId, folderId]);
    expect(model.items.find((i) => i.id === 'img')?.folderId).toBe(folderId);
    // The folder list is saved as the rail saves it.
    await folders.whenSaved();
    expect((shell.callsTo('replace_folders').at(-1)!.args.folders as Array<{ name: string }>).map((f) => f.name)).toEqual(['水杯', '新目录']);
  });

  it('takes the request snapshot selection on the mobrel and the current selection otherwise', async () => {
    await setUp();
    selectionStore.set({ selectMode: true, selected: ['vid'], anchor: null });
    expect(await run({ action: 'select_items' }, { surface: 'mobrel', selectedIds: ['img', 'txt'] })).toEqual({ action: 'select_items', selectedIds: ['img', 'txt'] });
    expect(selectionStore.get().selected).toEqual(['img', 'txt']);
    expect(await run({ action: 'select_items' }, { surface: 'canvas', selectedIds: ['node-1'] })).toEqual({ action: 'select_items', selectedIds: ['img', 'txt'] });
    await expect(tools.manage({ action: 'teleport' })).rejects.toThrow('不支持的Mobrel操作：teleport');
  });
});

describe('mobrel_manage checks', () => {
  it.each([
    [{ action: 'create_text', content: '  ' }, '文字内容不能为空', 'invalid_arguments'],
    [{ action: 'create_text', content: 'x', folderId: 'nope' }, '目标文件夹不存在', 'not_found'],
    [{ action: 'add_web_image', url: 'ftp://x/y.png' }, '需要有效的网页图片 URL', 'invalid_arguments'],
    [{ action: 'create_folder', name: ' ' }, '文件夹名称不能为空', 'invalid_arguments'],
    [{ action: 'create_folder', name: 'x', folderId: 'nope' }, '父文件夹不存在', 'not_found'],
    [{ action: 'create_folder', name: '水杯' }, '已有同名文件夹', 'already_exists'],
    [{ action: 'rename_folder', folderId: 'f1', name: '' }, '文件夹或新名称无效', 'invalid_arguments'],
    [{ action: 'delete_folder', folderId: 'nope' }, '文件夹不存在', 'not_found'],
    [{ action: 'move_items', targetIds: [] }, '没有找到要移动的素材', 'not_found'],
    [{ action: 'set_quick_access', targetIds: ['nope'] }, '没有找到要设置星标的素材', 'not_found'],
    [{ action: 'open_item', targetIds: [] }, '没有找到要打开的素材', 'not_found'],
    [{ action: 'create_floating_note', targetIds: [] }, '没有找到要创建便签的素材', 'not_found'],
    [{ action: 'add_items_to_canvas', targetIds: ['txt'] }, '请选择要加入画布的图片或视频素材', 'not_found'],
    [{ action: 'update_item', targetIds: ['img'], folderId: 'nope' }, '目标文件夹不存在', 'not_found'],
    [{ action: 'delete_items', targetIds: ['star'] }, '目标均已星标保护，请先取消星标', 'failed'],
  ])('%j fails with %s (%s)', async (args, text, kind) => {
    await setUp();
    await expect(run(args)).rejects.toThrow(text);
    const outcome = await runTool('mobrel_manage', args);
    expect(outcome.ok ? null : [outcome.error.message, errorCode(outcome.error)]).toEqual([text, kind]);
  });

  it('creates text first in its folder, stars and edits items through the library', async () => {
    await setUp();
    const { itemId } = await run({ action: 'create_text', content: '灵感', folderId: 'f1' });
    expect(model.items[0]).toMatchObject({ id: itemId, type: 'text', name: 'Agent Glimra', content: '灵感', folderId: 'f1' });
    expect(model.getState().activeTab).toBe('text');
    await vi.waitFor(() => expect(lib.get(itemId as string)?.content).toBe('灵感'));
    expect(await run({ action: 'set_quick_access', targetIds: ['img'], enabled: true })).toEqual({ action: 'set_quick_access', updated: 1, enabled: true });
    expect(model.getState().quickAccess.map((i) => i.id)).toEqual(['img', 'star']);
    expect(await run({ action: 'update_item', targetIds: ['img'], name: '新名字', folderId: 'f1' })).toEqual({ action: 'update_item', updated: 1 });
    await vi.waitFor(() => expect(lib.get('img')).toMatchObject({ name: '新名字', folderId: 'f1' }));
    expect(await run({ action: 'rename_folder', folderId: 'f1', name: '杯具' })).toEqual({ action: 'rename_folder', folderId: 'f1', name: '杯具' });
    expect(model.getState().folders[0].name).toBe('杯具');
  });
});

describe('opening an item', () => {
  it.each([
    ['img', 'safe_write', false],
    ['vid', 'safe_write', false],
    ['snd', 'safe_write', false],
    ['txt', 'system_process', true],
  ])('open_item of %s is %s (confirmed: %s)', async (id, risk, confirmed) => {
    await setUp();
    const args = { action: 'open_item', targetIds: [id] };
    expect(appTools.classify('mobrel_manage', args)).toBe(risk);
    expect(decideApproval({ tool: 'mobrel_manage', arguments: args }, { userText: '打开它', approvalMode: 'auto' }).requiresConfirmation).toBe(confirmed);
  });

  it('opens library media in the viewers and sends only web addresses to the browser', async () => {
    await setUp([
      { id: 'web', type: 'text', content: 'https://example.com/page', createdAt: 0 },
      { id: 'doc', type: 'file', path: '/home/u/报告.pdf', createdAt: 0 },
    ]);
    await run({ action: 'open_item', targetIds: ['img'] });
    await run({ action: 'open_item', targetIds: ['vid'] });
    await run({ action: 'open_item', targetIds: ['web'] });
    await run({ action: 'open_item', targetIds: ['doc'] });
    expect(opened).toEqual({ previews: ['img'], videos: ['vid'], urls: ['https://example.com/page'], files: ['/home/u/报告.pdf'] });
  });

  it.each([
    ['the opener refuses a program', new CommandError('拒绝打开可执行程序：/home/u/资料/报告.pdf', 'unsupported'), '拒绝打开可执行程序：报告.pdf', 'unsupported'],
    ['the launcher fails', new CommandError('/usr/bin/xdg-open /home/u/资料/报告.pdf 退出状态：4', 'io'), '/usr/bin/xdg-open 报告.pdf 退出状态：4', 'io'],
    ['a failure without a kind', new Error('拒绝打开可执行程序：/home/u/资料/报告.pdf'), '拒绝打开可执行程序：报告.pdf', 'failed'],
  ])('hands the model the file\'s name when %s, never its path', async (_, failure, text, code) => {
    await setUp([{ id: 'doc', type: 'file', path: '/home/u/资料/报告.pdf', createdAt: 0 }]);
    openerFailure = failure;
    const outcome = await runTool('mobrel_manage', { action: 'open_item', targetIds: ['doc'] });
    expect(outcome.ok).toBe(false);
    if (outcome.ok) return;
    expect(outcome.error.message).toBe(text);
    expect(errorCode(outcome.error)).toBe(code);
  });

  it.each([
    ['a launcher', { type: 'file', path: '/home/u/Desktop/evil.desktop' }, '不能打开程序、脚本或桌面启动项'],
    ['a script', { type: 'file', path: '/tmp/run.sh' }, '不能打开程序、脚本或桌面启动项'],
    ['a program', { type: 'file', path: '/usr/bin/xterm' }, '不能打开程序、脚本或桌面启动项'],
    ['a file address to a script', { type: 'text', content: 'file:///tmp/x.py' }, '不能打开程序、脚本或桌面启动项'],
    ['another scheme', { type: 'text', content: 'smb://host/share' }, '只能在浏览器中打开 http 或 https 网址'],
    ['a desktop entry scheme', { type: 'text', content: 'application:evil.desktop' }, '只能在浏览器中打开 http 或 https 网址'],
    ['plain text', { type: 'text', content: 'xterm -e rm -rf ~' }, '素材没有可打开的内容'],
  ])('refuses %s', async (_, item, text) => {
    await setUp([{ id: 'bad', createdAt: 0, ...item } as LibraryItem]);
    await expect(run({ action: 'open_item', targetIds: ['bad'] })).rejects.toThrow(text);
    expect(opened.files).toEqual([]);
    expect(opened.urls).toEqual([]);
  });

  it.each([
    ['/home/u/a.png', true],
    ['/home/u/Readme.MD', true],
    ['/home/u/x.DESKTOP', false],
    ['/home/u/.bashrc', false],
    ['/home/u/tool.AppImage', false],
  ])('isOpenablePath(%s) is %s', (path, ok) => {
    expect(isOpenablePath(path)).toBe(ok);
  });
});

describe('smart organisation', () => {
  const profiled = (id: string, profile: Record<string, unknown>): LibraryItem => ({ id, type: 'image', name: id, createdAt: 0, glimraProfile: profile });

  it('previews, applies once with new folders, and refuses the same plan again', async () => {
    await setUp([
      profiled('cup', { summary: '白色水杯', objects: ['水杯'], cmf: { colors: ['米白', '棕'] } }),
      profiled('lamp', { summary: '台灯', objects: ['台灯'], category: '灯具' }),
      profiled('shoe', { summary: '鞋', category: '鞋履' }),
    ]);
    const coverage = await runTool('mobrel_get_analysis_coverage', { folderId: 'all' });
    expect(coverage).toMatchObject({ ok: true, result: { scope: '整个Mobrel', totalImages: 5, analyzedImages: 3, unanalyzedImages: 2, coveragePercent: 60 } });

    const preview = (await runTool('mobrel_plan_organization', { folderId: 'all', strategy: 'topic_color' })) as { ok: true; result: Record<string, unknown> };
    const planId = preview.result.planId as string;
    expect(planId).toMatch(/^mobrel_organize_[0-9a-z]+_[0-9a-z]{6}$/);
    expect([...(preview.result.plannedItems as Array<{ itemId: string }>)].sort((a, b) => a.itemId.localeCompare(b.itemId))).toEqual([
      { itemId: 'cup', destinationName: '水杯-暖色', confidence: 0.96, reason: '匹配现有目录“水杯”' },
      { itemId: 'lamp', destinationName: '台灯', confidence: 0.86, reason: '识别对象“台灯”' },
      { itemId: 'shoe', destinationName: '鞋履', confidence: 0.74, reason: '识别类别“鞋履”' },
    ]);
    expect(preview.result.note).toBe('未分析或无法可靠分类的素材会保留原位，不影响其余素材整理。');

    // Applying always waits for the user.
    expect(decideApproval({ tool: 'mobrel_apply_organization', arguments: { planId } }, { userText: '', approvalMode: 'auto' }).requiresConfirmation).toBe(true);
    const applied = (await runTool('mobrel_apply_organization', { planId, minimumConfidence: 0.8 })) as { ok: true; result: Record<string, unknown> };
    expect({ ...applied.result, createdFolders: [...(applied.result.createdFolders as string[])].sort() }).toEqual({ planId, moved: 2, skipped: 0, createdFolders: ['台灯', '水杯-暖色'].sort(), unresolvedItems: 2, undoAvailable: true });
    const byName = new Map(model.getState().folders.map((f) => [f.name, f.id] as const));
    expect(lib.get('cup')?.folderId).toBe(byName.get('水杯-暖色'));
    expect(lib.get('lamp')?.folderId).toBe(byName.get('台灯'));
    expect(lib.get('shoe')?.folderId ?? null).toBeNull();

    const again = await runTool('mobrel_apply_organization', { planId });
    expect(again).toMatchObject({ ok: false, error: { message: '整理计划不存在或已经执行，请重新生成预览' } });
  });

  it('lets a preview expire after thirty minutes', async () => {
    await setUp([profiled('cup', { objects: ['水杯'] })]);
    let now = 1_000_000;
    tools = new MobrelTools({ model: () => model, folders: () => folders, now: () => now });
    const plan = await tools.plan({ folderId: 'all' });
    now += 1_800_001;
    await expect(tools.apply({ planId: plan.planId })).rejects.toThrow('整理计划已超过 30 分钟，请重新生成预览');
    await expect(tools.apply({ planId: plan.planId })).rejects.toThrow('整理计划不存在或已经执行，请重新生成预览');
  });

  it('refuses a scope folder that does not exist', async () => {
    await setUp();
    await expect(tools.coverage({ folderId: 'gone' })).rejects.toThrow('整理范围对应的文件夹不存在');
  });
});
