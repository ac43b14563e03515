// Which canvas images feed a workflow's image inputs: the user's selection first, else the
// request's references and attachments, else the newest canvas images; and what must be added to
// the canvas first. A thumbnail that stands for an image still loading is never a product image.
type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | undefined => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : undefined);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : []);
const distinct = <T>(xs: Iterable<T>) => [...new Set(xs)];

export interface ContextNode {
  id: string;
  type?: string;
  itemType?: string;
  aiType?: string;
  hasSourceAsset?: boolean;
  thumbnailPending?: boolean;
  url?: string;
  path?: string;
  thumbnail?: string;
  sourceUrl?: string;
  originalUrl?: string;
  sourceItemId?: string;
  createdAt?: number;
  item?: { type?: string; hasSourceAsset?: boolean; url?: string; path?: string; thumbnail?: string; sourceUrl?: string; originalUrl?: string };
}

export interface ImageSource {
  id?: string;
  nodeId?: string;
  sourceItemId?: string;
  source?: string;
  url?: string;
  path?: string;
  thumbnail?: string;
  type?: string;
}

const MEDIA_FIELDS = ['url', 'path', 'thumbnail', 'sourceUrl', 'originalUrl'] as const;
const IMAGE_KINDS = new Set(['image', 'generated-image', 'image-generator']);

export function isImageLikeNode(n: ContextNode): boolean {
  return [n.type, n.item?.type, n.aiType].some((t) => typeof t === 'string' && (IMAGE_KINDS.has(t) || t.includes('image')));
}

const hasMedia = (n: ContextNode) => MEDIA_FIELDS.some((f) => text(n[f]) !== '' || text(n.item?.[f]) !== '');

/** Whether an image-like node stands on a real picture (not a placeholder still waiting for one). */
export function hasRealSourceAsset(n: ContextNode): boolean {
  // A thumbnail still loading is a placeholder, whatever else the node says.
  if (!isImageLikeNode(n) || n.thumbnailPending === true) return false;
  const flag = n.hasSourceAsset ?? n.item?.hasSourceAsset;
  if (flag === true) return true;
  if (flag === false) return hasMedia(n);
  return hasMedia(n) || n.aiType === 'generated-image' || n.type === 'image';
}

export function isThumbnailPlaceholder(n: ContextNode): boolean {
  if (!isImageLikeNode(n)) return false;
  const flag = n.hasSourceAsset ?? n.item?.hasSourceAsset;
  return n.thumbnailPending === true || (flag === false && !hasMedia(n));
}

export interface InputParts {
  canvasNodes?: readonly ContextNode[];
  selectedNodeIds?: readonly string[];
  references?: readonly ImageSource[];
  attachments?: readonly ImageSource[];
  selectedMobrelImages?: readonly ImageSource[];
  /** Node ids created earlier in the same run. */
  createdNodeIds?: readonly string[];
}

export interface ResolveOptions {
  allowRecentCanvasFallback?: boolean;
}

export interface WorkflowInputResolution {
  resolvedImageNodeIds: string[];
  resolvedProductImageNodeIds: string[];
  resolvedReferenceImageNodeIds: string[];
  nodesToCreateFromMobrelItems: ImageSource[];
  nodesToCreateFromAttachments: ImageSource[];
  autoConnections: Array<{ sourceId: string; targetId: string }>;
  missingRequiredInputs: string[];
  requiresImageTargetNodeIds: string[];
  workflowInputBindings: Record<string, string[]>;
  internalSlotBindings: Record<string, ImageSource[]>;
  missingInternalSlots: Array<{ slotId: string; label: string }>;
  workflowVisualFanout: Array<{ inputId: string; targetStepId: string; sourceNodeIds: string[] }>;
  workflowTextDependencies: Array<{ sourceStepId: string; targetStepId: string }>;
  workflowInputResolution: {
    selectedCanvasImageNodeIds: string[];
    reusedExistingImageNodes: string[];
    createdImageNodes: string[];
    duplicateImageNodesPrevented: number;
    thumbnailPlaceholdersCreated: number;
    unresolvedThumbnailNodes: string[];
  };
}

export const MISSING_PRODUCT_IMAGE = '这个工作流需要产品/参考图，请先选择或拖入一张图片。';

const stepId = (s: Rec) => text(s.id);
const IMAGE_GENERATOR = /image[-_]?generator/i;
export const isImageGeneratorStep = (s: Rec) => IMAGE_GENERATOR.test(text(s.type)) || IMAGE_GENERATOR.test(text(s.kind));

