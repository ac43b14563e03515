// The library view in the main window's content area: type tabs and search, the asset grid with
// its cards, the empty states, thumbnail upkeep and undo.
import './libraryPanels';
import {
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type MouseEvent as ReactMouseEvent,
} from 'react';

import { formatShortcutLabel, isPrimaryModifier } from '../shared/capabilities';
import { initialShortcuts, loadShortcuts, type Shortcuts } from '../shared/shortcuts';
import { readText, writeText } from '../shared/storage';
import { showToast } from '../shared/toast';
import { FrameContext } from '../shell/frame/FrameContext';
import {
  announceLibraryStorageMode,
  libraryExtensions,
  provideItemFollowUp,
  provideLibraryModel,
  useLibraryExtensions,
} from './libraryLink';
import { SEARCH_INPUT_ATTRIBUTE, setPanels, usePanels } from '../shell/panels';
import { isSingleHttpUrl } from './cardHelpers';
import {
  CARD_WIDTH_KEY,
  CARD_WIDTH_RANGE,
  DEFAULT_CARD_WIDTH,
  DEFAULT_MEDIA_HEIGHT,
  MEDIA_HEIGHT_KEY,
  MEDIA_HEIGHT_RANGE,
  storedSize,
  wheelResize,
} from './gridLayout';
import { SearchIcon } from '../shared/icons';
import { aiGeneratedFolderTree, filterShownItems, isDataImageUrl } from './items';
import { LazyImageRootContext } from './LazyImage';
import { LibraryAssetCard } from './LibraryAssetCard';
import { LibraryFolders } from './LibraryFolders';
import { publishLibraryFolders } from './librarySession';
import { LibraryIntake } from './LibraryIntake';
import { clickCard, exitSelectMode, startSelectionWith, useSelection } from './librarySelection';
import { closeConfirm, deleteItemsWithConfirmation } from './deleteFlow';
import { exportItems } from './exportSelection';
import { ImagePreview, openImagePreview, openVideoPlayer, VideoPlayer } from './MediaPreview';
import { MoveItemsDialog } from './MoveItemsDialog';
import { ConfirmDialog, SelectionBar } from './SelectionControls';
import { selectedHeldItems } from './selectionRules';
import { useSelectShortcut } from './useSelectShortcut';
import { LibraryModel } from './LibraryModel';
import { QuickNote } from './QuickNote';
import { useCardDrag } from './useCardDrag';
import { useLibraryIntake } from './useLibraryIntake';
import { ALL_LABEL } from './classification';
import { ClassificationBar, useClassifiedView } from './ClassificationView';
import { AnalysisProgressSlot, runningAnalysis } from './useAnalysisQueue';
import { MobrelAssetGrid } from './MobrelAssetGrid';
import { cardTexts, libraryLogs, libraryTexts, TAB_LABELS, undoLabels } from './strings';
import { ThumbnailUpkeep } from './thumbnailUpkeep';
import type { LibraryItem, LibraryTab, MediaSize } from './types';
import './library.css';

export const SEARCH_DEBOUNCE_MS = 250;
export const LARGE_SHOWN_LIST = 240;

export interface LibraryViewProps {
  /** A model made by the caller (tests); by default the view makes and starts its own. */
  model?: LibraryModel;
  /** The image preview; by default the view's own, with the shown images as its gallery. */
  onOpenImage?: (displaySource: string, item: LibraryItem, thumbnailSource: string) => void;
  /** The video player; by default the view's own. */
  onOpenVideo?: (item: LibraryItem) => void;
  /** The delete flow for images; by default the view's confirmation with the local files. */
  onDeleteImage?: (item: LibraryItem, label: string) => void;
  /** A card dropped on a folder row or the home entry ("all"). */
  onDropOnFolder?: (itemId: string, folderId: string) => void;
  /** A card dropped on the open canvas at a client point. */
  onDropOnCanvas?: (item: LibraryItem, clientX: number, clientY: number) => void;
}

