import { describe, expect, it, vi } from 'vitest';

import { readWalletModels } from './aiSettings';
import { runCanvasAiNode, type CanvasRunDeps } from './canvasRun';
import type { RunAi, RunNode } from './canvasRunRules';
import { imageRoute, type RouteDeps } from './canvasRunRoutes';
import { modelPickerEntries, type PickerInput } from './modelPicker';
import type { GenerationRequest } from './types';

const local: PickerInput = {
  source: 'local',
  wallet: null,
  currentProvider: 'openai-compatible',
  keyOf: (p) => (p === 'openai-compatible' || p === 'zorv-chat' ? 'k' : ''),
  modelsOf: (p) =>
    p === 'openai-compatible' ? ['gpt-image-1', 'gpt-image-2', 'gemini-3-pro-image'] : p === 'zorv-chat' ? ['Zorv Nano Pro_2K', 'Zorv Nano_Lite_1K'] : [],
};
const wallet: PickerInput = {
  ...local,
  source: 'wallet',
  wallet: readWalletModels({
    channels: [{ id: 'ch-1', name: 'std', provider: 'NEW_API', models: ['nano-banana-pro', 'gpt-image-1', 'gpt-image-2'] }],
  }),
};

function depsOf(input: PickerInput): RouteDeps {
  return {
    credentialSource: () => input.source,
    currentProvider: () => input.currentProvider,
    pickerEntries: () => modelPickerEntries(input),
    wallet: () => input.wallet,
  };
}

describe('the route of an image node', () => {
  it.each<[string, PickerInput, RunAi, { provider: string; model: string; channelId: string }]>([
    ['a gateway model outside the families goes as the card shows it', local, { provider: 'openai-compatible', model: 'gpt-image-1' }, { provider: 'openai-compatible', model: 'gpt-image-1', channelId: '' }],
    ['a model nobody lists goes as it is', local, { provider: 'openai-compatible', model: 'my-own-model' }, { provider: 'openai-compatible', model: 'my-own-model', channelId: '' }],
    ['a family the picker does not show goes as it is', local, { provider: 'zorv-chat', model: 'Zorv Nano_Lite_1K' }, { provider: 'zorv-chat', model: 'Zorv Nano_Lite_1K', channelId: '' }],
    ['a picker family keeps its own route', local, { provider: 'openai-compatible', model: 'gpt-image-2' }, { provider: 'openai-compatible', model: 'gpt-image-2', channelId: '' }],
    ['on the wallet, a channel model outside the families keeps model and channel', wallet, { provider: 'new-api', model: 'gpt-image-1', providerChannelId: 'ch-1' }, { provider: 'new-api', model: 'gpt-image-1', channelId: 'ch-1' }],
    ['on the wallet, a picker family takes its channel', wallet, { provider: 'new-api', model: 'gpt-image-2' }, { provider: 'new-api', model: 'gpt-image-2', channelId: 'ch-1' }],
    ['a node without a model takes the first entry', local, { provider: 'openai-compatible', model: '' }, { provider: 'zorv-chat', model: 'Zorv Nano Pro_2K', channelId: '' }],
  ])('%s', (_label, input, ai, want) => {
    const route = imageRoute({ type: 'image-generator', ...ai }, depsOf(input));
    expect({ provider: route.provider, model: route.model, channelId: route.channelId }).toEqual(want);
    expect(route.candidates.every((c) => c.source === input.source)).toBe(true);
  });
});

describe('what a run sends', () => {
  it.each<[string, PickerInput, RunAi, Partial<GenerationRequest>]>([
    ['the own key, a gateway-listed model', local, { provider: 'openai-compatible', model: 'gpt-image-1' }, { provider: 'openai-compatible', model: 'gpt-image-1', cloudWallet: false }],
    ['the wallet, a channel model outside the families', wallet, { provider: 'new-api', model: 'gpt-image-1', providerChannelId: 'ch-1' }, { provider: 'new-api', model: 'gpt-image-1', providerChannelId: 'ch-1', cloudWallet: true }],
  ])('%s: the model on the card', async (_label, input, ai, want) => {
    let node: RunNode = { id: 'n1', item: { type: 'text', content: 'a lamp' }, ai: { type: 'image-generator', count: 1, ...ai } };
    const generateImages = vi.fn(async (_request: GenerationRequest) => ['data:image/png;base64,AAAA']);
    const deps: CanvasRunDeps = {
      ...depsOf(input),
      invoke: (async () => null) as CanvasRunDeps['invoke'],
      generateImages,
      generateVideos: vi.fn(async () => []),
      prepareReferences: vi.fn(async () => ({ images: [], videos: [], audios: [], temporaryShareIds: [], usedRemoteFirst: false })),
      releaseTemporaryShares: vi.fn(),
      shortMessage: (e: unknown) => String(e),
      keyOf: (p) => input.keyOf(p),
      newApiVideoKey: () => '',
      runtimes: () => ({}),
      cacheDir: async () => '/cache',
      assetUrl: (p) => p,
      fileToLibrary: () => undefined,
      toast: () => undefined,
      refreshAccount: () => undefined,
      randomId: () => 'r',
    };
    await runCanvasAiNode(node, {
      getLatestTarget: () => node,
      canvasId: 'default',
      sourceItems: [node],
      updateAi: (update) => {
        node = { ...node, ai: { ...node.ai, ...update(node.ai ?? {}) } };
      },
    }, deps);
    expect(generateImages).toHaveBeenCalledTimes(1);
    expect(generateImages.mock.calls[0]![0]).toMatchObject(want);
    expect(generateImages.mock.calls[0]![0].providerCandidates).toBeUndefined();
  });
});
