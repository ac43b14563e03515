import { describe, expect, it } from 'vitest';

import { readWalletModels } from './aiSettings';
import { matchPickerEntry, modelPickerEntries, offeredImageRoute, readPickerValue, type PickerInput } from './modelPicker';

const localInput = (patch: Partial<PickerInput> = {}): PickerInput => ({
  source: 'local',
  wallet: null,
  currentProvider: 'zorv-chat',
  keyOf: (p) => (p === 'zorv-chat' || p === 'new-api' ? 'k' : ''),
  modelsOf: (p) =>
    p === 'zorv-chat'
      ? ['Zorv Nano Pro_2K', 'Zorv Nano Pro_4K_png', 'Zorv Img2_2K']
      : p === 'new-api'
        ? ['gemini-3-pro-image', 'veo-3.1', 'gemini-3.1-flash-image']
        : ['gpt-image-2'],
  ...patch,
});

describe('model picker', () => {
  it('gives the five labels; a fast label without candidates is disabled', () => {
    const entries = modelPickerEntries(localInput());
    expect(entries.map((e) => e.label)).toEqual([
      'Nano Banana Pro',
      'Nano Banana Pro（稳定高速）',
      'Nano Banana 2',
      'Nano Banana 2（稳定高速）',
      'GPT Image 2',
    ]);
    expect(entries[1]).toMatchObject({ disabled: true, hint: '后台未配置对应高速渠道' });
    expect(entries[3]).toMatchObject({ disabled: true, hint: '后台未配置对应高速渠道' });
    const pro = readPickerValue(entries[0].value);
    expect(pro).toMatchObject({ source: 'local', provider: 'zorv-chat', model: 'Zorv Nano Pro_2K' });
    expect(pro?.candidates.map((c) => `${c.provider}:${c.model}`)).toEqual(['zorv-chat:Zorv Nano Pro_2K', 'new-api:gemini-3-pro-image']);
    expect(readPickerValue(entries[2].value)).toMatchObject({ provider: 'new-api', model: 'gemini-3.1-flash-image', candidates: [] });
    // openai-compatible has no key, so its list does not count.
    expect(readPickerValue(entries[4].value)).toMatchObject({ provider: 'zorv-chat', model: 'Zorv Img2_2K' });
  });

  it('on the wallet, one candidate per channel model; fast channels fill the fast labels', () => {
    const wallet = readWalletModels({
      channels: [
        { id: 'fast', name: '稳定高速', provider: 'NEW_API', models: ['gemini-3-pro-image'] },
        { id: 'std', name: 'std', provider: 'NEW_API', models: ['gemini-3-pro-image', 'sora-2'] },
      ],
    });
    const entries = modelPickerEntries({ ...localInput(), source: 'wallet', wallet });
    expect(readPickerValue(entries[1].value)).toMatchObject({ source: 'wallet', providerChannelId: 'fast' });
    expect(entries[1].disabled).toBeUndefined();
    expect(readPickerValue(entries[0].value)).toMatchObject({ providerChannelId: 'std' });
    // Labels without candidates get the default model of the wallet's provider.
    expect(readPickerValue(entries[4].value)).toMatchObject({ provider: 'new-api', model: 'gpt-image-2' });
    expect(readPickerValue(entries[2].value)).toMatchObject({ model: 'gemini-3.1-flash-image' });
  });

  it.each<[string, boolean]>([
    ['["local","zorv-chat","m",""]', true],
    ['["wallet","new-api","m","c",[]]', true],
    ['["local","zorv-chat"]', false],
    ['["cloud","zorv-chat","m",""]', false],
    ['["local","openai","m",""]', false],
    ['["local","custom","  ",""]', false],
    ['{"a":1}', false],
    ['nope', false],
  ])('reads back %s', (value, ok) => {
    expect(readPickerValue(value) !== null).toBe(ok);
  });

  it('moves a node to its route, else its family label, else Pro', () => {
    const entries = modelPickerEntries(localInput());
    expect(matchPickerEntry(entries, { provider: 'new-api', model: 'gemini-3-pro-image' })?.label).toBe('Nano Banana Pro');
    expect(matchPickerEntry(entries, { provider: 'zorv-chat', model: 'Zorv Nano2_4K' })?.label).toBe('Nano Banana 2');
    expect(matchPickerEntry(entries, { provider: 'custom', model: 'flux' })?.label).toBe('Nano Banana Pro');
  });
});

describe('the route of a new image node', () => {
  const gateway = (models: string[], key = 'k'): PickerInput => ({
    source: 'local',
    wallet: null,
    currentProvider: 'openai-compatible',
    keyOf: (p) => (p === 'openai-compatible' ? key : ''),
    modelsOf: (p) => (p === 'openai-compatible' ? models : []),
  });
  const wallet = (channels: unknown[]): PickerInput => ({ ...gateway([], ''), source: 'wallet', wallet: readWalletModels({ channels }) });

  it.each<[string, PickerInput, { provider: string; model: string } | null]>([
    ['a gateway that lists its default takes it', gateway(['dall-e-3', 'gpt-image-1']), { provider: 'openai-compatible', model: 'gpt-image-1' }],
    ['else the first image-like model it lists', gateway(['text-embed', 'dall-e-3', 'flux-dev']), { provider: 'openai-compatible', model: 'dall-e-3' }],
    ['else the first model it lists', gateway(['qwen-max', 'glm-4']), { provider: 'openai-compatible', model: 'qwen-max' }],
    ['a list with a picker family takes that entry', gateway(['gpt-image-1', 'gpt-image-2']), { provider: 'openai-compatible', model: 'gpt-image-2' }],
    ['no list yet: the provider default', gateway([]), { provider: 'openai-compatible', model: 'gpt-image-1' }],
    ['without a key the stored list still names what the provider offers', gateway(['qwen-max'], ''), { provider: 'openai-compatible', model: 'qwen-max' }],
    ['ZORV without a key: its catalogue default', { ...gateway([], ''), currentProvider: 'zorv-chat' }, { provider: 'zorv-chat', model: 'Zorv Nano Pro_2K' }],
    ['a wallet channel of a picker family', wallet([{ id: 'c', provider: 'NEW_API', models: ['gpt-image-1', 'nano-banana-pro'] }]), { provider: 'new-api', model: 'nano-banana-pro' }],
    ['a wallet channel outside the families: its default model', wallet([{ id: 'c', provider: 'NEW_API', models: ['a-model', 'gpt-image-1'], defaultModel: 'gpt-image-1' }]), { provider: 'new-api', model: 'gpt-image-1' }],
    ['no wallet models yet: nothing', { ...gateway([], ''), source: 'wallet' }, null],
  ])('%s', (_label, input, route) => {
    expect(offeredImageRoute(input)).toEqual(route);
  });
});
