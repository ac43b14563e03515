// Workflow results as agent messages carry them: built from a canvas workflow run, or read back
// from storage, with the same caps either way.

import { Signal } from '../store';

export type WorkflowResultStatus = 'running' | 'success' | 'partial' | 'error';
export type WorkflowStage = 'requirement' | 'research' | 'concept' | 'refinement' | 'delivery';

export interface WorkflowTextAsset {
  nodeId: string;
  title: string;
  content: string;
  agentRole?: string;
  artifactType?: string;
}
export interface WorkflowReference {
  id: string;
  nodeId?: string;
  itemId?: string;
  name: string;
  thumbnail?: string;
  role?: string;
  reason?: string;
}
export interface WorkflowMedia {
  id: string;
  nodeId?: string;
  name: string;
  mediaType: 'video' | 'image';
  thumbnail?: string;
  url?: string;
  status: 'error' | 'success';
}
export interface WorkflowStageEntry {
  stage: WorkflowStage;
  title: string;
  summary: string;
  nodeId?: string;
}
export interface WorkflowTask {
  id: string;
  label: string;
  status: 'idle' | 'waiting' | 'ready' | 'running' | 'success' | 'failed' | 'skipped';
}

export interface WorkflowResult {
  workflowId: string;
  workflowNodeId?: string;
  workflowName: string;
  title: string;
  status: WorkflowResultStatus;
  summary: string;
  completedAt: number;
  completedSteps: number;
  totalSteps: number;
  designStrategy?: WorkflowTextAsset;
  analysisResults: WorkflowTextAsset[];
  glimraReferences: WorkflowReference[];
  generationResults: WorkflowMedia[];
  nextSteps: string[];
  error?: string;
  stages: WorkflowStageEntry[];
  tasks: WorkflowTask[];
  references: Array<Pick<WorkflowReference, 'id' | 'thumbnail' | 'role'> & { title: string }>;
  media: Array<{ id: string; nodeId?: string; type: 'video' | 'image'; url?: string; thumbnail?: string }>;
}

export const STAGE_TITLES: Record<WorkflowStage, string> = {
  requirement: '需求拆解',
  research: '调研洞察',
  concept: '概念生成',
  refinement: '方案深化',
  delivery: '交付整理',
};
const STAGES = Object.keys(STAGE_TITLES) as WorkflowStage[];
const STAGE_ROLES: Record<WorkflowStage, [string, string]> = {
  requirement: ['requirement_analyzer', 'DesignBrief'],
  research: ['glimra_analyzer', 'ResearchReport'],
  concept: ['design_strategist', 'DesignStrategy'],
  refinement: ['design_reviewer', 'DesignReview'],
  delivery: ['presentation_writer', 'Document'],
};
const TASK_STATES = ['idle', 'waiting', 'ready', 'running', 'success', 'failed', 'skipped'];
/** A data URL longer than this stays out of a result (it would fill the storage). */
export const MAX_INLINE_DATA_URL = 96_000;

type Raw = Record<string, unknown>;
const rec = (v: unknown): Raw => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const cut = (v: unknown, n: number): string => str(v).slice(0, n);
const opt = (v: unknown, n = Infinity): string | undefined => (typeof v === 'string' && v ? v.slice(0, n) : undefined);
const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const media = (v: unknown): string | undefined => {
  const s = opt(v);
  return s && s.startsWith('data:') && s.length > MAX_INLINE_DATA_URL ? undefined : s;
};

