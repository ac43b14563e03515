// Longer than 600 lines on purpose: CanvasSurface binds the keyboard map, the drawn window of
// nodes, the menus and the surface controller to one set of refs and effects; its menus, dialog
// and connection lines live in files of their own.
// The canvas workbench in the main window's content: the board surface with its drawn window of
// nodes, selection frames, marquee and context menu, the keyboard map, and the way in and out.
import {
  forwardRef,
  memo,
  startTransition,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
} from 'react';

import { isPrimaryModifier } from '../shared/capabilities';
import { onFlushBeforeRestart } from '../shared/flushRequest';
import { useStore } from '../shared/store';
import { FrameContext } from '../shell/frame/FrameContext';
import type { MobrelFrame } from '../shell/frame/types';
import './canvas.css';
import type { CanvasModel, FusionSlot } from './CanvasModel';
import { EmptyBoardCard, WorkbenchChrome } from './chrome/WorkbenchChrome';
import { MarkupButton, MarkupEditor, openMarkupEditor } from './editor/MarkupEditor';
import { CanvasAdditions } from './additions';
import { useCanvasIntake } from './canvasIntake';
import { CanvasIntakeContext, CopyImageButton } from './CopyImageButton';
import { FileNodeBody, ImageNodeBody, pressOnVideoControls, VideoNodeBody } from './NodeBodies';
import { offersImageCopy } from './systemClipboard';
import { naturalSizeOf } from './webImages';
import { webImageCacheDir } from '../shell/settings/settingsState';
import { groupFrames, nextGroupName } from './connections';
import { ConnectionHandles, ConnectOverlays, FusionSlotMenuContext, useConnect, useConnectPins } from './connect/ConnectLayer';
import { expandWithGroups, menuPosition, type Corner } from './gestures';
import { downloadItems, offersDownload } from './menuRules';
import { exportItems } from '../library/exportSelection';
import { isImageNode, isThreeSceneNode, isVideoNode, layoutBox } from './nodes';
import { useCanvasModel, whenLibraryStorageKnown } from './pageModel';
import { provideLibraryExtensions } from '../library/libraryLink';
import { canvasTexts, connectionTexts, groupTexts } from './strings';
import { startsGesture, SurfaceController } from './surface';
import { useVideoTools, VideoToolNodeBody, VideoToolsContext } from './tools/VideoToolNode';
import { isToolNode } from './tools/videoTools';
import { AiNodeBody } from './ai/AiNodeBody';
import { SceneNodeBody } from './scene/SceneNodeBody';
import { SceneTools, SceneToolsContext } from './scene/sceneTools';
import { WorkflowModuleBody } from './workflow/WorkflowUi';
import { WorkflowTools, WorkflowToolsContext } from './workflow/workflowTools';
import { isGenerator } from './ai/aiGeometry';
import { AiTools, AiToolsContext } from './ai/aiTools';
import type { CanvasNodeRecord, ViewRect } from './types';
import { noteSpan } from './timings';
import { boundsOf, drawnNodes } from './viewport';
import { useMountSlices } from './mountSlices';
import { provideMobrelActions } from '../shell/retract/controls';
import { FolderPicker } from './pick/FolderPicker';
import { pageFolderPicker } from './pick/folderPicker';
import { addTextCard, TextCardBody } from './pick/TextCard';
import { WorkbenchSearchField, WorkbenchSearchPanel } from './pick/WorkbenchSearch';
import { CanvasMenu, GroupDialog, groupState, type MenuState } from './CanvasMenu';
import { ConnectionLayer } from './ConnectionLines';
import { closeWorkbench, openWorkbench, takeKeepUndo, toggleWorkbench } from './workbenchToggle';
import { provideCanvasRunners } from './agentCanvasTools';
import { runDesignAgentNode } from './designAgentNode';



function isEditableTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el.closest('[data-canvas-edit-control="true"]')) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') return true;
  return el instanceof HTMLElement && el.isContentEditable;
}

/** Opens and closes the workbench (the same steps for every way in and out). */
export function useWorkbenchToggle(model: CanvasModel, frame: MobrelFrame | null) {
  const open = useCallback(() => {
    if (frame) openWorkbench(frame, model);
  }, [frame, model]);
  const close = useCallback(() => {
    if (frame) closeWorkbench(frame, model);
  }, [frame, model]);
  return { open, close };
}

