// The chat panel: the conversation list, the header, the message list (Markdown answers, tool
// cards, generated files) and the composer. It only calls the runtime's operations.
import { memo, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { continueEditAttachment } from './chatAttachments';
import type { ChatRuntime } from './ChatRuntime';
import { chatModelChoices, linkPieces, panelModel, panelTexts } from './chatStrings';
import { statusLabels, toolLabels } from './chatTools';
import { BatchCard } from './cards/BatchCard';
import { batchProgress } from './cards/batchProgress';
import { mediaCardTexts } from './cards/GeneratedMediaCard';
import { MessageCards } from './cards/MessageCards';
import { WorkflowRunCard } from './cards/WorkflowRunCard';
import type { ChatConversationRecord, ChatMessageRecord, ChatToolCallRecord } from './chatTypes';
import { Composer } from './ChatComposer';
import { Markdown, openExternal } from './Markdown';
import { workflowRunState } from './workflowConversation';
import { useStore } from '../shared/store';
import { noteSpan } from '../shared/timings';
import { AttachmentChip, ComposerFillContext, composerChannel, usePicked, type ChatPanelProps, type ChatVariant } from './panelParts';
import './chat.css';

export type { ChatPanelProps, ChatVariant } from './panelParts';

const FOLLOW_DISTANCE = 96;
export const CANVAS_PANEL_MIN = 420;
export const CANVAS_PANEL_MAX = 640;
export const CANVAS_PANEL_DEFAULT = 480;
export const LIST_COLUMN = 116;

const PANEL_FIELDS = ['activeConversation', 'activeConversationId', 'busy', 'conversations'] as const;
const LIST_FIELDS = ['messages', 'loading', 'hasMoreMessages', 'loadingOlder', 'activeConversationId'] as const;

export function ChatPanel(props: ChatPanelProps) {
  const { runtime, variant } = props;
  const state = usePicked(runtime.state, PANEL_FIELDS);
  const [listOpen, setListOpen] = useState(false);
  const [channel] = useState(composerChannel);
  const choices = chatModelChoices(props.modelOptions);
  const model = panelModel(state.activeConversation?.model, choices);
  const activeModel = state.activeConversation?.model;

  // The panel's model wins over a conversation stored with another one.
  useEffect(() => {
    if (activeModel !== undefined && activeModel !== model && !state.busy) void runtime.setConversationModel(model);
  }, [activeModel, model, runtime, state.busy]);

  const width = (props.width ?? CANVAS_PANEL_DEFAULT) + (variant === 'canvas' && listOpen ? LIST_COLUMN : 0);
  const style = variant === 'canvas' ? { width, top: (props.topOffset ?? 0) + 8 } : undefined;

  return (
    <section className={`chat-panel chat-panel--${variant}`} data-chat-panel={variant} style={style}>
      {variant === 'canvas' && props.onWidthChange && <WidthHandle width={props.width ?? CANVAS_PANEL_DEFAULT} onChange={props.onWidthChange} />}
      {listOpen && (
        <ConversationList
          variant={variant}
          conversations={state.conversations}
          activeId={state.activeConversationId}
          onNew={() => {
            void runtime.newConversation();
            if (variant === 'mobrel') setListOpen(false);
          }}
          onSelect={(id) => {
            void runtime.selectConversation(id);
            if (variant === 'mobrel') setListOpen(false);
          }}
          onDelete={(id) => void runtime.deleteConversation(id)}
          onClose={() => setListOpen(false)}
        />
      )}
      <div className="chat-panel__main">
        <header className="chat-panel__header">
          <button
            type="button"
            className="chat-panel__icon-button"
            title={panelTexts.history}
            aria-label={listOpen ? panelTexts.closeHistory : panelTexts.openHistory}
            aria-pressed={listOpen}
            onClick={() => setListOpen((o) => !o)}
          >
            ☰
          </button>
          <div className="chat-panel__title">
            <div className="chat-panel__title-text" data-chat-title="">
              {state.activeConversation?.title || panelTexts.newConversation}
            </div>
            <div className="chat-panel__subtitle">{panelTexts.subtitle}</div>
          </div>
          <button type="button" className="chat-panel__icon-button" title={panelTexts.close} aria-label={panelTexts.close} onClick={props.onClose}>
            ×
          </button>
        </header>
        <ComposerFillContext.Provider value={channel}>
          <MessageList runtime={runtime} withWorkflow={variant === 'canvas'} />
          <Composer {...props} model={model} choices={choices} />
        </ComposerFillContext.Provider>
      </div>
    </section>
  );
}

function WidthHandle({ width, onChange }: { width: number; onChange(width: number): void }) {
  const start = (event: React.PointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    const x0 = event.clientX;
    const move = (e: PointerEvent) => onChange(Math.min(CANVAS_PANEL_MAX, Math.max(CANVAS_PANEL_MIN, width + (x0 - e.clientX))));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return <div className="chat-panel__handle" data-chat-width-handle="" onPointerDown={start} />;
}

interface ListProps {
  variant: ChatVariant;
  conversations: readonly ChatConversationRecord[];
  activeId: string | null;
  onNew(): void;
  onSelect(id: string): void;
  onDelete(id: string): void;
  onClose(): void;
}

function ConversationList({ variant, conversations, activeId, onNew, onSelect, onDelete, onClose }: ListProps) {
  return (
    <>
      {variant === 'mobrel' && <div className="chat-list__backdrop" aria-label={panelTexts.closeList} onClick={onClose} />}
      <nav className={`chat-list chat-list--${variant}`} data-chat-conversations="">
        <div className="chat-list__head">
          <button type="button" className="chat-list__new" onClick={onNew}>
            {panelTexts.newConversation}
          </button>
          {variant === 'mobrel' && (
            <button type="button" className="chat-panel__icon-button" aria-label={panelTexts.closeList} title={panelTexts.closeList} onClick={onClose}>
              ×
            </button>
          )}
        </div>
        <ul>
          {conversations.map((c) => (
            <li key={c.id} className={c.id === activeId ? 'chat-list__item chat-list__item--active' : 'chat-list__item'}>
              <button type="button" className="chat-list__pick" data-chat-conversation={c.id} onClick={() => onSelect(c.id)}>
                <span className="chat-list__name">{c.title}</span>
                <span className="chat-list__date">{new Date(c.updatedAt).toLocaleDateString()}</span>
              </button>
              <button type="button" className="chat-list__delete" title={panelTexts.deleteConversation} aria-label={panelTexts.deleteConversation} onClick={() => onDelete(c.id)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      </nav>
    </>
  );
}

function lastKey(messages: readonly ChatMessageRecord[]): string {
  const m = messages[messages.length - 1];
  if (!m) return '';
  return [m.id, m.status, m.content.length, ...m.toolCalls.map((c) => `${c.id}:${c.status}:${c.resultJson?.length ?? 0}`)].join('|');
}

// A conversation opens with its last screenful; the messages above it (and each older page) are
// mounted a few per frame, so no frame parses a whole page of answers at once.
export const FIRST_SCREEN = 10;
export const MOUNT_STEP = 10;

interface MountState {
  conversationId: string | null;
  firstId: string | undefined;
  count: number;
  /** Messages at the front not mounted yet. */
  hidden: number;
}

function nextMount(prev: MountState, conversationId: string | null, messages: readonly ChatMessageRecord[]): MountState {
  const firstId = messages[0]?.id;
  const next = { conversationId, firstId, count: messages.length, hidden: prev.hidden };
  if (conversationId !== prev.conversationId || prev.count === 0) next.hidden = Math.max(0, messages.length - FIRST_SCREEN);
  else if (firstId !== prev.firstId) {
    const at = messages.findIndex((m) => m.id === prev.firstId);
    next.hidden = at > 0 ? prev.hidden + at : Math.min(prev.hidden, messages.length);
  }
  return next;
}

function MessageList({ runtime, withWorkflow }: { runtime: ChatRuntime; withWorkflow: boolean }) {
  const renderStart = performance.now();
  useLayoutEffect(() => noteSpan('chat list render', renderStart));
  const state = usePicked(runtime.state, LIST_FIELDS);
  const run = useStore(workflowRunState);
  const workflow = withWorkflow && run.result && run.conversationId === state.activeConversationId ? run.result : null;
  const ref = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const mountRef = useRef<MountState>({ conversationId: null, firstId: undefined, count: 0, hidden: 0 });
  const heightBefore = useRef<number | null>(null);
  const [, mounted] = useState(0);
  const key = lastKey(state.messages);
  const toBottom = useCallback(() => {
    const el = ref.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, []);

  const mount = nextMount(mountRef.current, state.activeConversationId, state.messages);
  mountRef.current = mount;
  const hidden = mount.hidden;

  useLayoutEffect(toBottom, [key, toBottom]);
  useLayoutEffect(() => {
    following.current = true;
    toBottom();
  }, [state.activeConversationId, toBottom]);
  useEffect(() => {
    const content = contentRef.current;
    if (!content || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(toBottom);
    observer.observe(content);
    return () => observer.disconnect();
  }, [toBottom]);

  // Mount the next few hidden messages at the next frame.
  useEffect(() => {
    if (hidden === 0) return;
    const step = () => {
      heightBefore.current = ref.current?.scrollHeight ?? null;
      mountRef.current = { ...mountRef.current, hidden: Math.max(0, mountRef.current.hidden - MOUNT_STEP) };
      mounted((n) => n + 1);
    };
    if (typeof requestAnimationFrame !== 'function') {
      const timer = setTimeout(step, 16);
      return () => clearTimeout(timer);
    }
    const handle = requestAnimationFrame(step);
    return () => cancelAnimationFrame(handle);
  }, [hidden]);

  // What was mounted above stays out of the way of what the reader looks at; at the very top the
  // reader sees what came in (as scroll anchoring leaves a list at offset zero).
  useLayoutEffect(() => {
    const el = ref.current;
    const before = heightBefore.current;
    heightBefore.current = null;
    if (!el || before === null) return;
    if (following.current) toBottom();
    else if (el.scrollTop > 0) el.scrollTop += el.scrollHeight - before;
  }, [hidden, toBottom]);

  const onScroll = () => {
    const el = ref.current;
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_DISTANCE;
  };

  const lastId = state.messages[state.messages.length - 1]?.id;
  const shown = hidden > 0 ? state.messages.slice(hidden) : state.messages;
  const olderBusy = state.loadingOlder || hidden > 0;
  return (
    <div className="chat-messages" ref={ref} onScroll={onScroll} data-chat-messages="">
      <div ref={contentRef}>
        {state.loading && state.messages.length === 0 && !workflow ? (
          <div className="chat-skeleton" data-chat-loading="" />
        ) : state.messages.length === 0 && !workflow ? (
          <div className="chat-empty">
            <h3>{panelTexts.emptyHeading}</h3>
            <p>{panelTexts.emptyLine}</p>
          </div>
        ) : (
          <>
            {(state.hasMoreMessages || hidden > 0) && (
              <button type="button" className="chat-messages__older" disabled={olderBusy} onClick={() => void runtime.loadOlderMessages()}>
                {olderBusy ? panelTexts.loadingOlder : panelTexts.loadOlder}
              </button>
            )}
            {shown.map((m) => (
              <MessageView key={m.id} message={m} isLast={m.id === lastId} runtime={runtime} />
            ))}
            {workflow && <WorkflowRunCard result={workflow} />}
          </>
        )}
      </div>
    </div>
  );
}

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

const MessageView = memo(function MessageView({ message, isLast, runtime }: { message: ChatMessageRecord; isLast: boolean; runtime: ChatRuntime }) {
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
        <Markdown text={message.content} />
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

