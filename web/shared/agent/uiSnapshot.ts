// The visible controls of the window as the agent reads them, and the replay of one action on
// one of them. Secret fields (keys, tokens, passwords) show only "[redacted]", and the settings
// forms (inside an element marked `data-agent-private`, or the settings slot) are neither listed
// nor reachable: what the model sees comes from outside text too, and must not reach the user's
// keys or change their settings.

import { ToolError } from '../tools/registry';

export const UI_ID_ATTRIBUTE = 'data-agent-ui-id';
export const SECRET_ATTRIBUTE = 'data-agent-secret';
export const PRIVATE_SELECTOR = '[data-agent-private], [data-mobrel-settings-panel]';
export const MAX_UI_ELEMENTS = 240;
export const REDACTED = '[redacted]';

export const uiTexts = {
  stale: '目标控件已失效，请重新读取界面控件',
  hidden: '目标控件当前不可见，请重新读取界面控件',
  disabled: '目标控件当前不可用',
  noInput: '目标控件不支持输入',
  unknownAction: (action: string) => `不支持的界面操作：${action}`,
} as const;

export interface UiElementRecord {
  elementId: string;
  tag: string;
  type: string;
  text: string;
  value: string;
  disabled: boolean;
}

const INTERACTIVE = 'button, input, textarea, select, a[href], [role="button"], [contenteditable=""], [contenteditable="true"]';
const SECRET_WORDS = /(api[-_ ]?key|secret|token|passw(or)?d|passcode|credential|密钥|密码|口令|令牌)/i;

let counter = 0;

/** For tests: ids start again from 1. */
export function resetUiIds(): void {
  counter = 0;
}

function isPrivate(el: Element): boolean {
  return el.closest(PRIVATE_SELECTOR) !== null;
}

/** A field whose value must never leave the page. */
export function isSecretField(el: Element): boolean {
  if (el.closest(`[${SECRET_ATTRIBUTE}]`)) return true;
  if (el instanceof HTMLInputElement) {
    if (el.type === 'password') return true;
    if (['current-password', 'new-password', 'one-time-code'].includes(el.autocomplete)) return true;
  }
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return false;
  const hints = [el.name, el.id, el.getAttribute('aria-label') ?? '', el.placeholder].join(' ');
  return SECRET_WORDS.test(hints);
}

function isVisible(el: Element): boolean {
  for (let node: Element | null = el; node; node = node.parentElement) {
    if (node instanceof HTMLElement && node.hidden) return false;
    if (node.getAttribute('aria-hidden') === 'true') return false;
    const style = getComputedStyle(node);
    if (style.display === 'none' || Number.parseFloat(style.opacity || '1') <= 0) return false;
    if (node === el && (style.visibility === 'hidden' || style.visibility === 'collapse')) return false;
  }
  const box = el.getBoundingClientRect();
  return box.width > 1 && box.height > 1;
}

const squash = (text: string, max: number) => text.replace(/\s+/g, ' ').trim().slice(0, max);

function valueOf(el: Element): string {
  if (isSecretField(el)) return REDACTED;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return el.value.slice(0, 160);
  return '';
}

function isDisabled(el: Element): boolean {
  return (el as HTMLButtonElement).disabled === true || el.getAttribute('aria-disabled') === 'true';
}

function record(el: Element): UiElementRecord {
  let id = el.getAttribute(UI_ID_ATTRIBUTE);
  if (!id) {
    counter += 1;
    id = `ui-${counter}`;
    el.setAttribute(UI_ID_ATTRIBUTE, id);
  }
  const text =
    el.getAttribute('aria-label') ||
    el.getAttribute('title') ||
    (isSecretField(el) ? '' : el.textContent?.trim()) ||
    (el as HTMLInputElement).placeholder ||
    el.getAttribute('name') ||
    '';
  return {
    elementId: id,
    tag: el.tagName.toLowerCase(),
    type: (el instanceof HTMLInputElement ? el.type : el.getAttribute('role')) ?? '',
    text: squash(text, 120),
    value: valueOf(el),
    disabled: isDisabled(el),
  };
}

/** The first 240 visible controls outside the private forms. */
export function uiSnapshot(root: ParentNode = document): UiElementRecord[] {
  const out: UiElementRecord[] = [];
  for (const el of root.querySelectorAll(INTERACTIVE)) {
    if (out.length >= MAX_UI_ELEMENTS) break;
    if (isPrivate(el) || !isVisible(el)) continue;
    out.push(record(el));
  }
  return out;
}

export interface UiAction {
  action: string;
  elementId: string;
  value?: string | null;
  key?: string | null;
}

function setNativeValue(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  // React keeps its own copy of the value: the prototype's setter makes the input event count.
  Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

/** Replays one action on a control of a snapshot; throws the texts above. */
export function uiInteract({ action, elementId, value, key }: UiAction, root: ParentNode = document): { action: string; elementId: string } {
  const el = [...root.querySelectorAll(`[${UI_ID_ATTRIBUTE}]`)].find((e) => e.getAttribute(UI_ID_ATTRIBUTE) === elementId);
  if (!el || !el.isConnected || isPrivate(el)) throw ToolError.notFound(uiTexts.stale);
  if (!isVisible(el)) throw ToolError.notFound(uiTexts.hidden);
  if (isDisabled(el)) throw ToolError.busy(uiTexts.disabled);
  const html = el as HTMLElement;
  html.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  html.focus({ preventScroll: true });
  if (action === 'click') {
    html.click();
  } else if (action === 'set_value') {
    const text = value ?? '';
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) setNativeValue(el, text);
    else if (el instanceof HTMLSelectElement) {
      el.value = text;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    } else if (html.isContentEditable || html.getAttribute('contenteditable') === 'true' || html.getAttribute('contenteditable') === '') {
      html.textContent = text;
      html.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
    } else throw ToolError.unsupported(uiTexts.noInput);
  } else if (action === 'press_key') {
    const pressed = key || 'Enter';
    const down = new KeyboardEvent('keydown', { key: pressed, bubbles: true, cancelable: true });
    const passed = html.dispatchEvent(down);
    if (passed && pressed === 'Enter' && el instanceof HTMLButtonElement) html.click();
    html.dispatchEvent(new KeyboardEvent('keyup', { key: pressed, bubbles: true }));
  } else {
    throw ToolError.unsupported(uiTexts.unknownAction(action));
  }
  return { action, elementId };
}