/** The content slot: the canvas model runs for the page's whole life; the board shows in canvas mode. */
export function CanvasArea() {
  const frame = useContext(FrameContext);
  const model = useCanvasModel();
  const canvasMode = frame?.canvasMode ?? false;
  const { open, close } = useWorkbenchToggle(model, frame);

  useEffect(() => {
    let cancelled = false;
    void whenLibraryStorageKnown().then(() => {
      if (!cancelled && !model.isLoaded) void model.start();
    });
    return () => {
      cancelled = true;
    };
  }, [model]);

  // Cards dropped from the library land on this board.
  useEffect(
    () => provideLibraryExtensions({ onDropOnCanvas: (item, x, y) => void model.addLibraryAsset(item.id, { x, y }) }),
    [model],
  );

  useEffect(() => {
    model.setWorkbenchOpen(canvasMode);
    if (!canvasMode) {
      if (!takeKeepUndo(model)) model.undo.clear();
      model.setSelection([]);
      pageFolderPicker().close();
    }
  }, [model, canvasMode]);

  // The root entry's long press and the global shortcut come in through the same toggle.
  const frameRef = useRef(frame);
  frameRef.current = frame;
  useEffect(
    () =>
      provideMobrelActions({
        toggleWorkbench: () => {
          if (frameRef.current) toggleWorkbench(frameRef.current, model);
        },
      }),
    [model],
  );

  // Alt with the backquote key leaves or enters the workbench.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!event.altKey || event.repeat || event.code !== 'Backquote') return;
      event.preventDefault();
      if (frame?.canvasMode) close();
      else open();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [frame?.canvasMode, open, close]);

  // Closing the page writes the board at once.
  useEffect(() => {
    const onHide = () => void model.writeCanvasState({ syncNodes: true });
    window.addEventListener('pagehide', onHide);
    const stopFlush = onFlushBeforeRestart(onHide);
    return () => {
      window.removeEventListener('pagehide', onHide);
      stopFlush();
    };
  }, [model]);

  if (!canvasMode) return null;
  return <CanvasSurface model={model} frame={frame} />;
}

/** Header button: "生图" in the library view, "退出画布" in canvas mode. */
export function CanvasToggleButton() {
  const frame = useContext(FrameContext);
  const model = useCanvasModel();
  const { open, close } = useWorkbenchToggle(model, frame);
  const [offer, setOffer] = useState(() => model.connectOffer());
  useEffect(() => model.onSelection(() => setOffer(model.connectOffer())), [model]);
  if (!frame) return null;
  const inCanvas = frame.canvasMode;
  return (
    <>
    {inCanvas && offer && (
      <button
        type="button"
        className="mobrel-text-button canvas-toggle-button"
        data-canvas-connect=""
        title={connectionTexts.connectTitle}
        onClick={() => model.connectSelectionTo(offer.targetId)}
      >
        {connectionTexts.connectButton} {offer.count}
      </button>
    )}
    <button
      type="button"
      className="mobrel-text-button canvas-toggle-button"
      data-canvas-toggle={inCanvas ? 'exit' : 'enter'}
      title={inCanvas ? canvasTexts.exitButtonTitle : canvasTexts.enterButtonTitle('Alt+`')}
      onClick={inCanvas ? close : open}
    >
      {inCanvas ? canvasTexts.exitButton : canvasTexts.enterButton}
    </button>
    {inCanvas && <WorkbenchSearchField />}
    </>
  );
}

interface SurfaceProps {
  model: CanvasModel;
  frame: MobrelFrame | null;
}

