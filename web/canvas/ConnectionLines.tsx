// The board's connection lines: the links between drawn nodes and their inputs, under the nodes.
import { memo, useMemo, type MouseEvent as ReactMouseEvent } from 'react';

import { connectionPath, isTargetCapable } from './connections';
import { sourcePort, targetPort } from './connect/connectRules';
import { layoutBox } from './nodes';
import type { CanvasNodeRecord } from './types';

interface ConnectionLayerProps {
  nodes: readonly CanvasNodeRecord[];
  drawn: readonly CanvasNodeRecord[];
  size: { width: number; height: number };
  onDelete(targetId: string, sourceId: string): void;
  onMenu(event: ReactMouseEvent, targetId: string, sourceId: string): void;
}

/** The connections whose ends are drawn, below the nodes; a double click deletes, a right click opens the menu. */
export const ConnectionLayer = memo(function ConnectionLayer({ nodes, drawn, size, onDelete, onMenu }: ConnectionLayerProps) {
  const byId = useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const drawnIds = useMemo(() => new Set(drawn.map((n) => n.id)), [drawn]);
  const links: Array<{ key: string; source: CanvasNodeRecord; target: CanvasNodeRecord }> = [];
  for (const target of nodes) {
    if (!Array.isArray(target.inputs) || !isTargetCapable(target)) continue;
    for (const id of target.inputs) {
      const source = byId.get(id);
      if (!source || (!drawnIds.has(source.id) && !drawnIds.has(target.id))) continue;
      links.push({ key: `${source.id}->${target.id}`, source, target });
    }
  }
  if (links.length === 0) return null;
  return (
    <svg className="canvas-connections" width={size.width} height={size.height} data-canvas-connections="">
      <defs>
        <linearGradient id="canvas-connection-gradient" x1="0" x2="1" y1="0" y2="0">
          <stop offset="0%" stopColor="#0891b2" />
          <stop offset="100%" stopColor="#d97706" />
        </linearGradient>
      </defs>
      {links.map(({ key, source, target }) => {
        const from = sourcePort(layoutBox(source));
        const to = targetPort(layoutBox(target));
        const d = connectionPath(layoutBox(source), layoutBox(target));
        const remove = (e: ReactMouseEvent) => {
          e.preventDefault();
          e.stopPropagation();
          // Two quick right clicks are two menus, never a deletion.
          if (e.button === 0) onDelete(target.id, source.id);
        };
        const menu = (e: ReactMouseEvent) => {
          e.stopPropagation();
          onMenu(e, target.id, source.id);
        };
        return (
          <g key={key} data-canvas-connection={key}>
            <path d={d} stroke="white" strokeOpacity={0.3} strokeWidth={6} fill="none" strokeLinecap="round" />
            <path d={d} className="canvas-connection__line" stroke="url(#canvas-connection-gradient)" strokeWidth={2.75} fill="none" strokeLinecap="round" />
            {/* A press on the line is aimed at it: no marquee, whose pointer capture would take the double click. */}
            <path d={d} stroke="transparent" strokeWidth={18} fill="none" className="canvas-connection__hit" data-no-drag="true" onDoubleClick={remove} onContextMenu={menu} />
            <circle data-canvas-connection-dot="start" cx={from.x} cy={from.y} r={5} fill="#22d3ee" />
            <circle data-canvas-connection-dot="end" cx={to.x} cy={to.y} r={5} fill="#3b82f6" />
          </g>
        );
      })}
    </svg>
  );
});

