// Assistant answers as GitHub-flavoured Markdown. Raw HTML is dropped, links open in the system
// browser (http and https only), and images are drawn only from this machine (local files, the
// asset protocol, inline data): a remote image would be fetched as soon as it is drawn, so an
// answer could send what it holds to any host in an image address. Remote ones become links.
import MarkdownIt, { type Token } from 'markdown-it';
import footnote from 'markdown-it-footnote';
import { createElement, Fragment, memo, useMemo, useState, type ReactNode } from 'react';

import { toDisplaySource } from '../shared/paths';
import { opener } from '../shared/shell/plugins';

import { gfmAutolinks } from './gfmAutolinks';

export const markdownTexts = { code: '代码', copy: '复制', copied: '已复制' } as const;

export function isWebLink(href: string | undefined): href is string {
  return !!href && /^https?:\/\//i.test(href.trim());
}

/** Where an image of an answer may be drawn from: this machine only. */
export function localImageSource(src: string | undefined): string | null {
  const s = (src ?? '').trim();
  if (!s) return null;
  if (/^data:image\//i.test(s)) return s;
  if (/^asset:/i.test(s) || /^file:/i.test(s) || s.startsWith('/') || /^[a-zA-Z]:[\\/]/.test(s)) return toDisplaySource(s);
  return null;
}

export function openExternal(href: string): void {
  opener.openUrl(href.trim()).catch((error: unknown) => console.warn('open link failed:', error));
}

function WebLink({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a
      href={href}
      className="chat-md__link"
      onClick={(event) => {
        event.preventDefault();
        openExternal(href);
      }}
    >
      {children}
    </a>
  );
}

function CodeBlock({ language, code }: { language: string; code: string }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    void navigator.clipboard?.writeText(code.replace(/\n$/, '')).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1_200);
      },
      (error: unknown) => console.warn('copy failed:', error),
    );
  };
  return (
    <div className="chat-md__code" data-chat-code="">
      <div className="chat-md__code-head">
        <span>{language || markdownTexts.code}</span>
        <button type="button" onClick={copy}>
          {copied ? markdownTexts.copied : markdownTexts.copy}
        </button>
      </div>
      <pre>
        <code>{code}</code>
      </pre>
    </div>
  );
}

// One parser for every answer. Raw HTML is recognised only so that it is dropped whole: the
// drawing below has no case for its tokens. Every link is kept (the drawing decides what a link
// becomes), addresses are percent-encoded as written (no punycode) and link texts kept as written.
const md = new MarkdownIt({ html: true, breaks: true, linkify: true });
md.validateLink = () => true;
md.normalizeLink = (url) => md.utils.lib.mdurl.encode(url);
md.normalizeLinkText = (url) => url;
// GFM footnotes ([^label] and its definition), not the plugin's inline ^[note]
md.use(footnote);
md.inline.ruler.disable('footnote_inline');
// Autolink literals as GFM has them: http(s)://, www. and e-mail addresses, not a bare host
// (README.md, example.com), ftp:// or //host.
(md as { linkify: unknown }).linkify = gfmAutolinks;

// Strike-through as GFM has it: one or two tildes, closed by as many; a longer run is text. The
// two sizes are told apart by the delimiter's marker.
const TILDE = 0x7e;
const ONE_TILDE = -TILDE;
md.inline.ruler.at('strikethrough', (state, silent) => {
  if (silent || state.src.charCodeAt(state.pos) !== TILDE) return false;
  const scanned = state.scanDelims(state.pos, true);
  const token = state.push('text', '', 0);
  token.content = state.src.slice(state.pos, state.pos + scanned.length);
  if (scanned.length <= 2) {
    const marker = scanned.length === 1 ? ONE_TILDE : TILDE;
    state.delimiters.push({ marker, length: 0, token: state.tokens.length - 1, end: -1, open: scanned.can_open, close: scanned.can_close });
  }
  state.pos += scanned.length;
  return true;
});
md.inline.ruler2.at('strikethrough', (state) => {
  const lists = [state.delimiters, ...state.tokens_meta.map((meta) => meta?.delimiters)];
  for (const delimiters of lists) {
    for (const open of delimiters ?? []) {
      if ((open.marker !== TILDE && open.marker !== ONE_TILDE) || open.end === -1) continue;
      const start = state.tokens[open.token];
      const end = state.tokens[delimiters![open.end].token];
      start.type = 's_open';
      end.type = 's_close';
      start.nesting = 1;
      end.nesting = -1;
      start.content = end.content = '';
    }
  }
  return false;
});

