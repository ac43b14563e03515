// The batch card's reading of a batch call: its phase, five steps and the counts line.
import { isRecord, type ChatToolCallRecord } from '../chatTypes';

export type BatchPhase = 'analyzing' | 'confirming' | 'revision' | 'preparing' | 'generating' | 'completed' | 'cancelled' | 'error';

export interface BatchProgress {
  phase: BatchPhase;
  steps: string[];
  current: number;
  status: string;
  total: number;
  completed: number;
  active: number;
  failed: number;
  percent: number;
}

const STEP_OF: Record<BatchPhase, number> = { analyzing: 0, confirming: 1, revision: 1, preparing: 2, generating: 3, cancelled: 3, error: 3, completed: 4 };

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.max(0, Math.round(v)) : 0);

export function batchProgress(call: ChatToolCallRecord): BatchProgress {
  let report: Record<string, unknown> | null = null;
  try {
    const parsed: unknown = call.resultJson ? JSON.parse(call.resultJson) : null;
    if (isRecord(parsed)) report = parsed;
  } catch {
    report = null;
  }
  let phase: BatchPhase;
  if (!report) phase = call.status === 'pending' ? 'analyzing' : call.status === 'awaiting-approval' ? 'confirming' : 'preparing';
  else if (report.revisionRequested === true) phase = 'revision';
  else if (call.status === 'cancelled' || report.cancelled === true) phase = 'cancelled';
  else if (call.status === 'error' || call.status === 'declined') phase = 'error';
  else if (report.phase === 'preparing' || report.phase === 'generating' || report.phase === 'completed') phase = report.phase;
  else phase = call.status === 'pending' ? 'analyzing' : call.status === 'completed' ? 'completed' : 'preparing';
  const total = num(report?.total);
  const completed = num(report?.completed);
  const active = num(report?.active);
  const failed = num(report?.failed);
  const steps = [
    '分析需求',
    phase === 'revision' ? '修改方案后重新发送' : '确认执行方案',
    total > 0 ? `准备 ${total} 个独立任务` : '准备独立任务',
    phase === 'generating' ? `正在并行处理，${active} 个进行中` : '并行处理图片',
    '整理并输出结果',
  ];
  const status = {
    analyzing: '分析中',
    confirming: '等待确认',
    revision: '等待修改',
    preparing: '准备中',
    generating: `${completed}/${total}`,
    cancelled: '已停止',
    error: '失败',
    completed: '已完成',
  }[phase];
  return { phase, steps, current: STEP_OF[phase], status, total, completed, active, failed, percent: total > 0 ? Math.round((completed / total) * 100) : 0 };
}
