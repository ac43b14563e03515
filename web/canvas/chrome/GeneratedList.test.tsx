import { fireEvent, render } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { CanvasModel } from '../CanvasModel';
import type { SurfaceController } from '../surface';
import type { CanvasNodeRecord } from '../types';
import { GENERATED_LIST_KEY } from './chromeRules';
import { GeneratedList } from './GeneratedList';

const { exportItems } = vi.hoisted(() => ({
  exportItems: vi.fn(async (items: unknown[]) => ({ ok: items.length, skipped: 0, failed: 0 })),
}));
vi.mock('../../library/exportSelection', () => ({ exportItems }));

function toolNode(id: string, outputs: Record<string, unknown>[]): CanvasNodeRecord {
  return {
    id,
    x: 10,
    y: 20,
    width: 400,
    height: 300,
    item: { id: `i-${id}`, type: 'text', name: '增强' },
    ai: { type: 'image-enhancement', status: 'success', outputs },
  } as CanvasNodeRecord;
}

const nodes = [
  toolNode('t', [
    { id: 'a', status: 'success', mediaType: 'image', path: '/out/a.png', name: 'A', prompt: 'first', generatedAt: 3000 },
    { id: 'b', status: 'success', mediaType: 'image', path: '/out/b.png', name: 'B', generatedAt: 2000 },
    { id: 'w', status: 'working', generatedAt: 1000 },
  ]),
];

function setup(list: CanvasNodeRecord[] = nodes) {
  const controller = { centerNode: vi.fn(), fitNodes: vi.fn() };
  const model = { nodes: list, selectNodes: vi.fn(), showToast: vi.fn() };
  const view = render(<GeneratedList model={model as unknown as CanvasModel} controller={controller as unknown as SurfaceController} nodes={list} />);
  const q = (css: string) => view.container.querySelector<HTMLElement>(css);
  const all = (css: string) => [...view.container.querySelectorAll<HTMLElement>(css)];
  return { controller, view, q, all };
}

describe('the generated list', () => {
  beforeEach(() => {
    exportItems.mockClear();
  });

  it('opens closed when stored so, shows the count on its button and stores the flag', () => {
    localStorage.setItem(GENERATED_LIST_KEY, 'false');
    const { q } = setup();
    const toggle = q('[data-canvas-generated-toggle]')!;
    expect(toggle.textContent).toBe('已生成 3');
    expect(toggle.title).toBe('显示已生成列表');
    fireEvent.click(toggle);
    expect(q('[data-canvas-generated]')).not.toBeNull();
    expect(localStorage.getItem(GENERATED_LIST_KEY)).toBe('true');
    fireEvent.click(q('[data-canvas-generated-close]')!);
    expect(localStorage.getItem(GENERATED_LIST_KEY)).toBe('false');
  });

  it('centres the node on a click, Enter or Space, and offers markup and download only on finished images', () => {
    const { q, all, controller } = setup();
    const entries = all('[data-canvas-generated-entry]');
    expect(entries.map((e) => e.dataset.canvasGeneratedEntry)).toEqual(['t:a', 't:b', 't:w']);
    expect(entries[0].title).toBe('first');
    fireEvent.click(entries[1]);
    fireEvent.keyDown(entries[0], { key: 'Enter' });
    fireEvent.keyDown(entries[2], { key: ' ' });
    expect(controller.centerNode).toHaveBeenCalledTimes(3);
    expect(controller.centerNode.mock.calls[0]).toEqual([nodes[0], { select: true }]);
    expect(entries[2].querySelector('[data-canvas-generated-markup]')).toBeNull();
    expect(entries[0].querySelector('[data-canvas-generated-markup]')).not.toBeNull();
    fireEvent.click(entries[1].querySelector('[data-canvas-generated-entry-download]')!);
    expect(exportItems).toHaveBeenCalledTimes(1);
    expect(exportItems.mock.calls[0][0]).toMatchObject([{ id: 't:b', type: 'image', path: '/out/b.png', name: 'B' }]);
    expect(controller.centerNode).toHaveBeenCalledTimes(3);
    fireEvent.click(q('[data-canvas-generated-fit]')!);
    expect(controller.fitNodes).toHaveBeenCalledWith(['t']);
  });

  it('multi-selects finished entries only and downloads the chosen ones', async () => {
    const { q, all, controller } = setup();
    fireEvent.click(q('[data-canvas-generated-multi]')!);
    expect(q('[data-canvas-generated-chosen]')!.textContent).toBe('已选 0 张');
    expect((q('[data-canvas-generated-download]') as HTMLButtonElement).disabled).toBe(true);
    const [a, , w] = all('[data-canvas-generated-entry]');
    fireEvent.click(a);
    fireEvent.click(w);
    expect(controller.centerNode).not.toHaveBeenCalled();
    expect(q('[data-canvas-generated-chosen]')!.textContent).toBe('已选 1 张');
    fireEvent.click(q('[data-canvas-generated-all]')!);
    expect(q('[data-canvas-generated-chosen]')!.textContent).toBe('已选 2 张');
    fireEvent.click(q('[data-canvas-generated-all]')!);
    expect(q('[data-canvas-generated-chosen]')!.textContent).toBe('已选 0 张');
    fireEvent.click(q('[data-canvas-generated-all]')!);
    fireEvent.click(q('[data-canvas-generated-download]')!);
    expect(exportItems.mock.calls[0][0]).toMatchObject([{ id: 't:a' }, { id: 't:b' }]);
    await vi.waitFor(() => expect(q('[data-canvas-generated-bar]')).toBeNull());
  });

  it('shows the empty note, and no multi-select without finished entries', () => {
    const { q, view } = setup([]);
    expect(view.container.textContent).toContain('暂无生成内容');
    expect(q('[data-canvas-generated-multi]')).toBeNull();
  });

  it('says how many it shows past 60 entries', () => {
    const many = [toolNode('m', Array.from({ length: 61 }, (_, i) => ({ id: `o${i}`, status: 'success', mediaType: 'image', path: `/o${i}.png`, generatedAt: i })))];
    const { q, all } = setup(many);
    expect(q('[data-canvas-generated-capped]')!.textContent).toBe('为保持流畅，仅显示最近 60 条');
    expect(all('[data-canvas-generated-entry]')).toHaveLength(60);
    expect(q('[data-canvas-generated-count]')!.textContent).toBe('61');
  });
});
