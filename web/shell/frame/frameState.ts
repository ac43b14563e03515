// The main window frame's state as one pure reducer: open and pinned, the slide state, the size,
// the trigger mode and workbench settings, the theme, the holds that keep the mobrel out, and the
// short-lived flags of moves and resizes; with what follows from them (whether the mobrel shows,
// whether it is a workbench). The frame's hook (useMobrelFrame) runs the effects and the host calls.
import type { FolderRecord } from '../../shared/folders';
import {
  DEFAULT_MOBREL_HEIGHT,
  DEFAULT_MOBREL_WIDTH,
  MAX_MOBREL_HEIGHT,
  MAX_MOBREL_WIDTH,
  MIN_MOBREL_HEIGHT,
  MIN_MOBREL_WIDTH,
  STORAGE_KEYS,
  clamp,
  cleanStoredMobrelSize,
  readStoredNumber,
  type MobrelMode,
} from '../../shared/geometry';
import type { FrameHoldKind, MobrelSlideState, ResizeEdge, SnipPhase, Theme } from './types';

export const HOLD_KINDS: readonly FrameHoldKind[] = ['preview', 'imageEditor', 'helpDialog', 'intro', 'updateLog', 'inWindowSelection'];

export interface FrameSize {
  width: number;
  height: number;
}

export interface FrameState {
  open: boolean;
  pinned: boolean;
  slideState: MobrelSlideState;
  size: FrameSize;
  triggerMode: MobrelMode;
  canvasMode: boolean;
  canvasWorkbenchSetting: boolean;
  mobrelWorkbenchSetting: boolean;
  theme: Theme;
  antiTouch: boolean;
  fastOpen: boolean;
  windowMoving: boolean;
  resizeActive: boolean;
  dragHold: boolean;
  snipPhase: SnipPhase;
  /** Who holds each kind of hold (a hold counts while it has an owner). */
  holdOwners: ReadonlyMap<FrameHoldKind, ReadonlySet<object>>;
  /** The intro registers its hold while the first render commits; until then it counts as held. */
  introRegistering: boolean;
  folderView: { folders: readonly FolderRecord[]; folderId: string | null };
}

type Flag = 'open' | 'pinned' | 'slideState' | 'triggerMode' | 'canvasMode' | 'canvasWorkbenchSetting' | 'mobrelWorkbenchSetting' | 'theme' | 'antiTouch' | 'fastOpen' | 'windowMoving' | 'resizeActive' | 'dragHold' | 'snipPhase' | 'introRegistering';

export type FrameAction =
  | { type: 'set'; patch: Partial<Pick<FrameState, Flag>> }
  /** Closed and unpinned. */
  | { type: 'close' }
  | { type: 'resized'; size: FrameSize }
  | { type: 'hold'; kind: FrameHoldKind; owner: object; active: boolean }
  | { type: 'folderView'; folders: readonly FolderRecord[]; folderId: string | null };

export function frameReducer(state: FrameState, action: FrameAction): FrameState {
  switch (action.type) {
    case 'set': {
      const keys = Object.keys(action.patch) as Flag[];
      if (keys.every((k) => Object.is(state[k], action.patch[k]))) return state;
      return { ...state, ...action.patch };
    }
    case 'close':
      return state.open || state.pinned ? { ...state, open: false, pinned: false } : state;
    case 'resized':
      return state.size.width === action.size.width && state.size.height === action.size.height ? state : { ...state, size: action.size };
    case 'hold': {
      const owners = state.holdOwners.get(action.kind) ?? new Set<object>();
      if (owners.has(action.owner) === action.active) return state;
      const nextOwners = new Set(owners);
      if (action.active) nextOwners.add(action.owner);
      else nextOwners.delete(action.owner);
      const holdOwners = new Map(state.holdOwners);
      holdOwners.set(action.kind, nextOwners);
      return { ...state, holdOwners };
    }
    case 'folderView':
      return { ...state, folderView: { folders: action.folders, folderId: action.folderId } };
  }
}

/** Which holds are on. */
export function activeHolds(state: Pick<FrameState, 'holdOwners' | 'introRegistering'>): Record<FrameHoldKind, boolean> {
  const result = Object.fromEntries(HOLD_KINDS.map((k) => [k, (state.holdOwners.get(k)?.size ?? 0) > 0])) as Record<FrameHoldKind, boolean>;
  if (state.introRegistering) result.intro = true;
  return result;
}

/** What follows from the state: whether the mobrel shows, whether it works as a workbench. */
export function frameConditions(state: FrameState, holds: Readonly<Record<FrameHoldKind, boolean>>, isMacMainWindow: boolean) {
  const canvasAsWorkbench = state.canvasMode && state.canvasWorkbenchSetting;
  const workbenchActive = isMacMainWindow || canvasAsWorkbench || (!state.canvasMode && state.mobrelWorkbenchSetting);
  const showCondition =
    isMacMainWindow || state.open || state.pinned || holds.intro || holds.updateLog || (holds.preview && !canvasAsWorkbench);
  return {
    snipActive: state.snipPhase !== 'idle',
    introActive: holds.intro,
    canvasAsWorkbench,
    workbenchActive,
    showCondition,
    resizeHandlesShown: state.open || state.pinned || holds.preview || holds.imageEditor || holds.helpDialog,
    hidden: !showCondition && state.slideState === 'closed',
  };
}

/** The start size: a stored value inside the limits, else the default. */
export function initialFrameSize(): FrameSize {
  cleanStoredMobrelSize();
  const inside = (v: number | undefined, min: number, max: number) => v !== undefined && v >= min && v <= max;
  const width = readStoredNumber(STORAGE_KEYS.width);
  const height = readStoredNumber(STORAGE_KEYS.height);
  return {
    width: inside(width, MIN_MOBREL_WIDTH, MAX_MOBREL_WIDTH) ? width! : DEFAULT_MOBREL_WIDTH,
    height: inside(height, MIN_MOBREL_HEIGHT, MAX_MOBREL_HEIGHT) ? height! : DEFAULT_MOBREL_HEIGHT,
  };
}

/** The size a resize from `edge` gives after the pointer moved by (dx, dy), inside the limits. */
export function resizedSize(
  edge: ResizeEdge,
  start: FrameSize,
  dx: number,
  dy: number,
  limits = { min: { width: MIN_MOBREL_WIDTH, height: MIN_MOBREL_HEIGHT }, max: { width: MAX_MOBREL_WIDTH, height: MAX_MOBREL_HEIGHT } },
): FrameSize {
  const width = edge === 'left' || edge === 'bottom-left' ? start.width - dx : edge === 'bottom-right' ? start.width + dx : start.width;
  const height = edge === 'left' ? start.height : start.height + dy;
  return {
    width: clamp(width, limits.min.width, limits.max.width),
    height: clamp(height, limits.min.height, limits.max.height),
  };
}

/** Presses that belong to a control never move the window. */
const NO_DRAG_TARGETS =
  'button, input, textarea, select, a, [role="button"], [contenteditable]:not([contenteditable="false"]), [data-no-drag]';

export function startsWindowDrag(target: EventTarget | null): boolean {
  return !(target instanceof Element && target.closest(NO_DRAG_TARGETS));
}
