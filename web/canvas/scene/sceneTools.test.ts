import { describe, expect, it } from 'vitest';

import { SceneStageError } from '../../generation/sceneVision';
import { mapAnalysisToScene } from '../../generation/sceneMapping';
import { readSceneAnalysis } from '../../generation/sceneAnalysis';
import type { LooseInvoker } from '../../shared/bridge';
import { openTestBoard } from '../testing/testBoard';
import type { CanvasNodeRecord } from '../types';
import { captureSize, readSceneRecord, viewNodePlace, viewNodeSize } from './sceneNodes';
import { SceneTools } from './sceneTools';
import { capturePng } from './ThreeSceneViewport';

const picture = (id: string, x: number, y: number, extra: Partial<CanvasNodeRecord['item']> = {}): CanvasNodeRecord => ({
  id,
  item: { id: `i-${id}`, type: 'image', name: `图 ${id}`, path: `/pics/${id}.png`, ...extra },
  x,
  y,
  width: 200,
  height: 150,
});

const analysis = readSceneAnalysis({ composition: { subjectCenter: [0.4, 0.5] }, subject: { shapeHint: 'spherical' } });
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

async function board(nodes: CanvasNodeRecord[], options: ConstructorParameters<typeof SceneTools>[1] = {}) {
  const { model, toasts } = await openTestBoard();
  model.addNodes(nodes, { select: false });
  const tools = new SceneTools(model, { now: () => 1_700_000_000_000, ...options });
  return { model, toasts, tools };
}

