// The main window's side of a screen snip: starting it, turning the captured file into a library
// item (clipboard, canvas or pinned note, toasts) and bringing the mobrel back afterwards.
import { convertFileSrc, invoke, invokeQuietly } from '../../shared/bridge';
import { getStoredMobrelSize, getStoredTriggerMode } from '../../shared/geometry';
import { readText, writeText } from '../../shared/storage';
import { showToast } from '../../shared/toast';
import type { LibraryItem } from '../../library/types';
import type { NotesManager } from '../notes/notesManager';
import { acquireStorageLock, digestLockKey, sanitizeLockKey } from '../storageLock';
import { copyScreenshotToClipboard } from './clipboard';
import { playShutterSound } from './shutter';
import { SNIP_KEYS, snipLogs, snipTexts } from './strings';

export const CAPTURE_LOCK_MS = 10_000;
export const HANDLED_PATH_MS = 30_000;

/** What the snip flow reads and changes of the main window's frame. */
export interface SnipHost {
  panelState(): 'closed' | 'closing' | 'pre_open' | 'open';
  isOpen(): boolean;
  isPinned(): boolean;
  isCanvasMode(): boolean;
  isAntiTouch(): boolean;
  /** The anti-touch close of every panel, with or without its notice. */
  antiTouchLockdown(withNotice: boolean): void;
  /** Marks the mobrel open (pinned or not) or closed, without native calls. */
  markOpen(pinned: boolean): void;
  markClosed(): void;
  setPanelState(state: 'pre_open' | 'open'): void;
  /** The frame's snip phase: a snip runs, or none. */
  setSnipActive(active: boolean): void;
  clearSelection(): void;
}

export interface SnipLibrary {
  showImages(): void;
  recordUndo(label: string): void;
  putFirst(item: LibraryItem): void;
  currentFolderId(): string | null;
}

export interface SnipFlowDeps {
  host: () => SnipHost | null;
  library: () => SnipLibrary | null;
  notes: () => NotesManager;
  /** The canvas workbench's image node from a local path, when a canvas is open. */
  canvasImageFromPath: () => ((path: string) => void) | undefined;
  toast?: (message: string) => void;
  copy?: (path: string) => Promise<void>;
  shutter?: () => void;
  now?: () => number;
}

interface StartRecord {
  isOpen: boolean;
  isPinned: boolean;
  isCanvasMode: boolean;
}

export interface SnipCapturedPayload {
  path?: unknown;
  x?: unknown;
  y?: unknown;
  width?: unknown;
  height?: unknown;
  noteX?: unknown;
  noteY?: unknown;
}

function num(...values: unknown[]): number | undefined {
  for (const v of values) if (typeof v === 'number' && Number.isFinite(v)) return v;
  return undefined;
}

function randomUuid(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
  }
}

export class SnipFlow {
  private readonly deps: SnipFlowDeps;
  inProgress = false;
  busy = false;
  private start: StartRecord | null = null;
  private readonly handled = new Map<string, number>();

  constructor(deps: SnipFlowDeps) {
    this.deps = deps;
  }

  private toast(message: string): void {
    (this.deps.toast ?? showToast)(message);
  }

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  private clearFlags(): void {
    this.inProgress = false;
    this.busy = false;
    this.start = null;
    this.deps.host()?.clearSelection();
    this.deps.host()?.setSnipActive(false);
    if (typeof document !== 'undefined') document.body.style.cursor = '';
  }

  private showEdge(): Promise<unknown> {
    return invokeQuietly('show_edge', { height: getStoredMobrelSize().height, mode: getStoredTriggerMode() });
  }

  async startSnip(): Promise<void> {
    const host = this.deps.host();
    if (!host) return;
    if (host.isAntiTouch()) {
      host.antiTouchLockdown(true);
      return;
    }
    if (this.inProgress || this.busy) return;
    this.inProgress = true;
    const state = host.panelState();
    const shown = state !== 'closed' && state !== 'closing' && (host.isOpen() || host.isPinned() || host.isCanvasMode());
    this.start = {
      isOpen: shown && host.isOpen(),
      isPinned: shown && (host.isPinned() || host.isCanvasMode()),
      isCanvasMode: shown && host.isCanvasMode(),
    };
    const restore = this.start.isOpen || this.start.isPinned || this.start.isCanvasMode;
    writeText(SNIP_KEYS.restoreMobrel, String(restore));
    host.clearSelection();
    host.setSnipActive(true);
    try {
      await invoke('show_snip_window');
    } catch (error) {
      console.error(snipLogs.startFailed, error);
      await invokeQuietly('hide_snip_window');
      await invokeQuietly('set_mobrel_pass_through', { ignore: false });
      if (!restore && !host.isAntiTouch()) await this.showEdge();
      await invokeQuietly('set_topmost', { topmost: true });
      this.clearFlags();
      this.toast(snipTexts.startFailed);
    }
  }

