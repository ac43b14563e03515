import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getToastState } from '../shared/toast';
import { resetPanelsForTests } from '../shell/panels';
import { CLASSIFICATION_DIMENSION_KEY, CLASSIFICATION_VIEW_KEY } from './classification';
import { ClassificationViewSwitch, reloadClassificationSettings } from './ClassificationView';
import { LibraryView } from './LibraryView';
import { MemoryLibrary } from './testing/memoryLibrary';
import type { GlimraProfile } from './types';

let shell: FakeShell;
let lib: MemoryLibrary;

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const tag = (name: string, category: string) => ({ name, category, confidence: 0.95 });
const PROFILES: Array<GlimraProfile | undefined> = [
  { aiTags: [tag('无线耳机', '产品类别'), tag('哑光黑', '色彩')], analysisVersion: 2 },
  { category: '便携式音箱设备', cmf: { colors: ['白色'] }, analysisVersion: 2 },
  { category: '音箱', cmf: { colors: ['暖色'] }, analysisVersion: 2 },
  undefined,
  undefined,
];

const cardIds = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>('[data-library-card]')].map((e) => e.dataset.libraryCard);
const chips = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>('[data-classification-label]')].map((e) => e.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  resetPanelsForTests();
  localStorage.clear();
  reloadClassificationSettings();
  shell = installFakeShell({ label: 'main', fallback: () => null });
  lib = new MemoryLibrary().install(shell);
  lib.seed(5, (i) => ({ glimraProfile: PROFILES[i] }));
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

describe('the AI classification view', () => {
  it('is off by default; switched on it groups the shown items and filters by a chip', async () => {
    const { container } = render(
      <>
        <ClassificationViewSwitch />
        <LibraryView />
      </>,
    );
    await flush();
    expect(container.querySelector('[data-classification-bar]')).toBeNull();
    expect(cardIds(container)).toHaveLength(5);

    fireEvent.click([...container.querySelectorAll('button')].find((b) => b.textContent === 'AI 分类')!);
    await flush();
    expect(localStorage.getItem(CLASSIFICATION_VIEW_KEY)).toBe('ai');
    expect(getToastState().message).toBe('已开启 AI 分类视图，原文件夹保持不变');
    expect(chips(container)).toEqual(['全部 5', '音箱 2', '耳机 1', '未分析 2']);

    fireEvent.click(container.querySelector('[data-classification-label="音箱"]')!);
    await flush();
    expect(cardIds(container)).toEqual(['item-1', 'item-2']);
    fireEvent.click(container.querySelector('[data-classification-label="未分析"]')!);
    await flush();
    expect(cardIds(container)).toEqual(['item-3', 'item-4']);

    // Another dimension starts from all again; colours only "暖色" count as unanalysed.
    fireEvent.click(container.querySelector('[data-classification-dimension="color"]')!);
    await flush();
    expect(localStorage.getItem(CLASSIFICATION_DIMENSION_KEY)).toBe('color');
    expect(cardIds(container)).toHaveLength(5);
    expect(chips(container)).toEqual(['全部 5', '白色 1', '黑色 1', '未分析 3']);

    fireEvent.click([...container.querySelectorAll('button')].find((b) => b.textContent === '文件夹')!);
    await flush();
    expect(getToastState().message).toBe('已切回原文件夹分类');
    expect(container.querySelector('[data-classification-bar]')).toBeNull();
    expect(cardIds(container)).toHaveLength(5);
  });
});
