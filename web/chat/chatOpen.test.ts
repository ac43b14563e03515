import { describe, expect, it } from 'vitest';

import { getPanels, panelsClosedBy, panelWithRoleOpen } from '../shell/panels';
import { isCanvasChatOpen, isMobrelChatOpen, setMobrelChatOpen, toggleCanvasChat } from './chatOpen';

describe('where the chat is open', () => {
  it('the mobrel chat is a panel that holds the mobrel out and closes with the settings', () => {
    setMobrelChatOpen(true);
    expect(isMobrelChatOpen()).toBe(true);
    expect(panelWithRoleOpen(getPanels(), 'holdsIdle')).toBe(true);
    expect(panelsClosedBy('settings')).toMatchObject({ chatPanelOpen: false });
    setMobrelChatOpen(false);
    expect(panelWithRoleOpen(getPanels(), 'holdsIdle')).toBe(false);
  });

  it('the canvas tool bar toggles the canvas chat', () => {
    const before = isCanvasChatOpen();
    toggleCanvasChat();
    expect(isCanvasChatOpen()).toBe(!before);
    toggleCanvasChat();
    expect(isCanvasChatOpen()).toBe(before);
  });
});
