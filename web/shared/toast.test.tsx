import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { getToastState, showToast, ToastHost } from './toast';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => vi.runOnlyPendingTimers());
  vi.useRealTimers();
});

describe('showToast', () => {
  it('shows a message for 2.5 seconds', () => {
    render(<ToastHost />);
    act(() => showToast('已复制'));
    const host = screen.getByRole('status');
    expect(host.dataset.visible).toBe('true');
    expect(host.textContent).toBe('已复制');
    act(() => vi.advanceTimersByTime(2499));
    expect(host.dataset.visible).toBe('true');
    act(() => vi.advanceTimersByTime(1));
    expect(host.dataset.visible).toBe('false');
  });

  it('gives a second message a full 2.5 seconds of its own', () => {
    render(<ToastHost />);
    act(() => showToast('第一条'));
    act(() => vi.advanceTimersByTime(2000));
    act(() => showToast('第二条'));
    const host = screen.getByRole('status');
    expect(host.textContent).toBe('第二条');
    act(() => vi.advanceTimersByTime(2000));
    expect(host.dataset.visible).toBe('true');
    act(() => vi.advanceTimersByTime(500));
    expect(host.dataset.visible).toBe('false');
  });

  it('raises the counter with every message', () => {
    const before = getToastState().id;
    showToast('a');
    showToast('a');
    expect(getToastState()).toMatchObject({ id: before + 2, message: 'a', visible: true });
  });
});
