// GFM's autolink literals (http:// and https:// addresses, www. hosts, e-mail addresses) found the
// way GitHub finds them, for markdown-it in place of its own matcher: linkify-it's address
// expressions cost some 0.2 ms an address in JavaScriptCore, and it has forms GFM lacks.

/** One literal found, as markdown-it's linkify rules take it. */
export interface AutolinkMatch {
  schema: string;
  index: number;
  lastIndex: number;
  raw: string;
  text: string;
  url: string;
}

const SPACE = /\s/u;
const PUNCTUATION = /[\p{P}\p{S}]/u;
const ASCII_ALPHA = /[A-Za-z]/;
const ATEXT = /[A-Za-z0-9+._-]/;
const EMAIL_LABEL = /[A-Za-z0-9_-]/;
// Punctuation after which an address may end, and that then ends it if only such follows.
const PATH_STOPS = new Set('!"&\')*,.:;?]_~');
const TRAILING = new Set('!"\')*,.:?_~');

// Whether text[from, to) is all trailing punctuation (entity-like "&name;" and a "]" before a
// bracket or parenthesis counting as such), so the address ends at `from`.
function trails(text: string, from: number, to: number): boolean {
  let i = from;
  while (i < to) {
    const c = text[i];
    if (TRAILING.has(c)) i++;
    else if (c === '&') {
      let j = i + 1;
      while (j < to && ASCII_ALPHA.test(text[j])) j++;
      if (j === i + 1 || text[j] !== ';') return false;
      i = j + 1;
    } else if (c === ']') {
      i++;
      if (i === to || text[i] === '(' || text[i] === '[') return true;
    } else return false;
  }
  return true;
}

// Where an address whose host begins at `start` ends, or -1 if its host is not one.
function addressEnd(text: string, start: number): number {
  let end = start;
  while (end < text.length && !SPACE.test(text[end]) && text[end] !== '<') end++;
  // the host: labels of letters, digits, "-" and "_" (none in its last two labels), split by dots
  let i = start;
  let seen = false;
  let underscoreLast = false;
  let underscoreBefore = false;
  for (; i < end; i++) {
    const c = text[i];
    if (c === '.' || c === '_') {
      if (trails(text, i, end)) break;
      if (c === '_') underscoreLast = true;
      else {
        underscoreBefore = underscoreLast;
        underscoreLast = false;
      }
    } else if (c !== '-' && PUNCTUATION.test(c)) break;
    else seen = true;
  }
  if (!seen || underscoreLast || underscoreBefore) return -1;
  // the path: up to white space or "<", less trailing punctuation and unbalanced ")"
  let open = 0;
  let closed = 0;
  for (; i < end; i++) {
    const c = text[i];
    if (c === '(') open++;
    else if (c === ')' && closed < open) closed++;
    else if (PATH_STOPS.has(c)) {
      if (trails(text, i, end)) return i;
      if (c === ')') closed++;
    }
  }
  return end;
}

function webAt(text: string, at: number): AutolinkMatch | null {
  const head = /^(?:(https?:\/\/)|(www\.))/i.exec(text.slice(at, at + 8));
  if (!head) return null;
  const previous = at > 0 ? text[at - 1] : '';
  if (head[1] ? ASCII_ALPHA.test(previous) : previous !== '' && !SPACE.test(previous) && !'*_~([]'.includes(previous)) return null;
  const end = addressEnd(text, at + (head[1] ? head[1].length : 0));
  if (end < 0) return null;
  const raw = text.slice(at, end);
  return { schema: head[1] ? head[1].slice(0, -2).toLowerCase() : '', index: at, lastIndex: end, raw, text: raw, url: head[1] ? raw : `http://${raw}` };
}

function emailAround(text: string, at: number): AutolinkMatch | null {
  let start = at;
  while (start > 0 && ATEXT.test(text[start - 1])) start--;
  if (start === at) return null;
  let end = at + 1;
  let dot = false;
  let label = false;
  while (end < text.length) {
    const c = text[end];
    if (EMAIL_LABEL.test(c)) {
      label = true;
      end++;
    } else if (c === '.' && end + 1 < text.length && EMAIL_LABEL.test(text[end + 1])) {
      dot = true;
      end++;
    } else break;
  }
  if (!label || !dot || !ASCII_ALPHA.test(text[end - 1])) return null;
  const raw = text.slice(start, end);
  return { schema: 'mailto:', index: start, lastIndex: end, raw, text: raw, url: `mailto:${raw}` };
}

const CANDIDATE = /https?:\/\/|www\.|@/gi;

export const gfmAutolinks = {
  /** Whether the text may hold a literal: a cheap look before `test`. */
  pretest(text: string): boolean {
    CANDIDATE.lastIndex = 0;
    return CANDIDATE.test(text);
  },

  test(text: string): boolean {
    return gfmAutolinks.match(text).length > 0;
  },

  match(text: string): AutolinkMatch[] {
    const found: AutolinkMatch[] = [];
    CANDIDATE.lastIndex = 0;
    for (let m = CANDIDATE.exec(text); m; m = CANDIDATE.exec(text)) {
      const link = m[0] === '@' ? emailAround(text, m.index) : webAt(text, m.index);
      if (!link || (found.length > 0 && link.index < found[found.length - 1].lastIndex)) continue;
      found.push(link);
      CANDIDATE.lastIndex = link.lastIndex;
    }
    return found;
  },

  /** An http(s) address opening the text (markdown-it's rule at "://"), or null. */
  matchAtStart(text: string): AutolinkMatch | null {
    return /^https?:\/\//i.test(text) ? webAt(text, 0) : null;
  },
};
