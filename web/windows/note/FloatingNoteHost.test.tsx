import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { noteSnapshotKey, noteViewKey, openNoteLabels, readNoteSnapshot, storeOpenNoteLabels } from '../../shared/notes';
import { dispatchShellEvent } from '../../shared/shell';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { FloatingNoteHost } from './FloatingNoteHost';
import { imageWheelSize, wheelZoom } from './noteLogic';

let shell: FakeShell;

const props = {
  getStoredMobrelSize: () => ({ width: 960, height: 800 }),
  getStoredTriggerMode: () => 'edge' as const,
};

function store(snapshot: Record<string, unknown>, label = 'note_2') {
  localStorage.setItem(noteSnapshotKey(label), JSON.stringify({ id: 'n1', itemId: 'item1', type: 'text', content: '', ...snapshot }));
}

function emitted(event: string) {
  return shell.emitted.filter((e) => e.event === event);
}

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell({ label: 'note_2', fallback: () => null });
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

describe('FloatingNoteHost', () => {
  it('shows the hint without a stored note, and neither buttons nor resize handle', () => {
    const { container } = render(<FloatingNoteHost {...props} />);
    expect(screen.getByText('还没有便签内容。回到Mobrel，在卡片右上角点击“便签”按钮。')).toBeTruthy();
    expect(container.querySelector('button')).toBeNull();
    expect(container.querySelector('.q-note-resize')).toBeNull();
  });

  it('writes 350 ms and sends 900 ms after the last key, at once when the edit ends', () => {
    store({ content: '' });
    render(<FloatingNoteHost {...props} />);
    fireEvent.click(screen.getByText('单击写点Glimra...'));
    const editor = screen.getByPlaceholderText('写点Glimra...');
    for (const value of ['a', 'ab', 'abc']) {
      fireEvent.change(editor, { target: { value } });
      act(() => void vi.advanceTimersByTime(300));
    }
    expect(readNoteSnapshot('note_2')!.content).toBe('');
    act(() => void vi.advanceTimersByTime(50));
    expect(readNoteSnapshot('note_2')!.content).toBe('abc');
    expect(emitted('floating-note-text-updated')).toHaveLength(0);
    act(() => void vi.advanceTimersByTime(550));
    expect(emitted('floating-note-text-updated')).toHaveLength(1);
    expect(emitted('floating-note-text-updated')[0]).toMatchObject({
      target: 'main',
      payload: { itemId: 'item1', content: 'abc', noteMode: 'text', sourceLabel: 'note_2' },
    });
    expect(JSON.parse(localStorage.getItem('mobrel_floating_note_text_bridge')!).content).toBe('abc');

    fireEvent.change(editor, { target: { value: 'abcd' } });
    fireEvent.blur(editor);
    expect(readNoteSnapshot('note_2')!.content).toBe('abcd');
    expect(emitted('floating-note-text-updated')).toHaveLength(2);
    act(() => void vi.advanceTimersByTime(2000));
    expect(emitted('floating-note-text-updated')).toHaveLength(2);
  });

  it('stores and sends a pending edit when the page goes away', () => {
    store({ content: '' });
    const view = render(<FloatingNoteHost {...props} />);
    fireEvent.click(screen.getByText('单击写点Glimra...'));
    fireEvent.change(screen.getByPlaceholderText('写点Glimra...'), { target: { value: 'quick' } });
    view.unmount();
    expect(readNoteSnapshot('note_2')!.content).toBe('quick');
    expect(emitted('floating-note-text-updated')).toHaveLength(1);
  });

  it('keeps schedule ids, days and marks when the text gains a line in the middle', () => {
    const items = [
      { id: 's1', text: 'one', done: true, priority: 'A', startAt: 5, allDay: true, tagIds: [], createdAt: 1, updatedAt: 1 },
      { id: 's2', text: 'two', done: false, priority: 'B', allDay: true, tagIds: [], createdAt: 2, updatedAt: 2 },
    ];
    store({ noteMode: 'schedule', scheduleItems: items, content: 'one\ntwo' });
    render(<FloatingNoteHost {...props} />);
    act(() => dispatchShellEvent('floating-note-source-updated', { itemId: 'item1', content: 'one\nmiddle\ntwo' }));
    const next = readNoteSnapshot('note_2')!.scheduleItems as Array<{ id: string; text: string; done: boolean; startAt?: number }>;
    expect(next.map((e) => e.text)).toEqual(['one', 'middle', 'two']);
    expect(next[0]).toMatchObject({ id: 's1', done: true, startAt: 5 });
    expect(next[2]).toMatchObject({ id: 's2', done: false });
    expect(next[1]!.id).toMatch(/^schedule_/);
  });

  it('ignores a source update for another item or for an image note', () => {
    store({ content: 'mine' });
    render(<FloatingNoteHost {...props} />);
    act(() => dispatchShellEvent('floating-note-source-updated', { itemId: 'other', content: 'theirs' }));
    expect(readNoteSnapshot('note_2')!.content).toBe('mine');
  });

  it('ignores a source update on an image note', () => {
    store({ type: 'image', content: 'pic' });
    render(<FloatingNoteHost {...props} />);
    act(() => dispatchShellEvent('floating-note-source-updated', { itemId: 'item1', content: 'text' }));
    expect(readNoteSnapshot('note_2')!.content).toBe('pic');
  });

  it('adds a schedule entry with the chosen priority and today, and shows the empty text before', () => {
    store({ noteMode: 'schedule', scheduleItems: [], tagIds: ['f1'] });
    render(<FloatingNoteHost {...props} />);
    expect(screen.getByText('今天还没有安排')).toBeTruthy();
    const input = screen.getByPlaceholderText('添加日程...');
    fireEvent.change(input, { target: { value: '  call  ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    const [entry] = readNoteSnapshot('note_2')!.scheduleItems as Array<Record<string, unknown>>;
    expect(entry).toMatchObject({ text: 'call', done: false, priority: 'B', allDay: true, tagIds: ['f1'], sourceItemId: 'item1' });
    expect(String(entry!.id)).toMatch(/^schedule_\d+_[0-9a-z]{5}$/);
    expect(new Date(entry!.startAt as number).getHours()).toBe(0);
    expect(readNoteSnapshot('note_2')!.content).toBe('call');
    expect(emitted('floating-note-text-updated').at(-1)!.payload).toMatchObject({ noteMode: 'schedule', content: 'call' });
  });

  it('commits a title with Enter and sends it; an empty title falls back', () => {
    store({ name: 'Old', content: 'body' });
    render(<FloatingNoteHost {...props} />);
    fireEvent.doubleClick(screen.getByText('Old'));
    const input = screen.getByDisplayValue('Old');
    fireEvent.change(input, { target: { value: '  ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(readNoteSnapshot('note_2')!.name).toBe('Old');
    fireEvent.doubleClick(screen.getByText('Old'));
    const second = screen.getByDisplayValue('Old');
    fireEvent.change(second, { target: { value: ' New ' } });
    fireEvent.keyDown(second, { key: 'Enter' });
    expect(readNoteSnapshot('note_2')!.name).toBe('New');
    expect(emitted('floating-note-title-updated').at(-1)!.payload).toMatchObject({ itemId: 'item1', name: 'New', sourceLabel: 'note_2' });
  });

  it('takes the strip form from window size reports of height 90 and the large form from 97', () => {
    store({ content: 'x', width: 360, height: 360 });
    const { container } = render(<FloatingNoteHost {...props} />);
    const note = () => container.querySelector('[data-floating-note]')!;
    act(() => dispatchShellEvent('quillory://window-resized', { width: 300, height: 90 }));
    act(() => void vi.advanceTimersByTime(180));
    expect(note().getAttribute('data-note-form')).toBe('medium');
    expect(readNoteSnapshot('note_2')).toMatchObject({ width: 300, height: 90, mediumWidth: 300 });
    expect(JSON.parse(localStorage.getItem(noteViewKey('item1'))!)).toMatchObject({ height: 90 });
    act(() => dispatchShellEvent('quillory://window-resized', { width: 300, height: 97 }));
    act(() => void vi.advanceTimersByTime(180));
    expect(note().getAttribute('data-note-form')).toBe('large');
  });

  it('a double click on the header animates to the other form', async () => {
    store({ content: 'x', width: 360, height: 360, mediumWidth: 280 });
    const { container } = render(<FloatingNoteHost {...props} />);
    fireEvent.doubleClick(container.querySelector('.q-note-header')!);
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(shell.callsTo('cancel_current_window_resize_animation')).toHaveLength(1);
    expect(shell.callsTo('animate_current_window_resize')[0]!.args).toEqual({ width: 280, height: 56, durationMs: 150 });
    expect(readNoteSnapshot('note_2')).toMatchObject({ width: 280, height: 56 });
  });

  it('deletes a screenshot note: event, records gone, window hidden', async () => {
    store({ itemId: 'snip_9', type: 'image', path: '/tmp/s.png' });
    storeOpenNoteLabels(['note_2']);
    render(<FloatingNoteHost {...props} />);
    fireEvent.click(screen.getByLabelText('删除截图便签'));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(emitted('floating-note-destroyed')[0]).toMatchObject({ target: 'main', payload: { itemId: 'snip_9', label: 'note_2' } });
    expect(openNoteLabels()).toEqual([]);
    expect(readNoteSnapshot('note_2')).toBeUndefined();
    expect(shell.callsTo('hide_note_window')[0]!.args).toEqual({ label: 'note_2' });
  });

  it('falls back to hiding its own window when hide_note_window fails', async () => {
    store({ content: 'x' });
    shell.reject('hide_note_window', 'nope');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    render(<FloatingNoteHost {...props} />);
    fireEvent.click(screen.getByLabelText('关闭'));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(shell.callsTo('plugin:window|hide')[0]!.args).toEqual({ label: 'note_2' });
  });

  it('the context menu opens the mobrel unless the anti-touch mode is on', () => {
    store({ content: 'x' });
    const { container } = render(<FloatingNoteHost {...props} />);
    const body = container.querySelector('[data-note-text]')!;
    fireEvent.contextMenu(body, { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText('打开Mobrel'));
    expect(shell.callsTo('open_mobrel')[0]!.args).toEqual({ width: 960, height: 800, mode: 'edge' });
    localStorage.setItem('mobrel_anti_touch_mode', 'true');
    fireEvent.contextMenu(body, { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText('打开Mobrel'));
    expect(shell.callsTo('open_mobrel')).toHaveLength(1);
  });
});

describe('zoom', () => {
  it('Alt and wheel stop at 45 % and 300 %', () => {
    let zoom = 1;
    for (let i = 0; i < 30; i++) zoom = wheelZoom(zoom, 1);
    expect(zoom).toBe(0.45);
    for (let i = 0; i < 60; i++) zoom = wheelZoom(zoom, -1);
    expect(zoom).toBe(3);
  });

  it('an image note never goes below 80 pixels on its shorter side', () => {
    let size = { width: 400, height: 200 };
    for (let i = 0; i < 40; i++) size = imageWheelSize(size.width, size.height, 1);
    expect(Math.min(size.width, size.height)).toBe(80);
    expect(size.width / size.height).toBeCloseTo(2, 1);
  });
});
