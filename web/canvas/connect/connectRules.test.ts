import { describe, expect, it } from 'vitest';

import type { CanvasNodeRecord } from '../types';
import {
  coveredHandles,
  fusionSlotInput,
  dragSources,
  feedingIds,
  handlesFor,
  imageUploadLimit,
  imageUploadPosition,
  inputMenuEntries,
  isImageFile,
  pickTexts,
  pickVerdict,
  promptNodeAt,
  sourceMenuTargets,
  targetInputEntries,
  videoUploadPosition,
  type HandleState,
} from './connectRules';

function node(id: string, extra: Partial<CanvasNodeRecord> = {}, type = 'image'): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type }, ...extra };
}

const image = node('image');
const video = node('video', {}, 'video');
const plain = node('plain', { textMode: 'plain' }, 'text');
const agent = node('agent', {}, 'text');
const scene = node('scene', { threeScene: {} }, 'three-scene');
const gen = node('gen', { ai: { type: 'image-generator' } }, 'text');
const videoGen = node('vgen', { ai: { type: 'video-generator', outputs: [{ status: 'success', mediaType: 'video', url: 'https://x.invalid/a.mp4' }] } }, 'text');
const fusion = node('fusion', { ai: { type: 'image-generator', imageFusion: { enabled: true } } }, 'text');
const rife = node('rife', { ai: { type: 'frame-interpolation' } }, 'text');
const enhance = node('enh', { ai: { type: 'image-enhancement' } }, 'text');
const videoEnhance = node('venh', { ai: { type: 'video-enhancement' } }, 'text');
const bridge = node('bridge', { workflowBridge: { type: 'reference-image' } }, 'file');
const audio = node('audio', { item: { id: 'i-audio', type: 'file', name: 'voice.mp3', path: '/m/voice.mp3' } }, 'file');
const seedance = node('seed', { ai: { type: 'video-generator', provider: 'zorv-chat', model: 'seedance2', videoInputMode: 'REF' } }, 'text');
const veo = node('veo', { ai: { type: 'video-generator', provider: 'new-api', model: 'veo-3.1', videoInputMode: 'REF' } }, 'text');
const firstLast = node('flf', { ai: { type: 'video-generator', provider: 'zorv-chat', model: 'seedance2', videoInputMode: 'FLF' } }, 'text');
const filledFusion = node('ff', { ai: { type: 'image-generator', imageFusion: { enabled: true, baseNodeId: 'a' } }, inputs: ['a'] }, 'text');

const idle: HandleState = { connecting: false, selected: new Set(), feeding: new Set(), menuNodeId: null };

describe('handle visibility', () => {
  it.each([
    ['an unselected image shows nothing', image, idle, []],
    ['a selected image shows its source handle', image, { ...idle, selected: new Set(['image']) }, ['source']],
    ['an image that feeds a node shows its source handle', image, { ...idle, feeding: new Set(['image']) }, ['source']],
    ['a selected 3D scene shows only a target handle', scene, { ...idle, selected: new Set(['scene']) }, ['target']],
    ['an idle tool node shows nothing', rife, idle, []],
    ['a tool node shows a target handle while a drag runs', rife, { ...idle, connecting: true }, ['target']],
    ['a tool node with inputs shows a target handle', { ...rife, inputs: ['video'] }, idle, ['target']],
    ['a tool node with its input menu open shows a target handle', rife, { ...idle, menuNodeId: 'rife' }, ['target']],
    ['a plain text card never takes inputs', plain, { ...idle, connecting: true }, []],
    ['a selected agent text node shows both', agent, { ...idle, selected: new Set(['agent']) }, ['target', 'source']],
  ])('%s', (_what, n, state, kinds) => {
    expect(handlesFor([n], state).map((h) => h.kind)).toEqual(kinds);
  });

  it('puts the source port on the right middle and the target port on the left middle', () => {
    const n = { ...agent, x: 40, y: 60, width: 200, height: 80 };
    const handles = handlesFor([n], { ...idle, selected: new Set([n.id]) });
    expect(handles.map((h) => [h.kind, h.point])).toEqual([
      ['target', { x: 40, y: 100 }],
      ['source', { x: 240, y: 100 }],
    ]);
  });

  it('knows which nodes feed an existing target', () => {
    const target = { ...rife, inputs: ['video', 'gone'] };
    const textTarget = { ...plain, inputs: ['image'] };
    expect([...feedingIds([video, image, target, textTarget])]).toEqual(['video']);
  });
});

