// Chinese texts of the shared module, word for word as users and logs see them.

export const unsupportedFeatureTemplates = {
  macos: '此功能暂未支持 macOS：{feature}',
  other: '当前平台暂不支持此功能：{feature}',
} as const;

/** Said when a copy falls back to image data because files cannot go to the clipboard here. */
export const filesClipboardTexts = {
  feature: '复制文件',
  imageDataInstead: '{unsupported}，已复制图片数据',
} as const;

export const noteSizeLabels = {
  large: '默认',
  medium: '条状',
} as const;

export const noteThemeLabels = {
  white: '白色',
  butter: '奶油黄',
  sage: '鼠尾草绿',
  mist: '雾蓝',
  blush: '淡粉',
  lilac: '浅藤紫',
  linen: '亚麻',
  charcoal: '深灰',
} as const;

export const relativeDayTexts = {
  unscheduled: '未安排',
  today: '今天',
  tomorrow: '明天',
  yesterday: '昨天',
  /** "{month}月{day}日" without leading zeros. */
  monthDay: (month: number, day: number) => `${month}月${day}日`,
} as const;

export const scheduleSummaryMore = (n: number) => `还有 ${n} 项`;

export const fixedHolidayNames: Readonly<Record<string, string>> = {
  '01-01': '元旦',
  '03-08': '妇女节',
  '03-12': '植树节',
  '05-01': '劳动节',
  '05-04': '青年节',
  '06-01': '儿童节',
  '06-26': '国际禁毒日',
  '07-01': '建党节',
  '07-07': '七七事变',
  '08-01': '建军节',
  '09-10': '教师节',
  '10-01': '国庆节',
};

export const weekdayHolidayNames = {
  mothersDay: '母亲节',
  fathersDay: '父亲节',
} as const;

/** Keyed by lunar "month-day". */
export const lunarFestivalNames: Readonly<Record<string, string>> = {
  '1-1': '春节',
  '1-15': '元宵节',
  '5-5': '端午节',
  '7-7': '七夕',
  '8-15': '中秋节',
  '9-9': '重阳节',
  '12-8': '腊八节',
};

/** Solar terms of 2026, keyed by "MM-DD". */
export const solarTerms2026: Readonly<Record<string, string>> = {
  '01-05': '小寒',
  '01-20': '大寒',
  '02-04': '立春',
  '02-18': '雨水',
  '03-05': '惊蛰',
  '03-20': '春分',
  '04-05': '清明',
  '04-20': '谷雨',
  '05-05': '立夏',
  '05-21': '小满',
  '06-05': '芒种',
  '06-21': '夏至',
  '07-07': '小暑',
  '07-23': '大暑',
  '08-07': '立秋',
  '08-23': '处暑',
  '09-07': '白露',
  '09-23': '秋分',
  '10-08': '寒露',
  '10-23': '霜降',
  '11-07': '立冬',
  '11-22': '小雪',
  '12-07': '大雪',
  '12-22': '冬至',
};

/** Index 0 is unused; 1..30 are the lunar day names. */
export const lunarDayNames: readonly string[] = [
  '',
  '初一', '初二', '初三', '初四', '初五', '初六', '初七', '初八', '初九', '初十',
  '十一', '十二', '十三', '十四', '十五', '十六', '十七', '十八', '十九', '二十',
  '廿一', '廿二', '廿三', '廿四', '廿五', '廿六', '廿七', '廿八', '廿九', '三十',
];

export const lunarMonthNumbers: Readonly<Record<string, number>> = {
  正月: 1,
  一月: 1,
  二月: 2,
  三月: 3,
  四月: 4,
  五月: 5,
  六月: 6,
  七月: 7,
  八月: 8,
  九月: 9,
  十月: 10,
  冬月: 11,
  十一月: 11,
  腊月: 12,
  十二月: 12,
};

export const lunarLeapPrefix = '闰';
export const lunarFirstDayTexts = ['初一', '一'] as const;
export const dayUnit = '日';
export const yearUnit = '年';

export const capabilityLog = 'platform capability detection failed:';
