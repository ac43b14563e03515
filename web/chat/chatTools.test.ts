import { describe, expect, it } from 'vitest';

import { parametersSchemaProblem } from '../shared/tools';
import { chatToolDefinitions, hasBatchIntent, selectChatTools } from './chatTools';

const APP = ['get_canvas_selection', 'search_assets', 'generate_image', 'edit_image', 'generate_video', 'add_to_canvas', 'create_canvas_generator', 'list_workflows', 'run_workflow'];

const offered = (text: string, extra: Partial<Parameters<typeof selectChatTools>[0]> = {}) =>
  selectChatTools({ text, hasGeneratedMedia: false, searchAllowed: false, searchesUsedUp: false, imageCount: 0, ...extra }).map((t) => t.function.name);

describe('the catalogue', () => {
  it('holds the twelve tools in order, each a closed object schema the shared checks accept', () => {
    expect(chatToolDefinitions.map((t) => t.function.name)).toEqual([
      'web_search',
      'create_file',
      'get_canvas_selection',
      'search_assets',
      'generate_image',
      'edit_image',
      'batch_image_operation',
      'generate_video',
      'add_to_canvas',
      'create_canvas_generator',
      'list_workflows',
      'run_workflow',
    ]);
    for (const t of chatToolDefinitions) {
      expect(t.type).toBe('function');
      expect(t.function.parameters.additionalProperties).toBe(false);
      expect(Array.isArray(t.function.parameters.required)).toBe(true);
    }
    const batch = chatToolDefinitions[6].function.parameters;
    expect(Object.keys(batch.properties ?? {})).toHaveLength(15);
    expect(batch.required).toHaveLength(9);
    const simple = chatToolDefinitions.filter((t) => t.function.name !== 'batch_image_operation');
    for (const t of simple) expect(parametersSchemaProblem(t.function.parameters)).toBeNull();
  });
});

describe('offered tools', () => {
  it.each([
    ['a poem', '写一首关于秋天的诗', {}, []],
    ['the library', '在素材库里找找猫', {}, APP],
    ['latest exchange rate with the switch off', '最新的美元汇率是多少', {}, ['web_search']],
    ['an Excel file', '给我一份 Excel', {}, ['create_file']],
    ['two images, each with a new background', '分别换背景', { imageCount: 2 }, [...APP.slice(0, 4), 'batch_image_operation', ...APP.slice(4)]],
    ['one image, the same words', '分别换背景', { imageCount: 1 }, APP],
    ['a fusion of three images', '把这些图融合后生成一张新海报', { imageCount: 3 }, APP],
    ['warmer again without generated media', '再暖一点', {}, []],
    ['warmer again with generated media', '再暖一点', { hasGeneratedMedia: true }, APP],
    ['the switch on', '你好', { searchAllowed: true }, ['web_search']],
    ['the switch on, searches used up', '最新新闻', { searchAllowed: true, searchesUsedUp: true }, []],
  ])('%s', (_name, text, extra, expected) => {
    expect(offered(text, extra)).toEqual(expected);
  });

  it.each([
    ['这些图融合生成', 3, false],
    ['每张单独处理，不要合并，去掉水印', 3, true],
    ['去掉水印', 1, false],
    ['去掉水印', 2, true],
  ])('batch intent of %j with %i images: %s', (text, count, expected) => {
    expect(hasBatchIntent(text, count)).toBe(expected);
  });
});
