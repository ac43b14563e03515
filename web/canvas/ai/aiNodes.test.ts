import { describe, expect, it } from 'vitest';

import { BUILTIN_PRESETS } from '../../generation/promptPresets';
import type { CanvasNodeRecord } from '../types';
import { aiNodeHeight, aiNodeWidth, outputGrid, promptAreaHeight, promptLines } from './aiGeometry';
import { applyPresetToNode, createAiNode, type NewNodeContext } from './aiNodes';

const ctx: NewNodeContext = { canvasId: 'c1', offeredRoute: { provider: 'zorv-chat', model: 'Zorv Nano Pro_2K' }, currentProvider: 'zorv-chat', now: 5 };
const image = (id: string): CanvasNodeRecord => ({ id, item: { id, type: 'image', path: `/${id}.png` }, x: 0, y: 0, width: 100, height: 100 });
const text = (id: string): CanvasNodeRecord => ({ id, item: { id, type: 'text', content: 't' }, textMode: 'plain', x: 0, y: 0, width: 100, height: 100 });

describe('new AI nodes', () => {
  it('an image node takes the picker route, the selection and the defaults', () => {
    const { node, toast, undo } = createAiNode('image-generator', { x: 10, y: 20 }, [image('a'), text('t')], ctx);
    expect(node.id).toMatch(/^canvas_ai_c1_/);
    expect(node.item).toMatchObject({ type: 'text', name: 'AI 生图节点', content: '' });
    expect(node.inputs).toEqual(['a', 't']);
    expect(node.ai).toMatchObject({
      type: 'image-generator',
      provider: 'zorv-chat',
      model: 'Zorv Nano Pro_2K',
      prompt: '',
      aspectRatio: '16:9',
      count: 1,
      resolution: '2k',
      outputFormat: 'jpg',
      status: 'idle',
      imagePolicy: { rules: {} },
    });
    expect([toast, undo]).toEqual(['已添加 AI 生图节点', '新增 AI 生图节点']);
    expect({ width: node.width, height: node.height }).toEqual({ width: 638, height: aiNodeHeight(node) });
  });

  it('without a picker route takes the current provider and its default model', () => {
    const { node } = createAiNode('image-generator', { x: 0, y: 0 }, [], { ...ctx, offeredRoute: null, currentProvider: 'new-api' });
    expect(node.ai).toMatchObject({ provider: 'new-api', model: 'gpt-image-1' });
    expect(node.ai?.resolution).toBeUndefined();
  });

  it('a preset node carries the preset and says how many inputs it took', () => {
    const preset = { ...BUILTIN_PRESETS[1], count: 2 };
    const { node, toast, undo } = createAiNode('image-generator', { x: 0, y: 0 }, [image('a')], ctx, preset);
    expect(node.item.name).toBe('AI CMF 探索');
    expect(node.ai).toMatchObject({ presetId: 'cmf-exploration', presetLabel: 'CMF 探索', presetPrompt: preset.prompt, count: 2 });
    expect(toast).toBe('已添加「CMF 探索」Prompt 节点，已连接 1 个输入');
    expect(undo).toBe('新增 CMF 探索 Prompt 节点');
  });

  it('a video node on new-api with its video defaults', () => {
    const { node, toast } = createAiNode('video-generator', { x: 0, y: 0 }, [image('a')], ctx);
    expect(node.item.name).toBe('AI 视频节点');
    expect(node.ai).toMatchObject({ type: 'video-generator', provider: 'new-api', model: 'veo-3.1', aspectRatio: '9:16', resolution: '720p', videoInputMode: 'REF', videoCfrMode: 'off' });
    expect(node.width).toBe(760);
    expect(toast).toBe('已添加 AI 视频节点，已连接 1 个输入');
    expect(createAiNode('video-generator', { x: 0, y: 0 }, [], { ...ctx, currentProvider: 'mikoto' }).node.ai?.provider).toBe('mikoto');
  });

  it.each([
    [['a', 'b', 'c'], ['a', 'b'], '已添加 AI 溶图节点，并按选择顺序设置基图与意向图'],
    [['t', 'b'], ['b'], '已添加 AI 溶图节点，所选图片已设为基图'],
    [[], [], '已添加 AI 溶图节点'],
  ])('a fusion node from selection %j takes base and style in order', (selection, inputs, toast) => {
    const all = { a: image('a'), b: image('b'), c: image('c'), t: text('t') } as Record<string, CanvasNodeRecord>;
    const made = createAiNode('fusion', { x: 0, y: 0 }, selection.map((id) => all[id]), ctx);
    expect(made.node.item.name).toBe('AI 溶图节点');
    expect(made.node.inputs).toEqual(inputs);
    const fusion = made.node.ai?.imageFusion as Record<string, unknown>;
    expect(fusion).toMatchObject({ enabled: true, baseWeight: 80, styleWeight: 45 });
    expect([fusion.baseNodeId, fusion.styleNodeId]).toEqual([inputs[0], inputs[1]]);
    expect(made.toast).toBe(toast);
    // The fusion header is taller.
    expect(made.node.height - createAiNode('image-generator', { x: 0, y: 0 }, [], ctx).node.height).toBe(112 - 58);
  });

  it('a changed preset updates its nodes and sets them idle', () => {
    const { node } = createAiNode('image-generator', { x: 0, y: 0 }, [], ctx, BUILTIN_PRESETS[0]);
    const after = applyPresetToNode({ ...node, ai: { ...node.ai, status: 'error' } }, { ...BUILTIN_PRESETS[0], label: '渲染', prompt: '新', aspectRatio: '1:1', count: 3 });
    expect(after.item.name).toBe('AI 渲染');
    expect(after.ai).toMatchObject({ presetLabel: '渲染', presetPrompt: '新', aspectRatio: '1:1', count: 3, status: 'idle' });
  });
});

