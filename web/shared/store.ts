// The one listener set of the pages: every model, registry and page-wide record notifies through
// a `Signal`, and a record that components read is a `Store` on top of one. Listeners run on a
// copy of the set, so one may unsubscribe (or subscribe another) while it runs.
import { useSyncExternalStore } from 'react';

export class Signal<A extends unknown[] = []> {
  private readonly listeners = new Set<(...args: A) => void>();

  /** Adds a listener; gives the function that removes it. */
  subscribe = (listener: (...args: A) => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  emit(...args: A): void {
    for (const listener of [...this.listeners]) listener(...args);
  }

  get size(): number {
    return this.listeners.size;
  }

  clear(): void {
    this.listeners.clear();
  }
}

/** A tiny external store: synchronous reads for handlers, subscriptions for components. */
export interface Store<T> {
  get(): T;
  set(patch: Partial<T> | ((current: T) => Partial<T>)): void;
  subscribe(listener: () => void): () => void;
}

/** A record store: `set` merges a patch and notifies only when a field really changed. */
export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const changed = new Signal();
  return {
    get: () => state,
    set(patch) {
      const changes = typeof patch === 'function' ? patch(state) : patch;
      const keys = Object.keys(changes) as Array<keyof T>;
      if (keys.every((k) => Object.is(state[k], changes[k]))) return;
      state = { ...state, ...changes };
      changed.emit();
    },
    subscribe: changed.subscribe,
  };
}

/** A single value (an instance lent by one area to another, a flag): notifies when it is replaced. */
export interface Cell<T> {
  get(): T;
  set(value: T): void;
  subscribe(listener: () => void): () => void;
}

export function createCell<T>(initial: T): Cell<T> {
  let value = initial;
  const changed = new Signal();
  return {
    get: () => value,
    set(next) {
      if (Object.is(value, next)) return;
      value = next;
      changed.emit();
    },
    subscribe: changed.subscribe,
  };
}

export function useStore<T>(store: { get(): T; subscribe(listener: () => void): () => void }): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
