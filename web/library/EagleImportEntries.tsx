// The two Eagle entries of the settings panel and the status box under them, with the import
// wired to the library view of this window.
import { flattenFolderTree, type FolderRecord } from '../shared/folders';
import { normalizeLocalPath, toDisplaySource } from '../shared/paths';
import { invokeLoose } from '../shared/bridge';
import { dialog } from '../shared/shell/plugins';
import { showToast } from '../shared/toast';
import { useStore } from '../shared/store';
import { webImageCacheDir } from '../shell/settings/settingsState';
import { EAGLE_ADD_BATCH, EagleImporter, isRunning, nextFrame, type EagleImportHost, type EagleImportState } from './eagleImport';
import { eagleTexts as t } from './eagleStrings';
import { PAGE_SIZE } from './items';
import { libraryApi } from './libraryApi';
import { libraryModel, queueItemFollowUp } from './libraryLink';
import type { LibraryModel } from './LibraryModel';
import type { LibraryItem } from './types';
import { makeUndoEntry } from './undo';

/** Rows asked of the library at a time when looking for what an import already brought in. */
export const KNOWN_ENTRIES_PAGE = 1000;

function model(): LibraryModel {
  const current = libraryModel();
  if (!current) throw new Error('library view not ready');
  return current;
}

/** The list in tree order: parents before their children, folders of unknown parents last. */
export function treeOrder(folders: readonly FolderRecord[]): FolderRecord[] {
  const ordered = flattenFolderTree(folders).map((row) => row.folder);
  const placed = new Set(ordered.map((f) => f.id));
  return [...ordered, ...folders.filter((f) => !placed.has(f.id))];
}

function noteKnown(item: LibraryItem, ids: Set<string>, paths: Set<string>): void {
  if (typeof item.eagleId === 'string' && item.eagleId.trim()) ids.add(item.eagleId.trim());
  for (const key of ['eagleSourcePath', 'path'] as const) {
    const path = typeof item[key] === 'string' ? normalizeLocalPath(item[key] as string) : '';
    if (path) paths.add(path);
  }
}

export function libraryEagleHost(): EagleImportHost {
  return {
    invoke: invokeLoose,
    async chooseFolder(title) {
      const chosen = await dialog.open({ directory: true, multiple: false, title });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      return typeof path === 'string' && path ? path : null;
    },
    async knownEntries() {
      const m = model();
      const ids = new Set<string>();
      const paths = new Set<string>();
      for (const item of m.store.assets) noteKnown(item, ids, paths);
      if (m.getState().storageMode === 'sqlite') {
        for (let offset = 0; ; offset += KNOWN_ENTRIES_PAGE) {
          const rows = await libraryApi.listAssets({ offset, limit: KNOWN_ENTRIES_PAGE });
          for (const item of rows) noteKnown(item, ids, paths);
          if (rows.length < KNOWN_ENTRIES_PAGE) break;
        }
      }
      return { ids, paths };
    },
    folders: () => model().getState().folders,
    pushUndoStep(label, addedIds) {
      const m = model();
      const s = m.getState();
      const entry = makeUndoEntry(
        label,
        { items: m.store.assets, folders: s.folders, activeFolder: s.activeFolder, activeTab: s.activeTab },
        { addedIds },
      );
      // Filed after the view moved to the imported folder, which starts a new undo history.
      return () => m.undoStack.push(entry);
    },
    saveFolderList(added) {
      const m = model();
      m.foldersTouched = true;
      m.setView({ folders: treeOrder([...m.getState().folders, ...added]) });
    },
    async addLibraryItemsFront(items) {
      const m = model();
      m.invalidateQueries();
      if (m.getState().storageMode !== 'sqlite') {
        // The legacy library is the held list itself: last batch first, so the list ends in the
        // import's order; a frame between batches.
        for (let end = items.length; end > 0; end -= EAGLE_ADD_BATCH) {
          await m.store.prependAssetsAndPersist(items.slice(Math.max(0, end - EAGLE_ADD_BATCH), end));
          if (end - EAGLE_ADD_BATCH > 0) await nextFrame();
        }
        return;
      }
      // The view holds one page of them, as its paging would; the rest go to storage only (the
      // order comes from the rows' times, not from the order of the writes) and the view's
      // paging reads them from there. The counts follow each batch.
      try {
        await m.store.prependAssetsAndPersist(items.slice(0, PAGE_SIZE));
      } catch {
        // the store keeps retrying the write and says so
      }
      for (let start = PAGE_SIZE; start < items.length; start += EAGLE_ADD_BATCH) {
        await nextFrame();
        try {
          await m.store.persistUnheld(items.slice(start, start + EAGLE_ADD_BATCH));
        } catch {
          // the store keeps retrying the write and says so
        }
      }
      // The held page now starts where storage does again.
      if (items.length > PAGE_SIZE) void m.loadFirstPage();
    },
    replaceItems(copies) {
      const m = model();
      const byId = new Map(copies.map((copy) => [copy.id, copy] as const));
      const held = new Set(m.store.assets.map((item) => item.id));
      if (copies.some((copy) => held.has(copy.id))) {
        m.invalidateQueries();
        m.setAssets((items) =>
          items.map((current) => {
            const copy = byId.get(current.id);
            if (!copy) return current;
            const { eagleSourcePath: _source, eagleThumbnailPath: _thumb, ...rest } = current;
            return { ...rest, path: copy.path, url: copy.url, sourceUrl: copy.sourceUrl, originalUrl: copy.originalUrl } as LibraryItem;
          }),
        );
      }
      const stored = copies.filter((copy) => !held.has(copy.id));
      return m.store
        .updateUnheld(stored.map((item) => ({ item, cleared: ['eagleSourcePath', 'eagleThumbnailPath'] })))
        .catch((error: unknown) => console.warn('[eagle-import] repointing stored items failed', error));
    },
    queueItemFollowUp,
    setCurrentFolder: (id) => model().setView({ activeFolder: id }),
    setTypeFilter: (tab) => model().setView({ activeTab: tab }),
    showNotice: (message) => showToast(message),
    webImageCacheDir,
    toDisplay: (path) => toDisplaySource(path),
  };
}

