// Whether the chat is open over the mobrel (a panel flag of the main window, so the retract rules
// see it) and on the canvas (its tool bar's "Chat" button and the workflow runs change it).
import { getPanels, registerPanel, setPanels } from '../shell/panels';
import { createStore } from '../shared/store';

declare module '../shell/panels' {
  interface RegisteredPanels {
    chatPanelOpen: boolean;
  }
}

registerPanel('chatPanelOpen', { holdsIdle: true, suppresses: true, closedBy: ['settings'] });

export const canvasChatState = createStore({ open: false });

export function setMobrelChatOpen(open: boolean): void {
  setPanels({ chatPanelOpen: open });
}

export function isMobrelChatOpen(): boolean {
  return getPanels().chatPanelOpen;
}

export function setCanvasChatOpen(open: boolean): void {
  canvasChatState.set({ open });
}

export function toggleCanvasChat(): void {
  setCanvasChatOpen(!canvasChatState.get().open);
}

export function isCanvasChatOpen(): boolean {
  return canvasChatState.get().open;
}
