// Chinese texts of the canvas workbench, word for word as users and logs see them.

export const canvasTexts = {
  defaultCanvasName: '默认画布',
  unnamedCanvasName: '未命名画布',
  interrupted: '上次生成已中断，请重新生成',
  invalidVideo: '接口返回了无效的视频结果，请重新生成',
  undone: (label: string) => `已撤回：${label}`,
  removed: (n: number) => `已从画布移除 ${n} 个节点，Mobrel素材已保留`,
  copied: (n: number) => `已复制 ${n} 个画布元素`,
  copiedImage: '已复制，可在画布或微信等程序粘贴',
  copiedImageFailed: '已复制到画布，系统图片剪贴板写入失败',
  pasted: (n: number) => `已粘贴 ${n} 个画布元素`,
  pasteFailed: '粘贴失败',
  pickInput: '请选择画布里的图片，Esc 取消',
  slotNotRemovable: '工作流内部槽位节点不能删除，可清空或替换槽位图片',
  enteredWorkbench: '已进入无限画布模式',
  leftWorkbenchKept: '已切回Mobrel，画布内容已保留',
  leftWorkbench: '已切回Mobrel',
  loadFailedRetrying: '画布读取失败，正在重试；重试成功前的修改不会保存',
  loadRecovered: '画布已从数据库恢复',
  resizeHandleTitle: '拖动缩放',
  groupResizeHandleTitle: '整体缩放',
  removeButton: '从画布移除',
  enterButton: '生图',
  enterButtonTitle: (shortcut: string) => `进入生图画布 (${shortcut})`,
  exitButton: '退出画布',
  exitButtonTitle: '退出无限画布',
  emptyHint: '画布还是空的：双击或右键添加文字节点',
} as const;

export const undoLabels = {
  move: '移动画布元素',
  resize: '缩放画布元素',
  remove: '从画布移除节点',
  paste: '粘贴画布元素',
  duplicate: '复制画布元素',
  connect: '连接 AI 输入',
  disconnect: '删除连接线',
  group: '编组画布节点',
  renameGroup: '重命名画布编组',
  ungroup: '取消画布编组',
} as const;

export const connectionTexts = {
  fusionNeedsImages: '溶图节点的基图和意向图都必须是图片素材或图片生成结果',
  connected: (label: string) => `已连接到 ${label}`,
  connectedMany: (n: number, label: string) => `已连接 ${n} 个输入到 ${label}`,
  fusionSlots: '已设置溶图输入槽位',
  replaced: '已更换输入素材',
  fusionFull: '两个溶图槽位均已设置，请点击对应槽位进行更换',
  alreadyConnected: '这些输入已经连接过了',
  disconnected: '已删除连接线',
} as const;

export const groupTexts = {
  needTwo: '请先框选至少两个节点',
  needName: '请输入编组名称',
  needOneGroup: '请选择一个完整编组',
  noGroup: '选中的节点没有编组',
  created: (name: string) => `已创建编组“${name}”`,
  renamed: (name: string) => `编组已重命名为“${name}”`,
  ungrouped: '已取消编组',
  ungroupedMany: (n: number) => `已取消 ${n} 个编组`,
  unnamed: '未命名编组',
  dialogTitle: '命名编组',
  renameTitle: '重命名编组',
  placeholder: '输入编组名称',
} as const;

export const arrangeTexts = {
  nothing: '画布里还没有可整理的元素',
  needTwo: '至少需要 2 个元素才能整理',
  undo: '一键整理画布',
  done: (n: number) => `已整理 ${n} 个画布元素`,
} as const;

export const menuTexts = {
  selectedHeading: '已选节点',
  renameGroup: '重命名编组',
  regroup: '重新编组',
  group: '编组',
  ungroup: '取消编组',
  createHeading: '创建',
  aiImage: 'AI 生图节点',
  aiFusion: 'AI 溶图节点',
  aiVideo: 'AI 视频节点',
  frameInterpolation: '视频补帧节点',
  imageEnhance: '图片清晰度增强',
  videoEnhance: '视频清晰度增强',
  textNode: '文字节点',
  paste: '粘贴',
  fitAll: '适配全部',
  arrangeAll: '一键整理',
  nodeHeading: '节点',
  copy: '复制',
  download: '下载',
  fitSelected: '适配选中',
  arrangeSelected: '整理选中',
  remove: '从画布移除',
} as const;

export const canvasLogs = {
  restoreFailed: '恢复 SQLite 画布失败，尝试旧画布状态:',
  legacyFailed: '恢复旧画布状态失败:',
  patchFailed: '保存变更画布节点失败:',
  stateFailed: '保存画布状态失败:',
  syncFailed: '同步画布节点到 SQLite 失败:',
  backgroundFailed: 'Failed to persist a background canvas result:',
  previewEmpty: 'canvas preview thumbnail source is empty',
  previewFailed: '画布预览图加载失败:',
} as const;
