// The page's side of the phone receiver: the local and pair addresses, whether a phone is
// connected (30 s after its last sign), and the page's own repeat filter for received items.
// One record for the whole page; the header's dot and the pairing dialog render from it.
import { invoke as shellInvoke } from '../../shared/bridge';
import { listen as shellListen, type UnlistenFn } from '../../shared/shell';
import { showToast } from '../../shared/toast';
import { createStore, useStore, type Store } from '../../shared/store';
import { PHONE_COMMANDS, PHONE_EVENTS, phoneTexts } from './strings';

export const PHONE_DISCONNECT_MS = 30_000;
export const PAGE_REPEAT_MS = 2500;
export const PAGE_FORGET_MS = 8000;

export interface PhoneState {
  localAddress: string;
  pairUrl: string;
  connected: boolean;
}

export const INITIAL_PHONE_STATE: Readonly<PhoneState> = Object.freeze({
  localAddress: '',
  pairUrl: '',
  connected: false,
});

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = <T>(event: string, handler: (event: { payload: T }) => void) => Promise<UnlistenFn>;

export interface PhonePairingDeps {
  invoke?: Invoke;
  listen?: Listen;
  toast?: (message: string) => void;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

/** The key the page filters a received item by: its signature, else its fields joined. */
export function mobileItemKey(payload: Record<string, unknown>): string {
  if (typeof payload.mobileSignature === 'string') return payload.mobileSignature;
  const field = (key: string) => (typeof payload[key] === 'string' ? (payload[key] as string) : '');
  return ['type', 'name', 'path', 'url', 'content'].map(field).join('\n');
}

/** Drops an item whose key was seen less than 2.5 s before; each sighting refreshes the time. */
export class PageRepeatFilter {
  private readonly seen = new Map<string, number>();

  passes(key: string, now: number): boolean {
    if (key.trim() === '') return true;
    for (const [k, at] of this.seen) if (now - at > PAGE_FORGET_MS) this.seen.delete(k);
    const last = this.seen.get(key);
    this.seen.set(key, now);
    return last === undefined || now - last >= PAGE_REPEAT_MS;
  }
}

export class PhonePairing {
  readonly store: Store<PhoneState> = createStore<PhoneState>({ ...INITIAL_PHONE_STATE });
  private readonly filter = new PageRepeatFilter();
  private timer: unknown = null;
  private users = 0;
  private unlisten: Array<Promise<UnlistenFn>> = [];
  private readonly deps: Required<PhonePairingDeps>;

  constructor(deps: PhonePairingDeps = {}) {
    this.deps = {
      invoke: deps.invoke ?? (shellInvoke as Invoke),
      listen: deps.listen ?? (shellListen as Listen),
      toast: deps.toast ?? showToast,
      now: deps.now ?? Date.now,
      setTimer: deps.setTimer ?? ((run, ms) => setTimeout(run, ms)),
      clearTimer: deps.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>)),
    };
  }

  /** Starts with the first user: asks for both addresses once and listens to the receiver. */
  attach(): () => void {
    this.users += 1;
    if (this.users === 1) this.start();
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.users -= 1;
      if (this.users === 0) this.end();
    };
  }

  private start(): void {
    const { invoke, listen } = this.deps;
    const ask = (cmd: string, key: 'localAddress' | 'pairUrl') =>
      invoke<unknown>(cmd).then(
        (value) => this.store.set({ [key]: typeof value === 'string' ? value : '' }),
        () => undefined,
      );
    void ask(PHONE_COMMANDS.localIp, 'localAddress');
    void ask(PHONE_COMMANDS.pairUrl, 'pairUrl');
    this.unlisten = [
      listen<unknown>(PHONE_EVENTS.serverReady, (e) => this.serverReady(e.payload)),
      listen<unknown>(PHONE_EVENTS.connected, () => this.connectedEvent()),
    ];
  }

  private end(): void {
    for (const pending of this.unlisten) void pending.then((stop) => stop());
    this.unlisten = [];
    this.stopTimer();
  }

  serverReady(payload: unknown): void {
    if (typeof payload === 'string' && payload !== '') this.store.set({ pairUrl: payload });
  }

  connectedEvent(): void {
    if (!this.store.get().connected) this.deps.toast(phoneTexts.connectedToast);
    this.markConnected();
  }

  /**
   * A received item: false when the page's repeat filter drops it; else the phone counts as
   * connected (with the toast when it was not) and the item is to be taken.
   */
  acceptItem(payload: Record<string, unknown>): boolean {
    if (!this.filter.passes(mobileItemKey(payload), this.deps.now())) return false;
    if (!this.store.get().connected) this.deps.toast(phoneTexts.itemToast);
    this.markConnected();
    return true;
  }

  private markConnected(): void {
    this.store.set({ connected: true });
    this.stopTimer();
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      this.store.set({ connected: false });
    }, PHONE_DISCONNECT_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }
}

let page: PhonePairing | null = null;

/** The page's one pairing record. */
export function phonePairing(): PhonePairing {
  page ??= new PhonePairing();
  return page;
}

export function usePhoneState(): PhoneState {
  return useStore(phonePairing().store);
}

/** Forgets the page's record (tests). */
export function resetPhonePairingForTests(next: PhonePairing | null = null): void {
  page = next;
}

/** The line under the QR code. */
export function pairingLine(state: Pick<PhoneState, 'localAddress' | 'pairUrl'>): string {
  if (state.pairUrl) return phoneTexts.ready(state.pairUrl);
  if (state.localAddress) return phoneTexts.starting(state.localAddress);
  return phoneTexts.fetching;
}
