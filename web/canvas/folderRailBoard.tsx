// What the folder rail shows for the board in canvas mode: the root entry's texts, the folder
// picker that a click on an entry opens, and the board list under the folder tree.
import type { FolderRailBoard } from '../library/FolderRail';
import { CanvasListSection } from './list/CanvasListSection';
import { pageFolderPicker, pickerPosition } from './pick/folderPicker';
import { pickerTexts, rootEntryTexts } from './pick/pickTexts';

export const folderRailBoard: FolderRailBoard = {
  rootLabel: rootEntryTexts.canvasLabel,
  rootTitle: rootEntryTexts.canvasTitle,
  rootListTitle: pickerTexts.rootTitle,
  openFolder: (folderId, title, anchor) => {
    const place = pickerPosition(anchor, window.innerWidth, window.innerHeight);
    void pageFolderPicker().open({ folderId, title, ...place });
  },
  renderSection: (layout, folders) => <CanvasListSection layout={layout} folders={folders} />,
};
