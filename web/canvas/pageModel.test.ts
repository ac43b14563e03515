import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { announceLibraryStorageMode, provideLibraryModel } from '../library/libraryLink';
import type { LibraryModel } from '../library/LibraryModel';
import { pageCanvasModel, resetPageCanvasModel, whenLibraryStorageKnown } from './pageModel';

beforeEach(() => {
  vi.useFakeTimers();
  resetPageCanvasModel();
});
afterEach(() => {
  resetPageCanvasModel();
  vi.useRealTimers();
});

function watch(promise: Promise<void>): { done: boolean } {
  const state = { done: false };
  void promise.then(() => {
    state.done = true;
  });
  return state;
}

describe('the library storage mode', () => {
  it('holds the board until a mode other than "initializing" is announced', async () => {
    const waiting = watch(whenLibraryStorageKnown(4000));
    announceLibraryStorageMode('initializing');
    await vi.advanceTimersByTimeAsync(100);
    expect(waiting.done).toBe(false);
    announceLibraryStorageMode('sqlite');
    await vi.advanceTimersByTimeAsync(0);
    expect(waiting.done).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stays known: a later wait resolves at once, without a timer', async () => {
    announceLibraryStorageMode('json');
    announceLibraryStorageMode('initializing');
    const later = watch(whenLibraryStorageKnown(4000));
    await vi.advanceTimersByTimeAsync(0);
    expect(later.done).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives up waiting after the fallback when no library says anything', async () => {
    const waiting = watch(whenLibraryStorageKnown(4000));
    await vi.advanceTimersByTimeAsync(3999);
    expect(waiting.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(waiting.done).toBe(true);
    // A late announcement after the fallback finds no waiter left.
    expect(() => announceLibraryStorageMode('sqlite')).not.toThrow();
  });
});

describe("the board's undo falling back to the library", () => {
  it('runs the lent library model while it is lent, and nothing after', () => {
    const undo = vi.fn(() => true);
    const takeBack = provideLibraryModel({ undo } as unknown as LibraryModel);
    expect(pageCanvasModel().undoOrLibrary()).toBe(true);
    expect(undo).toHaveBeenCalledTimes(1);
    takeBack();
    expect(pageCanvasModel().undoOrLibrary()).toBe(false);
    expect(undo).toHaveBeenCalledTimes(1);
  });
});
