// Workflow modules on the board: inserting one from a template, running it (image nodes through
// the canvas generation run, Design Agent nodes through the agent's chat), running it again as a
// copy, saving a selection as a template, and the template and instance files.
import { createContext } from 'react';

import { loadSecrets } from '../../generation/aiSettings';
import { runCanvasAiNode, type CanvasRunDeps, type RunAi, type RunNode } from '../../generation/canvasRun';
import { applicationRunDeps } from '../../generation/canvasRunDeps';
import { importPresets, offeredPresets, type PromptPreset } from '../../generation/promptPresets';
import { executeDesignAgentNode, type AgentRunNode } from '../../generation/designAgentRun';
import { agentSettingsStore } from '../../shared/agent/settingsState';
import {
  exportInstance,
  fileNameFor,
  importInstance,
  importWorkflows,
  libraryTexts,
  makePortable,
  offeredWorkflows,
  readRuntime,
  readTemplateFile,
  type SlotAsset,
  storeWorkflows,
  templateFile,
  SAVED_LIST_LIMIT,
  IMPORTED_LIST_LIMIT,
} from '../../generation/workflowLibrary';
import { cut, randomBase36, readWorkflowTemplate, type WorkflowTemplate } from '../../generation/workflowRecords';
import { newWorkflowModule, runTexts, runWorkflowModule, type ModuleAi, type ModuleNode, type RunReport, type WorkflowRunHost } from '../../generation/workflowRun';
import { askWorkflowConversation } from '../../chat/workflowConversation';
import { handWorkflowReport } from '../../shared/agent/workflowResult';
import { convertFileSrc, errorMessage, invokeLoose, type LooseInvoker } from '../../shared/bridge';
import { dialog } from '../../shared/shell/plugins';
import { placementForNewNode } from '../additions';
import type { CanvasModel } from '../CanvasModel';
import { aiNodeSize, withAi } from '../ai/aiGeometry';
import { fileOutput } from '../ai/aiLibrary';
import { applicationLibrarySink, frameBatcher } from '../ai/aiTools';
import { makeCanvasNodeId, randomId } from '../nodes';
import { noteSpan, timed } from '../timings';
import type { CanvasAi, CanvasNodeRecord } from '../types';
import { hintOf, isModule, templateNodesOf, updateTemplateNodes } from './moduleEditing';

export const workflowToolTexts = {
  insertUndo: '插入工作流模块',
  inserted: (label: string) => `已插入工作流「${label}」`,
  saveUndo: '封装工作流',
  saved: (name: string) => `已保存并封装工作流「${name}」`,
  saveFailed: '工作流封装失败',
  needName: '请输入工作流名称',
  chooseToEdit: '请选择要修改的工作流',
  editFailed: '工作流保存失败',
  renamed: (label: string) => `已更新工作流「${label}」`,
  importUndo: '导入工作流实例',
} as const;

/** The shortest time between two run reports handed to the chat while the run's status stays. */
export const REPORT_GAP_MS = 400;

export interface WorkflowToolsOptions {
  invoke?: LooseInvoker;
  deps?: (file: CanvasRunDeps['fileToLibrary']) => CanvasRunDeps;
  saveDialog?: (options: { title?: string; defaultPath?: string }) => Promise<string | null>;
  openDialog?: (options: { title?: string; multiple?: boolean; filters?: Array<{ name: string; extensions: string[] }> }) => Promise<string | string[] | null>;
  confirm?: (message: string, title: string) => Promise<boolean>;
  /** Where each change of a run report goes (by default the agent conversation). */
  handReport?: (report: Record<string, unknown>) => void;
  /** Opens the canvas chat on a workflow conversation before a run. */
  askConversation?: (label: string) => Promise<void>;
  /** Makes the AI node of a preset at a board point (the AI tools'). */
  createPresetNode?: (preset: PromptPreset, point: { x: number; y: number }) => void;
}



export interface SlotPick {
  moduleId: string;
  slotId: string;
  label: string;
  multiple: boolean;
  maxItems: number;
}

export const slotPickTexts = {
  banner: (label: string) => `正在为「${label}」选择图片`,
  cancel: '取消',
  setTo: (label: string) => `设置到「${label}」`,
  choose: '选择图片',
  clear: '清空',
} as const;

