// The main window's agent: one controller, created once, with the window's context and its tool
// executor; the floors' tools registered while the window is mounted; the chat's entry to the
// tools (`executeExternalTool`) lent for as long.
import { useContext, useEffect, useRef } from 'react';

import { AgentConversationStore, appendTrace, mergeTrace, parseTraces, TRACES_KEY } from '../shared/agent/conversations';
import { agentId } from '../shared/agent/agentPrompt';
import { AgentController, type AppAgentTrace, type AppContextSnapshot, type TraceLog, type ToolMeta } from '../shared/agent/controller';
import { provideExternalToolExecutor } from '../shared/agent/externalTools';
import { buildLocalPlan, toControllerPlan, type OpenDraft, type PlanDrafts } from '../shared/agent/localPlan';
import { detailPageDraft, reviewDraft } from '../generation/workflowDrafts';
import { offeredPresets } from '../generation/promptPresets';
import { offeredWorkflows } from '../generation/workflowLibrary';
import { agentSettingsStore, codexStateStore, codexThreadsForgotten, loadAgentSettingsWithStatus } from '../shared/agent/settingsState';
import { agentAiAvailability } from '../shared/agent/settings';
import { workflowResultSink } from '../shared/agent/workflowResult';
import { draftAgent, getActiveDraft, registerWorkflowDraftTools } from '../canvas/workflow/draftSession';
import { CodexClient } from '../shared/agent/codexClient';
import { invoke, invokeLoose, subscribe } from '../shared/bridge';
import { opener } from '../shared/shell/plugins';
import { showToast } from '../shared/toast';
import { appTools, runTool } from '../shared/tools/registry';
import { CanvasAgentTools, registerCanvasAgentTools, whenCanvasOpen } from '../canvas/agentCanvasTools';
import { newImageNodeRoute } from '../generation/canvasRunDeps';
import { readProvider } from '../generation/aiSettings';
import { pageCanvasModel } from '../canvas/pageModel';
import { registerDesignPipelineTool } from '../canvas/designPipelineTool';
import { providePromptOptimizer } from '../canvas/ai/promptOptimizer';
import { openWorkbench } from '../canvas/workbenchToggle';
import { GlimraSearch } from '../library/glimraRanking';
import { glimraCanvasPort, pageSearchDeps, registerGlimraTools } from '../library/glimraTools';
import { MobrelTools, registerMobrelTools } from '../library/agentTools';
import { libraryModel } from '../library/libraryLink';
import { currentLibraryFolders } from '../library/librarySession';
import { selectionStore } from '../library/librarySelection';
import { openImagePreview, openVideoPlayer } from '../library/previewState';
import type { LibraryItem } from '../library/types';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import { contextItems, registerShellTools } from './agentShellTools';
import { notesLibraryOf, notesManager } from '../windows/mainWindow';
import { calendarContext, registerCalendarTools } from '../windows/calendar/calendarTools';
import { mobrelActions } from '../shell/retract/controls';
import type { NoteSourceItem } from '../shared/notes';

export const agentHostTexts = {
  unknownTool: (name: string) => `不支持的画布工具：${name}`,
} as const;

const MAX_CONTEXT_FOLDERS = 120;

/** The workflows' own draft templates for the local planner. */
const planDrafts: PlanDrafts = {
  industrialReview: (request, options) => ({ ...reviewDraft(request, options) }),
  detailPage: (request, options) => ({ ...detailPageDraft(request, options) }),
};

function notesLibrary() {
  const model = libraryModel();
  return model ? notesLibraryOf(model) : null;
}

/** The calendar tab's state and entries, read from the open notes as the tab reads them. */
function pageCalendar(): Record<string, unknown> {
  return calendarContext({ manager: notesManager(), library: notesLibrary, folders: () => libraryModel()?.getState().folders ?? [] });
}
const MAX_CONTEXT_NODES = 160;

function itemOfContext(item: LibraryItem) {
  return {
    id: item.id,
    type: item.type,
    name: item.name || '未命名素材',
    content: item.type === 'text' && typeof item.content === 'string' ? item.content.slice(0, 320) : undefined,
    folderId: item.folderId,
    quickAccess: item.isQuickAccess === true,
    remarks: item.remark,
    glimraProfile: item.glimraProfile,
  };
}

