import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { toDisplaySource } from '../shared/paths';
import { ImageQualityScheduler, type ImageQualityHost } from './imageQuality';
import type { CanvasNodeRecord, ViewRect } from './types';
import { QUALITY_JOB_DELAY_MS } from './viewport';

// Image nodes 500 px wide side by side; at scale 1.5 each gains from a preview.
function picture(id: string, x: number): CanvasNodeRecord {
  return { id, x, y: 0, width: 500, height: 400, item: { id, type: 'image', path: `/lib/${id}.png`, thumbnail: `/thumbs/${id}.jpg` } } as CanvasNodeRecord;
}

const thumb = (id: string) => toDisplaySource(`/thumbs/${id}.jpg`);
const original = (id: string) => toDisplaySource(`/lib/${id}.png`);
const preview = (id: string) => toDisplaySource(`/previews/${id}.jpg`);
const VIEW: ViewRect = { x: 0, y: 0, width: 2000, height: 1000 };

interface Fake extends ImageQualityHost {
  board: CanvasNodeRecord[];
  selected: string[];
  busy: boolean;
  shownSrc: Map<string, string>;
  asked: string[];
  answers: Map<string, (reply: string | null) => void>;
  decoding: Array<() => void>;
}

function fakeHost(board: CanvasNodeRecord[]): Fake {
  const host: Fake = {
    board,
    selected: [],
    busy: false,
    shownSrc: new Map(),
    asked: [],
    answers: new Map(),
    decoding: [],
    nodes: () => host.board,
    nodesIn: () => host.board,
    selectedIds: () => host.selected,
    interacting: () => host.busy,
    isDrawn: () => true,
    setImageSource: (id, src) => host.shownSrc.set(id, src),
    ensurePreview: (path) =>
      new Promise((resolve) => {
        const id = path.replace(/^\/lib\/|\.png$/g, '');
        host.asked.push(id);
        host.answers.set(id, resolve);
      }),
    decode: (_src, then) => host.decoding.push(then),
  };
  return host;
}

