// The 3D scene node's record and its pure steps: a new node wired to the selected pictures, the
// references it analyses, the edits of its scene and overlay, and the view saved as an image node.
import { renderScenePreview } from '../../generation/scenePreview';
import { defaultSceneSpec, sanitizeSceneSpec, type SceneSpec, type Vec3 } from '../../generation/sceneSpec';
import type { SceneAnalysisV1 } from '../../generation/sceneAnalysis';
import { isImageLike } from '../connections';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';
import { boundsOf } from '../viewport';

export const SCENE_NODE_SIZE = { width: 460, height: 340 } as const;
export const MAX_SCENE_REFERENCES = 8;

export const sceneTexts = {
  content: '使用一张或多张参考图片生成可编辑的 3D 构图场景',
  name: '3D 场景节点',
  createUndo: '新增 3D 场景节点',
  created: '已新建 3D 场景节点',
  createdWired: (n: number) => `已新建 3D 场景节点，并连接 ${n} 张参考图`,
  noReferences: '请先添加至少一张参考图片',
  noReferencesToast: '请先给 3D 场景节点添加参考图片',
  analysingMany: (n: number) => `正在综合分析 ${n} 个参考视角…`,
  analysingOne: '正在分析参考图片…',
  generateUndo: '生成 3D 场景',
  generated: '3D 场景已生成',
  generatedMany: (n: number) => `3D 场景已生成，已综合 ${n} 个视角`,
  failed: '3D 场景生成失败，请重试',
  cameraUndo: '调整 3D 相机',
  resetUndo: '重置 3D 视角',
  fovUndo: '调整 3D 相机 FOV',
  backgroundUndo: '调整 3D 背景',
  groundUndo: '切换 3D 地面',
  lightUndo: '调整 3D 主光',
  lightPositionUndo: '调整 3D 主光位置',
  overlayUndo: '切换参考图叠加',
  opacityUndo: '调整参考图透明度',
  guidesUndo: '切换构图辅助线',
  referenceLabel: (n: number) => `参考图 ${n}`,
  savedReferenceLabel: (n: number) => `已保存参考图 ${n}`,
  badCapture: '3D 视角截图数据无效',
  saveFailed: '3D 视角截图保存失败',
  viewUndo: '生成 3D 当前视角',
  viewSaved: '当前视角已保存为普通图片节点',
  viewFailed: '当前视角保存失败，请重试',
  viewContent: '3D 当前视角',
} as const;

export type SceneStatus = 'idle' | 'working' | 'success' | 'error';

export interface SceneOverlay {
  visible: boolean;
  opacity: number;
  guides: boolean;
}

export interface SceneCamera {
  position: Vec3;
  target: Vec3;
  fov: number;
}

export interface SceneRecord {
  type: 'three-scene';
  sceneSpec: SceneSpec;
  sceneAnalysis?: SceneAnalysisV1 | null;
  analysisCamera?: SceneCamera | null;
  preview: string;
  referenceOverlay: SceneOverlay;
  status: SceneStatus;
  error: string;
  sourceImageId?: string;
  sourceImageIds: string[];
  sourceImagePath?: string;
  sourceImagePaths: string[];
  createdAt: number;
  updatedAt: number;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

const isData = (v: string) => /^data:/i.test(v);

/** The picture a wired node stands for: its own file, else its first image output. */
export function imageSourceOf(node: CanvasNodeRecord): string {
  const item = node.item;
  const own = [item.path, item.url, item.sourceUrl, item.originalUrl, item.thumbnail].map(text).find(Boolean);
  if (own && node.item.type === 'image') return own;
  for (const out of node.ai?.outputs ?? []) {
    if (out.status && out.status !== 'success') continue;
    if (out.mediaType && out.mediaType !== 'image') continue;
    const src = [out.path, out.url, out.thumbnail].map(text).find(Boolean);
    if (src) return src;
  }
  return own ?? '';
}

/** The saved path of a reference: the first value of path, sourceUrl and url that is no data URL. */
export function savedSourcePath(node: CanvasNodeRecord): string {
  return [node.item.path, node.item.sourceUrl, node.item.url].map(text).find((v) => v && !isData(v)) ?? '';
}

function cameraOf(layout: SceneSpec): SceneCamera {
  return { position: [...layout.camera.position], target: [...layout.camera.target], fov: layout.camera.fov };
}

/** The scene record read leniently (stored boards, older shapes). */
export function readSceneRecord(raw: unknown): SceneRecord {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const layout = sanitizeSceneSpec(r.sceneSpec);
  const o = r.referenceOverlay && typeof r.referenceOverlay === 'object' ? (r.referenceOverlay as Record<string, unknown>) : {};
  const opacity = typeof o.opacity === 'number' && Number.isFinite(o.opacity) ? Math.min(1, Math.max(0, o.opacity)) : 0.4;
  const status = (['idle', 'working', 'success', 'error'] as const).find((s) => s === r.status) ?? 'idle';
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '') : []);
  const ac = r.analysisCamera as SceneCamera | undefined;
  return {
    type: 'three-scene',
    sceneSpec: layout,
    sceneAnalysis: (r.sceneAnalysis as SceneAnalysisV1 | undefined) ?? null,
    analysisCamera: ac && Array.isArray(ac.position) && Array.isArray(ac.target) ? ac : null,
    preview: text(r.preview) || renderScenePreview(layout),
    referenceOverlay: { visible: o.visible !== false, opacity, guides: o.guides === true },
    status,
    error: text(r.error),
    sourceImageId: text(r.sourceImageId) || undefined,
    sourceImageIds: list(r.sourceImageIds).slice(0, MAX_SCENE_REFERENCES),
    sourceImagePath: text(r.sourceImagePath) || undefined,
    sourceImagePaths: list(r.sourceImagePaths).slice(0, MAX_SCENE_REFERENCES),
    createdAt: typeof r.createdAt === 'number' ? r.createdAt : 0,
    updatedAt: typeof r.updatedAt === 'number' ? r.updatedAt : 0,
  };
}

