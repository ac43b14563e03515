import { describe, expect, it } from 'vitest';

import {
  capPromptLength,
  composeImagePrompt,
  IMAGE_RULES,
  imageFusionRoutingText,
  normalizeImagePolicy,
  PROMPT_CUT_MARKER,
  utf8Length,
} from './imageRules';

const fragment = (key: string) => IMAGE_RULES.find((r) => r.key === key)!.fragment;

describe('composeImagePrompt', () => {
  it('joins the parts in order, trimmed, empty ones dropped', () => {
    const r = composeImagePrompt({ textInputs: [' 文字A ', '', '文字B'], presetPrompt: ' 预设 ', userPrompt: '用户', qualityProfile: 'qp-1' });
    expect(r.prompt).toBe('文字A\n\n文字B\n\n预设\n\n用户\n\nqp-1');
    expect(r.positivePrompt).toBe(r.prompt);
    expect(r.ruleFragments).toEqual([]);
  });

  it('puts positive and negative fragments in their own blocks', () => {
    const r = composeImagePrompt({
      userPrompt: '台灯',
      rules: { no_random_text: true, material_quality: true },
      nodeType: { mediaType: 'image', hasReferenceImage: true },
    });
    expect(r.prompt).toBe(`台灯\n\nImage quality rules:\n- ${fragment('material_quality')}\n\nNegative constraints:\n- ${fragment('no_random_text')}`);
    expect(r.positivePrompt).toBe(`台灯\n\nImage quality rules:\n- ${fragment('material_quality')}`);
    expect(r.negativeConstraints).toEqual([fragment('no_random_text')]);
  });

  it.each([
    [true, ['no_structure_drift', 'structure_credibility', 'brand_feel']],
    [false, ['structure_credibility', 'no_structure_drift', 'brand_feel']],
  ])('with reference images (%s) the identity rules come first', (hasReferenceImage, order) => {
    const rules = { brand_feel: true, no_structure_drift: true, structure_credibility: true, atmosphere: false };
    const r = composeImagePrompt({ userPrompt: 'x', rules, nodeType: { hasReferenceImage } });
    expect(r.ruleFragments).toEqual(order.map(fragment));
  });

  it('leads with product consistency and structure lock when references exist', () => {
    const rules = { chinese_labels: true, no_structure_drift: true, product_consistency: true, premium_lighting: true };
    const r = composeImagePrompt({ userPrompt: 'x', rules, nodeType: { hasReferenceImage: true } });
    expect(r.ruleFragments.slice(0, 2)).toEqual([fragment('product_consistency'), fragment('no_structure_drift')]);
    expect(r.prompt.indexOf(fragment('product_consistency'))).toBeLessThan(r.prompt.indexOf(fragment('premium_lighting')));
  });

  it('gives video nodes no rule fragments', () => {
    const r = composeImagePrompt({ userPrompt: '镜头', rules: { brand_feel: true }, nodeType: { mediaType: 'video' } });
    expect(r.prompt).toBe('镜头');
    expect(r.ruleFragments).toEqual([]);
  });

  it('caps both prompts', () => {
    const r = composeImagePrompt({ userPrompt: '字'.repeat(20_000), rules: { no_fake_specs: true } });
    expect(utf8Length(r.prompt)).toBeLessThanOrEqual(48_000);
    expect(r.prompt).toContain(PROMPT_CUT_MARKER);
    // The negative block sits at the end, inside the kept tail.
    expect(r.prompt.endsWith(fragment('no_fake_specs'))).toBe(true);
  });
});

describe('capPromptLength', () => {
  it('leaves a text within the limit alone', () => {
    const t = 'a'.repeat(48_000);
    expect(capPromptLength(t)).toBe(t);
  });

  it('cuts 60,000 bytes to 48,000 with the marker in the middle, 65 % before it', () => {
    const text = 'H'.repeat(40_000) + 'T'.repeat(20_000);
    const out = capPromptLength(text);
    const marker = `\n\n${PROMPT_CUT_MARKER}\n\n`;
    expect(utf8Length(out)).toBe(48_000);
    const [head, tail] = out.split(marker);
    const room = 48_000 - utf8Length(marker);
    expect(head).toBe('H'.repeat(Math.floor(room * 0.65)));
    expect(tail).toBe('T'.repeat(room - Math.floor(room * 0.65)));
  });

  it('cuts whole characters only', () => {
    const out = capPromptLength('中'.repeat(20_000) + '尾'.repeat(2));
    expect(utf8Length(out)).toBeLessThanOrEqual(48_000);
    expect(out).not.toContain('\uFFFD');
    expect(out.endsWith('尾尾')).toBe(true);
    expect([...out.split(PROMPT_CUT_MARKER)[0]].every((c) => c === '中' || c === '\n')).toBe(true);
  });
});

describe('imageFusionRoutingText', () => {
  it('names the default strengths and quotes the request', () => {
    const lines = imageFusionRoutingText({ originalRequest: '做成"复古"风' }).split('\n');
    expect(lines).toHaveLength(9);
    expect(lines[0]).toBe('[IMAGE FUSION ROUTING — attachment order is mandatory]');
    expect(lines[3]).toMatch(/^BASE preservation strength: 80\/100 \(strong\)\./);
    expect(lines[4]).toMatch(/^STYLE_REF fusion strength: 45\/100 \(moderate\)\./);
    expect(lines[8]).toBe('Original request: "做成\\"复古\\"风"');
  });

  it.each([
    [85.4, 'very strong', 14.4, 'minimal'],
    [140, 'very strong', -5, 'minimal'],
    [64.6, 'strong', 15, 'light'],
    [39.4, 'light', 40, 'moderate'],
  ])('rounds and clamps %s and %s', (baseWeight, baseName, styleWeight, styleName) => {
    const text = imageFusionRoutingText({ baseWeight, styleWeight, originalRequest: '' });
    const b = Math.min(100, Math.max(0, Math.round(baseWeight)));
    const s = Math.min(100, Math.max(0, Math.round(styleWeight)));
    expect(text).toContain(`BASE preservation strength: ${b}/100 (${baseName})`);
    expect(text).toContain(`STYLE_REF fusion strength: ${s}/100 (${styleName})`);
    expect(text).toContain('Original request: "融合基图产品与意向图风格，生成一张完整、可信的产品设计效果图。"');
  });
});

describe('normalizeImagePolicy', () => {
  it('keeps boolean values of known keys only', () => {
    const p = normalizeImagePolicy({ rules: { brand_feel: true, atmosphere: 'yes', unknown: true, no_fake_specs: false }, panelExpanded: false });
    expect(p).toEqual({ rules: { brand_feel: true, no_fake_specs: false }, defaultPreset: 'product_image_generator', panelExpanded: false });
    expect(normalizeImagePolicy(null)).toEqual({ rules: {}, defaultPreset: 'product_image_generator', panelExpanded: true });
  });

  it('has sixteen rules with distinct keys', () => {
    expect(new Set(IMAGE_RULES.map((r) => r.key)).size).toBe(16);
    expect(IMAGE_RULES.filter((r) => r.kind === 'negative').map((r) => r.key)).toEqual(['no_structure_drift', 'no_random_text', 'no_fake_specs', 'no_over_sci_fi']);
  });
});
