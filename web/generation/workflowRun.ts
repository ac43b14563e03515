// A workflow module's run: its preconditions, the runtime nodes expanded from the template, the
// order and waves over their dependencies, one lock per canvas and module, and the outcome on the
// module (output slots, summary, toast, notification) with a run report at every change.
// The canvas side comes in as a host.
import { readRuntime, type SlotAsset, type WorkflowRuntimeRecord } from './workflowLibrary';
import { isImageGenerator, readWorkflowTemplate, userRequestText, type WorkflowNode, type WorkflowTemplate } from './workflowRecords';

export type TaskState = 'waiting' | 'ready' | 'running' | 'success' | 'failed' | 'skipped';

export interface RuntimeOutput {
  id?: string;
  status?: string;
  mediaType?: string;
  path?: string;
  url?: string;
  thumbnail?: string;
  sourceUrl?: string;
  name?: string;
  prompt?: string;
  error?: string;
  width?: number;
  height?: number;
  [key: string]: unknown;
}

export interface RuntimeNode {
  id: string;
  templateNodeId: string;
  x: number;
  y: number;
  width: number;
  height: number;
  item: WorkflowNode['item'] & { id?: string };
  inputs: string[];
  ai?: Record<string, unknown> & { type?: string; status?: string; error?: string; outputs?: RuntimeOutput[] };
  textMode?: string;
  designAgentConfig?: Record<string, unknown>;
  internalSlot?: WorkflowNode['internalSlot'];
  bridgeType?: string;
  acceptsExternalInputs?: boolean;
  externalInputTypes?: string[];
  hidden?: boolean;
  /** A Design Agent node's text once it ran. */
  agentResult?: string;
}

export interface ModuleAi {
  type?: string;
  status?: string;
  error?: string;
  presetLabel?: string;
  workflowTemplate?: unknown;
  workflowRuntime?: unknown;
  outputs?: RuntimeOutput[];
  [key: string]: unknown;
}

export interface ModuleNode {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  item: { content?: string; name?: string; [key: string]: unknown };
  inputs?: string[];
  ai?: ModuleAi;
}

export interface ExternalNode {
  id: string;
  item: { type?: string; [key: string]: unknown };
  ai?: { type?: string; [key: string]: unknown };
  textMode?: string;
}

export interface RunReport {
  workflowId: string;
  workflowNodeId: string;
  workflowName: string;
  status: 'running' | 'success' | 'partial' | 'error';
  completedAt: number;
  completedSteps: number;
  totalSteps: number;
  tasks: Array<{ id: string; label: string; status: TaskState }>;
  textAssets: Array<{ nodeId: string; title: string; content: string; agentRole?: string; artifactType?: string }>;
  glimraReferences: unknown[];
  generationResults: Array<{ id: string; nodeId: string; name: string; mediaType: 'image'; url?: string; thumbnail?: string; status: 'success' | 'error' }>;
  error?: string;
}

export interface WorkflowRunHost {
  canvasId: string;
  module(): ModuleNode | undefined;
  /** The canvas nodes outside the module (what is wired into it). */
  externalNodes(): readonly ExternalNode[];
  patchModule(update: (ai: ModuleAi) => Partial<ModuleAi>): void;
  select(): void;
  toast(message: string): void;
  notify(title: string, body: string): void;
  report(report: RunReport): void;
  saveCanvas(): Promise<void> | void;
  /** Runs one image node (the canvas generation run); `update` patches its `ai`. */
  runImage(node: RuntimeNode, sources: readonly RuntimeNode[], update: (patch: (ai: NonNullable<RuntimeNode['ai']>) => Record<string, unknown>) => void): Promise<void>;
  /** Runs one Design Agent node; gives its text. */
  /** A Design Agent step: the texts reaching it, and the nodes it reads (its pictures among them). */
  runAgent(node: RuntimeNode, context: { texts: string[]; sources: RuntimeNode[] }): Promise<string>;
  shortMessage(error: unknown): string;
  newId(): string;
}

