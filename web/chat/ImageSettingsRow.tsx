// The composer's image settings: a button that shows a row of three pickers (model, aspect
// ratio, resolution). Each list closes on a choice, on a press outside it, or on Escape.
import { useEffect, useRef, useState } from 'react';

import type { ChatImageChoice, PickerOption } from './chatImageSettings';
import { panelTexts } from './chatStrings';

export interface ImageSettingsProps {
  choice: ChatImageChoice;
  onModel(label: string): void;
  onRatio(ratio: string): void;
  onResolution(resolution: string): void;
}

function Picker({ label, options, value, disabled, onPick }: { label: string; options: readonly PickerOption[]; value: string; disabled: boolean; onPick(value: string): void }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const chosen = options.find((o) => o.value === value);
  const shown = chosen?.label || panelTexts.auto;

  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', press, true);
    document.addEventListener('keydown', key, true);
    return () => {
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('keydown', key, true);
    };
  }, [open]);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  return (
    <div className="chat-composer__model" ref={ref} data-chat-image-picker={label}>
      <button type="button" className="chat-composer__tool" title={panelTexts.pickerTitle(label, shown)} disabled={disabled} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {shown}
      </button>
      {open && (
        <ul className="chat-composer__menu" role="listbox" aria-label={label}>
          {options.map((o) => (
            <li key={o.value}>
              <button
                type="button"
                role="option"
                aria-selected={o.value === value}
                onClick={() => {
                  setOpen(false);
                  onPick(o.value);
                }}
              >
                {o.value === value ? '✓ ' : ''}
                {o.label}
                {o.hint && <span className="chat-composer__hint"> {o.hint}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function ImageSettingsButton({ open, disabled, onToggle }: { open: boolean; disabled: boolean; onToggle(): void }) {
  return (
    <button
      type="button"
      className={open ? 'chat-composer__tool chat-composer__tool--on' : 'chat-composer__tool'}
      title={panelTexts.imageSettings}
      aria-label={panelTexts.imageSettings}
      aria-pressed={open}
      disabled={disabled}
      onClick={onToggle}
      data-chat-image-settings=""
    >
      {panelTexts.imageSettingsShort}
    </button>
  );
}

export function ImageSettingsRow({ choice, onModel, onRatio, onResolution, disabled }: ImageSettingsProps & { disabled: boolean }) {
  return (
    <div className="chat-composer__image-row" data-chat-image-row="">
      <Picker label={panelTexts.model} options={choice.models} value={choice.model?.label ?? ''} disabled={disabled} onPick={onModel} />
      <Picker label={panelTexts.ratio} options={choice.ratios} value={choice.ratio} disabled={disabled} onPick={onRatio} />
      <Picker label={panelTexts.resolution} options={choice.resolutions} value={choice.resolution} disabled={disabled} onPick={onResolution} />
    </div>
  );
}
