// The board's connection handles, the preview of a connection drag, the input menu beside a
// target, the menus a drag's release opens, the input pick's banner and the image chooser.
import { createContext, memo, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';

import type { CanvasModel, FusionSlot, InputPick } from '../CanvasModel';
import { isTargetCapable, kindLabel } from '../connections';
import { layoutBox } from '../nodes';
import type { SurfaceController } from '../surface';
import type { CanvasNodeRecord } from '../types';
import { ConnectController, CREATABLE, type ConnectMenu } from './connectController';
import {
  connectTexts,
  coveredHandles,
  CREATE_ENTRIES,
  feedingIds,
  fusionSlotInput,
  handlesFor,
  inputMenuEntries,
  pickTexts,
  sourceMenuTargets,
  targetInputEntries,
  targetPort,
  type InputMenuEntry,
  type TargetInputEntry,
} from './connectRules';
import { InputUploads } from './inputUploads';
import { addWorkflowFiles, workflowFileTexts, type FileInputDeps } from '../workflow/workflowFiles';
import { convertFileSrc, invokeLoose } from '../../shared/bridge';
import { dialog } from '../../shared/shell/plugins';

const workflowFileDeps: FileInputDeps = {
  invoke: invokeLoose,
  readText: async (path, maxBytes) => {
    const reply = await fetch(convertFileSrc(path));
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return (await reply.blob()).slice(0, maxBytes).text();
  },
  openDialog: (options) => dialog.open(options),
};
import { undoLabels } from '../strings';
import './connect.css';

/** Opens the input menu of one of a fusion node's slots (the slot buttons on its card). */
export const FusionSlotMenuContext = createContext<((nodeId: string, slot: FusionSlot) => void) | null>(null);

/** The board's connection controller, alive while the surface is. */
export function useConnect(model: CanvasModel, surface: SurfaceController): ConnectController {
  const connect = useMemo(() => new ConnectController(model, surface), [model, surface]);
  useEffect(() => {
    surface.gestureObserver = connect;
    // A waiting pick completes on the next press instead of the board's own handling.
    const onPress = (event: PointerEvent) => {
      if (event.button !== 0 || !model.inputPick) return;
      if (connect.pickPress(event.target)) {
        event.stopPropagation();
        event.preventDefault();
      }
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') connect.cancelAll();
    };
    const onBlur = () => connect.cancelDrag();
    window.addEventListener('pointerdown', onPress, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', onBlur);
      if (surface.gestureObserver === connect) surface.gestureObserver = null;
      connect.dispose();
    };
  }, [connect, model, surface]);
  return connect;
}

export function useConnectState(connect: ConnectController) {
  return useSyncExternalStore(connect.subscribe, connect.get, connect.get);
}

export function useInputPick(model: CanvasModel): InputPick | null {
  const subscribe = useMemo(() => (l: () => void) => model.onInputPick(l), [model]);
  return useSyncExternalStore(subscribe, () => model.inputPick, () => model.inputPick);
}

/** Nodes that stay drawn while a drag, a menu or a pick holds them. */
export function useConnectPins(connect: ConnectController): ReadonlySet<string> {
  const state = useConnectState(connect);
  const pick = useInputPick(connect.model);
  const last = useRef<ReadonlySet<string>>(new Set());
  return useMemo(() => {
    // The same set while its members stay: the drawn window is not recomputed for nothing.
    const next = connect.pinned();
    const same = next.size === last.current.size && [...next].every((id) => last.current.has(id));
    if (!same) last.current = next;
    return last.current;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a new drag state or pick is what changes the pins
  }, [connect, state, pick]);
}

interface HandlesProps {
  connect: ConnectController;
  nodes: readonly CanvasNodeRecord[];
  drawn: readonly CanvasNodeRecord[];
  selected: ReadonlySet<string>;
  scale: number;
}

/** Inside the board's content, above the nodes. */
export const ConnectionHandles = memo(function ConnectionHandles({ connect, nodes, drawn, selected, scale }: HandlesProps) {
  const state = useConnectState(connect);
  const feeding = useMemo(() => feedingIds(nodes), [nodes]);
  const connecting = state.mode !== null;
  const handles = useMemo(
    () =>
      handlesFor(drawn, { connecting, selected, feeding, menuNodeId: state.inputMenuNodeId }).filter(
        (h) => !state.moving.has(h.nodeId) && !(state.mode === 'forward' && h.kind === 'target' && state.sources.includes(h.nodeId)),
      ),
    [drawn, connecting, selected, feeding, state.inputMenuNodeId, state.moving, state.mode, state.sources],
  );
  const covered = useMemo(() => coveredHandles(drawn, handles, selected), [drawn, handles, selected]);
  const byId = useMemo(() => new Map(drawn.map((n) => [n.id, n])), [drawn]);
  const inputButtons = drawn.filter((n) => selected.has(n.id) && isTargetCapable(n) && !state.moving.has(n.id) && !connecting);
  const menuNode = state.inputMenuNodeId ? nodes.find((n) => n.id === state.inputMenuNodeId) : undefined;
  const markers = state.mode === 'forward' ? drawn.filter((n) => isTargetCapable(n) && !state.sources.includes(n.id)) : [];
  return (
    <>
      {handles.map((h) => {
        const node = byId.get(h.nodeId)!;
        const target = h.kind === 'target';
        return (
          <button
            key={h.key}
            type="button"
            className={`canvas-port canvas-port--${h.kind}`}
            data-canvas-connection-handle={h.kind}
            data-canvas-handle-node={h.nodeId}
            data-canvas-ai-input-id={target ? h.nodeId : undefined}
            data-covered={covered.has(h.key) ? 'true' : undefined}
            title={target ? connectTexts.targetHandleTitle(kindLabel(node)) : connectTexts.sourceHandleTitle}
            style={{ left: h.point.x, top: h.point.y }}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              e.stopPropagation();
              e.preventDefault();
              if (target) connect.beginReverse(e.nativeEvent, h.nodeId);
              else connect.beginForward(e.nativeEvent, h.nodeId);
            }}
          >
            <span className="canvas-port__dot" />
          </button>
        );
      })}
      {inputButtons.map((n) => (
        <button
          key={`in:${n.id}`}
          type="button"
          className="canvas-input-button"
          data-canvas-input-button={n.id}
          data-canvas-floating-layer="true"
          title={connectTexts.inputButtonTitle}
          style={{ left: n.x, top: n.y }}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={() => connect.toggleInputMenu(n.id)}
        >
          {connectTexts.inputButton}
        </button>
      ))}
      {menuNode && <InputMenu connect={connect} node={menuNode} slot={state.inputMenuSlot} scale={scale} />}
      <svg
        className="canvas-connect-preview"
        data-canvas-connect-preview={state.mode ?? undefined}
        style={{ display: state.mode ? undefined : 'none' }}
        width="1"
        height="1"
      >
        {markers.map((n) => {
          const p = targetPort(layoutBox(n));
          return (
            <g key={n.id} className="canvas-connect-preview__marker" data-canvas-target-marker={n.id}>
              <circle cx={p.x} cy={p.y} r={12} />
              <circle cx={p.x} cy={p.y} r={8} />
              <circle cx={p.x} cy={p.y} r={3.5} />
            </g>
          );
        })}
        <path ref={(el) => void (connect.preview.halo = el)} className="canvas-connect-preview__halo" />
        <path
          ref={(el) => void (connect.preview.line = el)}
          className={`canvas-connect-preview__line canvas-connect-preview__line--${state.mode ?? 'forward'}`}
          data-canvas-preview-path=""
        />
        <circle ref={(el) => void (connect.preview.startDot = el)} r={5} className="canvas-connect-preview__dot" />
        <circle ref={(el) => void (connect.preview.endDot = el)} r={5} className="canvas-connect-preview__dot" />
      </svg>
      <div
        ref={(el) => void (connect.preview.badge = el)}
        className="canvas-connect-badge"
        data-canvas-connect-badge=""
        style={{ display: state.mode === 'forward' && state.sources.length > 1 ? undefined : 'none' }}
      >
        {connectTexts.badge(state.sources.length)}
      </div>
    </>
  );
});

