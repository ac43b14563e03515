// The edits the agent (and the draft card) make to the open workflow draft. Each gives a new draft;
// an action it does not know leaves the draft as it was. Saving is the canvas's, not an edit.
import { normaliseStepId, type AgentWorkflowDraft, type DraftOutputSpec } from '../shared/agent/workflowPlanner';

type Rec = Record<string, unknown>;

export const draftEditTexts = {
  addNeedsSpec: 'add_output requires outputSpec',
  languageNeedsPolicy: 'set_language requires languagePolicy',
} as const;

export const DRAFT_APPEND_MARK = '__APPEND__:';
export const RENDER_MODES = ['composited_final_page', 'model_text_baked', 'visual_background_only'] as const;
export const MAX_DRAFT_OUTPUTS = 16;

const isRec = (v: unknown): v is Rec => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** A spec given by the agent or the card as a complete output (what it leaves out takes the defaults). */
export function outputFromSpec(spec: Rec, position: number): DraftOutputSpec {
  const type = spec.type === 'video_generator' || spec.type === 'text_agent' ? spec.type : 'image_generator';
  return {
    ...(spec as Partial<DraftOutputSpec>),
    id: normaliseStepId(spec.id, `output_${position}`),
    title: str(spec.title).trim() || `输出 ${position}`,
    type,
    enabled: spec.enabled !== false,
    order: typeof spec.order === 'number' && Number.isFinite(spec.order) ? spec.order : position,
    aspectRatio: str(spec.aspectRatio).trim() || '16:9',
    model: str(spec.model).trim() || null,
    prompt: str(spec.prompt),
    inputRoles: Array.isArray(spec.inputRoles) && spec.inputRoles.length > 0 ? spec.inputRoles.map(String) : ['product_reference_image'],
    requiresReferenceImages: spec.requiresReferenceImages !== false && type !== 'text_agent',
    editable: true,
  };
}

const byOrder = (a: DraftOutputSpec, b: DraftOutputSpec) => a.order - b.order;

function replaceOrAppend(outputs: readonly DraftOutputSpec[], next: DraftOutputSpec): DraftOutputSpec[] {
  const at = outputs.findIndex((o) => o.id === next.id);
  if (at >= 0) return outputs.map((o, i) => (i === at ? next : o));
  return outputs.length >= MAX_DRAFT_OUTPUTS ? [...outputs] : [...outputs, next];
}

/** A page's number: its page spec's, else the one the draft templates give their pages; null for other outputs. */
const pageNumber = (o: DraftOutputSpec): number | null => {
  for (const given of [o.pageSpec?.pageIndex, o.page]) {
    const n = Number(given);
    if (given !== undefined && given !== null && Number.isFinite(n) && n > 0) return n;
  }
  return null;
};

const pageIndex = (o: DraftOutputSpec): number => pageNumber(o) ?? o.order;

function withLayoutRatio(o: DraftOutputSpec, aspectRatio: string): DraftOutputSpec {
  const next = { ...o, aspectRatio };
  if (o.pageSpec) next.pageSpec = { ...o.pageSpec, layout: { ...(o.pageSpec.layout ?? {}), aspectRatio } };
  return next;
}