describe('the 3D scene node on the board', () => {
  it('a new node wires the first eight selected pictures and sits 72 px right of them', async () => {
    const nine = Array.from({ length: 9 }, (_, i) => picture(`p${i}`, 100 + i * 10, 50 + i * 20));
    const text: CanvasNodeRecord = { id: 't', item: { id: 'it', type: 'text', content: 'x' }, x: 0, y: 0, width: 100, height: 100 };
    const { model, toasts, tools } = await board([...nine, text]);
    model.setSelection([...nine.map((n) => n.id), 't']);
    const node = tools.create({ x: 5000, y: 5000 })!;
    expect(node.inputs).toEqual(nine.slice(0, 8).map((n) => n.id));
    expect({ x: node.x, y: node.y, width: node.width, height: node.height }).toEqual({ x: 100 + 70 + 200 + 72, y: 50, width: 460, height: 340 });
    expect(node.item).toMatchObject({ type: 'three-scene', name: '3D 场景节点', content: '使用一张或多张参考图片生成可编辑的 3D 构图场景' });
    const scene = readSceneRecord(node.threeScene);
    expect(scene).toMatchObject({ status: 'idle', referenceOverlay: { visible: true, opacity: 0.4, guides: false } });
    expect(scene.sourceImagePaths).toEqual(nine.slice(0, 8).map((n) => `/pics/${n.id}.png`));
    expect(node.item.thumbnail).toMatch(/^data:image\/svg\+xml/);
    expect(toasts.at(-1)).toBe('已新建 3D 场景节点，并连接 8 张参考图');
    expect(model.undo.pop()?.label).toBe('新增 3D 场景节点');
  });

  it('without selected pictures the node goes to the given point and says so plainly', async () => {
    const { toasts, tools } = await board([]);
    const node = tools.create({ x: 300, y: 200 })!;
    expect([node.x, node.y, node.inputs]).toEqual([300, 200, []]);
    expect(toasts.at(-1)).toBe('已新建 3D 场景节点');
  });

  it('generating analyses the wired pictures in slot order and replaces the scene in one undo step', async () => {
    const calls: string[][] = [];
    const a = picture('a', 0, 0);
    const b = picture('b', 0, 200, { path: undefined, url: 'data:image/png;base64,BB' });
    const { model, toasts, tools } = await board([a, b], {
      analyze: async (images) => {
        calls.push(images.map((i) => i.source));
        return { analysis, sceneSpec: mapAnalysisToScene(analysis) };
      },
    });
    model.setSelection(['b', 'a']);
    const node = tools.create(null)!;
    const running = tools.generate(node.id);
    expect(readSceneRecord(model.nodes.find((n) => n.id === node.id)!.threeScene).status).toBe('working');
    expect(toasts.at(-1)).toBe('正在综合分析 2 个参考视角…');
    await tools.generate(node.id); // ignored while the first runs
    await running;
    expect(calls).toEqual([['data:image/png;base64,BB', '/pics/a.png']]);
    const done = model.nodes.find((n) => n.id === node.id)!;
    const scene = readSceneRecord(done.threeScene);
    expect(scene.status).toBe('success');
    expect(scene.sceneSpec.objects[0]!.primitive).toBe('sphere');
    expect(scene.analysisCamera).toEqual({ position: scene.sceneSpec.camera.position, target: scene.sceneSpec.camera.target, fov: scene.sceneSpec.camera.fov });
    expect(scene.sourceImageIds).toEqual(['b', 'a']);
    expect(scene.sourceImagePaths).toEqual(['/pics/a.png']);
    expect(model.selectedIds).toEqual([node.id]);
    expect(toasts.at(-1)).toBe('3D 场景已生成，已综合 2 个视角');
    model.undoCanvas();
    expect(readSceneRecord(model.nodes.find((n) => n.id === node.id)!.threeScene).sceneSpec.objects[0]!.id).toBe('subject');
  });

  it.each<[string, unknown, string]>([
    ['a stage failure', new SceneStageError('vision', '图片分析失败，请重试。'), '图片分析失败，请重试。'],
    ['any other failure', new Error('boom'), '3D 场景生成失败，请重试'],
  ])('%s leaves the scene and shows its text', async (_name, failure, text) => {
    const { model, toasts, tools } = await board([picture('a', 0, 0)], { analyze: async () => Promise.reject(failure) });
    model.setSelection(['a']);
    const node = tools.create(null)!;
    await tools.generate(node.id);
    const scene = readSceneRecord(model.nodes.find((n) => n.id === node.id)!.threeScene);
    expect([scene.status, scene.error, scene.sceneSpec.objects[0]!.id]).toEqual(['error', text, 'subject']);
    expect(toasts.at(-1)).toBe(text);
  });

  it('a node without pictures turns to error and asks for them', async () => {
    const { model, toasts, tools } = await board([]);
    const node = tools.create({ x: 10, y: 10 })!;
    await tools.generate(node.id);
    expect(readSceneRecord(model.nodes[0]!.threeScene)).toMatchObject({ status: 'error', error: '请先添加至少一张参考图片' });
    expect(toasts.at(-1)).toBe('请先给 3D 场景节点添加参考图片');
  });

  it('a camera commit, the settings and the overlay each change the record through the reader', async () => {
    const { model, tools } = await board([]);
    const node = tools.create({ x: 10, y: 10 })!;
    const scene = () => readSceneRecord(model.nodes[0]!.threeScene);
    tools.commitCamera(node.id, { position: [1, 2, 3], target: [0, 1, 0], fov: 500 });
    expect(scene().sceneSpec.camera).toMatchObject({ position: [1, 2, 3], target: [0, 1, 0], fov: 100 });
    tools.changeSetting(node.id, { kind: 'lightIntensity', value: 30 });
    tools.changeSetting(node.id, { kind: 'lightPosition', axis: 1, value: -99 });
    const main = scene().sceneSpec.lights.find((l) => l.type !== 'ambient')!;
    expect([main.intensity, main.position]).toEqual([12, [4, -20, 5]]);
    tools.changeSetting(node.id, { kind: 'background', value: 'not a colour' });
    expect(scene().sceneSpec.environment.background).toBe('#d9d9d9');
    tools.changeOverlay(node.id, { opacity: 0.7 });
    expect(scene().referenceOverlay).toEqual({ visible: true, opacity: 0.7, guides: false });
    const reset = tools.resetCamera(node.id)!;
    expect(reset.position).toEqual([1, 2, 3]);
  });

  it('a saved view becomes an image node beside the 3D node, below what it would overlap', async () => {
    const saved: { fileName: string; dataUrl: string }[] = [];
    const invoke = (async (_cmd: string, args?: Record<string, unknown>) => {
      saved.push(args as { fileName: string; dataUrl: string });
      return '/data/three-scene-view.png';
    }) as LooseInvoker;
    const { model, toasts, tools } = await board([], { invoke, measure: async () => ({ width: 1440, height: 800 }) });
    const node = tools.create({ x: 100, y: 100 })!;
    model.addNodes([picture('block', 100 + 460 + 64, 100)], { select: false });
    const view = (await tools.saveView(node.id, PNG))!;
    expect(saved).toEqual([{ fileName: 'three-scene-view-1700000000000.png', dataUrl: PNG }]);
    expect(view.item).toMatchObject({ type: 'image', content: '3D 当前视角', name: 'three-scene-view-1700000000000.png', path: '/data/three-scene-view.png' });
    expect([view.x, view.y, view.width, view.height]).toEqual([624, 100 + 44 * 4, 720, 400]);
    expect(toasts.at(-1)).toBe('当前视角已保存为普通图片节点');
    expect(await tools.saveView(node.id, 'data:image/jpeg;base64,AA')).toBeNull();
    expect(toasts.at(-1)).toBe('当前视角保存失败，请重试');
  });
});

