import { act, render } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { resetUiIds, uiInteract, uiSnapshot, type UiElementRecord } from './uiSnapshot';

// jsdom lays nothing out: every element is 20 × 20 unless it says its own size.
beforeEach(() => {
  resetUiIds();
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const size = Number(this.dataset.size ?? 20);
    return { width: size, height: size, top: 0, left: 0, right: size, bottom: size, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
  });
});

afterEach(() => {
  vi.restoreAllMocks();
});

function Page({ onClick }: { onClick: () => void }) {
  const [name, setName] = useState('杯子');
  const [generation, setGeneration] = useState(0);
  return (
    <div>
      <button type="button" onClick={onClick}>
        保存
      </button>
      <input aria-label="名称" value={name} onChange={(e) => setName(e.target.value)} />
      <output data-testid="name">{name}</output>
      <input name="provider-api-key" defaultValue="sk-live-123456" />
      <input type="password" defaultValue="hunter2" aria-label="口令" />
      <span data-agent-secret="">
        <textarea aria-label="备注" defaultValue="token=abc" />
      </span>
      <button type="button" key={generation} onClick={() => setGeneration((g) => g + 1)}>
        刷新
      </button>
      <button type="button" style={{ display: 'none' }}>
        隐藏
      </button>
      <div aria-hidden="true">
        <button type="button">装饰</button>
      </div>
      <button type="button" style={{ opacity: 0 }}>
        透明
      </button>
      <button type="button" data-size="1">
        一像素
      </button>
      <a>无地址</a>
      <a href="https://example.com">链接</a>
      <button type="button" disabled>
        不可用
      </button>
      <div data-mobrel-settings-panel="">
        <input name="proxy-host" defaultValue="10.0.0.1" />
      </div>
    </div>
  );
}

const byText = (list: UiElementRecord[], text: string) => list.find((e) => e.text === text);

describe('interface snapshot', () => {
  it('lists visible controls with stable ids, secrets redacted and settings left out', () => {
    render(<Page onClick={() => undefined} />);
    const first = uiSnapshot();
    expect(first.map((e) => e.text)).toEqual(['保存', '名称', 'provider-api-key', '口令', '备注', '刷新', '链接', '不可用']);
    expect(byText(first, '名称')).toMatchObject({ tag: 'input', type: 'text', value: '杯子', disabled: false });
    expect(byText(first, 'provider-api-key')?.value).toBe('[redacted]');
    expect(byText(first, '口令')?.value).toBe('[redacted]');
    expect(byText(first, '备注')?.value).toBe('[redacted]');
    expect(byText(first, '不可用')?.disabled).toBe(true);
    expect(JSON.stringify(first)).not.toMatch(/sk-live|hunter2|token=abc|10\.0\.0\.1/);
    // A second read keeps the ids.
    expect(uiSnapshot().map((e) => e.elementId)).toEqual(first.map((e) => e.elementId));
  });

  it('replays clicks, typed values and Enter, and refuses stale, hidden, disabled and settings controls', () => {
    const clicked = vi.fn();
    const { getByTestId, getByText } = render(<Page onClick={clicked} />);
    const snap = uiSnapshot();
    act(() => void uiInteract({ action: 'click', elementId: byText(snap, '保存')!.elementId }));
    expect(clicked).toHaveBeenCalledTimes(1);
    act(() => void uiInteract({ action: 'press_key', elementId: byText(snap, '保存')!.elementId }));
    expect(clicked).toHaveBeenCalledTimes(2);
    act(() => void uiInteract({ action: 'set_value', elementId: byText(snap, '名称')!.elementId, value: '水杯' }));
    expect(getByTestId('name').textContent).toBe('水杯');
    expect(() => uiInteract({ action: 'set_value', elementId: byText(snap, '保存')!.elementId, value: 'x' })).toThrow('目标控件不支持输入');
    expect(() => uiInteract({ action: 'drag', elementId: byText(snap, '保存')!.elementId })).toThrow('不支持的界面操作：drag');
    expect(() => uiInteract({ action: 'click', elementId: byText(snap, '不可用')!.elementId })).toThrow('目标控件当前不可用');

    const refresh = byText(snap, '刷新')!.elementId;
    act(() => void uiInteract({ action: 'click', elementId: refresh }));
    expect(() => uiInteract({ action: 'click', elementId: refresh })).toThrow('目标控件已失效，请重新读取界面控件');

    const save = getByText('保存');
    save.style.display = 'none';
    expect(() => uiInteract({ action: 'click', elementId: byText(snap, '保存')!.elementId })).toThrow('目标控件当前不可见，请重新读取界面控件');

    // A settings control that carries an id from elsewhere is still out of reach.
    const proxy = document.querySelector('input[name="proxy-host"]')!;
    proxy.setAttribute('data-agent-ui-id', 'ui-999');
    expect(() => uiInteract({ action: 'set_value', elementId: 'ui-999', value: '1.2.3.4' })).toThrow('目标控件已失效，请重新读取界面控件');
    expect((proxy as HTMLInputElement).value).toBe('10.0.0.1');
  });
});
