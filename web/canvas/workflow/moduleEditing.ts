// Editing a workflow's structure on the board: canvas nodes as template nodes (shared by saving a
// selection, updating a template from one, and folding an expanded module), a module expanded into
// real nodes below it, folded back with the edits kept, and a template updated from its nodes.
import { readRuntime, storeWorkflows, IMPORTED_LIST_LIMIT, offeredWorkflows } from '../../generation/workflowLibrary';
import { readWorkflowTemplate, type WorkflowTemplate } from '../../generation/workflowRecords';
import { expandTemplate, type ModuleNode } from '../../generation/workflowRun';
import type { CanvasModel } from '../CanvasModel';
import { withAi } from '../ai/aiGeometry';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';

export const moduleEditTexts = {
  expand: '展开工作流',
  collapse: '折叠工作流',
  modify: '修改工作流',
  updated: (label: string) => `已用选中节点更新「${label}」`,
  updateFailed: '工作流结构更新失败',
  chooseToEdit: '请选择要修改的工作流',
  hint: (n: number, m: number, i: number, t: number) => `${n} 个节点，${m} 个生图节点，固定 ${i} 图/${t} 文`,
} as const;

/** Gap between a module and the nodes it expands into. */
export const EXPAND_GAP = 60;

export interface ExpandedModule {
  nodeIds: string[];
  origin: { x: number; y: number };
}

export interface WorkflowGroupRef {
  moduleId: string;
  templateNodeId: string;
  internalSlot?: unknown;
  bridgeType?: string;
  acceptsExternalInputs?: boolean;
  externalInputTypes?: string[];
  fixedInput?: boolean;
  outputType?: string;
}

export const isModule = (n: CanvasNodeRecord | undefined): boolean => n?.ai?.type === 'workflow';
export const expansionOf = (n: CanvasNodeRecord | undefined): ExpandedModule | null => {
  const e = n?.ai?.workflowExpanded as ExpandedModule | undefined;
  return e && Array.isArray(e.nodeIds) ? e : null;
};
export const groupOf = (n: CanvasNodeRecord | undefined): WorkflowGroupRef | null => {
  const g = n?.workflowGroup as WorkflowGroupRef | undefined;
  return g && typeof g.moduleId === 'string' ? g : null;
};

/** The hint of a template made from these nodes. */
export function hintOf(nodes: readonly CanvasNodeRecord[]): string {
  const images = nodes.filter((n) => n.ai?.type === 'image-generator').length;
  const fixedImages = nodes.filter((n) => n.item.type === 'image' && !n.ai).length;
  const texts = nodes.filter((n) => n.item.type === 'text' && !n.ai).length;
  return moduleEditTexts.hint(nodes.length, images, fixedImages, texts);
}

/** Canvas nodes as template nodes placed from `origin`; links to nodes outside the set are dropped. */
export function templateNodesOf(nodes: readonly CanvasNodeRecord[], origin?: { x: number; y: number }): Record<string, unknown>[] {
  const ids = new Set(nodes.map((n) => n.id));
  const at = origin ?? { x: Math.min(...nodes.map((n) => n.x)), y: Math.min(...nodes.map((n) => n.y)) };
  const templateId = (n: CanvasNodeRecord) => groupOf(n)?.templateNodeId ?? n.id;
  const byId = new Map(nodes.map((n) => [n.id, templateId(n)]));
  return nodes.map((n) => {
    const g = groupOf(n);
    return {
      id: templateId(n),
      x: n.x - at.x,
      y: n.y - at.y,
      width: n.width,
      height: n.height,
      item: n.item,
      inputs: (n.inputs ?? []).filter((i) => ids.has(i)).map((i) => byId.get(i)!),
      textMode: n.textMode,
      designAgentConfig: n.designAgentConfig,
      ai: n.ai,
      ...(g
        ? {
            internalSlot: g.internalSlot,
            bridgeType: g.bridgeType,
            acceptsExternalInputs: g.acceptsExternalInputs,
            externalInputTypes: g.externalInputTypes,
            fixedInput: g.fixedInput,
            outputType: g.outputType,
          }
        : {}),
    };
  });
}

/** The module's template as real nodes below it (one undo step); the module remembers them. */
export function expandModule(model: CanvasModel, moduleId: string): string[] {
  const module = model.nodes.find((n) => n.id === moduleId);
  const template = module && isModule(module) ? readWorkflowTemplate(module.ai?.workflowTemplate) : null;
  if (!module || !template || expansionOf(module)) return [];
  const origin = { x: module.x, y: module.y + module.height + EXPAND_GAP };
  const runtime = readRuntime(module.ai?.workflowRuntime, template);
  const { nodes } = expandTemplate(template, { ...(module as unknown as ModuleNode), x: origin.x, y: origin.y }, { ...runtime, nodeSnapshots: {} }, [], () => randomId().slice(0, 8));
  const canvasIds = new Map(nodes.map((n) => [n.id, makeCanvasNodeId(randomId(), n.ai ? 'ai' : n.item.type || 'text', model.activeCanvasId)]));
  const byTemplateId = new Map(template.nodes.map((t) => [t.id, t]));
  const placed: CanvasNodeRecord[] = nodes.map((n) => {
    const t = byTemplateId.get(n.templateNodeId)!;
    const id = canvasIds.get(n.id)!;
    const outside = t.acceptsExternalInputs ? (module.inputs ?? []) : [];
    return {
      id,
      x: n.x,
      y: n.y,
      width: n.width,
      height: n.height,
      item: { ...n.item, id: randomId(), createdAt: Date.now() } as CanvasNodeRecord['item'],
      inputs: [...n.inputs.map((i) => canvasIds.get(i)).filter((i): i is string => Boolean(i)), ...outside],
      ...(n.ai ? { ai: { ...n.ai, status: 'idle', outputs: [] } as CanvasNodeRecord['ai'] } : {}),
      ...(n.textMode ? { textMode: n.textMode } : {}),
      ...(n.designAgentConfig ? { designAgentConfig: n.designAgentConfig } : {}),
      workflowGroup: {
        moduleId,
        templateNodeId: n.templateNodeId,
        ...(t.internalSlot ? { internalSlot: t.internalSlot } : {}),
        ...(t.bridgeType ? { bridgeType: t.bridgeType } : {}),
        ...(t.acceptsExternalInputs ? { acceptsExternalInputs: true, externalInputTypes: t.externalInputTypes } : {}),
        ...(t.fixedInput ? { fixedInput: true } : {}),
        ...(t.outputType ? { outputType: t.outputType } : {}),
      },
    };
  });
  model.pushUndo(moduleEditTexts.expand);
  model.ensureBoardCovers(Math.max(...placed.map((p) => p.x + p.width)), Math.max(...placed.map((p) => p.y + p.height)));
  model.updateCanvasNodes((list) => [
    ...list.map((n) => (n.id === moduleId ? withAi(n, { workflowExpanded: { nodeIds: placed.map((p) => p.id), origin } }) : n)),
    ...placed,
  ]);
  model.setSelection(placed.map((p) => p.id));
  return placed.map((p) => p.id);
}

