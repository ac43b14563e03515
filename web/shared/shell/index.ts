// Page side of the command bridge: commands, events and the calling window.
import { addShellListener, CommandError, errorText, getShellBackend } from './backend';

export {
  setShellBackend,
  getShellBackend,
  dispatchShellEvent,
  WebKitBackend,
  CommandError,
  errorText,
  type ShellBackend,
} from './backend';

/** Event names the native side reserves for window events. */
export const WINDOW_EVENTS = {
  focus: 'quillory://window-focus',
  moved: 'quillory://window-moved',
  resized: 'quillory://window-resized',
  dragDrop: 'quillory://drag-drop',
  globalShortcut: 'quillory://global-shortcut',
} as const;

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface DragDropPayload {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
  position?: PhysicalPosition;
}

/**
 * Calls an application command or a "plugin:<plugin>|<command>"; rejects with the error text, or
 * with a CommandError (the same text and its kind) when the native side named the kind.
 */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  try {
    return (await getShellBackend().invoke(cmd, args)) as T;
  } catch (error) {
    if (error instanceof CommandError) throw error;
    throw errorText(error);
  }
}

/**
 * `invoke` with the arguments already written as JSON text, for callers that keep the text of a
 * large value between calls; a backend without the text path gets the parsed object.
 */
export async function invokeJson<T = unknown>(cmd: string, argsJson: string): Promise<T> {
  const backend = getShellBackend();
  try {
    return (await (backend.invokeJson ? backend.invokeJson(cmd, argsJson) : backend.invoke(cmd, JSON.parse(argsJson) as Record<string, unknown>))) as T;
  } catch (error) {
    if (error instanceof CommandError) throw error;
    throw errorText(error);
  }
}

export async function listen<T>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  return addShellListener(event, (name, payload) => handler({ event: name, payload: payload as T }));
}

/** Sends an event to every window (this one included). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends an event to the one window with `label`. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target: label, event, payload: payload ?? null });
}

export interface ShellWindow {
  readonly label: string;
  show(): Promise<void>;
  hide(): Promise<void>;
  setFocus(): Promise<void>;
  close(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  setResizable(resizable: boolean): Promise<void>;
  /** Logical pixels. */
  setSize(width: number, height: number): Promise<void>;
  /** Logical pixels. */
  setMinSize(width: number, height: number): Promise<void>;
  /** Logical screen pixels. */
  setPosition(x: number, y: number): Promise<void>;
  innerSize(): Promise<PhysicalSize>;
  outerSize(): Promise<PhysicalSize>;
  innerPosition(): Promise<PhysicalPosition>;
  outerPosition(): Promise<PhysicalPosition>;
  scaleFactor(): Promise<number>;
  isVisible(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  title(): Promise<string>;
  setAlwaysOnTop(onTop: boolean): Promise<void>;
  setSkipTaskbar(skip: boolean): Promise<void>;
  setDecorations(decorations: boolean): Promise<void>;
  setIgnoreCursorEvents(ignore: boolean): Promise<void>;
  startDragging(): Promise<void>;
  onFocusChanged(handler: (e: ShellEvent<boolean>) => void): Promise<UnlistenFn>;
  onMoved(handler: (e: ShellEvent<PhysicalPosition>) => void): Promise<UnlistenFn>;
  onResized(handler: (e: ShellEvent<PhysicalSize>) => void): Promise<UnlistenFn>;
  onDragDropEvent(handler: (e: ShellEvent<DragDropPayload>) => void): Promise<UnlistenFn>;
}

function windowCommand<T = void>(
  label: string,
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return invoke<T>(`plugin:window|${command}`, { label, ...args });
}

function makeWindow(label: string): ShellWindow {
  return {
    label,
    show: () => windowCommand(label, 'show'),
    hide: () => windowCommand(label, 'hide'),
    setFocus: () => windowCommand(label, 'set_focus'),
    close: () => windowCommand(label, 'close'),
    minimize: () => windowCommand(label, 'minimize'),
    toggleMaximize: () => windowCommand(label, 'toggle_maximize'),
    setResizable: (value) => windowCommand(label, 'set_resizable', { value }),
    setSize: (width, height) => windowCommand(label, 'set_size', { width, height }),
    setMinSize: (width, height) => windowCommand(label, 'set_min_size', { width, height }),
    setPosition: (x, y) => windowCommand(label, 'set_position', { x, y }),
    innerSize: () => windowCommand<PhysicalSize>(label, 'inner_size'),
    outerSize: () => windowCommand<PhysicalSize>(label, 'outer_size'),
    innerPosition: () => windowCommand<PhysicalPosition>(label, 'inner_position'),
    outerPosition: () => windowCommand<PhysicalPosition>(label, 'outer_position'),
    scaleFactor: () => windowCommand<number>(label, 'scale_factor'),
    isVisible: () => windowCommand<boolean>(label, 'is_visible'),
    isFocused: () => windowCommand<boolean>(label, 'is_focused'),
    title: () => windowCommand<string>(label, 'title'),
    setAlwaysOnTop: (value) => windowCommand(label, 'set_always_on_top', { value }),
    setSkipTaskbar: (value) => windowCommand(label, 'set_skip_taskbar', { value }),
    setDecorations: (value) => windowCommand(label, 'set_decorations', { value }),
    setIgnoreCursorEvents: (value) => windowCommand(label, 'set_ignore_cursor_events', { value }),
    startDragging: () => windowCommand(label, 'start_dragging'),
    onFocusChanged: (handler) => listen<boolean>(WINDOW_EVENTS.focus, handler),
    onMoved: (handler) => listen<PhysicalPosition>(WINDOW_EVENTS.moved, handler),
    onResized: (handler) => listen<PhysicalSize>(WINDOW_EVENTS.resized, handler),
    onDragDropEvent: (handler) => listen<DragDropPayload>(WINDOW_EVENTS.dragDrop, handler),
  };
}

const windows = new Map<string, ShellWindow>();

/** The window this page runs in. */
export function getCurrentWindow(): ShellWindow {
  const label = getShellBackend().windowLabel();
  let win = windows.get(label);
  if (!win) {
    win = makeWindow(label);
    windows.set(label, win);
  }
  return win;
}

/** The pointer's position on the screen, physical pixels. */
export function cursorPosition(): Promise<PhysicalPosition> {
  return invoke<PhysicalPosition>('plugin:window|cursor_position');
}

/** The address under which a local file loads in a page. */
export function convertFileSrc(path: string): string {
  return getShellBackend().convertFileSrc(path);
}

/** The address under which a local video or audio file plays in a media element. */
export function convertMediaSrc(path: string): string {
  const backend = getShellBackend();
  return backend.convertMediaSrc ? backend.convertMediaSrc(path) : backend.convertFileSrc(path);
}

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}