// GFM task list items: "[ ]" or "[x]" and white space opening an item's first paragraph.
const TASK = /^\[([ xX])\]/;
md.core.ruler.after('inline', 'task_lists', (state) => {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    const children = tokens[i].children;
    if (tokens[i].type !== 'inline' || tokens[i - 1].type !== 'paragraph_open' || tokens[i - 2].type !== 'list_item_open' || !children?.length) continue;
    const first = children[0];
    const mark = first.type === 'text' ? TASK.exec(first.content) : null;
    if (!mark) continue;
    const rest = first.content.slice(3);
    const next = children[1]?.type;
    if (rest ? !/^[ \t]/.test(rest) : next !== 'softbreak' && next !== 'hardbreak') continue;
    first.content = rest;
    const box = new state.Token('task_checkbox', 'input', 0);
    box.meta = { checked: mark[1] !== ' ' };
    children.unshift(box);
    const item = tokens[i - 2];
    item.attrSet('class', 'task-list-item');
    for (let j = i - 3; j >= 0; j--) {
      if (tokens[j].level === item.level - 1 && tokens[j].nesting === 1) {
        tokens[j].attrSet('class', 'contains-task-list');
        break;
      }
    }
  }
});

/** An image's text: what its description shows, without its marks. */
function plainText(tokens: readonly Token[] | null): string {
  let text = '';
  for (const t of tokens ?? []) {
    if (t.type === 'text' || t.type === 'code_inline') text += t.content;
    else if (t.type === 'softbreak' || t.type === 'hardbreak') text += '\n';
    else if (t.type === 'image') text += plainText(t.children);
  }
  return text;
}

function drawImage(token: Token, key: number): ReactNode {
  const source = String(token.attrGet('src') ?? '');
  const alt = plainText(token.children);
  const local = localImageSource(source);
  if (local) return <img key={key} className="chat-md__image" src={local} alt={alt} loading="lazy" />;
  const label = alt || source;
  return isWebLink(source) ? (
    <WebLink key={key} href={source}>
      <span data-chat-remote-image="">{label}</span>
    </WebLink>
  ) : (
    <span key={key} className="chat-md__plain-link">
      {label}
    </span>
  );
}

function drawLink(href: string, children: ReactNode[], key: number): ReactNode {
  return isWebLink(href) ? (
    <WebLink key={key} href={href}>
      {children}
    </WebLink>
  ) : (
    <span key={key} className="chat-md__plain-link">
      {children}
    </span>
  );
}

const INLINE_TAGS: Record<string, string> = { em_open: 'em', strong_open: 'strong', s_open: 'del' };

/** An inline token stream as elements; raw HTML draws nothing. */
function drawInline(tokens: readonly Token[]): ReactNode[] {
  const stack: Array<{ open: Token; out: ReactNode[] }> = [];
  let out: ReactNode[] = [];
  for (const t of tokens) {
    if (t.nesting === 1) {
      stack.push({ open: t, out });
      out = [];
      continue;
    }
    if (t.nesting === -1) {
      const frame = stack.pop();
      if (!frame) continue;
      const key = frame.out.length;
      const open = frame.open;
      const tag = INLINE_TAGS[open.type];
      frame.out.push(open.type === 'link_open' ? drawLink(String(open.attrGet('href') ?? ''), out, key) : createElement(tag ?? Fragment, { key }, ...out));
      out = frame.out;
      continue;
    }
    switch (t.type) {
      case 'text':
        out.push(t.content);
        break;
      case 'softbreak':
      case 'hardbreak':
        out.push(<br key={out.length} />, '\n');
        break;
      case 'code_inline':
        out.push(<code key={out.length}>{t.content}</code>);
        break;
      case 'image':
        out.push(drawImage(t, out.length));
        break;
      case 'footnote_ref':
        out.push(
          <sup key={out.length}>
            <span className="chat-md__plain-link">{footnoteNumber(t)}</span>
          </sup>,
        );
        break;
      case 'task_checkbox':
        out.push(<input key={out.length} type="checkbox" disabled checked={t.meta?.checked === true} />);
        break;
    }
  }
  return out;
}

const BLOCK_TAGS: Record<string, string> = {
  bullet_list_open: 'ul',
  list_item_open: 'li',
  blockquote_open: 'blockquote',
  thead_open: 'thead',
  tbody_open: 'tbody',
  tr_open: 'tr',
};

const classOf = (t: Token) => (t.attrGet('class') as string | null) ?? undefined;

const footnoteNumber = (t: Token) => String(Number((t.meta as { id: number }).id) + 1);