function textAssets(raw: unknown[]): WorkflowTextAsset[] {
  const seen = new Set<string>();
  const out: WorkflowTextAsset[] = [];
  for (const entry of raw) {
    const r = rec(entry);
    const config = rec(r.designAgentConfig);
    const asset: WorkflowTextAsset = {
      nodeId: str(r.nodeId),
      title: cut(r.title, 120) || '文本成果',
      content: cut(r.content, 6000),
      agentRole: opt(r.agentRole) ?? opt(config.agentRole),
      artifactType: opt(r.artifactType) ?? opt(config.outputArtifactType),
    };
    const key = `${asset.nodeId}|${asset.artifactType ?? asset.title}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(asset);
    if (out.length === 6) break;
  }
  return out;
}

function references(raw: unknown[]): WorkflowReference[] {
  const seen = new Set<string>();
  const out: WorkflowReference[] = [];
  raw.forEach((entry, i) => {
    if (out.length === 8) return;
    const r = rec(entry);
    const ref: WorkflowReference = {
      id: opt(r.id) ?? `reference-${i}`,
      nodeId: opt(r.nodeId),
      itemId: opt(r.itemId),
      name: cut(r.name, 160) || '参考资料',
      thumbnail: media(r.thumbnail),
      role: opt(r.role, 80),
      reason: opt(r.reason, 500),
    };
    const key = ref.itemId ?? ref.id;
    if (seen.has(key)) return;
    seen.add(key);
    out.push(ref);
  });
  return out;
}

function mediaResults(raw: unknown[], stored: boolean): WorkflowMedia[] {
  const seen = new Set<string>();
  const out: WorkflowMedia[] = [];
  raw.forEach((entry, i) => {
    if (out.length === 12) return;
    const r = rec(entry);
    const m: WorkflowMedia = {
      id: opt(r.id) ?? (stored ? `media-${i}` : `output-${i}`),
      nodeId: opt(r.nodeId),
      name: opt(r.name) ?? `生成结果 ${i + 1}`,
      mediaType: r.mediaType === 'video' ? 'video' : 'image',
      thumbnail: media(r.thumbnail),
      url: media(r.url),
      status: r.status === 'error' ? 'error' : 'success',
    };
    if (seen.has(m.id)) return;
    seen.add(m.id);
    out.push(m);
  });
  return out;
}

const isStrategy = (a: WorkflowTextAsset) => a.agentRole === 'design_strategist' || a.artifactType === 'DesignStrategy';

const STAGE_WORDS: Record<WorkflowStage, RegExp> = {
  requirement: /需求|brief/,
  research: /调研|研究|参考|research|glimra/,
  concept: /概念|策略|concept|strategy/,
  refinement: /深化|评审|review|refin/,
  delivery: /交付|汇总|文档|delivery|presentation/,
};
const STAGE_ARTIFACTS: Record<WorkflowStage, string[]> = {
  requirement: ['DesignBrief'],
  research: ['ResearchReport', 'GlimraAnalysis'],
  concept: ['DesignStrategy'],
  refinement: ['DesignReview'],
  delivery: ['Document'],
};

function stageOf(a: WorkflowTextAsset): WorkflowStage | null {
  const title = a.title.toLowerCase();
  return (
    STAGES.find((s) => a.agentRole === STAGE_ROLES[s][0] || STAGE_ARTIFACTS[s].includes(a.artifactType ?? '') || STAGE_WORDS[s].test(title)) ??
    null
  );
}

function inferStages(assets: WorkflowTextAsset[], generated: WorkflowMedia[]): WorkflowStageEntry[] {
  const parts = new Map<WorkflowStage, { summary: string[]; nodeId?: string }>();
  const add = (stage: WorkflowStage, line: string, nodeId?: string) => {
    const entry = parts.get(stage) ?? { summary: [], nodeId };
    entry.summary.push(line);
    parts.set(stage, entry);
  };
  for (const a of assets) {
    const stage = stageOf(a);
    if (stage) add(stage, `${a.title}:\n\n${a.content}`, a.nodeId || undefined);
  }
  for (const m of generated) {
    if (m.status !== 'success') continue;
    const name = m.name.toLowerCase();
    const line = `视觉结果：${m.name || '已生成视觉方案'}`;
    if (/深化|精修|最终|refin|develop|final/.test(name)) add('refinement', line, m.nodeId);
    else if (/概念|方向|concept/.test(name)) add('concept', line, m.nodeId);
  }
  return STAGES.filter((s) => parts.has(s)).map((s) => ({
    stage: s,
    title: STAGE_TITLES[s],
    summary: parts.get(s)!.summary.join('\n\n'),
    nodeId: parts.get(s)!.nodeId,
  }));
}

const NEXT_WORDS = /下一步|建议|优化|调整|验证|确认|补充|迭代|修改|评审/;

function nextSteps(assets: WorkflowTextAsset[], status: WorkflowResultStatus, generated: WorkflowMedia[]): string[] {
  const sources = assets.filter(
    (a) => a.agentRole === 'design_reviewer' || a.agentRole === 'presentation_writer' || a.artifactType === 'DesignReview',
  );
  const found: string[] = [];
  for (const a of sources) {
    for (const raw of a.content.split('\n')) {
      const line = raw
        .replace(/^\s*(?:[-*+•]|\d+[.)、])\s*/, '')
        .replace(/^#+\s*/, '')
        .replace(/\*\*/g, '')
        .trim();
      if (line.length >= 6 && line.length <= 180 && NEXT_WORDS.test(line) && !found.includes(line)) found.push(line);
      if (found.length === 3) return found;
    }
  }
  if (found.length) return found;
  const out: string[] = [];
  if (status === 'partial' || status === 'error') out.push('检查失败或缺失的节点后重新运行工作流');
  if (generated.some((m) => m.status === 'success')) out.push('在画布中比较并筛选生成方案');
  if (assets.some((a) => a.agentRole === 'design_reviewer')) out.push('按方案评审中的优先级继续迭代');
  else if (status === 'success') out.push('增加方案评审节点，验证需求匹配与设计风险');
  return out.slice(0, 3);
}

const STATUS_WORDS: Record<WorkflowResultStatus, string> = { running: '分析中', success: '已完成', partial: '部分完成', error: '执行失败' };

function assemble(r: Raw, assets: WorkflowTextAsset[], refs: WorkflowReference[], generated: WorkflowMedia[], status: WorkflowResultStatus, givenStages: unknown): WorkflowResult {
  const totalSteps = Math.max(0, num(r.totalSteps));
  const completedSteps = Math.min(totalSteps, Math.max(0, num(r.completedSteps)));
  const strategy = assets.find(isStrategy);
  const analyses = assets.filter((a) => a !== strategy);
  const okMedia = generated.filter((m) => m.status === 'success').length;
  const summary = [
    `${STATUS_WORDS[status]} ${completedSteps}/${totalSteps} 个步骤`,
    assets.length ? `${assets.length} 份文本成果` : '',
    refs.length ? `${refs.length} 个参考资料` : '',
    okMedia ? `${okMedia} 个生成结果` : '',
  ]
    .filter(Boolean)
    .join(' · ')
    .slice(0, 500);
  const seenStages = new Set<string>();
  const kept = list(givenStages)
    .map(rec)
    .filter((s) => STAGES.includes(s.stage as WorkflowStage) && str(s.summary).trim() && !seenStages.has(str(s.stage)) && seenStages.add(str(s.stage)))
    .map((s) => ({ stage: s.stage as WorkflowStage, title: STAGE_TITLES[s.stage as WorkflowStage], summary: str(s.summary), nodeId: opt(s.nodeId) }));
  const stages = kept.length ? STAGES.flatMap((s) => kept.filter((k) => k.stage === s)) : inferStages(assets, generated);
  const workflowName = cut(r.workflowName, 160) || '工作流成果';
  return {
    workflowId: cut(r.workflowId, 180),
    workflowNodeId: opt(r.workflowNodeId, 180),
    workflowName,
    title: cut(r.title, 160) || workflowName,
    status,
    summary,
    completedAt: num(r.completedAt),
    completedSteps,
    totalSteps,
    designStrategy: strategy,
    analysisResults: analyses,
    glimraReferences: refs,
    generationResults: generated,
    nextSteps: nextSteps(assets, status, generated),
    error: opt(r.error, 1000),
    stages,
    tasks: list(r.tasks)
      .slice(0, 80)
      .map((t, i) => {
        const task = rec(t);
        return {
          id: opt(task.id) ?? `workflow-task-${i}`,
          label: opt(task.label) ?? `任务 ${i + 1}`,
          status: (TASK_STATES.includes(str(task.status)) ? task.status : 'waiting') as WorkflowTask['status'],
        };
      }),
    references: refs.map((x) => ({ id: x.id, title: x.name, thumbnail: x.thumbnail, role: x.role })),
    media: generated.filter((m) => m.status !== 'error').map((m) => ({ id: m.id, nodeId: m.nodeId, type: m.mediaType, url: m.url, thumbnail: m.thumbnail })),
  };
}

const statusOf = (v: unknown, d: WorkflowResultStatus): WorkflowResultStatus =>
  v === 'running' || v === 'success' || v === 'partial' || v === 'error' ? v : d;

/** A result from a workflow run on the canvas. */
export function buildWorkflowResult(input: Raw): WorkflowResult {
  const assets = textAssets(list(input.textAssets));
  return assemble(input, assets, references(list(input.glimraReferences)), mediaResults(list(input.generationResults), false), statusOf(input.status, 'error'), input.stages);
}

/** Where a canvas run's results go: the main window's agent conversation, once it is up. */
export const workflowResultSink: { append: ((result: WorkflowResult) => void) | null } = { append: null };

const watchers = new Signal<[WorkflowResult]>();

/** Each result of a canvas run as it comes (the canvas chat shows the current run's card). */
export function watchWorkflowResults(fn: (result: WorkflowResult) => void): () => void {
  return watchers.subscribe(fn);
}

/** A canvas run's report as a result in the agent conversation (nothing while no agent listens). */
export function handWorkflowReport(report: Raw): void {
  const result = buildWorkflowResult(report);
  workflowResultSink.append?.(result);
  watchers.emit(result);
}

/** A stored result read back, or null when it holds nothing to show. */
export function normalizeWorkflowResult(raw: unknown): WorkflowResult | null {
  const r = rec(raw);
  const has = ['analysisResults', 'glimraReferences', 'generationResults', 'stages'].some((k) => list(r[k]).length > 0);
  if (!str(r.workflowId) || !has) return null;
  const stored = [...(r.designStrategy ? [r.designStrategy] : []), ...list(r.analysisResults)];
  let assets = textAssets(stored);
  if (!assets.length) {
    // Only stages survived: the stage's roles stand in for the lost assets.
    assets = textAssets(
      list(r.stages).map((s) => {
        const stage = rec(s);
        const [agentRole, artifactType] = STAGE_ROLES[stage.stage as WorkflowStage] ?? ['general', 'Document'];
        return { nodeId: stage.nodeId ?? '', title: stage.title, content: stage.summary, agentRole, artifactType };
      }),
    );
  }
  return assemble(r, assets, references(list(r.glimraReferences)), mediaResults(list(r.generationResults), true), statusOf(r.status, 'success'), r.stages);
}
