import { act, render } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { CanvasAdditions } from './additions';
import type { CanvasApi } from './canvasApi';
import { useCanvasIntake } from './canvasIntake';
import { CanvasModel } from './CanvasModel';

let shell: FakeShell;
let model: CanvasModel;
let toasts: string[];

beforeEach(async () => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  shell = installFakeShell({ label: 'main' });
  shell.handle('plugin:window|scale_factor', 2);
  shell.handle('path_kind', 'file');
  shell.handle('cache_local_file_to_dir', (a: Record<string, unknown>) => String(a.path));
  shell.handle('collect_drop_media_paths', (a: Record<string, unknown>) => a.paths);
  shell.handle('get_web_image_cache_dir', '');
  shell.handle('cache_web_image', '/cache/web.png');
  toasts = [];
  const api = {
    getActiveCanvas: async () => ({ id: 'c1' }),
    listCanvases: async () => [],
    getCanvasTrashCount: async () => 0,
    listCanvasNodes: async () => [],
    patchCanvasNodes: async () => 0,
    updateCanvasNodes: async () => 0,
    saveCanvasState: async () => undefined,
  } as unknown as CanvasApi;
  model = new CanvasModel({ api, toast: (m) => toasts.push(m) });
  await model.start();
  model.setWorkbenchOpen(true);
});

afterEach(() => shell.uninstall());

function Board({ additions }: { additions: CanvasAdditions }) {
  const ref = useRef<HTMLDivElement>(null);
  // Board coordinates: the page's, shifted by 1000 so that a mix-up shows.
  useCanvasIntake(model, additions, ref, (x, y) => ({ x: x + 1000, y: y + 1000 }), () => 1);
  return <div ref={ref} data-testid="surface" />;
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 20)));

describe('the board on the shell events', () => {
  it('takes file drops at the pointer converted to page pixels', async () => {
    let now = 50_000;
    render(<Board additions={new CanvasAdditions(model, { now: () => now })} />);
    await settle();
    act(() => shell.fireDragDrop({ type: 'enter', paths: ['/p/a.png'], position: { x: 400, y: 200 } }));
    await settle();
    act(() => shell.fireDragDrop({ type: 'over', paths: ['/p/a.png'], position: { x: 600, y: 400 } }));
    act(() => shell.fireDragDrop({ type: 'drop', paths: ['/p/a.png'], position: { x: 600, y: 400 } }));
    await settle();
    expect(model.nodes.map((n) => [n.item.path, n.x, n.y])).toEqual([['/p/a.png', 1300 - 92, 1200 - 64]]);
    // The edge trigger's files land at the last pointer too.
    now += 5000;
    act(() => shell.fire('edge-files-dropped', ['/p/b.png', 7]));
    await settle();
    expect(model.nodes.map((n) => n.item.path)).toEqual(['/p/a.png', '/p/b.png']);
  });

  it('takes the edge trigger web image, and ignores a file drop right after it', async () => {
    render(<Board additions={new CanvasAdditions(model)} />);
    await settle();
    act(() => shell.fire('edge-web-image-dropped', { url: 'https://img.test/w.png', name: 'w', fallbackUrls: [] }));
    act(() => shell.fire('edge-files-dropped', ['/p/c.png']));
    // The image is measured first (at most 1,800 ms here, where images never load).
    await vi.waitFor(() => expect(model.nodes.map((n) => n.item.path)).toEqual(['/cache/web.png']), { timeout: 4000 });
    await settle();
    expect(model.nodes).toHaveLength(1);
    expect(toasts).toEqual(['已添加网页图片到无限画布，正在缓存']);
  });

  it('captures a drop on the surface during a browser-extension drag', async () => {
    shell.handle('browser_extension_accept_current_web_drag', { dragId: 'd9' });
    const { getByTestId } = render(<Board additions={new CanvasAdditions(model)} />);
    await settle();
    act(() => shell.fire('browser-extension-image-drag-started', { dragId: 'd9' }));
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    const seen = vi.fn();
    getByTestId('surface').addEventListener('drop', seen);
    act(() => void getByTestId('surface').dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    expect(seen).not.toHaveBeenCalled();
    await settle();
    expect(shell.callsTo('browser_extension_accept_current_web_drag')).toHaveLength(1);
    act(() => shell.fire('browser-extension-image-drop-committed', { dragId: 'd9', imageUrl: 'https://img.test/e.png', imageTitle: '标题' }));
    await vi.waitFor(() => expect(model.nodes).toHaveLength(1), { timeout: 4000 });
    expect(model.nodes.map((n) => [n.item.name, n.item.path, n.item.captureSource])).toEqual([['标题', '/cache/web.png', 'browser-extension']]);
    expect(shell.emitted.filter((e) => e.target === 'edge').map((e) => e.event)).toEqual(['browser-extension-image-save-succeeded']);
    // After the drag, drops are the page's own again.
    const later = new Event('drop', { bubbles: true, cancelable: true });
    act(() => void getByTestId('surface').dispatchEvent(later));
    expect(later.defaultPrevented).toBe(false);
  });
});
