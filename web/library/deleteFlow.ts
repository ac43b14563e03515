// Deleting cards with a confirmation: star protection, and optionally their local files, which
// the dialog lists path by path before anything is deleted.
import './libraryPanels';
import { invoke } from '../shared/bridge';
import { showToast } from '../shared/toast';
import { setPanels } from '../shell/panels';
import { createStore, useStore } from '../shared/store';
import type { LibraryModel } from './LibraryModel';
import { planItemDeletion } from './selectionRules';
import { selectionTexts, selectionLogs } from './selectionStrings';
import type { LibraryItem } from './types';

export interface ConfirmAction {
  label: string;
  onClick: () => void | Promise<void>;
  className?: string;
  title?: string;
}

export interface ConfirmState {
  isOpen: boolean;
  title: string;
  message: string;
  /** Local files the confirmation would delete, shown in full. */
  paths: string[];
  onConfirm: () => void | Promise<void>;
  actions?: ConfirmAction[];
}

const CLOSED: ConfirmState = { isOpen: false, title: '', message: '', paths: [], onConfirm: () => undefined };

export const confirmStore = createStore<ConfirmState>({ ...CLOSED });
export const useConfirm = () => useStore(confirmStore);

export function openConfirm(state: Omit<ConfirmState, 'isOpen'>): void {
  confirmStore.set({ ...state, isOpen: true });
  setPanels({ confirmDialogOpen: true });
}

export function closeConfirm(): void {
  confirmStore.set({ ...CLOSED });
  setPanels({ confirmDialogOpen: false });
}

/** Runs a dialog action; a failure is logged and toasted. */
export async function runConfirmAction(run: () => void | Promise<void>): Promise<void> {
  try {
    await run();
  } catch (error) {
    console.error(selectionLogs.confirmFailed, error);
    showToast(selectionTexts.actionFailed);
  }
}

export interface LocalDeletion {
  deleted: number;
  missing: number;
  failed: Array<{ path: string; error: string }>;
}

/** Deletes each distinct path in turn through the native command (a link goes, never its target). */
export async function deleteLocalFiles(paths: readonly string[]): Promise<LocalDeletion> {
  const result: LocalDeletion = { deleted: 0, missing: 0, failed: [] };
  for (const path of [...new Set(paths.filter((p) => p.trim() !== ''))]) {
    try {
      if (await invoke('delete_local_file', { path })) result.deleted += 1;
      else result.missing += 1;
    } catch (error) {
      console.error(selectionLogs.localDeleteFailed, error);
      result.failed.push({ path, error: typeof error === 'string' ? error : String(error) });
    }
  }
  return result;
}

export interface DeleteOptions {
  label?: string;
  afterDelete?: () => void;
  toast?: (message: string) => void;
}

/** The delete flow: star protection, the confirmation, then the cards (and the files) go. */
export function deleteItemsWithConfirmation(model: LibraryModel, items: readonly LibraryItem[], options: DeleteOptions = {}): void {
  const toast = options.toast ?? showToast;
  const plan = planItemDeletion(items, options.label);
  if (!plan) {
    toast(selectionTexts.starProtected);
    return;
  }
  const one = plan.items.length === 1;
  const first = plan.items[0]!;
  const removeCards = (): number => {
    const removed = model.removeItems(plan.items, plan.label);
    options.afterDelete?.();
    closeConfirm();
    return removed;
  };
  const removedToast = (removed: number) => {
    if (removed > 0) toast(one ? selectionTexts.removedOne : selectionTexts.removedSeveral(removed));
  };
  if (plan.localFiles.length > 0) {
    openConfirm({
      title: one ? selectionTexts.deleteImageTitle : selectionTexts.batchDeleteTitle,
      message: one
        ? selectionTexts.deleteOneWithFiles(first.name || first.content || selectionTexts.thisImage, plan.localFiles.length)
        : selectionTexts.deleteSeveralWithFiles(plan.items.length, plan.imageCount, plan.localFiles.length),
      paths: plan.localFiles,
      onConfirm: () => removedToast(removeCards()),
      actions: [
        { label: selectionTexts.onlyCards, onClick: () => removedToast(removeCards()) },
        {
          label: selectionTexts.alsoLocal,
          title: selectionTexts.alsoLocalTitle,
          className: 'danger',
          onClick: async () => {
            const files = await deleteLocalFiles(plan.localFiles);
            removeCards();
            toast(
              files.failed.length > 0
                ? selectionTexts.cardsDeletedFilesFailed(files.failed.length)
                : selectionTexts.cardsAndFilesDeleted(files.deleted),
            );
          },
        },
      ],
    });
    return;
  }
  const image = one && first.type === 'image';
  openConfirm({
    title: image ? selectionTexts.deleteImageTitle : one ? selectionTexts.deleteCardTitle : selectionTexts.batchDeleteTitle,
    message: image
      ? selectionTexts.deleteOneNoFiles(first.name || first.content || selectionTexts.thisImage)
      : selectionTexts.deleteSeveralNoFiles(plan.items.length),
    paths: [],
    onConfirm: () => removedToast(removeCards()),
  });
}
