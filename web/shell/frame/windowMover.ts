// Moves the window by pointer deltas, sent once per animation frame and in order.
import { getCurrentWindow } from '../../shared/shell';
import { invoke } from '../../shared/bridge';

async function moveThroughShell(dx: number, dy: number): Promise<void> {
  const win = getCurrentWindow();
  const [position, scale] = await Promise.all([win.outerPosition(), win.scaleFactor()]);
  const factor = scale > 0 ? scale : 1;
  await win.setPosition(position.x / factor + dx, position.y / factor + dy);
}

export class WindowMover {
  private dx = 0;
  private dy = 0;
  private frame: number | null = null;
  private chain: Promise<void> = Promise.resolve();

  add(dx: number, dy: number): void {
    this.dx += dx;
    this.dy += dy;
    if (this.frame === null) {
      this.frame = requestAnimationFrame(() => {
        this.frame = null;
        this.flush();
      });
    }
  }

  /** Sends what is left at once; resolves when every move so far has been applied. */
  finish(): Promise<void> {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    this.flush();
    return this.chain;
  }

  private flush(): void {
    const { dx, dy } = this;
    this.dx = 0;
    this.dy = 0;
    if (dx === 0 && dy === 0) return;
    this.chain = this.chain.then(async () => {
      try {
        await invoke('sys_drag_window', { dx, dy });
      } catch {
        await moveThroughShell(dx, dy).catch(() => undefined);
      }
    });
  }
}
