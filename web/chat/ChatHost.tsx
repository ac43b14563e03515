// The chat in the main window: one runtime per window, shown as a floating panel over the mobrel
// or docked at the right of the canvas. The runtime loads at start; its panel is mounted (hidden)
// once the page is idle, so the first opening only shows it, and it stays mounted so that
// conversations in progress go on.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { agentSettingsStore, refreshAgentSettings } from '../shared/agent/settingsState';
import { invoke, invokeLoose, subscribe } from '../shared/bridge';
import { useStore } from '../shared/store';
import { showToast } from '../shared/toast';
import { useMobrelFrameContext } from '../shell/frame/FrameContext';
import { usePanels } from '../shell/panels';
import { createVisionAttachmentResolver, prepareAttachment, selectionAttachments, type ChatSelectionSource, type SelectedItem } from './chatAttachments';
import {
  IMAGE_MODEL_KEY,
  IMAGE_RATIO_KEY,
  IMAGE_RESOLUTION_KEY,
  imageToolOptions,
  resolveImageChoice,
  storedImageSettings,
  type ChatImageChoice,
  type ChatImageSource,
} from './chatImageSettings';
import { canvasChatState, setCanvasChatOpen, setMobrelChatOpen } from './chatOpen';
import { CANVAS_PANEL_DEFAULT, CANVAS_PANEL_MAX, CANVAS_PANEL_MIN, ChatPanel } from './ChatPanel';
import { ChatRuntime, type ChatHostOptions } from './ChatRuntime';
import { panelTexts } from './chatStrings';
import { provideWorkflowConversations } from './workflowConversation';

const noImageSource: ChatImageSource = { models: () => [], resolutions: () => [], ratios: () => [] };
let imageSource: ChatImageSource = noImageSource;

function localStore(): Storage | { getItem(key: string): string | null } {
  try {
    return window.localStorage;
  } catch {
    return { getItem: () => null };
  }
}

function currentImageChoice(): ChatImageChoice {
  return resolveImageChoice(imageSource, storedImageSettings(localStore()));
}

let toolHost: Partial<ChatHostOptions> = {};

/** The window lends the tool executor and the canvas hand-offs; the returned function takes them back. */
export function provideChatToolHost(given: Partial<ChatHostOptions>): () => void {
  toolHost = given;
  return () => {
    if (toolHost === given) toolHost = {};
  };
}

function hostOptions(): ChatHostOptions {
  const settings = agentSettingsStore.get().settings;
  return {
    ...toolHost,
    model: settings.apiModel,
    approvalMode: settings.approvalMode,
    ...imageToolOptions(currentImageChoice()),
    onNotice: showToast,
    prepareAttachment: (a) => prepareAttachment(invokeLoose, a),
    createVisionAttachmentResolver,
  };
}

function writeKey(key: string, value: string): void {
  try {
    if (value) window.localStorage.setItem(key, value);
    else window.localStorage.removeItem(key);
  } catch (error) {
    console.warn('chat image setting not stored:', error);
  }
}

let runtime: ChatRuntime | null = null;
let starting: Promise<ChatRuntime> | null = null;

/** The window's one runtime, made once the agent settings (its default model) are known. */
export function mainChatRuntime(): Promise<ChatRuntime> {
  starting ??= refreshAgentSettings().then(() => {
    runtime = new ChatRuntime({ invoke: invokeLoose, listen: (event, handler) => subscribe(event, (e) => handler(e.payload)), options: hostOptions });
    return runtime;
  });
  return starting;
}

/** The chat's offset of the canvas parts marked to move aside for it. */
function useCanvasOffset(px: number): void {
  useEffect(() => {
    const root = document.documentElement;
    root.style.setProperty('--canvas-chat-offset', `${px}px`);
    return () => {
      root.style.removeProperty('--canvas-chat-offset');
    };
  }, [px]);
}

export const PREMOUNT_IDLE_TIMEOUT_MS = 1_200;
export const PREMOUNT_FALLBACK_MS = 400;

/** Runs once the page is idle (at the latest after the time-out); gives its cancel. */
function whenIdle(run: () => void): () => void {
  if (typeof window.requestIdleCallback === 'function') {
    const handle = window.requestIdleCallback(run, { timeout: PREMOUNT_IDLE_TIMEOUT_MS });
    return () => window.cancelIdleCallback(handle);
  }
  const timer = setTimeout(run, PREMOUNT_FALLBACK_MS);
  return () => clearTimeout(timer);
}

