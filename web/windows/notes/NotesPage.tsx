// The notes page and the sidebar's notes list of the main window.
import { useSyncExternalStore } from 'react';

import { formatShortcutLabel } from '../../shared/capabilities';
import { CloseIcon, FileIcon, NoteIcon, PlusIcon, VideoIcon } from '../../shared/icons';
import { noteDisplaySource, type NoteSnapshot } from '../../shared/notes';
import { notesManagerTexts as t } from '../strings';
import type { NotesManager, OpenedNote } from './notesManager';
import './notes.css';

export function useOpenNotes(manager: NotesManager): OpenedNote[] {
  useSyncExternalStore(manager.subscribe, manager.getVersion, manager.getVersion);
  return manager.openNotes();
}

function kindLabel(type: string): string {
  if (type === 'image') return t.kinds.image;
  if (type === 'text') return t.kinds.text;
  if (type === 'video') return t.kinds.video;
  return t.kinds.file;
}

function noteName(snapshot: NoteSnapshot): string {
  return String(snapshot.name || snapshot.content || t.fallbackName);
}

function NoteThumb({ snapshot }: { snapshot: NoteSnapshot }) {
  if (snapshot.type === 'image') {
    const source = noteDisplaySource(snapshot);
    if (source) return <img className="q-notes-thumb" src={source} alt="" draggable={false} />;
  }
  if (snapshot.type === 'video') return <VideoIcon size={16} />;
  if (snapshot.type === 'text') return <NoteIcon size={16} />;
  return <FileIcon size={16} />;
}

export function NotesSidebarList({ manager, noteShortcut }: { manager: NotesManager; noteShortcut?: string }) {
  const notes = useOpenNotes(manager);
  return (
    <div className="q-notes-sidebar" data-notes-sidebar="">
      <div className="q-notes-sidebar__head" title={t.sidebarCount(notes.length)}>
        <span>{t.sidebarTitle}</span>
        <span className="q-notes-badge">{notes.length}</span>
      </div>
      <button
        type="button"
        className="q-notes-add"
        title={noteShortcut ? t.newNoteWithKey(formatShortcutLabel(noteShortcut)) : t.newNote}
        onClick={() => void manager.createBlankNote()}
      >
        <PlusIcon size={14} /> {t.newNote}
      </button>
      {notes.length === 0 && <p className="q-notes-none">{t.noNotes}</p>}
      {notes.map(({ label, snapshot }) => (
        <div key={label} className="q-notes-row" data-note-row={label}>
          <button type="button" className="q-notes-row__show" title={t.showNote(noteName(snapshot))} onClick={() => void manager.showFloatingNote(label)}>
            <NoteThumb snapshot={snapshot} />
            <span>{noteName(snapshot)}</span>
          </button>
          <button type="button" className="q-notes-row__delete" aria-label={t.close} onClick={() => manager.deleteFloatingNote(label)}>
            <CloseIcon size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}

export function NotesPage({
  manager,
  itemText,
}: {
  manager: NotesManager;
  /** The remark, content or name of the note's library item; null when the item is gone. */
  itemText: (itemId: string) => string | null;
}) {
  const notes = useOpenNotes(manager);
  return (
    <div className="q-notes-page" data-notes-page="">
      <p className="q-notes-page__intro">{t.pageIntro}</p>
      <div className="q-notes-page__actions">
        <button type="button" onClick={() => void manager.createBlankNote()}>
          {t.add}
        </button>
        <button type="button" disabled={notes.length === 0} onClick={() => manager.deleteAllFloatingNotes()}>
          {t.deleteAll}
        </button>
      </div>
      {notes.length === 0 ? (
        <div className="q-notes-page__empty">
          <p className="q-notes-page__empty-title">{t.emptyTitle}</p>
          <p>{t.emptyHint}</p>
        </div>
      ) : (
        <div className="q-notes-cards">
          {notes.map(({ label, snapshot }) => {
            const text = itemText(String(snapshot.itemId));
            return (
              <div key={label} className="q-notes-card" data-note-card={label}>
                <div className="q-notes-card__head">
                  <NoteThumb snapshot={snapshot} />
                  <span className="q-notes-card__title">{noteName(snapshot)}</span>
                  <span className="q-notes-card__kind">{kindLabel(snapshot.type)}</span>
                  <span className="q-notes-card__label">{label.replace('note_', '#')}</span>
                </div>
                <p className="q-notes-card__text">{text === null ? t.itemGone : text || t.fromCard}</p>
                <div className="q-notes-card__buttons">
                  <button type="button" onClick={() => void manager.showFloatingNote(label)}>
                    {t.show}
                  </button>
                  <button type="button" onClick={() => manager.deleteFloatingNote(label)}>
                    {t.close}
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
