// The main window's composition: where its areas mount. The library view (web/library) fills the sidebar and
// the content, the canvas workbench (web/canvas) the content in canvas mode, the settings panel
// (web/shell settings) the header tools and the panel slot.
// The overlays hold the main window's behaviour (retract rules, shortcuts, intro, help dialogs).
import { AgentHost } from './agentHost';
import { CanvasArea, CanvasToggleButton } from '../canvas/CanvasWorkbench';
import { ChatHost } from '../chat/ChatHost';
import { chatImageSource } from './chatImageSource';
import { canvasSelectionSource, mobrelSelectionSource } from './chatSelection';
import { CloudAccountSection, CloudAccountStartup } from '../cloud/AccountSection';
import { folderRailBoard } from '../canvas/folderRailBoard';
import { provideGlimraSpacePanel } from '../canvas/glimraSpaceEntry';
import { provideSceneViewport } from '../canvas/scene/viewportSlot';
import { GlimraSpaceWindowLazy, ThreeSceneViewportLazy } from './pages';
import { EagleImportEntries } from '../library/EagleImportEntries';
import { ClassificationBadge, ClassificationViewSwitch } from '../library/ClassificationView';
import { FolderRail } from '../library/FolderRail';
import { WebCollectButton, WebCollectPanel } from '../intake/WebCollectEntry';
import { LibraryView } from '../library/LibraryView';
import { LibraryAnalysis } from '../library/useAnalysisQueue';
import { MobrelBehaviour } from '../shell/MobrelBehaviour';
import type { MobrelSlots } from '../shell/MobrelWindow';
import { AppUpdatePromptButton } from '../shell/settings/AppUpdatePrompt';
import { PhoneConnectionDot } from '../shell/phone/PhoneConnectionDot';
import { provideClassificationViewSwitch, provideEagleImportEntries } from '../shell/settings/external';
import { SettingsPanel, SettingsToggle } from '../shell/settings/SettingsPanel';
import { MainWindowWindows, notesManager } from '../windows/mainWindow';
import { NotesSidebarList } from '../windows/notes/NotesPage';

provideEagleImportEntries(() => <EagleImportEntries />);
provideClassificationViewSwitch(ClassificationViewSwitch);
provideGlimraSpacePanel(GlimraSpaceWindowLazy);
provideSceneViewport(ThreeSceneViewportLazy);

const chatSelection = { canvas: canvasSelectionSource(), mobrel: mobrelSelectionSource() };

export const mainWindowSlots: MobrelSlots = {
  sidebar: <FolderRail notesList={<NotesSidebarList manager={notesManager()} />} board={folderRailBoard} />,
  headerTools: (
    <>
      <ClassificationBadge />
      <PhoneConnectionDot />
      <CanvasToggleButton />
      <WebCollectButton />
      <SettingsToggle />
      <AppUpdatePromptButton />
    </>
  ),
  settingsPanel: <SettingsPanel accountSection={CloudAccountSection} />,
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
      <CloudAccountStartup />
      <LibraryAnalysis />
      <WebCollectPanel />
      <ChatHost imageSource={chatImageSource} selection={chatSelection} />
      <AgentHost />
    </>
  ),
};