export class WorkflowTools {
  /** The last report of each module's run (the agent conversation reads these). */
  readonly reports = new Map<string, RunReport>();
  private readonly saveListeners = new Set<() => void>();

  constructor(
    private readonly model: CanvasModel,
    private readonly options: WorkflowToolsOptions = {},
  ) {}

  private get invoke(): LooseInvoker {
    return this.options.invoke ?? invokeLoose;
  }

  private slotPickState: SlotPick | null = null;
  private readonly pickListeners = new Set<() => void>();

  /** The slot a module asks a picture for from the search strip, if any. */
  get slotPick(): SlotPick | null {
    return this.slotPickState;
  }

  subscribeSlotPick = (listener: () => void): (() => void) => {
    this.pickListeners.add(listener);
    return () => this.pickListeners.delete(listener);
  };

  private setSlotPick(pick: SlotPick | null): void {
    this.slotPickState = pick;
    for (const l of this.pickListeners) l();
  }

  startSlotPick(moduleId: string, slotId: string): void {
    const node = this.model.nodes.find((n) => n.id === moduleId);
    const template = node && isModule(node) ? readWorkflowTemplate(node.ai?.workflowTemplate) : null;
    const slot = template?.nodes.find((n) => n.internalSlot?.id === slotId)?.internalSlot;
    if (!slot) return;
    this.setSlotPick({ moduleId, slotId, label: slot.label, multiple: slot.multiple, maxItems: slot.maxItems });
  }

  endSlotPick(): void {
    this.setSlotPick(null);
  }

  /** A library picture into the slot being picked: added (distinct, up to its limit) or in place of the one there. */
  fillSlot(asset: { id: string; path?: string; url?: string; thumbnail?: string; name?: string }): boolean {
    const pick = this.slotPickState;
    if (!pick) return false;
    const entry: SlotAsset = { sourceItemId: asset.id, path: asset.path, url: asset.url ?? (asset.path ? convertFileSrc(asset.path) : undefined), thumbnail: asset.thumbnail, name: asset.name };
    this.model.editNodes([pick.moduleId], (n) => {
      const runtime = readRuntime(n.ai?.workflowRuntime);
      const held = runtime.internalSlotBindings[pick.slotId]?.assets ?? [];
      const assets = pick.multiple ? [...held.filter((a) => a.sourceItemId !== asset.id), entry].slice(-pick.maxItems) : [entry];
      runtime.internalSlotBindings[pick.slotId] = { slotId: pick.slotId, assets };
      return withAi(n, { workflowRuntime: runtime });
    });
    if (!pick.multiple) this.endSlotPick();
    return true;
  }

  clearSlot(moduleId: string, slotId: string): void {
    this.model.editNodes([moduleId], (n) => {
      const runtime = readRuntime(n.ai?.workflowRuntime);
      runtime.internalSlotBindings[slotId] = { slotId, assets: [] };
      return withAi(n, { workflowRuntime: runtime });
    });
  }

  /** The node menu's "保存为工作流" asks the tool bar to open the name field. */
  onSaveRequest(listener: () => void): () => void {
    this.saveListeners.add(listener);
    return () => this.saveListeners.delete(listener);
  }

  requestSave(): void {
    for (const l of this.saveListeners) l();
  }

  templates(): WorkflowTemplate[] {
    return offeredWorkflows();
  }

  modules(): CanvasNodeRecord[] {
    return this.model.nodes.filter(isModule);
  }

  /** A module for the template at a board point (null: in view). */
  insert(templateOrId: WorkflowTemplate | string, point: { x: number; y: number } | null, label: string = workflowToolTexts.insertUndo): CanvasNodeRecord | null {
    const template = typeof templateOrId === 'string' ? this.templates().find((t) => t.id === templateOrId) : templateOrId;
    if (!template) return null;
    const at = point ?? placementForNewNode(0, null, this.model.host?.placementView?.() ?? null, this.model.nodes.length);
    const itemId = randomId();
    const raw = newWorkflowModule(template, at, { nodeId: makeCanvasNodeId(itemId, 'ai', this.model.activeCanvasId), itemId });
    const node = raw as unknown as CanvasNodeRecord;
    const sized = { ...node, ...aiNodeSize(node) };
    if (this.model.addNodes([sized], { label }) === 0) return null;
    this.model.showToast(workflowToolTexts.inserted(template.label));
    return sized;
  }

