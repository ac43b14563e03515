// How pages talk to the native side: commands by name, events by name, and events to one window.
import { useEffect, useRef } from 'react';

import type { CommandArgsOf, CommandName, CommandReplyOf } from './commands.gen';
import {
  CommandError,
  convertFileSrc,
  cursorPosition,
  emit,
  emitTo,
  errorText,
  getCurrentWindow,
  getVersion,
  invoke as invokeShell,
  invokeJson as invokeShellJson,
  listen,
  type ShellEvent,
  type UnlistenFn,
} from './shell';

export { CommandError, convertFileSrc, cursorPosition, emit, emitTo, getCurrentWindow, getVersion, listen };
export type { ShellEvent, UnlistenFn };
export type { CommandArgsOf, CommandName, CommandReplyOf, Commands } from './commands.gen';

/** The arguments after the name: optional when the command needs none. */
export type CommandArgList<K extends CommandName> =
  Record<string, never> extends CommandArgsOf<K> ? [args?: CommandArgsOf<K>] : [args: CommandArgsOf<K>];

/**
 * Runs a native command by name, with the arguments and reply its registration describes
 * (commands.gen.ts); rejects with the error text, or a CommandError when the kind is known.
 */
export function invoke<K extends CommandName>(cmd: K, ...args: CommandArgList<K>): Promise<CommandReplyOf<K>> {
  return invokeShell<CommandReplyOf<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

/**
 * Runs a command whose arguments are already JSON text (a large board's state written once),
 * with the reply its registration describes.
 */
export function invokeJson<K extends CommandName>(cmd: K, argsJson: string): Promise<CommandReplyOf<K>> {
  return invokeShellJson<CommandReplyOf<K>>(cmd, argsJson);
}

function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

/**
 * The arguments with every lower-camel-case key sent again in snake case, for the commands whose
 * callers send both; typed as the arguments themselves (the native side reads the camel-case keys).
 */
export function withSnakeKeys<T extends object>(args: T): T {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    out[key] = value;
    const snake = snakeCase(key);
    if (snake !== key) out[snake] = value;
  }
  return out as T;
}

/**
 * For helpers that take their invoker from the caller (tests hand in fakes) or pass arguments
 * built elsewhere: the name is still one of the commands, the arguments and reply are the
 * caller's to check.
 */
export type LooseInvoker = <T = unknown>(cmd: CommandName, args?: Record<string, unknown>) => Promise<T>;
export const invokeLoose: LooseInvoker = <T = unknown>(cmd: CommandName, args: Record<string, unknown> = {}) =>
  invokeShell<T>(cmd, args);

/**
 * Runs a window or placement command whose failure changes nothing for the page. The promise
 * always fulfils, with the reply or with undefined, so callers may await it to keep order.
 */
export async function invokeQuietly<K extends CommandName>(
  cmd: K,
  ...args: CommandArgList<K>
): Promise<CommandReplyOf<K> | undefined> {
  try {
    return await invoke(cmd, ...args);
  } catch {
    return undefined;
  }
}

/**
 * The kind the native side gave a failure ("busy", "cancelled", ...), or for a code another
 * party sent (the cloud, the browser extension) that code ("insufficient_credits"); undefined
 * for a failure without a kind.
 */
export function errorCode(error: unknown): string | undefined {
  return error instanceof CommandError ? error.code : undefined;
}

/**
 * The words of a failure as a user may see them. With `withoutCode`, a failure whose text leads
 * with its own code ("insufficient_credits: 余额不足") reads without it ("余额不足").
 */
export function errorMessage(error: unknown, options: { withoutCode?: boolean } = {}): string {
  const text = errorText(error);
  const code = options.withoutCode ? errorCode(error) : undefined;
  return code && text.startsWith(`${code}:`) ? text.slice(code.length + 1).trim() : text;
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
