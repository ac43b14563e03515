// The workbench's floating chrome: the tool bar with the navigator minimap, the full-board
// toggle (also Tab) and the empty-board card.
import { memo, useContext, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { canvasChatState, toggleCanvasChat } from '../../chat/chatOpen';
import { AiSettingsPanel, useWalletModelRefresh } from '../../generation/AiSettingsPanel';
import { placementForNewNode } from '../additions';
import type { CanvasModel } from '../CanvasModel';
import { isImageNode } from '../nodes';
import type { SurfaceController } from '../surface';
import { VideoToolsContext } from '../tools/VideoToolNode';
import { AiToolsContext } from '../ai/aiTools';
import type { AiKind } from '../ai/aiNodes';
import { PresetManager, PresetSelect } from '../ai/PresetControls';
import { WorkflowManager, WorkflowRunButton, WorkflowSelect } from '../workflow/WorkflowUi';
import { WorkflowDraftCard } from '../workflow/WorkflowDraftCard';
import { WorkflowToolsContext } from '../workflow/workflowTools';
import { TOOL_KINDS, type ToolKind } from '../tools/videoTools';
import type { CanvasNodeRecord } from '../types';
import {
  chromeTexts,
  navigatorLabel,
  navigatorLayout,
  navigatorTitle,
  NAVIGATOR_KEY,
  newestImageNode,
  readShownFlag,
  toolbarCenterTop,
  toolbarMaxHeight,
  writeShownFlag,
} from './chromeRules';
import { GeneratedList } from './GeneratedList';
import { GlimraSpaceEntry } from '../glimraSpaceEntry';
import { framedSubscribe, framePacing, NavigatorThumbCache } from './navigatorThumbs';
import { noteSpan } from '../timings';
import './chrome.css';

const AI_BUTTONS: ReadonlyArray<readonly [AiKind, string, string]> = [
  ['image-generator', '图片', '新增 AI 生图节点'],
  ['fusion', '溶图', '新增 AI 溶图节点'],
  ['video-generator', '视频', '新增 AI 视频节点'],
];

const TOOL_BUTTONS: Record<ToolKind, { label: string; title: string }> = {
  'frame-interpolation': { label: '补帧', title: '新增视频补帧节点' },
  'image-enhancement': { label: '图增强', title: '新增图片清晰度增强节点' },
  'video-enhancement': { label: '视增强', title: '新增视频清晰度增强节点' },
};

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el instanceof HTMLElement && el.isContentEditable);
}

interface ChromeProps {
  model: CanvasModel;
  controller: SurfaceController;
  nodes: readonly CanvasNodeRecord[];
  drawn: readonly CanvasNodeRecord[];
  selected: ReadonlySet<string>;
  scale: number;
  onTextCard(x: number, y: number): void;
}

