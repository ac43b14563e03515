// Everything that brings content onto the open board from outside: drops on the surface, the
// shell's file drops, the edge trigger's hand-overs, the browser extension's image drags, the
// system clipboard, and copying an image node out to it.
import { useEffect, useMemo, useRef, type RefObject } from 'react';

import { pageExtensionDrag } from '../library/extensionDrag';
import { invoke as shellInvoke } from '../shared/bridge';
import { getCurrentWindow, listen, type DragDropPayload, type UnlistenFn } from '../shared/shell';
import { webImageCacheDir } from '../shell/settings/settingsState';
import type { CanvasAdditions, PlacementView } from './additions';
import type { CanvasModel } from './CanvasModel';
import { canvasTexts } from './strings';
import { NativeDropRules, physicalToLogical, routeSurfaceDrop, type DropRoute } from './dropRouting';
import type { LibraryAssetOptions } from './pick/libraryAssets';
import { CanvasClipboard, clipboardContent, offersImageCopy, type ClipboardContent } from './systemClipboard';
import type { CanvasNodeRecord } from './types';
import { CanvasWebImages, measureImage, type ExtensionDropPayload } from './webImages';

export const EDGE_FILES_DROPPED = 'edge-files-dropped';
export const EDGE_WEB_IMAGE_DROPPED = 'edge-web-image-dropped';
type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Point = { x: number; y: number };

/** What the surface offers: board coordinates and the view for placement. */
export interface IntakeSurface {
  clientToBoard(clientX: number, clientY: number): Point;
  view(): PlacementView | null;
  contains(target: EventTarget | null): boolean;
}

export interface IntakeOptions {
  invoke?: Invoke;
  now?: () => number;
  measure?: (src: string) => Promise<{ width: number; height: number }>;
  cacheDir?: () => Promise<string>;
  /** Adds a library asset at a client point; the model's own adder by default. */
  addLibraryAsset?: (assetId: string, clientPoint: Point | null, options: LibraryAssetOptions) => Promise<string>;
  readClipboardImages?: () => Promise<File[]>;
}

/** Image entries of the asynchronous clipboard as files (WebKitGTK leaves them out of a paste event). */
export async function asyncClipboardImages(): Promise<File[]> {
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (!clipboard || typeof clipboard.read !== 'function') return [];
  try {
    const files: File[] = [];
    for (const entry of await clipboard.read()) {
      const type = entry.types.find((t) => t.startsWith('image/'));
      if (type) files.push(new File([await entry.getType(type)], '', { type }));
    }
    return files;
  } catch {
    return [];
  }
}

export class CanvasIntake {
  readonly rules: NativeDropRules;
  readonly webImages: CanvasWebImages;
  readonly clipboard: CanvasClipboard;
  /** The last pointer of a drag over the window, in page pixels. */
  pointer: Point | null = null;
  private readonly invoke: Invoke;

  constructor(
    private readonly model: CanvasModel,
    private readonly additions: CanvasAdditions,
    private readonly surface: IntakeSurface,
    private readonly options: IntakeOptions = {},
  ) {
    this.invoke = options.invoke ?? (shellInvoke as Invoke);
    const now = options.now ?? Date.now;
    const measure = options.measure ?? measureImage;
    const view = () => surface.view();
    this.rules = new NativeDropRules(now);
    this.webImages = new CanvasWebImages(model, { invoke: this.invoke, measure, view, now, cacheDir: options.cacheDir ?? webImageCacheDir });
    this.clipboard = new CanvasClipboard(model, { invoke: this.invoke, measure, view, now });
  }

  private boardPoint(client: Point | null): Point | null {
    return client ? this.surface.clientToBoard(client.x, client.y) : null;
  }

  private addAsset(assetId: string, clientPoint: Point | null, options: LibraryAssetOptions): Promise<string> {
    if (this.options.addLibraryAsset) return this.options.addLibraryAsset(assetId, clientPoint, options);
    return this.model.addLibraryAsset(assetId, clientPoint, options);
  }

  // ---- drops on the surface ----

  surfaceDrop(data: DataTransfer, clientX: number, clientY: number): Promise<DropRoute> {
    this.rules.noteDomDrop();
    const point = this.surface.clientToBoard(clientX, clientY);
    return routeSurfaceDrop(data, point, {
      addLibraryAsset: (id) => this.addAsset(id, { x: clientX, y: clientY }, {}),
      addWebImage: (url, name, at, fallbacks) => this.webImages.addWebImage(url, name, at, fallbacks),
      addDroppedPaths: (paths, at) => this.additions.addDroppedPaths(paths, at, this.surface.view()),
      addDroppedFiles: async (images, videoPaths, total, hasJson, at) => {
        const nodes: Array<CanvasNodeRecord | null> = [];
        for (const file of images) {
          nodes.push(await this.clipboard.imageNodeFromFile(file, nodes.length, at).catch(() => null));
        }
        for (const path of videoPaths) {
          nodes.push(await this.additions.nodeForLocalFile(path, nodes.length, at, this.surface.view()));
        }
        return this.additions.addDroppedMedia(nodes, total, hasJson);
      },
      recordDrop: (key) => this.additions.recordDrop(key),
      toast: (message) => this.model.showToast(message),
      noteWebImageDrop: () => this.rules.noteWebImageDrop(),
    });
  }

  // ---- the shell's and the edge trigger's drops ----

  shellDrag(payload: DragDropPayload, scaleFactor: number): Promise<number> | null {
    if (payload.position && payload.type !== 'leave') this.pointer = physicalToLogical(payload.position, scaleFactor);
    if (payload.type !== 'drop') return null;
    return this.dropPaths(payload.paths ?? []);
  }

