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
      <svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
        <rect x="4.5" y="4.5" width="8" height="8" rx="1.5" />
        <path d="M9.5 2.5v-0.5a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h0.5" />
      </svg>
    </button>
  );
}