/** A step's visual inputs: named ones, else those whose role is a visual reference, else image-like input ids. */
export function visualInputsOf(step: Rec): string[] {
  const named = list(step.visualInputStepIds);
  if (named.length) return named;
  const roles = rec(step.inputRoles);
  const byRole = roles ? Object.entries(roles).filter(([, v]) => v === 'visual_reference').map(([k]) => k) : [];
  if (byRole.length) return byRole;
  return list(step.inputStepIds).filter((id) => /product_reference_image|product_refs|image|reference/i.test(id));
}

export function textInputsOf(step: Rec): string[] {
  const named = list(step.textInputStepIds);
  if (named.length) return named;
  const roles = rec(step.inputRoles);
  return roles ? Object.entries(roles).filter(([, v]) => v === 'text_strategy').map(([k]) => k) : [];
}

const NEEDS_REFERENCES = /commerce-hero|product-shot|detail-page|product-details|product_refs|product_reference_image|hero_main|产品参考|参考图|商品图|产品图|详情页|主图|subject_ref|product_ref|reference image|product image|based on connected/i;
const EXTERNAL_IMAGE = /product_reference_image|subject_ref|product_ref|reference image|product image|connected image|external image|based on connected/i;

function stepTexts(s: Rec): string {
  const item = rec(s.item) ?? {};
  const preset = rec(s.preset) ?? {};
  const ai = rec(s.ai) ?? {};
  return [s.id, s.title, s.label, s.prompt, item.name, item.content, item.remark, s.presetId, preset.label, preset.prompt, ai.prompt].map(text).join('\n');
}

function needsReferences(s: Rec): boolean {
  if (!isImageGeneratorStep(s)) return false;
  if (s.requiresReferenceImages === true || s.requiresProductImages === true) return true;
  return NEEDS_REFERENCES.test(stepTexts(s));
}

function internalSlotOf(s: Rec): Rec | undefined {
  const slot = rec(s.internalSlot);
  if (!slot || slot.mode !== 'replaceable_internal' || !text(slot.id)) return undefined;
  const media = text(slot.mediaType) || 'image';
  return media === 'image' ? slot : undefined;
}

function stepsOf(workflow: unknown): Rec[] {
  const w = rec(workflow) ?? {};
  const raw = Array.isArray(w.steps) ? w.steps : Array.isArray(w.nodes) ? w.nodes : [];
  return raw.map(rec).filter((s): s is Rec => !!s && stepId(s) !== '');
}

function slotAssets(value: unknown): ImageSource[] {
  const items = Array.isArray(value) ? value : value === undefined || value === null ? [] : [value];
  return items
    .map((v) => (typeof v === 'string' ? { path: v } : (rec(v) as ImageSource | undefined)))
    .filter((v): v is ImageSource => !!v && ['sourceItemId', 'path', 'url', 'originalUrl', 'thumbnail'].some((k) => text((v as Rec)[k]) !== ''));
}

