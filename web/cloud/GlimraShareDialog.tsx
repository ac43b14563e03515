// The share dialog of the Glimra-space panel: a JSON package or a typed prompt, its preview
// images, the form, and the submission for review.
import { type Dispatch, type ReactNode, type SetStateAction, useState } from 'react';

import { failureText, type GlimraSpaceApi, KIND_LABELS, textField } from './glimraSpace';
import {
  buildSubmission,
  compressEmbeddedImages,
  compressImage,
  detectKinds,
  formProblem,
  type ImageCodec,
  MAX_PREVIEWS,
  PAYLOAD_BYTES,
  packageKind,
  payloadBytes,
  type PickerImage,
  type PreparedTemplate,
  type PreviewImage,
  RAW_JSON_BYTES,
  type SelectedPackage,
  shareKind,
  type ShareForm,
  type TemplateOption,
  templateFileName,
  withoutJsonSuffix,
} from './glimraShare';
import { ImagePicker, TemplatePicker } from './SharePicker';
import { glimraShareTexts as t } from './strings';

export interface ShareStatus {
  busy: string | null;
  setBusy(message: string | null): void;
  setError(text: string): void;
  setNotice(text: string): void;
}

export interface GlimraShareDialogProps {
  api: GlimraSpaceApi;
  codec: ImageCodec;
  status: ShareStatus;
  onClose(): void;
  /** The form lives with the panel, so closing and reopening the dialog keeps what was typed. */
  form: ShareForm;
  setForm: Dispatch<SetStateAction<ShareForm>>;
  /** The panel's message bar, shown at the top of the dialog while it is open. */
  messageBar?: ReactNode;
  /** The application's presets and workflows, and how one becomes a package. */
  templateOptions?: readonly TemplateOption[];
  onPrepareTemplate?: (kind: TemplateOption['kind'], id: string) => Promise<PreparedTemplate>;
  /** The application's recent images, and how one is read as a data URL. */
  onLoadMobrelImages?: () => Promise<PickerImage[]>;
  onReadMobrelImage?: (image: PickerImage) => Promise<string>;
}

const EMPTY_FORM: Omit<ShareForm, 'authorName'> = {
  mode: 'JSON',
  selected: null,
  prompt: '',
  previews: [],
  title: '',
  description: '',
  tags: '',
};

export const emptyShareForm = (): ShareForm => ({ ...EMPTY_FORM, authorName: '' });

