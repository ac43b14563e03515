import { describe, expect, it } from 'vitest';

import {
  colourFamily,
  FALLBACK_SWATCH,
  profileSwatches,
  profileTerms,
  swatchColour,
  validatedAiTags,
} from './glimraProfile';

const tag = (name: string, category: string, confidence: number) => ({ name, category, confidence });

describe('validated AI tags', () => {
  it('keeps tags above their category threshold, drops generic names, and limits each category', () => {
    const tags = validatedAiTags({
      aiTags: [
        tag('耳机', '产品类别', 0.9),
        tag('设备', '产品类别', 0.95),
        tag('金属', '材质', 0.87),
        tag('铝', '材质', 0.88),
        tag('音箱', '产品类别', 0.83),
        tag('摄像头', '产品类别', 0.99),
        tag('未知', '别的', 0.99),
        tag('  ', '风格', 0.99),
      ],
    });
    expect(tags.map((t) => t.name)).toEqual(['摄像头', '耳机', '铝']);
  });

  it('keeps the most confident of one colour family', () => {
    const tags = validatedAiTags({ aiTags: [tag('黑色', '色彩', 0.85), tag('炭黑', '色彩', 0.9), tag('白色', '色彩', 0.86)] });
    expect(tags.map((t) => t.name)).toEqual(['炭黑', '白色']);
  });
});

describe('card terms and swatches', () => {
  it('orders terms by category, then confidence, without repeats, at most 7', () => {
    const terms = profileTerms({
      aiTags: [
        tag('极简', '风格', 0.99),
        tag('圆柱', '形态', 0.9),
        tag('台灯', '产品类别', 0.85),
        tag('落地灯', '产品类别', 0.95),
        tag('圆 柱', '形态', 0.88),
        tag('黑色', '色彩', 0.99),
      ],
    });
    expect(terms).toEqual(['落地灯', '台灯', '圆柱', '极简']);
  });

  it('builds swatches from colour lists and tags, one per family, without transparency', () => {
    const swatches = profileSwatches({
      cmf: { colors: ['rgb(1, 2, 3)', '深灰，透明'] },
      palette: [{ name: '奶油', hex: '#fffdd0' }, 'dark  grey'],
      aiTags: [tag('金色', '色彩', 0.9), tag('银', '色彩', 0.9)],
    });
    expect(swatches).toEqual([
      { label: 'rgb(1, 2, 3)', colour: 'rgb(1, 2, 3)' },
      { label: '深灰', colour: '#555754' },
      { label: '奶油 #fffdd0', colour: '#fffdd0' },
      { label: '金色', colour: '#c69a45' },
    ]);
  });

  it.each([
    ['off white', '#eee8dc'],
    ['Rose  Gold', '#c88f83'],
    ['grey', '#a9aaa7'],
    ['#ABC', '#ABC'],
    ['plum', FALLBACK_SWATCH],
  ])('the swatch of %s is %s', (text, colour) => {
    expect(swatchColour(text)).toBe(colour);
  });

  it.each([
    ['半透明', 'translucent'],
    ['Light Grey', 'light-gray'],
    ['米白', 'warm-white'],
    ['香槟金', 'champagne-gold'],
    ['深棕色调', 'brown'],
    ['哑光 材质', '哑光'],
  ])('%s belongs to the family %s', (text, family) => {
    expect(colourFamily(text)).toBe(family);
  });
});