const INPUT_ENTRY_LABELS: Readonly<Record<InputMenuEntry, string>> = {
  'local-images': connectTexts.localImages,
  'local-videos': connectTexts.localVideos,
  'local-audios': connectTexts.localAudios,
  'canvas-images': connectTexts.canvasImages,
  'canvas-videos': connectTexts.canvasVideos,
  selected: connectTexts.selectedNodes,
  remove: connectTexts.removeInput,
};

function InputMenu({ connect, node, slot, scale }: { connect: ConnectController; node: CanvasNodeRecord; slot: FusionSlot | null; scale: number }) {
  useDismiss(() => connect.closeInputMenu());
  const run = (entry: InputMenuEntry) => {
    connect.closeInputMenu();
    if (entry === 'local-images') connect.chooseImages?.(node.id, slot);
    else if (entry === 'local-videos') connect.chooseVideos?.(node.id);
    else if (entry === 'local-audios') connect.chooseAudios?.(node.id);
    else if (entry === 'selected') connect.model.connectSelectionTo(node.id);
    else if (entry === 'remove') {
      const filled = slot ? fusionSlotInput(node, slot) : undefined;
      if (filled) connect.model.disconnectInput(node.id, filled, undoLabels.removeInput);
    } else connect.startPick(node.id, slot);
  };
  // Scaled with the board, but never below 0.35 on screen.
  const keep = scale < 0.35 ? 0.35 / scale : 1;
  return (
    <div
      className="canvas-menu canvas-input-menu"
      data-canvas-floating-layer="true"
      data-canvas-input-menu={node.id}
      style={{ left: node.x + node.width + 14, top: node.y, transform: keep !== 1 ? `scale(${keep})` : undefined }}
      onPointerDown={(e) => e.stopPropagation()}
    >
      {slot && (
        <div className="canvas-menu__heading" data-canvas-input-menu-slot={slot}>
          {slot === 'base' ? connectTexts.slotBase : connectTexts.slotIntent}
        </div>
      )}
      {inputMenuEntries(node, slot).map((entry) => (
        <button key={entry} type="button" className="canvas-menu__entry" data-canvas-menu-entry={INPUT_ENTRY_LABELS[entry]} onClick={() => run(entry)}>
          {INPUT_ENTRY_LABELS[entry]}
        </button>
      ))}
    </div>
  );
}

