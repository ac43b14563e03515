import { describe, expect, it } from 'vitest';

import { createSkillRegistry, keywordScore, matchSkills } from './skills';

describe('keyword score', () => {
  it.each<[string, string[], object | undefined, boolean, number, string[]]>([
    ['nothing here', ['画布'], undefined, false, 0, []],
    ['打开  画布 Canvas', ['画布', 'canvas', 'node'], undefined, true, 0.61, ['keyword:画布', 'keyword:canvas']],
    ['a b c d e f g h', ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'], undefined, true, 0.95, ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map((k) => `keyword:${k}`)],
    ['fit   view', ['fit view'], { baseScore: 0.5 }, true, 0.58, ['keyword:fit view']],
  ])('%j', (text, keywords, options, matched, score, reasons) => {
    const r = keywordScore(text, keywords, options);
    expect([r.matched, r.reasons]).toEqual([matched, reasons]);
    expect(r.score).toBeCloseTo(score, 10);
  });
});

describe('skills', () => {
  it('holds the nine skills in order', () => {
    expect(createSkillRegistry().map((s) => s.id)).toEqual([
      'app-navigation-skill', 'mobrel-control-skill', 'canvas-control-skill', 'ecommerce-detail-page-skill', 'creative-product-design-skill',
      'media-tool-skill', 'workflow-builder-skill', 'calendar-control-skill', 'server-runtime-skill',
    ]);
  });

  it.each<[string, boolean, number]>([
    ['整理画布节点', true, 0.5 + 2 * 0.08],
    ['整理画布节点', false, 0.42 + 2 * 0.08],
    ['canvas node prompt fit view 画布 节点 连接', true, 0.95],
  ])('canvas skill scores %j with nodes %s', (userText, hasCanvasContext, score) => {
    const canvas = createSkillRegistry()[2];
    expect(canvas.match({ userText, hasCanvasContext }).score).toBeCloseTo(score, 10);
  });

  it.each<[string, boolean, number, string[]]>([
    ['做一套详情页', false, 0.72 + 2 * 0.04, ['keyword:详情页', 'keyword:做一套详情页']],
    ['亚马逊Listing 图', true, 0.72 + 0.08, ['ecommerce detail-page intent']],
  ])('detail-page skill scores %j', (userText, hasSelectedImages, score, reasons) => {
    const m = createSkillRegistry()[3].match({ userText, hasSelectedImages });
    expect(m.score).toBeCloseTo(score, 10);
    expect(m.reasons).toEqual(reasons);
  });

  it('scores a product-design request high with the detector, and by hits without', () => {
    const detectors = { productTask: (t: string) => (t.includes('保温杯') ? { category: 'drinkware' } : null) };
    const skill = createSkillRegistry(detectors)[4];
    expect(skill.match({ userText: '帮我设计一个保温杯' })).toEqual({ matched: true, score: 0.92, reasons: ['product:drinkware'] });
    expect(skill.getRequiredContext({ userText: '帮我设计一个保温杯' })).toEqual(['canvas', 'mobrel']);
    const plain = createSkillRegistry()[4].match({ userText: '生成一张海报', hasSelectedImages: true });
    expect(plain.score).toBeCloseTo(0.58 + 2 * 0.06 + 0.12, 10);
    expect(createSkillRegistry({})[4].match({ userText: '帮我设计一个保温杯' }).matched).toBe(false);
    expect(createSkillRegistry()[4].match({ userText: '帮我设计一个保温杯' })).toEqual({ matched: true, score: 0.92, reasons: ['product:drinkware'] });
  });

  it('reads workflow intent before words', () => {
    const skill = (kind: 'create' | 'run', templateId?: string) => createSkillRegistry({ workflowIntent: () => ({ kind, templateId }) })[6];
    expect(skill('create', 'industrial-design-review').match({ userText: 'x' }).score).toBe(0.94);
    expect(skill('create', 'product-detail-page').match({ userText: 'x' }).score).toBe(0.9);
    expect(skill('create').match({ userText: 'x' }).score).toBe(0.86);
    expect(skill('run').match({ userText: 'x' }).score).toBe(0.82);
    expect(createSkillRegistry({})[6].match({ userText: '做个工作流' }).score).toBeCloseTo(0.53, 10);
    const builtIn = createSkillRegistry()[6];
    expect(builtIn.match({ userText: '帮我创建一个工业设计评审工作流' }).score).toBe(0.94);
    expect(builtIn.match({ userText: '做一个详情页工作流' }).score).toBe(0.9);
    expect(builtIn.match({ userText: '运行这个工作流' }).score).toBe(0.82);
    expect(builtIn.match({ userText: '这个模板可以复用吗' }).score).toBeCloseTo(0.45 + 2 * 0.08, 10);
  });
});

describe('matching skills', () => {
  it('gives the minimal scope and no prompt for nothing matched', () => {
    expect(matchSkills({ userText: '你好' })).toMatchObject({ activeSkillIds: [], contextScopes: ['minimal'], skillPrompt: '' });
  });

  it('sorts by score, keeps registry order on ties, unions the scopes and joins the patches', () => {
    const s = matchSkills({ userText: '明天提醒我整理素材，然后打开设置' });
    // mobrel and calendar both hit twice (0.61), navigation once (0.53)
    expect(s.activeSkillIds).toEqual(['mobrel-control-skill', 'calendar-control-skill', 'app-navigation-skill']);
    expect(s.contextScopes).toEqual(['mobrel', 'calendar', 'minimal']);
    expect(s.skillPrompt.split('\n\n').map((p) => p.split('\n')[0])).toEqual([
      'Active skill: mobrel-control-skill.', 'Active skill: calendar-control-skill.', 'Active skill: app-navigation-skill.',
    ]);
  });

  it('puts a higher score first', () => {
    expect(matchSkills({ userText: '重启服务 tunnel provider，打开设置' }).activeSkillIds).toEqual(['server-runtime-skill', 'app-navigation-skill']);
  });
});
