// The workflow library: the user's saved templates and hidden built-ins (local storage), the list
// the menu offers, deleting and importing, and the JSON files of templates and filled-in
// instances with their pictures embedded.
import { readJson, writeJson } from '../shared/storage';
import { readPreset, type PromptPreset } from './promptPresets';
import { BUILTIN_WORKFLOWS, BUILTIN_WORKFLOW_IDS } from './workflowBuiltins';
import {
  cut,
  isFixedImage,
  randomBase36,
  readWorkflowTemplate,
  WITHDRAWN_WORKFLOW_IDS,
  type WorkflowNode,
  type WorkflowTemplate,
} from './workflowRecords';

export const CUSTOM_WORKFLOWS_KEY = 'mobrel_canvas_custom_workflows';
export const HIDDEN_BUILTIN_WORKFLOWS_KEY = 'mobrel_canvas_hidden_builtin_workflows';
export const TEMPLATE_FILE_TYPE = 'quillory-canvas-templates';
export const INSTANCE_FILE_TYPE = 'quillory-workflow-instance';
export const SAVED_LIST_LIMIT = 24;
export const IMPORTED_LIST_LIMIT = 48;

const rec = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export const libraryTexts = {
  chooseToDelete: '请先选择要删除的工作流',
  confirmOne: '删除工作流预设？',
  confirmMany: (n: number) => `删除 ${n} 个工作流预设？`,
  confirmMessage: (n: number, builtins: number) =>
    `将删除已勾选的 ${n} 个工作流${builtins > 0 ? `，其中 ${builtins} 个内置工作流会从列表隐藏` : ''}。画布上已有工作流模块会保留当前快照。`,
  deletedHidden: (n: number) => `已删除 ${n} 个工作流，内置项已从列表隐藏`,
  deleted: (n: number) => `已删除 ${n} 个工作流`,
  chooseToExport: '请选择要导出的工作流',
  noInstance: '没有可导出的工作流实例',
  nothingToExport: '没有可导出的内容',
  exported: '已导出 JSON 文件',
  exportedInstance: '已导出工作流实例及槽位图片',
  exportFailed: (message: string) => (message ? `导出失败：${message}` : '导出失败'),
  imported: (a: number, b: number, c: number) => `已导入 ${a} 个预设、${b} 个工作流、${c} 个工作流实例`,
  nothingImported: '没有找到可导入的预设或工作流',
  importFailed: (message: string) => (message ? `导入失败：${message}` : '导入失败，请检查 JSON 文件'),
  fixedUnreadable: (name: string, reason: string) => `固定参考图“${name}”无法读取${reason ? `：${reason}` : ''}`,
  slotUnreadable: (slot: string) => `槽位“${slot}”中的图片无法读取，实例导出已停止`,
  slotCacheFailed: (label: string) => `槽位“${label}”默认图片缓存失败`,
  fixedCacheFailed: (name: string) => `固定参考图“${name}”缓存失败`,
} as const;

/** Saved templates as stored: unreadable entries, built-in flags and withdrawn ids dropped. */
export function readCustomWorkflows(raw: unknown = readJson(CUSTOM_WORKFLOWS_KEY)): WorkflowTemplate[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .map((v) => readWorkflowTemplate(v))
    .filter((t): t is WorkflowTemplate => t !== null && !WITHDRAWN_WORKFLOW_IDS.has(t.id))
    .map((t) => ({ ...t, builtin: false }));
}

export function readHiddenBuiltinWorkflows(raw: unknown = readJson(HIDDEN_BUILTIN_WORKFLOWS_KEY)): string[] {
  return Array.isArray(raw) ? [...new Set(raw.filter((v): v is string => typeof v === 'string'))] : [];
}

export function writeCustomWorkflows(list: readonly WorkflowTemplate[]): void {
  writeJson(CUSTOM_WORKFLOWS_KEY, list.map((t) => ({ ...t, builtin: false })));
}

const isVideoOnly = (t: WorkflowTemplate) => !t.nodes.some((n) => n.ai?.type === 'image-generator');

/** Built-ins not hidden (each replaced by a saved one of the same id), then the other saved ones. */
export function offeredWorkflows(custom: readonly WorkflowTemplate[] = readCustomWorkflows(), hidden: readonly string[] = readHiddenBuiltinWorkflows()): WorkflowTemplate[] {
  const hiddenSet = new Set(hidden);
  const byId = new Map(custom.map((t) => [t.id, t] as const));
  const shown = BUILTIN_WORKFLOWS.filter((t) => !hiddenSet.has(t.id)).map((t) => byId.get(t.id) ?? t);
  const rest = custom.filter((t) => !BUILTIN_WORKFLOW_IDS.has(t.id) || hiddenSet.has(t.id));
  const seen = new Set<string>();
  return [...shown, ...rest].filter((t) => !isVideoOnly(t) && (seen.has(t.id) ? false : (seen.add(t.id), true)));
}

