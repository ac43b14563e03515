// The two inputs of an image fusion node: which input is the base and which the style reference,
// kept in the node's `imageFusion` settings beside its inputs list.

export interface FusionSettings {
  enabled?: boolean;
  baseNodeId?: string;
  styleNodeId?: string;
  baseWeight?: number;
  styleWeight?: number;
  [key: string]: unknown;
}

export type FusionRole = 'BASE' | 'STYLE_REF';

export interface FusionAssignment {
  config: FusionSettings;
  /** The node's inputs: the base, then the style (those set). */
  inputs: string[];
  referenceRoles: Record<string, FusionRole>;
}

function weight(value: unknown, fallback: number): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : fallback;
  return Math.min(100, Math.max(0, n));
}

const id = (v: unknown) => (typeof v === 'string' && v ? v : undefined);

/** The settings over the node's inputs: base and style among them (first ones when unset), weights clamped. */
export function normaliseFusion(settings: FusionSettings | null | undefined, inputs?: readonly string[] | null): FusionSettings {
  const s = settings ?? {};
  const list = inputs ? [...new Set(inputs.filter((i) => typeof i === 'string' && i))] : null;
  const keep = (v: unknown) => {
    const value = id(v);
    return value && (!list || list.includes(value)) ? value : undefined;
  };
  const base = keep(s.baseNodeId) ?? list?.[0];
  let style = keep(s.styleNodeId) ?? list?.find((i) => i !== base);
  if (style === base) style = undefined;
  const out: FusionSettings = { ...s, enabled: true, baseWeight: weight(s.baseWeight, 80), styleWeight: weight(s.styleWeight, 45) };
  delete out.baseNodeId;
  delete out.styleNodeId;
  if (base) out.baseNodeId = base;
  if (style) out.styleNodeId = style;
  return out;
}

/** The base and the style, those that are set. */
export function fusionInputs(settings: FusionSettings | null | undefined, inputs: readonly string[]): string[] {
  const n = normaliseFusion(settings, inputs);
  return [n.baseNodeId, n.styleNodeId].filter((v): v is string => Boolean(v));
}

function assignment(settings: FusionSettings, base: string | undefined, style: string | undefined): FusionAssignment {
  const chosen = [base, style].filter((v): v is string => Boolean(v));
  const config = normaliseFusion({ ...settings, baseNodeId: base, styleNodeId: style }, chosen);
  const referenceRoles: Record<string, FusionRole> = {};
  if (config.baseNodeId) referenceRoles[config.baseNodeId] = 'BASE';
  if (config.styleNodeId) referenceRoles[config.styleNodeId] = 'STYLE_REF';
  return { config, inputs: [config.baseNodeId, config.styleNodeId].filter((v): v is string => Boolean(v)), referenceRoles };
}

/**
 * New inputs in order: the first may carry a role (it takes that slot); without one a node fills
 * the base when there is none, else the style. A full node keeps its two.
 */
export function assignFusionInputs(
  settings: FusionSettings | null | undefined,
  inputs: readonly string[],
  newIds: readonly string[],
  role?: FusionRole | null,
): FusionAssignment {
  const start = normaliseFusion(settings, inputs);
  let base = start.baseNodeId;
  let style = start.styleNodeId;
  newIds.forEach((next, i) => {
    const r = i === 0 ? role : null;
    if (r === 'BASE') {
      base = next;
      if (style === next) style = undefined;
    } else if (r === 'STYLE_REF') {
      style = next;
      if (base === next) base = undefined;
    } else if (!base) {
      base = next;
    } else if (!style && next !== base) {
      style = next;
    }
  });
  return assignment(start, base, style);
}

/** One input leaves: it is cleared from its slot and the rest are assigned again. */
export function removeFusionInput(settings: FusionSettings | null | undefined, inputs: readonly string[], nodeId: string): FusionAssignment {
  const rest = inputs.filter((i) => i !== nodeId);
  const s = normaliseFusion(settings, inputs);
  const cleared: FusionSettings = { ...s };
  if (cleared.baseNodeId === nodeId) delete cleared.baseNodeId;
  if (cleared.styleNodeId === nodeId) delete cleared.styleNodeId;
  return assignFusionInputs(cleared, rest, []);
}
