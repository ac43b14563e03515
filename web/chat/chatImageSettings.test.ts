import { describe, expect, it } from 'vitest';

import { imageToolOptions, resolveImageChoice, type ChatImageSource } from './chatImageSettings';

const source: ChatImageSource = {
  models: () => [
    { value: 'v-pro', label: 'Nano Banana Pro', source: 'wallet' },
    { value: 'v-fast', label: 'Nano Banana Pro（稳定高速）', disabled: true, hint: '后台未配置对应高速渠道' },
    { value: 'v-gpt', label: 'GPT Image 2', source: 'local' },
    { value: 'v-none', label: 'Plain', source: 'local' },
  ],
  resolutions: (v) => (v === 'v-pro' ? ['2k', '4k'] : v === 'v-gpt' ? ['1k', '2k', '4k'] : []),
  ratios: (v, r) => (v === 'v-gpt' && r === '4k' ? [{ value: '3840x2160', label: '3840×2160 (16:9)' }] : ['1:1', '16:9'].map((x) => ({ value: x, label: x }))),
};

describe('the chat image settings', () => {
  it.each([
    ['nothing stored: the first offered model, 2k, 16:9', { model: null, resolution: null, ratio: null }, ['Nano Banana Pro', '2k', '16:9']],
    ['stored choices that are offered are kept', { model: 'GPT Image 2', resolution: '4k', ratio: '3840x2160' }, ['GPT Image 2', '4k', '3840x2160']],
    ['a ratio the model and resolution do not allow falls to the first offered', { model: 'GPT Image 2', resolution: '4k', ratio: '1:1' }, ['GPT Image 2', '4k', '3840x2160']],
    ['a disabled or unknown model falls to the first offered', { model: 'Nano Banana Pro（稳定高速）', resolution: '1k', ratio: '1:1' }, ['Nano Banana Pro', '2k', '1:1']],
    ['a model without resolutions offers "模型默认"', { model: 'Plain', resolution: '4k', ratio: null }, ['Plain', '', '16:9']],
  ])('%s', (_name, stored, [model, resolution, ratio]) => {
    const choice = resolveImageChoice(source, stored);
    expect([choice.model?.label, choice.resolution, choice.ratio]).toEqual([model, resolution, ratio]);
  });

  it('offers the enabled models with whose credits they use, and the resolutions upper-cased', () => {
    const choice = resolveImageChoice(source, { model: 'Plain', resolution: null, ratio: null });
    expect(choice.models.map((m) => [m.label, m.hint])).toEqual([
      ['Nano Banana Pro', '账号额度'],
      ['GPT Image 2', '本地 API'],
      ['Plain', '本地 API'],
    ]);
    expect(choice.resolutions).toEqual([{ value: '', label: '模型默认' }]);
    expect(resolveImageChoice(source, { model: 'GPT Image 2', resolution: null, ratio: null }).resolutions.map((r) => r.label)).toEqual(['1K', '2K', '4K']);
  });

  it('the image tools get the chosen model by its encoded value', () => {
    expect(imageToolOptions(resolveImageChoice(source, { model: 'GPT Image 2', resolution: '2k', ratio: '1:1' }))).toEqual({
      imageModel: 'v-gpt',
      imageAspectRatio: '1:1',
      imageResolution: '2k',
    });
  });
});
