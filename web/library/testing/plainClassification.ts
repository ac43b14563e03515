// The classification labels worked out the straightforward way, item by item, with nothing
// remembered: what the page's fast path (shared work per distinct text, labels kept on the profile
// record) must agree with.
import { validatedAiTags } from '../glimraProfile';
import type { ClassificationDimension } from '../classification';
import type { GlimraAiTag, LibraryItem } from '../types';

// Text functions called as they are, each time.
const memo = (fn: (text: string) => string) => fn;

function rawText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const record = value as Record<string, unknown>;
    for (const key of ['name', 'label', 'value', 'color', 'hex']) {
      const v = record[key];
      if (typeof v === 'string' && v.trim()) return v;
    }
  }
  return '';
}

function cleanLabel(value: unknown): string {
  return cleanText(rawText(value));
}

const cleanText = memo((text) =>
  text
    .replace(/[\\/:*?"<>|]/g, ' ')
    .replace(/\[object Object\]/g, '')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 28),
);


const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : value === undefined || value === null ? [] : [value]);

const byConfidence = (tags: GlimraAiTag[], categories: readonly string[]) =>
  tags.filter((t) => categories.includes(t.category)).sort((a, b) => b.confidence - a.confidence);

const PRODUCT_PATTERNS: ReadonlyArray<readonly [string, RegExp]> = [
  ['投影仪', /投影(?:仪|机|器|设备)|projector/i],
  ['游戏手柄', /游戏手柄|游戏控制器|游戏机手柄|game\s*pad|game\s*controller/i],
  ['耳机', /耳机|耳麦|耳塞|headphone|headset|earbud|\btws\b/i],
  ['音箱', /音箱|音响|扬声器|soundbar|speaker/i],
  ['摄像头', /摄像头|网络摄像机|webcam/i],
  ['对讲机', /对讲机|walkie\s*talkie/i],
  ['鼠标', /鼠标|mouse/i],
  ['键盘', /键盘|keyboard/i],
  ['显示器', /显示器|监视器|monitor/i],
  ['笔记本电脑', /笔记本|laptop|notebook/i],
  ['平板电脑', /平板|tablet/i],
  ['手机', /手机|smartphone/i],
  ['智能手表', /手表|smartwatch/i],
  ['台灯', /台灯|桌灯|desk\s*lamp/i],
  ['灯具', /吊灯|壁灯|落地灯|灯具|lamp|light/i],
  ['咖啡机', /咖啡机|coffee\s*machine/i],
  ['空气净化器', /空气净化器|air\s*purifier/i],
  ['加湿器', /加湿器|humidifier/i],
  ['风扇', /风扇|循环扇|\bfan\b/i],
];

const GENERIC_PRODUCT_WORDS = new Set([
  '产品', '设备', '消费电子', '电子产品', '工业设计', '概念设计', '客厅', '卧室', '书房', '办公室', '工作室',
  '室内', '户外', '桌面', '按键', '按钮', '旋钮', '屏幕', '镜头', '支架', '底座', '外壳', '手柄',
]);
const PRODUCT_PREFIX = /^(?:便携式|便携|家用|家庭|桌面式|桌面|智能|迷你|微型|户外|无线|有线|专业|商务|儿童|车载|手持式|手持)/;

const productPattern = memo((text) => {
  for (const [label, pattern] of PRODUCT_PATTERNS) if (pattern.test(text)) return label;
  return '';
});

const productCleanUp = memo((text) => {
  if (GENERIC_PRODUCT_WORDS.has(text)) return '';
  let out = text;
  for (let before = ''; before !== out; ) {
    before = out;
    out = out.replace(PRODUCT_PREFIX, '').trim();
  }
  out = out.replace(/(?:产品|设备)$/, '').trim();
  if ([...out].length < 2 || GENERIC_PRODUCT_WORDS.has(out)) return '';
  return out;
});

