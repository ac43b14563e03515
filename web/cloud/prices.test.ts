import { describe, expect, it } from 'vitest';

import {
  agentRunCredits,
  glimraAnalysisCredits,
  imageJobCredits,
  imageOutputSize,
  imagePriceKeys,
  priceKey,
  usablePrice,
  videoJobCredits,
  videoPriceKey,
  type CloudAiPricing,
} from './prices';

const pricing = (patch: Partial<CloudAiPricing> = {}): CloudAiPricing => ({
  agentRequestCredits: '12',
  glimraAnalysisCredits: '3',
  imageDefaultCredits: '40',
  videoDefaultCredits: '7',
  imageModels: [],
  videoModels: [],
  updatedAt: null,
  ...patch,
});

describe('price keys', () => {
  it.each([
    ['Nano Banana Pro', 'nanobananapro'],
    ['gemini-3-pro-image-preview', 'nanobananapro'],
    ['nano-banana-pro-fast', 'nanobananaprofast'],
    ['zorv-nano-2', 'nanobanana2'],
    ['Gemini 3.1 Flash Image', 'nanobanana2'],
    ['gpt-image-2', 'image2'],
    ['Flux.1 [dev]', 'flux1dev'],
  ])('%s -> %s', (model, key) => expect(priceKey(model)).toBe(key));

  it.each([
    ['Nano Banana Pro', [' image_nano_banana_pro_fast '], ['nanobananaprofast', 'nanobananapro']],
    ['Nano Banana Pro', ['IMAGE_NANO_BANANA_2_FAST'], ['nanobananapro']],
    ['zorv-nano-2', ['IMAGE_NANO_BANANA_2_FAST'], ['nanobanana2fast', 'nanobanana2']],
    ['zorv-nano-2', null, ['nanobanana2']],
    ['gpt-image-2', ['IMAGE_NANO_BANANA_PRO_FAST'], ['image2']],
  ])('image price keys of %s with %j', (model, caps, keys) => expect(imagePriceKeys(model, caps)).toEqual(keys));

  it('maps the seedance names for video', () => {
    expect(videoPriceKey('SourceMix 2.0')).toBe('seedance2');
    expect(videoPriceKey('seedance-2.0-fast')).toBe('seedance2fast');
  });

  it('reads only whole numbers up to 2^53 - 1', () => {
    expect(usablePrice(' 15 ')).toBe(15);
    expect(usablePrice('15.00')).toBe(15);
    expect(usablePrice('')).toBe(0);
    expect(usablePrice('1.5')).toBeNull();
    expect(usablePrice('-1')).toBeNull();
    expect(usablePrice('9007199254740992')).toBeNull();
    expect(usablePrice('abc')).toBeNull();
  });

  it('picks the output size', () => {
    expect(imageOutputSize('nano banana pro', '1K')).toBe('2k');
    expect(imageOutputSize('flux', '1k')).toBe('1k');
    expect(imageOutputSize('zorv-flux', '1k')).toBe('2k');
    expect(imageOutputSize('flux-4k-2k')).toBe('4k');
    expect(imageOutputSize('flux')).toBe('2k');
  });
});

describe('image estimates', () => {
  it('Nano Banana Pro at 4K without a price entry, three outputs, costs 60', () => {
    expect(imageJobCredits(pricing(), 'Nano Banana Pro', { resolution: '4k', count: 3 })).toBe(60);
  });

  it('uses the matching entry, the fast entry first with the capability, and the defaults', () => {
    const p = pricing({
      imageModels: [
        { model: 'nano-banana-pro', credits2k: '21', credits4k: '31' },
        { model: 'nano-banana-pro-fast', credits2k: '11', credits4k: '13' },
        { model: 'flux', credits1k: '2', credits2k: '4', credits4k: 'x' },
      ],
    });
    expect(imageJobCredits(p, 'Nano Banana Pro', { resolution: '2k' })).toBe(21);
    expect(imageJobCredits(p, 'Nano Banana Pro', { resolution: '2k', capabilities: [' image_nano_banana_pro_fast '] })).toBe(11);
    expect(imageJobCredits(p, 'flux', { resolution: '1k', count: 9 })).toBe(8);
    expect(imageJobCredits(p, 'flux', { resolution: '4k' })).toBe(40);
    expect(imageJobCredits(p, 'other', { count: 0 })).toBe(40);
    expect(imageJobCredits(null, 'other')).toBe(100);
    expect(imageJobCredits(null, 'gpt-image-2', { resolution: '1k' })).toBe(10);
  });
});

describe('video estimates', () => {
  it('per second with a resolution surcharge: 5 s at 1080p, two outputs, costs 120', () => {
    const p = pricing({ videoModels: [{ model: 'veo', credits: '99', creditsPerSecond: '10', creditsByResolution: { '1080p': '2' } }] });
    expect(videoJobCredits(p, 'veo', { durationSeconds: 5, resolution: '1080p', count: 2 })).toBe(120);
  });

  it('durations, counts, references and the fallback', () => {
    const p = pricing({
      videoModels: [
        {
          model: 'seedance-2.0',
          credits: '10',
          creditsByDuration: { '5': '40' },
          creditsByCount: { '3': '999' },
          creditsPerVideo: '1',
          includedReferenceImages: 1,
          creditsPerExtraReferenceImage: '2',
          creditsPerReferenceVideoSecond: '1',
        },
        { model: 'broken', credits: '4', creditsPerVideo: '0.5' },
      ],
    });
    expect(videoJobCredits(p, 'SourceMix 2.0', { durationSeconds: 4.2 })).toBe(40 + 1);
    expect(videoJobCredits(p, 'seedance 2.0', { durationSeconds: 5, count: 3 })).toBe(999);
    expect(videoJobCredits(p, 'seedance 2.0', { durationSeconds: 6, referenceImages: 3, referenceVideos: 1 })).toBe(60 + 1 + 4 + 6);
    expect(videoJobCredits(p, 'broken', { durationSeconds: 2, count: 2 })).toBe(16);
    expect(videoJobCredits(p, 'unknown')).toBe(15 * 7);
    expect(videoJobCredits(pricing({ videoDefaultCredits: 'x' }), 'unknown', { durationSeconds: 1 })).toBe(500);
  });

  it('agent and analysis runs', () => {
    expect(agentRunCredits(pricing())).toBe(12);
    expect(glimraAnalysisCredits(pricing({ glimraAnalysisCredits: '1.5' }))).toBe(10);
    expect(agentRunCredits(null)).toBe(10);
  });
});
