// The header's image search in the workbench: the field with its clear button, and the strip of
// results under the header.
import { useContext, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';

import { thumbnailSource, videoStill } from '../../library/cardHelpers';
import type { LibraryItem } from '../../library/types';
import { formatShortcutLabel } from '../../shared/capabilities';
import { useLibraryModel } from '../../library/libraryLink';
import type { CanvasModel } from '../CanvasModel';
import { assetDisplaySource } from './libraryAssets';
import { assetTexts, searchTexts } from './pickTexts';
import { pageWorkbenchSearch, remainingResults, searchKeyword, SEARCH_LIMIT_START, SearchResultAdder, type WorkbenchSearchModel } from './workbenchSearch';
import { slotPickTexts, WorkflowToolsContext, type WorkflowTools } from '../workflow/workflowTools';
import './pick.css';

const NO_PICK = () => () => undefined;

/** The slot a workflow module asks a picture for, while it asks. */
function useSlotPick(tools: WorkflowTools | null) {
  return useSyncExternalStore(tools?.subscribeSlotPick ?? NO_PICK, () => tools?.slotPick ?? null);
}

/** Whether the library runs on the database (the search needs it). */
function useSqliteMode(): boolean {
  const library = useLibraryModel();
  const subscribe = useMemo(() => (l: () => void) => (library ? library.subscribe(l) : () => undefined), [library]);
  const mode = useSyncExternalStore(subscribe, () => library?.getState().storageMode ?? 'initializing');
  return mode === 'sqlite';
}

export function WorkbenchSearchField({ search = pageWorkbenchSearch() }: { search?: WorkbenchSearchModel }) {
  const state = useSyncExternalStore(search.subscribe, search.getState, search.getState);
  const sqlite = useSqliteMode();
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => () => search.clear(), [search]);
  if (!sqlite) return null;
  return (
    <label className="canvas-search" data-canvas-search="" data-open={state.open ? 'true' : 'false'}>
      <input
        ref={inputRef}
        type="text"
        className="canvas-search__input"
        data-canvas-search-input=""
        data-canvas-edit-control="true"
        value={state.text}
        placeholder={searchTexts.placeholder}
        aria-label={searchTexts.label}
        title={searchTexts.title(formatShortcutLabel('Ctrl+F'))}
        onChange={(e) => search.setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            search.clear();
            inputRef.current?.blur();
          }
        }}
      />
      {state.text !== '' && (
        <button
          type="button"
          className="canvas-search__clear"
          data-canvas-search-clear=""
          title={searchTexts.clear}
          aria-label={searchTexts.clear}
          onClick={() => search.clear()}
        >
          ×
        </button>
      )}
    </label>
  );
}

function resultName(item: LibraryItem): string {
  return String(item.name || item.content || (item.type === 'video' ? assetTexts.video : assetTexts.image));
}

function resultImage(item: LibraryItem): string {
  if (item.type === 'video') return videoStill(item);
  return thumbnailSource(item) || assetDisplaySource(item);
}

/** The results under the header while the search has text. */
export function WorkbenchSearchPanel({ model, search = pageWorkbenchSearch() }: { model: CanvasModel; search?: WorkbenchSearchModel }) {
  const state = useSyncExternalStore(search.subscribe, search.getState, search.getState);
  const page = useSyncExternalStore(model.subscribe, model.getSnapshot, model.getSnapshot);
  const workflows = useContext(WorkflowToolsContext);
  const slotPick = useSlotPick(workflows);
  const adder = useMemo(
    () => new SearchResultAdder((id, point, options) => model.addLibraryAsset(id, point, options), searchTexts.addLabel, () => model.showToast(searchTexts.addFailed)),
    [model],
  );
  const onBoard = useMemo(() => {
    const ids = new Set<string>();
    for (const n of page.nodes) if (typeof n.item?.sourceItemId === 'string') ids.add(n.item.sourceItemId);
    return ids;
  }, [page.nodes]);
  if (!state.open || !searchKeyword(state.text) || !search.enabled) return null;
  const remaining = remainingResults(state);
  const candidates = slotPick ? state.candidates.filter((item) => item.type === 'image') : state.candidates;
  const answered = state.answered === searchKeyword(state.text);
  return (
    <div className="canvas-search-panel" data-canvas-floating-layer="true" data-canvas-search-panel="" data-rows={state.limit > SEARCH_LIMIT_START ? '2' : '1'}>
      {slotPick && (
        <div className="canvas-search-panel__slot" data-canvas-search-slot={slotPick.slotId}>
          <span>{slotPickTexts.banner(slotPick.label)}</span>
          <button type="button" data-canvas-search-slot-cancel="" onClick={() => workflows?.endSlotPick()}>
            {slotPickTexts.cancel}
          </button>
        </div>
      )}
      {answered && candidates.length === 0 && !state.loading ? (
        <div className="canvas-search-panel__empty" data-canvas-search-empty="">{searchTexts.none}</div>
      ) : (
        <div className="canvas-search-panel__strip" data-canvas-search-strip="">
          {candidates.map((item) => {
            const there = onBoard.has(item.id);
            const src = resultImage(item);
            return (
              <button
                key={item.id}
                type="button"
                className="canvas-search-panel__result"
                data-canvas-search-result={item.id}
                data-kind={item.type}
                data-on-board={there ? 'true' : 'false'}
                title={slotPick ? slotPickTexts.setTo(slotPick.label) : searchTexts.addTitle(resultName(item))}
                onClick={() => (slotPick && workflows ? void workflows.fillSlot(item) : void adder.addResult(item.id))}
              >
                {src ? <img src={src} alt="" loading="lazy" decoding="async" draggable={false} /> : <span className="canvas-picker__blank" />}
                {item.type === 'video' && <span className="canvas-picker__play">▶</span>}
                {there ? (
                  <span className="canvas-search-panel__mark" data-canvas-search-check="" title={searchTexts.onBoard}>
                    ✓
                  </span>
                ) : (
                  <span className="canvas-search-panel__mark">+</span>
                )}
              </button>
            );
          })}
          {remaining > 0 && (
            <button type="button" className="canvas-search-panel__more" data-canvas-search-more="" title={searchTexts.loadMoreTitle} onClick={() => search.loadMore()}>
              <span>{searchTexts.loadMore}</span>
              <span>{searchTexts.remaining(remaining)}</span>
            </button>
          )}
        </div>
      )}
    </div>
  );
}