export const runTexts = {
  selectModule: '先选中一个工作流模块',
  needModule: '请先选中一个工作流模块',
  needSlot: (label: string) => `请先设置「${label}」`,
  needSlots: (labels: readonly string[]) => `请先设置：${labels.map((l) => `「${l}」`).join('、')}`,
  needRequest: (label: string) => `请输入${label}后再运行`,
  noImageNode: '工作流内部没有生图节点',
  locked: '这个工作流正在运行，请等待完成后再重试',
  started: (label: string, n: number) => `开始运行工作流「${label}」：${n} 个内部节点`,
  upstreamFailed: '上游依赖失败',
  stuck: 'DAG 调度无法继续，可能存在未满足的依赖',
  agentEmpty: 'Agent API 没有返回文字结果',
  agentFailed: (message: string) => `运行失败：${message}`,
  imageEmpty: '图片生成节点没有返回可用结果',
  noOutput: '没有生成这个输出',
  summary: (n: number, skipped: number, first: { name: string; message: string } | null) =>
    `内部 ${n} 个节点失败/跳过${skipped > 0 ? `（跳过 ${skipped} 个）` : ''}${first ? `；首个错误：${first.name}：${first.message}` : ''}`,
  missingOutputs: '部分终端输出没有生成',
  toastPartial: (label: string, ok: number, bad: number) => `工作流「${label}」部分完成：成功 ${ok} 个，失败/中断 ${bad} 个`,
  toastMissing: (label: string) => `工作流「${label}」部分输出缺失`,
  toastDone: (label: string, n: number) => `工作流「${label}」完成：生成 ${n} 张结果`,
  notifyDone: (label: string) => `工作流「${label}」已完成`,
  notifyPartial: (label: string) => `工作流「${label}」部分完成`,
  outputName: (n: number) => `输出 ${n}`,
  taskLabel: (n: number) => `任务 ${n}`,
  rerunUndo: '再次运行工作流',
  rerunToast: '已复制工作流模块，开始再次运行',
  moduleName: (label: string) => `工作流 ${label}`,
} as const;

// ---- the run lock ----

const locks = new Map<string, string>();

export const runLockKey = (canvasId: string, moduleId: string) => `${canvasId}:workflow:${moduleId}`;

export function acquireRunLock(canvasId: string, moduleId: string, requestId: string): boolean {
  const key = runLockKey(canvasId, moduleId);
  if (locks.has(key)) return false;
  locks.set(key, requestId);
  return true;
}

export function releaseRunLock(canvasId: string, moduleId: string, requestId: string): void {
  const key = runLockKey(canvasId, moduleId);
  if (locks.get(key) === requestId) locks.delete(key);
}

export function isRunLocked(canvasId: string, moduleId: string): boolean {
  return locks.has(runLockKey(canvasId, moduleId));
}

// ---- the graph ----

/** An AI image node, or a Design Agent text node (not plain, with inputs). */
export function isExecutable(n: RuntimeNode): boolean {
  if (n.ai?.type === 'image-generator') return true;
  return n.item.type === 'text' && !n.ai && n.textMode !== 'plain' && n.inputs.length > 0;
}

const isAgent = (n: RuntimeNode) => !n.ai && isExecutable(n);

/** Executable nodes in order: topological over their executable inputs, ties by x then y; a cycle's rest by position. */
export function executionOrder(nodes: readonly RuntimeNode[]): RuntimeNode[] {
  const exec = nodes.filter(isExecutable);
  const ids = new Set(exec.map((n) => n.id));
  const byPos = (a: RuntimeNode, b: RuntimeNode) => a.x - b.x || a.y - b.y;
  const deps = new Map(exec.map((n) => [n.id, new Set(n.inputs.filter((i) => ids.has(i) && i !== n.id))] as const));
  const done = new Set<string>();
  const order: RuntimeNode[] = [];
  let free = exec.filter((n) => deps.get(n.id)!.size === 0).sort(byPos);
  while (free.length > 0) {
    const next: RuntimeNode[] = [];
    for (const n of free) {
      order.push(n);
      done.add(n.id);
    }
    for (const n of exec) {
      if (done.has(n.id) || next.includes(n)) continue;
      if ([...deps.get(n.id)!].every((d) => done.has(d))) next.push(n);
    }
    free = next.sort(byPos);
  }
  return [...order, ...exec.filter((n) => !done.has(n.id)).sort(byPos)];
}

