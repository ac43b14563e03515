// The main window's one toast: a short message at the top that any feature can show.
import { useSyncExternalStore } from 'react';
import { Signal } from './store';

export const TOAST_VISIBLE_MS = 2500;

export interface ToastState {
  id: number;
  message: string;
  visible: boolean;
}

let state: ToastState = { id: 0, message: '', visible: false };
let hideTimer: ReturnType<typeof setTimeout> | undefined;
const changed = new Signal();

function publish(next: ToastState): void {
  state = next;
  changed.emit();
}

/** Shows `message` at once, replacing any visible one, for 2.5 seconds. */
export function showToast(message: string): void {
  if (hideTimer !== undefined) clearTimeout(hideTimer);
  const id = state.id + 1;
  publish({ id, message, visible: true });
  hideTimer = setTimeout(() => {
    hideTimer = undefined;
    if (state.id === id) publish({ ...state, visible: false });
  }, TOAST_VISIBLE_MS);
}

export function getToastState(): ToastState {
  return state;
}

export const subscribeToast = changed.subscribe;

/** Placed once in the main window's page. */
export function ToastHost() {
  const toast = useSyncExternalStore(subscribeToast, getToastState, getToastState);
  return (
    <div
      className="q-toast"
      data-visible={toast.visible ? 'true' : 'false'}
      role="status"
      aria-live="polite"
      aria-hidden={!toast.visible}
    >
      {toast.message && <span key={toast.id} className="q-toast__label">{toast.message}</span>}
    </div>
  );
}