/** Lets the scheduler's timer fire and answers the preview it asks for. */
async function answer(host: Fake, id: string, reply: string | null = `/previews/${id}.jpg`): Promise<void> {
  await vi.advanceTimersByTimeAsync(QUALITY_JOB_DELAY_MS);
  expect(host.asked.at(-1)).toBe(id);
  host.answers.get(id)!(reply);
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('previews near the view', () => {
  it('asks for one preview at a time, the selected and hovered first, at most three', async () => {
    const host = fakeHost(['a', 'b', 'c', 'd'].map((id, i) => picture(id, i * 520)));
    const quality = new ImageQualityScheduler(host);
    host.selected = ['d'];
    quality.refresh(VIEW, 1.5, 'a');
    await vi.advanceTimersByTimeAsync(QUALITY_JOB_DELAY_MS - 1);
    expect(host.asked).toEqual([]);
    await answer(host, 'd');
    expect(host.asked).toEqual(['d']);
    await answer(host, 'a');
    await answer(host, 'b');
    await vi.advanceTimersByTimeAsync(QUALITY_JOB_DELAY_MS * 3);
    expect(host.asked).toEqual(['d', 'a', 'b']);
    expect(['a', 'b', 'c', 'd'].map((id) => quality.shown(id))).toEqual(['preview', 'preview', undefined, 'preview']);
    expect(host.shownSrc.get('a')).toBe(preview('a'));
    expect(quality.sourceFor(host.board[1])).toBe(preview('b'));
    expect(quality.sourceFor(host.board[2])).toBe(thumb('c'));
  });

  it.each<[string, (host: Fake, quality: ImageQualityScheduler) => void]>([
    ['a gesture runs', (host, quality) => ((host.busy = true), quality.refresh(VIEW, 1.5, null))],
    ['the view is not published', (_, quality) => quality.refresh(null, 1.5, null)],
    ['the zoom is too far out', (_, quality) => quality.refresh(VIEW, 0.5, null)],
    ['a gesture starts before the job', (_, quality) => (quality.refresh(VIEW, 1.5, null), quality.cancelQueue())],
    ['the board is reset before the job', (_, quality) => (quality.refresh(VIEW, 1.5, null), quality.reset())],
  ])('asks for nothing when %s', async (_, act) => {
    const host = fakeHost([picture('a', 0)]);
    const quality = new ImageQualityScheduler(host);
    act(host, quality);
    await vi.advanceTimersByTimeAsync(QUALITY_JOB_DELAY_MS * 4);
    expect(host.asked).toEqual([]);
  });

  it('keeps the thumbnail of a node whose picture changed while its preview was made', async () => {
    const host = fakeHost([picture('a', 0)]);
    const quality = new ImageQualityScheduler(host);
    quality.refresh(VIEW, 1.5, null);
    await vi.advanceTimersByTimeAsync(QUALITY_JOB_DELAY_MS);
    host.board = [{ ...host.board[0], item: { ...host.board[0].item, path: '/lib/other.png' } }];
    host.answers.get('a')!('/previews/a.jpg');
    await vi.advanceTimersByTimeAsync(0);
    expect(quality.shown('a')).toBeUndefined();
    expect(host.shownSrc.has('a')).toBe(false);
  });

  it.each<[string, (quality: ImageQualityScheduler) => void]>([
    ['the board is reset', (quality) => quality.reset()],
    ['a gesture starts', (quality) => quality.cancelQueue()],
  ])('places nothing that arrives after %s', async (_, act) => {
    const host = fakeHost([picture('a', 0)]);
    const quality = new ImageQualityScheduler(host);
    quality.refresh(VIEW, 1.5, null);
    await vi.advanceTimersByTimeAsync(QUALITY_JOB_DELAY_MS);
    expect(host.asked).toEqual(['a']);
    act(quality);
    host.answers.get('a')!('/previews/a.jpg');
    await vi.advanceTimersByTimeAsync(0);
    expect([quality.shown('a'), host.shownSrc.has('a')]).toEqual([undefined, false]);
  });

  it('does not ask again for a preview that failed', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const host = fakeHost([picture('a', 0)]);
    const quality = new ImageQualityScheduler(host);
    quality.refresh(VIEW, 1.5, null);
    await answer(host, 'a', null);
    quality.refresh(VIEW, 1.5, null);
    await vi.advanceTimersByTimeAsync(QUALITY_JOB_DELAY_MS * 4);
    expect(host.asked).toEqual(['a']);
    expect(quality.shown('a')).toBeUndefined();
  });

  it('keeps shown previews while slots are free, gives them up to new candidates, and all on a reset', async () => {
    const host = fakeHost([picture('a', 0), picture('b', 520), picture('c', 1040), picture('d', 5000), picture('e', 5520), picture('f', 6040)]);
    const quality = new ImageQualityScheduler(host);
    quality.refresh(VIEW, 1.5, null);
    for (const id of ['b', 'c', 'a']) await answer(host, id);
    // Far out no node is a candidate, and the shown previews keep their slots.
    quality.refresh(VIEW, 0.5, null);
    expect(['a', 'b', 'c'].map((id) => quality.shown(id))).toEqual(['preview', 'preview', 'preview']);
    // Three candidates elsewhere take the slots: the others show their thumbnails again.
    quality.refresh({ ...VIEW, x: 4500 }, 1.5, null);
    expect(['a', 'b', 'c'].map((id) => [quality.shown(id), host.shownSrc.get(id)])).toEqual(['a', 'b', 'c'].map((id) => [undefined, thumb(id)]));
    for (const id of ['d', 'e', 'f']) await answer(host, id);
    quality.reset();
    expect(['d', 'e', 'f'].map((id) => [quality.shown(id), host.shownSrc.get(id)])).toEqual(['d', 'e', 'f'].map((id) => [undefined, thumb(id)]));
  });
});

describe('selected images', () => {
  it('show their original once it is decoded, what they showed meanwhile, and the thumbnail when let go', () => {
    const host = fakeHost([picture('a', 0), picture('b', 520)]);
    const quality = new ImageQualityScheduler(host);
    host.selected = ['a', 'b'];
    quality.applySelection(new Set(['a', 'b']));
    expect([quality.shown('a'), quality.sourceFor(host.board[0])]).toEqual(['original', thumb('a')]);
    expect(host.shownSrc.size).toBe(0);
    host.decoding[0]();
    expect([host.shownSrc.get('a'), quality.sourceFor(host.board[0])]).toEqual([original('a'), original('a')]);
    host.selected = ['a'];
    quality.applySelection(new Set(['b']));
    host.decoding[1]();
    expect([quality.shown('b'), host.shownSrc.get('b')]).toEqual([undefined, thumb('b')]);
  });

  it('starts a node drawn later with the original and leaves other nodes alone', () => {
    const text = { id: 't', x: 0, y: 0, width: 10, height: 10, item: { id: 't', type: 'text' } } as CanvasNodeRecord;
    const host = fakeHost([picture('a', 0), text]);
    host.isDrawn = () => false;
    const quality = new ImageQualityScheduler(host);
    host.selected = ['a', 't'];
    quality.applySelection(new Set(['a', 't']));
    expect(host.decoding).toHaveLength(0);
    expect([quality.sourceFor(host.board[0]), quality.shown('t')]).toEqual([original('a'), undefined]);
  });
});
