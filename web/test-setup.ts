import { afterEach } from 'vitest';

// Files without a DOM run in node: Testing Library (and react-dom with it) is loaded only where a
// document exists, so those files do not pay for it.
if (typeof document !== 'undefined') {
  const { cleanup } = await import('@testing-library/react');
  afterEach(() => {
    cleanup();
    window.localStorage.clear();
    window.sessionStorage.clear();
  });
}
