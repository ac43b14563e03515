// Shift alone starts the select mode while the grid is in front and nothing else is open.
import { useContext, useEffect, useRef } from 'react';

import { FrameContext } from '../shell/frame/FrameContext';
import { getPanels, type MobrelPanels } from '../shell/panels';
import { enterSelectMode, selectionStore } from './librarySelection';

function textFieldFocused(): boolean {
  const element = document.activeElement;
  return (
    element instanceof HTMLElement &&
    (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.tagName === 'SELECT' || element.isContentEditable)
  );
}

/** Whether a panel, dialog, preview or player of the main window is open. */
export function somethingOpen(p: MobrelPanels): boolean {
  return (
    p.settingsOpen ||
    p.textInputShown ||
    p.referenceSearchOpen ||
    p.folderDialogOpen ||
    p.moveItemsDialogOpen ||
    p.moveFoldersDialogOpen ||
    p.folderContextMenuOpen ||
    p.folderRenameActive ||
    p.promptDialogOpen ||
    p.confirmDialogOpen ||
    p.chatPanelOpen ||
    p.imagePreviewOpen ||
    p.videoPreviewOpen ||
    p.cacheDirDialogOpen ||
    p.aboutOpen ||
    p.usageGuideOpen ||
    p.updateLogOpen ||
    p.contactOpen ||
    p.pairingOpen
  );
}

export function useSelectShortcut(gridHasCards: boolean): void {
  const frame = useContext(FrameContext);
  const live = useRef({ frame, gridHasCards });
  live.current = { frame, gridHasCards };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Shift' || event.repeat || event.ctrlKey || event.altKey || event.metaKey) return;
      const { frame: f, gridHasCards: hasCards } = live.current;
      if (!hasCards || selectionStore.get().selectMode) return;
      if (f && (!f.showCondition || f.snipPhase !== 'idle' || f.canvasMode)) return;
      if (somethingOpen(getPanels()) || textFieldFocused()) return;
      enterSelectMode();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
