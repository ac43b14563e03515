// The 3D node's live view (loaded on demand): the scene of proxy shapes drawn with three.js,
// orbit controls that commit the camera on release, and PNG captures of what it shows.
import { useEffect, useRef, useState } from 'react';
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { RoundedBoxGeometry } from 'three/examples/jsm/geometries/RoundedBoxGeometry.js';
import { RectAreaLightUniformsLib } from 'three/examples/jsm/lights/RectAreaLightUniformsLib.js';

import type { SceneObject, SceneSpec, Vec3 } from '../../generation/sceneSpec';
import { captureSize, type SceneCamera } from './sceneNodes';

export const viewportTexts = {
  failed: '3D 场景渲染失败。',
  noWebGl: '当前显示环境不支持 WebGL，已保留 SVG 预览',
  noCaptureCanvas: '无法创建 3D 截图画布',
} as const;

export interface SceneViewportHandle {
  capture(): string;
  resetCamera(camera: SceneCamera): void;
}

export interface SceneViewportProps {
  sceneSpec: SceneSpec;
  onReady?(handle: SceneViewportHandle | null): void;
  onInteractionStart?(): void;
  onCameraCommit?(camera: SceneCamera): void;
  /** Shown instead of the live view where WebGL cannot be had. */
  fallbackPreview?: string;
}

const TAU = Math.PI * 2;
const DEFAULT_TARGET: Vec3 = [0, 0.7, 0];

function geometryOf(o: SceneObject): THREE.BufferGeometry {
  switch (o.primitive) {
    case 'rounded_box':
      return new RoundedBoxGeometry(1, 1, 1, 4, 0.16);
    case 'sphere':
      return new THREE.SphereGeometry(0.5, 40, 24);
    case 'cylinder':
      return new THREE.CylinderGeometry(0.5, 0.5, 1, 40);
    case 'capsule':
      return new THREE.CapsuleGeometry(0.28, 0.44, 8, 24);
    case 'cone':
      return new THREE.ConeGeometry(0.5, 1, 40);
    case 'torus':
      return new THREE.TorusGeometry(0.5, o.thickness ?? 0.14, 20, 64, o.arc ?? TAU);
    case 'plane':
      return new THREE.PlaneGeometry(1, 1);
    default:
      return new THREE.BoxGeometry(1, 1, 1);
  }
}

/** The scene's content: background, ground, objects and lights. */
export function buildScene(layout: SceneSpec): THREE.Scene {
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(layout.environment.background);
  const ground = layout.environment.ground;
  if (ground.enabled) {
    const plane = new THREE.Mesh(
      new THREE.PlaneGeometry(ground.size, ground.size),
      new THREE.MeshStandardMaterial({ color: ground.color, roughness: ground.roughness, metalness: 0 }),
    );
    plane.rotation.x = -Math.PI / 2;
    plane.position.y = -0.01;
    plane.receiveShadow = true;
    scene.add(plane);
  }
  for (const o of layout.objects) {
    const m = o.material;
    const material = new THREE.MeshStandardMaterial({
      color: m.color,
      roughness: m.roughness,
      metalness: m.metalness,
      opacity: m.opacity,
      transparent: m.opacity < 1,
      side: o.primitive === 'plane' ? THREE.DoubleSide : THREE.FrontSide,
    });
    const mesh = new THREE.Mesh(geometryOf(o), material);
    mesh.position.set(...o.position);
    mesh.rotation.set(...o.rotation);
    mesh.scale.set(...o.scale);
    mesh.castShadow = o.primitive !== 'plane';
    mesh.receiveShadow = true;
    mesh.name = o.id;
    scene.add(mesh);
  }
  for (const l of layout.lights) {
    const target = new THREE.Vector3(...(l.target ?? DEFAULT_TARGET));
    if (l.type === 'ambient') {
      scene.add(new THREE.AmbientLight(l.color, l.intensity));
    } else if (l.type === 'directional') {
      const light = new THREE.DirectionalLight(l.color, l.intensity);
      light.position.set(...(l.position ?? [4, 6, 4]));
      light.castShadow = true;
      light.shadow.mapSize.set(512, 512);
      light.target.position.copy(target);
      scene.add(light, light.target);
    } else if (l.type === 'area') {
      const light = new THREE.RectAreaLight(l.color, l.intensity, l.width ?? 4, l.height ?? 4);
      light.position.set(...(l.position ?? [4, 6, 4]));
      light.lookAt(target);
      scene.add(light);
    } else {
      const light = new THREE.PointLight(l.color, l.intensity);
      light.position.set(...(l.position ?? [4, 5, 4]));
      light.castShadow = true;
      light.shadow.mapSize.set(512, 512);
      scene.add(light);
    }
  }
  return scene;
}

function disposeScene(scene: THREE.Scene): void {
  scene.traverse((o) => {
    if (o instanceof THREE.Mesh) {
      o.geometry.dispose();
      (o.material as THREE.Material).dispose();
    }
  });
}

