// The folder rail: the main window's sidebar with the home entry, the folder tree (a list with
// names, or a column of tiles), the handles for its sizes and the quick navigation below.
import {
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type DragEvent as ReactDragEvent,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from 'react';

import { flattenFolderTree, folderPathLabel, type FolderRecord } from '../shared/folders';
import { PlusIcon, TrashIcon } from '../shared/icons';
import { LongPress } from '../shared/longPress';
import { writeText } from '../shared/storage';
import { useStore } from '../shared/store';
import { FrameContext } from '../shell/frame/FrameContext';
import { usePreferences } from '../shell/settings/settingsState';
import { FolderContextMenu, FolderCreateDialog, FolderMoveDialog } from './FolderDialogs';
import {
  clampRailHeight,
  clampSidebarWidth,
  contextMenuPosition,
  FOLDER_KEYS,
  folderIdsFromDrag,
  FOLDER_DRAG_TYPE,
  HOME_LONG_PRESS_MS,
  isInvalidMoveTarget,
  passedDragThreshold,
  readRailHeight,
  readSidebarWidth,
  ROOT_FOLDER,
  shownFolderCounts,
  visibleRun,
} from './folderRules';
import { folderTexts } from './folderStrings';
import type { LibraryFolders } from './LibraryFolders';
import { usePublishedLibraryFolders } from './librarySession';
import { openImagePreview } from './MediaPreview';
import { QuickNav } from './QuickNav';
import { mobrelActions } from '../shell/retract/controls';
import { showToast } from '../shared/toast';
import './folders.css';

const FADE_ROWS = { folders: 7, icons: 4 } as const;

/** What the rail shows and does for the board in canvas mode; the page's composition lends it. */
export interface FolderRailBoard {
  /** The root entry's label and title in canvas mode. */
  rootLabel: string;
  rootTitle: string;
  /** The title of the list that the root entry opens. */
  rootListTitle: string;
  /** Lists a folder's images and videos (null: every folder's) beside the entry at `anchor`. */
  openFolder: (folderId: string | null, title: string, anchor: { right: number; top: number }) => void;
  /** The board's own section under the folder tree. */
  renderSection: (layout: 'folders' | 'icons', folders: LibraryFolders) => ReactNode;
}

interface FolderRailProps {
  folders?: LibraryFolders;
  notesList?: ReactNode;
  board?: FolderRailBoard;
}

/** The sidebar of the main window; renders once the library view has published its folders. */
export function FolderRail({ folders: given, notesList, board }: FolderRailProps) {
  const published = usePublishedLibraryFolders();
  const folders = given ?? published;
  if (!folders) return <aside className="folder-rail" data-mobrel-sidebar="" />;
  return <FolderRailBody folders={folders} notesList={notesList} board={board} />;
}

interface PressState {
  id: string;
  x: number;
  y: number;
  pointerId: number;
  dragging: boolean;
}

function dropIdAt(x: number, y: number): string | null {
  const element = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(x, y) : null;
  const target = element?.closest<HTMLElement>('[data-folder-drop]');
  return target?.dataset.folderDrop ?? null;
}

function FolderRailBody({ folders: ops, notesList, board }: FolderRailProps & { folders: LibraryFolders }) {
  const model = ops.model;
  const state = useSyncExternalStore(model.subscribe, model.getState, model.getState);
  const ui = useStore(ops.ui);
  const frame = useContext(FrameContext);
  const { sidebarLayout } = usePreferences();
  const layout = sidebarLayout === 'icons' ? 'icons' : 'folders';
  const [width, setWidth] = useState(readSidebarWidth);
  const [railHeight, setRailHeight] = useState(() => clampRailHeight(readRailHeight(), window.innerHeight));
  const press = useRef<PressState | null>(null);
  const suppressClick = useRef(false);
  const frameLive = useRef(frame);
  frameLive.current = frame;
  const [longPress] = useState(
    () =>
      new LongPress(() => {
        const f = frameLive.current;
        const toggle = mobrelActions().toggleWorkbench;
        if (toggle) toggle();
        else f?.setCanvasMode(!f.canvasMode);
      }, HOME_LONG_PRESS_MS),
  );
  useEffect(() => () => longPress.cancel(), [longPress]);
  const shownBoard = frame?.canvasMode ? board : undefined;
  const canvasMode = shownBoard !== undefined;

  /** In canvas mode a click on a folder (or the root entry) lists its images and videos. */
  const openPicker = (event: ReactMouseEvent, folderId: string | null, title: string) => {
    const r = (event.currentTarget as HTMLElement).getBoundingClientRect();
    shownBoard?.openFolder(folderId, title, { right: r.right, top: r.top });
  };

  const rows = useMemo(() => flattenFolderTree(state.folders, ui.collapsed), [state.folders, ui.collapsed]);
  const rowIds = useMemo(() => rows.map((r) => r.folder.id), [rows]);
  const hasChildren = useMemo(() => new Set(state.folders.map((f) => f.parentId).filter(Boolean) as string[]), [state.folders]);
  const counts = useMemo(() => shownFolderCounts(state.folders, state.folderCounts), [state.folders, state.folderCounts]);

  // ---- folder drag by pointer ----

  useEffect(() => {
    const onMove = (event: PointerEvent) => {
      const p = press.current;
      if (!p || event.pointerId !== p.pointerId) return;
      if (!p.dragging) {
        if (!passedDragThreshold(event.clientX - p.x, event.clientY - p.y)) return;
        p.dragging = true;
        const selected = ops.ui.get().selected;
        const dragged = selected.includes(p.id) ? selected : [p.id];
        ops.setUi({ dragging: dragged, selected: dragged });
      }
      const target = dropIdAt(event.clientX, event.clientY);
      const dragged = ops.ui.get().dragging;
      ops.setUi({
        dropTarget: target === null ? null : { id: target, invalid: isInvalidMoveTarget(ops.folders, dragged, target) },
      });
    };
    const onUp = (event: PointerEvent) => {
      const p = press.current;
      if (!p || event.pointerId !== p.pointerId) return;
      press.current = null;
      if (!p.dragging) return;
      suppressClick.current = true;
      setTimeout(() => {
        suppressClick.current = false;
      }, 0);
      const dragged = ops.ui.get().dragging;
      const target = dropIdAt(event.clientX, event.clientY);
      ops.setUi({ dragging: [], dropTarget: null });
      if (target === null) return;
      if (isInvalidMoveTarget(ops.folders, dragged, target)) {
        showToast(folderTexts.invalidMove);
        return;
      }
      void ops.moveFolders(dragged, target === ROOT_FOLDER ? null : target);
    };
    const onCancel = () => {
      if (!press.current) return;
      press.current = null;
      ops.setUi({ dragging: [], dropTarget: null });
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onCancel);
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', onCancel);
    };
  }, [ops]);

  const onRowPointerDown = (event: ReactPointerEvent, id: string) => {
    if (event.button !== 0 || ui.renaming) return;
    const target = event.target as HTMLElement;
    if (target.closest('button, input, textarea')) return;
    press.current = { id, x: event.clientX, y: event.clientY, pointerId: event.pointerId, dragging: false };
  };

  const onRowClick = (event: ReactMouseEvent, id: string) => {
    if (suppressClick.current) return;
    if ((event.target as HTMLElement).closest('button, input')) return;
    if (canvasMode && !event.ctrlKey && !event.metaKey && !event.shiftKey) {
      openPicker(event, id, state.folders.find((f) => f.id === id)?.name ?? '');
      return;
    }
    if (event.ctrlKey || event.metaKey) {
      ops.toggleSelected(id);
      return;
    }
    if (event.shiftKey) {
      ops.selectRun(visibleRun(rowIds, ops.ui.get().anchor, id));
      return;
    }
    ops.openFolder(id);
  };

  const onContextMenu = (event: ReactMouseEvent, id: string) => {
    event.preventDefault();
    const place = contextMenuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
    ops.openContextMenu(id, place.x, place.y);
  };

  // ---- the browser's own drag and drop of folders ----

  const dropProps = (id: string) => ({
    'data-folder-drop': id,
    onDragOver: (event: ReactDragEvent) => {
      if (!event.dataTransfer.types.includes(FOLDER_DRAG_TYPE)) return;
      event.preventDefault();
    },
    onDrop: (event: ReactDragEvent) => {
      const ids = folderIdsFromDrag(event.dataTransfer);
      if (ids.length === 0) return;
      event.preventDefault();
      if (isInvalidMoveTarget(ops.folders, ids, id)) {
        showToast(folderTexts.invalidMove);
        return;
      }
      void ops.moveFolders(ids, id === ROOT_FOLDER ? null : id);
    },
  });

  // ---- home entry: a click opens the root view, a long press toggles the canvas ----

  const onHomePointerDown = (event: ReactPointerEvent) => longPress.down(event.button);
  const endHomePress = () => longPress.cancel();
  const onHomeClick = (event: ReactMouseEvent) => {
    if (longPress.takeClick() || suppressClick.current) return;
    if (shownBoard) openPicker(event, null, shownBoard.rootListTitle);
    else ops.openFolder(ROOT_FOLDER);
  };

  // ---- size handles ----

  const startWidthDrag = (event: ReactPointerEvent) => {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = width;
    const mobrelWidth = frame?.width ?? window.innerWidth;
    let latest = startWidth;
    const move = (e: PointerEvent) => {
      latest = clampSidebarWidth(startWidth + e.clientX - startX, mobrelWidth);
      setWidth(latest);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      writeText(FOLDER_KEYS.width, String(latest));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const startHeightDrag = (event: ReactPointerEvent) => {
    event.preventDefault();
    const startY = event.clientY;
    const start = railHeight;
    let latest = start;
    const move = (e: PointerEvent) => {
      latest = clampRailHeight(start + e.clientY - startY, window.innerHeight);
      setRailHeight(latest);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      writeText(FOLDER_KEYS.railHeight, String(latest));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const dragSet = new Set(ui.dragging);
  const selectedSet = new Set(ui.selected);
  const drop = ui.dropTarget;
  const fades = rows.length > FADE_ROWS[layout];

  const rowState = (id: string) => ({
    'data-selected': selectedSet.has(id) ? 'true' : 'false',
    'data-active': state.activeFolder === id ? 'true' : 'false',
    'data-dragging': dragSet.has(id) ? 'true' : 'false',
    'data-drop-target': drop?.id === id ? (drop.invalid ? 'invalid' : 'valid') : undefined,
  });

  const rowButtons = (folder: FolderRecord) => (
    <>
      <button
        type="button"
        className="folder-rail__icon-button"
        data-folder-delete=""
        title={hasChildren.has(folder.id) ? folderTexts.deleteWithChildren : folderTexts.deleteAlone}
        onClick={() => ops.deleteFolders(ops.actionTargets(folder.id))}
      >
        <TrashIcon />
      </button>
      <button
        type="button"
        className="folder-rail__icon-button"
        data-folder-new-sub=""
        title={folderTexts.newSubfolderIn(folder.name)}
        onClick={() => ops.openCreateDialog(folder.id)}
      >
        <PlusIcon />
      </button>
    </>
  );

  const toggle = (folder: FolderRecord) =>
    hasChildren.has(folder.id) ? (
      <button
        type="button"
        className="folder-rail__toggle"
        data-folder-toggle=""
        title={ui.collapsed.includes(folder.id) ? folderTexts.expand : folderTexts.collapse}
        aria-expanded={!ui.collapsed.includes(folder.id)}
        onClick={() => ops.toggleCollapsed(folder.id)}
      >
        {ui.collapsed.includes(folder.id) ? '▸' : '▾'}
      </button>
    ) : (
      <span className="folder-rail__toggle-space" />
    );

  const nameOrInput = (folder: FolderRecord, path: string) =>
    ui.renaming?.id === folder.id ? (
      <input
        className="folder-rail__rename"
        data-folder-rename=""
        autoFocus
        value={ui.renaming.text}
        onChange={(e) => ops.setUi({ renaming: { id: folder.id, text: e.target.value } })}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            ops.renameFolder(folder.id, e.currentTarget.value);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            ops.cancelRename();
          }
        }}
        onBlur={(e) => {
          if (ops.ui.get().renaming?.id === folder.id) ops.renameFolder(folder.id, e.currentTarget.value);
        }}
      />
    ) : (
      <span
        className="folder-rail__name"
        title={folderTexts.rowTitle(path)}
        onDoubleClick={() => ops.startRename(folder.id)}
      >
        {layout === 'icons' && folder.parentId ? `↳${folder.name}` : folder.name}
      </span>
    );

  const homeCount = counts.unfiled;

  return (
    <aside
      className="folder-rail"
      data-mobrel-sidebar=""
      data-layout={layout}
      data-folder-dragging={ui.dragging.length > 0 ? 'true' : 'false'}
      style={layout === 'folders' ? { width } : undefined}
    >
      <div
        className="folder-rail__home"
        data-folder-home=""
        {...dropProps(ROOT_FOLDER)}
        {...rowState(ROOT_FOLDER)}
        title={shownBoard ? shownBoard.rootTitle : folderTexts.homeTitle}
        onPointerDown={onHomePointerDown}
        onPointerUp={endHomePress}
        onPointerLeave={endHomePress}
        onClick={onHomeClick}
      >
        <span className="folder-rail__home-mark" />
        <span className="folder-rail__name">{shownBoard ? shownBoard.rootLabel : folderTexts.home}</span>
        <span className="folder-rail__count" data-folder-count="">
          {homeCount}
        </span>
      </div>
      <div
        className="folder-rail__area"
        data-folder-area=""
        data-fade={fades ? 'true' : 'false'}
        style={{ height: railHeight }}
      >
        <button
          type="button"
          className="folder-rail__new"
          data-folder-new=""
          title={folderTexts.newFolderTitle}
          onClick={() => ops.openCreateDialog(null)}
        >
          <PlusIcon />
          <span>{layout === 'icons' ? folderTexts.add : folderTexts.newFolder}</span>
        </button>
        {rows.map(({ folder, depth }) => {
          const path = folderPathLabel(state.folders, folder.id);
          const indent = layout === 'icons' ? 5 * Math.min(depth, 3) : 8 + 16 * Math.min(depth, 6);
          return (
            <div
              key={folder.id}
              className={layout === 'icons' ? 'folder-rail__tile' : 'folder-rail__row'}
              data-folder-row={folder.id}
              data-depth={depth}
              {...dropProps(folder.id)}
              {...rowState(folder.id)}
              style={{ paddingLeft: indent, ['--folder-color' as string]: folder.color }}
              onPointerDown={(e) => onRowPointerDown(e, folder.id)}
              onClick={(e) => onRowClick(e, folder.id)}
              onContextMenu={(e) => onContextMenu(e, folder.id)}
            >
              {layout === 'folders' && toggle(folder)}
              <span className="folder-rail__dot" />
              {nameOrInput(folder, path)}
              <span className="folder-rail__count" data-folder-count="">
                {counts.byFolder.get(folder.id) ?? 0}
              </span>
              <span className="folder-rail__buttons">
                {layout === 'icons' && toggle(folder)}
                {rowButtons(folder)}
              </span>
            </div>
          );
        })}
      </div>
      <div
        className="folder-rail__height-handle"
        data-folder-height-handle=""
        title={folderTexts.heightHandle}
        onPointerDown={startHeightDrag}
      />
      {board?.renderSection(layout, ops)}
      <QuickNav model={model} onOpenImage={(item) => openImagePreview(item)} notesList={notesList} />
      {layout === 'folders' && (
        <div
          className="folder-rail__width-handle"
          data-folder-width-handle=""
          title={folderTexts.widthHandle}
          onPointerDown={startWidthDrag}
        />
      )}
      {ui.contextMenu && <FolderContextMenu folders={ops} />}
      {ui.createDialog && <FolderCreateDialog folders={ops} />}
      {ui.moveDialog && <FolderMoveDialog folders={ops} />}
    </aside>
  );
}
