// The select-mode buttons of the library toolbar and the confirmation dialog of the delete flow.
import { useEffect } from 'react';

import { closeConfirm, runConfirmAction, useConfirm } from './deleteFlow';
import { enterSelectMode, exitSelectMode, selectAll, useSelection } from './librarySelection';
import { selectionTexts } from './selectionStrings';
import './selection.css';

export interface SelectionBarProps {
  shownIds: readonly string[];
  onEnter: () => void;
  onExport: () => void;
  onMove: () => void;
  onDelete: () => void;
}

export function SelectionBar({ shownIds, onEnter, onExport, onMove, onDelete }: SelectionBarProps) {
  const selection = useSelection();
  if (!selection.selectMode) {
    return (
      <button
        type="button"
        className="library-select__button"
        data-select-mode-toggle=""
        onClick={() => {
          enterSelectMode();
          onEnter();
        }}
      >
        {selectionTexts.multiSelect}
      </button>
    );
  }
  const count = selection.selected.length;
  return (
    <div className="library-select" data-select-bar="">
      <button type="button" className="library-select__button" data-select-all="" onClick={() => selectAll(shownIds)}>
        {selectionTexts.selectAll}
      </button>
      {count > 0 && (
        <>
          <button type="button" className="library-select__button" data-select-export="" title={selectionTexts.exportTitle} onClick={onExport}>
            {selectionTexts.exportButton}
          </button>
          <button type="button" className="library-select__button" data-select-move="" title={selectionTexts.moveTitle} onClick={onMove}>
            {selectionTexts.moveButton}
          </button>
          <button type="button" className="library-select__button library-select__button--danger" data-select-delete="" onClick={onDelete}>
            {selectionTexts.deleteButton(count)}
          </button>
        </>
      )}
      <button type="button" className="library-select__button" data-select-cancel="" onClick={exitSelectMode}>
        {selectionTexts.cancel}
      </button>
    </div>
  );
}

export function ConfirmDialog() {
  const confirm = useConfirm();
  useEffect(() => {
    if (!confirm.isOpen) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      closeConfirm();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [confirm.isOpen]);
  if (!confirm.isOpen) return null;
  return (
    <div className="folder-dialog__backdrop" onPointerDown={(e) => e.target === e.currentTarget && closeConfirm()}>
      <div className="folder-dialog" role="alertdialog" data-confirm-dialog="">
        <h3>{confirm.title || selectionTexts.confirmTitle}</h3>
        <p className="confirm-dialog__message">{confirm.message}</p>
        {confirm.paths.length > 0 && (
          <div className="confirm-dialog__paths">
            <div>{selectionTexts.localFilesHeading}</div>
            <ul data-confirm-paths="">
              {confirm.paths.map((path) => (
                <li key={path} title={path}>
                  {path}
                </li>
              ))}
            </ul>
          </div>
        )}
        <div className="folder-dialog__actions">
          <button type="button" data-confirm-cancel="" onClick={closeConfirm}>
            {selectionTexts.cancel}
          </button>
          {confirm.actions ? (
            confirm.actions.map((action) => (
              <button
                key={action.label}
                type="button"
                className={action.className === 'danger' ? 'folder-dialog__primary confirm-dialog__danger' : undefined}
                data-confirm-action={action.label}
                title={action.title}
                onClick={() => void runConfirmAction(action.onClick)}
              >
                {action.label}
              </button>
            ))
          ) : (
            <button type="button" className="folder-dialog__primary" data-confirm-ok="" onClick={() => void runConfirmAction(confirm.onConfirm)}>
              {selectionTexts.confirm}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