function CanvasSurface({ model, frame }: SurfaceProps) {
  const renderStart = performance.now();
  const page = useSyncExternalStore(model.subscribe, model.getSnapshot, model.getSnapshot);
  // Nothing is drawn until the mount has measured the surface and published its view (in the same
  // layout pass, before the first paint): a board of thousands of nodes mounts only those in view.
  const [view, setView] = useState<{ rect: ViewRect | null; gesture: boolean; measured: boolean }>({ rect: null, gesture: false, measured: false });
  const [selected, setSelected] = useState<readonly string[]>(() => model.selectedIds);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [groupDialog, setGroupDialog] = useState<{ ids: string[]; rename: boolean; value: string } | null>(null);
  const workflowRef = useRef<WorkflowTools | null>(null);
  const additions = useMemo(
    () =>
      new CanvasAdditions(model, {
        measure: naturalSizeOf,
        cacheDir: webImageCacheDir,
        importTemplate: (template, _path, at) => void workflowRef.current?.importValues([template], at),
      }),
    [model],
  );
  const surfaceRef = useRef<HTMLDivElement>(null);
  const spacerRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const marqueeRef = useRef<HTMLDivElement>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  const videoTools = useVideoTools(model);
  const aiTools = useMemo(() => new AiTools(model), [model]);
  const sceneTools = useMemo(() => new SceneTools(model), [model]);
  const workflowTools = useMemo(() => new WorkflowTools(model, { createPresetNode: (preset, point) => void aiTools.create('image-generator', point, preset, []) }), [model, aiTools]);
  workflowRef.current = workflowTools;

  const controller = useMemo(
    () =>
      new SurfaceController(model, {
        // A view published while the board moves redraws as a transition: it yields to the
        // gesture's frames instead of holding one of them.
        publishView: (rect, gesture) => {
          if (gesture) startTransition(() => setView({ rect, gesture, measured: true }));
          else setView({ rect, gesture, measured: true });
        },
        closeMenus: () => setMenu(null),
      }),
    [model],
  );
  const boardScale = useCallback(() => controller.scale, [controller]);
  const toBoard = useCallback((x: number, y: number) => controller.clientToBoard(x, y), [controller]);
  const intake = useCanvasIntake(model, additions, surfaceRef, toBoard, boardScale);
  const connect = useConnect(model, controller);
  useEffect(() => aiTools.startRecovery(), [aiTools]);
  // The agent runs nodes and moves the view through the board on screen.
  useEffect(
    () =>
      provideCanvasRunners({
        runAi: (id) => aiTools.run(id),
        runWorkflow: (id) => workflowTools.run(id),
        runTextAgent: (id) => runDesignAgentNode(model, id),
        runMediaTool: (id) => videoTools.jobs.launch(id),
        zoomTo: (scale) => {
          const v = model.host?.placementView?.();
          const centre = v ? { x: (v.scrollLeft + v.clientWidth / 2) / v.scale, y: (v.scrollTop + v.clientHeight / 2) / v.scale } : { x: 0, y: 0 };
          controller.zoomTo(scale, centre);
        },
      }),
    [model, aiTools, workflowTools, videoTools, controller],
  );
  useEffect(() => {
    connect.aiCreator = (kind, point, sources) => aiTools.create(kind, point, null, sources) !== null;
    return () => {
      connect.aiCreator = null;
    };
  }, [connect, aiTools]);
  const connectPins = useConnectPins(connect);
  // A node whose prompt is being optimised stays drawn, so its card shows the wait and the result.
  const optimizing = useStore(aiTools.optimizing).ids;
  const pins = useMemo(() => (optimizing.length ? new Set([...connectPins, ...optimizing]) : connectPins), [connectPins, optimizing]);
  const openSlotMenu = useCallback((nodeId: string, slot: FusionSlot) => connect.openSlotMenu(nodeId, slot), [connect]);

  useLayoutEffect(() => {
    controller.surface = surfaceRef.current;
    controller.spacer = spacerRef.current;
    controller.content = contentRef.current;
    controller.marqueeEl = marqueeRef.current;
    model.host = controller;
    controller.scale = model.get().scale;
    controller.renderBoard(controller.scale, model.get().size, { updateViewport: false });
    const remembered = model.lastScroll;
    controller.setScroll(remembered.left, remembered.top, false);
    // A surface without a size yet (hidden) has no view to publish: then everything is drawn.
    if (!controller.publishViewNow()) setView((v) => (v.measured ? v : { ...v, measured: true }));
    controller.requestViewRefresh();
    surfaceRef.current?.focus({ preventScroll: true });
    // Entering: the most recently created image node, else the first node, comes into view.
    const nodes = model.nodes;
    if (nodes.length > 0) {
      const images = nodes.filter(isImageNode);
      const newest = images.reduce<CanvasNodeRecord | null>(
        (best, n) => (!best || (n.item.createdAt ?? 0) > (best.item.createdAt ?? 0) ? n : best),
        null,
      );
      const target = newest ?? nodes[0];
      if (remembered.left === 0 && remembered.top === 0) controller.focusNode(target.id);
    }
    return () => {
      if (model.host === controller) {
        model.rememberScroll(controller.scroll());
        model.host = null;
      }
      controller.dispose();
    };
  }, [controller, model]);

  useLayoutEffect(() => {
    controller.selectionFrameEl = frameRef.current;
    noteSpan('surface render', renderStart);
  });

  useEffect(() => model.onSelection((ids) => startTransition(() => setSelected([...ids]))), [model]);

  useLayoutEffect(() => {
    controller.syncFromModel();
  }, [controller, page.size, page.scale]);

  useLayoutEffect(() => {
    controller.reapplyDrag();
  }, [controller, page.nodes, view]);

  // ---- native listeners ----

  useEffect(() => {
    const surface = surfaceRef.current;
    if (!surface) return;
    const onWheel = (e: WheelEvent) => controller.onWheel(e);
    const onMove = (e: PointerEvent) => controller.onPointerMove(e);
    const onUp = (e: PointerEvent) => controller.onPointerUp(e);
    const onCancel = (e: PointerEvent) => controller.onPointerUp(e, true);
    const onMouseUp = (e: MouseEvent) => {
      if (controller.panning && e.button !== 0) controller.endPan();
    };
    const onBlur = () => {
      controller.spaceHeld = false;
      surface.removeAttribute('data-canvas-space-pressed');
      controller.cancelGestures();
      model.setInteracting(false, 0);
      model.preferBoardClipboard = false;
    };
    const onMiddle = (e: MouseEvent) => {
      if (e.button === 1) e.preventDefault();
    };
    const resize = new ResizeObserver(() => controller.requestViewRefresh());
    resize.observe(surface);
    surface.addEventListener('wheel', onWheel, { capture: true, passive: false });
    surface.addEventListener('mousedown', onMiddle, true);
    surface.addEventListener('auxclick', onMiddle, true);
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onCancel);
    window.addEventListener('mouseup', onMouseUp);
    window.addEventListener('blur', onBlur);
    return () => {
      resize.disconnect();
      surface.removeEventListener('wheel', onWheel, true);
      surface.removeEventListener('mousedown', onMiddle, true);
      surface.removeEventListener('auxclick', onMiddle, true);
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', onCancel);
      window.removeEventListener('mouseup', onMouseUp);
      window.removeEventListener('blur', onBlur);
    };
  }, [controller, model]);

  const addTextCardAt = useCallback((x: number, y: number) => void addTextCard(model, x, y), [model]);

  const copySelection = useCallback(
    (ids: readonly string[]) => {
      void intake.copyNodes(ids);
    },
    [intake],
  );

  const removeTargets = useCallback(
    (ids: readonly string[]) => {
      const n = model.removeNodes(ids);
      if (n > 0) model.showToast(canvasTexts.removed(n));
    },
    [model],
  );

  const askGroup = useCallback(
    (ids: readonly string[]) => {
      const members = expandWithGroups(model.nodes, ids);
      if (members.length < 2) {
        model.showToast(groupTexts.needTwo);
        return;
      }
      if (model.isWholeGroup(members)) {
        const name = model.nodes.find((n) => n.id === members[0])?.canvasGroup?.name ?? '';
        setGroupDialog({ ids: members, rename: true, value: name });
      } else {
        setGroupDialog({ ids: members, rename: false, value: nextGroupName(model.nodes) });
      }
    },
    [model],
  );

  // ---- keyboard ----

  useEffect(() => {
    const surface = surfaceRef.current;
    const onKeyDown = (event: KeyboardEvent) => {
      if (isEditableTarget(document.activeElement)) return;
      const primary = isPrimaryModifier(event);
      const key = event.key.toLowerCase();
      const selection = model.selectedIds;
      if (primary && !event.altKey) {
        if (key === 'a') {
          event.preventDefault();
          model.setSelection(model.nodes.map((n) => n.id));
          return;
        }
        if (key === 'c' && selection.length > 0) {
          event.preventDefault();
          copySelection(selection);
          return;
        }
        if (key === 'd' && selection.length > 0) {
          event.preventDefault();
          model.duplicateNodes(selection, null);
          return;
        }
        if (key === '0' || key === 'f') {
          event.preventDefault();
          controller.fitNodes(selection.length > 0 ? selection : undefined);
          return;
        }
        if (key === 'g' && selection.length > 0) {
          event.preventDefault();
          if (event.shiftKey) model.ungroup(selection);
          else askGroup(selection);
          return;
        }
        if (key === 'z' && !event.shiftKey && !event.repeat) {
          event.preventDefault();
          model.undoOrLibrary();
          controller.hideMarquee();
          return;
        }
      }
      if (event.key === 'Delete' || event.key === 'Backspace') {
        if (selection.length === 0) return;
        event.preventDefault();
        removeTargets(selection);
        return;
      }
      if (event.key === 'Escape') {
        if (controller.gestureRunning || selection.length > 0 || menu) {
          controller.cancelGestures();
          setMenu(null);
          model.setSelection([]);
          controller.hideMarquee();
        }
        return;
      }
      if (event.code === 'Space' && !primary && !event.altKey) {
        event.preventDefault();
        if (!controller.spaceHeld) {
          controller.spaceHeld = true;
          (document.activeElement as HTMLElement | null)?.blur?.();
          surface?.focus({ preventScroll: true });
          surface?.setAttribute('data-canvas-space-pressed', 'true');
        }
      }
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.code !== 'Space' || !controller.spaceHeld) return;
      controller.spaceHeld = false;
      surface?.removeAttribute('data-canvas-space-pressed');
      if (controller.panning) controller.endPan();
    };
    const onPaste = (event: ClipboardEvent) => {
      if (isEditableTarget(document.activeElement)) return;
      if (intake.paste(event.clipboardData)) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    const onCopy = () => {
      model.preferBoardClipboard = false;
    };
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    document.addEventListener('paste', onPaste, true);
    document.addEventListener('copy', onCopy, true);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('keyup', onKeyUp, true);
      document.removeEventListener('paste', onPaste, true);
      document.removeEventListener('copy', onCopy, true);
    };
  }, [controller, model, menu, copySelection, removeTargets, askGroup, intake]);

  // ---- pointer presses ----

  const onSurfacePointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const native = event.nativeEvent;
    setMenu(null);
    if (event.button === 2 && event.altKey) {
      frame?.beginRightButtonMove(event);
      return;
    }
    const onNode = (event.target as Element).closest?.('[data-canvas-item-id]');
    if (onNode) return;
    if (controller.spaceHeld || event.button === 1 || (event.button === 0 && event.shiftKey)) {
      event.preventDefault();
      controller.beginPan(native);
      return;
    }
    if (event.button === 0 && startsGesture(event.target)) {
      controller.beginMarquee(native, isPrimaryModifier(native));
    }
  };

  const openMenu = (event: ReactMouseEvent, type: MenuState['type'], targets: string[], extra: Pick<MenuState, 'nodeId' | 'connection'> = {}) => {
    event.preventDefault();
    const point = controller.clientToBoard(event.clientX, event.clientY);
    const pos = menuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
    setMenu({ x: pos.left, y: pos.top, worldX: point.x, worldY: point.y, type, targets, ...extra });
  };

  /** A right click on a node (or a group's chip): its group selected unless already, then the item menu. */
  const openItemMenu = (event: ReactMouseEvent, id: string) => {
    let selection = model.selectedIds;
    if (!selection.includes(id)) {
      model.selectWithGroups([id]);
      selection = model.selectedIds;
    }
    const targets = selection.includes(id) ? [...selection] : expandWithGroups(model.nodes, [id]);
    openMenu(event, 'item', targets, { nodeId: id });
  };

  const onContextMenu = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.altKey) {
      event.preventDefault();
      return;
    }
    const nodeEl = (event.target as Element).closest?.('[data-canvas-item-id]');
    if (nodeEl) {
      openItemMenu(event, nodeEl.getAttribute('data-canvas-item-id')!);
      return;
    }
    openMenu(event, 'canvas', [...model.selectedIds]);
  };

  const onDoubleClick = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.button !== 0 || (event.target as Element).closest?.('[data-canvas-item-id]')) return;
    if (!startsGesture(event.target)) return;
    openMenu(event, 'canvas', [...model.selectedIds]);
  };

  const onNodePointerDown = useCallback(
    (event: ReactPointerEvent<HTMLElement>, id: string) => {
      if (event.button !== 0 || controller.spaceHeld || !startsGesture(event.target)) return;
      event.stopPropagation();
      // A selected video's control strip plays, seeks and sets the volume; it moves nothing.
      if (pressOnVideoControls(event.target, event.clientY)) return;
      setMenu(null);
      controller.beginNodePress(event.nativeEvent, id, event.shiftKey || isPrimaryModifier(event.nativeEvent));
    },
    [controller],
  );

  // A group's label chip: a press drags the group (through its first member), a double click
  // renames it, a right click selects it and opens the item menu.
  const onChipPointerDown = (event: ReactPointerEvent<HTMLElement>, members: readonly string[]) => {
    if (event.button !== 0 || controller.spaceHeld || members.length === 0) return;
    event.stopPropagation();
    setMenu(null);
    controller.beginNodePress(event.nativeEvent, members[0], false);
  };
  const onChipDoubleClick = (event: ReactMouseEvent<HTMLElement>, members: readonly string[]) => {
    event.preventDefault();
    event.stopPropagation();
    if (event.button === 0) askGroup(members);
  };
  const onChipContextMenu = (event: ReactMouseEvent<HTMLElement>, members: readonly string[]) => {
    event.stopPropagation();
    if (event.altKey || members.length === 0) {
      event.preventDefault();
      return;
    }
    model.selectWithGroups(members);
    openItemMenu(event, members[0]);
  };

  const registerNode = useCallback(
    (id: string, el: HTMLElement | null) => {
      if (el) controller.nodeElements.set(id, el);
      else controller.nodeElements.delete(id);
    },
    [controller],
  );

  const onRemoveNode = useCallback((id: string) => removeTargets([id]), [removeTargets]);

  const onHover = useCallback(
    (id: string | null) => {
      controller.hovered = id;
    },
    [controller],
  );

  // ---- what is drawn ----

  const selectedSet = useMemo(() => new Set(selected), [selected]);
  // The drawn window; its node elements are mounted a slice per frame when many come at once.
  const wanted = useMemo(
    () => (view.measured ? drawnNodes(page.nodes, view.rect, view.gesture, selectedSet, pins) : []),
    [page.nodes, view, selectedSet, pins],
  );
  const mountNow = useCallback((id: string) => selectedSet.has(id) || pins.has(id), [selectedSet, pins]);
  const drawn = useMountSlices(wanted, view.rect, mountNow);
  const selectedNodes = useMemo(() => page.nodes.filter((n) => selectedSet.has(n.id)), [page.nodes, selectedSet]);
  const frames = useMemo(() => {
    const drawnIds = new Set(wanted.map((n) => n.id));
    return groupFrames(page.nodes).filter((f) => f.members.some((id) => drawnIds.has(id) || selectedSet.has(id)));
  }, [page.nodes, wanted, selectedSet]);

  const disconnect = useCallback(
    (targetId: string, sourceId: string) => {
      if (model.disconnectInput(targetId, sourceId)) model.showToast(connectionTexts.disconnected);
    },
    [model],
  );
  const menuNode = menu?.nodeId ? page.nodes.find((n) => n.id === menu.nodeId) : undefined;
  const menuImageId = menuNode && isImageNode(menuNode) ? menuNode.id : undefined;

  const beginResize = (event: ReactPointerEvent<HTMLElement>, corner: Corner, group: boolean) => {
    if (event.button !== 0) return;
    event.stopPropagation();
    event.preventDefault();
    controller.beginResize(event.nativeEvent, corner, group);
  };

  return (
    <VideoToolsContext.Provider value={videoTools}>
    <AiToolsContext.Provider value={aiTools}>
    <SceneToolsContext.Provider value={sceneTools}>
    <WorkflowToolsContext.Provider value={workflowTools}>
    <FusionSlotMenuContext.Provider value={openSlotMenu}>
    <CanvasIntakeContext.Provider value={intake}>
    <div className="canvas-workbench" data-canvas-workbench="" data-canvas-node-count={page.nodes.length}>
      <div
        ref={surfaceRef}
        className="canvas-surface"
        data-canvas-surface=""
        data-canvas-viewport=""
        tabIndex={0}
        onPointerDown={onSurfacePointerDown}
        onScroll={() => controller.onScroll()}
        onContextMenu={onContextMenu}
        onDoubleClick={onDoubleClick}
        // A press that moves drags nodes, never a native drag of the text under it (which would
        // swallow the moves and the release).
        onDragStart={(e) => {
          const t = e.target instanceof Element ? e.target : (e.target as Node | null)?.parentElement ?? null;
          if (!isEditableTarget(t)) e.preventDefault();
        }}
        onDragOver={(e) => {
          e.preventDefault();
          e.dataTransfer.dropEffect = 'copy';
          controller.autoscroll(e.clientX, e.clientY);
        }}
        onDrop={(e) => {
          if ((e.target as Element).closest?.('[data-canvas-item-id]')) return;
          e.preventDefault();
          void intake.surfaceDrop(e.dataTransfer, e.clientX, e.clientY);
        }}
      >
        <div ref={spacerRef} className="canvas-spacer">
          <div ref={contentRef} className="canvas-content" data-canvas-content="">
            <ConnectionLayer
              nodes={page.nodes}
              drawn={wanted}
              size={page.size}
              onDelete={disconnect}
              onMenu={(event, targetId, sourceId) => openMenu(event, 'connection', [], { connection: { targetId, sourceId } })}
            />
            {frames.map((f) => (
              <div
                key={f.id}
                className="canvas-group-frame"
                data-canvas-group-frame={f.id}
                data-canvas-group-selected={f.members.every((id) => selectedSet.has(id)) ? 'true' : undefined}
                style={{ left: f.box.x, top: f.box.y, width: f.box.width, height: f.box.height }}
              >
                <span
                  className="canvas-group-frame__chip"
                  data-canvas-group-chip={f.id}
                  title={groupTexts.chipTitle}
                  onPointerDown={(e) => onChipPointerDown(e, f.members)}
                  onDoubleClick={(e) => onChipDoubleClick(e, f.members)}
                  onContextMenu={(e) => onChipContextMenu(e, f.members)}
                >
                  <svg className="canvas-group-frame__grip" width="8" height="12" viewBox="0 0 8 12" aria-hidden="true">
                    {[2, 6, 10].map((cy) => [2, 6].map((cx) => <circle key={`${cx}-${cy}`} cx={cx} cy={cy} r={1.1} fill="currentColor" />))}
                  </svg>
                  <span className="canvas-group-frame__name" data-canvas-group-name="">{f.name || groupTexts.unnamed}</span>
                  <span className="canvas-group-frame__divider" aria-hidden="true" />
                  <span className="canvas-group-frame__count" data-canvas-group-count="">{f.members.length}</span>
                </span>
              </div>
            ))}
            {drawn.map((node) => (
              <CanvasNodeView
                key={node.id}
                node={node}
                selected={selectedSet.has(node.id)}
                imageSrc={controller.imageSourceFor(node)}
                register={registerNode}
                onPointerDown={onNodePointerDown}
                onRemove={onRemoveNode}
                onHover={onHover}
              />
            ))}
            <SelectionFrame ref={frameRef} nodes={selectedNodes} onResize={beginResize} />
            <ConnectionHandles connect={connect} nodes={page.nodes} drawn={drawn} selected={selectedSet} scale={page.scale} />
            <div ref={marqueeRef} className="canvas-marquee" data-canvas-marquee="" style={{ display: 'none' }} />
            {page.nodes.length === 0 && page.loaded && <EmptyBoardCard />}
          </div>
        </div>
      </div>
      <MarkupEditor model={model} />
      <WorkbenchSearchPanel model={model} />
      <FolderPicker model={model} />
      <WorkbenchChrome
        model={model}
        controller={controller}
        nodes={page.nodes}
        drawn={wanted}
        selected={selectedSet}
        scale={page.scale}
        onTextCard={addTextCardAt}
      />
      <ConnectOverlays connect={connect} nodes={page.nodes} />
      {menu && (
        <CanvasMenu
          menu={menu}
          hasClipboard={model.clipboardSize > 0}
          onClose={() => setMenu(null)}
          onTextCard={() => addTextCardAt(menu.worldX, menu.worldY)}
          onPaste={() => model.pasteNodes({ x: menu.worldX, y: menu.worldY })}
          onFit={(ids) => controller.fitNodes(ids)}
          onCopy={() => copySelection(menu.targets)}
          onRemove={() => removeTargets(menu.targets)}
          groupState={groupState(model, menu.targets)}
          onGroup={() => askGroup(menu.targets)}
          onUngroup={() => model.ungroup(menu.targets)}
          onArrangeAll={() => model.arrangeCanvasNodes(undefined, { all: true })}
          onArrange={(ids) => model.arrangeCanvasNodes(ids)}
          onMarkup={menuImageId ? () => openMarkupEditor(model, menuImageId) : undefined}
          onDownload={menuNode && offersDownload(menuNode) ? () => void exportItems(downloadItems(model.nodes, menu.targets)) : undefined}
          onDisconnect={menu.connection ? () => disconnect(menu.connection!.targetId, menu.connection!.sourceId) : undefined}
        />
      )}
      {groupDialog && (
        <GroupDialog
          dialog={groupDialog}
          onCancel={() => setGroupDialog(null)}
          onConfirm={(value) => {
            const ok = groupDialog.rename ? model.renameGroup(groupDialog.ids, value) : model.createGroup(groupDialog.ids, value) !== null;
            if (ok) setGroupDialog(null);
          }}
        />
      )}
    </div>
    </CanvasIntakeContext.Provider>
    </FusionSlotMenuContext.Provider>
    </WorkflowToolsContext.Provider>
    </SceneToolsContext.Provider>
    </AiToolsContext.Provider>
    </VideoToolsContext.Provider>
  );
}

