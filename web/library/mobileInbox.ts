// Files the phone's items into the library. The native side keeps each item it answered as
// received until the page says it is stored; this page files what arrives while it runs (once the
// library can store it) and, at its load, what a kill or a reload left unfiled.

export type MobilePayload = Record<string, unknown>;

export interface MobileInboxHost {
  /** Whether the library can store items now (its storage mode is settled). */
  ready(): boolean;
  /** Whether the library already stores an item of this id (not only the page's held window). */
  stores(id: string): Promise<boolean>;
  /** Adds the item; true once it is stored for good. `quiet`: filed at the load, nothing shown. */
  file(payload: MobilePayload, quiet: boolean): Promise<boolean>;
  /** The items the native side still keeps. */
  pending(): Promise<MobilePayload[]>;
  /** Tells the native side these items are stored (or deliberately not taken). */
  filed(ids: string[]): Promise<void>;
  onError?(error: unknown): void;
}

function idOf(payload: MobilePayload): string | null {
  return typeof payload.id === 'string' && payload.id !== '' ? payload.id : null;
}

export class MobileInbox {
  /** Ids taken in this page: in flight or done. */
  private readonly handled = new Set<string>();
  /** What came before the library could store it, in arrival order. */
  private readonly waiting: Array<{ payload: MobilePayload; quiet: boolean }> = [];
  private loaded = false;
  private disposed = false;

  constructor(private readonly host: MobileInboxHost) {}

  /** A live "mobile-data-received" item that passed the page's repeat filter. */
  receive(payload: MobilePayload): void {
    this.waiting.push({ payload, quiet: false });
    this.pump();
  }

  /** A live item the page's repeat filter dropped: a repeat, not to be filed later either. */
  dropped(payload: MobilePayload): void {
    const id = idOf(payload);
    if (id && !this.handled.has(id)) this.acknowledge([id]);
  }

  /** Called whenever the library's state may have changed; files what waits once it can. */
  pump(): void {
    if (this.disposed || !this.host.ready()) return;
    if (!this.loaded) {
      this.loaded = true;
      void this.loadPending();
    }
    const batch = this.waiting.splice(0);
    for (const { payload, quiet } of batch) void this.take(payload, quiet);
  }

  dispose(): void {
    this.disposed = true;
  }

  private async loadPending(): Promise<void> {
    let list: MobilePayload[] = [];
    try {
      list = await this.host.pending();
    } catch (error) {
      this.host.onError?.(error);
      return;
    }
    if (this.disposed) return;
    for (const payload of Array.isArray(list) ? list : []) {
      const id = idOf(payload);
      if (!id || this.handled.has(id)) continue;
      // Claimed before the look-up, so that its live event meanwhile does not file it too.
      this.handled.add(id);
      void this.settleKept(id, payload);
    }
  }

  /**
   * A kept item stored before the last kill, or by a page that was reloaded before it could say
   * so, is only cleared: filing it again would write the phone's original over the stored item
   * (a rename, a move or a thumbnail made since).
   */
  private async settleKept(id: string, payload: MobilePayload): Promise<void> {
    let stored = false;
    try {
      stored = await this.host.stores(id);
    } catch (error) {
      this.host.onError?.(error);
    }
    if (this.disposed) return;
    if (stored) this.acknowledge([id]);
    else await this.fileOnce(id, payload, true);
  }

  private async take(payload: MobilePayload, quiet: boolean): Promise<void> {
    const id = idOf(payload);
    if (id) {
      if (this.handled.has(id)) return;
      this.handled.add(id);
    }
    await this.fileOnce(id, payload, quiet);
  }

  private async fileOnce(id: string | null, payload: MobilePayload, quiet: boolean): Promise<void> {
    let stored = false;
    try {
      stored = await this.host.file(payload, quiet);
    } catch (error) {
      this.host.onError?.(error);
    }
    // Not stored: the native side keeps it, and the next load files it.
    if (stored && id && !this.disposed) this.acknowledge([id]);
  }

  private acknowledge(ids: string[]): void {
    this.host.filed(ids).catch((error: unknown) => this.host.onError?.(error));
  }
}