export function GlimraShareDialog({ api, codec, status, onClose, form, setForm, messageBar, templateOptions, onPrepareTemplate, onLoadMobrelImages, onReadMobrelImage }: GlimraShareDialogProps) {
  const [picker, setPicker] = useState<'TEMPLATE' | 'IMAGE' | null>(null);
  const [pickerImages, setPickerImages] = useState<PickerImage[] | null>(null);
  const patch = (next: Partial<ShareForm>) => setForm((f) => ({ ...f, ...next }));
  const kind = shareKind(form);
  const busy = status.busy;

  const run = async (message: string, fallback: string, work: () => Promise<void>, onFailure?: () => void) => {
    status.setBusy(message);
    status.setError('');
    try {
      await work();
    } catch (failure) {
      onFailure?.();
      status.setNotice('');
      status.setError(failureText(failure, fallback));
    } finally {
      status.setBusy(null);
    }
  };

  const chooseJson = (file: File) =>
    run(
      t.readingJson,
      t.jsonFailed,
      async () => {
        if (file.size > RAW_JSON_BYTES) throw new Error(t.rawTooLarge);
        const value: unknown = JSON.parse(await file.text());
        const kinds = detectKinds(value);
        if (kinds.size === 0) throw new Error(t.nothingShareable);
        status.setBusy(t.compressingJson);
        const packed = await compressEmbeddedImages(value, (d) => compressImage(d, codec));
        const bytes = payloadBytes(packed.payload);
        if (bytes > PAYLOAD_BYTES) throw new Error(t.payloadTooLarge);
        const selected: SelectedPackage = { fileName: file.name, kind: packageKind(kinds), compressedBytes: bytes, ...packed };
        patch({ selected, title: withoutJsonSuffix(file.name).slice(0, 80) });
        status.setNotice(packed.imageCount > 0 ? t.compressedImages(packed.imageCount) : t.recognised);
      },
      () => patch({ selected: null }),
    );

  const choosePreviews = (files: File[]) =>
    run(t.compressingPreviews, t.previewsFailed, async () => {
      const taken = files.slice(0, kind === 'PROMPT' ? 1 : MAX_PREVIEWS).filter((f) => f.type.startsWith('image/'));
      const previews: PreviewImage[] = [];
      for (const file of taken) previews.push(await compressImage(file, codec));
      patch({ previews });
      status.setNotice(t.previewsReady(previews.length));
    });

  const openPicker = (which: 'TEMPLATE' | 'IMAGE') => {
    status.setError('');
    setPicker(which);
    if (which !== 'IMAGE' || !onLoadMobrelImages) return;
    setPickerImages(null);
    onLoadMobrelImages().then(
      (images) => setPickerImages(images),
      (failure: unknown) => {
        setPickerImages([]);
        status.setError(failureText(failure, t.imagesFailed));
      },
    );
  };

  const chooseTemplate = (option: TemplateOption) => {
    const label = KIND_LABELS[option.kind];
    return run(t.preparing(label), t.templateFailed(label), async () => {
      if (!onPrepareTemplate) throw new Error(t.templateFailed(label));
      const prepared = await onPrepareTemplate(option.kind, option.id);
      const kinds = detectKinds(prepared.payload);
      if (!kinds.has(option.kind)) throw new Error(t.notShareable(label));
      status.setBusy(t.compressingKind(label));
      const packed = await compressEmbeddedImages(prepared.payload, (d) => compressImage(d, codec));
      const bytes = payloadBytes(packed.payload);
      if (bytes > PAYLOAD_BYTES) throw new Error(t.kindTooLarge(label));
      const selected: SelectedPackage = { fileName: templateFileName(prepared.label, label), kind: option.kind, compressedBytes: bytes, ...packed };
      patch({ mode: 'JSON', selected, title: [...prepared.label].slice(0, 80).join('') });
      status.setNotice(t.templateChosen(label, prepared.label));
      setPicker(null);
    });
  };

  const chooseImage = (image: PickerImage) =>
    run(t.compressingImage, t.imageFailed, async () => {
      const data = onReadMobrelImage ? await onReadMobrelImage(image) : image.source;
      const preview = await compressImage(data, codec);
      setForm((f) => ({ ...f, previews: shareKind(f) === 'PROMPT' ? [preview] : [...f.previews, preview].slice(0, MAX_PREVIEWS) }));
      status.setNotice(t.imageChosen(image.name));
      setPicker(null);
    });

  const submit = () => {
    const problem = formProblem(form);
    if (problem) {
      status.setError(problem);
      return;
    }
    void run(t.submitting, t.submitFailed, async () => {
      const answer = await api.submit(buildSubmission(form));
      status.setNotice(textField(answer, 'message'));
      setForm((f) => ({ ...EMPTY_FORM, mode: f.mode, authorName: f.authorName }));
      onClose();
    });
  };

  const previewCountOk = form.previews.length === 1;
  const disabled =
    busy !== null ||
    (form.mode === 'JSON' && (!form.selected || (kind === 'PROMPT' && !previewCountOk))) ||
    (form.mode === 'PROMPT' && (form.prompt.trim().length < 10 || !previewCountOk));

  const close = () => {
    if (busy === null) onClose();
  };
  const promptKind = kind === 'PROMPT';
  return (
    <div className="glimra-share__backdrop" data-glimra-share-backdrop="" onClick={close}>
      <div className="glimra-share" role="dialog" aria-modal="true" aria-label={t.heading} data-glimra-share="" onClick={(e) => e.stopPropagation()}>
        <header className="glimra-share__header">
          <div>
            <span className="glimra-share__eyebrow">{t.eyebrow}</span>
            <h3 className="glimra-share__heading">{t.heading}</h3>
          </div>
          <button type="button" className="glimra-share__close" aria-label={t.closeDialog} title={t.closeDialog} disabled={busy !== null} onClick={close}>
            ×
          </button>
        </header>
        <div className="glimra-share__body">
          {messageBar}
          <div className="glimra-share__modes" role="tablist">
            {(['JSON', 'PROMPT'] as const).map((mode) => (
              <button key={mode} type="button" role="tab" aria-selected={form.mode === mode} data-glimra-share-mode={mode} data-active={form.mode === mode ? 'true' : 'false'} onClick={() => patch({ mode })}>
                {mode === 'JSON' ? t.jsonMode : t.promptMode}
              </button>
            ))}
          </div>
          {form.mode === 'JSON' ? (
            <div className="glimra-share__field">
              <label className="glimra-share__pick">
                <span data-glimra-share-file="">{form.selected ? form.selected.fileName : t.chooseFile}</span>
                <input
                  type="file"
                  className="glimra-share__file"
                  accept=".json,application/json"
                  data-glimra-share-json=""
                  disabled={busy !== null}
                  onChange={(e) => {
                    const file = e.target.files?.[0];
                    e.target.value = '';
                    if (file) void chooseJson(file);
                  }}
                />
              </label>
              <span className="glimra-share__note" data-glimra-share-package={form.selected ? '' : undefined}>
                {form.selected ? t.packageLine(KIND_LABELS[form.selected.kind], form.selected.imageCount, form.selected.compressedBytes) : t.fileNote}
              </span>
              {templateOptions && onPrepareTemplate && (
                <>
                  <button type="button" className="glimra-share__secondary" data-glimra-share-pick-template="" disabled={busy !== null} onClick={() => openPicker('TEMPLATE')}>
                    {t.chooseTemplate}
                  </button>
                  <span className="glimra-share__note">{t.templateHint}</span>
                </>
              )}
            </div>
          ) : (
            <label className="glimra-share__field">
              <span>{t.promptLabel}</span>
              <textarea maxLength={20_000} rows={6} placeholder={t.promptPlaceholder} value={form.prompt} data-glimra-share-prompt="" onChange={(e) => patch({ prompt: e.target.value })} />
              <span className="glimra-share__counter" data-glimra-share-counter="">{t.promptCounter(form.prompt.length)}</span>
            </label>
          )}
          {picker === 'TEMPLATE' && templateOptions && (
            <TemplatePicker options={templateOptions} onChoose={(o) => void chooseTemplate(o)} onClose={() => setPicker(null)} />
          )}
          <label className="glimra-share__field">
            <span>{t.titleLabel}</span>
            <input maxLength={80} value={form.title} data-glimra-share-title="" onChange={(e) => patch({ title: e.target.value })} />
          </label>
          <label className="glimra-share__field">
            <span>{t.authorLabel}</span>
            <input maxLength={32} value={form.authorName} data-glimra-share-author="" onChange={(e) => patch({ authorName: e.target.value })} />
          </label>
          <label className="glimra-share__field">
            <span>{t.descriptionLabel}</span>
            <textarea maxLength={1000} rows={3} placeholder={t.descriptionPlaceholder} value={form.description} data-glimra-share-description="" onChange={(e) => patch({ description: e.target.value })} />
          </label>
          <label className="glimra-share__field">
            <span>{t.tagsLabel}</span>
            <input placeholder={t.tagsPlaceholder} value={form.tags} data-glimra-share-tags="" onChange={(e) => patch({ tags: e.target.value })} />
          </label>
          <div className="glimra-share__field">
            <label className="glimra-share__pick">
              <span>{promptKind ? t.promptPreviewsLabel : t.previewsLabel}</span>
              <input
                type="file"
                className="glimra-share__file"
                accept="image/png,image/jpeg,image/webp"
                multiple={!promptKind}
                data-glimra-share-previews=""
                disabled={busy !== null}
                onChange={(e) => {
                  const files = [...(e.target.files ?? [])];
                  e.target.value = '';
                  void choosePreviews(files);
                }}
              />
            </label>
            <span className="glimra-share__note">{promptKind ? t.promptPreviewsNote : t.previewsNote}</span>
            {onLoadMobrelImages && (
              <>
                <button type="button" className="glimra-share__secondary" data-glimra-share-pick-image="" disabled={busy !== null} onClick={() => openPicker('IMAGE')}>
                  {t.chooseImage}
                </button>
                <span className="glimra-share__note">{promptKind ? t.imageHintPrompt : t.imageHint}</span>
              </>
            )}
            {picker === 'IMAGE' && (
              <ImagePicker images={pickerImages} loading={pickerImages === null} onChoose={(i) => void chooseImage(i)} onClose={() => setPicker(null)} />
            )}
            {form.previews.length > 0 && (
              <div className="glimra-share__thumbs" data-glimra-share-strip="">
                {form.previews.map((p, i) => (
                  <img key={i} src={p.dataUrl} alt="" style={{ aspectRatio: `${Math.max(1, p.width)} / ${Math.max(1, p.height)}` }} />
                ))}
              </div>
            )}
          </div>
        </div>
        <footer className="glimra-share__footer">
          <span className="glimra-share__note" data-glimra-share-footer="">{t.footer}</span>
          <button type="button" className="glimra-share__submit" data-glimra-share-submit="" disabled={disabled} onClick={submit}>
            {busy === null ? t.submit : busy || t.working}
          </button>
        </footer>
      </div>
    </div>
  );
}
