// The body of a tool node on the canvas (panel, controls, progress and run button) and the
// jobs that serve the open canvas's tool nodes.
import { createContext, useContext, useEffect, useMemo, useState } from 'react';

import { convertFileSrc } from '../../shared/shell';
import { invoke, invokeLoose } from '../../shared/bridge';
import { showToast } from '../../shared/toast';
import type { CanvasModel } from '../CanvasModel';
import type { CanvasAi, CanvasNodeRecord } from '../types';
import { VideoToolJobs } from './videoToolJobs';
import {
  acceptsInput,
  createdFromItemToast,
  createdToast,
  estimateText,
  infoLine,
  isToolNode,
  noInputToast,
  panelTexts,
  progressBlock,
  runButtonDisabled,
  runButtonLabel,
  statusChip,
  TOOL_TEXTS,
  toolControls,
  newToolNode,
  type ToolKind,
} from './videoTools';

const MIN_EDGE = 24;
const BESIDE_INPUT_GAP = 72;

export interface VideoTools {
  jobs: VideoToolJobs;
  updateAi(id: string, patch: Partial<CanvasAi>): void;
  /** From the blank-canvas menu (a point) or the toolbar (no point: beside the input). */
  create(kind: ToolKind, point: { x: number; y: number } | null, fromItem?: boolean): boolean;
}

export function makeVideoTools(model: CanvasModel): VideoTools {
  const updateAi = (id: string, patch: Partial<CanvasAi>) =>
    model.editNodes([id], (node) => ({ ...node, ai: { ...node.ai, ...patch } }));
  const jobs = new VideoToolJobs({
    nodes: () => model.nodes,
    updateAi,
    selectNodes: (ids) => model.setSelection(ids),
    showToast: (message) => showToast(message),
    invoke: invokeLoose,
    assetUrl: (path) => convertFileSrc(path),
    ensureThumbnail: async (path) => {
      const reply = await (invoke('ensure_image_thumbnail_file', { path, size: 512 }) as Promise<{ path?: string } | string>);
      return typeof reply === 'string' ? reply : String(reply?.path ?? '');
    },
  });
  const create = (kind: ToolKind, point: { x: number; y: number } | null, fromItem = false): boolean => {
    const byId = new Map(model.nodes.map((n) => [n.id, n] as const));
    const input = model.selectedIds.map((id) => byId.get(id)).find((n): n is CanvasNodeRecord => Boolean(n && acceptsInput(kind, n)));
    if (fromItem && !input) {
      showToast(noInputToast(kind));
      return false;
    }
    let at: { x: number; y: number };
    if (point) at = { x: Math.max(MIN_EDGE, point.x), y: Math.max(MIN_EDGE, point.y) };
    else if (input) at = { x: input.x + input.width + BESIDE_INPUT_GAP, y: input.y };
    else at = { x: MIN_EDGE * 4, y: MIN_EDGE * 4 };
    const node = newToolNode(kind, model.activeCanvasId, at, input?.id ?? null);
    model.addNodes([node], { label: TOOL_TEXTS[kind].undo });
    showToast(fromItem ? createdFromItemToast(kind) : createdToast(kind, Boolean(input)));
    return true;
  };
  return { jobs, updateAi, create };
}

export const VideoToolsContext = createContext<VideoTools | null>(null);

/** Keeps the estimates up to date with the open canvas. */
export function useVideoTools(model: CanvasModel): VideoTools {
  const tools = useMemo(() => makeVideoTools(model), [model]);
  useEffect(() => {
    let queued = false;
    const refresh = () => {
      if (queued) return;
      queued = true;
      queueMicrotask(() => {
        queued = false;
        if (model.nodes.some(isToolNode)) tools.jobs.refreshEstimates();
      });
    };
    refresh();
    return model.subscribe(refresh);
  }, [model, tools]);
  return tools;
}

/** Seconds tick for the working nodes' elapsed texts. */
function useClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return active ? now : Date.now();
}

