// The "网络收图" dialog: a query (typed, or recognised from a reference image and edited as tags),
// and the library folder it fills with web images.
import { useEffect, useRef } from 'react';

import { lastPathSegment } from '../library/adding';
import { CloseIcon, PlusIcon } from '../shared/icons';
import { toDisplaySource } from '../shared/paths';
import { dialog } from '../shared/shell/plugins';
import { useStore } from '../shared/store';
import { aiAnalysisStore } from '../shell/settings/aiAnalysisConfig';
import { downloadLocalModel, hideLocalProgress, installOllama, localVisionStore } from './localVision';
import { recogniseReference, REFERENCE_EXTENSIONS, remoteVisionAvailable, type Compressor } from './referenceSearch';
import { addTags, editTag, queryFromTags } from './searchTagRules';
import { collectTexts, runCollection, type WebCollectHost } from './webCollect';
import { busy, clearedDialog, dialogStore, type ReferenceImage } from './webCollectState';
import './webCollect.css';

export const dialogTexts = {
  reference: '参考图',
  removeReference: '移除参考图',
  referencePlaceholder: '识别后可修改主体、风格、材质等标签',
  tagsHeading: '识别标签，可编辑',
  removeTag: '删除标签',
  addTag: '添加标签',
  choose: '选择参考图',
  chooseTitle: '选择参考图',
  chooseFilter: '图片',
  recognise: '识别标签',
  recognising: '识别中',
  notice: '云端视觉模型未配置，本地增量包也不可用。可先安装 Ollama 后下载增量包。',
  install: '静默安装 Ollama',
  installing: '安装中',
  download: '下载增量包',
  hintRemote: '优先使用已配置的云端视觉模型识别主体和风格；也可在设置里下载本地增量包。',
  hintLocal: '未配置云端视觉模型时，需要下载本地大模型增量包才能按参考图识别。',
};

/** Asks for one image file; null when the user cancels. */
export type ReferenceChooser = () => Promise<string | null>;