/** A new node wired to up to eight selected pictures, right of them or at the view position. */
export function newSceneNode(
  selected: readonly CanvasNodeRecord[],
  viewPoint: { x: number; y: number },
  ctx: { canvasId: string; now?: number },
): { node: CanvasNodeRecord; undo: string; toast: string } {
  const now = ctx.now ?? Date.now();
  const refs = selected.filter(isImageLike).slice(0, MAX_SCENE_REFERENCES);
  const box = boundsOf(refs.map((n) => ({ x: n.x, y: n.y, width: n.width, height: n.height })));
  const at = box ? { x: box.x + box.width + 72, y: box.y } : viewPoint;
  const layout = defaultSceneSpec();
  const preview = renderScenePreview(layout);
  const paths = refs.map(savedSourcePath).filter(Boolean);
  const scene: SceneRecord = {
    type: 'three-scene',
    sceneSpec: layout,
    sceneAnalysis: null,
    analysisCamera: null,
    preview,
    referenceOverlay: { visible: true, opacity: 0.4, guides: false },
    status: 'idle',
    error: '',
    sourceImageId: refs[0]?.id,
    sourceImageIds: refs.map((n) => n.id),
    sourceImagePath: paths[0],
    sourceImagePaths: paths,
    createdAt: now,
    updatedAt: now,
  };
  const node: CanvasNodeRecord = {
    id: makeCanvasNodeId(String(now), 'three_scene', ctx.canvasId),
    item: {
      id: randomId(),
      type: 'three-scene',
      content: sceneTexts.content,
      name: sceneTexts.name,
      thumbnail: preview,
      createdAt: now,
      isQuickAccess: false,
    } as CanvasNodeRecord['item'],
    x: Math.max(24, Math.round(at.x)),
    y: Math.max(24, Math.round(at.y)),
    ...SCENE_NODE_SIZE,
    inputs: refs.map((n) => n.id),
    threeScene: scene as unknown as Record<string, unknown>,
  };
  return { node, undo: sceneTexts.createUndo, toast: refs.length > 0 ? sceneTexts.createdWired(refs.length) : sceneTexts.created };
}

export interface SceneReference {
  id: string;
  source: string;
  name: string;
  label: string;
  saved: boolean;
}

/** What the node shows and analyses: its wired pictures in slot order, else its saved paths. */
export function sceneReferences(node: CanvasNodeRecord, lookup: (id: string) => CanvasNodeRecord | undefined): SceneReference[] {
  const wired: SceneReference[] = [];
  for (const id of node.inputs ?? []) {
    const input = lookup(id);
    if (!input || !isImageLike(input)) continue;
    const source = imageSourceOf(input);
    if (!source) continue;
    const n = wired.length + 1;
    wired.push({ id, source, name: text(input.item.name) || sceneTexts.referenceLabel(n), label: text(input.item.name) || sceneTexts.referenceLabel(n), saved: false });
    if (wired.length === MAX_SCENE_REFERENCES) break;
  }
  if (wired.length > 0) return wired;
  const scene = readSceneRecord(node.threeScene);
  if (scene.status === 'idle' || scene.status === 'error') return [];
  return scene.sourceImagePaths.map((source, i) => ({ id: `saved-${i + 1}`, source, name: sceneTexts.savedReferenceLabel(i + 1), label: sceneTexts.savedReferenceLabel(i + 1), saved: true }));
}

/** The node with its scene record patched; a new layout is read leniently and gets a fresh SVG preview. */
export function withScene(node: CanvasNodeRecord, patch: Partial<SceneRecord>, now = Date.now()): CanvasNodeRecord {
  const current = readSceneRecord(node.threeScene);
  const next: SceneRecord = { ...current, ...patch, updatedAt: now };
  if (patch.sceneSpec) {
    next.sceneSpec = sanitizeSceneSpec(patch.sceneSpec);
    if (!patch.preview) next.preview = renderScenePreview(next.sceneSpec);
  }
  return {
    ...node,
    item: { ...node.item, thumbnail: next.preview },
    threeScene: { ...node.threeScene, ...next } as unknown as Record<string, unknown>,
  };
}

