// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';

import { CUSTOM_WORKFLOWS_KEY } from '../generation/workflowLibrary';
import type { LooseInvoker } from '../shared/bridge';
import { isGeneratedAsset, pickerImagesOf, prepareTemplate, templateOptions } from './glimraShareSources';

const imageAi = { type: 'image-generator', presetPrompt: 'p', aspectRatio: '16:9', outputFormat: 'jpg', count: 1 };

describe('what the main window lends the share dialog', () => {
  beforeEach(() => localStorage.clear());

  it.each<[Record<string, unknown>, boolean]>([
    [{ id: 'a', folderId: 'ai_generated_images' }, true],
    [{ id: 'canvas_ai_output_1' }, true],
    [{ id: 'canvas_realesrgan_9_output_2' }, true],
    [{ id: 'canvas_realesrgan_9' }, false],
    [{ id: 'x', name: 'AI 生图 - 猫' }, true],
    [{ id: 'x', name: 'ai generated: cat' }, true],
    [{ id: 'x', name: 'AI生图' }, true],
    [{ id: 'x', name: 'AI 生图猫' }, false],
    [{ id: 'x', name: 'AI generatedX' }, false],
    [{ id: 'x', name: '猫' }, false],
  ])('%j counts as generated: %s', (row, generated) => {
    expect(isGeneratedAsset(row)).toBe(generated);
  });

  it('images are newest first by import or creation, skip sourceless rows, and keep 60 of each origin', () => {
    const rows = [
      { id: 'old', path: '/p/old.png', createdAt: 1, importedAt: 50 },
      { id: 'new', path: '/p/new.png', createdAt: 100, thumbnail: '/p/new.thumb.png' },
      { id: 'web', url: 'https://e.test/w.png', createdAt: 10 },
      { id: 'none', createdAt: 500 },
      { id: 'new', path: '/p/new.png', createdAt: 100 },
      ...Array.from({ length: 70 }, (_, i) => ({ id: `g${i}`, path: `/g/${i}.png`, folderId: 'ai_generated_images', createdAt: 1000 + i })),
    ];
    const { images, paths } = pickerImagesOf(rows, (p) => `asset:${p}`);
    const mobrel = images.filter((i) => i.origin === 'MOBREL');
    expect(mobrel.map((i) => [i.id, i.source, i.preview, i.createdAt])).toEqual([
      ['new', 'asset:/p/new.png', 'asset:/p/new.thumb.png', 100],
      ['old', 'asset:/p/old.png', 'asset:/p/old.png', 50],
      ['web', 'https://e.test/w.png', 'https://e.test/w.png', 10],
    ]);
    const generated = images.filter((i) => i.origin === 'GENERATED');
    expect(generated).toHaveLength(60);
    expect(generated[0]!.id).toBe('g69');
    expect(paths.get('old')).toBe('/p/old.png');
    expect(mobrel[0]!.name).toBe('Mobrel图片');
  });

  it('options list presets then workflows; a workflow is packed with its pictures, a missing one is refused', async () => {
    localStorage.setItem(CUSTOM_WORKFLOWS_KEY, JSON.stringify([{ id: 'own', label: '自己的', hint: '说明', nodes: [{ id: 'f', item: { type: 'image', name: 'logo.png', path: '/pics/logo.png' } }, { id: 'g', ai: imageAi, inputs: ['f'] }] }]));
    const options = templateOptions();
    expect(options[0]!.kind).toBe('NODE_PRESET');
    expect(options.find((o) => o.id === 'own')).toEqual({ id: 'own', label: '自己的', hint: '说明', kind: 'WORKFLOW', builtin: false });
    const invoke = (async () => 'data:image/png;base64,TE9HTw==') as LooseInvoker;
    const prepared = await prepareTemplate('WORKFLOW', 'own', invoke, new Date('2026-01-01T00:00:00Z'));
    expect(prepared.label).toBe('自己的');
    expect(prepared.payload).toMatchObject({ type: 'quillory-canvas-templates', version: 1, exportedAt: '2026-01-01T00:00:00.000Z', presets: [] });
    expect(JSON.stringify(prepared.payload)).toContain('data:image/png;base64,TE9HTw==');
    await expect(prepareTemplate('WORKFLOW', 'gone', invoke)).rejects.toThrow('所选工作流已经不存在，请刷新后重试');
    await expect(prepareTemplate('NODE_PRESET', 'gone', invoke)).rejects.toThrow('所选节点预设已经不存在，请刷新后重试');
    const preset = await prepareTemplate('NODE_PRESET', options[0]!.id, invoke);
    expect(preset.payload).toMatchObject({ presets: [{ id: options[0]!.id }], workflows: [] });
  });
});
