// The card of an AI image, fusion or video node: header (with the prompt-optimise button, the
// image rules and a fusion node's two slots), outputs, preset, prompt, settings, the credit
// estimate and the run control, and the error strip.
import { memo, useContext, useEffect, useRef, useState } from 'react';

import { currentCredentialSource } from '../../generation/aiSettings';
import { normaliseFusion } from '../../generation/fusionSlots';
import { IMAGE_RULES } from '../../generation/imageRules';
import { credentialSourceLabel } from '../../generation/providers';
import { useStore } from '../../shared/store';
import { FusionSlotMenuContext } from '../connect/ConnectLayer';
import { fusionSettings } from '../connections';
import type { CanvasAiOutput, CanvasNodeRecord } from '../types';
import { useCreditEstimate } from './aiEstimate';
import { aiNodeWidth, isFusionNode, outputGrid } from './aiGeometry';
import { aiOptimizeTexts, AiToolsContext, type AiTools } from './aiTools';
import './ai.css';

const COUNTS = [1, 2, 3, 4];
const IMAGE_RATIOS = ['16:9', '1:1', '4:3', '3:4', '9:16'];
const VIDEO_RATIOS = ['9:16', '16:9', '1:1'];

export const aiBodyTexts = {
  idle: '待生成',
  working: (s: number) => `生成中 ${s}秒`,
  success: '已完成',
  error: '失败',
  run: '生成',
  rerun: '再次生成',
  running: '生成中',
  rules: '规则',
  rulesOpen: '展开图像规则',
  rulesClose: '收起图像规则',
  rulesTitle: '图像规则',
  promptPlaceholder: '输入提示词，或连接一个文字节点',
  videoPlaceholder: '输入视频提示词，或连接一个文字节点',
  base: '基图',
  style: '意向图',
  unset: '未设置',
  setBase: '设置基图',
  setStyle: '设置意向图',
  waitingImage: '等待接口返回图片',
  waitingVideo: '等待接口返回视频',
  failed: '生成失败',
  emptyOutputs: '生成结果会显示在这里',
} as const;

const NO_OPTIMIZING = { ids: [] as readonly string[] };
const idleOptimizing = { get: () => NO_OPTIMIZING, subscribe: () => () => undefined };

/** Whether the node's prompt is being optimised (never, without the tools). */
function useOptimizing(tools: AiTools | null, id: string): boolean {
  return useStore(tools?.optimizing ?? idleOptimizing).ids.includes(id);
}

function useSeconds(active: boolean, since: number | undefined): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return active && since ? Math.max(0, Math.floor((now - since) / 1000)) : 0;
}

function outputSource(o: CanvasAiOutput): string {
  return String(o.thumbnail || o.url || o.path || '');
}

const OutputTile = memo(function OutputTile({ output, video, width, height }: { output: CanvasAiOutput; video: boolean; width: number; height: number }) {
  const src = outputSource(output);
  const status = String(output.status ?? 'working');
  return (
    <div className="canvas-ai__tile" data-canvas-ai-output={status} data-canvas-ai-output-id={String(output.id ?? '')} style={{ width, height }}>
      {status === 'success' && src ? (
        video ? (
          <video className="canvas-ai__media" src={String(output.url || output.path || '')} muted preload="metadata" />
        ) : (
          <img className="canvas-ai__media" src={src} alt={String(output.name ?? '')} draggable={false} decoding="async" loading="lazy" />
        )
      ) : status === 'error' ? (
        <div className="canvas-ai__tile-text canvas-ai__tile-text--error" title={String(output.error || '请重试')}>
          <strong>{aiBodyTexts.failed}</strong>
          <span>{String(output.error ?? '')}</span>
        </div>
      ) : (
        <div className="canvas-ai__tile-text">
          <span>{String(output.statusText || (video ? aiBodyTexts.waitingVideo : aiBodyTexts.waitingImage))}</span>
        </div>
      )}
    </div>
  );
});

