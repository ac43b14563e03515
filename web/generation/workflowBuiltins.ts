// The built-in workflow templates: their steps, wiring and prompts, each image step closed by the
// general workflow quality block.
import { DEFAULT_ZORV_IMAGE_MODEL } from './catalogue';
import { DEFAULT_POLICY_PRESET } from './imageRules';
import type { WorkflowNode, WorkflowTemplate } from './workflowRecords';
import { readUserInput } from './workflowRecords';

export const WORKFLOW_QUALITY_BLOCK = [
  '通用工作流质量约束：',
  '1. 连接进来的图片是最高优先级的参考：先完整读取其中的主体，再开始构思；保留主体的外轮廓、比例、部件数量与位置、颜色分区和材质分界线，不增加、不删减、不移动参考中可见的结构。',
  '2. 同一个工作流里的所有节点使用同一个主体身份：不同节点的画面可以改变角度、景别和场景，但主体必须是同一件产品、同一个角色或同一个场景，不能在节点之间变成另一个型号或另一个人。',
  '3. 视觉系统跟随产品本身：根据产品的类别、用户、价格带和气质决定背景、色温、道具和光比，不套用固定模板或与产品无关的风格。',
  '4. 画面质量：边缘、倒角、分型线干净利落，透视统一，接触面有可信的投影和接触阴影，材质的反射与粗糙度真实可辨，不出现融化、扭曲或漂浮的部件。',
  '5. 除非提示词明确要求，画面中不要出现可读文字、logo、水印、虚构的参数、认证或卖点说明。',
  '6. 输出前自检：数量、构图和版式是否符合本节点的要求，主体是否与参考一致；不满足时先修正再输出。',
].join('\n');

interface Step {
  id: string;
  label: string;
  description: string;
  prompt: string;
  inputs?: string[];
  aspectRatio?: string;
  count?: number;
  provider?: string;
  model?: string;
  presetId?: string;
  close?: string;
}

// Each template's own closing lines, after every step's task.
const EPISODE_CLOSE =
  '一致性要求：本节点的所有画面都以联合母版中的角色与场景为准，角色的脸型、五官比例、发型、服装款式与配色、体型和标志性配饰保持不变；场景的空间结构、门窗与陈设位置、主光方向和主色调保持不变。只改变本节点要求的内容（情节、表演、景别或修正），画面是写实的电影剧照质感，不出现字幕、台词气泡、水印和多余人物。';
const ANIMATION_CLOSE =
  '一致性要求：本节点中的产品以 2×2 产品母版为唯一外观标准，外轮廓、比例、部件数量与位置、颜色分区、材质和表面工艺在所有格子里保持一致；格子之间使用统一的光线体系、色彩风格和背景语言，镜头顺序前后连贯。画面是高质量的产品动画关键帧，不出现文字、编号以外的标注、水印和变形的部件。';
const PRODUCT_CLOSE =
  '一致性要求：产品以连接进来的参考图和上游节点的结果为准，外轮廓、比例、部件位置、颜色分区和材质分界线保持不变；本节点只改变角度、景别、场景或表面方案中要求改变的部分。背景、光线和色调与同一工作流中的其他画面属于同一视觉系统，画面干净，不出现文字、logo、水印和虚构的参数。';

const IMAGE_WIDTH = 560;
const IMAGE_HEIGHT = 430;

