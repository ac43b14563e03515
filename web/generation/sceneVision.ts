// The 3D scene node's vision request: the model describes only the pictures' 2D composition
// through a forced tool; a compatibility request without tools follows a failed one, and one
// repair request follows an answer that cannot be read. Fixed code then maps it to a scene.
import type { LooseInvoker } from '../shared/bridge';
import { readSceneAnalysis, SceneAnalysisError, type SceneAnalysisV1 } from './sceneAnalysis';
import { mapAnalysisToScene } from './sceneMapping';
import type { SceneSpec } from './sceneSpec';

export type SceneStage = 'input' | 'upload' | 'vision' | 'analysis' | 'mapper';

export const sceneVisionTexts = {
  noImages: '请先添加至少一张参考图片',
  upload: '参考图片处理失败，请重试。',
  vision: '图片分析失败，请重试。',
  analysis: '图片构图分析结果异常，请重试。',
  mapper: '3D 场景生成失败。',
  unnamed: '未命名图片',
} as const;

export class SceneStageError extends Error {
  constructor(
    readonly stage: SceneStage,
    message: string,
  ) {
    super(message);
  }
}

export interface SceneImage {
  id: string;
  source: string;
  name?: string;
}

/** Turns an image into a URL a vision request can carry; released once the request is over. */
export interface SceneImageResolver {
  resolve(image: SceneImage): Promise<string>;
  dispose(): void;
}

export const SCENE_TOOL = 'submit_three_scene_analysis';
const MAX_IMAGES = 8;

const unit = { type: 'number', minimum: 0, maximum: 1 };
const pair = (min: number, max: number) => ({ type: 'array', items: { type: 'number', minimum: min, maximum: max }, minItems: 2, maxItems: 2 });
const closed = (properties: Record<string, unknown>) => ({ type: 'object', properties, required: Object.keys(properties), additionalProperties: false });

/** The tool's parameters: the analysis with its bounds, nothing else. */
export const sceneAnalysisSchema = closed({
  version: { type: 'integer', enum: [1] },
  composition: closed({
    subjectCenter: pair(0, 1),
    subjectWidth: { type: 'number', minimum: 0.05, maximum: 0.95 },
    subjectHeight: { type: 'number', minimum: 0.05, maximum: 0.95 },
    subjectOrientation: { type: 'string', enum: ['front', 'front-left', 'front-right', 'side-left', 'side-right', 'rear', 'unknown'] },
    subjectElevation: { type: 'string', enum: ['low', 'center', 'high'] },
  }),
  camera: closed({
    azimuthDeg: { type: 'number', minimum: -180, maximum: 180 },
    elevationDeg: { type: 'number', minimum: -75, maximum: 75 },
    shot: { type: 'string', enum: ['close', 'medium-close', 'medium', 'wide'] },
    perspective: { type: 'string', enum: ['flat', 'mild', 'moderate', 'strong'] },
    horizonY: unit,
  }),
  ground: closed({ visible: { type: 'boolean' }, horizonY: unit, slope: { type: 'string', enum: ['flat', 'slight-up', 'slight-down'] } }),
  environment: closed({ backgroundColor: { type: 'string', pattern: '^#[0-9a-fA-F]{6}$' }, backgroundBrightness: unit }),
  lighting: closed({
    keyDirection: { type: 'string', enum: ['front', 'front-left', 'front-right', 'left', 'right', 'top', 'top-left', 'top-right', 'rear-left', 'rear-right'] },
    softness: unit,
    contrast: unit,
    fillStrength: unit,
  }),
  subject: closed({
    shapeHint: { type: 'string', enum: ['box', 'rounded-box', 'flat', 'tall', 'cylindrical', 'spherical', 'organic'] },
    aspect: { type: 'array', items: { type: 'number', minimum: 0.1, maximum: 8 }, minItems: 3, maxItems: 3 },
  }),
  secondaryObjects: {
    type: 'array',
    maxItems: 4,
    items: closed({
      role: { type: 'string', minLength: 1, maxLength: 80 },
      center: pair(0, 1),
      width: { type: 'number', minimum: 0.02, maximum: 0.95 },
      height: { type: 'number', minimum: 0.02, maximum: 0.95 },
      depthOrder: { type: 'string', enum: ['front', 'same', 'behind'] },
      shapeHint: { type: 'string', enum: ['box', 'flat', 'cylindrical'] },
    }),
  },
});

