import { describe, expect, it } from 'vitest';

import type { CanvasAiOutput, CanvasNodeRecord } from '../types';
import {
  entryPreview,
  entryPromptText,
  entryStatusText,
  entryTimeText,
  entryTitle,
  generatedEntries,
  GENERATED_LIST_LIMIT,
  isFinished,
  outputName,
  shownEntries,
  toggleAll,
} from './generatedEntries';

function aiNode(id: string, type: string, outputs: CanvasAiOutput[], extra: Partial<CanvasNodeRecord> = {}, ai: Record<string, unknown> = {}): CanvasNodeRecord {
  return {
    id,
    x: 0,
    y: 0,
    width: 400,
    height: 300,
    item: { id: `item-${id}`, type: 'text', name: '', createdAt: 1000 },
    ai: { type, status: 'success', outputs, ...ai },
    ...extra,
  } as CanvasNodeRecord;
}

function copyNode(id: string, generatedAt: number | undefined, kind: 'image' | 'video' = 'image', createdAt = 0): CanvasNodeRecord {
  return {
    id,
    x: 0,
    y: 0,
    width: 300,
    height: 200,
    item: { id: `item-${id}`, type: kind, name: `${id}.${kind === 'image' ? 'png' : 'mp4'}`, path: `/out/${id}`, createdAt },
    ai: { type: kind === 'image' ? 'generated-image' : 'generated-video', prompt: `prompt ${id}`, status: 'success', generatedAt },
  } as CanvasNodeRecord;
}

const done = (id: string, at: number, extra: Partial<CanvasAiOutput> = {}): CanvasAiOutput => ({
  id,
  status: 'success',
  mediaType: 'image',
  path: `/out/${id}.png`,
  generatedAt: at,
  ...extra,
});

