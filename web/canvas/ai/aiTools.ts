// The canvas's AI nodes at work: creating image, fusion and video nodes, editing their settings,
// running them (with the run's results written to the canvas they belong to, shown or not), filing
// their outputs in the library and keeping preset nodes in step with their presets.
import { createContext } from 'react';

import { errorMessage } from '../../shared/bridge';
import { createStore, type Store } from '../../shared/store';

import { loadSecrets, readProvider } from '../../generation/aiSettings';
import { runCanvasAiNode, type CanvasRunDeps, type RunAi, type RunNode, type RunOutput } from '../../generation/canvasRun';
import { applicationRunDeps, newImageNodeRoute } from '../../generation/canvasRunDeps';
import { offeredPresets, savePreset, type PromptPreset } from '../../generation/promptPresets';
import { createWalletRecoveryScan, type RecoveryNode, type WalletRecoveryScan } from '../../generation/walletRecovery';
import { refreshCloudAccount } from '../../cloud/accountState';
import { libraryModel } from '../../library/libraryLink';
import type { LibraryItem } from '../../library/types';
import { placementForNewNode } from '../additions';
import type { CanvasModel } from '../CanvasModel';
import type { CanvasAi, CanvasNodeRecord } from '../types';
import { isGenerator, withAi } from './aiGeometry';
import { fileOutput, type LibrarySink } from './aiLibrary';
import { applyPresetToNode, createAiNode, type AiKind } from './aiNodes';
import { promptOptimizer, type PromptOptimizer } from './promptOptimizer';
import { timed } from '../timings';

const MIN_EDGE = 24;

export const aiOptimizeTexts = {
  button: '优化',
  title: '优化提示词',
  working: '优化中…',
  undo: '优化提示词',
  done: '提示词已优化',
  empty: '请先输入提示词',
  unavailable: 'Agent 尚未就绪，无法优化提示词',
  changed: '提示词已修改，未替换优化结果',
  nothing: '提示词优化没有返回内容',
  failed: (error: string) => `提示词优化失败：${error}`,
} as const;

/** The prompt a generator's card shows and sends: the typed text, kept in the item and in `ai.prompt`. */
export function nodePrompt(node: CanvasNodeRecord): string {
  return String(node.item.content || node.ai?.prompt || '');
}

/** Runs `flush` once in the next frame (or soon, when no frame comes) however often it is asked. */
export function frameBatcher(flush: () => void): { schedule(): void; now(): void } {
  let pending = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let frame = 0;
  const run = () => {
    if (!pending) return;
    pending = false;
    if (timer !== undefined) clearTimeout(timer);
    if (frame) cancelAnimationFrame(frame);
    timer = undefined;
    frame = 0;
    flush();
  };
  return {
    schedule() {
      if (pending) return;
      pending = true;
      // A hidden window draws no frames; the timer stands in.
      frame = requestAnimationFrame(run);
      timer = setTimeout(run, 50);
    },
    now() {
      run();
    },
  };
}

let libraryQueue: LibraryItem[] = [];
const libraryBatch = frameBatcher(() => {
  const items = libraryQueue;
  libraryQueue = [];
  const ids = new Set(items.map((i) => i.id));
  timed('library add', () => libraryModel()?.setAssets((held) => [...items.reverse(), ...held.filter((h) => !ids.has(h.id))]));
});

/** The library the outputs are filed in (the main window's library model); items of one frame go in together. */
export function applicationLibrarySink(): LibrarySink {
  return {
    folders: () => libraryModel()?.getState().folders ?? [],
    setFolders: (folders) => libraryModel()?.setView({ folders }),
    addItem: (item: LibraryItem) => {
      libraryQueue.push(item);
      libraryBatch.schedule();
    },
  };
}

export interface AiToolsOptions {
  deps?: (file: CanvasRunDeps['fileToLibrary']) => CanvasRunDeps;
  library?: () => LibrarySink;
  route?: () => { provider: string; model: string } | null;
  currentProvider?: () => string;
  presets?: () => PromptPreset[];
  /** The agent's prompt optimiser (the one the main window lends, by default). */
  optimizer?: () => PromptOptimizer | null;
}

export class AiTools {
  private readonly running = new Set<string>();
  /** The nodes whose prompt is being optimised (their cards wait, and they stay drawn). */
  readonly optimizing: Store<{ ids: readonly string[] }> = createStore<{ ids: readonly string[] }>({ ids: [] });

  constructor(
    private readonly model: CanvasModel,
    private readonly options: AiToolsOptions = {},
  ) {}

  private selectedNodes(): CanvasNodeRecord[] {
    const byId = new Map(this.model.nodes.map((n) => [n.id, n] as const));
    return this.model.selectedIds.map((id) => byId.get(id)).filter((n): n is CanvasNodeRecord => Boolean(n));
  }

