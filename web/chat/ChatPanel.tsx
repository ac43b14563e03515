// The chat panel: the conversation list, the header, the message list (Markdown answers, tool
// cards, generated files) and the composer. It only calls the runtime's operations.
import { useEffect, useState } from 'react';

import { chatModelChoices, panelModel, panelTexts } from './chatStrings';
import type { ChatConversationRecord } from './chatTypes';
import { Composer } from './ChatComposer';
import { MessageList } from './MessageList';
import { ComposerFillContext, composerChannel, usePicked, type ChatPanelProps, type ChatVariant } from './panelParts';
import './chat.css';

export type { ChatPanelProps, ChatVariant } from './panelParts';

export const CANVAS_PANEL_MIN = 420;
export const CANVAS_PANEL_MAX = 640;
export const CANVAS_PANEL_DEFAULT = 480;
export const LIST_COLUMN = 116;

const PANEL_FIELDS = ['activeConversation', 'activeConversationId', 'busy', 'conversations'] as const;

// One formatter for every date of the list: each `toLocaleDateString()` makes an ICU formatter of
// its own (tens of KiB outside the script heap, which the collector does not weigh), and showing a
// list of 50 conversations 50 times grew the web process by about 100 MiB that it kept.
const listDate = new Intl.DateTimeFormat();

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
                <span className="chat-list__date">{listDate.format(c.updatedAt)}</span>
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
