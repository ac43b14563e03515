// The board's operations as pure functions: from the nodes and the selection they give the new
// nodes, the selection, the toast, and the undo label when the operation is one undoable step.
// The model applies a step (canvas/CanvasModel); nothing here touches the page.
import { layoutCanvasNodes, layoutInput, snap } from './arrange';
import { assignFusionInputs, removeFusionInput, type FusionAssignment, type FusionRole } from '../generation/fusionSlots';
import { acceptsInput, cleanGroupName, fusionSettings, inputsAfterConnect, isFusion, isImageLike, isTargetCapable, kindLabel } from './connections';
import { expandWithGroups } from './gestures';
import type { FusionSlot } from './modelTypes';
import { arrangeTexts, canvasTexts, connectionTexts, groupTexts, undoLabels } from './strings';
import type { CanvasNodeRecord } from './types';

export interface BoardView {
  nodes: readonly CanvasNodeRecord[];
  selection: readonly string[];
}

export interface CanvasStep<R> {
  result: R;
  /** Set when the step is undoable: the label of its undo entry, taken before it changes anything. */
  undo?: string;
  /** The new node list (absent: the nodes stay). */
  nodes?: CanvasNodeRecord[];
  /** The step only edits these nodes: they are patched rather than the whole set replaced. */
  edited?: string[];
  selection?: string[];
  /** An input pick in progress ends. */
  endPick?: boolean;
  toast?: string;
}

function editIds(
  nodes: readonly CanvasNodeRecord[],
  ids: readonly string[],
  edit: (n: CanvasNodeRecord) => CanvasNodeRecord,
): CanvasNodeRecord[] {
  const wanted = new Set(ids);
  return nodes.map((n) => (wanted.has(n.id) ? edit(n) : n));
}

function withInputs(b: BoardView, targetId: string, inputs: string[]): Pick<CanvasStep<unknown>, 'nodes' | 'edited'> {
  return { nodes: editIds(b.nodes, [targetId], (n) => ({ ...n, inputs })), edited: [targetId] };
}

const find = (b: BoardView, id: string) => b.nodes.find((n) => n.id === id);

const ROLE_OF: Readonly<Record<FusionSlot, FusionRole>> = { base: 'BASE', intent: 'STYLE_REF' };

/** A fusion node's inputs and slot settings as one edit. */
function withFusion(b: BoardView, targetId: string, a: FusionAssignment): Pick<CanvasStep<unknown>, 'nodes' | 'edited'> {
  return {
    nodes: editIds(b.nodes, [targetId], (n) => ({ ...n, inputs: a.inputs, ai: { ...n.ai, imageFusion: a.config } })),
    edited: [targetId],
  };
}

function sameSlots(target: CanvasNodeRecord, a: FusionAssignment): boolean {
  const old = target.inputs ?? [];
  const f = fusionSettings(target);
  return old.length === a.inputs.length && old.every((id, i) => id === a.inputs[i]) && f.baseNodeId === a.config.baseNodeId && f.styleNodeId === a.config.styleNodeId;
}

/** A fusion node takes one image: into the slot being chosen, else the first free one. */
function connectFusion(b: BoardView, target: CanvasNodeRecord, sourceId: string, slot: FusionSlot | undefined): CanvasStep<boolean> {
  const a = assignFusionInputs(fusionSettings(target), target.inputs ?? [], [sourceId], slot ? ROLE_OF[slot] : null);
  const toast = slot === 'intent' ? connectionTexts.fusionIntentSet : slot === 'base' ? connectionTexts.fusionBaseSet : connectionTexts.fusionConnected;
  if (sameSlots(target, a)) {
    // Already where it was asked to go; or both slots hold other images and none was named.
    if (!a.inputs.includes(sourceId)) return { result: false, selection: [target.id], toast: connectionTexts.fusionFull };
    return { result: true, endPick: true, selection: [target.id], toast };
  }
  return { result: true, undo: undoLabels.connect, ...withFusion(b, target.id, a), endPick: true, selection: [target.id], toast };
}

/** Feeds one node into another; gives whether the source is (now) an input. */
export function connectInput(b: BoardView, sourceId: string, targetId: string, slot?: FusionSlot): CanvasStep<boolean> {
  const source = find(b, sourceId);
  const target = find(b, targetId);
  if (!source || !target || sourceId === targetId || !isTargetCapable(target)) return { result: false };
  if (isFusion(target) && !isImageLike(source)) return { result: false, toast: connectionTexts.fusionNeedsImages };
  if (!acceptsInput(source, target)) return { result: false };
  if (isFusion(target)) return connectFusion(b, target, sourceId, slot);
  if ((target.inputs ?? []).includes(sourceId)) return { result: true, selection: [targetId] };
  return {
    result: true,
    undo: undoLabels.connect,
    ...withInputs(b, targetId, inputsAfterConnect(target, [sourceId])),
    endPick: true,
    selection: [targetId],
    toast: connectionTexts.connected(kindLabel(target)),
  };
}

