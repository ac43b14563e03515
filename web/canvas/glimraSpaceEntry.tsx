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
import { newImageNode, type NewNodeContext } from './ai/aiNodes';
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
}

/** Puts a downloaded item on the board; the notice text. */
export function addGlimraItemToBoard(model: CanvasModel, item: GlimraSpaceItem, downloaded: unknown, deps: AddToBoardDeps = {}): string {
  if (!item?.id) throw new Error(glimraEntryTexts.incomplete);
  deps.openCanvas?.();
  if (item.kind === 'PROMPT') {
    const at = placementForNewNode(0, null, model.host?.placementView?.() ?? null, model.nodes.length);
    const node = communityPromptNode(item, downloaded, at, {
      canvasId: model.activeCanvasId,
      offeredRoute: (deps.route ?? newImageNodeRoute)(),
      currentProvider: (deps.currentProvider ?? readProvider)(),
    });
    if (model.addNodes([node], { label: glimraEntryTexts.promptUndo(item.title) }) === 0) {
      throw new Error(glimraEntryTexts.promptNotAdded);
    }
    return glimraEntryTexts.promptAdded;
  }
  // Presets and workflows arrive as template packages, which the board does not read yet.
  throw new Error(glimraEntryTexts.nothingRecognised);
}

let panel: ComponentType<GlimraSpaceWindowProps> | null = null;

/** The page's composition lends the lazily loaded panel. */
export function provideGlimraSpacePanel(component: ComponentType<GlimraSpaceWindowProps> | null): void {
  panel = component;
}

/** The tool bar's "Glimra空间" button and, while open, the panel over the board. */
export function GlimraSpaceEntry({ model }: { model: CanvasModel }) {
  const [open, setOpen] = useState(false);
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
            onAddToCanvas={(item, downloaded) => {
              const notice = addGlimraItemToBoard(model, item, downloaded);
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