/** The scene after a successful analysis. */
export function sceneAfterAnalysis(
  node: CanvasNodeRecord,
  result: { analysis: SceneAnalysisV1; sceneSpec: SceneSpec },
  references: readonly SceneReference[],
  now = Date.now(),
): CanvasNodeRecord {
  const layout = sanitizeSceneSpec(result.sceneSpec);
  const wired = references.filter((r) => !r.saved);
  const ids = wired.length > 0 ? (node.inputs ?? []).slice(0, MAX_SCENE_REFERENCES) : readSceneRecord(node.threeScene).sourceImageIds;
  const paths = references.map((r) => r.source).filter((s) => s && !isData(s));
  return withScene(
    node,
    {
      sceneSpec: layout,
      preview: renderScenePreview(layout),
      analysisCamera: cameraOf(layout),
      sceneAnalysis: result.analysis,
      sourceImageId: ids[0],
      sourceImageIds: ids,
      sourceImagePath: paths[0],
      sourceImagePaths: paths,
      status: 'success',
      error: '',
    },
    now,
  );
}

/** The layout with an orbit's camera. */
export function layoutWithCamera(layout: SceneSpec, camera: SceneCamera): SceneSpec {
  return sanitizeSceneSpec({ ...layout, camera: { ...layout.camera, position: camera.position, target: camera.target, fov: camera.fov } });
}

/** The first light that is not ambient: the one the settings call "主光". */
export function mainLightIndex(layout: SceneSpec): number {
  return layout.lights.findIndex((l) => l.type !== 'ambient');
}

export type SceneSetting =
  | { kind: 'fov'; value: number }
  | { kind: 'background'; value: string }
  | { kind: 'ground'; value: boolean }
  | { kind: 'lightIntensity'; value: number }
  | { kind: 'lightPosition'; axis: 0 | 1 | 2; value: number };

export const settingUndo: Record<SceneSetting['kind'], string> = {
  fov: sceneTexts.fovUndo,
  background: sceneTexts.backgroundUndo,
  ground: sceneTexts.groundUndo,
  lightIntensity: sceneTexts.lightUndo,
  lightPosition: sceneTexts.lightPositionUndo,
};

/** The layout after one change of the settings panel, through the lenient reader. */
export function layoutWithSetting(layout: SceneSpec, setting: SceneSetting): SceneSpec {
  const next = structuredClone(layout);
  switch (setting.kind) {
    case 'fov':
      next.camera.fov = setting.value;
      break;
    case 'background':
      next.environment.background = setting.value;
      break;
    case 'ground':
      next.environment.ground.enabled = setting.value;
      break;
    case 'lightIntensity': {
      const i = mainLightIndex(next);
      if (i >= 0) next.lights[i].intensity = Math.min(12, Math.max(0, setting.value));
      break;
    }
    case 'lightPosition': {
      const i = mainLightIndex(next);
      if (i >= 0) {
        const pos: Vec3 = [...(next.lights[i].position ?? [4, 6, 4])];
        pos[setting.axis] = Math.min(20, Math.max(-20, setting.value));
        next.lights[i].position = pos;
      }
      break;
    }
  }
  return sanitizeSceneSpec(next);
}

/** The colour the background picker shows. */
export function backgroundPickerValue(layout: SceneSpec): string {
  const bg = layout.environment.background;
  return bg.startsWith('#') ? bg.slice(0, 7) : '#d9d9d9';
}

/** A capture's size once its long side is at most 4,096 pixels. */
export function captureSize(width: number, height: number, limit = 4096): { width: number; height: number } {
  const long = Math.max(width, height);
  if (long <= limit) return { width, height };
  const s = limit / long;
  return { width: Math.round(width * s), height: Math.round(height * s) };
}

/** The size of the saved view's image node: at most 720 x 560, 360 x 260 when the size is unknown. */
export function viewNodeSize(size: { width: number; height: number } | null): { width: number; height: number } {
  if (!size || !(size.width > 0) || !(size.height > 0)) return { width: 360, height: 260 };
  const s = Math.min(1, 720 / size.width, 560 / size.height);
  return { width: Math.round(size.width * s), height: Math.round(size.height * s) };
}

/** Where the saved view goes: 64 px right of the 3D node, 44 px lower per overlap (and right after 10). */
export function viewNodePlace(scene: CanvasNodeRecord, size: { width: number; height: number }, nodes: readonly CanvasNodeRecord[]): { x: number; y: number } {
  let x = scene.x + scene.width + 64;
  let y = scene.y;
  const overlaps = (px: number, py: number) =>
    nodes.some((n) => px < n.x + n.width && px + size.width > n.x && py < n.y + n.height && py + size.height > n.y);
  for (let i = 0; i < 20 && overlaps(x, y); i++) {
    y += 44;
    if (i >= 10) x += 44;
  }
  return { x, y };
}
