// Connection handles and the menus around connections: which handles show, which are covered,
// what the create, input and upload menus offer per target, the input pick's rules and where
// uploaded inputs go. Pure functions; the layer in ConnectLayer.tsx draws them.
import { videoInputModeFor, videoSlots } from '../../generation/catalogue';
import { isAudioPath, isImagePath } from '../../shared/paths';
import { normaliseFusion } from '../../generation/fusionSlots';
import { acceptsInput, fusionSettings, isBridge, isFusion, isImageLike, isSourceCapable, isTargetCapable, isVideoLike, MAX_SCENE_INPUTS } from '../connections';
import type { FusionSlot } from '../modelTypes';
import { isThreeSceneNode, isWorkflowNode, layoutBox } from '../nodes';
import type { Box, CanvasNodeRecord } from '../types';

export const HANDLE_SIZE = 36;
export const SOURCE_MENU_TARGETS = 6;
export const PROMPT_NODE_SIZE = { width: 420, height: 360 } as const;
export const MIN_EDGE = 24;
export const MAX_FUSION_UPLOADS = 2;
export const MAX_VIDEO_UPLOADS = 1;
export const MAX_AUDIO_UPLOADS = 3;
export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v'] as const;
export const AUDIO_EXTENSIONS = ['mp3', 'wav', 'aac', 'flac', 'm4a', 'ogg', 'opus', 'aiff', 'wma'] as const;

export const connectTexts = {
  sourceHandleTitle: '拖出连接线到生图/视频、工作流或文字节点',
  targetHandleTitle: (label: string) => `连接到此 ${label}`,
  badge: (n: number) => `${n} inputs`,
  sourceMenuHeading: '连接到',
  targetMenuHeading: '新增输入',
  promptEntry: '文字说明',
  uploadImages: '上传图片',
  uploadVideos: '上传视频',
  promptName: '文字说明',
  promptUndo: '新增文字说明输入',
  promptToast: '已添加文字说明并连接到节点',
  inputButton: '输入',
  inputButtonTitle: '添加输入',
  localImages: '本地图片',
  localVideos: '本地视频',
  localAudios: '本地音频',
  removeInput: '移除 AI 输入',
  slotBase: '设置基图',
  slotIntent: '设置意向图',
  bannerBase: '点击画布图片设置为基图',
  bannerIntent: '点击画布图片设置为意向图',
  canvasImages: '画布图片',
  canvasVideos: '画布视频',
  selectedNodes: '已选节点',
  bannerImages: '点击画布图片作为输入',
  bannerMedia: '点击画布图片/视频作为输入',
  cancel: '取消',
  pickImagesToast: '点击画布里的图片或图片生成节点作为输入，Esc 取消',
  pickVideosToast: '点击画布里的视频或视频生成节点作为输入，Esc 取消',
  pickEnhanceToast: '点击画布里的图片或图片生成节点作为增强输入，Esc 取消',
  pickWantsVideo: '请选择视频素材或视频生成结果',
  pickWantsImage: '请选择图片素材或图片生成结果',
  pickEmptyBoard: '请选择画布里的图片，Esc 取消',
  chooseImages: '请选择图片文件',
  sceneFull: '3D 场景节点最多添加 8 张参考图',
  imageReadFailed: '图片读取失败',
  imageUndo: '添加 AI 输入图片',
  videoOnly: '只有视频节点的参考图模式支持参考视频',
  videoDialogTitle: '选择参考视频',
  videoReadFailed: '视频读取失败',
  videoAddFailed: '添加参考视频失败',
  videoUndo: '添加 AI 参考视频',
  audioDialogTitle: '选择参考音频',
  audioReadFailed: '音频读取失败',
  audioAddFailed: '添加参考音频失败',
  audioUndo: '添加 AI 参考音频',
} as const;

export interface Point {
  x: number;
  y: number;
}

/** A source's port: the right edge at half height. */
export function sourcePort(box: Box): Point {
  return { x: box.x + box.width, y: box.y + box.height / 2 };
}

/** A target's port: the left edge at half height. */
export function targetPort(box: Box): Point {
  return { x: box.x, y: box.y + box.height / 2 };
}

/** The connection curve between two points (the same shape as a drawn connection). */
export function curveBetween(a: Point, b: Point): string {
  const c = Math.max(80, 0.45 * Math.abs(b.x - a.x));
  const s = b.x >= a.x ? 1 : -1;
  return `M ${a.x} ${a.y} C ${a.x + c * s} ${a.y}, ${b.x - c * s} ${b.y}, ${b.x} ${b.y}`;
}

