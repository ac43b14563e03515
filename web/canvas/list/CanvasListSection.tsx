// The sidebar's canvas section (folder layout and icon rail): the list with its menus, the
// trash panel, and the naming and confirmation dialogs the list operations ask.
import { memo, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent as ReactMouseEvent } from 'react';
import { createPortal } from 'react-dom';

import type { LibraryFolders } from '../../library/LibraryFolders';
import { showToast } from '../../shared/toast';
import { FrameContext } from '../../shell/frame/FrameContext';
import { useWorkbenchToggle } from '../CanvasWorkbench';
import { useCanvasModel } from '../pageModel';
import type { CanvasRecord } from '../types';
import { CanvasListOps, listTexts, type LibrarySink } from './canvasListOps';
import { canvasName, deletionTimeText, menuBeside, type MenuPlace } from './canvasListRules';
import './canvasList.css';

type Layout = 'folders' | 'icons';

/** The element save into the library through the library view's folders and item store. */
export function librarySink(folders: LibraryFolders | null): LibrarySink | null {
  if (!folders) return null;
  const model = folders.model;
  return {
    itemIds: () => new Set(model.items.map((i) => i.id)),
    save: async (folder, items) => {
      model.recordUndo('保存画布元素');
      const list = folders.folders;
      const firstRoot = list.findIndex((f) => !f.parentId);
      const at = firstRoot < 0 ? list.length : firstRoot;
      const next = [...list.slice(0, at), folder, ...list.slice(at)];
      model.setView({ folders: next, activeFolder: folder.id, activeTab: 'all' });
      await model.store.prependAssetsAndPersist(items);
    },
  };
}

export function CanvasListSection({ layout, folders }: { layout: Layout; folders: LibraryFolders | null }) {
  const model = useCanvasModel();
  const frame = useContext(FrameContext);
  const { open } = useWorkbenchToggle(model, frame);
  const latest = useRef({ frame, open, folders });
  latest.current = { frame, open, folders };
  const ops = useMemo(
    () =>
      new CanvasListOps({
        model,
        toast: showToast,
        workbenchOpen: () => Boolean(latest.current.frame?.canvasMode),
        openWorkbench: () => latest.current.open(),
        get library() {
          return librarySink(latest.current.folders);
        },
      }),
    [model],
  );
  const page = useSyncExternalStore(model.subscribe, model.getSnapshot, model.getSnapshot);
  const ui = useSyncExternalStore(ops.subscribe, ops.getUi, ops.getUi);
  // Where the open menu shows: floating at a window point, or (null) inline under its row.
  const [place, setPlace] = useState<{ id: string; at: MenuPlace | null }>({ id: '', at: null });

  // An open menu closes on a press outside it, on Escape, and (floating) when the list scrolls.
  useEffect(() => {
    if (!ui.menuId) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target instanceof Element ? e.target : null;
      if (t?.closest('[data-canvas-list-menu], [data-canvas-row-menu]')) return;
      ops.toggleMenu(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') ops.toggleMenu(null);
    };
    const onResize = () => ops.toggleMenu(null);
    document.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey);
    window.addEventListener('resize', onResize);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('resize', onResize);
    };
  }, [ui.menuId, ops]);

  // Stable callbacks: a row redraws only when its own record or state changes.
  const actions = useMemo(
    () => ({
      open: (c: CanvasRecord) => void ops.switchCanvas(c.id),
      menu: (c: CanvasRecord, at: MenuPlace | null) => {
        setPlace({ id: c.id, at });
        ops.toggleMenu(c.id);
      },
      menuAt: (c: CanvasRecord, at: MenuPlace) => {
        setPlace({ id: c.id, at });
        if (ops.getUi().menuId !== c.id) ops.toggleMenu(c.id);
      },
      remove: (c: CanvasRecord) => ops.confirmCanvasDeletion(c),
      choose: (c: CanvasRecord, what: 'open' | 'rename' | 'copy' | 'snapshot' | 'trash') => {
        ops.toggleMenu(null);
        if (what === 'open') void ops.switchCanvas(c.id);
        else if (what === 'rename') void ops.renameCanvasWithDialog(c);
        else if (what === 'copy') void ops.duplicateCanvasWithDialog(c);
        else if (what === 'snapshot') void ops.snapshotCanvasWithDialog(c);
        else ops.confirmCanvasDeletion(c);
      },
    }),
    [ops],
  );

  return (
    <section className={`canvas-list canvas-list--${layout}`} data-canvas-list={layout}>
      <div className="canvas-list__heading">
        <span>{listTexts.heading}</span>
        <button type="button" className="canvas-list__new" data-canvas-list-new="" title={listTexts.newCanvas} onClick={() => void ops.createCanvasWithDialog()}>
          +
        </button>
      </div>
      <div
        className="canvas-list__items"
        onScroll={() => {
          if (ui.menuId && place.at) ops.toggleMenu(null);
        }}
      >
        {page.canvases.map((c) => (
          <CanvasRow
            key={c.id}
            canvas={c}
            layout={layout}
            active={c.id === page.activeCanvasId}
            menuOpen={ui.menuId === c.id}
            menuAt={ui.menuId === c.id && place.id === c.id ? place.at : null}
            switching={page.switching}
            actions={actions}
          />
        ))}
      </div>
      <button
        type="button"
        className="canvas-list__trash"
        data-canvas-trash-button=""
        title={layout === 'icons' ? listTexts.railTrashTitle : listTexts.trashTitle}
        onClick={() => (ui.trashOpen ? ops.closeCanvasTrash() : void ops.openCanvasTrash())}
      >
        {layout === 'folders' ? listTexts.trash : '🗑'}
        {page.trashCount > 0 && (
          <span className="canvas-list__badge" data-canvas-trash-count="">
            {page.trashCount}
          </span>
        )}
      </button>
      {ui.trashOpen && <TrashPanel ops={ops} />}
      {ui.naming && <NamingDialog key={ui.naming.title + ui.naming.value} request={ui.naming} />}
      {ui.confirm && <ConfirmDialog ops={ops} />}
    </section>
  );
}

