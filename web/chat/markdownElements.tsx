// Markdown parsed by markdown-it and drawn straight as React elements. Raw HTML is dropped, links
// open in the system browser (http and https only), and images are drawn only from this machine
// (local files, the asset protocol, inline data): a remote image would be fetched as soon as it is
// drawn, so an answer could send what it holds to any host in an image address. Remote ones
// become links.
import MarkdownIt, { type Token } from 'markdown-it';
import footnote from 'markdown-it-footnote';
import { createElement, Fragment, useState, type ReactNode } from 'react';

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

/**
 * A token stream as elements: what an opening token holds is drawn by `close` once its closing
 * token comes, every other token by `leaf` into the elements of the level it stands on.
 */
function drawStream(
  tokens: readonly Token[],
  close: (open: Token, children: ReactNode[], key: number) => ReactNode,
  leaf: (t: Token, out: ReactNode[]) => void,
): ReactNode[] {
  const stack: Array<{ open: Token; out: ReactNode[] }> = [];
  let out: ReactNode[] = [];
  for (const t of tokens) {
    if (t.nesting === 1) {
      stack.push({ open: t, out });
      out = [];
    } else if (t.nesting === -1) {
      const frame = stack.pop();
      if (!frame) continue;
      frame.out.push(close(frame.open, out, frame.out.length));
      out = frame.out;
    } else leaf(t, out);
  }
  return out;
}

function drawInlineSpan(open: Token, children: ReactNode[], key: number): ReactNode {
  return open.type === 'link_open' ? drawLink(String(open.attrGet('href') ?? ''), children, key) : createElement(INLINE_TAGS[open.type] ?? Fragment, { key }, ...children);
}

/** An inline token stream as elements; raw HTML draws nothing. */
function drawInline(tokens: readonly Token[]): ReactNode[] {
  return drawStream(tokens, drawInlineSpan, drawInlineLeaf);
}

function drawInlineLeaf(t: Token, out: ReactNode[]): void {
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
  return drawStream(tokens, drawBlock, drawBlockLeaf);
}

function drawBlockLeaf(t: Token, out: ReactNode[]): void {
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

/** A text's elements. */
export const draw = (text: string): ReactNode => drawTokens(md.parse(text, {}));

/** A paragraph piece's elements, without the paragraph. */
export function drawPiece(text: string): ReactNode {
  const tokens = md.parse(text, {});
  return tokens.length === 3 && tokens[0].type === 'paragraph_open' ? drawInline(tokens[1].children ?? []) : drawTokens(tokens);
}