/** Feeds several nodes into one; gives whether anything was accepted. */
export function connectInputs(b: BoardView, sourceIds: readonly string[], targetId: string): CanvasStep<boolean> {
  const target = find(b, targetId);
  if (!target || !isTargetCapable(target)) return { result: false };
  const accepted = [...new Set(sourceIds)].filter((id) => {
    const s = find(b, id);
    return s && id !== targetId && acceptsInput(s, target);
  });
  if (accepted.length === 0) return { result: false };
  if (isFusion(target)) {
    const a = assignFusionInputs(fusionSettings(target), target.inputs ?? [], accepted.slice(0, 2));
    if (sameSlots(target, a)) return { result: true, endPick: true, selection: [targetId], toast: connectionTexts.fusionFull };
    return { result: true, undo: undoLabels.connect, ...withFusion(b, targetId, a), endPick: true, selection: [targetId], toast: connectionTexts.fusionSlots };
  }
  const old = target.inputs ?? [];
  const next = inputsAfterConnect(target, accepted);
  const changed = next.length !== old.length || next.some((id, i) => id !== old[i]);
  if (!changed) return { result: true, endPick: true, selection: [targetId], toast: connectionTexts.alreadyConnected };
  const added = next.filter((id) => !old.includes(id)).length;
  const single = target.ai?.type === 'frame-interpolation' || target.ai?.type === 'image-enhancement' || target.ai?.type === 'video-enhancement';
  return {
    result: true,
    undo: undoLabels.connect,
    ...withInputs(b, targetId, next),
    endPick: true,
    selection: [targetId],
    toast: single ? connectionTexts.replaced : connectionTexts.connectedMany(Math.max(1, added), kindLabel(target)),
  };
}

/** The header's connect: the other selected nodes that the target takes become its inputs. */
export function connectSelectionTo(b: BoardView, targetId: string): CanvasStep<boolean> {
  const target = find(b, targetId);
  if (!target || !isTargetCapable(target)) return { result: false, toast: connectionTexts.notTarget };
  const fusion = isFusion(target);
  const accepted = b.selection.filter((id) => {
    const s = find(b, id);
    return s && id !== targetId && acceptsInput(s, target) && (!fusion || isImageLike(s));
  });
  if (accepted.length === 0) return { result: false, toast: connectionTexts.selectSources };
  if (fusion) {
    // The first two selected fill the slots afresh, in selection order.
    const cleared = { ...fusionSettings(target), baseNodeId: undefined, styleNodeId: undefined };
    const a = assignFusionInputs(cleared, [], accepted.slice(0, 2));
    return { result: true, undo: undoLabels.connect, ...withFusion(b, targetId, a), endPick: true, selection: [targetId], toast: connectionTexts.fusionSlots };
  }
  const old = target.inputs ?? [];
  const next = [...old, ...accepted.filter((id) => !old.includes(id))];
  return {
    result: true,
    undo: undoLabels.connect,
    ...withInputs(b, targetId, next),
    endPick: true,
    selection: [targetId],
    toast: connectionTexts.connectedMany(accepted.length, kindLabel(target)),
  };
}

/** The header's connect button: the first selected target and how many selected sources it takes. */
export function connectOffer(b: BoardView): { targetId: string; count: number } | null {
  const selected = b.nodes.filter((n) => b.selection.includes(n.id));
  const target = selected.find(isTargetCapable);
  if (!target) return null;
  const count = selected.filter((s) => s.id !== target.id && acceptsInput(s, target)).length;
  return count >= 1 ? { targetId: target.id, count } : null;
}

export function disconnectInput(b: BoardView, targetId: string, sourceId: string, label: string = undoLabels.disconnect): CanvasStep<boolean> {
  const target = find(b, targetId);
  if (!target || !(target.inputs ?? []).includes(sourceId)) return { result: false };
  if (isFusion(target)) return { result: true, undo: label, ...withFusion(b, targetId, removeFusionInput(fusionSettings(target), target.inputs ?? [], sourceId)) };
  return { result: true, undo: label, ...withInputs(b, targetId, (target.inputs ?? []).filter((id) => id !== sourceId)) };
}

/** Gathers the nodes (with their groups) into a new group with the given id; gives the id or null. */
export function createGroup(b: BoardView, ids: readonly string[], name: string, id: string): CanvasStep<string | null> {
  const members = expandWithGroups([...b.nodes], ids);
  if (members.length < 2) return { result: null, toast: groupTexts.needTwo };
  const clean = cleanGroupName(name);
  if (!clean) return { result: null, toast: groupTexts.needName };
  return {
    result: id,
    undo: undoLabels.group,
    nodes: editIds(b.nodes, members, (n) => ({ ...n, canvasGroup: { id, name: clean } })),
    edited: members,
    selection: members,
    toast: groupTexts.created(clean),
  };
}

