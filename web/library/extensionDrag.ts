// The browser extension's image drags, for the whole page: while one is on, a drop anywhere picks
// the target (the board when it lands on the canvas surface, else the library with the folder under
// the pointer), and the committed image goes to exactly that one target.
import { invoke as shellInvoke } from '../shared/bridge';
import { emitTo as shellEmitTo, listen, type UnlistenFn } from '../shared/shell';
import type { WebImageDetails } from './adding';
import { isHttpUrl } from './items';
import { EXTENSION_SAVE_FAILED } from './LibraryIntake';
import { FOLDER_DROP_SELECTOR } from './useCardDrag';

export const EXTENSION_DRAG_STARTED = 'browser-extension-image-drag-started';
export const EXTENSION_DRAG_CANCELLED = 'browser-extension-image-drag-cancelled';
export const EXTENSION_DROP_COMMITTED = 'browser-extension-image-drop-committed';
export const ACCEPT_WEB_DRAG = 'browser_extension_accept_current_web_drag';
export const PENDING_WEB_DROPS = 'get_pending_web_drops';
export const WEB_DROPS_FILED = 'mark_web_drops_filed';

export const extensionDragLogs = {
  acceptFailed: 'browser extension drag accept failed:',
} as const;

/** What the browser extension reports with "browser-extension-image-drop-committed". */
export interface ExtensionDropPayload {
  dragId?: string;
  localPath?: string;
  dataUrl?: string;
  imageUrl?: string;
  imageTitle?: string;
  alt?: string;
  pageTitle?: string;
  pageUrl?: string;
  width?: number;
  height?: number;
  sourceType?: string;
}

type Point = { x: number; y: number };
type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type EmitTo = (label: string, event: string, payload?: unknown) => Promise<void>;

/** The open board: it claims drops on its surface (giving the board point) and adds the image. */
export interface ExtensionCanvasTarget {
  pointFor(event: DragEvent): Point | null;
  add(payload: ExtensionDropPayload, point: Point): Promise<unknown>;
}

/** The library: `folderId` is the folder row under the pointer ("all" = the root), else none. */
export interface ExtensionLibraryTarget {
  add(payload: ExtensionDropPayload, folderId: string | undefined): Promise<unknown>;
}

type Recorded = { kind: 'canvas'; point: Point } | { kind: 'library'; folderId: string | undefined };

export type CommitRoute = 'canvas' | 'library' | 'no-source' | 'no-target';

export interface ExtensionDragOptions {
  invoke?: Invoke;
  emitTo?: EmitTo;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function hasExtensionSource(payload: ExtensionDropPayload | null | undefined): boolean {
  return Boolean(text(payload?.localPath) || text(payload?.dataUrl) || text(payload?.imageUrl));
}

function folderUnder(target: EventTarget | null): string | undefined {
  const element = target instanceof Element ? target : null;
  const row = element?.closest<HTMLElement>(FOLDER_DROP_SELECTOR);
  return row?.dataset.folderDrop || undefined;
}

export class ExtensionDragRouter {
  private drag: string | null = null;
  private recorded: Recorded | null = null;
  private canvas: ExtensionCanvasTarget | null = null;
  private library: ExtensionLibraryTarget | null = null;
  private users = 0;
  /** Drops filed (or being filed) by this page, by drag id. */
  private readonly handledDrops = new Set<string>();
  private detach: (() => void) | null = null;
  private readonly invoke: Invoke;
  private readonly emitTo: EmitTo;

  constructor(options: ExtensionDragOptions = {}) {
    this.invoke = options.invoke ?? (shellInvoke as Invoke);
    this.emitTo = options.emitTo ?? shellEmitTo;
  }

  /** Whether an extension drag is on: the page's own drop handlers leave drops to the router. */
  get active(): boolean {
    return this.drag !== null;
  }

  /** Registers the board while the workbench is shown; gives the unregistering function. */
  setCanvas(target: ExtensionCanvasTarget): () => void {
    this.canvas = target;
    this.use();
    return () => {
      if (this.canvas === target) this.canvas = null;
      this.release();
    };
  }

  setLibrary(target: ExtensionLibraryTarget): () => void {
    this.library = target;
    this.use();
    return () => {
      if (this.library === target) this.library = null;
      this.release();
    };
  }

  started(dragId: unknown): void {
    this.drag = text(dragId) || 'pending';
    this.recorded = null;
  }

  cancelled(): void {
    this.drag = null;
    this.recorded = null;
  }

  /** A drop during an extension drag is captured wherever it lands; false when none is on. */
  pageDrop(event: DragEvent): boolean {
    if (!this.drag) return false;
    event.preventDefault();
    event.stopPropagation();
    const point = this.canvas?.pointFor(event) ?? null;
    const recorded: Recorded = point ? { kind: 'canvas', point } : { kind: 'library', folderId: folderUnder(event.target) };
    this.recorded = recorded;
    const forget = () => {
      if (this.recorded === recorded) this.recorded = null;
    };
    void this.invoke<unknown>(ACCEPT_WEB_DRAG, {}).then(
      (reply) => {
        if (!reply) forget();
      },
      (error: unknown) => {
        forget();
        console.warn(extensionDragLogs.acceptFailed, error);
      },
    );
    return true;
  }