/** A canvas scaled down so its long side is at most 4,096 pixels, as a PNG data URL. */
export function capturePng(source: HTMLCanvasElement, makeCanvas: () => HTMLCanvasElement = () => document.createElement('canvas')): string {
  const size = captureSize(source.width, source.height);
  if (size.width === source.width && size.height === source.height) return source.toDataURL('image/png');
  const out = makeCanvas();
  out.width = size.width;
  out.height = size.height;
  const ctx = out.getContext('2d');
  if (!ctx) throw new Error(viewportTexts.noCaptureCanvas);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(source, 0, 0, size.width, size.height);
  return out.toDataURL('image/png');
}

interface Live {
  renderer: THREE.WebGLRenderer;
  camera: THREE.PerspectiveCamera;
  controls: OrbitControls;
  scene: THREE.Scene | null;
  render(): void;
}

function applyCamera(live: Live, c: { position: Vec3; target: Vec3; fov: number; near?: number; far?: number }): void {
  live.camera.position.set(...c.position);
  live.camera.fov = c.fov;
  if (c.near !== undefined) live.camera.near = c.near;
  if (c.far !== undefined) live.camera.far = c.far;
  live.camera.updateProjectionMatrix();
  live.controls.target.set(...c.target);
  live.controls.update();
}

const round = (v: number) => Math.round(v * 10000) / 10000;

export default function ThreeSceneViewport({ sceneSpec, onReady, onInteractionStart, onCameraCommit, fallbackPreview }: SceneViewportProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const liveRef = useRef<Live | null>(null);
  const callbacks = useRef({ onReady, onInteractionStart, onCameraCommit });
  callbacks.current = { onReady, onInteractionStart, onCameraCommit };
  const [view, setView] = useState<'live' | 'no-webgl' | 'broken'>('live');

  // The renderer lives as long as the view.
  useEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    let renderer: THREE.WebGLRenderer;
    try {
      renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true, powerPreference: 'high-performance' });
    } catch (error) {
      console.warn('3D viewport without WebGL:', error);
      setView('no-webgl');
      return;
    }
    RectAreaLightUniformsLib.init();
    renderer.setPixelRatio(Math.min(1.5, Math.max(1, window.devicePixelRatio || 1)));
    renderer.shadowMap.enabled = true;
    renderer.domElement.setAttribute('data-three-scene-canvas', '');
    host.appendChild(renderer.domElement);
    const camera = new THREE.PerspectiveCamera(40, 1, 0.05, 80);
    const controls = new OrbitControls(camera, renderer.domElement);
    controls.enableDamping = false;
    controls.rotateSpeed = 0.78;
    controls.zoomSpeed = 0.82;
    controls.panSpeed = 0.72;
    const live: Live = {
      renderer,
      camera,
      controls,
      scene: null,
      render() {
        if (!live.scene) return;
        try {
          renderer.render(live.scene, camera);
        } catch (error) {
          console.error('3D viewport render failed:', error);
          setView('broken');
        }
      },
    };
    liveRef.current = live;
    const resize = () => {
      const w = Math.max(1, host.clientWidth);
      const h = Math.max(1, host.clientHeight);
      renderer.setSize(w, h, false);
      renderer.domElement.style.width = '100%';
      renderer.domElement.style.height = '100%';
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
      live.render();
    };
    const observer = new ResizeObserver(resize);
    observer.observe(host);
    resize();
    controls.addEventListener('change', () => live.render());
    controls.addEventListener('start', () => callbacks.current.onInteractionStart?.());
    controls.addEventListener('end', () => {
      const p = camera.position;
      const t = controls.target;
      callbacks.current.onCameraCommit?.({ position: [round(p.x), round(p.y), round(p.z)], target: [round(t.x), round(t.y), round(t.z)], fov: camera.fov });
    });
    const handle: SceneViewportHandle = {
      capture() {
        live.render();
        return capturePng(renderer.domElement);
      },
      resetCamera(c) {
        applyCamera(live, c);
        live.render();
      },
    };
    callbacks.current.onReady?.(handle);
    return () => {
      callbacks.current.onReady?.(null);
      observer.disconnect();
      controls.dispose();
      if (live.scene) disposeScene(live.scene);
      renderer.dispose();
      renderer.domElement.remove();
      liveRef.current = null;
    };
  }, []);

  // A new layout: new content and the layout's camera.
  useEffect(() => {
    const live = liveRef.current;
    if (!live) return;
    try {
      if (live.scene) disposeScene(live.scene);
      live.scene = buildScene(sceneSpec);
      applyCamera(live, sceneSpec.camera);
      setView('live');
      live.render();
    } catch (error) {
      console.error('3D viewport build failed:', error);
      setView('broken');
    }
  }, [sceneSpec]);

  return (
    <div
      ref={hostRef}
      className="canvas-scene__viewport"
      data-three-scene-viewport={view}
      data-three-scene-interactive="true"
      data-no-drag="true"
    >
      {view === 'broken' && <div className="canvas-scene__viewport-note">{viewportTexts.failed}</div>}
      {view === 'no-webgl' && (
        <>
          {fallbackPreview && <img className="canvas-scene__preview" src={fallbackPreview} alt="" draggable={false} />}
          <div className="canvas-scene__viewport-note" data-three-scene-no-webgl="">{viewportTexts.noWebGl}</div>
        </>
      )}
    </div>
  );
}
