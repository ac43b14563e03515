// What the main window lends the share dialog: its presets and workflows as packages, and its
// recent images (newest first, the generated ones told apart) read as data URLs.
import type { PickerImage, PreparedTemplate, TemplateOption } from '../cloud/glimraShare';
import { BUILTIN_PRESETS, offeredPresets } from '../generation/promptPresets';
import { makePortable, offeredWorkflows, TEMPLATE_FILE_TYPE } from '../generation/workflowLibrary';
import { invokeLoose, type LooseInvoker } from '../shared/bridge';
import { toDisplaySource } from '../shared/paths';

export const shareSourceTexts = {
  presetGone: '所选节点预设已经不存在，请刷新后重试',
  workflowGone: '所选工作流已经不存在，请刷新后重试',
  portableFailed: '工作流便携数据生成失败',
  unnamedImage: 'Mobrel图片',
  blobFailed: '读取临时图片失败',
  unreadable: '图片原文件读取失败，请确认文件仍然存在后重试',
} as const;

export function templateOptions(): TemplateOption[] {
  const builtin = new Set(BUILTIN_PRESETS.map((p) => p.id));
  return [
    ...offeredPresets().map((p) => ({ id: p.id, label: p.label, hint: p.hint ?? '', kind: 'NODE_PRESET' as const, builtin: builtin.has(p.id) })),
    ...offeredWorkflows().map((w) => ({ id: w.id, label: w.label, hint: w.hint ?? '', kind: 'WORKFLOW' as const, builtin: Boolean(w.builtin) })),
  ];
}

export async function prepareTemplate(kind: TemplateOption['kind'], id: string, invoke: LooseInvoker = invokeLoose, now = new Date()): Promise<PreparedTemplate> {
  const pkg = (presets: unknown[], workflows: unknown[]) => ({ type: TEMPLATE_FILE_TYPE, version: 1, exportedAt: now.toISOString(), presets, workflows });
  if (kind === 'NODE_PRESET') {
    const preset = offeredPresets().find((p) => p.id === id);
    if (!preset) throw new Error(shareSourceTexts.presetGone);
    return { label: preset.label, kind, payload: pkg([{ ...preset }], []) };
  }
  const workflow = offeredWorkflows().find((w) => w.id === id);
  if (!workflow) throw new Error(shareSourceTexts.workflowGone);
  let portable;
  try {
    portable = await makePortable([workflow], async (source) => {
      const reply = await invoke<unknown>('read_local_image_data_url', { path: source });
      return typeof reply === 'string' ? reply : '';
    });
  } catch {
    throw new Error(shareSourceTexts.portableFailed);
  }
  return { label: workflow.label, kind, payload: pkg([], portable) };
}

interface AssetRow {
  id?: unknown;
  name?: unknown;
  content?: unknown;
  path?: unknown;
  url?: unknown;
  sourceUrl?: unknown;
  originalUrl?: unknown;
  thumbnail?: unknown;
  folderId?: unknown;
  importedAt?: unknown;
  createdAt?: unknown;
  width?: unknown;
  height?: unknown;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** Whether a library image came from generation: its folder, its id or its name says so. */
export function isGeneratedAsset(row: AssetRow, generatedFolders: ReadonlySet<string> = new Set(['ai_generated_images'])): boolean {
  const id = text(row.id);
  if (generatedFolders.has(text(row.folderId))) return true;
  if (id.startsWith('canvas_ai_output_')) return true;
  if (id.startsWith('canvas_realesrgan_') && id.indexOf('_output_') > 'canvas_realesrgan_'.length - 1) return true;
  const name = text(row.name) || text(row.content);
  return /^(ai\s*生图|ai generated)([\s\-·:：]|$)/i.test(name);
}

/** The picker's images of a page of library rows: newest first, at most 60 of each origin. */
export function pickerImagesOf(rows: readonly AssetRow[], display: (path: string) => string = (p) => toDisplaySource(p), generatedFolders?: ReadonlySet<string>): { images: PickerImage[]; paths: Map<string, string> } {
  const paths = new Map<string, string>();
  const seen = new Set<string>();
  const all: PickerImage[] = [];
  for (const row of rows) {
    const id = text(row.id);
    const path = text(row.path);
    const web = [row.url, row.sourceUrl, row.originalUrl].map(text).find((v) => /^https?:/i.test(v)) ?? '';
    const source = path ? display(path) : web;
    if (!id || !source) continue;
    const origin = isGeneratedAsset(row, generatedFolders) ? 'GENERATED' : 'MOBREL';
    if (seen.has(`${origin}:${id}`)) continue;
    seen.add(`${origin}:${id}`);
    if (path) paths.set(id, path);
    const thumb = text(row.thumbnail);
    all.push({
      id,
      name: [...(text(row.name) || text(row.content) || shareSourceTexts.unnamedImage)].slice(0, 120).join(''),
      source,
      preview: thumb ? display(thumb) : source,
      origin,
      createdAt: Math.max(num(row.importedAt), num(row.createdAt)),
      width: num(row.width) || undefined,
      height: num(row.height) || undefined,
    });
  }
  all.sort((a, b) => b.createdAt - a.createdAt);
  const keep = (o: PickerImage['origin']) => all.filter((i) => i.origin === o).slice(0, 60);
  const kept = new Set([...keep('GENERATED'), ...keep('MOBREL')]);
  return { images: all.filter((i) => kept.has(i)), paths };
}

/** The share dialog's image handlers over the library. */
export function mobrelImageSources(invoke: LooseInvoker = invokeLoose) {
  let paths = new Map<string, string>();
  return {
    async load(): Promise<PickerImage[]> {
      let rows: AssetRow[] = [];
      try {
        const reply = await invoke<unknown>('list_assets', { options: { folder_id: 'all', file_type: 'image', sort: 'created_at_desc', offset: 0, limit: 120 } });
        rows = Array.isArray(reply) ? (reply as AssetRow[]) : [];
      } catch (error) {
        console.warn('share picker: library images not listed:', error);
      }
      const made = pickerImagesOf(rows);
      paths = made.paths;
      return made.images;
    },
    async read(image: PickerImage): Promise<string> {
      const path = paths.get(image.id);
      for (const source of [path, image.source, image.preview]) {
        if (!source) continue;
        try {
          if (/^data:image\//i.test(source)) return source;
          if (/^(blob|https?):/i.test(source)) {
            const res = await fetch(source);
            if (!res.ok) throw new Error(shareSourceTexts.blobFailed);
            const blob = await res.blob();
            return await new Promise<string>((resolve, reject) => {
              const reader = new FileReader();
              reader.onload = () => resolve(String(reader.result));
              reader.onerror = () => reject(new Error(shareSourceTexts.blobFailed));
              reader.readAsDataURL(blob);
            });
          }
          const data = await invoke<unknown>('read_local_image_data_url', { path: source });
          if (typeof data === 'string' && data.startsWith('data:image/')) return data;
        } catch {
          // the next source
        }
      }
      throw new Error(shareSourceTexts.unreadable);
    },
  };
}