  /** A new node of the kind at a board point (null: in view), fed by the selection it takes. */
  create(kind: AiKind, point: { x: number; y: number } | null, preset: PromptPreset | null = null, sources?: readonly string[]): CanvasNodeRecord | null {
    const at = point
      ? { x: Math.max(MIN_EDGE, point.x), y: Math.max(MIN_EDGE, point.y) }
      : placementForNewNode(0, null, this.model.host?.placementView?.() ?? null, this.model.nodes.length);
    const selected = sources ? this.model.nodes.filter((n) => sources.includes(n.id)) : this.selectedNodes();
    const made = createAiNode(kind, at, selected, {
      canvasId: this.model.activeCanvasId,
      offeredRoute: (this.options.route ?? newImageNodeRoute)(),
      currentProvider: (this.options.currentProvider ?? readProvider)(),
    }, preset);
    if (this.model.addNodes([made.node], { label: made.undo }) === 0) return null;
    this.model.showToast(made.toast);
    return made.node;
  }

  createFromPreset(presetId: string, point: { x: number; y: number } | null): CanvasNodeRecord | null {
    const preset = (this.options.presets ?? offeredPresets)().find((p) => p.id === presetId);
    return preset ? this.create('image-generator', point, preset) : null;
  }

  /** Patches a node's `ai` record (its card size follows) on the active canvas. */
  updateAi(id: string, patch: Partial<CanvasAi> | ((ai: CanvasAi) => Partial<CanvasAi>)): void {
    this.model.editNodes([id], (node) => withAi(node, typeof patch === 'function' ? patch(node.ai ?? {}) : patch));
  }

  /** The typed prompt: kept in the item and in `ai.prompt`. */
  setPrompt(id: string, text: string): void {
    this.model.editNodes([id], (node) => withAi({ ...node, item: { ...node.item, content: text } }, { prompt: text }));
  }

  /**
   * Replaces a generator's prompt with the one the agent optimises from it, as one undo step. A
   * prompt edited meanwhile is kept; the result lands on the node's canvas even after a switch.
   */
  async optimizePrompt(id: string): Promise<boolean> {
    const t = aiOptimizeTexts;
    const canvasId = this.model.activeCanvasId;
    const find = () => this.model.nodesOfCanvas(canvasId).find((n) => n.id === id);
    const node = find();
    if (!node || !isGenerator(node) || this.optimizing.get().ids.includes(id)) return false;
    const text = nodePrompt(node);
    if (!text.trim()) {
      this.model.showToast(t.empty);
      return false;
    }
    const optimize = (this.options.optimizer ?? promptOptimizer)();
    if (!optimize) {
      this.model.showToast(t.unavailable);
      return false;
    }
    this.optimizing.set((s) => ({ ids: [...s.ids, id] }));
    try {
      const optimised = (await optimize(text, node.ai?.type === 'video-generator' ? 'video' : 'image')).trim();
      const now = find();
      if (!now) return false;
      if (nodePrompt(now) !== text) {
        this.model.showToast(t.changed);
        return false;
      }
      if (!optimised) {
        this.model.showToast(t.nothing);
        return false;
      }
      if (canvasId === this.model.activeCanvasId) this.model.pushUndo(t.undo);
      this.model.editNodeOfCanvas(canvasId, id, (n) => withAi({ ...n, item: { ...n.item, content: optimised } }, { prompt: optimised }));
      this.model.showToast(t.done);
      return true;
    } catch (error) {
      this.model.showToast(t.failed(errorMessage(error)));
      return false;
    } finally {
      this.optimizing.set((s) => ({ ids: s.ids.filter((held) => held !== id) }));
    }
  }

  /** Saves a preset and brings every node made from it up to date. */
  savePreset(input: { id?: string; label: string; prompt: string }): PromptPreset | null {
    const result = savePreset(input);
    this.model.showToast(result.toast);
    if (!result.ok) return null;
    const ids = this.model.nodes.filter((n) => n.ai?.type === 'image-generator' && n.ai.presetId === result.preset.id).map((n) => n.id);
    if (ids.length > 0) this.model.editNodes(ids, (n) => applyPresetToNode(n, result.preset));
    return result.preset;
  }

  deletePresetsToast(message: string): void {
    this.model.showToast(message);
  }

  /** The late wallet-image scan of the shown canvas; gives its stop. */
  startRecovery(): () => void {
    const scan: WalletRecoveryScan = createWalletRecoveryScan({
      nodes: () => this.model.nodes as unknown as RecoveryNode[],
      patchSlot: (nodeId, slotId, patch, nodeSucceeded) =>
        this.updateAi(nodeId, (ai) => ({
          ...(nodeSucceeded ? { status: 'success', error: '' } : {}),
          outputs: (ai.outputs ?? []).map((o) => (o?.id === slotId ? { ...o, ...(patch as object), statusText: '' } : o)),
        })),
      fileOutput: (_node, slot) => {
        const canvasId = this.model.activeCanvasId;
        const name = this.model.get().canvases.find((c) => c.id === canvasId)?.name;
        fileOutput((this.options.library ?? applicationLibrarySink)(), slot as unknown as RunOutput, 'image', { id: canvasId, name });
      },
      refreshAccount: () => refreshCloudAccount({ silent: true }).then(() => undefined),
      showToast: (text) => this.model.showToast(text),
    });
    scan.start();
    const stop = this.model.subscribe(() => scan.poke());
    return () => {
      stop();
      scan.stop();
    };
  }

