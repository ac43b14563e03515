// A scroll container for jsdom, which lays nothing out: fixed client size and content height, and
// a scrollTop that keeps what is set (never below 0).
export function scrollBox({ width = 1000, height = 600, content = 5000 } = {}): HTMLDivElement {
  const box = document.createElement('div');
  Object.defineProperty(box, 'clientWidth', { configurable: true, get: () => width });
  Object.defineProperty(box, 'clientHeight', { configurable: true, get: () => height });
  Object.defineProperty(box, 'scrollHeight', { configurable: true, get: () => content });
  let top = 0;
  Object.defineProperty(box, 'scrollTop', {
    configurable: true,
    get: () => top,
    set: (v: number) => {
      top = Math.max(0, v);
    },
  });
  document.body.append(box);
  return box;
}
