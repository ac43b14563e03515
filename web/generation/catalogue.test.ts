import { describe, expect, it } from 'vitest';

import {
  imageAspectRatioOptions,
  imageFamilyLabel,
  imageFormatFor,
  imageFormatOptions,
  imageModelFamily,
  imageResolutionOptions,
  isImageLikeModel,
  isVideoModelName,
  normalizeModelForProvider,
  normalizeVideoModel,
  normalizeZorvModel,
  pickAspectRatio,
  pickImageResolution,
  pickVideoDuration,
  pickVideoResolution,
  snapAspectRatio,
  unionResolutionOptions,
  videoAspectRatioOptions,
  videoDurationOptions,
  videoResolutionOptions,
  videoSlotLabels,
  videoSlots,
  zorvRatioList,
  zorvRequestModel,
} from './catalogue';

describe('ZORV names', () => {
  it.each<[string, string]>([
    ['Zorv Nano Pro_2K', 'Zorv Nano Pro_2K'],
    ['Nano Banana Pro 4K', 'Zorv Nano Pro_4K'],
    ['nano banana pro 4k 5', 'Zorv Nano Pro_4K_png'],
    ['Nano_Banana_2_4K_png', 'Zorv Nano2_4K_png'],
    ['NANO-BANANA-PRO-2K_0', 'Zorv Nano Pro_2K'],
    ['c3f', 'Zorv Nano Pro_2K'],
    ['zorv nano banana 2 2k', 'Zorv Nano2_2K'],
    ['nano banana lite', 'Zorv Nano_Lite_1K'],
    ['image2 4k hq', 'Zorv Img2_4K(高画质)'],
    ['Img2 2K H', 'Zorv Img2_2K(高画质)'],
    ['Zorv Img2_4K(高画质)', 'Zorv Img2_4K(高画质)'],
    ['img2-2k', 'Zorv Img2_2K'],
    ['gpt-4o-image', 'gpt-4o-image'],
  ])('%s -> %s', (typed, value) => {
    expect(normalizeZorvModel(typed)).toBe(value);
  });

  it('gives request ids and ratio lists', () => {
    expect(zorvRequestModel('Zorv Img2_2K(高画质)')).toBe('Zorv_Img2_2K_H');
    expect(zorvRequestModel('Zorv Nano Pro_4K_png')).toBe('Nano_Banana_Pro_4K_5');
    expect(zorvRatioList('Zorv Nano2_2K')).toHaveLength(12);
    expect(zorvRatioList('Zorv Img2_4K')).toContain('3840x2160');
    expect(zorvRatioList('Zorv Img2_2K')).toHaveLength(13);
    expect(zorvRatioList('other')).toEqual([]);
  });
});

describe('families and labels', () => {
  it.each<[string, string, string | null]>([
    ['zorv-chat', 'Zorv Nano Pro_2K', 'nano-banana-pro'],
    ['zorv-chat', 'Zorv Nano2_4K', 'nano-banana-2'],
    ['zorv-chat', 'Zorv Nano_Lite_1K', 'nano-banana-lite'],
    ['zorv-chat', 'Zorv Img2_4K', 'gpt-image-2'],
    ['zorv-chat', 'Zorv Img2_2K(高画质)', 'gpt-image-2-h'],
    ['new-api', 'gemini-3-pro-image-preview', 'nano-banana-pro'],
    ['new-api', 'gemini-3.1-flash-image', 'nano-banana-2'],
    ['mikoto', 'gemini-2.5-flash-lite-image', 'nano-banana-lite'],
    ['bigmodel', 'nano-banana-2', 'nano-banana-2'],
    ['openai-compatible', 'gemini-3-pro-image', null],
    ['openai-compatible', 'gpt-image-2', 'gpt-image-2'],
    ['new-api', 'gpt-image-1', null],
  ])('%s %s', (provider, model, family) => {
    expect(imageModelFamily(provider, model)).toBe(family);
  });

  it.each<[string[] | undefined, string | undefined, string]>([
    [undefined, undefined, 'Nano Banana Pro'],
    [['IMAGE_NANO_BANANA_PRO_FAST'], undefined, 'Nano Banana Pro（稳定高速）'],
    [['X_FAST_BANANA_PRO'], undefined, 'Nano Banana Pro（稳定高速）'],
    [undefined, 'Stable Fast line', 'Nano Banana Pro（稳定高速）'],
    [undefined, '高速通道', 'Nano Banana Pro（稳定高速）'],
    [undefined, 'breakfast', 'Nano Banana Pro'],
  ])('fast marks %#', (caps, channel, label) => {
    expect(imageFamilyLabel('new-api', 'gemini-3-pro-image', caps, channel)).toBe(label);
  });

  it('GPT Image 2 H has its own label and never a fast mark', () => {
    expect(imageFamilyLabel('zorv-chat', 'Zorv Img2_4K(高画质)', ['FAST'], 'fast')).toBe('GPT Image 2 H');
  });
});

