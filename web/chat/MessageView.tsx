// One message of the chat's list: its attachments, its text (Markdown for answers), its tool
// cards, the cards of what its tools made, and its actions.
import { memo, useContext, useState } from 'react';

import { continueEditAttachment } from './chatAttachments';
import type { ChatRuntime } from './ChatRuntime';
import { linkPieces, panelTexts } from './chatStrings';
import { statusLabels, toolLabels } from './chatTools';
import { BatchCard } from './cards/BatchCard';
import { batchProgress } from './cards/batchProgress';
import { mediaCardTexts } from './cards/GeneratedMediaCard';
import { MessageCards } from './cards/MessageCards';
import type { ChatMessageRecord, ChatToolCallRecord } from './chatTypes';
import { Markdown, openExternal } from './Markdown';
import { AttachmentChip, ComposerFillContext } from './panelParts';

function UserText({ text }: { text: string }) {
  return (
    <div className="chat-message__text">
      {linkPieces(text).map((p, i) =>
        p.href ? (
          <a
            key={i}
            href={p.href}
            onClick={(e) => {
              e.preventDefault();
              openExternal(p.href!);
            }}
          >
            {p.text}
          </a>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </div>
  );
}

export const MessageView = memo(function MessageView({ message, isLast, runtime }: { message: ChatMessageRecord; isLast: boolean; runtime: ChatRuntime }) {
  const [copied, setCopied] = useState(false);
  const composer = useContext(ComposerFillContext);
  const isUser = message.role === 'user';
  const waiting = message.status === 'streaming' && !message.content && message.toolCalls.length === 0;
  const cards = message.toolCalls.filter((c) => !(c.toolName === 'batch_image_operation' && (c.status === 'awaiting-approval' || c.status === 'declined')));
  const copy = () => {
    void navigator.clipboard?.writeText(message.content).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1_000);
    });
  };
  return (
    <article className={`chat-message chat-message--${message.role}`} data-chat-message={message.id} data-chat-status={message.status} data-chat-role={message.role}>
      {message.attachments.length > 0 && (
        <div className="chat-message__attachments">
          {message.attachments.map((a) => (
            <AttachmentChip key={a.id} attachment={a} />
          ))}
        </div>
      )}
      {waiting ? (
        <div className="chat-dots" aria-label={panelTexts.generating} data-chat-generating="">
          <span />
          <span />
          <span />
        </div>
      ) : isUser ? (
        <UserText text={message.content} />
      ) : message.content ? (
        <Markdown text={message.content} whole={message.status !== 'streaming'} />
      ) : null}
      {cards.map((c) => (
        <ToolCard key={c.id} call={c} onResolve={(ok) => void runtime.resolveToolApproval(c.id, ok)} />
      ))}
      {!isUser && (
        <MessageCards
          message={message}
          onSendToCanvas={(m) => void runtime.sendMediaToCanvas(m)}
          onRegenerate={(t) => void runtime.sendMessage(t)}
          onContinueEdit={composer ? (m) => composer.fill(mediaCardTexts.editText, continueEditAttachment(m)) : undefined}
        />
      )}
      {message.status === 'error' && <div className="chat-message__failed">{panelTexts.failed}</div>}
      {!isUser && (message.content || message.status === 'error') && (
        <div className="chat-message__actions">
          <button type="button" onClick={copy}>
            {copied ? panelTexts.copied : panelTexts.copy}
          </button>
          {isLast && message.status !== 'streaming' && (
            <button type="button" onClick={() => void runtime.retryLast()}>
              {panelTexts.regenerate}
            </button>
          )}
        </div>
      )}
    </article>
  );
});

function ToolCard({ call, onResolve }: { call: ChatToolCallRecord; onResolve(approved: boolean): void }) {
  const [open, setOpen] = useState(false);
  const spinning = call.status === 'pending' || call.status === 'running';
  const failed = call.status === 'error' || call.status === 'declined';
  return (
    <div className={failed ? 'chat-tool chat-tool--error' : 'chat-tool'} data-chat-tool={call.toolName} data-chat-tool-status={call.status}>
      <button type="button" className="chat-tool__head" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        <span className={spinning ? 'chat-tool__icon chat-tool__icon--spin' : 'chat-tool__icon'}>{spinning ? '◌' : call.status === 'completed' ? '✓' : '!'}</span>
        <span className="chat-tool__label">{toolLabels[call.toolName] ?? call.toolName}</span>
        <span className="chat-tool__status">{call.toolName === 'batch_image_operation' ? batchProgress(call).status : statusLabels[call.status] ?? call.status}</span>
        <span className="chat-tool__chevron">{open ? '▾' : '▸'}</span>
      </button>
      {open && (
        <dl className="chat-tool__details">
          <dt>{panelTexts.toolField}</dt>
          <dd>{call.toolName}</dd>
          <dt>{panelTexts.argsField}</dt>
          <dd>
            <pre>{call.argumentsJson}</pre>
          </dd>
          <dt>{panelTexts.resultField}</dt>
          <dd>
            <pre>{call.resultJson ?? ''}</pre>
          </dd>
        </dl>
      )}
      {call.toolName === 'batch_image_operation' && <BatchCard call={call} />}
      {call.status === 'awaiting-approval' && call.toolName !== 'batch_image_operation' && (
        <div className="chat-tool__approval">
          <span>{panelTexts.approvalLine}</span>
          <button type="button" onClick={() => onResolve(true)}>
            {panelTexts.allow}
          </button>
          <button type="button" onClick={() => onResolve(false)}>
            {panelTexts.deny}
          </button>
        </div>
      )}
    </div>
  );
}