  setRequest(id: string, text: string): void {
    this.model.editNodes([id], (n) => ({ ...n, item: { ...n.item, content: cut(text, 6000) } }));
  }

  private writeModule(canvasId: string, id: string, update: (ai: ModuleAi) => Partial<ModuleAi>): void {
    this.model.editNodeOfCanvas(canvasId, id, (n) => withAi(n, update((n.ai ?? {}) as ModuleAi) as Partial<CanvasAi>));
  }

  /**
   * A run's module updates and run reports. The module takes them once a frame: the nodes of a
   * wave finish together, and each would otherwise redraw the board. The chat takes the report at
   * most every REPORT_GAP_MS: each one lays its run card out again (and its list measures it) and
   * writes the conversation, which the board's frames pay for while it moves. A report of another
   * status than the last one handed (the run's start and its end) goes at once.
   */
  private runUpdates(canvasId: string, id: string) {
    let updates: Array<(ai: ModuleAi) => Partial<ModuleAi>> = [];
    let report: RunReport | null = null;
    let card: RunReport | null = null;
    let handedStatus: RunReport['status'] | null = null;
    let handedAt = 0;
    let cardTimer: ReturnType<typeof setTimeout> | undefined;
    const handCard = () => {
      if (cardTimer !== undefined) clearTimeout(cardTimer);
      cardTimer = undefined;
      const r = card;
      card = null;
      if (!r) return;
      handedStatus = r.status;
      handedAt = performance.now();
      timed('workflow card', () => (this.options.handReport ?? handWorkflowReport)(r as unknown as Record<string, unknown>));
    };
    const batch = frameBatcher(() => {
      const list = updates;
      const r = report;
      updates = [];
      report = null;
      if (r) list.push(() => ({ workflowReport: r }));
      if (list.length > 0) {
        timed('workflow module write', () =>
          this.writeModule(canvasId, id, (ai) => list.reduce<Partial<ModuleAi>>((done, update) => ({ ...done, ...update({ ...ai, ...done }) }), {})),
        );
      }
    });
    return {
      patch: (update: (ai: ModuleAi) => Partial<ModuleAi>) => {
        updates.push(update);
        batch.schedule();
      },
      report: (r: RunReport) => {
        report = r;
        card = r;
        if (r.status !== handedStatus) {
          batch.now();
          handCard();
          return;
        }
        batch.schedule();
        if (cardTimer === undefined) cardTimer = setTimeout(handCard, Math.max(0, handedAt + REPORT_GAP_MS - performance.now()));
      },
      flush: () => {
        batch.now();
        handCard();
      },
    };
  }

  /** Runs a module of the active canvas; gives its final report (null when refused). */
  async run(id: string): Promise<RunReport | null> {
    const canvasId = this.model.activeCanvasId;
    const latest = () => this.model.nodesOfCanvas(canvasId).find((n) => n.id === id);
    const template = readWorkflowTemplate(latest()?.ai?.workflowTemplate);
    if (template) await (this.options.askConversation ?? askWorkflowConversation)(template.label);
    await loadSecrets().catch(() => undefined);
    const canvasName = this.model.get().canvases.find((c) => c.id === canvasId)?.name;
    const sink = applicationLibrarySink();
    const file: CanvasRunDeps['fileToLibrary'] = (output, media) => fileOutput(sink, output, media, { id: canvasId, name: canvasName });
    const deps = (this.options.deps ?? applicationRunDeps)(file);
    const updates = this.runUpdates(canvasId, id);
    const host: WorkflowRunHost = {
      canvasId,
      module: () => latest() as unknown as ModuleNode | undefined,
      externalNodes: () => this.model.nodesOfCanvas(canvasId),
      patchModule: (update) => updates.patch(update),
      select: () => {
        if (this.model.activeCanvasId === canvasId) this.model.setSelection([id]);
      },
      toast: (m) => this.model.showToast(m),
      notify: (title, body) => void this.invoke('show_system_notification', { title, body }).catch(() => undefined),
      report: (r) => {
        this.reports.set(id, r);
        updates.report(r);
      },
      saveCanvas: () => undefined,
      runImage: async (node, sources, update) => {
        const began = performance.now();
        await runCanvasAiNode(
          node as unknown as RunNode,
          {
            getLatestTarget: () => node as unknown as RunNode,
            canvasId,
            canvasName,
            sourceItems: sources as unknown as RunNode[],
            toastLabel: String(node.item.name ?? ''),
            updateAi: (u) => update((ai) => u(ai as RunAi) as Record<string, unknown>),
            showResultToast: false,
            requireLocalImageOutputs: true,
          },
          deps,
        );
        noteSpan(`workflow node ${node.templateNodeId}`, began);
      },
      runAgent: (node, { sources }) =>
        executeDesignAgentNode(node as unknown as AgentRunNode, { sourceItems: sources as unknown as AgentRunNode[] }, {
          invoke: this.invoke,
          settings: () => agentSettingsStore.get().settings,
          notify: (t) => this.model.showToast(t),
        }),
      shortMessage: (e) => deps.shortMessage(e),
      newId: () => randomBase36(6),
    };
    this.model.beginCanvasRun(canvasId, id);
    const began = performance.now();
    try {
      return await runWorkflowModule(host);
    } finally {
      updates.flush();
      noteSpan('workflow run', began);
      this.model.endCanvasRun(canvasId, id);
    }
  }

