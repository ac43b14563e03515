// Window-size requests: the newest replaces the pending one, at most one per animation frame
// and at most one in flight.
import {
  MAX_MOBREL_HEIGHT,
  MAX_MOBREL_WIDTH,
  MIN_MOBREL_HEIGHT,
  MIN_MOBREL_WIDTH,
  WINDOW_WIDTH_ALLOWANCE,
  clamp,
} from '../../shared/geometry';

/** "right" keeps the right edge in place (left handles), "left" the left edge. */
export type ResizeAnchor = 'right' | 'left';

export interface SizeRequest {
  width: number;
  height: number;
  anchor: ResizeAnchor;
}

/** The width the native side is asked for, from the width the frame wants. */
export function windowRequestWidth(requested: number, maxWidth = MAX_MOBREL_WIDTH): number {
  const width = requested > 900 ? requested - WINDOW_WIDTH_ALLOWANCE : requested;
  return clamp(width, MIN_MOBREL_WIDTH, maxWidth);
}

export function windowRequestHeight(requested: number, maxHeight = MAX_MOBREL_HEIGHT): number {
  return clamp(requested, MIN_MOBREL_HEIGHT, maxHeight);
}

export interface SizeRequesterOptions {
  send: (command: 'resize_mobrel' | 'resize_mobrel_from_right', args: { width: number; height: number }) => Promise<unknown>;
  /** True while requests must be dropped (a snip or the in-window selection). */
  blocked: () => boolean;
}

export class WindowSizeRequester {
  private pending: SizeRequest | null = null;
  private frame: number | null = null;
  private inFlight = false;
  private disposed = false;

  constructor(private readonly options: SizeRequesterOptions) {}

  request(request: SizeRequest): void {
    if (this.disposed || this.options.blocked()) return;
    this.pending = request;
    this.schedule();
  }

  dispose(): void {
    this.disposed = true;
    this.pending = null;
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
  }

  private schedule(): void {
    if (this.frame !== null || this.inFlight) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      this.flush();
    });
  }

  private flush(): void {
    const request = this.pending;
    this.pending = null;
    if (!request || this.disposed || this.options.blocked()) return;
    this.inFlight = true;
    const command = request.anchor === 'left' ? 'resize_mobrel_from_right' : 'resize_mobrel';
    const args = {
      width: windowRequestWidth(request.width),
      height: windowRequestHeight(request.height),
    };
    this.options
      .send(command, args)
      .catch(() => undefined)
      .finally(() => {
        this.inFlight = false;
        if (this.pending) this.schedule();
      });
  }
}
