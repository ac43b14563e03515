// The rules by which a request edits the open workflow draft without a model: saving or running it,
// generation settings, the detail-page edits (page count, render mode, master approval, page
// patches), the strategy switch, removing and adding outputs, languages and the aspect ratio.
import { readGenerationSettings } from '../tools/creativeBrief';

type Rec = Record<string, unknown>;

/** An open workflow draft as the planner reads it. */
export interface OpenDraft {
  templateId?: string;
  outputs?: Array<{
    id: string;
    title?: string;
    enabled?: boolean;
    order?: number;
    aspectRatio?: string;
    model?: string;
    provider?: string;
    targetSize?: string;
    resolution?: string;
    page?: number;
    pageName?: string;
    renderMode?: string;
    pageSpec?: Rec & { pageIndex?: number; pageName?: string; renderMode?: string; layout?: { aspectRatio?: string } };
  }>;
  renderMode?: string;
  metadata?: Rec;
}

type DraftPage = NonNullable<OpenDraft['outputs']>[number];

const pageIndexOf = (o: DraftPage, position: number): number => {
  const n = Number(o.pageSpec?.pageIndex ?? o.page ?? o.order);
  return Number.isFinite(n) && n > 0 ? n : position + 1;
};

const INSTALL_PAGE = '安装步骤页';
const INSTALL_TAGS = [
  { text: '步骤清晰', icon: 'steps' },
  { text: '上手简单', icon: 'hand' },
  { text: '安装省心', icon: 'check' },
];

/** The page patch of a detail-page draft: safety pages out, an installation page in; null when neither is asked. */
function pagePatch(text: string, draft: OpenDraft): Rec | null {
  const removing = /(?:不要|去掉|删除).*安全页/.test(text);
  const adding = /(?:加|新增|添加).*安装步骤|安装步骤页/.test(text);
  if (!removing && !adding) return null;
  const outputs = draft.outputs ?? [];
  const fields: Rec = {};
  if (removing) {
    fields.removeOutputIds = outputs.filter((o) => [o.title, o.pageName, o.pageSpec?.pageName].some((n) => typeof n === 'string' && /安全|稳定/.test(n))).map((o) => o.id);
  }
  if (adding) {
    const n = Math.max(3, ...outputs.map((o, i) => pageIndexOf(o, i) + 1));
    const master = outputs.find((o, i) => o.id === 'master_page_image' || pageIndexOf(o, i) === 1);
    const renderMode = master?.renderMode ?? master?.pageSpec?.renderMode ?? draft.renderMode ?? (draft.metadata?.renderMode as string | undefined) ?? 'model_text_baked';
    const aspectRatio = master?.aspectRatio ?? master?.pageSpec?.layout?.aspectRatio ?? '3:4';
    const two = String(n).padStart(2, '0');
    const bare = renderMode === 'visual_background_only';
    const copy = bare ? { pageNo: n, title: '', subtitle: '', tags: [], localNotes: [] } : { pageNo: n, title: '安装步骤简单清晰', subtitle: '三步上手更省心，安装过程一目了然', tags: INSTALL_TAGS, localNotes: [] };
    fields.outputSpecs = [
      {
        id: `page_${two}_installation_steps`,
        title: `Page ${two}：${INSTALL_PAGE}`,
        type: 'image_generator',
        enabled: true,
        order: n,
        page: n,
        pageName: INSTALL_PAGE,
        aspectRatio,
        renderMode,
        status: 'waiting_for_master',
        requiresReferenceImages: true,
        inputRoles: ['product_reference_image', 'master_page_image'],
        uniqueSellingPoint: '用清晰的步骤说明产品的安装方式',
        prompt: `Page ${two}：${INSTALL_PAGE}。用三个连贯的步骤展示产品的安装过程，每一步的产品外观与参考图一致；以 master_page_image 为风格母版，版式与第 1 页明显不同但保持同一视觉系统。`,
        pageSpec: { pageIndex: n, pageName: INSTALL_PAGE, layout: { aspectRatio }, renderMode, copy, uniqueSellingPoint: '用清晰的步骤说明产品的安装方式' },
      },
    ];
  }
  return fields;
}

export type DraftEdit = { kind: 'save' } | { kind: 'run' } | { kind: 'edit'; action: string; fields: Rec } | { kind: 'none' };

const CN_NUMBER: Record<string, number> = { 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9, 十: 10 };
const count = (text: string | undefined): number | null => (!text ? null : /^\d+$/.test(text) ? Number(text) : (CN_NUMBER[text] ?? null));
const N = '(\\d+|[一二两三四五六七八九十])';

const REMOVALS: Array<[RegExp, string]> = [
  [/高级氛围|氛围图/, 'premium_mood'],
  [/场景/, 'usage_scene'],
  [/细节/, 'detail_view'],
  [/cmf/i, 'cmf_board'],
  [/主视/, 'hero_view'],
  [/故事板|分镜/, 'storyboard_key_visual'],
];
const ADDITIONS: Array<[RegExp, string, string]> = [
  [/爆炸|exploded view/i, 'exploded_view', '爆炸结构图'],
  [/故事板|分镜/, 'storyboard_key_visual', '故事板关键帧'],
];

