// The board's side of the Glimra space: the tool bar's entry that opens the panel as an overlay,
// and the handler that puts a downloaded community item on the board.
import { type ComponentType, useState } from 'react';
import { createPortal } from 'react-dom';

import type { GlimraSpaceItem } from '../cloud/glimraSpace';
import { isPromptShare } from '../cloud/glimraSpace';
import type { GlimraSpaceWindowProps } from '../cloud/GlimraSpaceWindow';
import { readProvider } from '../generation/aiSettings';
import { newImageNodeRoute } from '../generation/canvasRunDeps';
import { placementForNewNode } from './additions';
import { importPresets, offeredPresets } from '../generation/promptPresets';
import { IMPORTED_LIST_LIMIT, importInstance, offeredWorkflows, readTemplateFile, restorePortable, storeWorkflows } from '../generation/workflowLibrary';
import { randomBase36, type WorkflowTemplate } from '../generation/workflowRecords';
import { newWorkflowModule } from '../generation/workflowRun';
import { convertFileSrc, invokeLoose, type LooseInvoker } from '../shared/bridge';
import { withAi } from './ai/aiGeometry';
import { makeCanvasNodeId, randomId } from './nodes';
import { newImageNode, type NewNodeContext } from './ai/aiNodes';
import { mobrelImageSources, prepareTemplate, templateOptions } from './glimraShareSources';
import type { CanvasModel } from './CanvasModel';
import type { CanvasNodeRecord } from './types';
import './glimraEntry.css';

export const glimraEntryTexts = {
  button: 'Glimra空间',
  title: '打开Glimra空间，浏览和分享节点预设、工作流与提示词',
  incomplete: 'Glimra资源信息不完整',
  unreadablePrompt: '提示词资源内容无法识别',
  emptyPrompt: '提示词资源内容为空',
  promptNotAdded: '提示词节点未能添加到画布',
  promptUndo: (title: string) => `添加社区提示词「${title}」`,
  promptAdded: '已将填写好提示词的生图节点添加到画布',
  nothingRecognised: '没有识别到可添加的节点预设或工作流',
  noNodes: '资源已识别，但没有生成可用的画布节点',
  workflowUndo: (title: string) => `添加社区工作流「${title}」`,
  presetUndo: (title: string) => `添加社区节点预设「${title}」`,
  added: (title: string) => `已将「${title}」添加到画布`,
} as const;

/** The image-generation node a community prompt becomes. */
export function communityPromptNode(
  item: Pick<GlimraSpaceItem, 'title'>,
  downloaded: unknown,
  position: { x: number; y: number },
  ctx: NewNodeContext,
): CanvasNodeRecord {
  if (!downloaded || typeof downloaded !== 'object' || Array.isArray(downloaded) ||
    (downloaded as { type?: unknown }).type !== 'quillory-prompt-share') {
    throw new Error(glimraEntryTexts.unreadablePrompt);
  }
  if (!isPromptShare(downloaded)) throw new Error(glimraEntryTexts.emptyPrompt);
  const prompt = downloaded.prompt.trim();
  const node = newImageNode(position, null, [], ctx);
  return {
    ...node,
    item: { ...node.item, name: `AI ${item.title}`, content: prompt },
    ai: { ...node.ai!, prompt },
  };
}

export interface AddToBoardDeps {
  /** Opens the board when it is not open. */
  openCanvas?: () => void;
  route?: () => { provider: string; model: string } | null;
  currentProvider?: () => string;
  invoke?: LooseInvoker;
  displayUrl?: (path: string) => string;
  now?: () => number;
}

/** Puts a downloaded item on the board; the notice text. */
export async function addGlimraItemToBoard(model: CanvasModel, item: GlimraSpaceItem, downloaded: unknown, deps: AddToBoardDeps = {}): Promise<string> {
  if (!item?.id) throw new Error(glimraEntryTexts.incomplete);
  deps.openCanvas?.();
  const ctx = (): NewNodeContext => ({
    canvasId: model.activeCanvasId,
    offeredRoute: (deps.route ?? newImageNodeRoute)(),
    currentProvider: (deps.currentProvider ?? readProvider)(),
  });
  const at = placementForNewNode(0, null, model.host?.placementView?.() ?? null, model.nodes.length);
  if (item.kind === 'PROMPT') {
    const node = communityPromptNode(item, downloaded, at, ctx());
    if (model.addNodes([node], { label: glimraEntryTexts.promptUndo(item.title) }) === 0) {
      throw new Error(glimraEntryTexts.promptNotAdded);
    }
    return glimraEntryTexts.promptAdded;
  }
  return addCommunityPackage(model, item, downloaded, at, ctx, deps);
}

