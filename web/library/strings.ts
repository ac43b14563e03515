// Chinese texts of the library view, word for word as users and logs see them.

export const libraryLogs = {
  writeFailed: 'SQLite 素材写入失败:',
  initFailed: 'SQLite 素材库初始化失败，回退到旧 JSON 兼容模式:',
  legacyLoadFailed: '旧素材数据恢复失败:',
  rollbackFailed: '回退到旧 JSON 兼容模式失败:',
  firstPageFailed: 'SQLite 素材首屏查询失败:',
  nextPageFailed: 'SQLite 素材分页查询失败:',
  previousPageFailed: 'SQLite 素材上一页查询失败:',
  countsFailed: 'SQLite 素材统计查询失败:',
  jsonSaveFailed: '保存Mobrel素材失败:',
  quickAccessFailed: '更新快速访问失败:',
  legacyFoldersFailed: '恢复旧文件夹状态失败，尝试后端文件夹:',
  backendFoldersFailed: '恢复后端文件夹失败:',
  revealCheckFailed: '检查原文件路径失败，改用缓存路径:',
  imageThumbFailed: '图片缩略图生成失败:',
  imageThumbFillFailed: '图片缩略图补全失败:',
  videoThumbNativeFailed: 'FFmpeg 视频缩略图生成失败，尝试浏览器兜底:',
  videoThumbFailed: 'video thumbnail generation failed:',
  quickAccessVideoThumbFailed: '已有视频缩略图补全失败:',
  videoProbeFailed: '视频大小探测失败或超限，尝试直接读取视频帧:',
  videoFetchFailed: '视频文件读取失败，回退 asset URL:',
  shrinkFailed: '旧缩略图压缩失败:',
} as const;

export const libraryTexts = {
  /** Shown once while library writes keep failing; they are retried in the background. */
  writeRetrying: '素材保存失败，正在自动重试…',
  /** Shown once while writes fail because the library was opened read-only. */
  writeReadOnly: '数据文件夹无法写入，素材库只能查看，改动暂时无法保存',
  /** Shown while the library database stays in force but cannot start; the start is retried. */
  databaseRetrying: (reason: string) => `素材库暂时无法打开（${reason}），正在自动重试…`,
  /** Why the database cannot start, for the passing causes the native side names. */
  databaseLocked: '素材库正被其他程序占用',
  diskFull: '磁盘空间不足',
  folderReadOnly: '数据文件夹无法写入',
  /** Shown once when the rows of the library cannot be read because its file is damaged. */
  libraryDamaged: '素材库文件已损坏，暂时无法读取素材，稍后会自动重试',
  /** Shown once when the rows of the library cannot be read for another reason. */
  libraryUnreadable: (reason: string) => `素材读取失败（${reason}），稍后会自动重试`,
  /** The legacy item file did not read; it is kept and the library starts from an empty list. */
  legacyItemsUnreadable: '旧素材文件已损坏，无法读取；原文件会原样保留，新的素材另存',
  /** A save found the legacy item file damaged and kept it aside under this name. */
  legacyItemsKept: (path: string) => `旧素材文件已损坏，已原样保留为 ${path}，素材已另存`,
  nothingToUndo: '没有可撤回的操作',
  undone: (label: string) => `已撤回：${label}`,
  rootTitle: 'Quillory',
  unknownFolder: '未知分类',
  loading: '正在加载…',
  emptyLibraryTitle: '把Glimra先丢进Mobrel',
  emptyLibraryHint: (snip: string, quickNote: string, search: string) =>
    `拖入文件/图片/网页图 · ${snip} 截图 · ${quickNote} 快速记录 · ${search} 搜索`,
  emptyLibraryCanvas: (canvas: string) => `${canvas} 进入画布`,
  noMatchTitle: '当前分类没有匹配卡片',
  noMatchHint: '试试切到“全部”、清空搜索，或把素材拖到当前文件夹。',
  noMatchCanvas: (canvas: string) => `也可以按 ${canvas} 进入画布整理参考。`,
  noMatchCommon: '常用：右上角星标固定、备注便于搜索，多选可批量导出/移动/删除。',
  gridFooter: (canvas: string, trigger: string) =>
    `提示：拖入文件/图片/网页图添加素材；${canvas} 进入画布；${trigger} 切换触发入口。`,
  starProtected: '⚠️ 已开启星标保护，请先取消星标再删除',
  searchPlaceholder: '搜索',
} as const;

