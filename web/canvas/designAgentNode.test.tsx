import { act, fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import type { CanvasApi } from './canvasApi';
import { CanvasModel } from './CanvasModel';
import { runDesignAgentNode } from './designAgentNode';
import { addTextCard, switchTextMode, TextCardBody } from './pick/TextCard';

async function openModel() {
  const toasts: string[] = [];
  const api = {
    getActiveCanvas: async () => ({ id: 'c1' }),
    listCanvases: async () => [],
    getCanvasTrashCount: async () => 0,
    listCanvasNodes: async () => [],
    patchCanvasNodes: async (_id: string, nodes: unknown[]) => nodes.length,
    updateCanvasNodes: async () => 0,
    saveCanvasState: async () => undefined,
  } as unknown as CanvasApi;
  const model = new CanvasModel({ api, toast: (m) => toasts.push(m) });
  await model.start();
  model.setWorkbenchOpen(true);
  return { model, toasts };
}

function chat(answer: string | (() => Promise<string>)) {
  const requests: any[] = [];
  const invoke = vi.fn(async (_name: string, args: any) => {
    requests.push(args.request);
    return { content: typeof answer === 'string' ? answer : await answer() };
  });
  return { deps: { invoke: invoke as any, settings: () => ({ apiModel: 'm' }), notify: vi.fn() }, requests };
}

describe('runDesignAgentNode', () => {
  it('applies the typed draft first, writes the answer in one undo step and selects the node', async () => {
    const { model } = await openModel();
    const id = addTextCard(model, 100, 100);
    const node = () => model.nodes.find((n) => n.id === id)!;
    const view = render(<TextCardBody node={node()} model={model} />);
    fireEvent.change(view.container.querySelector('textarea')!, { target: { value: '设计一个咖啡机' } });
    model.setSelection([]);
    const { deps, requests } = chat('## 设计策略');
    const answer = await runDesignAgentNode(model, id, deps);
    expect(answer).toBe('## 设计策略');
    expect(requests[0].messages[1].content).toContain('当前文字节点需求：\n设计一个咖啡机');
    expect(node().item.remark).toBe('## 设计策略');
    expect(model.selectedIds).toEqual([id]);
    expect(deps.notify).toHaveBeenCalledWith('文字节点已由 Agent 生成结果');
    expect(model.undoCanvas()).toBe(true);
    expect(node().item.remark).toBeUndefined();
    view.unmount();
  });

  it('refuses a plain card, and does not start a node twice', async () => {
    const { model, toasts } = await openModel();
    const id = addTextCard(model, 100, 100);
    model.editNodes([id], (n) => ({ ...n, item: { ...n.item, content: '需求' } }));
    let release!: (v: string) => void;
    const { deps, requests } = chat(() => new Promise<string>((r) => (release = r)));
    const first = runDesignAgentNode(model, id, deps);
    await Promise.resolve();
    expect(await runDesignAgentNode(model, id, deps)).toBeNull();
    release('好');
    expect(await first).toBe('好');
    expect(requests).toHaveLength(1);
    switchTextMode(model, id, true);
    expect(await runDesignAgentNode(model, id, deps)).toBeNull();
    expect(toasts).toContain('请选择一个普通文字节点运行 Agent');
  });

  it('shows the failure with its first 80 characters and can run again', async () => {
    const { model, toasts } = await openModel();
    const id = addTextCard(model, 100, 100);
    const { deps } = chat('');
    expect(await runDesignAgentNode(model, id, deps)).toBeNull();
    expect(toasts).toContain('文字节点运行失败：先在文字节点里输入需求');
    model.editNodes([id], (n) => ({ ...n, item: { ...n.item, content: '需求' } }));
    const long = { invoke: vi.fn(async () => { throw new Error('错'.repeat(100)); }) as any, settings: () => ({}), notify: vi.fn() };
    expect(await runDesignAgentNode(model, id, long)).toBeNull();
    expect(toasts.at(-1)).toBe(`文字节点运行失败：${'错'.repeat(80)}`);
  });

  it('a routed answer shows in its readable form', async () => {
    const { model } = await openModel();
    const id = addTextCard(model, 100, 100);
    model.editNodes([id], (n) => ({ ...n, item: { ...n.item, content: 'x', remark: '{"global":"共享策略","targets":{"g":"专用"}}' } }));
    const view = render(<TextCardBody node={model.nodes.find((n) => n.id === id)!} model={model} />);
    const field = view.container.querySelector('textarea')!;
    expect(field.value).toBe('共享策略');
    expect(field.readOnly).toBe(true);
    act(() => view.unmount());
  });
});
