// The desktop note page: one library item as a floating note in a note window. It keeps its
// stored snapshot current and tells the main window about edits (as events and bridge keys).
import { type CSSProperties, type KeyboardEvent as ReactKeyboardEvent } from 'react';

import { invokeQuietly } from '../../shared/bridge';
import { normalizePriority, relativeDayLabel, SCHEDULE_GRADES, startOfDay } from '../../shared/calendar';
import { formatShortcutLabel } from '../../shared/capabilities';
import { folderPathLabel, type FolderRecord } from '../../shared/folders';
import { CloseIcon, FileIcon, NoteIcon, PinIcon, VideoIcon } from '../../shared/icons';
import { NOTE_THEMES } from '../../shared/notes';
import { resolveLoadableSource } from '../../shared/paths';
import { noteTexts, noteWeekHeadings } from '../strings';
import {
  DAY_PICKER,
  FORM_ANIMATION_MS,
  formSize,
  isScreenshotItem,
  mondayMonthGrid,
  PEEK_OPEN_MS,
  readScheduleItems,
  textNoteColors,
} from './noteLogic';
import './note.css';

import { useFloatingNote, type FloatingNoteHostProps } from './useFloatingNote';
import { isDark, type DayPickerState } from './noteState';

export type { FloatingNoteHostProps } from './useFloatingNote';

