// Wires the ways of adding items to the page: the shell's file drops, the edge trigger's
// hand-overs, browser image drags and paste.
import { useEffect, useRef } from 'react';

import { getCurrentWindow, listen, type DragDropPayload, type UnlistenFn } from '../shared/shell';
import { mobrelRetract } from '../shell/retract/controls';
import type { MobrelFrame } from '../shell/frame/types';
import { getPanels } from '../shell/panels';
import { phonePairing } from '../shell/phone/phonePairing';
import { PHONE_EVENTS } from '../shell/phone/strings';
import { CHAT_DROP_TARGET, dropLandsOn } from '../shared/dropTargets';
import { extractWebImageDrop, firstImageFile, readFileAsDataUrl } from '../shared/webDrop';
import { pasteAllowed } from './adding';
import { libraryExtensionTarget, pageExtensionDrag } from './extensionDrag';
import { invoke } from '../shared/bridge';
import { LibraryIntake } from './LibraryIntake';
import { MobileInbox } from './mobileInbox';

export const EDGE_FILES_DROPPED = 'edge-files-dropped';

const mobileLogs = { addFailed: '接收手机素材失败:' } as const;
export const EDGE_WEB_IMAGE_DROPPED = 'edge-web-image-dropped';

const WEB_DRAG_TYPES = ['DownloadURL', 'text/html', 'text/uri-list', 'text/x-moz-url', 'text/plain'];

interface WebImagePayload {
  url?: string;
  name?: string;
  fallbackUrls?: string[];
}

function carriesFiles(data: DataTransfer): boolean {
  return Array.from(data.types ?? []).includes('Files');
}

function offersWebImage(data: DataTransfer): boolean {
  try {
    if (extractWebImageDrop(data)) return true;
  } catch {
    // a drag whose data cannot be read yet still offers its types
  }
  if (carriesFiles(data)) return false;
  const types = Array.from(data.types ?? []);
  return WEB_DRAG_TYPES.some((type) => types.includes(type));
}

/** Whether a dialog or the search is open, which keeps paste from adding items. */
function pasteBlockedByPanels(): boolean {
  const p = getPanels();
  return p.textInputShown || p.searchActive || p.folderDialogOpen || p.referenceSearchOpen;
}

function readBlobAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(blob);
  });
}

async function clipboardImages(): Promise<string[]> {
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (!clipboard || typeof clipboard.read !== 'function') return [];
  try {
    const urls: string[] = [];
    for (const entry of await clipboard.read()) {
      const type = entry.types.find((t) => t.startsWith('image/'));
      if (type) urls.push(await readBlobAsDataUrl(await entry.getType(type)));
    }
    return urls.filter(Boolean);
  } catch {
    return [];
  }
}

/**
 * Runs `task` once the page has shown a frame. Reading a long pasted text from the clipboard holds
 * the paste's own task for a while; building, showing and writing the item in that same task made
 * one stall of both.
 */
function afterNextFrame(task: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(task, 0));
  else setTimeout(task, 0);
}