function productLabels(item: LibraryItem, tags: GlimraAiTag[]): string[] {
  const profile = item.glimraProfile!;
  const candidates = [
    ...byConfidence(tags, ['产品类别']).map((t) => t.name),
    profile.category,
    ...list(profile.objects),
  ]
    .map(cleanLabel)
    .filter(Boolean);
  for (const text of candidates) {
    const label = productPattern(text);
    if (label) return [label];
  }
  for (const text of candidates) {
    const cleaned = productCleanUp(text);
    if (cleaned) return [cleaned];
  }
  return [];
}

const FORM_MAP: ReadonlyArray<readonly [RegExp, string]> = [
  [/圆润|圆角|圆弧|圆滑/, '圆润'],
  [/几何|切面|多边形/, '几何'],
  [/流线/, '流线'],
  [/极简|简约|简洁/, '极简'],
  [/悬浮|漂浮/, '悬浮'],
  [/方正|方形|矩形/, '方正'],
];

function formLabels(item: LibraryItem, tags: GlimraAiTag[]): string[] {
  const profile = item.glimraProfile!;
  const form = profile.form ?? {};
  const texts = [
    ...byConfidence(tags, ['形态', '风格']).map((t) => t.name),
    ...list(form.silhouette),
    ...list(form.geometry),
    ...list(form.proportion),
    ...list(profile.style),
  ];
  return texts.map((value) => formLabel(cleanLabel(value)));
}

const formLabel = memo((cleaned) => {
  const text = cleaned.replace(/(?:造型|形态|设计|风格)$/, '').trim();
  for (const [pattern, label] of FORM_MAP) if (pattern.test(text)) return label;
  return text;
});

const NO_COLOUR = new Set(['暖', '冷', '暖色', '冷色', '中性', '多色', '彩色', '混合色']);
const COLOUR_MAP: ReadonlyArray<readonly [RegExp, string]> = [
  [/木色|原木|木纹/i, '木色'],
  [/黑|墨色|black/i, '黑色'],
  [/白|象牙|乳白|white/i, '白色'],
  [/灰|grey|gray/i, '灰色'],
  [/银|silver/i, '银色'],
  [/红|red/i, '红色'],
  [/橙|orange/i, '橙色'],
  [/黄|yellow/i, '黄色'],
  [/绿|green/i, '绿色'],
  [/蓝|青|cyan|blue/i, '蓝色'],
  [/紫|purple/i, '紫色'],
  [/粉|pink|rose/i, '粉色'],
  [/棕|褐|咖啡|brown/i, '棕色'],
  [/米|奶油|beige|cream/i, '米色'],
  [/金|gold/i, '金色'],
  [/透明|clear|transparent/i, '透明'],
];

function colourLabels(item: LibraryItem, tags: GlimraAiTag[]): string[] {
  const texts = [...list(item.glimraProfile!.cmf?.colors), ...byConfidence(tags, ['色彩']).map((t) => t.name)];
  for (const value of texts) {
    const label = colourLabel(cleanLabel(value));
    if (label) return [label];
  }
  return [];
}

const colourLabel = memo((cleaned) => {
  const text = cleaned.replace(/(?:颜色|色调)$/, '').trim();
  if (!text || NO_COLOUR.has(text)) return '';
  for (const [pattern, label] of COLOUR_MAP) if (pattern.test(text)) return label;
  return text;
});

export function plainLabels(item: LibraryItem, dimension: ClassificationDimension): string[] {
  if (item.type !== 'image' || !item.glimraProfile || typeof item.glimraProfile !== 'object') return [];
  const tags = validatedAiTags(item.glimraProfile);
  const raw =
    dimension === 'product' ? productLabels(item, tags) : dimension === 'form' ? formLabels(item, tags) : colourLabels(item, tags);
  const seen = new Set<string>();
  const out: string[] = [];
  for (const label of raw) {
    const key = label.toLowerCase();
    if (!label || seen.has(key)) continue;
    seen.add(key);
    out.push(label);
    if (out.length >= (dimension === 'form' ? 8 : 1)) break;
  }
  return out;
}

