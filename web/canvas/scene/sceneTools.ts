// The board's 3D scene operations: each user action is one undo step on the active canvas; the
// analysis runs through the vision request and lands on the node it started from.
import { createContext } from 'react';

import { createVisionAttachmentResolver } from '../../chat/chatAttachments';
import { invokeLoose, type LooseInvoker } from '../../shared/bridge';
import { agentSettingsStore } from '../../shared/agent/settingsState';
import { toDisplaySource } from '../../shared/paths';
import { analyzeSceneImages, SceneStageError, type SceneImage, type SceneImageResolver } from '../../generation/sceneVision';
import type { SceneAnalysisV1 } from '../../generation/sceneAnalysis';
import type { SceneSpec } from '../../generation/sceneSpec';
import { placementForNewNode } from '../additions';
import type { CanvasModel } from '../CanvasModel';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';
import { naturalSizeOf } from '../webImages';
import {
  newSceneNode,
  readSceneRecord,
  sceneAfterAnalysis,
  sceneReferences,
  sceneTexts,
  settingUndo,
  layoutWithCamera,
  layoutWithSetting,
  viewNodePlace,
  viewNodeSize,
  withScene,
  type SceneCamera,
  type SceneOverlay,
  type SceneSetting,
} from './sceneNodes';

export interface SceneToolsOptions {
  analyze?: (images: readonly SceneImage[]) => Promise<{ analysis: SceneAnalysisV1; sceneSpec: SceneSpec }>;
  invoke?: LooseInvoker;
  measure?: (src: string) => Promise<{ width: number; height: number } | null>;
  now?: () => number;
}

/** The chat's resolver, for the pictures of one request. */
function chatResolver(invoke: LooseInvoker): SceneImageResolver {
  const resolver = createVisionAttachmentResolver({ invokeCommand: invoke });
  return {
    async resolve(image) {
      const r = await resolver.resolve({ id: image.id, messageId: 'three-scene', type: 'image', path: image.source, createdAt: 0 });
      if (!r.url) throw new Error(r.error ?? 'no url');
      return r.url;
    },
    dispose: () => resolver.dispose(),
  };
}

const MEASURE_MS = 1800;

function withinTime<T>(promise: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}

export class SceneTools {
  private readonly analysing = new Set<string>();

  constructor(
    private readonly model: CanvasModel,
    private readonly options: SceneToolsOptions = {},
  ) {}

  private get invoke(): LooseInvoker {
    return this.options.invoke ?? invokeLoose;
  }

  private now(): number {
    return this.options.now ? this.options.now() : Date.now();
  }

  private node(id: string): CanvasNodeRecord | undefined {
    return this.model.nodes.find((n) => n.id === id);
  }

  isAnalysing(id: string): boolean {
    return this.analysing.has(id);
  }

  /** A new node fed by the selected pictures. */
  create(point: { x: number; y: number } | null): CanvasNodeRecord | null {
    const byId = new Map(this.model.nodes.map((n) => [n.id, n] as const));
    const selected = this.model.selectedIds.map((id) => byId.get(id)).filter((n): n is CanvasNodeRecord => Boolean(n));
    const at = point ?? placementForNewNode(0, null, this.model.host?.placementView?.() ?? null, this.model.nodes.length);
    const made = newSceneNode(selected, at, { canvasId: this.model.activeCanvasId, now: this.now() });
    if (this.model.addNodes([made.node], { label: made.undo }) === 0) return null;
    this.model.showToast(made.toast);
    return made.node;
  }

  /** Analyses the node's references and replaces its scene ("生成 3D 场景" and "重新匹配原图"). */
  async generate(id: string): Promise<void> {
    if (this.analysing.has(id)) return;
    const node = this.node(id);
    if (!node) return;
    const canvasId = this.model.activeCanvasId;
    const refs = sceneReferences(node, (i) => this.node(i));
    if (refs.length === 0) {
      this.model.editNodes([id], (n) => withScene(n, { status: 'error', error: sceneTexts.noReferences }, this.now()));
      this.model.showToast(sceneTexts.noReferencesToast);
      return;
    }
    this.analysing.add(id);
    this.model.editNodes([id], (n) => withScene(n, { status: 'working', error: '' }, this.now()));
    this.model.showToast(refs.length > 1 ? sceneTexts.analysingMany(refs.length) : sceneTexts.analysingOne);
    const images = refs.map((r) => ({ id: r.id, source: r.source, name: r.name }));
    try {
      const analyze =
        this.options.analyze ??
        ((imgs: readonly SceneImage[]) =>
          analyzeSceneImages({ images: imgs, model: agentSettingsStore.get().settings.apiModel }, { invoke: this.invoke, resolver: chatResolver(this.invoke) }));
      const result = await analyze(images);
      if (canvasId !== this.model.activeCanvasId || !this.node(id)) return;
      this.model.pushUndo(sceneTexts.generateUndo);
      this.model.editNodes([id], (n) => sceneAfterAnalysis(n, result, refs, this.now()));
      this.model.setSelection([id]);
      this.model.showToast(refs.length > 1 ? sceneTexts.generatedMany(refs.length) : sceneTexts.generated);
    } catch (error) {
      const message = error instanceof SceneStageError ? error.message : sceneTexts.failed;
      if (canvasId === this.model.activeCanvasId) {
        this.model.editNodes([id], (n) => withScene(n, { status: 'error', error: message }, this.now()));
        this.model.showToast(message);
      }
    } finally {
      this.analysing.delete(id);
    }
  }

