// Texts, events and commands of the phone pairing.

export const PHONE_EVENTS = {
  serverReady: 'mobile-server-ready',
  connected: 'mobile-connected',
  dataReceived: 'mobile-data-received',
} as const;

export const PHONE_COMMANDS = {
  localIp: 'get_local_ip',
  pairUrl: 'get_mobile_pair_url',
} as const;

export const phoneTexts = {
  connectedToast: '📱 手机连接成功！',
  itemToast: '📱 手机已连接',
  dotConnected: '手机已连接',
  dotDisconnected: '手机未连接 (点此扫码配对)',
  dialogTitle: '手机配对',
  close: '关闭',
  /** What the QR code encodes while the pair address is not known. */
  placeholder: 'quillory',
  ready: (url: string) => `手机与电脑同一网络下扫码访问：${url}`,
  starting: (ip: string) => `正在启动手机连接服务：${ip}`,
  fetching: '正在获取本机 IP...',
} as const;
