// The item-move dialog of the select mode: file the selected cards into a folder, or into a new one.
import { useEffect, useState, useSyncExternalStore } from 'react';

import { folderPathLabel } from '../shared/folders';
import { moveTargets, ROOT_FOLDER } from './folderRules';
import { folderTexts } from './folderStrings';
import type { LibraryFolders } from './LibraryFolders';

export interface MoveItemsDialogProps {
  folders: LibraryFolders;
  itemIds: readonly string[];
  onClose: () => void;
  /** After the items moved: the selection and the select mode end. */
  onMoved: () => void;
}

export function MoveItemsDialog({ folders: ops, itemIds, onClose, onMoved }: MoveItemsDialogProps) {
  const state = useSyncExternalStore(ops.model.subscribe, ops.model.getState, ops.model.getState);
  const [name, setName] = useState('');
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  const active = state.activeFolder !== ROOT_FOLDER ? state.folders.find((f) => f.id === state.activeFolder) : undefined;
  const moveTo = (folderId: string | null) => {
    ops.moveSelectedToFolder(itemIds, folderId, folderId ? folderPathLabel(state.folders, folderId) : undefined);
    onMoved();
  };
  const createAndMove = () => {
    if (!ops.createFolderAndMoveSelected(name, itemIds)) return;
    setName('');
    onMoved();
  };
  return (
    <div className="folder-dialog__backdrop" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="folder-dialog" role="dialog" data-move-items-dialog="">
        <h3>{folderTexts.itemMoveTitle(itemIds.length)}</h3>
        <div className="folder-dialog__targets">
          <button type="button" className="folder-dialog__target" data-item-target={ROOT_FOLDER} onClick={() => moveTo(null)}>
            {folderTexts.home}
          </button>
          {moveTargets(state.folders).map(({ folder, depth }) => (
            <button
              key={folder.id}
              type="button"
              className="folder-dialog__target"
              data-item-target={folder.id}
              title={folderPathLabel(state.folders, folder.id)}
              style={{ paddingLeft: 12 + 8 * Math.min(depth, 5) }}
              onClick={() => moveTo(folder.id)}
            >
              {depth > 0 ? `↳ ${folder.name}` : folder.name}
            </button>
          ))}
        </div>
        <div className="folder-dialog__section">
          <div>{active ? folderTexts.newSubfolderAndMoveHeading(active.name) : folderTexts.newFolderAndMoveHeading}</div>
          <input
            value={name}
            data-move-items-new-name=""
            placeholder={active ? folderTexts.newSubfolderAndMovePlaceholder : folderTexts.newFolderAndMovePlaceholder}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                createAndMove();
              }
            }}
          />
          <button type="button" className="folder-dialog__primary" disabled={name.trim() === ''} onClick={createAndMove}>
            {active ? folderTexts.newSubfolderAndMoveButton : folderTexts.newFolderAndMoveButton}
          </button>
        </div>
        <div className="folder-dialog__actions">
          <button type="button" onClick={onClose}>
            {folderTexts.cancel}
          </button>
        </div>
      </div>
    </div>
  );
}