function drawBlock(open: Token, children: ReactNode[], key: number): ReactNode {
  switch (open.type) {
    case 'footnote_block_open':
      return (
        <section key={key} data-footnotes className="footnotes">
          <h2 className="sr-only" id="footnote-label">
            Footnotes
          </h2>
          <ol>{children}</ol>
        </section>
      );
    case 'footnote_open': {
      const label = String((open.meta as { label?: string }).label ?? footnoteNumber(open));
      return (
        <li key={key} id={`user-content-fn-${md.utils.lib.mdurl.encode(label.toLowerCase())}`}>
          {children}
        </li>
      );
    }
    case 'paragraph_open':
      // a tight list's paragraphs draw their text alone
      return createElement(open.hidden ? Fragment : 'p', { key }, ...children);
    case 'heading_open':
      return createElement(open.tag, { key }, ...children);
    case 'table_open':
      return (
        <div key={key} className="chat-md__table">
          <table>{children}</table>
        </div>
      );
    case 'th_open':
    case 'td_open': {
      const align = /text-align:(\w+)/.exec(String(open.attrGet('style') ?? ''))?.[1];
      return createElement(open.tag, { key, style: align ? { textAlign: align } : undefined }, ...children);
    }
    case 'ordered_list_open': {
      const start = open.attrGet('start');
      return createElement('ol', { key, className: classOf(open), start: start === null ? undefined : Number(start) }, ...children);
    }
    default: {
      const tag = BLOCK_TAGS[open.type];
      return tag ? createElement(tag, { key, className: classOf(open) }, ...children) : createElement(Fragment, { key }, ...children);
    }
  }
}

// The language a fence names: the first word of its info, as far as it is a plain name.
const language = (info: string) => /^[\w+-]+/.exec(info.trim().split(/\s/)[0] ?? '')?.[0] ?? '';

/** A block token stream as elements. */
function drawTokens(tokens: readonly Token[]): ReactNode[] {
  const stack: Array<{ open: Token; out: ReactNode[] }> = [];
  let out: ReactNode[] = [];
  for (const t of tokens) {
    if (t.nesting === 1) {
      stack.push({ open: t, out });
      out = [];
      continue;
    }
    if (t.nesting === -1) {
      const frame = stack.pop();
      if (!frame) continue;
      frame.out.push(drawBlock(frame.open, out, frame.out.length));
      out = frame.out;
      continue;
    }
    switch (t.type) {
      case 'inline':
        out.push(drawInline(t.children ?? []));
        break;
      case 'fence':
        out.push(<CodeBlock key={out.length} language={language(md.utils.unescapeAll(t.info))} code={t.content} />);
        break;
      case 'code_block':
        out.push(<CodeBlock key={out.length} language="" code={t.content} />);
        break;
      case 'hr':
        out.push(<hr key={out.length} />);
        break;
      case 'footnote_anchor': {
        // back to the reference: drawn as a link of this page, so as plain text
        const sub = Number((t.meta as { subId: number }).subId);
        out.push(
          ' ',
          <span key={out.length} className="chat-md__plain-link">
            ↩{sub > 0 && <sup>{sub + 1}</sup>}
          </span>,
        );
        break;
      }
    }
  }
  return out;
}

/** A text's elements. */
const draw = (text: string): ReactNode => drawTokens(md.parse(text, {}));

/** A paragraph piece's elements, without the paragraph. */
function drawPiece(text: string): ReactNode {
  const tokens = md.parse(text, {});
  return tokens.length === 3 && tokens[0].type === 'paragraph_open' ? drawInline(tokens[1].children ?? []) : drawTokens(tokens);
}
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
 * A line that grows from the one cut last keeps its cuts, and is cut further only where the text
 * cut last ended (or, its last piece grown past `LONG_PIECE`, where it may): the web engine lays a
 * paragraph out again in whole when one change both alters a piece and adds one after it, but only
 * from the change when a piece is added, or when the last one grows, alone.
 */
export function paragraphPieces(block: string): string[] | null {
  const line = block.replace(/\s+$/, '');
  if (line.length < 2 * SEGMENT_LENGTH || line.includes('\n') || !PARAGRAPH_START.test(line)) return null;
  const grown = lastCuts !== null && line.length >= lastCuts.line.length && line.startsWith(lastCuts.line);
  const cuts = grown ? lastCuts!.cuts.slice() : [];
  // where the text cut last ended, and the first character after it that is not white space
  const shown = grown ? lastCuts!.line.length : 0;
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
  lastCuts = { line, cuts };
  if (cuts.length === 0) return null;
  return [0, ...cuts].map((at, k) => line.slice(at, cuts[k]));
}

/** The last line cut (see `paragraphPieces`). */
let lastCuts: { line: string; cuts: readonly number[] } | null = null;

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
