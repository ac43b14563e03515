// When the mobrel slides back by itself, and what holds it out. Everything here is read and
// written between renders (timers, pointer events, native events), so it works on the latest
// frame and on instant flags, never on the state of an earlier render.
import type { PointerEvent as ReactPointerEvent } from 'react';

import { invokeQuietly } from '../../shared/bridge';
import { cursorPosition, getCurrentWindow } from '../../shared/shell';
import { showToast } from '../../shared/toast';
import type { MobrelFrame } from '../frame/types';
import { getPanels, idlePanelOpen, panelsClosedBy, panelWithRoleOpen, setPanels } from '../panels';
import { retractTexts } from './strings';

export const SUPPRESS_DEFAULT_MS = 1400;
export const SUPPRESS_DIALOG_MS = 1800;
export const IDLE_RETRACT_MS = 3000;
export const LEAVE_RETRACT_MS = 180;
export const LEAVE_NEAR_EDGE_MS = 500;
export const LEAVE_HELD_MS = 3000;
export const NEAR_EDGE_PX = 30;
export const DRAG_ENTER_HOLD_MS = 2800;
export const DRAG_LEAVE_HOLD_MS = 1400;
export const BLUR_PRESS_GRACE_MS = 500;
export const OPENED_CHECK_MS = 3000;

/** The intro's instant flags (the intro module writes them). */
export interface IntroFlags {
  active: boolean;
  mirror: boolean;
}

const EDITABLE =
  'input, textarea, select, [contenteditable]:not([contenteditable="false"]), [data-canvas-edit-control]';

/** Keyboard focus is where the user types. */
export function focusInEditable(): boolean {
  const active = typeof document === 'undefined' ? null : document.activeElement;
  return active instanceof Element && active.matches(EDITABLE);
}

type Timer = ReturnType<typeof setTimeout>;

export class RetractRules {
  suppressUntil = 0;
  lastSuppression = 0;
  private retractTimer: Timer | undefined;
  private retractToken = 0;
  private idleTimer: Timer | undefined;
  private dragTimer: Timer | undefined;
  private dragHold = false;
  private lockCloses = 0;

  constructor(
    private readonly frame: () => MobrelFrame,
    readonly intro: IntroFlags,
  ) {}

  private get flags() {
    return this.frame().flags.current;
  }

  // ---- gates ----

  /** The intro, its mirror or the update log holds the mobrel out like a pin. */
  introOrUpdateLog(): boolean {
    const f = this.frame();
    return (
      this.intro.active ||
      this.intro.mirror ||
      f.holds.intro ||
      f.holds.updateLog ||
      getPanels().updateLogOpen
    );
  }

  private previewOpen(): boolean {
    const f = this.frame();
    const p = getPanels();
    return f.holds.imageEditor || f.holds.preview || panelWithRoleOpen(p, 'holdsOut');
  }

  private dragHeld(): boolean {
    return this.dragHold || this.frame().dragHold;
  }

  hardGateHolds(): boolean {
    return (
      this.suppressUntil > Date.now() ||
      this.frame().hardGateHolds() ||
      this.dragHeld() ||
      this.previewOpen() ||
      this.introOrUpdateLog()
    );
  }

  idleGateHolds(): boolean {
    const f = this.frame();
    const fl = this.flags;
    return (
      this.suppressUntil > Date.now() ||
      fl.windowMoving ||
      fl.resizing ||
      fl.buttonHeld ||
      fl.holdOpen ||
      this.dragHeld() ||
      f.workbenchActive ||
      f.pinned ||
      this.previewOpen() ||
      this.introOrUpdateLog() ||
      f.snipPhase === 'selecting' ||
      f.snipPhase === 'running' ||
      focusInEditable() ||
      idlePanelOpen(getPanels())
    );
  }

  /** Holds the mobrel out in the first seconds after the native side showed it. */
  busy(): boolean {
    const f = this.frame();
    const fl = this.flags;
    const p = getPanels();
    return (
      fl.windowMoving ||
      fl.resizing ||
      fl.buttonHeld ||
      fl.holdOpen ||
      this.dragHeld() ||
      (f.canvasMode && f.canvasWorkbenchSetting) ||
      f.pinned ||
      fl.pinned ||
      this.previewOpen() ||
      focusInEditable() ||
      idlePanelOpen(p) ||
      p.searchActive ||
      this.introOrUpdateLog() ||
      f.snipPhase === 'selecting' ||
      f.snipPhase === 'running'
    );
  }

  // ---- timers ----

