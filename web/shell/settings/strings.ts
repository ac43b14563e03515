// Texts of the settings panel and the help dialogs, word for word.

export const settingsTexts = {
  toggleTitle: '设置与帮助',

  appearanceSection: '外观模式',
  colorTheme: '色彩主题',
  toLight: '切换浅色',
  toDark: '切换深色',
  sidebarStyle: '侧边栏样式',
  sidebarStyleTitle: '切换左侧侧边栏显示方式',
  sidebarFolders: '文件夹列表',
  sidebarIcons: '大图标',
  sidebarToFolders: '侧边栏已切换为文件夹列表',
  sidebarToIcons: '侧边栏已切换为大图标',

  shortcutsSection: '快捷键配置',
  recording: '请按键...',

  agentSection: 'AI Agent',
  agentRoute: '模型服务',
  agentRouteWallet: '账号钱包',
  agentRouteOwn: '自定义 OpenAI 兼容 API',
  agentBaseUrl: 'API Base URL',
  agentApiKey: 'API Key',
  agentKeySaved: (last4: string) => `已保存 ····${last4}`,
  agentKeyMissing: '未配置 API Key',
  agentModel: '模型',
  agentSave: '保存',
  agentSaved: 'Agent 设置已保存',
  agentListModels: '读取模型',
  agentModelsRead: (n: number) => `读取到 ${n} 个模型`,
  agentTest: '测试连接',
  agentBalance: '查询余额',
  agentApproval: '工具执行确认',
  agentApprovalAsk: '需要确认',
  agentApprovalAuto: '自动执行',
  codexInstall: 'Codex 运行时',
  codexInstallShown: (message: string, percent: number) => `${message} ${percent}%`,

  systemSection: '高级与系统',
  autoStart: '开机自动启动',
  autoStartBusy: '处理中',
  autoStartOn: '已开启',
  autoStartOff: '已关闭',
  /** The hint of the switch where starting with the system is not available, by platform. */
  autoStartUnavailableTitle: {
    macos: 'macOS Preview 暂不支持开机自动启动',
    linux: 'Linux 暂不支持开机自动启动',
    other: '当前平台暂不支持开机自动启动',
  },
  autoStartTitle: '点击切换开机自动启动',
  autoStartEnabled: '已开启开机自动启动',
  autoStartDisabled: '已关闭开机自动启动',
  autoStartFailed: '开机启动设置失败',
  autoStartVerificationFailed: 'autostart state verification failed',
  autoStartFailedLog: '设置开机启动失败:',

  scheduleNotifications: '日程通知',
  scheduleNotificationsTitle: '每天 10:00 和 15:00 提醒今天未完成日程',
  scheduleNotificationsOn: '已开启日程通知',
  scheduleNotificationsOff: '已关闭日程通知',

  screenshotPin: '截图自动置顶便签',
  screenshotPinTitle: '截图完成后自动创建并置顶桌面便签',
  screenshotPinOn: '截图后将自动置顶为便签',
  screenshotPinOff: '已关闭截图自动置顶便签',

  trigger: '触发入口',
  triggerTitle: '点击切换侧边小条 / 悬浮方块',
  triggerFloat: '悬浮方块',
  triggerEdge: '侧边小条',

  mobrelWorkbench: 'Mobrel工作台模式',
  mobrelWorkbenchTitle:
    '开启后，Mobrel按普通工作台窗口运行：显示在任务栏，不再自动缩回，并提供最小化、最大化和关闭按钮',
  mobrelWorkbenchOn: '已开启Mobrel工作台模式',
  mobrelWorkbenchOff: '已关闭Mobrel工作台模式',

  canvasWorkbench: '画布工作台模式',
  canvasWorkbenchTitle: '开启后，进入画布时按普通工作台窗口运行：不再全局置顶，并显示最小化、最大化、关闭按钮',
  canvasWorkbenchOn: '已开启画布工作台模式',
  canvasWorkbenchOff: '已关闭画布工作台模式',

  switchOn: '已开启',
  switchOff: '已关闭',

  cacheDir: '文件缓存路径',
  cacheDirTitle: '点击查看和修改文件缓存路径',
  cacheDirDefault: '默认路径',

  pairing: '手机配对通道',
  pairingTitle: '点击显示手机配对二维码',
  pairingChip: '显示二维码',

  about: '关于软件',
  aboutTitle: '点击查看使用说明、更新日志和版本信息',
} as const;

