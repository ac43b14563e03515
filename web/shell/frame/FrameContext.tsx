// Gives the areas inside the main window the frame's state and operations.
import { createContext, useContext, useEffect, useRef } from 'react';

import type { FrameHoldKind, MobrelFrame } from './types';

export const FrameContext = createContext<MobrelFrame | null>(null);

export function useMobrelFrameContext(): MobrelFrame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error('useMobrelFrameContext outside MobrelWindow');
  return frame;
}

/** Tells the frame that `kind` is open while `active` holds (previews, dialogs, the intro). */
export function useFrameHold(kind: FrameHoldKind, active: boolean): void {
  const frame = useMobrelFrameContext();
  const owner = useRef({});
  const { setHold } = frame;
  useEffect(() => {
    const token = owner.current;
    setHold(kind, token, active);
    return () => setHold(kind, token, false);
  }, [kind, active, setHold]);
}

/** Runs `handler` whenever the mobrel ends up neither open nor pinned. */
export function useFramePanelsReset(handler: () => void): void {
  const { onPanelsReset } = useMobrelFrameContext();
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => onPanelsReset(() => latest.current()), [onPanelsReset]);
}