export function useLibraryIntake(intake: LibraryIntake, frame: MobrelFrame | null): void {
  const frameRef = useRef(frame);
  frameRef.current = frame;

  useEffect(() => {
    const antiTouch = () => frameRef.current?.snapshot.current.isAntiTouchMode ?? false;
    const canvasOpen = () => frameRef.current?.canvasMode ?? false;
    const unlisteners: Array<Promise<UnlistenFn>> = [];

    const onShellDrag = (payload: DragDropPayload) => {
      const f = frameRef.current;
      if (payload.type === 'enter' || payload.type === 'over') {
        f?.setDragHold(true);
        mobrelRetract.holdForDrag(true);
        if (!f) return;
        if (canvasOpen()) {
          if (!f.snapshot.current.isOpen) f.openMobrel();
          if (!f.snapshot.current.isPinned) f.setPinned(true);
        } else if (!antiTouch() && !f.snapshot.current.isOpen && !f.snapshot.current.isPinned) {
          f.openMobrel();
        }
        return;
      }
      if (payload.type === 'leave') {
        f?.setDragHold(false);
        mobrelRetract.holdForDrag(false);
        return;
      }
      f?.setDragHold(false);
      mobrelRetract.holdForDrag(false);
      if (antiTouch() || !intake.fileDropAllowed() || canvasOpen()) return;
      if (dropLandsOn(payload.position, CHAT_DROP_TARGET)) return;
      void intake.addDroppedPathsToLibrary(payload.paths ?? []);
    };
    unlisteners.push(getCurrentWindow().onDragDropEvent((e) => onShellDrag(e.payload)));

    unlisteners.push(
      listen<unknown>(EDGE_FILES_DROPPED, (e) => {
        if (antiTouch() || !intake.fileDropAllowed() || canvasOpen()) return;
        const paths = Array.isArray(e.payload) ? e.payload.filter((p): p is string => typeof p === 'string') : [];
        void intake.addDroppedPathsToLibrary(paths);
      }),
    );
    unlisteners.push(
      listen<WebImagePayload>(EDGE_WEB_IMAGE_DROPPED, (e) => {
        if (antiTouch() || canvasOpen()) return;
        const p = e.payload ?? {};
        if (typeof p.url !== 'string' || !p.url) return;
        void intake.addWebImageToLibrary(p.url, p.name, Array.isArray(p.fallbackUrls) ? p.fallbackUrls : []);
      }),
    );

    // Browser image drags, in the capture phase so that the grid's own handlers see them after.
    const onDragOver = (event: DragEvent) => {
      if (antiTouch() || canvasOpen() || !event.dataTransfer) return;
      if (!offersWebImage(event.dataTransfer)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    };
    const onDrop = (event: DragEvent) => {
      // An extension drag's drop belongs to the page's extension router.
      if (antiTouch() || canvasOpen() || !event.dataTransfer || pageExtensionDrag().active) return;
      const parsed = extractWebImageDrop(event.dataTransfer);
      if (!parsed) return;
      event.preventDefault();
      frameRef.current?.setDragHold(false);
      const file = firstImageFile(event.dataTransfer);
      void (async () => {
        if (file) {
          try {
            const dataUrl = await readFileAsDataUrl(file);
            await intake.addWebImageToLibrary(dataUrl, file.name || parsed.name, [parsed.url, ...parsed.fallbackUrls]);
            return;
          } catch {
            // fall back to the parsed address
          }
        }
        await intake.addWebImageToLibrary(parsed.url, parsed.name, parsed.fallbackUrls);
      })();
    };
    window.addEventListener('dragenter', onDragOver, true);
    window.addEventListener('dragover', onDragOver, true);
    window.addEventListener('drop', onDrop, true);

    const onPaste = (event: ClipboardEvent) => {
      if (canvasOpen() || !pasteAllowed(document.activeElement, pasteBlockedByPanels())) return;
      const data = event.clipboardData;
      if (!data) return;
      const images: Blob[] = [];
      let text = '';
      // Each look at the items asks the clipboard's owner again (WebKitGTK reads its own data type
      // for the list, which an owner may answer with all it holds: 5 MB of text took 100 ms);
      // images among them are listed as "Files".
      const files = Array.from(data.types ?? []).includes('Files');
      for (const entry of files ? Array.from(data.items ?? []) : []) {
        if (entry.kind === 'file' && entry.type.startsWith('image/')) {
          const blob = entry.getAsFile();
          if (blob) images.push(blob);
        }
      }
      if (images.length === 0) text = data.getData('text/plain') ?? '';
      if (images.length > 0) {
        event.preventDefault();
        void Promise.all(images.map(readBlobAsDataUrl)).then((urls) => intake.addPastedImages(urls.filter(Boolean)));
        return;
      }
      if (text.trim() !== '') {
        event.preventDefault();
        afterNextFrame(() => void intake.addPastedText(text));
        return;
      }
      // WebKitGTK leaves images out of a paste into a page that is not editable; the
      // asynchronous clipboard still has them while the paste is being handled.
      void clipboardImages().then((urls) => {
        if (urls.length > 0) void intake.addPastedImages(urls);
      });
    };
    document.addEventListener('paste', onPaste);

    // Items from the phone: the page's repeat filter first, then a new asset each, filed once the
    // library can store it; what the native side still keeps from before this load comes too.
    const inbox = new MobileInbox({
      ready: () => intake.mobileFilingReady(),
      stores: (id) => intake.storesItem(id),
      file: (payload, quiet) => intake.fileMobileItem(payload, antiTouch(), quiet),
      pending: async () => {
        const list = await invoke('get_pending_mobile_items', {});
        return Array.isArray(list) ? (list as Array<Record<string, unknown>>) : [];
      },
      filed: async (ids) => {
        await invoke('mark_mobile_items_filed', { ids });
      },
      onError: (error) => console.error(mobileLogs.addFailed, error),
    });
    let dropsFiled = false;
    const onLibraryChange = () => {
      inbox.pump();
      if (dropsFiled || !intake.mobileFilingReady()) return;
      dropsFiled = true;
      void pageExtensionDrag().fileLeftDrops(libraryExtensionTarget(intake));
    };
    const stopInbox = intake.onLibraryChange(onLibraryChange);
    unlisteners.push(
      listen<unknown>(PHONE_EVENTS.dataReceived, (e) => {
        const payload =
          e.payload && typeof e.payload === 'object' && !Array.isArray(e.payload) ? (e.payload as Record<string, unknown>) : {};
        if (!phonePairing().acceptItem(payload)) {
          inbox.dropped(payload);
          return;
        }
        inbox.receive(payload);
      }),
    );
    onLibraryChange();

    const stopExtension = pageExtensionDrag().setLibrary(libraryExtensionTarget(intake));

    return () => {
      stopInbox();
      inbox.dispose();
      stopExtension();
      window.removeEventListener('dragenter', onDragOver, true);
      window.removeEventListener('dragover', onDragOver, true);
      window.removeEventListener('drop', onDrop, true);
      document.removeEventListener('paste', onPaste);
      for (const pending of unlisteners) void pending.then((stop) => stop());
    };
  }, [intake]);
}