  /** A module with outputs runs as a copy placed next to it. */
  async rerun(id: string): Promise<RunReport | null> {
    const node = this.model.nodes.find((n) => n.id === id);
    if (!node || !isModule(node)) return null;
    const outputs = Array.isArray(node.ai?.outputs) ? node.ai!.outputs : [];
    if (outputs.length === 0) return this.run(id);
    const runtime = readRuntime(node.ai?.workflowRuntime);
    const itemId = randomId();
    const copy: CanvasNodeRecord = withAi(
      { ...node, id: makeCanvasNodeId(itemId, 'ai', this.model.activeCanvasId), item: { ...node.item, id: itemId, createdAt: Date.now() }, x: node.x + node.width + 80, inputs: [...(node.inputs ?? [])] },
      { status: 'idle', error: '', outputs: [], generatedAt: undefined, workflowRuntime: { nodeSnapshots: {}, internalSlotBindings: runtime.internalSlotBindings }, workflowReport: undefined },
    );
    if (this.model.addNodes([copy], { label: runTexts.rerunUndo }) === 0) return null;
    this.model.showToast(runTexts.rerunToast);
    return this.run(copy.id);
  }

  async runSelected(): Promise<void> {
    const ids = this.model.selectedIds.filter((id) => isModule(this.model.nodes.find((n) => n.id === id)));
    if (ids.length === 0) {
      this.model.showToast(runTexts.selectModule);
      return;
    }
    for (const id of ids) await this.run(id);
  }

  /** A new name and hint for a template: saved among the user's own, and taken by its modules. */
  rename(id: string | null, name: string, hint: string): WorkflowTemplate | null {
    const old = id ? this.templates().find((t) => t.id === id) : undefined;
    if (!old) {
      this.model.showToast(workflowToolTexts.chooseToEdit);
      return null;
    }
    const label = cut(name.trim(), 32);
    if (!label) {
      this.model.showToast(workflowToolTexts.needName);
      return null;
    }
    const next = readWorkflowTemplate({ ...old, label, hint: cut(hint.trim(), 80) || old.hint || '自定义工作流', builtin: false });
    if (!next) {
      this.model.showToast(workflowToolTexts.editFailed);
      return null;
    }
    storeWorkflows([next], IMPORTED_LIST_LIMIT);
    const users = this.modules().filter((n) => n.ai?.presetId === old.id).map((n) => n.id);
    if (users.length > 0) {
      this.model.editNodes(users, (n) =>
        withAi({ ...n, item: { ...n.item, name: runTexts.moduleName(label) } }, { presetLabel: label, presetHint: next.hint, workflowTemplate: { ...(n.ai?.workflowTemplate as object), label, hint: next.hint } }),
      );
    }
    this.model.showToast(workflowToolTexts.renamed(label));
    return next;
  }

  /** The template's nodes replaced by the selection's (the hint recomputed unless typed). */
  updateFromSelection(id: string | null, hint = ''): WorkflowTemplate | null {
    const ids = new Set(this.model.selectedIds);
    return updateTemplateNodes(this.model, id, this.model.nodes.filter((n) => ids.has(n.id) && !isModule(n)), hint);
  }

