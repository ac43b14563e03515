// The local vision model as the main window knows it: ready or not, a download under way, the last
// error, one ensure call at a time, and the one-time notice once it is ready. Fed by the native
// progress events and by the start-up status check.
import { getStoredMobrelSize, getStoredTriggerMode } from '../shared/geometry';
import { listen, type UnlistenFn } from '../shared/shell';
import { invoke, invokeLoose, type CommandName } from '../shared/bridge';
import { readText, writeText } from '../shared/storage';
import { createStore } from '../shared/store';
import { showToast } from '../shared/toast';
import { dialogStore, showStatusWhileIdle } from './webCollectState';

export const LOCAL_MODEL_KEY = 'mobrel_local_vision_model';
export const DEFAULT_LOCAL_MODEL = 'qwen2.5vl:3b';
const OLD_DEFAULT_MODEL = 'qwen2.5vl:7b';
export const PROGRESS_EVENT = 'local-vision-model-progress';
/** How long a failure stays in the progress record. */
export const ERROR_RECORD_MS = 5200;

export const localTexts = {
  preparing: '正在准备本地大模型',
  unavailable: (reason: string) => `本地大模型不可用：${reason}`,
  checkOllama: '请检查 Ollama 后重试',
  downloading: '正在下载本地大模型增量包',
  readyToast: '本地大模型已准备好，可以用参考图搜图了',
  notifyTitle: '本地大模型已下载完成',
  notifyBody: '参考图搜图现在可以使用了。',
  installing: '正在静默安装 Ollama',
  installed: 'Ollama 已安装，开始下载增量包',
  installFailed: '静默安装失败，可打开下载页手动安装',
  readyShort: '本地大模型已准备好',
  downloadFailed: '增量包下载失败，请先安装或启动 Ollama',
};

export type ProgressPhase = 'idle' | 'loading' | 'downloading' | 'ready' | 'error';

export interface LocalVisionState {
  ready: boolean;
  inProgress: boolean;
  /** A download began since the page loaded. */
  downloadStarted: boolean;
  noticeGiven: boolean;
  error: string | null;
  installing: boolean;
  progress: { message: string; percent: number; phase: ProgressPhase };
}

const START: LocalVisionState = {
  ready: false,
  inProgress: false,
  downloadStarted: false,
  noticeGiven: false,
  error: null,
  installing: false,
  progress: { message: '', percent: 0, phase: 'idle' },
};

export const localVisionStore = createStore<LocalVisionState>({ ...START });

/** The stored model name; a blank one and the earlier default become the current default. */
export function localModelName(): string {
  const stored = (readText(LOCAL_MODEL_KEY) ?? '').trim();
  if (stored && stored !== OLD_DEFAULT_MODEL) return stored;
  writeText(LOCAL_MODEL_KEY, DEFAULT_LOCAL_MODEL);
  return DEFAULT_LOCAL_MODEL;
}

export interface EnsureOptions {
  quiet?: boolean;
  toast?: boolean;
  forceNotice?: boolean;
}

interface ProgressPayload {
  stage?: unknown;
  message?: unknown;
  progress?: unknown;
}

/** A failure's words: its message or its text; empty when it has neither. */
export function reasonOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}

let inflight: Promise<void> | null = null;
let errorTimer: ReturnType<typeof setTimeout> | null = null;

function setProgress(patch: Partial<LocalVisionState['progress']>): void {
  localVisionStore.set((s) => ({ progress: { ...s.progress, ...patch } }));
}

/** The progress indicator goes (a collection starts). */
export function hideLocalProgress(): void {
  setProgress({ phase: 'idle' });
}

/** One "local-vision-model-progress" event. */
export function onLocalProgress(payload: ProgressPayload | null | undefined): void {
  const stage = typeof payload?.stage === 'string' ? payload.stage : '';
  const message = typeof payload?.message === 'string' && payload.message ? payload.message : localTexts.preparing;
  const percent = typeof payload?.progress === 'number' && Number.isFinite(payload.progress) ? Math.min(100, Math.max(0, payload.progress)) : null;
  if (message.includes('正在识别')) {
    showStatusWhileIdle(message);
    return;
  }
  if (stage === 'downloading' || message.includes('下载') || message.includes('拉取')) {
    localVisionStore.set({ inProgress: true, downloadStarted: true, error: null });
    setProgress({ phase: 'downloading' });
  } else if (stage === 'checking' || stage === 'starting' || stage === 'installing') {
    localVisionStore.set({ inProgress: true, error: null });
    setProgress({ phase: 'loading' });
  }
  setProgress({ message, ...(percent === null ? {} : { percent }) });
  if (message.includes('已就绪') || message.includes('已下载完成')) {
    localVisionStore.set({ ready: true, inProgress: false, error: null });
    setProgress({ percent: 100, phase: 'ready' });
    showStatusWhileIdle(message);
    giveReadyNotice(false);
    return;
  }
  showStatusWhileIdle(message);
}