const FRONTAL_EXAMPLE =
  '{"version":1,"composition":{"subjectCenter":[0.5,0.56],"subjectWidth":0.46,"subjectHeight":0.52,"subjectOrientation":"front","subjectElevation":"center"},' +
  '"camera":{"azimuthDeg":0,"elevationDeg":2,"shot":"medium","perspective":"flat","horizonY":0.64},"ground":{"visible":true,"horizonY":0.64,"slope":"flat"},' +
  '"environment":{"backgroundColor":"#e6e6e4","backgroundBrightness":0.86},"lighting":{"keyDirection":"top-left","softness":0.8,"contrast":0.28,"fillStrength":0.5},' +
  '"subject":{"shapeHint":"rounded-box","aspect":[1.2,1,0.8]},"secondaryObjects":[]}';
const OBLIQUE_EXAMPLE =
  '{"version":1,"composition":{"subjectCenter":[0.46,0.58],"subjectWidth":0.38,"subjectHeight":0.44,"subjectOrientation":"front-left","subjectElevation":"center"},' +
  '"camera":{"azimuthDeg":34,"elevationDeg":18,"shot":"medium-close","perspective":"mild","horizonY":0.55},"ground":{"visible":true,"horizonY":0.55,"slope":"flat"},' +
  '"environment":{"backgroundColor":"#cfd3d6","backgroundBrightness":0.74},"lighting":{"keyDirection":"front-right","softness":0.62,"contrast":0.42,"fillStrength":0.38},' +
  '"subject":{"shapeHint":"box","aspect":[1.5,1,1.1]},"secondaryObjects":[{"role":"桌面平面","center":[0.5,0.82],"width":0.9,"height":0.2,"depthOrder":"behind","shapeHint":"flat"}]}';

export const SCENE_SYSTEM_PROMPT = [
  '你是产品摄影构图分析助手。你只分析图片中的二维构图语义，不做三维建模，也不重建产品的具体结构。',
  '如果提供了多张图片，它们是同一主体的不同拍摄角度：请融合这些视角，只输出一份统一的分析，描述主体的整体比例和最具代表性的构图。',
  '忽略包装、海报、界面截图中的文字内容，不要因为文字而改变判断。',
  '请估计以下七组内容：',
  '1. composition：主体在画面中的归一化中心点 subjectCenter [x, y]（0..1，左上为原点）和归一化宽高 subjectWidth、subjectHeight；主体朝向 subjectOrientation 与主体在画面中的高低 subjectElevation。',
  '2. camera：相机方位角 azimuthDeg、俯仰角 elevationDeg、景别 shot、透视强度 perspective 与地平线高度 horizonY。',
  '3. ground：地面是否可见 visible、地面地平线 horizonY 与地面坡度 slope。',
  '4. environment：背景主色 backgroundColor（#rrggbb）与背景亮度 backgroundBrightness（0..1）。',
  '5. lighting：主光方向 keyDirection、光线柔和度 softness、明暗对比 contrast、补光强度 fillStrength（0..1）。',
  '6. subject：主体整体长宽深比例 aspect [w, h, d] 与形状提示 shapeHint。',
  '7. secondaryObjects：最多 4 个对构图重要的次要物体（角色、中心、宽高、前后关系、形状）；没有则返回空数组。',
  '禁止输出任何三维世界坐标、相机位置、FOV、米制尺寸、灯光坐标或灯光强度，禁止输出 SceneSpec 或代码，也不要用大量几何体拼出产品。',
  '接近正面、透视很弱的图片请让 azimuthDeg 与 elevationDeg 接近 0，perspective 用 "flat"；低机位拍摄使用负的 elevationDeg；悬浮的产品图可以把 ground.visible 设为 false。',
  `示例一（正面棚拍）：${FRONTAL_EXAMPLE}`,
  `示例二（略高的斜侧拍摄）：${OBLIQUE_EXAMPLE}`,
  `请只通过工具 ${SCENE_TOOL} 提交结果。`,
].join('\n');

const COMPAT_PROMPT = '兼容模式：只返回一个 SceneAnalysisV1 JSON 对象，不要调用工具，不要 Markdown，不要解释。不要输出任何 Three.js 数值或 SceneSpec。';
const REPAIR_PROMPT =
  '你只负责修复 JSON 结构，使其符合 SceneAnalysisV1。不要重新分析图片，不要改变已有合理视觉判断，不要添加 Three.js 世界坐标、FOV、相机位置或灯光数值。只返回修复后的 JSON，不要 Markdown、解释或代码。';

/** The model a scene request names: none (the provider's default) for the placeholder names. */
export function sceneRequestModel(configured: unknown): string | null {
  const model = typeof configured === 'string' ? configured.trim() : '';
  if (!model || ['tarvenn-agent', 'auto', 'default', 'recommended'].includes(model.toLowerCase())) return null;
  return model;
}