export function dependenciesOf(n: RuntimeNode, nodes: readonly RuntimeNode[]): string[] {
  const exec = new Set(nodes.filter(isExecutable).map((x) => x.id));
  return n.inputs.filter((i) => exec.has(i) && i !== n.id);
}

/** The template's nodes as runtime nodes with fresh ids, placed from the module, snapshots and slot pictures applied. */
export function expandTemplate(
  template: WorkflowTemplate,
  module: ModuleNode,
  runtime: WorkflowRuntimeRecord,
  externalInputs: readonly ExternalNode[],
  newId: () => string,
): { nodes: RuntimeNode[]; idMap: Map<string, string> } {
  const idMap = new Map<string, string>(template.nodes.map((n) => [n.id, `${module.id}:wf:${n.id}:${newId()}`]));
  const accepts = (n: ExternalNode) => {
    const t = n.item.type;
    if (template.userInput.acceptImages && (t === 'image' || n.ai?.type === 'image-generator' || n.ai?.type === 'workflow' || n.ai?.type === 'generated-image')) return true;
    if (template.userInput.acceptFiles && t === 'file') return true;
    return t === 'text';
  };
  const wired = externalInputs.filter(accepts);
  const nodes = template.nodes.map((t): RuntimeNode => {
    const snap = runtime.nodeSnapshots[t.id];
    const item = { ...t.item, ...((snap?.item as object | undefined) ?? {}) } as RuntimeNode['item'];
    const node: RuntimeNode = {
      id: idMap.get(t.id)!,
      templateNodeId: t.id,
      x: module.x + t.x,
      y: module.y + t.y,
      width: t.width,
      height: t.height,
      item: { ...item, id: `${idMap.get(t.id)!}:item` },
      inputs: t.inputs.map((i) => idMap.get(i)).filter((i): i is string => Boolean(i)),
      ...(t.ai ? { ai: { ...t.ai, ...((snap?.ai as object | undefined) ?? {}) } as RuntimeNode['ai'] } : {}),
      ...(t.textMode ? { textMode: t.textMode } : {}),
      ...(t.designAgentConfig ? { designAgentConfig: t.designAgentConfig } : {}),
      ...(t.contextRouting === 'auto' ? { contextRouting: 'auto' } : {}),
      ...(t.internalSlot ? { internalSlot: t.internalSlot } : {}),
      ...(t.bridgeType ? { bridgeType: t.bridgeType } : {}),
      ...(t.acceptsExternalInputs ? { acceptsExternalInputs: true, externalInputTypes: t.externalInputTypes ?? ['image', 'text'] } : {}),
    };
    if (typeof (snap as { agentResult?: unknown } | undefined)?.agentResult === 'string') node.agentResult = (snap as { agentResult: string }).agentResult;
    if (t.internalSlot) {
      const first: SlotAsset | undefined = runtime.internalSlotBindings[t.internalSlot.id]?.assets[0];
      const d = t.internalSlot.defaultValue;
      const picture = first ?? (d ? { path: d.path, url: d.url, sourceItemId: d.sourceItemId } : undefined);
      if (picture) node.item = { ...node.item, type: 'image', path: picture.path, url: picture.url, thumbnail: picture.thumbnail ?? picture.url, sourceItemId: picture.sourceItemId };
    }
    if (node.acceptsExternalInputs) {
      const types = new Set(node.externalInputTypes ?? []);
      for (const e of wired) {
        const kind = e.item.type === 'text' ? 'text' : e.item.type === 'video' ? 'video' : 'image';
        if (types.has(kind) && !node.inputs.includes(e.id)) node.inputs.push(e.id);
      }
    }
    return node;
  });
  return { nodes, idMap };
}

