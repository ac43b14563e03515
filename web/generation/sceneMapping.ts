// The fixed mapping of a picture's composition to a scene of proxy shapes, a camera and lights:
// the model only describes the picture, this code decides every number of the scene.
import type { SceneAnalysisV1 } from './sceneAnalysis';
import { sanitizeSceneSpec, type SceneLight, type SceneObject, type SceneSpec, type Vec3 } from './sceneSpec';

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const r4 = (v: number) => Math.round(v * 10_000) / 10_000;
const deg = (d: number) => (d * Math.PI) / 180;

const YAW: Record<SceneAnalysisV1['composition']['subjectOrientation'], number> = {
  front: 0,
  'front-left': -0.28,
  'front-right': 0.28,
  'side-left': -Math.PI / 2,
  'side-right': Math.PI / 2,
  rear: Math.PI,
  unknown: 0,
};
const FOV = { flat: 28, mild: 35, moderate: 44, strong: 56 } as const;
const SHOT_DISTANCE = { close: 2.7, 'medium-close': 3.45, medium: 4.35, wide: 5.8 } as const;
const SLOPE = { flat: 0, 'slight-up': 4, 'slight-down': -4 } as const;
const KEY_OFFSET: Record<SceneAnalysisV1['lighting']['keyDirection'], Vec3> = {
  front: [0, 3.8, 5],
  'front-left': [-4.2, 3.8, 4.6],
  'front-right': [4.2, 3.8, 4.6],
  left: [-5, 3.2, 1.5],
  right: [5, 3.2, 1.5],
  top: [0, 6, 1.2],
  'top-left': [-4, 5.5, 3.2],
  'top-right': [4, 5.5, 3.2],
  'rear-left': [-4.2, 4, -4.5],
  'rear-right': [4.2, 4, -4.5],
};

function scaledColour(hex: string, factor: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) return '#d8d8d8';
  const n = parseInt(m[1]!, 16);
  const channel = (shift: number) => clamp(Math.round(((n >> shift) & 255) * factor), 0, 255).toString(16).padStart(2, '0');
  return `#${channel(16)}${channel(8)}${channel(0)}`;
}

const roundVec = (v: Vec3): Vec3 => [r4(v[0]), r4(v[1]), r4(v[2])];