interface NodeViewProps {
  node: CanvasNodeRecord;
  selected: boolean;
  imageSrc: string;
  register(id: string, el: HTMLElement | null): void;
  onPointerDown(event: ReactPointerEvent<HTMLElement>, id: string): void;
  onRemove(id: string): void;
  onHover(id: string | null): void;
}

const CanvasNodeView = memo(function CanvasNodeView({ node, selected, imageSrc, register, onPointerDown, onRemove, onHover }: NodeViewProps) {
  const model = useCanvasModel();
  const ref = useCallback((el: HTMLDivElement | null) => register(node.id, el), [register, node.id]);
  const item = node.item;
  let body;
  if (isImageNode(node)) {
    body = <ImageNodeBody node={node} src={imageSrc} />;
  } else if (isVideoNode(node)) {
    body = <VideoNodeBody node={node} selected={selected} />;
  } else if (node.ai?.type === 'workflow') {
    body = <WorkflowModuleBody node={node} />;
  } else if (isGenerator(node)) {
    body = <AiNodeBody node={node} lookup={(id) => model.nodes.find((n) => n.id === id)} />;
  } else if (isThreeSceneNode(node)) {
    body = <SceneNodeBody node={node} selected={selected} />;
  } else if (isToolNode(node)) {
    body = <VideoToolNodeBody node={node} />;
  } else if (item.type === 'text' && !node.ai) {
    body = <TextCardBody node={node} model={model} />;
  } else if (item.type === 'file' && !node.ai && !node.workflowBridge) {
    body = <FileNodeBody node={node} />;
  } else {
    body = <div className="canvas-node__placeholder">{item.name || item.type || '节点'}</div>;
  }
  return (
    <div
      ref={ref}
      className="canvas-node"
      data-canvas-item-id={node.id}
      data-canvas-kind={item.type}
      data-canvas-selected-state={selected ? 'true' : undefined}
      style={{ left: node.x, top: node.y, width: node.width, height: node.height, zIndex: selected ? 2 : 0 }}
      onPointerDown={(e) => onPointerDown(e, node.id)}
      onPointerEnter={() => onHover(node.id)}
      onPointerLeave={() => onHover(null)}
    >
      {body}
      {offersImageCopy(node) && <MarkupButton nodeId={node.id} />}
      <CopyImageButton node={node} />
      <button
        type="button"
        className="canvas-node__remove"
        title={canvasTexts.removeButton}
        aria-label={canvasTexts.removeButton}
        onClick={(e) => {
          e.stopPropagation();
          onRemove(node.id);
        }}
      >
        ×
      </button>
    </div>
  );
});

