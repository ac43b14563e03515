// How pages talk to the native side: commands by name, events by name, and events to one window.
import { useEffect, useRef } from 'react';

import {
  CommandError,
  convertFileSrc,
  cursorPosition,
  emit,
  emitTo,
  getCurrentWindow,
  getVersion,
  invoke,
  invokeJson,
  listen,
  type ShellEvent,
  type UnlistenFn,
} from './shell';

export { CommandError, convertFileSrc, cursorPosition, emit, emitTo, getCurrentWindow, getVersion, invoke, invokeJson, listen };
export type { ShellEvent, UnlistenFn };

export type CommandArgs = Record<string, unknown>;

/**
 * Runs a window or placement command whose failure changes nothing for the page. The promise
 * always fulfils, with the reply or with undefined, so callers may await it to keep order.
 */
export async function invokeQuietly<T = unknown>(
  cmd: string,
  args: CommandArgs = {},
): Promise<T | undefined> {
  try {
    return await invoke<T>(cmd, args);
  } catch {
    return undefined;
  }
}

/** The kind the native side gave a failure ("busy", "cancelled", ...), or undefined. */
export function errorCode(error: unknown): string | undefined {
  return error instanceof CommandError ? error.code : undefined;
}

/** The words of a failure as a user may see them. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error === undefined) return 'undefined';
  try {
    return typeof error === 'object' && error !== null ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}

/**
 * Subscribes to an event and gives back a plain unsubscribe. Called before the subscription has
 * settled, it unsubscribes as soon as the subscription arrives.
 */
export function subscribe<T>(event: string, handler: (e: ShellEvent<T>) => void): () => void {
  let unlisten: UnlistenFn | null = null;
  let cancelled = false;
  listen<T>(event, handler).then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    (error: unknown) => console.warn(`listen ${event} failed:`, error),
  );
  return () => {
    cancelled = true;
    unlisten?.();
    unlisten = null;
  };
}

/** Listens while the component is mounted; the latest handler always answers. */
export function useShellEvent<T>(event: string, handler: (payload: T, e: ShellEvent<T>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe<T>(event, (e) => latest.current(e.payload, e)), [event]);
}

/** The shell as the window pages use it. */
export const platformBridge = {
  invoke,
  listen,
  emitTo,
  currentWindow: getCurrentWindow,
  convertFileSrc,
} as const;
