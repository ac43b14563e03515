// The frame of the help dialogs: a blurred backdrop that closes on a press, a card with a close
// button, and the pointer over it holding the mobrel out.
import type { ReactNode } from 'react';

import { CloseIcon } from '../../shared/icons';
import { useFrameHold } from '../frame/FrameContext';
import type { FrameHoldKind } from '../frame/types';
import { useOverlayHandlers } from '../retract/controls';
import { helpTexts } from './strings';
import './settings.css';

export interface HelpDialogProps {
  title: string;
  onClose(): void;
  children?: ReactNode;
  className?: string;
  closeLabel?: string;
  /** What the frame counts this dialog as. */
  hold?: FrameHoldKind;
  /** Shown before the title. */
  icon?: ReactNode;
}

export function HelpDialog({
  title,
  onClose,
  children,
  className,
  closeLabel = helpTexts.close,
  hold = 'helpDialog',
  icon,
}: HelpDialogProps) {
  useFrameHold(hold, true);
  const overlay = useOverlayHandlers();
  return (
    <div
      className={`q-help${className ? ` ${className}` : ''}`}
      data-mobrel-help-dialog=""
      data-no-drag=""
      {...overlay}
      onPointerDown={(event) => {
        overlay.onPointerDown?.();
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <section className="q-help__card" role="dialog" aria-modal="true" aria-label={title}>
        <header className="q-help__header">
          <h2>
            {icon}
            {title}
          </h2>
          <button
            type="button"
            className="q-dialog-close"
            title={closeLabel}
            aria-label={closeLabel}
            onClick={onClose}
          >
            <CloseIcon />
          </button>
        </header>
        <div className="q-help__body">{children}</div>
      </section>
    </div>
  );
}
