import { describe, expect, it } from 'vitest';

import {
  classify,
  cleanLabel,
  effectiveLabel,
  filterByLabel,
  itemLabels,
  readClassificationDimension,
  readClassificationView,
  type ClassificationDimension,
} from './classification';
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
