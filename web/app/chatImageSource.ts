// The chat's image settings read what the AI generation settings offer: the image model picker's
// entries of the current credential source, and the resolutions and aspect ratios of the model.
import type { ChatImageSource } from '../chat/chatImageSettings';
import { currentPickerEntries } from '../generation/canvasRunDeps';
import { imageAspectRatioOptions, imageResolutionOptions } from '../generation/catalogue';
import { readPickerValue } from '../generation/modelPicker';

export const chatImageSource: ChatImageSource = {
  models: () =>
    currentPickerEntries().map((entry) => ({
      value: entry.value,
      label: entry.label,
      hint: entry.hint,
      disabled: entry.disabled,
      source: readPickerValue(entry.value)?.source,
    })),
  resolutions: (value) => {
    const route = readPickerValue(value);
    if (!route) return [];
    const capabilities = route.candidates.find((c) => c.model === route.model)?.capabilities;
    return imageResolutionOptions(route.provider, route.model, capabilities);
  },
  ratios: (value, resolution) => {
    const route = readPickerValue(value);
    return route ? imageAspectRatioOptions(route.provider, route.model, resolution) : [];
  },
};
