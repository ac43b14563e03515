import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { CanvasModel } from '../CanvasModel';
import type { CanvasApi } from '../canvasApi';
import type { CanvasNodeRecord } from '../types';
import { ConnectController, type ConnectSurface } from './connectController';
import { ConnectionHandles, ConnectOverlays } from './ConnectLayer';

function node(id: string, extra: Partial<CanvasNodeRecord> = {}, type = 'image'): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 100, height: 100, item: { id: `i-${id}`, type, name: id }, ...extra };
}

const quietApi = new Proxy({}, { get: () => async () => null }) as unknown as CanvasApi;

function setup(nodes: CanvasNodeRecord[]) {
  const toasts: string[] = [];
  const model = new CanvasModel({ api: quietApi, toast: (m) => toasts.push(m) });
  model.setWorkbenchOpen(true);
  model.addNodes(nodes, { select: false });
  const surfaceEl = document.createElement('div');
  document.body.appendChild(surfaceEl);
  const surface: ConnectSurface = { surface: surfaceEl, content: surfaceEl, nodeElements: new Map(), clientToBoard: (x, y) => ({ x, y }), autoscroll: () => undefined };
  return { model, connect: new ConnectController(model, surface), toasts };
}

afterEach(() => {
  document.body.innerHTML = '';
});

const image = node('image', { x: 0, y: 0, width: 200, height: 100 });
// Covers the image's source port at (200, 50).
const cover = node('cover', { x: 150, y: 0, width: 200, height: 200 });
const rife = node('rife', { x: 600, y: 0, width: 760, height: 506, ai: { type: 'frame-interpolation' }, inputs: ['image'] }, 'text');

describe('ConnectionHandles', () => {
  it('draws the visible handles with their titles and marks the covered ones', () => {
    const { connect, model } = setup([image, cover, rife]);
    const nodes = model.nodes;
    const { container } = render(<ConnectionHandles connect={connect} nodes={nodes} drawn={nodes} selected={new Set(['cover'])} scale={1} />);
    const handles = [...container.querySelectorAll<HTMLElement>('[data-canvas-connection-handle]')].map((h) => ({
      kind: h.dataset.canvasConnectionHandle,
      node: h.dataset.canvasHandleNode,
      input: h.getAttribute('data-canvas-ai-input-id'),
      covered: h.dataset.covered ?? null,
      title: h.title,
    }));
    expect(handles).toEqual([
      { kind: 'source', node: 'image', input: null, covered: 'true', title: '拖出连接线到生图/视频、工作流或文字节点' },
      { kind: 'source', node: 'cover', input: null, covered: null, title: '拖出连接线到生图/视频、工作流或文字节点' },
      { kind: 'target', node: 'rife', input: 'rife', covered: null, title: '连接到此 视频补帧节点' },
    ]);
  });

  it('hides the handles of nodes a gesture moves and shows every target while a drag runs', () => {
    const target = node('agent', { x: 800, y: 900 }, 'text');
    const { connect, model } = setup([image, target]);
    const nodes = model.nodes;
    const view = () => render(<ConnectionHandles connect={connect} nodes={nodes} drawn={nodes} selected={new Set(['image'])} scale={1} />);
    const { container, unmount } = view();
    const kinds = () => [...container.querySelectorAll<HTMLElement>('[data-canvas-connection-handle]')].map((h) => `${h.dataset.canvasConnectionHandle}:${h.dataset.canvasHandleNode}`);
    expect(kinds()).toEqual(['source:image']);
    act(() => connect.gestureStarted(['image']));
    expect(kinds()).toEqual([]);
    act(() => connect.gestureEnded());
    act(() => connect.beginForward(Object.assign(new Event('pointerdown'), { button: 0, clientX: 0, clientY: 0, pointerId: 1 }) as PointerEvent, 'image'));
    expect(kinds()).toEqual(['source:image', 'target:agent']);
    expect(container.querySelectorAll('[data-canvas-target-marker]')).toHaveLength(1);
    act(() => connect.cancelDrag());
    unmount();
  });
});

