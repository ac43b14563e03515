// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';

import { CanvasModel } from '../CanvasModel';
import type { CanvasApi } from '../canvasApi';
import type { CanvasNodeRecord } from '../types';
import { ConnectController, type ConnectSurface } from './connectController';
import { curveBetween } from './connectRules';
import { InputUploads } from './inputUploads';

// The page's own video frame grab waits for a decoder the test DOM does not have.
vi.mock('../../library/pageMedia', async (original) => ({ ...(await original<object>()), makeVideoStill: async () => '' }));

function node(id: string, extra: Partial<CanvasNodeRecord> = {}, type = 'image'): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type, name: id }, ...extra };
}

const quietApi = new Proxy({}, { get: () => async () => null }) as unknown as CanvasApi;

function board(nodes: CanvasNodeRecord[]) {
  const toasts: string[] = [];
  const model = new CanvasModel({ api: quietApi, toast: (m) => toasts.push(m) });
  model.setWorkbenchOpen(true);
  model.addNodes(nodes, { select: false });
  const surfaceEl = document.createElement('div');
  const content = document.createElement('div');
  surfaceEl.appendChild(content);
  document.body.appendChild(surfaceEl);
  const nodeElements = new Map<string, HTMLElement>();
  for (const n of nodes) {
    const el = document.createElement('div');
    el.setAttribute('data-canvas-item-id', n.id);
    content.appendChild(el);
    nodeElements.set(n.id, el);
  }
  const surface: ConnectSurface = {
    surface: surfaceEl,
    content,
    nodeElements,
    clientToBoard: (x, y) => ({ x, y }),
    autoscroll: () => undefined,
  };
  const connect = new ConnectController(model, surface);
  const byId = (id: string) => model.nodes.find((n) => n.id === id)!;
  return { model, connect, toasts, nodeElements, content, surfaceEl, byId };
}

function pointer(type: string, x: number, y: number, target?: Element): PointerEvent {
  const event = new Event(type, { bubbles: true }) as PointerEvent;
  Object.defineProperties(event, {
    clientX: { value: x },
    clientY: { value: y },
    button: { value: 0 },
    pointerId: { value: 1 },
    target: { value: target ?? null },
  });
  return event;
}

