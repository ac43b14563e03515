import type { PointerEvent as ReactPointerEvent } from 'react';

import type { FolderRecord } from '../../shared/folders';
import type { MobrelMode } from '../../shared/geometry';
import type { ResizeAnchor } from './sizeRequests';

export type MobrelSlideState = 'closed' | 'pre_open' | 'open' | 'closing';
export type Theme = 'dark' | 'light';

/** Where a screen snip stands (the snip flow drives it). */
export type SnipPhase = 'idle' | 'selecting' | 'running' | 'leaving';

/** Things other areas open that the frame must take into account. */
export type FrameHoldKind =
  | 'preview' // image or video preview
  | 'imageEditor'
  | 'helpDialog' // usage guide, pairing, cache path, about, contact
  | 'intro'
  | 'updateLog'
  | 'inWindowSelection';

export type ResizeEdge = 'left' | 'bottom' | 'bottom-left' | 'bottom-right';

/** Read and written without re-rendering. */
export interface FrameFlags {
  resizing: boolean;
  windowMoving: boolean;
  pointerInside: boolean;
  holdOpen: boolean;
  buttonHeld: boolean;
  pinned: boolean;
  triggerMode: MobrelMode;
  lastAnchor: ResizeAnchor;
}

/** What handlers that outlive a render (shortcuts, native events) read. */
export interface FrameSnapshot {
  isOpen: boolean;
  isPinned: boolean;
  showTextInput: boolean;
  isSearchActive: boolean;
  isAntiTouchMode: boolean;
}

export interface MobrelFrame {
  platform: string;
  isMacMainWindow: boolean;
  workbenchActive: boolean;
  showCondition: boolean;
  slideState: MobrelSlideState;
  open: boolean;
  pinned: boolean;
  width: number;
  height: number;
  triggerMode: MobrelMode;
  canvasMode: boolean;
  canvasWorkbenchSetting: boolean;
  mobrelWorkbenchSetting: boolean;
  theme: Theme;
  fastOpen: boolean;
  windowMoving: boolean;
  resizeActive: boolean;
  antiTouch: boolean;
  dragHold: boolean;
  snipPhase: SnipPhase;
  holds: Readonly<Record<FrameHoldKind, boolean>>;
  resizeHandlesShown: boolean;
  folderView: { folders: readonly FolderRecord[]; folderId: string | null };

  flags: { readonly current: FrameFlags };
  snapshot: { readonly current: FrameSnapshot };

  openMobrel(): void;
  closeMobrel(): void;
  togglePin(): void;
  reopenPinned(): void;
  setCanvasMode(on: boolean): void;
  setCanvasWorkbenchSetting(on: boolean): void;
  setMobrelWorkbenchSetting(on: boolean): void;
  setTheme(theme: Theme): void;
  setTriggerMode(mode: MobrelMode): void;
  setAntiTouch(on: boolean): void;
  setDragHold(on: boolean): void;
  setSnipPhase(phase: SnipPhase): void;
  setHold(kind: FrameHoldKind, owner: object, active: boolean): void;
  triggerFastOpen(): void;
  setFolderView(folders: readonly FolderRecord[], folderId: string | null): void;
  /** Registers what to close when the mobrel is neither open nor pinned. */
  onPanelsReset(handler: () => void): () => void;
  updateSnapshot(patch: Partial<Pick<FrameSnapshot, 'showTextInput' | 'isSearchActive'>>): void;
  requestWindowSize(width: number, height: number, anchor?: ResizeAnchor): void;
  beginResize(edge: ResizeEdge, event: ReactPointerEvent<HTMLElement>): void;
  onHeaderPointerDown(event: ReactPointerEvent<HTMLElement>): void;
  /** Right-button move on previews and (with Alt) the canvas surface. */
  beginRightButtonMove(event: ReactPointerEvent<HTMLElement>): void;
  onShellPointerEnter(): void;
  showToast(message: string): void;
  hardGateHolds(): boolean;
  /** The slide state as the intro, the anti-touch close and the native events set it. */
  setSlideState(state: MobrelSlideState): void;
  /** The pin (state and instant copy) without a native call. */
  setPinned(pinned: boolean): void;
}