type RowActions = {
  open(c: CanvasRecord): void;
  menu(c: CanvasRecord, at: MenuPlace | null): void;
  menuAt(c: CanvasRecord, at: MenuPlace): void;
  remove(c: CanvasRecord): void;
  choose(c: CanvasRecord, what: 'open' | 'rename' | 'copy' | 'snapshot' | 'trash'): void;
};

const CanvasRow = memo(
  function CanvasRow({
    canvas,
    layout,
    active,
    menuOpen,
    menuAt,
    switching,
    actions,
  }: {
    canvas: CanvasRecord;
    layout: Layout;
    active: boolean;
    menuOpen: boolean;
    menuAt: MenuPlace | null;
    switching: boolean;
    actions: RowActions;
  }) {
    const name = canvasName(canvas);
    const rowRef = useRef<HTMLDivElement>(null);
    const beside = () => menuBeside(rowRef.current?.getBoundingClientRect() ?? null, window.innerWidth, window.innerHeight);
    const onContext = (e: ReactMouseEvent) => {
      e.preventDefault();
      actions.menuAt(canvas, beside());
    };
    const entries = (
      <div
        className={menuAt ? 'canvas-list__menu canvas-list__menu--floating' : 'canvas-list__menu'}
        data-canvas-list-menu={canvas.id}
        data-canvas-list-menu-place={menuAt ? 'floating' : 'inline'}
        role="menu"
        style={menuAt ? { left: menuAt.left, top: menuAt.top } : undefined}
        onContextMenu={(e) => e.preventDefault()}
      >
        {(
          [
            ['open', listTexts.open],
            ['rename', listTexts.rename],
            ['copy', listTexts.duplicate],
            ['snapshot', listTexts.snapshot],
            ['trash', listTexts.moveToTrash],
          ] as const
        ).map(([what, label]) => (
          <button
            key={what}
            type="button"
            role="menuitem"
            data-canvas-list-entry={label}
            className={what === 'trash' ? 'canvas-list__menu-entry canvas-list__menu-entry--danger' : 'canvas-list__menu-entry'}
            disabled={what === 'trash' && switching}
            onClick={() => actions.choose(canvas, what)}
          >
            {label}
          </button>
        ))}
      </div>
    );
    const layer = menuOpen && menuAt ? (rowRef.current?.closest('[data-mobrel-theme]') ?? document.body) : null;
    return (
      <div ref={rowRef} className="canvas-list__row" data-canvas-row={canvas.id} data-active={active ? 'true' : undefined} data-busy={switching ? 'true' : undefined}>
        <button type="button" className="canvas-list__open" title={name} disabled={switching} onClick={() => actions.open(canvas)} onContextMenu={onContext}>
          <span className="canvas-list__icon">▦</span>
          <span className="canvas-list__name" data-canvas-row-name="">
            {name}
          </span>
          {canvas.isSnapshot && <span className="canvas-list__snapshot">{listTexts.snapshotBadge}</span>}
        </button>
        {layout === 'folders' && (
          <button
            type="button"
            className="canvas-list__small"
            data-canvas-row-delete=""
            disabled={switching}
            title={switching ? listTexts.switchingTitle : listTexts.deleteCanvas}
            onClick={() => actions.remove(canvas)}
          >
            ×
          </button>
        )}
        <button
          type="button"
          className="canvas-list__small"
          data-canvas-row-menu=""
          title={listTexts.menuTitle}
          onClick={() => actions.menu(canvas, layout === 'icons' ? beside() : null)}
        >
          ⋯
        </button>
        {menuOpen && !menuAt && entries}
        {layer && createPortal(entries, layer)}
      </div>
    );
  },
  (a, b) =>
    a.canvas.id === b.canvas.id &&
    a.canvas.name === b.canvas.name &&
    a.canvas.isSnapshot === b.canvas.isSnapshot &&
    a.canvas.deletedAt === b.canvas.deletedAt &&
    a.active === b.active &&
    a.menuOpen === b.menuOpen &&
    a.menuAt === b.menuAt &&
    a.switching === b.switching &&
    a.layout === b.layout &&
    a.actions === b.actions,
);