/**
 * A shared node preset or workflow, read as a template package: presets are merged and each makes
 * its image node; workflows and workflow instances join the library under ids of their own and are
 * placed as modules, 52 px apart.
 */
async function addCommunityPackage(
  model: CanvasModel,
  item: GlimraSpaceItem,
  downloaded: unknown,
  at: { x: number; y: number },
  ctx: () => NewNodeContext,
  deps: AddToBoardDeps,
): Promise<string> {
  const content = readTemplateFile(downloaded);
  const { presets, workflows, workflowInstances: instances } = content;
  if (presets.length + workflows.length + instances.length === 0) throw new Error(glimraEntryTexts.nothingRecognised);
  const invoke = deps.invoke ?? invokeLoose;
  const displayUrl = deps.displayUrl ?? convertFileSrc;
  const now = (deps.now ?? Date.now)();
  const save = async (fileName: string, dataUrl: string) => {
    const reply = await invoke<unknown>('save_dropped_file', { fileName, dataUrl });
    return typeof reply === 'string' ? reply : '';
  };
  let made = 0;
  if (presets.length > 0) {
    importPresets(presets);
    const offered = offeredPresets();
    const nodes = presets.map((p, i) => newImageNode({ x: at.x + i * 52, y: at.y + i * 52 }, offered.find((o) => o.id === p.id) ?? p, [], ctx()));
    made += model.addNodes(nodes, { label: glimraEntryTexts.presetUndo(item.title) });
  }
  const restored: { template: WorkflowTemplate; runtime?: unknown }[] = [];
  for (const template of await restorePortable(workflows, save, displayUrl)) restored.push({ template });
  for (const instance of instances) {
    const inst = await importInstance(instance, save, displayUrl, now);
    restored.push({ template: inst.workflow, runtime: inst.runtime });
  }
  if (restored.length > 0) {
    const taken = new Set(offeredWorkflows().map((t) => t.id));
    const fresh = restored.map(({ template, runtime }, i) => {
      let id = '';
      do id = `community-workflow-${item.id}-${i}-${randomBase36(4)}`;
      while (taken.has(id));
      taken.add(id);
      return { template: { ...template, id, label: template.label || item.title, builtin: false, createdAt: now + i }, runtime };
    });
    storeWorkflows(fresh.map((f) => f.template), IMPORTED_LIST_LIMIT);
    const modules = fresh.map(({ template, runtime }, i) => {
      const itemId = randomId();
      const raw = newWorkflowModule(template, { x: at.x + i * 52, y: at.y + i * 52 }, { nodeId: makeCanvasNodeId(itemId, 'ai', model.activeCanvasId), itemId }, now + i);
      const node = raw as unknown as CanvasNodeRecord;
      return runtime ? withAi(node, { workflowRuntime: runtime }) : node;
    });
    made += model.addNodes(modules, { label: glimraEntryTexts.workflowUndo(item.title) });
  }
  if (made === 0) throw new Error(glimraEntryTexts.noNodes);
  return glimraEntryTexts.added(item.title);
}

let panel: ComponentType<GlimraSpaceWindowProps> | null = null;

/** The page's composition lends the lazily loaded panel. */
export function provideGlimraSpacePanel(component: ComponentType<GlimraSpaceWindowProps> | null): void {
  panel = component;
}

/** The tool bar's "Glimra空间" button and, while open, the panel over the board. */
export function GlimraSpaceEntry({ model }: { model: CanvasModel }) {
  const [open, setOpen] = useState(false);
  const [images] = useState(() => mobrelImageSources());
  const Panel = panel;
  return (
    <>
      <button
        type="button"
        className="canvas-toolbar__button"
        data-canvas-tool-button="glimra-space"
        title={glimraEntryTexts.title}
        aria-pressed={open}
        disabled={!Panel}
        onClick={() => setOpen(true)}
      >
        {glimraEntryTexts.button}
      </button>
      {/* Over the whole window: the tool bar is positioned, and would hold a fixed layer inside it. */}
      {open && Panel && createPortal(
        <div className="canvas-glimra-overlay" data-canvas-floating-layer="true" data-glimra-overlay="">
          <Panel
            embedded
            onClose={() => setOpen(false)}
            templateOptions={templateOptions()}
            onPrepareTemplate={(kind, id) => prepareTemplate(kind, id)}
            onLoadMobrelImages={images.load}
            onReadMobrelImage={images.read}
            onAddToCanvas={async (item, downloaded) => {
              const notice = await addGlimraItemToBoard(model, item, downloaded);
              model.showToast(notice);
              return notice;
            }}
          />
        </div>,
        document.body,
      )}
    </>
  );
}
