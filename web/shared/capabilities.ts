// What the native side can do on this platform, asked once per page.
import { useEffect, useState } from 'react';

import { invoke } from './bridge';
import { capabilityLog, filesClipboardTexts, unsupportedFeatureTemplates } from './strings';
import { errorText } from './shell/backend';

export type PlatformName = 'macos' | 'windows' | 'linux' | 'unknown';

export interface PlatformCapabilities {
  platform: PlatformName | string;
  nativeFileDrag: boolean;
  nativeDrop: boolean;
  virtualDrop: boolean;
  browserExtensionAutoInstall: boolean;
  browserExtensionBridge: boolean;
  globalShortcut: boolean;
  autoStart: boolean;
  autoUpdater: boolean;
  managedCodex: boolean;
  cloudflaredTunnel: boolean;
  localMediaEngines: boolean;
}

export const DEFAULT_PLATFORM_CAPABILITIES: Readonly<PlatformCapabilities> = Object.freeze({
  platform: 'unknown',
  nativeFileDrag: false,
  nativeDrop: false,
  virtualDrop: false,
  browserExtensionAutoInstall: false,
  browserExtensionBridge: false,
  globalShortcut: false,
  autoStart: false,
  autoUpdater: false,
  managedCodex: false,
  cloudflaredTunnel: false,
  localMediaEngines: false,
});

let cached: PlatformCapabilities | undefined;
let pending: Promise<PlatformCapabilities> | undefined;

function mergeReply(reply: unknown): PlatformCapabilities {
  const fields = reply && typeof reply === 'object' ? (reply as Partial<PlatformCapabilities>) : {};
  const merged: PlatformCapabilities = { ...DEFAULT_PLATFORM_CAPABILITIES, ...fields };
  if (typeof merged.platform !== 'string' || merged.platform === '') merged.platform = 'unknown';
  return merged;
}

/** The capabilities; the first call asks the native side, later ones share that answer. */
export function loadPlatformCapabilities(): Promise<PlatformCapabilities> {
  if (cached) return Promise.resolve(cached);
  if (!pending) {
    pending = invoke('get_platform_capabilities').then(
      (reply) => (cached = mergeReply(reply)),
      (error: unknown) => {
        console.warn(capabilityLog, error);
        return (cached = { ...DEFAULT_PLATFORM_CAPABILITIES });
      },
    );
  }
  return pending;
}

/** Alias under which the window pages know the same cache. */
export const cachedPlatformCapabilities = loadPlatformCapabilities;

export function getCachedPlatformCapabilities(): PlatformCapabilities | undefined {
  return cached;
}

/** Forgets the cache (tests). */
export function resetPlatformCapabilitiesForTests(): void {
  cached = undefined;
  pending = undefined;
}

/** Page state that takes the capabilities once they are known. */
export function usePlatformCapabilities(): PlatformCapabilities | undefined {
  const [value, setValue] = useState<PlatformCapabilities | undefined>(cached);
  useEffect(() => {
    let alive = true;
    void loadPlatformCapabilities().then((caps) => {
      if (alive) setValue(caps);
    });
    return () => {
      alive = false;
    };
  }, []);
  return value;
}

function currentPlatform(platform?: string): string {
  return platform ?? cached?.platform ?? 'unknown';
}

interface ModifierState {
  metaKey: boolean;
  ctrlKey: boolean;
}

/** The platform's command modifier: Command on macOS, Control on Windows and Linux. */
export function isPrimaryModifier(event: ModifierState, platform?: string): boolean {
  switch (currentPlatform(platform)) {
    case 'macos':
      return event.metaKey;
    case 'windows':
    case 'linux':
      return event.ctrlKey;
    default:
      return event.metaKey || event.ctrlKey;
  }
}

export const isPlatformModifier = isPrimaryModifier;

const macSymbols: ReadonlyArray<[RegExp, string]> = [
  [/\b(?:ctrl|control|command|cmd)\s*\+\s*/gi, '⌘'],
  [/\b(?:alt|option)\s*\+\s*/gi, '⌥'],
  [/\bshift\s*\+\s*/gi, '⇧'],
  [/\b(?:backspace|delete)\b/gi, '⌫'],
];

/** An accelerator as the platform writes it: symbols on macOS, unchanged elsewhere. */
export function formatShortcutLabel(accelerator: string, platform?: string): string {
  if (currentPlatform(platform) !== 'macos') return accelerator;
  return macSymbols.reduce((text, [pattern, symbol]) => text.replace(pattern, symbol), accelerator);
}

export function unsupportedFeatureText(feature: string, platform?: string): string {
  const template =
    currentPlatform(platform) === 'macos'
      ? unsupportedFeatureTemplates.macos
      : unsupportedFeatureTemplates.other;
  return template.replace('{feature}', feature);
}

/** Whether a command's error is the native "unsupported on this platform" answer. */
export function isUnsupportedPlatformError(error: unknown): boolean {
  try {
    const value = JSON.parse(errorText(error)) as unknown;
    return !!value && typeof value === 'object' && (value as Record<string, unknown>).code === 'UNSUPPORTED_PLATFORM';
  } catch {
    return false;
  }
}

/** The notice of a copy that put image data on the clipboard because files cannot go there here. */
export function imageDataInsteadOfFilesText(platform?: string): string {
  return filesClipboardTexts.imageDataInstead.replace('{unsupported}', unsupportedFeatureText(filesClipboardTexts.feature, platform));
}
