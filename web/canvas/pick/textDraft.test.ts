import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { CanvasNodeRecord } from '../types';
import { LongPress } from '../../shared/longPress';
import { TEXT_DRAFT_DELAY_MS, textCardName, TextDraft, textEditPatch, textFieldValue } from './textDraft';

const card = (item: Partial<CanvasNodeRecord['item']>): CanvasNodeRecord => ({ id: 'n', x: 0, y: 0, width: 560, height: 520, item: { id: 'i', type: 'text', ...item } });

describe('text card edits', () => {
  it('edits the remark when it is not blank, else the content with the name from its first line', () => {
    expect(textFieldValue(card({ content: 'c', remark: 'r' }))).toBe('r');
    expect(textFieldValue(card({ content: 'c', remark: '  ' }))).toBe('c');
    const remark = textEditPatch(card({ content: 'c', remark: 'r', name: 'N' }), 'new remark');
    expect([remark.item.remark, remark.item.content, remark.item.name]).toEqual(['new remark', 'c', 'N']);
    const content = textEditPatch(card({ content: '', name: '文字卡片' }), '\n  一二三四五六七八九十一二三四五六七八九十一二三四五六  \nsecond');
    expect(content.item.name).toBe('一二三四五六七八九十一二三四五六七八九十一二三四');
    expect(textEditPatch(card({ content: 'x', name: 'x' }), '   ').item.name).toBe('文字卡片');
    const same = card({ content: 'same' });
    expect(textEditPatch(same, 'same')).toBe(same);
    expect(textCardName('line\r\nnext')).toBe('line');
  });
});

describe('timers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('applies a draft 900 ms after the last keystroke, at once on blur, never after a drop', () => {
    const applied: string[] = [];
    const draft = new TextDraft((v) => applied.push(v));
    draft.type('a');
    vi.advanceTimersByTime(600);
    draft.type('ab');
    vi.advanceTimersByTime(TEXT_DRAFT_DELAY_MS - 1);
    expect(applied).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(applied).toEqual(['ab']);
    draft.type('abc');
    draft.flush();
    expect(applied).toEqual(['ab', 'abc']);
    vi.advanceTimersByTime(2000);
    draft.flush();
    expect(applied).toEqual(['ab', 'abc']);
    draft.type('lost');
    draft.drop();
    vi.advanceTimersByTime(2000);
    expect([applied.length, draft.value]).toEqual([2, null]);
  });

  it.each([
    [500, 0, false],
    [700, 1, true],
  ])('a press held %i ms toggles %i times; the click after it is swallowed: %s', (held, fired, swallowed) => {
    let toggles = 0;
    const press = new LongPress(() => (toggles += 1), 620);
    press.down(0);
    vi.advanceTimersByTime(held);
    press.cancel();
    expect(toggles).toBe(fired);
    expect(press.takeClick()).toBe(swallowed);
    expect(press.takeClick()).toBe(false);
    vi.advanceTimersByTime(2000);
    expect(toggles).toBe(fired);
  });

  it('ignores other buttons and a pointer that leaves early', () => {
    let toggles = 0;
    const press = new LongPress(() => (toggles += 1));
    press.down(2);
    vi.advanceTimersByTime(1000);
    press.down(0);
    vi.advanceTimersByTime(300);
    press.cancel();
    vi.advanceTimersByTime(1000);
    expect(toggles).toBe(0);
  });
});
