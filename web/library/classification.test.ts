import { describe, expect, it } from 'vitest';

import {
  classify,
  cleanLabel,
  effectiveLabel,
  filterByLabel,
  itemLabels,
  primeLabels,
  readClassificationDimension,
  readClassificationView,
  type ClassificationDimension,
} from './classification';
import { plainLabels } from './testing/plainClassification';
import type { GlimraProfile, LibraryItem } from './types';

const tag = (name: string, category: string, confidence = 0.95) => ({ name, category, confidence });
let n = 0;
const analysed = (profile: GlimraProfile): LibraryItem => ({ id: `i${(n += 1)}`, type: 'image', glimraProfile: profile });

describe('labels of an item', () => {
  it.each<[ClassificationDimension, GlimraProfile, string[]]>([
    ['product', { aiTags: [tag('无线耳机', '产品类别')] }, ['耳机']],
    ['product', { category: '便携式音箱设备' }, ['音箱']],
    ['product', { category: '客厅' }, []],
    ['product', { category: '便携式智能烤面包机设备' }, ['烤面包机']],
    ['product', { objects: ['台', 'Projector'] }, ['投影仪']],
    ['product', { aiTags: [tag('音箱', '产品类别', 0.83), tag('投影机', '产品类别', 0.9)] }, ['投影仪']],
    ['form', { form: { silhouette: ['圆角造型'], geometry: ['切面', '几何形态'] }, style: ['简约风格', 'Retro'] }, ['圆润', '几何', '极简', 'Retro']],
    ['form', { aiTags: [tag('流线型', '形态', 0.9), tag('悬浮感', '风格', 0.95)] }, ['悬浮', '流线']],
    ['color', { cmf: { colors: ['暖色'] } }, []],
    ['color', { cmf: { colors: ['暖色', { name: '深空灰色调', hex: '#333' }] } }, ['灰色']],
    ['color', { aiTags: [tag('Navy blue', '色彩')] }, ['蓝色']],
    ['color', { cmf: { colors: ['胡桃木纹'] } }, ['木色']],
    ['color', { cmf: { colors: ['荧光'] } }, ['荧光']],
  ])('%s of %j: %j', (dimension, profile, labels) => {
    expect(itemLabels(analysed(profile), dimension)).toEqual(labels);
  });

  it('only analysed images have labels; texts lose path characters and are cut to 28', () => {
    expect(itemLabels({ id: 'v', type: 'video', glimraProfile: { category: '音箱' } }, 'product')).toEqual([]);
    expect(itemLabels({ id: 'x', type: 'image' }, 'product')).toEqual([]);
    expect(cleanLabel({ label: 'a/b:c*d?"e<f>g|h\\i' })).toBe('a b c d e f g h i');
    expect(cleanLabel('长'.repeat(40))).toHaveLength(28);
    expect(cleanLabel('[object Object]')).toBe('');
  });

  it('unknown stored settings read as the defaults', () => {
    expect(readClassificationView('ai')).toBe('ai');
    expect(readClassificationView('AI')).toBe('folders');
    expect(readClassificationDimension('color')).toBe('color');
    expect(readClassificationDimension('shape')).toBe('product');
  });
});

describe('groups and the filter', () => {
  const items = [
    analysed({ category: '音箱' }),
    analysed({ category: '耳机' }),
    analysed({ category: '音箱' }),
    { id: 'plain', type: 'image' },
    { id: 'note', type: 'text' },
  ];

  it('counts by label, most first, with the unanalysed group last', () => {
    const classified = classify(items, 'product');
    expect(classified.groups).toEqual([
      { label: '音箱', count: 2 },
      { label: '耳机', count: 1 },
      { label: '未分析', count: 2 },
    ]);
  });

  it('equal counts follow Chinese collation', () => {
    const groups = classify([analysed({ category: '鼠标' }), analysed({ category: '耳机' })], 'product').groups;
    expect(groups.map((g) => g.label)).toEqual(['耳机', '鼠标']);
  });

  it('the active label filters; a vanished label falls back to all', () => {
    const classified = classify(items, 'product');
    expect(filterByLabel(items, classified, '音箱')).toHaveLength(2);
    expect(filterByLabel(items, classified, '未分析').map((i) => i.id)).toEqual(['plain', 'note']);
    expect(filterByLabel(items, classified, 'all')).toHaveLength(5);
    expect(effectiveLabel('音箱', classified.groups)).toBe('音箱');
    expect(effectiveLabel('鼠标', classified.groups)).toBe('all');
  });

  it('an item with several form labels counts in each', () => {
    const many = [analysed({ style: ['极简', '圆润'] }), analysed({ style: ['极简'] })];
    expect(classify(many, 'form').groups).toEqual([
      { label: '极简', count: 2 },
      { label: '圆润', count: 1 },
    ]);
  });
});

