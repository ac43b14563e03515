// The library's panels in the main window's panel record, and the parts they play in the shell's
// retract rules and shortcuts. Loaded with the library view.
import { registerPanel } from '../shell/panels';

declare module '../shell/panels' {
  interface RegisteredPanels {
    referenceSearchOpen: boolean;
    /** The folder name dialog. */
    folderDialogOpen: boolean;
    moveItemsDialogOpen: boolean;
    moveFoldersDialogOpen: boolean;
    folderContextMenuOpen: boolean;
    folderRenameActive: boolean;
    promptDialogOpen: boolean;
    confirmDialogOpen: boolean;
    imagePreviewOpen: boolean;
    videoPreviewOpen: boolean;
    multiSelect: boolean;
  }
}

registerPanel('referenceSearchOpen', { holdsIdle: true, suppresses: true, closedBy: ['capture', 'settings', 'dialogs'] });
registerPanel('folderDialogOpen', { holdsIdle: true, suppresses: true, closedBy: ['capture', 'settings', 'dialogs', 'lock'] });
registerPanel('moveItemsDialogOpen', { holdsIdle: true, suppresses: true, closedBy: ['lock', 'reset'] });
registerPanel('moveFoldersDialogOpen', { holdsIdle: true, suppresses: true, closedBy: ['lock', 'reset'] });
registerPanel('folderContextMenuOpen', { holdsIdle: true, suppresses: true, closedBy: ['lock', 'reset'] });
registerPanel('folderRenameActive', { holdsIdle: true, closedBy: ['reset'] });
registerPanel('promptDialogOpen', { holdsIdle: true, suppresses: true });
registerPanel('confirmDialogOpen', { holdsIdle: true, suppresses: true, closedBy: ['dialogs'] });
registerPanel('imagePreviewOpen', { holdsOut: true, closedBy: ['lock'] });
registerPanel('videoPreviewOpen', { holdsOut: true, closedBy: ['lock'] });
registerPanel('multiSelect', { selecting: true, closedBy: ['reset', 'retract'] });