  /** On "snip-recovered": only the flags. */
  recovered(): void {
    this.clearFlags();
  }

  async restoreAfterSnipWindow(): Promise<void> {
    await invokeQuietly('hide_snip_window');
    await invokeQuietly('set_mobrel_pass_through', { ignore: false });
    const record = this.start;
    this.clearFlags();
    const host = this.deps.host();
    const antiTouch = host?.isAntiTouch() ?? false;
    if (record && (record.isOpen || record.isPinned || record.isCanvasMode) && !antiTouch) {
      host?.markOpen(record.isPinned || record.isCanvasMode);
      host?.setPanelState('pre_open');
      const size = getStoredMobrelSize();
      try {
        await invoke('open_mobrel', { width: size.width, height: size.height, mode: getStoredTriggerMode() });
        host?.setPanelState('open');
      } catch (error) {
        console.error(snipLogs.restoreFailed, error);
        await this.showEdge();
      }
    } else {
      host?.markClosed();
      if (antiTouch) host?.antiTouchLockdown(false);
      else await this.showEdge();
    }
    await invokeQuietly('set_topmost', { topmost: true });
  }

  async failed(message: unknown): Promise<void> {
    console.error(snipLogs.captureFailed, message);
    this.toast(snipTexts.failed);
    await this.restoreAfterSnipWindow();
  }

  async handleSnipCaptured(payload: SnipCapturedPayload | null | undefined): Promise<void> {
    const path = typeof payload?.path === 'string' ? payload.path : '';
    if (!path) {
      this.toast(snipTexts.failed);
      await this.restoreAfterSnipWindow();
      return;
    }
    // A digest, not the path cut to the key's length: in a long cache folder every capture
    // file name lies past the cut and all of them would share one lock.
    const lockKey = `${SNIP_KEYS.captureLock}_${sanitizeLockKey(digestLockKey(path))}`;
    if (!acquireStorageLock(lockKey, CAPTURE_LOCK_MS, this.now())) return;
    const now = this.now();
    for (const [p, time] of this.handled) if (now - time > HANDLED_PATH_MS) this.handled.delete(p);
    if (this.handled.has(path) || this.busy) return;
    this.handled.set(path, now);
    this.busy = true;
    try {
      try {
        (this.deps.shutter ?? playShutterSound)();
      } catch {
        // the sound is a nicety
      }
      this.inProgress = false;
      this.start = null;
      const library = this.deps.library();
      const folderId = library?.currentFolderId() ?? null;
      const item: LibraryItem = {
        id: `snip_${randomUuid()}`,
        type: 'image',
        content: snipTexts.content,
        name: snipTexts.name(now),
        url: convertFileSrc(path),
        path,
        createdAt: now,
      };
      if (folderId) item.folderId = folderId;
      const copied = (this.deps.copy ?? copyScreenshotToClipboard)(path).then(
        () => true,
        (error: unknown) => {
          console.warn(snipLogs.copyDetails, error);
          return false;
        },
      );
      library?.showImages();
      library?.recordUndo(snipTexts.undo);
      library?.putFirst(item);

      let destination: keyof typeof snipTexts.done = 'library';
      const toCanvas = this.deps.host()?.isCanvasMode() ? this.deps.canvasImageFromPath() : undefined;
      if (toCanvas) {
        toCanvas(path);
        destination = 'canvas';
      } else if (readText(SNIP_KEYS.autoPin) === 'true') {
        destination = 'note';
        await this.deps.notes().openFloatingNote(item as never, {
          topmost: true,
          silent: true,
          x: Math.round(num(payload?.noteX, payload?.x) ?? 0),
          y: Math.round(num(payload?.noteY, payload?.y) ?? 0),
          width: Math.round(num(payload?.width) ?? 320),
          height: Math.round(num(payload?.height) ?? 220),
        });
      }
      const [ok, notOk] = snipTexts.done[destination];
      this.toast((await copied) ? ok : notOk);
    } catch (error) {
      console.error(snipLogs.handlingFailed, error);
      this.toast(snipTexts.failed);
      await this.restoreAfterSnipWindow();
    } finally {
      this.clearFlags();
    }
  }
}
