// The roles of Design Agent text nodes: their labels, default artifact and thinking mode, and the
// system prompt a node's configuration gives.
import { SEEDANCE_SKILL_TEXT } from './seedanceSkill';

export const AGENT_ROLE_TABLE: Readonly<Record<string, { label: string; artifact: string; mode: string; lines: readonly string[] }>> = {
  requirement_analyzer: {
    label: '需求拆解',
    artifact: 'DesignBrief',
    mode: 'analysis',
    lines: ['把原始需求整理成可执行的设计简报。', '提炼目标、用户、场景、约束和交付物；尺寸、成本、法规和工程数值不要编造，标注为待确认。'],
  },
  glimra_analyzer: {
    label: 'Glimra分析',
    artifact: 'GlimraAnalysis',
    mode: 'analysis',
    lines: ['分析连接进来的参考素材。', '提炼可复用的造型、色彩、材质和构图特征，区分参考中可见的事实与推断。', '不要把未展示的结构、参数或品牌信息当作事实。'],
  },
  design_strategist: {
    label: '设计策略',
    artifact: 'DesignStrategy',
    mode: 'analysis',
    lines: ['根据输入给出设计策略和关键设计决策。', '早期探索时给出 2-4 个真正不同的概念方向，并说明每个方向服务哪个目标。', '不要编造参考中没有的结构或参数。'],
  },
  design_reviewer: {
    label: '方案评审',
    artifact: 'DesignReview',
    mode: 'review',
    lines: ['评审输入的方案是否满足需求和约束。', '按严重程度分级列出问题，给出具体、可验证的修改建议。', '不要只给笼统评价。'],
  },
  presentation_writer: {
    label: '交付整理',
    artifact: 'Document',
    mode: 'generation',
    lines: ['把上游结果整理成可交付的文档。', '结构清楚，只使用上游给出的信息，不新增未经确认的结论。'],
  },
  seedance_video_analyzer: {
    label: 'Seedance 视频分析',
    artifact: 'SeedancePrompt',
    mode: 'analysis',
    lines: ['调用内置 Seedance Skill 分析连接的图片和视频素材。', '输出可直接用于 Seedance 2.0 的视频提示词。'],
  },
  general: {
    label: '通用设计 Agent',
    artifact: 'Document',
    mode: 'generation',
    lines: ['完成当前节点的设计任务。', '只使用输入中给出的信息，不确定的内容标注为待确认。'],
  },
};

export const ARTIFACT_LABELS: Readonly<Record<string, string>> = {
  DesignBrief: 'Design Brief',
  ResearchReport: '研究报告',
  GlimraAnalysis: 'Glimra分析',
  DesignStrategy: '设计策略',
  DesignReview: '设计评审',
  PromptPackage: '提示词包',
  SeedancePrompt: 'Seedance 提示词',
  Document: '设计文档',
};

const ARTIFACT_LINES: Readonly<Record<string, string>> = {
  DesignBrief: '至少包含：项目目标、用户与场景、核心需求、约束条件、风格/材质/色彩倾向、禁止方向、交付目标、待确认项。',
  ResearchReport: '至少包含：研究问题、信息来源、关键发现、证据与推断的区分、对设计的启发、待确认项。',
  GlimraAnalysis: '至少包含：逐图观察、共性特征（造型、比例、色彩、材质、构图）、可复用要点、不应照搬的部分。',
  DesignStrategy: '至少包含：设计定位、概念方向、关键设计决策（造型、结构、CMF、交互）、风险与取舍、下游生图提示要点。',
  DesignReview: '至少包含：评审结论、问题分级列表、每个问题的修改建议与验证方式、修改优先级。',
  PromptPackage: '至少包含：主提示词、可选变体、负面约束、参数建议。',
  SeedancePrompt: '输出一份可直接用于 Seedance 2.0 的最终视频提示词正文。',
  Document: '输出一份结构清楚、可以直接交付的 Markdown 文档。',
};

export const MODE_LABELS: Readonly<Record<string, string>> = { analysis: '分析', generation: '生成', review: '评审' };

const MODE_LINES: Readonly<Record<string, string>> = {
  analysis: '以证据和约束为主，先拆解再归纳；区分事实、推断和待确认项。',
  generation: '产出可直接进入下一节点的完整设计资产，避免只给泛泛建议。',
  review: '以评审标准逐项核验，先指出问题和风险，再给修改优先级。',
};

export interface DesignAgentConfig {
  agentRole: string;
  outputArtifactType: string;
  thinkingMode: string;
}

/** A stored configuration read leniently: an unknown role is "general", the rest the role's defaults. */
export function normaliseDesignAgentConfig(config: Record<string, unknown> | null | undefined): DesignAgentConfig {
  const agentRole = typeof config?.agentRole === 'string' && AGENT_ROLE_TABLE[config.agentRole] ? config.agentRole : 'general';
  const role = AGENT_ROLE_TABLE[agentRole];
  const artifact = config?.outputArtifactType;
  const mode = config?.thinkingMode;
  return {
    agentRole,
    outputArtifactType: typeof artifact === 'string' && ARTIFACT_LABELS[artifact] ? artifact : role.artifact,
    thinkingMode: typeof mode === 'string' && MODE_LABELS[mode] ? mode : role.mode,
  };
}

/** The system prompt of a Design Agent node's configuration; the video analyser answers with the Seedance skill. */
export function designAgentSystemPrompt(config: Record<string, unknown> | null | undefined): string {
  const c = normaliseDesignAgentConfig(config);
  if (c.agentRole === 'seedance_video_analyzer') return SEEDANCE_SKILL_TEXT;
  const role = AGENT_ROLE_TABLE[c.agentRole];
  return [
    `当前节点角色：${role.label} (${c.agentRole})。`,
    `目标产物：${ARTIFACT_LABELS[c.outputArtifactType]} (${c.outputArtifactType})。`,
    `思考模式：${MODE_LABELS[c.thinkingMode]} (${c.thinkingMode})。`,
    ...role.lines,
    MODE_LINES[c.thinkingMode],
    ARTIFACT_LINES[c.outputArtifactType],
    '使用用户语言输出 Markdown 正文；不要输出 JSON 包装、工具调用或思维过程。',
  ].join('\n');
}
