// The chat's image settings: the image model, aspect ratio and resolution that its image tools
// use. The offered values come from the AI generation settings through a source the main window
// lends; the choices are kept in local storage, and a stored one no longer offered gives way to
// the first offered one.
export const IMAGE_MODEL_KEY = 'mobrel_chat_image_model';
export const IMAGE_RESOLUTION_KEY = 'mobrel_chat_image_resolution';
export const IMAGE_RATIO_KEY = 'mobrel_chat_image_aspect_ratio';
export const DEFAULT_RESOLUTION = '2k';
export const DEFAULT_RATIO = '16:9';

export const imageSettingTexts = { local: '本地 API', wallet: '账号额度', modelDefault: '模型默认' } as const;

export interface ImageModelOption {
  /** The encoded model choice. */
  value: string;
  label: string;
  hint?: string;
  disabled?: boolean;
  /** Whose credentials pay: the user's own API or the account's credits. */
  source?: 'local' | 'wallet';
}

export interface PickerOption {
  value: string;
  label: string;
  hint?: string;
}

/** What the AI generation settings offer, read afresh at each use. */
export interface ChatImageSource {
  models(): readonly ImageModelOption[];
  resolutions(modelValue: string): readonly string[];
  ratios(modelValue: string, resolution: string): readonly PickerOption[];
}

export interface ChatImageChoice {
  models: PickerOption[];
  resolutions: PickerOption[];
  ratios: PickerOption[];
  /** The chosen model option, or null when none is offered. */
  model: ImageModelOption | null;
  resolution: string;
  ratio: string;
}

interface KeyStore {
  getItem(key: string): string | null;
}

export function storedImageSettings(storage: KeyStore): { model: string | null; resolution: string | null; ratio: string | null } {
  try {
    return { model: storage.getItem(IMAGE_MODEL_KEY), resolution: storage.getItem(IMAGE_RESOLUTION_KEY), ratio: storage.getItem(IMAGE_RATIO_KEY) };
  } catch {
    return { model: null, resolution: null, ratio: null };
  }
}

const pick = (options: readonly PickerOption[], wanted: string) => (options.some((o) => o.value === wanted) ? wanted : (options[0]?.value ?? ''));

/** The offered options and the choices in force, from the stored ones. */
export function resolveImageChoice(source: ChatImageSource, stored: ReturnType<typeof storedImageSettings>): ChatImageChoice {
  const offered = source.models().filter((m) => !m.disabled);
  const model = offered.find((m) => m.label === stored.model) ?? offered[0] ?? null;
  const models = offered.map((m) => ({
    value: m.label,
    label: m.label,
    hint: m.hint ?? (m.source === 'wallet' ? imageSettingTexts.wallet : m.source === 'local' ? imageSettingTexts.local : undefined),
  }));
  const listed = model ? source.resolutions(model.value) : [];
  const resolutions = listed.length > 0 ? listed.map((r) => ({ value: r, label: r.toUpperCase() })) : [{ value: '', label: imageSettingTexts.modelDefault }];
  const resolution = pick(resolutions, stored.resolution ?? DEFAULT_RESOLUTION);
  const ratios = model ? [...source.ratios(model.value, resolution)] : [];
  const ratio = ratios.length > 0 ? pick(ratios, stored.ratio ?? DEFAULT_RATIO) : (stored.ratio ?? DEFAULT_RATIO);
  return { models, resolutions, ratios, model, resolution, ratio };
}

/** What the runtime's image tools are given: the chosen option's value (else its label). */
export function imageToolOptions(choice: ChatImageChoice): { imageModel: string; imageAspectRatio: string; imageResolution: string } {
  return { imageModel: choice.model ? choice.model.value || choice.model.label : '', imageAspectRatio: choice.ratio, imageResolution: choice.resolution };
}
