// The twelve tools the chat model may call, the intent patterns of the user's words, and the rule
// that offers only the tools those words ask for.
import type { ParametersSchema, ToolSchema } from '../shared/tools';

export interface ChatToolDefinition {
  type: 'function';
  function: { name: string; description: string; parameters: ParametersSchema };
}

const S: ToolSchema = { type: 'string' };
const SN: ToolSchema = { type: ['string', 'null'] };
const NN: ToolSchema = { type: ['number', 'null'] };
const SA: ToolSchema = { type: 'array', items: S };
const SAN: ToolSchema = { type: ['array', 'null'], items: S };
const d = (schema: ToolSchema, description: string): ToolSchema => ({ ...schema, description });
const range = (schema: ToolSchema, minimum: number, maximum: number): ToolSchema => ({ ...schema, minimum, maximum });
const params = (properties: Record<string, ToolSchema>, required: string[] = []): ParametersSchema => ({
  type: 'object',
  properties,
  required,
  additionalProperties: false,
});
const tool = (name: string, description: string, parameters: ParametersSchema): ChatToolDefinition => ({
  type: 'function',
  function: { name, description, parameters },
});

const userModel = d(SN, '仅当用户在对话里明确指定模型时填写，否则为 null。');

export const BATCH_TOOL = tool(
  'batch_image_operation',
  '仅当正常对话中确认用户希望对多张图片分别执行同一种图像任务时调用。任务可以是排版、换背景、增加或移除元素、修复增强、风格转换、改色、扩图或其他编辑，不得预设任务类型。该调用先形成与用户目标匹配的具体方案并等待自然语言确认，不会立即执行。必须逐张查看图片；不要只复述原话或输出泛化摘要。每张图片会成为相互隔离的并发任务，不会合并成一张参考图。',
  params(
    {
      taskUnderstanding: d(S, '结合对话说明真正的任务目标、任务类型和成功标准；不要默认写成排版任务。'),
      sourceAssessment: d(S, '按“图片 1、图片 2…”逐张说明看到了什么、当前差异、处理重点和风险；使用 Markdown 列表。'),
      executionPlan: d(S, '说明后续工具会对每张图执行哪些步骤、先后关系以及如何根据不同原图自适应。'),
      specificChanges: d(
        S,
        '写清所有图片共同需要增加、移除、替换、调整或修复的内容及目标效果。只有任务涉及排版时才写版式、标题、文案、网格与字体；其他任务写对应的背景、颜色、元素、光影、边缘、清晰度等具体处理。',
      ),
      perImageInstructions: {
        type: 'array',
        // The checks of the shared schema do not read minItems; the model is told it all the same.
        ...({ minItems: 1 } as ToolSchema),
        items: params({ imageIndex: { type: 'number', minimum: 1 }, instruction: S }, ['imageIndex', 'instruction']),
        description:
          '为当前每张附件各写一条可直接执行的专属指令，数量必须与图片数一致，imageIndex 从 1 开始且不得重复。排版任务要在这里写明该页的实际标题、文案和位置；其他任务写明该图特有的处理区域、难点和目标。',
      },
      preservationRules: d(S, '明确必须保留的主体身份、造型、构图、材质或其他信息，以及禁止出现的变化。'),
      deliveryPlan: d(S, '只说明独立处理数量、结果顺序和自动编组方式。不要规划或推荐模型、宽高比、分辨率、清晰度。'),
      analysisSummary: d(SN, '可选补充说明，不要用它替代上述具体方案字段。'),
      instruction: d(S, '概括用户本次真实任务。运行时会把完整结构化方案自动编译进最终提示词，因此这里不得套用固定模板。'),
      mode: { type: 'string', enum: ['one_per_image'] },
      attachmentIds: d(SAN, '只处理指定附件时填写稳定 attachmentId；省略或 null 时使用当前消息的全部图片。'),
      outputCountPerImage: range(NN, 1, 4),
      model: userModel,
      aspectRatio: d(SN, '仅当用户明确指定比例时填写，否则为 null，运行时将使用图片设置。'),
      resolution: d(SN, '仅当用户明确指定清晰度或分辨率时填写，否则为 null，运行时将使用图片设置。'),
    },
    ['taskUnderstanding', 'sourceAssessment', 'executionPlan', 'specificChanges', 'perImageInstructions', 'preservationRules', 'deliveryPlan', 'instruction', 'mode'],
  ),
);