function isEditableFocus(): boolean {
  const element = document.activeElement;
  return (
    element instanceof HTMLElement &&
    (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.tagName === 'SELECT' || element.isContentEditable)
  );
}

function useLibraryState(model: LibraryModel) {
  const state = useSyncExternalStore(model.subscribe, model.getState, model.getState);
  const items = useSyncExternalStore(model.store.subscribe, model.store.getAssets, model.store.getAssets);
  return { state, items };
}

export function LibraryView({ model: given, onOpenImage, onOpenVideo, onDeleteImage, onDropOnFolder, onDropOnCanvas }: LibraryViewProps) {
  const [model] = useState(
    () =>
      given ??
      new LibraryModel({
        // Undo also ends the selection and closes the item dialogs.
        onUndoApplied: () => {
          exitSelectMode();
          closeConfirm();
          setPanels({ multiSelect: false, moveItemsDialogOpen: false, confirmDialogOpen: false });
          libraryExtensions().onUndoApplied?.();
        },
      }),
  );
  const [folders] = useState(() => new LibraryFolders(model));
  useEffect(() => provideLibraryModel(model), [model]);
  const extensions = useLibraryExtensions();
  const frame = useContext(FrameContext);
  const { state, items } = useLibraryState(model);
  const panels = usePanels();
  const selection = useSelection();
  const selectionRef = useRef(selection.selected);
  selectionRef.current = selection.selected;
  const [scrollElement, setScrollElement] = useState<HTMLDivElement | null>(null);
  const [cardWidth, setCardWidth] = useState(() =>
    storedSize(readText(CARD_WIDTH_KEY), DEFAULT_CARD_WIDTH, CARD_WIDTH_RANGE),
  );
  const [mediaHeight, setMediaHeight] = useState(() =>
    storedSize(readText(MEDIA_HEIGHT_KEY), DEFAULT_MEDIA_HEIGHT, MEDIA_HEIGHT_RANGE),
  );
  const [isResizing, setIsResizing] = useState(false);
  const isResizingRef = useRef(false);
  isResizingRef.current = isResizing;
  const [shortcuts, setShortcuts] = useState<Shortcuts>(initialShortcuts);

  // ---- start-up and lifetime ----

  const upkeep = useMemo(
    () =>
      new ThumbnailUpkeep({
        getItems: () => model.store.assets,
        setAssets: (update) => model.setAssets(update),
        updateUnheld: (item) =>
          void model.updateUnheldItem(item).catch((error: unknown) => console.warn(libraryLogs.quickAccessVideoThumbFailed, error)),
      }),
    [model],
  );

  // A new video without a still gets one; images get theirs as their cards show.
  useEffect(
    () =>
      provideItemFollowUp((item) => {
        if (item.type === 'video' && !item.thumbnail) upkeep.ensureItemThumbnail(item);
      }),
    [upkeep],
  );

  useEffect(() => {
    if (!given) void model.start();
    return () => {
      upkeep.stop();
      if (!given) model.dispose();
    };
  }, [model, given, upkeep]);

  // The sidebar's folder rail works on this view's folders.
  useEffect(() => {
    publishLibraryFolders(folders);
    return () => {
      publishLibraryFolders(null);
      folders.dispose();
    };
  }, [folders]);

  useEffect(() => {
    let alive = true;
    void loadShortcuts(initialShortcuts()).then((next) => {
      if (alive) setShortcuts(next);
    });
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => writeText(CARD_WIDTH_KEY, String(cardWidth)), [cardWidth]);
  useEffect(() => writeText(MEDIA_HEIGHT_KEY, String(mediaHeight)), [mediaHeight]);

  // ---- adding items: drops, paste and the quick note ----

  const frameLive = useRef(frame);
  frameLive.current = frame;
  const intake = useMemo(
    () =>
      new LibraryIntake(model, {
        showPanel: () => frameLive.current?.openMobrel(),
        queueAnalysis: (added) => runningAnalysis.get()?.queueAnalysis(added),
      }),
    [model],
  );
  useLibraryIntake(intake, frame);

  useCardDrag(scrollElement, {
    itemById: (id) => model.store.assets.find((item) => item.id === id),
    dragSet: (item) => {
      const chosen = selectedHeldItems(model.store.assets, selectionRef.current);
      return chosen.length > 1 && chosen.some((i) => i.id === item.id) ? chosen : [item];
    },
    canvasOpen: () => frameLive.current?.canvasMode ?? false,
    resizing: () => isResizingRef.current,
    dropOnFolder: (itemId, folderId) => {
      if (live.current.onDropOnFolder) live.current.onDropOnFolder(itemId, folderId);
      else folders.moveItemToFolder(itemId, folderId === 'all' ? null : folderId);
    },
    dropOnCanvas: (item, x, y) => {
      if (live.current.onDropOnCanvas) live.current.onDropOnCanvas(item, x, y);
      else libraryExtensions().onDropOnCanvas?.(item, x, y);
    },
    dragOut: (dragged) => void intake.dragOut(dragged),
  });

  // ---- search: the field's text reaches the query 250 ms after it last changed ----

  const searchInput = panels.searchQuery;
  const searchActive = panels.searchActive;
  useEffect(() => {
    const timer = setTimeout(() => model.setView({ searchText: searchInput }), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [model, searchInput]);
  const updateSnapshot = frame?.updateSnapshot;
  useEffect(() => {
    model.setView({ searchActive });
    updateSnapshot?.({ isSearchActive: searchActive });
  }, [model, searchActive, updateSnapshot]);

  // ---- what the grid shows ----

  const canvasMode = frame?.canvasMode ?? false;
  const gridShown = !canvasMode && state.activeTab !== 'calendar' && state.activeTab !== 'notes';
  useEffect(() => model.setView({ gridShown }), [model, gridShown]);

  const setFolderView = frame?.setFolderView;
  useEffect(() => {
    setFolderView?.(state.folders, state.activeFolder === 'all' ? null : state.activeFolder);
  }, [setFolderView, state.folders, state.activeFolder]);

  // Only what the filter reads: a count or the loading flag changing leaves the shown list as it is,
  // and the grid does not lay out its cards again.
  const { activeTab, activeFolder, searchText, searchActive: searchOn, folders: folderList, storageMode } = state;
  const folderShown = useMemo(() => {
    if (!gridShown) return [];
    const view = { activeTab, activeFolder, searchText, searchActive: searchOn, folders: folderList };
    return filterShownItems(items, view, undefined, storageMode === 'sqlite' ? model.store.isQueryRow : undefined);
  }, [model, items, activeTab, activeFolder, searchText, searchOn, folderList, gridShown, storageMode]);

  // The AI classification view filters what the folder shows by the items' analysis labels.
  const { classified, activeLabel, shown, dimension: classificationDimension } = useClassifiedView(items, folderShown, gridShown);

  const shownIds = useMemo(() => shown.map((i) => i.id), [shown]);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const selectedSet = useMemo(() => new Set(selection.selected), [selection.selected]);
  useSelectShortcut(gridShown && shown.length > 0);

  const aiTree = useMemo(() => aiGeneratedFolderTree(state.folders), [state.folders]);
  const selectionScopeKey = [state.activeTab, state.activeFolder, state.searchText, '', '', ''].join('|');

  // ---- thumbnail upkeep follows the held items ----

  useEffect(() => {
    upkeep.shrinkLargeThumbnails(items);
  }, [upkeep, items]);
  useEffect(() => {
    upkeep.ensureQuickAccessVideo(state.quickAccess);
  }, [upkeep, state.quickAccess]);

  // ---- undo ----

  // The board's undo falls back to the lent model's; the canvas loads once the storage mode is known.
  useEffect(() => announceLibraryStorageMode(state.storageMode), [state.storageMode]);

  const frameRef = useRef(frame);
  frameRef.current = frame;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.repeat || event.shiftKey || event.altKey || event.key.toLowerCase() !== 'z') return;
      if (!isPrimaryModifier(event)) return;
      const f = frameRef.current;
      if (f && (!f.showCondition || f.canvasMode)) return;
      if (isEditableFocus()) return;
      event.preventDefault();
      model.undo();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [model]);

  // ---- the cards' operations (stable: the cards re-render only for their own changes) ----

  const live = useRef({ onOpenImage, onOpenVideo, onDeleteImage, onDropOnFolder, onDropOnCanvas });
  live.current = { onOpenImage, onOpenVideo, onDeleteImage, onDropOnFolder, onDropOnCanvas };

  const handlers = useMemo(
    () => ({
      onResizeStart: () => setIsResizing(true),
      onResize: (width: number, height: number) => {
        setCardWidth(Math.round(width));
        setMediaHeight(Math.round(height));
      },
      onResizeEnd: () => setIsResizing(false),
      onRemove: (item: LibraryItem) => {
        if (item.isQuickAccess) {
          showToast(libraryTexts.starProtected);
          return;
        }
        if (item.type === 'image') {
          if (live.current.onDeleteImage) live.current.onDeleteImage(item, undoLabels.deleteImage);
          else deleteItemsWithConfirmation(model, [item], { label: undoLabels.deleteImage });
          return;
        }
        model.removeItems([item], undoLabels.deleteCard);
      },
      onRemoveFromFolder: (item: LibraryItem) => {
        model.recordUndo(undoLabels.removeFromFolder);
        model.updateItem(item.id, (held) => {
          const { folderId: _folder, ...rest } = held;
          return rest as LibraryItem;
        });
      },
      onTogglePin: (item: LibraryItem) => {
        const flag = !item.isQuickAccess;
        model.recordUndo(flag ? undoLabels.pin : undoLabels.unpin);
        void model.setQuickAccess(item, flag);
      },
      onImageClick: (source: string, item: LibraryItem, thumb: string) => {
        if (live.current.onOpenImage) {
          live.current.onOpenImage(source, item, thumb);
          return;
        }
        const gallery = shownRef.current.filter((i) => i.type === 'image');
        openImagePreview(item, { galleryItems: gallery, galleryIndex: gallery.findIndex((i) => i.id === item.id) });
      },
      onVideoClick: (item: LibraryItem) => {
        if (!item.path) return;
        if (live.current.onOpenVideo) live.current.onOpenVideo(item);
        else openVideoPlayer(item);
      },
      onToggleSelect: (event: ReactMouseEvent, item: LibraryItem) =>
        clickCard(
          shownRef.current.map((i) => i.id),
          item.id,
          event.shiftKey,
        ),
      onUpdateRemark: (id: string, remark: string, lines: string[]) => {
        model.recordUndo(undoLabels.editRemark);
        model.updateItem(id, (held) => {
          const next: LibraryItem = { ...held, remark };
          if (lines.length > 0) next.remarks = lines;
          else delete next.remarks;
          return next;
        });
        libraryExtensions().onRemarkEdited?.(id, remark, lines);
      },
      onUpdateText: (id: string, text: string) => {
        if (text.trim() === '') {
          showToast(cardTexts.textEmpty);
          return;
        }
        model.history.recordTextEdit(id, undoLabels.editText);
        model.updateItem(id, (held) => updatedText(held, text));
        libraryExtensions().onTextEdited?.(id, text);
      },
      // The cards keep their first handlers: the note button asks the windows area at click time.
      onCreateFloatingNote: (item: LibraryItem) => libraryExtensions().onCreateFloatingNote?.(item),
      onTextEditStart: (id: string) => model.history.textEditStart(id, undoLabels.editText),
      onTextEditEnd: (id: string) => model.history.textEditEnd(id),
      showToast,
      onEnsureThumbnail: (item: LibraryItem) => upkeep.ensureItemThumbnail(item),
    }),
    [model, upkeep],
  );

  const onVisibleItemsChange = useCallback(
    (rendered: LibraryItem[]) => {
      for (const item of rendered) upkeep.ensureItemThumbnail(item);
    },
    [upkeep],
  );

  const onWheel = useCallback(
    (event: WheelEvent) => {
      const next = wheelResize(cardWidth, mediaHeight, event.deltaY);
      setCardWidth(next.cardWidth);
      setMediaHeight(next.mediaHeight);
    },
    [cardWidth, mediaHeight],
  );

  const largeShownList = shown.length >= LARGE_SHOWN_LIST;
  const renderItem = useCallback(
    (item: LibraryItem, largeList: boolean, reportMediaSize: (size: MediaSize) => void) => {
      const prefer =
        !largeShownList ||
        item.type !== 'image' ||
        Boolean(item.thumbnail) ||
        (item.folderId !== undefined && aiTree.has(item.folderId)) ||
        isDataImageUrl(item.sourceUrl) ||
        isDataImageUrl(item.originalUrl);
      return (
        <LibraryAssetCard
          item={item}
          cardWidth={cardWidth}
          mediaHeight={mediaHeight}
          isResizing={isResizing}
          isSelectMode={selection.selectMode}
          isSelected={selectedSet.has(item.id)}
          preferFullImageSource={prefer}
          optimizeLargeList={largeList}
          selectionScopeKey={selectionScopeKey}
          {...handlers}
          onMediaDimensionsResolved={(_id, size) => reportMediaSize(size)}
        />
      );
    },
    [cardWidth, mediaHeight, isResizing, largeShownList, aiTree, selectionScopeKey, handlers, selection.selectMode, selectedSet],
  );

  // ---- search field ----

  // Typing opens the search; clearing the field closes it.
  const onSearchChange = (text: string) => setPanels({ searchQuery: text, searchActive: text !== '' });
  const closeSearch = () => setPanels({ searchQuery: '', searchActive: false });

  const label = (accelerator: string) => formatShortcutLabel(accelerator);
  const canvasKey = label(shortcuts.update_canvas_shortcut);
  const libraryEmpty = state.itemsLoaded && !state.loading && state.total === 0;
  const noMatch = !libraryEmpty && state.itemsLoaded && !state.loading && state.total > 0 && shown.length === 0;

  // ---- the selection's actions ----

  const selectedItems = () => selectedHeldItems(model.store.assets, selection.selected);
  const onExport = () => {
    void exportItems(selectedItems()).then((result) => {
      if (result && result.ok > 0) exitSelectMode();
    });
  };
  const onDeleteSelected = () =>
    deleteItemsWithConfirmation(model, selectedItems(), { label: undoLabels.batchDelete, afterDelete: exitSelectMode });
  // A card pressed with Shift outside the select mode starts it with that card.
  const onGridClickCapture = (event: ReactMouseEvent) => {
    if (selection.selectMode || !event.shiftKey) return;
    const card = (event.target as HTMLElement).closest<HTMLElement>('[data-library-card]');
    if (!card?.dataset.libraryCard) return;
    event.preventDefault();
    event.stopPropagation();
    startSelectionWith(card.dataset.libraryCard);
  };

  return (
    <div className="library-view" data-library-view="" data-storage-mode={state.storageMode}>
      <AnalysisProgressSlot />
      <div className="library-toolbar">
        <div className="library-tabs" role="tablist">
          {TAB_LABELS.map(([id, text]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={state.activeTab === id}
              className="library-tab"
              data-active={state.activeTab === id ? 'true' : 'false'}
              onClick={() => model.setView({ activeTab: id as LibraryTab })}
            >
              {text}
            </button>
          ))}
        </div>
        <SelectionBar
          shownIds={shownIds}
          onEnter={() => setPanels({ settingsOpen: false, settingsSection: null, searchQuery: '', searchActive: false })}
          onExport={onExport}
          onMove={() => setPanels({ moveItemsDialogOpen: true })}
          onDelete={onDeleteSelected}
        />
        <label className="library-search" data-active={searchActive ? 'true' : 'false'}>
          <SearchIcon />
          <input
            type="search"
            value={searchInput}
            placeholder={libraryTexts.searchPlaceholder}
            {...{ [SEARCH_INPUT_ATTRIBUTE]: '' }}
            onChange={(e) => onSearchChange(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                closeSearch();
              }
            }}
            onBlur={(e) => {
              if (e.target.value === '') closeSearch();
            }}
          />
        </label>
      </div>
      {classified && (
        <ClassificationBar
          dimension={classificationDimension}
          activeLabel={activeLabel}
          shownCount={folderShown.length}
          groups={classified.groups}
        />
      )}
      <QuickNote
        buttonShown={!canvasMode && state.activeTab !== 'calendar' && state.activeTab !== 'notes'}
        onSave={(text) => intake.addQuickNote(text)}
      />
      <div className="library-scroll" ref={setScrollElement} data-library-scroll="" onClickCapture={onGridClickCapture}>
        {!gridShown && !canvasMode && extensions.renderTab?.(state.activeTab)}
        {gridShown && (
          <LazyImageRootContext.Provider value={scrollElement}>
            {libraryEmpty ? (
              <div className="library-empty" data-library-empty="library">
                <p className="library-empty__title">{libraryTexts.emptyLibraryTitle}</p>
                <p>
                  {libraryTexts.emptyLibraryHint(
                    label(shortcuts.update_snip_shortcut),
                    label(shortcuts.update_text_shortcut),
                    label(shortcuts.update_search_shortcut),
                  )}
                </p>
                <p>{libraryTexts.emptyLibraryCanvas(canvasKey)}</p>
              </div>
            ) : noMatch ? (
              <div className="library-empty" data-library-empty="no-match">
                <p className="library-empty__title">{libraryTexts.noMatchTitle}</p>
                <p>{libraryTexts.noMatchHint}</p>
                <p>{libraryTexts.noMatchCanvas(canvasKey)}</p>
                <p>{libraryTexts.noMatchCommon}</p>
              </div>
            ) : null}
            <MobrelAssetGrid
              items={shown}
              windowOffset={state.windowOffset}
              hasMore={state.hasMore}
              isLoading={state.loading}
              cardWidth={cardWidth}
              mediaHeight={mediaHeight}
              resetKey={state.queryKey}
              scrollContainer={scrollElement}
              isResizing={isResizing}
              onLoadMore={() => void model.loadNextPage()}
              onLoadPrevious={() => void model.loadPreviousPage()}
              total={state.storageMode === 'sqlite' && shown.length > 0 && activeLabel === ALL_LABEL ? state.total : undefined}
              onJumpTo={(row) => void model.jumpTo(row)}
              onWheel={onWheel}
              onVisibleItemsChange={onVisibleItemsChange}
              renderItem={renderItem}
            />
            {shown.length > 0 && (
              <p className="library-footer">
                {libraryTexts.gridFooter(canvasKey, label(shortcuts.update_trigger_shortcut))}
              </p>
            )}
          </LazyImageRootContext.Provider>
        )}
      </div>
      {panels.moveItemsDialogOpen && (
        <MoveItemsDialog
          folders={folders}
          itemIds={selectedItems().map((i) => i.id)}
          onClose={() => setPanels({ moveItemsDialogOpen: false })}
          onMoved={exitSelectMode}
        />
      )}
      <ConfirmDialog />
      <ImagePreview />
      <VideoPlayer />
    </div>
  );
}

/** A card's new text: a single address makes the item a link, anything else plain text. */
export function updatedText(item: LibraryItem, text: string): LibraryItem {
  if (isSingleHttpUrl(text)) {
    const url = text.trim();
    return { ...item, name: cardTexts.linkName, url, path: url, isUrl: true, content: text };
  }
  const next: LibraryItem = { ...item, content: text, isUrl: false };
  for (const key of ['url', 'path', 'sourceUrl', 'pageUrl', 'originalUrl'] as const) delete next[key];
  if (item.isUrl || item.name === cardTexts.linkName) next.name = cardTexts.textFragment;
  return next;
}
