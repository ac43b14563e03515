import { act, render, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { resetPlatformCapabilitiesForTests } from '../shared/capabilities';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { clearLegacyStartupKeys } from '../shell/startup';
import { pageForWindowLabel, WindowRouter } from './WindowRouter';

let shell: FakeShell;
beforeEach(() => {
  resetPlatformCapabilitiesForTests();
  shell = installFakeShell({ fallback: () => null });
  shell.handle('get_platform_capabilities', { platform: 'windows' });
});
afterEach(() => {
  shell.uninstall();
  document.body.innerHTML = '';
});

/** A fake shell on freshly loaded modules, for code that reads the shell at load. */
async function freshShell(label: string): Promise<FakeShell> {
  vi.resetModules();
  const testing = await import('../shared/shell/testing');
  return testing.installFakeShell({ label, fallback: () => null });
}

describe('pageForWindowLabel', () => {
  it.each([
    ['edge', 'edge'],
    ['snip', 'snip'],
    ['note', 'note'],
    ['note_1', 'note'],
    ['note_8', 'note'],
    ['note_anything', 'note'],
    ['notes', 'main'],
    ['Edge', 'main'],
    ['main', 'main'],
    ['', 'main'],
  ])('%j shows the %s page', (label, page) => {
    expect(pageForWindowLabel(label)).toBe(page);
  });
});

describe('WindowRouter', () => {
  // The main window's page imports the whole application: transformed once here, so the lazy
  // load inside the tests only waits for the module cache.
  beforeAll(async () => {
    await import('./mainPage');
  }, 120_000);

  it.each(['note', 'note_3'])('shows the desktop note page for %s, loaded lazily', async (label) => {
    const { container } = render(<WindowRouter label={label} />);
    await waitFor(() => expect(container.querySelector('[data-floating-note]')).not.toBeNull(), { timeout: 10_000 });
    expect(container.querySelector('[data-mobrel-shell]')).toBeNull();
  });

  it.each([
    ['edge', '[data-edge-page]'],
    ['snip', '[data-snip-overlay]'],
  ])('shows the %s page, loaded lazily', async (label, selector) => {
    const { container } = render(<WindowRouter label={label} />);
    await waitFor(() => expect(container.querySelector(selector)).not.toBeNull(), { timeout: 10_000 });
    expect(container.querySelector('[data-mobrel-shell]')).toBeNull();
  });

  it.each(['main', 'unknown-window'])('shows the main window page for %s', async (label) => {
    const { container } = render(<WindowRouter label={label} />);
    await waitFor(() => expect(container.querySelector('[data-mobrel-shell]')).not.toBeNull(), { timeout: 10_000 });
  });

  it('reads the label from the shell once, when the module loads', async () => {
    const fresh = await freshShell('edge');
    const router = await import('./WindowRouter');
    fresh.label = 'main';
    expect(router.windowLabel).toBe('edge');
    const { container } = render(<router.WindowRouter />);
    await waitFor(() => expect(container.querySelector('[data-edge-page]')).not.toBeNull(), { timeout: 10_000 });
    fresh.uninstall();
  });
});

describe('start-up keys', () => {
  it('clears the three legacy keys, also when they were never set', () => {
    sessionStorage.setItem('mobrel_launch_intro_done', '1');
    sessionStorage.setItem('mobrel_startup_preview_done', '1');
    localStorage.setItem('mobrel_startup_preview_pending_at', '123');
    localStorage.setItem('mobrel_width', '1000');
    clearLegacyStartupKeys();
    expect(sessionStorage.length).toBe(0);
    expect(localStorage.getItem('mobrel_startup_preview_pending_at')).toBeNull();
    expect(localStorage.getItem('mobrel_width')).toBe('1000');
    expect(() => clearLegacyStartupKeys()).not.toThrow();
  });

  it('ignores storage errors', () => {
    const spy = vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(() => clearLegacyStartupKeys()).not.toThrow();
    expect(spy).toHaveBeenCalledTimes(3);
  });
});

describe('entry scripts', () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
  });
  afterEach(() => vi.doUnmock('./WindowRouter'));

  it('the main script clears the start-up keys and renders the routed page', async () => {
    const fresh = await freshShell('snip');
    localStorage.setItem('mobrel_startup_preview_pending_at', '1');
    await act(async () => {
      await import('./main');
    });
    expect(localStorage.getItem('mobrel_startup_preview_pending_at')).toBeNull();
    await waitFor(() => expect(document.querySelector('#root [data-snip-overlay]')).not.toBeNull(), { timeout: 10_000 });
    fresh.uninstall();
  });

  it.each([
    ['edge', '[data-edge-page]'],
    ['snip', '[data-snip-overlay]'],
  ])('the %s window loads its own page and never the main window\'s modules', async (label, selector) => {
    const fresh = await freshShell(label);
    for (const module of ['../shell/MobrelWindow', './slots', '../library/LibraryView', '../canvas/CanvasWorkbench']) {
      vi.doMock(module, () => {
        throw new Error(`${label} must not load ${module}`);
      });
    }
    try {
      await act(async () => {
        await import('./main');
      });
      await waitFor(() => expect(document.querySelector(`#root ${selector}`)).not.toBeNull(), { timeout: 10_000 });
    } finally {
      for (const module of ['../shell/MobrelWindow', './slots', '../library/LibraryView', '../canvas/CanvasWorkbench']) vi.doUnmock(module);
      fresh.uninstall();
    }
  });

  it('the main window loads neither the edge nor the snip page', async () => {
    const fresh = await freshShell('main');
    fresh.handle('get_platform_capabilities', { platform: 'windows' });
    for (const module of ['../windows/edge/EdgeTriggerPage', '../windows/snip/SnipOverlay']) {
      vi.doMock(module, () => {
        throw new Error(`main must not load ${module}`);
      });
    }
    try {
      await act(async () => {
        await import('./main');
      });
      await waitFor(() => expect(document.querySelector('#root [data-mobrel-shell]')).not.toBeNull(), { timeout: 20_000 });
    } finally {
      for (const module of ['../windows/edge/EdgeTriggerPage', '../windows/snip/SnipOverlay']) vi.doUnmock(module);
      fresh.uninstall();
    }
  }, 30_000);

  it('the note script renders the note page without the main script', async () => {
    vi.resetModules();
    vi.doMock('./WindowRouter', () => {
      throw new Error('note.html must not load the router');
    });
    await act(async () => {
      await import('./note');
    });
    expect(document.querySelector('#root [data-floating-note]')).not.toBeNull();
  });
});
