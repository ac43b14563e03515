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
  alt: string;
  className?: string;
  style?: CSSProperties;
  title?: string;
  onClick?: (event: MouseEvent<HTMLImageElement>) => void;
  onLoad?: (event: SyntheticEvent<HTMLImageElement>) => void;
  onError?: (event: SyntheticEvent<HTMLImageElement>) => void;
  onVisible?: () => void;
}

export function LazyImage({ src, alt, className, style, title, onClick, onLoad, onError, onVisible }: LazyImageProps) {
  const ref = useRef<HTMLImageElement>(null);
  const root = useContext(LazyImageRootContext);
  const [visible, setVisible] = useState(() => typeof IntersectionObserver === 'undefined');
  const latestOnVisible = useRef(onVisible);
  latestOnVisible.current = onVisible;

  useEffect(() => {
    const element = ref.current;
    const io = sharedObserver(root);
    if (!element) return undefined;
    if (!io) {
      setVisible(true);
      latestOnVisible.current?.();
      return undefined;
    }
    handlers.set(element, (isVisible) => {
      setVisible(isVisible);
      if (isVisible) latestOnVisible.current?.();
    });
    io.observe(element);
    return () => {
      io.unobserve(element);
      handlers.delete(element);
    };
  }, [root]);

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