describe('resolutions', () => {
  it.each<[string, string, string[] | undefined, string[]]>([
    ['new-api', 'gpt-image-2', ['IMAGE_GPT_1K'], ['1k']],
    ['new-api', 'gpt-image-2', ['IMAGE_GPT_1K', 'IMAGE'], ['1k', '2k', '4k']],
    ['new-api', 'gemini-3-pro-image', ['IMAGE_NANO_BANANA_DUAL_2K'], ['2k']],
    ['new-api', 'gemini-3-pro-image', ['IMAGE_NANO_BANANA_DUAL_2K', 'IMAGE_NANO_BANANA_PRO'], ['2k', '4k']],
    ['new-api', 'gemini-3.1-flash-image', ['IMAGE_NANO_BANANA_DUAL_2K'], ['2k']],
    ['new-api', 'gemini-3.1-flash-image', ['IMAGE_NANO_BANANA_DUAL_2K', 'IMAGE_NANO_BANANA_2'], ['2k', '4k']],
    ['zorv-chat', 'Zorv Img2_2K(高画质)', undefined, ['2k', '4k']],
    ['zorv-chat', 'Zorv Nano_Lite_1K', undefined, []],
    ['new-api', 'dall-e-3', undefined, []],
  ])('%s %s %j', (provider, model, caps, options) => {
    expect(imageResolutionOptions(provider, model, caps)).toEqual(options);
  });

  it('picks the wanted, else 2k, else the first; unions keep the order', () => {
    expect(pickImageResolution('new-api', 'gpt-image-2', '4k')).toBe('4k');
    expect(pickImageResolution('new-api', 'gemini-3-pro-image', '1k')).toBe('2k');
    expect(pickImageResolution('new-api', 'gpt-image-2', '4k', ['IMAGE_GPT_1K'])).toBe('1k');
    expect(
      unionResolutionOptions([
        { provider: 'new-api', model: 'gemini-3-pro-image' },
        { provider: 'new-api', model: 'gpt-image-2', capabilities: ['IMAGE_GPT_1K'] },
      ]),
    ).toEqual(['1k', '2k', '4k']);
  });
});

describe('image node options', () => {
  it('offers PNG only for GPT Image 2 and turns a stored png into jpg elsewhere', () => {
    expect(imageFormatOptions('new-api', 'gemini-3-pro-image')[1]).toEqual({
      value: 'png',
      label: 'PNG',
      disabled: true,
      hint: '仅 Image2 支持透明 PNG',
    });
    expect(imageFormatOptions('zorv-chat', 'Zorv Img2_2K')[1].disabled).toBeUndefined();
    expect(imageFormatFor('new-api', 'gemini-3-pro-image', 'png')).toBe('jpg');
    expect(imageFormatFor('openai-compatible', 'gpt-image-2', 'png')).toBe('png');
  });

  it('lists Img2 sizes at 2K and 4K, the five ratios otherwise, and snaps stored ratios', () => {
    const sizes = imageAspectRatioOptions('zorv-chat', 'Zorv Img2_4K', '4k');
    expect(sizes[1]).toEqual({ value: '3840x2160', label: '3840×2160 (16:9)' });
    expect(sizes).toHaveLength(14);
    const plain = imageAspectRatioOptions('zorv-chat', 'Zorv Nano Pro_2K', '2k');
    expect(plain.map((o) => o.value)).toEqual(['1:1', '3:4', '4:3', '9:16', '16:9']);
    expect(pickAspectRatio(plain, '1920x1080')).toBe('16:9');
    expect(pickAspectRatio(plain, '21:9')).toBe('16:9');
    expect(pickAspectRatio(plain, '')).toBe('16:9');
    expect(pickAspectRatio(sizes, '16:9')).toBe('3840x2160');
  });

  it('snaps wallet ratios by log distance and reads the unreadable as 1:1', () => {
    expect(snapAspectRatio('1920x1080')).toBe('16:9');
    expect(snapAspectRatio('1080×1920')).toBe('9:16');
    expect(snapAspectRatio('5:4')).toBe('4:3');
    expect(snapAspectRatio('wide')).toBe('1:1');
    expect(snapAspectRatio('0:3')).toBe('1:1');
  });
});

