// The main window's composition: where its areas mount. The library view (web/library) fills the sidebar and
// the content, the canvas workbench (web/canvas) the content in canvas mode, the settings panel
// (web/shell settings) the header tools and the panel slot.
// The overlays hold the main window's behaviour (retract rules, shortcuts, intro, help dialogs).
import './mainPanels';
import { CanvasArea, CanvasToggleButton } from '../canvas/CanvasWorkbench';
import { folderRailBoard } from '../canvas/folderRailBoard';
import { FolderRail } from '../library/FolderRail';
import { LibraryView } from '../library/LibraryView';
import { MobrelBehaviour } from '../shell/MobrelBehaviour';
import type { MobrelSlots } from '../shell/MobrelWindow';
import { SettingsPanel, SettingsToggle } from '../shell/settings/SettingsPanel';
import { MainWindowWindows, notesManager } from '../windows/mainWindow';
import { NotesSidebarList } from '../windows/notes/NotesPage';

export const mainWindowSlots: MobrelSlots = {
  sidebar: <FolderRail notesList={<NotesSidebarList manager={notesManager()} />} board={folderRailBoard} />,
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
