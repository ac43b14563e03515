// The chat's composer: text, attachments (dialog, drop, selection, a card's "继续编辑"), the
// web-search switch, the image settings and the model picker.
import { useContext, useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';

import { getCurrentWindow } from '../shared/bridge';
import { dialog } from '../shared/shell/plugins';
import { CHAT_DROP_TARGET, dropLandsOn } from '../shared/dropTargets';
import { composerAttachments, fileAttachment, MAX_ATTACHMENTS } from './chatAttachments';
import { modelLabel, panelTexts } from './chatStrings';
import type { ChatAttachmentRecord } from './chatTypes';
import { ImageSettingsButton, ImageSettingsRow } from './ImageSettingsRow';
import { AttachmentChip, ComposerFillContext, usePicked, type ChatPanelProps } from './panelParts';

const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif'];
const COMPOSER_FIELDS = ['busy', 'stoppable', 'webSearchEnabled', 'activeConversationId'] as const;

export type ComposerProps = ChatPanelProps & { model: string; choices: readonly string[] };

export function Composer({ runtime, model, choices, selectionAttachments = [], onClearSelectedItems, imageSettings }: ComposerProps) {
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
