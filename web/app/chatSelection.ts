// What the chat's composer takes from the current selection: the selected canvas nodes, or the
// mobrel items picked in the library's select mode, with their image references.
import type { ChatSelectionSource, SelectedItem } from '../chat/chatAttachments';
import { pageCanvasModel } from '../canvas/pageModel';
import type { CanvasNodeRecord } from '../canvas/types';
import { libraryModel } from '../library/libraryLink';
import { exitSelectMode, selectionStore } from '../library/librarySelection';
import { chatContextEntries } from '../library/selectionRules';
import { toDisplaySource } from '../shared/paths';

/** Recomputes only when one of the inputs is another object than at the last read. */
function memo<T>(inputs: () => readonly unknown[], compute: () => T): () => T {
  let last: readonly unknown[] | null = null;
  let value: T;
  return () => {
    const now = inputs();
    if (!last || now.length !== last.length || now.some((x, i) => x !== last![i])) {
      last = now;
      value = compute();
    }
    return value;
  };
}

const isLocal = (path: string | undefined): path is string => !!path && !/^(?:https?|data|blob|asset):/i.test(path);

export function canvasNodeSelection(nodes: readonly CanvasNodeRecord[], selected: readonly string[]): SelectedItem[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  return selected.flatMap((id) => {
    const node = byId.get(id);
    if (!node) return [];
    const item = node.item;
    const path = isLocal(item.path) ? item.path : undefined;
    const source = item.url || item.thumbnail || (item.path ? toDisplaySource(item.path) : '');
    const sourceItemId = typeof item.sourceItemId === 'string' ? item.sourceItemId : item.id;
    return [{ nodeId: node.id, sourceItemId, references: [{ id: node.id, mediaType: String(item.type), path, source, thumbnail: item.thumbnail }] }];
  });
}

export function canvasSelectionSource(): ChatSelectionSource {
  const canvas = pageCanvasModel();
  return {
    get: memo(
      () => [canvas.nodes, canvas.selectedIds],
      () => canvasNodeSelection(canvas.nodes, canvas.selectedIds),
    ),
    subscribe: (listener) => {
      const a = canvas.onSelection(listener);
      const b = canvas.subscribe(listener);
      return () => {
        a();
        b();
      };
    },
    clear: () => canvas.setSelection([]),
  };
}

const NOTHING_HELD: readonly never[] = [];

export function mobrelSelectionSource(): ChatSelectionSource {
  const held = () => libraryModel()?.store.assets ?? NOTHING_HELD;
  return {
    get: memo(
      () => [held(), selectionStore.get().selected],
      () => chatContextEntries(held(), selectionStore.get().selected).map((e) => ({ sourceItemId: e.id, references: e.references })),
    ),
    subscribe: selectionStore.subscribe,
    clear: exitSelectMode,
  };
}