export const chooseReferenceFile: ReferenceChooser = async () => {
  const chosen = await dialog.open({
    title: dialogTexts.chooseTitle,
    multiple: false,
    filters: [{ name: dialogTexts.chooseFilter, extensions: REFERENCE_EXTENSIONS }],
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof path === 'string' && path ? path : null;
};

export function referenceFor(source: string): ReferenceImage {
  // A file whose name is not UTF-8 comes from the dialog as a file URL.
  const name = lastPathSegment(source) || source;
  const preview = /^(https?:|data:image\/)/i.test(source) ? source : toDisplaySource(source);
  return { source, name, preview };
}

export const ImageIcon = ({ size = 16 }: { size?: number }) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
    <rect x="3" y="3" width="18" height="18" rx="2" />
    <circle cx="9" cy="9" r="2" />
    <path d="m21 15-5-5L5 21" />
  </svg>
);

const Spinner = () => <span className="web-collect-spinner" aria-hidden="true" />;

export interface WebCollectDialogProps {
  open: boolean;
  onClose(): void;
  host: WebCollectHost;
  chooseFile?: ReferenceChooser;
  compress?: Compressor;
}

export function WebCollectDialog({ open, onClose, host, chooseFile = chooseReferenceFile, compress }: WebCollectDialogProps) {
  const s = useStore(dialogStore);
  const local = useStore(localVisionStore);
  const remote = remoteVisionAvailable(useStore(aiAnalysisStore));
  const input = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const isBusy = busy(s);

  useEffect(() => {
    dialogStore.set(open ? { open: true } : { open: false, ...clearedDialog() });
    if (open) input.current?.focus();
  }, [open]);

  const close = () => {
    if (busy(dialogStore.get())) return;
    dialogStore.set(clearedDialog());
    onClose();
  };

  useEffect(() => {
    if (!open) return undefined;
    const onPointer = (event: PointerEvent) => {
      if (panel.current && event.target instanceof Node && !panel.current.contains(event.target)) close();
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  });

  const start = async () => {
    const now = dialogStore.get();
    if (busy(now) || !now.query.trim()) return;
    dialogStore.set({ collecting: true });
    hideLocalProgress();
    try {
      if (await runCollection(now.query, host)) {
        dialogStore.set({ collecting: false, ...clearedDialog() });
        onClose();
      }
    } finally {
      dialogStore.set({ collecting: false });
    }
  };

  const choose = async () => {
    if (busy(dialogStore.get())) return;
    let path: string | null = null;
    try {
      path = await chooseFile();
    } catch (error) {
      console.warn('[web-collect] the file chooser failed', error);
    }
    if (path) dialogStore.set({ reference: referenceFor(path), query: '', tags: [], newTag: '', status: '' });
  };

  const setTags = (tags: string[]) => dialogStore.set({ tags, query: queryFromTags(tags) });
  const addTyped = () => {
    const now = dialogStore.get();
    if (!now.newTag.trim()) return;
    dialogStore.set({ newTag: '' });
    setTags(addTags(now.tags, now.newTag));
  };

  if (!open) return null;
  const showNotice = Boolean(s.reference) && !remote && Boolean(local.error) && !local.ready;
  const hint = !s.reference ? collectTexts.hint : remote ? dialogTexts.hintRemote : dialogTexts.hintLocal;
  return (
    <div className="web-collect-dialog" role="dialog" aria-label={collectTexts.title} ref={panel} data-web-collect="">
      <header className="web-collect-header">
        <ImageIcon />
        <span className="web-collect-title">{collectTexts.title}</span>
        <button type="button" className="web-collect-icon" aria-label={collectTexts.close} title={collectTexts.close} disabled={isBusy} onClick={close}>
          <CloseIcon size={14} />
        </button>
      </header>
      {s.reference && (
        <div className="web-collect-reference" data-web-collect-reference="">
          {s.reference.preview ? <img src={s.reference.preview} alt="" /> : <ImageIcon size={28} />}
          <div className="web-collect-reference-text">
            <span className="web-collect-reference-name">{s.reference.name}</span>
            <span className="web-collect-caption">{dialogTexts.reference}</span>
          </div>
          <button
            type="button"
            className="web-collect-icon"
            title={dialogTexts.removeReference}
            aria-label={dialogTexts.removeReference}
            disabled={isBusy}
            onClick={() => dialogStore.set({ reference: null, query: '', tags: [], newTag: '', status: '' })}
          >
            <CloseIcon size={12} />
          </button>
        </div>
      )}
      <input
        ref={input}
        className="web-collect-query"
        value={s.query}
        placeholder={s.reference ? dialogTexts.referencePlaceholder : collectTexts.placeholder}
        disabled={isBusy}
        onChange={(event) => dialogStore.set({ query: event.target.value })}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            void start();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            close();
          }
        }}
      />
      {s.reference && (
        <div className="web-collect-tags" data-web-collect-tags="">
          <div className="web-collect-caption">{dialogTexts.tagsHeading}</div>
          <div className="web-collect-chips">
            {s.tags.map((tag, i) => (
              <span className="web-collect-chip" key={i} data-web-collect-tag={i}>
                <input
                  value={tag}
                  size={Math.max(2, tag.length + 1)}
                  disabled={isBusy}
                  onChange={(event) => setTags(s.tags.map((t, j) => (j === i ? editTag(event.target.value) : t)))}
                />
                <button type="button" title={dialogTexts.removeTag} aria-label={dialogTexts.removeTag} disabled={isBusy} onClick={() => setTags(s.tags.filter((_, j) => j !== i))}>
                  <CloseIcon size={10} />
                </button>
              </span>
            ))}
            <span className="web-collect-chip web-collect-chip--new">
              <input
                value={s.newTag}
                placeholder={dialogTexts.addTag}
                disabled={isBusy}
                onChange={(event) => dialogStore.set({ newTag: event.target.value })}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') {
                    event.preventDefault();
                    addTyped();
                  }
                }}
              />
              <button type="button" title={dialogTexts.addTag} aria-label={dialogTexts.addTag} disabled={isBusy} onClick={addTyped}>
                <PlusIcon size={10} />
              </button>
            </span>
          </div>
        </div>
      )}
      <div className="web-collect-actions">
        <button type="button" className="web-collect-button" disabled={isBusy} onClick={() => void choose()}>
          {dialogTexts.choose}
        </button>
        <button
          type="button"
          className="web-collect-button"
          data-web-collect-recognise=""
          disabled={!s.reference || isBusy}
          onClick={() => void recogniseReference(compress)}
        >
          {s.recognising && <Spinner />}
          {s.recognising ? dialogTexts.recognising : dialogTexts.recognise}
        </button>
      </div>
      {s.status && (
        <div className="web-collect-status" role="status" data-web-collect-status="">
          {s.status}
        </div>
      )}
      {showNotice && (
        <div className="web-collect-notice" data-web-collect-notice="">
          <div>{dialogTexts.notice}</div>
          <div className="web-collect-actions">
            <button type="button" className="web-collect-button" disabled={local.installing} onClick={() => void installOllama()}>
              {local.installing ? dialogTexts.installing : dialogTexts.install}
            </button>
            <button type="button" className="web-collect-button" onClick={() => void downloadLocalModel()}>
              {dialogTexts.download}
            </button>
          </div>
        </div>
      )}
      <footer className="web-collect-footer">
        <span className="web-collect-hint">{hint}</span>
        <button
          type="button"
          className="web-collect-button web-collect-start"
          data-web-collect-start=""
          disabled={isBusy || !s.query.trim()}
          onClick={() => void start()}
        >
          {s.collecting && <Spinner />}
          {s.collecting ? collectTexts.busy : collectTexts.start}
        </button>
      </footer>
    </div>
  );
}
