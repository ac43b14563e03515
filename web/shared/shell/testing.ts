// A fake shell for unit tests: records every call, answers with handlers the test sets, and
// fires events into the page's listeners.
//
//   const shell = installFakeShell({ label: 'main' });
//   shell.handle('list_folders', () => []);
//   await invoke('list_folders');           // -> []
//   shell.fire('mobrel-opened', null);      // reaches listen('mobrel-opened', ...)
//   shell.calls;                            // [{ cmd: 'list_folders', args: {} }]
//   shell.uninstall();
import {
  clearShellListeners,
  CommandError,
  dispatchShellEvent,
  setShellBackend,
  type ShellBackend,
} from './backend';
import { WINDOW_EVENTS, type DragDropPayload } from './index';
import { resetShortcutHandlers } from './plugins';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface EmittedEvent {
  target: string | null; // null: every window
  event: string;
  payload: unknown;
}

export type FakeHandler = (args: Record<string, unknown>, call: RecordedCall) => unknown;

export interface FakeShellOptions {
  label?: string;
  /** Answer for commands without a handler; by default they reject with "Command {} not found". */
  fallback?: FakeHandler;
  assetOrigin?: string;
}

export class FakeShell implements ShellBackend {
  readonly calls: RecordedCall[] = [];
  readonly emitted: EmittedEvent[] = [];
  label: string;
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly fallback?: FakeHandler;
  private readonly assetOrigin: string;
  private previous: ShellBackend | null = null;

  constructor(options: FakeShellOptions = {}) {
    this.label = options.label ?? 'main';
    this.fallback = options.fallback;
    this.assetOrigin = options.assetOrigin ?? 'asset://localhost';
  }

  /** Sets the answer of one command; a handler that throws makes the call reject with that text. */
  handle(cmd: string, handler: FakeHandler | unknown): this {
    this.handlers.set(
      cmd,
      typeof handler === 'function' ? (handler as FakeHandler) : () => handler,
    );
    return this;
  }

  /** Makes `cmd` reject with `text`, and with `code` as its kind when given. */
  reject(cmd: string, text: string, code?: string): this {
    return this.handle(cmd, () => {
      throw code ? new CommandError(text, code) : text;
    });
  }

  /** The calls made so far to `cmd`. */
  callsTo(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Delivers an event to this page's listeners, as the native side would. */
  fire(event: string, payload: unknown = null): void {
    dispatchShellEvent(event, payload);
  }

  fireDragDrop(payload: DragDropPayload): void {
    this.fire(WINDOW_EVENTS.dragDrop, payload);
  }

  fireFocus(focused: boolean): void {
    this.fire(WINDOW_EVENTS.focus, focused);
  }

  fireShortcut(shortcut: string, state: 'Pressed' | 'Released' = 'Pressed'): void {
    this.fire(WINDOW_EVENTS.globalShortcut, { shortcut, state });
  }

  clear(): void {
    this.calls.length = 0;
    this.emitted.length = 0;
  }

  install(): this {
    this.previous = setShellBackend(this);
    return this;
  }

  uninstall(): void {
    if (this.previous) setShellBackend(this.previous);
    this.previous = null;
    clearShellListeners();
    resetShortcutHandlers();
  }

  // ---- ShellBackend ----

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const call: RecordedCall = { cmd, args: { ...args } };
    this.calls.push(call);
    const handler = this.handlers.get(cmd);
    if (handler) {
      try {
        return await handler(call.args, call);
      } catch (error) {
        // As the bridge: a failure with a kind keeps it, any other becomes its text.
        if (error instanceof CommandError) throw error;
        throw typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
      }
    }
    // Events behave as in the application: emits are recorded, and reach this page when it is
    // among the targets.
    if (cmd === 'plugin:event|emit' || cmd === 'plugin:event|emit_to') {
      const target = cmd === 'plugin:event|emit' ? null : String(args.target ?? '');
      const event = String(args.event ?? '');
      this.emitted.push({ target, event, payload: args.payload ?? null });
      if (target === null || target === this.label) dispatchShellEvent(event, args.payload ?? null);
      return null;
    }
    if (this.fallback) return this.fallback(call.args, call);
    throw `Command ${cmd} not found`;
  }

  windowLabel(): string {
    return this.label;
  }

  convertFileSrc(path: string): string {
    return `${this.assetOrigin}/${encodeURIComponent(path)}`;
  }
}

/** Creates a fake shell and makes it the page's backend until `uninstall()`. */
export function installFakeShell(options: FakeShellOptions = {}): FakeShell {
  return new FakeShell(options).install();
}