/** Where the request goes: nodes taking outside text, else executables without executable inputs, else the first executable. */
export function requestTargets(nodes: readonly RuntimeNode[]): RuntimeNode[] {
  const text = nodes.filter((n) => n.acceptsExternalInputs && (n.externalInputTypes ?? []).includes('text'));
  if (text.length > 0) return text;
  const exec = nodes.filter(isExecutable);
  const roots = exec.filter((n) => dependenciesOf(n, nodes).length === 0);
  if (roots.length > 0) return roots;
  return exec.slice(0, 1);
}

const outputsOf = (n: RuntimeNode): RuntimeOutput[] => (Array.isArray(n.ai?.outputs) ? (n.ai!.outputs as RuntimeOutput[]) : []);
const localSuccess = (n: RuntimeNode) => outputsOf(n).filter((o) => o?.status === 'success' && Boolean(o.path));
const slotCount = (n: RuntimeNode) => Math.min(64, Math.max(1, Math.round(Number(n.ai?.count) || 1)));
const nameOf = (n: RuntimeNode, i: number) => String(n.item.name || (n.ai?.presetLabel as string | undefined) || runTexts.taskLabel(i + 1));

/** The final image nodes: image nodes no executable node consumes. */
export function finalImageNodes(nodes: readonly RuntimeNode[]): RuntimeNode[] {
  const consumed = new Set(nodes.filter(isExecutable).flatMap((n) => n.inputs));
  return nodes.filter((n) => isImageGenerator(n as unknown as WorkflowNode) && !consumed.has(n.id));
}

export function outputSlots(moduleId: string, finals: readonly RuntimeNode[]): RuntimeOutput[] {
  const slots: RuntimeOutput[] = [];
  let n = 0;
  for (const node of finals) {
    for (let i = 0; i < slotCount(node) && slots.length < 64; i++) {
      n += 1;
      slots.push({
        id: `${moduleId}_workflow_final_output_${node.templateNodeId}_${i}`,
        status: 'working',
        mediaType: 'image',
        name: String(node.item.name || runTexts.outputName(n)),
        prompt: String(node.ai?.presetPrompt ?? ''),
        nodeId: node.templateNodeId,
        width: 1024,
        height: 576,
      });
    }
  }
  return slots;
}

export interface Preflight {
  ok: boolean;
  error?: string;
  template?: WorkflowTemplate;
}

/** The refusals before a run, in order. */
export function preflight(module: ModuleNode | undefined, canvasId: string): Preflight {
  const template = module?.ai?.type === 'workflow' ? readWorkflowTemplate(module.ai.workflowTemplate) : null;
  if (!module || !template) return { ok: false, error: runTexts.needModule };
  const runtime = readRuntime(module.ai?.workflowRuntime, template);
  const missing = template.nodes
    .filter((n) => n.internalSlot?.required)
    .filter((n) => (runtime.internalSlotBindings[n.internalSlot!.id]?.assets.length ?? 0) < Math.max(1, n.internalSlot!.minItems) && !n.internalSlot!.defaultValue)
    .map((n) => n.internalSlot!.label);
  if (missing.length === 1) return { ok: false, error: runTexts.needSlot(missing[0]), template };
  if (missing.length > 1) return { ok: false, error: runTexts.needSlots(missing), template };
  if (template.userInput.enabled && template.userInput.required && !String(module.item.content ?? '').trim()) {
    return { ok: false, error: runTexts.needRequest(template.userInput.label || '用户需求'), template };
  }
  if (!template.nodes.some((n) => n.ai?.type === 'image-generator')) return { ok: false, error: runTexts.noImageNode, template };
  if (isRunLocked(canvasId, module.id)) return { ok: false, error: runTexts.locked, template };
  return { ok: true, template };
}