describe('card geometry', () => {
  const node = (ai: CanvasNodeRecord['ai']): CanvasNodeRecord => ({ id: 'n', item: { id: 'n', type: 'text' }, x: 0, y: 0, width: 0, height: 0, ai });

  it('sums the sections with gaps and padding', () => {
    // header 58, empty outputs 220, prompt 180 (3 lines), footer 52: 4 sections, 3 gaps, 32 padding.
    expect(aiNodeHeight(node({ type: 'image-generator' }))).toBe(58 + 220 + 180 + 52 + 3 * 12 + 32);
    // With a preset header and an error strip.
    expect(aiNodeHeight(node({ type: 'image-generator', presetLabel: 'x', status: 'error', error: 'e' }))).toBe(58 + 220 + 44 + 180 + 52 + 48 + 5 * 12 + 32);
    expect(aiNodeWidth(node({ type: 'video-generator' }))).toBe(760);
    expect(aiNodeWidth(node({ type: 'image-generator' }), true)).toBe(794);
  });

  it.each([
    [1, 1, 1],
    [2, 2, 1],
    [4, 2, 2],
    [5, 3, 2],
    [12, 3, 4],
    [13, 4, 4],
    [64, 4, 16],
  ])('%s outputs lie in %s columns and %s rows', (n, columns, rows) => {
    const g = outputGrid(n, 638, '16:9');
    expect([g.columns, g.rows]).toEqual([columns, rows]);
    expect(g.tileWidth).toBeCloseTo((638 - 54 - 8 * (columns - 1)) / columns);
    expect(g.height).toBeCloseTo(rows * g.tileHeight + 8 * (rows - 1));
  });

  it.each([
    [1, '16:9', 230, 360],
    [1, '9:16', 230, 360],
    [3, '1:1', 150, 330],
    [6, '21:9', 124, 330],
    [20, '1:4', 108, 190],
  ])('tile heights of %s outputs at %s stay within their bounds', (n, ratio, min, max) => {
    const g = outputGrid(n, 638, ratio);
    expect(g.tileHeight).toBeGreaterThanOrEqual(min);
    expect(g.tileHeight).toBeLessThanOrEqual(max);
  });

  it('wraps the prompt at max(26, floor((width - 44) / 14)) characters', () => {
    expect(promptLines('', 638)).toBe(3);
    expect(promptLines('字'.repeat(42 * 5), 638)).toBe(5);
    expect(promptLines('a\nb\nc\nd', 638)).toBe(4);
    expect(promptLines('x'.repeat(27), 100)).toBe(3);
    expect(promptAreaHeight('字'.repeat(42 * 8), 638)).toBe(8 * 28 + 24);
    expect(promptAreaHeight('字'.repeat(42 * 20), 638)).toBe(320);
    expect(promptAreaHeight('x', 638, true)).toBe(108);
  });

  it('grows with its outputs', () => {
    const outputs = Array.from({ length: 64 }, (_, i) => ({ id: `o${i}`, status: 'working' }));
    const g = outputGrid(64, 638, '16:9');
    expect(aiNodeHeight(node({ type: 'image-generator', outputs }))).toBeCloseTo(58 + 36 + g.height + 180 + 52 + 36 + 32);
  });
});
