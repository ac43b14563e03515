// What a Glimra-space share is made of: the kinds a JSON value holds, the WebP ladder that brings
// each image under 850 KB, the package's embedded images, and the submission with its checks.
import { invoke } from '../shared/bridge';
import { type GlimraSpaceKind, isPromptShare, PROMPT_SHARE_TYPE } from './glimraSpace';
import { glimraShareTexts as t } from './strings';

export const IMAGE_EDGE = 1600;
export const IMAGE_BYTES = 850 * 1024;
export const MAX_EMBEDDED_IMAGES = 30;
export const MAX_DEPTH = 40;
export const RAW_JSON_BYTES = 20 * 1024 * 1024;
export const PAYLOAD_BYTES = 8 * 1024 * 1024;
export const MAX_PREVIEWS = 6;
export const MAX_TAGS = 8;
export const SIZE_STEPS = [1, 0.85, 0.7, 0.55] as const;
export const WEBP_QUALITIES = [0.84, 0.72, 0.6] as const;

export interface PreviewImage {
  dataUrl: string;
  width: number;
  height: number;
}

// ---- kinds ----

function examineShareable(value: unknown, found: Set<GlimraSpaceKind>): void {
  if (Array.isArray(value)) {
    for (const entry of value) examineShareable(entry, found);
    return;
  }
  if (!value || typeof value !== 'object') return;
  const record = value as Record<string, unknown>;
  if (isPromptShare(record)) {
    found.add('PROMPT');
    return;
  }
  if (typeof record.label === 'string' && typeof record.prompt === 'string') found.add('NODE_PRESET');
  if (typeof record.label === 'string' && Array.isArray(record.nodes)) found.add('WORKFLOW');
}

/** The kinds of shareable content a JSON value holds. */
export function detectKinds(value: unknown): Set<GlimraSpaceKind> {
  const found = new Set<GlimraSpaceKind>();
  if (Array.isArray(value)) {
    for (const entry of value) for (const kind of detectKinds(entry)) found.add(kind);
    return found;
  }
  if (!value || typeof value !== 'object') return found;
  const record = value as Record<string, unknown>;
  if (record.type === 'quillory-workflow-instance' && record.workflow && typeof record.workflow === 'object') {
    examineShareable(record.workflow, found);
    return found;
  }
  if (isPromptShare(record)) {
    found.add('PROMPT');
    return found;
  }
  for (const key of ['presets', 'workflows']) if (Array.isArray(record[key])) examineShareable(record[key], found);
  for (const key of ['preset', 'workflow']) {
    const v = record[key];
    if (v && typeof v === 'object' && !Array.isArray(v)) examineShareable(v, found);
  }
  if (found.size === 0) examineShareable(record, found);
  return found;
}

export function packageKind(kinds: ReadonlySet<GlimraSpaceKind>): GlimraSpaceKind {
  if (kinds.has('WORKFLOW')) return 'WORKFLOW';
  if (kinds.has('NODE_PRESET')) return 'NODE_PRESET';
  return 'PROMPT';
}

// ---- the WebP ladder ----

export interface ImageCodec {
  /** The decoded image's size; rejects when it cannot be decoded. */
  decode(source: Blob | string): Promise<{ width: number; height: number; draw(width: number, height: number, quality: number): Promise<Blob | null> }>;
  toDataUrl(blob: Blob): Promise<string>;
}

/** The first size step and quality whose WebP is at most 850 KB. */
export async function compressImage(source: Blob | string, codec: ImageCodec): Promise<PreviewImage> {
  let image: Awaited<ReturnType<ImageCodec['decode']>>;
  try {
    image = await codec.decode(source);
  } catch {
    throw new Error(t.undecodable);
  }
  const scale = Math.min(1, IMAGE_EDGE / Math.max(image.width, image.height, 1));
  const baseW = Math.max(1, Math.round(image.width * scale));
  const baseH = Math.max(1, Math.round(image.height * scale));
  for (const step of SIZE_STEPS) {
    const width = Math.max(1, Math.round(baseW * step));
    const height = Math.max(1, Math.round(baseH * step));
    for (const quality of WEBP_QUALITIES) {
      const blob = await image.draw(width, height, quality);
      if (blob && blob.size <= IMAGE_BYTES) {
        let dataUrl: string;
        try {
          dataUrl = await codec.toDataUrl(blob);
        } catch {
          throw new Error(t.readFailed);
        }
        return { dataUrl, width, height };
      }
    }
  }
  throw new Error(t.tooLarge);
}

