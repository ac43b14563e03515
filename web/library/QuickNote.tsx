// The quick note: a round button and a small dialog that writes a text item.
import { useEffect, useRef, useState } from 'react';

import { setPanels, usePanels } from '../shell/panels';
import { useBottomDialogHandlers } from '../shell/retract/controls';
import { addingTexts } from './strings';

export interface QuickNoteProps {
  /** Hidden on the notes and calendar tabs and in the canvas. */
  buttonShown: boolean;
  onSave: (text: string) => void;
}

export function QuickNote({ buttonShown, onSave }: QuickNoteProps) {
  const { textInputShown } = usePanels();
  const [text, setText] = useState('');
  const area = useRef<HTMLTextAreaElement | null>(null);
  const dialogHandlers = useBottomDialogHandlers();

  useEffect(() => {
    if (textInputShown) area.current?.focus();
  }, [textInputShown]);

  const close = () => setPanels({ textInputShown: false });
  const save = () => {
    if (text.trim() === '') return;
    onSave(text);
    setText('');
    close();
  };

  return (
    <>
      {buttonShown && !textInputShown && (
        <button
          type="button"
          className="quick-note-button"
          data-quick-note-button=""
          onClick={() => setPanels({ textInputShown: true, searchActive: false })}
        >
          {addingTexts.quickNoteButton}
        </button>
      )}
      {textInputShown && (
        <div className="quick-note-dialog" role="dialog" data-quick-note="" {...dialogHandlers}>
          <div className="quick-note-dialog__title">{addingTexts.quickNoteTitle}</div>
          <textarea
            ref={area}
            value={text}
            placeholder={addingTexts.quickNotePlaceholder}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                close();
              } else if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                save();
              }
            }}
          />
          <div className="quick-note-dialog__footer">
            <span className="quick-note-dialog__count">{addingTexts.quickNoteCount([...text].length)}</span>
            <button type="button" disabled={text.trim() === ''} onClick={save} data-quick-note-save="">
              {addingTexts.quickNoteSave}
            </button>
          </div>
        </div>
      )}
    </>
  );
}
