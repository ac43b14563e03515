import type { PointerEvent as ReactPointerEvent } from 'react';

import type { ResizeEdge } from './types';

const EDGES: readonly ResizeEdge[] = ['left', 'bottom', 'bottom-left', 'bottom-right'];

export function ResizeHandles({
  onBegin,
}: {
  onBegin: (edge: ResizeEdge, event: ReactPointerEvent<HTMLElement>) => void;
}) {
  return (
    <>
      {EDGES.map((edge) => (
        <div
          key={edge}
          className={`mobrel-resize mobrel-resize--${edge}`}
          data-resize-handle={edge}
          data-no-drag=""
          aria-hidden="true"
          onPointerDown={(event) => onBegin(edge, event)}
        />
      ))}
    </>
  );
}