export const chatToolDefinitions: readonly ChatToolDefinition[] = [
  tool(
    'web_search',
    '通用互联网搜索，可查询新闻、网页、资料、行情等公开信息，并返回摘要、正文摘录、发布时间和来源链接。同一条用户消息最多使用两个不同关键词。',
    params({ query: d(S, '完整、具体的搜索词；涉及相对日期时必须写成明确日期。'), limit: range(NN, 1, 8) }, ['query']),
  ),
  tool(
    'create_file',
    '创建一个可打开、下载和另存为的真实文件。仅当用户明确要求生成文件、文档、报告、表格或可下载内容时调用。DOCX/PDF 的 content 使用 Markdown；XLSX 使用 sheets；不要返回 Base64、XML 或伪造下载链接。',
    params(
      {
        fileName: d(S, '用户可见的文件名，包含对应扩展名。'),
        format: { type: 'string', enum: ['txt', 'md', 'csv', 'json', 'docx', 'xlsx', 'pdf'] },
        content: d(SN, 'TXT/MD/CSV/JSON 的文件正文；DOCX/PDF 使用 Markdown 正文；XLSX 可为 null。'),
        sheets: {
          type: ['array', 'null'],
          items: params(
            { name: S, rows: { type: 'array', items: { type: 'array', items: { type: ['string', 'number', 'boolean', 'null'] } } } },
            ['name', 'rows'],
          ),
          description: '仅 XLSX 使用。第一行应为表头。',
        },
      },
      ['fileName', 'format'],
    ),
  ),
  tool('get_canvas_selection', '读取当前画布选中项的精简信息。仅在用户提到当前画布、当前节点或选中内容时使用。', params({})),
  tool(
    'search_assets',
    '在本地素材库中搜索少量相关素材。',
    params({ query: S, limit: range(NN, 1, 8), filter: { type: ['object', 'null'], additionalProperties: true } }, ['query']),
  ),
  tool(
    'generate_image',
    '使用Quillory现有生图系统生成图片，结果显示在聊天中并自动加入画布。当前附件默认自动作为共同参考；只参考部分当前附件时传 attachmentIds，不要猜测本地路径。模型、比例和清晰度默认来自用户的图片设置，只有用户在对话里明确指定新值时才填写对应参数。',
    params(
      {
        prompt: S,
        model: userModel,
        aspectRatio: d(SN, '仅当用户明确指定比例时填写，例如 16:9；否则为 null。'),
        resolution: d(SN, '仅当用户明确指定清晰度或分辨率时填写，否则为 null。'),
        referenceImages: SA,
        attachmentIds: SAN,
        count: range(NN, 1, 4),
      },
      ['prompt'],
    ),
  ),
  tool(
    'edit_image',
    '继续编辑本轮或此前聊天生成的图片。只编辑部分当前附件时传 attachmentIds，不要猜测本地路径。模型、比例和清晰度默认来自用户的图片设置，只有用户在对话里明确指定新值时才填写对应参数。',
    params(
      {
        prompt: S,
        sourceImageId: SN,
        referenceImages: SA,
        attachmentIds: SAN,
        model: d(SN, '仅当用户明确指定模型时填写，否则为 null。'),
        aspectRatio: d(SN, '仅当用户明确指定比例时填写，否则为 null。'),
        resolution: d(SN, '仅当用户明确指定清晰度或分辨率时填写，否则为 null。'),
      },
      ['prompt'],
    ),
  ),
  BATCH_TOOL,
  tool(
    'generate_video',
    '使用Quillory现有视频生成系统生成视频，结果显示在聊天中。',
    params({ prompt: S, model: SN, aspectRatio: SN, resolution: SN, referenceImages: SA, duration: NN, count: range(NN, 1, 4) }, ['prompt']),
  ),
  tool('add_to_canvas', '把聊天生成的媒体明确发送到画布。没有用户明确要求时禁止调用。', params({ mediaId: SN, assetId: SN })),
  tool(
    'create_canvas_generator',
    '在画布上创建但不自动运行一个图片或视频生成节点。',
    params({ mediaType: { type: 'string', enum: ['image', 'video'] }, prompt: SN, model: SN, aspectRatio: SN, resolution: SN }, ['mediaType']),
  ),
  tool('list_workflows', '列出Quillory中可用的工作流。', params({ query: SN, limit: range(NN, 1, 20) })),
  tool('run_workflow', '运行指定工作流。可能产生费用，继续使用现有确认机制。', params({ workflowId: S, inputIds: SA, projectBrief: SN }, ['workflowId'])),
];

export const CHAT_TOOL_NAMES = chatToolDefinitions.map((t) => t.function.name);

const APP_TOOL_NAMES = [
  'get_canvas_selection',
  'search_assets',
  'generate_image',
  'edit_image',
  'generate_video',
  'add_to_canvas',
  'create_canvas_generator',
  'list_workflows',
  'run_workflow',
];