  /** The selection as a saved template, replaced on the board by its module. */
  saveSelection(name: string): WorkflowTemplate | null {
    const label = cut(name.trim(), 32);
    if (!label) {
      this.model.showToast(workflowToolTexts.needName);
      return null;
    }
    const ids = new Set(this.model.selectedIds);
    const chosen = this.model.nodes.filter((n) => ids.has(n.id) && !isModule(n));
    const minX = Math.min(...chosen.map((n) => n.x));
    const minY = Math.min(...chosen.map((n) => n.y));
    const template = readWorkflowTemplate({
      id: `custom-workflow-${Date.now().toString(36)}-${randomBase36(4)}`,
      label,
      hint: hintOf(chosen),
      nodes: templateNodesOf(chosen),
    });
    if (!template) {
      this.model.showToast(workflowToolTexts.saveFailed);
      return null;
    }
    storeWorkflows([template], SAVED_LIST_LIMIT);
    const outside = [...new Set(chosen.flatMap((n) => (n.inputs ?? []).filter((i) => !ids.has(i))))];
    const itemId = randomId();
    const module = withAi({ ...(newWorkflowModule(template, { x: minX, y: minY }, { nodeId: makeCanvasNodeId(itemId, 'ai', this.model.activeCanvasId), itemId }) as unknown as CanvasNodeRecord), inputs: outside }, {});
    this.replaceWithModule(chosen.map((n) => n.id), module, workflowToolTexts.saveUndo);
    this.model.showToast(workflowToolTexts.saved(label));
    return template;
  }

  /** The nodes swapped for one module as a single undo step (links from them go, as on removal). */
  private replaceWithModule(ids: readonly string[], module: CanvasNodeRecord, label: string): void {
    const gone = new Set(ids);
    this.model.pushUndo(label);
    this.model.updateCanvasNodes((nodes) => [
      ...nodes
        .filter((n) => !gone.has(n.id))
        .map((n) => (n.inputs?.some((i) => gone.has(i)) ? { ...n, inputs: n.inputs.filter((i) => !gone.has(i)) } : n)),
      module,
    ]);
    this.model.setSelection([module.id]);
  }

  private async saveJson(defaultName: string, content: string, toast: string): Promise<boolean> {
    const save = this.options.saveDialog ?? ((o) => dialog.save(o));
    try {
      const dest = await save({ title: '导出 JSON', defaultPath: defaultName });
      if (!dest) return false;
      await this.invoke('save_item_source_as', { source: '', dest, content, itemType: 'text' });
      this.model.showToast(toast);
      return true;
    } catch (error) {
      this.model.showToast(libraryTexts.exportFailed(errorMessage(error)));
      return false;
    }
  }

  private readImage = async (source: string): Promise<string> => {
    const reply = await this.invoke<unknown>('read_local_image_data_url', { path: source });
    return typeof reply === 'string' ? reply : '';
  };

  /** One template (or all offered) to a file of its own, pictures embedded. */
  async exportTemplates(ids: readonly string[] | 'all', presets: readonly PromptPreset[] = []): Promise<boolean> {
    const offered = this.templates();
    const chosen = ids === 'all' ? offered : offered.filter((t) => ids.includes(t.id));
    if (chosen.length === 0 && presets.length === 0) {
      this.model.showToast(ids === 'all' ? libraryTexts.nothingToExport : libraryTexts.chooseToExport);
      return false;
    }
    let portable: WorkflowTemplate[];
    try {
      portable = await makePortable(chosen, this.readImage);
    } catch (error) {
      this.model.showToast(libraryTexts.exportFailed(errorMessage(error)));
      return false;
    }
    const name = ids === 'all' ? 'canvas-all-workflows.json' : chosen.length === 1 ? fileNameFor(chosen[0].label, 'canvas-workflow') : 'canvas-all-workflows.json';
    return this.saveJson(name, templateFile(presets, portable), libraryTexts.exported);
  }

  async exportModuleInstance(id: string): Promise<boolean> {
    const node = this.model.nodes.find((n) => n.id === id);
    const template = node && isModule(node) ? readWorkflowTemplate(node.ai?.workflowTemplate) : null;
    if (!node || !template) {
      this.model.showToast(libraryTexts.noInstance);
      return false;
    }
    let value: Record<string, unknown>;
    try {
      value = await exportInstance(template, readRuntime(node.ai?.workflowRuntime, template), this.readImage);
    } catch (error) {
      this.model.showToast(libraryTexts.exportFailed(errorMessage(error)));
      return false;
    }
    return this.saveJson(fileNameFor(template.label, 'workflow', '-instance.json'), JSON.stringify(value, null, 2), libraryTexts.exportedInstance);
  }

