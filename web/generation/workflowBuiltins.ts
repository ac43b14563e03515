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
      '任务：为连接进来的产品制作详情页首屏的高氛围主图。先读懂产品参考图中的外形、比例、颜色分区和材质，再根据视觉策略确定的品类气质与目标用户，搭建一个与产品相称的主视觉场景。产品完整出现在画面视觉中心略偏的位置，用受控的棚拍布光塑造体积，轮廓光勾勒边缘，背景与道具只服务产品、不抢主体。画面要有高级的氛围感和清晰的层次，后续四张图会以这张主图的色调、光线和材质表现为统一标准。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'lifestyle_scene',
    label: '场景图',
    description: '真实使用环境中的氛围图',
    prompt:
      '任务：把连接进来的产品放进它最自然的使用环境，制作一张真实可信的场景图。根据视觉策略推断产品最常出现的空间（书桌、厨房、客厅、户外或车内），只挑选少量最有代表性的道具交代场景；产品保持真实尺寸和比例，与桌面、家具之间的大小关系合理，接触面有自然投影。如有人物，只出现手部或局部动作来说明使用方式。光线与环境一致，可以带一点窗光或暖色环境光，但产品颜色准确、结构与参考图一致，整体色调延续主图。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'detail_macro',
    label: '细节图',
    description: '材质与结构的微距特写',
    prompt:
      '任务：为连接进来的产品拍摄一张材质与结构细节的微距特写。只选择参考图中真实可见的一处关键细节作为主角，例如按键与面板的衔接、接口开孔、材质拼接缝、倒角高光或表面纹理，不虚构不存在的部件或工艺。用微距视角让细节占据画面主要面积，焦点精准落在最关键的位置，周围用柔和的焦外虚化交代它在整机上的位置；细长轮廓光勾出倒角，柔和主光表现表面质感，画面干净无灰尘指纹，色调与主图统一。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'exploded_view',
    label: '爆炸图',
    description: '结构拆解与卖点说明的爆炸视图',
    prompt:
      '任务：为连接进来的产品制作一张结构拆解的爆炸视图，用来说明它的内部构成与核心卖点。按照参考图可以确认的结构，把外壳、面板、核心模组和连接件沿同一轴线有秩序地分离排列，部件之间保持等距和清晰的层级，不添加参考中无法确认的零件；每个部件的颜色、材质和比例与整机一致。背景保持干净中性，光线均匀，让每一层结构都清楚可辨；画面中不写文字和标注，留出可以后期加注释的空白区域。',
    inputs: ['product_refs', 'product_strategy'],
    model: DEFAULT_ZORV_IMAGE_MODEL,
    provider: 'zorv-chat',
  },
  {
    id: 'usage_instruction',
    label: '使用说明图',
    description: '使用方式与步骤的图示',
    prompt:
      '任务：为连接进来的产品制作一张使用说明图，用 2 到 4 个并列的小画面表现它的主要使用步骤或使用方式。每个小画面使用相同的背景、光线和产品角度体系，只改变操作动作或产品状态；手部动作自然、比例真实，产品的按键、接口和部件位置与参考图完全一致。小画面之间留出统一的间距，整体版式整齐，色调延续主图；画面中不出现文字、编号和箭头之外的装饰，让后期可以直接添加步骤说明。',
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
      '任务：根据连接进来的角色设定图、场景设定图和脚本，制作一张角色与场景的联合母版。画面中让主要角色以自然的站位出现在固定场景里，完整呈现角色的脸型、发型、服装配色和体型比例，以及场景的空间结构、主光方向、主色调和标志性陈设。这张母版是后续所有分镜的一致性基准：角色外观与场景布局都以它为准，之后的每一个节点都不能改变角色身份或场景结构。',
    aspectRatio: '16:9',
  },
  {
    id: 'story_board',
    label: '故事',
    description: '按脚本铺开的故事分镜',
    prompt:
      '任务：以联合母版为一致性基准，把脚本的故事主线铺成一张 2×3 的故事分镜板。六个格子按时间顺序排列，每格表现一个关键情节点，交代人物关系和情绪走向；所有格子里的角色外观、服装和场景结构必须与母版完全一致，只改变动作、站位、景别和时间光线。格子之间留出统一的间距，镜头语言清晰、光线与母版一致，让人一眼看懂故事的起承转合；画面中不写台词和字幕。',
    inputs: ['joint_master'],
  },
  {
    id: 'performance_board',
    label: '表演',
    description: '角色表情与肢体表演',
    prompt:
      '任务：以联合母版为基准，为主要角色制作一张表演参考板。用 2×3 的格子展示脚本中最重要的几种情绪和动作：表情要细化到眉眼和嘴角，肢体动作要写清身体部位、方向和力度，优先小幅连续的自然动作。角色的脸型、发型、服装和体型在所有格子中保持一致，背景使用母版中的场景局部并虚化，突出人物表演。',
    inputs: ['joint_master'],
  },
  {
    id: 'camera_board',
    label: '镜头',
    description: '景别与运镜设计',
    prompt:
      '任务：以联合母版和故事分镜为基础，制作一张镜头设计板。为每个关键情节选择标准景别（远景、全景、中景、近景、特写），并用构图表现一个主要运镜方向；同一场景中的空间关系、光源方向和角色位置要前后连贯，符合轴线规则。所有格子的角色与场景与母版保持一致，画面中不加文字说明。',
    inputs: ['joint_master', 'story_board'],
  },
  {
    id: 'draft_frames',
    label: '初稿',
    description: '关键帧初稿',
    prompt:
      '任务：综合故事、表演和镜头三张参考板，输出单元剧关键帧初稿。按镜头设计的景别与构图绘制 4 个关键帧，人物的表情和动作采用表演板的设计，场景结构、光线和色调延续联合母版；每一帧都要像正式拍摄的画面，有真实的景深、光比和质感，角色身份和服装在四帧之间完全一致。',
    inputs: ['story_board', 'performance_board', 'camera_board'],
  },
  {
    id: 'consistency_fix',
    label: '一致性修正',
    description: '对照母版修正初稿',
    prompt:
      '任务：对照联合母版逐帧检查关键帧初稿，输出一致性修正后的最终关键帧。修正角色脸型、发型、服装配色和体型比例的偏差，修正场景陈设、空间结构和光源方向的不一致，去除多余的人物、文字和瑕疵；在不改变初稿构图和表演的前提下，让所有帧看起来来自同一部剧、同一组演员和同一个场景。',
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
      '任务：根据连接进来的产品参考图，制作一张 2×2 的产品母版。四个格子分别展示产品的正面、三分之二侧面、侧面和背面，使用相同的背景、相同的棚拍布光和相同的镜头焦段；产品的外轮廓、比例、部件位置、颜色分区和材质在四个角度中严格一致。这张母版是后续故事板、运镜板和最终分镜的产品一致性基准。',
    aspectRatio: '1:1',
  },
  {
    id: 'story_board_4x3',
    label: 'Image2 1K 4:3故事板',
    description: '产品动画的故事板',
    prompt:
      '任务：以 2×2 产品母版为基准，为一段产品动画制作 4:3 的故事板。用 6 到 8 个格子按时间顺序表现动画的叙事：产品登场、关键结构或功能的展示、使用场景和收尾定格；每格写实、光线统一，产品与母版完全一致，只改变角度、景别和环境。格子排列整齐，画面中不加文字。',
    inputs: ['product_master_2x2'],
    aspectRatio: '4:3',
    model: 'gpt-image-2-1k',
  },
  {
    id: 'camera_board_4x3',
    label: 'Image2 1K 4:3运镜板',
    description: '每个镜头的运镜设计',
    prompt:
      '任务：以故事板为基础，为每个镜头设计运镜并绘制 4:3 的运镜板。每格表现一个镜头的起幅构图，并用画面构图暗示一个主要运镜（推、拉、摇、移、环绕或升降）；镜头之间的光线、色调和产品状态前后连贯，产品的结构与材质与母版一致，画面中不出现文字和箭头以外的标注。',
    inputs: ['product_master_2x2', 'story_board_4x3'],
    aspectRatio: '4:3',
    model: 'gpt-image-2-1k',
  },
  {
    id: 'final_storyboard_2x4',
    label: '2K最终2×4分镜',
    description: '2K 最终分镜',
    prompt:
      '任务：综合母版、故事板和运镜板，输出一张 2K 的最终 2×4 分镜。八个格子按镜头顺序排列，每格都是可以直接交付的高质量关键帧：构图采用运镜板的设计，叙事采用故事板的顺序，产品外观严格对照 2×2 母版；所有格子使用统一的光线体系和色彩风格，画面干净，没有文字、水印和变形。',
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
      '任务：根据连接进来的参考图，为产品探索 3 到 4 个颜色、材质与表面工艺（CMF）方向。在同一画面中并列展示同款产品，使用相同的角度、布光和背景，只改变配色、材质和表面处理；颜色分区必须沿着参考图中原有的材质分界线划分，每个方向都有清晰的设计意图，例如稳重的深色哑光、清爽的浅色与点缀色、温润的木纹或织物拼接、精致的金属阳极细节。',
  },
  {
    id: 'cmf_detail',
    label: '细节特写',
    description: '所选方向的材质细节',
    prompt:
      '任务：以 CMF 方向图中的方案为依据，为产品拍摄一张材质细节特写。选择最能体现该方向的一处表面或拼接位置，用微距视角表现材质的光泽、粗糙度、纹理尺度和工艺效果（喷砂、拉丝、咬花、亲肤涂层或高光面），让人能分辨不同材质之间的差别；结构与参考图一致，不增加新的分块或装饰。',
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
      '任务：为连接进来的产品制作一张电商主图。产品完整居中，角度采用最能体现造型特征的三分之二视角，背景简洁并与产品的品类气质相称，用柔和的棚拍光塑造体积、轮廓光分离背景；画面干净明亮、颜色准确，产品的比例、结构和材质与参考图完全一致，后面的细节图和场景图以这张主图的色调为准。',
  },
  {
    id: 'showcase_detail',
    label: '细节图',
    description: '电商细节图',
    prompt:
      '任务：以主图为基准，为产品制作一张电商细节图。选择一到两处真实存在的关键细节（接口、按键、材质拼接或表面纹理）做近距离特写，焦点准确、质感清晰，背景与主图同色系，光线柔和并用细长的轮廓光勾出倒角与边缘高光；不虚构参考图中没有的部件和工艺，不添加文字，让买家能看清做工与材质的真实品质。',
    inputs: ['showcase_main'],
  },
  {
    id: 'showcase_scene',
    label: '场景图',
    description: '电商场景图',
    prompt:
      '任务：以主图为基准，把产品放进一个真实的使用场景，制作电商场景图。场景根据产品用途选择，只放少量代表性道具，产品保持真实尺寸和清晰的主体地位，光线自然并延续主图的色调，产品与台面之间有真实的接触阴影；产品结构和颜色与参考图一致，画面中不出现文字和 logo，让买家自然联想到自己使用它的情景。',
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