const EMBEDDED = /^data:image\/(?:png|jpeg|webp);base64,/i;

export interface CompressedPackage {
  payload: unknown;
  embeddedPreviews: PreviewImage[];
  imageCount: number;
}

/** The value with every embedded image compressed once (occurrences share the result). */
export async function compressEmbeddedImages(value: unknown, compress: (dataUrl: string) => Promise<PreviewImage>): Promise<CompressedPackage> {
  const distinct: string[] = [];
  let occurrences = 0;
  const collect = (v: unknown, depth: number) => {
    if (depth > MAX_DEPTH) throw new Error(t.tooDeep);
    if (typeof v === 'string') {
      if (EMBEDDED.test(v)) {
        occurrences += 1;
        if (occurrences > MAX_EMBEDDED_IMAGES) throw new Error(t.tooManyImages);
        if (!distinct.includes(v)) distinct.push(v);
      }
      return;
    }
    if (Array.isArray(v)) for (const e of v) collect(e, depth + 1);
    else if (v && typeof v === 'object') for (const e of Object.values(v)) collect(e, depth + 1);
  };
  collect(value, 0);
  const done = new Map<string, PreviewImage>();
  for (const image of distinct) done.set(image, await compress(image));
  const replace = (v: unknown): unknown => {
    if (typeof v === 'string') return done.get(v)?.dataUrl ?? v;
    if (Array.isArray(v)) return v.map(replace);
    if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, e]) => [k, replace(e)]));
    return v;
  };
  return {
    payload: replace(value),
    embeddedPreviews: distinct.slice(0, MAX_PREVIEWS).map((d) => done.get(d)!),
    imageCount: occurrences,
  };
}

export const payloadBytes = (payload: unknown) => new TextEncoder().encode(JSON.stringify(payload)).length;

// ---- the submission ----

export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[,，\s]+/)) {
    const tag = part.trim();
    if (tag && !out.includes(tag)) out.push(tag);
    if (out.length >= MAX_TAGS) break;
  }
  return out;
}

export const withoutJsonSuffix = (name: string) => name.replace(/\.json$/i, '');

export function promptFileName(title: string): string {
  return `${withoutJsonSuffix(title.trim()) || '提示词分享'}.json`;
}

export interface SelectedPackage {
  fileName: string;
  payload: unknown;
  kind: GlimraSpaceKind;
  embeddedPreviews: PreviewImage[];
  imageCount: number;
  compressedBytes: number;
}

export interface ShareForm {
  mode: 'JSON' | 'PROMPT';
  selected: SelectedPackage | null;
  prompt: string;
  previews: PreviewImage[];
  title: string;
  description: string;
  authorName: string;
  tags: string;
}

export const shareKind = (form: ShareForm): GlimraSpaceKind | null =>
  form.mode === 'PROMPT' ? 'PROMPT' : form.selected?.kind ?? null;

/** The first check the form fails, or null. */
export function formProblem(form: ShareForm): string | null {
  if (form.mode === 'JSON' && !form.selected) return t.chooseJson;
  if (form.title.trim().length < 2 || form.authorName.trim().length < 2) return t.shortNames;
  if (form.mode === 'PROMPT' && form.prompt.trim().length < 10) return t.shortPrompt;
  if (shareKind(form) === 'PROMPT' && form.previews.length !== 1) return t.promptNeedsPreview;
  return null;
}

