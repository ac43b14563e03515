// Chinese texts of the main window's frame, word for word.

export const frameTexts = {
  pinTitle: '钉住Mobrel',
  unpinTitle: '收回Mobrel',
  minimize: '最小化',
  maximize: '最大化 / 还原',
  closeMobrel: '关闭Mobrel',
  closeCanvas: '关闭画布',
  mobrelControlsTitle: 'Mobrel工作台窗口控制',
  canvasControlsTitle: '画布工作台窗口控制',
  minimizeFailed: '最小化失败',
  maximizeFailed: '最大化失败',
  canvasTitle: '无限画布',
  rootTitle: 'Quillory',
  unknownFolder: '未知分类',
} as const;

export const frameLogs = {
  nativeDragFailed: '原生窗口拖动启动失败:',
  workbenchModeFailed: 'set main workbench mode failed:',
} as const;
