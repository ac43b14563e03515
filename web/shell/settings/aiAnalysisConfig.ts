// The AI image-analysis configuration the page keeps in step with the host. The API key lives in
// page memory and in the host's credential store only, never in web storage.
import { invoke } from '../../shared/bridge';
import { readText, writeText } from '../../shared/storage';
import { createStore, useStore } from '../../shared/store';

export const AI_CONFIG_KEYS = {
  provider: 'mobrel_ai_provider',
  endpoint: 'mobrel_ai_endpoint',
  model: 'mobrel_ai_model',
} as const;

export const SILICONFLOW_PROVIDER = 'siliconflow';
export const SILICONFLOW_API_BASE = 'https://api.siliconflow.cn/v1';
export const SILICONFLOW_DEFAULT_MODEL = 'Qwen/Qwen3-VL-32B-Instruct';

export interface AiAnalysisFields {
  provider: string;
  endpoint: string;
  apiKey: string;
  model: string;
}

/** What `save_ai_analysis_config` receives; `apiKey` only when the user changed it. */
export interface AiAnalysisConfig {
  provider: string;
  endpoint: string;
  apiKey?: string;
  model: string;
  proxy: string;
}

type Field = keyof AiAnalysisFields;

interface SyncState extends AiAnalysisFields {
  /** The start-up load has answered (or failed). */
  settled: boolean;
}

function fieldsFromStorage(): AiAnalysisFields {
  return {
    provider: readText(AI_CONFIG_KEYS.provider) || SILICONFLOW_PROVIDER,
    endpoint: readText(AI_CONFIG_KEYS.endpoint) || SILICONFLOW_API_BASE,
    apiKey: '',
    model: readText(AI_CONFIG_KEYS.model) || SILICONFLOW_DEFAULT_MODEL,
  };
}

export const aiAnalysisStore = createStore<SyncState>({ ...fieldsFromStorage(), settled: false });

export function useAiAnalysisConfig(): AiAnalysisFields {
  return useStore(aiAnalysisStore);
}

// Fields the user changed; the load does not overwrite them, and the key travels only once changed.
const edited = new Set<Field>();
let keyUnsaved = false;

const text = (value: unknown) => (typeof value === 'string' ? value : '');

function fromReply(reply: Record<string, unknown>, current: AiAnalysisFields): AiAnalysisFields {
  const provider = text(reply.provider) || SILICONFLOW_PROVIDER;
  const siliconflow = provider === SILICONFLOW_PROVIDER;
  return {
    provider,
    endpoint: text(reply.endpoint) || (siliconflow ? SILICONFLOW_API_BASE : current.endpoint),
    apiKey: text(reply.apiKey) || current.apiKey,
    model: text(reply.model) || (siliconflow ? SILICONFLOW_DEFAULT_MODEL : current.model),
  };
}

export function buildAiAnalysisConfig(fields: AiAnalysisFields, withKey: boolean): AiAnalysisConfig {
  const config: AiAnalysisConfig = {
    provider: fields.provider,
    endpoint: fields.endpoint.trim(),
    model: fields.model.trim(),
    proxy: '',
  };
  if (!withKey) return config;
  return {
    provider: config.provider,
    endpoint: config.endpoint,
    apiKey: fields.apiKey.trim(),
    model: config.model,
    proxy: '',
  };
}

async function save(): Promise<void> {
  const current = aiAnalysisStore.get();
  const withKey = keyUnsaved;
  const config = buildAiAnalysisConfig(current, withKey);
  writeText(AI_CONFIG_KEYS.provider, config.provider);
  writeText(AI_CONFIG_KEYS.endpoint, config.endpoint);
  writeText(AI_CONFIG_KEYS.model, config.model);
  try {
    await invoke('save_ai_analysis_config', { config });
    if (withKey && aiAnalysisStore.get().apiKey.trim() === config.apiKey) keyUnsaved = false;
  } catch {
    // the page keeps its values; the next change tries again
  }
}

/**
 * Loads the host's configuration, then saves once. Nothing is saved before the load has settled:
 * an early save would carry an empty key, and an empty key deletes the stored one.
 */
export async function startAiAnalysisConfig(): Promise<void> {
  edited.clear();
  keyUnsaved = false;
  aiAnalysisStore.set({ ...fieldsFromStorage(), settled: false });
  try {
    const reply = await invoke('load_ai_analysis_config');
    if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
      const loaded = fromReply(reply as Record<string, unknown>, aiAnalysisStore.get());
      const kept: Partial<AiAnalysisFields> = {};
      for (const field of Object.keys(loaded) as Field[]) {
        if (!edited.has(field)) kept[field] = loaded[field];
      }
      aiAnalysisStore.set(kept);
    }
  } catch {
    // the page keeps its values
  }
  aiAnalysisStore.set({ settled: true });
  await save();
}

/** A change by the user (the AI settings). */
export function setAiAnalysisConfig(patch: Partial<AiAnalysisFields>): Promise<void> {
  const current = aiAnalysisStore.get();
  const changed = (Object.keys(patch) as Field[]).filter(
    (field) => patch[field] !== undefined && patch[field] !== current[field],
  );
  if (changed.length === 0) return Promise.resolve();
  for (const field of changed) edited.add(field);
  if (changed.includes('apiKey')) keyUnsaved = true;
  aiAnalysisStore.set(patch);
  return aiAnalysisStore.get().settled ? save() : Promise.resolve();
}

/** Ready for the cloud vision model (the reference-image search passes it as `apiConfig`). */
export function isAiAnalysisConfigReady(fields: AiAnalysisFields): boolean {
  if (fields.provider === SILICONFLOW_PROVIDER) {
    return Boolean(fields.endpoint.trim() && fields.apiKey.trim() && fields.model.trim());
  }
  return fields.endpoint.trim() !== '';
}

export function currentAiAnalysisConfig(): AiAnalysisConfig {
  return buildAiAnalysisConfig(aiAnalysisStore.get(), true);
}
