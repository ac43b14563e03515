import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { dispatchShellEvent } from '../../shared/shell';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { SnipOverlay } from './SnipOverlay';

let shell: FakeShell;
let complete: ReturnType<typeof vi.fn>;

// The capture waits a frame before it asks the native side; fake timers give that frame (and the
// 5 s selection lock its clock) at once, so a loaded machine changes nothing, and a capture still
// pending when a test ends is dropped with its timers instead of reaching the next test's shell.
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell({ label: 'snip', fallback: () => null });
  complete = vi.fn(() => null);
  shell.handle('complete_snip_selection', complete);
  Object.defineProperty(window, 'innerWidth', { value: 1280, configurable: true });
  Object.defineProperty(window, 'innerHeight', { value: 1024, configurable: true });
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

function overlay(container: HTMLElement) {
  return container.querySelector('[data-snip-overlay]')!;
}

/** More than one animation frame of the fake clock. */
const FRAME_MS = 50;

async function drag(el: Element, from: [number, number], to: [number, number], screenOffset = 0) {
  fireEvent.mouseDown(el, { button: 0, clientX: from[0], clientY: from[1] });
  fireEvent.mouseMove(el, { clientX: to[0], clientY: to[1] });
  await act(async () => {
    fireEvent.mouseUp(el, { clientX: to[0], clientY: to[1], screenX: to[0] + screenOffset, screenY: to[1] + screenOffset });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
  });
}

const sent = (event: string) => shell.emitted.filter((e) => e.event === event);

describe('SnipOverlay', () => {
  it('shows the hint, then the selection with its size label', () => {
    const { container, getByText } = render(<SnipOverlay />);
    expect(getByText('Drag to capture, Esc to cancel')).toBeTruthy();
    fireEvent.mouseDown(overlay(container), { button: 0, clientX: 300, clientY: 200 });
    fireEvent.mouseMove(overlay(container), { clientX: 100, clientY: 150.4 });
    expect(getByText('200 x 50')).toBeTruthy();
    expect(container.querySelectorAll('.q-snip-dim')).toHaveLength(4);
  });

  it('completes a selection with page coordinates, the note position in screen pixels and the stored settings', async () => {
    localStorage.setItem('mobrel_snip_restore_mobrel', 'true');
    localStorage.setItem('mobrel_trigger_mode', 'float');
    const { container } = render(<SnipOverlay />);
    await drag(overlay(container), [100, 120], [300, 220], 1000);
    expect(complete).toHaveBeenCalledTimes(1);
    expect(complete.mock.calls[0]![0]).toMatchObject({
      x: 100, y: 120, width: 200, height: 100, noteX: 1100, noteY: 1120,
      viewportWidth: 1280, viewportHeight: 1024, restoreMobrel: true, mode: 'float',
    });
    expect(container.querySelector('[data-snip-selection]')).toBeNull();
  });

  it.each([
    ['9 x 200', [100, 100], [109, 300]],
    ['a click', [100, 100], [100, 100]],
  ] as const)('%s cancels: snip-cancelled to main and the recovery', async (_what, from, to) => {
    const { container } = render(<SnipOverlay />);
    await drag(overlay(container), [...from], [...to]);
    expect(complete).not.toHaveBeenCalled();
    expect(sent('snip-cancelled')[0]).toMatchObject({ target: 'main', payload: {} });
    expect(shell.callsTo('recover_after_snip')[0]!.args).toMatchObject({ restoreMobrel: false, mode: 'edge' });
  });

  it('completes the same selection once within 5 s, and again after', async () => {
    const { container } = render(<SnipOverlay />);
    await drag(overlay(container), [10, 10], [210, 110]);
    expect(complete).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    await drag(overlay(container), [10, 10], [210, 110]);
    expect(complete).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1_100));
    await drag(overlay(container), [10, 10], [210, 110]);
    expect(complete).toHaveBeenCalledTimes(2);
  });

  it('ignores Escape while the capture runs, cancels on Escape otherwise', async () => {
    let release!: () => void;
    complete.mockImplementation(() => new Promise<null>((r) => (release = () => r(null))));
    const { container } = render(<SnipOverlay />);
    await drag(overlay(container), [10, 10], [210, 110]);
    expect(complete).toHaveBeenCalledTimes(1);
    expect(overlay(container).getAttribute('data-capturing')).toBe('true');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(sent('snip-cancelled')).toHaveLength(0);
    await act(async () => release());
    expect(overlay(container).getAttribute('data-capturing')).toBe('false');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(sent('snip-cancelled')).toHaveLength(1);
  });

  it('reports a failed capture to main and recovers down to hiding its own window', async () => {
    shell.reject('complete_snip_selection', 'capture broke');
    shell.reject('recover_after_snip', 'no').reject('hide_snip_window', 'no');
    const { container } = render(<SnipOverlay />);
    await drag(overlay(container), [10, 10], [210, 110]);
    expect(sent('snip-failed')[0]).toMatchObject({ target: 'main', payload: { message: 'capture broke' } });
    expect(shell.callsTo('plugin:window|hide')).toHaveLength(1);
  });

  it('snip-reset clears a selection in progress', () => {
    const { container } = render(<SnipOverlay />);
    fireEvent.mouseDown(overlay(container), { button: 0, clientX: 10, clientY: 10 });
    fireEvent.mouseMove(overlay(container), { clientX: 50, clientY: 50 });
    act(() => dispatchShellEvent('snip-reset', null));
    expect(container.querySelector('[data-snip-selection]')).toBeNull();
  });
});
