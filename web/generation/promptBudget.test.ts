import { describe, expect, it } from 'vitest';

import { composeQualityPrompt, fitPromptBudget, fusionRoutingPrompt, IMAGE_RULES, PROMPT_CUT_MARKER, utf8Length } from './imageRules';
import { ARTIFACT_LABELS, designAgentSystemPrompt, MODE_LABELS, normaliseDesignAgentConfig } from './workflowAgent';
import { SEEDANCE_SKILL_TEXT } from './seedanceSkill';

const marker = `\n\n${PROMPT_CUT_MARKER}\n\n`;
const fragment = (key: string) => IMAGE_RULES.find((r) => r.key === key)!.fragment;

describe('fitPromptBudget', () => {
  it('keeps a trimmed text within the budget as it is', () => {
    const text = 'a'.repeat(47_999);
    expect(fitPromptBudget(`  ${text}\n`)).toBe(text);
    expect(fitPromptBudget('   ')).toBe('');
  });

  it('cuts 60,000 bytes into 65 % head, marker and tail on whole code points', () => {
    // three-byte characters with a four-byte one at each cut edge region
    const text = '中'.repeat(10_000) + '😀'.repeat(3_000) + '文'.repeat(6_000);
    expect(utf8Length(text)).toBe(60_000);
    const out = fitPromptBudget(text);
    const room = 48_000 - utf8Length(marker);
    const headBytes = Math.floor(room * 0.65);
    const [head, tail] = out.split(marker);
    expect(utf8Length(head)).toBeLessThanOrEqual(headBytes);
    expect(utf8Length(head)).toBeGreaterThan(headBytes - 4);
    expect(utf8Length(tail)).toBeLessThanOrEqual(room - headBytes);
    expect(utf8Length(tail)).toBeGreaterThan(room - headBytes - 4);
    expect(text.startsWith(head)).toBe(true);
    expect(text.endsWith(tail)).toBe(true);
    expect(out).not.toMatch(/\uFFFD/);
    expect(utf8Length(out)).toBeLessThanOrEqual(48_000);
  });

  it('honours a smaller budget', () => {
    expect(utf8Length(fitPromptBudget('x'.repeat(30_000), 24_000))).toBeLessThanOrEqual(24_000);
  });
});

describe('composeQualityPrompt', () => {
  it('splits the fragments by kind, identity rules first with a reference', () => {
    const r = composeQualityPrompt({
      userPrompt: '水壶',
      rules: { material_quality: true, no_random_text: true, product_consistency: true, no_structure_drift: true },
      nodeType: { mediaType: 'image', hasReferenceImage: true },
    });
    expect(r.ruleFragments).toEqual({
      positive: [fragment('product_consistency'), fragment('material_quality')],
      negative: [fragment('no_structure_drift'), fragment('no_random_text')],
    });
    expect(r.prompt).toBe(
      `水壶\n\nImage quality rules:\n- ${fragment('product_consistency')}\n- ${fragment('material_quality')}\n\nNegative constraints:\n- ${fragment('no_structure_drift')}\n- ${fragment('no_random_text')}`,
    );
    expect(r.negativeConstraints).toEqual(r.ruleFragments.negative);
  });

  it('gives a video node no rule blocks', () => {
    const r = composeQualityPrompt({ userPrompt: '镜头', rules: { material_quality: true, no_random_text: true }, nodeType: { mediaType: 'video' } });
    expect(r.prompt).toBe('镜头');
    expect(r.ruleFragments).toEqual({ positive: [], negative: [] });
  });
});