let shared: EagleImporter | null = null;

/** The main window's one importer. */
export function eagleImporter(): EagleImporter {
  shared ??= new EagleImporter(libraryEagleHost());
  return shared;
}

function chip(state: EagleImportState): string {
  if (state.phase === 'idle') return t.chipIdle;
  if (state.phase === 'done') return t.chipDone(state.imported);
  if (state.phase === 'error') return t.chipFailed;
  if (state.imported > 0) return `${state.imported}/${state.total || '?'}`;
  return t.chipWorking;
}

export function EagleImportEntries({ importer = eagleImporter() }: { importer?: EagleImporter }) {
  const state = useStore(importer.state);
  const running = isRunning(state);
  const d = state.diagnostics;
  const showCache = state.phase === 'caching' || state.cached > 0 || state.failed > 0;
  const offline = () => void importer.importFromOfflineLibrary();
  return (
    <div className="q-settings__eagle" data-eagle-phase={state.phase}>
      <button
        type="button"
        className="q-settings__row q-settings__entry"
        data-setting="eagle-import"
        title={t.apiHint}
        disabled={running}
        onClick={() => void importer.importFromEagleApi()}
      >
        <span className="q-settings__label">{t.apiEntry}</span>
        <span className="q-settings__value">
          {running && <span className="q-settings__spinner" aria-hidden="true" />}
          {chip(state)}
        </span>
      </button>
      <button
        type="button"
        className="q-settings__row q-settings__entry"
        data-setting="eagle-offline-import"
        title={t.offlineHint}
        disabled={running}
        onClick={offline}
      >
        <span className="q-settings__label">{t.offlineEntry}</span>
        <span className="q-settings__value">{t.offlineHint}</span>
      </button>
      {state.phase !== 'idle' && (
        <div className="q-settings__eagle-status" data-eagle-status role="status">
          <div data-eagle-message>{state.message || t.boxDefault}</div>
          {state.phase === 'error' && d && (
            <div className="q-settings__eagle-diagnostics" data-eagle-diagnostics>
              <div>
                {t.eagleOpen}
                {d.eagleOpen ? t.yes : t.notDetected}
              </div>
              <div>
                {t.portOpen}
                {d.portAccessible ? t.yes : t.no}
              </div>
              <div>
                {t.libraryOpen}
                {d.libraryOpen === null ? t.unknown : d.libraryOpen ? t.yes : t.no}
              </div>
              {d.apiVersion && (
                <div>
                  {t.apiVersion}
                  {d.apiVersion.toUpperCase()}
                </div>
              )}
              <button type="button" onClick={offline}>
                {t.offlineButton}
              </button>
            </div>
          )}
          {showCache && (
            <div data-eagle-cache>
              {t.cacheLine(state.cached)}
              {state.failed > 0 && t.cacheFailures(state.failed)}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
