// The share dialog of the Glimra-space panel: a JSON package or a typed prompt, its preview
// images, the form, and the submission for review.
import { useState } from 'react';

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

export function GlimraShareDialog({ api, codec, status, onClose, templateOptions, onPrepareTemplate, onLoadMobrelImages, onReadMobrelImage }: GlimraShareDialogProps) {
  const [form, setForm] = useState<ShareForm>({ ...EMPTY_FORM, authorName: '' });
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

  return (
    <div className="glimra-share" role="dialog" data-glimra-share="">
      <div className="glimra-share__modes">
        {(['JSON', 'PROMPT'] as const).map((mode) => (
          <button key={mode} type="button" data-glimra-share-mode={mode} data-active={form.mode === mode ? 'true' : 'false'} onClick={() => patch({ mode })}>
            {mode === 'JSON' ? t.jsonMode : t.promptMode}
          </button>
        ))}
      </div>
      {form.mode === 'JSON' ? (
        <label className="glimra-share__field">
          <span>{t.chooseFile}</span>
          <input
            type="file"
            accept=".json,application/json"
            data-glimra-share-json=""
            onChange={(e) => {
              const file = e.target.files?.[0];
              if (file) void chooseJson(file);
            }}
          />
          {form.selected && (
            <span data-glimra-share-package="">
              {form.selected.fileName} · {KIND_LABELS[form.selected.kind]}
            </span>
          )}
        </label>
      ) : (
        <label className="glimra-share__field">
          <span>{t.promptLabel}</span>
          <textarea maxLength={20_000} value={form.prompt} data-glimra-share-prompt="" onChange={(e) => patch({ prompt: e.target.value })} />
        </label>
      )}
      {form.mode === 'JSON' && templateOptions && onPrepareTemplate && (
        <button type="button" data-glimra-share-pick-template="" title={t.templateHint} disabled={busy !== null} onClick={() => openPicker('TEMPLATE')}>
          {t.chooseTemplate}
        </button>
      )}
      {onLoadMobrelImages && (
        <button type="button" data-glimra-share-pick-image="" title={kind === 'PROMPT' ? t.imageHintPrompt : t.imageHint} disabled={busy !== null} onClick={() => openPicker('IMAGE')}>
          {t.chooseImage}
        </button>
      )}
      {picker === 'TEMPLATE' && templateOptions && (
        <TemplatePicker options={templateOptions} onChoose={(o) => void chooseTemplate(o)} onClose={() => setPicker(null)} />
      )}
      {picker === 'IMAGE' && (
        <ImagePicker images={pickerImages} loading={pickerImages === null} onChoose={(i) => void chooseImage(i)} onClose={() => setPicker(null)} />
      )}
      <label className="glimra-share__field">
        <span>{t.choosePreviews}</span>
        <input
          type="file"
          accept="image/png,image/jpeg,image/webp"
          multiple={kind !== 'PROMPT'}
          data-glimra-share-previews=""
          onChange={(e) => void choosePreviews([...(e.target.files ?? [])])}
        />
        <span className="glimra-share__thumbs">
          {form.previews.map((p, i) => (
            <img key={i} src={p.dataUrl} width={48} height={Math.round((48 * p.height) / Math.max(1, p.width))} alt="" />
          ))}
        </span>
      </label>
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
        <textarea maxLength={1000} value={form.description} data-glimra-share-description="" onChange={(e) => patch({ description: e.target.value })} />
      </label>
      <label className="glimra-share__field">
        <span>{t.tagsLabel}</span>
        <input value={form.tags} data-glimra-share-tags="" onChange={(e) => patch({ tags: e.target.value })} />
      </label>
      <div className="glimra-share__actions">
        <button type="button" disabled={busy !== null} onClick={onClose}>
          {t.cancel}
        </button>
        <button type="button" data-glimra-share-submit="" disabled={disabled} onClick={submit}>
          {busy ?? t.submit}
        </button>
      </div>
    </div>
  );
}
