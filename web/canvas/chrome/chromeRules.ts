// The workbench chrome's rules: stored panel flags, where the tool bar sits, the navigator's
// minimap layout and its labels.
import { readText, writeText } from '../../shared/storage';
import { AI_NODE_TYPES, layoutBox } from '../nodes';
import type { CanvasNodeRecord } from '../types';
import { boundsOf } from '../viewport';

export const NAVIGATOR_KEY = 'mobrel_canvas_navigator_visible';
export const GENERATED_LIST_KEY = 'mobrel_canvas_generated_list_visible';

export const MAP_WIDTH = 188;
export const MAP_HEIGHT = 116;
const MAP_INSET = 9;
const MIN_RECT = 10;
const VIDEO_AI_TYPES = new Set(['video-generator', 'frame-interpolation', 'video-enhancement']);

export const chromeTexts = {
  navigator: '导航',
  hideNavigator: '隐藏导航',
  showNavigator: '显示导航',
  mapTitle: '点击缩略图定位',
  noNodes: '暂无节点',
  zoomOut: '缩小',
  zoomIn: '放大',
  resetZoom: '重置缩放',
  fit: '适配全部 / 选中',
  nearestImage: '定位最近图片',
  textButton: '文字',
  textTitle: '添加文字卡片',
  chatButton: 'Chat',
  openChat: '打开 Chat',
  closeChat: '关闭 Chat',
  fullBoardOn: '隐藏菜单栏，画布全屏 (Tab)',
  fullBoardOff: '显示菜单栏 (Tab)',
  emptyTitle: '无限画布',
  emptyText: '把图片拖进这里，按住图片即可移动排列。切回Mobrel会保留现场；删除侧边栏里的画布时，可选择把元素保存到Mobrel。',
} as const;

/** A stored panel flag: shown unless the stored text is "false". */
export function readShownFlag(key: string): boolean {
  return readText(key) !== 'false';
}

export function writeShownFlag(key: string, shown: boolean): void {
  writeText(key, shown ? 'true' : 'false');
}

/**
 * The tool bar's tallest height: below the navigator and above the board's bottom, whichever way
 * `toolbarCenterTop` centres it (taller bars scroll).
 */
export function toolbarMaxHeight(boardHeight: number, windowHeight: number, navigatorHeight: number): number {
  return Math.max(120, Math.min(boardHeight - navigatorHeight - 40, 2 * (boardHeight - 20) - windowHeight));
}

/** The tool bar's centre from the top: below the navigator when the window is short. */
export function toolbarCenterTop(windowHeight: number, navigatorHeight: number, toolbarHeight: number): number {
  return Math.max(windowHeight / 2, 12 + navigatorHeight + toolbarHeight / 2 + 8);
}

export interface NavigatorRect {
  id: string;
  left: number;
  top: number;
  width: number;
  height: number;
  selected: boolean;
}

export interface NavigatorLayout {
  scale: number;
  rects: NavigatorRect[];
}

/** The minimap: every drawn node's box scaled into the map with a small inset. */
export function navigatorLayout(nodes: readonly CanvasNodeRecord[], selected: ReadonlySet<string>): NavigatorLayout {
  const bounds = boundsOf(nodes.map(layoutBox));
  if (!bounds) return { scale: 1, rects: [] };
  const s = Math.min((MAP_WIDTH - 2 * MAP_INSET) / Math.max(1, bounds.width), (MAP_HEIGHT - 2 * MAP_INSET) / Math.max(1, bounds.height));
  const rects = nodes.map((n) => ({
    id: n.id,
    left: MAP_INSET + (n.x - bounds.x) * s,
    top: MAP_INSET + (n.y - bounds.y) * s,
    width: Math.max(MIN_RECT, n.width * s),
    height: Math.max(MIN_RECT, n.height * s),
    selected: selected.has(n.id),
  }));
  return { scale: s, rects };
}

/** What a minimap rectangle says when it has no picture. */
export function navigatorLabel(node: CanvasNodeRecord): string {
  const item = node.item;
  const ai = node.ai;
  if (item?.type === 'video' && !ai) return '视频';
  if (node.workflowGroup) return String(ai?.presetLabel || '工作流');
  if (ai && AI_NODE_TYPES.has(String(ai.type))) {
    if (ai.presetLabel) return String(ai.presetLabel);
    return VIDEO_AI_TYPES.has(String(ai.type)) ? '视频' : '生图';
  }
  if (item?.type === 'video') return '视频';
  if (item?.type === 'text') return '文字';
  return String(item?.name || item?.type || '节点');
}

export function navigatorTitle(node: CanvasNodeRecord): string {
  return String(node.item?.name || node.item?.content || navigatorLabel(node));
}

/** The most recently created image node (by its item's creation time). */
export function newestImageNode(nodes: readonly CanvasNodeRecord[], isImage: (n: CanvasNodeRecord) => boolean): CanvasNodeRecord | null {
  let best: CanvasNodeRecord | null = null;
  for (const n of nodes) {
    if (!isImage(n)) continue;
    if (!best || (n.item.createdAt ?? 0) > (best.item.createdAt ?? 0)) best = n;
  }
  return best;
}