  isRunning(id: string): boolean {
    return this.running.has(id);
  }

  /** Runs a node of the active canvas; its results land on that canvas even after a switch. */
  async run(id: string): Promise<RunOutput[]> {
    const canvasId = this.model.activeCanvasId;
    const node = this.model.nodesOfCanvas(canvasId).find((n) => n.id === id);
    if (!node || !isGenerator(node) || this.running.has(id) || node.ai?.status === 'working') return [];
    this.running.add(id);
    this.model.beginCanvasRun(canvasId, id);
    let flushRun = () => undefined as void;
    let started = false;
    try {
      await loadSecrets().catch(() => undefined);
      const canvasName = this.model.get().canvases.find((c) => c.id === canvasId)?.name;
      const sink = (this.options.library ?? applicationLibrarySink)();
      const file: CanvasRunDeps['fileToLibrary'] = (output, media) => fileOutput(sink, output, media, { id: canvasId, name: canvasName });
      const deps = (this.options.deps ?? applicationRunDeps)(file);
      const latest = () => this.model.nodesOfCanvas(canvasId).find((n) => n.id === id);
      // The slots of a run finish close together: their changes reach the board once a frame.
      let queued: Array<(ai: RunAi) => Partial<RunAi>> = [];
      const batch = frameBatcher(() => {
        const updates = queued;
        queued = [];
        this.writeAi(canvasId, id, (ai) => updates.reduce<RunAi>((cur, u) => ({ ...cur, ...u(cur) }), ai));
      });
      flushRun = () => batch.now();
      const write = (update: (ai: RunAi) => Partial<RunAi>) => {
        const first = queued.length === 0 && !started;
        started = true;
        queued.push(update);
        batch.schedule();
        // The first change (the slots, "working") shows at once.
        if (first) batch.now();
      };
      return await runCanvasAiNode(node as unknown as RunNode, {
        getLatestTarget: () => latest() as unknown as RunNode | undefined,
        canvasId,
        canvasName,
        sourceItems: this.model.nodesOfCanvas(canvasId) as unknown as RunNode[],
        updateAi: write,
        forceUpdateAi: write,
        selectTarget: () => this.model.setSelection([id]),
        pushUndo: (label) => {
          if (this.model.activeCanvasId === canvasId) this.model.pushUndo(label);
        },
      }, deps);
    } finally {
      flushRun();
      this.running.delete(id);
      this.model.endCanvasRun(canvasId, id);
    }
  }

  /**
   * Runs a generator node that never joins the canvas (the chat's generations): its sources are
   * the canvas's nodes and the given ones, its progress changes only the node held here, and no
   * result notice is shown. The outputs are filed in the library as a canvas run's are.
   */
  async runDetached(
    node: CanvasNodeRecord,
    extraSources: readonly CanvasNodeRecord[],
    options: { clientRequestId: string; requireLocalImageOutputs?: boolean },
  ): Promise<{ outputs: RunOutput[]; node: CanvasNodeRecord }> {
    const canvasId = this.model.activeCanvasId;
    let held = node;
    await loadSecrets().catch(() => undefined);
    const canvasName = this.model.get().canvases.find((c) => c.id === canvasId)?.name;
    const sink = (this.options.library ?? applicationLibrarySink)();
    const file: CanvasRunDeps['fileToLibrary'] = (output, media) => fileOutput(sink, output, media, { id: canvasId, name: canvasName });
    const deps = (this.options.deps ?? applicationRunDeps)(file);
    const write = (update: (ai: RunAi) => Partial<RunAi>) => {
      held = withAi(held, update((held.ai ?? {}) as RunAi) as Partial<CanvasAi>);
    };
    const outputs = await runCanvasAiNode(held as unknown as RunNode, {
      getLatestTarget: () => held as unknown as RunNode,
      canvasId,
      canvasName,
      clientRequestId: options.clientRequestId,
      sourceItems: [...this.model.nodesOfCanvas(canvasId), ...extraSources] as unknown as RunNode[],
      updateAi: write,
      forceUpdateAi: write,
      showResultToast: false,
      requireLocalImageOutputs: options.requireLocalImageOutputs,
    }, { ...deps, toast: () => undefined });
    return { outputs, node: held };
  }

  /** A run's change of a node, on whichever canvas it belongs to. */
  private writeAi(canvasId: string, id: string, update: (ai: RunAi) => Partial<RunAi>): void {
    this.model.editNodeOfCanvas(canvasId, id, (n) => withAi(n, update((n.ai ?? {}) as RunAi) as Partial<CanvasAi>));
  }
}


export const AiToolsContext = createContext<AiTools | null>(null);

