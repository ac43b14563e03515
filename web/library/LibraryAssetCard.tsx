// Longer than 600 lines on purpose: one card's media, text and remark editors, toolbar and size
// handle share the card's edit state and its single-click rule; the card is memoised as a whole.
// One card of the library grid: the item's media or text, its remarks and AI terms, a toolbar of
// actions, in-place text and remark editing, copying and the card-size handle.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type SyntheticEvent,
} from 'react';

import { formatShortcutLabel } from '../shared/capabilities';
import { copyItem, openWithSystem, revealItem, saveItemAs } from './cardActions';
import {
  cardScale,
  fullImageSource,
  isLocalPathText,
  isOpenableUrl,
  metadataLine,
  playableVideoSource,
  shownImageSource,
  textItemLink,
  thumbnailSource,
  videoStill,
} from './cardHelpers';
import { profileSwatches, profileTerms } from './glimraProfile';
import { CARD_WIDTH_RANGE, clampNumber, knownMediaSize, MEDIA_HEIGHT_RANGE } from './gridLayout';
import {
  CheckIcon,
  CopyIcon,
  FileIcon,
  FolderOutIcon,
  LinkIcon,
  LockIcon,
  NoteIcon,
  PlayIcon,
  RevealIcon,
  SaveIcon,
  StarIcon,
  TagIcon,
  TrashIcon,
  VideoIcon,
} from '../shared/icons';
import { remarkLines } from './items';
import { LazyImage } from './LazyImage';
import { naturalImageSize } from './pageMedia';
import { cardTexts } from './strings';
import type { LibraryItem, MediaSize } from './types';

export const LINK_CLICK_DELAY_MS = 220;
export const LONG_TEXT_CHARS = 80;
/**
 * How much of a text the card lays out: folded (five lines) and unfolded (a 500-pixel scroll box).
 * A pasted text may be megabytes long; it is stored whole and edited whole, but laying all of it out
 * would hold the page for seconds.
 */
export const FOLDED_TEXT_CHARS = 1000;
export const UNFOLDED_TEXT_CHARS = 20000;
export const LARGE_LIST_THUMB_DELAY_MS = 120;
export const COPIED_MS = 2000;

/**
 * Sizes learnt from full images, by item and source, the most recent last. A card is made again
 * each time it scrolls back into view: without these it fetched the full file again each time
 * (thousands of files on every pass through a large library).
 */
export const LEARNT_SIZES_LIMIT = 20_000;
const learntSizes = new Map<string, MediaSize>();

function rememberLearntSize(key: string, size: MediaSize): void {
  learntSizes.delete(key);
  learntSizes.set(key, size);
  while (learntSizes.size > LEARNT_SIZES_LIMIT) learntSizes.delete(learntSizes.keys().next().value!);
}

export function forgetLearntSizesForTests(): void {
  learntSizes.clear();
}

export interface LibraryAssetCardProps {
  item: LibraryItem;
  cardWidth: number;
  mediaHeight: number;
  isResizing: boolean;
  onResizeStart: () => void;
  onResize: (width: number, mediaHeight: number) => void;
  onResizeEnd: () => void;
  onRemove: (item: LibraryItem) => void;
  onRemoveFromFolder: (item: LibraryItem) => void;
  onTogglePin: (item: LibraryItem) => void;
  onImageClick: (displaySource: string, item: LibraryItem, thumbnailSource: string) => void;
  onVideoClick: (item: LibraryItem) => void;
  isSelectMode: boolean;
  isSelected: boolean;
  onToggleSelect: (event: ReactMouseEvent, item: LibraryItem) => void;
  onUpdateRemark: (id: string, remark: string, lines: string[]) => void;
  onUpdateText: (id: string, text: string) => void;
  onTextEditStart: (id: string) => void;
  onTextEditEnd: (id: string) => void;
  showToast: (message: string) => void;
  onEnsureThumbnail: (item: LibraryItem) => void;
  onCreateFloatingNote?: (item: LibraryItem) => void;
  onMediaDimensionsResolved: (id: string, size: MediaSize) => void;
  preferFullImageSource?: boolean;
  optimizeLargeList?: boolean;
  selectionScopeKey?: string;
  actionContext?: unknown;
}

type RemarkEdit = { index: number | 'new'; draft: string } | null;

function isTextField(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
}