export const cacheDirTexts = {
  title: '文件缓存路径',
  current: '当前路径',
  defaultDir: '使用默认缓存目录',
  note: '拖入的本地文件、图片、视频和网页图片都会复制/缓存到这里；卡片打开和定位会指向缓存副本。',
  change: '修改路径',
  restore: '恢复默认',
  chooserTitle: '选择文件缓存文件夹',
  updated: '文件缓存路径已更新',
  updateFailed: '缓存路径设置失败',
  updateFailedLog: '设置文件缓存路径失败:',
  restored: '已恢复默认缓存路径',
  restoreFailed: '恢复默认路径失败',
  restoreFailedLog: '恢复默认缓存路径失败:',
} as const;

export const helpTexts = {
  close: '关闭',
  view: '查看',
  aboutTitle: '关于软件',
  usageGuide: '使用说明',
  updateLog: '更新日志',
  wechat: '微信联系',
  viewQr: '查看二维码',
  version: '版本号',
  checkUpdate: '检查更新',
  checking: '检查中',

  guideSections: {
    basics: '基础功能',
    triggers: 'Mobrel与触发入口',
    organize: '分类与整理',
    notes: '桌面便签',
    capture: '截图与手机传输',
    shortcuts: '快捷键',
  },
  copyCardKey: 'Ctrl + C',
  copyCardLabel: '复制鼠标下的卡片',
  shortcutsFooter: '以上全局快捷键都可以在设置里重新录制和修改。',

  releaseVersion: 'v6.0.20',
  disclaimerTitle: '免责说明',
  disclaimer: '本软件不提供生图服务，只是 API 接口工具。用户使用自己的 API 时，请遵守相关网站的用户协议。',
  disclaimerAccepted: '当前已同意本软件免责声明。',
  disclaimerPending: '点击下方按钮后，将视为同意本软件免责声明。',
  gotIt: '知道了',
  acceptAndGotIt: '同意并知道了',

  contactScan: '使用微信扫码添加',
  contactPurpose: '产品咨询、商务合作与售后支持',
  contactClose: '关闭联系方式',
} as const;

/** Release content of this version: the update log and the intro card show it. */
export const releaseNotes: readonly string[] = [
  '设置与帮助面板重新整理：外观、快捷键、系统选项分组折叠，常用开关一键切换。',
  '防误触模式可用快捷键随时锁定或解除，锁定期间Mobrel保持收起。',
  '文件缓存路径可以在设置中查看、修改或恢复默认。',
];

/** Paragraphs of the usage guide, one list per section. */
export const usageGuideParagraphs = {
  basics: [
    '把本地文件、图片、视频、文字或网页图片拖进Mobrel，即可保存为素材卡片。',
    '拖入的文件会复制到文件缓存路径，卡片打开和定位都指向缓存副本，原文件移动也不影响。',
  ],
  triggers: [
    '鼠标移到屏幕边缘的侧边小条，或停在悬浮方块上，Mobrel会自动滑出；移开后自动收回。',
    '在“高级与系统”里可以在侧边小条和悬浮方块之间切换触发入口，钉住后Mobrel不会收回。',
  ],
  organize: [
    '在左侧新建文件夹并拖动素材归类，文件夹可以嵌套、重命名和移动。',
    '按住修饰键点击卡片可以多选，多选后可以批量导出、移动或删除。',
  ],
  notes: [
    '任意文字或图片卡片都可以固定为桌面便签，便签可以置顶、改色并独立摆放在桌面上。',
  ],
  capture: [
    '用截图快捷键框选屏幕区域，截图会自动保存为素材并复制到剪贴板。',
    '在“手机配对通道”里扫码，手机和电脑在同一网络下即可把照片直接传进Mobrel。',
  ],
} as const;

/** The browser-extension section, word for word. */
/** How the panels name the platforms the capabilities report. */
const PLATFORM_LABELS: Record<string, string> = { macos: 'macOS', linux: 'Linux', windows: 'Windows' };

export const browserExtensionTexts = {
  title: '网页采集插件',
  connected: '已连接',
  manualNote: (platform: string) =>
    `${PLATFORM_LABELS[platform] ?? platform} Preview 保留 localhost bridge；扩展需手动加载，暂不自动安装或修改浏览器配置。`,
  browserNotInstalled: '未检测到浏览器',
  notInstalled: '未安装',
  installing: '正在准备',
  waitingForBrowser: '等待浏览器确认',
  waitingForPairing: '等待连接',
  disconnected: '暂时断开',
  outdated: '需要更新',
  error: '连接异常',
  notDetected: '未检测',
  extensionPrefix: '扩展 ',
  browserJoin: ' · 浏览器 ',
  browserPrefix: '浏览器 ',
  autoPairHint: '安装后自动配对，无需填写端口或 Token',
  openPage: '扩展页面',
  reconnect: '重新连接',
  update: '更新',
  install: '安装',
  locateManifest: '定位 manifest.json',
  footer: '仅监听本机回环地址 · 协议 v',
  refresh: '刷新',
} as const;