  dropPaths(paths: readonly string[]): Promise<number> | null {
    if (paths.length === 0 || !this.rules.accepts(paths)) return null;
    return this.additions.addDroppedPaths([...paths], this.boardPoint(this.pointer), this.surface.view());
  }

  edgeWebImage(payload: { url?: unknown; name?: unknown; fallbackUrls?: unknown } | null | undefined): Promise<unknown> | null {
    const url = typeof payload?.url === 'string' ? payload.url : '';
    if (!url) return null;
    this.rules.noteWebImageDrop();
    const fallbacks = Array.isArray(payload?.fallbackUrls) ? payload!.fallbackUrls.filter((u): u is string => typeof u === 'string') : [];
    const name = typeof payload?.name === 'string' ? payload.name : undefined;
    return this.webImages.addWebImage(url, name, this.boardPoint(this.pointer), fallbacks);
  }

  // ---- the browser extension's image drags (routed by the page's extension router) ----

  /** The board point of a drop that landed on the surface, else null. */
  extensionPoint(event: DragEvent): Point | null {
    return this.surface.contains(event.target) ? this.surface.clientToBoard(event.clientX, event.clientY) : null;
  }

  addExtensionImage(payload: ExtensionDropPayload, point: Point): Promise<unknown> {
    return this.webImages.addExtensionImage(payload, point);
  }

  // ---- clipboard ----

  /**
   * The paste rule: the board's own clipboard when it is preferred or the system one is empty,
   * else the system clipboard's images or text. Gives whether the paste was taken.
   */
  paste(data: DataTransfer | null): boolean {
    const content: ClipboardContent = clipboardContent(data);
    const boardCount = this.model.clipboardSize;
    const hasText = content.text.trim() !== '';
    if ((this.model.preferBoardClipboard && boardCount > 0) || (content.files.length === 0 && !hasText && boardCount > 0)) {
      this.model.pasteNodes(null);
      return true;
    }
    if (content.files.length > 0 || hasText) {
      this.model.preferBoardClipboard = false;
      void this.clipboard.pasteSystemClipboard(content, null);
      return true;
    }
    void (this.options.readClipboardImages ?? asyncClipboardImages)().then((files) => {
      if (files.length === 0) return;
      this.model.preferBoardClipboard = false;
      void this.clipboard.pasteSystemClipboard({ files, text: '' }, null);
    });
    return false;
  }

  /** Copies nodes to the board clipboard; a single image also goes to the system clipboard. */
  async copyNodes(ids: readonly string[]): Promise<number> {
    const copied = this.model.copyNodes(ids);
    if (copied.length === 0) return 0;
    if (copied.length === 1 && offersImageCopy(copied[0])) {
      const ok = await this.clipboard.copyImageToSystemClipboard(copied[0], false);
      this.model.showToast(ok ? canvasTexts.copiedImage : canvasTexts.copiedImageFailed);
    } else {
      this.model.showToast(canvasTexts.copied(copied.length));
    }
    return copied.length;
  }
}

/** The board's intake while the workbench is shown, wired to the shell's events. */
export function useCanvasIntake(
  model: CanvasModel,
  additions: CanvasAdditions,
  surfaceRef: RefObject<HTMLElement>,
  clientToBoard: (x: number, y: number) => Point,
  scale: () => number,
): CanvasIntake {
  const toBoard = useRef(clientToBoard);
  toBoard.current = clientToBoard;
  const intake = useMemo(
    () =>
      new CanvasIntake(model, additions, {
        clientToBoard: (x, y) => toBoard.current(x, y),
        view: () => {
          const s = surfaceRef.current;
          return s ? { scrollLeft: s.scrollLeft, scrollTop: s.scrollTop, clientWidth: s.clientWidth, clientHeight: s.clientHeight, scale: scale() } : null;
        },
        contains: (target) => Boolean(surfaceRef.current && target instanceof Node && surfaceRef.current.contains(target)),
      }),
    [model, additions, surfaceRef, scale],
  );

  useEffect(() => {
    const unlisteners: Array<Promise<UnlistenFn>> = [];
    let scaleFactor = typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1;
    const win = getCurrentWindow();
    const refreshScale = () => {
      void win.scaleFactor().then(
        (s) => {
          if (typeof s === 'number' && s > 0) scaleFactor = s;
        },
        () => undefined,
      );
    };
    refreshScale();
    unlisteners.push(
      win.onDragDropEvent((e) => {
        if (e.payload?.type === 'enter') refreshScale();
        if (e.payload) void intake.shellDrag(e.payload, scaleFactor);
      }),
    );
    unlisteners.push(
      listen<unknown>(EDGE_FILES_DROPPED, (e) => {
        const paths = Array.isArray(e.payload) ? e.payload.filter((p): p is string => typeof p === 'string') : [];
        void intake.dropPaths(paths);
      }),
    );
    unlisteners.push(listen<{ url?: unknown; name?: unknown; fallbackUrls?: unknown }>(EDGE_WEB_IMAGE_DROPPED, (e) => void intake.edgeWebImage(e.payload)));
    const stopExtension = pageExtensionDrag().setCanvas({
      pointFor: (event) => intake.extensionPoint(event),
      add: (payload, point) => intake.addExtensionImage(payload, point),
    });
    return () => {
      stopExtension();
      for (const pending of unlisteners) void pending.then((stop) => stop());
    };
  }, [intake]);

  return intake;
}