export interface ChatHostProps {
  /** What the AI generation settings offer to the chat's image settings. */
  imageSource?: ChatImageSource;
  /** The selections whose images the composer offers: the canvas's nodes and the mobrel's items. */
  selection?: { canvas: ChatSelectionSource; mobrel: ChatSelectionSource };
}

const NO_ITEMS: readonly SelectedItem[] = [];
const noSelection: ChatSelectionSource = { get: () => NO_ITEMS, subscribe: () => () => undefined, clear: () => undefined };

export function ChatHost({ imageSource: source, selection }: ChatHostProps = {}) {
  const frame = useMobrelFrameContext();
  const panels = usePanels();
  const canvas = useStore(canvasChatState);
  const canvasMode = frame.canvasMode;
  const open = canvasMode ? canvas.open : panels.chatPanelOpen;
  const [chat, setChat] = useState<ChatRuntime | null>(runtime);
  const [modelOptions, setModelOptions] = useState<string[] | null>(null);
  const [width, setWidth] = useState(CANVAS_PANEL_DEFAULT);
  const [imageVersion, setImageVersion] = useState(0);
  const selected = (canvasMode ? selection?.canvas : selection?.mobrel) ?? noSelection;
  const selectedItems = useSyncExternalStore(selected.subscribe, selected.get, selected.get);
  const attachments = useMemo(() => selectionAttachments(selectedItems), [selectedItems]);
  imageSource = source ?? noImageSource;
  // read again when a choice changes, and at each opening (the generation settings may have moved)
  const imageChoice = useMemo(currentImageChoice, [source, imageVersion, open]);
  const setImage = useCallback((key: string, value: string) => {
    writeKey(key, value);
    setImageVersion((v) => v + 1);
  }, []);

  // A workflow run on the canvas asks for its own conversation before it starts.
  useEffect(() => {
    if (!chat) return;
    return provideWorkflowConversations((title) => chat.newConversation(title), showToast);
  }, [chat]);

  useEffect(() => {
    if (chat) return;
    let live = true;
    void mainChatRuntime().then((r) => live && setChat(r));
    return () => {
      live = false;
    };
  }, [chat]);

  const shown = useRef(false);
  if (open) shown.current = true;
  const [premounted, setPremounted] = useState(false);
  useEffect(() => {
    if (!chat || premounted || shown.current) return;
    let live = true;
    let cancel = () => undefined as void;
    void chat.ready.then(() => {
      if (live) cancel = whenIdle(() => setPremounted(true));
    });
    return () => {
      live = false;
      cancel();
    };
  }, [chat, premounted]);

  useEffect(() => {
    if (!open || modelOptions) return;
    let live = true;
    invoke('agent_list_openai_models').then(
      (list) => live && setModelOptions(list),
      (error: unknown) => console.warn('Chat model list failed:', error),
    );
    return () => {
      live = false;
    };
  }, [open, modelOptions]);

  useCanvasOffset(canvasMode && open ? width + 8 : 0);

  const close = () => (canvasMode ? setCanvasChatOpen(false) : setMobrelChatOpen(false));
  return (
    <>
      {!canvasMode && !open && (
        <button type="button" className="chat-fab" data-chat-open="" title={panelTexts.floatingTitle} aria-label={panelTexts.floatingTitle} onClick={() => setMobrelChatOpen(true)}>
          AI
        </button>
      )}
      {chat && (shown.current || premounted) && (
        <div className={open ? 'chat-host' : 'chat-host chat-host--hidden'} data-chat-host={canvasMode ? 'canvas' : 'mobrel'} aria-hidden={!open}>
          <ChatPanel
            runtime={chat}
            variant={canvasMode ? 'canvas' : 'mobrel'}
            modelOptions={modelOptions ?? []}
            onClose={close}
            selectionAttachments={attachments}
            onClearSelectedItems={selected.clear}
            imageSettings={
              source
                ? {
                    choice: imageChoice,
                    onModel: (label) => setImage(IMAGE_MODEL_KEY, label),
                    onRatio: (ratio) => setImage(IMAGE_RATIO_KEY, ratio),
                    onResolution: (resolution) => setImage(IMAGE_RESOLUTION_KEY, resolution),
                  }
                : undefined
            }
            width={width}
            onWidthChange={(w) => setWidth(Math.min(CANVAS_PANEL_MAX, Math.max(CANVAS_PANEL_MIN, w)))}
          />
        </div>
      )}
    </>
  );
}

