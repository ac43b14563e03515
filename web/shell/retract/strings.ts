// Texts of the retract rules, the anti-touch lock and the tray and shortcut actions.

export const retractTexts = {
  lockKept: '防误触已开启，Mobrel保持锁定',
  lockOn: '🔒 防误触已开启，Mobrel已锁定',
  lockOff: '🔓 防误触已解除',
  toFloat: '已切换为悬浮方块模式',
  toEdge: '已切换为侧边小条模式',
  toDark: '已切换为深色主题',
  toLight: '已切换为浅色主题',
} as const;

/** Events the main window sends to the edge trigger window. */
export const EDGE_EVENTS = {
  triggerMode: 'trigger-mode-changed',
  theme: 'theme-changed',
  antiTouch: 'anti-touch-changed',
} as const;

/** Events the native side sends to the main window. */
export const NATIVE_EVENTS = {
  opened: 'mobrel-opened',
  closed: 'mobrel-closed',
  rescue: 'force-rescue',
  trayTheme: 'tray-toggle-theme',
  trayTrigger: 'tray-toggle-trigger-mode',
} as const;

export const EDGE_LABEL = 'edge';
