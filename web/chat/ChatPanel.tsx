// The chat panel: the conversation list, the header, the message list (Markdown answers, tool
// cards, generated files) and the composer. It only calls the runtime's operations.
import { createContext, memo, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type DragEvent, type KeyboardEvent } from 'react';

import { getCurrentWindow } from '../shared/bridge';
import { toDisplaySource } from '../shared/paths';
import { dialog } from '../shared/shell/plugins';
import { CHAT_DROP_TARGET, dropLandsOn } from '../shared/dropTargets';
import type { Store } from '../shared/store';
import { composerAttachments, continueEditAttachment, fileAttachment, MAX_ATTACHMENTS } from './chatAttachments';
import type { ChatRuntime, ChatRuntimeState } from './ChatRuntime';
import { chatModelChoices, linkPieces, modelLabel, panelModel, panelTexts } from './chatStrings';
import { statusLabels, toolLabels } from './chatTools';
import { BatchCard } from './cards/BatchCard';
import { batchProgress } from './cards/batchProgress';
import { mediaCardTexts } from './cards/GeneratedMediaCard';
import { MessageCards } from './cards/MessageCards';
import type { ChatAttachmentRecord, ChatConversationRecord, ChatMessageRecord, ChatToolCallRecord } from './chatTypes';
import { ImageSettingsButton, ImageSettingsRow, type ImageSettingsProps } from './ImageSettingsRow';
import { Markdown, openExternal } from './Markdown';
import './chat.css';

export type ChatVariant = 'mobrel' | 'canvas';

export interface ChatPanelProps {
  runtime: ChatRuntime;
  variant: ChatVariant;
  modelOptions: readonly string[];
  /** Image attachments of the current selection (canvas nodes or mobrel items). */
  selectionAttachments?: readonly ChatAttachmentRecord[];
  onClearSelectedItems?: () => void;
  /** The image settings the chat's image tools use, with their setters. */
  imageSettings?: ImageSettingsProps;
  onClose(): void;
  /** Canvas variant: the set width and its change by the handle. */
  width?: number;
  topOffset?: number;
  onWidthChange?: (width: number) => void;
}

const FOLLOW_DISTANCE = 96;
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif'];
export const CANVAS_PANEL_MIN = 420;
export const CANVAS_PANEL_MAX = 640;
export const CANVAS_PANEL_DEFAULT = 480;
export const LIST_COLUMN = 116;

function fileName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() || panelTexts.attachment;
}

function attachmentSource(a: ChatAttachmentRecord): string {
  const source = a.thumbnailPath || a.path;
  return /^(https?:|data:|blob:|asset:)/i.test(source) ? source : toDisplaySource(source);
}

/**
 * The fields of the runtime's state a part draws, as one object that changes only when one of
 * them does: a streamed answer then redraws the message list, not the frame and the composer.
 */
function usePicked<K extends keyof ChatRuntimeState>(store: Store<ChatRuntimeState>, keys: readonly K[]): Pick<ChatRuntimeState, K> {
  const last = useRef<Pick<ChatRuntimeState, K> | null>(null);
  const get = () => {
    const state = store.get();
    const previous = last.current;
    if (previous && keys.every((k) => Object.is(previous[k], state[k]))) return previous;
    const next = {} as Pick<ChatRuntimeState, K>;
    for (const k of keys) next[k] = state[k];
    last.current = next;
    return next;
  };
  return useSyncExternalStore(store.subscribe, get, get);
}

const PANEL_FIELDS = ['activeConversation', 'activeConversationId', 'busy', 'conversations'] as const;
const LIST_FIELDS = ['messages', 'loading', 'hasMoreMessages', 'loadingOlder', 'activeConversationId'] as const;
const COMPOSER_FIELDS = ['busy', 'stoppable', 'webSearchEnabled', 'activeConversationId'] as const;

// A card's "继续编辑" fills the composer: the text and the one image it is to work on.
type ComposerFill = (text: string, attachment: ChatAttachmentRecord) => void;
interface ComposerChannel {
  fill: ComposerFill;
  listen(fn: ComposerFill | null): void;
}
function composerChannel(): ComposerChannel {
  let listener: ComposerFill | null = null;
  return { fill: (text, attachment) => listener?.(text, attachment), listen: (fn) => void (listener = fn) };
}
const ComposerFillContext = createContext<ComposerChannel | null>(null);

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
          <MessageList runtime={runtime} />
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

