// Texts of the select mode, the delete flow, the export, the image preview and the video player.

export const selectionLogs = {
  confirmFailed: '确认操作失败:',
  localDeleteFailed: '删除本地文件失败:',
  exportFailed: '导出失败:',
  batchExportFailed: '批量导出失败:',
  previewLoadFailed: 'preview original image load failed:',
} as const;

export const selectionTexts = {
  multiSelect: '多选',
  selectAll: '全选',
  exportButton: ' 导出',
  exportTitle: '导出选中卡片到本地文件夹',
  moveButton: ' 移动',
  moveTitle: '移动到分类文件夹',
  deleteButton: (n: number) => ` 删 (${n})`,
  cancel: '取消',
  confirmTitle: '确认操作',
  confirm: '确定',
  actionFailed: '操作失败',

  starProtected: '已开启星标保护，请先取消星标再删除',
  deleteImageTitle: '删除图片',
  batchDeleteTitle: '批量删除',
  deleteCardTitle: '删除卡片',
  thisImage: '这张图片',
  deleteOneWithFiles: (name: string, n: number) => `要删除「${name}」吗？可以只从Mobrel移除，也可以同时删除 ${n} 个本地文件。`,
  deleteSeveralWithFiles: (count: number, images: number, n: number) =>
    `要删除 ${count} 个卡片吗？其中 ${images} 张图片可同时删除 ${n} 个本地文件。`,
  deleteOneNoFiles: (name: string) => `要从Mobrel删除「${name}」吗？没有检测到可删除的本地文件。`,
  deleteSeveralNoFiles: (count: number) => `确定从Mobrel删除 ${count} 个卡片吗？`,
  localFilesHeading: '将删除以下本地文件：',
  onlyCards: '只删Mobrel卡片',
  alsoLocal: '本地也删除',
  alsoLocalTitle: '会删除本地源文件，无法通过Mobrel撤销恢复',
  removedOne: '已从Mobrel删除',
  removedSeveral: (n: number) => `已从Mobrel删除 ${n} 个卡片`,
  cardsDeletedFilesFailed: (n: number) => `Mobrel卡片已删除，本地文件 ${n} 个删除失败`,
  cardsAndFilesDeleted: (n: number) => `已删除Mobrel卡片和 ${n} 个本地文件`,

  chooseExportFolder: '选择导出文件夹',
  exported: (n: number) => `已导出 ${n} 个文件`,
  exportedWithSkips: (ok: number, rest: number) => `已导出 ${ok} 个，跳过/失败 ${rest} 个`,
  exportFailed: '导出失败',

  closePreview: '关闭预览',
  previous: '上一张（←）',
  next: '下一张（→）',
  resetZoom: '重置缩放',
  imageCopied: '图片已复制，可粘贴到微信等程序',
  imageCopyFailed: '图片复制失败',
  noPreviewImage: '没有可复制的预览图片',
  closePlayer: '×',
} as const;
