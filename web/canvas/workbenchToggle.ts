// The way into and out of the workbench, shared by the header buttons, Alt with the backquote
// key, the sidebar's root entry and the global canvas shortcut.
import { exitSelectMode } from '../library/librarySelection';
import { invoke } from '../shared/bridge';
import { libraryModel } from '../library/libraryLink';
import { setPanels } from '../shell/panels';
import type { MobrelFrame } from '../shell/frame/types';
import type { CanvasModel } from './CanvasModel';
import { canvasTexts } from './strings';

/** Models whose next close keeps the undo history (the exit paths set it, a canvas switch does not). */
const keepUndo = new WeakSet<CanvasModel>();

/** Whether the close that just happened asked to keep the history; asking forgets the mark. */
export function takeKeepUndo(model: CanvasModel): boolean {
  const kept = keepUndo.has(model);
  keepUndo.delete(model);
  return kept;
}

function releasePin(frame: MobrelFrame): void {
  frame.setPinned(false);
  invoke('toggle_pin', { pinned: false }).catch(() => undefined);
}

export function openWorkbench(frame: MobrelFrame, model: CanvasModel): void {
  if (frame.canvasMode) return;
  frame.setCanvasMode(true);
  libraryModel()?.setView({ activeFolder: 'all', activeTab: 'all' });
  setPanels({ searchActive: false, searchQuery: '', settingsOpen: false, settingsSection: null, multiSelect: false });
  exitSelectMode();
  frame.openMobrel();
  releasePin(frame);
  frame.setSlideState('open');
  model.showToast(canvasTexts.enteredWorkbench);
}

export function closeWorkbench(frame: MobrelFrame, model: CanvasModel): void {
  if (!frame.canvasMode) return;
  const hadNodes = model.nodes.length > 0;
  if (model.host) model.rememberScroll(model.host.scroll());
  void model.writeCanvasState({ syncNodes: true });
  keepUndo.add(model);
  model.host?.cancelTransient();
  frame.setCanvasMode(false);
  model.setSelection([]);
  releasePin(frame);
  model.showToast(hadNodes ? canvasTexts.leftWorkbenchKept : canvasTexts.leftWorkbench);
}

export function toggleWorkbench(frame: MobrelFrame, model: CanvasModel): void {
  if (frame.canvasMode) closeWorkbench(frame, model);
  else openWorkbench(frame, model);
}