describe('covered handles', () => {
  const below = { ...image, id: 'below', x: 0, y: 0, width: 100, height: 100 };
  // Its box holds the right middle (100, 50) of `below`; its own port (160, 70) is clear.
  const above = { ...image, id: 'above', x: 60, y: 20, width: 100, height: 100 };
  const all = { ...idle, selected: new Set(['below', 'above']) };

  it.each([
    ['the later node covers the earlier one', [below, above], new Set<string>(), ['s:below']],
    ['an earlier node does not cover a later one', [above, below], new Set<string>(), []],
    ['a selected node is above an unselected later one', [below, above], new Set(['below']), []],
    ['a selected earlier node covers an unselected later one', [above, below], new Set(['above']), ['s:below']],
  ])('%s', (_what, drawn, selected, expected) => {
    expect([...coveredHandles(drawn, handlesFor(drawn, all), selected)]).toEqual(expected);
  });

  it('agrees with a plain check of every pair on a crowded board', () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const drawn = Array.from({ length: 400 }, (_, i) =>
      i % 7 === 0
        ? { ...agent, id: `n${i}`, x: random() * 3000, y: random() * 2000, width: 200 + random() * 900, height: 150 + random() * 700 }
        : { ...image, id: `n${i}`, x: random() * 3000, y: random() * 2000, width: 60 + random() * 400, height: 60 + random() * 300 },
    );
    const selected = new Set(drawn.filter((_, i) => i % 5 === 0).map((n) => n.id));
    const handles = handlesFor(drawn, { ...idle, selected: new Set(drawn.map((n) => n.id)) });
    const naive = new Set<string>();
    const index = new Map(drawn.map((n, i) => [n.id, i]));
    for (const h of handles) {
      const own = index.get(h.nodeId)!;
      const hit = drawn.some((o, i) => {
        if (o.id === h.nodeId) return false;
        const above = Number(selected.has(o.id)) > Number(selected.has(h.nodeId)) || (selected.has(o.id) === selected.has(h.nodeId) && i > own);
        return above && h.point.x > o.x && h.point.x < o.x + o.width && h.point.y > o.y && h.point.y < o.y + o.height;
      });
      if (hit) naive.add(h.key);
    }
    expect(naive.size).toBeGreaterThan(50);
    expect(coveredHandles(drawn, handles, selected)).toEqual(naive);
  });

  it('does not count a point on the edge as inside', () => {
    const a = { ...image, id: 'a', x: 0, y: 0, width: 100, height: 100 };
    const b = { ...image, id: 'b', x: 100, y: 0, width: 100, height: 100 };
    const handles = handlesFor([a, b], { ...idle, selected: new Set(['a', 'b']) });
    expect(coveredHandles([a, b], handles, new Set())).toEqual(new Set());
  });
});

describe('drag sources', () => {
  const nodes = [image, video, scene, agent];
  it.each([
    ['the pressed node alone when it is not selected', ['video', 'agent'], 'image', ['image']],
    ['the selected source-capable nodes when it is', ['image', 'scene', 'video'], 'image', ['image', 'video']],
  ])('%s', (_what, selected, pressed, expected) => {
    expect(dragSources(nodes, selected, pressed)).toEqual(expected);
  });
});

describe('source-connection menu targets', () => {
  it('lists targets that take at least one source, never the sources, at most six', () => {
    const many = Array.from({ length: 9 }, (_, i) => ({ ...agent, id: `agent${i}` }));
    const nodes = [image, rife, enhance, scene, plain, ...many];
    expect(sourceMenuTargets(nodes, ['image']).map((n) => n.id)).toEqual(['enh', 'scene', 'agent0', 'agent1', 'agent2', 'agent3']);
    expect(sourceMenuTargets([video, rife, enhance, videoEnhance, agent], ['video', 'agent']).map((n) => n.id)).toEqual(['rife', 'venh']);
  });
});

describe('menus per target kind', () => {
  it.each([
    ['agent text node', agent, ['prompt', 'images'], ['local-images', 'canvas-images', 'selected']],
    ['image generator', gen, ['prompt', 'images'], ['local-images', 'canvas-images', 'selected']],
    ['fusion', fusion, ['images'], ['local-images', 'canvas-images', 'selected']],
    ['3D scene', scene, ['images'], ['local-images', 'canvas-images', 'selected']],
    ['bridge', bridge, ['images'], ['local-images', 'canvas-images', 'selected']],
    ['frame interpolation', rife, ['videos'], ['local-videos', 'canvas-videos', 'selected']],
    ['video enhancement', videoEnhance, ['videos'], ['local-videos', 'canvas-videos', 'selected']],
    ['image enhancement', enhance, ['images'], ['local-images', 'canvas-images', 'selected']],
    ['video generator in reference mode', { ...videoGen, ai: { ...videoGen.ai, videoMode: 'reference' } }, ['prompt', 'images', 'videos'], ['local-images', 'local-videos', 'canvas-images', 'selected']],
    ['video generator whose model takes audio', seedance, ['prompt', 'images', 'videos'], ['local-images', 'local-videos', 'local-audios', 'canvas-images', 'selected']],
    ['video generator whose model takes no audio', veo, ['prompt', 'images', 'videos'], ['local-images', 'local-videos', 'canvas-images', 'selected']],
    ['video generator in first-and-last-frame mode', firstLast, ['prompt', 'images'], ['local-images', 'canvas-images', 'selected']],
    ['plain text card', plain, [], []],
    ['image', image, [], []],
  ])('%s', (_what, target, reverse, inputMenu) => {
    expect(targetInputEntries(target)).toEqual(reverse);
    expect(inputMenuEntries(target)).toEqual(inputMenu);
  });
});

