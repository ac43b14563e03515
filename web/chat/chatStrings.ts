// The chat panel's texts, word for word.

export const panelTexts = {
  placeholder: '发消息，或让 AI 使用Quillory工具',
  dropHint: '松开以添加图片',
  attachmentLimit: '每次最多 6 个附件',
  attachment: '附件',
  remove: (name: string) => `移除 ${name}`,
  imagesFilter: '图片',
  webSearchOn: '关闭联网搜索',
  webSearchOff: '开启联网搜索',
  webSearchTitle: '联网搜索已开启',
  imageSettings: '图像生成设置',
  imageSettingsShort: '图片',
  model: '模型',
  ratio: '比例',
  resolution: '清晰度',
  auto: '自动',
  pickerTitle: (label: string, choice: string) => `${label}：${choice}`,
  defaultModel: '默认模型',
  modelTitle: (model: string) => `模型：${model}`,
  send: '发送',
  stop: '停止生成',
  toolRunning: '正在执行工具',
  emptyHeading: '今天想聊点什么？',
  emptyLine: '可以自由提问、写作和讨论创意，也可以在需要时调用画布与素材工具。',
  loadOlder: '加载更早消息',
  loadingOlder: '正在加载',
  generating: '正在生成',
  failed: '请求失败，你可以直接重试。',
  copy: '复制',
  copied: '已复制',
  regenerate: '重新生成',
  toolField: '工具',
  argsField: '参数',
  resultField: '结果',
  approvalLine: '此操作可能产生费用或修改软件内容。',
  allow: '允许',
  deny: '拒绝',
  newConversation: '新对话',
  deleteConversation: '删除会话',
  history: '会话历史',
  openHistory: '展开会话历史',
  closeHistory: '收起会话历史',
  closeList: '关闭会话列表',
  subtitle: '通用 AI Chat',
  close: '关闭聊天',
  openChat: '打开 Chat',
  closeChat: '关闭 Chat',
  chatButton: 'Chat',
  floatingTitle: 'AI Chat',
  fileFailed: '文件操作失败',
  open: '打开',
  saveAs: '另存为',
  saved: '已保存',
  reveal: '打开所在位置',
} as const;

const MODEL_CHOICES = ['gpt-5.6-sol', 'gpt-5.6-terra', 'gpt-5.6-luna'] as const;

/** The three chat models the provider offers, in their order; the first when it offers none. */
export function chatModelChoices(modelOptions: readonly string[]): string[] {
  const offered = new Set(modelOptions.map((m) => m.toLowerCase()));
  const found = MODEL_CHOICES.filter((m) => offered.has(m));
  return found.length > 0 ? [...found] : [MODEL_CHOICES[0]];
}

/** The panel's model: the conversation's when it is one of the offered ones, else the first. */
export function panelModel(conversationModel: string | undefined, choices: readonly string[]): string {
  const lower = (conversationModel ?? '').trim().toLowerCase();
  return choices.find((c) => c.toLowerCase() === lower) ?? choices[0];
}

/** "gpt-5.6-sol" reads "5.6 Sol". */
export function modelLabel(model: string): string {
  if (!model.trim()) return panelTexts.defaultModel;
  const endings: Array<[RegExp, string]> = [
    [/-codex-spark$/i, ' Spark'],
    [/-mini$/i, ' Mini'],
    [/-sol$/i, ' Sol'],
    [/-terra$/i, ' Terra'],
    [/-luna$/i, ' Luna'],
  ];
  let out = model.replace(/^gpt-/i, '');
  for (const [re, label] of endings) out = out.replace(re, label);
  return out;
}

export const FILE_FORMAT_LABELS: Record<string, string> = {
  txt: 'TXT',
  md: 'Markdown',
  csv: 'CSV',
  json: 'JSON',
  docx: 'Word',
  xlsx: 'Excel',
  pdf: 'PDF',
};

export function fileSizeLabel(size: number): string {
  if (!(size >= 1)) return '';
  if (size < 1_024) return `${size} B`;
  if (size < 1_048_576) return `${(size / 1_024).toFixed(1)} KB`;
  return `${(size / 1_048_576).toFixed(1)} MB`;
}

/** Markdown-style links and bare web addresses of a user's text, as pieces. */
export function linkPieces(text: string): Array<{ text: string; href?: string }> {
  const out: Array<{ text: string; href?: string }> = [];
  const re = /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)|(https?:\/\/[^\s]+)/g;
  let at = 0;
  for (const m of text.matchAll(re)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index) });
    if (m[1]) out.push({ text: m[1], href: m[2] });
    else out.push({ text: m[3], href: m[3] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at) });
  return out;
}
