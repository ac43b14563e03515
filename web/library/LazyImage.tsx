// An image that loads only near the viewport and lets go of its source when far away. One
// observer serves every instance.
import {
  createContext,
  useContext,
  useEffect,
  useRef,
  useState,
  type CSSProperties,
  type MouseEvent,
  type SyntheticEvent,
} from 'react';

export const LAZY_IMAGE_MARGIN_PX = 520;

type VisibilityHandler = (visible: boolean) => void;

/**
 * The scrolling element the images sit in. The margin must apply to it: an observer of the
 * window would see images below the scroll box as clipped until they scroll into view.
 */
export const LazyImageRootContext = createContext<Element | null>(null);

const handlers = new WeakMap<Element, VisibilityHandler>();
const observers = new Map<Element | null, IntersectionObserver>();

function sharedObserver(root: Element | null): IntersectionObserver | null {
  if (typeof IntersectionObserver === 'undefined') return null;
  let observer = observers.get(root);
  if (!observer) {
    observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) handlers.get(entry.target)?.(entry.isIntersecting);
      },
      { root, rootMargin: `${LAZY_IMAGE_MARGIN_PX}px 0px ${LAZY_IMAGE_MARGIN_PX}px 0px` },
    );
    observers.set(root, observer);
  }
  return observer;
}

/** Forgets the shared observers (tests that swap IntersectionObserver). */
export function resetLazyImageObserverForTests(): void {
  for (const observer of observers.values()) observer.disconnect();
  observers.clear();
}

export interface LazyImageProps {
  src: string;
  /**
   * What the image shows (an item id). A recycled card hands its image to another item: the
   * element then drops the old source at once and asks the observer again whether it is in view.
   */
  owner?: string;
  alt: string;
  className?: string;
  style?: CSSProperties;
  title?: string;
  onClick?: (event: MouseEvent<HTMLImageElement>) => void;
  onLoad?: (event: SyntheticEvent<HTMLImageElement>) => void;
  onError?: (event: SyntheticEvent<HTMLImageElement>) => void;
  onVisible?: () => void;
}

export function LazyImage({ src, owner, alt, className, style, title, onClick, onLoad, onError, onVisible }: LazyImageProps) {
  const ref = useRef<HTMLImageElement>(null);
  const root = useContext(LazyImageRootContext);
  const observed = typeof IntersectionObserver !== 'undefined';
  // In the zone or not, as last reported for this owner: a new owner is out of view until the
  // observer says otherwise, so the render that hands the element over never shows the old place's
  // answer with the new source.
  const [seen, setSeen] = useState<{ owner: string | undefined; visible: boolean }>({ owner, visible: false });
  const visible = !observed || (seen.owner === owner && seen.visible);
  const latestOnVisible = useRef(onVisible);
  latestOnVisible.current = onVisible;

  // Observed again for each owner: a new target is always reported once, wherever it is.
  useEffect(() => {
    const element = ref.current;
    const io = sharedObserver(root);
    if (!element) return undefined;
    if (!io) {
      setSeen({ owner, visible: true });
      latestOnVisible.current?.();
      return undefined;
    }
    handlers.set(element, (isVisible) => {
      setSeen({ owner, visible: isVisible });
      if (isVisible) latestOnVisible.current?.();
    });
    io.observe(element);
    return () => {
      io.unobserve(element);
      handlers.delete(element);
    };
  }, [root, owner]);

  // An image leaving the page lets go of its decoded pixels at once, not when it is collected.
  useEffect(() => {
    const element = ref.current;
    return () => element?.removeAttribute('src');
  }, []);

  return (
    <img
      ref={ref}
      src={visible && src ? src : undefined}
      alt={alt}
      className={className}
      style={style}
      title={title}
      loading="lazy"
      decoding="async"
      draggable={false}
      onClick={onClick}
      onLoad={onLoad}
      onError={onError}
    />
  );
}
