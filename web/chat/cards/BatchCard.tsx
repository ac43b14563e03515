// The progress of a batch image operation, drawn inside its tool card.
import type { ChatToolCallRecord } from '../chatTypes';
import { batchProgress } from './batchProgress';

export function BatchCard({ call }: { call: ChatToolCallRecord }) {
  const p = batchProgress(call);
  const crossed = p.phase === 'error' || p.phase === 'cancelled';
  const waiting = p.phase === 'confirming' || p.phase === 'revision';
  return (
    <div className="chat-batch" data-chat-batch={p.phase} data-chat-batch-completed={p.completed} data-chat-batch-total={p.total}>
      <ol className="chat-batch__steps">
        {p.steps.map((step, i) => {
          const mark = i < p.current ? '✓' : i > p.current ? '' : crossed ? '×' : waiting || p.phase === 'completed' ? (p.phase === 'completed' ? '✓' : '') : '◌';
          const state = i < p.current || (i === p.current && p.phase === 'completed') ? 'done' : i === p.current ? 'current' : 'todo';
          return (
            <li key={i} className={`chat-batch__step chat-batch__step--${state}`}>
              <span className={mark === '◌' ? 'chat-tool__icon chat-tool__icon--spin' : 'chat-tool__icon'}>{mark}</span>
              {step}
            </li>
          );
        })}
      </ol>
      {p.total > 0 && (
        <div className="chat-batch__counts">
          <span>{`${p.completed} / ${p.total} 完成`}</span>
          {p.active > 0 && <span>{`${p.active} 张生成中`}</span>}
          {p.failed > 0 && <span>{`${p.failed} 张失败`}</span>}
          <div className="chat-batch__bar">
            <div style={{ width: `${p.percent}%` }} />
          </div>
        </div>
      )}
    </div>
  );
}
