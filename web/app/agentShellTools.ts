// The agent's tools on the window as a whole: its scoped context, the visible controls and their
// replay, and the navigation between the mobrel's tabs, folders, search, settings and the canvas.
import { uiInteract, uiSnapshot } from '../shared/agent/uiSnapshot';
import { getCurrentWindow } from '../shared/shell';
import { showToast } from '../shared/toast';
import { registerCatalogueTool, ToolError, type CatalogueToolOptions, type ToolArgs, type ToolContext, type ToolDefinition } from '../shared/tools/registry';
import { pageCanvasModel } from '../canvas/pageModel';
import { libraryModel } from '../library/libraryLink';
import { selectionStore } from '../library/librarySelection';
import type { LibraryTab } from '../library/types';
import type { MobrelFrame } from '../shell/frame/types';
import { setPanels } from '../shell/panels';
import { mobrelActions } from '../shell/retract/controls';
import type { LibraryItem } from '../library/types';

export const shellToolTexts = {
  unknownTab: '未知Mobrel分类',
  noFolder: '文件夹不存在',
  nothingToUndo: '没有可撤回的画布操作',
  unknownNavigation: (action: string) => `不支持的软件导航操作：${action}`,
  notReady: '软件界面尚未就绪',
} as const;

const TABS: readonly LibraryTab[] = ['all', 'image', 'text', 'video', 'file', 'notes', 'calendar'];
const MAX_CANVAS_NODES = 180;
const MAX_CONTEXT_ITEMS = 40;

/** The items a request sees: the selection, then the search's matches or the unfiled images. */
export function contextItems(held: readonly LibraryItem[], selected: readonly string[], search: string): LibraryItem[] {
  const chosen = held.filter((i) => selected.includes(i.id));
  const needle = search.trim().toLowerCase();
  const rest = held.filter((i) => {
    if (selected.includes(i.id)) return false;
    if (!needle) return i.type === 'image' && !i.folderId;
    return [i.id, i.name, i.content, i.folderId, i.remark].some((v) => typeof v === 'string' && v.toLowerCase().includes(needle));
  });
  return [...chosen, ...rest].slice(0, MAX_CONTEXT_ITEMS);
}

export interface ShellToolsOptions {
  frame: () => MobrelFrame | null;
  root?: () => ParentNode;
  /** The calendar's part of the context (its day, month, filter and entries). */
  calendar?: () => Rec;
}

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');

function surfaceOf(frame: MobrelFrame | null): 'canvas' | 'mobrel' {
  return frame?.canvasMode ? 'canvas' : 'mobrel';
}

function selectedIdsOf(frame: MobrelFrame | null): string[] {
  return frame?.canvasMode ? [...pageCanvasModel().selectedIds] : [...selectionStore.get().selected];
}

export function appContext(args: ToolArgs, frame: MobrelFrame | null, context: ToolContext = {}, calendar?: () => Rec): Rec {
  const given = Array.isArray(args.scopes) ? (args.scopes as string[]) : [];
  const scopes = given.length ? given : ['minimal'];
  const wants = (s: string) => scopes.includes(s) || scopes.includes('full');
  const selectedIds = selectedIdsOf(frame);
  const out: Rec = { scopes, surface: surfaceOf(frame), selectedIds };
  if (wants('app') || wants('minimal')) out.app = { surface: surfaceOf(frame), mobrelPinned: frame?.pinned ?? false, mobrelOpen: frame?.open ?? false };
  const model = libraryModel();
  if (wants('mobrel') && model) {
    const state = model.getState();
    const snapshot = context.snapshot as { selectedItems?: Array<{ id: string; sourceItemId?: string; references?: Array<{ sourceItemId?: string }> }> } | undefined;
    const chosen = new Set(selectionStore.get().selected);
    for (const item of snapshot?.selectedItems ?? []) {
      chosen.add(item.id);
      if (item.sourceItemId) chosen.add(item.sourceItemId);
      for (const r of item.references ?? []) if (r.sourceItemId) chosen.add(r.sourceItemId);
    }
    const items = contextItems(model.store.assets, [...chosen], state.searchText);
    out.mobrel = {
      activeTab: state.activeTab,
      activeFolderId: state.activeFolder,
      searchQuery: state.searchText,
      selectedIds: selectionStore.get().selected,
      itemCount: state.total,
      returnedItemCount: items.length,
      folderCount: state.folders.length,
      items: items.map((i) => ({ id: i.id, type: i.type, name: i.name || i.content || '未命名素材', folderId: i.folderId, quickAccess: i.isQuickAccess === true, glimraProfile: i.glimraProfile })),
      folders: state.folders.slice(0, 120).map((f) => ({ id: f.id, name: f.name, parentId: f.parentId })),
    };
  }
  if (wants('canvas')) {
    const canvas = pageCanvasModel();
    out.canvas = {
      selectedIds: [...canvas.selectedIds],
      nodeCount: canvas.nodes.length,
      nodes: canvas.nodes.slice(0, MAX_CANVAS_NODES).map((n) => ({
        id: n.id,
        sourceItemId: n.item.sourceItemId,
        type: (n.ai as Rec | undefined)?.type ?? n.item.type,
        name: n.item.name,
        inputs: n.inputs ?? [],
        status: (n.ai as Rec | undefined)?.status,
      })),
    };
  }
  if (wants('calendar') && calendar) out.calendar = calendar();
  return out;
}