function isDetailDraft(draft: OpenDraft): boolean {
  return draft.templateId === 'ecommerce-detail-page' || draft.templateId === 'product-detail-page';
}

/** What a request does to the open draft; the first rule that matches wins. */
export function parseDraftEdit(text: string, draft: OpenDraft): DraftEdit {
  const t = text.trim();
  if (/保存.*工作流|保存草稿|save.*workflow|save.*draft/i.test(t)) return { kind: 'save' };
  if (/运行.*工作流|run.*workflow/i.test(t)) return { kind: 'run' };
  const settings = readGenerationSettings(t);
  const explicitModel = /gpt-image-2|image\s*2|nano[- ]?banana|\bnano\b/i.exec(t)?.[0];
  if (settings.aspectRatio || settings.targetSize || settings.resolution || explicitModel) {
    const outputSpec: Rec = {};
    if (settings.aspectRatio) outputSpec.aspectRatio = settings.aspectRatio;
    if (settings.targetSize) outputSpec.targetSize = settings.targetSize;
    if (settings.resolution) outputSpec.resolution = settings.resolution;
    if (explicitModel) outputSpec.model = /nano/i.test(explicitModel) ? 'nano-banana-pro' : 'gpt-image-2';
    return { kind: 'edit', action: 'set_generation_settings', fields: { outputSpec } };
  }
  if (isDetailDraft(draft)) {
    const pages = new RegExp(`(?:改成|只要|保留|压缩).{0,6}?${N}\\s*(?:页|张)`).exec(t);
    if (pages && count(pages[1]) !== null) return { kind: 'edit', action: 'set_page_count', fields: { pageCount: count(pages[1]) } };
    if (/只要底图|后期.*加字|自己.*加字|不要文案|不要文字|不要图标/.test(t)) return { kind: 'edit', action: 'set_render_mode', fields: { renderMode: 'visual_background_only' } };
    if (/确认母版|母版.*确认|主视觉.*确认|继续生成后面/.test(t)) {
      const n = new RegExp(`后面\\s*${N}\\s*页|继续生成.*?${N}\\s*页`).exec(t);
      return { kind: 'edit', action: 'approve_master_and_generate', fields: { nextPageCount: count(n?.[1] ?? n?.[2]) ?? 3 } };
    }
    const patch = pagePatch(t, draft);
    if (patch) return { kind: 'edit', action: 'ecommerce_patch_pages', fields: patch };
  }
  if (/不要文字节点|不要分析|直接出图|no.*text.*node|skip.*strategy|disable.*strategy/i.test(t)) return { kind: 'edit', action: 'toggle_strategy', fields: { strategyEnabled: false } };
  if (/先分析|先做分析|加分析步骤|enable.*strategy|add.*strategy/i.test(t)) return { kind: 'edit', action: 'toggle_strategy', fields: { strategyEnabled: true } };
  if (/不要|删除|去掉/.test(t)) {
    const hit = REMOVALS.find(([re]) => re.test(t));
    if (hit) return { kind: 'edit', action: 'remove_output', fields: { outputId: hit[1] } };
  }
  if (/加|增加|添加/.test(t)) {
    const hit = ADDITIONS.find(([re]) => re.test(t));
    if (hit) {
      const first = draft.outputs?.find((o) => o.enabled !== false);
      const meta = (draft.metadata ?? {}) as Rec;
      const pick = (key: 'aspectRatio' | 'targetSize' | 'resolution' | 'provider' | 'model') => first?.[key] ?? (meta[key] as string | undefined);
      const outputSpec: Rec = {
        id: hit[1],
        title: hit[2],
        type: 'image_generator',
        order: 99,
        aspectRatio: pick('aspectRatio') ?? '16:9',
        prompt: `生成${hit[2]}，展示产品结构和造型。图中文字以中文为主，可保留行业术语。`,
        inputs: ['product_reference_image'],
      };
      for (const key of ['targetSize', 'resolution', 'provider', 'model'] as const) if (pick(key)) outputSpec[key] = pick(key);
      return { kind: 'edit', action: 'add_output', fields: { outputId: hit[1], outputSpec } };
    }
  }
  if (/cmf/i.test(t) && /中文/.test(t)) {
    return { kind: 'edit', action: 'update_output_prompt', fields: { outputId: 'cmf_board', outputSpec: { prompt: '__APPEND__:\nCMF 标注的材质、表面工艺和颜色名称请使用简体中文。' } } };
  }
  const language = /(?:所有|都|全部).*中文|改成中文/.test(t) ? 'zh-CN' : /(?:改成|用).*英文/.test(t) ? 'en' : /中英.*双语|bilingual/i.test(t) ? 'bilingual' : '';
  if (language) return { kind: 'edit', action: 'set_language', fields: { languagePolicy: { imageTextLanguage: language } } };
  const ratio = /(?:改成|aspect ratio|宽高比)\s*(\d+\s*[:：]\s*\d+)/i.exec(t);
  if (ratio) return { kind: 'edit', action: 'set_aspect_ratio', fields: { aspectRatio: ratio[1].replace(/\s|：/g, (c) => (c === '：' ? ':' : '')) } };
  return { kind: 'none' };
}