describe('fusionRoutingPrompt', () => {
  it.each([
    [85, 'very strong'],
    [84, 'strong'],
    [65, 'strong'],
    [40, 'moderate'],
    [15, 'light'],
    [14, 'minimal'],
  ])('base weight %i is %s', (w, label) => {
    expect(fusionRoutingPrompt({ baseWeight: w, styleWeight: 45 })).toContain(`BASE preservation strength: ${w}/100 (${label}).`);
  });

  it('uses defaults, clamps, escapes the request', () => {
    const text = fusionRoutingPrompt({ styleWeight: 130.4, originalRequest: '做个"极简"台灯' });
    expect(text).toContain('BASE preservation strength: 80/100 (strong).');
    expect(text).toContain('STYLE_REF fusion strength: 100/100 (very strong).');
    expect(text.split('\n').at(-1)).toBe('Original request: "做个\\"极简\\"台灯"');
    expect(fusionRoutingPrompt({}).split('\n').at(-1)).toBe('Original request: "融合基图产品与意向图风格，生成一张完整、可信的产品设计效果图。"');
  });
});

describe('Design Agent roles', () => {
  it.each([
    ['requirement_analyzer', '需求拆解', 'DesignBrief', 'analysis'],
    ['glimra_analyzer', 'Glimra分析', 'GlimraAnalysis', 'analysis'],
    ['design_strategist', '设计策略', 'DesignStrategy', 'analysis'],
    ['design_reviewer', '方案评审', 'DesignReview', 'review'],
    ['presentation_writer', '交付整理', 'Document', 'generation'],
    ['general', '通用设计 Agent', 'Document', 'generation'],
  ])('%s: label %s, defaults %s / %s', (role, label, artifact, mode) => {
    expect(normaliseDesignAgentConfig({ agentRole: role, outputArtifactType: 'nope', thinkingMode: 42 })).toEqual({ agentRole: role, outputArtifactType: artifact, thinkingMode: mode });
    const lines = designAgentSystemPrompt({ agentRole: role }).split('\n');
    expect(lines[0]).toBe(`当前节点角色：${label} (${role})。`);
    expect(lines[1]).toBe(`目标产物：${ARTIFACT_LABELS[artifact]} (${artifact})。`);
    expect(lines[2]).toBe(`思考模式：${MODE_LABELS[mode]} (${mode})。`);
    expect(lines.at(-1)).toBe('使用用户语言输出 Markdown 正文；不要输出 JSON 包装、工具调用或思维过程。');
  });

  it('an unknown role is the general one; a chosen artifact and mode stay', () => {
    expect(normaliseDesignAgentConfig({ agentRole: 'boss', outputArtifactType: 'PromptPackage', thinkingMode: 'review' })).toEqual({
      agentRole: 'general',
      outputArtifactType: 'PromptPackage',
      thinkingMode: 'review',
    });
    const text = designAgentSystemPrompt({ agentRole: 'requirement_analyzer' });
    expect(text).toContain('把原始需求整理成可执行的设计简报。');
    expect(text).toContain('以证据和约束为主，先拆解再归纳；区分事实、推断和待确认项。');
  });

  it('the video analyser answers with the Seedance skill', () => {
    expect(designAgentSystemPrompt({ agentRole: 'seedance_video_analyzer' })).toBe(SEEDANCE_SKILL_TEXT);
    expect(SEEDANCE_SKILL_TEXT.startsWith('你正在调用内置 Skill：seedance-prompt-optimizer v3。')).toBe(true);
    expect(normaliseDesignAgentConfig({ agentRole: 'seedance_video_analyzer' }).outputArtifactType).toBe('SeedancePrompt');
  });

  it('the Seedance skill is a whole guide of about 2,500 characters in twelve sections', () => {
    const length = [...SEEDANCE_SKILL_TEXT].length;
    expect(length).toBeGreaterThan(2300);
    expect(length).toBeLessThan(2700);
    const sections = SEEDANCE_SKILL_TEXT.split('\n').filter((line) => /^\d+\. /.test(line)).map((line) => Number(line.split('.')[0]));
    expect(sections).toEqual(Array.from({ length: 12 }, (_, i) => i + 1));
    for (const part of ['@图片N、@视频N、@音频N', '镜头1、镜头2', '全角括号（）', '【】', '4-5 个关键素材', '超过 4 个', 'JSON']) expect(SEEDANCE_SKILL_TEXT).toContain(part);
  });
});
