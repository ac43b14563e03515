// Design Agent text nodes of a workflow: the system prompt of their role, artifact and mode, and
// one turn through the agent's chat.
import type { LooseInvoker } from '../shared/bridge';

const ROLES: Record<string, { label: string; artifact: string; mode: string; lines: string[] }> = {
  requirement_analyzer: { label: '需求拆解', artifact: 'DesignBrief', mode: 'analysis', lines: ['把原始需求整理成可执行的设计简报。', '提炼目标、用户、场景、约束和交付物；尺寸、成本、法规和工程数值不要编造，标注为待确认。'] },
  glimra_analyzer: { label: 'Glimra分析', artifact: 'GlimraAnalysis', mode: 'analysis', lines: ['分析连接进来的参考素材。', '提炼可复用的造型、色彩、材质和构图特征，区分参考中可见的事实与推断。'] },
  design_strategist: { label: '设计策略', artifact: 'DesignStrategy', mode: 'analysis', lines: ['根据输入给出设计策略。', '早期探索时给出 2-4 个真正不同的概念方向，并说明每个方向服务哪个目标。', '不要编造参考中没有的结构或参数。'] },
  design_reviewer: { label: '方案评审', artifact: 'DesignReview', mode: 'review', lines: ['评审输入的方案。', '按严重程度分级列出问题，给出具体、可验证的修改建议。'] },
  presentation_writer: { label: '交付整理', artifact: 'Document', mode: 'generation', lines: ['把上游结果整理成可交付的文档。', '结构清楚，只使用上游给出的信息。'] },
  seedance_video_analyzer: { label: 'Seedance 视频分析', artifact: 'SeedancePrompt', mode: 'analysis', lines: ['分析连接进来的素材，写出视频提示词。'] },
  general: { label: '通用设计 Agent', artifact: 'Document', mode: 'generation', lines: ['完成当前节点的设计任务。', '只使用输入中给出的信息，不确定的内容标注为待确认。'] },
};

const ARTIFACTS: Record<string, string> = {
  DesignBrief: 'Design Brief',
  ResearchReport: '研究报告',
  GlimraAnalysis: 'Glimra分析',
  DesignStrategy: '设计策略',
  DesignReview: '设计评审',
  PromptPackage: '提示词包',
  SeedancePrompt: 'Seedance 提示词',
  Document: '设计文档',
};

const MODES: Record<string, { label: string; line: string }> = {
  analysis: { label: '分析', line: '以证据和约束为主，先拆解再归纳；区分事实、推断和待确认项。' },
  generation: { label: '生成', line: '产出可直接进入下一节点的完整设计资产，避免只给泛泛建议。' },
  review: { label: '评审', line: '以评审标准逐项核验，先指出问题和风险，再给修改优先级。' },
};

/** The system prompt of a Design Agent node's configuration (unknown values fall back). */
export function designAgentSystemPrompt(config: Record<string, unknown> | undefined): string {
  const roleKey = typeof config?.agentRole === 'string' && ROLES[config.agentRole] ? config.agentRole : 'general';
  const role = ROLES[roleKey];
  const artifact = typeof config?.outputArtifactType === 'string' && ARTIFACTS[config.outputArtifactType] ? config.outputArtifactType : role.artifact;
  const mode = typeof config?.thinkingMode === 'string' && MODES[config.thinkingMode] ? config.thinkingMode : role.mode;
  return [
    `当前节点角色：${role.label} (${roleKey})。`,
    `目标产物：${ARTIFACTS[artifact]} (${artifact})。`,
    `思考模式：${MODES[mode].label} (${mode})。`,
    ...role.lines,
    MODES[mode].line,
    `输出一份${ARTIFACTS[artifact]}。`,
    '使用用户语言输出 Markdown 正文；不要输出 JSON 包装、工具调用或思维过程。',
  ].join('\n');
}

/** One Design Agent turn: the node's instruction and its upstream texts; gives the answer's text. */
export async function runDesignAgent(
  invoke: LooseInvoker,
  node: { id: string; item: { content?: string; name?: string }; designAgentConfig?: Record<string, unknown> },
  texts: readonly string[],
  requestId: string,
): Promise<string> {
  const user = [String(node.item.content ?? '').trim(), ...texts.map((t, i) => `输入 ${i + 1}：\n${t}`)].filter(Boolean).join('\n\n');
  const reply = await invoke<{ content?: unknown }>('agent_openai_chat', {
    request: {
      requestId,
      messages: [
        { role: 'system', content: designAgentSystemPrompt(node.designAgentConfig) },
        { role: 'user', content: user || String(node.item.name ?? '') },
      ],
      stream: false,
    },
  });
  return typeof reply?.content === 'string' ? reply.content : '';
}