afterEach(() => {
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

const video = () => node('video', { x: 0, y: 0 }, 'video');
const image = () => node('image', { x: 0, y: 200 });
const rife = () => node('rife', { x: 600, y: 0, width: 760, height: 506, ai: { type: 'frame-interpolation' } }, 'text');
const agent = () => node('agent', { x: 600, y: 700, width: 560, height: 520 }, 'text');

describe('forward drag', () => {
  it('connects when released over a target and opens the menu elsewhere', () => {
    const { model, connect, toasts, byId } = board([video(), image(), rife()]);
    const handle = document.createElement('button');
    handle.setAttribute('data-canvas-ai-input-id', 'rife');
    document.body.appendChild(handle);
    const spy = vi.fn<(x: number, y: number) => Element | null>(() => handle);
    document.elementFromPoint = spy;

    connect.beginForward(pointer('pointerdown', 100, 50), 'video');
    expect(connect.get().mode).toBe('forward');
    expect(connect.pinned().has('video')).toBe(true);
    expect(model.isInteracting).toBe(true);
    window.dispatchEvent(pointer('pointerup', 600, 250));
    expect(byId('rife').inputs).toEqual(['video']);
    expect(toasts.at(-1)).toBe('已连接到 视频补帧节点');
    expect(connect.get().mode).toBeNull();
    expect(model.isInteracting).toBe(false);

    spy.mockReturnValue(null);
    connect.beginForward(pointer('pointerdown', 100, 250), 'image');
    window.dispatchEvent(pointer('pointerup', 300, 900));
    const menu = connect.get().menu!;
    expect(menu).toMatchObject({ type: 'source-connection', sources: ['image'], board: { x: 300, y: 900 } });
  });

  it('sends every selected source to the target in one step', () => {
    const { model, connect, byId, toasts } = board([video(), image(), agent()]);
    document.elementFromPoint = () => null;
    model.selectNodes(['video', 'image']);
    connect.beginForward(pointer('pointerdown', 100, 50), 'image');
    expect(connect.get().sources).toEqual(['video', 'image']);
    const card = connect['surface'].nodeElements.get('agent')!;
    document.elementFromPoint = () => card;
    window.dispatchEvent(pointer('pointerup', 700, 800));
    // A text card is no AI card: releasing over it does not connect.
    expect(byId('agent').inputs).toBeUndefined();
    expect(connect.get().menu?.type).toBe('source-connection');
    connect.connectFromMenu('agent', connect.get().menu!);
    expect(byId('agent').inputs).toEqual(['video', 'image']);
    expect(toasts.at(-1)).toBe('已连接 2 个输入到 Design Agent');
  });

  it('marks AI cards as drop targets only while the drag runs', () => {
    const { connect, nodeElements } = board([video(), rife()]);
    document.elementFromPoint = () => null;
    connect.beginForward(pointer('pointerdown', 0, 0), 'video');
    expect(nodeElements.get('rife')!.getAttribute('data-canvas-ai-input-id')).toBe('rife');
    expect(nodeElements.get('video')!.hasAttribute('data-canvas-ai-input-id')).toBe(false);
    connect.cancelAll();
    expect(nodeElements.get('rife')!.hasAttribute('data-canvas-ai-input-id')).toBe(false);
  });

  it('creates a tool node at the menu point fed by the sources it takes', () => {
    const { model, connect, toasts } = board([video(), image()]);
    const menu = { type: 'source-connection' as const, left: 0, top: 0, board: { x: 10, y: 500 }, sources: ['image', 'video'], targetId: null };
    expect(connect.createFromMenu('frame-interpolation', menu)).toBe(true);
    const made = model.nodes.at(-1)!;
    expect(made).toMatchObject({ x: 24, y: 500, inputs: ['video'], ai: { type: 'frame-interpolation' } });
    expect(toasts.at(-1)).toBe('已新建视频补帧节点，并连接视频输入');
    expect(connect.createFromMenu('image-generator', menu)).toBe(false);
  });
});

describe('reverse drag', () => {
  it('opens the target-input menu and adds a connected text node as one step', () => {
    const { model, connect, toasts, byId } = board([agent()]);
    connect.beginReverse(pointer('pointerdown', 600, 960), 'agent');
    expect(connect.get()).toMatchObject({ mode: 'reverse', targetId: 'agent' });
    window.dispatchEvent(pointer('pointerup', 10, 40));
    const menu = connect.get().menu!;
    expect(menu).toMatchObject({ type: 'target-input', targetId: 'agent' });
    const id = connect.addPromptInput('agent', menu.board)!;
    expect(byId(id)).toMatchObject({ x: 24, y: 40, width: 420, height: 360, item: { type: 'text', name: '文字说明' } });
    expect(byId('agent').inputs).toEqual([id]);
    expect(model.selectedIds).toEqual([id]);
    expect(toasts.at(-1)).toBe('已添加文字说明并连接到节点');
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：新增文字说明输入');
    expect(model.nodes.map((n) => n.id)).toEqual(['agent']);
    expect(byId('agent').inputs).toBeUndefined();
  });
});

describe('input pick', () => {
  it('connects the first pressed node of the right kind and keeps waiting otherwise', () => {
    const { model, connect, toasts, nodeElements, surfaceEl, byId } = board([video(), image(), rife()]);
    connect.startPick('rife');
    expect(model.inputPick).toEqual({ targetId: 'rife' });
    expect(model.selectedIds).toEqual(['rife']);
    expect(connect.pinned().has('rife')).toBe(true);
    expect(toasts.at(-1)).toBe('点击画布里的视频或视频生成节点作为输入，Esc 取消');

    expect(connect.pickPress(nodeElements.get('image')!)).toBe(true);
    expect(toasts.at(-1)).toBe('请选择视频素材或视频生成结果');
    expect(model.inputPick).not.toBeNull();

    expect(connect.pickPress(nodeElements.get('rife')!)).toBe(false);
    expect(model.inputPick).not.toBeNull();

    expect(connect.pickPress(surfaceEl)).toBe(true);
    expect(toasts.at(-1)).toBe('请选择画布里的图片，Esc 取消');

    const outside = document.createElement('div');
    document.body.appendChild(outside);
    expect(connect.pickPress(outside)).toBe(false);

    expect(connect.pickPress(nodeElements.get('video')!)).toBe(true);
    expect(byId('rife').inputs).toEqual(['video']);
    expect(model.inputPick).toBeNull();
    expect(connect.pickPress(nodeElements.get('image')!)).toBe(false);
  });

  it('sets the fusion slot being chosen and keeps its own word when both slots are taken', () => {
    const fusion = node('fus', { x: 900, y: 0, ai: { type: 'image-generator', imageFusion: { enabled: true } } }, 'text');
    const { model, connect, toasts, nodeElements, byId } = board([image(), node('other', { x: 0, y: 400 }), fusion]);
    connect.startPick('fus', 'intent');
    expect(model.inputPick).toEqual({ targetId: 'fus', role: 'intent' });
    expect(connect.pickPress(nodeElements.get('image')!)).toBe(true);
    expect(model.inputPick).toBeNull();
    expect(toasts.at(-1)).toBe('已设置意向图');
    connect.startPick('fus', 'intent');
    connect.pickPress(nodeElements.get('other')!);
    expect(byId('fus').inputs).toEqual(['image', 'other']);
    // A pick without a slot on a full node: the node's own reason, and the pick waits on.
    const third = node('third', { x: 0, y: 800 });
    model.addNodes([third], { select: false });
    const el = document.createElement('div');
    el.setAttribute('data-canvas-item-id', 'third');
    nodeElements.get('image')!.parentElement!.appendChild(el);
    connect.startPick('fus');
    expect(connect.pickPress(el)).toBe(true);
    expect(toasts.at(-1)).toBe('两个溶图槽位均已设置，请点击对应槽位进行更换');
    expect(model.inputPick).toEqual({ targetId: 'fus' });
  });

  it('ends on Escape and when a connection is made another way', () => {
    const { model, connect } = board([image(), agent()]);
    connect.startPick('agent');
    expect(connect.cancelAll()).toBe(true);
    expect(model.inputPick).toBeNull();
    connect.startPick('agent');
    model.connectInput('image', 'agent');
    expect(model.inputPick).toBeNull();
  });
});

describe('curves following a drag', () => {
  it('recomputes the curves of moving nodes and goes back to the data at the end', () => {
    const { connect, content } = board([video(), rife()]);
    const g = document.createElementNS('http://www.w3.org/2000/svg', 'g');
    g.setAttribute('data-canvas-connection', 'video->rife');
    const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    g.appendChild(path);
    const dots = (['start', 'end'] as const).map((end) => {
      const c = document.createElementNS('http://www.w3.org/2000/svg', 'circle');
      c.setAttribute('data-canvas-connection-dot', end);
      g.appendChild(c);
      return c;
    });
    const dotPoints = () => dots.map((c) => [c.getAttribute('cx'), c.getAttribute('cy')]);
    const other = document.createElementNS('http://www.w3.org/2000/svg', 'g');
    other.setAttribute('data-canvas-connection', 'x->y');
    const otherPath = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    other.appendChild(otherPath);
    content.append(g, other);
    connect.gestureStarted(['video']);
    expect(connect.get().moving.has('video')).toBe(true);
    connect.gestureMoved(new Map([['video', { x: 50, y: 300, width: 100, height: 100 }]]));
    expect(path.getAttribute('d')).toBe(curveBetween({ x: 150, y: 350 }, { x: 600, y: 253 }));
    expect(dotPoints()).toEqual([['150', '350'], ['600', '253']]);
    expect(otherPath.hasAttribute('d')).toBe(false);
    connect.gestureEnded();
    expect(path.getAttribute('d')).toBe(curveBetween({ x: 100, y: 50 }, { x: 600, y: 253 }));
    expect(dotPoints()).toEqual([['100', '50'], ['600', '253']]);
    expect(connect.get().moving.size).toBe(0);
  });
});

describe('uploads', () => {
  const file = (name: string, type = 'image/png') => new File(['x'], name, { type });

  function uploads(nodes: CanvasNodeRecord[], handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const b = board(nodes);
    const calls: Array<[string, Record<string, unknown>]> = [];
    const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([cmd, args]);
      const h = handlers[cmd];
      if (!h) throw new Error(`no ${cmd}`);
      return (await h(args)) as T;
    };
    const openDialog = vi.fn(async () => ['/home/u/clip.mp4'] as string[] | string | null);
    const up = new InputUploads(b.model, {
      invoke,
      openDialog,
      readDataUrl: async (f) => (f.name.startsWith('broken') ? Promise.reject(new Error('unreadable')) : `data:image/png;base64,${btoa(f.name)}`),
      measure: async () => ({ width: 400, height: 200 }),
    });
    return { ...b, up, calls, openDialog };
  }

  it('saves images like pasted ones, places them left of the target and connects them', async () => {
    const target = node('agent', { x: 1000, y: 300, width: 560, height: 520 }, 'text');
    const { up, model, calls, toasts, byId } = uploads([target], { save_dropped_file: (a) => `/data/uploads/${a.fileName}` });
    expect(await up.uploadImages('agent', [file('a.png'), file('notes.txt', 'text/plain'), file('b.png')])).toBe(2);
    expect(calls.map(([c, a]) => [c, a.fileName])).toEqual([
      ['save_dropped_file', 'a.png'],
      ['save_dropped_file', 'b.png'],
    ]);
    const added = model.nodes.slice(1);
    expect(added.map((n) => [n.x, n.y, n.width, n.height, n.item.path])).toEqual([
      [528, 300, 400, 200, '/data/uploads/a.png'],
      [506, 342, 400, 200, '/data/uploads/b.png'],
    ]);
    expect(byId('agent').inputs).toEqual(added.map((n) => n.id));
    expect(model.selectedIds).toEqual(['agent']);
    expect(toasts.at(-1)).toBe('已连接 2 个输入到 Design Agent');
    model.undoCanvas();
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：添加 AI 输入图片');
    expect(model.nodes).toHaveLength(1);
  });

  it('keeps one more image on a 3D scene that has seven', async () => {
    const seven = Array.from({ length: 7 }, (_, i) => node(`p${i}`));
    const scene = node('scene', { x: 900, y: 100, inputs: seven.map((n) => n.id), threeScene: {} }, 'three-scene');
    const { up, byId } = uploads([...seven, scene], { save_dropped_file: (a) => `/u/${a.fileName}` });
    expect(await up.uploadImages('scene', [file('a.png'), file('b.png'), file('c.png')])).toBe(1);
    expect(byId('scene').inputs).toHaveLength(8);
  });

  it.each([
    ['no image file', [file('notes.txt', 'text/plain')], '请选择图片文件'],
    ['an unreadable file', [file('broken.png')], '图片读取失败'],
  ])('refuses %s', async (_what, files, message) => {
    const { up, toasts, model } = uploads([node('agent', {}, 'text')]);
    expect(await up.uploadImages('agent', files)).toBe(0);
    expect(toasts.at(-1)).toBe(message);
    expect(model.nodes).toHaveLength(1);
  });

  it('refuses a full 3D scene', async () => {
    const eight = Array.from({ length: 8 }, (_, i) => `p${i}`);
    const { up, toasts } = uploads([node('scene', { inputs: eight, threeScene: {} }, 'three-scene')]);
    expect(await up.uploadImages('scene', [file('a.png')])).toBe(0);
    expect(toasts.at(-1)).toBe('3D 场景节点最多添加 8 张参考图');
  });

  it('keeps the data URL when saving fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { up, model } = uploads([node('agent', {}, 'text')]);
    expect(await up.uploadImages('agent', [file('a.png')])).toBe(1);
    expect(model.nodes[1].item.url).toBe(`data:image/png;base64,${btoa('a.png')}`);
    expect(model.nodes[1].item.path).toBeUndefined();
  });

  it('adds a reference video from the shell dialog below the images and connects it', async () => {
    const target = rife();
    const { up, model, openDialog, byId, toasts } = uploads([target], {
      path_kind: () => 'file',
      cache_local_file_to_dir: () => '/cache/local_file_1.mp4',
      get_video_thumb: () => '',
    });
    expect(await up.uploadVideos('rife')).toBe(1);
    expect(openDialog).toHaveBeenCalledWith({ title: '选择参考视频', multiple: false, filters: [{ name: 'Video', extensions: ['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v'] }] });
    const added = model.nodes[1];
    expect(added).toMatchObject({ x: 208, y: 120, width: 320, height: 180, item: { type: 'video', path: '/cache/local_file_1.mp4' } });
    expect(byId('rife').inputs).toEqual([added.id]);
    expect(toasts.at(-1)).toBe('已更换输入素材');
    model.undoCanvas();
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：添加 AI 参考视频');
  });

  it('puts an uploaded image into the fusion slot being chosen', async () => {
    const fusion = node('fus', { x: 1000, y: 0, ai: { type: 'image-generator', imageFusion: { enabled: true, baseNodeId: 'old' } }, inputs: ['old'] }, 'text');
    const { up, model, toasts, byId } = uploads([node('old'), fusion], { save_dropped_file: (a) => `/u/${a.fileName}` });
    expect(await up.uploadImages('fus', [file('a.png'), file('b.png')], 'base')).toBe(1);
    const added = model.nodes.at(-1)!;
    expect(byId('fus').inputs).toEqual([added.id]);
    expect((byId('fus').ai?.imageFusion as { baseNodeId?: string }).baseNodeId).toBe(added.id);
    expect(toasts.at(-1)).toBe('已设置基图');
  });

  it('adds up to three reference audio files from the shell dialog and connects them', async () => {
    const seedance = node('seed', { x: 1000, y: 300, width: 760, height: 600, ai: { type: 'video-generator', provider: 'zorv-chat', model: 'seedance2', videoInputMode: 'REF' } }, 'text');
    let n = 0;
    const { up, model, openDialog, byId, toasts } = uploads([seedance], {
      path_kind: () => 'file',
      cache_local_file_to_dir: () => `/cache/voice_${++n}.mp3`,
    });
    // Three are taken from the choice; the text file among them is no audio.
    openDialog.mockImplementation(async () => ['/m/a.mp3', '/m/b.wav', '/m/notes.txt', '/m/c.ogg', '/m/d.flac']);
    expect(await up.uploadAudios('seed')).toBe(2);
    expect(openDialog).toHaveBeenCalledWith({
      title: '选择参考音频',
      multiple: true,
      filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'aac', 'flac', 'm4a', 'ogg', 'opus', 'aiff', 'wma'] }],
    });
    const added = model.nodes.slice(1);
    expect(added.map((a) => [a.item.type, a.x, a.y, a.width, a.height])).toEqual([
      ['file', 608, 420, 320, 92],
      ['file', 586, 462, 320, 92],
    ]);
    expect(byId('seed').inputs).toEqual(added.map((a) => a.id));
    expect(toasts.at(-1)).toBe('已连接 2 个输入到 AI 视频节点');
    model.undoCanvas();
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：添加 AI 参考音频');
  });

  it.each([
    ['no audio among the chosen', '/home/u/notes.txt', '音频读取失败'],
    ['a failing dialog', 'throw', '添加参考音频失败'],
  ])('refuses %s', async (_what, picked, message) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const seedance = node('seed', { ai: { type: 'video-generator', provider: 'zorv-chat', model: 'seedance2' } }, 'text');
    const { up, toasts, model, openDialog } = uploads([seedance], { path_kind: () => 'file', cache_local_file_to_dir: () => '' });
    openDialog.mockImplementation(async () => {
      if (picked === 'throw') throw new Error('no dialog');
      return picked;
    });
    expect(await up.uploadAudios('seed')).toBe(0);
    expect(toasts.at(-1)).toBe(message);
    expect(model.nodes).toHaveLength(1);
  });

  it('offers no audio to a video node whose model takes none', async () => {
    const { up, openDialog } = uploads([rife()]);
    expect(await up.uploadAudios('rife')).toBe(0);
    expect(openDialog).not.toHaveBeenCalled();
  });

  it.each([
    ['a target that takes no videos', node('agent', {}, 'text'), null, '只有视频节点的参考图模式支持参考视频'],
    ['a file that is no video', rife(), '/home/u/notes.txt', '视频读取失败'],
    ['a failing dialog', rife(), 'throw', '添加参考视频失败'],
  ])('refuses %s', async (_what, target, picked, message) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { up, toasts, model, openDialog } = uploads([target], { path_kind: () => 'file', cache_local_file_to_dir: () => '' });
    openDialog.mockImplementation(async () => {
      if (picked === 'throw') throw new Error('no dialog');
      return picked;
    });
    expect(await up.uploadVideos(target.id)).toBe(0);
    expect(toasts.at(-1)).toBe(message);
    expect(model.nodes).toHaveLength(1);
  });
});
