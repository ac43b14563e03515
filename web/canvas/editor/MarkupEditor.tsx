// The markup and crop editor: a modal panel over the window with the base image and a markup
// layer, brush, eraser, filled shapes, crop, its own undo and redo, and saving as a new node.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from 'react';

import { convertFileSrc, invoke } from '../../shared/bridge';
import { isPrimaryModifier } from '../../shared/capabilities';
import type { CanvasModel } from '../CanvasModel';
import { useCanvasModel } from '../pageModel';
import {
  canApplyCrop,
  clampOpacity,
  clampSize,
  COLORS,
  cropRect,
  editingSize,
  MarkupHistory,
  markupNode,
  OPACITY_RANGE,
  shapeBox,
  SIZE_RANGE,
  type MarkupEdit,
  type MarkupTool,
  type Point,
  type Rect,
  type ShapeTool,
} from './markupRules';
import './markup.css';
import { Signal } from '../../shared/store';

const TOOLS: Array<[MarkupTool, string]> = [
  ['brush', '画笔'],
  ['crop', '裁剪'],
  ['eraser', '橡皮'],
  ['rectangle', '矩形'],
  ['circle', '圆形'],
  ['ellipse', '椭圆'],
];

let current: MarkupEdit | null = null;
const changed = new Signal();
function setEdit(edit: MarkupEdit | null) {
  current = edit;
  changed.emit();
}
const subscribe = changed.subscribe;
const snapshot = () => current;

function displayable(path: string): string {
  return /^(data:|blob:|https?:|asset:)/i.test(path) ? path : convertFileSrc(path);
}

/** Opens the editor on an image node; false (with a toast) when it cannot be edited. */
export function openMarkupEditor(model: CanvasModel, nodeId: string): boolean {
  const node = model.nodes.find((n) => n.id === nodeId);
  if (!node || node.item?.type !== 'image') {
    model.showToast('请选择画布里的图片进行标记');
    return false;
  }
  const item = node.item;
  const source = String(item.url || (item.path ? displayable(String(item.path)) : '') || item.thumbnail || '');
  if (!source) {
    model.showToast('这张图片没有可编辑的来源');
    return false;
  }
  return startMarkupEdit(model, {
    targetId: node.id,
    source,
    sourcePath: String(item.path ?? ''),
    name: String(item.name || item.content || '画布图片'),
    x: node.x,
    y: node.y,
    nodeWidth: node.width,
    nodeHeight: node.height,
  });
}

export interface MarkupStart {
  targetId: string;
  source: string;
  sourcePath?: string;
  name: string;
  x: number;
  y: number;
  nodeWidth: number;
  nodeHeight: number;
}

/** Starts an edit of any image source (a node's, or an output's) placed at a board box. */
export function startMarkupEdit(model: CanvasModel, start: MarkupStart): boolean {
  if (model.nodes.some((n) => n.id === start.targetId)) model.selectNodes([start.targetId]);
  const size = editingSize(start.nodeWidth, start.nodeHeight);
  setEdit({ ...start, baseDataUrl: start.source, ...size });
  return true;
}

export function closeMarkupEditor(): void {
  setEdit(null);
}

/** Reads a source as an image data URL: data URLs as they are, local files through the shell. */
async function readImageDataUrl(source: string, path: string): Promise<string> {
  if (source.startsWith('data:')) return source;
  if (path && !/^(https?:|data:|blob:)/i.test(path)) return invoke('read_local_image_data_url', { path });
  return source;
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image failed to load'));
    img.src = src;
  });
}

export function MarkupEditor({ model }: { model: CanvasModel }) {
  const edit = useSyncExternalStore(subscribe, snapshot, snapshot);
  if (!edit) return null;
  return <MarkupPanel key={edit.targetId + edit.source} model={model} initial={edit} />;
}