// A library of varied profiles, drawn with a fixed seed: ties of confidence, repeated keys, generic
// names, more tags than the limits keep, odd values where texts belong.
function variedLibrary(count: number): LibraryItem[] {
  let seed = 7;
  const next = () => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648;
  const pick = <T,>(pool: readonly T[]): T => pool[Math.floor(next() * pool.length)]!;
  const some = <T,>(pool: readonly T[], most: number): T[] => Array.from({ length: Math.floor(next() * (most + 1)) }, () => pick(pool));
  const products = ['desk-lamp', '无线耳机', '便携式音箱设备', '游戏手柄', '台灯', '客厅', '设备', '产品', '  智能手表  ', 'Desk Lamp', '投影机', '便携式智能烤面包机设备', '手柄', 'TWS earbuds', '迷你', 'a/b:c', '长'.repeat(50)];
  const colours = ['黑色', '黑', '深空灰', '暖色', '蓝色调', '胡桃木纹', '玫瑰金', 'Navy blue', '荧光', '[object Object]', '白', ' 象牙白 '];
  const forms = ['圆润', '圆角造型', '几何切面', '流线型', '极简风格', 'Retro', 'retro', '方形', '悬浮感', '设计', '简约'];
  const categories = ['产品类别', '色彩', '形态', '风格', '材质', 'constructor', '其他'];
  const confidences = [0.9, 0.9, 0.95, 0.83, 0.85, 0.87, 0.89, 1.2, -1, Number.NaN, '0.9'];
  const oddValues = [null, 3, { name: '银色' }, { hex: '#fff' }, ['嵌套'], '', { label: '蓝' }];
  const tag = () => {
    const category = pick(categories);
    const pool = category === '产品类别' ? products : category === '色彩' ? colours : forms;
    return { name: next() < 0.05 ? pick(oddValues) : pick(pool), category, confidence: pick(confidences) };
  };
  const tagOf = (name: string, confidence: number) => ({ name, category: '产品类别', confidence });
  // Names that share a key (the better or first one stays) but not a label.
  const twins: Record<string, string> = { 'Desk Lamp': 'desk-lamp', Retro: 'retro', 黑色: '黑', 流线型: '流线 型' };
  // Eleven tags of other categories before two products of low confidence: the limit of 12 keeps
  // one of them (an unknown category, when present, takes no place).
  const crowded = (unknown: boolean) => [
    ...['极简', '复古', '铝', '玻璃', '黑色', '白色', '蓝色', '红色', '圆润', '几何'].map((name, k) => ({ name, category: ['风格', '风格', '材质', '材质', '色彩', '色彩', '色彩', '色彩', '形态', '形态'][k]!, confidence: 0.99 })),
    unknown ? { name: '别的', category: 'constructor', confidence: 0.99 } : { name: '方正', category: '形态', confidence: 0.99 },
    { name: '客厅', category: '产品类别', confidence: 0.83 },
    { name: '音箱', category: '产品类别', confidence: 0.83 },
  ];
  return Array.from({ length: count }, (_, i): LibraryItem => {
    if (i % 29 === 0) return { id: `c${i}`, type: 'image', glimraProfile: { aiTags: crowded(next() < 0.5).sort(() => next() - 0.5) } };
    // Three products where two are kept: the two first by confidence name no product.
    if (i % 31 === 0) return { id: `t${i}`, type: 'image', glimraProfile: { aiTags: [tagOf('音箱', 0.85), tagOf('卧室', 0.9), tagOf('客厅', 0.95)] } };
    if (i % 17 === 0) return { id: `n${i}`, type: next() < 0.5 ? 'image' : 'video', glimraProfile: { category: '音箱' } };
    const profile: GlimraProfile = {
      analysisVersion: 2,
      aiTags: Array.from({ length: next() < 0.15 ? 10 + Math.floor(next() * 10) : Math.floor(next() * 5) }, tag) as GlimraProfile['aiTags'],
    };
    for (const t of [...(profile.aiTags ?? [])]) {
      const twin = typeof t.name === 'string' ? twins[t.name] : undefined;
      if (twin && next() < 0.6) profile.aiTags!.push({ ...t, name: twin });
    }
    if (next() < 0.7) profile.category = next() < 0.1 ? (pick(oddValues) as string) : pick(products);
    if (next() < 0.5) profile.objects = some([...products, ...oddValues], 3) as string[];
    if (next() < 0.6) profile.form = next() < 0.05 ? ('圆润' as never) : { silhouette: some(forms, 2), geometry: some(forms, 4), proportion: some([...forms, ...oddValues], 2) as string[] };
    if (next() < 0.5) profile.style = next() < 0.1 ? ('极简' as never) : some(forms, 3);
    if (next() < 0.6) profile.cmf = next() < 0.05 ? null as never : { colors: some([...colours, ...oddValues], 4) };
    if (i % 23 === 0) Object.freeze(profile);
    return { id: `v${i}`, type: 'image', glimraProfile: profile };
  });
}