  /** The committed image: to the recorded target, else the library. */
  async committed(payload: ExtensionDropPayload | null | undefined): Promise<CommitRoute> {
    const recorded = this.recorded;
    this.recorded = null;
    this.drag = null;
    const data = payload ?? {};
    const dragId = text(data.dragId);
    if (dragId) this.handledDrops.add(dragId);
    if (!hasExtensionSource(data)) {
      this.tellFailed(data.dragId);
      this.filed(dragId);
      return 'no-source';
    }
    const canvas = recorded?.kind === 'canvas' ? this.canvas : null;
    const library = this.library;
    if (!canvas && !library) {
      // The native side keeps the drop; the library's next load files it.
      this.tellFailed(data.dragId);
      return 'no-target';
    }
    try {
      if (canvas && recorded?.kind === 'canvas') await canvas.add(data, recorded.point);
      else await library!.add(data, recorded?.kind === 'library' ? recorded.folderId : undefined);
    } catch {
      // each target reports its own failure to the user and the edge window
    }
    this.filed(dragId);
    return canvas ? 'canvas' : 'library';
  }

  /**
   * Drops the native side accepted but no page filed (a reload or a kill came between): into the
   * library's root, once the library can store them.
   */
  async fileLeftDrops(library: ExtensionLibraryTarget): Promise<number> {
    let left: unknown = [];
    try {
      left = await this.invoke<unknown>(PENDING_WEB_DROPS, {});
    } catch (error) {
      console.warn(extensionDragLogs.acceptFailed, error);
      return 0;
    }
    let filed = 0;
    for (const drop of Array.isArray(left) ? (left as ExtensionDropPayload[]) : []) {
      const dragId = text(drop?.dragId);
      if (!dragId || this.handledDrops.has(dragId)) continue;
      this.handledDrops.add(dragId);
      if (hasExtensionSource(drop)) {
        try {
          await library.add(drop, undefined);
          filed += 1;
        } catch {
          // reported by the library like a live drop's failure
        }
      }
      this.filed(dragId);
    }
    return filed;
  }

  private filed(dragId: string): void {
    if (!dragId) return;
    void this.invoke<unknown>(WEB_DROPS_FILED, { dragIds: [dragId] }).catch(() => undefined);
  }

  private tellFailed(dragId: unknown): void {
    void this.emitTo('edge', EXTENSION_SAVE_FAILED, { dragId }).catch(() => undefined);
  }

  // The page's listeners live while any target is registered, once however many there are.
  private use(): void {
    this.users += 1;
    if (this.users === 1 && typeof window !== 'undefined') this.detach = this.attach();
  }

  private release(): void {
    this.users = Math.max(0, this.users - 1);
    if (this.users === 0) {
      this.detach?.();
      this.detach = null;
      this.cancelled();
    }
  }

  private attach(): () => void {
    const unlisteners: Array<Promise<UnlistenFn>> = [
      listen<{ dragId?: unknown }>(EXTENSION_DRAG_STARTED, (e) => this.started(e.payload?.dragId)),
      listen<unknown>(EXTENSION_DRAG_CANCELLED, () => this.cancelled()),
      listen<ExtensionDropPayload>(EXTENSION_DROP_COMMITTED, (e) => void this.committed(e.payload)),
    ];
    // Without a taken dragover the page gets no drop outside the areas that accept drops.
    const onDragOver = (event: DragEvent) => {
      if (!this.drag) return;
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
    };
    const onDrop = (event: DragEvent) => void this.pageDrop(event);
    window.addEventListener('dragenter', onDragOver, true);
    window.addEventListener('dragover', onDragOver, true);
    window.addEventListener('drop', onDrop, true);
    return () => {
      window.removeEventListener('dragenter', onDragOver, true);
      window.removeEventListener('dragover', onDragOver, true);
      window.removeEventListener('drop', onDrop, true);
      for (const pending of unlisteners) void pending.then((stop) => stop());
    };
  }
}

/** The library's side of the hand-over (the intake's operation). */
export interface ExtensionImageAdder {
  addExtensionImageToLibrary(url: string, name: string | undefined, fallbackUrls: readonly string[], details?: WebImageDetails): Promise<unknown>;
}

/** The committed payload as the library's web-image hand-over, filed in the folder dropped on. */
export function libraryExtensionTarget(adder: ExtensionImageAdder): ExtensionLibraryTarget {
  return {
    add: (payload, folderId) => {
      const imageUrl = text(payload.imageUrl);
      const dataUrl = text(payload.dataUrl);
      const name = [payload.imageTitle, payload.alt, payload.pageTitle].map(text).find(Boolean);
      const details: WebImageDetails = {
        ...(isHttpUrl(imageUrl) ? { sourceUrl: imageUrl } : {}),
        ...(text(payload.pageUrl) ? { pageUrl: text(payload.pageUrl) } : {}),
        ...(text(payload.pageTitle) ? { pageTitle: text(payload.pageTitle) } : {}),
        ...(text(payload.alt) ? { imageAlt: text(payload.alt) } : {}),
        ...(typeof payload.width === 'number' ? { width: payload.width } : {}),
        ...(typeof payload.height === 'number' ? { height: payload.height } : {}),
        ...(text(payload.sourceType) ? { sourceType: text(payload.sourceType) } : {}),
        ...(text(payload.dragId) ? { dragId: text(payload.dragId) } : {}),
        ...(text(payload.localPath) ? { localPath: text(payload.localPath) } : {}),
        // The home entry files it at the root: an empty folder id keeps the active folder out.
        ...(folderId ? { folderId: folderId === 'all' ? '' : folderId } : {}),
      };
      return adder.addExtensionImageToLibrary(imageUrl || dataUrl, name, imageUrl && dataUrl ? [dataUrl] : [], details);
    },
  };
}

let pageRouter: ExtensionDragRouter | null = null;

/** The page's one router. */
export function pageExtensionDrag(): ExtensionDragRouter {
  pageRouter ??= new ExtensionDragRouter();
  return pageRouter;
}
