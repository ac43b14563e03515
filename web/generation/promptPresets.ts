// The node presets of the canvas's AI image nodes: the built-in ones, the user's own (local
// storage), the list the preset menu offers, and creating, updating, hiding and importing them.
import { readJson, writeJson } from '../shared/storage';

export interface PromptPreset {
  id: string;
  label: string;
  hint: string;
  prompt: string;
  aspectRatio?: string;
  resolution?: string;
  outputFormat?: string;
  count?: number;
}

export const CUSTOM_PRESETS_KEY = 'mobrel_canvas_ai_custom_prompt_presets';
export const HIDDEN_BUILTINS_KEY = 'mobrel_canvas_ai_hidden_builtin_prompt_presets';
export const DEFAULT_PRESET_HINT = '自定义 Prompt 预设';
export const PRESET_LABEL_LIMIT = 24;
export const PRESET_HINT_LIMIT = 48;
export const PRESET_LIST_LIMIT = 48;

/** The quality block every built-in prompt carries. */
export const SHARED_QUALITY_BLOCK = [
  '统一渲染质量与一致性：',
  '1. 把连接进来的图片视为主体参考图，先完整读取主体，再开始构思画面；严格保留产品的外轮廓、整体比例、部件数量与位置、界面与开孔布局、颜色分区和材质分界线，不增加、不删减、不移动任何参考图中可见的结构。',
  '2. 视觉方向要根据产品本身来决定：先判断它属于哪一类产品、面向什么人群、处在什么价格带、应该传达怎样的气质，再据此选择背景、道具、色温和光比，不要把所有产品都套进同一种固定风格或同一块背景。',
  '3. 画面标准：4K 清晰度，写实的工业设计渲染效果，像专业产品摄影棚里拍出的成片；避免插画感、卡通感、塑料玩具感和明显的 AI 涂抹痕迹。',
  '4. 几何可信：边缘、倒角、分型线、拼缝和孔位要干净利落，透视统一，左右对称的结构保持对称，不出现融化、扭曲、断裂或漂浮的零件，接触面要有真实的投影和接触阴影。',
  '5. 灯光受控：采用可控的棚拍布光，主光塑造体积，轮廓光勾出边缘，辅光和环境光托住暗部细节；高光位置合理，不过曝、不发灰、不出现脏污的杂光和色偏。',
  '6. 材质准确：金属、塑料、玻璃、织物、皮革、木材、硅胶等材质要有各自正确的反射率、粗糙度和纹理尺度；哑光就是哑光，镜面就是镜面，喷砂、阳极、电镀、咬花等工艺效果要分得清。',
  '7. 镜头感：使用 70-100 mm 中长焦镜头的透视，畸变很小，主体占画面比例适中，构图留有呼吸感；景深只用来分离主体与背景，产品本身的关键部位必须清晰。',
  '8. 不要添加参考图里没有的文字、logo、水印、标签、按钮或装饰；不要虚构尺寸、参数和认证信息；画面里只有一个主体产品，除非提示词另有要求。',
  '9. 输出之前逐项自检：主体是否与参考图一致，结构是否可信，材质与灯光是否真实，背景是否服务主体，画面中是否出现多余的文字、变形或瑕疵；任何一项不满足都要先修正再输出。',
].join('\n');

const PRODUCT_RENDER_BODY = [
  '任务：为连接进来的产品制作一张高级的工业设计渲染图，用于设计评审或方案提案。',
  '第一步，先读懂主体参考图：观察产品的外轮廓和整体比例，逐一确认它由哪些部件组成、各部件之间如何衔接，记下所有开孔、按键、接口、屏幕和指示灯的位置，分辨每一块表面的颜色和材质，以及它们之间的分界线。这些信息就是本次渲染必须忠实保留的内容。',
  '第二步，判断产品定位：根据造型语言、材质组合和细节完成度推断它是什么类型的产品、大致处于什么价格带、希望给人什么样的情绪感受，例如专业可靠、轻盈年轻、温暖居家、冷静科技或奢华精致。',
  '第三步，为这件产品量身选择场景：根据上一步的判断，决定使用深色还是浅色背景、纯色背景还是带有少量环境元素的台面、冷色调还是暖色调的光线；道具只在能帮助说明产品气质时少量出现，并且永远不能抢过主体。不要默认使用简约深色背景或暗光环境，而是让场景自然地贴合这件产品。',
  '第四步，只提升画面质量：在不改变产品任何设计的前提下，优化灯光层次、材质表现和摄影质感，让产品看起来像是由专业摄影师在棚内精心布光后拍摄的成片。主体居中或略偏，完整出现在画面中，四周留出舒适的空白。',
  '最终画面应当让评审者一眼看清产品的整体形态与关键细节，同时感受到与其定位相符的高级感。',
].join('\n');