describe('the input menu of a fusion slot', () => {
  it('heads the menu with the slot, picks into it and removes what fills it', () => {
    const a = node('a', { x: 0, y: 300 });
    const b = node('b', { x: 0, y: 600 });
    const fusion = node('fus', { x: 800, y: 0, width: 638, height: 600, ai: { type: 'image-generator', imageFusion: { enabled: true } } }, 'text');
    const { connect, model, toasts } = setup([a, b, fusion]);
    const view = () => (
      <>
        <ConnectionHandles connect={connect} nodes={model.nodes} drawn={model.nodes} selected={new Set()} scale={1} />
        <ConnectOverlays connect={connect} nodes={model.nodes} />
      </>
    );
    const { container, rerender } = render(view());
    const heading = () => container.querySelector('[data-canvas-input-menu] .canvas-menu__heading')?.textContent ?? null;
    const entries = () => [...container.querySelectorAll<HTMLElement>('[data-canvas-input-menu] [data-canvas-menu-entry]')].map((e) => e.dataset.canvasMenuEntry);
    const choose = (label: string) => fireEvent.click(container.querySelector(`[data-canvas-input-menu] [data-canvas-menu-entry="${label}"]`)!);
    const slots = () => {
      const f = model.nodes.find((n) => n.id === 'fus')!.ai?.imageFusion as { baseNodeId?: string; styleNodeId?: string };
      return [f.baseNodeId ?? null, f.styleNodeId ?? null];
    };

    // The plain input menu has no heading.
    act(() => connect.toggleInputMenu('fus'));
    expect(heading()).toBeNull();
    act(() => connect.openSlotMenu('fus', 'base'));
    expect(heading()).toBe('设置基图');
    expect(entries()).toEqual(['本地图片', '画布图片', '已选节点']);
    act(() => choose('画布图片'));
    expect(model.inputPick).toEqual({ targetId: 'fus', role: 'base' });
    expect(container.querySelector('[data-canvas-pick-banner]')?.textContent).toBe('点击画布图片设置为基图取消');
    act(() => void model.connectInput('a', 'fus', model.inputPick?.role));
    rerender(view());
    expect(slots()).toEqual(['a', null]);

    act(() => connect.openSlotMenu('fus', 'intent'));
    expect(heading()).toBe('设置意向图');
    act(() => choose('画布图片'));
    expect(container.querySelector('[data-canvas-pick-banner]')?.textContent).toBe('点击画布图片设置为意向图取消');
    act(() => void model.connectInput('b', 'fus', model.inputPick?.role));
    rerender(view());
    expect(slots()).toEqual(['a', 'b']);
    expect(toasts.at(-1)).toBe('已设置意向图');

    act(() => connect.openSlotMenu('fus', 'intent'));
    expect(entries()).toEqual(['本地图片', '画布图片', '已选节点', '移除 AI 输入']);
    act(() => choose('移除 AI 输入'));
    rerender(view());
    expect(slots()).toEqual(['a', null]);
    expect(model.nodes.find((n) => n.id === 'fus')!.inputs).toEqual(['a']);
    expect(container.querySelector('[data-canvas-input-menu]')).toBeNull();
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：移除 AI 输入');
  });

  it('hands the chosen slot to the image chooser', () => {
    const fusion = node('fus', { ai: { type: 'image-generator', imageFusion: { enabled: true } } }, 'text');
    const { connect, model } = setup([fusion]);
    render(
      <>
        <ConnectionHandles connect={connect} nodes={model.nodes} drawn={model.nodes} selected={new Set()} scale={1} />
        <ConnectOverlays connect={connect} nodes={model.nodes} />
      </>,
    );
    const chosen: Array<[string, unknown]> = [];
    connect.chooseImages = (id, slot) => void chosen.push([id, slot]);
    act(() => connect.openSlotMenu('fus', 'intent'));
    fireEvent.click(document.querySelector('[data-canvas-input-menu] [data-canvas-menu-entry="本地图片"]')!);
    expect(chosen).toEqual([['fus', 'intent']]);
  });
});

describe('ConnectOverlays', () => {
  it('offers the input entries of the reverse-drag target and shows the pick banner until cancelled', () => {
    const agent = node('agent', {}, 'text');
    const { connect, model } = setup([agent, rife]);
    const { container } = render(<ConnectOverlays connect={connect} nodes={model.nodes} />);
    act(() => connect.beginReverse(Object.assign(new Event('pointerdown'), { button: 0, clientX: 5, clientY: 5, pointerId: 1 }) as PointerEvent, 'rife'));
    act(() => void window.dispatchEvent(Object.assign(new Event('pointerup'), { clientX: 40, clientY: 60, pointerId: 1 })));
    const entries = () => [...container.querySelectorAll<HTMLElement>('[data-canvas-menu-entry]')].map((e) => e.dataset.canvasMenuEntry);
    expect(container.querySelector('[data-canvas-menu="target-input"] .canvas-menu__heading')?.textContent).toBe('新增输入');
    expect(entries()).toEqual(['上传视频']);
    act(() => connect.closeMenu());
    act(() => connect.startPick('agent'));
    expect(container.querySelector('[data-canvas-pick-banner]')?.textContent).toBe('点击画布图片作为输入取消');
    fireEvent.click(container.querySelector('[data-canvas-pick-cancel]')!);
    expect(model.inputPick).toBeNull();
    expect(container.querySelector('[data-canvas-pick-banner]')).toBeNull();
  });
});