  cancelRetractTimer(): void {
    if (this.retractTimer !== undefined) clearTimeout(this.retractTimer);
    this.retractTimer = undefined;
    this.retractToken++;
  }

  cancelIdleTimer(): void {
    if (this.idleTimer !== undefined) clearTimeout(this.idleTimer);
    this.idleTimer = undefined;
  }

  cancelTimers(): void {
    this.cancelRetractTimer();
    this.cancelIdleTimer();
  }

  /** Replaces the one pending retract with `run` after `ms`; `run` learns whether it still counts. */
  setRetractTimer(ms: number, run: (current: () => boolean) => void): void {
    this.cancelRetractTimer();
    const token = this.retractToken;
    this.retractTimer = setTimeout(() => {
      this.retractTimer = undefined;
      run(() => token === this.retractToken);
    }, ms);
  }

  dispose(): void {
    this.cancelTimers();
    if (this.dragTimer !== undefined) clearTimeout(this.dragTimer);
    this.dragTimer = undefined;
  }

  // ---- operations ----

  suppressRetract(ms: number = SUPPRESS_DEFAULT_MS): void {
    const now = Date.now();
    this.suppressUntil = Math.max(this.suppressUntil, now + ms);
    this.lastSuppression = now;
    this.cancelTimers();
  }

  /** Closes and unpins, unless a hard gate holds. */
  retractNow(): void {
    if (this.hardGateHolds()) return;
    this.retractUnchecked();
  }

  private retractUnchecked(): void {
    this.flags.pointerInside = false;
    this.cancelTimers();
    this.frame().closeMobrel();
    setPanels(panelsClosedBy('retract'));
    void invokeQuietly('toggle_pin', { pinned: false });
  }

  scheduleIdleRetract(delay: number = IDLE_RETRACT_MS): void {
    this.cancelIdleTimer();
    const f = this.frame();
    if (!f.showCondition || f.slideState !== 'open' || this.flags.pointerInside || this.idleGateHolds()) return;
    this.idleTimer = setTimeout(() => {
      this.idleTimer = undefined;
      if (this.flags.pointerInside || this.idleGateHolds()) return;
      this.retractNow();
    }, delay);
  }

  scheduleLeaveRetract(delay: number = LEAVE_RETRACT_MS): void {
    this.cancelIdleTimer();
    this.setRetractTimer(delay, (current) => {
      void this.cursorInsideWindow().then((inside) => {
        if (!current()) return;
        this.flags.pointerInside = inside;
        if (!inside) this.retractNow();
      });
    });
  }

  /** The shell's cursor against the window's outer box; the pointer-inside flag when unknown. */
  async cursorInsideWindow(): Promise<boolean> {
    try {
      const win = getCurrentWindow();
      const [cursor, position, size] = await Promise.all([
        cursorPosition(),
        win.outerPosition(),
        win.outerSize(),
      ]);
      const values = [cursor.x, cursor.y, position.x, position.y, size.width, size.height];
      if (!values.every((v) => typeof v === 'number' && Number.isFinite(v))) throw new Error('no cursor');
      return (
        cursor.x >= position.x &&
        cursor.x < position.x + size.width &&
        cursor.y >= position.y &&
        cursor.y < position.y + size.height
      );
    } catch {
      return this.flags.pointerInside;
    }
  }

  /** A file drag over the window keeps the mobrel out a little longer than the drag itself. */
  holdForDrag(entering: boolean): void {
    this.dragHold = true;
    this.frame().setDragHold(true);
    if (this.dragTimer !== undefined) clearTimeout(this.dragTimer);
    this.dragTimer = setTimeout(() => {
      this.dragTimer = undefined;
      this.dragHold = false;
      this.frame().setDragHold(false);
      void this.cursorInsideWindow().then((inside) => {
        if (this.dragTimer !== undefined) return; // a newer drag took over
        this.flags.pointerInside = inside;
        const f = this.frame();
        if (inside || f.pinned || this.flags.pinned || f.canvasMode || f.workbenchActive) return;
        if (this.introOrUpdateLog()) return;
        f.closeMobrel();
      });
    }, entering ? DRAG_ENTER_HOLD_MS : DRAG_LEAVE_HOLD_MS);
  }

  /** The anti-touch lock is running its close right now (its own native replies echo back). */
  lockCloseRunning(): boolean {
    return this.lockCloses > 0;
  }