export const TAB_LABELS: ReadonlyArray<readonly [id: 'all' | 'image' | 'text' | 'video' | 'file' | 'calendar', label: string]> = [
  ['all', '全部'],
  ['image', '图片'],
  ['text', '文本'],
  ['video', '视频'],
  ['file', '文件'],
  ['calendar', '日历'],
];

export const undoLabels = {
  editText: '修改文本',
  editRemark: '修改标签备注',
  removeFromFolder: '移出文件夹',
  pin: '固定快速访问',
  unpin: '取消快速访问',
  deleteCard: '删除卡片',
  deleteImage: '删除图片',
  batchDelete: '批量删除',
} as const;

export const cardTexts = {
  preview: '点击预览',
  videoTitle: '悬停预览，点击在Mobrel内播放',
  openFile: '使用系统默认软件打开',
  linkTitle: '单击打开网址，双击编辑文本',
  openUrlFailed: '无法打开网址',
  expand: '展开阅读全文...',
  collapse: '收起全文',
  editTextTitle: '双击编辑文本',
  editTextPlaceholder: '编辑文本内容...',
  editTextHint: (shortcut: string) => `${shortcut} 保存，Esc 取消；失焦自动保存`,
  textEmpty: '文本不能为空',
  textUpdated: '文本已更新',
  expandRemarks: '展开全部标签',
  collapseRemarks: '收起标签',
  remarkLinkTitle: '单击打开网址，双击修改标签',
  remarkEditTitle: '点击修改标签',
  addRemark: '新增标签备注',
  remarkPlaceholder: '新增标签备注...',
  pin: '固定到快速访问',
  unpin: '取消快速访问',
  floatingNote: '固定为桌面便签',
  removeFromFolder: '移出当前文件夹',
  reveal: '在文件夹中显示（原文件优先，丢失则定位缓存）',
  revealedCache: '原文件已不存在，已定位缓存副本',
  revealFailed: '无法定位原文件或缓存文件',
  saveAs: '另存为文件',
  saved: '💾 保存成功',
  saveFailed: '❌ 保存失败',
  copy: (shortcut: string) => `复制 (${shortcut})`,
  delete: '删除',
  locked: '该项目已锁定保护',
  resize: '拖动调整所有卡片尺寸',
  textCopied: '📋 文本已复制',
  imageCopied: '📋 图片已复制',
  pathCopied: '📋 路径已复制',
  noImageToCopy: '没有可复制的图片',
  imageCopyFailed: '❌ 图片复制失败',
  copyFailed: '❌ 复制失败',
  defaultImageName: (ms: number) => `图片_${ms}.png`,
  defaultTextName: (name: string, ms: number) => `${name || '文本片段'}_${ms}.txt`,
  defaultFileName: (ms: number) => `文件_${ms}`,
  linkName: '网址链接',
  textFragment: '文本片段',
} as const;

