import { it, expect } from 'vitest';
import { fireEvent } from '@testing-library/react';
it('pe', () => {
  const el = document.createElement('div'); document.body.append(el);
  let got: any;
  el.addEventListener('pointerleave', (e) => { got = e; });
  fireEvent.pointerLeave(el, { clientX: 12, clientY: 40 });
  expect(typeof PointerEvent).toBe('function');
  expect(got.clientX).toBe(12);
});
