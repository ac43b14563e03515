// The main window's way into the web collection: a header button that opens the dialog, and the
// dialog itself filing its images through this window's library view.
import { useEffect } from 'react';

import type { FolderRecord } from '../shared/folders';
import { getPanels, setPanels, usePanels } from '../shell/panels';
import { libraryModel, queueItemFollowUp } from '../library/libraryLink';
import type { LibraryModel } from '../library/LibraryModel';
import type { LibraryItem } from '../library/types';
import { makeUndoEntry } from '../library/undo';
import '../library/libraryPanels';
import { startLocalVision } from './localVision';
import { collectTexts, type WebCollectHost } from './webCollect';
import { ImageIcon, WebCollectDialog } from './WebCollectDialog';

function model(): LibraryModel {
  const current = libraryModel();
  if (!current) throw new Error('library view not ready');
  return current;
}

/** The list with `folder` before the first top-level folder. */
export function withFolderInserted(folders: readonly FolderRecord[], folder: FolderRecord): FolderRecord[] {
  const next = [...folders];
  const firstTop = next.findIndex((f) => !f.parentId);
  next.splice(firstTop < 0 ? next.length : firstTop, 0, folder);
  return next;
}

export function libraryCollectHost(): WebCollectHost {
  return {
    folders: () => model().getState().folders,
    async file(items, folder, isNew, undoLabel) {
      const m = model();
      const before = m.getState();
      const entry = makeUndoEntry(
        undoLabel,
        { items: m.store.assets, folders: before.folders, activeFolder: before.activeFolder, activeTab: before.activeTab },
        { addedIds: items.map((item) => item.id) },
      );
      let target = folder;
      if (isNew) {
        const current = m.getState().folders;
        // A folder of that name made while the search ran takes the images instead.
        const same = current.find((f) => f.id === folder.id || f.name === folder.name);
        if (same) target = same;
        else {
          m.foldersTouched = true;
          m.setView({ folders: withFolderInserted(current, folder) });
        }
      }
      const filed = target === folder ? items : items.map((item) => ({ ...item, folderId: target.id }) as LibraryItem);
      m.invalidateQueries();
      try {
        await m.store.prependAssetsAndPersist(filed);
      } catch {
        // the store keeps retrying the write and says so
      }
      for (const item of filed) queueItemFollowUp(item);
      m.setView({ activeFolder: target.id, activeTab: 'image' });
      // After the move to the folder, which starts a new undo history.
      m.undoStack.push(entry);
    },
  };
}

export function WebCollectButton() {
  const { referenceSearchOpen } = usePanels();
  return (
    <button
      type="button"
      className="mobrel-icon-button"
      data-web-collect-toggle=""
      data-no-drag=""
      title={collectTexts.title}
      aria-label={collectTexts.title}
      aria-expanded={referenceSearchOpen}
      // The dialog closes on a press outside it; this button toggles instead.
      onPointerDown={(event) => event.stopPropagation()}
      onClick={() =>
        setPanels(
          getPanels().referenceSearchOpen
            ? { referenceSearchOpen: false }
            : { referenceSearchOpen: true, settingsOpen: false, textInputShown: false, searchActive: false },
        )
      }
    >
      <ImageIcon />
    </button>
  );
}

const host = libraryCollectHost();

/** The dialog under the panel flag, and the local model's start-up look. */
export function WebCollectPanel() {
  const { referenceSearchOpen } = usePanels();
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void startLocalVision().then((stop) => {
      if (gone) stop();
      else unlisten = stop;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
  return <WebCollectDialog open={referenceSearchOpen} onClose={() => setPanels({ referenceSearchOpen: false })} host={host} />;
}