/** Texts of adding items: drops, web images, paste and the quick note. */
export const addingTexts = {
  unknownFile: '未知文件',
  pastedImageContent: '图片',
  pastedImageName: (time: string) => `粘贴图 ${time}.png`,
  linkName: '网址链接',
  pastedTextName: '文本片段',
  quickNoteName: 'Glimra笔记',
  webImageAdded: '已添加网页图片，正在缓存',
  webImageCached: '网页图片已缓存',
  webImageSaveFailed: '网页图片保存失败',
  webImageCacheFailed: '网页图片已添加，缓存失败',
  webImageSaving: '正在保存网页图片',
  webImageSaved: '网页图片已保存',
  extensionNoImage: '浏览器插件没有返回可用图片',
  extensionLocalizeFailed: '网页图片本地化失败',
  noCandidates: 'No usable image URL candidates',
  dragOutFeature: '从应用拖出文件',
  dragOutNoFile: '拖出失败：没有可读取的本地文件或图片缓存',
  dragOutRestoredMany: '已恢复缺失的本地缓存，正在拖出文件',
  dragOutRestoredOne: '已恢复本地缓存，正在拖出图片',
  dragOutCopiedMany: '已复制这些文件，可直接粘贴到目标程序',
  dragOutCopiedOne: '已复制文件，可直接粘贴到目标程序',
  dragOutFailed: '拖出失败：找不到可拖拽的本地文件',
  dragOutImageName: '拖出图片',
  quickNoteButton: '写下Glimra',
  quickNoteTitle: ' 记录Glimra',
  quickNotePlaceholder: '随便写点什么...\n(Enter 提交，Shift+Enter 换行)',
  quickNoteCount: (n: number) => `${n} 字`,
  quickNoteSave: ' 保存',
} as const;

export const addingUndoLabels = {
  dropped: '拖入素材',
  webImage: '添加网页图片',
  pastedImage: '粘贴图片',
  pastedText: '粘贴文本',
  quickNote: '新增文字',
  mobile: '接收手机素材',
} as const;

export const addingLogs = {
  relocateFailed: '文件缓存路径迁移失败:',
  localCacheFailed: '本地文件缓存失败，保留原路径:',
  videoThumbFailed: '视频缩略图生成失败:',
  backgroundFailed: '后台缓存拖入素材失败:',
  webImageCacheFailed: '网页图片缓存失败:',
  extensionSaveFailed: 'browser extension image save failed:',
  dragOutRestoreFailed: '拖出图片本地缓存恢复失败:',
  nativeDragFailed: '系统文件拖拽失败:',
  copyFallbackFailed: '复制文件兜底失败:',
} as const;

export const analysisTexts = {
  missing: (id: string) => `Glimra素材不存在：${id}`,
  notImage: '只有图片素材可以建立 GlimraProfile',
  readFailed: '读取参考图失败',
  notAnImage: '参考图不是可用图片',
  notConvertible: '图片无法转换为 LLM 可读取的来源',
  noBatchItems: '批量分析没有有效的图片素材',
  unknownJob: (id: string) => `Glimra分析任务不存在：${id}`,
  recoveryStuck: (status: string) => `图片分析重试队列未能清除 ${status} 状态`,
  progressTitle: ' 正在分析Mobrel图片',
  progressDone: (analyzed: number, total: number) => `已完成 ${analyzed} / ${total}`,
  progressRetry: (n: number) => ` · 待重试 ${n}`,
  progressSkipped: (n: number) => ` · 跳过 ${n}`,
  progressLabel: 'AI 图片分析进度',
} as const;

export const analysisLogs = {
  thumbnailFailed: '生成图片分析缩略图失败，使用本地文件压缩兜底:',
  cacheFailed: '缓存本地模型参考图失败，尝试直接读取:',
  backgroundFailed: 'Glimra素材后台分析失败:',
  schedulerFailed: 'SQLite 全库图片分析调度失败:',
  autoFailed: 'Glimra素材自动分析失败:',
  recoveryFailed: '重启后恢复图片分析队列失败:',
} as const;

export const classificationTexts = {
  settingTitle: '素材分类方式',
  settingHint: '不改文件夹',
  foldersButton: '文件夹',
  aiButton: 'AI 分类',
  settingNote: 'AI 分类只按分析标签筛选当前文件夹内容，不移动素材、不新建组合目录。',
  turnedOn: '已开启 AI 分类视图，原文件夹保持不变',
  turnedOff: '已切回原文件夹分类',
  badge: 'AI 分类',
  barTitle: ' AI 分类',
  allChip: (n: number) => `全部 ${n}`,
} as const;