const CMF_BODY = [
  '任务：为连接进来的产品探索颜色、材质与表面工艺（CMF）方向，产品的形态和结构保持完全不变。',
  '在同一画面中并列展示 3 到 4 个同款产品，使用相同的角度、相同的布光和相同的背景，只改变配色、材质和表面处理，方便直接比较。',
  '每个方向都要有清晰的设计意图：例如经典稳重的深色哑光、清爽明快的浅色与点缀色、温润自然的木纹或织物拼接、精致高级的金属阳极或电镀细节。颜色分区必须沿着参考图中原有的材质分界线来划分，不要凭空增加新的分块。',
  '每种材质都要表现出正确的光泽、粗糙度和纹理尺度，让人能分辨出喷砂、拉丝、咬花、亲肤涂层或高光面的差别。背景保持中性，不要出现文字说明和色号标注。',
].join('\n');

const LIFESTYLE_BODY = [
  '任务：把连接进来的产品放进它最自然、最常见的使用环境中，拍摄一张真实可信的场景氛围图。',
  '先根据产品的功能和目标用户，推断它最可能出现在哪里：书桌、厨房台面、客厅、卧室床头、户外营地、车内或办公室等，然后只挑选这个环境里最有代表性的少量道具来交代场景，不要堆砌装饰。',
  '产品必须保持真实的尺寸比例，与周围的桌面、家具和道具之间的大小关系要合理，接触面有自然的投影；如果出现人物，只展示手部或局部动作，用来说明使用方式，人物不能成为画面焦点。',
  '光线采用与环境一致的自然光或室内光，可以带一点窗光或暖色环境光营造氛围，但产品本身要保持清晰、颜色准确，结构与参考图完全一致。',
].join('\n');

const DETAIL_BODY = [
  '任务：为连接进来的产品拍摄一张微距细节特写图。',
  '只选择参考图中真实可见的一处细节作为主角，例如按键与面板的衔接、接口的开孔、材质拼接的缝隙、倒角上的高光、表面的纹理或连接结构，不要虚构参考图中不存在的部件或工艺。',
  '使用微距镜头的视角，让这处细节占据画面的主要面积，焦点精准落在细节最关键的位置，周围可以有柔和自然的焦外虚化来交代它在整机上的位置。',
  '布光要突出边缘高光和材质质感：用细长的轮廓光勾出倒角，用柔和的主光表现表面纹理，让金属、塑料或织物的质感真实可辨，画面干净，没有灰尘、指纹和多余文字。',
].join('\n');

const builtinPrompt = (body: string) => `${body}\n\n${SHARED_QUALITY_BLOCK}`;

const builtin = (id: string, label: string, hint: string, body: string): PromptPreset => ({
  id,
  label,
  hint,
  prompt: builtinPrompt(body),
  aspectRatio: '16:9',
  outputFormat: 'jpg',
});

export const BUILTIN_PRESETS: readonly PromptPreset[] = [
  builtin('product-render', '产品渲染', '自动选择深浅场景', PRODUCT_RENDER_BODY),
  builtin('cmf-exploration', 'CMF 探索', '材质与配色方向', CMF_BODY),
  builtin('lifestyle-scene', '场景氛围', '真实使用场景', LIFESTYLE_BODY),
  builtin('detail-hero', '细节特写', '边缘高光与材质', DETAIL_BODY),
];

const BUILTIN_IDS = new Set(BUILTIN_PRESETS.map((p) => p.id));

export function isBuiltinPresetId(id: string): boolean {
  return BUILTIN_IDS.has(id);
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';
function randomBase36(n: number): string {
  let out = '';
  for (let i = 0; i < n; i++) out += BASE36[Math.floor(Math.random() * 36)];
  return out;
}

const cut = (text: string, n: number) => [...text].slice(0, n).join('');

/** A stored entry read leniently; null without a label or a prompt. */
export function readPreset(value: unknown): PromptPreset | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const label = typeof v.label === 'string' ? cut(v.label.trim(), PRESET_LABEL_LIMIT) : '';
  const prompt = typeof v.prompt === 'string' ? v.prompt.trim() : '';
  if (!label || !prompt) return null;
  const id = typeof v.id === 'string' && v.id.trim() ? v.id.trim() : `custom-${randomBase36(7)}`;
  const hint = typeof v.hint === 'string' && v.hint.trim() ? cut(v.hint.trim(), PRESET_HINT_LIMIT) : DEFAULT_PRESET_HINT;
  const preset: PromptPreset = { id, label, hint, prompt };
  for (const key of ['aspectRatio', 'resolution', 'outputFormat'] as const) {
    if (typeof v[key] === 'string' && (v[key] as string).trim()) preset[key] = (v[key] as string).trim();
  }
  if (typeof v.count === 'number' && Number.isFinite(v.count)) preset.count = v.count;
  return preset;
}

export function readCustomPresets(): PromptPreset[] {
  const raw = readJson(CUSTOM_PRESETS_KEY);
  return Array.isArray(raw) ? raw.map(readPreset).filter((p): p is PromptPreset => p !== null) : [];
}