describe('the input menu of a fusion slot', () => {
  it.each([
    ['an empty base slot', fusion, 'base', ['local-images', 'canvas-images', 'selected'], undefined],
    ['a filled base slot can be emptied', filledFusion, 'base', ['local-images', 'canvas-images', 'selected', 'remove'], 'a'],
    ['the empty intent slot beside it', filledFusion, 'intent', ['local-images', 'canvas-images', 'selected'], undefined],
  ] as const)('%s', (_what, target, slot, entries, filled) => {
    expect(inputMenuEntries(target, slot)).toEqual(entries);
    expect(fusionSlotInput(target, slot)).toBe(filled);
  });

  it('says which slot a pick sets', () => {
    expect(pickTexts(fusion, 'base')).toEqual({ banner: '点击画布图片设置为基图', toast: '点击画布里的图片或图片生成节点作为输入，Esc 取消' });
    expect(pickTexts(fusion, 'intent').banner).toBe('点击画布图片设置为意向图');
    expect(pickTexts(fusion).banner).toBe('点击画布图片作为输入');
  });
});

describe('input pick', () => {
  it.each([
    [rife, video, true],
    [rife, videoGen, true],
    [rife, image, false],
    [videoEnhance, image, false],
    [enhance, image, true],
    [enhance, video, false],
    [enhance, gen, false], // a generator without an image output is not an image yet
    [agent, image, true],
    [agent, gen, true],
    [agent, video, false],
    [agent, audio, false],
    [seedance, audio, true],
    [veo, audio, false],
    [scene, image, true],
  ])('%#: %s takes %s: %s', (target, candidate, ok) => {
    expect(pickVerdict(target, candidate).ok).toBe(ok);
  });

  it('says what to pick', () => {
    expect(pickVerdict(rife, image)).toEqual({ ok: false, message: '请选择视频素材或视频生成结果' });
    expect(pickVerdict(agent, video)).toEqual({ ok: false, message: '请选择图片素材或图片生成结果' });
    expect(pickTexts(rife).banner).toBe('点击画布图片/视频作为输入');
    expect(pickTexts(agent)).toEqual({ banner: '点击画布图片作为输入', toast: '点击画布里的图片或图片生成节点作为输入，Esc 取消' });
  });
});

describe('uploads', () => {
  it.each([
    ['a 3D scene with 7 inputs takes one more', { ...scene, inputs: ['a', 'b', 'c', 'd', 'e', 'f', 'g'] }, false, 1],
    ['a full 3D scene takes none', { ...scene, inputs: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'] }, false, 0],
    ['an empty 3D scene takes 8', scene, false, 8],
    ['a fusion node takes 2', fusion, false, 2],
    ['a fusion slot takes 1', fusion, true, 1],
    ['an agent node takes any number', agent, false, Number.POSITIVE_INFINITY],
  ])('%s', (_what, target, slot, limit) => {
    expect(imageUploadLimit(target, slot).limit).toBe(limit);
  });

  it('says when a 3D scene is full', () => {
    expect(imageUploadLimit({ ...scene, inputs: Array.from({ length: 8 }, (_, i) => `n${i}`) }).message).toBe('3D 场景节点最多添加 8 张参考图');
  });

  it('places images left of the target, stepping down and alternating', () => {
    const target = { x: 1000, y: 400, width: 300, height: 200 };
    expect([0, 1, 2].map((i) => imageUploadPosition(target, 200, i))).toEqual([
      { x: 728, y: 400 },
      { x: 706, y: 442 },
      { x: 728, y: 484 },
    ]);
    expect(imageUploadPosition({ x: 100, y: 0, width: 10, height: 10 }, 360, 1)).toEqual({ x: 24, y: 42 });
  });

  it('places videos below the images', () => {
    const target = { x: 1000, y: 400, width: 300, height: 200 };
    expect([0, 1].map((i) => videoUploadPosition(target, 320, i))).toEqual([
      { x: 608, y: 520 },
      { x: 586, y: 562 },
    ]);
    expect(videoUploadPosition({ x: 0, y: -500, width: 1, height: 1 }, 320, 0)).toEqual({ x: 24, y: 24 });
  });

  it.each([
    [{ name: 'a.png', type: '' }, true],
    [{ name: 'scan', type: 'image/jpeg' }, true],
    [{ name: 'notes.txt', type: 'text/plain' }, false],
    [{ name: 'clip.mp4', type: 'video/mp4' }, false],
  ])('%o is an image file: %s', (file, ok) => {
    expect(isImageFile(file)).toBe(ok);
  });

  it('puts a prompt node at the point, at least 24 from the edges', () => {
    expect(promptNodeAt({ x: 5, y: 300 })).toEqual({ x: 24, y: 300, width: 420, height: 360 });
  });
});