export function renameGroup(b: BoardView, ids: readonly string[], name: string): CanvasStep<boolean> {
  const members = expandWithGroups([...b.nodes], ids);
  const groups = new Set(b.nodes.filter((n) => members.includes(n.id)).map((n) => n.canvasGroup?.id));
  if (groups.size !== 1 || groups.has(undefined)) return { result: false, toast: groupTexts.needOneGroup };
  const clean = cleanGroupName(name);
  if (!clean) return { result: false, toast: groupTexts.needName };
  return {
    result: true,
    undo: undoLabels.renameGroup,
    nodes: editIds(b.nodes, members, (n) => ({ ...n, canvasGroup: { id: n.canvasGroup!.id, name: clean } })),
    edited: members,
    toast: groupTexts.renamed(clean),
  };
}

export function ungroup(b: BoardView, ids: readonly string[]): CanvasStep<number> {
  const members = expandWithGroups([...b.nodes], ids);
  const groups = new Set(b.nodes.filter((n) => members.includes(n.id) && n.canvasGroup?.id).map((n) => n.canvasGroup!.id));
  if (groups.size === 0) return { result: 0, toast: groupTexts.noGroup };
  const touched = b.nodes.filter((n) => n.canvasGroup && groups.has(n.canvasGroup.id)).map((n) => n.id);
  return {
    result: groups.size,
    undo: undoLabels.ungroup,
    nodes: editIds(b.nodes, touched, (n) => {
      const next = { ...n };
      delete next.canvasGroup;
      return next;
    }),
    edited: touched,
    selection: members,
    toast: groups.size > 1 ? groupTexts.ungroupedMany(groups.size) : groupTexts.ungrouped,
  };
}

/** Removes nodes (locked slots stay, with a toast) and drops them from other nodes' inputs. */
export function removeNodes(
  b: BoardView,
  ids: readonly string[],
  label: string = undoLabels.remove,
  isLockedSlot?: (node: CanvasNodeRecord) => boolean,
): CanvasStep<number> {
  const wanted = new Set(ids);
  const targets = b.nodes.filter((n) => wanted.has(n.id));
  const locked = isLockedSlot ? targets.filter(isLockedSlot) : [];
  const toast = locked.length > 0 ? canvasTexts.slotNotRemovable : undefined;
  const removable = new Set(targets.filter((n) => !locked.includes(n)).map((n) => n.id));
  if (removable.size === 0) return { result: 0, toast };
  const nodes = b.nodes
    .filter((n) => !removable.has(n.id))
    .map((n) => {
      if (!Array.isArray(n.inputs) || !n.inputs.some((id) => removable.has(id))) return n;
      return { ...n, inputs: n.inputs.filter((id) => !removable.has(id)) };
    });
  return { result: removable.size, undo: label, nodes, selection: b.selection.filter((id) => !removable.has(id)), toast };
}

export interface ArrangeStep extends CanvasStep<number> {
  /** The ids laid out, the selection to keep or widen, and the laid-out bounds. */
  arranged?: string[];
  selectArranged?: boolean;
  bounds?: { x: number; y: number; width: number; height: number } | null;
}

/**
 * Lays the targets out: the ids, else a multiple selection, else every node (`all`: every node,
 * whatever is selected); gives the number arranged (0 when refused).
 */
export function arrangeNodes(b: BoardView, ids?: readonly string[], all = false): ArrangeStep {
  const fromIds = !all && Boolean(ids && ids.length > 0);
  const fromSelection = !all && !fromIds && b.selection.length > 1;
  const wanted = new Set(fromIds ? ids : fromSelection ? b.selection : b.nodes.map((n) => n.id));
  const targets = b.nodes.filter((n) => wanted.has(n.id));
  if (targets.length === 0) return { result: 0, toast: arrangeTexts.nothing };
  if (targets.length === 1) return { result: 0, toast: arrangeTexts.needTwo };
  const startX = snap(Math.max(72, Math.min(...targets.map((n) => n.x))));
  const startY = snap(Math.max(72, Math.min(...targets.map((n) => n.y))));
  const { placements, bounds } = layoutCanvasNodes(layoutInput(targets), { startX, startY });
  return {
    result: targets.length,
    undo: arrangeTexts.undo,
    nodes: b.nodes.map((n) => (placements.has(n.id) ? { ...n, ...placements.get(n.id)! } : n)),
    arranged: targets.map((n) => n.id),
    selectArranged: fromIds || fromSelection,
    bounds,
    toast: arrangeTexts.done(targets.length),
  };
}