function MessageList({ runtime }: { runtime: ChatRuntime }) {
  const state = usePicked(runtime.state, LIST_FIELDS);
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
        {state.loading && state.messages.length === 0 ? (
          <div className="chat-skeleton" data-chat-loading="" />
        ) : state.messages.length === 0 ? (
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

function AttachmentChip({ attachment, onRemove }: { attachment: ChatAttachmentRecord; onRemove?: () => void }) {
  const name = fileName(attachment.path);
  return (
    <div className="chat-attachment" data-chat-attachment={attachment.id}>
      {attachment.type === 'image' ? <img src={attachmentSource(attachment)} alt={name} /> : <span className="chat-attachment__file">📄</span>}
      <span className="chat-attachment__name">{name}</span>
      {onRemove && (
        <button type="button" aria-label={panelTexts.remove(name)} title={panelTexts.remove(name)} onClick={onRemove}>
          ×
        </button>
      )}
    </div>
  );
}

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

type ComposerProps = ChatPanelProps & { model: string; choices: readonly string[] };

function Composer({ runtime, model, choices, selectionAttachments = [], onClearSelectedItems, imageSettings }: ComposerProps) {
  const state = usePicked(runtime.state, COMPOSER_FIELDS);
  const [text, setText] = useState('');
  const [own, setOwn] = useState<ChatAttachmentRecord[]>([]);
  const [removedSelection, setRemovedSelection] = useState<ReadonlySet<string>>(new Set());
  const [dropping, setDropping] = useState(false);
  const [menu, setMenu] = useState(false);
  const [imageRow, setImageRow] = useState(false);
  const textRef = useRef(text);
  textRef.current = text;
  const ownRef = useRef(own);
  ownRef.current = own;
  const selection = selectionAttachments.filter((a) => !removedSelection.has(a.id));
  const composer = useContext(ComposerFillContext);
  const selectionRef = useRef(selectionAttachments);
  selectionRef.current = selectionAttachments;
  // The filled image is the only attachment: the selection's are set aside for this message.
  useEffect(() => {
    composer?.listen((fillText, attachment) => {
      setText(fillText);
      setOwn([attachment]);
      setRemovedSelection(new Set(selectionRef.current.map((a) => a.id)));
    });
    return () => composer?.listen(null);
  }, [composer]);
  const shown = composerAttachments(selection, own);
  const busy = state.busy;
  const full = shown.length >= MAX_ATTACHMENTS;

  const addPaths = (paths: readonly string[]) => {
    setOwn((cur) => {
      const next = [...cur];
      for (const p of paths) if (!next.some((a) => a.path === p) && selection.length + next.length < MAX_ATTACHMENTS) next.push(fileAttachment(p));
      return next;
    });
  };

  const send = async () => {
    if (busy || (!text.trim() && shown.length === 0)) return;
    const sentText = text;
    const sent = shown;
    const conversationId = state.activeConversationId;
    const sentOwn = own;
    setText('');
    setOwn([]);
    const ok = await runtime.sendMessage(sentText, sent, model, () => {
      setRemovedSelection(new Set(sent.filter((a) => a.id.startsWith('selection-')).map((a) => a.id)));
      onClearSelectedItems?.();
    });
    if (!ok && runtime.state.get().activeConversationId === conversationId) {
      if (!textRef.current) setText(sentText);
      if (ownRef.current.length === 0) setOwn(sentOwn);
    }
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    event.stopPropagation();
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void send();
    }
  };

  const pick = async () => {
    const chosen = await dialog.open({ multiple: true, filters: [{ name: panelTexts.imagesFilter, extensions: IMAGE_EXTENSIONS }] }).catch(() => null);
    if (chosen) addPaths(Array.isArray(chosen) ? chosen : [chosen]);
  };

  // Files dragged from the desktop come as the window's drag events, with their paths.
  const addRef = useRef(addPaths);
  addRef.current = addPaths;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    getCurrentWindow()
      .onDragDropEvent((e) => {
        const p = e.payload;
        const over = dropLandsOn(p.position, CHAT_DROP_TARGET);
        if (p.type === 'enter' || p.type === 'over') setDropping(over);
        else if (p.type === 'leave') setDropping(false);
        else {
          setDropping(false);
          if (over) addRef.current(p.paths ?? []);
        }
      })
      .then(
        (fn) => (gone ? fn() : (unlisten = fn)),
        (error: unknown) => console.warn('chat drop listener failed:', error),
      );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setDropping(false);
    const paths = [...event.dataTransfer.files].map((f) => (f as File & { path?: string }).path ?? '').filter(Boolean);
    addPaths(paths);
  };

  return (
    <div
      className={dropping ? 'chat-composer chat-composer--drop' : 'chat-composer'}
      data-chat-composer=""
      onDragOver={(e) => {
        e.preventDefault();
        setDropping(true);
      }}
      onDragLeave={() => setDropping(false)}
      onDrop={onDrop}
    >
      {dropping && <div className="chat-composer__drop">{panelTexts.dropHint}</div>}
      {shown.length > 0 && (
        <div className="chat-composer__attachments">
          {shown.map((a) => (
            <AttachmentChip
              key={`${a.id}:${a.path}`}
              attachment={a}
              onRemove={() => {
                if (a.id.startsWith('selection-')) setRemovedSelection((s) => new Set([...s, a.id]));
                else setOwn((cur) => cur.filter((x) => x.path !== a.path));
              }}
            />
          ))}
          {full && <span className="chat-composer__limit">{panelTexts.attachmentLimit}</span>}
        </div>
      )}
      <textarea
        className="chat-composer__text"
        data-chat-input=""
        placeholder={panelTexts.placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
        rows={2}
      />
      {imageSettings && imageRow && <ImageSettingsRow {...imageSettings} disabled={busy} />}
      <div className="chat-composer__bar">
        <button type="button" className="chat-composer__tool" data-chat-upload="" aria-label={panelTexts.imagesFilter} disabled={full} onClick={() => void pick()}>
          ＋
        </button>
        <button
          type="button"
          className={state.webSearchEnabled ? 'chat-composer__tool chat-composer__tool--on' : 'chat-composer__tool'}
          data-chat-web-search={state.webSearchEnabled ? 'on' : 'off'}
          aria-label={state.webSearchEnabled ? panelTexts.webSearchOn : panelTexts.webSearchOff}
          title={state.webSearchEnabled ? panelTexts.webSearchTitle : panelTexts.webSearchOff}
          disabled={busy}
          onClick={() => runtime.setWebSearchEnabled(!state.webSearchEnabled)}
        >
          联网
        </button>
        {imageSettings && <ImageSettingsButton open={imageRow} disabled={busy} onToggle={() => setImageRow((o) => !o)} />}
        <div className="chat-composer__model">
          <button type="button" className="chat-composer__tool" title={panelTexts.modelTitle(model)} disabled={busy} onClick={() => setMenu((m) => !m)} data-chat-model={model}>
            {modelLabel(model)}
          </button>
          {menu && (
            <ul className="chat-composer__menu" role="listbox">
              {choices.map((c) => (
                <li key={c}>
                  <button
                    type="button"
                    aria-selected={c === model}
                    onClick={() => {
                      setMenu(false);
                      void runtime.setConversationModel(c);
                    }}
                  >
                    {c}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <span className="chat-composer__spacer" />
        {busy ? (
          state.stoppable ? (
            <button type="button" className="chat-composer__send" data-chat-stop="" onClick={() => runtime.stop()}>
              {panelTexts.stop}
            </button>
          ) : (
            <button type="button" className="chat-composer__send chat-composer__send--spin" title={panelTexts.toolRunning} disabled>
              ◌
            </button>
          )
        ) : (
          <button type="button" className="chat-composer__send" data-chat-send="" disabled={!text.trim() && shown.length === 0} onClick={() => void send()}>
            {panelTexts.send}
          </button>
        )}
      </div>
    </div>
  );
}
