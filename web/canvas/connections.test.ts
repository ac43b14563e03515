import { describe, expect, it } from 'vitest';

import { acceptsInput, cleanGroupName, connectionPath, groupFrames, inputsAfterConnect, nextGroupName } from './connections';
import type { CanvasNodeRecord } from './types';

function node(id: string, extra: Partial<CanvasNodeRecord> = {}, type = 'image'): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type }, ...extra };
}

const image = node('image');
const video = node('video', {}, 'video');
const text = node('text', { textMode: 'plain' }, 'text');
const agent = node('agent', {}, 'text');
const scene = node('scene', { threeScene: {} }, 'three-scene');
const gen = node('gen', { ai: { type: 'image-generator' } }, 'text');
const genWithImage = node('genimg', { ai: { type: 'image-generator', outputs: [{ status: 'success', url: 'https://x.invalid/a.png' }] } }, 'text');
const fusion = node('fusion', { ai: { type: 'image-generator', imageFusion: { enabled: true } } }, 'text');
const rife = node('rife', { ai: { type: 'frame-interpolation' }, inputs: ['old'] }, 'text');
const enhance = node('enh', { ai: { type: 'image-enhancement' } }, 'text');
const videoEnhance = node('venh', { ai: { type: 'video-enhancement' } }, 'text');
const workflow = node('wf', { ai: { type: 'workflow' } }, 'text');
const bridge = node('bridge', { workflowBridge: { type: 'reference-image' } }, 'file');
const file = node('file', {}, 'file');

describe('acceptsInput', () => {
  it.each([
    [image, gen, true],
    [video, gen, true],
    [text, agent, true],
    [image, text, false], // a plain text card takes no inputs
    [scene, gen, false], // a 3D scene is never a source
    [image, scene, true],
    [video, scene, false],
    [video, enhance, false],
    [image, enhance, true],
    [genWithImage, enhance, true],
    [gen, enhance, false],
    [video, rife, true],
    [image, rife, false],
    [video, videoEnhance, true],
    [text, fusion, false],
    [image, fusion, true],
    [image, workflow, true],
    [file, workflow, false],
    [text, workflow, true],
    [image, bridge, true],
    [text, bridge, false],
    [image, image, false],
    [gen, gen, false],
  ])('%#: %s into %s gives %s', (source, target, expected) => {
    expect(acceptsInput(source, target)).toBe(expected);
  });

  it('lets a workflow take files when it says so', () => {
    expect(acceptsInput(file, node('wf2', { ai: { type: 'workflow', userInputs: { files: true } } }, 'text'))).toBe(true);
    expect(acceptsInput(image, node('wf3', { ai: { type: 'workflow', userInputs: { images: false } } }, 'text'))).toBe(false);
  });
});

describe('input limits', () => {
  it('replaces the one input of single-input targets', () => {
    expect(inputsAfterConnect(rife, ['v1', 'v2'])).toEqual(['v1']);
  });
  it('keeps at most 8 inputs on a 3D scene', () => {
    const seven = node('s7', { threeScene: {}, inputs: ['a', 'b', 'c', 'd', 'e', 'f', 'g'] }, 'three-scene');
    expect(inputsAfterConnect(seven, ['h', 'i', 'j'])).toEqual(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']);
  });
  it('appends without duplicates elsewhere', () => {
    expect(inputsAfterConnect(node('g', { ai: { type: 'image-generator' }, inputs: ['a'] }, 'text'), ['a', 'b'])).toEqual(['a', 'b']);
  });
});

describe('groups', () => {
  it('offers the smallest free name', () => {
    const nodes = [node('a', { canvasGroup: { id: 'g1', name: '编组 1' } }), node('b', { canvasGroup: { id: 'g3', name: '编组 3' } })];
    expect(nextGroupName(nodes)).toBe('编组 2');
    expect(nextGroupName([])).toBe('编组 1');
  });
  it.each([
    ['  名字  ', '名字'],
    ['   ', null],
    ['长'.repeat(60), '长'.repeat(48)],
  ])('cleans the name %j', (name, expected) => {
    expect(cleanGroupName(name)).toBe(expected);
  });
  it('frames members 16 pixels outside their boxes', () => {
    const frames = groupFrames([
      node('a', { x: 100, y: 100, canvasGroup: { id: 'g', name: ' ' } }),
      node('b', { x: 300, y: 150, canvasGroup: { id: 'g', name: ' ' } }),
      node('c', { x: 900 }),
    ]);
    expect(frames).toEqual([{ id: 'g', name: '未命名编组', box: { x: 84, y: 84, width: 332, height: 182 }, members: ['a', 'b'] }]);
  });
});

describe('connectionPath', () => {
  it('runs from the right middle of the source to the left middle of the target', () => {
    expect(connectionPath({ x: 0, y: 0, width: 100, height: 50 }, { x: 300, y: 100, width: 80, height: 40 })).toBe('M 100 25 C 190 25, 210 120, 300 120');
    // Backwards: the control points turn around, at least 80 apart.
    expect(connectionPath({ x: 300, y: 0, width: 100, height: 0 }, { x: 350, y: 0, width: 10, height: 0 })).toBe('M 400 0 C 320 0, 430 0, 350 0');
  });
});
