// The seven global shortcuts: names, defaults, settings rows, recording and registration.
import { errorCode, errorMessage, invoke } from './bridge';
import { globalShortcut, type ShortcutEvent } from './shell/plugins';
import { showToast } from './toast';
import { readText, writeText } from './storage';

export type ShortcutName =
  | 'update_shortcut'
  | 'update_snip_shortcut'
  | 'update_text_shortcut'
  | 'update_search_shortcut'
  | 'update_trigger_shortcut'
  | 'update_note_shortcut'
  | 'update_canvas_shortcut';

export type Shortcuts = Record<ShortcutName, string>;

/** Registration, loading and the settings rows all follow this order. */
export const SHORTCUT_NAMES: readonly ShortcutName[] = [
  'update_shortcut',
  'update_snip_shortcut',
  'update_text_shortcut',
  'update_search_shortcut',
  'update_trigger_shortcut',
  'update_note_shortcut',
  'update_canvas_shortcut',
];

export const DEFAULT_SHORTCUTS: Readonly<Shortcuts> = Object.freeze({
  update_shortcut: 'Alt+G',
  update_snip_shortcut: 'F1',
  update_text_shortcut: 'Alt+T',
  update_search_shortcut: 'Alt+S',
  update_trigger_shortcut: 'Alt+Q',
  update_note_shortcut: 'Alt+E',
  update_canvas_shortcut: 'Alt+`',
});

/** Settings row labels, as the panel and the usage guide show them. */
export const SHORTCUT_LABELS: Readonly<Record<ShortcutName, string>> = Object.freeze({
  update_shortcut: '防误触模式',
  update_snip_shortcut: '极速截图',
  update_text_shortcut: '快速记录Glimra',
  update_search_shortcut: '全局搜索唤出',
  update_trigger_shortcut: '切换触发入口',
  update_note_shortcut: '新增便签',
  update_canvas_shortcut: '切换无限画布',
});

/** The trigger accelerator is also kept in the page's storage. */
export const TRIGGER_SHORTCUT_KEY = 'mobrel_trigger_shortcut';

export const shortcutLogs = {
  registered: (accelerator: string) => `✅ 快捷键 ${accelerator} 注册成功`,
  failed: (accelerator: string) => `❌ 快捷键 ${accelerator} 注册失败:`,
  toast: (message: string) => `快捷键报错: ${message}`,
} as const;

/** The row name ("update-snip-shortcut") as the native side keys it ("update_snip_shortcut"). */
export function shortcutSettingName(name: string): string {
  return name.trim().replace(/-/g, '_');
}

/** The row name the settings panel gives a shortcut. */
export function shortcutRowName(name: ShortcutName): string {
  return name.replace(/_/g, '-');
}

export function isShortcutName(name: string): name is ShortcutName {
  return (SHORTCUT_NAMES as readonly string[]).includes(name);
}

/** The defaults, with the trigger accelerator taken from storage when it holds one. */
export function initialShortcuts(): Shortcuts {
  const stored = readText(TRIGGER_SHORTCUT_KEY);
  return {
    ...DEFAULT_SHORTCUTS,
    update_trigger_shortcut: stored && stored.trim() ? stored : DEFAULT_SHORTCUTS.update_trigger_shortcut,
  };
}

/**
 * Asks the native settings for each accelerator in table order; every non-empty reply wins, the
 * trigger one is also stored. Failed questions keep what `current` holds.
 */
export async function loadShortcuts(current: Shortcuts): Promise<Shortcuts> {
  const next = { ...current };
  for (const name of SHORTCUT_NAMES) {
    try {
      const reply = await invoke('get_shortcut', { name });
      if (typeof reply !== 'string' || reply.trim() === '') continue;
      next[name] = reply;
      if (name === 'update_trigger_shortcut') writeText(TRIGGER_SHORTCUT_KEY, reply);
    } catch {
      // the stored value stays in force
    }
  }
  return next;
}

interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

/**
 * The accelerator a key press records: held modifiers as "Ctrl", "Alt", "Shift", "Command" in this
 * order, then the key upper-cased ("Space", "Esc", arrows without their prefix). Null for a
 * modifier pressed alone.
 */
export function acceleratorFromKeyEvent(event: KeyLike): string | null {
  if (MODIFIER_KEYS.has(event.key) || event.key === '') return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Command');
  let key = event.key === ' ' ? 'Space' : event.key.toUpperCase();
  if (key === 'ESCAPE') key = 'Esc';
  else if (key.startsWith('ARROW')) key = key.slice('ARROW'.length);
  parts.push(key);
  return parts.join('+');
}

export interface ShortcutApi {
  isRegistered(shortcut: string): Promise<boolean>;
  register(shortcut: string, handler: (event: ShortcutEvent) => void): Promise<void>;
  unregister(shortcut: string): Promise<void>;
}

/**
 * Keeps the page's seven registrations in step with the accelerators. Each `apply` first
 * unregisters what the previous one registered, then registers the new set in table order; a
 * newer `apply` (or `dispose`) stops an older, unfinished run before its next step.
 */
export class ShortcutRegistrar {
  private chain: Promise<void> = Promise.resolve();
  private generation = 0;
  private previous: string[] = [];
  private onPress: (name: ShortcutName) => void = () => undefined;

  constructor(private readonly api: ShortcutApi = globalShortcut) {}

  apply(shortcuts: Shortcuts, onPress: (name: ShortcutName) => void): Promise<void> {
    this.onPress = onPress;
    const generation = ++this.generation;
    this.chain = this.chain.then(() => this.run(generation, shortcuts));
    return this.chain;
  }

  /** Unregisters everything; later presses reach nobody. */
  dispose(): Promise<void> {
    ++this.generation;
    this.chain = this.chain.then(() => this.unregisterPrevious());
    return this.chain;
  }

  private async unregisterPrevious(): Promise<void> {
    const previous = this.previous;
    this.previous = [];
    for (const accelerator of previous) {
      try {
        await this.api.unregister(accelerator);
      } catch {
        // already gone
      }
    }
  }

  private async run(generation: number, shortcuts: Shortcuts): Promise<void> {
    await this.unregisterPrevious();
    for (const name of SHORTCUT_NAMES) {
      if (generation !== this.generation) return;
      const accelerator = shortcuts[name];
      if (!accelerator || accelerator.trim() === '') continue;
      this.previous.push(accelerator);
      try {
        if (await this.api.isRegistered(accelerator)) await this.api.unregister(accelerator);
        if (generation !== this.generation) return;
        await this.api.register(accelerator, (event) => {
          if (event.state === 'Pressed') this.onPress(name);
        });
        console.info(shortcutLogs.registered(accelerator));
      } catch (error) {
        if (errorCode(error) === 'already_exists') continue;
        const message = errorMessage(error);
        console.error(shortcutLogs.failed(accelerator), error);
        showToast(shortcutLogs.toast(message));
      }
    }
  }
}
