import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { libraryExtensions } from '../library/libraryLink';
import type { LibraryItem } from '../library/types';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { CanvasArea } from './CanvasWorkbench';
import { CanvasModel } from './CanvasModel';
import { CanvasModelContext } from './pageModel';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell({ label: 'main', fallback: () => null });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

describe('library cards dropped on the board', () => {
  it('reach the mounted board through the library link, and nothing once it is gone', async () => {
    const model = new CanvasModel();
    const add = vi.spyOn(model, 'addLibraryAsset').mockResolvedValue('n1');
    expect(libraryExtensions().onDropOnCanvas).toBeUndefined();
    const view = render(
      <CanvasModelContext.Provider value={model}>
        <CanvasArea />
      </CanvasModelContext.Provider>,
    );
    await act(async () => {});
    libraryExtensions().onDropOnCanvas!({ id: 'img-7' } as LibraryItem, 120, 80);
    expect(add).toHaveBeenCalledWith('img-7', { x: 120, y: 80 });
    view.unmount();
    expect(libraryExtensions().onDropOnCanvas).toBeUndefined();
    model.dispose();
  });
});