describe('view sizes', () => {
  it.each<[number, number, number, number]>([
    [6000, 3000, 4096, 2048],
    [3000, 6000, 2048, 4096],
    [4096, 100, 4096, 100],
    [800, 600, 800, 600],
  ])('a capture of %i x %i is kept at %i x %i', (w, h, ew, eh) => {
    expect(captureSize(w, h)).toEqual({ width: ew, height: eh });
  });

  it('a large canvas is drawn into a smaller one with smoothing', () => {
    const drawn: unknown[] = [];
    const ctx = { imageSmoothingEnabled: false, imageSmoothingQuality: 'low', drawImage: (...a: unknown[]) => drawn.push(a) };
    const out = { width: 0, height: 0, getContext: () => ctx, toDataURL: () => 'data:image/png;base64,small' } as unknown as HTMLCanvasElement;
    const source = { width: 6000, height: 3000, toDataURL: () => 'data:image/png;base64,big' } as unknown as HTMLCanvasElement;
    expect(capturePng(source, () => out)).toBe('data:image/png;base64,small');
    expect([out.width, out.height, ctx.imageSmoothingQuality]).toEqual([4096, 2048, 'high']);
    expect(drawn).toEqual([[source, 0, 0, 4096, 2048]]);
    const none = { ...out, getContext: () => null } as unknown as HTMLCanvasElement;
    expect(() => capturePng(source, () => none)).toThrow('无法创建 3D 截图画布');
  });

  it.each<[{ width: number; height: number } | null, { width: number; height: number }]>([
    [null, { width: 360, height: 260 }],
    [{ width: 400, height: 300 }, { width: 400, height: 300 }],
    [{ width: 1000, height: 1000 }, { width: 560, height: 560 }],
  ])('a view of %j is shown at %j', (size, expected) => {
    expect(viewNodeSize(size)).toEqual(expected);
  });

  it('after ten overlaps the place also moves right, and stops after twenty tries', () => {
    const scene = picture('s', 0, 0);
    const wall: CanvasNodeRecord = { ...picture('w', 0, 0), width: 10_000, height: 10_000 };
    expect(viewNodePlace(scene, { width: 100, height: 100 }, [wall])).toEqual({ x: 264 + 44 * 10, y: 44 * 20 });
  });
});