export function navigate(args: ToolArgs, frame: MobrelFrame | null): Rec {
  const action = str(args.action);
  if (!frame) throw ToolError.busy(shellToolTexts.notReady);
  const model = libraryModel();
  const leaveCanvas = () => {
    if (frame.canvasMode) mobrelActions().toggleWorkbench?.();
  };
  switch (action) {
    case 'open_mobrel':
      frame.openMobrel();
      break;
    case 'close_mobrel':
      setPanels({ chatPanelOpen: false });
      frame.closeMobrel();
      frame.setPinned(false);
      break;
    case 'toggle_pin':
      frame.togglePin();
      break;
    case 'enter_canvas':
      if (!frame.canvasMode) mobrelActions().toggleWorkbench?.();
      break;
    case 'exit_canvas':
      if (frame.canvasMode) {
        mobrelActions().toggleWorkbench?.();
        setPanels({ chatPanelOpen: true });
      }
      break;
    case 'switch_tab': {
      const tab = (str(args.tab) || 'all') as LibraryTab;
      if (!TABS.includes(tab)) throw ToolError.invalidArguments(shellToolTexts.unknownTab);
      leaveCanvas();
      model?.setView({ activeTab: tab });
      frame.openMobrel();
      break;
    }
    case 'open_folder': {
      const folderId = str(args.folderId) || 'all';
      if (folderId !== 'all' && !model?.getState().folders.some((f) => f.id === folderId)) throw ToolError.notFound(shellToolTexts.noFolder);
      leaveCanvas();
      model?.setView({ activeFolder: folderId, activeTab: 'all' });
      frame.openMobrel();
      break;
    }
    case 'search': {
      const query = str(args.query).trim();
      setPanels({ searchActive: true, searchQuery: query, settingsOpen: false });
      model?.setView({ searchText: query, searchActive: true });
      frame.openMobrel();
      break;
    }
    case 'clear_search':
      setPanels({ searchActive: false, searchQuery: '' });
      model?.setView({ searchText: '', searchActive: false });
      break;
    case 'open_settings':
      leaveCanvas();
      setPanels({ settingsOpen: true, searchActive: false, textInputShown: false, chatPanelOpen: false });
      frame.openMobrel();
      break;
    case 'open_text_capture':
      leaveCanvas();
      setPanels({ chatPanelOpen: false, textInputShown: true });
      frame.openMobrel();
      break;
    case 'open_notes':
    case 'open_calendar':
      leaveCanvas();
      model?.setView({ activeTab: action === 'open_notes' ? 'notes' : 'calendar' });
      frame.openMobrel();
      break;
    case 'undo':
      if (frame.canvasMode) {
        if (!pageCanvasModel().undoCanvas()) showToast(shellToolTexts.nothingToUndo);
      } else model?.undo();
      break;
    case 'minimize':
      void getCurrentWindow().minimize();
      break;
    case 'toggle_maximize':
      void getCurrentWindow().toggleMaximize();
      break;
    default:
      throw ToolError.unsupported(shellToolTexts.unknownNavigation(action));
  }
  return { action, surface: surfaceOf(frame) };
}

/** Registers the window's tools; gives the unregister. */
export function registerShellTools(options: ShellToolsOptions): () => void {
  const root = options.root ?? (() => document);
  const def = (name: string, run: ToolDefinition['run'], extra?: CatalogueToolOptions) => registerCatalogueTool('shell', name, run, extra);
  const offs = [
    def('app_get_context', (a, c) => appContext(a, options.frame(), c, options.calendar)),
    def('app_get_ui_snapshot', () => ({ surface: surfaceOf(options.frame()), elements: uiSnapshot(root()) })),
    def('app_ui_interact', (a) => uiInteract({ action: str(a.action), elementId: str(a.elementId), value: a.value as string | null, key: a.key as string | null }, root()), { alwaysConfirm: true }),
    // The model is sent the navigation actions; any other (a service or an outside address)
    // reaches the executor, whose refusal names the action in the model's words.
    def('app_navigate', (a) => navigate(a, options.frame()), { accepts: (p) => ({ ...p, properties: { ...p.properties, action: { type: 'string' } } }) }),
    def('canvas_get_context', () => ({ selectedIds: [...pageCanvasModel().selectedIds], nodeCount: pageCanvasModel().nodes.length })),
  ];
  return () => offs.forEach((off) => off());
}
