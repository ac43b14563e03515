import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { walletModelStore, writeCredentialSource, type WalletModelState } from '../../generation/aiSettings';
import { FusionSlotMenuContext } from '../connect/ConnectLayer';
import { openTestBoard } from '../testing/testBoard';
import type { CanvasNodeRecord } from '../types';
import { AiNodeBody } from './AiNodeBody';
import { AiTools, AiToolsContext } from './aiTools';

function aiNode(id: string, ai: CanvasNodeRecord['ai'], inputs: string[] = []): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 638, height: 600, inputs, item: { id: `i-${id}`, type: 'text', name: id }, ai };
}

const picture = (id: string): CanvasNodeRecord => ({ id, x: 0, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type: 'image', name: `${id}.png` } });
const clip = (id: string): CanvasNodeRecord => ({ id, x: 0, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type: 'video', name: `${id}.mp4` } });

function wallet(pricing: unknown): WalletModelState {
  return { provider: null, defaultModel: null, models: [], channels: [], videoChannels: [], pricing };
}

function show(node: CanvasNodeRecord, others: CanvasNodeRecord[] = []) {
  const byId = new Map(others.map((n) => [n.id, n]));
  return render(<AiNodeBody node={node} lookup={(id) => byId.get(id)} />);
}

const estimateOf = (container: HTMLElement) => {
  const el = container.querySelector<HTMLElement>('[data-canvas-ai-estimate]');
  return el ? { badge: el.textContent, tooltip: el.title } : null;
};

afterEach(() => {
  walletModelStore.set({ state: null });
});

describe('the credit estimate on an AI node', () => {
  it.each([
    [
      'a Nano Banana Pro node at 4K without a price list',
      aiNode('n', { type: 'image-generator', provider: 'zorv-chat', model: 'nano-banana-pro', resolution: '4k', count: 2 }),
      null,
      { badge: '40积分', tooltip: '预计需要 40 积分：生成 2 张，每张 20 积分' },
    ],
    [
      'an image node priced by the wallet',
      aiNode('n', { type: 'image-generator', provider: 'new-api', model: 'gpt-image-2', resolution: '2k', count: 3 }),
      { imageModels: [{ model: 'gpt-image-2', credits1k: 5, credits2k: 7, credits4k: 9 }] },
      { badge: '21积分', tooltip: '预计需要 21 积分：生成 3 张，每张 7 积分' },
    ],
    [
      'a fusion node',
      aiNode('n', { type: 'image-generator', provider: 'zorv-chat', model: 'nano-banana-2', resolution: '1k', count: 1, imageFusion: { enabled: true } }),
      null,
      { badge: '15积分', tooltip: '预计需要 15 积分：生成 1 张，每张 15 积分' },
    ],
    [
      'a video node with wired references',
      aiNode('v', { type: 'video-generator', provider: 'zorv-chat', model: 'seedance2', videoInputMode: 'REF', resolution: '720p', duration: 5, count: 1 }, ['p1', 'p2', 'c1']),
      { videoModels: [{ model: 'seedance2', creditsPerSecond: 10, includedReferenceImages: 1, creditsPerExtraReferenceImage: 3, creditsPerReferenceVideoSecond: 2 }] },
      { badge: '63积分', tooltip: '预计需要 63 积分：10 积分/秒 × 5 秒 × 1 条；已计入 2 张参考图和 1 段参考视频' },
    ],
  ])('%s', (_what, node, pricing, expected) => {
    writeCredentialSource('wallet');
    walletModelStore.set({ state: pricing ? wallet(pricing) : null });
    const { container } = show(node, [picture('p1'), picture('p2'), clip('c1')]);
    expect(estimateOf(container)).toEqual(expected);
  });

  it('shows nothing while the own key pays, and follows the credential source as it changes', () => {
    writeCredentialSource('local');
    const { container } = show(aiNode('n', { type: 'image-generator', provider: 'zorv-chat', model: 'nano-banana-pro', count: 1 }));
    expect(estimateOf(container)).toBeNull();
    act(() => writeCredentialSource('wallet'));
    expect(estimateOf(container)?.badge).toBe('18积分');
    act(() => writeCredentialSource('local'));
    expect(estimateOf(container)).toBeNull();
  });

  it('follows the wallet price list as it arrives', () => {
    writeCredentialSource('wallet');
    const { container } = show(aiNode('n', { type: 'image-generator', provider: 'zorv-chat', model: 'nano-banana-pro', count: 1 }));
    expect(estimateOf(container)?.badge).toBe('18积分');
    act(() => walletModelStore.set({ state: wallet({ imageModels: [{ model: 'nano-banana-pro', credits2k: 30 }] }) }));
    expect(estimateOf(container)?.badge).toBe('30积分');
  });
});

describe('the slots of a fusion node', () => {
  it('name what fills them and open the input menu of the slot pressed', () => {
    writeCredentialSource('local');
    const node = aiNode('f', { type: 'image-generator', imageFusion: { enabled: true, baseNodeId: 'p2' } }, ['p1', 'p2']);
    const opened: Array<[string, string]> = [];
    const { container } = render(
      <FusionSlotMenuContext.Provider value={(id, slot) => void opened.push([id, slot])}>
        <AiNodeBody node={node} lookup={(id) => picture(id)} />
      </FusionSlotMenuContext.Provider>,
    );
    const slots = [...container.querySelectorAll<HTMLButtonElement>('[data-canvas-ai-fusion-slot]')];
    expect(slots.map((s) => [s.textContent, s.title])).toEqual([
      ['基图：p2.png', '设置基图'],
      ['意向图：p1.png', '设置意向图'],
    ]);
    fireEvent.click(slots[1]);
    fireEvent.click(slots[0]);
    expect(opened).toEqual([
      ['f', 'intent'],
      ['f', 'base'],
    ]);
  });
});

describe('the prompt-optimise button', () => {
  it('puts the optimised prompt in the field, waiting meanwhile', async () => {
    const { model } = await openTestBoard();
    let release!: (text: string) => void;
    const tools = new AiTools(model, { route: () => ({ provider: 'openai-compatible', model: 'gpt-image-2' }), optimizer: () => () => new Promise((resolve) => (release = resolve)) });
    const made = tools.create('image-generator', null)!;
    tools.setPrompt(made.id, '一盏台灯');
    const card = () => (
      <AiToolsContext.Provider value={tools}>
        <AiNodeBody node={model.nodes.find((n) => n.id === made.id)!} lookup={() => undefined} />
      </AiToolsContext.Provider>
    );
    const { container, rerender } = render(card());
    const button = () => container.querySelector<HTMLButtonElement>('[data-canvas-ai-optimize]')!;
    expect([button().textContent, button().title, button().disabled]).toEqual(['优化', '优化提示词', false]);
    fireEvent.click(button());
    expect([button().dataset.canvasAiOptimize, button().textContent, button().disabled]).toEqual(['working', '优化中…', true]);
    await act(async () => release('一盏台灯，暖光，金属灯罩'));
    rerender(card());
    expect(button().dataset.canvasAiOptimize).toBe('idle');
    expect(container.querySelector<HTMLTextAreaElement>('[data-canvas-ai-prompt]')!.value).toBe('一盏台灯，暖光，金属灯罩');
  });
});
