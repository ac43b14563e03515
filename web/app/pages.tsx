// Where every page of another area comes from. Pages not built yet point at ./placeholders;
// an area that builds its page changes its line here.
import { Component, lazy, Suspense, type ComponentType, type ReactNode } from 'react';

import { lazyPageTexts } from './strings';

// Each window of index.html loads only its own page's module, so the edge and snip windows
// never parse or run the main window's code (and the main window not theirs).
export const loadMainWindowPage = () => import('./mainPage');
export const loadEdgeTriggerPage = () => import('../windows/edge/EdgeTriggerPage');
export const loadSnipOverlayPage = () => import('../windows/snip/SnipOverlay');
export const loadFloatingNoteHost = () => import('./noteHost');
export const loadGlimraSpaceWindow = () => import('../cloud/GlimraSpaceWindow');
export const loadThreeSceneViewport = () => import('../canvas/scene/ThreeSceneViewport');

export const LazyMainWindowPage = lazy(() =>
  loadMainWindowPage().then((m) => ({ default: m.MainWindowPage })),
);

export const LazyEdgeTriggerPage = lazy(() =>
  loadEdgeTriggerPage().then((m) => ({ default: m.EdgeTriggerPage })),
);

export const LazySnipOverlayPage = lazy(() =>
  loadSnipOverlayPage().then((m) => ({ default: m.SnipOverlay })),
);

export const LazyFloatingNoteHost = lazy(() =>
  loadFloatingNoteHost().then((m) => ({ default: m.FloatingNoteHost })),
);

const LazyGlimraSpace = lazy(() =>
  loadGlimraSpaceWindow().then((m) => ({ default: m.GlimraSpaceWindow })),
);

const LazyThreeScene = lazy(() => loadThreeSceneViewport());

interface BoundaryProps {
  fallback: ReactNode;
  children: ReactNode;
  what: string;
}

/** Keeps a failed lazy page (not fetched, or throwing while rendering) from taking the page down. */
export class PageBoundary extends Component<BoundaryProps, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown): void {
    console.error(`${this.props.what} failed:`, error);
  }

  override render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

function withLoading<P extends object>(
  Page: ComponentType<P>,
  what: string,
  loading: ReactNode,
  failed: ReactNode,
) {
  return function LazyPage(props: P) {
    return (
      <PageBoundary what={what} fallback={failed}>
        <Suspense fallback={loading}>
          <Page {...props} />
        </Suspense>
      </PageBoundary>
    );
  };
}

export const GlimraSpaceWindowLazy = withLoading(
  LazyGlimraSpace,
  'glimra space',
  <div className="q-lazy-loading">{lazyPageTexts.glimraSpaceLoading}</div>,
  null,
);

export const ThreeSceneViewportLazy = withLoading(
  LazyThreeScene,
  '3d viewport',
  <div className="q-lazy-loading">{lazyPageTexts.threeSceneLoading}</div>,
  <div className="q-lazy-failed">{lazyPageTexts.threeSceneFailed}</div>,
);
