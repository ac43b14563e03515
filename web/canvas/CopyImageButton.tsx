// The image card's "复制图片" button, and the context that gives node cards the board's intake.
import { createContext, useContext } from 'react';

import type { CanvasIntake } from './canvasIntake';
import './intake.css';
import { clipboardTexts, offersImageCopy } from './systemClipboard';
import type { CanvasNodeRecord } from './types';

export const CanvasIntakeContext = createContext<CanvasIntake | null>(null);

export function CopyImageButton({ node }: { node: CanvasNodeRecord }) {
  const intake = useContext(CanvasIntakeContext);
  if (!intake || !offersImageCopy(node)) return null;
  return (
    <button
      type="button"
      className="canvas-node__copy-image"
      data-canvas-copy-image=""
      title={clipboardTexts.copyButton}
      aria-label={clipboardTexts.copyButton}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        void intake.clipboard.copyImageToSystemClipboard(node);
      }}
    >
      ⧉
    </button>
  );
}