  private editLayout(id: string, label: string, change: (layout: SceneSpec) => SceneSpec): void {
    const node = this.node(id);
    if (!node) return;
    this.model.pushUndo(label);
    this.model.editNodes([id], (n) => withScene(n, { sceneSpec: change(readSceneRecord(n.threeScene).sceneSpec) }, this.now()));
  }

  /** The camera after an orbit. */
  commitCamera(id: string, camera: SceneCamera): void {
    this.editLayout(id, sceneTexts.cameraUndo, (layout) => layoutWithCamera(layout, camera));
  }

  /** "重置视角": the analysis camera, else the layout's own; gives the camera the view should take. */
  resetCamera(id: string): SceneCamera | null {
    const node = this.node(id);
    if (!node) return null;
    const scene = readSceneRecord(node.threeScene);
    const camera = scene.analysisCamera ?? { position: scene.sceneSpec.camera.position, target: scene.sceneSpec.camera.target, fov: scene.sceneSpec.camera.fov };
    this.editLayout(id, sceneTexts.resetUndo, (layout) => layoutWithCamera(layout, camera));
    return camera;
  }

  changeSetting(id: string, setting: SceneSetting): void {
    this.editLayout(id, settingUndo[setting.kind], (layout) => layoutWithSetting(layout, setting));
  }

  changeOverlay(id: string, patch: Partial<SceneOverlay>): void {
    const node = this.node(id);
    if (!node) return;
    const label = 'opacity' in patch ? sceneTexts.opacityUndo : 'guides' in patch ? sceneTexts.guidesUndo : sceneTexts.overlayUndo;
    this.model.pushUndo(label);
    this.model.editNodes([id], (n) => {
      const current = readSceneRecord(n.threeScene).referenceOverlay;
      return withScene(n, { referenceOverlay: { ...current, ...patch } }, this.now());
    });
  }

  /** A capture of the live view becomes the preview and thumbnail (no undo step of its own). */
  takePreview(id: string, dataUrl: string): void {
    if (!/^data:image\/(png|webp);base64,/i.test(dataUrl)) return;
    const node = this.node(id);
    if (!node || readSceneRecord(node.threeScene).preview === dataUrl) return;
    this.model.editNodes([id], (n) => withScene(n, { preview: dataUrl }, this.now()));
  }

  /** "生成当前视角图片": the capture saved as a file and put beside the node as an image node. */
  async saveView(id: string, capture: string): Promise<CanvasNodeRecord | null> {
    const scene = this.node(id);
    if (!scene) return null;
    try {
      if (!/^data:image\/png;base64,/i.test(capture)) throw new Error(sceneTexts.badCapture);
      const fileName = `three-scene-view-${this.now()}.png`;
      const saved = await this.invoke<unknown>('save_dropped_file', { fileName, dataUrl: capture });
      const path = typeof saved === 'string' ? saved.trim() : '';
      if (!path) throw new Error(sceneTexts.saveFailed);
      const measured = await withinTime((this.options.measure ?? naturalSizeOf)(capture), MEASURE_MS, null);
      const size = viewNodeSize(measured);
      const at = viewNodePlace(scene, size, this.model.nodes);
      const itemId = randomId();
      const node: CanvasNodeRecord = {
        id: makeCanvasNodeId(itemId, 'image', this.model.activeCanvasId),
        item: { id: itemId, type: 'image', content: sceneTexts.viewContent, name: fileName, path, url: toDisplaySource(path), createdAt: this.now(), isQuickAccess: false } as CanvasNodeRecord['item'],
        ...at,
        ...size,
      };
      if (this.model.addNodes([node], { label: sceneTexts.viewUndo }) === 0) throw new Error(sceneTexts.viewFailed);
      this.model.showToast(sceneTexts.viewSaved);
      return node;
    } catch {
      this.model.showToast(sceneTexts.viewFailed);
      return null;
    }
  }
}

export const SceneToolsContext = createContext<SceneTools | null>(null);
