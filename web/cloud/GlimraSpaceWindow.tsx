// The Glimra-space panel: the community gallery's shared prompts, node presets and workflows,
// filtered and searched, with copying a prompt and adding an item to the open canvas.
import { useCallback, useEffect, useRef, useState } from 'react';

import { clipboard } from '../shared/shell/plugins';
import {
  browserGalleryApi,
  failureText,
  type GlimraSpaceApi,
  type GlimraSpaceItem,
  type GlimraSpaceKind,
  headerFigures,
  inApplicationShell,
  isPromptShare,
  itemsOfList,
  KIND_FILTERS,
  KIND_LABELS,
  shellGalleryApi,
  shownDate,
} from './glimraSpace';
import { canvasCodec, type ImageCodec, type ShareForm } from './glimraShare';
import { emptyShareForm, GlimraShareDialog, type GlimraShareDialogProps } from './GlimraShareDialog';
import { glimraShareTexts, glimraSpaceTexts as t } from './strings';
import './glimraSpace.css';

export interface GlimraSpaceWindowProps {
  embedded?: boolean;
  onClose?: () => void;
  /** Adds a downloaded item to the canvas; its text becomes the notice. */
  onAddToCanvas?: (item: GlimraSpaceItem, downloaded: unknown) => Promise<string> | string;
  /** The gallery requests; by default the commands in the application, the cloud in a browser. */
  api?: GlimraSpaceApi;
  /** Writes a copied prompt; the shell's clipboard by default. */
  writeClipboard?: (text: string) => Promise<void>;
  /** Decodes and encodes share images; the page's canvas by default. */
  codec?: ImageCodec;
  /** The share dialog's pickers of the application's presets, workflows and images. */
  templateOptions?: GlimraShareDialogProps['templateOptions'];
  onPrepareTemplate?: GlimraShareDialogProps['onPrepareTemplate'];
  onLoadMobrelImages?: GlimraShareDialogProps['onLoadMobrelImages'];
  onReadMobrelImage?: GlimraShareDialogProps['onReadMobrelImage'];
}