export function appContextSnapshot(frame: MobrelFrame | null, calendar: () => Record<string, unknown> = pageCalendar): AppContextSnapshot {
  const model = libraryModel();
  const canvas = pageCanvasModel();
  const onCanvas = frame?.canvasMode === true;
  const state = model?.getState();
  const held = model?.store.assets ?? [];
  const librarySelection = selectionStore.get().selected;
  const selectedIds = onCanvas ? [...canvas.selectedIds] : [...librarySelection];
  const selectedItems = onCanvas
    ? canvas.nodes.filter((n) => selectedIds.includes(n.id)).map((n) => ({ id: n.id, name: String(n.item?.name ?? ''), type: String(n.item?.type ?? '') }))
    : held.filter((i) => selectedIds.includes(i.id)).map((i) => ({ id: i.id, name: i.name ?? '', type: String(i.type) }));
  return {
    surface: onCanvas ? 'canvas' : 'mobrel',
    selectedIds,
    selectedItems,
    visualReferences: [],
    calendar: calendar(),
    nodes: canvas.nodes.slice(0, MAX_CONTEXT_NODES).map((n) => ({ id: n.id, sourceItemId: n.item?.sourceItemId as string | undefined, type: String(n.item?.type ?? ''), name: String(n.item?.name ?? '') })),
    presets: offeredPresets().map((p) => ({ id: p.id, label: p.label, hint: p.hint })),
    workflows: offeredWorkflows().map((w) => ({ id: w.id, label: w.label, hint: w.hint, userInput: w.userInput })),
    mobrel: {
      activeTab: state?.activeTab ?? 'all',
      activeFolderId: state?.activeFolder ?? 'all',
      searchQuery: state?.searchText ?? '',
      pinned: frame?.pinned ?? false,
      folders: (state?.folders ?? []).slice(0, MAX_CONTEXT_FOLDERS).map((f) => ({ id: f.id, name: f.name, parentId: f.parentId })),
      items: contextItems(held, librarySelection, state?.searchText ?? '').map(itemOfContext),
    },
  };
}

/** The window's executor: a registered tool run with checked arguments, its failure thrown. */
export async function executeAppTool(name: string, args: Record<string, unknown>, meta: ToolMeta = {}): Promise<unknown> {
  if (!appTools.has(name)) throw new Error(agentHostTexts.unknownTool(name));
  const outcome = await runTool(name, args, { snapshot: meta.snapshot, userRequest: meta.userRequest });
  if (!outcome.ok) throw outcome.error;
  return outcome.result;
}

declare global {
  interface Window {
    /** The main window's agent, for the inspector and end-to-end tests until a panel shows it. */
    __quilloryAgent?: AgentController;
  }
}

/** The traces in local storage; a write the storage refuses loses the trace, not the request. */
const storedTraces: TraceLog = {
  append: (trace) => writeTraces((list) => appendTrace(list, trace)),
  merge: (id, patch) => writeTraces((list) => mergeTrace(list, id, patch)),
};

function writeTraces(change: (list: AppAgentTrace[]) => AppAgentTrace[]): void {
  try {
    window.localStorage.setItem(TRACES_KEY, JSON.stringify(change(parseTraces<AppAgentTrace>(window.localStorage.getItem(TRACES_KEY)))));
  } catch {
    // a full storage keeps its older traces
  }
}

