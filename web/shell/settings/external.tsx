// Entries of the settings panel that other areas own. Until those areas are built these stand-ins
// keep their places and offer nothing; an area that builds its entry changes its line here.
import type { ComponentType } from 'react';

import type { SettingsSectionProps } from './SettingsSection';
import { BrowserExtensionPanel } from './BrowserExtensionPanel';

/** The browser-extension section ("browser-extension"), from the intake channels. */
export function BrowserExtensionSection(props: Pick<SettingsSectionProps, 'expanded' | 'onToggle'>) {
  return <BrowserExtensionPanel {...props} />;
}

let eagleEntries: ComponentType | null = null;

/** The intake channels lend their Eagle entries (the library view's import) to the panel. */
export function provideEagleImportEntries(component: ComponentType | null): void {
  eagleEntries = component;
}

/** "从 Eagle 导入" and "选择 .library 离线导入" with their status box, from the intake channels. */
export function EagleImportEntries() {
  const Entries = eagleEntries;
  return Entries ? <Entries /> : null;
}

let classificationSwitch: ComponentType | null = null;

/** The library views lend the switch between folders and the AI classification view. */
export function provideClassificationViewSwitch(component: ComponentType | null): void {
  classificationSwitch = component;
}

/** The switch between folders and the AI classification view, from the library views. */
export function ClassificationViewSwitch() {
  const Switch = classificationSwitch;
  return Switch ? <Switch /> : null;
}

/**
 * Whether the phone receiver is built. No capability flag reports it; without it, the "手机配对通道"
 * entry, its dialog and the usage guide's words about it are not offered.
 */
export const mobilePairingBuilt: boolean = true;

/** The phone pairing dialog, from the intake channels. */
export { MobilePairingDialog } from '../phone/MobilePairingDialog';
