import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import { resetPanelsForTests } from '../shell/panels';
import { FolderRail, type FolderRailBoard } from './FolderRail';
import { folderTexts } from './folderStrings';
import { LibraryModel } from './LibraryModel';
import { LibraryView } from './LibraryView';
import { MemoryLibrary } from './testing/memoryLibrary';

let shell: FakeShell;
let model: LibraryModel;

function makeBoard(): FolderRailBoard & { openFolder: ReturnType<typeof vi.fn> } {
  return {
    rootLabel: 'board root',
    rootTitle: 'board root title',
    rootListTitle: 'every folder',
    openFolder: vi.fn(),
    renderSection: (layout) => <div data-testid="board-section" data-layout={layout} />,
  };
}

async function mount(canvasMode: boolean, board: FolderRailBoard | undefined) {
  const lib = new MemoryLibrary().install(shell);
  lib.legacyFolders = [{ id: 'a', name: 'Alpha', color: '#10b981' }];
  model = new LibraryModel();
  const frame = { canvasMode, setCanvasMode: vi.fn(), width: 900 } as unknown as MobrelFrame;
  render(
    <FrameContext.Provider value={frame}>
      <FolderRail board={board} />
      <LibraryView model={model} />
    </FrameContext.Provider>,
  );
  await act(async () => {
    await model.start();
  });
  await act(async () => {
    await vi.advanceTimersByTimeAsync(10);
  });
}

const home = () => document.querySelector<HTMLElement>('[data-folder-home]')!;
const row = (id: string) => document.querySelector<HTMLElement>(`[data-folder-row="${id}"]`)!;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetPanelsForTests();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  model?.dispose();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the folder rail with the board lent to it', () => {
  it('in canvas mode shows the board texts and lists a clicked entry on the board', async () => {
    const board = makeBoard();
    await mount(true, board);
    expect(home().title).toBe('board root title');
    expect(home().textContent).toContain('board root');
    expect(document.querySelector('[data-testid="board-section"]')).not.toBeNull();

    fireEvent.click(home());
    fireEvent.click(row('a'));
    expect(board.openFolder.mock.calls.map(([id, title]) => [id, title])).toEqual([
      [null, 'every folder'],
      ['a', 'Alpha'],
    ]);
    const anchor = board.openFolder.mock.calls[0]![2];
    expect(typeof anchor.right).toBe('number');
    expect(typeof anchor.top).toBe('number');
  });

  it.each([
    ['outside canvas mode', false, true],
    ['in canvas mode without a board', true, false],
  ])('%s keeps the library texts and opens folders in the library', async (_name, canvasMode, withBoard) => {
    const board = makeBoard();
    await mount(canvasMode, withBoard ? board : undefined);
    expect(home().title).toBe(folderTexts.homeTitle);
    expect(document.querySelectorAll('[data-testid="board-section"]').length).toBe(withBoard ? 1 : 0);
    fireEvent.click(row('a'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(board.openFolder).not.toHaveBeenCalled();
    expect(model.getState().activeFolder).toBe('a');
  });
});
