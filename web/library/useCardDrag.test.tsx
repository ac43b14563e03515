import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { loadPlatformCapabilities, resetPlatformCapabilitiesForTests } from '../shared/capabilities';
import { resetPanelsForTests } from '../shell/panels';
import { LibraryView } from './LibraryView';
import { MemoryLibrary } from './testing/memoryLibrary';

let shell: FakeShell;
let lib: MemoryLibrary;

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function pointer(type: string, target: EventTarget, x: number, y: number) {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 });
  Object.defineProperty(event, 'pointerId', { value: 1 });
  act(() => {
    target.dispatchEvent(event);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetPanelsForTests();
  resetPlatformCapabilitiesForTests();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('card drags', () => {
  it('files cards on the folder under the pointer only after six pixels, many times over', { timeout: 20_000 }, async () => {
    lib.seed(40, (i) => ({ type: 'text', content: `t${i}` }));
    const drops: Array<[string, string]> = [];
    const { container } = render(<LibraryView onDropOnFolder={(item, folder) => drops.push([item, folder])} />);
    await flush();
    const row = document.createElement('div');
    row.dataset.folderDrop = 'f1';
    document.body.appendChild(row);
    document.elementFromPoint = vi.fn((x: number) => (x >= 300 ? row : container)) as typeof document.elementFromPoint;
    const cards = [...container.querySelectorAll<HTMLElement>('[data-library-card]')];
    expect(cards.length).toBeGreaterThan(10);
    for (const card of cards) {
      pointer('pointerdown', card, 100, 100);
      pointer('pointermove', window, 104, 100); // under the threshold: a click, not a drag
      pointer('pointerup', window, 104, 100);
      pointer('pointerdown', card, 100, 100);
      pointer('pointermove', window, 320, 100);
      expect(row.getAttribute('data-drop-target')).toBe('true');
      expect(card.getAttribute('data-card-dragging')).toBe('true');
      pointer('pointerup', window, 320, 100);
      expect(row.hasAttribute('data-drop-target')).toBe(false);
    }
    expect(drops).toEqual(cards.map((card) => [card.dataset.libraryCard, 'f1']));
  });

  it('never starts from a button on the card and hands an edge drag to the drag out', async () => {
    lib.seed(1, () => ({ type: 'image', path: '/a.png' }));
    shell.handle('get_platform_capabilities', { platform: 'linux', nativeFileDrag: false });
    await loadPlatformCapabilities();
    const drops: string[] = [];
    const { container } = render(<LibraryView onDropOnFolder={(item) => drops.push(item)} />);
    await flush();
    const card = container.querySelector<HTMLElement>('[data-library-card]')!;
    const button = card.querySelector('button');
    if (button) {
      pointer('pointerdown', button, 100, 100);
      pointer('pointermove', window, 200, 100);
      expect(card.hasAttribute('data-card-dragging')).toBe(false);
      pointer('pointerup', window, 200, 100);
    }
    pointer('pointerdown', card, 100, 100);
    pointer('pointermove', window, 100, 5);
    await flush();
    expect(getToastState().message).toContain('从应用拖出文件');
    pointer('pointerup', window, 100, 5);
    expect(drops).toEqual([]);
  });
});