export const intents = {
  application:
    /((当前|我的|这个|这块|现有).{0,4}画布|画布.{0,8}(选中|节点|内容|添加|放入|放进|创建|运行|有什么|看看|读取|操作)|素材库|(生成|做|画|绘制|制作|渲染).{0,40}(图|图片|视频|照片|风景照|海报|插画|封面|头像|壁纸)|生图|放进画布|发送到画布|选中.{0,4}(图|节点)|当前节点|(列出|查看|运行|执行|有哪些|使用).{0,8}(工作流|workflow)|(工作流|workflow).{0,8}(列表|运行|执行|有哪些)|查找.{0,8}素材|搜索.{0,8}素材)/i,
  followUpEdit: /(再|继续|刚才|这张|上一张).{0,12}(冷|暖|亮|暗|改|修改|编辑|调整|换|增加|减少)|颜色再|构图再/i,
  image: /(?:生成|做|画|绘制|制作|渲染|设计).{0,40}(?:图|图片|照片|风景照|海报|插画|封面|头像|壁纸)|生图/i,
  file: /(?:生成|创建|制作|导出|整理|写成|保存为|做成|做).{0,28}(?:文件|文档|报告|表格|电子表格|下载|Word|Excel|PDF|DOCX|XLSX|CSV|JSON|Markdown|TXT)|(?:给我|需要|要).{0,12}(?:Word|Excel|PDF|DOCX|XLSX|CSV|JSON|Markdown|TXT)|(?:Word|Excel|PDF|DOCX|XLSX|CSV|JSON|Markdown|TXT).{0,20}(?:文件|文档|报告|表格|生成|创建|导出|下载)/i,
  perImage:
    /(?:全部|每张|每一张|每个|分别|逐张|各自|一个个|所有(?:图|图片)|这些(?:图|图片)|(?:这|那)几张.{0,8}(?:图|图片)|多张.{0,8}(?:图|图片)|(?:图|图片).{0,8}都|all\s+(?:images?|pictures?)|each\s+(?:image|picture)|every\s+(?:image|picture)|separately|one\s+per\s+image)/i,
  fusion: /(?:(?:融合|综合|结合).{0,40}(?:生成|做|设计|创作)|参考.{0,20}(?:这些|这几张|多张|所有|全部).{0,20}(?:生成|做|设计|创作).{0,12}(?:一个|一张|一款|新(?:的)?))/i,
  keepSeparate: /(?:(?:不要|无需|别)(?:再)?(?:把)?.{0,8}(?:合并|融合|整合)|(?:每张|每一张|逐张|分别|各自).{0,16}(?:单独|独立|各自))/i,
  imageWork:
    /(?:参考|融合|综合|基于|按照).{0,24}(?:图|图片|设计|视觉).{0,24}(?:生成|做|设计|改|制作|排版)|(?:生成|做|设计|修改|编辑|整理|排版|重排|换|增强|去掉|添加).{0,32}(?:图|图片|背景|设计|视觉|版面|作品集|说明)/i,
  editVerb:
    /(?:去掉|删除|移除|消除|清除|替换|抠图|换背景|改背景|改色|调色|修图|精修|增强|修复|扩图|去水印|加字|加上|变清晰|提高清晰度|放大).{0,24}(?:背景|水印|文字|元素|颜色|画面|图像|图片|主体|清晰度)?/i,
  web: /(联网|上网|网上|网络搜索|网页搜索|搜索网络|搜索网页|查一下最新|查查最新|(最新|实时|今天|当前).{0,18}(新闻|消息|情况|信息|数据|行情|价格|汇率|天气|赛程|政策|法规|版本|发布)|搜索.{0,16}(新闻|资料|论文|网站|网页))/i,
} as const;

export function hasBatchIntent(text: string, imageCount: number): boolean {
  if (imageCount < 2) return false;
  if (!(intents.perImage.test(text) || intents.imageWork.test(text) || intents.editVerb.test(text))) return false;
  return intents.keepSeparate.test(text) || !intents.fusion.test(text);
}

export interface ToolSelectionInput {
  text: string;
  hasGeneratedMedia: boolean;
  searchAllowed: boolean;
  searchesUsedUp: boolean;
  imageCount: number;
}

/** The offered definitions, in catalogue order. */
export function selectChatTools(input: ToolSelectionInput): ChatToolDefinition[] {
  const { text } = input;
  const batch = hasBatchIntent(text, input.imageCount);
  const app =
    intents.application.test(text) ||
    (input.hasGeneratedMedia && intents.followUpEdit.test(text)) ||
    batch ||
    (input.imageCount > 0 && intents.imageWork.test(text));
  const offered = new Set<string>();
  if (!input.searchesUsedUp && (input.searchAllowed || intents.web.test(text))) offered.add('web_search');
  if (intents.file.test(text)) offered.add('create_file');
  if (batch) offered.add('batch_image_operation');
  if (app) for (const name of APP_TOOL_NAMES) offered.add(name);
  return chatToolDefinitions.filter((t) => offered.has(t.function.name));
}

export const toolLabels: Record<string, string> = {
  web_search: '联网搜索',
  create_file: '生成文件',
  get_canvas_selection: '读取画布选中项',
  search_assets: '搜索素材库',
  generate_image: '生成图片',
  edit_image: '编辑图片',
  batch_image_operation: '批量处理图片',
  generate_video: '生成视频',
  add_to_canvas: '发送到画布',
  create_canvas_generator: '创建生成节点',
  list_workflows: '读取工作流',
  run_workflow: '运行工作流',
};

export const statusLabels: Record<string, string> = {
  pending: '准备中',
  'awaiting-approval': '等待确认',
  running: '执行中',
  completed: '已完成',
  cancelled: '已停止',
  declined: '已拒绝',
  error: '失败',
};