function MarkupPanel({ model, initial }: { model: CanvasModel; initial: MarkupEdit }) {
  const [edit, setLocal] = useState(initial);
  const [tool, setTool] = useState<MarkupTool>('brush');
  const [color, setColor] = useState<string>(COLORS[0]);
  const [size, setSize] = useState<number>(SIZE_RANGE.initial);
  const [opacity, setOpacity] = useState<number>(OPACITY_RANGE.initial);
  const [crop, setCrop] = useState<Rect | null>(null);
  const [historyLength, setHistoryLength] = useState(0);
  const [cursor, setCursor] = useState<{ x: number; y: number; scale: number } | null>(null);
  const baseRef = useRef<HTMLCanvasElement>(null);
  const markRef = useRef<HTMLCanvasElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const history = useRef(new MarkupHistory());
  const stroke = useRef<{ last: Point; shape?: { start: Point; pixels: ImageData }; crop?: Point } | null>(null);
  const keepMarkup = useRef<string | null>(null);
  const cursorFrame = useRef(0);

  const markCtx = () => markRef.current?.getContext('2d') ?? null;
  const syncHistory = () => setHistoryLength(history.current.entries.length);

  const record = useCallback(() => {
    const c = markRef.current;
    if (!c) return;
    history.current.record(c.toDataURL('image/png'));
    syncHistory();
  }, []);

  const drawSnapshot = async (data: string) => {
    const c = markRef.current;
    const ctx = markCtx();
    if (!c || !ctx) return;
    const img = await loadImage(data);
    ctx.clearRect(0, 0, c.width, c.height);
    ctx.globalCompositeOperation = 'source-over';
    ctx.globalAlpha = 1;
    ctx.drawImage(img, 0, 0, c.width, c.height);
  };

  // Loads both layers whenever the base image or the resolution changes.
  useLayoutEffect(() => {
    let cancelled = false;
    const base = baseRef.current;
    const mark = markRef.current;
    if (!base || !mark) return;
    const kept = keepMarkup.current;
    keepMarkup.current = null;
    for (const c of [base, mark]) {
      c.width = edit.width;
      c.height = edit.height;
    }
    void (async () => {
      try {
        const img = await loadImage(edit.baseDataUrl);
        if (cancelled) return;
        const ctx = base.getContext('2d')!;
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(0, 0, edit.width, edit.height);
        ctx.drawImage(img, 0, 0, edit.width, edit.height);
        if (kept) {
          try {
            await drawSnapshot(kept);
          } catch (error) {
            console.warn('恢复裁剪标记层失败:', error);
          }
        }
        history.current.reset(mark.toDataURL('image/png'));
        syncHistory();
      } catch (error) {
        if (cancelled) return;
        console.warn('画笔编辑器加载图片失败:', error);
        model.showToast('图片加载失败，无法编辑');
        closeMarkupEditor();
      }
    })();
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- reload only for a new image, not for each render's drawSnapshot
  }, [edit.baseDataUrl, edit.width, edit.height, model]);

  // Calibration: the image's own pixels replace the provisional preview when they can be read.
  useEffect(() => {
    let cancelled = false;
    void (async () => {
      try {
        const data = await readImageDataUrl(initial.source, initial.sourcePath ?? '');
        const img = await loadImage(data);
        if (cancelled) return;
        keepMarkup.current = markRef.current?.toDataURL('image/png') ?? null;
        setLocal((e) => ({ ...e, baseDataUrl: data, ...editingSize(img.naturalWidth, img.naturalHeight) }));
      } catch (error) {
        if (!cancelled) console.warn('校准画笔编辑器图片失败，保留即时预览:', error);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [initial, model]);

  const toPixels = (e: { clientX: number; clientY: number }): Point => {
    const r = markRef.current!.getBoundingClientRect();
    return { x: ((e.clientX - r.left) / r.width) * edit.width, y: ((e.clientY - r.top) / r.height) * edit.height };
  };

  const segment = (a: Point, b: Point) => {
    const ctx = markCtx();
    if (!ctx) return;
    ctx.save();
    ctx.globalCompositeOperation = tool === 'eraser' ? 'destination-out' : 'source-over';
    ctx.globalAlpha = tool === 'eraser' ? 1 : opacity;
    ctx.strokeStyle = ctx.fillStyle = color;
    ctx.lineWidth = size;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    if (Math.hypot(b.x - a.x, b.y - a.y) < 0.5) {
      ctx.beginPath();
      ctx.arc(b.x, b.y, size / 2, 0, Math.PI * 2);
      ctx.fill();
    } else {
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
    }
    ctx.restore();
  };

  const drawShape = (shape: ShapeTool, a: Point, b: Point) => {
    const ctx = markCtx();
    if (!ctx) return;
    const box = shapeBox(shape, a, b, size);
    ctx.save();
    ctx.globalCompositeOperation = 'source-over';
    ctx.globalAlpha = opacity;
    ctx.fillStyle = color;
    ctx.lineWidth = 1;
    ctx.beginPath();
    if (shape === 'rectangle') ctx.rect(box.x, box.y, box.width, box.height);
    else ctx.ellipse(box.x + box.width / 2, box.y + box.height / 2, Math.max(0.5, box.width / 2), Math.max(0.5, box.height / 2), 0, 0, Math.PI * 2);
    ctx.fill();
    ctx.restore();
  };

  const onDown = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    const p = toPixels(e);
    if (tool === 'crop') {
      stroke.current = { last: p, crop: p };
      setCrop(null);
      return;
    }
    if (tool === 'rectangle' || tool === 'circle' || tool === 'ellipse') {
      const ctx = markCtx()!;
      stroke.current = { last: p, shape: { start: p, pixels: ctx.getImageData(0, 0, edit.width, edit.height) } };
      return;
    }
    stroke.current = { last: p };
    segment(p, p);
  };

  const onMove = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (tool === 'brush' || tool === 'eraser') {
      const r = e.currentTarget.getBoundingClientRect();
      const next = { x: e.clientX, y: e.clientY, scale: r.width / edit.width };
      if (!cursorFrame.current) {
        cursorFrame.current = requestAnimationFrame(() => {
          cursorFrame.current = 0;
          setCursor(next);
        });
      }
    }
    const s = stroke.current;
    if (!s) return;
    const p = toPixels(e);
    if (s.crop) setCrop(cropRect(s.crop, p, edit.width, edit.height));
    else if (s.shape) {
      markCtx()!.putImageData(s.shape.pixels, 0, 0);
      drawShape(tool as ShapeTool, s.shape.start, p);
    } else segment(s.last, p);
    s.last = p;
  };

  const onUp = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    const s = stroke.current;
    stroke.current = null;
    if (!s || s.crop) return;
    if (s.shape) {
      markCtx()!.putImageData(s.shape.pixels, 0, 0);
      drawShape(tool as ShapeTool, s.shape.start, e.type === 'pointerup' ? toPixels(e) : s.last);
    }
    record();
  };

  const undo = async () => {
    const data = history.current.undo();
    syncHistory();
    if (data) await drawSnapshot(data);
  };
  const redo = async () => {
    const data = history.current.redoStep();
    syncHistory();
    if (data) await drawSnapshot(data);
  };
  const clear = () => {
    markCtx()?.clearRect(0, 0, edit.width, edit.height);
    history.current.reset(markRef.current!.toDataURL('image/png'));
    syncHistory();
  };

  const applyCrop = () => {
    if (!canApplyCrop(crop)) return;
    const cut = (src: HTMLCanvasElement) => {
      const c = document.createElement('canvas');
      c.width = crop.width;
      c.height = crop.height;
      c.getContext('2d')!.drawImage(src, crop.x, crop.y, crop.width, crop.height, 0, 0, crop.width, crop.height);
      return c.toDataURL('image/png');
    };
    const base = cut(baseRef.current!);
    keepMarkup.current = cut(markRef.current!);
    setLocal((ed) => ({ ...ed, baseDataUrl: base, width: crop.width, height: crop.height, nodeWidth: crop.width, nodeHeight: crop.height }));
    setCrop(null);
    setTool('brush');
    model.showToast('已应用裁剪');
  };

  const save = () => {
    const out = document.createElement('canvas');
    out.width = edit.width;
    out.height = edit.height;
    const ctx = out.getContext('2d');
    if (!ctx || !baseRef.current || !markRef.current) {
      model.showToast('保存标记图失败');
      return;
    }
    let dataUrl: string;
    try {
      ctx.drawImage(baseRef.current, 0, 0);
      ctx.drawImage(markRef.current, 0, 0);
      dataUrl = out.toDataURL('image/png');
    } catch (error) {
      console.warn('保存标记图失败', error);
      model.showToast('保存标记图失败');
      return;
    }
    const node = markupNode(edit, dataUrl, model.activeCanvasId);
    model.addNodes([node], { label: '保存画布标记图' });
    model.showToast('已生成标记图，可直接连接到 AI 节点');
    closeMarkupEditor();
  };

  // The editor's keys come before the board's.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!panelRef.current) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopImmediatePropagation();
        closeMarkupEditor();
        return;
      }
      if (!isPrimaryModifier(e)) return;
      const key = e.key.toLowerCase();
      if (key === 'z' || key === 'y') {
        e.preventDefault();
        e.stopImmediatePropagation();
        if (key === 'y' || e.shiftKey) void redo();
        else void undo();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  const chooseTool = (t: MarkupTool) => {
    stroke.current = null;
    if (t !== 'crop') setCrop(null);
    if (t !== 'brush' && t !== 'eraser') setCursor(null);
    setTool(t);
    panelRef.current?.focus();
  };

  const shapes = tool === 'rectangle' || tool === 'circle' || tool === 'ellipse';
  // "100%" of a panel that sizes to its content resolves against nothing useful; the room beside
  // the side column stands for it.
  const displayWidth = `min(${edit.width}px, calc(96vw - 290px), calc((92vh - 104px) * ${edit.width / edit.height}))`;
  return (
    <div className="markup-backdrop" data-markup-editor="" onPointerDown={(e) => e.target === e.currentTarget && closeMarkupEditor()}>
      <div ref={panelRef} className="markup-panel" role="dialog" tabIndex={-1} data-canvas-floating-layer="true" data-canvas-edit-control="true" onPointerLeave={() => setCursor(null)}>
        <div className="markup-header">
          <span className="markup-header__icon">✎</span>
          <span className="markup-header__name">{edit.name}</span>
          <span className="markup-header__size" data-markup-size="">
            {edit.width} x {edit.height}
          </span>
          <button type="button" className="markup-close" title="关闭" onClick={closeMarkupEditor}>
            关闭
          </button>
        </div>
        <div className="markup-body">
          <div className="markup-stage" style={{ width: displayWidth, aspectRatio: `${edit.width} / ${edit.height}` }}>
            {/* A fresh element per base image: a preview from another origin must not taint the saved one. */}
            <canvas key={edit.baseDataUrl} ref={baseRef} className="markup-layer" data-markup-base="" />
            <canvas
              ref={markRef}
              className="markup-layer"
              data-markup-layer=""
              style={{ cursor: tool === 'brush' || tool === 'eraser' ? 'none' : 'crosshair', touchAction: 'none' }}
              onPointerDown={onDown}
              onPointerMove={onMove}
              onPointerUp={onUp}
              onPointerCancel={onUp}
              onPointerLeave={(e) => {
                setCursor(null);
                if (stroke.current && !stroke.current.crop && !stroke.current.shape) onUp(e);
              }}
            />
            {crop && (
              <div
                className="markup-crop"
                style={{
                  left: `${(crop.x / edit.width) * 100}%`,
                  top: `${(crop.y / edit.height) * 100}%`,
                  width: `${(crop.width / edit.width) * 100}%`,
                  height: `${(crop.height / edit.height) * 100}%`,
                }}
              />
            )}
          </div>
          <div className="markup-side">
            <div className="markup-tools">
              {TOOLS.map(([t, label]) => (
                <button key={t} type="button" data-markup-tool={t} data-active={tool === t ? 'true' : undefined} onClick={() => chooseTool(t)}>
                  {label}
                </button>
              ))}
            </div>
            {shapes && <div className="markup-hint">拖动画面绘制填色形状，松手确认；颜色和不透明度会直接应用到形状填充。</div>}
            {tool === 'crop' && (
              <div className="markup-crop-panel">
                <div>拖动画面选择裁剪范围</div>
                <div data-markup-crop-size="">{crop ? `${crop.width} x ${crop.height}` : '未选择区域'}</div>
                <button type="button" onClick={() => setCrop(null)}>
                  重选
                </button>
                <button type="button" data-markup-apply-crop="" disabled={!canApplyCrop(crop)} onClick={applyCrop}>
                  应用裁剪
                </button>
              </div>
            )}
            <div className="markup-row">
              颜色 <span>{color.toUpperCase()}</span>
            </div>
            <div className="markup-swatches">
              {COLORS.map((c) => (
                <button key={c} type="button" title={c} data-active={c === color ? 'true' : undefined} style={{ background: c }} onClick={() => setColor(c)} />
              ))}
            </div>
            <label className="markup-row">
              {shapes ? '点按默认尺寸' : '笔刷大小'} <span>{size}px</span>
            </label>
            <input type="range" min={SIZE_RANGE.min} max={SIZE_RANGE.max} value={size} onChange={(e) => setSize(clampSize(Number(e.target.value)))} />
            <label className="markup-row">
              不透明度 <span>{Math.round(opacity * 100)}%</span>
            </label>
            <input type="range" min={10} max={100} value={Math.round(opacity * 100)} onChange={(e) => setOpacity(clampOpacity(Number(e.target.value) / 100))} />
            <div className="markup-actions">
              <button type="button" data-markup-undo="" disabled={historyLength <= 1} onClick={() => void undo()}>
                撤销
              </button>
              <button type="button" onClick={clear}>
                清空
              </button>
              <button type="button" className="primary" data-markup-save="" onClick={save}>
                保存为标记图
              </button>
            </div>
          </div>
        </div>
      </div>
      {cursor && (tool === 'brush' || tool === 'eraser') && (
        <div
          className="markup-cursor"
          style={{
            left: cursor.x,
            top: cursor.y,
            width: Math.max(1, size * cursor.scale),
            height: Math.max(1, size * cursor.scale),
            borderStyle: tool === 'eraser' ? 'dashed' : 'solid',
            borderColor: tool === 'eraser' ? '#9ca3af' : color,
          }}
        />
      )}
    </div>
  );
}

export const MARKUP_LABEL = '画笔标记';

/** The pencil button on an image node. */
export function MarkupButton({ nodeId }: { nodeId: string }) {
  const model = useCanvasModel();
  return (
    <button
      type="button"
      className="canvas-node__markup"
      data-canvas-markup-button=""
      title={MARKUP_LABEL}
      aria-label={MARKUP_LABEL}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        openMarkupEditor(model, nodeId);
      }}
    >
      ✎
    </button>
  );
}