/** Which canvas images feed the workflow, what to add first, and what is missing. */
export function resolveWorkflowInputs(workflow: unknown, parts: InputParts, options: ResolveOptions = {}): WorkflowInputResolution {
  const nodes = parts.canvasNodes ?? [];
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const real = (id: string | undefined) => !!id && !!byId.get(id) && hasRealSourceAsset(byId.get(id)!);
  const nodeOfItem = (itemId: string | undefined) => (itemId ? nodes.find((n) => n.sourceItemId === itemId) : undefined);
  const hasSource = (s: ImageSource) => !!(text(s.source) || text(s.path) || text(s.thumbnail) || text(s.url));

  const selectedIds = distinct(parts.selectedNodeIds ?? []);
  const selected = selectedIds.filter(real);
  const referenceNodes = distinct((parts.references ?? []).map((r) => r.nodeId ?? '').filter((id) => real(id) && !selectedIds.includes(id)));
  const attachmentNodes = distinct((parts.attachments ?? []).map((a) => a.nodeId ?? '').filter((id) => real(id) && !selectedIds.includes(id)));
  const attachmentsWithoutNode = (parts.attachments ?? []).filter((a) => !(a.nodeId && byId.has(a.nodeId)) && hasSource(a));
  const mobrel = parts.selectedMobrelImages ?? [];
  const mobrelNodes = distinct(mobrel.map((m) => nodeOfItem(m.sourceItemId ?? m.id)?.id).filter((id): id is string => real(id)));
  const mobrelWithoutNode = mobrel.filter((m) => !nodeOfItem(m.sourceItemId ?? m.id) && !!(text(m.url) || text(m.path) || text(m.thumbnail)));

  const hasSelection = selected.length > 0;
  const toCreateItems = hasSelection ? [] : distinct(mobrelWithoutNode);
  const toCreateAttachments = hasSelection ? [] : distinct(attachmentsWithoutNode);
  let resolved: string[];
  if (hasSelection) resolved = selected;
  else {
    resolved = distinct([...referenceNodes, ...attachmentNodes, ...mobrelNodes]);
    const fallback = options.allowRecentCanvasFallback ?? true;
    if (fallback && !toCreateItems.length && !toCreateAttachments.length) {
      const recent = nodes
        .filter((n) => hasRealSourceAsset(n) && !resolved.includes(n.id))
        .map((n, i) => ({ n, i }))
        .sort((a, b) => (b.n.createdAt ?? b.i) - (a.n.createdAt ?? a.i) || b.i - a.i)
        .slice(0, 3)
        .map(({ n }) => n.id);
      resolved = distinct([...resolved, ...recent]);
    }
  }

  const steps = stepsOf(workflow);
  const w = rec(workflow) ?? {};
  const runtime = rec(w.runtime) ?? {};
  const boundSlots = rec(runtime.internalSlotBindings) ?? rec(w.internalSlotBindings) ?? {};
  const slotIds = new Set<string>();
  const internalSlotBindings: Record<string, ImageSource[]> = {};
  const missingInternalSlots: Array<{ slotId: string; label: string }> = [];
  for (const step of steps) {
    const slot = internalSlotOf(step);
    if (!slot) continue;
    const slotId = text(slot.id);
    slotIds.add(stepId(step));
    slotIds.add(slotId);
    const bound = slotAssets(boundSlots[slotId]);
    const assets = bound.length ? bound : slotAssets(slot.defaultValue);
    internalSlotBindings[slotId] = assets;
    const required = slot.required === true || slot.required === 1 || (typeof slot.required === 'number' && slot.required >= 1);
    const minItems = typeof slot.minItems === 'number' ? slot.minItems : 0;
    if ((required && assets.length === 0) || minItems > assets.length) {
      missingInternalSlots.push({ slotId, label: text(slot.label) || text(step.name) || text(step.title) || stepId(step) });
    }
  }

  const requiredInputs = (Array.isArray(w.inputs) ? w.inputs : [])
    .map(rec)
    .filter((i): i is Rec => !!i && text(i.id) !== '' && i.type === 'image' && i.required !== false)
    .map((i) => text(i.id));
  const needing = steps.filter(needsReferences);
  const needRefs = needing.length > 0;
  let targets: string[];
  if (requiredInputs.length) targets = [...requiredInputs, ...needing.flatMap(visualInputsOf)];
  else {
    const accepting = steps.filter((s) => {
      const types = list(s.acceptedInputTypes ?? s.inputTypes);
      const accepts = s.acceptsExternalInputs === true;
      return (
        (accepts && (types.includes('image') || (needRefs && types.length > 0 && !(types.length === 1 && types[0] === 'video')) || (needRefs && types.length === 0))) ||
        isImageGeneratorStep(s) ||
        EXTERNAL_IMAGE.test(stepTexts(s)) ||
        text(rec(s.item)?.type) === 'image' ||
        text(s.outputType) === 'image'
      );
    });
    const byStep = new Map(steps.map((s) => [stepId(s), s]));
    const upstream = needing.flatMap((g) => {
      const inputs = list(g.inputStepIds);
      if (!inputs.length) return [stepId(g)];
      const found: string[] = [];
      const seen = new Set<string>();
      const walk = (ids: string[]) => {
        for (const id of ids) {
          if (seen.has(id)) continue;
          seen.add(id);
          const s = byStep.get(id);
          if (!s) continue;
          if (/bridge|image/i.test(`${text(s.type)} ${text(s.kind)}`)) found.push(id);
          else walk(list(s.inputStepIds));
        }
      };
      walk(inputs);
      return found;
    });
    targets = [...accepting.map(stepId), ...upstream];
  }
  targets = distinct(targets).filter((id) => !slotIds.has(id));

  const missing = missingInternalSlots.map((s) => `请先设置「${s.label}」`);
  if (targets.length && !resolved.length && !toCreateItems.length && !toCreateAttachments.length) missing.push(MISSING_PRODUCT_IMAGE);

  const placeholders = nodes.filter(isThumbnailPlaceholder).map((n) => n.id);
  return {
    resolvedImageNodeIds: resolved,
    resolvedProductImageNodeIds: resolved,
    resolvedReferenceImageNodeIds: resolved,
    nodesToCreateFromMobrelItems: toCreateItems,
    nodesToCreateFromAttachments: toCreateAttachments,
    autoConnections: targets.flatMap((targetId) => resolved.map((sourceId) => ({ sourceId, targetId }))),
    missingRequiredInputs: missing,
    requiresImageTargetNodeIds: targets,
    workflowInputBindings: Object.fromEntries(requiredInputs.map((id) => [id, resolved])),
    internalSlotBindings,
    missingInternalSlots,
    workflowVisualFanout: needing.flatMap((g) => {
      const visual = visualInputsOf(g);
      return (visual.length ? visual : requiredInputs).map((inputId) => ({ inputId, targetStepId: stepId(g), sourceNodeIds: resolved }));
    }),
    workflowTextDependencies: steps.flatMap((s) => textInputsOf(s).map((sourceStepId) => ({ sourceStepId, targetStepId: stepId(s) }))),
    workflowInputResolution: {
      selectedCanvasImageNodeIds: selected,
      reusedExistingImageNodes: resolved,
      createdImageNodes: [],
      duplicateImageNodesPrevented: hasSelection ? mobrelWithoutNode.length + attachmentsWithoutNode.length : 0,
      thumbnailPlaceholdersCreated: 0,
      unresolvedThumbnailNodes: placeholders,
    },
  };
}

