// Which panels, dialogs and menus of the main window are open. One page-wide record, so that the
// retract rules, the shortcuts and the native events (registered once) see the current state and
// can close what they must; each area renders its panel from its flag here.
import { createStore, useStore } from '../shared/store';

export type SettingsSection = 'appearance' | 'shortcuts' | 'browser-extension' | 'system';

export interface MobrelPanels {
  settingsOpen: boolean;
  settingsSection: SettingsSection | null;
  /** The quick text capture panel. */
  textInputShown: boolean;
  searchActive: boolean;
  searchQuery: string;
  referenceSearchOpen: boolean;
  /** The folder name dialog. */
  folderDialogOpen: boolean;
  moveItemsDialogOpen: boolean;
  moveFoldersDialogOpen: boolean;
  folderContextMenuOpen: boolean;
  folderRenameActive: boolean;
  promptDialogOpen: boolean;
  confirmDialogOpen: boolean;
  chatPanelOpen: boolean;
  imagePreviewOpen: boolean;
  videoPreviewOpen: boolean;
  multiSelect: boolean;
  cacheDirDialogOpen: boolean;
  aboutOpen: boolean;
  usageGuideOpen: boolean;
  updateLogOpen: boolean;
  contactOpen: boolean;
  pairingOpen: boolean;
}

export const CLOSED_PANELS: Readonly<MobrelPanels> = Object.freeze({
  settingsOpen: false,
  settingsSection: null,
  textInputShown: false,
  searchActive: false,
  searchQuery: '',
  referenceSearchOpen: false,
  folderDialogOpen: false,
  moveItemsDialogOpen: false,
  moveFoldersDialogOpen: false,
  folderContextMenuOpen: false,
  folderRenameActive: false,
  promptDialogOpen: false,
  confirmDialogOpen: false,
  chatPanelOpen: false,
  imagePreviewOpen: false,
  videoPreviewOpen: false,
  multiSelect: false,
  cacheDirDialogOpen: false,
  aboutOpen: false,
  usageGuideOpen: false,
  updateLogOpen: false,
  contactOpen: false,
  pairingOpen: false,
});

export const panelStore = createStore<MobrelPanels>({ ...CLOSED_PANELS });

export const getPanels = panelStore.get;
export const setPanels = panelStore.set;

export function usePanels(): MobrelPanels {
  return useStore(panelStore);
}

/** Panels whose being open keeps the mobrel from retracting when idle. */
export function idlePanelOpen(p: MobrelPanels): boolean {
  return (
    p.chatPanelOpen ||
    p.textInputShown ||
    p.referenceSearchOpen ||
    p.folderDialogOpen ||
    p.moveItemsDialogOpen ||
    p.moveFoldersDialogOpen ||
    p.folderContextMenuOpen ||
    p.folderRenameActive ||
    p.promptDialogOpen ||
    p.confirmDialogOpen
  );
}

/** The element that the search shortcut focuses. */
export const SEARCH_INPUT_ATTRIBUTE = 'data-mobrel-search-input';

/** Forgets every open flag (tests). */
export function resetPanelsForTests(): void {
  panelStore.set({ ...CLOSED_PANELS });
}
