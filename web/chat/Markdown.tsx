// Assistant answers as GitHub-flavoured Markdown, drawn by markdownElements: a streamed answer
// block by block (a long paragraph piece by piece), a finished one at once and kept.
import { Fragment, memo, useMemo, type ReactNode } from 'react';

import { draw, drawPiece } from './markdownElements';

export { isWebLink, localImageSource, markdownTexts, openExternal } from './markdownElements';

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
// Constructs whose meaning reaches across blank lines into other blocks: link and footnote
// definitions, and the raw HTML blocks that may hold blank lines (dropped, but only whole).
const WHOLE_TEXT = /^ {0,3}\[[^\]]+\]:|<!--|^ {0,3}<(?:script|pre|style|textarea)\b/im;

/**
 * Cuts a Markdown text into top-level blocks that parse alone as they do within the whole: at
 * blank lines outside fenced code, unless the next line continues the block (indented) or
 * another item follows a list. The streamed answer then re-parses only its growing last block.
 */
export function markdownBlocks(text: string): string[] {
  if (WHOLE_TEXT.test(text)) return [text];
  const lines = text.split('\n');
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: { char: string; length: number } | null = null;
  let blank = false;
  let listed = false;
  for (const line of lines) {
    const open = FENCE.exec(line);
    if (fence) {
      if (open && open[1][0] === fence.char && open[1].length >= fence.length && line.trim() === open[1]) fence = null;
      current.push(line);
      continue;
    }
    if (line.trim() === '') {
      blank = current.length > 0;
      current.push(line);
      continue;
    }
    const item = LIST_ITEM.test(line);
    if (blank && !/^[ \t]/.test(line) && !(item && listed)) {
      blocks.push(current.join('\n'));
      current = [];
      listed = false;
    }
    blank = false;
    if (item) listed = true;
    if (open) fence = { char: open[1][0], length: open[1].length };
    current.push(line);
  }
  if (current.length > 0 || blocks.length === 0) blocks.push(current.join('\n'));
  return blocks;
}

