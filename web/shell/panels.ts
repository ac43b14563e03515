// Which panels, dialogs and menus of the main window are open. One page-wide record, so that the
// retract rules, the shortcuts and the native events (registered once) see the current state and
// can close what they must; each area renders its panel from its flag here. The shell names only
// its own panels; the other floors register theirs with the roles they play in the shell's rules.
import { createStore, useStore } from '../shared/store';

export type SettingsSection = 'account' | 'appearance' | 'shortcuts' | 'browser-extension' | 'agent' | 'system';

/** The shell's own panels: settings, the quick capture and search its shortcuts open, its help dialogs. */
export interface ShellPanels {
  settingsOpen: boolean;
  settingsSection: SettingsSection | null;
  /** The quick text capture panel. */
  textInputShown: boolean;
  searchActive: boolean;
  searchQuery: string;
  cacheDirDialogOpen: boolean;
  aboutOpen: boolean;
  usageGuideOpen: boolean;
  updateLogOpen: boolean;
  contactOpen: boolean;
  pairingOpen: boolean;
}

/**
 * The flags of panels other floors register (`registerPanel`); each floor adds its own to this
 * interface (`declare module '…/shell/panels'`), so the shell never names them.
 */
export interface RegisteredPanels {}

export type MobrelPanels = ShellPanels & RegisteredPanels;

/** The shell moves that close panels (beside the shell's own). */
export type PanelCloser =
  /** The quick capture or the search opens. */
  | 'capture'
  /** The settings panel opens. */
  | 'settings'
  /** The anti-touch lock closes the mobrel. */
  | 'lock'
  /** The mobrel is neither open nor pinned any more, or the rescue shortcut runs. */
  | 'dialogs'
  /** The mobrel is neither open nor pinned any more. */
  | 'reset'
  /** The mobrel retracts. */
  | 'retract';

/** What a registered panel does to the shell's rules while it is open. */
export interface PanelRoles {
  /** Keeps the mobrel from retracting when idle. */
  holdsIdle?: boolean;
  /** Opening it keeps the mobrel out for a while, also with the pointer outside. */
  suppresses?: boolean;
  /** Holds the mobrel out as a preview does. */
  holdsOut?: boolean;
  /** A selection mode: when the window loses focus, whether the pointer is still inside is asked. */
  selecting?: boolean;
  closedBy?: readonly PanelCloser[];
}

export const CLOSED_PANELS: Readonly<ShellPanels> = Object.freeze({
  settingsOpen: false,
  settingsSection: null,
  textInputShown: false,
  searchActive: false,
  searchQuery: '',
  cacheDirDialogOpen: false,
  aboutOpen: false,
  usageGuideOpen: false,
  updateLogOpen: false,
  contactOpen: false,
  pairingOpen: false,
});

const registered = new Map<keyof RegisteredPanels, PanelRoles>();

function closedRegistered(): Partial<MobrelPanels> {
  const closed: Record<string, boolean> = {};
  for (const key of registered.keys()) closed[key] = false;
  return closed as Partial<MobrelPanels>;
}

/** The account section is the one open when the main window starts. */
export const START_PANELS: Readonly<ShellPanels> = Object.freeze({ ...CLOSED_PANELS, settingsSection: 'account' });

export const panelStore = createStore<MobrelPanels>({ ...START_PANELS } as MobrelPanels);

export const getPanels = panelStore.get;
export const setPanels = panelStore.set;

export function usePanels(): MobrelPanels {
  return useStore(panelStore);
}

/** A floor's panel flag (closed at first) and what it does to the shell's rules. */
export function registerPanel(key: keyof RegisteredPanels, roles: PanelRoles = {}): void {
  const first = !registered.has(key);
  registered.set(key, roles);
  if (first && panelStore.get()[key] === undefined) panelStore.set({ [key]: false } as Partial<MobrelPanels>);
}

/** Whether a registered panel with the role is open. */
export function panelWithRoleOpen(p: MobrelPanels, role: Exclude<keyof PanelRoles, 'closedBy'>): boolean {
  for (const [key, roles] of registered) if (roles[role] && p[key]) return true;
  return false;
}

/** The registered panels a role names. */
export function panelsWithRole(role: Exclude<keyof PanelRoles, 'closedBy'>): Array<keyof RegisteredPanels> {
  return [...registered].filter(([, roles]) => roles[role]).map(([key]) => key);
}

/** The patch that closes the registered panels a shell move closes. */
export function panelsClosedBy(closer: PanelCloser): Partial<MobrelPanels> {
  const closed: Record<string, boolean> = {};
  for (const [key, roles] of registered) if (roles.closedBy?.includes(closer)) closed[key] = false;
  return closed as Partial<MobrelPanels>;
}

/** Panels whose being open keeps the mobrel from retracting when idle. */
export function idlePanelOpen(p: MobrelPanels): boolean {
  return p.textInputShown || panelWithRoleOpen(p, 'holdsIdle');
}

/** The element that the search shortcut focuses. */
export const SEARCH_INPUT_ATTRIBUTE = 'data-mobrel-search-input';

/** Forgets every open flag (tests). */
export function resetPanelsForTests(): void {
  panelStore.set({ ...START_PANELS, ...closedRegistered() } as Partial<MobrelPanels>);
}
