// The 3D scene node's card: its references, the preview (or, while selected, the live view with the
// reference overlay), the generate and view buttons, the scene settings and the overlay controls.
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';

import { toDisplaySource } from '../../shared/paths';
import type { SceneSpec } from '../../generation/sceneSpec';
import { useCanvasModel } from '../pageModel';
import type { CanvasNodeRecord } from '../types';
import { backgroundPickerValue, mainLightIndex, readSceneRecord, sceneReferences, type SceneSetting } from './sceneNodes';
import { SceneToolsContext } from './sceneTools';
import type { SceneViewportHandle } from './ThreeSceneViewport';
import { sceneViewport } from './viewportSlot';
import './scene.css';

export const sceneBodyTexts = {
  generate: '生成 3D 场景',
  rematch: '重新匹配原图',
  working: '分析中…',
  resetView: '重置视角',
  saveView: '生成当前视角图片',
  settings: '场景设置',
  fov: '相机 FOV',
  background: '背景',
  ground: '地面',
  mainLight: '主光',
  overlay: '参考图',
  opacity: '参考图透明度',
  opacityTitle: (n: number) => `参考图透明度 ${n}%`,
  guides: '构图辅助线',
  inactiveTitle: '选中节点后可旋转、缩放视角',
  noReferences: '连接图片节点作为参考图',
} as const;

function Guides() {
  return (
    <svg className="canvas-scene__guides" data-three-scene-guides="" viewBox="0 0 300 300" preserveAspectRatio="none" aria-hidden="true">
      {[100, 200].map((v) => (
        <g key={v}>
          <line x1={v} y1={0} x2={v} y2={300} />
          <line x1={0} y1={v} x2={300} y2={v} />
        </g>
      ))}
      <line className="canvas-scene__cross" x1="50%" y1="50%" x2="50%" y2="50%" />
    </svg>
  );
}

