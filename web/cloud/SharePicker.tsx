// The share dialog's pickers: the application's own presets and workflows, or its recent images.
import { useState } from 'react';

import { KIND_LABELS } from './glimraSpace';
import { filterPickerImages, filterTemplateOptions, PICKER_PAGE, type PickerImage, type PickerOrigin, type TemplateOption } from './glimraShare';
import { glimraShareTexts as t } from './strings';

const ORIGINS: ReadonlyArray<readonly [PickerOrigin, string]> = [
  ['ALL', t.originAll],
  ['MOBREL', t.originMobrel],
  ['GENERATED', t.originGenerated],
];

function Frame({ title, note, search, placeholder, onSearch, onClose, children }: {
  title: string; note: string; search: string; placeholder: string; onSearch(v: string): void; onClose(): void; children: React.ReactNode;
}) {
  return (
    <div className="glimra-share__picker" data-glimra-share-picker="">
      <div className="glimra-share__picker-head">
        <strong>{title}</strong>
        <span>{note}</span>
        <button type="button" aria-label={t.closePicker} title={t.closePicker} onClick={onClose}>×</button>
      </div>
      <input value={search} placeholder={placeholder} data-glimra-picker-search="" onChange={(e) => onSearch(e.target.value)} />
      {children}
    </div>
  );
}

export function TemplatePicker({ options, onChoose, onClose }: { options: readonly TemplateOption[]; onChoose(o: TemplateOption): void; onClose(): void }) {
  const [search, setSearch] = useState('');
  const shown = filterTemplateOptions(options, search, (k) => KIND_LABELS[k]);
  return (
    <Frame title={t.templatePickerTitle} note={t.templatePickerNote} search={search} placeholder={t.templateSearch} onSearch={setSearch} onClose={onClose}>
      {shown.length === 0 ? (
        <p>{t.noTemplates}</p>
      ) : (
        <ul className="glimra-share__picker-list">
          {shown.map((o) => (
            <li key={`${o.kind}:${o.id}`}>
              <button type="button" data-glimra-picker-template={o.id} onClick={() => onChoose(o)}>
                <strong>{o.label}</strong>
                <span>{o.hint || t.shareable(KIND_LABELS[o.kind])}</span>
                <span>{KIND_LABELS[o.kind]}</span>
                <span>{o.builtin ? t.builtin : t.custom}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Frame>
  );
}

export function ImagePicker({ images, loading, onChoose, onClose }: { images: readonly PickerImage[] | null; loading: boolean; onChoose(i: PickerImage): void; onClose(): void }) {
  const [search, setSearch] = useState('');
  const [origin, setOrigin] = useState<PickerOrigin>('ALL');
  const [count, setCount] = useState(PICKER_PAGE);
  const matching = filterPickerImages(images ?? [], origin, search);
  const shown = matching.slice(0, count);
  return (
    <Frame title={t.imagePickerTitle} note={t.imagePickerNote} search={search} placeholder={t.imageSearch} onSearch={setSearch} onClose={onClose}>
      <div className="glimra-share__picker-origins">
        {ORIGINS.map(([value, label]) => (
          <button key={value} type="button" data-glimra-picker-origin={value} data-active={origin === value ? 'true' : 'false'} onClick={() => { setOrigin(value); setCount(PICKER_PAGE); }}>
            {label}
          </button>
        ))}
      </div>
      {loading ? (
        <p>{t.pickerLoading}</p>
      ) : matching.length === 0 ? (
        <p>{t.noImages}</p>
      ) : (
        <>
          <span data-glimra-picker-count="">{t.shownCount(shown.length, matching.length)}</span>
          <div className="glimra-share__picker-grid">
            {shown.map((i) => (
              <button key={`${i.origin}:${i.id}`} type="button" data-glimra-picker-image={i.id} onClick={() => onChoose(i)}>
                <span>{i.origin === 'GENERATED' ? t.tileGenerated : t.tileMobrel}</span>
                <img src={i.preview || i.source} alt="" onError={(e) => { if (e.currentTarget.src !== i.source) e.currentTarget.src = i.source; }} />
                <span>{i.name}</span>
              </button>
            ))}
          </div>
          {shown.length < matching.length && (
            <button type="button" data-glimra-picker-more="" onClick={() => setCount((c) => c + PICKER_PAGE)}>{t.loadMore}</button>
          )}
        </>
      )}
    </Frame>
  );
}