export function AiNodeBody({ node, lookup }: { node: CanvasNodeRecord; lookup(id: string): CanvasNodeRecord | undefined }) {
  const tools = useContext(AiToolsContext);
  const openSlotMenu = useContext(FusionSlotMenuContext);
  const estimate = useCreditEstimate(node, lookup);
  const optimizing = useOptimizing(tools, node.id);
  const ai = node.ai ?? {};
  const video = ai.type === 'video-generator';
  const fusion = isFusionNode(node);
  const status = String(ai.status ?? 'idle');
  const working = status === 'working';
  // A run goes on with the source it started with; otherwise the setting pays the next run.
  const setting = useStore(currentCredentialSource);
  const payer = working && (ai.credentialSource === 'wallet' || ai.credentialSource === 'local') ? ai.credentialSource : setting;
  const seconds = useSeconds(working, typeof ai.generatedAt === 'number' ? ai.generatedAt : undefined);
  const outputs = Array.isArray(ai.outputs) ? ai.outputs : [];
  const width = aiNodeWidth(node);
  const grid = outputs.length > 0 ? outputGrid(outputs.length, width, ai.aspectRatio) : null;
  const [rulesOpen, setRulesOpen] = useState(false);
  const rulesRef = useRef<HTMLDivElement>(null);
  const rules = ((ai.imagePolicy as { rules?: Record<string, boolean> } | undefined)?.rules ?? {}) as Record<string, boolean>;
  const [draft, setDraft] = useState(() => String(node.item.content || ai.prompt || ''));
  const stored = String(node.item.content || ai.prompt || '');
  const editing = useRef(false);
  useEffect(() => {
    if (!editing.current) setDraft(stored);
  }, [stored]);

  // A press outside the rule panel closes it.
  useEffect(() => {
    if (!rulesOpen) return;
    const onDown = (e: PointerEvent) => {
      if (!(e.target instanceof Element) || !rulesRef.current?.contains(e.target)) setRulesOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [rulesOpen]);

  const chip = status === 'working' ? aiBodyTexts.working(seconds) : status === 'success' ? aiBodyTexts.success : status === 'error' ? aiBodyTexts.error : aiBodyTexts.idle;
  const fusionSlots = fusion ? fusionSlotNames(node, lookup) : null;
  const setRule = (key: string, on: boolean) =>
    tools?.updateAi(node.id, (cur) => ({ imagePolicy: { ...(cur.imagePolicy as object), rules: { ...((cur.imagePolicy as { rules?: object } | undefined)?.rules ?? {}), [key]: on } } }));

  return (
    <div className="canvas-ai" data-canvas-ai-node={fusion ? 'fusion' : String(ai.type)} data-canvas-ai-status={status}>
      <div className="canvas-ai__header">
        <span className="canvas-ai__name" data-canvas-ai-name="">{node.item.name}</span>
        <span className="canvas-ai__chip" data-canvas-ai-chip="">{chip}</span>
        <button
          type="button"
          className="canvas-ai__optimize"
          data-canvas-ai-optimize={optimizing ? 'working' : 'idle'}
          data-canvas-edit-control="true"
          title={aiOptimizeTexts.title}
          disabled={optimizing || !tools}
          onClick={() => void tools?.optimizePrompt(node.id)}
        >
          {optimizing ? aiOptimizeTexts.working : aiOptimizeTexts.button}
        </button>
        {!video && (
          <div className="canvas-ai__rules" ref={rulesRef}>
            <button
              type="button"
              className="canvas-ai__rules-toggle"
              data-canvas-ai-rules-toggle=""
              data-canvas-edit-control="true"
              title={rulesOpen ? aiBodyTexts.rulesClose : aiBodyTexts.rulesOpen}
              aria-expanded={rulesOpen}
              onClick={() => setRulesOpen((o) => !o)}
            >
              {aiBodyTexts.rules}
            </button>
            {rulesOpen && (
              <div className="canvas-ai__rules-panel" data-canvas-ai-rules="" data-canvas-floating-layer="true">
                <div className="canvas-ai__rules-title">{aiBodyTexts.rulesTitle}</div>
                {IMAGE_RULES.map((r) => (
                  <label key={r.key} className="canvas-ai__rule" title={r.description} data-canvas-ai-rule={r.key} data-rule-kind={r.kind}>
                    <input type="checkbox" checked={rules[r.key] === true} onChange={(e) => setRule(r.key, e.target.checked)} />
                    <span>{r.label}</span>
                  </label>
                ))}
              </div>
            )}
          </div>
        )}
      </div>
      {fusionSlots && (
        <div className="canvas-ai__fusion" data-canvas-ai-fusion="">
          <button type="button" data-canvas-ai-fusion-slot="base" title={aiBodyTexts.setBase} disabled={!openSlotMenu} onClick={() => openSlotMenu?.(node.id, 'base')}>
            {aiBodyTexts.base}：{fusionSlots.base || aiBodyTexts.unset}
          </button>
          <button type="button" data-canvas-ai-fusion-slot="style" title={aiBodyTexts.setStyle} disabled={!openSlotMenu} onClick={() => openSlotMenu?.(node.id, 'intent')}>
            {aiBodyTexts.style}：{fusionSlots.style || aiBodyTexts.unset}
          </button>
        </div>
      )}
      <div className="canvas-ai__outputs" data-canvas-ai-outputs={outputs.length} style={grid ? { gridTemplateColumns: `repeat(${grid.columns}, ${grid.tileWidth}px)` } : undefined}>
        {grid ? (
          outputs.map((o, i) => <OutputTile key={String(o.id ?? i)} output={o} video={video} width={grid.tileWidth} height={grid.tileHeight} />)
        ) : (
          <div className="canvas-ai__empty">{aiBodyTexts.emptyOutputs}</div>
        )}
      </div>
      {Boolean(ai.presetLabel || ai.presetPrompt) && (
        <div className="canvas-ai__preset" data-canvas-ai-preset="" title={String(ai.presetPrompt ?? '')}>
          {String(ai.presetLabel ?? '')}
        </div>
      )}
      <textarea
        className="canvas-ai__prompt"
        data-canvas-ai-prompt=""
        data-canvas-wheel-scroll="true"
        placeholder={video ? aiBodyTexts.videoPlaceholder : aiBodyTexts.promptPlaceholder}
        value={draft}
        onFocus={() => {
          editing.current = true;
        }}
        onBlur={() => {
          editing.current = false;
        }}
        onChange={(e) => {
          setDraft(e.target.value);
          tools?.setPrompt(node.id, e.target.value);
        }}
      />
      <div className="canvas-ai__footer" data-canvas-run-control="true">
        <select
          data-canvas-ai-count=""
          title="数量"
          value={String(ai.count ?? 1)}
          disabled={working}
          onChange={(e) => tools?.updateAi(node.id, { count: Number(e.target.value) })}
        >
          {!COUNTS.includes(Number(ai.count ?? 1)) && <option value={String(ai.count)}>{String(ai.count)}</option>}
          {COUNTS.map((n) => (
            <option key={n} value={String(n)}>
              {n}
            </option>
          ))}
        </select>
        <select
          data-canvas-ai-ratio=""
          title="比例"
          value={String(ai.aspectRatio ?? (video ? '9:16' : '16:9'))}
          disabled={working}
          onChange={(e) => tools?.updateAi(node.id, { aspectRatio: e.target.value })}
        >
          {(video ? VIDEO_RATIOS : IMAGE_RATIOS).map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
        <span className="canvas-ai__model" title={`${String(ai.provider ?? '')} · ${String(ai.model ?? '')}`}>
          {String(ai.model ?? '')}
        </span>
        {estimate && (
          <span className="canvas-ai__estimate" data-canvas-ai-estimate="" title={estimate.tooltip}>
            {estimate.badge}
          </span>
        )}
        <span className="canvas-ai__payer" data-canvas-ai-payer={payer} title={`付费方式：${credentialSourceLabel(payer)}`}>
          {credentialSourceLabel(payer)}
        </span>
        <button
          type="button"
          className="canvas-ai__run"
          data-canvas-ai-run=""
          data-canvas-run-control="true"
          disabled={working || !tools}
          onClick={() => void tools?.run(node.id)}
        >
          {working ? aiBodyTexts.running : outputs.length > 0 ? aiBodyTexts.rerun : aiBodyTexts.run}
        </button>
      </div>
      {status === 'error' && ai.error && (
        <div className="canvas-ai__error" data-canvas-ai-error="">
          {String(ai.error)}
        </div>
      )}
    </div>
  );
}

function fusionSlotNames(node: CanvasNodeRecord, lookup: (id: string) => CanvasNodeRecord | undefined): { base: string; style: string } {
  const { baseNodeId: base, styleNodeId: style } = normaliseFusion(fusionSettings(node), node.inputs ?? []);
  const name = (id: string | undefined) => {
    const n = id ? lookup(id) : undefined;
    return n ? String(n.item.name || n.item.content || '图片') : '';
  };
  return { base: name(base), style: name(style) };
}