export function buildSubmission(form: ShareForm): Record<string, unknown> {
  const kind = shareKind(form)!;
  const title = form.title.trim();
  const description = form.description.trim();
  const previews =
    kind === 'PROMPT'
      ? form.previews.slice(0, 1)
      : [...form.previews, ...(form.selected?.embeddedPreviews ?? [])].slice(0, MAX_PREVIEWS);
  return {
    kind,
    title,
    description: description || null,
    authorName: form.authorName.trim(),
    tags: parseTags(form.tags),
    fileName: form.mode === 'PROMPT' ? promptFileName(title) : form.selected!.fileName,
    payload:
      form.mode === 'PROMPT' ? { type: PROMPT_SHARE_TYPE, version: 1, title, prompt: form.prompt.trim() } : form.selected!.payload,
    previews,
  };
}

let webpEncoding: boolean | undefined;

/** Whether the engine writes WebP itself (this one gives PNG for types it cannot write). */
function canvasWritesWebp(): boolean {
  if (webpEncoding === undefined) {
    const probe = document.createElement('canvas');
    probe.width = probe.height = 1;
    webpEncoding = probe.toDataURL('image/webp', 0.8).startsWith('data:image/webp');
  }
  return webpEncoding;
}

function dataUrlToBlob(dataUrl: string): Blob {
  const comma = dataUrl.indexOf(',');
  const mime = /^data:([^;,]+)/.exec(dataUrl)?.[1] ?? 'application/octet-stream';
  const binary = atob(dataUrl.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type: mime });
}

/** The page's codec: drawn on a canvas with transparency, encoded as WebP (natively when the web view cannot). */
export const canvasCodec: ImageCodec = {
  async decode(source) {
    const blob = typeof source === 'string' ? await (await fetch(source)).blob() : source;
    const bitmap = await createImageBitmap(blob);
    return {
      width: bitmap.width,
      height: bitmap.height,
      async draw(width, height, quality) {
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        if (!context) throw new Error(t.noCanvas);
        context.clearRect(0, 0, width, height);
        context.drawImage(bitmap, 0, 0, width, height);
        if (canvasWritesWebp()) return new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/webp', quality));
        const webp = await invoke('encode_webp_image', { dataUrl: canvas.toDataURL('image/png'), quality });
        return dataUrlToBlob(webp);
      },
    };
  },
  toDataUrl(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(new Error(t.readFailed));
      reader.readAsDataURL(blob);
    });
  },
};

// ---- the pickers of the application's own presets, workflows and images ----

export interface TemplateOption {
  id: string;
  label: string;
  hint: string;
  kind: 'NODE_PRESET' | 'WORKFLOW';
  builtin: boolean;
}

export interface PreparedTemplate {
  label: string;
  kind: 'NODE_PRESET' | 'WORKFLOW';
  payload: unknown;
}

export type PickerOrigin = 'ALL' | 'MOBREL' | 'GENERATED';

export interface PickerImage {
  id: string;
  name: string;
  source: string;
  preview: string;
  origin: 'GENERATED' | 'MOBREL';
  createdAt: number;
  width?: number;
  height?: number;
}

export const PICKER_PAGE = 24;

/** The options whose label, hint or kind label hold the search text (letter case ignored). */
export function filterTemplateOptions(options: readonly TemplateOption[], search: string, kindLabel: (k: TemplateOption['kind']) => string): TemplateOption[] {
  const q = search.trim().toLowerCase();
  if (!q) return [...options];
  return options.filter((o) => [o.label, o.hint, kindLabel(o.kind)].some((v) => v.toLowerCase().includes(q)));
}

/** The images of an origin whose name holds the search text. */
export function filterPickerImages(images: readonly PickerImage[], origin: PickerOrigin, search: string): PickerImage[] {
  const q = search.trim().toLowerCase();
  return images.filter((i) => (origin === 'ALL' || i.origin === origin) && (!q || i.name.toLowerCase().includes(q)));
}

/** A package's file name: the label with each run of \ / : * ? " < > | turned into one hyphen, at most 72 characters. */
export function templateFileName(label: string, kindLabel: string): string {
  const base = [...label.replace(/[\\/:*?"<>|]+/g, '-')].slice(0, 72).join('').trim();
  return `${base || kindLabel}.json`;
}