/** Deletes the chosen templates: saved ones go, built-ins are hidden. Gives the toast. */
export function deleteWorkflows(ids: readonly string[]): string {
  if (ids.length === 0) return libraryTexts.chooseToDelete;
  const wanted = new Set(ids);
  const builtins = ids.filter((id) => BUILTIN_WORKFLOW_IDS.has(id));
  writeCustomWorkflows(readCustomWorkflows().filter((t) => !wanted.has(t.id)));
  if (builtins.length > 0) writeJson(HIDDEN_BUILTIN_WORKFLOWS_KEY, [...new Set([...readHiddenBuiltinWorkflows(), ...builtins])]);
  return builtins.length > 0 ? libraryTexts.deletedHidden(ids.length) : libraryTexts.deleted(ids.length);
}

/** Puts templates first among the saved ones; the list keeps `limit`. */
export function storeWorkflows(templates: readonly WorkflowTemplate[], limit: number): void {
  const ids = new Set(templates.map((t) => t.id));
  writeCustomWorkflows([...templates, ...readCustomWorkflows().filter((t) => !ids.has(t.id))].slice(0, limit));
}

// ---- files ----

export interface TemplateFileContent {
  presets: PromptPreset[];
  workflows: WorkflowTemplate[];
  workflowInstances: WorkflowInstanceFile[];
}

export interface SlotAsset {
  sourceItemId?: string;
  path?: string;
  url?: string;
  thumbnail?: string;
  originalUrl?: string;
  name?: string;
  [key: string]: unknown;
}

export interface WorkflowRuntimeRecord {
  nodeSnapshots: Record<string, { item?: unknown; ai?: unknown }>;
  internalSlotBindings: Record<string, { slotId: string; assets: SlotAsset[] }>;
}

export interface WorkflowInstanceFile {
  workflow: WorkflowTemplate;
  runtime: WorkflowRuntimeRecord;
}

export function readRuntime(value: unknown, template?: WorkflowTemplate): WorkflowRuntimeRecord {
  const v = rec(value) ?? {};
  const snaps = rec(v.nodeSnapshots) ?? {};
  const bindings = rec(v.internalSlotBindings) ?? {};
  const limits = new Map((template?.nodes ?? []).flatMap((n) => (n.internalSlot ? [[n.internalSlot.id, n.internalSlot.maxItems] as const] : [])));
  const out: WorkflowRuntimeRecord = { nodeSnapshots: {}, internalSlotBindings: {} };
  for (const [id, s] of Object.entries(snaps)) if (rec(s)) out.nodeSnapshots[id] = { ...rec(s)! };
  for (const [id, b] of Object.entries(bindings)) {
    const r = rec(b);
    if (!r) continue;
    const seen = new Set<string>();
    const assets = (Array.isArray(r.assets) ? r.assets : [])
      .map((a) => rec(a))
      .filter((a): a is SlotAsset => a !== null)
      .filter((a) => {
        const key = str(a.sourceItemId) || str(a.path) || str(a.url) || str(a.originalUrl);
        if (!key || seen.has(key)) return false;
        seen.add(key);
        return true;
      })
      .slice(0, limits.get(id) ?? 12);
    out.internalSlotBindings[id] = { slotId: str(r.slotId) || id, assets };
  }
  return out;
}

/** What a chosen or dropped file holds: presets, workflows and instances. */
export function readTemplateFile(value: unknown): TemplateFileContent {
  const out: TemplateFileContent = { presets: [], workflows: [], workflowInstances: [] };
  const take = (entry: unknown) => {
    const v = rec(entry);
    if (!v) return;
    if (typeof v.label === 'string' && Array.isArray(v.nodes)) {
      const t = readWorkflowTemplate(v);
      if (t) out.workflows.push(t);
    } else if (typeof v.label === 'string' && typeof v.prompt === 'string') {
      const p = readPreset(v);
      if (p) out.presets.push(p);
    }
  };
  if (Array.isArray(value)) {
    value.forEach(take);
    return out;
  }
  const v = rec(value);
  if (!v) return out;
  if (v.type === INSTANCE_FILE_TYPE && rec(v.workflow)) {
    const workflow = readWorkflowTemplate(v.workflow);
    if (workflow) out.workflowInstances.push({ workflow, runtime: readRuntime(v.runtime, workflow) });
    return out;
  }
  if ('presets' in v || 'workflows' in v || 'preset' in v || 'workflow' in v) {
    for (const key of ['presets', 'workflows', 'preset', 'workflow'] as const) {
      const e = v[key];
      if (Array.isArray(e)) e.forEach(take);
      else take(e);
    }
    return out;
  }
  take(v);
  return out;
}