export function FloatingNoteHost(props: FloatingNoteHostProps) {
  const {
    capabilities, textRef, sizeRef, store, onType, endEdit, applySize, switchForm, schedulePeekEnd,
    beginMove, beginResize, onWheel, close, togglePin, openMobrel, onContextMenu, commitTitle,
    toggleMode, addEntry, patchEntry, removeEntry, openPicker, pickDay, panelRef, setEditing,
    setTitleEditing, setTitleDraft, setColorPanel, setPicker, setEntryInput, setEntryPriority,
    setChosenTag, setImageFailed, setHover, setPeek, note, text, zoom, form, title, editing,
    titleEditing, titleDraft, colorPanel, menu, picker, entryInput, entryPriority, entryDay,
    chosenTag, pinned, folders, asset, imageFailed, hover, peek,
  } = useFloatingNote(props);

  // ---- rendering ----

  const platform = capabilities?.platform;
  const contextMenu = menu && (
    <div className="q-note-menu" style={{ left: menu.left, top: menu.top }} data-no-drag="" role="menu">
      <button type="button" role="menuitem" onClick={openMobrel}>
        {noteTexts.openMobrel}
      </button>
      <button type="button" role="menuitem" onClick={close}>
        {noteTexts.closeWindow}
      </button>
    </div>
  );

  if (!note) {
    return (
      <div className="q-note q-note--empty" data-floating-note="empty" onContextMenu={onContextMenu}>
        <p>{noteTexts.emptyHint}</p>
        {contextMenu}
      </div>
    );
  }

  const screenshot = isScreenshotItem(String(note.itemId));
  const closeLabel = screenshot ? noteTexts.deleteSnip : noteTexts.close;
  const buttons = (
    <div className="q-note-buttons" data-shown={hover ? 'true' : 'false'} data-no-drag="">
      {note.type === 'text' && (
        <>
          <button type="button" title={noteTexts.changeColor} aria-label={noteTexts.changeColor} onClick={() => setColorPanel((v) => !v)}>
            <span className="q-note-swatch" style={{ background: textNoteColors(String(note.noteColor ?? ''), false).header }} />
          </button>
          <button type="button" title={note.noteMode === 'schedule' ? noteTexts.toText : noteTexts.toSchedule} aria-label={note.noteMode === 'schedule' ? noteTexts.toText : noteTexts.toSchedule} onClick={toggleMode}>
            {note.noteMode === 'schedule' ? '≡' : '☑'}
          </button>
        </>
      )}
      <button type="button" title={pinned ? noteTexts.unpin : noteTexts.pin} aria-label={pinned ? noteTexts.unpin : noteTexts.pin} aria-pressed={pinned} onClick={togglePin}>
        <PinIcon size={14} />
      </button>
      <button type="button" title={closeLabel} aria-label={closeLabel} onClick={close} data-note-close="">
        <CloseIcon size={14} />
      </button>
    </div>
  );

  const resizeHandle = <div className="q-note-resize" data-no-drag="" onPointerDown={beginResize} />;
  const rootHandlers = {
    onPointerEnter: () => setHover(true),
    onPointerLeave: () => {
      setHover(false);
      if (peek) schedulePeekEnd();
    },
    onContextMenu,
    onWheel,
  };

  if (note.type === 'image') {
    const source = resolveLoadableSource(
      [asset?.path, note.path, asset?.url, note.url, asset?.thumbnail, note.thumbnail].find((v) => typeof v === 'string' && v !== '') ?? '',
    );
    const dark = isDark();
    return (
      <div
        className={`q-note q-note--image${screenshot ? ' q-note--snip' : ''}${dark ? ' q-note--dark' : ''}`}
        data-floating-note="image"
        title={noteTexts.imageZoom}
        onPointerDown={(e) => beginMove(e, false)}
        {...rootHandlers}
      >
        {source && !imageFailed ? (
          <img src={source} alt={String(note.name ?? '')} draggable={false} onError={() => setImageFailed(true)} />
        ) : (
          <div className="q-note-unavailable">
            <p>{noteTexts.imageUnavailable}</p>
            <p>{noteTexts.imageMissing}</p>
          </div>
        )}
        {buttons}
        {resizeHandle}
        {contextMenu}
      </div>
    );
  }

  if (note.type !== 'text') {
    const dark = isDark();
    return (
      <div
        className={`q-note q-note--file${dark ? ' q-note--dark' : ''}`}
        data-floating-note="file"
        onPointerDown={(e) => beginMove(e, false)}
        onDoubleClick={() => void invokeQuietly('open_file', { path: note.path || note.url || '' })}
        {...rootHandlers}
      >
        <div className="q-note-file">
          {note.type === 'video' ? <VideoIcon size={28} /> : <FileIcon size={28} />}
          <p className="q-note-file__name">{String(note.name || noteTexts.fileNote)}</p>
          <p className="q-note-file__hint">{noteTexts.openSource}</p>
        </div>
        {buttons}
        {resizeHandle}
        {contextMenu}
      </div>
    );
  }

  // ---- text note ----

  const colors = textNoteColors(String(note.noteColor ?? ''), isDark());
  const style = {
    '--note-body': colors.body,
    '--note-header': colors.header,
    '--note-text': colors.text,
    '--note-icon': colors.icon,
    '--note-border': colors.border,
  } as CSSProperties;
  const textStyle: CSSProperties = { fontSize: 14 * zoom, lineHeight: 1.65 };
  const schedule = note.noteMode === 'schedule';
  const entries = readScheduleItems(note);
  const strip = form === 'medium' && !peek;
  const tagChoices: Array<[string, string]> = [
    ['', noteTexts.noTag],
    ...folders.map((f) => [f.id, folderPathLabel(folders as unknown as FolderRecord[], f.id) || f.name] as [string, string]),
  ];
  const zoomHint = formatShortcutLabel(noteTexts.altZoom(Math.round(zoom * 100)), platform);

  const onEditorKey = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Escape' || (event.key === 'Enter' && (event.ctrlKey || event.metaKey))) {
      event.preventDefault();
      (event.target as HTMLTextAreaElement).blur();
    }
  };

  return (
    <div
      className={`q-note q-note--text${strip ? ' q-note--strip' : ''}`}
      style={style}
      data-floating-note="text"
      data-note-form={strip ? 'medium' : 'large'}
      onPointerDown={(e) => beginMove(e, false)}
      {...rootHandlers}
    >
      <div
        className="q-note-header"
        onPointerDown={(e) => {
          e.stopPropagation();
          beginMove(e, true);
        }}
        onDoubleClick={(e) => {
          if ((e.target as HTMLElement).closest('[data-note-title], button, input')) return;
          switchForm(form === 'large' ? 'medium' : 'large', { durationMs: FORM_ANIMATION_MS });
        }}
      >
        <button
          type="button"
          className="q-note-icon"
          data-no-drag=""
          onClick={() => {
            if (form !== 'medium') return;
            setPeek(true);
            const size = formSize('large', note, sizeRef.current.width, true, window.innerWidth);
            void applySize(size.width, size.height, { durationMs: PEEK_OPEN_MS, temporary: true });
          }}
        >
          <NoteIcon size={14} />
        </button>
        {titleEditing ? (
          <input
            className="q-note-title-input"
            autoFocus
            value={titleDraft}
            onChange={(e) => setTitleDraft(e.target.value)}
            onBlur={commitTitle}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commitTitle();
              else if (e.key === 'Escape') setTitleEditing(false);
            }}
          />
        ) : (
          <span
            className="q-note-title"
            data-note-title=""
            onDoubleClick={() => {
              setTitleDraft(title);
              setTitleEditing(true);
            }}
          >
            {title || textRef.current.split('\n')[0] || noteTexts.defaultTitle}
          </span>
        )}
        {strip && !schedule && <span className="q-note-strip-text">{text}</span>}
        {buttons}
      </div>
      {colorPanel && (
        <div className="q-note-colors" ref={panelRef} data-no-drag="">
          {NOTE_THEMES.map((theme) => (
            <button
              key={theme.id}
              type="button"
              title={theme.label}
              aria-label={theme.label}
              style={{ background: theme.swatch }}
              onClick={() => {
                store({ noteColor: theme.id });
                setColorPanel(false);
              }}
            />
          ))}
        </div>
      )}
      {!strip && (
        <div className="q-note-body" title={zoomHint}>
          {schedule ? (
            <div className="q-note-schedule" data-no-drag="">
              {entries.length === 0 && <p className="q-note-schedule__empty">{noteTexts.noSchedule}</p>}
              {entries.map((entry) => (
                <div key={entry.id} className="q-note-entry" data-schedule-entry={entry.id} data-done={entry.done ? 'true' : 'false'}>
                  <input type="checkbox" checked={entry.done} onChange={() => patchEntry(entry.id, { done: !entry.done })} />
                  <select
                    className={`q-note-priority q-note-priority--${entry.priority}`}
                    value={entry.priority}
                    onChange={(e) => patchEntry(entry.id, { priority: normalizePriority(e.target.value) })}
                  >
                    {SCHEDULE_GRADES.map((g) => (
                      <option key={g} value={g}>
                        {g}
                      </option>
                    ))}
                  </select>
                  <span className="q-note-entry__text" style={textStyle}>
                    {entry.text}
                  </span>
                  <button type="button" className="q-note-entry__day" onClick={(e) => openPicker(entry.id, e.currentTarget, entry.startAt)}>
                    {relativeDayLabel(entry.startAt)}
                  </button>
                  <select value={entry.tagIds[0] ?? ''} onChange={(e) => patchEntry(entry.id, { tagIds: e.target.value ? [e.target.value] : [] })}>
                    {tagChoices.map(([id, text]) => (
                      <option key={id} value={id}>
                        {text}
                      </option>
                    ))}
                  </select>
                  <button type="button" title={noteTexts.deleteSchedule} aria-label={noteTexts.deleteSchedule} onClick={() => removeEntry(entry.id)}>
                    <CloseIcon size={12} />
                  </button>
                </div>
              ))}
              <div className="q-note-composer">
                <input
                  value={entryInput}
                  placeholder={noteTexts.addSchedule}
                  onChange={(e) => setEntryInput(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') addEntry();
                  }}
                />
                <select value={entryPriority} onChange={(e) => setEntryPriority(normalizePriority(e.target.value))}>
                  {SCHEDULE_GRADES.map((g) => (
                    <option key={g} value={g}>
                      {g}
                    </option>
                  ))}
                </select>
                <button type="button" onClick={(e) => openPicker(null, e.currentTarget, entryDay)}>
                  {relativeDayLabel(entryDay ?? undefined)}
                </button>
                <select value={chosenTag} onChange={(e) => setChosenTag(e.target.value)}>
                  {tagChoices.map(([id, text]) => (
                    <option key={id} value={id}>
                      {text}
                    </option>
                  ))}
                </select>
                <button type="button" onClick={addEntry}>
                  {noteTexts.add}
                </button>
              </div>
            </div>
          ) : editing ? (
            <textarea
              className="q-note-editor"
              autoFocus
              style={textStyle}
              value={text}
              placeholder={noteTexts.placeholder}
              onChange={(e) => onType(e.target.value)}
              onBlur={endEdit}
              onKeyDown={onEditorKey}
              data-note-text=""
            />
          ) : (
            <div className="q-note-display" style={textStyle} data-note-text="" onClick={() => setEditing(true)}>
              {text ? text : <span className="q-note-display__empty">{noteTexts.emptyDisplay}</span>}
            </div>
          )}
        </div>
      )}
      {picker && (
        <DayPicker
          state={picker}
          canClear={picker.entryId !== null}
          onMonth={(delta) => setPicker((p) => (p ? { ...p, ...shiftMonth(p.year, p.month, delta) } : p))}
          onPick={pickDay}
          onClose={() => setPicker(null)}
        />
      )}
      {resizeHandle}
      {contextMenu}
    </div>
  );
}

