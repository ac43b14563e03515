// A press of the left button held long enough fires once; releasing or leaving earlier cancels
// it, and the click that follows a fired press is swallowed.
export const ROOT_LONG_PRESS_MS = 620;

export class LongPress {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private fired = false;

  constructor(
    private readonly onFire: () => void,
    private readonly delayMs = ROOT_LONG_PRESS_MS,
  ) {}

  down(button: number): void {
    if (button !== 0) return;
    this.cancel();
    this.fired = false;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.fired = true;
      this.onFire();
    }, this.delayMs);
  }

  /** Release or leave. */
  cancel(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** Whether the click now arriving belongs to a press that fired (it is then ignored). */
  takeClick(): boolean {
    if (!this.fired) return false;
    this.fired = false;
    return true;
  }
}
