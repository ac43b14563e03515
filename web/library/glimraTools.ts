// The agent's Glimra tools: metadata-only retrieval (`mobrel_search_glimras`) and the explicit
// library-maintenance analyses of one image or of a batch, which run on the library's queue.
import { invokeLoose } from '../shared/bridge';
import { agentSettingsStore } from '../shared/agent/settingsState';
import { registerCatalogueTool, ToolError, type ToolArgs } from '../shared/tools/registry';
import type { AnalysisQueue } from './analysisQueue';
import { GlimraSearch, type ReferenceRole, type SearchDeps } from './glimraRanking';
import { libraryApi } from './libraryApi';
import { libraryModel } from './libraryLink';
import { runningAnalysis } from './useAnalysisQueue';
import type { LibraryItem } from './types';

const texts = (v: unknown) => (Array.isArray(v) ? v.filter((e): e is string => typeof e === 'string') : []);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export const glimraToolTexts = {
  noQueue: 'Mobrel尚未就绪',
} as const;

/** The page's search: the library's images on the database, else the held items; the agent's chat. */
export function pageSearchDeps(): SearchDeps {
  return {
    images: async ({ query, folderIds }) => {
      const model = libraryModel();
      if (model?.getState().storageMode === 'sqlite') {
        return libraryApi.listAssets({ keyword: query, ...(folderIds.length ? { folder_ids: [...folderIds] } : {}), file_type: 'image', sort: 'updated_at_desc', limit: 1000 });
      }
      return (model?.items ?? []) as LibraryItem[];
    },
    itemCount: () => libraryModel()?.items.length ?? 0,
    folders: () => libraryModel()?.getState().folders ?? [],
    chat: async (request) => {
      const reply = await invokeLoose<{ content?: unknown }>('agent_openai_chat', { request });
      return text(reply?.content);
    },
    apiModel: () => agentSettingsStore.get().settings.apiModel ?? '',
    log: (m) => console.warn(m),
  };
}

function queueOf(queue: () => AnalysisQueue | null): AnalysisQueue {
  const q = queue();
  if (!q) throw ToolError.busy(glimraToolTexts.noQueue);
  return q;
}

/** The canvas tools' retrieval: the same search and analysis queue as the agent's Glimra tools. */
export function glimraCanvasPort(search: GlimraSearch, queue: () => AnalysisQueue | null = () => runningAnalysis.get()) {
  return {
    search: (query: string, options: { projectBrief?: unknown; topK: number }) => search.search({ query, projectBrief: options.projectBrief, topK: options.topK }),
    analyze: (itemId: string) => queueOf(queue).analyzeItem({ itemId }),
  };
}

export function registerGlimraTools(search: GlimraSearch = new GlimraSearch(pageSearchDeps()), queue: () => AnalysisQueue | null = () => runningAnalysis.get()): () => void {
  const def = (name: string, run: (args: ToolArgs) => Promise<unknown> | unknown) => registerCatalogueTool('library', name, run);
  const offs = [
    def('mobrel_search_glimras', (a) =>
      search.search({
        query: text(a.query),
        projectBrief: a.projectBrief,
        referenceRole: (text(a.referenceRole) || null) as ReferenceRole | null,
        folderIds: texts(a.folderIds),
        topK: typeof a.topK === 'number' ? a.topK : undefined,
      }).then((list) => list.map(({ score: _score, ...c }) => c)),
    ),
    def('analyze_glimra', (a) =>
      queueOf(queue).analyzeItem({
        itemId: text(a.itemId),
        imageSource: text(a.imageSource) || undefined,
        existingProfile: a.existingProfile && typeof a.existingProfile === 'object' ? (a.existingProfile as never) : null,
        userTags: texts(a.userTags),
        userNotes: texts(a.userNotes),
        forceRefresh: a.forceRefresh === true,
      }),
    ),
    def('analyze_glimras_batch', (a) => queueOf(queue).startBatchAnalysis({ itemIds: texts(a.itemIds), forceRefresh: a.forceRefresh === true })),
    def('get_glimra_analysis_job', (a) => queueOf(queue).getAnalysisJob(text(a.jobId))),
  ];
  return () => offs.forEach((off) => off());
}
