// What the chat panel's parts share: its props, the runtime fields a part draws, the attachment
// chip, and the channel through which a card fills the composer.
import { createContext, useRef, useSyncExternalStore } from 'react';

import { toDisplaySource } from '../shared/paths';
import type { Store } from '../shared/store';
import type { ChatRuntime, ChatRuntimeState } from './ChatRuntime';
import { panelTexts } from './chatStrings';
import type { ChatAttachmentRecord } from './chatTypes';
import type { ImageSettingsProps } from './ImageSettingsRow';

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


export function fileName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() || panelTexts.attachment;
}

export function attachmentSource(a: ChatAttachmentRecord): string {
  const source = a.thumbnailPath || a.path;
  return /^(https?:|data:|blob:|asset:)/i.test(source) ? source : toDisplaySource(source);
}

/**
 * The fields of the runtime's state a part draws, as one object that changes only when one of
 * them does: a streamed answer then redraws the message list, not the frame and the composer.
 */
export function usePicked<K extends keyof ChatRuntimeState>(store: Store<ChatRuntimeState>, keys: readonly K[]): Pick<ChatRuntimeState, K> {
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


// A card's "继续编辑" fills the composer: the text and the one image it is to work on.
export type ComposerFill = (text: string, attachment: ChatAttachmentRecord) => void;
export interface ComposerChannel {
  fill: ComposerFill;
  listen(fn: ComposerFill | null): void;
}
export function composerChannel(): ComposerChannel {
  let listener: ComposerFill | null = null;
  return { fill: (text, attachment) => listener?.(text, attachment), listen: (fn) => void (listener = fn) };
}
export const ComposerFillContext = createContext<ComposerChannel | null>(null);


export function AttachmentChip({ attachment, onRemove }: { attachment: ChatAttachmentRecord; onRemove?: () => void }) {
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

