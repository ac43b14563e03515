// The chat's message list, windowed: only the messages within a screen or so of the viewport are
// mounted, the others stand as padding of their measured (or estimated) height. The reader's
// place is kept by an anchor (a message and the offset into it) through older pages coming in and
// heights becoming known; the list follows the bottom while the reader stays near it.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';

import type { ChatRuntime } from './ChatRuntime';
import type { ChatMessageRecord } from './chatTypes';
import { panelTexts } from './chatStrings';
import { WorkflowRunCard } from './cards/WorkflowRunCard';
import { contains, growRange, HeightCache, indexAt, messageOffsets, rangeFor, type MessageRange } from './messageWindow';
import { AnswerPreparser, drawnAnswers } from './Markdown';
import { MessageView } from './MessageView';
import { usePicked } from './panelParts';
import { workflowRunState } from './workflowConversation';
import { useStore } from '../shared/store';
import { noteSpan } from '../shared/timings';

const FOLLOW_DISTANCE = 96;
/** Viewports mounted beyond each edge of the visible one. */
const OVERSCAN = 1;
/** A scroll mounts anew once less than this many viewports stay mounted beyond an edge. */
const MARGIN = 0.5;
/** Viewports mounted beyond what is mounted, on each side, per frame. */
const GROW = 0.5;
/** Viewport height assumed while the list has none (hidden, or not laid out). */
const FALLBACK_VIEWPORT = 800;
/** Renders in a row that may mount more to cover the viewport, the new heights showing it short. */
const COVER_ROUNDS = 2;
/** Viewports beyond each edge of what is mounted whose answers are parsed ahead, while idle. */
const PREPARSE_SCREENS = 2;

const LIST_FIELDS = ['messages', 'loading', 'hasMoreMessages', 'loadingOlder', 'activeConversationId'] as const;

interface Geometry {
  conversationId: string | null;
  following: boolean;
  /** The message at the viewport's top and how far into it the viewport starts. */
  anchor: { id: string; delta: number } | null;
  viewport: number;
  scrollTop: number;
  /** Where the messages start within the scrolled content (below the "older" button). */
  itemsTop: number;
  ids: readonly string[];
  offsets: Float64Array;
  rendered: MessageRange;
  /** The first and last message mounted. */
  mounted: { first: string; last: string } | null;
  growFrame: (() => void) | null;
  /** Renders since the last one that covered the viewport (they mount only what it shows). */
  covering: number;
  /** The first message listed at the last commit, and the older page that came in above it. */
  firstId: string | undefined;
  olderPage: { first: string; last: string } | null;
}

function heightOf(el: Element): number {
  return el.getBoundingClientRect().height;
}

function Row({ id, observer, children }: { id?: string; observer: ResizeObserver | null; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !observer) return;
    observer.observe(el);
    return () => observer.unobserve(el);
  }, [observer]);
  return (
    <div className={id === undefined ? undefined : 'chat-row'} data-chat-row={id} ref={ref}>
      {children}
    </div>
  );
}