/** The failure handling every local-model path shares; gives the text it kept. */
export function failLocalModel(error: unknown, quiet: boolean): string {
  const reason = reasonOf(error) || localTexts.checkOllama;
  const text = localTexts.unavailable(reason);
  localVisionStore.set({ error: text, ready: false, inProgress: false });
  if (!quiet) {
    if (dialogStore.get().open) dialogStore.set({ status: text });
    setProgress({ message: text, phase: 'error' });
    if (errorTimer !== null) clearTimeout(errorTimer);
    errorTimer = setTimeout(() => {
      errorTimer = null;
      if (localVisionStore.get().progress.phase === 'error') setProgress({ phase: 'idle' });
    }, ERROR_RECORD_MS);
  }
  return text;
}

/** Once per page: after a download began here, or at once when forced. */
export function giveReadyNotice(forced: boolean): void {
  const s = localVisionStore.get();
  if (s.noticeGiven || (!forced && !s.downloadStarted)) return;
  localVisionStore.set({ noticeGiven: true });
  showToast(localTexts.readyToast);
  if (dialogStore.get().status) dialogStore.set({ status: localTexts.readyToast });
  const size = getStoredMobrelSize();
  const calls: Array<[CommandName, Record<string, unknown>]> = [
    ['show_system_notification', { title: localTexts.notifyTitle, body: localTexts.notifyBody }],
    ['open_mobrel', { width: size.width, height: size.height, mode: getStoredTriggerMode() }],
  ];
  for (const [cmd, args] of calls) {
    invokeLoose(cmd, args).catch((error: unknown) => console.warn(`[local-vision] ${cmd} failed`, error));
  }
}

/** Makes the model ready (joining a call already running); rejects with the command's error. */
export function ensureLocalModel(options: EnsureOptions = {}): Promise<void> {
  const { quiet = true, toast = false, forceNotice = false } = options;
  if (localVisionStore.get().ready) return Promise.resolve();
  if (inflight) return inflight;
  localVisionStore.set({ inProgress: true, downloadStarted: true, error: null });
  if (toast) showToast(localTexts.downloading);
  const call = (async () => {
    try {
      await invoke('ensure_ollama_vision_model', { model: localModelName() });
      localVisionStore.set({ ready: true, inProgress: false, error: null });
      setProgress({ percent: 100, phase: 'ready' });
      if (forceNotice) giveReadyNotice(true);
    } catch (error) {
      failLocalModel(error, quiet);
      throw error;
    } finally {
      inflight = null;
    }
  })();
  inflight = call;
  return call;
}

/** The notice's "静默安装 Ollama". */
export async function installOllama(): Promise<void> {
  if (localVisionStore.get().installing) return;
  localVisionStore.set({ installing: true, inProgress: true, error: null });
  showToast(localTexts.installing);
  try {
    await invoke('install_ollama_silent');
  } catch (error) {
    failLocalModel(error, false);
    showToast(localTexts.installFailed);
    return;
  } finally {
    localVisionStore.set({ installing: false });
  }
  showToast(localTexts.installed);
  await ensureLocalModel({ quiet: false, toast: true, forceNotice: true }).catch(() => undefined);
}

/** The notice's "下载增量包". */
export async function downloadLocalModel(): Promise<void> {
  dialogStore.set({ status: localTexts.downloading });
  try {
    await ensureLocalModel({ quiet: false, toast: true, forceNotice: true });
    showToast(localTexts.readyShort);
  } catch {
    showToast(localTexts.downloadFailed);
  }
}

/** Start-up: the progress feed, then a silent look whether the model is there. */
export async function startLocalVision(): Promise<UnlistenFn> {
  let unlisten: UnlistenFn = () => undefined;
  try {
    unlisten = await listen<ProgressPayload>(PROGRESS_EVENT, (event) => onLocalProgress(event.payload));
  } catch (error) {
    console.warn('[local-vision] progress subscription failed', error);
  }
  try {
    const reply = await (invoke('get_local_vision_model_status', { model: localModelName() }) as Promise<{ ready?: unknown }>);
    localVisionStore.set({ ready: reply?.ready === true });
  } catch {
    localVisionStore.set({ ready: false });
  }
  return unlisten;
}

/** Forgets everything (tests). */
export function resetLocalVisionForTests(): void {
  inflight = null;
  if (errorTimer !== null) clearTimeout(errorTimer);
  errorTimer = null;
  localVisionStore.set({ ...START, progress: { ...START.progress } });
}