describe('models per provider', () => {
  it.each<[string, string, 'image' | 'video', string]>([
    ['zorv-chat', '', 'image', 'Zorv Nano Pro_2K'],
    ['zorv-chat', 'nano banana 2 4k', 'image', 'Zorv Nano2_4K'],
    ['zorv-chat', 'Seedance-2.0', 'video', 'seedance2'],
    ['new-api', '', 'image', 'gpt-image-1'],
    ['new-api', 'seedance 2.0 fast', 'video', 'SourceMix2.0-fast'],
    ['new-api', 'sora-2', 'video', 'sora-2'],
    ['new-api', 'my-video', 'video', 'veo-3.1'],
    ['bigmodel', '', 'image', 'gemini-3-pro-image-preview'],
    ['minimax', '', 'video', 'MiniMax-H3'],
  ])('%s %j (%s)', (provider, model, kind, expected) => {
    expect(normalizeModelForProvider(provider, model, kind)).toBe(expected);
  });

  it('recognises video and image-like names', () => {
    expect(['kling-v2', 'Wan2.1 video', 'sora-2', 'i2v-01', 'veo3'].every(isVideoModelName)).toBe(true);
    expect(['gpt-image-2', 'wan-image', 'video2'].filter(isVideoModelName)).toEqual(['video2']);
    expect(['dall-e-3', 'flux-dev', 'seedream-4'].every(isImageLikeModel)).toBe(true);
    expect(isImageLikeModel('gpt-4o')).toBe(false);
    expect(normalizeVideoModel('SourceMix 2.0')).toBe('seedance2');
  });
});

describe('video node options', () => {
  it.each<[string, string, string, number, string[]]>([
    ['seedance2', 'FLF', 'new-api', 2, ['首帧', '尾帧']],
    ['sora-2', 'FLF', 'new-api', 1, ['主体']],
    ['seedance2', 'REF', 'zorv-chat', 9, ['参考图1', '参考图2']],
    ['kling-video', 'REF', 'mikoto', 2, ['首帧', '尾帧']],
    ['kling-omni-video', 'REF', 'mikoto', 3, ['主体1', '主体2', '主体3']],
    ['veo-3.1', 'REF', 'new-api', 3, ['主体', '场景/背景', '风格/纹理']],
    ['veo-3.1', 'REF', 'zorv-chat', 9, ['参考图1']],
  ])('%s %s on %s', (model, mode, provider, images, labels) => {
    expect(videoSlots(model, mode, provider).images).toBe(images);
    expect(videoSlotLabels(model, mode, provider).slice(0, labels.length)).toEqual(labels);
  });

  it('MiniMax-H3 offers 768P and 2K only', () => {
    expect(videoResolutionOptions('minimax', 'MiniMax-H3')).toEqual(['768P', '2K']);
    expect(pickVideoResolution('minimax', 'MiniMax-H3', '1080p')).toBe('2K');
    expect(pickVideoResolution('minimax', 'MiniMax-H3', '720p')).toBe('768P');
    expect(videoSlots('MiniMax-H3', 'REF', 'minimax')).toEqual({ images: 9, videos: 3, audios: 3 });
  });

  it('resolutions, durations and ratios follow the model', () => {
    expect(videoResolutionOptions('mikoto', 'seedance2fast')).toEqual(['480p', '720p']);
    expect(videoResolutionOptions('new-api', 'sora-2')).toEqual(['720p']);
    expect(videoResolutionOptions('custom', 'x')).toEqual(['480p', '720p', '1080p']);
    expect(videoDurationOptions('mikoto', 'kling-video').map((o) => o.label)).toEqual(['5秒', '10秒', '15秒']);
    expect(pickVideoDuration('mikoto', 'kling-video', 7)).toBe(10);
    expect(pickVideoDuration('mikoto', 'kling-video', 20)).toBe(15);
    expect(videoDurationOptions('new-api', 'sora-2').map((o) => o.value)).toEqual([8, 12]);
    expect(videoAspectRatioOptions('new-api', 'veo-3.1')).toEqual(['16:9', '9:16']);
    expect(videoAspectRatioOptions('zorv-chat', 'seedance2')).toEqual(['16:9', '9:16', '1:1', '4:3', '3:4']);
  });
});