/** Ids of nodes that feed at least one existing target. */
export function feedingIds(nodes: readonly CanvasNodeRecord[]): Set<string> {
  const ids = new Set(nodes.map((n) => n.id));
  const out = new Set<string>();
  for (const n of nodes) {
    if (!Array.isArray(n.inputs) || !isTargetCapable(n)) continue;
    for (const id of n.inputs) if (ids.has(id)) out.add(id);
  }
  return out;
}

export interface HandleState {
  /** A forward or reverse drag is running. */
  connecting: boolean;
  selected: ReadonlySet<string>;
  feeding: ReadonlySet<string>;
  /** The node whose input menu is open. */
  menuNodeId: string | null;
}

export function showsSourceHandle(node: CanvasNodeRecord, state: HandleState): boolean {
  return isSourceCapable(node) && (state.selected.has(node.id) || state.feeding.has(node.id));
}

export function showsTargetHandle(node: CanvasNodeRecord, state: HandleState): boolean {
  if (!isTargetCapable(node)) return false;
  return state.connecting || state.selected.has(node.id) || (node.inputs ?? []).length > 0 || state.menuNodeId === node.id;
}

export interface Handle {
  key: string;
  nodeId: string;
  kind: 'source' | 'target';
  point: Point;
}

/** The handles of the drawn nodes, in draw order. */
export function handlesFor(drawn: readonly CanvasNodeRecord[], state: HandleState): Handle[] {
  const out: Handle[] = [];
  for (const n of drawn) {
    const box = layoutBox(n);
    if (showsTargetHandle(n, state)) out.push({ key: `t:${n.id}`, nodeId: n.id, kind: 'target', point: targetPort(box) });
    if (showsSourceHandle(n, state)) out.push({ key: `s:${n.id}`, nodeId: n.id, kind: 'source', point: sourcePort(box) });
  }
  return out;
}

function inside(p: Point, b: Box): boolean {
  return p.x > b.x && p.x < b.x + b.width && p.y > b.y && p.y < b.y + b.height;
}

const COVER_CELL = 512;

/**
 * Keys of the handles whose point lies inside another drawn node that is drawn above the
 * handle's node: a selected node is above an unselected one, otherwise the later one in the list.
 * Nodes are bucketed in a coarse grid so that a board with every node selected stays cheap.
 */
export function coveredHandles(drawn: readonly CanvasNodeRecord[], handles: readonly Handle[], selected: ReadonlySet<string>): Set<string> {
  const covered = new Set<string>();
  if (handles.length === 0) return covered;
  const order = new Map<string, number>();
  const grid = new Map<string, number[]>();
  drawn.forEach((n, i) => {
    order.set(n.id, i);
    const b = layoutBox(n);
    const x0 = Math.floor(b.x / COVER_CELL);
    const x1 = Math.floor((b.x + b.width) / COVER_CELL);
    const y0 = Math.floor(b.y / COVER_CELL);
    const y1 = Math.floor((b.y + b.height) / COVER_CELL);
    for (let cx = x0; cx <= x1; cx++) {
      for (let cy = y0; cy <= y1; cy++) {
        const key = `${cx},${cy}`;
        const cell = grid.get(key);
        if (cell) cell.push(i);
        else grid.set(key, [i]);
      }
    }
  });
  const level = (id: string) => (selected.has(id) ? 1 : 0);
  for (const h of handles) {
    const own = order.get(h.nodeId) ?? -1;
    const ownLevel = level(h.nodeId);
    const cell = grid.get(`${Math.floor(h.point.x / COVER_CELL)},${Math.floor(h.point.y / COVER_CELL)}`) ?? [];
    for (const i of cell) {
      const other = drawn[i];
      if (other.id === h.nodeId) continue;
      const otherLevel = level(other.id);
      const above = otherLevel > ownLevel || (otherLevel === ownLevel && i > own);
      if (above && inside(h.point, layoutBox(other))) {
        covered.add(h.key);
        break;
      }
    }
  }
  return covered;
}

/** The sources of a forward drag: the selected source-capable nodes when the pressed one is selected. */
export function dragSources(nodes: readonly CanvasNodeRecord[], selected: readonly string[], pressedId: string): string[] {
  if (!selected.includes(pressedId)) return [pressedId];
  const wanted = new Set(selected);
  return nodes.filter((n) => wanted.has(n.id) && isSourceCapable(n)).map((n) => n.id);
}

