// @vitest-environment jsdom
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

/** The blur radius of each shadow in a box-shadow value (0 when it has none). */
function shadowBlurs(value: string): number[] {
  return value.split(/,(?![^(]*\))/).map((shadow) => {
    const lengths = shadow.replace(/rgba?\([^)]*\)|#[0-9a-f]+|inset/gi, '').trim().split(/\s+/).filter(Boolean);
    return parseFloat(lengths[2] ?? '0') || 0;
  });
}

describe('card painting', () => {
  it('cards at rest carry no blurred shadow; a hovered card may', () => {
    const rules = [...css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^}]*)\}/g)].map(([, selector, body]) => ({ selector: selector!.trim(), body: body! }));
    const shadowOf = (selector: string) => /box-shadow:\s*([^;]+);/.exec(rules.find((r) => r.selector === selector)?.body ?? '')?.[1] ?? '';
    const resting = shadowOf('.library-card');
    expect(resting).not.toBe('');
    expect(shadowBlurs(resting)).toEqual(shadowBlurs(resting).map(() => 0));
    expect(Math.max(...shadowBlurs(shadowOf('.library-card:hover')))).toBeGreaterThan(0);
  });

  it.each([
    ['0 1px 0 rgba(0, 0, 0, 0.05)', [0]],
    ['0 1px 2px rgba(0, 0, 0, 0.04)', [2]],
    ['0 0 0 2px #3b82f6', [0]],
    ['0 6px 18px rgba(0, 0, 0, 0.1), inset 0 0 0 1px #fff', [18, 0]],
  ])('reads the blur of %s', (value, blurs) => {
    expect(shadowBlurs(value)).toEqual(blurs);
  });
});
