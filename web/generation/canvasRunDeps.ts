// What a canvas generation run uses in the application: the native commands, the generation
// client, reference publishing, the AI settings and the account.
import { refreshCloudAccount } from '../cloud/accountState';
import { convertFileSrc, invokeLoose } from '../shared/bridge';
import { showToast } from '../shared/toast';
import { webImageCacheDir } from '../shell/settings/settingsState';
import {
  allProviderRuntimes,
  apiKeyOf,
  modelListOf,
  newApiVideoKey,
  readCredentialSource,
  readModelList,
  readProvider,
  walletModelStore,
} from './aiSettings';
import type { CanvasRunDeps, RunOutput } from './canvasRun';
import type { RunNode } from './canvasRunRules';
import { generateImages, generateVideos } from './client';
import { modelPickerEntries, offeredImageRoute, type PickerEntry, type PickerInput } from './modelPicker';
import { prepareReferences, releaseTemporaryShares, shortGenerationMessage, type ReferenceNode, type TemporaryShare } from './referencePublishing';

function currentPickerInput(): PickerInput {
  return {
    source: readCredentialSource(),
    wallet: walletModelStore.get().state,
    currentProvider: readProvider(),
    keyOf: apiKeyOf,
    modelsOf: (provider) => {
      const list = modelListOf(provider);
      return list ? readModelList(list) : [];
    },
  };
}

/** The image model picker's entries for the current credential source. */
export function currentPickerEntries(): PickerEntry[] {
  return modelPickerEntries(currentPickerInput());
}

/** Provider and model of a new image node: one that its provider offers. */
export function newImageNodeRoute(): { provider: string; model: string } | null {
  return offeredImageRoute(currentPickerInput());
}

function randomId(): string {
  return typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
}

export function applicationRunDeps(fileToLibrary: (output: RunOutput, media: 'image' | 'video', node: RunNode) => void): CanvasRunDeps {
  return {
    invoke: invokeLoose,
    generateImages,
    generateVideos,
    prepareReferences: (node, strategy, mode, items, formatNeed, order, walletPortable, provider) =>
      prepareReferences(node as unknown as ReferenceNode, strategy, mode, items as unknown as ReferenceNode[], formatNeed, order, walletPortable, provider),
    releaseTemporaryShares: (shares) => releaseTemporaryShares(shares as TemporaryShare[]),
    shortMessage: shortGenerationMessage,
    credentialSource: readCredentialSource,
    currentProvider: readProvider,
    keyOf: apiKeyOf,
    newApiVideoKey,
    runtimes: allProviderRuntimes,
    pickerEntries: currentPickerEntries,
    wallet: () => walletModelStore.get().state,
    cacheDir: webImageCacheDir,
    assetUrl: (path) => convertFileSrc(path),
    fileToLibrary,
    toast: showToast,
    refreshAccount: () => void refreshCloudAccount({ silent: true }).catch(() => undefined),
    randomId,
  };
}
