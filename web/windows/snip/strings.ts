// Texts of the snip overlay and the main window's snip flow.

export const snipTexts = {
  hint: 'Drag to capture, Esc to cancel',
  startFailed: '截图启动失败',
  failed: '截图失败',
  content: '截图内容',
  name: (ms: number) => `截图_${ms}.png`,
  undo: '截图',
  done: {
    canvas: ['截图成功，已复制并加入画布', '截图成功，已加入画布，自动复制失败'],
    note: ['截图成功，已复制并置顶为便签', '截图成功，已置顶为便签，自动复制失败'],
    library: ['截图成功，已复制并保存到Mobrel', '截图成功，已保存到Mobrel，自动复制失败'],
  },
} as const;

export const snipLogs = {
  startFailed: '进入截图模式失败:',
  copyDetails: '截图复制失败详情:',
  handlingFailed: 'snip window capture handling failed:',
  captureFailed: 'snip window capture failed:',
  restoreFailed: 'restore mobrel after snip window failed:',
  backendCopyFailed: 'backend copy_image failed:',
  pngCopyFailed: 'normalized PNG clipboard image copy failed:',
} as const;

export const SNIP_KEYS = {
  restoreMobrel: 'mobrel_snip_restore_mobrel',
  captureLock: 'mobrel_snip_capture_lock',
  autoPin: 'mobrel_screenshot_auto_pin_note',
} as const;

export const SNIP_EVENTS = {
  reset: 'snip-reset',
  captured: 'snip-captured',
  recovered: 'snip-recovered',
  cancelled: 'snip-cancelled',
  failed: 'snip-failed',
} as const;
