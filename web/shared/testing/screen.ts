// Test helper: gives jsdom an available screen area.
export interface ScreenArea {
  width: number;
  height: number;
  left?: number;
  top?: number;
}

export function setAvailableScreen({ width, height, left = 0, top = 0 }: ScreenArea): void {
  const define = (key: string, value: number) =>
    Object.defineProperty(window.screen, key, { value, configurable: true });
  define('availWidth', width);
  define('availHeight', height);
  define('availLeft', left);
  define('availTop', top);
}
