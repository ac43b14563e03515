// Wrappers for the shell's plugin commands that the pages use.
import { setInternalRoute } from './backend';
import { invoke, WINDOW_EVENTS } from './index';

// ---- global shortcuts -----------------------------------------------------------------------

export interface ShortcutEvent {
  shortcut: string;
  state: 'Pressed' | 'Released';
}

type ShortcutHandler = (event: ShortcutEvent) => void;

const shortcutHandlers = new Map<string, ShortcutHandler>();

setInternalRoute(WINDOW_EVENTS.globalShortcut, (_event, payload) => {
  const press = payload as ShortcutEvent | null;
  if (!press || typeof press.shortcut !== 'string') return;
  shortcutHandlers.get(press.shortcut)?.(press);
});

/** Forgets every shortcut handler of this page (tests). */
export function resetShortcutHandlers(): void {
  shortcutHandlers.clear();
}

function shortcutList(shortcut: string | string[]): string[] {
  return Array.isArray(shortcut) ? shortcut : [shortcut];
}

export const globalShortcut = {
  /** Registers the accelerator(s); presses reach `handler` in this window. */
  async register(shortcut: string | string[], handler: ShortcutHandler): Promise<void> {
    const shortcuts = shortcutList(shortcut);
    await invoke('plugin:global-shortcut|register', { shortcuts });
    for (const s of shortcuts) shortcutHandlers.set(s, handler);
  },
  async unregister(shortcut: string | string[]): Promise<void> {
    const shortcuts = shortcutList(shortcut);
    await invoke('plugin:global-shortcut|unregister', { shortcuts });
    for (const s of shortcuts) shortcutHandlers.delete(s);
  },
  /** Unregisters every shortcut this page registered (the permission set has no unregister_all). */
  async unregisterAll(): Promise<void> {
    const shortcuts = [...shortcutHandlers.keys()];
    if (shortcuts.length === 0) return;
    await invoke('plugin:global-shortcut|unregister', { shortcuts });
    shortcutHandlers.clear();
  },
  isRegistered(shortcut: string): Promise<boolean> {
    return invoke<boolean>('plugin:global-shortcut|is_registered', { shortcut });
  },
};

// ---- dialogs --------------------------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
}

export interface ConfirmDialogOptions extends MessageDialogOptions {
  cancelLabel?: string;
}

async function messageDialog(
  text: string,
  options: ConfirmDialogOptions | string | undefined,
  buttons: 'Ok' | 'OkCancel' | 'YesNo',
): Promise<string> {
  const opts: ConfirmDialogOptions = typeof options === 'string' ? { title: options } : options ?? {};
  return invoke<string>('plugin:dialog|message', {
    message: String(text),
    title: opts.title ?? null,
    kind: opts.kind ?? 'info',
    buttons,
    okLabel: opts.okLabel ?? null,
    cancelLabel: opts.cancelLabel ?? null,
  });
}

export const dialog = {
  /** The chosen path (or paths with `multiple`), or null when cancelled. */
  open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    return invoke<string | string[] | null>('plugin:dialog|open', { options });
  },
  save(options: SaveDialogOptions = {}): Promise<string | null> {
    return invoke<string | null>('plugin:dialog|save', { options });
  },
  async message(text: string, options?: MessageDialogOptions | string): Promise<void> {
    await messageDialog(text, options, 'Ok');
  },
  async ask(text: string, options?: ConfirmDialogOptions | string): Promise<boolean> {
    return (await messageDialog(text, options, 'YesNo')) === 'Yes';
  },
  async confirm(text: string, options?: ConfirmDialogOptions | string): Promise<boolean> {
    return (await messageDialog(text, options, 'OkCancel')) === 'Ok';
  },
};

// ---- clipboard ------------------------------------------------------------------------------

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

export type ImageBytes = Uint8Array | ArrayBuffer | number[];

export const clipboard = {
  async writeText(text: string): Promise<void> {
    await invoke('plugin:clipboard-manager|write_text', { text });
  },
  readText(): Promise<string> {
    return invoke<string>('plugin:clipboard-manager|read_text');
  },
  /** An encoded image (PNG, JPEG, ...) as bytes. */
  async writeImage(image: ImageBytes): Promise<void> {
    const bytes =
      image instanceof Uint8Array
        ? image
        : image instanceof ArrayBuffer
          ? new Uint8Array(image)
          : Uint8Array.from(image);
    await invoke('plugin:clipboard-manager|write_image', { image: toBase64(bytes) });
  },
};

// ---- opener ---------------------------------------------------------------------------------

export const opener = {
  async openUrl(url: string): Promise<void> {
    await invoke('plugin:opener|open_url', { url });
  },
  async openPath(path: string): Promise<void> {
    await invoke('plugin:opener|open_path', { path });
  },
  async revealItemInDir(path: string | string[]): Promise<void> {
    await invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] });
  },
};

// ---- process --------------------------------------------------------------------------------

export const process = {
  async exit(code = 0): Promise<void> {
    await invoke('plugin:process|exit', { code });
  },
  async relaunch(): Promise<void> {
    await invoke('plugin:process|restart');
  },
};
