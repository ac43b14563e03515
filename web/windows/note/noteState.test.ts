import { describe, expect, it } from 'vitest';

import type { NoteSnapshot } from '../../shared/notes';
import { initialNoteView, noteReducer } from './noteState';

const note = { id: 'n1', itemId: 'item-1', type: 'text', content: 'first\nline', name: 'Title', topmost: true } as unknown as NoteSnapshot;
const size = { width: 360, height: 360, zoom: 1.2 };

describe('the note reducer', () => {
  it('starts from the snapshot', () => {
    const view = initialNoteView(note, size, []);
    expect(view).toMatchObject({ note, text: 'first\nline', title: 'Title', pinned: true, zoom: 1.2, form: 'large', editing: false });
  });

  it('sets a field from a value or an update, and keeps the state when nothing changes', () => {
    const view = initialNoteView(note, size, []);
    const open = noteReducer(view, { type: 'set', key: 'colorPanel', value: (v) => !v });
    expect(open.colorPanel).toBe(true);
    expect(noteReducer(open, { type: 'set', key: 'colorPanel', value: true })).toBe(open);
  });

  it('a new snapshot closes the drafts and panels and takes its text, title, pin and size', () => {
    let view = initialNoteView(note, size, []);
    for (const [key, value] of [['editing', true], ['titleEditing', true], ['colorPanel', true], ['entryInput', 'draft'], ['imageFailed', true], ['hover', true]] as const) {
      view = noteReducer(view, { type: 'set', key, value } as never);
    }
    const other = { ...note, id: 'n2', content: 'other', name: '', topmost: false } as NoteSnapshot;
    const reset = noteReducer(view, { type: 'reset', note: other, size: { width: 300, height: 60, zoom: 1 } });
    expect(reset).toMatchObject({ text: 'other', title: '', pinned: false, zoom: 1, editing: false, titleEditing: false, colorPanel: false, entryInput: '', imageFailed: false, picker: null });
    // What is not about the note stays (the pointer is still over the window).
    expect(reset.hover).toBe(true);
    expect(reset.form).not.toBe(view.form);
  });

  it('a change of the same note elsewhere follows its text, title and pin only', () => {
    const view = noteReducer(initialNoteView(note, size, []), { type: 'set', key: 'editing', value: true });
    const synced = noteReducer(view, { type: 'synced', note: { ...note, content: 'new', name: 'N', topmost: false } as NoteSnapshot });
    expect(synced).toMatchObject({ text: 'new', title: 'N', pinned: false, editing: true });
  });
});
