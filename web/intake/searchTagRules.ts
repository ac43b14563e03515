// How a vision model's reply becomes the dialog's tags and query, and the tag editor's rules.
// The same rules serve the cloud and the local model.

export const MAX_TAGS = 8;
export const TAG_UNITS = 24;

/** A recognised reply as the dialog keeps it. */
export interface ReferenceTags {
  query: string;
  tags: string[];
  local: boolean;
}

const collapse = (text: string) => text.trim().replace(/\s+/g, ' ');

/** One tag: runs of "，", "、" and "," as one blank, blanks collapsed, at most 24 UTF-16 units. */
export function normalizeTag(text: string): string {
  return collapse(collapse(String(text ?? '')).replace(/[，、,]+/g, ' ')).slice(0, TAG_UNITS).trim();
}

/** The pieces of a query: split at "，", ",", "、" and white space. */
export function splitQuery(query: string): string[] {
  return String(query ?? '').split(/[，,、\s]+/);
}

/** Normalised, no empty ones, no repeats, at most 8. */
export function uniqueTags(candidates: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const candidate of candidates) {
    if (typeof candidate !== 'string') continue;
    const tag = normalizeTag(candidate);
    if (!tag || out.includes(tag)) continue;
    out.push(tag);
    if (out.length >= MAX_TAGS) break;
  }
  return out;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** A reply of either command (a plain text counts as its own query). */
export function normalizeReply(reply: unknown, local: boolean): ReferenceTags {
  const record = reply && typeof reply === 'object' ? (reply as Record<string, unknown>) : { query: text(reply) };
  const query = collapse(text(record.query));
  const listed = Array.isArray(record.tags) ? record.tags : [];
  const tags = uniqueTags([text(record.subject), text(record.style), ...listed, ...splitQuery(query)]);
  return { query: query || tags.join(' '), tags, local };
}

/** What the editor and the query field receive from a reply. */
export function handOff(reply: ReferenceTags): { tags: string[]; query: string } {
  const tags = uniqueTags(reply.tags.length > 0 ? reply.tags : splitQuery(reply.query));
  return { tags, query: tags.length > 0 ? tags.join(' ') : reply.query };
}

/** An edited chip: "，", "、" and "," runs as a blank, at most 24 units (blanks kept while typing). */
export function editTag(value: string): string {
  return value.replace(/[，、,]+/g, ' ').slice(0, TAG_UNITS);
}

/** Typed text added to the list: split at "，", ",", "、" and line breaks. */
export function addTags(tags: readonly string[], typed: string): string[] {
  const out = [...tags];
  for (const piece of typed.split(/[，,、\r\n]+/)) {
    const tag = normalizeTag(piece);
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

/** The collection query the tags make. */
export function queryFromTags(tags: readonly string[]): string {
  return tags.map((tag) => collapse(tag)).filter(Boolean).join(' ');
}
