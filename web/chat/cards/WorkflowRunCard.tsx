// The current workflow run of the canvas chat's workflow conversation: status, step counts and
// progress, tasks, text results (collapsible, copyable), references, generated media, next steps.
import { useEffect, useState } from 'react';

import type { WorkflowResult, WorkflowStage, WorkflowTask } from '../../shared/agent/workflowResult';
import { toDisplaySource } from '../../shared/paths';
import { Markdown } from '../Markdown';

export const workflowCardTexts = {
  status: { running: '分析中', success: '已完成', partial: '部分完成', error: '执行失败' },
  steps: (done: number, total: number) => `${done}/${total} 步骤`,
  texts: (n: number) => `${n} 份文本`,
  references: (n: number) => `${n} 个参考`,
  results: (n: number) => `${n} 个结果`,
  tasks: '任务进度',
  textResults: '文字节点结果',
  strategy: '设计策略',
  analysis: '分析结果',
  referenceList: '参考资料',
  generated: '生成结果',
  next: '下一步建议',
  expand: '展开',
  collapse: '收起',
  copy: '复制全文',
  copied: '已复制',
} as const;

const TASK_STATUS: Record<WorkflowTask['status'], string> = {
  success: '已完成',
  running: '运行中',
  skipped: '已跳过',
  failed: '失败',
  ready: '准备中',
  waiting: '等待中',
  idle: '等待中',
};

export const STAGE_LABELS: Record<WorkflowStage, string> = {
  requirement: '需求分析',
  research: 'Glimra / 参考分析',
  concept: '设计策略与概念',
  refinement: '方案评审与深化',
  delivery: '交付整理',
};

const COPIED_MS = 1_600;

/** A routed answer ({global, targets}) shown as Markdown built from its values; any other text as it is. */
export function resultMarkdown(content: string): string {
  try {
    const parsed = JSON.parse(content) as unknown;
    if (parsed && typeof parsed === 'object' && 'global' in parsed && 'targets' in parsed) {
      const { global, targets } = parsed as { global: unknown; targets: unknown };
      const parts = [typeof global === 'string' ? global : ''];
      if (targets && typeof targets === 'object') for (const v of Object.values(targets as Record<string, unknown>)) if (typeof v === 'string' && v.trim()) parts.push(v);
      return parts.filter((p) => p.trim()).join('\n\n');
    }
  } catch {
    // plain text
  }
  return content;
}

function TextBlock({ title, content }: { title: string; content: string }) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  const text = resultMarkdown(content);
  return (
    <div className="chat-workflow__text" data-chat-workflow-text={title}>
      <div className="chat-workflow__text-head">
        <span>{title}</span>
        <button type="button" onClick={() => setOpen((o) => !o)}>
          {open ? workflowCardTexts.collapse : workflowCardTexts.expand}
        </button>
        <button type="button" onClick={() => void navigator.clipboard?.writeText(text).then(() => setCopied(true), () => undefined)}>
          {copied ? workflowCardTexts.copied : workflowCardTexts.copy}
        </button>
      </div>
      {open && <Markdown text={text} />}
    </div>
  );
}

const shown = (s: string | undefined) => (!s ? '' : /^(https?:|data:|blob:|asset:)/i.test(s) ? s : toDisplaySource(s));

export function WorkflowRunCard({ result }: { result: WorkflowResult }) {
  const texts = (result.designStrategy ? 1 : 0) + result.analysisResults.length;
  const progress = result.totalSteps > 0 ? Math.min(100, Math.round((result.completedSteps / result.totalSteps) * 100)) : 0;
  return (
    <section className="chat-workflow" data-chat-workflow-card={result.status}>
      <header className="chat-workflow__head">
        <strong>{result.title || result.workflowName}</strong>
        <span className={`chat-workflow__badge chat-workflow__badge--${result.status}`}>{workflowCardTexts.status[result.status]}</span>
      </header>
      <div className="chat-workflow__counts">
        {[
          workflowCardTexts.steps(result.completedSteps, result.totalSteps),
          workflowCardTexts.texts(texts),
          workflowCardTexts.references(result.glimraReferences.length),
          workflowCardTexts.results(result.generationResults.length),
        ].join(' · ')}
      </div>
      <div className="chat-workflow__bar" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${progress}%` }} />
      </div>
      {result.tasks.length > 0 && (
        <div className="chat-workflow__part">
          <h4>{workflowCardTexts.tasks}</h4>
          <ul>
            {result.tasks.map((t) => (
              <li key={t.id} data-chat-workflow-task={t.status}>
                {t.label} · {TASK_STATUS[t.status]}
              </li>
            ))}
          </ul>
        </div>
      )}
      {result.stages.length > 0 ? (
        <div className="chat-workflow__part">
          <h4>{workflowCardTexts.textResults}</h4>
          {result.stages.map((s) => (
            <TextBlock key={`${s.stage}-${s.nodeId ?? ''}`} title={STAGE_LABELS[s.stage]} content={s.summary} />
          ))}
        </div>
      ) : (
        <>
          {result.designStrategy && (
            <div className="chat-workflow__part">
              <h4>{workflowCardTexts.strategy}</h4>
              <TextBlock title={result.designStrategy.title} content={result.designStrategy.content} />
            </div>
          )}
          {result.analysisResults.length > 0 && (
            <div className="chat-workflow__part">
              <h4>{workflowCardTexts.analysis}</h4>
              {result.analysisResults.map((a) => (
                <TextBlock key={a.nodeId} title={a.title} content={a.content} />
              ))}
            </div>
          )}
        </>
      )}
      {result.glimraReferences.length > 0 && (
        <div className="chat-workflow__part">
          <h4>{workflowCardTexts.referenceList}</h4>
          <ul className="chat-workflow__refs">
            {result.glimraReferences.map((r) => (
              <li key={r.id}>
                {r.thumbnail && <img src={shown(r.thumbnail)} alt={r.name} />}
                <span>{[r.name, r.role, r.reason].filter(Boolean).join(' · ')}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {result.generationResults.length > 0 && (
        <div className="chat-workflow__part">
          <h4>{workflowCardTexts.generated}</h4>
          <ul className="chat-workflow__media">
            {result.generationResults.map((m) => (
              <li key={m.id} data-chat-workflow-media={m.status}>
                {m.mediaType === 'video' ? <video src={shown(m.url || m.thumbnail)} controls /> : <img src={shown(m.thumbnail || m.url)} alt={m.name} />}
                {m.name && m.name !== m.id && m.name !== m.nodeId && <span>{m.name}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
      {result.nextSteps.length > 0 && (
        <div className="chat-workflow__part">
          <h4>{workflowCardTexts.next}</h4>
          <ul>
            {result.nextSteps.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
          </ul>
        </div>
      )}
      {result.error && <div className="chat-workflow__error">{result.error}</div>}
    </section>
  );
}
