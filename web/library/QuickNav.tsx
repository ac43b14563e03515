// Quick navigation below the folder rail: "此电脑", "桌面" and the quick-access items, or, in its
// notes mode, the list of desktop notes.
import { useState, useSyncExternalStore, type ReactNode } from 'react';

import { CloseIcon } from '../shared/icons';
import { invoke } from '../shared/bridge';
import { showToast } from '../shared/toast';
import { quickAccessKind } from './folderRules';
import { folderTexts, folderUndo } from './folderStrings';
import type { LibraryModel } from './LibraryModel';
import type { LibraryItem } from './types';

export interface QuickNavProps {
  model: LibraryModel;
  /** Opens an image in the preview; absent, images open like other files. */
  onOpenImage?: (item: LibraryItem) => void;
  /** The desktop notes list of the notes mode; absent, the mode is not offered. */
  notesList?: ReactNode;
}

async function openTarget(target: string): Promise<void> {
  try {
    await invoke('open_file', { path: target });
  } catch {
    showToast(folderTexts.openFailed);
  }
}

export function QuickNav({ model, onOpenImage, notesList }: QuickNavProps) {
  const state = useSyncExternalStore(model.subscribe, model.getState, model.getState);
  const [chosen, setChosen] = useState<'quick' | 'notes'>('quick');
  // Showing the notes (a new blank note, the notes page) switches the list to them too.
  const [seenTab, setSeenTab] = useState(state.activeTab);
  if (seenTab !== state.activeTab) {
    setSeenTab(state.activeTab);
    if (state.activeTab === 'notes' && notesList) setChosen('notes');
  }
  const mode = notesList ? chosen : 'quick';
  const open = (item: LibraryItem) => {
    const source = item.path || item.url || item.thumbnail;
    if (item.type === 'image' && source && onOpenImage) {
      onOpenImage(item);
      return;
    }
    const target = item.path || item.url || item.content;
    if (!target) {
      showToast(folderTexts.openFailed);
      return;
    }
    void openTarget(target);
  };
  return (
    <nav className="quick-nav" data-quick-nav="" data-quick-nav-mode={mode}>
      {notesList ? (
        <div className="quick-nav__modes" role="tablist">
          {(['quick', 'notes'] as const).map((m) => (
            <button
              key={m}
              type="button"
              role="tab"
              aria-selected={mode === m}
              className="quick-nav__mode"
              data-quick-nav-tab={m}
              onClick={() => setChosen(m)}
            >
              {m === 'quick' ? folderTexts.quickTitle : folderTexts.notesTitle}
            </button>
          ))}
        </div>
      ) : (
        <div className="quick-nav__heading">{folderTexts.quickTitle}</div>
      )}
      {mode === 'notes' ? notesList : <>
      <button type="button" className="quick-nav__entry" data-quick-entry="computer" onClick={() => void openTarget('SYSTEM_COMPUTER')}>
        {folderTexts.computer}
      </button>
      <button type="button" className="quick-nav__entry" data-quick-entry="desktop" onClick={() => void openTarget('SYSTEM_DESKTOP')}>
        {folderTexts.desktop}
      </button>
      {state.quickAccess.map((item) => (
        <div
          key={item.id}
          className="quick-nav__entry"
          data-quick-entry={item.id}
          title={folderTexts.quickEntryTitle(quickAccessKind(item), item.name || item.content || item.path || '')}
          onClick={() => open(item)}
        >
          <span className="quick-nav__name">{item.name || item.content || item.path || folderTexts.quickTitle}</span>
          <button
            type="button"
            className="quick-nav__remove"
            title={folderTexts.quickRemove}
            onClick={(event) => {
              event.stopPropagation();
              model.recordUndo(folderUndo.unpin);
              void model.setQuickAccess(item, false);
            }}
          >
            <CloseIcon />
          </button>
        </div>
      ))}
      </>}
    </nav>
  );
}