export function WorkbenchChrome({ model, controller, nodes, drawn, selected, scale, onTextCard }: ChromeProps) {
  // The minimap follows the drawn window at low priority: the board's own redraw comes first.
  const mapNodes = useDeferredValue(drawn);
  const tools = useContext(VideoToolsContext);
  const ai = useContext(AiToolsContext);
  const [presetManager, setPresetManager] = useState<{ startNew: boolean } | null>(null);
  const [workflowManager, setWorkflowManager] = useState<{ saving: boolean } | null>(null);
  const workflowTools = useContext(WorkflowToolsContext);
  useEffect(() => workflowTools?.onSaveRequest(() => setWorkflowManager({ saving: true })), [workflowTools]);
  const [navigatorShown, setNavigatorShown] = useState(() => readShownFlag(NAVIGATOR_KEY));
  const [fullBoard, setFullBoard] = useState(false);
  const [aiSettingsOpen, setAiSettingsOpen] = useState(false);
  const chatOpen = useSyncExternalStore(canvasChatState.subscribe, () => canvasChatState.get().open);
  useWalletModelRefresh(true);
  const [top, setTop] = useState(() => window.innerHeight / 2);
  const [maxHeight, setMaxHeight] = useState<number | undefined>(undefined);
  const navRef = useRef<HTMLDivElement>(null);
  const barRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const thumbs = useMemo(
    () => new NavigatorThumbCache(undefined, undefined, framePacing(() => model.isInteracting || controller.gestureRunning)),
    [model, controller],
  );
  useEffect(() => () => thumbs.dispose(), [thumbs]);

  useEffect(() => writeShownFlag(NAVIGATOR_KEY, navigatorShown), [navigatorShown]);

  // The tool bar follows the window's height, the navigator and the node count.
  useLayoutEffect(() => {
    const place = () => {
      const navHeight = navigatorShown ? (navRef.current?.offsetHeight ?? 0) : 0;
      // A short window scrolls the bar instead of cutting its last entries off.
      const room = toolbarMaxHeight(rootRef.current?.clientHeight || window.innerHeight, window.innerHeight, navHeight);
      setMaxHeight(room);
      const barHeight = Math.min(barRef.current?.scrollHeight ?? 0, room);
      setTop(toolbarCenterTop(window.innerHeight, navHeight, barHeight));
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [navigatorShown, nodes.length]);

  // Full board: the window's header goes away and the surface fills the content area.
  useEffect(() => {
    const shell = rootRef.current?.closest('[data-mobrel-shell]') ?? document.querySelector('[data-mobrel-shell]');
    const workbench = rootRef.current?.closest('[data-canvas-workbench]');
    if (fullBoard) {
      shell?.setAttribute('data-canvas-chrome-hidden', 'true');
      workbench?.setAttribute('data-canvas-full-board', 'true');
    } else {
      shell?.removeAttribute('data-canvas-chrome-hidden');
      workbench?.removeAttribute('data-canvas-full-board');
    }
    return () => shell?.removeAttribute('data-canvas-chrome-hidden');
  }, [fullBoard]);

  const flipFullBoard = () => {
    setFullBoard((on) => !on);
    requestAnimationFrame(() => controller.surface?.focus({ preventScroll: true }));
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
      if (isEditable(document.activeElement) || document.activeElement?.closest('[role="dialog"]')) return;
      event.preventDefault();
      setFullBoard((on) => !on);
      requestAnimationFrame(() => controller.surface?.focus({ preventScroll: true }));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller]);

  const addTextAtView = () => {
    const p = placementForNewNode(0, null, controller.placementView(), model.nodes.length);
    onTextCard(p.x, p.y);
  };

  return (
    <div ref={rootRef} className="canvas-chrome" data-canvas-chrome="">
      {navigatorShown && (
        <div ref={navRef} className="canvas-navigator" data-canvas-navigator="">
          <Navigator
            model={model}
            controller={controller}
            count={nodes.length}
            drawn={mapNodes}
            selected={selected}
            scale={scale}
            thumbs={thumbs}
            onHide={() => setNavigatorShown(false)}
          />
        </div>
      )}
      <div ref={barRef} className="canvas-toolbar" data-canvas-toolbar="" data-canvas-chat-offset-base="" style={{ top, maxHeight }}>
        <button
          type="button"
          className="canvas-toolbar__toggle"
          data-canvas-navigator-toggle=""
          title={navigatorShown ? chromeTexts.hideNavigator : chromeTexts.showNavigator}
          onClick={() => setNavigatorShown((on) => !on)}
        >
          {chromeTexts.navigator}
        </button>
        {AI_BUTTONS.map(([kind, label, title]) => (
          <button
            key={kind}
            type="button"
            className="canvas-toolbar__button"
            data-canvas-tool-button={kind}
            title={title}
            disabled={!ai}
            onClick={() => ai?.create(kind, null)}
          >
            {label}
          </button>
        ))}
        {TOOL_KINDS.map((kind) => (
          <button
            key={kind}
            type="button"
            className="canvas-toolbar__button"
            data-canvas-tool-button={kind}
            title={TOOL_BUTTONS[kind].title}
            disabled={!tools}
            onClick={() => tools?.create(kind, null)}
          >
            {TOOL_BUTTONS[kind].label}
          </button>
        ))}
        <PresetSelect onManage={(startNew) => setPresetManager({ startNew })} />
        <WorkflowSelect onManage={() => setWorkflowManager({ saving: false })} onSave={() => setWorkflowManager({ saving: true })} />
        <WorkflowRunButton nodes={nodes} />
        <button type="button" className="canvas-toolbar__button" data-canvas-tool-button="text" title={chromeTexts.textTitle} onClick={addTextAtView}>
          {chromeTexts.textButton}
        </button>
        <button
          type="button"
          className="canvas-toolbar__button"
          data-canvas-tool-button="chat"
          title={chatOpen ? chromeTexts.closeChat : chromeTexts.openChat}
          aria-pressed={chatOpen}
          onClick={toggleCanvasChat}
        >
          {chromeTexts.chatButton}
        </button>
        <button
          type="button"
          className="canvas-toolbar__button"
          data-canvas-tool-button="ai-settings"
          title="AI API 设置"
          aria-pressed={aiSettingsOpen}
          onClick={() => setAiSettingsOpen((open) => !open)}
        >
          AI
        </button>
        <GlimraSpaceEntry model={model} />
      </div>
      {aiSettingsOpen && <AiSettingsPanel onClose={() => setAiSettingsOpen(false)} />}
      {workflowManager && <WorkflowManager top={Math.max(12, top - 200)} right={100} saving={workflowManager.saving} onClose={() => setWorkflowManager(null)} />}
      <WorkflowDraftCard />
      {presetManager && <PresetManager top={Math.max(12, top - 200)} right={100} startNew={presetManager.startNew} onClose={() => setPresetManager(null)} />}
      <GeneratedList model={model} controller={controller} nodes={nodes} />
      <button
        type="button"
        className="canvas-full-board-toggle"
        data-canvas-chat-offset-base=""
        data-canvas-full-board-toggle={fullBoard ? 'on' : 'off'}
        title={fullBoard ? chromeTexts.fullBoardOff : chromeTexts.fullBoardOn}
        aria-label={fullBoard ? chromeTexts.fullBoardOff : chromeTexts.fullBoardOn}
        onClick={flipFullBoard}
      >
        <span className="canvas-full-board-toggle__mark" />
      </button>
    </div>
  );
}

/** The hint card at board position (40, 40); it lives in the board's content layer. */
export function EmptyBoardCard() {
  return (
    <div className="canvas-empty-card" data-canvas-empty-card="">
      <div className="canvas-empty-card__title">{chromeTexts.emptyTitle}</div>
      <div className="canvas-empty-card__text">{chromeTexts.emptyText}</div>
    </div>
  );
}

interface NavigatorProps {
  model: CanvasModel;
  controller: SurfaceController;
  count: number;
  drawn: readonly CanvasNodeRecord[];
  selected: ReadonlySet<string>;
  scale: number;
  thumbs: NavigatorThumbCache;
  onHide(): void;
}

const THUMB_RETRY_MS = 400;

const Navigator = memo(function Navigator({ model, controller, count, drawn, selected, scale, thumbs, onHide }: NavigatorProps) {
  const renderStart = performance.now();
  useLayoutEffect(() => noteSpan('navigator render', renderStart));
  const layout = useMemo(() => navigatorLayout(drawn, selected), [drawn, selected]);
  // Thumbnails that arrive within one frame redraw the map once.
  const subscribe = useMemo(() => framedSubscribe(thumbs.subscribe), [thumbs]);
  useSyncExternalStore(subscribe, thumbs.getCounter, thumbs.getCounter);
  // Thumbnails are made only while nothing moves the board.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = () => {
      if (model.isInteracting || controller.gestureRunning) {
        thumbs.pause();
        timer = setTimeout(run, THUMB_RETRY_MS);
        return;
      }
      const all = new Map(model.nodes.map((n) => [n.id, n] as const));
      thumbs.update(drawn, (id) => all.get(id));
    };
    run();
    return () => clearTimeout(timer);
  }, [thumbs, drawn, model, controller]);
  const byId = useMemo(() => new Map(drawn.map((n) => [n.id, n] as const)), [drawn]);
  const centre = (node: CanvasNodeRecord) => controller.centerNode(node, { select: true });
  const surfaceCentre = () => {
    const s = controller.surface?.getBoundingClientRect();
    return s ? controller.clientToBoard(s.left + s.width / 2, s.top + s.height / 2) : { x: 0, y: 0 };
  };
  return (
    <>
      <div className="canvas-navigator__header">
        <span>
          {chromeTexts.navigator} <span data-canvas-navigator-count="">{count}</span>
        </span>
        <button type="button" className="canvas-navigator__close" title={chromeTexts.hideNavigator} aria-label={chromeTexts.hideNavigator} onClick={onHide}>
          ×
        </button>
      </div>
      <div className="canvas-navigator__map" data-canvas-navigator-map="" title={chromeTexts.mapTitle}>
        {layout.rects.length === 0 && <div className="canvas-navigator__empty">{chromeTexts.noNodes}</div>}
        {layout.rects.map((r) => {
          const node = byId.get(r.id)!;
          return (
            <button
              key={r.id}
              type="button"
              className="canvas-navigator__node"
              data-canvas-navigator-node={r.id}
              data-selected={r.selected ? 'true' : undefined}
              data-canvas-navigator-thumb-status={thumbs.get(r.id)?.status}
              title={navigatorTitle(node)}
              style={{ left: r.left, top: r.top, width: r.width, height: r.height }}
              onClick={() => centre(node)}
            >
              {thumbReady(thumbs, r.id) ? (
                <img className="canvas-navigator__thumb" data-canvas-navigator-thumb="" src={thumbs.get(r.id)!.thumbnail} alt="" draggable={false} />
              ) : (
                <span className="canvas-navigator__label">{navigatorLabel(node)}</span>
              )}
            </button>
          );
        })}
      </div>
      <div className="canvas-navigator__footer">
        <button type="button" data-canvas-zoom="out" title={chromeTexts.zoomOut} onClick={() => controller.zoomAtCenter('out')}>
          −
        </button>
        <button type="button" data-canvas-zoom="reset" title={chromeTexts.resetZoom} onClick={() => controller.zoomTo(1, surfaceCentre())}>
          {Math.round(scale * 100)}%
        </button>
        <button type="button" data-canvas-zoom="in" title={chromeTexts.zoomIn} onClick={() => controller.zoomAtCenter('in')}>
          +
        </button>
        <button
          type="button"
          data-canvas-zoom="fit"
          title={chromeTexts.fit}
          onClick={() => controller.fitNodes(model.selectedIds.length > 0 ? model.selectedIds : undefined)}
        >
          ⤢
        </button>
        <button
          type="button"
          data-canvas-zoom="nearest-image"
          title={chromeTexts.nearestImage}
          onClick={() => {
            const node = newestImageNode(model.nodes, isImageNode);
            if (node) controller.centerNode(node, { select: true });
          }}
        >
          ◎
        </button>
      </div>
    </>
  );
});

function thumbReady(thumbs: NavigatorThumbCache, id: string): boolean {
  const t = thumbs.get(id);
  return t?.status === 'ready' && Boolean(t.thumbnail);
}
