// The agent's `canvas_create_design_pipeline` on the page's board: opens the workbench, builds the
// chain and runs its analysis node (and the generator when asked).
import { readProvider } from '../generation/aiSettings';
import { newImageNodeRoute } from '../generation/canvasRunDeps';
import { offeredPresets } from '../generation/promptPresets';
import { libraryModel } from '../library/libraryLink';
import { registerCatalogueTool, type ToolArgs, type ToolContext } from '../shared/tools/registry';
import type { CanvasModel } from './CanvasModel';
import { AiTools } from './ai/aiTools';
import { runDesignAgentNode } from './designAgentNode';
import { createDesignPipeline, type PipelineArgs, type PipelineDeps } from './designPipeline';

const OPEN_WAIT_MS = 15_000;

/** Resolves once the workbench shows a loaded canvas, opening it when needed. */
function workbenchReady(model: CanvasModel, open: () => void): Promise<void> {
  const ready = () => model.get().workbenchOpen && model.isLoaded;
  if (ready()) return Promise.resolve();
  open();
  return new Promise((resolve) => {
    const timer = setTimeout(done, OPEN_WAIT_MS);
    const off = model.subscribe(() => {
      if (ready()) done();
    });
    function done() {
      clearTimeout(timer);
      off();
      resolve();
    }
    if (ready()) done();
  });
}

export function pagePipelineDeps(model: CanvasModel, openWorkbench: () => void): PipelineDeps {
  const ai = new AiTools(model);
  return {
    items: () => libraryModel()?.items ?? [],
    folders: () => libraryModel()?.getState().folders ?? [],
    openCanvas: () => workbenchReady(model, openWorkbench),
    presets: () => offeredPresets(),
    nodeContext: () => ({ offeredRoute: newImageNodeRoute(), currentProvider: readProvider() }),
    addAsset: (itemId, options) => model.addLibraryAsset(itemId, null, options),
    runAnalysis: (id) => runDesignAgentNode(model, id),
    runGenerator: (id) => ai.run(id),
  };
}

export function registerDesignPipelineTool(model: () => CanvasModel, openWorkbench: () => void): () => void {
  const run = (args: ToolArgs, context: ToolContext) => {
    const m = model();
    return createDesignPipeline(m, args as PipelineArgs, context.userRequest ?? '', pagePipelineDeps(m, openWorkbench));
  };
  return registerCatalogueTool('canvas', 'canvas_create_design_pipeline', run, { recordsUndo: true });
}
