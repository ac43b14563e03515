// The library's background image analysis: one item at a time while the user is idle, failures
// kept on the item and retried on a schedule, the progress the header shows, and the analyses
// other features ask for (single items and batch jobs).
import {
  ANALYSIS_PAGE_SIZE,
  type AnalysisCounts,
  failureRecord,
  heldAnalysisCounts,
  IDLE_MS,
  isAnalysable,
  isAnalyzed,
  isPermanentFailureMessage,
  isSkippedFailure,
  markedSkipped,
  needsSkipMark,
  normalizeProfile,
  PAUSE_AFTER_ANALYSIS_MS,
  requestUserNotes,
  requestUserTags,
  RETRY_WAKE_SLACK_MS,
  retryTimeOf,
  SCHEDULER_FAILURE_WAKE_MS,
} from './glimraAnalysis';
import type { AnalysisImageReader } from './analysisImage';
import { LIBRARY_ID } from './items';
import { analysisLogs, analysisTexts } from './strings';
import type { AssetListOptions, GlimraAnalysisFailure, GlimraProfile, LibraryItem, StorageMode } from './types';
import { Signal } from '../shared/store';
import { ToolError } from '../shared/tools/registry';

export const RETRY_MIGRATION_KEY = 'mobrel_ai_analysis_retry_migration_v3';
export const NOTE_PAYLOAD_FIX_KEY = 'mobrel_ai_analysis_note_payload_fix_v2';
export const AUTO_TAGS_KEY = 'mobrel_auto_ai_tags';

export interface AnalysisApi {
  counts(): Promise<AnalysisCounts>;
  list(options: AssetListOptions): Promise<LibraryItem[]>;
  getAssetById(id: string): Promise<LibraryItem | null>;
  /** `update_asset` with the whole item; `clearFailure` also drops a stored failure. */
  storeItem(item: LibraryItem, clearFailure: boolean): Promise<void>;
  /** Each item as its own metadata update in one `update_assets_batch`. */
  storeBatch(items: readonly LibraryItem[]): Promise<LibraryItem[]>;
  /** Drops the failures of the ids in one `update_assets_batch`; the items as stored. */
  clearFailures(ids: readonly string[]): Promise<LibraryItem[]>;
  analyze(request: AnalysisRequest): Promise<unknown>;
}

export interface AnalysisRequest {
  itemId: string;
  imageSource: string;
  userTags: string[];
  userNotes: string[];
  existingProfile: GlimraProfile | null;
}

export interface AnalysisHost {
  mode(): StorageMode;
  itemsLoaded(): boolean;
  windowMoving(): boolean;
  items(): readonly LibraryItem[];
  /** Puts changed copies in place of the held items (the JSON library saves them). */
  replaceHeld(items: readonly LibraryItem[]): void;
  /** Failures were cleared in the library: the page reads it again. */
  bumpPersist?(): void;
  /** A profile changed: caches built from profiles are stale. */
  profilesChanged?(): void;
  storage?: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  now?(): number;
}

export interface AnalyzeOptions {
  itemId: string;
  imageSource?: string;
  userTags?: readonly string[];
  userNotes?: readonly string[];
  existingProfile?: GlimraProfile | null;
  forceRefresh?: boolean;
}

export interface AnalysisProgress {
  completed: number;
  failed: number;
  total: number;
}