/** Segments of a long paragraph line below this length are not cut further. */
export const SEGMENT_LENGTH = 256;
// The first character of a line that can only begin a paragraph (no heading, list, quote, fence,
// rule, table, HTML, definition, indented code or ordered item).
const PARAGRAPH_START = /^[^\s#>\-+*=_~`|<[!\d\\&]/u;
// Characters that may open an inline construct reaching past them: emphasis, strike-through, code,
// links and images, autolinks and HTML, entities, escapes.
const INLINE_SPECIAL = /[*_~`[\]!<>&\\]/;
const CJK = /[\u3000-\u9fff\uac00-\ud7af\uff00-\uffef]/;

/** A piece of a growing line is cut wherever it may be once it is this long (see below). */
export const LONG_PIECE = 4 * SEGMENT_LENGTH;

/**
 * Cuts a block that is one long paragraph line into pieces that parse alone as they do within it,
 * or null. A cut follows a stretch free of inline syntax (nothing there can open a construct that
 * a later piece closes), before a character that starts a paragraph, after white space or between
 * two CJK characters (not inside a stretch holding ":" or "www.", where an address may run on).
 * A line that grows from one of the lines cut last keeps its cuts, and is cut further only where
 * the text cut last ended (or, its last piece grown past `LONG_PIECE`, where it may): the web
 * engine lays a paragraph out again in whole when one change both alters a piece and adds one
 * after it, but only from the change when a piece is added, or when the last one grows, alone.
 */
export function paragraphPieces(block: string): string[] | null {
  const line = block.replace(/\s+$/, '');
  if (line.length < 2 * SEGMENT_LENGTH || line.includes('\n') || !PARAGRAPH_START.test(line)) return null;
  const from = recentCuts.find((r) => line.length >= r.line.length && line.startsWith(r.line));
  const grown = from !== undefined;
  const cuts = from ? from.cuts.slice() : [];
  // where the text cut last ended, and the first character after it that is not white space
  const shown = from ? from.line.length : 0;
  let next = shown;
  while (next < line.length && /[ \t]/.test(line[next])) next++;
  let start = cuts[cuts.length - 1] ?? 0;
  let addressLike = false;
  for (let i = start + 1; i < line.length; i++) {
    const c = line[i];
    if (INLINE_SPECIAL.test(c)) break;
    if (c === ':' || (c === '.' && line.slice(i - 3, i).toLowerCase() === 'www')) addressLike = true;
    if (i - start < SEGMENT_LENGTH) continue;
    if (grown && (i < shown || i > next) && i - start < LONG_PIECE) continue;
    const afterSpace = /[ \t]/.test(line[i - 1]) && PARAGRAPH_START.test(c);
    const betweenCjk = !addressLike && CJK.test(line[i - 1]) && CJK.test(c);
    if (!afterSpace && !betweenCjk) continue;
    cuts.push(i);
    start = i;
    addressLike = false;
  }
  // the line it grew from gives way to it; other lines cut meanwhile (answers drawn elsewhere) stay
  const kept = recentCuts.filter((r) => r !== from);
  recentCuts = [{ line, cuts }, ...kept.slice(0, RECENT_LINES - 1)];
  if (cuts.length === 0) return null;
  return [0, ...cuts].map((at, k) => line.slice(at, cuts[k]));
}

/** The lines cut last, newest first (see `paragraphPieces`). */
const RECENT_LINES = 8;
let recentCuts: Array<{ line: string; cuts: readonly number[] }> = [];

// A long paragraph's pieces within its one element, each piece's trailing white space kept as text.
function piecesParagraph(pieces: readonly string[], draw: (body: string) => ReactNode) {
  return (
    <p>
      {pieces.map((piece, i) => {
        const body = piece.trimEnd();
        return (
          <Fragment key={i}>
            {draw(body)}
            {piece.slice(body.length)}
          </Fragment>
        );
      })}
    </p>
  );
}

// A piece of a paragraph, drawn within the paragraph's own element.
const ParagraphPiece = memo(function ParagraphPiece({ text }: { text: string }) {
  return <>{drawPiece(text)}</>;
});

// One block, parsed again only when its own text changes; a long paragraph piece by piece.
const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  const pieces = useMemo(() => paragraphPieces(text), [text]);
  if (pieces) return piecesParagraph(pieces, (body) => <ParagraphPiece text={body} />);
  return <>{draw(text)}</>;
});

/** Weight of a text held by the drawn-answer cache: its length, plus what any drawn answer holds. */
const ENTRY_WEIGHT = 128;

/**
 * The last drawn values by text, least recently used dropped first once the texts' total weight
 * (length plus a fixed share for each) passes `limit`: a bounded hold on what a long conversation
 * has drawn.
 */
export class DrawnCache<T> {
  private readonly entries = new Map<string, T>();
  private held = 0;

  constructor(readonly limit: number) {}

  get weight(): number {
    return this.held;
  }

  get size(): number {
    return this.entries.size;
  }

  /** Whether the text is held, without making it the last to go. */
  has(text: string): boolean {
    return this.entries.has(text);
  }

  get(text: string): T | undefined {
    const value = this.entries.get(text);
    if (value === undefined) return undefined;
    // the Map keeps insertion order: moved to the end, it is the last to go
    this.entries.delete(text);
    this.entries.set(text, value);
    return value;
  }

  clear(): void {
    this.entries.clear();
    this.held = 0;
  }

  set(text: string, value: T): void {
    const weight = text.length + ENTRY_WEIGHT;
    if (weight > this.limit) return;
    if (this.entries.delete(text)) this.held -= weight;
    this.entries.set(text, value);
    this.held += weight;
    for (const [oldest] of this.entries) {
      if (this.held <= this.limit) break;
      this.entries.delete(oldest);
      this.held -= oldest.length + ENTRY_WEIGHT;
    }
  }
}

/** About 3 MB of drawn elements at most (some 50 bytes a character, 6 KB a short answer). */
export const DRAWN_LIMIT = 64_000;
/** The open conversation's answers drawn: the list empties it when another conversation opens. */
export const drawnAnswers = new DrawnCache<ReactNode>(DRAWN_LIMIT);

/** A finished answer's elements, as its block draws them (a long paragraph piece by piece). */
function drawFinished(text: string): ReactNode {
  const known = drawnAnswers.get(text);
  if (known !== undefined) return known;
  const pieces = paragraphPieces(text);
  const drawn = pieces ? piecesParagraph(pieces, drawPiece) : draw(text);
  drawnAnswers.set(text, drawn);
  return drawn;
}

/** A pre-parse slice's budget: short enough to fit in the slack of a frame. */
export const PREPARSE_SLICE_MS = 4;
/** What one pre-parse may add to the cache at most: a share of it, so the mounted answers stay. */
export const PREPARSE_WEIGHT = DRAWN_LIMIT / 4;

/** Runs fn just after the next frame is drawn (or soon, where frames are not drawn); gives its cancel. */
function afterFrame(fn: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (typeof requestAnimationFrame !== 'function') {
    timer = setTimeout(fn, 16);
    return () => clearTimeout(timer);
  }
  const handle = requestAnimationFrame(() => {
    timer = setTimeout(fn, 0);
  });
  return () => {
    cancelAnimationFrame(handle);
    clearTimeout(timer);
  };
}

/**
 * Parses finished answers likely to be mounted next into the drawn-answer cache, a few
 * milliseconds after each frame, so mounting them costs no parse in the frame that shows them.
 * `want` replaces what is still to do (nearest first); `stop` drops it.
 */
export class AnswerPreparser {
  private queue: string[] = [];
  private cancel: (() => void) | null = null;

  want(texts: readonly string[]): void {
    const queue: string[] = [];
    let weight = 0;
    for (const text of texts) {
      if (drawnAnswers.has(text)) continue;
      weight += text.length + ENTRY_WEIGHT;
      if (weight > PREPARSE_WEIGHT) break;
      queue.push(text);
    }
    this.queue = queue;
    if (queue.length === 0) this.stop();
    else if (!this.cancel) this.cancel = afterFrame(this.slice);
  }

  stop(): void {
    this.cancel?.();
    this.cancel = null;
    this.queue = [];
  }

  private readonly slice = () => {
    this.cancel = null;
    const end = performance.now() + PREPARSE_SLICE_MS;
    while (this.queue.length > 0 && performance.now() < end) {
      const text = this.queue.shift()!;
      if (!drawnAnswers.has(text)) drawFinished(text);
    }
    if (this.queue.length > 0) this.cancel = afterFrame(this.slice);
  };
}

/**
 * An answer's Markdown. A text still growing is drawn block by block (a delta parses only the last
 * block again); a finished one (`whole`) is parsed at once, as every parse carries a fixed cost
 * that dwarfs a short block's own, and kept: drawn again (scrolled back into view, mounted
 * again), it is not parsed again.
 */
export const Markdown = memo(function Markdown({ text, whole = false }: { text: string; whole?: boolean }) {
  const blocks = useMemo(() => (whole ? null : markdownBlocks(text)), [text, whole]);
  const finished = useMemo(() => (whole ? drawFinished(text) : null), [text, whole]);
  return (
    <div className="chat-md" data-chat-markdown="">
      {blocks ? blocks.map((block, i) => <MarkdownBlock key={i} text={block} />) : finished}
    </div>
  );
});