export function MessageList({ runtime, withWorkflow }: { runtime: ChatRuntime; withWorkflow: boolean }) {
  const renderStart = performance.now();
  useLayoutEffect(() => noteSpan('chat list render', renderStart));
  const state = usePicked(runtime.state, LIST_FIELDS);
  const run = useStore(workflowRunState);
  const workflow = withWorkflow && run.result && run.conversationId === state.activeConversationId ? run.result : null;
  const ref = useRef<HTMLDivElement>(null);
  const itemsRef = useRef<HTMLDivElement>(null);
  const [cache] = useState(() => new HeightCache());
  const [preparser] = useState(() => new AnswerPreparser());
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const geometry = useRef<Geometry>({
    conversationId: null,
    following: true,
    anchor: null,
    viewport: 0,
    scrollTop: 0,
    itemsTop: 0,
    ids: [],
    offsets: new Float64Array(1),
    rendered: { start: 0, end: 0 },
    mounted: null,
    growFrame: null,
    covering: 0,
    firstId: undefined,
    olderPage: null,
  });
  const g = geometry.current;

  const ids = useMemo(() => state.messages.map((m) => m.id), [state.messages]);
  if (g.conversationId !== state.activeConversationId) {
    // another conversation: it opens at its end, with the heights of its own messages only
    g.conversationId = state.activeConversationId;
    g.following = true;
    g.anchor = null;
    g.firstId = undefined;
    g.olderPage = null;
    cache.keepOnly(new Set(ids));
    drawnAnswers.clear();
    preparser.stop();
  }

  // Heights change under the list (a streamed answer grows, an image loads, a card opens): the
  // new height is taken before the frame is drawn, so the reader's place holds in that frame. Only
  // a new viewport height, or rows that no longer cover the viewport, need the list drawn again.
  const [observer] = useState(() =>
    typeof ResizeObserver === 'undefined'
      ? null
      : new ResizeObserver((entries) => {
          const el = ref.current;
          const items = itemsRef.current;
          const resized = entries.some((entry) => entry.target === el && el.clientHeight !== geometry.current.viewport);
          if (resized || (el && items && settle(el, items, geometry.current, cache))) flushSync(redraw);
        }),
  );
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !observer) return;
    observer.observe(el);
    return () => observer.disconnect();
  }, [observer]);

  const offsets = messageOffsets(ids, cache);
  const viewport = g.viewport || FALLBACK_VIEWPORT;
  const top = placeOf(g, ids, offsets, viewport);
  const full = wholeRange(offsets, top, viewport);
  const seen = rangeFor(offsets, top, top + viewport);
  // a render that covers the viewport after new heights mounts what it shows, and grows no further
  const range = growRange(full, seen, mountedRange(g, ids), offsets, g.covering > 0 ? 0 : GROW * viewport);
  useEffect(() => () => g.growFrame?.(), [g]);
  useEffect(() => () => preparser.stop(), [preparser]);
  // the answers the reader reaches next (the screens beyond what is mounted, the older page just
  // come in) are parsed while the page is idle, so the frames that mount them do not parse
  useEffect(() => {
    const first = ids[0];
    if (g.firstId !== undefined && first !== g.firstId) {
      const k = ids.indexOf(g.firstId);
      g.olderPage = k > 0 ? { first, last: ids[k - 1] } : null;
    }
    g.firstId = first;
    const page = g.olderPage ? { start: ids.indexOf(g.olderPage.first), end: ids.indexOf(g.olderPage.last) + 1 } : null;
    preparser.want(upcomingAnswers(state.messages, g.offsets, g.rendered, g.viewport || FALLBACK_VIEWPORT, page));
  });

  useLayoutEffect(() => {
    const el = ref.current;
    const items = itemsRef.current;
    // moved since the list last placed it, its scroll event still to come: the reader's new place
    // (read in the layout it was moved in) is the one to keep
    if (el && Math.abs(el.scrollTop - g.scrollTop) >= 1) readScroll(el, g);
    g.ids = ids;
    g.offsets = offsets;
    g.rendered = range;
    g.mounted = range.end > range.start ? { first: ids[range.start], last: ids[range.end - 1] } : null;
    let want = full;
    if (el) {
      g.viewport = el.clientHeight;
      // the viewport may stand elsewhere than this render assumed (new heights, a scroll to come):
      // mount what it shows now, in a bounded number of renders before the frame
      if (items && settle(el, items, g, cache) && g.covering < COVER_ROUNDS) {
        g.covering++;
        return redraw();
      }
      // what the next render would mount in full, with the heights known now
      const vp = g.viewport || FALLBACK_VIEWPORT;
      if (items) want = wholeRange(g.offsets, placeOf(g, ids, g.offsets, vp), vp);
    }
    g.covering = 0;
    if ((range.start !== want.start || range.end !== want.end) && !g.growFrame) {
      g.growFrame = nextFrame(() => {
        g.growFrame = null;
        redraw();
      });
    }
  });

  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    readScroll(el, g);
    if (!contains(g.rendered, needed(el, g))) redraw();
  };

  const lastId = ids[ids.length - 1];
  return (
    <div className="chat-messages" ref={ref} onScroll={onScroll} data-chat-messages="" data-chat-count={state.messages.length}>
      {state.loading && state.messages.length === 0 && !workflow ? (
        <div className="chat-skeleton" data-chat-loading="" />
      ) : state.messages.length === 0 && !workflow ? (
        <div className="chat-empty">
          <h3>{panelTexts.emptyHeading}</h3>
          <p>{panelTexts.emptyLine}</p>
        </div>
      ) : (
        <>
          {state.hasMoreMessages && (
            <button type="button" className="chat-messages__older" disabled={state.loadingOlder} onClick={() => void runtime.loadOlderMessages()}>
              {state.loadingOlder ? panelTexts.loadingOlder : panelTexts.loadOlder}
            </button>
          )}
          {/* its padding (the messages not mounted) is laid out by `settle`, with the heights just measured */}
          <div className="chat-messages__items" ref={itemsRef}>
            {state.messages.slice(range.start, range.end).map((m) => (
              <Row key={m.id} id={m.id} observer={observer}>
                <MessageView message={m} isLast={m.id === lastId} runtime={runtime} />
              </Row>
            ))}
          </div>
          {workflow && (
            <Row observer={observer}>
              <WorkflowRunCard result={workflow} />
            </Row>
          )}
        </>
      )}
    </div>
  );
}

/**
 * Lays the list out with the mounted rows' heights, measured in the layout drawn (new ones move
 * what stands below them, and the estimate for the rest), and puts the reader back in place, all
 * in this layout pass; true when the mounted rows no longer cover the viewport.
 */