/** Closes on a press outside the floating layers and on Escape. */
function useDismiss(close: () => void) {
  const ref = useRef(close);
  ref.current = close;
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest('[data-canvas-floating-layer="true"]')) ref.current();
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, []);
}

const TARGET_ENTRY_LABELS: Readonly<Record<TargetInputEntry, string>> = {
  prompt: connectTexts.promptEntry,
  images: connectTexts.uploadImages,
  videos: connectTexts.uploadVideos,
  files: workflowFileTexts.title,
};

function ConnectionMenu({ connect, menu, nodes }: { connect: ConnectController; menu: ConnectMenu; nodes: readonly CanvasNodeRecord[] }) {
  useDismiss(() => connect.closeMenu());
  const entry = (label: string, action: () => void) => (
    <button key={label} type="button" className="canvas-menu__entry" data-canvas-menu-entry={label} onClick={action}>
      {label}
    </button>
  );
  if (menu.type === 'target-input') {
    const target = nodes.find((n) => n.id === menu.targetId);
    const entries = target ? targetInputEntries(target) : [];
    return (
      <div className="canvas-menu" data-canvas-floating-layer="true" data-canvas-menu="target-input" style={{ left: menu.left, top: menu.top }}>
        <div className="canvas-menu__heading">{connectTexts.targetMenuHeading}</div>
        {target &&
          entries.map((e) =>
            entry(TARGET_ENTRY_LABELS[e], () => {
              connect.closeMenu();
              if (e === 'prompt') connect.addPromptInput(target.id, menu.board);
              else if (e === 'images') connect.chooseImages?.(target.id);
              else if (e === 'videos') connect.chooseVideos?.(target.id);
              else if (e === 'files') connect.chooseFiles?.(target.id);
            }),
          )}
      </div>
    );
  }
  const targets = sourceMenuTargets(nodes, menu.sources);
  return (
    <div className="canvas-menu" data-canvas-floating-layer="true" data-canvas-menu="source-connection" style={{ left: menu.left, top: menu.top }}>
      <div className="canvas-menu__heading">{connectTexts.sourceMenuHeading}</div>
      {CREATE_ENTRIES.filter(([kind]) => CREATABLE.has(kind)).map(([kind, label]) => entry(label, () => connect.createFromMenu(kind, menu)))}
      {targets.length > 0 && <div className="canvas-menu__divider" />}
      {targets.map((t) => (
        <button
          key={t.id}
          type="button"
          className="canvas-menu__entry"
          data-canvas-menu-entry={kindLabel(t)}
          data-canvas-menu-target={t.id}
          onClick={() => connect.connectFromMenu(t.id, menu)}
        >
          {kindLabel(t)}
        </button>
      ))}
    </div>
  );
}

