// The web collection dialog's state: one page-wide record, so that the local model's progress
// events (which arrive whether the dialog is open or not) can reach its status line.
import { createStore } from '../shared/store';

export interface ReferenceImage {
  /** The chosen file's path (or a web address). */
  source: string;
  name: string;
  /** What the preview shows; empty when none can be shown. */
  preview: string;
}

export interface WebCollectDialogState {
  open: boolean;
  query: string;
  reference: ReferenceImage | null;
  tags: string[];
  newTag: string;
  status: string;
  collecting: boolean;
  recognising: boolean;
}

export const EMPTY_DIALOG: Readonly<WebCollectDialogState> = Object.freeze({
  open: false,
  query: '',
  reference: null,
  tags: [],
  newTag: '',
  status: '',
  collecting: false,
  recognising: false,
});

export const dialogStore = createStore<WebCollectDialogState>({ ...EMPTY_DIALOG, tags: [] });

export const busy = (s: WebCollectDialogState) => s.collecting || s.recognising;

/** Puts a text on the status line while the dialog is open and no collection runs. */
export function showStatusWhileIdle(message: string): void {
  const s = dialogStore.get();
  if (s.open && !s.collecting) dialogStore.set({ status: message });
}

/** What closing (and a finished collection) clears. */
export function clearedDialog(): Partial<WebCollectDialogState> {
  return { query: '', reference: null, tags: [], newTag: '', status: '' };
}
