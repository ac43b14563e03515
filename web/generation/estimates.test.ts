import { describe, expect, it } from 'vitest';

import {
  agentRunEstimate,
  agentTooltip,
  creditBadge,
  imageEstimate,
  imageTooltip,
  videoEstimate,
  videoTooltip,
  workflowBadge,
  workflowEstimate,
  workflowTooltip,
  type EstimatePricing,
} from './estimates';

describe('image estimates', () => {
  it.each<[string, string, string | undefined, number | undefined, string[] | undefined, EstimatePricing | null, number, number]>([
    ['Nano Banana Pro at 4K without a price list', 'Nano Banana Pro', '4k', 1, undefined, null, 20, 20],
    ['Nano Banana Pro at 1k is priced at 2k', 'gemini-3-pro-image', '1k', 2, undefined, null, 18, 36],
    ['GPT Image 2 at 1k', 'gpt-image-2', '1k', 1, undefined, null, 10, 10],
    ['count 7 is 4', 'Nano Banana 2', '2k', 7, undefined, null, 15, 60],
    ['fast key entry', 'Nano Banana Pro', '2k', 1, ['IMAGE_NANO_BANANA_PRO_FAST'], { imageModels: [{ model: 'nano-banana-pro-fast', credits2k: '30' }] }, 30, 30],
    ['plain key when the fast key has none', 'Nano Banana Pro', '4k', 1, ['IMAGE_NANO_BANANA_PRO_FAST'], { imageModels: [{ model: 'gemini-3-pro-image', credits4k: 25 }] }, 25, 25],
    ['1k falls back to the 2k price', 'gpt-image-2', '1k', 1, undefined, { imageModels: [{ model: 'gpt-image-2', credits2k: '12' }] }, 12, 12],
    ['an unusable price is ignored', 'gpt-image-2', '2k', 1, undefined, { imageModels: [{ model: 'gpt-image-2', credits2k: '2.5' }] }, 15, 15],
  ])('%s', (_what, model, resolution, count, capabilities, pricing, unit, total) => {
    const e = imageEstimate({ model, resolution, count, capabilities }, pricing);
    expect([e.unitCredits, e.totalCredits]).toEqual([unit, total]);
  });

  it('unknown models use the list default, else 100; the tag in the name is the resolution', () => {
    expect(imageEstimate({ model: 'flux-dev' }, { imageDefaultCredits: '7' }).unitCredits).toBe(7);
    expect(imageEstimate({ model: 'flux-dev' }, null).unitCredits).toBe(100);
    expect(imageEstimate({ model: 'Zorv Nano Pro_4K' }, null).unitCredits).toBe(20);
    expect(imageEstimate({ model: 'Zorv Nano_Lite_1K', resolution: '1k' }, { imageModels: [{ model: 'zorv nano lite 1k', credits1k: 3, credits2k: 9 }] }).unitCredits).toBe(9);
  });
});

describe('video estimates', () => {
  const entry = (patch: object): EstimatePricing => ({ videoModels: [{ model: 'seedance-2.0', creditsPerSecond: '10', ...patch }] });

  it('seconds x rate x count, with resolution, per-video and reference extras', () => {
    const e = videoEstimate(
      { model: 'SourceMix2.0', count: 2, duration: 4.2, resolution: '1080P' },
      entry({ creditsPerVideo: '5', creditsByResolution: { '1080p': '2' }, includedReferenceImages: 1, creditsPerExtraReferenceImage: '3', creditsPerReferenceVideoSecond: '1' }),
      { imageCount: 3, videoCount: 1 },
    );
    // base (5 x 10 + 5 + 2 x 5) x 2 = 130; extra (2 x 3 + 1 x 5 x 1) x 2 = 22
    expect(e).toEqual({ outputCount: 2, durationSeconds: 5, creditsPerSecond: 10, totalCredits: 152 });
  });

  it('a count price replaces the base, references still add', () => {
    const e = videoEstimate({ model: 'seedance2', count: 2 }, entry({ creditsByCount: { '2': '900' }, creditsPerExtraReferenceImage: '4' }), { imageCount: 2 });
    expect(e.totalCredits).toBe(900 + 2 * 4 * 2);
  });

  it('a fractional price falls back to count x seconds x rate', () => {
    expect(videoEstimate({ model: 'seedance2', count: 1, duration: 5 }, entry({ creditsPerVideo: '2.5' })).totalCredits).toBe(50);
  });

  it('defaults: 15 s, 500 a second', () => {
    expect(videoEstimate({ model: 'veo-3.1' }, null)).toEqual({ outputCount: 1, durationSeconds: 15, creditsPerSecond: 500, totalCredits: 7500 });
    expect(videoEstimate({ model: 'veo-3.1' }, { videoDefaultCredits: 3 }).totalCredits).toBe(45);
  });
});

describe('agent and workflow estimates', () => {
  it('agent runs', () => {
    expect(agentRunEstimate(null).totalCredits).toBe(10);
    expect(agentRunEstimate({ agentRequestCredits: '4', glimraAnalysisCredits: '6' }, 'glimra_analysis').totalCredits).toBe(6);
    expect(agentRunEstimate({ agentRequestCredits: '4' }, 'glimra_analysis').totalCredits).toBe(4);
    expect(agentTooltip(6, 'glimra_analysis')).toBe('预计需要 6 积分：运行 Glimra分析 1 次');
    expect(agentTooltip(4, 'design_reviewer')).toBe('预计需要 4 积分：运行 Agent 1 次');
  });

  it('sums a module and writes its badge and tooltip', () => {
    const e = workflowEstimate({
      nodes: [
        { ai: { kind: 'image', provider: 'zorv-chat', model: 'Zorv Nano Pro_2K', count: 2 } },
        { ai: { kind: 'image', provider: 'zorv-chat', model: 'mystery', count: 1 } },
        { ai: { kind: 'video', model: 'veo-3.1', duration: 4 } },
        { textMode: 'agent' },
        { textMode: 'plain' },
      ],
    });
    expect(e).toEqual({
      imageNodeCount: 2,
      imageOutputCount: 3,
      videoNodeCount: 1,
      videoOutputCount: 1,
      llmNodeCount: 1,
      imageCredits: 54, // the unknown model is priced as its provider's default (Nano Banana Pro 2K)
      videoCredits: 2000,
      llmCredits: 10,
      totalCredits: 2064,
    });
    expect(workflowBadge(e)).toBe('2图片节点 + 1视频节点 + 1LLM节点 · 2064积分');
    expect(workflowTooltip(e)).toBe('预计需要 2064 积分：图片 3 张（54 积分）；视频 1 条（2000 积分）；LLM 1 次（10 积分）');
    expect(workflowBadge(workflowEstimate({ nodes: [] }))).toBe('工作流 · 0积分');
  });

  it('node badges and tooltips', () => {
    expect(creditBadge(36)).toBe('36积分');
    expect(imageTooltip({ outputCount: 2, unitCredits: 18, totalCredits: 36 })).toBe('预计需要 36 积分：生成 2 张，每张 18 积分');
    expect(videoTooltip({ outputCount: 1, durationSeconds: 5, creditsPerSecond: 10, totalCredits: 50 }, { imageCount: 2, videoCount: 0 })).toBe(
      '预计需要 50 积分：10 积分/秒 × 5 秒 × 1 条；已计入 2 张参考图和 0 段参考视频',
    );
  });
});
