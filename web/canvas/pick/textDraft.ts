// Plain text cards: which field the text area edits, what an edit changes, and the draft that
// is applied 900 ms after the last keystroke or when the field loses focus.
import type { CanvasNodeRecord } from '../types';
import { textCardTexts } from './pickTexts';

export const TEXT_DRAFT_DELAY_MS = 900;
const NAME_LENGTH = 24;

function blank(value: unknown): boolean {
  return typeof value !== 'string' || value.trim() === '';
}

/** The card's text: its remark when that is not blank, else its content. */
export function textFieldValue(node: CanvasNodeRecord): string {
  const item = node.item;
  return !blank(item.remark) ? String(item.remark) : typeof item.content === 'string' ? item.content : '';
}

/** The first non-blank line, at most 24 characters, or the card's default name. */
export function textCardName(text: string): string {
  const line = text
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((l) => l.trim())
    .find(Boolean);
  return line ? [...line].slice(0, NAME_LENGTH).join('') : textCardTexts.name;
}

/** The node after an edit of its field; the same node when nothing changes. */
export function textEditPatch(node: CanvasNodeRecord, value: string): CanvasNodeRecord {
  if (value === textFieldValue(node)) return node;
  if (!blank(node.item.remark)) return { ...node, item: { ...node.item, remark: value } };
  return { ...node, item: { ...node.item, content: value, name: textCardName(value) } };
}

/** One card's pending text: applied after the quiet time, at once on `flush`, or dropped. */
export class TextDraft {
  private pending: string | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly apply: (value: string) => void,
    private readonly delayMs = TEXT_DRAFT_DELAY_MS,
  ) {}

  get value(): string | null {
    return this.pending;
  }

  type(value: string): void {
    this.pending = value;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), this.delayMs);
  }

  flush(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    if (this.pending === null) return;
    const value = this.pending;
    this.pending = null;
    this.apply(value);
  }

  drop(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.pending = null;
  }
}