export interface AnalysisJob {
  jobId: string;
  status: 'queued' | 'running' | 'completed' | 'failed';
  completed: number;
  total: number;
  errors: { itemId: string; error: string }[];
  currentItemId: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface AnalysisQueueState {
  progress: AnalysisProgress | null;
  counts: AnalysisCounts | null;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function randomBase36(length: number): string {
  let out = '';
  while (out.length < length) out += Math.random().toString(36).slice(2);
  return out.slice(0, length);
}

export class AnalysisQueue {
  readonly queued = new Set<string>();
  readonly inFlight = new Set<string>();
  private busy = false;
  private again = false;
  private recoveryDone = false;
  private recoveryStarted = false;
  private lastInput = Number.NEGATIVE_INFINITY;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly jobs = new Map<string, AnalysisJob>();
  private disposed = false;
  private state: AnalysisQueueState = { progress: null, counts: null };
  private readonly changed = new Signal();

  constructor(
    private readonly host: AnalysisHost,
    private readonly api: AnalysisApi,
    private readonly reader: Pick<AnalysisImageReader, 'prepare'>,
  ) {}

  private now(): number {
    return this.host.now?.() ?? Date.now();
  }

  readonly subscribe = (listener: () => void) => this.changed.subscribe(listener);
  readonly getState = () => this.state;

  private set(patch: Partial<AnalysisQueueState>): void {
    this.state = { ...this.state, ...patch };
    this.changed.emit();
  }

  dispose(): void {
    this.disposed = true;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  /** Pointer, key or wheel input: the queue waits until the user has been idle. */
  noteInput(): void {
    this.lastInput = this.now();
  }

  private later(ms: number, run: () => void): void {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      if (!this.disposed) run();
    }, ms);
    this.timers.add(timer);
  }

  /** Re-runs the scheduler (what changes to the items, the mode or the window call). */
  wake(): void {
    if (this.disposed) return;
    if (this.busy) {
      this.again = true;
      return;
    }
    void this.schedule();
  }

  private scheduleRetryWake(failure: GlimraAnalysisFailure | null | undefined): void {
    if (!failure || isSkippedFailure(failure)) return;
    const at = retryTimeOf({ id: '', type: 'image', glimraAnalysisFailure: failure });
    if (at === null) return;
    this.later(Math.max(0, at - this.now()) + RETRY_WAKE_SLACK_MS, () => this.wake());
  }

  // ---- single analyses ----

  private findHeld(id: string): LibraryItem | undefined {
    return this.host.items().find((i) => i.id === id);
  }

  async analyzeItem(options: AnalyzeOptions, known?: LibraryItem): Promise<GlimraProfile> {
    const id = options.itemId;
    let item = this.findHeld(id) ?? known ?? null;
    if (!item && this.host.mode() === 'sqlite') item = await this.api.getAssetById(id);
    if (!item) throw ToolError.notFound(analysisTexts.missing(id));
    if (item.type !== 'image') throw ToolError.unsupported(analysisTexts.notImage);
    if (isAnalyzed(item) && !options.forceRefresh && !options.existingProfile && item.glimraProfile) {
      return item.glimraProfile;
    }
    const imageSource = await this.reader.prepare(item, options.imageSource);
    const userTags = requestUserTags(options.userTags ?? []);
    const userNotes = requestUserNotes(options.userNotes ?? []);
    const existing = options.existingProfile ?? item.glimraProfile ?? null;
    const reply = await this.api.analyze({ itemId: id, imageSource, userTags, userNotes, existingProfile: existing });
    const body =
      reply && typeof reply === 'object' && 'profile' in reply ? (reply as { profile: unknown }).profile : reply;
    const profile = normalizeProfile({ itemId: id, reply: body, existing, userTags, userNotes, now: this.now() });
    const next: LibraryItem = { ...item, glimraProfile: profile };
    delete next.glimraAnalysisFailure;
    this.host.profilesChanged?.();
    this.host.replaceHeld([next]);
    if (this.host.mode() === 'sqlite') await this.api.storeItem(next, true);
    return profile;
  }

  async recordAnalysisFailure(item: LibraryItem, error: unknown): Promise<GlimraAnalysisFailure> {
    const base = this.findHeld(item.id) ?? item;
    const failure = failureRecord(base, error, this.now());
    const next: LibraryItem = { ...base, glimraAnalysisFailure: failure };
    this.host.replaceHeld([next]);
    if (this.host.mode() === 'sqlite') await this.api.storeItem(next, false);
    return failure;
  }

  /** New items from paste, drop, web images and intake. */
  queueAnalysis(items: readonly LibraryItem[]): void {
    if (this.host.mode() === 'json') this.enqueueHeld(items);
    this.wake();
  }

  private enqueueHeld(items: readonly LibraryItem[]): void {
    const now = this.now();
    let added = 0;
    for (const item of items) {
      if (!isAnalysable(item, now) || this.queued.has(item.id) || this.inFlight.has(item.id)) continue;
      this.queued.add(item.id);
      added += 1;
    }
    if (added === 0) return;
    const p = this.state.progress;
    this.set({
      progress: !p || p.completed >= p.total ? { completed: 0, failed: 0, total: added } : { ...p, total: p.total + added },
    });
  }

  // ---- start-up recovery ----

  /** Once per page, when the items are loaded and the mode is known; the scheduler waits for it. */
  async recover(): Promise<void> {
    if (this.recoveryStarted) return;
    this.recoveryStarted = true;
    const storage = this.host.storage;
    storage?.remove(AUTO_TAGS_KEY);
    try {
      if (this.host.mode() === 'sqlite') await this.recoverLibrary();
      else this.recoverHeld();
    } catch (error) {
      console.warn(analysisLogs.recoveryFailed, error);
    }
    this.recoveryDone = true;
    this.wake();
  }

  private recoverHeld(): void {
    const storage = this.host.storage;
    const changed: LibraryItem[] = [];
    const strip = (item: LibraryItem) => {
      const next = { ...item };
      delete next.glimraAnalysisFailure;
      return next;
    };
    let items = [...this.host.items()];
    const replace = (test: (item: LibraryItem) => boolean) => {
      items = items.map((item) => {
        if (!item.glimraAnalysisFailure || !test(item)) return item;
        const next = strip(item);
        changed.push(next);
        this.queued.delete(item.id);
        this.inFlight.delete(item.id);
        return next;
      });
    };
    if (storage && storage.get(RETRY_MIGRATION_KEY) !== '1') {
      replace((item) => !item.glimraProfile && !isPermanentFailureMessage(String(item.glimraAnalysisFailure?.message ?? '')));
      storage.set(RETRY_MIGRATION_KEY, '1');
    }
    if (storage && storage.get(NOTE_PAYLOAD_FIX_KEY) !== '1') {
      replace((item) => String(item.glimraAnalysisFailure?.message ?? '').includes('异步任务请求格式无效'));
      storage.set(NOTE_PAYLOAD_FIX_KEY, '1');
    }
    replace((item) => item.type === 'image' && !isAnalyzed(item));
    if (changed.length > 0) {
      const latest = new Map(changed.map((i) => [i.id, i] as const));
      this.host.replaceHeld([...latest.values()]);
    }
  }

  private async recoverLibrary(): Promise<void> {
    let clearedAny = false;
    try {
      for (const status of ['retryable', 'skipped']) {
        const cleared = new Set<string>();
        for (;;) {
          const rows = await this.api.list({
            library_id: LIBRARY_ID,
            file_type: 'image',
            glimra_status: status,
            sort: 'updated_at_asc',
            offset: 0,
            limit: ANALYSIS_PAGE_SIZE,
          });
          if (rows.length === 0) break;
          if (rows.every((r) => cleared.has(r.id))) throw new Error(analysisTexts.recoveryStuck(status));
          const ids = rows.map((r) => r.id);
          const stored = await this.api.clearFailures(ids);
          for (const id of ids) cleared.add(id);
          clearedAny = true;
          this.host.replaceHeld(stored);
        }
      }
    } finally {
      if (clearedAny) this.host.bumpPersist?.();
    }
  }

  // ---- the scheduler ----

  private async schedule(): Promise<void> {
    if (this.disposed || this.busy) return;
    const mode = this.host.mode();
    if (mode === 'initializing' || !this.host.itemsLoaded() || !this.recoveryDone || this.host.windowMoving()) return;
    const elapsed = this.now() - this.lastInput;
    if (elapsed < IDLE_MS) {
      if (this.idleTimer) clearTimeout(this.idleTimer);
      this.idleTimer = setTimeout(() => {
        this.idleTimer = null;
        this.wake();
      }, IDLE_MS - elapsed + 50);
      return;
    }
    this.busy = true;
    this.again = false;
    let rerun = false;
    try {
      rerun = mode === 'sqlite' ? await this.libraryPass() : await this.heldPass();
    } finally {
      this.busy = false;
    }
    if (rerun || this.again) this.wake();
  }

  private pause(): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        resolve();
      }, PAUSE_AFTER_ANALYSIS_MS);
      this.timers.add(timer);
    });
  }

  private setCounts(counts: AnalysisCounts): void {
    const old = this.state.counts;
    const same =
      old &&
      old.total === counts.total &&
      old.analyzed === counts.analyzed &&
      old.waitingRetry === counts.waitingRetry &&
      old.skipped === counts.skipped;
    const progress = {
      completed: Math.min(counts.total, counts.analyzed + counts.skipped),
      failed: counts.waitingRetry,
      total: counts.total,
    };
    const p = this.state.progress;
    const sameProgress = p && p.completed === progress.completed && p.failed === progress.failed && p.total === progress.total;
    if (same && sameProgress) return;
    this.set({ counts: same ? old : counts, progress: sameProgress ? p : progress });
  }

  private async markSkipped(rows: readonly LibraryItem[]): Promise<boolean> {
    const now = this.now();
    const marked = rows.filter(needsSkipMark).map((row) => markedSkipped(row, now));
    if (marked.length === 0) return false;
    await this.api.storeBatch(marked);
    this.host.replaceHeld(marked);
    return true;
  }

  /** One pass over the SQLite library; true when the scheduler should run again. */
  private async libraryPass(): Promise<boolean> {
    let candidate: LibraryItem | undefined;
    let failure: GlimraAnalysisFailure | null = null;
    try {
      this.setCounts(await this.api.counts());
      const page = (status: string, sort: string) =>
        this.api.list({ library_id: LIBRARY_ID, file_type: 'image', glimra_status: status, sort, offset: 0, limit: ANALYSIS_PAGE_SIZE });
      const rows = await page('unprocessed', 'created_at_asc');
      let now = this.now();
      candidate = rows.find((row) => isAnalysable(row, now));
      if (!candidate && rows.length > 0) return await this.markSkipped(rows);
      if (!candidate) {
        const retry = await page('retryable', 'updated_at_asc');
        if (await this.markSkipped(retry)) return true;
        now = this.now();
        candidate = retry.find((row) => isAnalysable(row, now));
        if (!candidate) {
          const times = retry.map(retryTimeOf).filter((t): t is number => t !== null);
          if (times.length > 0) {
            const first = Math.min(...times);
            this.later(Math.max(0, first - now) + RETRY_WAKE_SLACK_MS, () => this.wake());
          }
          return false;
        }
      }
      const item = candidate;
      this.queued.add(item.id);
      this.inFlight.add(item.id);
      try {
        await this.analyzeItem({ itemId: item.id }, item);
      } catch (error) {
        failure = await this.recordAnalysisFailure(item, error).catch(() => null);
        console.warn(analysisLogs.backgroundFailed, error);
      }
      await this.pause();
      return true;
    } catch (error) {
      console.warn(analysisLogs.schedulerFailed, error);
      this.later(SCHEDULER_FAILURE_WAKE_MS, () => this.wake());
      return false;
    } finally {
      if (candidate) {
        this.queued.delete(candidate.id);
        this.inFlight.delete(candidate.id);
        this.scheduleRetryWake(failure);
      }
    }
  }

  /** One step over the held items of the JSON library. */
  private async heldPass(): Promise<boolean> {
    const items = this.host.items();
    this.enqueueHeld(items);
    const now = this.now();
    const item = items.find((i) => this.queued.has(i.id) && !this.inFlight.has(i.id) && isAnalysable(i, now));
    if (!item) return false;
    this.inFlight.add(item.id);
    let failure: GlimraAnalysisFailure | null = null;
    try {
      await this.analyzeItem({ itemId: item.id }, item);
    } catch (error) {
      failure = await this.recordAnalysisFailure(item, error).catch(() => null);
      console.warn(analysisLogs.autoFailed, error);
    }
    await this.pause();
    this.queued.delete(item.id);
    this.inFlight.delete(item.id);
    this.scheduleRetryWake(failure);
    const p = this.state.progress;
    if (p) {
      this.set({
        progress: { completed: Math.min(p.total, p.completed + 1), failed: p.failed + (failure ? 1 : 0), total: p.total },
      });
    }
    return true;
  }

  // ---- the header's figures ----

  /** The figures of the progress bar; null when it is hidden. */
  progressFigures(): AnalysisCounts | null {
    const p = this.state.progress;
    if (!p || p.completed >= p.total) return null;
    if (this.host.mode() === 'sqlite') return this.state.counts;
    return heldAnalysisCounts(this.host.items());
  }

  // ---- batch jobs ----

  startBatchAnalysis({ itemIds, forceRefresh }: { itemIds: readonly string[]; forceRefresh?: boolean }): { jobId: string } {
    const held = new Map(this.host.items().map((i) => [i.id, i] as const));
    const ids = [...new Set(itemIds)].filter((id) => held.get(id)?.type === 'image');
    if (ids.length === 0) throw ToolError.notFound(analysisTexts.noBatchItems);
    const now = this.now();
    const jobId = `glimra_job_${now.toString(36)}_${randomBase36(6)}`;
    const job: AnalysisJob = {
      jobId,
      status: 'queued',
      completed: 0,
      total: ids.length,
      errors: [],
      currentItemId: null,
      createdAt: now,
      updatedAt: now,
    };
    this.jobs.set(jobId, job);
    const update = (patch: Partial<AnalysisJob>) => {
      Object.assign(job, patch, { updatedAt: this.now() });
    };
    void (async () => {
      await Promise.resolve();
      update({ status: 'running' });
      for (const id of ids) {
        if (this.disposed) break;
        update({ currentItemId: id });
        try {
          await this.analyzeItem({ itemId: id, forceRefresh });
        } catch (error) {
          job.errors.push({ itemId: id, error: messageOf(error) });
        }
        update({ completed: Math.min(job.total, job.completed + 1) });
      }
      update({ status: job.errors.length === job.total ? 'failed' : 'completed', currentItemId: null });
    })();
    return { jobId };
  }

  getAnalysisJob(jobId: string): AnalysisJob {
    const job = this.jobs.get(jobId);
    if (!job) throw ToolError.notFound(analysisTexts.unknownJob(jobId));
    return { ...job, errors: [...job.errors] };
  }
}
