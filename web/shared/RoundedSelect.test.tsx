import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { RoundedSelect, type RoundedSelectOption } from './RoundedSelect';
import { computeMenuLayout } from './selectPlacement';

const viewport = { width: 1000, height: 800 };
const box = (left: number, top: number, width = 100, height = 32) => ({ left, top, width, height });

describe('computeMenuLayout', () => {
  it('opens downwards when there is room below', () => {
    expect(computeMenuLayout({ button: box(50, 100), optionCount: 3, viewport })).toEqual({
      direction: 'down',
      scale: 1,
      left: 50,
      top: 138,
      minWidth: 100,
      maxHeight: 380,
      transformOrigin: 'top left',
    });
  });

  it('opens upwards with 10 options under a button 100 pixels above the bottom', () => {
    const layout = computeMenuLayout({ button: box(50, 668), optionCount: 10, viewport });
    expect(layout).toMatchObject({ direction: 'up', bottom: 800 - 668 + 6, transformOrigin: 'bottom left' });
    expect(layout.maxHeight).toBe(380);
  });

  it('stays down when above has no more room than below', () => {
    const layout = computeMenuLayout({ button: box(50, 20, 100, 32), optionCount: 10, viewport: { width: 1000, height: 100 } });
    expect(layout.direction).toBe('down');
    expect(layout.maxHeight).toBe((100 - 52 - 14) / 1);
  });

  it('keeps the menu inside the window horizontally', () => {
    expect(computeMenuLayout({ button: box(950, 100), optionCount: 2, viewport, menuMinWidth: 200 }).left).toBe(
      1000 - 200 - 8,
    );
    expect(computeMenuLayout({ button: box(2, 100), optionCount: 2, viewport }).left).toBe(8);
  });

  it('scales sizes by the menu scale', () => {
    const layout = computeMenuLayout({ button: box(50, 100, 100), optionCount: 3, viewport, menuScale: 0.5 });
    expect(layout).toMatchObject({ scale: 0.5, minWidth: 200, top: 135, maxHeight: 380 });
    expect(computeMenuLayout({ button: box(50, 100), optionCount: 1, viewport, menuScale: 0 }).scale).toBe(1);
    expect(computeMenuLayout({ button: box(50, 100), optionCount: 1, viewport, menuScale: 0.01 }).scale).toBe(0.05);
  });

  it('places a "left" menu beside the button, centred and inside the window', () => {
    const layout = computeMenuLayout({ button: box(500, 300, 40, 40), optionCount: 2, viewport, placement: 'left', menuMinWidth: 160 });
    // H = 52 * 2 + 14 = 118; centre 320
    expect(layout).toEqual({
      direction: 'left',
      scale: 1,
      left: 500 - 160 - 8,
      top: 320 - 59,
      width: 160,
      maxHeight: 380,
      transformOrigin: 'right center',
    });
    const low = computeMenuLayout({ button: box(500, 760, 40, 40), optionCount: 2, viewport, placement: 'left' });
    expect(low.top).toBe(800 - 118 - 8);
    const cramped = computeMenuLayout({ button: box(20, 10, 40, 40), optionCount: 2, viewport, placement: 'left' });
    expect([cramped.left, cramped.top]).toEqual([8, 8]);
  });
});