function shiftMonth(year: number, month: number, delta: number): { year: number; month: number } {
  const d = new Date(year, month + delta, 1);
  return { year: d.getFullYear(), month: d.getMonth() };
}

function DayPicker({
  state,
  canClear,
  onMonth,
  onPick,
  onClose,
}: {
  state: DayPickerState;
  canClear: boolean;
  onMonth: (delta: number) => void;
  onPick: (day: number | null) => void;
  onClose: () => void;
}) {
  const days = mondayMonthGrid(state.year, state.month);
  const today = startOfDay();
  return (
    <div
      className="q-note-daypicker"
      data-no-drag=""
      style={{ left: state.left, top: state.top, width: DAY_PICKER.width, height: DAY_PICKER.height }}
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
      }}
    >
      <div className="q-note-daypicker__head">
        <button type="button" aria-label={noteTexts.prevMonth} onClick={() => onMonth(-1)}>
          ‹
        </button>
        <span>{noteTexts.monthTitle(state.year, state.month + 1)}</span>
        <button type="button" aria-label={noteTexts.nextMonth} onClick={() => onMonth(1)}>
          ›
        </button>
      </div>
      <div className="q-note-daypicker__grid">
        {noteWeekHeadings.map((h) => (
          <span key={h} className="q-note-daypicker__heading">
            {h}
          </span>
        ))}
        {days.map((day) => {
          const d = new Date(day);
          return (
            <button
              key={day}
              type="button"
              data-day={day}
              data-outside={d.getMonth() !== state.month ? 'true' : 'false'}
              data-today={day === today ? 'true' : 'false'}
              onClick={() => onPick(day)}
            >
              {d.getDate()}
            </button>
          );
        })}
      </div>
      <div className="q-note-daypicker__foot">
        <button type="button" onClick={() => onPick(today)}>
          {noteTexts.today}
        </button>
        {canClear && (
          <button type="button" onClick={() => onPick(null)}>
            {noteTexts.clearDay}
          </button>
        )}
      </div>
    </div>
  );
}
