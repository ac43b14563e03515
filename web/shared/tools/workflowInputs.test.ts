import { describe, expect, it, vi } from 'vitest';

import { ADDED_INPUT_LABEL, hasRealSourceAsset, isThumbnailPlaceholder, MISSING_PRODUCT_IMAGE, prepareWorkflowInputs, resolveWorkflowInputs, type ContextNode } from './workflowInputs';

const img = (id: string, createdAt: number, extra: Partial<ContextNode> = {}): ContextNode => ({ id, type: 'image', path: `/${id}.png`, createdAt, ...extra });
const canvas = [img('a', 1), img('b', 2), img('c', 3), img('d', 4), { id: 'ph', type: 'image', thumbnailPending: true, createdAt: 9 }, { id: 'txt', type: 'text', createdAt: 10 }];
const workflow = {
  inputs: [{ id: 'product_reference_image', type: 'image', label: '产品图' }],
  steps: [
    { id: 'product_reference_image', type: 'reference_image_bridge' },
    { id: 'strategy', type: 'text' },
    { id: 'hero', type: 'image-generator', requiresReferenceImages: true, inputStepIds: ['product_reference_image', 'strategy'], textInputStepIds: ['strategy'] },
  ],
};

describe('real pictures and placeholders', () => {
  it.each<[string, ContextNode, boolean, boolean]>([
    ['a file image', { id: 'n', type: 'image', path: '/x.png' }, true, false],
    ['an image without fields', { id: 'n', type: 'image' }, true, false],
    ['a flagged image without media', { id: 'n', type: 'image', hasSourceAsset: false }, false, true],
    ['a flagged image with a thumbnail', { id: 'n', type: 'image-generator', hasSourceAsset: false, thumbnail: 't' }, true, false],
    ['a pending thumbnail', { id: 'n', type: 'image', path: '/x', thumbnailPending: true }, false, true],
    ['a generated image', { id: 'n', type: 'ai', aiType: 'generated-image' }, true, false],
    ['a text node', { id: 'n', type: 'text', path: '/x' }, false, false],
  ])('%s', (_, node, real, placeholder) => {
    expect([hasRealSourceAsset(node), isThumbnailPlaceholder(node)]).toEqual([real, placeholder]);
  });
});

describe('resolving workflow inputs', () => {
  it('uses only the selected image, though references and attachments exist', () => {
    const r = resolveWorkflowInputs(workflow, {
      canvasNodes: canvas,
      selectedNodeIds: ['b', 'txt'],
      references: [{ nodeId: 'c' }],
      attachments: [{ nodeId: 'd' }, { source: 'data:image/png;base64,AA' }],
      selectedMobrelImages: [{ id: 'item-9', path: '/lib/9.png' }],
    });
    expect(r.resolvedImageNodeIds).toEqual(['b']);
    expect(r.autoConnections).toEqual([{ sourceId: 'b', targetId: 'product_reference_image' }]);
    expect(r.workflowInputBindings).toEqual({ product_reference_image: ['b'] });
    expect(r.workflowVisualFanout).toEqual([{ inputId: 'product_reference_image', targetStepId: 'hero', sourceNodeIds: ['b'] }]);
    expect(r.workflowTextDependencies).toEqual([{ sourceStepId: 'strategy', targetStepId: 'hero' }]);
    expect([r.nodesToCreateFromMobrelItems, r.nodesToCreateFromAttachments]).toEqual([[], []]);
    expect(r.workflowInputResolution).toMatchObject({ selectedCanvasImageNodeIds: ['b'], duplicateImageNodesPrevented: 2, unresolvedThumbnailNodes: ['ph'] });
    expect(r.missingRequiredInputs).toEqual([]);
  });

  it('falls back to the three newest canvas images unless told not to', () => {
    expect(resolveWorkflowInputs(workflow, { canvasNodes: canvas }).resolvedImageNodeIds).toEqual(['d', 'c', 'b']);
    const off = resolveWorkflowInputs(workflow, { canvasNodes: canvas }, { allowRecentCanvasFallback: false });
    expect(off.resolvedImageNodeIds).toEqual([]);
    expect(off.missingRequiredInputs).toEqual([MISSING_PRODUCT_IMAGE]);
  });

  it('asks for library images to be added when nothing is selected', () => {
    const r = resolveWorkflowInputs(workflow, { canvasNodes: [img('a', 1, { sourceItemId: 'item-1' })], selectedMobrelImages: [{ id: 'item-1' }, { id: 'item-2', path: '/2.png' }, { id: 'item-3' }] });
    expect(r.resolvedImageNodeIds).toEqual(['a']);
    expect(r.nodesToCreateFromMobrelItems).toEqual([{ id: 'item-2', path: '/2.png' }]);
    expect(r.missingRequiredInputs).toEqual([]);
  });

  it('names each required internal slot left unset, and takes bound or default assets', () => {
    const slots = {
      steps: [
        { id: 'logo', type: 'image', internalSlot: { mode: 'replaceable_internal', id: 'logo_slot', label: '品牌 Logo', required: true } },
        { id: 'bg', name: '背景', type: 'image', internalSlot: { mode: 'replaceable_internal', id: 'bg_slot', minItems: 2, defaultValue: ['/bg.png'] } },
        { id: 'tex', type: 'image', internalSlot: { mode: 'replaceable_internal', id: 'tex_slot', required: 1 } },
        { id: 'gen', type: 'image-generator', inputStepIds: ['logo', 'bg'] },
      ],
      runtime: { internalSlotBindings: { tex_slot: [{ path: '/t.png' }] } },
    };
    const r = resolveWorkflowInputs(slots, { canvasNodes: [] });
    expect(r.missingRequiredInputs).toEqual(['请先设置「品牌 Logo」', '请先设置「背景」', MISSING_PRODUCT_IMAGE]);
    expect(r.internalSlotBindings.tex_slot).toEqual([{ path: '/t.png' }]);
    expect(r.requiresImageTargetNodeIds).toEqual(['gen']);
  });

  it('finds the nearest bridge upstream of a generator that needs references', () => {
    const chain = { steps: [{ id: 'bridge', type: 'bridge' }, { id: 'mid', type: 'text', inputStepIds: ['bridge'] }, { id: 'g', type: 'image_generator', prompt: '主图 based on connected photo', inputStepIds: ['mid'] }] };
    expect(resolveWorkflowInputs(chain, { canvasNodes: [img('a', 1)] }).requiresImageTargetNodeIds).toEqual(['g', 'bridge']);
  });
});