function expandedNodes(model: CanvasModel, module: CanvasNodeRecord): CanvasNodeRecord[] {
  const e = expansionOf(module);
  if (!e) return [];
  const ids = new Set(e.nodeIds);
  return model.nodes.filter((n) => ids.has(n.id) && groupOf(n)?.moduleId === module.id);
}

const moduleReset = { status: 'idle', error: '', outputs: [], workflowReport: undefined };

/** The template made from the module's expanded nodes, or null when it cannot be read. */
function templateFromExpansion(model: CanvasModel, module: CanvasNodeRecord, template: WorkflowTemplate): WorkflowTemplate | null {
  const nodes = expandedNodes(model, module);
  if (nodes.length === 0) return null;
  return readWorkflowTemplate({ ...template, nodes: templateNodesOf(nodes, expansionOf(module)!.origin) });
}

/** Folds an expanded module (named by it or one of its nodes) back: its nodes' edits become the module's template. */
export function collapseModule(model: CanvasModel, nodeId: string): boolean {
  const node = model.nodes.find((n) => n.id === nodeId);
  const moduleId = isModule(node) ? nodeId : groupOf(node)?.moduleId;
  const module = model.nodes.find((n) => n.id === moduleId);
  const template = module ? readWorkflowTemplate(module.ai?.workflowTemplate) : null;
  if (!module || !template || !expansionOf(module)) return false;
  const next = templateFromExpansion(model, module, template);
  if (!next) {
    model.showToast(moduleEditTexts.updateFailed);
    return false;
  }
  const changed = JSON.stringify(next.nodes) !== JSON.stringify(template.nodes);
  const gone = new Set(expandedNodes(model, module).map((n) => n.id));
  model.pushUndo(moduleEditTexts.collapse);
  model.updateCanvasNodes((list) =>
    list
      .filter((n) => !gone.has(n.id))
      .map((n) => {
        if (n.id !== module.id) return n.inputs?.some((i) => gone.has(i)) ? { ...n, inputs: n.inputs.filter((i) => !gone.has(i)) } : n;
        const runtime = readRuntime(n.ai?.workflowRuntime);
        return withAi(n, { workflowExpanded: undefined, workflowTemplate: next, ...(changed ? { ...moduleReset, workflowRuntime: { nodeSnapshots: {}, internalSlotBindings: runtime.internalSlotBindings } } : {}) });
      }),
  );
  model.setSelection([module.id]);
  return true;
}

/** A template's nodes replaced (hint recomputed unless given); modules using it take it and go back to idle. */
export function updateTemplateNodes(model: CanvasModel, templateId: string | null, nodes: readonly CanvasNodeRecord[], hint = '', origin?: { x: number; y: number }): WorkflowTemplate | null {
  const old = templateId ? offeredWorkflows().find((t) => t.id === templateId) : undefined;
  if (!old) {
    model.showToast(moduleEditTexts.chooseToEdit);
    return null;
  }
  const next = nodes.length > 0 ? readWorkflowTemplate({ ...old, builtin: false, hint: hint.trim() || hintOf(nodes), nodes: templateNodesOf(nodes, origin) }) : null;
  if (!next) {
    model.showToast(moduleEditTexts.updateFailed);
    return null;
  }
  storeWorkflows([next], IMPORTED_LIST_LIMIT);
  const users = model.nodes.filter((n) => isModule(n) && n.ai?.presetId === old.id).map((n) => n.id);
  if (users.length > 0) {
    model.editNodes(users, (n) => {
      const runtime = readRuntime(n.ai?.workflowRuntime);
      return withAi(n, { ...moduleReset, presetHint: next.hint, workflowTemplate: next, workflowRuntime: { nodeSnapshots: {}, internalSlotBindings: runtime.internalSlotBindings } });
    });
  }
  model.showToast(moduleEditTexts.updated(next.label));
  return next;
}

/** "修改工作流" on an expanded module: its nodes as they stand become the saved template. */
export function modifyModuleWorkflow(model: CanvasModel, moduleId: string): WorkflowTemplate | null {
  const module = model.nodes.find((n) => n.id === moduleId);
  const e = expansionOf(module);
  if (!module || !e) return null;
  const saved = updateTemplateNodes(model, String(module.ai?.presetId ?? ''), expandedNodes(model, module), '', e.origin);
  if (saved) model.editNodes([module.id], (n) => withAi(n, { workflowExpanded: e }));
  return saved;
}
