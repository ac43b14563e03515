// The folder context menu, the create dialog and the folder-move dialog of the rail.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';

import { useStore } from '../shared/store';
import { isInvalidMoveTarget, moveTargets, ROOT_FOLDER } from './folderRules';
import { folderTexts } from './folderStrings';
import type { LibraryFolders } from './LibraryFolders';

/** Escape runs `onEscape` while the component is mounted. */
function useEscape(onEscape: () => void): void {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      latest.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

export function FolderContextMenu({ folders: ops }: { folders: LibraryFolders }) {
  const ui = useStore(ops.ui);
  const menu = ui.contextMenu;
  const ref = useRef<HTMLDivElement>(null);
  useEscape(() => ops.closeContextMenu());
  useEffect(() => {
    const onDown = (event: PointerEvent) => {
      if (ref.current && event.target instanceof Node && ref.current.contains(event.target)) return;
      ops.closeContextMenu();
    };
    window.addEventListener('pointerdown', onDown, true);
    return () => window.removeEventListener('pointerdown', onDown, true);
  }, [ops]);
  if (!menu) return null;
  const count = ui.selected.length;
  const several = count > 1;
  const item = (label: string, run: () => void, attr: string, disabled = false) => (
    <button type="button" role="menuitem" className="folder-menu__item" data-folder-menu-item={attr} disabled={disabled} onClick={run}>
      {label}
    </button>
  );
  return (
    <div ref={ref} className="folder-menu" role="menu" data-folder-menu="" style={{ left: menu.x, top: menu.y }}>
      {item(folderTexts.menuOpen, () => ops.openFolder(menu.folderId), 'open')}
      {item(folderTexts.menuNewSubfolder, () => ops.openCreateDialog(menu.folderId), 'new-sub')}
      {item(folderTexts.menuRename, () => ops.startRename(menu.folderId), 'rename', several)}
      {item(several ? folderTexts.menuMoveSeveral(count) : folderTexts.menuMove, () => ops.openMoveDialog(), 'move')}
      {item(several ? folderTexts.menuDeleteSeveral(count) : folderTexts.menuDelete, () => ops.deleteFolders(ui.selected), 'delete')}
    </div>
  );
}

export function FolderCreateDialog({ folders: ops }: { folders: LibraryFolders }) {
  const ui = useStore(ops.ui);
  const state = useSyncExternalStore(ops.model.subscribe, ops.model.getState, ops.model.getState);
  const [name, setName] = useState('');
  const close = () => ops.setUi({ createDialog: null });
  useEscape(close);
  const parentId = ui.createDialog?.parentId ?? null;
  const parent = parentId ? state.folders.find((f) => f.id === parentId) : undefined;
  const create = () => {
    if (name.trim() === '') return;
    ops.createFolder(name, parent?.id ?? null);
  };
  return (
    <div className="folder-dialog__backdrop" onPointerDown={(e) => e.target === e.currentTarget && close()}>
      <div className="folder-dialog" role="dialog" data-folder-create-dialog="">
        <h3>{parent ? folderTexts.newSubfolderIn(parent.name) : folderTexts.createTitle}</h3>
        <input
          autoFocus
          value={name}
          placeholder={parent ? folderTexts.createSubPlaceholder : folderTexts.createPlaceholder}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              create();
            }
          }}
        />
        <div className="folder-dialog__actions">
          <button type="button" onClick={close}>
            {folderTexts.cancel}
          </button>
          <button type="button" className="folder-dialog__primary" data-folder-create="" disabled={name.trim() === ''} onClick={create}>
            {parent ? folderTexts.createSubButton : folderTexts.createButton}
          </button>
        </div>
      </div>
    </div>
  );
}

export function FolderMoveDialog({ folders: ops }: { folders: LibraryFolders }) {
  const ui = useStore(ops.ui);
  const state = useSyncExternalStore(ops.model.subscribe, ops.model.getState, ops.model.getState);
  const close = () => ops.setUi({ moveDialog: null });
  useEscape(close);
  const moving = ui.selected;
  const target = ui.moveDialog?.target ?? null;
  const targets = moveTargets(state.folders);
  const invalid = target === null || isInvalidMoveTarget(state.folders, moving, target);
  const choose = (id: string) => ops.setUi({ moveDialog: { target: id } });
  return (
    <div className="folder-dialog__backdrop" onPointerDown={(e) => e.target === e.currentTarget && close()}>
      <div className="folder-dialog" role="dialog" data-folder-move-dialog="">
        <h3>{folderTexts.moveDialogTitle(moving.length)}</h3>
        <div className="folder-dialog__targets">
          <button
            type="button"
            className="folder-dialog__target"
            data-move-target={ROOT_FOLDER}
            aria-pressed={target === ROOT_FOLDER}
            onClick={() => choose(ROOT_FOLDER)}
          >
            {folderTexts.moveRootTarget}
          </button>
          {targets.map(({ folder, depth }) => {
            const disabled = isInvalidMoveTarget(state.folders, moving, folder.id);
            return (
              <button
                key={folder.id}
                type="button"
                className="folder-dialog__target"
                data-move-target={folder.id}
                aria-pressed={target === folder.id}
                disabled={disabled}
                title={disabled ? folderTexts.invalidMove : undefined}
                style={{ paddingLeft: 12 + 10 * Math.min(depth, 5) }}
                onClick={() => choose(folder.id)}
              >
                {depth > 0 ? `↳ ${folder.name}` : folder.name}
              </button>
            );
          })}
        </div>
        <div className="folder-dialog__actions">
          <button type="button" onClick={close}>
            {folderTexts.cancel}
          </button>
          <button
            type="button"
            className="folder-dialog__primary"
            data-folder-move-confirm=""
            disabled={ui.moving || moving.length === 0 || invalid}
            onClick={() => void ops.moveFolders(moving, target === ROOT_FOLDER ? null : target)}
          >
            {ui.moving ? folderTexts.movingNow : folderTexts.confirmMove}
          </button>
        </div>
      </div>
    </div>
  );
}
