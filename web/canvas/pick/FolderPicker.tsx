// The folder picker: a floating list beside the sidebar entry that opened it; a click adds one
// asset, the button below adds everything loaded.
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';

import { thumbnailSource, videoStill } from '../../library/cardHelpers';
import type { LibraryItem } from '../../library/types';
import type { CanvasModel } from '../CanvasModel';
import { pageFolderPicker, PICKER_END_DISTANCE, pickerFooter, type FolderPickerModel } from './folderPicker';
import { assetDisplaySource, LibraryAssetAdder } from './libraryAssets';
import { assetTexts, pickerTexts } from './pickTexts';
import './pick.css';

function entryImage(item: LibraryItem): string {
  if (item.type === 'video') return videoStill(item);
  return thumbnailSource(item) || assetDisplaySource(item);
}

function entryName(item: LibraryItem): string {
  return String(item.name || item.content || (item.type === 'video' ? assetTexts.video : assetTexts.image));
}

export function FolderPicker({ model, picker = pageFolderPicker() }: { model: CanvasModel; picker?: FolderPickerModel }) {
  const state = useSyncExternalStore(picker.subscribe, picker.getState, picker.getState);
  const adder = useMemo(() => new LibraryAssetAdder(model), [model]);
  const rootRef = useRef<HTMLDivElement>(null);
  const request = state.request;

  // A press outside (other than on a sidebar entry, which opens its own list) or Escape closes it.
  useEffect(() => {
    if (!request) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target instanceof Element ? e.target : null;
      if (t && (rootRef.current?.contains(t) || t.closest('[data-folder-row], [data-folder-home]'))) return;
      picker.close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') picker.close();
    };
    document.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [picker, request]);

  // Leaving the workbench closes it.
  useEffect(() => () => picker.close(), [picker]);

  if (!request) return null;
  const onScroll = (el: HTMLDivElement) => {
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= PICKER_END_DISTANCE) void picker.reachedEnd();
  };
  const footer = pickerFooter(state);
  const host = document.querySelector('[data-mobrel-theme]') ?? document.body;
  const view = (
    <div
      ref={rootRef}
      className="canvas-picker"
      data-canvas-picker={request.folderId ?? 'all'}
      data-canvas-floating-layer="true"
      style={{ left: request.left, top: request.top }}
    >
      <div className="canvas-picker__header">
        <span className="canvas-picker__title">{request.title}</span>
        <span className="canvas-picker__count" data-canvas-picker-count="">
          {state.total === null ? pickerTexts.counting : pickerTexts.count(state.total)}
        </span>
        <button type="button" className="canvas-picker__close" title={pickerTexts.close} aria-label={pickerTexts.close} onClick={() => picker.close()}>
          ×
        </button>
      </div>
      {state.status === 'notReady' && <div className="canvas-picker__status">{pickerTexts.notReady}</div>}
      {state.status === 'failed' && (
        <button type="button" className="canvas-picker__status canvas-picker__retry" data-canvas-picker-retry="" onClick={() => void picker.retry()}>
          {pickerTexts.failed}
        </button>
      )}
      <div className="canvas-picker__list" data-canvas-picker-list="" onScroll={(e) => onScroll(e.currentTarget)}>
        {state.entries.slice(0, state.shown).map((item) => {
          const src = entryImage(item);
          return (
            <button
              key={item.id}
              type="button"
              className="canvas-picker__entry"
              data-canvas-picker-entry={item.id}
              data-kind={item.type}
              title={entryName(item)}
              onClick={() => {
                picker.close();
                void model.addLibraryAsset(item.id, null, { toast: true });
              }}
            >
              {src ? <img src={src} alt="" loading="lazy" decoding="async" draggable={false} /> : <span className="canvas-picker__blank" />}
              {item.type === 'video' && <span className="canvas-picker__play">▶</span>}
              <span className="canvas-picker__name">{entryName(item)}</span>
            </button>
          );
        })}
        {footer && <div className="canvas-picker__footer" data-canvas-picker-footer="">{footer}</div>}
      </div>
      {state.entries.length > 0 && (
        <button
          type="button"
          className="canvas-picker__add-all"
          data-canvas-picker-add-all=""
          onClick={() => {
            const entries = state.entries;
            picker.close();
            adder.addLoadedAssets(entries);
          }}
        >
          {pickerTexts.addAll(state.entries.length)}
        </button>
      )}
    </div>
  );
  return createPortal(view, host);
}
