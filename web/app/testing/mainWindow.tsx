// Renders the main window's page with its default regions on the recording fake shell, with
// fake timers running. For the behaviour, intro and settings tests.
import { act, render } from '@testing-library/react';
import { vi } from 'vitest';

import { resetPlatformCapabilitiesForTests } from '../../shared/capabilities';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { getToastState, subscribeToast } from '../../shared/toast';
import { useMobrelFrameContext } from '../../shell/frame/FrameContext';
import type { FrameFlags, MobrelFrame } from '../../shell/frame/types';
import { MobrelWindow } from '../../shell/MobrelWindow';
import { resetPanelsForTests } from '../../shell/panels';
import { resetPhonePairingForTests } from '../../shell/phone/phonePairing';
import { resetAppVersionForTests } from '../../shell/settings/updateChecker';
import { mainWindowSlots } from '../slots';

export interface MainWindowOptions {
  platform?: string;
  capabilities?: Record<string, unknown>;
  /** Leave the start-up intro out (as after it ended). */
  introDone?: boolean;
  /** Commands answered before the page mounts. */
  handlers?: Record<string, unknown>;
  /** The window's label (default "main"). */
  label?: string;
}

/** The frame as its first render saw it, with a copy of the instant flags of that moment. */
export type FirstRender = Omit<MobrelFrame, 'flags'> & { flags: FrameFlags };

export interface MainWindow {
  shell: FakeShell;
  frame(): MobrelFrame;
  firstRender(): FirstRender;
  /** Advances the fake clock and lets promises settle. */
  flush(ms?: number): Promise<void>;
  calls(cmd: string): Array<Record<string, unknown>>;
  /** The names of the recorded calls, in order, limited to `names`. */
  order(names: readonly string[]): string[];
  shellElement(): HTMLElement;
  unmount(): void;
}

let current: MobrelFrame | null = null;
let first: FirstRender | null = null;
const toastWatchers: Array<() => void> = [];

function FrameProbe() {
  current = useMobrelFrameContext();
  first ??= { ...current, flags: { ...current.flags.current } };
  return <div data-testid="content" />;
}

export async function flush(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export async function renderMainWindow(options: MainWindowOptions = {}): Promise<MainWindow> {
  const { platform = 'windows', capabilities = {}, introDone = true, handlers = {}, label = 'main' } = options;
  resetPlatformCapabilitiesForTests();
  resetAppVersionForTests();
  resetPanelsForTests();
  resetPhonePairingForTests();
  if (introDone) window.__mobrelLaunchIntroDone = true;
  else delete window.__mobrelLaunchIntroDone;
  first = null;
  const shell = installFakeShell({ label, fallback: () => null });
  shell.handle('get_platform_capabilities', { platform, globalShortcut: true, ...capabilities });
  shell.handle('consume_post_install_launch', false);
  // The chat starts with the window: an empty store answers as the native one does.
  shell.handle('chat_list_conversations', []);
  shell.handle('chat_conversation_count', 0);
  shell.handle('chat_list_messages', []);
  for (const [cmd, reply] of Object.entries(handlers)) shell.handle(cmd, reply);
  const view = render(
    <MobrelWindow label={label} slots={{ ...mainWindowSlots, content: <FrameProbe /> }} />,
  );
  await flush();
  return {
    shell,
    frame: () => current!,
    firstRender: () => first!,
    flush,
    calls: (cmd) => shell.callsTo(cmd).map((c) => c.args),
    order: (names) => shell.calls.map((c) => c.cmd).filter((cmd) => names.includes(cmd)),
    shellElement: () => document.querySelector<HTMLElement>('[data-mobrel-shell]')!,
    unmount: () => view.unmount(),
  };
}

export function cleanupMainWindow(win: MainWindow | undefined): void {
  win?.unmount();
  win?.shell.uninstall();
  current = null;
  first = null;
  delete window.__mobrelLaunchIntroDone;
  toastWatchers.splice(0).forEach((stop) => stop());
}

/** The toast texts shown from now on. */
export function collectToasts(): string[] {
  const shown: string[] = [];
  toastWatchers.push(
    subscribeToast(() => {
      const state = getToastState();
      if (state.visible) shown.push(state.message);
    }),
  );
  return shown;
}