/** A built-in image step as an AI image node. */
export function builtinImageNode(step: Step, x: number, y: number): WorkflowNode {
  const count = step.count ?? 1;
  const inputs = step.inputs ?? [];
  return {
    id: step.id,
    x,
    y,
    width: IMAGE_WIDTH,
    height: IMAGE_HEIGHT,
    item: { type: 'text', name: `AI ${step.label}`, content: '', remark: step.description },
    inputs,
    ...(inputs.length === 0 ? { acceptsExternalInputs: true, externalInputTypes: ['image', 'text'] as Array<'image' | 'text'> } : {}),
    outputType: count > 1 ? 'image[]' : 'image',
    ai: {
      type: 'image-generator',
      presetId: step.presetId ?? `workflow-${step.id}`,
      presetLabel: step.label,
      presetPrompt: `${step.prompt}${step.close ? `\n${step.close}` : ''}\n\n${WORKFLOW_QUALITY_BLOCK}`,
      prompt: '',
      aspectRatio: step.aspectRatio ?? '16:9',
      outputFormat: 'jpg',
      count,
      ...(step.provider ? { provider: step.provider } : {}),
      ...(step.model ? { model: step.model } : {}),
      imagePolicy: { rules: {}, defaultPreset: DEFAULT_POLICY_PRESET, panelExpanded: false },
      status: 'idle',
      outputs: [],
    },
  };
}

function agentNode(id: string, name: string, content: string, inputs: string[], x: number, y: number, role: string, artifact: string): WorkflowNode {
  return {
    id,
    x,
    y,
    width: 460,
    height: 260,
    item: { type: 'text', name, content },
    inputs,
    textMode: 'agent',
    contextRouting: 'auto',
    outputType: 'text',
    designAgentConfig: { agentRole: role, outputArtifactType: artifact, thinkingMode: 'analysis' },
  };
}

function referenceNode(id: string, name: string, remark: string): WorkflowNode {
  return {
    id,
    x: 0,
    y: 0,
    width: 320,
    height: 220,
    item: { type: 'image', name, content: '', remark },
    inputs: [],
    fixedInput: true,
    acceptsExternalInputs: true,
    externalInputTypes: ['image'],
    outputType: 'image[]',
    bridgeType: 'reference_image',
  };
}

function template(id: string, label: string, hint: string, nodes: WorkflowNode[]): WorkflowTemplate {
  return { id, label, hint, nodes, userInput: readUserInput({}), createdAt: 0, builtin: true };
}

function column(steps: readonly Step[], x: number, startY = 0): WorkflowNode[] {
  return steps.map((s, i) => builtinImageNode(s, x, startY + i * (IMAGE_HEIGHT + 100)));
}

