import { describe, expect, it } from 'vitest';

import { buildCreativeBrief, detectProductTask, detectWorkflowIntent, readGenerationSettings } from './creativeBrief';

describe('reading sizes from the request', () => {
  it.each<[string, Partial<ReturnType<typeof readGenerationSettings>>]>([
    ['做一张 16:9 的图', { aspectRatio: '16:9' }],
    ['比例 9：16，2k', { aspectRatio: '9:16', resolution: '2K' }],
    ['3比4 竖版', { aspectRatio: '3:4' }],
    ['竖版海报', { aspectRatio: '9:16' }],
    ['1920×1080 高清', { targetSize: '1920x1080', highQuality: true }],
    ['4K render at 2048*2048', { resolution: '4K', targetSize: '2048x2048' }],
    ['版本 1.5:2 和 12:30 开会', {}],
    ['a 4kg box', {}],
  ])('%s', (text, expected) => {
    const got = readGenerationSettings(text);
    expect({ aspectRatio: got.aspectRatio, targetSize: got.targetSize, resolution: got.resolution }).toEqual({
      aspectRatio: expected.aspectRatio,
      targetSize: expected.targetSize,
      resolution: expected.resolution,
    });
    if (expected.highQuality) expect(got.highQuality).toBe(true);
  });
});

describe('the creative brief', () => {
  it.each<[string, number, Partial<ReturnType<typeof buildCreativeBrief>>]>([
    ['帮我设计一款蓝牙耳机的外观方案和设计策略', 0, { taskKind: 'product-design', mediaType: 'image', fidelity: 'L1', requiresStrategyFirst: true, isEdit: false }],
    ['把这张图的背景换成海边，保持产品不变', 1, { taskKind: 'edit', fidelity: 'L4', imageRoles: ['BASE'], toolHint: 'image-edit', isEdit: true }],
    ['做一个 30 秒的产品视频，多个场景', 0, { taskKind: 'video', mediaType: 'video', toolHint: 'video-generate', requiresStoryboardFirst: true }],
    ['画一组分镜', 2, { taskKind: 'storyboard', requiresStoryboardFirst: true, imageRoles: ['STYLE_REF', 'STYLE_REF'] }],
    ['参考这两张图生成椅子效果图', 2, { taskKind: 'image', fidelity: 'L3', imageRoles: ['SUBJECT_REF', 'SUBJECT_REF'] }],
  ])('%s', (text, images, expected) => {
    expect(buildCreativeBrief(text, { selectedImageCount: images })).toMatchObject(expected);
  });

  it('names the product category, and nothing for an ordinary request', () => {
    expect(detectProductTask('给这款咖啡机做电商主图')).toEqual({ isProductTask: true, category: 'appliance' });
    expect(detectProductTask('新品 product launch')).toEqual({ isProductTask: true, category: 'general' });
    expect(detectProductTask('今天天气不错')).toEqual({ isProductTask: false, category: '' });
  });
});

describe('workflow intent', () => {
  it.each<[string, ReturnType<typeof detectWorkflowIntent>]>([
    ['帮我创建一个工业设计评审工作流', { kind: 'create', templateId: 'industrial-design-review', creationMode: 'workflow_module', outputTypes: [] }],
    ['生成一整套详情页', { kind: 'create', templateId: 'product-detail-page', creationMode: 'canvas_nodes_fallback', outputTypes: [] }],
    ['运行选中的工作流', { kind: 'run', templateId: 'custom-workflow', creationMode: 'workflow_module', outputTypes: [] }],
    ['build a storyboard workflow', { kind: 'create', templateId: 'video-storyboard-suite', creationMode: 'workflow_module', outputTypes: [] }],
    ['做一套工业设计评审图：主视觉、细节和 CMF', { kind: 'create', templateId: 'industrial-design-review', creationMode: 'canvas_nodes_fallback', outputTypes: ['hero_view', 'detail_view', 'cmf_board'] }],
    ['创建工业设计评审工作流，不要封装，拆成节点', { kind: 'create', templateId: 'industrial-design-review', creationMode: 'canvas_nodes_fallback', outputTypes: [] }],
    ['生成一张海报', null],
  ])('%s', (text, intent) => {
    expect(detectWorkflowIntent(text)).toEqual(intent);
  });
});
