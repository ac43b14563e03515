import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { resetPanelsForTests } from '../shell/panels';
import { LibraryModel } from './LibraryModel';
import { QuickNav } from './QuickNav';
import { MemoryLibrary } from './testing/memoryLibrary';

let shell: FakeShell;
let model: LibraryModel;

beforeEach(async () => {
  vi.useFakeTimers();
  resetPanelsForTests();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  new MemoryLibrary().install(shell);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  model = new LibraryModel();
  await model.start();
});
afterEach(() => {
  model.dispose();
  shell.uninstall();
  vi.useRealTimers();
});

describe('quick navigation', () => {
  it('switches between the quick-access entries and the notes list, also when the notes are shown', () => {
    const { container } = render(<QuickNav model={model} notesList={<div data-notes-list="">notes</div>} />);
    const nav = () => container.querySelector<HTMLElement>('[data-quick-nav]')!;
    expect(nav().dataset.quickNavMode).toBe('quick');
    expect(container.querySelector('[data-quick-entry="computer"]')).toBeTruthy();
    fireEvent.click(container.querySelector('[data-quick-nav-tab="notes"]')!);
    expect(container.querySelector('[data-notes-list]')).toBeTruthy();
    expect(container.querySelector('[data-quick-entry="computer"]')).toBeNull();
    fireEvent.click(container.querySelector('[data-quick-nav-tab="quick"]')!);
    expect(nav().dataset.quickNavMode).toBe('quick');
    act(() => model.setView({ activeTab: 'notes' }));
    expect(nav().dataset.quickNavMode).toBe('notes');
  });

  it('offers no notes mode without a notes list', () => {
    const { container } = render(<QuickNav model={model} />);
    expect(container.querySelector('[data-quick-nav-tab]')).toBeNull();
    expect(container.textContent).toContain('快速访问');
  });
});
