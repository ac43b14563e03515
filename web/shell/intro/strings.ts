// Texts of the start-up intro card.

export const introTexts = {
  welcome: 'Welcome Back',
  title: (version: string) => `Quillory v${version}`,
  fallbackVersion: '6.0.20',
  decline: '暂不同意免责声明',
  lead: '启动时从侧边滑出，15 秒后自动进入Mobrel；未关闭即视为同意本软件免责声明。',
  updatesTitle: '本次更新',
  disclaimerTitle: '免责说明',
  disclaimerLines: [
    '本软件不提供生图服务，只是 API 接口工具。',
    '用户使用自己的 API 时，请遵守相关网站的用户协议。',
    '关闭本弹窗表示暂不同意，15 秒未关闭或点击下方按钮视为同意。',
  ],
  accept: '同意并进入Mobrel',
  postInstallFailedLog: 'resolve post-install launch failed:',
} as const;
