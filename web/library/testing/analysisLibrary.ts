// An in-memory library with the analysis filters and counts of the native one, and a model that
// records each analysis it is asked for, for the analysis queue's tests and bench.
import { isAnalyzed } from '../glimraAnalysis';
import type { AnalysisApi, AnalysisRequest } from '../analysisQueue';
import type { AssetListOptions, LibraryItem } from '../types';

interface Row {
  item: LibraryItem;
  createdAt: number;
  updatedAt: number;
}

function statusOf(item: LibraryItem): 'analyzed' | 'unprocessed' | 'retryable' | 'skipped' {
  if (isAnalyzed(item)) return 'analyzed';
  const failure = item.glimraAnalysisFailure;
  if (!failure) return 'unprocessed';
  return (failure.attempts ?? 0) >= 3 ? 'skipped' : 'retryable';
}

export type ModelAnswer = (request: AnalysisRequest) => unknown;

export class AnalysisLibrary implements AnalysisApi {
  readonly rows = new Map<string, Row>();
  readonly analysed: string[] = [];
  readonly calls: string[] = [];
  private clock = 0;
  active = 0;
  maxActive = 0;
  /** The model's answer; throwing fails that analysis. */
  answer: ModelAnswer = () => ({ p: [['耳机', 0.9]], summary: '一副耳机' });
  /** A promise each analysis waits for (tests hold analyses open with it). */
  gate: (() => Promise<void>) | null = null;

  add(items: readonly LibraryItem[]): void {
    for (const item of items) {
      this.clock += 1;
      this.rows.set(item.id, { item, createdAt: this.clock, updatedAt: this.clock });
    }
  }

  item(id: string): LibraryItem {
    return this.rows.get(id)!.item;
  }

  private touch(id: string, item: LibraryItem): void {
    const row = this.rows.get(id);
    if (!row) return;
    this.clock += 1;
    row.item = item;
    row.updatedAt = this.clock;
  }

  async counts() {
    this.calls.push('counts');
    const counts = { total: 0, analyzed: 0, waitingRetry: 0, skipped: 0 };
    for (const { item } of this.rows.values()) {
      if (item.type !== 'image') continue;
      counts.total += 1;
      const s = statusOf(item);
      if (s === 'analyzed') counts.analyzed += 1;
      else if (s === 'retryable') counts.waitingRetry += 1;
      else if (s === 'skipped') counts.skipped += 1;
    }
    return counts;
  }

  async list(options: AssetListOptions): Promise<LibraryItem[]> {
    this.calls.push(`list:${options.glimra_status ?? ''}`);
    const key = options.sort === 'updated_at_asc' ? 'updatedAt' : 'createdAt';
    return [...this.rows.values()]
      .filter((r) => (!options.file_type || r.item.type === options.file_type))
      .filter((r) => !options.glimra_status || statusOf(r.item) === options.glimra_status)
      .sort((a, b) => a[key] - b[key])
      .slice(options.offset ?? 0, (options.offset ?? 0) + (options.limit ?? 200))
      .map((r) => r.item);
  }

  async getAssetById(id: string) {
    return this.rows.get(id)?.item ?? null;
  }

  async storeItem(item: LibraryItem, clearFailure: boolean) {
    this.calls.push('store');
    const next = { ...item };
    if (clearFailure) delete next.glimraAnalysisFailure;
    this.touch(item.id, next);
  }

  async storeBatch(items: readonly LibraryItem[]) {
    this.calls.push(`batch:${items.length}`);
    for (const item of items) this.touch(item.id, item);
    return items.map((i) => this.item(i.id));
  }

  async clearFailures(ids: readonly string[]) {
    this.calls.push(`clear:${ids.length}`);
    for (const id of ids) {
      const next = { ...this.item(id) };
      delete next.glimraAnalysisFailure;
      this.touch(id, next);
    }
    return ids.map((id) => this.item(id));
  }

  async analyze(request: AnalysisRequest): Promise<unknown> {
    this.active += 1;
    this.maxActive = Math.max(this.maxActive, this.active);
    try {
      if (this.gate) await this.gate();
      this.analysed.push(request.itemId);
      return this.answer(request);
    } finally {
      this.active -= 1;
    }
  }
}

export function image(id: string, extra: Partial<LibraryItem> = {}): LibraryItem {
  return { id, type: 'image', name: `${id}.png`, path: `/pics/${id}.png`, ...extra };
}

/** A reader that gives each item's path back as a tiny data URL. */
export const instantReader = {
  async prepare(item: LibraryItem, explicit?: string): Promise<string> {
    if (!item.path && !item.url && !explicit) throw new Error('图片素材没有可读取的图像来源');
    return `data:image/jpeg;base64,${btoa(item.id)}`;
  },
};