interface OverlayProps {
  connect: ConnectController;
  nodes: readonly CanvasNodeRecord[];
}

/** Outside the board's content: the release menus, the pick banner and the image chooser. */
export function ConnectOverlays({ connect, nodes }: OverlayProps) {
  const state = useConnectState(connect);
  const pick = useInputPick(connect.model);
  const fileInput = useRef<HTMLInputElement>(null);
  const chooserTarget = useRef<{ id: string; slot: FusionSlot | null } | null>(null);
  const uploads = useMemo(() => new InputUploads(connect.model), [connect]);
  useEffect(() => {
    connect.chooseImages = (targetId, slot) => {
      chooserTarget.current = { id: targetId, slot: slot ?? null };
      fileInput.current?.click();
    };
    connect.chooseVideos = (targetId) => void uploads.uploadVideos(targetId);
    connect.chooseAudios = (targetId) => void uploads.uploadAudios(targetId);
    connect.chooseFiles = (targetId) => void addWorkflowFiles(connect.model, targetId, workflowFileDeps);
    return () => {
      connect.chooseFiles = null;
      connect.chooseImages = null;
      connect.chooseVideos = null;
      connect.chooseAudios = null;
    };
  }, [connect, uploads]);
  const pickTarget = pick ? nodes.find((n) => n.id === pick.targetId) : undefined;
  return (
    <>
      {state.menu && <ConnectionMenu connect={connect} menu={state.menu} nodes={nodes} />}
      {pickTarget && (
        <div className="canvas-pick-banner" data-canvas-floating-layer="true" data-canvas-pick-banner={pickTarget.id}>
          <span>{pickTexts(pickTarget, pick?.role ?? null).banner}</span>
          <button type="button" data-canvas-pick-cancel="" onClick={() => connect.endPick()}>
            {connectTexts.cancel}
          </button>
        </div>
      )}
      <input
        ref={fileInput}
        type="file"
        accept="image/*"
        multiple
        hidden
        data-canvas-input-images=""
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          const target = chooserTarget.current;
          e.target.value = '';
          chooserTarget.current = null;
          if (target && files.length > 0) void uploads.uploadImages(target.id, files, target.slot);
        }}
      />
    </>
  );
}