interface SelectionFrameProps {
  nodes: readonly CanvasNodeRecord[];
  onResize(event: ReactPointerEvent<HTMLElement>, corner: Corner, group: boolean): void;
}

const CORNERS: readonly Corner[] = ['nw', 'ne', 'sw', 'se'];


const SelectionFrame = forwardRef<HTMLDivElement, SelectionFrameProps>(function SelectionFrame({ nodes, onResize }, ref) {
  if (nodes.length === 0) return null;
  const group = nodes.length > 1;
  const bounds = boundsOf(nodes.map(layoutBox))!;
  const pad = group ? 0 : 12;
  const style = {
    left: bounds.x - pad,
    top: bounds.y - pad,
    width: bounds.width + 2 * pad,
    height: bounds.height + 2 * pad,
    borderRadius: group ? 0 : 18,
  };
  const title = group ? canvasTexts.groupResizeHandleTitle : canvasTexts.resizeHandleTitle;
  return (
    <div ref={ref} className="canvas-selection-frame" data-canvas-selection-frame={group ? 'group' : 'single'} style={style}>
      {CORNERS.map((corner) => (
        <span
          key={corner}
          className={`canvas-handle canvas-handle--${corner}`}
          data-canvas-handle={corner}
          title={title}
          onPointerDown={(e) => onResize(e, corner, group)}
        />
      ))}
    </div>
  );
});
