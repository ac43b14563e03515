// The canvas commands as the workbench calls them: every key sent in lower camel case and again
// in snake case.
import { invoke, invokeJson, withSnakeKeys as twice } from '../shared/bridge';
import { LIBRARY_ID, PROJECT_ID } from './nodes';
import type { CanvasNodeRecord, CanvasRecord, CanvasState } from './types';

// The JSON text of each saved node list, by the list: a save that only moves the view sends the
// same list again, and writing a large board's text takes the page a good part of a frame.
const itemsText = new WeakMap<readonly CanvasNodeRecord[], string>();

/** The arguments of `save_canvas_state` as JSON text, the node list's text written once per list. */
export function saveStateArgs(state: CanvasState): string {
  let items = itemsText.get(state.items);
  if (items === undefined) {
    items = JSON.stringify(state.items);
    itemsText.set(state.items, items);
  }
  const { items: _items, ...rest } = state;
  const tail = JSON.stringify(rest);
  return tail === '{}' ? `{"state":{"items":${items}}}` : `{"state":{"items":${items},${tail.slice(1)}}`;
}

const scope = { projectId: PROJECT_ID, libraryId: LIBRARY_ID };

export interface ThumbnailFileReply {
  path?: string;
  url?: string;
  [key: string]: unknown;
}

/** What the workbench needs of the native side; tests give a fake. */
export interface CanvasApi {
  listCanvases(): Promise<CanvasRecord[]>;
  listDeletedCanvases(): Promise<CanvasRecord[]>;
  createCanvas(name: string): Promise<CanvasRecord>;
  duplicateCanvas(canvasId: string, newName: string): Promise<CanvasRecord>;
  saveCanvasSnapshot(canvasId: string, snapshotName: string): Promise<CanvasRecord>;
  renameCanvas(canvasId: string, name: string): Promise<CanvasRecord | null>;
  softDeleteCanvas(canvasId: string): Promise<{ deletedCanvasId: string; activeCanvasId: string | null }>;
  restoreCanvas(canvasId: string): Promise<CanvasRecord | null>;
  permanentlyDeleteCanvas(canvasId: string): Promise<{ deletedCanvasId: string; deletedNodeCount: number }>;
  getCanvasTrashCount(): Promise<number>;
  setActiveCanvas(canvasId: string): Promise<CanvasRecord>;
  getActiveCanvas(): Promise<CanvasRecord>;
  listCanvasNodes(canvasId: string): Promise<unknown[]>;
  /** `allowEmpty`: the caller means to empty a canvas that holds nodes. */
  updateCanvasNodes(canvasId: string, nodes: CanvasNodeRecord[], allowEmpty?: boolean): Promise<number>;
  patchCanvasNodes(canvasId: string, nodes: CanvasNodeRecord[]): Promise<number>;
  loadCanvasState(): Promise<unknown>;
  saveCanvasState(state: CanvasState): Promise<void>;
  ensureImageThumbnailFile(path: string, size: number): Promise<ThumbnailFileReply | string | null>;
}

export const canvasApi: CanvasApi = {
  listCanvases: () => invoke('list_canvases', twice(scope)) as Promise<CanvasRecord[]>,
  listDeletedCanvases: () => invoke('list_deleted_canvases', twice(scope)) as Promise<CanvasRecord[]>,
  createCanvas: (name) => invoke('create_canvas', twice({ ...scope, name })) as Promise<CanvasRecord>,
  duplicateCanvas: (canvasId, newName) => invoke('duplicate_canvas', twice({ canvasId, newName })) as Promise<CanvasRecord>,
  saveCanvasSnapshot: (canvasId, snapshotName) => invoke('save_canvas_snapshot', twice({ canvasId, snapshotName })) as Promise<CanvasRecord>,
  renameCanvas: (canvasId, name) => invoke('rename_canvas', twice({ canvasId, name })) as Promise<CanvasRecord | null>,
  softDeleteCanvas: (canvasId) => invoke('soft_delete_canvas', twice({ canvasId })) as Promise<{ deletedCanvasId: string; activeCanvasId: string | null }>,
  restoreCanvas: (canvasId) => invoke('restore_canvas', twice({ canvasId })) as Promise<CanvasRecord | null>,
  permanentlyDeleteCanvas: (canvasId) => invoke('permanently_delete_canvas', twice({ canvasId })) as Promise<{ deletedCanvasId: string; deletedNodeCount: number }>,
  getCanvasTrashCount: () => invoke('get_canvas_trash_count', twice(scope)),
  setActiveCanvas: (canvasId) => invoke('set_active_canvas', twice({ ...scope, canvasId })) as Promise<CanvasRecord>,
  getActiveCanvas: () => invoke('get_active_canvas', twice(scope)) as Promise<CanvasRecord>,
  listCanvasNodes: (canvasId) => invoke('list_canvas_nodes', twice({ canvasId })),
  updateCanvasNodes: (canvasId, nodes, allowEmpty) =>
    invoke('update_canvas_nodes', twice(allowEmpty ? { canvasId, nodes, allowEmpty: true } : { canvasId, nodes })),
  patchCanvasNodes: (canvasId, nodes) => invoke('patch_canvas_nodes', twice({ canvasId, nodes })),
  loadCanvasState: () => invoke('load_canvas_state'),
  saveCanvasState: async (state) => {
    await invokeJson('save_canvas_state', saveStateArgs(state));
  },
  ensureImageThumbnailFile: (path, size) => invoke('ensure_image_thumbnail_file', { path, size }) as Promise<ThumbnailFileReply | string | null>,
};
