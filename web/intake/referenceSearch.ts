// "识别标签": a reference image into search tags, by the cloud vision model of the settings when it
// is configured and then by the local model when that one is ready.
import { invoke } from '../shared/bridge';
import { showToast } from '../shared/toast';
import { aiAnalysisStore, currentAiAnalysisConfig, SILICONFLOW_PROVIDER, type AiAnalysisFields } from '../shell/settings/aiAnalysisConfig';
import { openSettingsPanel } from '../shell/settings/SettingsPanel';
import { failLocalModel, localModelName, localVisionStore, reasonOf } from './localVision';
import { handOff, normalizeReply, type ReferenceTags } from './searchTagRules';
import { dialogStore } from './webCollectState';

export const REFERENCE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'svg'];
export const REFERENCE_CACHE_NAME = 'local-vision-reference';
/** The compressed reference's longer side at most, and its JPEG quality. */
export const REFERENCE_MAX_SIDE = 1280;
export const REFERENCE_QUALITY = 0.85;

export const referenceTexts = {
  downloadRunning: '本地大模型增量包正在下载，下载完成后会通知你。',
  configureFirst: '请先在设置里配置硅基流动视觉模型，或下载本地大模型增量包后再按参考图搜图。',
  statusRemote: '正在使用云端视觉模型识别参考图',
  statusLocal: '正在使用本地大模型识别参考图',
  toastRemote: '正在用云端视觉模型识别参考图',
  toastLocal: '正在用本地大模型识别参考图',
  usingRemote: (label: string) => `正在使用 ${label} 识别参考图`,
  remoteFailed: (reason: string) => `云端视觉模型识别失败：${reason}`,
  localFailed: (reason: string) => `本地大模型识别失败：${reason}`,
  readFailed: '读取参考图失败',
  notImage: '参考图不是可用图片',
  noQuery: '没有生成可用的搜图关键词',
  taggedStatus: '已识别标签，可修改后点击开始收集',
  queryStatus: '已生成关键词，可修改后点击开始收集',
  doneToast: (by: string) => `${by}已识别标签，可修改后收集`,
  byLocal: '本地大模型',
  byRemote: '硅基流动',
  failed: (reason: string) => `按图收图失败：${reason}`,
};

/** The cloud path: the vision settings name SiliconFlow and hold an endpoint, a key and a model. */
export function remoteVisionAvailable(fields: AiAnalysisFields = aiAnalysisStore.get()): boolean {
  return (
    fields.provider === SILICONFLOW_PROVIDER &&
    Boolean(fields.endpoint.trim() && fields.apiKey.trim() && fields.model.trim())
  );
}

export function remoteLabel(fields: AiAnalysisFields = aiAnalysisStore.get()): string {
  return `硅基流动 ${fields.model.trim() || '视觉模型'}`;
}

/** Shrinks an image (any address an image element loads) to a JPEG data URL. */
export type Compressor = (source: string) => Promise<string>;

export const compressInPage: Compressor = (source) =>
  new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => {
      const w = image.naturalWidth;
      const h = image.naturalHeight;
      if (!w || !h) return reject(new Error(referenceTexts.notImage));
      const scale = Math.min(1, REFERENCE_MAX_SIDE / Math.max(w, h));
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(w * scale));
      canvas.height = Math.max(1, Math.round(h * scale));
      const context = canvas.getContext('2d');
      if (!context) return reject(new Error(referenceTexts.notImage));
      // JPEG has no transparency: a white ground instead of black.
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      const url = canvas.toDataURL('image/jpeg', REFERENCE_QUALITY);
      if (url.startsWith('data:image/')) resolve(url);
      else reject(new Error(referenceTexts.notImage));
    };
    image.onerror = () => reject(new Error(referenceTexts.notImage));
    image.src = source;
  });

const isWebAddress = (source: string) => /^https?:\/\//i.test(source);

/** The reference as a compressed data URL; the source text itself when that cannot be made. */
export async function prepareReference(source: string, compress: Compressor = compressInPage): Promise<string> {
  try {
    let readable = source;
    if (isWebAddress(source)) {
      try {
        readable = String(await invoke('cache_web_image', { url: source, name: REFERENCE_CACHE_NAME }));
      } catch {
        readable = source;
      }
    }
    let data = readable;
    if (!isWebAddress(readable)) {
      try {
        data = String(await invoke('read_local_image_data_url', { path: readable }));
      } catch {
        throw new Error(referenceTexts.readFailed);
      }
    }
    return await compress(data);
  } catch (error) {
    console.warn('[reference-search] the reference stays as chosen', error);
    return source;
  }
}

function hint(): string | undefined {
  const text = dialogStore.get().query.trim();
  return text || undefined;
}

function withHint<T extends object>(args: T): T & { hint?: string } {
  const h = hint();
  return h ? { ...args, hint: h } : args;
}

async function recognise(source: string, remote: boolean, compress: Compressor): Promise<ReferenceTags | null> {
  const imageSource = await prepareReference(source, compress);
  if (remote) {
    dialogStore.set({ status: referenceTexts.usingRemote(remoteLabel()) });
    try {
      const config = currentAiAnalysisConfig();
      const reply = normalizeReply(
        await invoke('describe_image_for_search', withHint({ imageSource, apiConfig: config })),
        false,
      );
      if (reply.query.trim()) return reply;
    } catch (error) {
      if (!localVisionStore.get().ready) throw new Error(referenceTexts.remoteFailed(reasonOf(error)));
    }
  }
  if (localVisionStore.get().ready) {
    dialogStore.set({ status: referenceTexts.statusLocal });
    try {
      const reply = await invoke('describe_image_for_search_local_vlm', withHint({ imageSource, model: localModelName() }));
      return normalizeReply(reply, true);
    } catch (error) {
      failLocalModel(error, false);
      throw new Error(referenceTexts.localFailed(reasonOf(error)));
    }
  }
  return null;
}

/** The "识别标签" button. */
export async function recogniseReference(compress: Compressor = compressInPage): Promise<void> {
  const s = dialogStore.get();
  if (!s.reference || s.collecting || s.recognising) return;
  const remote = remoteVisionAvailable();
  const local = localVisionStore.get();
  if (!remote && !local.ready) {
    const text = local.inProgress && local.downloadStarted ? referenceTexts.downloadRunning : local.error || referenceTexts.configureFirst;
    dialogStore.set({ status: text });
    showToast(text);
    openSettingsPanel();
    return;
  }
  dialogStore.set({ recognising: true, status: remote ? referenceTexts.statusRemote : referenceTexts.statusLocal });
  showToast(remote ? referenceTexts.toastRemote : referenceTexts.toastLocal);
  try {
    const reply = await recognise(s.reference.source, remote, compress);
    if (!reply) throw new Error(referenceTexts.configureFirst);
    if (!reply.query.trim()) {
      dialogStore.set({ status: '' });
      showToast(referenceTexts.noQuery);
      return;
    }
    const { tags, query } = handOff(reply);
    dialogStore.set({ tags, query, newTag: '', status: tags.length > 0 ? referenceTexts.taggedStatus : referenceTexts.queryStatus });
    showToast(referenceTexts.doneToast(reply.local ? referenceTexts.byLocal : referenceTexts.byRemote));
  } catch (error) {
    console.error('[reference-search] recognition failed', error);
    dialogStore.set({ status: '' });
    showToast(referenceTexts.failed(reasonOf(error) || referenceTexts.configureFirst));
  } finally {
    dialogStore.set({ recognising: false });
  }
}