/** Runs `single` after a short wait unless a double click cancels it. */
function useSingleClick(): { single: (run: () => void) => void; cancel: () => void } {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cancel = useCallback(() => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = undefined;
  }, []);
  const single = useCallback(
    (run: () => void) => {
      cancel();
      timer.current = setTimeout(() => {
        timer.current = undefined;
        run();
      }, LINK_CLICK_DELAY_MS);
    },
    [cancel],
  );
  useEffect(() => cancel, [cancel]);
  return { single, cancel };
}

function CardImpl(props: LibraryAssetCardProps) {
  const { item, cardWidth, mediaHeight, isSelectMode, isSelected, optimizeLargeList = false } = props;
  const propsRef = useRef(props);
  propsRef.current = props;

  const boxRef = useRef<HTMLDivElement>(null);
  const [hovered, setHovered] = useState(false);
  const [copied, setCopied] = useState(false);
  const [textExpanded, setTextExpanded] = useState(false);
  const [textDraft, setTextDraft] = useState<string | null>(null);
  const [remarkEdit, setRemarkEdit] = useState<RemarkEdit>(null);
  const [remarksExpanded, setRemarksExpanded] = useState(false);
  const [detected, setDetected] = useState<{ id: string; size: MediaSize; full: boolean } | null>(null);
  const skipTextBlur = useRef(false);
  const skipRemarkBlur = useRef(false);
  const sizeProbeStarted = useRef<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const linkClick = useSingleClick();
  const chipClick = useSingleClick();

  // A source that failed to load (a missing file) shows the card's own placeholder, not the
  // browser's broken-image box; another source tries again.
  const [failedImage, setFailedImage] = useState<string | null>(null);
  // The text edit this card has open, by item: it is ended when the card shows another item or goes.
  const editingText = useRef<string | null>(null);

  // The grid hands a card that left the view to another item. Whatever the card knew of the item
  // before is dropped in the same render, so not one frame shows the new item with the old one's
  // editor, pointer state, copy mark or failed source; the learnt size is kept by item id.
  const [shownId, setShownId] = useState(item.id);
  if (shownId !== item.id) {
    setShownId(item.id);
    setHovered(false);
    setCopied(false);
    setTextExpanded(false);
    setTextDraft(null);
    setRemarkEdit(null);
    setRemarksExpanded(false);
    setFailedImage(null);
  }
  const firstId = useRef(item.id);
  useLayoutEffect(() => {
    if (firstId.current === item.id) return;
    const previous = firstId.current;
    firstId.current = item.id;
    skipTextBlur.current = false;
    skipRemarkBlur.current = false;
    clearTimeout(copiedTimer.current);
    if (editingText.current === previous) {
      editingText.current = null;
      propsRef.current.onTextEditEnd(previous);
    }
    // The pointer may rest on the card as it takes the new item: no enter event would come.
    if (boxRef.current?.matches(':hover')) setHovered(true);
  }, [item.id]);
  useEffect(
    () => () => {
      clearTimeout(copiedTimer.current);
      if (editingText.current !== null) propsRef.current.onTextEditEnd(editingText.current);
    },
    [],
  );

  const isMedia = item.type === 'image' || item.type === 'video';
  const detectedSize = detected && detected.id === item.id ? detected.size : undefined;
  const mediaSize = knownMediaSize(item, detectedSize);
  const look = cardScale(cardWidth);

  const learnSize = useCallback((size: MediaSize, full: boolean) => {
    const current = propsRef.current.item;
    if (!(size.width > 0 && size.height > 0)) return;
    setDetected((old) => {
      if (old && old.id === current.id) {
        // The full image's size wins over what a thumbnail shows.
        if (old.full && !full) return old;
        if (old.full === full && old.size.width === size.width && old.size.height === size.height) return old;
      }
      return { id: current.id, size, full };
    });
    propsRef.current.onMediaDimensionsResolved(current.id, size);
  }, []);

  // ---- copy ----

  const runCopy = useCallback(async () => {
    const result = await copyItem(propsRef.current.item);
    propsRef.current.showToast(result.message);
    if (!result.ok) return;
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  }, []);

  useEffect(() => {
    if (!hovered) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.repeat || event.key.toLowerCase() !== 'c' || !(event.ctrlKey || event.metaKey)) return;
      if (isTextField(document.activeElement)) return;
      event.preventDefault();
      event.stopPropagation();
      void runCopy();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [hovered, runCopy]);

  // ---- text editing ----

  const startTextEdit = () => {
    if (isSelectMode || textDraft !== null) return;
    linkClick.cancel();
    setTextDraft(item.content ?? '');
    editingText.current = item.id;
    props.onTextEditStart(item.id);
  };

  const finishTextEdit = (save: boolean) => {
    const draft = textDraft;
    setTextDraft(null);
    if (save && draft !== null) {
      if (draft.trim() === '') {
        props.showToast(cardTexts.textEmpty);
      } else if (draft !== (item.content ?? '')) {
        props.onUpdateText(item.id, draft);
        props.showToast(cardTexts.textUpdated);
      }
    }
    editingText.current = null;
    props.onTextEditEnd(item.id);
  };

  const onTextKeyDown = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      skipTextBlur.current = true;
      finishTextEdit(true);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      skipTextBlur.current = true;
      finishTextEdit(false);
    }
  };

  const onTextBlur = () => {
    if (skipTextBlur.current) {
      skipTextBlur.current = false;
      return;
    }
    finishTextEdit(true);
  };

  // ---- remarks ----

  const lines = remarkLines(item);

  const saveRemark = (edit: NonNullable<RemarkEdit>) => {
    const text = edit.draft.trim();
    const next = [...lines];
    if (edit.index === 'new') {
      if (text) next.push(text);
    } else if (text) {
      next[edit.index] = text;
    } else {
      next.splice(edit.index, 1);
    }
    const cleaned = next.map((l) => l.trim()).filter(Boolean);
    const same = cleaned.length === lines.length && cleaned.every((l, i) => l === lines[i]);
    if (!same) props.onUpdateRemark(item.id, cleaned.join('\n'), cleaned);
  };

  const openRemarkEditor = (index: number | 'new') => {
    if (remarkEdit) saveRemark(remarkEdit);
    skipRemarkBlur.current = remarkEdit !== null;
    setRemarkEdit({ index, draft: index === 'new' ? '' : lines[index] ?? '' });
  };

  const finishRemark = (save: boolean) => {
    const edit = remarkEdit;
    setRemarkEdit(null);
    if (save && edit) saveRemark(edit);
  };

  const onRemarkKeyDown = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      skipRemarkBlur.current = true;
      finishRemark(true);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      skipRemarkBlur.current = true;
      finishRemark(false);
    }
  };

  const onRemarkBlur = () => {
    if (skipRemarkBlur.current) {
      skipRemarkBlur.current = false;
      return;
    }
    finishRemark(true);
  };

  // ---- thumbnails and sizes ----

  const shown = item.type === 'image' ? shownImageSource(item, props.preferFullImageSource ?? false) : '';
  const probeNaturalSize = useCallback(() => {
    const current = propsRef.current.item;
    if (knownMediaSize(current) || sizeProbeStarted.current === current.id) return;
    const source = fullImageSource(current);
    if (!source) return;
    sizeProbeStarted.current = current.id;
    const key = `${current.id}|${source}`;
    const learnt = learntSizes.get(key);
    if (learnt) {
      learnSize(learnt, true);
      return;
    }
    void naturalImageSize(source).then((size) => {
      if (!size) return;
      rememberLearntSize(key, size);
      if (propsRef.current.item.id === current.id) learnSize(size, true);
    });
  }, [learnSize]);

  const onImageVisible = useCallback(() => {
    propsRef.current.onEnsureThumbnail(propsRef.current.item);
    probeNaturalSize();
  }, [probeNaturalSize]);

  useEffect(() => {
    if (item.type !== 'image' || shown) return undefined;
    if (!optimizeLargeList) {
      propsRef.current.onEnsureThumbnail(item);
      return undefined;
    }
    const timer = setTimeout(() => propsRef.current.onEnsureThumbnail(propsRef.current.item), LARGE_LIST_THUMB_DELAY_MS);
    return () => clearTimeout(timer);
  }, [item, shown, optimizeLargeList]);

  const onImageLoad = (event: SyntheticEvent<HTMLImageElement>) => {
    const image = event.currentTarget;
    // Only what this item's own source loaded: the element may have shown another item before.
    if (image.getAttribute('src') !== shown) return;
    if (!knownMediaSize(item)) learnSize({ width: image.naturalWidth, height: image.naturalHeight }, false);
  };

  // ---- resize handle ----

  const onResizeMouseDown = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const startX = event.clientX;
    const startY = event.clientY;
    const startWidth = boxRef.current?.getBoundingClientRect().width || 320;
    const startMedia = mediaHeight;
    props.onResizeStart();
    const onMove = (e: MouseEvent) => {
      propsRef.current.onResize(
        clampNumber(startWidth + (e.clientX - startX), CARD_WIDTH_RANGE[0], CARD_WIDTH_RANGE[1]),
        clampNumber(startMedia + (e.clientY - startY), MEDIA_HEIGHT_RANGE[0], MEDIA_HEIGHT_RANGE[1]),
      );
    };
    const onUp = () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
      propsRef.current.onResizeEnd();
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
  };

  // ---- content ----

  const onCardClickCapture = (event: ReactMouseEvent) => {
    if (!isSelectMode) return;
    event.preventDefault();
    event.stopPropagation();
    props.onToggleSelect(event, item);
  };

  const mediaStyle: CSSProperties = mediaSize
    ? { aspectRatio: `${mediaSize.width} / ${mediaSize.height}` }
    : { height: mediaHeight };

  const renderImage = () => {
    const caption = item.name || item.content || 'image';
    return (
      <div className="library-card__media" style={mediaStyle}>
        {shown && failedImage !== shown ? (
          <LazyImage
            src={shown}
            owner={item.id}
            alt={caption}
            className="library-card__image"
            title={cardTexts.preview}
            onVisible={onImageVisible}
            onLoad={onImageLoad}
            onError={(event) => {
              if (event.currentTarget.getAttribute('src') === shown) setFailedImage(shown);
            }}
            onClick={() => {
              if (isSelectMode) return;
              const full = fullImageSource(item) || thumbnailSource(item);
              props.onImageClick(full, item, thumbnailSource(item) || full);
            }}
          />
        ) : (
          <div className="library-card__placeholder" aria-hidden="true" />
        )}
        <div className="library-card__caption">{caption}</div>
      </div>
    );
  };

  const renderVideo = () => {
    const playable = playableVideoSource(item);
    const playing = hovered && !isSelectMode && playable !== '';
    const still = videoStill(item);
    return (
      <div
        className="library-card__media library-card__media--video"
        style={mediaStyle}
        title={cardTexts.videoTitle}
        onClick={() => {
          if (!isSelectMode) props.onVideoClick(item);
        }}
      >
        {/* The still stays under the playing preview: a press that came before the hover
            started it is released over the same card, and makes its click. */}
        {still ? (
          <img className="library-card__image library-card__image--still" src={still} alt="" draggable={false} />
        ) : (
          <div className="library-card__placeholder library-card__placeholder--video">
            <VideoIcon size={28} />
          </div>
        )}
        {playing && (
          <video
            className="library-card__video library-card__video--over"
            src={playable}
            muted
            loop
            playsInline
            autoPlay
            onLoadedMetadata={(e) => {
              const v = e.currentTarget;
              if (!knownMediaSize(item)) learnSize({ width: v.videoWidth, height: v.videoHeight }, true);
            }}
          />
        )}
        {!playing && (
          <span className="library-card__play" aria-hidden="true">
            <PlayIcon size={16} />
          </span>
        )}
      </div>
    );
  };

  const renderFile = () => (
    <button
      type="button"
      className="library-card__file"
      title={cardTexts.openFile}
      onClick={() => {
        if (isSelectMode || !item.path) return;
        void openWithSystem(item.path).catch(() => undefined);
      }}
    >
      <FileIcon size={28} />
      <span className="library-card__file-name">{item.name || item.path || ''}</span>
    </button>
  );

  const renderTextEditor = () => (
    <div className="library-card__editor">
      <textarea
        className="library-card__textarea"
        value={textDraft ?? ''}
        placeholder={cardTexts.editTextPlaceholder}
        autoFocus
        onChange={(e) => setTextDraft(e.target.value)}
        onKeyDown={onTextKeyDown}
        onBlur={onTextBlur}
      />
      <div className="library-card__hint">{cardTexts.editTextHint(formatShortcutLabel('Ctrl + Enter'))}</div>
    </div>
  );

  const renderText = () => {
    if (textDraft !== null) return renderTextEditor();
    const link = textItemLink(item);
    if (link) {
      return (
        <button
          type="button"
          className="library-card__link"
          title={cardTexts.linkTitle}
          onClick={() => {
            if (isSelectMode) return;
            linkClick.single(() => {
              void openWithSystem(link).catch(() => propsRef.current.showToast(cardTexts.openUrlFailed));
            });
          }}
          onDoubleClick={startTextEdit}
        >
          <LinkIcon />
          <span>{link}</span>
        </button>
      );
    }
    const content = item.content ?? '';
    const long = content.length > LONG_TEXT_CHARS;
    const shownText = textPrefix(content, textExpanded ? UNFOLDED_TEXT_CHARS : FOLDED_TEXT_CHARS);
    return (
      <div className="library-card__text-block">
        <div
          className={`library-card__text${textExpanded ? ' library-card__text--expanded' : ''}`}
          title={cardTexts.editTextTitle}
          onDoubleClick={startTextEdit}
        >
          {shownText}
        </div>
        {long && (
          <button type="button" className="library-card__more" onClick={() => setTextExpanded((v) => !v)}>
            {textExpanded ? cardTexts.collapse : cardTexts.expand}
          </button>
        )}
      </div>
    );
  };

  const showRemarks = !isMedia || hovered || remarkEdit !== null;
  const longRemarks = lines.length > 2 || lines.some((l) => l.length > 48);
  const renderRemarks = () => {
    if (!showRemarks || (lines.length === 0 && remarkEdit === null)) return null;
    return (
      <div className="library-card__remarks">
        <div
          className={`library-card__chips${longRemarks && !remarksExpanded ? ' library-card__chips--limited' : ''}`}
        >
          {lines.map((line, index) =>
            remarkEdit?.index === index ? null : isOpenableUrl(line) ? (
              <button
                type="button"
                key={`${index}:${line}`}
                className="library-card__chip library-card__chip--link"
                title={cardTexts.remarkLinkTitle}
                onClick={() =>
                  chipClick.single(() => {
                    void openWithSystem(line.trim()).catch(() => propsRef.current.showToast(cardTexts.openUrlFailed));
                  })
                }
                onDoubleClick={() => {
                  chipClick.cancel();
                  openRemarkEditor(index);
                }}
              >
                {line}
              </button>
            ) : (
              <button
                type="button"
                key={`${index}:${line}`}
                className="library-card__chip"
                title={cardTexts.remarkEditTitle}
                onClick={() => openRemarkEditor(index)}
              >
                {line}
              </button>
            ),
          )}
        </div>
        {longRemarks && (
          <button type="button" className="library-card__more" onClick={() => setRemarksExpanded((v) => !v)}>
            {remarksExpanded ? cardTexts.collapseRemarks : cardTexts.expandRemarks}
          </button>
        )}
        {remarkEdit !== null && (
          <textarea
            className="library-card__textarea library-card__textarea--remark"
            rows={3}
            value={remarkEdit.draft}
            placeholder={cardTexts.remarkPlaceholder}
            autoFocus
            onChange={(e) => setRemarkEdit({ ...remarkEdit, draft: e.target.value })}
            onKeyDown={onRemarkKeyDown}
            onBlur={onRemarkBlur}
          />
        )}
      </div>
    );
  };

  const renderAiTerms = () => {
    if (item.type !== 'image' || !hovered) return null;
    const terms = profileTerms(item.glimraProfile);
    if (terms.length === 0) return null;
    const swatches = profileSwatches(item.glimraProfile);
    return (
      <div className="library-card__ai" data-library-ai-terms="">
        {swatches.length > 0 && (
          <div className="library-card__swatches" style={{ gap: look.swatchGap }}>
            {swatches.map((s) => (
              <span
                key={s.label}
                className="library-card__swatch"
                title={s.label}
                style={{ background: s.colour, width: look.swatchSize, height: look.swatchSize }}
              />
            ))}
          </div>
        )}
        <div className="library-card__terms">
          {terms.map((t) => (
            <span key={t} className="library-card__term">
              {t}
            </span>
          ))}
        </div>
      </div>
    );
  };

  const revealable = isLocalPathText(item.path);
  const renderToolbar = () => {
    if (!hovered || isSelectMode) return null;
    const pinned = Boolean(item.isQuickAccess);
    const size = look.compactToolbar ? 12 : 14;
    return (
      <div className={`library-card__toolbar${look.compactToolbar ? ' library-card__toolbar--compact' : ''}`}>
        <button type="button" title={cardTexts.addRemark} aria-label={cardTexts.addRemark} onClick={() => openRemarkEditor('new')}>
          <TagIcon size={size} />
        </button>
        <button
          type="button"
          title={pinned ? cardTexts.unpin : cardTexts.pin}
          aria-label={pinned ? cardTexts.unpin : cardTexts.pin}
          data-pinned={pinned ? 'true' : 'false'}
          onClick={() => props.onTogglePin(item)}
        >
          <StarIcon size={size} filled={pinned} />
        </button>
        {props.onCreateFloatingNote && (
          <button
            type="button"
            title={cardTexts.floatingNote}
            aria-label={cardTexts.floatingNote}
            onClick={() => props.onCreateFloatingNote?.(item)}
          >
            <NoteIcon size={size} />
          </button>
        )}
        {item.folderId && (
          <button
            type="button"
            title={cardTexts.removeFromFolder}
            aria-label={cardTexts.removeFromFolder}
            onClick={() => props.onRemoveFromFolder(item)}
          >
            <FolderOutIcon size={size} />
          </button>
        )}
        {revealable && (
          <button
            type="button"
            title={cardTexts.reveal}
            aria-label={cardTexts.reveal}
            onClick={() => {
              void revealItem(item).then((message) => message && propsRef.current.showToast(message));
            }}
          >
            <RevealIcon size={size} />
          </button>
        )}
        <button
          type="button"
          title={cardTexts.saveAs}
          aria-label={cardTexts.saveAs}
          onClick={() => {
            void saveItemAs(item).then((message) => message && propsRef.current.showToast(message));
          }}
        >
          <SaveIcon size={size} />
        </button>
        <button
          type="button"
          title={cardTexts.copy(formatShortcutLabel('Ctrl+C'))}
          aria-label={cardTexts.copy(formatShortcutLabel('Ctrl+C'))}
          onClick={() => void runCopy()}
        >
          {copied ? <CheckIcon size={size} /> : <CopyIcon size={size} />}
        </button>
        <button
          type="button"
          className="library-card__delete"
          title={pinned ? cardTexts.locked : cardTexts.delete}
          aria-label={pinned ? cardTexts.locked : cardTexts.delete}
          onClick={() => props.onRemove(item)}
        >
          {pinned ? <LockIcon size={size} /> : <TrashIcon size={size} />}
        </button>
      </div>
    );
  };

  // No content-visibility on the cards: WebKit keeps each card that had it after the card left the
  // page (some 15 kB a card, 40-50 MB a pass through 3,200 cards, never given back), and the grid
  // renders only the cards near the view anyway.
  const boxStyle: CSSProperties = {
    borderRadius: look.radius,
    ['--library-card-panel-radius' as string]: `${look.panelRadius}px`,
    ['--library-card-chip-radius' as string]: `${look.chipRadius}px`,
  };

  return (
    <div
      ref={boxRef}
      className={`library-card library-card--${isMedia ? 'media' : item.type === 'file' ? 'file' : 'text'}`}
      data-library-card={item.id}
      data-item-type={item.type}
      data-selected={isSelectMode && isSelected ? 'true' : 'false'}
      style={boxStyle}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onClickCapture={onCardClickCapture}
    >
      {isSelectMode && (
        <span className="library-card__check" data-checked={isSelected ? 'true' : 'false'} aria-hidden="true">
          {isSelected && <CheckIcon size={12} />}
        </span>
      )}
      {renderToolbar()}
      {item.type === 'image' && renderImage()}
      {item.type === 'video' && renderVideo()}
      {isMedia && <div className="library-card__meta">{metadataLine(item, mediaSize)}</div>}
      {item.type === 'file' && renderFile()}
      {item.type !== 'image' && item.type !== 'video' && item.type !== 'file' && renderText()}
      {renderAiTerms()}
      {renderRemarks()}
      {hovered && !isSelectMode && (
        <div
          className="library-card__resize"
          title={cardTexts.resize}
          onMouseDown={onResizeMouseDown}
          aria-hidden="true"
        />
      )}
    </div>
  );
}

/** The first `limit` characters of a text (not splitting a surrogate pair), with an ellipsis when cut. */
export function textPrefix(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}…`;
}

const RENDER_KEYS: ReadonlyArray<keyof LibraryAssetCardProps> = [
  'item',
  'cardWidth',
  'mediaHeight',
  'isResizing',
  'isSelectMode',
  'isSelected',
  'preferFullImageSource',
  'optimizeLargeList',
  'selectionScopeKey',
  'actionContext',
];

export const LibraryAssetCard = memo(CardImpl, (before, after) =>
  RENDER_KEYS.every((key) => Object.is(before[key], after[key])),
);