export function VideoToolNodeBody({ node }: { node: CanvasNodeRecord }) {
  const tools = useContext(VideoToolsContext);
  const working = node.ai?.status === 'working';
  const now = useClock(working);
  const { heading, badge } = panelTexts(node);
  const progress = progressBlock(node);
  const chip = statusChip(node, now);
  return (
    <div className="canvas-tool" data-canvas-tool={node.ai?.type} data-canvas-tool-status={node.ai?.status ?? 'idle'}>
      <div className="canvas-tool__header">
        <span className="canvas-tool__name">{node.item.name}</span>
        <span className="canvas-tool__chip" data-canvas-tool-chip="">
          {chip}
        </span>
      </div>
      <div className="canvas-tool__panel">
        <div className="canvas-tool__heading">
          <span>{heading}</span>
          <span className="canvas-tool__badge">{badge}</span>
        </div>
        <div className="canvas-tool__row">
          <span>预计耗时</span>
          <span data-canvas-tool-estimate="">{estimateText(node)}</span>
        </div>
        <div className="canvas-tool__info">{infoLine(node)}</div>
        {progress && (
          <div className="canvas-tool__progress" data-canvas-tool-progress="">
            <div className="canvas-tool__progress-text">
              <span>{progress.left}</span>
              <span>{progress.right}</span>
            </div>
            <div className="canvas-tool__bar">
              <div className={progress.pulsing ? 'canvas-tool__fill canvas-tool__fill--pulse' : 'canvas-tool__fill'} style={{ width: `${progress.width}%` }} />
            </div>
          </div>
        )}
        {node.ai?.status === 'error' && node.ai.error && (
          <div className="canvas-tool__error" data-canvas-tool-error="">
            {String(node.ai.error)}
          </div>
        )}
      </div>
      <div className="canvas-tool__bar-controls" onPointerDown={(e) => e.stopPropagation()}>
        {toolControls(node).map((control) => (
          <select
            key={control.key}
            data-canvas-tool-control={control.key}
            title={control.title}
            disabled={control.disabled}
            value={control.value}
            onChange={(e) => {
              if (!tools) return;
              const value = e.target.value;
              if (control.key === 'engine' && value === 'quick') tools.jobs.cancelEstimate(node);
              tools.updateAi(node.id, control.choose(value));
              if (control.key === 'cfr' && value !== 'off') tools.jobs.prepareCfrTools(node.id);
            }}
          >
            {!control.options.some(([v]) => v === control.value) && <option value={control.value}>{control.value}</option>}
            {control.options.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        ))}
        <button
          type="button"
          className="canvas-tool__run"
          data-canvas-tool-run=""
          disabled={runButtonDisabled(node)}
          onClick={() => void tools?.jobs.launch(node.id)}
        >
          {runButtonLabel(node, now)}
        </button>
      </div>
    </div>
  );
}

const MENU_ENTRIES: Readonly<Record<'canvas' | 'item', ReadonlyArray<readonly [ToolKind, string]>>> = {
  canvas: [
    ['frame-interpolation', '视频补帧节点'],
    ['image-enhancement', '图片清晰度增强'],
    ['video-enhancement', '视频清晰度增强'],
  ],
  item: [
    ['frame-interpolation', '新建视频补帧节点'],
    ['image-enhancement', '新建图片增强节点'],
    ['video-enhancement', '新建视频增强节点'],
  ],
};

/** The tool entries of the blank-canvas and the item context menus. */
export function ToolMenuEntries({ type, point, onDone }: { type: 'canvas' | 'item'; point: { x: number; y: number }; onDone(): void }) {
  const tools = useContext(VideoToolsContext);
  if (!tools) return null;
  return (
    <>
      {MENU_ENTRIES[type].map(([kind, label]) => (
        <button
          key={label}
          type="button"
          className="canvas-menu__entry"
          data-canvas-menu-entry={label}
          onClick={() => {
            onDone();
            tools.create(kind, point, type === 'item');
          }}
        >
          {label}
        </button>
      ))}
    </>
  );
}
