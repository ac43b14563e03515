// Texts of library assets on the board: the folder picker, the header's image search, text cards
// and the way in and out of the workbench, word for word as users see them.

export const assetTexts = {
  added: '已添加到无限画布',
  sourceMissing: (kind: string) => `${kind}源丢失，无法添加到画布`,
  addLabel: (kind: string) => `添加${kind}到画布`,
  image: '图片',
  video: '视频',
} as const;

export const pickerTexts = {
  rootTitle: '主Mobrel',
  notReady: '素材库仍在初始化，请稍后重试',
  failed: '素材加载失败，点击重试',
  empty: '这个文件夹里还没有图片或视频',
  counting: '正在读取图片和视频…',
  count: (n: number) => `${n} 个图片或视频`,
  loadingOnDemand: '正在按需加载素材…',
  browseOn: (shown: number, total: number) => `继续向下浏览（${shown}/${total}）`,
  loadingMore: (loaded: number, total: number) => `正在加载更多（${loaded}/${total}）`,
  scrollForMore: (loaded: number, total: number) => `继续向下滚动加载更多（${loaded}/${total}）`,
  addAll: (n: number) => `已加载素材加入画布（${n}）`,
  addAllLabel: '添加素材到画布',
  addedAll: (n: number) => `已添加 ${n} 个图片或视频素材到无限画布`,
  close: '关闭',
} as const;

export const searchTexts = {
  placeholder: '搜索图片...',
  label: '搜索图片',
  title: (shortcut: string) => `搜索图片 (${shortcut})`,
  clear: '清空搜索',
  addTitle: (name: string) => `加入画布：${name}`,
  onBoard: '已在画布',
  loadMore: '加载更多',
  loadMoreTitle: '继续显示搜索结果',
  remaining: (n: number) => `还有 ${n} 个`,
  none: '没有匹配的图片或视频',
  addLabel: '从搜索结果添加素材',
  addFailed: '搜索素材加入画布失败',
} as const;

export const searchLogs = {
  failed: 'SQLite 画布素材搜索失败:',
} as const;

export const textCardTexts = {
  name: '文字卡片',
  tag: 'TEXT',
  placeholder: '单纯写点文字...',
  addLabel: '新增文字卡片',
  added: '已添加文字卡片',
  toPlain: '简洁',
  toPlainTitle: '切换为纯文本卡片',
  toPlainUndo: '切换为纯文本卡片',
  toAgent: 'Agent',
  toAgentTitle: '切换回 Agent 文字节点',
  toAgentUndo: '切换为 Agent 文字节点',
} as const;

export const rootEntryTexts = {
  canvasLabel: '无限画布',
  canvasTitle: '点击把主Mobrel图片或视频加入画布，长按退出画布',
} as const;