function base36(n: number): string {
  let out = '';
  for (let i = 0; i < n; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function sceneRequestId(kind: 'three-analysis' | 'three-analysis-repair', now = Date.now()): string {
  return `${kind}-${now.toString(36)}-${base36(6)}`;
}

/** The user text before the pictures. */
export function sceneUserText(names: readonly string[]): string {
  const named = names.map((n) => n.trim() || sceneVisionTexts.unnamed);
  if (named.length === 1) return `分析这张图片的二维构图关系：${named[0]}`;
  const list = named.map((n, i) => `${i + 1}. ${n}`).join('；');
  return `以下 ${named.length} 张图片是同一主体的不同角度。请融合视角，只分析统一的二维构图语义和主体整体比例，不要进行部件建模。图片顺序：${list}`;
}

interface ChatReply {
  content?: unknown;
  toolCalls?: { name?: unknown; arguments?: unknown }[];
}

function answerOf(reply: ChatReply | null | undefined): string {
  const call = reply?.toolCalls?.find((c) => c?.name === SCENE_TOOL);
  if (call && typeof call.arguments === 'string' && call.arguments.trim() !== '') return call.arguments;
  return typeof reply?.content === 'string' ? reply.content : '';
}

export interface SceneVisionDeps {
  invoke: LooseInvoker;
  resolver: SceneImageResolver;
  now?: () => number;
}

/** Analyses one to eight pictures of one subject and maps the answer to a scene. */
export async function analyzeSceneImages(
  input: { images: readonly SceneImage[]; model?: string | null },
  deps: SceneVisionDeps,
): Promise<{ analysis: SceneAnalysisV1; sceneSpec: SceneSpec }> {
  const images = input.images.filter((i) => typeof i.source === 'string' && i.source.trim() !== '').slice(0, MAX_IMAGES);
  if (images.length === 0) throw new SceneStageError('input', sceneVisionTexts.noImages);
  const now = deps.now ?? Date.now;
  const model = sceneRequestModel(input.model);
  let userContent: unknown[];
  try {
    const parts: unknown[] = [{ type: 'text', text: sceneUserText(images.map((i) => i.name ?? '')) }];
    for (const [n, image] of images.entries()) {
      const url = await deps.resolver.resolve(image);
      if (!url) throw new Error('no url');
      parts.push({ type: 'text', text: `参考视角 ${n + 1}` }, { type: 'image_url', image_url: { url, detail: 'high' } });
    }
    userContent = parts;
  } catch {
    throw new SceneStageError('upload', sceneVisionTexts.upload);
  } finally {
    deps.resolver.dispose();
  }
  const messages = [
    { role: 'system', content: SCENE_SYSTEM_PROMPT },
    { role: 'user', content: userContent },
  ];
  const chat = (request: Record<string, unknown>) =>
    deps.invoke<ChatReply>('agent_openai_chat', { request: { ...request, model, stream: false } });

  let answer: string;
  try {
    answer = answerOf(
      await chat({
        requestId: sceneRequestId('three-analysis', now()),
        messages,
        tools: [
          {
            type: 'function',
            function: {
              name: SCENE_TOOL,
              description: '提交图片的归一化二维构图分析；不包含任何 Three.js 世界坐标或 SceneSpec。',
              parameters: sceneAnalysisSchema,
            },
          },
        ],
        toolChoice: { type: 'function', function: { name: SCENE_TOOL } },
      }),
    );
  } catch {
    try {
      answer = answerOf(
        await chat({ requestId: sceneRequestId('three-analysis', now()), messages: [...messages, { role: 'system', content: COMPAT_PROMPT }] }),
      );
    } catch {
      throw new SceneStageError('vision', sceneVisionTexts.vision);
    }
  }

  let analysis: SceneAnalysisV1;
  try {
    analysis = readSceneAnalysis(answer);
  } catch (first) {
    const problems = first instanceof SceneAnalysisError ? first.details : String(first);
    try {
      const repaired = await chat({
        requestId: sceneRequestId('three-analysis-repair', now()),
        messages: [
          { role: 'system', content: REPAIR_PROMPT },
          { role: 'user', content: `待修复内容：${answer.slice(0, 16000)}\n\n校验问题：${problems.slice(0, 4000)}` },
        ],
      });
      analysis = readSceneAnalysis(answerOf(repaired));
    } catch {
      throw new SceneStageError('analysis', sceneVisionTexts.analysis);
    }
  }

  try {
    return { analysis, sceneSpec: mapAnalysisToScene(analysis) };
  } catch {
    throw new SceneStageError('mapper', sceneVisionTexts.mapper);
  }
}
