// The AI classification view's settings (kept in local storage), its switch in the settings panel,
// the header badge and the bar of groups above the grid.
import { useEffect, useMemo } from 'react';

import { readText, writeText } from '../shared/storage';
import { createStore, useStore } from '../shared/store';
import { showToast } from '../shared/toast';
import {
  ALL_LABEL,
  classify,
  type Classified,
  CLASSIFICATION_DIMENSION_KEY,
  CLASSIFICATION_VIEW_KEY,
  type ClassificationDimension,
  type ClassificationGroup,
  type ClassificationView,
  DIMENSIONS,
  effectiveLabel,
  filterByLabel,
  primeLabels,
  readClassificationDimension,
  readClassificationView,
} from './classification';
import { classificationTexts } from './strings';
import type { LibraryItem } from './types';

export interface ClassificationState {
  view: ClassificationView;
  dimension: ClassificationDimension;
  activeLabel: string;
}

export const classificationStore = createStore<ClassificationState>({
  view: readClassificationView(readText(CLASSIFICATION_VIEW_KEY)),
  dimension: readClassificationDimension(readText(CLASSIFICATION_DIMENSION_KEY)),
  activeLabel: ALL_LABEL,
});

/** Reads the stored settings again (a page that loads after another wrote them). */
export function reloadClassificationSettings(): void {
  classificationStore.set({
    view: readClassificationView(readText(CLASSIFICATION_VIEW_KEY)),
    dimension: readClassificationDimension(readText(CLASSIFICATION_DIMENSION_KEY)),
    activeLabel: ALL_LABEL,
  });
}

export function setClassificationView(view: ClassificationView): void {
  const before = classificationStore.get().view;
  writeText(CLASSIFICATION_VIEW_KEY, view);
  classificationStore.set({ view, activeLabel: ALL_LABEL });
  if (before !== view) showToast(view === 'ai' ? classificationTexts.turnedOn : classificationTexts.turnedOff);
}

export function setClassificationDimension(dimension: ClassificationDimension): void {
  writeText(CLASSIFICATION_DIMENSION_KEY, dimension);
  classificationStore.set({ dimension, activeLabel: ALL_LABEL });
}

export function setActiveLabel(activeLabel: string): void {
  classificationStore.set({ activeLabel });
}

/** "素材分类方式" in the settings panel. */
export function ClassificationViewSwitch() {
  const { view } = useStore(classificationStore);
  return (
    <div className="q-settings__row q-settings__row--stacked" data-setting="classification-view">
      <span className="q-settings__label">
        {classificationTexts.settingTitle}
        <span className="q-settings__hint">{classificationTexts.settingHint}</span>
      </span>
      <div className="q-settings__choices">
        {(['folders', 'ai'] as const).map((value) => (
          <button
            key={value}
            type="button"
            className="q-settings__button"
            data-active={view === value ? 'true' : 'false'}
            aria-pressed={view === value}
            onClick={() => setClassificationView(value)}
          >
            {value === 'ai' ? classificationTexts.aiButton : classificationTexts.foldersButton}
          </button>
        ))}
      </div>
      <p className="q-settings__note">{classificationTexts.settingNote}</p>
    </div>
  );
}

/** The header's "AI 分类" badge while the view is on. */
export function ClassificationBadge() {
  const { view } = useStore(classificationStore);
  if (view !== 'ai') return null;
  return (
    <span className="library-classification-badge" data-classification-badge="">
      {classificationTexts.badge}
    </span>
  );
}

export interface ClassificationBarProps {
  dimension: ClassificationDimension;
  activeLabel: string;
  shownCount: number;
  groups: readonly ClassificationGroup[];
}

export function ClassificationBar({ dimension, activeLabel, shownCount, groups }: ClassificationBarProps) {
  const chip = (label: string, text: string) => (
    <button
      key={label}
      type="button"
      className="library-classification__chip"
      data-classification-label={label}
      data-active={activeLabel === label ? 'true' : 'false'}
      aria-pressed={activeLabel === label}
      onClick={() => setActiveLabel(label)}
    >
      {text}
    </button>
  );
  return (
    <div className="library-classification" data-classification-bar="">
      <span className="library-classification__title">{classificationTexts.barTitle}</span>
      <div className="library-classification__dimensions">
        {DIMENSIONS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            className="library-classification__dimension"
            data-classification-dimension={id}
            data-active={dimension === id ? 'true' : 'false'}
            aria-pressed={dimension === id}
            onClick={() => setClassificationDimension(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="library-classification__chips">
        {chip(ALL_LABEL, classificationTexts.allChip(shownCount))}
        {groups.map((g) => chip(g.label, `${g.label} ${g.count}`))}
      </div>
    </div>
  );
}

// Labels are worked out in slices while the page is idle, as items arrive, so that turning the view
// on (or a new dimension) only counts: a whole library's labels at once would hold the page.
const PRIME_SLICE_MS = 4;

function schedule(run: () => void): () => void {
  if (typeof window.requestIdleCallback === 'function') {
    const handle = window.requestIdleCallback(run, { timeout: 500 });
    return () => window.cancelIdleCallback(handle);
  }
  const timer = setTimeout(run, 16);
  return () => clearTimeout(timer);
}

function useLabelPriming(items: readonly LibraryItem[]): void {
  useEffect(() => {
    let next = 0;
    let cancel: (() => void) | undefined;
    const step = () => {
      next = primeLabels(items, next, PRIME_SLICE_MS);
      cancel = next < items.length ? schedule(step) : undefined;
    };
    cancel = schedule(step);
    return () => cancel?.();
  }, [items]);
}

export interface ClassifiedView {
  dimension: ClassificationDimension;
  /** The groups while the view is on, else null. */
  classified: Classified | null;
  activeLabel: string;
  /** What the grid shows: the folder's items filtered by the active label. */
  shown: LibraryItem[];
}

/** The classification of what the folder shows (`held` are all the items the page holds). */
export function useClassifiedView(held: readonly LibraryItem[], folderShown: LibraryItem[], gridShown: boolean): ClassifiedView {
  useLabelPriming(held);
  const settings = useStore(classificationStore);
  const classifying = settings.view === 'ai' && gridShown;
  const classified = useMemo(
    () => (classifying ? classify(folderShown, settings.dimension) : null),
    [classifying, folderShown, settings.dimension],
  );
  const activeLabel = classified ? effectiveLabel(settings.activeLabel, classified.groups) : ALL_LABEL;
  const shown = useMemo(
    () => (classified && activeLabel !== ALL_LABEL ? filterByLabel(folderShown, classified, activeLabel) : folderShown),
    [classified, activeLabel, folderShown],
  );
  return { dimension: settings.dimension, classified, activeLabel, shown };
}