  /** The anti-touch close: everything shut, the native lock set, the trigger hidden. */
  async lockClose(withToast: boolean): Promise<void> {
    const f = this.frame();
    const fl = this.flags;
    this.cancelTimers();
    fl.holdOpen = false;
    fl.pointerInside = false;
    f.setPinned(false);
    f.closeMobrel();
    f.setSlideState('closed');
    setPanels({ textInputShown: false, searchActive: false, settingsOpen: false, ...panelsClosedBy('lock') });
    if (withToast) showToast(retractTexts.lockKept);
    this.lockCloses++;
    try {
      await invokeQuietly('set_anti_touch_lock', { locked: true });
      await invokeQuietly('toggle_pin', { pinned: false });
      await invokeQuietly('close_mobrel', { mode: fl.triggerMode });
      await invokeQuietly('hide_edge');
    } finally {
      this.lockCloses--;
    }
  }

  // ---- pointer on the shell ----

  shellPointerEnter(): void {
    const fl = this.flags;
    fl.holdOpen = false;
    fl.pointerInside = true;
    this.cancelTimers();
  }

  shellPointerDown(): void {
    this.shellPointerEnter();
    this.lastSuppression = Date.now();
  }

  shellPointerMove(): void {
    this.flags.pointerInside = true;
    this.cancelTimers();
  }

  shellPointerLeave(event: { clientX: number; clientY: number }): void {
    this.flags.pointerInside = false;
    const f = this.frame();
    if (this.intro.active || f.slideState !== 'open' || f.workbenchActive) return;
    if (this.hardGateHolds()) {
      this.scheduleLeaveRetract(LEAVE_HELD_MS);
      return;
    }
    const height = typeof window === 'undefined' ? 0 : window.innerHeight;
    const nearEdge = event.clientX <= NEAR_EDGE_PX || event.clientY >= height - NEAR_EDGE_PX;
    this.scheduleLeaveRetract(nearEdge ? LEAVE_NEAR_EDGE_MS : LEAVE_RETRACT_MS);
  }

  // ---- overlays that cover the shell ----

  overlayPointerInside(): void {
    const fl = this.flags;
    fl.holdOpen = false;
    fl.pointerInside = true;
    this.cancelTimers();
  }

  overlayPointerLeave(overlay: Element, to: EventTarget | null): void {
    if (to instanceof Node && overlay.contains(to)) return;
    this.flags.pointerInside = false;
    const open = this.frame().slideState === 'open';
    this.scheduleLeaveRetract(open && !this.hardGateHolds() ? LEAVE_RETRACT_MS : LEAVE_HELD_MS);
  }

  // ---- window focus ----

  /** The window lost focus: retract unless anything at all holds the mobrel out. */
  async windowBlurred(): Promise<void> {
    const fl = this.flags;
    if (panelWithRoleOpen(getPanels(), 'selecting') && fl.pointerInside) fl.pointerInside = await this.cursorInsideWindow();
    const f = this.frame();
    const recentPress = Date.now() - this.lastSuppression < BLUR_PRESS_GRACE_MS && fl.pointerInside;
    const retract =
      f.open &&
      !this.hardGateHolds() &&
      !f.workbenchActive &&
      !f.pinned &&
      !fl.pinned &&
      !fl.pointerInside &&
      !recentPress &&
      f.slideState !== 'closed' &&
      f.slideState !== 'closing' &&
      f.snipPhase === 'idle' &&
      !fl.windowMoving &&
      !fl.resizing &&
      !this.dragHeld() &&
      !this.introOrUpdateLog();
    if (retract) this.retractUnchecked();
  }

  focusEntered(): void {
    if (!this.flags.pointerInside) this.cancelIdleTimer();
  }

  focusLeft(): void {
    if (this.flags.pointerInside) return;
    setTimeout(() => this.scheduleIdleRetract(IDLE_RETRACT_MS), 0);
  }

  // ---- handler sets for other areas ----

  /** Spread on previews, the image editor and help dialogs that cover the shell. */
  overlayHandlers() {
    const inside = () => this.overlayPointerInside();
    return {
      onPointerEnter: inside,
      onPointerMove: inside,
      onPointerDown: inside,
      onClick: inside,
      onPointerLeave: (event: ReactPointerEvent<Element>) =>
        this.overlayPointerLeave(event.currentTarget, event.relatedTarget),
    };
  }

  /** Spread on the bottom dialogs (text capture, reference search, folder and move dialogs). */
  bottomDialogHandlers() {
    return {
      onPointerDown: () => this.suppressRetract(),
      onMouseDown: () => this.suppressRetract(),
      onKeyDown: () => this.suppressRetract(SUPPRESS_DIALOG_MS),
    };
  }
}

export type OverlayHandlers = ReturnType<RetractRules['overlayHandlers']>;