function Settings({ layout, onChange }: { layout: SceneSpec; onChange(setting: SceneSetting): void }) {
  const light = mainLightIndex(layout) >= 0 ? layout.lights[mainLightIndex(layout)] : null;
  const pos = light?.position ?? [4, 6, 4];
  return (
    <div className="canvas-scene__settings" data-three-scene-settings="" data-no-drag="true" data-canvas-edit-control="true">
      <label>
        {sceneBodyTexts.fov}
        <input type="range" min={15} max={100} step={1} value={layout.camera.fov} data-three-scene-fov=""
          onChange={(e) => onChange({ kind: 'fov', value: Number(e.target.value) })} />
        <span>{Math.round(layout.camera.fov)}°</span>
      </label>
      <label>
        {sceneBodyTexts.background}
        <input type="color" value={backgroundPickerValue(layout)} data-three-scene-background=""
          onChange={(e) => onChange({ kind: 'background', value: e.target.value })} />
      </label>
      <label>
        <input type="checkbox" checked={layout.environment.ground.enabled} data-three-scene-ground=""
          onChange={(e) => onChange({ kind: 'ground', value: e.target.checked })} />
        {sceneBodyTexts.ground}
      </label>
      {light && (
        <>
          <label>
            {sceneBodyTexts.mainLight}
            <input type="range" min={0} max={12} step={0.1} value={light.intensity} data-three-scene-light=""
              onChange={(e) => onChange({ kind: 'lightIntensity', value: Number(e.target.value) })} />
          </label>
          <div className="canvas-scene__axes">
            {(['X', 'Y', 'Z'] as const).map((axis, i) => (
              <label key={axis}>
                {axis}
                <input type="number" min={-20} max={20} step={0.5} value={pos[i]} data-three-scene-light-axis={axis}
                  onChange={(e) => onChange({ kind: 'lightPosition', axis: i as 0 | 1 | 2, value: Number(e.target.value) })} />
              </label>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

export function SceneNodeBody({ node, selected }: { node: CanvasNodeRecord; selected: boolean }) {
  const tools = useContext(SceneToolsContext);
  const model = useCanvasModel();
  const scene = readSceneRecord(node.threeScene);
  // The layout as a value: a new object with the same content must not rebuild the live view.
  const layoutJson = JSON.stringify(scene.sceneSpec);
  const layout = useMemo(() => JSON.parse(layoutJson) as SceneSpec, [layoutJson]);
  const refs = sceneReferences(node, (id) => model.nodes.find((n) => n.id === id));
  const [handle, setHandle] = useState<SceneViewportHandle | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const working = scene.status === 'working';
  const live = selected && !working;
  const Viewport = live ? sceneViewport() : null;
  const id = node.id;

  // After each layout change, and once the live view is up, its picture becomes the preview.
  const frame = useRef(0);
  useEffect(() => {
    if (!handle || !tools) return;
    frame.current = requestAnimationFrame(() => {
      try {
        tools.takePreview(id, handle.capture());
      } catch (error) {
        console.warn('3D preview capture failed:', error);
      }
    });
    return () => cancelAnimationFrame(frame.current);
  }, [handle, layoutJson, tools, id]);

  const onReady = useCallback((h: SceneViewportHandle | null) => setHandle(h), []);
  const onCommit = useCallback((camera: Parameters<NonNullable<typeof tools>['commitCamera']>[1]) => tools?.commitCamera(id, camera), [tools, id]);
  const interacting = useCallback(() => model.setInteracting(true), [model]);

  const overlay = scene.referenceOverlay;
  const first = refs[0];
  return (
    <div className="canvas-scene" data-three-scene-node={id} data-three-scene-status={scene.status}>
      <div className="canvas-scene__refs" data-three-scene-refs={refs.length}>
        {refs.length === 0 ? <span>{sceneBodyTexts.noReferences}</span> : refs.map((r) => <span key={r.id} title={r.source}>{r.label}</span>)}
      </div>
      <div className="canvas-scene__stage">
        {Viewport ? (
          <Viewport sceneSpec={layout} onReady={onReady} onCameraCommit={onCommit} onInteractionStart={interacting} fallbackPreview={scene.preview} />
        ) : (
          <img className="canvas-scene__preview" data-three-scene-preview="" src={scene.preview} alt="" title={sceneBodyTexts.inactiveTitle} draggable={false} />
        )}
        {live && overlay.visible && first && (
          <img className="canvas-scene__overlay" data-three-scene-overlay="" src={toDisplaySource(first.source)} alt="" style={{ opacity: overlay.opacity }} draggable={false} />
        )}
        {live && overlay.guides && <Guides />}
      </div>
      <div className="canvas-scene__controls" data-no-drag="true">
        <button type="button" data-three-scene-generate="" disabled={working || !tools} onClick={() => void tools?.generate(id)}>
          {working ? sceneBodyTexts.working : scene.sceneAnalysis ? sceneBodyTexts.rematch : sceneBodyTexts.generate}
        </button>
        <button type="button" data-three-scene-reset="" disabled={!tools}
          onClick={() => {
            const camera = tools?.resetCamera(id);
            if (camera) handle?.resetCamera(camera);
          }}>
          {sceneBodyTexts.resetView}
        </button>
        <button type="button" data-three-scene-save-view="" disabled={!handle || !tools}
          onClick={() => {
            if (!handle || !tools) return;
            let capture = '';
            try {
              capture = handle.capture();
            } catch {
              capture = '';
            }
            void tools.saveView(id, capture);
          }}>
          {sceneBodyTexts.saveView}
        </button>
        <button type="button" data-three-scene-settings-toggle="" aria-pressed={settingsOpen} onClick={() => setSettingsOpen((v) => !v)}>
          {sceneBodyTexts.settings}
        </button>
      </div>
      {live && (
        <div className="canvas-scene__overlay-controls" data-no-drag="true" data-canvas-edit-control="true">
          <label>
            <input type="checkbox" checked={overlay.visible} data-three-scene-overlay-toggle="" onChange={(e) => tools?.changeOverlay(id, { visible: e.target.checked })} />
            {sceneBodyTexts.overlay}
          </label>
          <input type="range" min={0} max={100} step={1} aria-label={sceneBodyTexts.opacity} title={sceneBodyTexts.opacityTitle(Math.round(overlay.opacity * 100))}
            value={Math.round(overlay.opacity * 100)} data-three-scene-opacity=""
            onChange={(e) => tools?.changeOverlay(id, { opacity: Number(e.target.value) / 100 })} />
          <label>
            <input type="checkbox" checked={overlay.guides} data-three-scene-guides-toggle="" onChange={(e) => tools?.changeOverlay(id, { guides: e.target.checked })} />
            {sceneBodyTexts.guides}
          </label>
        </div>
      )}
      {settingsOpen && tools && <Settings layout={layout} onChange={(s) => tools.changeSetting(id, s)} />}
      {scene.status === 'error' && scene.error && <div className="canvas-scene__error" data-three-scene-error="">{scene.error}</div>}
    </div>
  );
}
