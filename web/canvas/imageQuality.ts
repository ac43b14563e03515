// Which image each drawn image node shows: its thumbnail by default, the 1024 preview for the few
// nodes near the view that gain from it (asked one at a time, a short while after the view
// settles), and the original while it is selected. The surface tells it when the view, the
// selection or the board changes; it writes image sources through its host.
import { toDisplaySource } from '../shared/paths';
import type { ThumbnailFileReply } from './canvasApi';
import { isImageNode } from './nodes';
import { canvasLogs } from './strings';
import { timed } from './timings';
import type { CanvasNodeRecord, ViewRect } from './types';
import { previewCandidates, previewKey, PREVIEW_SIZE, QUALITY_JOB_DELAY_MS, QUALITY_SLOTS, type ImageQuality } from './viewport';

/** Calls then once the image at src is decoded (or failed to be), at once where images cannot say. */
export function whenDecoded(src: string, then: () => void): void {
  if (typeof Image === 'undefined' || typeof Image.prototype.decode !== 'function') {
    then();
    return;
  }
  const img = new Image();
  img.decoding = 'async';
  img.src = src;
  void img.decode().then(then, then);
}

/** What a drawn image node shows by default: its thumbnail. */
export function thumbnailSource(node: CanvasNodeRecord): string {
  const item = node.item;
  const raw = item.thumbnail || item.path || item.url || '';
  return raw ? toDisplaySource(String(raw)) : '';
}

function originalSource(node: CanvasNodeRecord): string {
  const raw = node.item.path || node.item.url || node.item.thumbnail || '';
  return raw ? toDisplaySource(String(raw)) : '';
}

export interface ImageQualityHost {
  nodes(): readonly CanvasNodeRecord[];
  /** The nodes whose boxes may meet the view (the spatial index's answer). */
  nodesIn(view: ViewRect): readonly CanvasNodeRecord[];
  selectedIds(): readonly string[];
  /** A gesture or a zoom runs: no preview is asked for meanwhile. */
  interacting(): boolean;
  isDrawn(id: string): boolean;
  /** Shows src in the drawn node's image (a node not drawn ignores it). */
  setImageSource(id: string, src: string): void;
  ensurePreview(path: string, size: number): Promise<ThumbnailFileReply | string | null>;
  /** whenDecoded unless a test hands in its own. */
  decode?(src: string, then: () => void): void;
}

interface QualityEntry {
  src: string;
  quality: ImageQuality;
  thumbnail: string;
  path: string;
  /** While src is still being decoded: what the drawn node shows meanwhile (also on a redraw). */
  meanwhile?: string;
}

export class ImageQualityScheduler {
  private readonly entries = new Map<string, QualityEntry>();
  private queue: CanvasNodeRecord[] = [];
  private timer: ReturnType<typeof setTimeout> | undefined;
  private running = 0;
  private readonly failed = new Set<string>();
  /** Moves on whenever the queue is dropped; a job of an older generation places nothing. */
  private generation = 0;

  constructor(private readonly host: ImageQualityHost) {}

  shown(id: string): ImageQuality | undefined {
    return this.entries.get(id)?.quality;
  }

  /** The source a freshly drawn node's image starts with. */
  sourceFor(node: CanvasNodeRecord): string {
    const entry = this.entries.get(node.id);
    if (!entry || entry.quality === 'thumb') return thumbnailSource(node);
    return entry.meanwhile ?? entry.src;
  }

  /** Every node back to its thumbnail and nothing asked for (a zoom starts, the board changes). */
  reset(): void {
    this.cancelQueue();
    for (const [id, entry] of this.entries) {
      if (entry.quality !== 'thumb') this.host.setImageSource(id, entry.thumbnail);
    }
    this.entries.clear();
  }

