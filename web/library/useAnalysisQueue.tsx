// Runs the library's analysis queue while the library view is shown: it follows the model's
// items and mode, the window's moves and the user's input, and draws the progress bar.
import { useContext, useEffect, useRef, useState, useSyncExternalStore } from 'react';

import { invoke, withSnakeKeys } from '../shared/bridge';
import { readText, removeKey, writeText } from '../shared/storage';
import { createCell, useStore } from '../shared/store';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import { AnalysisImageReader, encodeJpegOnCanvas, fetchImageAsDataUrl } from './analysisImage';
import { AnalysisQueue, type AnalysisApi } from './analysisQueue';
import { ANALYSIS_IMAGE_EDGE } from './glimraAnalysis';
import { itemsFromReply, LIBRARY_ID } from './items';
import { libraryApi, metadataPatch } from './libraryApi';
import { useLibraryModel } from './libraryLink';
import type { LibraryModel } from './LibraryModel';
import { analysisTexts } from './strings';
import type { LibraryItem } from './types';

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export const analysisCommands: AnalysisApi = {
  async counts() {
    const reply = (await invoke('get_glimra_analysis_counts', withSnakeKeys({ libraryId: LIBRARY_ID }))) as Record<string, unknown>;
    return {
      total: num(reply?.total),
      analyzed: num(reply?.analyzed),
      waitingRetry: num(reply?.waitingRetry),
      skipped: num(reply?.skipped),
    };
  },
  list: (options) => libraryApi.listAssets(options),
  getAssetById: (id) => libraryApi.getAssetById(id),
  // Only the analysis's own fields: the held copy may predate a write of another field (an import
  // repointing the path at its cached copy), which the whole item would undo.
  async storeItem(item, clearFailure) {
    const own = clearFailure ? { glimraProfile: item.glimraProfile } : { glimraAnalysisFailure: item.glimraAnalysisFailure };
    const metadata: LibraryItem = { id: item.id, type: item.type, ...own };
    await libraryApi.updateAsset(item.id, clearFailure ? { metadata, clear_glimra_analysis_failure: true } : { metadata });
  },
  async storeBatch(items) {
    const updates = items.map((item) => ({ ids: [item.id], patch: metadataPatch(item) }));
    return itemsFromReply(await invoke('update_assets_batch', { updates }));
  },
  async clearFailures(ids) {
    const updates = [{ ids: [...ids], patch: { clear_glimra_analysis_failure: true } }];
    return itemsFromReply(await invoke('update_assets_batch', { updates }));
  },
  analyze: (request) => invoke('agent_analyze_glimra', { request }),
};

export const analysisImageReader = new AnalysisImageReader({
  async thumbnail(path) {
    const reply = (await invoke('ensure_image_thumbnail_file', { path, size: ANALYSIS_IMAGE_EDGE })) as Record<string, unknown>;
    const url = typeof reply?.url === 'string' ? reply.url : '';
    return url || (typeof reply?.path === 'string' ? reply.path : '');
  },
  readLocal: (path) => invoke('read_local_image_data_url', { path }),
  cacheWebImage: (url) => invoke('cache_web_image', { url, name: 'local-vision-reference' }),
  fetchAsDataUrl: fetchImageAsDataUrl,
  encodeJpeg: encodeJpegOnCanvas,
});

/** The running queue of the library page (other features ask it for analyses); null before it runs. */
export const runningAnalysis = createCell<AnalysisQueue | null>(null);

const INPUT_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel'] as const;

export function useAnalysisQueue(model: LibraryModel, frame: MobrelFrame | null): AnalysisQueue {
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const [queue] = useState(
    () =>
      new AnalysisQueue(
        {
          mode: () => model.getState().storageMode,
          itemsLoaded: () => model.getState().itemsLoaded,
          windowMoving: () => {
            const flags = frameRef.current?.flags.current;
            return Boolean(flags?.windowMoving || flags?.resizing);
          },
          items: () => model.store.assets,
          replaceHeld: (items) => replaceHeld(model, items),
          bumpPersist: () => model.notePersisted(),
          storage: { get: readText, set: writeText, remove: removeKey },
        },
        analysisCommands,
        analysisImageReader,
      ),
  );

  useEffect(() => {
    runningAnalysis.set(queue);
    const onInput = () => queue.noteInput();
    for (const name of INPUT_EVENTS) window.addEventListener(name, onInput, { capture: true, passive: true });
    // Only what the scheduler reads wakes it: the mode, the loaded flags and the library's writes.
    let seen = '';
    const wakeOnChange = () => {
      const s = model.getState();
      const key = `${s.storageMode}|${s.itemsLoaded}|${s.foldersLoaded}|${s.persistCounter}`;
      if (key === seen) return;
      seen = key;
      if (s.itemsLoaded && s.storageMode !== 'initializing') void queue.recover();
      queue.wake();
    };
    const unsubscribeModel = model.subscribe(wakeOnChange);
    const unsubscribeItems = model.store.subscribe(() => queue.wake());
    wakeOnChange();
    return () => {
      for (const name of INPUT_EVENTS) window.removeEventListener(name, onInput, { capture: true });
      unsubscribeModel();
      unsubscribeItems();
      queue.dispose();
      if (runningAnalysis.get() === queue) runningAnalysis.set(null);
    };
  }, [model, queue]);

  // The window's move or resize ending lets the queue go on.
  const moving = Boolean(frame?.windowMoving || frame?.resizeActive);
  useEffect(() => {
    if (!moving) queue.wake();
  }, [moving, queue]);
  return queue;
}

function replaceHeld(model: LibraryModel, items: readonly LibraryItem[]): void {
  if (items.length === 0) return;
  if (model.getState().storageMode === 'sqlite') {
    model.store.updateAssetsFromQuery(items);
    return;
  }
  const byId = new Map(items.map((i) => [i.id, i] as const));
  model.setAssets((held) => held.map((i) => byId.get(i.id) ?? i));
}

export function AnalysisProgress({ queue }: { queue: AnalysisQueue }) {
  useSyncExternalStore(queue.subscribe, queue.getState, queue.getState);
  const figures = queue.progressFigures();
  if (!figures) return null;
  const { total, analyzed, waitingRetry, skipped } = figures;
  const width = Math.max(2, Math.min(100, ((analyzed + skipped) / Math.max(1, total)) * 100));
  return (
    <div className="library-analysis" data-analysis-progress="">
      <div className="library-analysis__text">
        <span>{analysisTexts.progressTitle}</span>
        <span>
          {analysisTexts.progressDone(analyzed, total)}
          {waitingRetry > 0 ? analysisTexts.progressRetry(waitingRetry) : ''}
          {skipped > 0 ? analysisTexts.progressSkipped(skipped) : ''}
        </span>
      </div>
      <div
        className="library-analysis__bar"
        role="progressbar"
        aria-label={analysisTexts.progressLabel}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(width)}
      >
        <div className="library-analysis__fill" style={{ width: `${width}%` }} />
      </div>
    </div>
  );
}

function QueueRunner({ model }: { model: LibraryModel }) {
  useAnalysisQueue(model, useContext(FrameContext));
  return null;
}

/** Runs the analysis queue over the model the library view lends. */
export function LibraryAnalysis() {
  const model = useLibraryModel();
  return model ? <QueueRunner model={model} /> : null;
}

/** The progress bar of the running queue, where the library view puts it. */
export function AnalysisProgressSlot() {
  const queue = useStore(runningAnalysis);
  return queue ? <AnalysisProgress queue={queue} /> : null;
}
