import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { CanvasApi } from '../canvasApi';
import { CanvasModel, PATCH_DELAY_MS } from '../CanvasModel';
import { addTextCard, TextCardBody } from './TextCard';

async function openModel() {
  const toasts: string[] = [];
  const patches: string[][] = [];
  const api = {
    getActiveCanvas: async () => ({ id: 'c1' }),
    listCanvases: async () => [],
    getCanvasTrashCount: async () => 0,
    listCanvasNodes: async () => [],
    patchCanvasNodes: async (_id: string, nodes: Array<{ id: string }>) => (patches.push(nodes.map((n) => n.id)), nodes.length),
    updateCanvasNodes: async () => 0,
    saveCanvasState: async () => undefined,
  } as unknown as CanvasApi;
  const model = new CanvasModel({ api, toast: (m) => toasts.push(m) });
  await model.start();
  model.setWorkbenchOpen(true);
  return { model, toasts, patches };
}

describe('the text card', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is added as an agent text node, takes typing as a draft and switches between plain and agent', async () => {
    const { model, toasts, patches } = await openModel();
    const id = addTextCard(model, 10, 300);
    expect(toasts).toEqual(['已添加文字卡片']);
    const node = () => model.nodes.find((n) => n.id === id)!;
    expect([node().x, node().y, node().width, node().height, node().textMode, node().item.name]).toEqual([24, 300, 560, 520, undefined, '文字卡片']);
    model.setSelection([]);
    await vi.advanceTimersByTimeAsync(PATCH_DELAY_MS);
    patches.length = 0;

    const view = render(<TextCardBody node={node()} model={model} />);
    const rerender = () => view.rerender(<TextCardBody node={node()} model={model} />);
    const field = view.container.querySelector('textarea')!;
    expect(field.placeholder).toBe('单纯写点文字...');
    fireEvent.focus(field);
    expect(model.selectedIds).toEqual([id]);

    fireEvent.change(field, { target: { value: '标题行\n正文' } });
    await act(async () => vi.advanceTimersByTimeAsync(800));
    expect(node().item.content).toBe('');
    expect(field.value).toBe('标题行\n正文');
    await act(async () => vi.advanceTimersByTimeAsync(100));
    expect([node().item.content, node().item.name]).toEqual(['标题行\n正文', '标题行']);
    await act(async () => vi.advanceTimersByTimeAsync(PATCH_DELAY_MS));
    expect(patches).toEqual([[id]]);

    rerender();
    fireEvent.change(field, { target: { value: '改了' } });
    fireEvent.blur(field);
    expect(node().item.name).toBe('改了');

    rerender();
    const toPlain = view.container.querySelector<HTMLButtonElement>('[data-canvas-text-switch]')!;
    expect([toPlain.textContent, toPlain.title]).toEqual(['简洁', '切换为纯文本卡片']);
    fireEvent.click(toPlain);
    expect(node().textMode).toBe('plain');
    rerender();
    const toAgent = view.container.querySelector<HTMLButtonElement>('[data-canvas-text-switch]')!;
    expect([toAgent.textContent, toAgent.title]).toEqual(['Agent', '切换回 Agent 文字节点']);
    expect(view.container.textContent).toContain('TEXT');
    fireEvent.click(toAgent);
    expect(node().textMode).toBeUndefined();
    model.undoCanvas();
    expect(toasts.at(-1)).toBe('已撤回：切换为 Agent 文字节点');
    expect(node().textMode).toBe('plain');
  });
});