function settle(el: HTMLElement, items: HTMLElement, g: Geometry, cache: HeightCache): boolean {
  // moved since the list last placed it, its scroll event still to come: the reader's new place
  // (read in the layout it was moved in) is the one to keep
  if (Math.abs(el.scrollTop - g.scrollTop) >= 1) readScroll(el, g);
  let changed = false;
  for (const row of items.children) changed = measure(cache, row as HTMLElement) || changed;
  if (changed) g.offsets = messageOffsets(g.ids, cache);
  const { start, end } = g.rendered;
  const top = `${g.offsets[start]}px`;
  const bottom = `${g.offsets[g.ids.length] - g.offsets[end]}px`;
  if (items.style.paddingTop !== top) items.style.paddingTop = top;
  if (items.style.paddingBottom !== bottom) items.style.paddingBottom = bottom;
  g.itemsTop = items.offsetTop;
  const i = g.anchor ? g.ids.indexOf(g.anchor.id) : -1;
  if (g.following) el.scrollTop = el.scrollHeight;
  else if (i >= 0) {
    const wanted = g.itemsTop + g.offsets[i] + g.anchor!.delta;
    if (Math.abs(el.scrollTop - wanted) >= 1) el.scrollTop = wanted;
    // held short of it (the list is shorter than that): the place is where it stopped
    if (Math.abs(el.scrollTop - wanted) >= 1) readScroll(el, g);
  }
  g.scrollTop = el.scrollTop;
  return !contains(g.rendered, needed(el, g, 0));
}

/** Takes the reader's place from the scroll position, in the layout last drawn. */
function readScroll(el: HTMLElement, g: Geometry): void {
  g.following = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_DISTANCE;
  g.scrollTop = el.scrollTop;
  const y = el.scrollTop - g.itemsTop;
  const i = indexAt(g.offsets, y);
  g.anchor = g.ids.length > 0 ? { id: g.ids[i], delta: y - g.offsets[i] } : null;
}

/** Where the viewport will stand: at the end, at the anchor, or (the anchor gone) where it was. */
function placeOf(g: Geometry, ids: readonly string[], offsets: Float64Array, viewport: number): number {
  const at = g.anchor ? ids.indexOf(g.anchor.id) : -1;
  return g.following ? offsets[ids.length] - viewport : at >= 0 ? offsets[at] + g.anchor!.delta : g.scrollTop - g.itemsTop;
}

/** What is mounted for a viewport at `top` once it has stood there a few frames. */
function wholeRange(offsets: Float64Array, top: number, viewport: number): MessageRange {
  return rangeFor(offsets, top - OVERSCAN * viewport, top + viewport + OVERSCAN * viewport);
}

/** The messages that must be mounted for the viewport where it stands. */
function needed(el: HTMLElement, g: Geometry, margin = MARGIN): MessageRange {
  const y = el.scrollTop - g.itemsTop;
  const vp = el.clientHeight || FALLBACK_VIEWPORT;
  return rangeFor(g.offsets, y - margin * vp, y + vp + margin * vp);
}

function mountedRange(g: Geometry, ids: readonly string[]): MessageRange | null {
  if (!g.mounted) return null;
  const start = ids.indexOf(g.mounted.first);
  const end = ids.indexOf(g.mounted.last) + 1;
  return start >= 0 && end > start ? { start, end } : null;
}

/**
 * The finished answers to parse ahead, nearest to what is mounted first: those within a few
 * viewports of each edge, then the rest of the older page just come in.
 */
function upcomingAnswers(messages: readonly ChatMessageRecord[], offsets: Float64Array, mounted: MessageRange, viewport: number, page: MessageRange | null): string[] {
  const n = messages.length;
  if (n === 0 || offsets.length !== n + 1) return [];
  const ahead = rangeFor(offsets, offsets[mounted.start] - PREPARSE_SCREENS * viewport, offsets[mounted.end] + PREPARSE_SCREENS * viewport);
  const order: number[] = [];
  for (let d = 1; mounted.start - d >= ahead.start || mounted.end - 1 + d < ahead.end; d++) {
    if (mounted.start - d >= ahead.start) order.push(mounted.start - d);
    if (mounted.end - 1 + d < ahead.end) order.push(mounted.end - 1 + d);
  }
  if (page && page.start >= 0 && page.end > page.start) {
    // from both ends: the reader scrolls up into it, or goes to its top for the next one
    const rest: number[] = [];
    for (let i = Math.min(page.end, ahead.start) - 1; i >= page.start; i--) rest.push(i);
    for (let a = 0, b = rest.length - 1; a <= b; a++, b--) {
      order.push(rest[b]);
      if (a < b) order.push(rest[a]);
    }
  }
  const texts: string[] = [];
  for (const i of order) {
    const m = messages[i];
    if (m.role !== 'user' && m.status !== 'streaming' && m.content) texts.push(m.content);
  }
  return texts;
}

/** Runs `fn` at the next frame (or soon, where frames are not drawn); gives its cancel. */
function nextFrame(fn: () => void): () => void {
  if (typeof requestAnimationFrame === 'function') {
    const handle = requestAnimationFrame(fn);
    return () => cancelAnimationFrame(handle);
  }
  const timer = setTimeout(fn, 16);
  return () => clearTimeout(timer);
}

/** Records a mounted row's height (a row with none is hidden, not measured); true when it changed. */
function measure(cache: HeightCache, row: HTMLElement): boolean {
  const id = row.dataset.chatRow;
  const h = heightOf(row);
  return id !== undefined && h > 0 && cache.set(id, h);
}
