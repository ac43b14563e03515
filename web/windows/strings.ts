// Texts of the windows area: the desktop note page, the notes manager, the calendar, the edge
// trigger and the snip flow.

export const noteTexts = {
  emptyHint: '还没有便签内容。回到Mobrel，在卡片右上角点击“便签”按钮。',
  emptyDisplay: '单击写点Glimra...',
  placeholder: '写点Glimra...',
  defaultTitle: '文字便签',
  fileNote: '文件便签',
  openSource: '双击打开源文件',
  imageUnavailable: '图片不可用',
  imageMissing: '原文件可能已被移动或删除',
  pin: '置顶',
  unpin: '取消置顶',
  close: '关闭',
  deleteSnip: '删除截图便签',
  changeColor: '更换便签颜色',
  toSchedule: '转为日程便签',
  toText: '切回文字便签',
  addSchedule: '添加日程...',
  add: '添加',
  deleteSchedule: '删除日程',
  noSchedule: '今天还没有安排',
  noTag: '无标签',
  today: '今天',
  clearDay: '清除',
  openMobrel: '打开Mobrel',
  closeWindow: '关闭窗口',
  altZoom: (percent: number) => `Alt + 滚轮缩放：${percent}%`,
  imageZoom: '滚轮缩放便签',
  prevMonth: '上个月',
  nextMonth: '下个月',
  monthTitle: (year: number, month: number) => `${year}年${month}月`,
} as const;

export const noteWeekHeadings = ['一', '二', '三', '四', '五', '六', '日'] as const;

export const noteLogs = {
  hideFallback: 'hide_note_window failed, fallback to frontend hide:',
  animateFailed: '文字便签尺寸动画失败:',
  moveFailed: '移动便签失败:',
  resizeFailed: '缩放便签失败:',
} as const;

export const notesManagerTexts = {
  limit: (n: number) => `最多同时保存 ${n} 个桌面便签，请先在Mobrel侧栏删除一个`,
  opened: '已打开桌面便签',
  openFailed: '打开桌面便签失败',
  lost: '这个便签内容已丢失',
  showFailed: '显示便签失败',
  deleted: '已删除便签',
  deleteFailed: '删除便签失败',
  allDeleted: '已删除全部便签',
  noneSaved: '当前没有保存的便签',
  blankName: '新便签',
  sidebarTitle: '便签',
  sidebarCount: (n: number) => `便签（${n}）`,
  newNote: '新增便签',
  newNoteWithKey: (key: string) => `新增便签（${key}）`,
  showNote: (name: string) => `显示便签：${name}`,
  noNotes: '无便签',
  fallbackName: '桌面便签',
  pageIntro: '管理当前保存的桌面便签。便签窗口不会出现在任务栏；需要找回时可以在这里重新显示。',
  add: '新增',
  deleteAll: '全部删除',
  show: '显示',
  close: '关闭',
  fromCard: '来自Mobrel卡片',
  itemGone: '原卡片可能已删除，便签内容仍可显示。',
  emptyTitle: '还没有保存的桌面便签',
  emptyHint: '回到素材页，鼠标悬停卡片后点击右上角的便签按钮即可固定到桌面。',
  kinds: { image: '图片便签', text: '文字便签', video: '视频便签', file: '文件便签' },
} as const;

export const notesUndoLabels = {
  editContent: '修改便签内容',
  editTitle: '修改便签标题',
  deleteSnipCard: '删除便签卡片',
  deleteNote: '删除便签',
  deleteAll: '删除全部便签',
  newNote: '新增便签',
  editSchedule: '修改日程',
  deleteSchedule: '删除日程',
  addSchedule: '新增日程',
} as const;

export const notesLogs = {
  openFailed: '打开桌面便签失败:',
  showFailed: '显示便签失败:',
  deleteFailed: '删除便签失败:',
} as const;

export const libraryItemTexts = {
  linkName: '网址链接',
  textFragment: '文本片段',
  scheduleNote: '日程便签',
} as const;

export const calendarTexts = {
  tab: '日历',
  noEntries: '还没有日程',
  counts: (open: number, all: number) => `${open} 项待办 / ${all} 项总计`,
  dayCount: (open: number, all: number) => (all === 0 ? '0 项' : `${open}/${all} 项`),
  filterAll: '全部',
  filterNone: '无标签',
  filterTitle: (label: string) => `筛选：${label}`,
  unknownTag: '未知标签',
  dayEmpty: '这天还没有安排',
  unscheduled: '未安排日期',
  openSource: '打开来源便签',
  emptyHint: '打开文字便签，切到日程模式并添加日期后，这里会自动汇总。',
  composer: '添加日程...',
  targetTitle: '选择写入的日程便签',
  newTarget: '新便签',
  add: '添加',
  targetGone: '这个日程便签不可用，已改为新建',
  limit: (n: number) => `最多同时保存 ${n} 个桌面便签，请先关闭一个`,
  heading: (year: number, month: number) => `${year}年 ${month}月`,
  today: '今天',
  rest: '休',
  todayMark: '今',
  weekHeadings: ['日', '一', '二', '三', '四', '五', '六'],
  notifyTitle: (n: number) => `今天有 ${n} 项日程`,
  deleteEntry: '删除日程',
  prevMonth: '上个月',
  nextMonth: '下个月',
} as const;

export const calendarLogs = {
  notifyFailed: 'Windows notification failed:',
} as const;
