import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { afterEach, describe, expect, it } from 'vitest';

const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'library.css'), 'utf8');

afterEach(() => {
  document.head.innerHTML = '';
  document.body.innerHTML = '';
});

describe('library styles', () => {
  it.each([
    ['light', ''],
    ['dark', 'dark'],
  ])('the quick-access star is amber in the %s theme', (_theme, themeClass) => {
    const style = document.createElement('style');
    style.textContent = css;
    document.head.appendChild(style);
    document.body.innerHTML = `<div class="${themeClass}"><div class="library-card__toolbar">
      <button data-pinned="true"></button><button data-pinned="false"></button></div></div>`;
    const [pinned, plain] = [...document.querySelectorAll('button')];
    expect(getComputedStyle(pinned!).color).toMatch(/^(#f59e0b|rgb\(245, 158, 11\))$/);
    expect(getComputedStyle(plain!).color).not.toMatch(/^(#f59e0b|rgb\(245, 158, 11\))$/);
  });
});