describe('generated entries', () => {
  it('takes generated copies and tool outputs, newest first by generation time, else creation time', () => {
    const nodes = [
      copyNode('copy-old', 100),
      aiNode('tool', 'image-enhancement', [done('o1', 500), done('o2', 300)]),
      copyNode('copy-created', undefined, 'image', 400),
      { id: 'plain', x: 0, y: 0, width: 10, height: 10, item: { id: 'p', type: 'image', path: '/p.png' } } as CanvasNodeRecord,
    ];
    const entries = generatedEntries(nodes);
    expect(entries.map((e) => e.id)).toEqual(['tool:o1', 'copy-created', 'tool:o2', 'copy-old']);
    expect(entries[0].node.id).toBe('tool');
    expect(entries[0].item).toMatchObject({ type: 'image', path: '/out/o1.png' });
  });

  it('uses the output index when an output has no id, and leaves out sourceless finished outputs', () => {
    const nodes = [aiNode('n', 'image-generator', [{ status: 'success', mediaType: 'image', url: 'https://x/a.png', generatedAt: 2 }, { status: 'success' }, { status: 'working', generatedAt: 1 }])];
    const entries = generatedEntries(nodes);
    expect(entries.map((e) => e.id)).toEqual(['n:0', 'n:2']);
    expect(entries.map((e) => e.status)).toEqual(['success', 'working']);
  });

  it.each([
    ['the output name', { name: 'Sunset · 清晰度增强 2×' }, { presetLabel: 'Preset' }, '', 'Sunset · 清晰度增强 2×'],
    ['the preset label with the number', {}, { presetLabel: 'Poster' }, 'Node', 'Poster #2'],
    ['the node name with the number', {}, {}, 'Node', 'Node #2'],
    ['the media kind with the number', {}, {}, '', 'AI generated image #2'],
    ['the video kind from the node type', {}, {}, '', 'AI generated video #2'],
  ])('names an output by %s', (_label, output, ai, nodeName, expected) => {
    const type = expected.includes('video') ? 'video-generator' : 'image-generator';
    const node = aiNode('n', type, [], { item: { id: 'i', type: 'text', name: nodeName } }, ai);
    expect(outputName(node, { status: 'success', ...output }, 1)).toBe(expected);
  });

  it('shows only the newest 60 and says so', () => {
    const outputs = Array.from({ length: 65 }, (_, i) => done(`o${i}`, 1000 + i));
    const entries = generatedEntries([aiNode('n', 'image-enhancement', outputs)]);
    const { shown, capped } = shownEntries(entries);
    expect(shown).toHaveLength(GENERATED_LIST_LIMIT);
    expect(capped).toBe(true);
    expect(shown[0].id).toBe('n:o64');
    expect(shown[59].id).toBe('n:o5');
    expect(shownEntries(entries.slice(0, 60)).capped).toBe(false);
  });

  it('counts only finished entries as finished and selects all of them, then none', () => {
    const nodes = [
      aiNode('n', 'video-enhancement', [
        done('ok', 5, { mediaType: 'video', path: '/v.mp4' }),
        { id: 'run', status: 'working', generatedAt: 4 },
        { id: 'bad', status: 'error', error: 'boom', generatedAt: 3 },
        { id: 'thumbOnly', status: 'success', thumbnail: 'data:image/png;base64,AA', generatedAt: 2 },
      ]),
    ];
    const entries = generatedEntries(nodes);
    expect(entries.filter(isFinished).map((e) => e.id)).toEqual(['n:ok', 'n:thumbOnly']);
    expect(entries.find((e) => e.id === 'n:thumbOnly')?.item.url).toBe('data:image/png;base64,AA');
    expect(entries.find((e) => e.id === 'n:ok')?.item.url).toBeUndefined();
    const all = toggleAll(entries, new Set());
    expect([...all]).toEqual(['n:ok', 'n:thumbOnly']);
    expect(toggleAll(entries, all).size).toBe(0);
    expect([...toggleAll(entries, new Set(['n:ok']))]).toEqual(['n:ok', 'n:thumbOnly']);
  });

  it('says the status, the running seconds, the prompt or error, and the time', () => {
    const started = new Date(2026, 4, 3, 14, 7).getTime();
    const nodes = [
      aiNode('n', 'image-enhancement', [{ id: 'w', status: 'working', generatedAt: started }], {}, { status: 'working', prompt: '' }),
      aiNode('m', 'image-enhancement', [{ id: 'e', status: 'error', error: 'x'.repeat(100), generatedAt: 1 }]),
      copyNode('c', started),
    ];
    const [copy, working, failed] = [generatedEntries(nodes).find((e) => e.id === 'c')!, ...['n:w', 'm:e'].map((id) => generatedEntries(nodes).find((e) => e.id === id)!)];
    expect(entryStatusText(working, started + 12_900)).toBe('生成中 12秒');
    expect(entryStatusText({ ...working, output: { status: 'working' }, node: { ...working.node, ai: { status: 'working' } } }, started)).toBe('生成中');
    expect(entryStatusText(failed, 0)).toBe('失败');
    expect(entryStatusText(copy, 0)).toBe('完成');
    expect(entryPromptText(copy)).toBe('prompt c');
    expect(entryPromptText(working)).toBe('无 Prompt 记录');
    expect(entryPromptText(failed)).toBe(`${'x'.repeat(80)}...`);
    expect(entryTimeText(copy)).toBe('14:07');
    expect(entryTimeText({ ...copy, time: 0 })).toBe('--:--');
    expect(entryTitle(copy)).toBe('prompt c');
    expect(entryTitle({ ...failed, item: { ...failed.item, name: '' } })).toBe('定位已生成内容');
  });

  it('previews images by their thumbnail first and videos by the video itself', () => {
    const convert = (p: string) => `asset://localhost/${encodeURIComponent(p)}`;
    const [video, image] = generatedEntries([
      aiNode('n', 'video-enhancement', [done('v', 2, { mediaType: 'video', path: '/v.mp4', thumbnail: '/v.jpg' }), done('i', 1, { thumbnail: 'data:image/webp;base64,AA' })]),
    ]);
    expect(entryPreview(video, convert)).toBe(convert('/v.mp4'));
    expect(entryPreview(image, convert)).toBe('data:image/webp;base64,AA');
  });
});