  /** Drops the previews waiting to be asked for (a gesture starts). */
  cancelQueue(): void {
    this.generation += 1;
    this.queue = [];
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** The nodes whose selection changed: a selected image shows its original, one let go its thumbnail. */
  applySelection(changed: ReadonlySet<string>): void {
    timed('selection quality', () => this.applySelectionWork(changed));
  }

  private applySelectionWork(changed: ReadonlySet<string>): void {
    const selected = new Set(this.host.selectedIds());
    const nodes = this.host.nodes();
    const byId = changed.size > 1 ? new Map(nodes.map((n) => [n.id, n] as const)) : null;
    for (const id of changed) {
      const node = byId ? byId.get(id) : nodes.find((n) => n.id === id);
      if (!node || !isImageNode(node)) continue;
      const thumb = thumbnailSource(node);
      if (selected.has(id)) {
        const src = originalSource(node);
        const drawn = this.host.isDrawn(id);
        const before = this.entries.get(id);
        const meanwhile = drawn ? (before && before.quality !== 'thumb' ? (before.meanwhile ?? before.src) : thumb) : undefined;
        this.entries.set(id, { src, quality: 'original', thumbnail: thumb, path: String(node.item.path ?? ''), ...(meanwhile ? { meanwhile } : {}) });
        // A drawn node keeps what it shows until the original is decoded (away from the page's
        // thread), so that no frame waits for the decoding, and a redraw meanwhile keeps it too; a
        // node drawn later starts with the original. A selection that ended meanwhile (its entry
        // gone) keeps the thumbnail.
        if (drawn) {
          (this.host.decode ?? whenDecoded)(src, () => {
            const entry = this.entries.get(id);
            if (entry?.quality !== 'original' || entry.src !== src) return;
            delete entry.meanwhile;
            this.host.setImageSource(id, src);
          });
        }
      } else if (this.entries.get(id)?.quality === 'original') {
        this.entries.delete(id);
        this.host.setImageSource(id, thumb);
      }
    }
  }

  /**
   * The view settled: the nodes near it that gain from a preview are queued (selected first, then
   * the hovered one, then nearest the centre), and previews beyond the slots go back to thumbnails.
   */
  refresh(view: ViewRect | null, scale: number, hovered: string | null): void {
    timed('image quality', () => this.refreshWork(view, scale, hovered));
  }

  private refreshWork(view: ViewRect | null, scale: number, hovered: string | null): void {
    if (this.host.interacting() || !view) return;
    const selected = new Set(this.host.selectedIds());
    const candidates = previewCandidates(this.host.nodesIn(view), view, scale, selected, hovered, (id) => this.shown(id), this.failed);
    const keep = new Set(candidates.map((n) => n.id));
    for (const [id, entry] of this.entries) {
      if (keep.size >= QUALITY_SLOTS) break;
      if (entry.quality !== 'thumb') keep.add(id);
    }
    for (const [id, entry] of [...this.entries]) {
      if (keep.has(id) || selected.has(id) || entry.quality === 'thumb') continue;
      this.entries.delete(id);
      this.host.setImageSource(id, entry.thumbnail);
    }
    this.queue = candidates;
    if (candidates.length > 0 && this.timer === undefined && this.running === 0) this.schedule();
  }

  private schedule(): void {
    const generation = this.generation;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      if (generation !== this.generation) {
        if (!this.host.interacting() && this.queue.length > 0) this.schedule();
        return;
      }
      void this.runJob(generation);
    }, QUALITY_JOB_DELAY_MS);
  }

  private async runJob(generation: number): Promise<void> {
    const node = this.queue.shift();
    if (!node) return;
    this.running += 1;
    const path = String(node.item.path ?? '');
    const thumbnail = String(node.item.thumbnail ?? '');
    try {
      const reply = await this.host.ensurePreview(path, PREVIEW_SIZE);
      const raw = typeof reply === 'string' ? reply : reply?.url || reply?.path || '';
      if (!raw) throw new Error(canvasLogs.previewEmpty);
      // The node may have changed its picture, or left the board, while the preview was made.
      const current = this.host.nodes().find((n) => n.id === node.id);
      if (generation === this.generation && current && current.item.path === path && String(current.item.thumbnail ?? '') === thumbnail) {
        const src = toDisplaySource(String(raw));
        if (this.entries.get(node.id)?.quality !== 'original') {
          this.entries.set(node.id, { src, quality: 'preview', thumbnail: thumbnailSource(current), path });
          this.host.setImageSource(node.id, src);
        }
      }
    } catch (error) {
      this.failed.add(previewKey(node));
      console.warn(canvasLogs.previewFailed, error);
    } finally {
      this.running -= 1;
    }
    if (this.queue.length > 0) this.schedule();
  }
}