export function mapAnalysisToScene(a: SceneAnalysisV1): SceneSpec {
  const groundVisible = a.ground.visible;
  const [cx, cy] = a.composition.subjectCenter;

  // 1. The subject's proxy.
  const [aw, ah, ad] = a.subject.aspect;
  const s = Math.max(0.1, ah);
  let width = clamp(aw / s, 0.28, 3.2);
  let height = 1;
  let depth = clamp(ad / s, 0.18, 2.6);
  let primitive: SceneObject['primitive'] = 'rounded_box';
  switch (a.subject.shapeHint) {
    case 'box':
      primitive = 'box';
      break;
    case 'flat':
      primitive = 'box';
      depth = Math.min(depth, 0.12);
      break;
    case 'tall':
      primitive = 'box';
      height = Math.max(1, width * 1.35);
      break;
    case 'cylindrical':
      primitive = 'cylinder';
      break;
    case 'spherical': {
      primitive = 'sphere';
      const size = clamp((width + height + depth) / 3, 0.65, 1.5);
      width = height = depth = size;
      break;
    }
    default:
      primitive = 'rounded_box';
  }
  const elevationLift = a.composition.subjectElevation === 'high' ? 0.18 : a.composition.subjectElevation === 'low' ? -0.12 : 0;
  const lift = (0.5 - cy) * 1.35 + elevationLift;
  const subject: SceneObject = {
    id: 'subject-proxy',
    label: '主体构图体块',
    primitive,
    position: roundVec([(cx - 0.5) * 2.25, groundVisible ? Math.max(height / 2, height / 2 + lift) : lift, 0]),
    rotation: [0, r4(YAW[a.composition.subjectOrientation]), 0],
    scale: roundVec([width, height, depth]),
    material: { color: '#8f949b', roughness: 0.62, metalness: 0.04, opacity: 0.9 },
  };

  // 2. Secondary objects.
  const secondary: SceneObject[] = a.secondaryObjects.map((o, i) => {
    const w = clamp(o.width * 3.2, 0.12, 2.4);
    const h = clamp(o.height * 2.5, 0.1, 2.1);
    const d = o.shapeHint === 'flat' ? 0.06 : clamp(Math.min(w, h) * 0.65, 0.1, 1.1);
    const lifted = (0.5 - o.center[1]) * 2.2;
    const z = o.depthOrder === 'front' ? 0.72 : o.depthOrder === 'behind' ? -0.72 : 0;
    return {
      id: `secondary-${i + 1}`,
      label: o.role,
      primitive: o.shapeHint === 'cylindrical' ? 'cylinder' : o.shapeHint === 'flat' ? 'plane' : 'box',
      position: roundVec([(o.center[0] - 0.5) * 3.5, groundVisible ? Math.max(h / 2, h / 2 + lifted) : lifted, z]),
      rotation: [o.shapeHint === 'flat' ? r4(-Math.PI / 2) : 0, 0, 0],
      scale: roundVec([w, h, d]),
      material: { color: '#a3a7ac', roughness: 0.72, metalness: 0.02, opacity: 0.82 },
    };
  });

  // 3. The camera.
  const fov = clamp(FOV[a.camera.perspective], 25, 60);
  const elevation = clamp(a.camera.elevationDeg + SLOPE[a.ground.slope] + (0.62 - a.camera.horizonY) * 22, -65, 70);
  const azimuth = clamp(a.camera.azimuthDeg, -180, 180);
  const sizeFactor = clamp(
    (0.52 / clamp(Math.max(a.composition.subjectWidth, a.composition.subjectHeight), 0.12, 0.9)) ** 0.45,
    0.72,
    1.55,
  );
  let distance = SHOT_DISTANCE[a.camera.shot] * sizeFactor;
  const target: Vec3 = [0, Math.max(0.15, height * 0.52 + (cy - 0.5) * 0.55), 0];
  const direction: Vec3 = [
    Math.cos(deg(elevation)) * Math.sin(deg(azimuth)),
    Math.sin(deg(elevation)),
    Math.cos(deg(elevation)) * Math.cos(deg(azimuth)),
  ];

  // 4. Lights.
  const { softness: S, contrast: C, fillStrength: F } = a.lighting;
  const offset = KEY_OFFSET[a.lighting.keyDirection];
  const lights: SceneLight[] = [
    { id: 'ambient-fill', type: 'ambient', color: '#ffffff', intensity: r4(0.22 + F * (0.72 - C * 0.28)) },
    {
      id: 'key-area',
      type: 'area',
      position: roundVec([target[0] + offset[0], target[1] + offset[1], target[2] + offset[2]]),
      target: roundVec(target),
      color: '#ffffff',
      intensity: r4(2.2 + C * 2.8),
      width: r4(2.4 + S * 5.6),
      height: r4(2.4 + S * 5.6),
    },
    {
      id: 'opposite-fill',
      type: 'point',
      position: roundVec([target[0] - offset[0] * 0.62, target[1] + Math.max(1.2, offset[1] * 0.55), target[2] - offset[2] * 0.35]),
      color: '#ffffff',
      intensity: r4(0.25 + F * (1.45 - C * 0.72)),
    },
  ];

  // 5. Environment.
  const brightness = a.environment.backgroundBrightness;
  const background = scaledColour(a.environment.backgroundColor, clamp(brightness, 0, 1) / 0.8);
  const groundColour = scaledColour(a.environment.backgroundColor, Math.max(0.1, brightness - 0.08));

  // 6. Framing: far enough back to hold every object, near and far around them.
  const objects = [subject, ...secondary];
  let halfHeight = 0.5;
  let radius = 0.5;
  for (const o of objects) {
    const [hx, hy, hz] = [o.scale[0] / 2, o.scale[1] / 2, o.scale[2] / 2];
    const [dx, dy, dz] = [o.position[0] - target[0], o.position[1] - target[1], o.position[2] - target[2]];
    halfHeight = Math.max(halfHeight, Math.abs(dy) + hy, (Math.abs(dx) + hx) / (4 / 3));
    radius = Math.max(radius, Math.hypot(hx, hy, hz) + Math.hypot(dx, dy, dz));
  }
  distance = clamp(Math.max(distance, (halfHeight / Math.tan(deg(fov) / 2)) * 1.14), 2.2, 30);
  const near = clamp(distance - radius * 2.1, 0.02, Math.max(0.02, distance * 0.7));
  const far = clamp(Math.max(distance + radius * 4.5, near + 10), 12, 160);
  const position: Vec3 = [
    target[0] + distance * direction[0],
    Math.max(0.12, target[1] + distance * direction[1]),
    target[2] + distance * direction[2],
  ];

  return sanitizeSceneSpec({
    version: 1,
    camera: { position: roundVec(position), target: roundVec(target), fov: r4(fov), near: r4(near), far: r4(far) },
    environment: {
      background,
      ground: { enabled: groundVisible, color: groundColour, size: 18, roughness: r4(0.68 + S * 0.22) },
    },
    objects,
    lights,
  });
}