describe('RoundedSelect', () => {
  const options: RoundedSelectOption[] = [
    { value: 'a', label: 'Alpha', section: '模型', sectionHint: '常用' },
    { value: 'b', label: 'Beta', section: '模型', hint: 'second', meta: 'NEW' },
    { value: 'c', label: 'Gamma', section: '其他', disabled: true },
    { value: 'hidden', label: 'Hidden', hiddenInMenu: true },
    { value: 'add', label: '新增', kind: 'action' },
    { value: 'manage-models', label: '模型', kind: 'action' },
  ];

  let rect = { left: 50, top: 100, width: 120, height: 32, right: 170, bottom: 132, x: 50, y: 100 };
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(
      () => ({ ...rect, toJSON: () => rect }) as DOMRect,
    );
    Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true });
    Object.defineProperty(window, 'innerWidth', { value: 1000, configurable: true });
  });
  afterEach(() => {
    rect = { left: 50, top: 100, width: 120, height: 32, right: 170, bottom: 132, x: 50, y: 100 };
  });

  const renderSelect = (props: Partial<Parameters<typeof RoundedSelect>[0]> = {}) => {
    const onChange = vi.fn();
    render(<RoundedSelect value="b" options={options} onChange={onChange} title="选择" {...props} />);
    return { onChange, button: screen.getByTitle('选择') };
  };

  it('shows the selected label, or the first option when none matches', () => {
    renderSelect();
    expect(screen.getByTitle('选择').textContent).toBe('Beta');
  });

  it('falls back to the first option', () => {
    renderSelect({ value: 'zzz' });
    expect(screen.getByTitle('选择').textContent).toBe('Alpha');
  });

  it('lists sections, ordinary options, then actions below a separator', () => {
    const { button } = renderSelect();
    fireEvent.click(button);
    const menu = screen.getByRole('listbox');
    expect(menu.parentElement).toBe(document.body);
    const rows = Array.from(menu.children).map((el) =>
      el.getAttribute('role') === 'separator' ? '---' : (el.textContent ?? ''),
    );
    expect(rows).toEqual(['模型常用', 'Alpha', 'BetasecondNEW', '其他', 'Gamma', '---', '新增', '模型']);
    expect(screen.getByRole('option', { name: /Beta/ }).getAttribute('aria-selected')).toBe('true');
    expect(screen.queryByText('Hidden')).toBeNull();
  });

  it('marks the manage action with the settings icon and the other with a plus', () => {
    const { button } = renderSelect();
    fireEvent.click(button);
    const [add, manage] = screen.getAllByRole('option').filter((o) => o.dataset.kind === 'action');
    expect(add!.querySelector('path')?.getAttribute('d')).toBe('M12 5v14M5 12h14');
    expect(manage!.querySelector('circle')).not.toBeNull();
  });

  it('closes and reports the chosen value', () => {
    const { button, onChange } = renderSelect();
    fireEvent.click(button);
    fireEvent.click(screen.getByText('Alpha'));
    expect(onChange).toHaveBeenCalledWith('a');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('ignores disabled options', () => {
    const { button, onChange } = renderSelect();
    fireEvent.click(button);
    fireEvent.click(screen.getByText('Gamma'));
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole('listbox')).toBeTruthy();
  });

  it('closes on a press outside before the page sees it, and on Escape', () => {
    const pageSaw = vi.fn();
    const { button } = renderSelect();
    document.body.addEventListener('pointerdown', pageSaw);
    fireEvent.click(button);
    fireEvent.pointerDown(screen.getByText('Alpha'));
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(pageSaw).toHaveBeenCalledTimes(1); // only the press inside the menu reached the page
    fireEvent.click(button);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    document.body.removeEventListener('pointerdown', pageSaw);
  });

  it('opens upwards near the bottom and follows window resizes', () => {
    rect = { left: 50, top: 668, width: 120, height: 32, right: 170, bottom: 700, x: 50, y: 668 };
    const many = Array.from({ length: 10 }, (_, i) => ({ value: String(i), label: `选项${i}` }));
    const { button } = renderSelect({ options: many, value: '0' });
    fireEvent.click(button);
    const menu = screen.getByRole('listbox');
    expect(menu.dataset.direction).toBe('up');
    expect(menu.style.bottom).toBe(`${800 - 668 + 6}px`);
    rect = { left: 50, top: 100, width: 120, height: 32, right: 170, bottom: 132, x: 50, y: 100 };
    act(() => {
      window.dispatchEvent(new Event('resize'));
    });
    expect(screen.getByRole('listbox').dataset.direction).toBe('down');
  });

  it('takes the dark theme of its surroundings', () => {
    render(
      <div className="dark">
        <RoundedSelect value="a" options={options} onChange={() => {}} title="暗" />
      </div>,
    );
    fireEvent.click(screen.getByTitle('暗'));
    expect(screen.getByRole('listbox').classList.contains('dark')).toBe(true);
  });

  it('swaps the collapsed and expanded labels on hover', () => {
    const { button } = renderSelect({ collapsedLabel: '短', expandedLabel: '长的标签' });
    expect(button.textContent).toBe('短');
    fireEvent.mouseEnter(button);
    expect(button.textContent).toBe('长的标签');
    fireEvent.mouseLeave(button);
    expect(button.textContent).toBe('短');
  });
});