export function templateFile(presets: readonly PromptPreset[], workflows: readonly WorkflowTemplate[], now = new Date()): string {
  const value = {
    type: TEMPLATE_FILE_TYPE,
    version: 1,
    exportedAt: now.toISOString(),
    presets,
    workflows: workflows.map((t) => ({ ...t, builtin: false })),
  };
  return JSON.stringify(value, null, 2);
}

export function fileNameFor(label: string, fallback: string, suffix = '.json'): string {
  const name = label.trim().replace(/[\\/:*?"<>|]/g, '_') || fallback;
  return `${name}${suffix}`;
}

// ---- portable pictures ----

export type ReadImage = (source: string) => Promise<string>;
export type SaveImage = (fileName: string, dataUrl: string) => Promise<string>;

const isDataImage = (s: string) => /^data:image\/[\w.+-]+;base64,/i.test(s);
const ADDRESS_KEYS = ['path', 'url', 'thumbnail', 'sourceUrl', 'originalUrl'] as const;

class PortableError extends Error {}

/** Templates with every slot default and fixed reference picture as an embedded data URL. */
export async function makePortable(templates: readonly WorkflowTemplate[], readImage: ReadImage): Promise<WorkflowTemplate[]> {
  const out: WorkflowTemplate[] = [];
  for (const t of templates) {
    const nodes: WorkflowNode[] = [];
    for (const n of t.nodes) {
      if (n.internalSlot) {
        const d = n.internalSlot.defaultValue;
        const source = d?.url || d?.path || n.item.path || n.item.url || '';
        let data = '';
        if (source) data = isDataImage(source) ? source : await readImage(source).catch(() => '');
        const item = { ...n.item };
        for (const k of ADDRESS_KEYS) delete item[k];
        const defaultValue = data ? { url: data, ...(d?.sourceItemId ? { sourceItemId: d.sourceItemId } : {}) } : d?.sourceItemId ? { sourceItemId: d.sourceItemId } : undefined;
        const slot = { ...n.internalSlot };
        if (defaultValue) slot.defaultValue = defaultValue;
        else delete slot.defaultValue;
        nodes.push({ ...n, item, internalSlot: slot });
      } else if (isFixedImage(n)) {
        const addresses = ADDRESS_KEYS.map((k) => str(n.item[k])).filter(Boolean);
        let data = addresses.find(isDataImage) ?? '';
        let reason = '';
        for (const a of addresses) {
          if (data) break;
          try {
            const read = await readImage(a);
            if (isDataImage(read)) data = read;
          } catch (error) {
            reason ||= error instanceof Error ? error.message : String(error ?? '');
          }
        }
        if (!data) throw new PortableError(libraryTexts.fixedUnreadable(n.item.name || n.id, reason));
        const item = { ...n.item };
        for (const k of ADDRESS_KEYS) delete item[k];
        nodes.push({ ...n, item: { ...item, url: data } });
      } else nodes.push(n);
    }
    out.push({ ...t, nodes, builtin: false });
  }
  return out;
}

function extensionOf(dataUrl: string): string {
  const sub = /^data:image\/([\w.+-]+);/i.exec(dataUrl)?.[1]?.toLowerCase() ?? '';
  if (sub === 'jpeg') return 'jpg';
  if (sub === 'svg+xml') return 'svg';
  if (sub === 'x-ms-bmp') return 'bmp';
  return sub || 'png';
}

const stemOf = (name: string) => name.replace(/\.[^./\\]*$/, '');

/** Templates whose embedded pictures are saved as local files; gives the files' paths and addresses. */
export async function restorePortable(templates: readonly WorkflowTemplate[], saveImage: SaveImage, displayUrl: (path: string) => string): Promise<WorkflowTemplate[]> {
  let counter = 0;
  const out: WorkflowTemplate[] = [];
  for (const t of templates) {
    const nodes: WorkflowNode[] = [];
    for (const n of t.nodes) {
      const fileName = (data: string) => `${stemOf(n.item.name ?? '').trim() || `workflow-reference-${++counter}`}.${extensionOf(data)}`;
      const d = n.internalSlot?.defaultValue;
      if (n.internalSlot && d?.url && isDataImage(d.url)) {
        const path = await saveImage(fileName(d.url), d.url).catch(() => '');
        if (!path) throw new PortableError(libraryTexts.slotCacheFailed(n.internalSlot.label));
        nodes.push({ ...n, internalSlot: { ...n.internalSlot, defaultValue: { ...d, path, url: displayUrl(path) } } });
      } else if (!n.internalSlot && n.item.type === 'image' && isDataImage(str(n.item.url))) {
        const path = await saveImage(fileName(str(n.item.url)), str(n.item.url)).catch(() => '');
        if (!path) throw new PortableError(libraryTexts.fixedCacheFailed(n.item.name || n.id));
        nodes.push({ ...n, item: { ...n.item, path, url: displayUrl(path) } });
      } else nodes.push(n);
    }
    out.push({ ...t, nodes });
  }
  return out;
}

/** A module's instance file value, the slot pictures embedded. */
export async function exportInstance(workflow: WorkflowTemplate, runtime: WorkflowRuntimeRecord, readImage: ReadImage): Promise<Record<string, unknown>> {
  const [portable] = await makePortable([workflow], readImage);
  const bindings: WorkflowRuntimeRecord['internalSlotBindings'] = {};
  for (const [slotId, b] of Object.entries(runtime.internalSlotBindings)) {
    const assets: SlotAsset[] = [];
    for (const a of b.assets) {
      const source = [a.path, a.url, a.originalUrl, a.thumbnail].map(str).find(Boolean) ?? '';
      const data = source ? (isDataImage(source) ? source : await readImage(source).catch(() => '')) : '';
      if (!isDataImage(data)) throw new PortableError(libraryTexts.slotUnreadable(slotId));
      const copy: SlotAsset = { ...a, url: data };
      delete copy.path;
      delete copy.thumbnail;
      assets.push(copy);
    }
    bindings[slotId] = { slotId: b.slotId, assets };
  }
  return { type: INSTANCE_FILE_TYPE, version: 1, workflow: portable, runtime: { nodeSnapshots: runtime.nodeSnapshots, internalSlotBindings: bindings } };
}

/** An instance from a file: fresh id, pictures saved locally. */
export async function importInstance(value: WorkflowInstanceFile, saveImage: SaveImage, displayUrl: (path: string) => string, now = Date.now()): Promise<WorkflowInstanceFile> {
  const [workflow] = await restorePortable([value.workflow], saveImage, displayUrl);
  const bindings: WorkflowRuntimeRecord['internalSlotBindings'] = {};
  for (const [slotId, b] of Object.entries(value.runtime.internalSlotBindings)) {
    const safe = cut(slotId.replace(/[^A-Za-z0-9_-]/g, '-'), 80);
    const assets: SlotAsset[] = [];
    for (let i = 0; i < b.assets.length; i++) {
      const a = b.assets[i];
      const data = str(a.url);
      if (!isDataImage(data)) {
        assets.push(a);
        continue;
      }
      const path = await saveImage(`${safe}-${i + 1}.${extensionOf(data)}`, data).catch(() => '');
      if (!path) throw new PortableError(libraryTexts.slotCacheFailed(slotId));
      assets.push({ ...a, path, url: displayUrl(path), thumbnail: displayUrl(path) });
    }
    bindings[slotId] = { slotId: b.slotId, assets };
  }
  return {
    workflow: { ...workflow, id: `imported-workflow-instance-${now.toString(36)}-${randomBase36(4)}`, builtin: false },
    runtime: { nodeSnapshots: value.runtime.nodeSnapshots, internalSlotBindings: bindings },
  };
}

/** Imported workflows: fresh ids unique among the offered, restored pictures, not built in. */
export async function importWorkflows(
  workflows: readonly WorkflowTemplate[],
  saveImage: SaveImage,
  displayUrl: (path: string) => string,
  now = Date.now(),
): Promise<WorkflowTemplate[]> {
  const restored = await restorePortable(workflows, saveImage, displayUrl);
  const taken = new Set(offeredWorkflows().map((t) => t.id));
  const fresh = restored.map((t, i) => {
    let id = '';
    do id = `imported-workflow-${now.toString(36)}-${i}-${randomBase36(4)}`;
    while (taken.has(id));
    taken.add(id);
    return { ...t, id, builtin: false };
  });
  storeWorkflows(fresh, IMPORTED_LIST_LIMIT);
  return fresh;
}
