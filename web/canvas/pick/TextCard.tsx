// The text card on the board: a header with the name, the tag and the switch between the plain
// card and the agent text node, and a text area whose typing is kept as a draft until it settles.
import { useEffect, useMemo, useState } from 'react';

import { routedOutputText } from '../../generation/designAgentRun';
import type { CanvasModel } from '../CanvasModel';
import { registerTextDraft } from '../designAgentNode';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';
import { textCardTexts } from './pickTexts';
import { textEditPatch, textFieldValue, TextDraft } from './textDraft';
import './pick.css';

export const TEXT_CARD_SIZE = { width: 560, height: 520 } as const;

/** A new text card (an agent text node until switched to plain) at a board position, each coordinate at least 24. */
export function makeTextCard(canvasId: string, x: number, y: number, now = Date.now()): CanvasNodeRecord {
  const itemId = randomId();
  return {
    id: makeCanvasNodeId(itemId, 'text', canvasId),
    item: { id: itemId, type: 'text', content: '', name: textCardTexts.name, createdAt: now, updatedAt: now, isQuickAccess: false },
    x: Math.max(24, x),
    y: Math.max(24, y),
    width: TEXT_CARD_SIZE.width,
    height: TEXT_CARD_SIZE.height,
  };
}

/** Adds a text card; gives its id or empty text. */
export function addTextCard(model: CanvasModel, x: number, y: number): string {
  const node = makeTextCard(model.activeCanvasId, x, y);
  const added = model.addNodes([node], { label: textCardTexts.addLabel });
  if (added === 0) return '';
  model.showToast(textCardTexts.added);
  return node.id;
}

/** The plain/agent switch as one undoable step. */
export function switchTextMode(model: CanvasModel, id: string, plain: boolean): void {
  model.pushUndo(plain ? textCardTexts.toPlainUndo : textCardTexts.toAgentUndo);
  model.editNodes([id], (n) => {
    if (plain) return n.textMode === 'plain' ? n : { ...n, textMode: 'plain' };
    if (n.textMode === undefined) return n;
    const next = { ...n };
    delete next.textMode;
    return next;
  });
}

export function TextCardBody({ node, model }: { node: CanvasNodeRecord; model: CanvasModel }) {
  const id = node.id;
  const stored = textFieldValue(node);
  const [draft, setDraft] = useState<string | null>(null);
  const pending = useMemo(
    () =>
      new TextDraft((value) => {
        setDraft(null);
        model.editNodes([id], (n) => textEditPatch(n, value));
      }),
    [model, id],
  );
  // Leaving the board drops what was not applied yet.
  useEffect(() => {
    const off = registerTextDraft(id, pending);
    return () => {
      off();
      pending.drop();
    };
  }, [id, pending]);
  const plain = node.textMode === 'plain';
  // An agent's routed answer is shown in its readable form, and is not edited as such.
  const shown = plain ? stored : routedOutputText(stored);
  const routed = shown !== stored;
  return (
    <div className="canvas-node__text" data-canvas-text-card={plain ? 'plain' : 'agent'}>
      <div className="canvas-node__text-header">
        <span className="canvas-node__text-name" data-canvas-text-name="">
          {node.item.name || textCardTexts.name}
        </span>
        <span className="canvas-node__tag">{textCardTexts.tag}</span>
        <button
          type="button"
          className="canvas-text-switch"
          data-canvas-text-switch={plain ? 'agent' : 'plain'}
          data-no-drag="true"
          title={plain ? textCardTexts.toAgentTitle : textCardTexts.toPlainTitle}
          onClick={(e) => {
            e.stopPropagation();
            switchTextMode(model, id, !plain);
          }}
        >
          {plain ? textCardTexts.toAgent : textCardTexts.toPlain}
        </button>
      </div>
      <textarea
        className="canvas-text-field"
        data-canvas-text-field=""
        value={draft ?? shown}
        readOnly={routed}
        data-canvas-text-routed={routed ? 'true' : undefined}
        placeholder={textCardTexts.placeholder}
        onChange={(e) => {
          setDraft(e.target.value);
          pending.type(e.target.value);
        }}
        onBlur={() => pending.flush()}
        onFocus={() => {
          if (model.selectedIds.length !== 1 || model.selectedIds[0] !== id) model.setSelection([id]);
        }}
        onKeyDown={(e) => e.stopPropagation()}
      />
    </div>
  );
}
