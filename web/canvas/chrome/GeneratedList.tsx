// The bottom-left list of generated media: entries of the board's generated copies and outputs,
// multi-select download, the markup editor's entry and centring the entry's node.
import { memo, useCallback, useEffect, useMemo, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';

import { exportItems } from '../../library/exportSelection';
import { toDisplaySource } from '../../shared/paths';
import type { CanvasModel } from '../CanvasModel';
import { openMarkupEditor, startMarkupEdit } from '../editor/MarkupEditor';
import type { SurfaceController } from '../surface';
import type { CanvasNodeRecord } from '../types';
import { GENERATED_LIST_KEY, readShownFlag, writeShownFlag } from './chromeRules';
import {
  anyWorking,
  entryName,
  entryPreview,
  entryPromptText,
  entryStatusText,
  entryTimeText,
  entryTitle,
  generatedEntries,
  generatedTexts as T,
  isFinished,
  shownEntries,
  toggleAll,
  type GeneratedEntry,
} from './generatedEntries';
import './generated.css';

interface ListProps {
  model: CanvasModel;
  controller: SurfaceController;
  nodes: readonly CanvasNodeRecord[];
}

export function GeneratedList({ model, controller, nodes }: ListProps) {
  const [open, setOpen] = useState(() => readShownFlag(GENERATED_LIST_KEY));
  const [multi, setMulti] = useState(false);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(() => new Set());
  const [, setTick] = useState(0);
  const entries = useMemo(() => generatedEntries(nodes), [nodes]);
  const working = useMemo(() => anyWorking(entries) || nodes.some((n) => n.ai?.status === 'working'), [entries, nodes]);
  const anyFinished = useMemo(() => entries.some(isFinished), [entries]);

  useEffect(() => writeShownFlag(GENERATED_LIST_KEY, open), [open]);

  // The running times count up while something is generating.
  useEffect(() => {
    if (!open || !working) return;
    const timer = setInterval(() => setTick((t) => t + 1), 1000);
    return () => clearInterval(timer);
  }, [open, working]);

  useEffect(() => {
    if (!anyFinished && multi) {
      setMulti(false);
      setChosen(new Set());
    }
  }, [anyFinished, multi]);

  const locate = useCallback(
    (entry: GeneratedEntry) => {
      const node = model.nodes.find((n) => n.id === entry.node.id);
      if (node) controller.centerNode(node, { select: true });
    },
    [model, controller],
  );

  const toggle = useCallback((entry: GeneratedEntry) => {
    if (!isFinished(entry)) return;
    setChosen((prev) => {
      const next = new Set(prev);
      if (next.has(entry.id)) next.delete(entry.id);
      else next.add(entry.id);
      return next;
    });
  }, []);

  const markup = useCallback(
    (entry: GeneratedEntry) => {
      const node = entry.node;
      const output = entry.output;
      if (!output) {
        openMarkupEditor(model, node.id);
        return;
      }
      const path = String(output.path ?? '').trim();
      const source = String(output.url ?? '').trim() || (path ? toDisplaySource(path) : '') || String(output.thumbnail ?? '');
      startMarkupEdit(model, {
        targetId: node.id,
        source,
        sourcePath: path,
        name: entryName(entry),
        x: node.x,
        y: node.y,
        nodeWidth: node.width,
        nodeHeight: node.height,
      });
    },
    [model],
  );

  const download = useCallback((items: GeneratedEntry[]) => exportItems(items.map((e) => e.item)), []);

  if (!open) {
    return (
      <button type="button" className="canvas-generated-toggle" data-canvas-generated-toggle="" title={T.show} onClick={() => setOpen(true)}>
        {T.heading} <span data-canvas-generated-count="">{entries.length}</span>
      </button>
    );
  }

  const { shown, capped } = shownEntries(entries);
  const chosenEntries = entries.filter((e) => chosen.has(e.id) && isFinished(e));
  const now = Date.now();
  const leaveMulti = () => {
    setMulti(false);
    setChosen(new Set());
  };

  return (
    <div className="canvas-generated" data-canvas-generated="">
      <div className="canvas-generated__header">
        <span className="canvas-generated__title">
          {T.heading} <span data-canvas-generated-count="">{entries.length}</span>
        </span>
        <span className="canvas-generated__actions">
          {anyFinished && (
            <button
              type="button"
              data-canvas-generated-multi={multi ? 'on' : 'off'}
              title={multi ? T.cancelTitle : T.multiTitle}
              onClick={() => (multi ? leaveMulti() : setMulti(true))}
            >
              {multi ? T.cancel : T.multi}
            </button>
          )}
          <button
            type="button"
            data-canvas-generated-fit=""
            title={T.fitTitle}
            aria-label={T.fitTitle}
            disabled={entries.length === 0}
            onClick={() => controller.fitNodes([...new Set(entries.map((e) => e.node.id))])}
          >
            ⤢
          </button>
          <button type="button" data-canvas-generated-close="" title={T.hide} aria-label={T.hide} onClick={() => setOpen(false)}>
            ×
          </button>
        </span>
      </div>
      {multi && (
        <div className="canvas-generated__bar" data-canvas-generated-bar="">
          <button type="button" data-canvas-generated-all="" onClick={() => setChosen((prev) => toggleAll(entries, prev))}>
            {T.selectAll}
          </button>
          <span data-canvas-generated-chosen="">{T.chosen(chosenEntries.length)}</span>
          <button
            type="button"
            className="primary"
            data-canvas-generated-download=""
            disabled={chosenEntries.length === 0}
            onClick={() =>
              void download(chosenEntries).then((result) => {
                if (result && result.ok > 0) leaveMulti();
              })
            }
          >
            {T.download}
          </button>
        </div>
      )}
      {capped && <div className="canvas-generated__note" data-canvas-generated-capped="">{T.capped(shown.length)}</div>}
      <div className="canvas-generated__list">
        {shown.length === 0 && <div className="canvas-generated__note">{T.empty}</div>}
        {shown.map((entry) => (
          <GeneratedRow
            key={entry.id}
            entry={entry}
            multi={multi}
            chosen={chosen.has(entry.id)}
            statusText={entryStatusText(entry, now)}
            onActivate={multi ? toggle : locate}
            onMarkup={markup}
            onDownload={(e) => void download([e])}
          />
        ))}
      </div>
    </div>
  );
}

interface RowProps {
  entry: GeneratedEntry;
  multi: boolean;
  chosen: boolean;
  statusText: string;
  onActivate(entry: GeneratedEntry): void;
  onMarkup(entry: GeneratedEntry): void;
  onDownload(entry: GeneratedEntry): void;
}

const GeneratedRow = memo(
  function GeneratedRow({ entry, multi, chosen, statusText, onActivate, onMarkup, onDownload }: RowProps) {
    const finished = isFinished(entry);
    const preview = entry.status === 'success' ? entryPreview(entry) : '';
    const onKey = (e: ReactKeyboardEvent) => {
      if (e.target !== e.currentTarget) return;
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        onActivate(entry);
      }
    };
    return (
      <div
        className="canvas-generated__entry"
        role="button"
        tabIndex={0}
        data-canvas-generated-entry={entry.id}
        data-status={entry.status}
        data-chosen={chosen ? 'true' : undefined}
        title={entryTitle(entry)}
        onClick={() => onActivate(entry)}
        onKeyDown={onKey}
      >
        <span className="canvas-generated__preview">
          {!preview ? (
            <span className="canvas-generated__icon">{entry.status === 'error' ? '!' : entry.status === 'working' ? '…' : entry.mediaType === 'video' ? '▶' : '▧'}</span>
          ) : entry.mediaType === 'video' ? (
            <video src={preview} muted loop autoPlay playsInline preload="metadata" />
          ) : (
            <img src={preview} alt="" loading="lazy" decoding="async" draggable={false} />
          )}
          {multi && finished && <span className="canvas-generated__check">{chosen ? '✓' : ''}</span>}
        </span>
        <span className="canvas-generated__body">
          <span className="canvas-generated__line">
            <span className="canvas-generated__status" data-canvas-generated-status="">
              {statusText}
            </span>
            <span className="canvas-generated__time">{entryTimeText(entry)}</span>
          </span>
          <span className="canvas-generated__name">{entryName(entry)}</span>
          <span className="canvas-generated__prompt">{entryPromptText(entry)}</span>
          {finished && !multi && (
            <span className="canvas-generated__buttons">
              {entry.mediaType === 'image' && (
                <button
                  type="button"
                  data-canvas-generated-markup=""
                  onClick={(e) => {
                    e.stopPropagation();
                    onMarkup(entry);
                  }}
                >
                  {T.markup}
                </button>
              )}
              <button
                type="button"
                data-canvas-generated-entry-download=""
                onClick={(e) => {
                  e.stopPropagation();
                  onDownload(entry);
                }}
              >
                {T.download}
              </button>
            </span>
          )}
        </span>
      </div>
    );
  },
  (a, b) =>
    a.entry.node === b.entry.node &&
    a.entry.output === b.entry.output &&
    a.multi === b.multi &&
    a.chosen === b.chosen &&
    a.statusText === b.statusText &&
    a.onActivate === b.onActivate &&
    a.onMarkup === b.onMarkup,
);