export function readHiddenBuiltins(): string[] {
  const raw = readJson(HIDDEN_BUILTINS_KEY);
  return Array.isArray(raw) ? [...new Set(raw.filter((v): v is string => typeof v === 'string'))] : [];
}

function writeCustom(list: readonly PromptPreset[]): void {
  writeJson(CUSTOM_PRESETS_KEY, list);
}

function writeHidden(ids: readonly string[]): void {
  writeJson(HIDDEN_BUILTINS_KEY, [...new Set(ids)]);
}

/** Built-ins not hidden (each replaced by a custom of the same id), then the other customs. */
export function offeredPresets(custom: readonly PromptPreset[] = readCustomPresets(), hidden: readonly string[] = readHiddenBuiltins()): PromptPreset[] {
  const hiddenSet = new Set(hidden);
  const byId = new Map(custom.map((p) => [p.id, p] as const));
  const shown = BUILTIN_PRESETS.filter((p) => !hiddenSet.has(p.id)).map((p) => byId.get(p.id) ?? p);
  const rest = custom.filter((p) => !BUILTIN_IDS.has(p.id) || hiddenSet.has(p.id));
  const seen = new Set<string>();
  return [...shown, ...rest].filter((p) => (seen.has(p.id) ? false : (seen.add(p.id), true)));
}

/** Start-up: an older stored copy of the product render gets the current prompt. */
export function migrateStoredPresets(): void {
  const custom = readCustomPresets();
  let changed = false;
  const current = BUILTIN_PRESETS[0];
  const next = custom.map((p) => {
    if (p.id !== current.id || !p.prompt.includes('简约深色背景') || !p.prompt.includes('暗光环境')) return p;
    changed = true;
    return { ...p, prompt: current.prompt, hint: current.hint };
  });
  if (changed) writeCustom(next);
}

export const presetTexts = {
  needNameAndPrompt: '请填写预设名称和 Prompt',
  added: (name: string) => `已新增预设「${name}」`,
  updated: (name: string) => `已更新预设「${name}」`,
  selectToDelete: '请先选择要删除的预设',
  deletedHidden: (n: number) => `已删除 ${n} 个节点预设，内置项已从列表隐藏`,
  deleted: (n: number) => `已删除 ${n} 个节点预设`,
} as const;

export type SaveResult = { ok: true; preset: PromptPreset; toast: string } | { ok: false; toast: string };

/** Creates a preset (no `id`) or updates one; an update keeps id, hint, ratio, format and count. */
export function savePreset(input: { id?: string; label: string; prompt: string }, now = Date.now()): SaveResult {
  const label = cut((input.label ?? '').trim(), PRESET_LABEL_LIMIT);
  const prompt = (input.prompt ?? '').trim();
  if (!label || !prompt) return { ok: false, toast: presetTexts.needNameAndPrompt };
  const custom = readCustomPresets();
  const existing = input.id ? offeredPresets(custom).find((p) => p.id === input.id) ?? custom.find((p) => p.id === input.id) : undefined;
  let preset: PromptPreset;
  if (existing) {
    preset = { ...existing, label, prompt };
    const at = custom.findIndex((p) => p.id === existing.id);
    if (at >= 0) custom[at] = preset;
    else custom.push(preset);
  } else {
    preset = {
      id: `custom-${now.toString(36)}-${randomBase36(4)}`,
      label,
      hint: DEFAULT_PRESET_HINT,
      prompt,
      aspectRatio: '16:9',
      outputFormat: 'jpg',
    };
    custom.push(preset);
  }
  writeCustom(custom);
  return { ok: true, preset, toast: existing ? presetTexts.updated(label) : presetTexts.added(label) };
}

/** Keeps a whole preset among the user's own: in place of the one with its id, else at the end. */
export function storePreset(preset: PromptPreset): void {
  const custom = readCustomPresets();
  const at = custom.findIndex((p) => p.id === preset.id);
  if (at >= 0) custom[at] = preset;
  else custom.push(preset);
  writeCustom(custom);
}

/** Deletes the chosen presets: customs are removed, built-ins hidden. */
export function deletePresets(ids: readonly string[]): string {
  if (ids.length === 0) return presetTexts.selectToDelete;
  const wanted = new Set(ids);
  const builtins = ids.filter((id) => BUILTIN_IDS.has(id));
  writeCustom(readCustomPresets().filter((p) => !wanted.has(p.id)));
  if (builtins.length > 0) writeHidden([...readHiddenBuiltins(), ...builtins]);
  return builtins.length > 0 ? presetTexts.deletedHidden(ids.length) : presetTexts.deleted(ids.length);
}

/** Imported presets merged by id into the user's own (the list keeps 48); gives how many were read. */
export function importPresets(values: readonly unknown[]): number {
  const read = values.map(readPreset).filter((p): p is PromptPreset => p !== null);
  if (read.length === 0) return 0;
  const merged = new Map(readCustomPresets().map((p) => [p.id, p] as const));
  for (const p of read) merged.set(p.id, p);
  writeCustom([...merged.values()].slice(-PRESET_LIST_LIMIT));
  return read.length;
}
