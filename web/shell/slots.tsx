// Where the areas of the main window mount. The library view (web/library) fills the sidebar and
// the content, the canvas workbench (web/canvas) the content in canvas mode, the settings panel
// (web/shell settings) the header tools and the panel slot.
// The overlays hold the main window's behaviour (retract rules, shortcuts, intro, help dialogs).
import type { ReactNode } from 'react';

import { CanvasArea, CanvasToggleButton } from '../canvas/CanvasWorkbench';
import { FolderRail } from '../library/FolderRail';
import { LibraryView } from '../library/LibraryView';
import { MainWindowWindows, notesManager } from '../windows/mainWindow';
import { NotesSidebarList } from '../windows/notes/NotesPage';
import { MobrelBehaviour } from './MobrelBehaviour';
import { SettingsPanel, SettingsToggle } from './settings/SettingsPanel';

export interface MobrelSlots {
  /** The folder rail, rendered as the shell's first column (`data-mobrel-sidebar`). */
  sidebar: ReactNode;
  /** Buttons in the header between the title and the pin (search, settings toggle ...). */
  headerTools: ReactNode;
  /** The settings panel that drops over the content. */
  settingsPanel: ReactNode;
  /** The library view, or the canvas workbench in canvas mode. */
  content: ReactNode;
  /** Dialogs and overlays above the shell. */
  overlays: ReactNode;
}

export const defaultSlots: MobrelSlots = {
  sidebar: <FolderRail notesList={<NotesSidebarList manager={notesManager()} />} />,
  headerTools: (
    <>
      <CanvasToggleButton />
      <SettingsToggle />
    </>
  ),
  settingsPanel: <SettingsPanel />,
  content: (
    <>
      <LibraryView />
      <CanvasArea />
    </>
  ),
  overlays: (
    <>
      <MobrelBehaviour />
      <MainWindowWindows />
    </>
  ),
};