export interface WorkflowSnapshot {
  surface?: string;
  canvasNodes?: readonly ContextNode[];
  canvasSelection?: readonly string[];
  defaultInputIds?: readonly string[];
  references?: readonly ImageSource[];
  mobrelSelection?: readonly ImageSource[];
  canvasOpen?: boolean;
}

export interface WorkflowInputHost {
  openCanvas(): Promise<void>;
  /** Adds the item (or attachment) to the canvas, reusing a node that shows it; answers its node and the board's nodes. */
  addImageNode(source: ImageSource, label: string): Promise<{ nodeId: string; canvasNodes: readonly ContextNode[] }>;
}

export interface WorkflowInputOptions {
  useImplicitInputs?: boolean;
  allowMissingRequired?: boolean;
  allowRecentCanvasFallback?: boolean;
}

export const ADDED_INPUT_LABEL = 'Agent 添加 workflow 输入图片';

/** The workflow's inputs as an executor runs it: resolves, adds what the canvas lacks, resolves again. */
export async function prepareWorkflowInputs(
  workflow: unknown,
  givenInputIds: readonly string[],
  snapshot: WorkflowSnapshot,
  host: WorkflowInputHost,
  options: WorkflowInputOptions & { createdNodeIds?: readonly string[] } = {},
): Promise<{ ok: true; inputIds: string[]; resolution: WorkflowInputResolution; createdNodeIds: string[] } | { ok: false; error: string }> {
  const implicit = options.useImplicitInputs ?? true;
  let nodes = [...(snapshot.canvasNodes ?? [])];
  const exists = (id: string) => nodes.some((n) => n.id === id);
  const given = givenInputIds.filter(exists);
  const implicitSelection = implicit && snapshot.surface === 'canvas' ? [...(snapshot.canvasSelection ?? [])] : [];
  const base = given.length ? given : implicitSelection.length ? implicitSelection : implicit ? [...(snapshot.defaultInputIds ?? [])] : [];
  const references = implicit ? snapshot.references ?? [] : [];
  const mobrel = implicit || snapshot.surface === 'mobrel' ? snapshot.mobrelSelection ?? [] : [];
  const created: string[] = [];
  const resolveNow = () =>
    resolveWorkflowInputs(
      workflow,
      {
        canvasNodes: nodes,
        selectedNodeIds: distinct([...base, ...implicitSelection, ...(options.createdNodeIds ?? []), ...created, ...references.map((r) => r.nodeId ?? '').filter(Boolean)]),
        references,
        attachments: references,
        selectedMobrelImages: mobrel,
      },
      { allowRecentCanvasFallback: options.allowRecentCanvasFallback ?? implicit },
    );
  let resolution = resolveNow();
  const toCreate = [...resolution.nodesToCreateFromMobrelItems, ...resolution.nodesToCreateFromAttachments];
  if (toCreate.length) {
    if (!snapshot.canvasOpen) await host.openCanvas();
    for (const source of toCreate) {
      const added = await host.addImageNode(source, ADDED_INPUT_LABEL);
      nodes = [...added.canvasNodes];
      if (!created.includes(added.nodeId)) created.push(added.nodeId);
    }
    resolution = resolveNow();
    resolution = { ...resolution, workflowInputResolution: { ...resolution.workflowInputResolution, createdImageNodes: [...created] } };
  }
  if (!options.allowMissingRequired && resolution.missingRequiredInputs.length) {
    return { ok: false, error: resolution.missingRequiredInputs[0] || MISSING_PRODUCT_IMAGE };
  }
  const placeholder = new Set(resolution.workflowInputResolution.unresolvedThumbnailNodes);
  const inputIds = distinct([...base.filter((id) => exists(id) && !placeholder.has(id)), ...resolution.resolvedImageNodeIds]);
  return { ok: true, inputIds, resolution, createdNodeIds: created };
}