// ---- the "source-connection" menu ----

export type CreateKind = 'image-generator' | 'fusion' | 'video-generator' | 'frame-interpolation' | 'image-enhancement' | 'video-enhancement';

export const CREATE_ENTRIES: ReadonlyArray<readonly [CreateKind, string]> = [
  ['image-generator', '新建 AI 生图节点'],
  ['fusion', '新建 AI 溶图节点'],
  ['video-generator', '新建 AI 视频节点'],
  ['frame-interpolation', '新建视频补帧节点'],
  ['image-enhancement', '新建图片增强节点'],
  ['video-enhancement', '新建视频增强节点'],
];

/** Up to six existing targets that are not sources and take at least one of them. */
export function sourceMenuTargets(nodes: readonly CanvasNodeRecord[], sourceIds: readonly string[]): CanvasNodeRecord[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const sources = sourceIds.map((id) => byId.get(id)).filter((n): n is CanvasNodeRecord => Boolean(n));
  const sourceSet = new Set(sourceIds);
  const out: CanvasNodeRecord[] = [];
  for (const n of nodes) {
    if (out.length >= SOURCE_MENU_TARGETS) break;
    if (sourceSet.has(n.id) || !isTargetCapable(n)) continue;
    if (sources.some((s) => acceptsInput(s, n))) out.push(n);
  }
  return out;
}

// ---- the "target-input" menu and the input menu ----

export type TargetInputEntry = 'prompt' | 'images' | 'videos' | 'files';

function aiType(node: CanvasNodeRecord): string {
  return typeof node.ai?.type === 'string' ? node.ai.type : '';
}