/** The draft after one action; throws the action's text when its arguments are missing. */
export function applyDraftAction(draft: AgentWorkflowDraft, args: Rec): AgentWorkflowDraft {
  const spec = isRec(args.outputSpec) ? args.outputSpec : null;
  const outputId = str(args.outputId);
  const d: AgentWorkflowDraft = { ...draft, outputs: [...draft.outputs], metadata: { ...draft.metadata } };
  switch (args.action) {
    case 'add_output': {
      if (!spec) throw new Error(draftEditTexts.addNeedsSpec);
      d.outputs = replaceOrAppend(d.outputs, outputFromSpec(spec, d.outputs.length + 1));
      return d;
    }
    case 'remove_output':
      d.outputs = d.outputs.map((o) => (o.id === outputId ? { ...o, enabled: false } : o));
      return d;
    case 'update_output_prompt': {
      if (!spec) return d;
      d.outputs = d.outputs.map((o) => {
        if (o.id !== outputId) return o;
        const prompt = str(spec.prompt);
        if (prompt.startsWith(DRAFT_APPEND_MARK)) {
          const { prompt: _p, ...rest } = spec;
          const extra = prompt.slice(DRAFT_APPEND_MARK.length).trim();
          const joined = !extra || o.prompt.includes(extra) ? o.prompt : o.prompt ? `${o.prompt}\n\n${extra}` : extra;
          return { ...o, ...(rest as Partial<DraftOutputSpec>), prompt: joined };
        }
        return { ...o, ...(spec as Partial<DraftOutputSpec>), id: o.id };
      });
      return d;
    }
    case 'set_language':
      if (!isRec(args.languagePolicy)) throw new Error(draftEditTexts.languageNeedsPolicy);
      d.languagePolicy = { ...d.languagePolicy, ...(args.languagePolicy as Partial<AgentWorkflowDraft['languagePolicy']>) };
      return d;
    case 'set_aspect_ratio': {
      const ratio = str(spec?.aspectRatio).trim();
      if (!ratio) return d;
      d.outputs = d.outputs.map((o) => withLayoutRatio(o, ratio));
      d.metadata.aspectRatio = ratio;
      return d;
    }
    case 'set_generation_settings': {
      const s = spec ?? {};
      const ratio = str(s.aspectRatio).trim();
      const fields = (['targetSize', 'resolution', 'provider', 'model'] as const).filter((k) => k in s);
      d.outputs = d.outputs.map((o) => {
        let next = ratio ? withLayoutRatio(o, ratio) : { ...o };
        for (const k of fields) next = { ...next, [k]: (s[k] as string | null) ?? null };
        return next;
      });
      const settings = isRec(args.generationSettings) ? args.generationSettings : {};
      d.metadata.workflowGenerationSettings = args.generationSettings ?? null;
      if (ratio) d.metadata.aspectRatio = ratio;
      for (const k of fields) d.metadata[k] = s[k] ?? null;
      d.metadata.modelFamily = s.modelFamily ?? settings.modelFamily ?? d.metadata.modelFamily ?? null;
      d.metadata.explicitModel = s.explicitModel ?? settings.explicitModel ?? (fields.includes('model') && Boolean(s.model));
      return d;
    }
    case 'set_page_count': {
      const count = Math.floor(Number(args.pageCount));
      if (!(count > 0)) return d;
      d.outputs = d.outputs.map((o) => ({ ...o, enabled: pageIndex(o) <= count }));
      d.metadata.pageCount = count;
      return d;
    }
    case 'set_render_mode': {
      const mode = str(args.renderMode);
      if (!(RENDER_MODES as readonly string[]).includes(mode)) return d;
      d.outputs = d.outputs.map((o) => {
        const next: DraftOutputSpec = { ...o, renderMode: mode };
        if (o.pageSpec) {
          const copy = isRec(o.pageSpec.copy) ? o.pageSpec.copy : {};
          next.pageSpec = {
            ...o.pageSpec,
            renderMode: mode,
            ...(mode === 'visual_background_only' ? { copy: { pageNo: copy.pageNo, title: '', subtitle: '', tags: [], localNotes: [] } } : {}),
          };
        }
        return next;
      });
      d.metadata.renderMode = mode;
      return d;
    }
    case 'ecommerce_patch_pages': {
      const remove = new Set((Array.isArray(args.removeOutputIds) ? args.removeOutputIds : []).map(String));
      let outputs = d.outputs.map((o) => (remove.has(o.id) ? { ...o, enabled: false } : o));
      for (const s of Array.isArray(args.outputSpecs) ? args.outputSpecs : []) {
        if (!isRec(s) || !str(s.id)) continue;
        outputs = replaceOrAppend(outputs, outputFromSpec(s, outputs.length + 1));
      }
      d.outputs = outputs.sort(byOrder);
      return d;
    }
    case 'approve_master_and_generate': {
      const wanted = Math.min(7, Math.max(1, Math.floor(Number(args.nextPageCount ?? 3)) || 3));
      const master = d.outputs.find((o) => pageNumber(o) === 1) ?? d.outputs.find((o) => o.id === 'master_page_image');
      let readied = 0;
      d.outputs = d.outputs.map((o) => {
        if (o === master) return { ...o, status: 'approved' };
        if (o.enabled && o.status === 'waiting_for_master' && readied < wanted) {
          readied++;
          return { ...o, status: 'ready' };
        }
        return o;
      });
      d.metadata.masterApproved = true;
      d.metadata.readyPageCount = readied;
      return d;
    }
    case 'toggle_strategy': {
      const on = args.strategyEnabled === true;
      const base = d.strategy ?? { enabled: false, mode: 'disabled', title: '', prompt: '' };
      d.strategy = { ...base, enabled: on, mode: on ? 'enabled' : 'disabled' };
      return d;
    }
    default:
      return draft;
  }
}