  /** Files chosen in the dialog, read as template files. */
  async importFiles(): Promise<void> {
    const open = this.options.openDialog ?? ((o) => dialog.open(o));
    const picked = await open({ title: '导入 JSON', multiple: true, filters: [{ name: 'JSON', extensions: ['json'] }] });
    const paths = (Array.isArray(picked) ? picked : picked ? [picked] : []).filter((p): p is string => typeof p === 'string' && p.length > 0);
    if (paths.length === 0) return;
    const values: unknown[] = [];
    try {
      for (const path of paths) values.push(await this.invoke<unknown>('read_canvas_template_json', { path }));
    } catch (error) {
      this.model.showToast(libraryTexts.importFailed(errorMessage(error)));
      return;
    }
    await this.importValues(values, null);
  }

  /**
   * What a chosen or dropped file holds: presets merged (a dropped one also makes its node),
   * workflows saved first in the list, instances placed on the board 52 px apart.
   */
  async importValues(values: readonly unknown[], dropPoint: { x: number; y: number } | null): Promise<{ presets: number; workflows: number; instances: number }> {
    const content = values.map(readTemplateFile);
    const presets = content.flatMap((c) => c.presets);
    const workflows = content.flatMap((c) => c.workflows);
    const instances = content.flatMap((c) => c.workflowInstances);
    const counts = { presets: presets.length, workflows: workflows.length, instances: instances.length };
    if (counts.presets + counts.workflows + counts.instances === 0) {
      this.model.showToast(libraryTexts.nothingImported);
      return counts;
    }
    const save = async (fileName: string, dataUrl: string) => {
      const reply = await this.invoke<unknown>('save_dropped_file', { fileName, dataUrl });
      return typeof reply === 'string' ? reply : String((reply as { path?: unknown } | null)?.path ?? '');
    };
    try {
      if (presets.length > 0) importPresets(presets);
      if (workflows.length > 0) await importWorkflows(workflows, save, convertFileSrc);
      if (dropPoint && presets.length > 0) {
        const offered = offeredPresets();
        presets.forEach((p, i) => {
          const preset = offered.find((o) => o.id === p.id) ?? p;
          this.options.createPresetNode?.(preset, { x: dropPoint.x + i * 52, y: dropPoint.y + i * 52 });
        });
      }
      const base = dropPoint ?? placementForNewNode(0, null, this.model.host?.placementView?.() ?? null, this.model.nodes.length);
      const placed: CanvasNodeRecord[] = [];
      for (let i = 0; i < instances.length; i++) {
        const inst = await importInstance(instances[i], save, convertFileSrc);
        const itemId = randomId();
        const raw = newWorkflowModule(inst.workflow, { x: base.x + i * 52, y: base.y + i * 52 }, { nodeId: makeCanvasNodeId(itemId, 'ai', this.model.activeCanvasId), itemId });
        const node = withAi(raw as unknown as CanvasNodeRecord, { workflowRuntime: inst.runtime });
        placed.push(node);
      }
      if (placed.length > 0) this.model.addNodes(placed, { label: workflowToolTexts.importUndo });
      this.model.showToast(libraryTexts.imported(counts.presets, counts.workflows, counts.instances));
    } catch (error) {
      this.model.showToast(libraryTexts.importFailed(errorMessage(error)));
    }
    return counts;
  }

  async confirmDelete(ids: readonly string[], remove: (ids: readonly string[]) => string): Promise<boolean> {
    if (ids.length === 0) {
      this.model.showToast(libraryTexts.chooseToDelete);
      return false;
    }
    const builtins = this.templates().filter((t) => ids.includes(t.id) && t.builtin).length;
    const title = ids.length === 1 ? libraryTexts.confirmOne : libraryTexts.confirmMany(ids.length);
    const ask = this.options.confirm ?? ((message: string, t: string) => dialog.confirm(message, { title: t }));
    if (!(await ask(libraryTexts.confirmMessage(ids.length, builtins), title))) return false;
    this.model.showToast(remove(ids));
    return true;
  }
}

export const WorkflowToolsContext = createContext<WorkflowTools | null>(null);