/** Mounted once in the main window. */
export function AgentHost() {
  const frame = useContext(FrameContext);
  const frameRef = useRef(frame);
  frameRef.current = frame;

  useEffect(() => {
    const settings = () => agentSettingsStore.get().settings;
    const store = new AgentConversationStore({
      storage: window.localStorage,
      newId: (prefix) => agentId(prefix),
      provider: () => settings().provider,
      retainHistory: () => settings().retainHistory,
      notify: showToast,
    });
    const controller: AgentController = new AgentController({
      store,
      invoke: invokeLoose,
      listenStream: (handler) => subscribe('agent-openai-stream', (e) => handler(e.payload)),
      settings,
      getContext: () => appContextSnapshot(frameRef.current),
      executeTool: executeAppTool,
      localPlan: (userText, snapshot) =>
        toControllerPlan(buildLocalPlan({ userText, context: snapshot.context, activeDraft: (getActiveDraft() as OpenDraft | null) ?? null, drafts: planDrafts })),
      onNotice: showToast,
      traces: storedTraces,
      workflowPlanning: {
        openDraft: getActiveDraft,
        availability: (): ReturnType<typeof agentAiAvailability> => {
          const status = codex.status as { authenticated?: boolean; account?: { authenticated?: boolean } };
          return agentAiAvailability(settings(), { authenticated: status.authenticated ?? status.account?.authenticated, model: settings().codexModel });
        },
        codexPlan: (request): Promise<string | null> => codex.planTurn(request),
      },
    });
    const codex: CodexClient = new CodexClient({
      host: controller,
      invoke: invokeLoose,
      listen: (event, handler) => subscribe(event, (e) => handler(e.payload)),
      openUrl: (url) => opener.openUrl(url),
      publish: (state) => codexStateStore.set(state),
    });
    controller.attachCodex(codex);
    void loadAgentSettingsWithStatus(() => codex.refreshCodexStatus());
    const glimraSearch = new GlimraSearch(pageSearchDeps());
    const canvasTools = new CanvasAgentTools({
      glimra: glimraCanvasPort(glimraSearch),
      model: pageCanvasModel,
      openCanvas: () => whenCanvasOpen(pageCanvasModel(), () => {
        if (!frameRef.current?.canvasMode) mobrelActions().toggleWorkbench?.();
      }),
      route: newImageNodeRoute,
      currentProvider: readProvider,
    });
    const tools = new MobrelTools({
      model: libraryModel,
      folders: currentLibraryFolders,
      ports: {
        canvasNodes: () => pageCanvasModel().nodes.map((n) => ({ id: n.id, sourceItemId: n.item?.sourceItemId as string | undefined, path: n.item?.path, url: n.item?.url })),
        openPreview: (item) => openImagePreview(item),
        openVideo: (item) => openVideoPlayer(item),
        openFile: async (path) => void (await invoke('open_file', { path })),
        openUrl: (url) => opener.openUrl(url),
        addItemsToCanvas: (items) => canvasTools.addMobrelItems(items),
        createFloatingNote: async (item, onTop) => void (await notesManager().openFloatingNote(item as NoteSourceItem, { topmost: onTop, silent: true })),
        toast: showToast,
      },
    });
    const offs = [
      codexThreadsForgotten.subscribe(() => codex.forgetThreads()),
      registerMobrelTools(tools),
      registerCanvasAgentTools(canvasTools),
      registerGlimraTools(glimraSearch),
      registerDesignPipelineTool(pageCanvasModel, () => {
        if (frameRef.current) openWorkbench(frameRef.current, pageCanvasModel());
      }),
      registerShellTools({ frame: () => frameRef.current, calendar: pageCalendar }),
      registerWorkflowDraftTools({
        model: pageCanvasModel,
        openCanvas: () => {
          if (!frameRef.current?.canvasMode) mobrelActions().toggleWorkbench?.();
        },
        notice: showToast,
      }),
      registerCalendarTools({
        manager: notesManager(),
        library: notesLibrary,
        folders: () => libraryModel()?.getState().folders ?? [],
        selectedIds: (snapshot) => {
          const s = snapshot as { surface?: string; selectedIds?: string[] } | undefined;
          return s?.surface === 'mobrel' && s.selectedIds?.length ? s.selectedIds : selectionStore.get().selected;
        },
        showCalendar: () => {
          const frame = frameRef.current;
          if (frame?.canvasMode) mobrelActions().toggleWorkbench?.();
          libraryModel()?.setView({ activeTab: 'calendar' });
          frame?.openMobrel();
        },
      }),
      provideExternalToolExecutor((name, args, meta) => controller.executeExternalTool(name, args, meta as ToolMeta)),
      providePromptOptimizer((text, kind) => controller.optimizePrompt(text, kind)),
    ];
    draftAgent.send = (text) => void controller.sendMessage(text);
    workflowResultSink.append = (result) => controller.appendWorkflowResult(result);
    window.__quilloryAgent = controller;
    return () => {
      offs.forEach((off) => off());
      codex.dispose();
      controller.dispose();
      if (window.__quilloryAgent === controller) delete window.__quilloryAgent;
      if (draftAgent.send) draftAgent.send = null;
      workflowResultSink.append = null;
    };
  }, []);

  return null;
}
