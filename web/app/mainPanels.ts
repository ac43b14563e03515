// Panels of the main window that no floor below the composition owns yet.
import { registerPanel } from '../shell/panels';

declare module '../shell/panels' {
  interface RegisteredPanels {
    chatPanelOpen: boolean;
  }
}

registerPanel('chatPanelOpen', { holdsIdle: true, suppresses: true, closedBy: ['settings'] });
