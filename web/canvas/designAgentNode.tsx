// Running a Design Agent text node on the board ("运行 Agent"): the open draft is applied first,
// the answer becomes the node's result in one undo step, and the card shows it.
import { agentSettingsStore } from '../shared/agent/settingsState';
import { errorMessage, invokeLoose } from '../shared/bridge';
import { designAgentTexts, executeDesignAgentNode, isDesignAgentNode, type AgentRunNode, type DesignAgentDeps } from '../generation/designAgentRun';
import type { CanvasModel } from './CanvasModel';
import { useCanvasModel } from './pageModel';
import type { TextDraft } from './pick/textDraft';
import type { CanvasNodeRecord } from './types';

export const RUN_AGENT_LABEL = '运行 Agent';

/** The drafts of the text cards on the board, by node id, so a run can apply or drop them. */
const drafts = new Map<string, TextDraft>();

export function registerTextDraft(nodeId: string, draft: TextDraft): () => void {
  drafts.set(nodeId, draft);
  return () => {
    if (drafts.get(nodeId) === draft) drafts.delete(nodeId);
  };
}

const running = new Set<string>();

export function isDesignAgentRunning(canvasId: string, nodeId: string): boolean {
  return running.has(`${canvasId}:${nodeId}`);
}

export function canvasAgentDeps(model: CanvasModel): DesignAgentDeps {
  return { invoke: invokeLoose, settings: () => agentSettingsStore.get().settings, notify: (t) => model.showToast(t) };
}

const cleaned = (error: unknown) => errorMessage(error, { withoutCode: true }).replace(/\s+/g, ' ').trim();

/**
 * Runs the node and writes its answer; gives the answer, or null when nothing ran or it failed
 * (the notice says why). `deps` stands in for the agent's chat in tests.
 */
export async function runDesignAgentNode(model: CanvasModel, nodeId: string, deps: DesignAgentDeps = canvasAgentDeps(model)): Promise<string | null> {
  drafts.get(nodeId)?.flush();
  const canvasId = model.activeCanvasId;
  const find = (): CanvasNodeRecord | undefined =>
    (model.activeCanvasId === canvasId ? model.nodes : model.nodesOfCanvas(canvasId)).find((n) => n.id === nodeId);
  const node = find();
  if (!node || !isDesignAgentNode(node as AgentRunNode)) {
    model.showToast(designAgentTexts.notAgent);
    return null;
  }
  const key = `${canvasId}:${nodeId}`;
  if (running.has(key)) return null;
  running.add(key);
  model.beginCanvasRun(canvasId, nodeId);
  try {
    const sources = (model.activeCanvasId === canvasId ? model.nodes : model.nodesOfCanvas(canvasId)) as AgentRunNode[];
    return await executeDesignAgentNode(
      node as AgentRunNode,
      {
        sourceItems: sources,
        getLatestTarget: () => find() as AgentRunNode | undefined,
        showReferenceToast: true,
        showResultToast: true,
        updateTextOutput: (text) => {
          const write = (n: CanvasNodeRecord): CanvasNodeRecord => ({ ...n, item: { ...n.item, remark: text, updatedAt: Date.now() } });
          drafts.get(nodeId)?.drop();
          if (model.activeCanvasId === canvasId) {
            model.pushUndo(designAgentTexts.runUndo);
            model.editNodes([nodeId], write);
            model.setSelection([nodeId]);
          } else {
            model.editNodeOfCanvas(canvasId, nodeId, write);
          }
        },
      },
      deps,
    );
  } catch (error) {
    model.showToast(designAgentTexts.failed(cleaned(error)));
    return null;
  } finally {
    running.delete(key);
    model.endCanvasRun(canvasId, nodeId);
  }
}

/** "运行 Agent" on an agent text node's menu. */
export function DesignAgentMenuEntry({ nodeId, onDone }: { nodeId: string | undefined; onDone(): void }) {
  const model = useCanvasModel();
  const node = nodeId ? model.nodes.find((n) => n.id === nodeId) : undefined;
  if (!node || !isDesignAgentNode(node as AgentRunNode)) return null;
  return (
    <button
      type="button"
      className="canvas-menu__entry"
      data-canvas-menu-entry={RUN_AGENT_LABEL}
      onClick={() => {
        onDone();
        void runDesignAgentNode(model, node.id);
      }}
    >
      {RUN_AGENT_LABEL}
    </button>
  );
}
