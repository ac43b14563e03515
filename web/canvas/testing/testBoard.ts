// A canvas model over an empty store, started with the workbench open, for tests of code that
// puts nodes on the board.
import type { CanvasApi } from '../canvasApi';
import { CanvasModel } from '../CanvasModel';

export function emptyCanvasApi(): CanvasApi {
  return {
    getActiveCanvas: async () => ({ id: 'c1' }),
    listCanvases: async () => [],
    getCanvasTrashCount: async () => 0,
    listCanvasNodes: async () => [],
    patchCanvasNodes: async () => 0,
    updateCanvasNodes: async () => 0,
    saveCanvasState: async () => undefined,
  } as unknown as CanvasApi;
}

/** The model and the toasts it shows (collected in `toasts`, a new list by default). */
export async function openTestBoard(toasts: string[] = []): Promise<{ model: CanvasModel; toasts: string[] }> {
  const model = new CanvasModel({ api: emptyCanvasApi(), toast: (m) => toasts.push(m) });
  await model.start();
  model.setWorkbenchOpen(true);
  return { model, toasts };
}