describe('the fast labels agree with the straightforward ones', () => {
  const dimensions: ClassificationDimension[] = ['product', 'form', 'color'];
  const library = variedLibrary(4000);

  it.each(dimensions)('%s: every item has the same labels', (dimension) => {
    const differing = library.filter((item) => JSON.stringify(itemLabels(item, dimension)) !== JSON.stringify(plainLabels(item, dimension)));
    expect(differing.map((i) => ({ profile: i.glimraProfile, fast: itemLabels(i, dimension), plain: plainLabels(i, dimension) }))).toEqual([]);
    // The fixture reaches the cases that matter: labelled and unlabelled items, several form labels.
    const counts = library.map((i) => plainLabels(i, dimension).length);
    expect(counts.filter((c) => c === 0).length).toBeGreaterThan(100);
    expect(counts.filter((c) => c > 0).length).toBeGreaterThan(1000);
    if (dimension === 'form') expect(Math.max(...counts)).toBeGreaterThan(4);
  });

  it.each(dimensions)('%s: the groups are those counted from the straightforward labels', (dimension) => {
    const counts = new Map<string, number>();
    let none = 0;
    for (const item of library) {
      const own = plainLabels(item, dimension);
      if (own.length === 0) none += 1;
      for (const label of own) counts.set(label, (counts.get(label) ?? 0) + 1);
    }
    const collator = new Intl.Collator('zh-CN');
    const expected = [...counts].map(([label, count]) => ({ label, count }));
    expected.sort((a, b) => b.count - a.count || collator.compare(a.label, b.label));
    expected.push({ label: '未分析', count: none });
    const once = classify(library, dimension);
    expect(once.groups).toEqual(expected);
    // Counted again (labels kept) and over a part of the library, still the same.
    expect(classify(library, dimension).groups).toEqual(expected);
    expect(once.labels.map((l) => [...l])).toEqual(library.map((i) => plainLabels(i, dimension)));
  });

  it('worked out ahead in slices, the labels are the same', () => {
    const fresh = variedLibrary(600);
    let next = 0;
    for (let slices = 0; next < fresh.length && slices < 1000; slices += 1) next = primeLabels(fresh, next, 0);
    expect(next).toBe(fresh.length);
    for (const dimension of dimensions) expect(fresh.map((i) => [...itemLabels(i, dimension)])).toEqual(fresh.map((i) => plainLabels(i, dimension)));
  });

  it('a changed copy of a profile gets labels of its own', () => {
    const item = analysed({ category: '音箱' });
    expect(itemLabels(item, 'product')).toEqual(['音箱']);
    const changed = { ...item, glimraProfile: { ...item.glimraProfile, category: '鼠标' } };
    expect(itemLabels(changed, 'product')).toEqual(['鼠标']);
    expect(itemLabels(item, 'product')).toEqual(['音箱']);
  });
});