function TrashPanel({ ops }: { ops: CanvasListOps }) {
  const ui = useSyncExternalStore(ops.subscribe, ops.getUi, ops.getUi);
  return (
    <div className="canvas-list__trash-panel" data-canvas-trash-panel="">
      <div className="canvas-list__trash-heading">
        <span>{listTexts.trashHeading}</span>
        <button type="button" title={listTexts.closeTrash} aria-label={listTexts.closeTrash} onClick={() => ops.closeCanvasTrash()}>
          ×
        </button>
      </div>
      {ui.trashLoading ? (
        <div className="canvas-list__trash-note">{listTexts.loading}</div>
      ) : ui.trashed.length === 0 ? (
        <div className="canvas-list__trash-note">{ui.trashError ? listTexts.trashReadFailed : listTexts.trashEmpty}</div>
      ) : (
        ui.trashed.map((c) => (
          <div key={c.id} className="canvas-list__trash-item" data-canvas-trash-item={c.id}>
            <span className="canvas-list__name">{canvasName(c)}</span>
            <span className="canvas-list__time">{deletionTimeText(c.deletedAt)}</span>
            <span className="canvas-list__trash-actions">
              <button type="button" data-canvas-trash-restore="" onClick={() => void ops.restoreCanvas(c)}>
                {listTexts.restore}
              </button>
              <button type="button" data-canvas-trash-purge="" onClick={() => ops.purgeCanvas(c)}>
                {listTexts.purge}
              </button>
            </span>
          </div>
        ))
      )}
    </div>
  );
}

function NamingDialog({ request }: { request: NonNullable<ReturnType<CanvasListOps['getUi']>['naming']> }) {
  const [text, setText] = useState(request.value);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    if (request.selectOnOpen !== false) input.current?.select();
  }, [request]);
  const blank = !text.trim();
  return (
    <div className="canvas-dialog__backdrop" onPointerDown={(e) => e.target === e.currentTarget && request.answer(null)}>
      <div className="canvas-dialog" role="dialog" data-canvas-naming-dialog={request.icon}>
        <div className="canvas-dialog__header">
          <span className={`canvas-dialog__icon canvas-dialog__icon--${request.icon}`} />
          <span className="canvas-dialog__title">{request.title}</span>
          <button type="button" title={listTexts.close} aria-label={listTexts.close} onClick={() => request.answer(null)}>
            ×
          </button>
        </div>
        {request.description && <div className="canvas-dialog__text">{request.description}</div>}
        <input
          ref={input}
          className="canvas-dialog__input"
          data-canvas-naming-input=""
          value={text}
          placeholder={request.placeholder}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
              e.preventDefault();
              if (!blank) request.answer(text);
            } else if (e.key === 'Escape') {
              e.preventDefault();
              request.answer(null);
            }
          }}
        />
        <div className="canvas-dialog__buttons">
          <button type="button" onClick={() => request.answer(null)}>
            {listTexts.cancel}
          </button>
          <button type="button" className="primary" data-canvas-naming-confirm="" disabled={blank} onClick={() => request.answer(text)}>
            {request.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

function ConfirmDialog({ ops }: { ops: CanvasListOps }) {
  const ui = useSyncExternalStore(ops.subscribe, ops.getUi, ops.getUi);
  const request = ui.confirm;
  if (!request) return null;
  const actions = request.actions ?? [{ label: listTexts.ok, handler: () => ops.closeConfirm() }];
  return (
    <div className="canvas-dialog__backdrop" onPointerDown={(e) => e.target === e.currentTarget && ops.closeConfirm()}>
      <div className="canvas-dialog" role="dialog" data-canvas-confirm-dialog="">
        <div className="canvas-dialog__header">
          <span className="canvas-dialog__title">{request.title ?? '确认操作'}</span>
        </div>
        <div className="canvas-dialog__text">{request.message ?? '确定继续吗？'}</div>
        <div className="canvas-dialog__buttons">
          <button type="button" onClick={() => ops.closeConfirm()}>
            {listTexts.cancel}
          </button>
          {actions.map((a) => (
            <button key={a.label} type="button" className={a.className} title={a.title} data-canvas-confirm-action={a.label} onClick={() => void ops.runAction(a)}>
              {a.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