export function GlimraSpaceWindow({ embedded = false, onClose, onAddToCanvas, api: given, writeClipboard, codec = canvasCodec, ...pickers }: GlimraSpaceWindowProps) {
  const inShell = inApplicationShell();
  const [api] = useState<GlimraSpaceApi>(() => given ?? (inShell ? shellGalleryApi : browserGalleryApi()));
  const [items, setItems] = useState<GlimraSpaceItem[]>([]);
  const [previewIndex, setPreviewIndex] = useState<Record<string, number>>({});
  const [kind, setKind] = useState<'' | GlimraSpaceKind>('');
  const [search, setSearch] = useState('');
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [adding, setAdding] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [sharing, setSharing] = useState(false);
  const [shareForm, setShareForm] = useState<ShareForm>(emptyShareForm);
  const [added, setAdded] = useState<ReadonlySet<string>>(() => new Set());
  const addingRef = useRef<string | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const load = useCallback(
    async (nextKind: string, query: string) => {
      setLoading(true);
      setError('');
      try {
        const answer = await api.list(nextKind, query);
        if (alive.current) setItems(itemsOfList(answer));
      } catch (failure) {
        if (alive.current) setError(failureText(failure, t.loadFailed));
      } finally {
        if (alive.current) setLoading(false);
      }
    },
    [api],
  );

  useEffect(() => {
    void load('', '');
  }, [load]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || busy !== null) return;
      event.preventDefault();
      if (sharing) setSharing(false);
      else onClose?.();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [busy, sharing, onClose]);

  const bumpCount = (id: string) =>
    setItems((list) => list.map((i) => (i.id === id ? { ...i, downloadCount: i.downloadCount + 1 } : i)));

  const addToCanvas = async (item: GlimraSpaceItem) => {
    if (addingRef.current) return;
    if (!inShell && !onAddToCanvas) {
      setError(t.previewHasNoCanvas);
      return;
    }
    addingRef.current = item.id;
    setAdding(item.id);
    setError('');
    setNotice(t.adding);
    try {
      const downloaded = await api.download(item.id);
      if (!onAddToCanvas) throw new Error(t.noCanvasConnection);
      const reply = await onAddToCanvas(item, downloaded);
      if (!alive.current) return;
      setNotice(reply);
      bumpCount(item.id);
      setAdded((set) => new Set(set).add(item.id));
      if (embedded) onClose?.();
    } catch (failure) {
      if (!alive.current) return;
      setNotice('');
      setError(failureText(failure, t.addFailed));
    } finally {
      addingRef.current = null;
      if (alive.current) setAdding(null);
    }
  };

  const copyPrompt = async (item: GlimraSpaceItem) => {
    try {
      let prompt = item.prompt?.trim() ?? '';
      if (!prompt) {
        const downloaded = await api.download(item.id);
        if (!isPromptShare(downloaded)) throw new Error(t.noPromptToCopy);
        prompt = downloaded.prompt.trim();
        bumpCount(item.id);
      }
      await (writeClipboard ?? clipboard.writeText)(prompt);
      if (alive.current) setNotice(t.copied(item.title));
    } catch (failure) {
      if (alive.current) setError(failureText(failure, t.copyFailed));
    }
  };

  const figures = headerFigures(items);
  const message = error || notice;
  // One bar for the panel and its share dialog; while the dialog is open it shows inside it.
  const messageBar = message && (
    <div className="glimra-space__message" data-glimra-message={error ? 'error' : 'notice'} role={error ? 'alert' : 'status'}>
      <span>{message}</span>
      <button
        type="button"
        aria-label={t.dismiss}
        onClick={() => {
          setError('');
          setNotice('');
        }}
      >
        ×
      </button>
    </div>
  );
  return (
    <div className="glimra-space" data-glimra-space="" data-embedded={embedded ? 'true' : 'false'}>
      <header className="glimra-space__header">
        <div>
          <h2 className="glimra-space__title">{t.title}</h2>
          <span className="glimra-space__subtitle">{t.subtitle}</span>
        </div>
        <span className="glimra-space__figures" data-glimra-figures="">
          {figures.count} · {figures.adds}
        </span>
        <button type="button" className="glimra-space__share" data-glimra-share-open="" onClick={() => setSharing(true)}>
          {glimraShareTexts.openButton}
        </button>
        {onClose && (
          <button type="button" className="glimra-space__close" aria-label={t.close} title={t.close} onClick={onClose}>
            ×
          </button>
        )}
      </header>
      {!sharing && messageBar}
      {sharing && (
        <GlimraShareDialog
          api={api}
          codec={codec}
          status={{ busy, setBusy, setError, setNotice }}
          onClose={() => setSharing(false)}
          form={shareForm}
          setForm={setShareForm}
          messageBar={messageBar}
          templateOptions={pickers.templateOptions}
          onPrepareTemplate={pickers.onPrepareTemplate}
          onLoadMobrelImages={pickers.onLoadMobrelImages}
          onReadMobrelImage={pickers.onReadMobrelImage}
        />
      )}
      <section className="glimra-space__intro">
        <span className="glimra-space__eyebrow">{t.eyebrow}</span>
        <strong>{t.headline}</strong>
        <p>{t.introText}</p>
        <span className="glimra-space__native">{t.native}</span>
        <span className="glimra-space__kinds">{t.nativeKinds}</span>
      </section>
      <div className="glimra-space__controls">
        <div className="glimra-space__filters">
          {KIND_FILTERS.map(([value, label]) => (
            <button
              key={label}
              type="button"
              data-glimra-filter={value || 'all'}
              data-active={kind === value ? 'true' : 'false'}
              onClick={() => {
                setKind(value);
                void load(value, search);
              }}
            >
              {label}
            </button>
          ))}
        </div>
        <form
          className="glimra-space__search"
          onSubmit={(event) => {
            event.preventDefault();
            void load(kind, search);
          }}
        >
          <input type="search" value={search} placeholder={t.searchPlaceholder} onChange={(e) => setSearch(e.target.value)} />
          <button type="submit">{t.searchButton}</button>
        </form>
      </div>
      <div className="glimra-space__grid" data-glimra-grid="">
        {loading &&
          Array.from({ length: 6 }, (_, i) => <div key={i} className="glimra-space__card glimra-space__card--placeholder" data-glimra-placeholder="" />)}
        {!loading && items.length === 0 && (
          <div className="glimra-space__empty">
            <strong>{t.emptyTitle}</strong>
            <span>{t.emptyText}</span>
          </div>
        )}
        {!loading &&
          items.map((item) => {
            const index = Math.min(previewIndex[item.id] ?? 0, Math.max(0, item.previews.length - 1));
            const cycle = (step: number) =>
              setPreviewIndex((all) => ({ ...all, [item.id]: (index + step + item.previews.length) % item.previews.length }));
            const isPrompt = item.kind === 'PROMPT';
            const label = KIND_LABELS[item.kind as GlimraSpaceKind] ?? item.kind;
            const date = shownDate(item.createdAt);
            const isAdded = added.has(item.id);
            return (
              <article key={item.id} className="glimra-space__card" data-glimra-item={item.id}>
                <div className="glimra-space__cover">
                  {item.previews.length > 0 ? (
                    <img src={item.previews[index]!.url} alt={item.title} loading="lazy" />
                  ) : (
                    <span className="glimra-space__no-preview">{t.noPreview}</span>
                  )}
                  <span className="glimra-space__badge">{label}</span>
                  {item.previews.length > 1 && (
                    <div className="glimra-space__pager">
                      <button type="button" aria-label={t.previousPreview} title={t.previousPreview} onClick={() => cycle(-1)}>
                        ‹
                      </button>
                      <span data-glimra-preview-position="">
                        {index + 1} / {item.previews.length}
                      </span>
                      <button type="button" aria-label={t.nextPreview} title={t.nextPreview} onClick={() => cycle(1)}>
                        ›
                      </button>
                    </div>
                  )}
                </div>
                <h3 className="glimra-space__card-title">{item.title}</h3>
                <span className="glimra-space__meta">
                  {item.authorName}
                  {date ? ` · ${date}` : ''}
                </span>
                {isPrompt && item.prompt?.trim() ? (
                  <div className="glimra-space__prompt">
                    <span>{t.actualPrompt}</span>
                    <p>{item.prompt}</p>
                  </div>
                ) : (
                  <p className="glimra-space__description">{item.description || t.noDescription}</p>
                )}
                {item.tags.length > 0 && (
                  <div className="glimra-space__tags">
                    {item.tags.map((tag) => (
                      <span key={tag}>{tag}</span>
                    ))}
                  </div>
                )}
                <div className="glimra-space__actions">
                  {isPrompt && (
                    <button type="button" data-glimra-copy={item.id} onClick={() => void copyPrompt(item)}>
                      {t.copy}
                    </button>
                  )}
                  <button
                    type="button"
                    className="glimra-space__add"
                    data-glimra-add={item.id}
                    disabled={adding !== null}
                    onClick={() => void addToCanvas(item)}
                  >
                    {adding === item.id ? t.addingButton : isAdded ? t.added : t.add} {item.downloadCount}
                  </button>
                </div>
              </article>
            );
          })}
      </div>
    </div>
  );
}
