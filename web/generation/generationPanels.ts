// The generation floor's panels in the main window's panel record.
import { registerPanel } from '../shell/panels';

declare module '../shell/panels' {
  interface RegisteredPanels {
    /** The canvas's "AI API 设置" card: typing a key there keeps the window out. */
    canvasAiSettingsOpen: boolean;
  }
}

registerPanel('canvasAiSettingsOpen', { holdsIdle: true, closedBy: ['lock', 'reset'] });