const FIVE_STEPS: Step[] = [
  {
    id: 'hero_main',
    label: '高氛围主图',
    description: '详情页首屏主图，建立整组的视觉锚点',
    prompt:
      '任务：为连接进来的产品制作详情页首屏的高氛围主图。先读懂产品参考图中的外形、比例、颜色分区和材质，再根据视觉策略确定的品类气质与目标用户，搭建一个与产品相称的主视觉场景。产品完整出现在画面视觉中心略偏的位置，用受控的棚拍布光塑造体积，轮廓光勾勒边缘，背景与道具只服务产品、不抢主体。画面要有高级的氛围感和清晰的层次，后续四张图会以这张主图的色调、光线和材质表现为统一标准。\n构图要求：横向画面，产品约占画面高度的六成，四周保留均衡的留白，地面或台面有真实的接触阴影和柔和的反射；镜头使用中长焦、略低于产品中线的视角，让产品显得稳重有分量。色彩以视觉策略给出的主色为基调，辅色只用于背景和少量道具，点缀色不超过一处；不要出现悬浮、过度的光效粒子或与产品无关的装饰。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'lifestyle_scene',
    label: '场景图',
    description: '真实使用环境中的氛围图',
    prompt:
      '任务：把连接进来的产品放进它最自然的使用环境，制作一张真实可信的场景图。根据视觉策略推断产品最常出现的空间（书桌、厨房、客厅、户外或车内），只挑选少量最有代表性的道具交代场景；产品保持真实尺寸和比例，与桌面、家具之间的大小关系合理，接触面有自然投影。如有人物，只出现手部或局部动作来说明使用方式。光线与环境一致，可以带一点窗光或暖色环境光，但产品颜色准确、结构与参考图一致，整体色调延续主图。\n构图要求：产品位于画面的视觉焦点，周围的环境用浅景深适度虚化，前景可以放一件道具增加纵深；时间与光线要符合场景逻辑（清晨的窗光、傍晚的暖色台灯或户外的自然天光），阴影方向统一。场景中的家具、器物和人物服装都要与产品的目标用户相符，避免杂乱堆砌，让画面像一张真实的生活方式摄影作品。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'detail_macro',
    label: '细节图',
    description: '材质与结构的微距特写',
    prompt:
      '任务：为连接进来的产品拍摄一张材质与结构细节的微距特写。只选择参考图中真实可见的一处关键细节作为主角，例如按键与面板的衔接、接口开孔、材质拼接缝、倒角高光或表面纹理，不虚构不存在的部件或工艺。用微距视角让细节占据画面主要面积，焦点精准落在最关键的位置，周围用柔和的焦外虚化交代它在整机上的位置；细长轮廓光勾出倒角，柔和主光表现表面质感，画面干净无灰尘指纹，色调与主图统一。\n构图要求：细节占画面面积的一半以上，其余区域用产品的相邻结构和柔和的焦外过渡交代位置关系；景深控制在恰好覆盖主要细节的范围内。材质表现要可辨：金属的拉丝或阳极纹理、塑料的哑光颗粒、织物的经纬、玻璃的通透与边缘折射，各自呈现正确的反射强度和粗糙度，不把不同材质画成同一种质感。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'exploded_view',
    label: '爆炸图',
    description: '结构拆解与卖点说明的爆炸视图',
    prompt:
      '任务：为连接进来的产品制作一张结构拆解的爆炸视图，用来说明它的内部构成与核心卖点。按照参考图可以确认的结构，把外壳、面板、核心模组和连接件沿同一轴线有秩序地分离排列，部件之间保持等距和清晰的层级，不添加参考中无法确认的零件；每个部件的颜色、材质和比例与整机一致。背景保持干净中性，光线均匀，让每一层结构都清楚可辨；画面中不写文字和标注，留出可以后期加注释的空白区域。\n构图要求：采用三分之二俯视或正侧视角，拆解轴线清楚，部件从下到上或从后到前依次展开，最外层外壳与核心模组之间留出最大的间距；每个部件保留真实的厚度、倒角和装配孔位，紧固件和连接件只在可以确认时出现。整体画面像一张专业的工业设计结构说明图，层次分明、对齐严谨，方便后期在留白处添加中文卖点标注。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'usage_instruction',
    label: '使用说明图',
    description: '使用方式与步骤的图示',
    prompt:
      '任务：为连接进来的产品制作一张使用说明图，用 2 到 4 个并列的小画面表现它的主要使用步骤或使用方式。每个小画面使用相同的背景、光线和产品角度体系，只改变操作动作或产品状态；手部动作自然、比例真实，产品的按键、接口和部件位置与参考图完全一致。小画面之间留出统一的间距，整体版式整齐，色调延续主图；画面中不出现文字、编号和箭头之外的装饰，让后期可以直接添加步骤说明。\n构图要求：小画面按从左到右或从上到下的阅读顺序排列，每格的主体位置和景别保持一致，只让操作的关键部位成为焦点；手部与产品的接触点、按压或旋转的方向要清楚可读，动作幅度真实。背景使用与主图同色系的干净底色，光线均匀柔和，整体像一张高质量的电商使用教程图，各步骤之间的变化一眼可辨。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
];

const FIVE_STRATEGY =
  '根据连接进来的产品参考图，先写一份紧凑的详情页视觉策略：确认产品身份与品类、必须锁定的比例和结构、颜色与材质（CMF）、核心卖点、目标用户与使用场景，再给出一条从产品本身推导出来的视觉方向（背景、主色、辅色、光线和氛围）。只输出策略正文，供后面五个生图节点共同使用。';

function fiveImages(): WorkflowTemplate {
  const refs: WorkflowNode = {
    ...referenceNode('product_refs', '产品参考图', '连接一张或多张同款产品参考图'),
  };
  const strategy = agentNode('product_strategy', '视觉策略', FIVE_STRATEGY, ['product_refs'], 420, 0, 'design_strategist', 'DesignStrategy');
  return template(
    'product-details-five-images',
    '详情页五图｜产品一致性高氛围',
    '产品参考图 -> 视觉策略 -> 高氛围主图 / 场景图 / 细节图 / 爆炸图 / 使用说明图',
    [refs, strategy, ...column(FIVE_STEPS.map((s) => ({ ...s, close: PRODUCT_CLOSE })), 980)],
  );
}

const EPISODE_STEPS: Step[] = [
  {
    id: 'joint_master',
    label: '联合母版',
    description: '角色与场景的联合母版',
    prompt:
      '任务：根据连接进来的角色设定图、场景设定图和脚本，制作一张角色与场景的联合母版。画面中让主要角色以自然的站位出现在固定场景里，完整呈现角色的脸型、发型、服装配色和体型比例，以及场景的空间结构、主光方向、主色调和标志性陈设。这张母版是后续所有分镜的一致性基准：角色外观与场景布局都以它为准，之后的每一个节点都不能改变角色身份或场景结构。\n画面要求：使用稳定的中景或全景，角色正面或三分之二侧面朝向镜头，姿态放松自然，双手和全身轮廓清楚可见；场景的主要门窗、家具和道具都在画面中交代清楚，空间纵深和地面透视准确。光线采用剧中最常出现的主光方案，色调统一，整体质感像一张正式开拍前的定妆与定景剧照，为后续所有镜头提供可以反复对照的标准。不要为了构图美观而改变设定图中的任何外观细节。',
    aspectRatio: '16:9',
  },
  {
    id: 'story_board',
    label: '故事',
    description: '按脚本铺开的故事分镜',
    prompt:
      '任务：以联合母版为一致性基准，把脚本的故事主线铺成一张 2×3 的故事分镜板。六个格子按时间顺序排列，每格表现一个关键情节点，交代人物关系和情绪走向；所有格子里的角色外观、服装和场景结构必须与母版完全一致，只改变动作、站位、景别和时间光线。格子之间留出统一的间距，镜头语言清晰、光线与母版一致，让人一眼看懂故事的起承转合；画面中不写台词和字幕。\n分镜要求：六格的叙事节奏要有起因、发展、冲突、转折、高潮和收尾，每格只表达一个清楚的动作或情绪；人物之间的视线、站位和距离表现他们的关系变化。景别在格子之间有远近变化但不跳轴，同一时间段的光线和色温保持一致，时间变化时才改变光线。每格都是写实的电影画面，构图完整、主体清楚，不要漫画夸张或卡通风格。',
    inputs: ['joint_master'],
  },
  {
    id: 'performance_board',
    label: '表演',
    description: '角色表情与肢体表演',
    prompt:
      '任务：以联合母版为基准，为主要角色制作一张表演参考板。用 2×3 的格子展示脚本中最重要的几种情绪和动作：表情要细化到眉眼和嘴角，肢体动作要写清身体部位、方向和力度，优先小幅连续的自然动作。角色的脸型、发型、服装和体型在所有格子中保持一致，背景使用母版中的场景局部并虚化，突出人物表演。\n表演要求：六格分别对应脚本中最关键的情绪节点，例如平静、疑惑、紧张、愤怒、释然和喜悦，每一种都通过眼神、眉头、嘴角、肩膀和手部的细节表现，而不是夸张的大动作；同一角色在不同情绪下的五官比例、发型和妆容不变。格子使用统一的半身或近景构图、相同的主光方向和背景虚化程度，便于逐格比较表演的差别。每个格子里角色的视线方向和身体朝向都要与脚本中的对手位置相符，让表演有明确的交流对象，而不是对着镜头摆姿势。',
    inputs: ['joint_master'],
  },
  {
    id: 'camera_board',
    label: '镜头',
    description: '景别与运镜设计',
    prompt:
      '任务：以联合母版和故事分镜为基础，制作一张镜头设计板。为每个关键情节选择标准景别（远景、全景、中景、近景、特写），并用构图表现一个主要运镜方向；同一场景中的空间关系、光源方向和角色位置要前后连贯，符合轴线规则。所有格子的角色与场景与母版保持一致，画面中不加文字说明。\n镜头要求：按故事分镜的顺序排列镜头，每格标明的景别要通过画面本身体现，例如远景交代环境、中景交代关系、近景与特写强调情绪和细节；镜头高度与角度服务叙事，仰拍、俯拍只在需要时使用。相邻镜头之间的动作和视线方向连贯，转场自然，同一场景内的主光方向不变，整张运镜板读起来像一段完整流畅的剪辑。镜头设计只决定怎么拍，不改变故事内容；同一人物在所有镜头中的服装、发型和随身道具都保持一致，方便后续直接按镜头生成视频。',
    inputs: ['joint_master', 'story_board'],
  },
  {
    id: 'draft_frames',
    label: '初稿',
    description: '关键帧初稿',
    prompt:
      '任务：综合故事、表演和镜头三张参考板，输出单元剧关键帧初稿。按镜头设计的景别与构图绘制 4 个关键帧，人物的表情和动作采用表演板的设计，场景结构、光线和色调延续联合母版；每一帧都要像正式拍摄的画面，有真实的景深、光比和质感，角色身份和服装在四帧之间完全一致。\n画面要求：四个关键帧分别对应故事中的开端、推进、高潮和收尾，每帧的构图、景别与镜头设计板对应的格子一致；人物表演取自表演板中相应的情绪，动作处于最有表现力的瞬间。光线有明确的主光、辅光和轮廓光关系，色彩分级统一，景深和焦点服务于叙事主体；背景中的陈设与母版一致，不出现穿帮、多余人物或与时代不符的物件。四帧之间的画幅、色彩分级和颗粒质感完全一致，像同一台摄影机在同一天拍下的连续画面。',
    inputs: ['story_board', 'performance_board', 'camera_board'],
  },
  {
    id: 'consistency_fix',
    label: '一致性修正',
    description: '对照母版修正初稿',
    prompt:
      '任务：对照联合母版逐帧检查关键帧初稿，输出一致性修正后的最终关键帧。修正角色脸型、发型、服装配色和体型比例的偏差，修正场景陈设、空间结构和光源方向的不一致，去除多余的人物、文字和瑕疵；在不改变初稿构图和表演的前提下，让所有帧看起来来自同一部剧、同一组演员和同一个场景。\n修正要求：逐项比对角色的脸型、眼睛与眉毛的形状、发际线与发型、服装的款式、配色与图案、鞋子和配饰，以及场景中门窗、家具、墙面颜色和主要道具的位置；发现偏差时以母版为准修正，保持初稿的动作、构图和光线气氛不变。修正后的每一帧都要清晰锐利、没有拼接痕迹和局部变形，可以直接作为后续视频生成的首帧或参考帧使用。如果某一帧的问题无法在保持构图的前提下修正，优先保证角色与场景的一致性，其次才是构图与光线的还原。',
    inputs: ['joint_master', 'draft_frames'],
  },
];

function episode(): WorkflowTemplate {
  const nodes = EPISODE_STEPS.map((s, i) => builtinImageNode({ ...s, close: EPISODE_CLOSE }, 420 + Math.floor(i / 2) * 660, (i % 2) * (IMAGE_HEIGHT + 100)));
  return template('imported-workflow-mqxvzmig-0-epcv', '单元剧｜固定场景与角色一致性增强版', '角色设定+场景设定+脚本 -> 联合母版 / 故事 / 表演 / 镜头 / 初稿 / 一致性修正', nodes);
}

const ANIMATION_STEPS: Step[] = [
  {
    id: 'product_master_2x2',
    label: '2×2产品母版',
    description: '四个角度的产品母版',
    prompt:
      '任务：根据连接进来的产品参考图，制作一张 2×2 的产品母版。四个格子分别展示产品的正面、三分之二侧面、侧面和背面，使用相同的背景、相同的棚拍布光和相同的镜头焦段；产品的外轮廓、比例、部件位置、颜色分区和材质在四个角度中严格一致。这张母版是后续故事板、运镜板和最终分镜的产品一致性基准。\n画面要求：四个格子大小相同、间距统一，产品在每格中的大小和位置一致，地面接触阴影方向相同；背景使用干净的浅灰或与产品气质相称的中性色，不加道具和装饰。布光以大面积柔光为主光、一盏轮廓光勾勒边缘，让表面材质、分型线和倒角清楚可见；四个角度合起来要能完整说明产品的立体造型，任何在参考图中看不到的面都按最合理的结构补全而不是随意发挥。四格中的产品颜色和材质必须在同一色彩管理下呈现，不能因角度不同而偏色。',
    aspectRatio: '1:1',
  },
  {
    id: 'story_board_4x3',
    label: 'Image2 1K 4:3故事板',
    description: '产品动画的故事板',
    prompt:
      '任务：以 2×2 产品母版为基准，为一段产品动画制作 4:3 的故事板。用 6 到 8 个格子按时间顺序表现动画的叙事：产品登场、关键结构或功能的展示、使用场景和收尾定格；每格写实、光线统一，产品与母版完全一致，只改变角度、景别和环境。格子排列整齐，画面中不加文字。\n叙事要求：故事板的节奏从吸引注意开始，中段用特写和局部展示说明结构、材质或功能亮点，再把产品放入真实的使用场景，最后回到完整的产品定格；每格只有一个清晰的视觉重点。格子之间的环境和光线前后衔接，色彩风格统一，产品在每格中的大小随景别合理变化，不出现与产品比例矛盾的场景元素，整张故事板读起来像一支完整的广告片。每一格都要能单独成立为一张好看的广告画面，同时又与前后两格在动作和方向上自然衔接，避免跳跃和重复。',
    inputs: ['product_master_2x2'],
    aspectRatio: '4:3',
    model: 'gpt-image-2-1k',
  },
  {
    id: 'camera_board_4x3',
    label: 'Image2 1K 4:3运镜板',
    description: '每个镜头的运镜设计',
    prompt:
      '任务：以故事板为基础，为每个镜头设计运镜并绘制 4:3 的运镜板。每格表现一个镜头的起幅构图，并用画面构图暗示一个主要运镜（推、拉、摇、移、环绕或升降）；镜头之间的光线、色调和产品状态前后连贯，产品的结构与材质与母版一致，画面中不出现文字和箭头以外的标注。\n运镜要求：每个镜头选择一种最能服务内容的运动方式，例如用缓慢推进强调细节、用环绕展示整体造型、用横移交代场景、用升降制造开场或收尾的仪式感；镜头之间的运动方向和速度感要衔接自然，不连续使用相同的运镜。每格的起幅构图都是一张完整好看的画面，产品始终清晰，光线与故事板一致，为最终分镜提供明确的镜头依据。起幅画面里的产品大小、位置和朝向要为这一镜的运动留出空间，例如推进镜头的起幅留出足够的外围环境，环绕镜头的起幅让产品位于画面中心。',
    inputs: ['product_master_2x2', 'story_board_4x3'],
    aspectRatio: '4:3',
    model: 'gpt-image-2-1k',
  },
  {
    id: 'final_storyboard_2x4',
    label: '2K最终2×4分镜',
    description: '2K 最终分镜',
    prompt:
      '任务：综合母版、故事板和运镜板，输出一张 2K 的最终 2×4 分镜。八个格子按镜头顺序排列，每格都是可以直接交付的高质量关键帧：构图采用运镜板的设计，叙事采用故事板的顺序，产品外观严格对照 2×2 母版；所有格子使用统一的光线体系和色彩风格，画面干净，没有文字、水印和变形。\n交付要求：八格按从左到右、从上到下的顺序阅读，每格的构图都经过精修，主体清晰、边缘干净、材质细节经得起放大查看；光线有统一的主光方向和色温，阴影与反射符合同一个场景。相邻格子之间的运动和视线连贯，开头与结尾形成呼应；整张分镜的分辨率与清晰度达到 2K 交付标准，可以直接用于视频生成的逐镜参考或提案展示。最终分镜中的每一格都以母版为外观标准逐项核对，任何一格里的产品出现形变、缺件或颜色偏差都需要重画。',
    inputs: ['product_master_2x2', 'story_board_4x3', 'camera_board_4x3'],
  },
];

function animation(): WorkflowTemplate {
  const nodes = ANIMATION_STEPS.map((s, i) => builtinImageNode({ ...s, close: ANIMATION_CLOSE }, 420 + i * 660, 0));
  return template('imported-workflow-mqxu783h-0-kjaz', '产品动画分镜｜2×2母版·2K高质量最终版', '2×2产品母版 -> Image2 1K 4:3故事板 -> Image2 1K 4:3运镜板 -> 2K最终2×4分镜', nodes);
}

const CMF_STEPS: Step[] = [
  {
    id: 'cmf_direction',
    label: 'CMF 方向',
    description: '三到四个配色与材质方向',
    prompt:
      '任务：根据连接进来的参考图，为产品探索 3 到 4 个颜色、材质与表面工艺（CMF）方向。在同一画面中并列展示同款产品，使用相同的角度、布光和背景，只改变配色、材质和表面处理；颜色分区必须沿着参考图中原有的材质分界线划分，每个方向都有清晰的设计意图，例如稳重的深色哑光、清爽的浅色与点缀色、温润的木纹或织物拼接、精致的金属阳极细节。\n版式要求：各方向的产品在画面中等大、等距、朝向一致，背景统一，便于横向比较；每个方向内部的颜色数量控制在主色、辅色和一个点缀色之内，材质搭配有明确的主次。表面工艺要真实可制造，高光面、哑光面、纹理面的反射差异清楚可辨；所有方向都保持参考图中的结构、比例与分件，不改变造型，只改变 CMF 方案，整体画面像一张专业的 CMF 提案板。',
  },
  {
    id: 'cmf_detail',
    label: '细节特写',
    description: '所选方向的材质细节',
    prompt:
      '任务：以 CMF 方向图中的方案为依据，为产品拍摄一张材质细节特写。选择最能体现该方向的一处表面或拼接位置，用微距视角表现材质的光泽、粗糙度、纹理尺度和工艺效果（喷砂、拉丝、咬花、亲肤涂层或高光面），让人能分辨不同材质之间的差别；结构与参考图一致，不增加新的分块或装饰。\n画面要求：细节区域占画面主要面积，用浅景深让关键材质清晰、周围自然虚化；光线角度选择最能显出纹理和光泽变化的侧光或掠射光，同时保留一处柔和的高光说明曲面走势。相邻材质的交界处要清楚表现分件缝、段差和收边工艺，颜色与 CMF 方向图中选定的方案完全一致，画面干净，没有灰尘、指纹和不必要的反光杂点。这张特写与 CMF 方向图一起交付评审，因此要让评审者一眼看出所选方向的材质价值和工艺成本之间的取舍。',
    inputs: ['cmf_direction'],
  },
];

function cmfReview(): WorkflowTemplate {
  return template('cmf-review', 'CMF 评审', '参考图 -> CMF 方向 -> 细节特写', column(CMF_STEPS.map((s) => ({ ...s, close: PRODUCT_CLOSE })), 420));
}

const SHOWCASE_STEPS: Step[] = [
  {
    id: 'showcase_main',
    label: '主图',
    description: '电商主图',
    prompt:
      '任务：为连接进来的产品制作一张电商主图。产品完整居中，角度采用最能体现造型特征的三分之二视角，背景简洁并与产品的品类气质相称，用柔和的棚拍光塑造体积、轮廓光分离背景；画面干净明亮、颜色准确，产品的比例、结构和材质与参考图完全一致，后面的细节图和场景图以这张主图的色调为准。\n构图要求：正方形或横向画面中，产品占画面面积约六成，上下左右留白均衡，适合作为电商首图直接使用；背景可以是干净的纯色、柔和的渐变或极简的台面，与产品的主色形成恰当的对比。光线以大面积柔光塑造体积，轮廓光分离产品与背景，地面有柔和的投影；产品表面的材质、颜色和细节清晰准确，不出现变形、悬浮和多余的装饰元素。这张主图会被缩小到商品列表中展示，因此产品的外形轮廓和主色在缩略图尺寸下也要清晰可辨。',
  },
  {
    id: 'showcase_detail',
    label: '细节图',
    description: '电商细节图',
    prompt:
      '任务：以主图为基准，为产品制作一张电商细节图。选择一到两处真实存在的关键细节（接口、按键、材质拼接或表面纹理）做近距离特写，焦点准确、质感清晰，背景与主图同色系，光线柔和并用细长的轮廓光勾出倒角与边缘高光；不虚构参考图中没有的部件和工艺，不添加文字，让买家能看清做工与材质的真实品质。\n构图要求：细节区域占据画面的主要面积，可以用一个主细节配一个辅助细节的组合构图，两者之间留出清楚的分隔；景深恰好覆盖关键部位，周围的结构自然虚化以交代位置关系。材质表现要能区分金属、塑料、玻璃、皮革或织物的不同质感，光泽与纹理真实，颜色与主图一致，让买家在放大查看时依然觉得做工扎实、细节可信。细节图与主图在同一详情页中相邻展示，色温、背景和光线方向要与主图一致。',
    inputs: ['showcase_main'],
  },
  {
    id: 'showcase_scene',
    label: '场景图',
    description: '电商场景图',
    prompt:
      '任务：以主图为基准，把产品放进一个真实的使用场景，制作电商场景图。场景根据产品用途选择，只放少量代表性道具，产品保持真实尺寸和清晰的主体地位，光线自然并延续主图的色调，产品与台面之间有真实的接触阴影；产品结构和颜色与参考图一致，画面中不出现文字和 logo，让买家自然联想到自己使用它的情景。\n构图要求：场景的空间和道具都要符合目标用户的生活方式，画面有前景、中景和背景三层，产品位于中景的视觉焦点；道具的颜色与产品主色协调，不抢主体。光线来自场景中合理的光源方向，有自然的明暗过渡和接触阴影；产品保持真实的尺寸比例，与周围物件的大小关系可信，画面整体温暖自然，像一张精心拍摄的生活方式广告照片。场景中不要出现其他品牌的可辨识产品。',
    inputs: ['showcase_main'],
  },
];

function showcase(): WorkflowTemplate {
  const [main, detail, scene] = SHOWCASE_STEPS;
  return template('ecommerce-showcase', '电商展示', '主图 -> 细节图 / 场景图', [
    builtinImageNode({ ...main, close: PRODUCT_CLOSE }, 420, 0),
    builtinImageNode({ ...detail, close: PRODUCT_CLOSE }, 1080, 0),
    builtinImageNode({ ...scene, close: PRODUCT_CLOSE }, 1080, IMAGE_HEIGHT + 100),
  ]);
}

export const BUILTIN_WORKFLOWS: readonly WorkflowTemplate[] = [fiveImages(), episode(), animation(), cmfReview(), showcase()];
export const BUILTIN_WORKFLOW_IDS: ReadonlySet<string> = new Set(BUILTIN_WORKFLOWS.map((t) => t.id));
