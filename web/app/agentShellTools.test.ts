import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { errorCode } from '../shared/bridge';
import { appTools, runTool } from '../shared/tools/registry';
import { resetPageCanvasModel } from '../canvas/pageModel';
import { LibraryModel } from '../library/LibraryModel';
import { provideLibraryModel } from '../library/libraryLink';
import { resetSelectionForTests, selectionStore } from '../library/librarySelection';
import { MemoryLibrary } from '../library/testing/memoryLibrary';
import type { MobrelFrame } from '../shell/frame/types';
import { getPanels } from '../shell/panels';
import { provideMobrelActions } from '../shell/retract/controls';
import { registerShellTools } from './agentShellTools';

let shell: FakeShell;
let model: LibraryModel;
let frame: MobrelFrame & { calls: string[] };
const offs: Array<() => void> = [];

function fakeFrame(): MobrelFrame & { calls: string[] } {
  const calls: string[] = [];
  const f = {
    calls,
    canvasMode: false,
    open: false,
    pinned: true,
    openMobrel: () => {
      calls.push('open');
      f.open = true;
    },
    closeMobrel: () => {
      calls.push('close');
      f.open = false;
    },
    setPinned: (p: boolean) => {
      f.pinned = p;
    },
    togglePin: () => {
      f.pinned = !f.pinned;
    },
  };
  return f as unknown as MobrelFrame & { calls: string[] };
}

beforeEach(async () => {
  resetSelectionForTests();
  resetPageCanvasModel();
  shell = installFakeShell({ label: 'main' });
  const lib = new MemoryLibrary().install(shell);
  lib.upsertForTest([
    { id: 'a', type: 'image', name: '杯', createdAt: 3 },
    { id: 'b', type: 'image', name: '碗', folderId: 'f1', createdAt: 2 },
    { id: 'c', type: 'text', content: '要买的杯子', createdAt: 1 },
  ]);
  model = new LibraryModel({ toast: () => undefined });
  await model.start();
  await vi.waitFor(() => expect(model.getState().itemsLoaded && model.getState().foldersLoaded).toBe(true));
  model.setView({ folders: [{ id: 'f1', name: '餐具', color: '#000' }] });
  frame = fakeFrame();
  offs.push(provideLibraryModel(model), registerShellTools({ frame: () => frame, calendar: () => ({ activeDate: 7, events: [{ id: 'note-1:s1', title: '交稿' }] }) }));
  offs.push(provideMobrelActions({ toggleWorkbench: () => void ((frame as { canvasMode: boolean }).canvasMode = !frame.canvasMode) }));
});

afterEach(() => {
  while (offs.length) offs.pop()!();
  model.dispose();
  shell.uninstall();
});

const run = async (name: string, args: Record<string, unknown>) => {
  const out = await runTool(name, args);
  if (!out.ok) throw out.error;
  return out.result as Record<string, unknown>;
};

describe('app_get_context', () => {
  it('serves the minimal scope by default and every part with "full"', async () => {
    selectionStore.set({ selectMode: true, selected: ['c'], anchor: null });
    expect(await run('app_get_context', {})).toEqual({
      scopes: ['minimal'],
      surface: 'mobrel',
      selectedIds: ['c'],
      app: { surface: 'mobrel', mobrelPinned: true, mobrelOpen: false },
    });
    const full = await run('app_get_context', { scopes: ['full'] });
    expect(Object.keys(full).sort()).toEqual(['app', 'calendar', 'canvas', 'mobrel', 'scopes', 'selectedIds', 'surface']);
    // The selection first, then the unfiled images.
    expect((full.mobrel as { items: Array<{ id: string }> }).items.map((i) => i.id)).toEqual(['c', 'a']);
    expect(full.canvas).toEqual({ selectedIds: [], nodeCount: 0, nodes: [] });
    expect(full.calendar).toEqual({ activeDate: 7, events: [{ id: 'note-1:s1', title: '交稿' }] });
  });

  it('lists what the search text matches instead of the unfiled images', async () => {
    model.setView({ searchText: '杯子' });
    const ctx = await run('app_get_context', { scopes: ['mobrel'] });
    expect(ctx).not.toHaveProperty('app');
    expect((ctx.mobrel as { items: Array<{ id: string; name: string }> }).items).toMatchObject([{ id: 'c', name: '要买的杯子' }]);
  });
});

describe('app_navigate', () => {
  it('switches tabs and folders out of the canvas, and searches', async () => {
    (frame as { canvasMode: boolean }).canvasMode = true;
    expect(await run('app_navigate', { action: 'switch_tab', tab: 'video' })).toEqual({ action: 'switch_tab', surface: 'mobrel' });
    expect(model.getState().activeTab).toBe('video');
    expect(frame.calls).toEqual(['open']);
    await run('app_navigate', { action: 'open_folder', folderId: 'f1' });
    expect(model.getState()).toMatchObject({ activeFolder: 'f1', activeTab: 'all' });
    await run('app_navigate', { action: 'search', query: ' 杯 ' });
    expect(getPanels()).toMatchObject({ searchActive: true, searchQuery: '杯', settingsOpen: false });
    await run('app_navigate', { action: 'close_mobrel' });
    expect(frame.pinned).toBe(false);
    expect(frame.open).toBe(false);
  });

  it.each([
    [{ action: 'switch_tab', tab: 'music' }, '未知Mobrel分类', 'invalid_arguments'],
    [{ action: 'open_folder', folderId: 'nope' }, '文件夹不存在', 'not_found'],
    // Classed as system or network calls, outside the actions the model is offered.
    [{ action: 'start_service' }, '不支持的软件导航操作：start_service', 'unsupported'],
    [{ action: 'restart_service' }, '不支持的软件导航操作：restart_service', 'unsupported'],
    [{ action: 'open_external_url', query: 'https://example.com' }, '不支持的软件导航操作：open_external_url', 'unsupported'],
    [{ action: 'start_tunnel' }, '不支持的软件导航操作：start_tunnel', 'unsupported'],
  ])('refuses %j', async (args, text, kind) => {
    const out = await runTool('app_navigate', args);
    expect(out.ok).toBe(false);
    if (!out.ok) expect([out.error.message, errorCode(out.error)]).toEqual([text, kind]);
  });

  it('still offers the model only the navigation actions, and checks the rest of the arguments', async () => {
    const [offered] = appTools.functionTools(['app_navigate']);
    const action = (offered.function.parameters.properties as Record<string, { enum?: unknown[] }>).action;
    expect(action.enum).toContain('open_calendar');
    expect(action.enum).not.toContain('start_service');
    const wrong = await runTool('app_navigate', { action: 7 });
    expect(wrong.ok ? null : errorCode(wrong.error)).toBe('invalid_arguments');
  });
});
