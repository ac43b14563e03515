// A drop-down whose menu floats above the page in its own layer.
import {
  Fragment,
  startTransition,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type CSSProperties,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';

import { CheckIcon, ChevronDownIcon, DotIcon, PlusIcon, SettingsIcon } from './icons';
import { computeMenuLayout, type MenuLayout, type MenuPlacement } from './selectPlacement';

export interface RoundedSelectOption {
  value: string;
  label: ReactNode;
  hint?: ReactNode;
  meta?: ReactNode;
  section?: string;
  sectionHint?: ReactNode;
  kind?: 'action';
  disabled?: boolean;
  hiddenInMenu?: boolean;
}

type ButtonAttributes = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'value' | 'onChange' | 'title'>;

export interface RoundedSelectProps extends ButtonAttributes {
  value: string;
  options: readonly RoundedSelectOption[];
  onChange: (value: string) => void;
  className?: string;
  menuClassName?: string;
  optionClassName?: string;
  selectedOptionClassName?: string;
  labelClassName?: string;
  chevronClassName?: string;
  icon?: ReactNode;
  hideLabel?: boolean;
  title?: string;
  menuMinWidth?: number;
  menuScale?: number;
  menuPlacement?: MenuPlacement;
  revealLabelOnHover?: boolean;
  collapsedLabel?: ReactNode;
  expandedLabel?: ReactNode;
  deferChange?: boolean;
}

function labelText(label: ReactNode): string {
  return typeof label === 'string' || typeof label === 'number' ? String(label) : '';
}

function isManageAction(option: RoundedSelectOption): boolean {
  return /manage/i.test(option.value) || /manage|管理/i.test(labelText(option.label));
}

function classes(...names: Array<string | false | undefined>): string {
  return names.filter(Boolean).join(' ');
}

function layoutStyle(layout: MenuLayout): CSSProperties {
  return {
    position: 'fixed',
    left: layout.left,
    top: layout.top,
    bottom: layout.bottom,
    width: layout.width,
    minWidth: layout.minWidth,
    maxHeight: layout.maxHeight,
    transform: layout.scale === 1 ? undefined : `scale(${layout.scale})`,
    transformOrigin: layout.transformOrigin,
  };
}

export function RoundedSelect({
  value,
  options,
  onChange,
  className,
  menuClassName,
  optionClassName,
  selectedOptionClassName,
  labelClassName,
  chevronClassName,
  icon,
  hideLabel = false,
  title,
  menuMinWidth,
  menuScale = 1,
  menuPlacement = 'auto',
  revealLabelOnHover = false,
  collapsedLabel,
  expandedLabel,
  deferChange = false,
  disabled,
  ...buttonRest
}: RoundedSelectProps) {
  const [open, setOpen] = useState(false);
  const [hovered, setHovered] = useState(false);
  const [layout, setLayout] = useState<MenuLayout | null>(null);
  const [dark, setDark] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const visible = options.filter((o) => !o.hiddenInMenu);
  const ordinary = visible.filter((o) => o.kind !== 'action');
  const actions = visible.filter((o) => o.kind === 'action');
  const selected = options.find((o) => o.value === value) ?? options[0];

  const place = useCallback(() => {
    const button = buttonRef.current;
    if (!button) return;
    const rect = button.getBoundingClientRect();
    setLayout(
      computeMenuLayout({
        button: { left: rect.left, top: rect.top, width: rect.width, height: rect.height },
        optionCount: visible.length,
        viewport: { width: window.innerWidth, height: window.innerHeight },
        menuScale,
        menuMinWidth,
        placement: menuPlacement,
      }),
    );
    setDark(Boolean(button.closest('.dark')));
  }, [visible.length, menuScale, menuMinWidth, menuPlacement]);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: Event) => {
      const target = event.target as Node | null;
      if (target && (buttonRef.current?.contains(target) || menuRef.current?.contains(target))) return;
      event.stopPropagation();
      setOpen(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.stopPropagation();
      event.preventDefault();
      setOpen(false);
    };
    window.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [open, place]);

  const choose = (option: RoundedSelectOption) => {
    if (option.disabled) return;
    setOpen(false);
    if (deferChange) startTransition(() => onChange(option.value));
    else onChange(option.value);
  };

  const buttonLabel =
    collapsedLabel !== undefined || expandedLabel !== undefined
      ? hovered
        ? (expandedLabel ?? selected?.label)
        : (collapsedLabel ?? selected?.label)
      : selected?.label;
  const showLabel = !hideLabel && (!revealLabelOnHover || hovered || open);

  const renderOption = (option: RoundedSelectOption) => {
    const isSelected = option.kind !== 'action' && option.value === value;
    const marker =
      option.kind === 'action' ? (
        isManageAction(option) ? <SettingsIcon size={14} /> : <PlusIcon size={14} />
      ) : isSelected ? (
        <CheckIcon size={14} />
      ) : (
        <DotIcon size={14} />
      );
    return (
      <button
        key={`${option.kind ?? 'option'}:${option.value}`}
        type="button"
        role="option"
        aria-selected={isSelected}
        aria-disabled={option.disabled || undefined}
        disabled={option.disabled}
        data-kind={option.kind ?? 'option'}
        className={classes('q-select__option', optionClassName, isSelected && selectedOptionClassName)}
        onClick={() => choose(option)}
      >
        <span className="q-select__marker">{marker}</span>
        <span className="q-select__text">
          <span className="q-select__option-label">{option.label}</span>
          {option.hint !== undefined && <span className="q-select__hint">{option.hint}</span>}
        </span>
        {option.meta !== undefined && <span className="q-select__meta">{option.meta}</span>}
      </button>
    );
  };

  let lastSection: string | undefined;
  const ordinaryRows = ordinary.map((option) => {
    const heading =
      option.section !== undefined && option.section !== lastSection ? (
        <div className="q-select__section" role="presentation">
          <span>{option.section}</span>
          {option.sectionHint !== undefined && (
            <span className="q-select__section-hint">{option.sectionHint}</span>
          )}
        </div>
      ) : null;
    if (option.section !== undefined) lastSection = option.section;
    return (
      <Fragment key={`row:${option.value}`}>
        {heading}
        {renderOption(option)}
      </Fragment>
    );
  });

  return (
    <>
      <button
        {...buttonRest}
        ref={buttonRef}
        type="button"
        title={title}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        className={classes('q-select', className)}
        onClick={(event) => {
          buttonRest.onClick?.(event);
          if (!event.defaultPrevented) setOpen((v) => !v);
        }}
        onMouseEnter={(event) => {
          buttonRest.onMouseEnter?.(event);
          setHovered(true);
        }}
        onMouseLeave={(event) => {
          buttonRest.onMouseLeave?.(event);
          setHovered(false);
        }}
      >
        {icon !== undefined && <span className="q-select__icon">{icon}</span>}
        {showLabel && <span className={classes('q-select__label', labelClassName)}>{buttonLabel}</span>}
        <ChevronDownIcon size={14} className={classes('q-select__chevron', chevronClassName)} />
      </button>
      {open &&
        layout &&
        createPortal(
          <div
            ref={menuRef}
            role="listbox"
            data-direction={layout.direction}
            className={classes('q-select__menu', dark && 'dark', menuClassName)}
            style={layoutStyle(layout)}
          >
            {ordinaryRows}
            {actions.length > 0 && ordinary.length > 0 && (
              <div className="q-select__separator" role="separator" />
            )}
            {actions.map(renderOption)}
          </div>,
          document.body,
        )}
    </>
  );
}