/** Runs a module; gives the final report (null when refused). */
export async function runWorkflowModule(host: WorkflowRunHost): Promise<RunReport | null> {
  const module = host.module();
  const check = preflight(module, host.canvasId);
  const refuse = (text: string) => {
    host.patchModule(() => ({ status: 'error', error: text }));
    host.select();
    host.toast(text);
    return null;
  };
  if (!check.ok || !module || !check.template) return refuse(check.error ?? runTexts.needModule);
  const template = check.template;
  const requestId = `workflow-${Date.now().toString(36)}-${host.newId()}`;
  if (!acquireRunLock(host.canvasId, module.id, requestId)) return refuse(runTexts.locked);

  const runtime = readRuntime(module.ai?.workflowRuntime, template);
  const label = template.label;
  const moduleInputs = new Set(module.inputs ?? []);
  const external = host.externalNodes().filter((n) => moduleInputs.has(n.id));
  const { nodes } = expandTemplate(template, module, runtime, external, host.newId);
  const request = userRequestText(template.userInput, String(module.item.content ?? ''));
  if (request) {
    const id = `${module.id}:workflow-user-input`;
    const targets = requestTargets(nodes);
    nodes.push({ id, templateNodeId: id, x: module.x, y: module.y, width: 1, height: 1, item: { type: 'text', content: request, name: template.userInput.label }, inputs: [], textMode: 'plain', hidden: true });
    for (const t of targets) if (!t.inputs.includes(id)) t.inputs.push(id);
  }
  const order = executionOrder(nodes);
  const state = new Map<string, TaskState>(order.map((n) => [n.id, 'waiting']));
  const errors = new Map<string, string>();
  const finals = finalImageNodes(nodes);
  const slots = outputSlots(module.id, finals);
  const byId = new Map(nodes.map((n) => [n.id, n] as const));
  const externalById = new Map(external.map((n) => [n.id, n] as const));

  const snapshots = (): WorkflowRuntimeRecord => {
    const out: WorkflowRuntimeRecord = { nodeSnapshots: { ...runtime.nodeSnapshots }, internalSlotBindings: runtime.internalSlotBindings };
    for (const n of nodes) {
      if (n.hidden || !isExecutable(n)) continue;
      out.nodeSnapshots[n.templateNodeId] = n.ai ? { ai: { ...n.ai } } : { item: { ...n.item }, ...(n.agentResult ? { agentResult: n.agentResult } : {}) };
    }
    return out;
  };
  const report = (status: RunReport['status'], error?: string): RunReport => {
    const r: RunReport = {
      workflowId: template.id,
      workflowNodeId: module.id,
      workflowName: label,
      status,
      completedAt: Date.now(),
      completedSteps: order.filter((n) => state.get(n.id) === 'success').length,
      totalSteps: order.length,
      tasks: order.map((n, i) => ({ id: n.templateNodeId, label: nameOf(n, i), status: state.get(n.id)! })),
      textAssets: order
        .filter((n) => isAgent(n) && n.agentResult)
        .map((n) => ({
          nodeId: n.templateNodeId,
          title: String(n.item.name ?? ''),
          content: n.agentResult!,
          ...(n.designAgentConfig?.agentRole ? { agentRole: String(n.designAgentConfig.agentRole) } : {}),
          ...(n.designAgentConfig?.outputArtifactType ? { artifactType: String(n.designAgentConfig.outputArtifactType) } : {}),
        })),
      glimraReferences: [],
      generationResults: order
        .filter((n) => n.ai)
        .flatMap((n) =>
          outputsOf(n)
            .filter((o) => o?.status === 'success' || o?.status === 'error')
            .map((o, i) => ({
              id: String(o.id ?? `${n.templateNodeId}-${i}`),
              nodeId: n.templateNodeId,
              name: String(o.name ?? n.item.name ?? ''),
              mediaType: 'image' as const,
              ...(o.url ? { url: o.url } : {}),
              ...(o.thumbnail ? { thumbnail: o.thumbnail } : {}),
              status: o.status === 'success' ? ('success' as const) : ('error' as const),
            })),
        ),
      ...(error ? { error } : {}),
    };
    host.report(r);
    return r;
  };

  try {
    host.patchModule(() => ({ status: 'working', error: '', outputs: slots, workflowRuntime: snapshots() }));
    host.toast(runTexts.started(label, order.length));
    report('running');

    // What an image run sees: agent nodes read as their result, outside inputs as they are.
    const sourceView = (): RuntimeNode[] => [
      ...nodes.map((n) => (isAgent(n) && n.agentResult ? { ...n, item: { ...n.item, remark: n.agentResult } } : n)),
      ...(external as unknown as RuntimeNode[]),
    ];
    // Texts reaching a node: agent results, and text or file nodes walked through to what feeds them.
    const upstreamTexts = (n: RuntimeNode): string[] => {
      const out: string[] = [];
      const seen = new Set<string>([n.id]);
      const add = (t: string) => {
        const v = t.trim();
        if (v && !out.includes(v)) out.push(v);
      };
      const walk = (ids: readonly string[]) => {
        for (const id of ids) {
          if (seen.has(id)) continue;
          seen.add(id);
          const src = byId.get(id);
          if (src) {
            if (isAgent(src)) {
              add(src.agentResult ?? '');
              continue;
            }
            if (src.item.type === 'text' || src.item.type === 'file') add(String(src.item.remark || src.item.content || ''));
            if (!src.ai) walk(src.inputs);
            continue;
          }
          const e = externalById.get(id);
          if (e && (e.item.type === 'text' || e.item.type === 'file')) add(String(e.item.content ?? ''));
        }
      };
      walk(n.inputs);
      return out;
    };
    const fail = (n: RuntimeNode, message: string) => {
      state.set(n.id, 'failed');
      errors.set(n.id, message);
    };
    const runOne = async (n: RuntimeNode) => {
      state.set(n.id, 'running');
      report('running');
      if (isAgent(n)) {
        try {
          const text = (await host.runAgent(n, { texts: upstreamTexts(n), sources: sourceView() })).trim();
          if (!text) {
            fail(n, runTexts.agentEmpty);
            n.agentResult = '';
          } else {
            n.agentResult = text;
            state.set(n.id, 'success');
          }
        } catch (error) {
          const message = host.shortMessage(error);
          fail(n, message);
          n.agentResult = runTexts.agentFailed(message);
        }
      } else if (n.ai?.type === 'image-generator') {
        if (n.ai.status === 'success' && localSuccess(n).length > 0) {
          state.set(n.id, 'success');
        } else {
          try {
            await host.runImage(n, sourceView(), (patch) => {
              n.ai = { ...n.ai, ...patch(n.ai ?? {}) };
            });
          } catch (error) {
            n.ai = { ...n.ai, status: 'error', error: host.shortMessage(error) };
          }
          if (localSuccess(n).length > 0) state.set(n.id, 'success');
          else {
            const firstError = outputsOf(n).find((o) => o?.status === 'error' && o.error)?.error;
            fail(n, String(n.ai?.error || firstError || runTexts.imageEmpty));
          }
        }
      } else {
        state.set(n.id, 'success');
      }
      host.patchModule(() => ({ workflowRuntime: snapshots() }));
      report('running');
    };

    for (;;) {
      const open = order.filter((n) => state.get(n.id) === 'waiting' || state.get(n.id) === 'ready');
      if (open.length === 0) break;
      let changed = false;
      for (const n of open) {
        if (state.get(n.id) !== 'waiting') continue;
        const deps = dependenciesOf(n, nodes).map((d) => state.get(d));
        if (deps.some((s) => s === 'failed' || s === 'skipped')) {
          state.set(n.id, 'skipped');
          errors.set(n.id, runTexts.upstreamFailed);
          if (n.ai) n.ai = { ...n.ai, status: 'error', error: runTexts.upstreamFailed };
          else n.agentResult = runTexts.upstreamFailed;
          changed = true;
        } else if (deps.every((s) => s === 'success')) {
          state.set(n.id, 'ready');
          changed = true;
        }
      }
      const ready = order.filter((n) => state.get(n.id) === 'ready');
      if (ready.length > 0) {
        await Promise.all(ready.map(runOne));
        continue;
      }
      if (!changed) {
        for (const n of order) {
          if (state.get(n.id) !== 'waiting') continue;
          state.set(n.id, 'skipped');
          errors.set(n.id, runTexts.stuck);
          if (n.ai) n.ai = { ...n.ai, status: 'error', error: runTexts.stuck };
          else n.agentResult = runTexts.stuck;
        }
        break;
      }
    }

    // ---- outcome ----
    const bad = order.filter((n) => state.get(n.id) === 'failed' || state.get(n.id) === 'skipped');
    const skipped = bad.filter((n) => state.get(n.id) === 'skipped').length;
    const firstFailed = order.find((n) => state.get(n.id) === 'failed');
    const summary = bad.length > 0 ? runTexts.summary(bad.length, skipped, firstFailed ? { name: nameOf(firstFailed, order.indexOf(firstFailed)), message: errors.get(firstFailed.id) ?? '' } : null) : '';
    const filled = slots.map((slot) => {
      const node = finals.find((f) => f.templateNodeId === slot.nodeId);
      const index = Number(String(slot.id).slice(String(slot.id).lastIndexOf('_') + 1));
      const out = node ? localSuccess(node)[index] : undefined;
      if (out) return { ...slot, ...out, id: slot.id, nodeId: slot.nodeId, name: slot.name, status: 'success', error: '' };
      return { ...slot, status: 'error', error: summary || runTexts.noOutput };
    });
    const good = filled.filter((s) => s.status === 'success').length;
    const succeeded = order.filter((n) => state.get(n.id) === 'success').length;
    let final: RunReport;
    if (bad.length > 0 || good < slots.length) {
      const error = summary || runTexts.missingOutputs;
      host.patchModule(() => ({ status: 'error', error, outputs: filled, generatedAt: Date.now(), workflowRuntime: snapshots() }));
      host.toast(bad.length > 0 ? runTexts.toastPartial(label, succeeded, bad.length) : runTexts.toastMissing(label));
      host.notify(runTexts.notifyPartial(label), error);
      final = report(succeeded > 0 ? 'partial' : 'error', error);
    } else {
      host.patchModule(() => ({ status: 'success', error: '', outputs: filled, generatedAt: Date.now(), workflowRuntime: snapshots() }));
      host.toast(runTexts.toastDone(label, good));
      host.notify(runTexts.notifyDone(label), runTexts.toastDone(label, good));
      final = report('success');
    }
    return final;
  } finally {
    releaseRunLock(host.canvasId, module.id, requestId);
    await Promise.resolve(host.saveCanvas()).catch(() => undefined);
  }
}

/** A module as a new canvas node for a template. */
export function newWorkflowModule(template: WorkflowTemplate, position: { x: number; y: number }, ids: { nodeId: string; itemId: string }, now = Date.now()): ModuleNode & { [key: string]: unknown } {
  const slots = template.nodes.filter((n) => n.internalSlot).length;
  return {
    id: ids.nodeId,
    x: Math.max(24, position.x),
    y: Math.max(24, position.y),
    width: 590,
    height: 58 + 12 + 220 + 12 + 44 + 12 + 118 + 12 + 52 + (slots > 0 ? 86 * slots + 16 : 0) + 32,
    item: { id: ids.itemId, type: 'text', name: runTexts.moduleName(template.label), content: '', createdAt: now, isQuickAccess: false },
    inputs: [],
    ai: {
      type: 'workflow',
      status: 'idle',
      error: '',
      presetId: template.id,
      presetLabel: template.label,
      presetHint: template.hint,
      userInputs: { images: template.userInput.acceptImages, files: template.userInput.acceptFiles },
      workflowTemplate: template,
      workflowRuntime: { nodeSnapshots: {}, internalSlotBindings: {} },
      outputs: [],
    },
  };
}
