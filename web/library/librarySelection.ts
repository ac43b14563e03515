// The select mode of the library view: the selected cards in the order they were picked and the
// anchor of Shift ranges. Page-wide, so that the chat panel can read and clear it.
import './libraryPanels';
import { getPanels, setPanels } from '../shell/panels';
import { createStore, useStore } from '../shared/store';
import { EMPTY_SELECTION, selectionAfterClick, type SelectionState } from './selectionRules';

export const selectionStore = createStore<SelectionState>({ ...EMPTY_SELECTION });

export const useSelection = () => useStore(selectionStore);

function publish(next: SelectionState): void {
  selectionStore.set(next);
  if (getPanels().multiSelect !== next.selectMode) setPanels({ multiSelect: next.selectMode });
}

/** The header button and the Shift key: on, with nothing selected and no anchor. */
export function enterSelectMode(): void {
  publish({ selectMode: true, selected: [], anchor: null });
}

/** "取消", and every end of a selection: off, empty, no anchor; the move dialog closes. */
export function exitSelectMode(): void {
  publish({ ...EMPTY_SELECTION });
  if (getPanels().moveItemsDialogOpen) setPanels({ moveItemsDialogOpen: false });
}

export function clickCard(shownIds: readonly string[], id: string, shift: boolean): void {
  publish(selectionAfterClick(selectionStore.get(), shownIds, id, shift));
}

/** A card pressed with Shift outside the select mode: the mode starts with that card. */
export function startSelectionWith(id: string): void {
  publish({ selectMode: true, selected: [id], anchor: id });
}

export function selectAll(shownIds: readonly string[]): void {
  publish({ ...selectionStore.get(), selectMode: true, selected: [...shownIds] });
}

/** The chat panel cleared its selected items: the library selection and its anchor go too. */
export function clearSelectedItems(): void {
  const s = selectionStore.get();
  publish({ ...s, selected: [], anchor: null });
}

export function resetSelectionForTests(): void {
  selectionStore.set({ ...EMPTY_SELECTION });
}