describe('preparing a workflow’s inputs for a run', () => {
  it('adds the library images the canvas lacks, then feeds them', async () => {
    let board: ContextNode[] = [{ id: 'txt', type: 'text' }];
    const host = {
      openCanvas: vi.fn(async () => {}),
      addImageNode: vi.fn(async (source: { id?: string; path?: string }, label: string) => {
        expect(label).toBe(ADDED_INPUT_LABEL);
        const node = img(`node-${source.id}`, 5, { sourceItemId: source.id });
        board = [...board, node];
        return { nodeId: node.id, canvasNodes: board };
      }),
    };
    const out = await prepareWorkflowInputs(workflow, [], { surface: 'mobrel', canvasNodes: board, mobrelSelection: [{ id: 'i1', path: '/1.png' }, { id: 'i2', path: '/2.png' }] }, host);
    expect(host.openCanvas).toHaveBeenCalledTimes(1);
    expect(out).toMatchObject({ ok: true, inputIds: ['node-i1', 'node-i2'], createdNodeIds: ['node-i1', 'node-i2'] });
    if (out.ok) expect(out.resolution.workflowInputResolution.createdImageNodes).toEqual(['node-i1', 'node-i2']);
  });

  it('fails on the first missing input unless told to go on', async () => {
    const host = { openCanvas: vi.fn(async () => {}), addImageNode: vi.fn() };
    const snapshot = { surface: 'canvas', canvasNodes: [{ id: 'txt', type: 'text' }] };
    expect(await prepareWorkflowInputs(workflow, ['gone'], snapshot, host)).toEqual({ ok: false, error: MISSING_PRODUCT_IMAGE });
    expect(await prepareWorkflowInputs(workflow, [], snapshot, host, { allowMissingRequired: true })).toMatchObject({ ok: true, inputIds: [] });
    expect(host.addImageNode).not.toHaveBeenCalled();
  });

  it('takes the canvas selection when no inputs are given, and drops placeholders', async () => {
    const host = { openCanvas: vi.fn(async () => {}), addImageNode: vi.fn() };
    const out = await prepareWorkflowInputs(workflow, [], { surface: 'canvas', canvasNodes: canvas, canvasSelection: ['ph', 'c'] }, host);
    expect(out).toMatchObject({ ok: true, inputIds: ['c'] });
  });
});