function isVideoTool(node: CanvasNodeRecord): boolean {
  return aiType(node) === 'frame-interpolation' || aiType(node) === 'video-enhancement';
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

function isReferenceVideoGenerator(node: CanvasNodeRecord): boolean {
  return aiType(node) === 'video-generator' && videoInputModeFor(text(node.ai?.model), text(node.ai?.videoInputMode)) === 'REF';
}

function workflowTakesFiles(node: CanvasNodeRecord): boolean {
  return isWorkflowNode(node) && (node.ai as { userInputs?: { files?: boolean } } | undefined)?.userInputs?.files === true;
}

function workflowTakesImages(node: CanvasNodeRecord): boolean {
  return (node.ai as { userInputs?: { images?: boolean } } | undefined)?.userInputs?.images !== false;
}

/** Whether uploaded images may feed the target. */
export function takesImages(node: CanvasNodeRecord): boolean {
  if (!isTargetCapable(node) || isVideoTool(node)) return false;
  if (isWorkflowNode(node)) return workflowTakesImages(node);
  return true;
}

export function takesVideos(node: CanvasNodeRecord): boolean {
  return isVideoTool(node) || isReferenceVideoGenerator(node);
}

/** Video generators whose model takes reference audio. */
export function takesAudios(node: CanvasNodeRecord): boolean {
  if (aiType(node) !== 'video-generator') return false;
  return videoSlots(text(node.ai?.model), text(node.ai?.videoInputMode), text(node.ai?.provider)).audios > 0;
}

/** The entries of the menu a reverse drag opens. */
export function targetInputEntries(node: CanvasNodeRecord): TargetInputEntry[] {
  if (!isTargetCapable(node)) return [];
  const out: TargetInputEntry[] = [];
  const type = aiType(node);
  // Targets that take only images would refuse the text node.
  const noPrompt =
    isThreeSceneNode(node) || type === 'frame-interpolation' || type === 'image-enhancement' || type === 'video-enhancement' || isFusion(node) || isBridge(node);
  if (!noPrompt) out.push('prompt');
  if (takesImages(node)) out.push('images');
  if (takesVideos(node)) out.push('videos');
  if (workflowTakesFiles(node)) out.push('files');
  return out;
}

export type InputMenuEntry = 'local-images' | 'local-videos' | 'local-audios' | 'canvas-images' | 'canvas-videos' | 'selected' | 'remove';

/** The input of a fusion node in a slot (none when the slot is empty). */
export function fusionSlotInput(node: CanvasNodeRecord, slot: FusionSlot): string | undefined {
  if (!isFusion(node)) return undefined;
  const n = normaliseFusion(fusionSettings(node), node.inputs ?? []);
  return slot === 'base' ? n.baseNodeId : n.styleNodeId;
}

/**
 * The input menu beside a target: local files and canvas picks of the media it takes, then the
 * selection; for a fusion slot being chosen, also the removal of the image that fills it.
 */
export function inputMenuEntries(node: CanvasNodeRecord, slot: FusionSlot | null = null): InputMenuEntry[] {
  if (!isTargetCapable(node)) return [];
  const out: InputMenuEntry[] = [];
  if (takesImages(node)) out.push('local-images');
  if (takesVideos(node)) out.push('local-videos');
  if (takesAudios(node)) out.push('local-audios');
  out.push(isVideoTool(node) ? 'canvas-videos' : 'canvas-images');
  out.push('selected');
  if (slot && fusionSlotInput(node, slot)) out.push('remove');
  return out;
}

// ---- the input pick ----

export interface PickTexts {
  banner: string;
  toast: string;
}

export function pickTexts(target: CanvasNodeRecord, slot: FusionSlot | null = null): PickTexts {
  if (slot && isFusion(target)) return { banner: slot === 'base' ? connectTexts.bannerBase : connectTexts.bannerIntent, toast: connectTexts.pickImagesToast };
  if (isVideoTool(target)) return { banner: connectTexts.bannerMedia, toast: connectTexts.pickVideosToast };
  if (aiType(target) === 'image-enhancement') return { banner: connectTexts.bannerImages, toast: connectTexts.pickEnhanceToast };
  return { banner: connectTexts.bannerImages, toast: connectTexts.pickImagesToast };
}

/** Whether a pressed node is of a kind the waiting target takes; else the text that says what to pick. */
export function pickVerdict(target: CanvasNodeRecord, candidate: CanvasNodeRecord): { ok: true } | { ok: false; message: string } {
  if (isVideoTool(target)) return isVideoLike(candidate) ? { ok: true } : { ok: false, message: connectTexts.pickWantsVideo };
  if (aiType(target) === 'image-enhancement') return isImageLike(candidate) ? { ok: true } : { ok: false, message: connectTexts.pickWantsImage };
  const type = aiType(candidate);
  const image = candidate.item?.type === 'image' || type === 'image-generator' || type === 'workflow' || isImageLike(candidate);
  const video = isReferenceVideoGenerator(target) && (candidate.item?.type === 'video' || type === 'video-generator' || isVideoLike(candidate));
  const audio = takesAudios(target) && isAudioFileNode(candidate);
  if (image || video || audio) return { ok: true };
  return { ok: false, message: isReferenceVideoGenerator(target) ? connectTexts.pickWantsVideo : connectTexts.pickWantsImage };
}

// ---- uploads ----

/** How many images the target takes from one upload (0: none; the message says why). */
export function imageUploadLimit(target: CanvasNodeRecord, slotChosen = false): { limit: number; message?: string } {
  if (isFusion(target)) return { limit: slotChosen ? 1 : MAX_FUSION_UPLOADS };
  if (isThreeSceneNode(target)) {
    const left = MAX_SCENE_INPUTS - (target.inputs ?? []).length;
    return left > 0 ? { limit: left } : { limit: 0, message: connectTexts.sceneFull };
  }
  return { limit: Number.POSITIVE_INFINITY };
}

/** Where the index-th uploaded image goes: left of the target, stepping down. */
export function imageUploadPosition(target: Box, width: number, index: number): Point {
  return {
    x: Math.max(MIN_EDGE, target.x - width - 72 - 22 * (index % 2)),
    y: Math.max(MIN_EDGE, target.y + 42 * index),
  };
}

/** Where the index-th uploaded video goes: left of the target, below the images' place. */
export function videoUploadPosition(target: Box, width: number, index: number): Point {
  return {
    x: Math.max(MIN_EDGE, target.x - width - 72 - (index % 2 === 1 ? 22 : 0)),
    y: Math.max(MIN_EDGE, target.y + 120 + 42 * index),
  };
}

function isAudioFileNode(node: CanvasNodeRecord): boolean {
  return node.item?.type === 'file' && [node.item.path, node.item.name, node.item.url].some((v) => typeof v === 'string' && isAudioPath(v));
}

export function isImageFile(file: { name: string; type: string }): boolean {
  return file.type.startsWith('image/') || isImagePath(file.name);
}

/** The text node a "文字说明" entry adds at a board point. */
export function promptNodeAt(point: Point): Box {
  return { x: Math.max(MIN_EDGE, point.x), y: Math.max(MIN_EDGE, point.y), ...PROMPT_NODE_SIZE };
}
