// The seam between the page-side shell module and whatever carries its calls: the WebKit
// message handler in the application, or the fake of testing.ts in unit tests.
import { timed } from '../timings';

export interface ShellBackend {
  /** Sends one command; resolves with its value, rejects with its error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** The same with the arguments already written as JSON text (an object's text). */
  invokeJson?(cmd: string, argsJson: string): Promise<unknown>;
  /** The label of the window this page runs in. */
  windowLabel(): string;
  /** Turns a local path into an address the page can load. */
  convertFileSrc(path: string): string;
  /** The same for media elements, where the transport has an address of its own for them. */
  convertMediaSrc?(path: string): string;
}

export type ShellEventHandler = (event: string, payload: unknown) => void;

interface QuilloryBoot {
  label?: string;
  assetOrigin?: string;
  mediaOrigin?: string | null;
}

interface ReplyEnvelope {
  ok?: unknown;
  err?: unknown;
  code?: unknown;
}

/**
 * A failure whose kind the native side named ("busy", "cancelled", "already_exists", ...). It
 * reads as its exact text wherever the pages show or join it; callers that must act on the kind
 * test `code` (see `errorCode`), never the wording. Failures without a kind stay plain text.
 */
export class CommandError extends Error {
  readonly code: string;
  constructor(message: string, code: string) {
    super(message);
    this.name = 'CommandError';
    this.code = code;
  }
  override toString(): string {
    return this.message;
  }
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

interface ShellGlobals {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __QUILLORY__?: QuilloryBoot;
  __quillory_event?: ShellEventHandler;
  __quillory_pending?: Array<[string, unknown]>;
}

function globals(): ShellGlobals {
  return (typeof window === 'undefined' ? globalThis : window) as unknown as ShellGlobals;
}

/** Error values reach callers as text, as the pages expect. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export const DEFAULT_ASSET_ORIGIN = 'asset://localhost';

/** The application's own transport: window.webkit.messageHandlers.quillory. */
export class WebKitBackend implements ShellBackend {
  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    // JSON text: WebKit copies one string far faster than a large object graph (a board's
    // saved state holds thousands of records), and the native side reads JSON either way.
    let message: string;
    try {
      message = timed(`invoke ${cmd}`, () => JSON.stringify({ cmd, args }));
    } catch (error) {
      throw errorText(error);
    }
    return this.post(message);
  }

  invokeJson(cmd: string, argsJson: string): Promise<unknown> {
    return this.post(`{"cmd":${JSON.stringify(cmd)},"args":${argsJson}}`);
  }

  private async post(message: string): Promise<unknown> {
    const handler = globals().webkit?.messageHandlers?.quillory;
    if (!handler) throw 'the desktop shell is not available in this page';
    let reply: unknown;
    try {
      reply = await handler.postMessage(message);
    } catch (error) {
      throw errorText(error);
    }
    // The native side answers with the envelope as JSON text: parsing it here keeps key order
    // and never shares a value between two script contexts.
    if (typeof reply !== 'string') throw 'the desktop shell sent a reply that is not JSON text';
    let envelope: ReplyEnvelope;
    try {
      envelope = JSON.parse(reply) as ReplyEnvelope;
    } catch (error) {
      throw `the desktop shell sent an unreadable reply: ${errorText(error)}`;
    }
    if (envelope !== null && typeof envelope === 'object') {
      if ('err' in envelope) {
        const text = errorText(envelope.err);
        throw typeof envelope.code === 'string' && envelope.code ? new CommandError(text, envelope.code) : text;
      }
      if ('ok' in envelope) return envelope.ok;
    }
    return null;
  }

  windowLabel(): string {
    return globals().__QUILLORY__?.label ?? 'main';
  }

  convertFileSrc(path: string): string {
    const origin = globals().__QUILLORY__?.assetOrigin ?? DEFAULT_ASSET_ORIGIN;
    return `${origin}/${encodeURIComponent(path)}`;
  }

  // WebKit's media player loads only http(s) and blob addresses: media elements take the
  // asset protocol's loopback relay when the native side has one.
  convertMediaSrc(path: string): string {
    const origin = globals().__QUILLORY__?.mediaOrigin;
    return origin ? `${origin}/${encodeURIComponent(path)}` : this.convertFileSrc(path);
  }
}

let backend: ShellBackend = new WebKitBackend();

export function getShellBackend(): ShellBackend {
  return backend;
}

/** Swaps the transport (tests); returns the previous one. */
export function setShellBackend(next: ShellBackend): ShellBackend {
  const previous = backend;
  backend = next;
  return previous;
}

// ---- event routing ------------------------------------------------------------------------

type Listener = (event: string, payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();
// The shell module's own routes (global shortcuts); they outlive clearShellListeners().
const internalRoutes = new Map<string, Listener>();

export function setInternalRoute(event: string, listener: Listener): void {
  internalRoutes.set(event, listener);
}

/** Delivers one event to this page's listeners (called by the native side and by the fake). */
export function dispatchShellEvent(event: string, payload: unknown): void {
  internalRoutes.get(event)?.(event, payload);
  const set = listeners.get(event);
  if (!set) return;
  for (const listener of [...set]) {
    try {
      listener(event, payload);
    } catch (error) {
      console.error(`listener for ${event} failed:`, error);
    }
  }
}

export function addShellListener(event: string, listener: Listener): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(listener);
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(listener);
    if (current.size === 0) listeners.delete(event);
  };
}

/** Drops every listener (tests). */
export function clearShellListeners(): void {
  listeners.clear();
}

function installEventHook(): void {
  const g = globals();
  // Events that arrived before this module loaded were queued by the native boot script.
  const pending = g.__quillory_pending ?? [];
  g.__quillory_pending = [];
  g.__quillory_event = dispatchShellEvent;
  for (const [event, payload] of pending) dispatchShellEvent(event, payload);
}

installEventHook();
