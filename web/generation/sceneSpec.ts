// The 3D scene node's scene: the strict shape, the default scene and the lenient reader that
// repairs any value into a valid scene (specs from the model, from storage and from the sliders).
export type Vec3 = [number, number, number];
export type Primitive = 'box' | 'rounded_box' | 'sphere' | 'cylinder' | 'plane' | 'capsule' | 'cone' | 'torus';
export type LightType = 'ambient' | 'directional' | 'point' | 'area';

export interface SceneMaterial {
  color: string;
  roughness: number;
  metalness: number;
  opacity: number;
}

export interface SceneObject {
  id: string;
  label?: string;
  primitive: Primitive;
  position: Vec3;
  rotation: Vec3;
  scale: Vec3;
  arc?: number;
  thickness?: number;
  material: SceneMaterial;
}

export interface SceneLight {
  id: string;
  type: LightType;
  position?: Vec3;
  target?: Vec3;
  color: string;
  intensity: number;
  width?: number;
  height?: number;
}

export interface SceneSpec {
  version: 1;
  camera: { position: Vec3; target: Vec3; fov: number; near: number; far: number };
  environment: { background: string; ground: { enabled: boolean; color: string; size: number; roughness: number } };
  objects: SceneObject[];
  lights: SceneLight[];
}

const TAU = Math.PI * 2;

export function defaultSceneSpec(): SceneSpec {
  return {
    version: 1,
    camera: { position: [4, 3, 5], target: [0, 0.7, 0], fov: 40, near: 0.05, far: 80 },
    environment: { background: '#d9d9d9', ground: { enabled: true, color: '#d2d2d0', size: 20, roughness: 0.82 } },
    objects: [
      {
        id: 'subject',
        label: '主体',
        primitive: 'rounded_box',
        position: [0, 0.75, 0],
        rotation: [0, 0, 0],
        scale: [2.2, 1.5, 1.6],
        material: { color: '#8b9199', roughness: 0.55, metalness: 0.08, opacity: 1 },
      },
    ],
    lights: [
      { id: 'ambient', type: 'ambient', color: '#ffffff', intensity: 0.42 },
      { id: 'main', type: 'directional', position: [4, 7, 5], target: [0, 0.7, 0], color: '#ffffff', intensity: 2.4 },
    ],
  };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

function num(value: unknown, fallback: number, lo: number, hi: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : Number.NaN;
  return Number.isFinite(n) ? clamp(n, lo, hi) : fallback;
}

function vec(value: unknown, fallback: Vec3, lo: number, hi: number): Vec3 {
  if (typeof value === 'number' && Number.isFinite(value)) return [clamp(value, lo, hi), clamp(value, lo, hi), clamp(value, lo, hi)];
  if (!Array.isArray(value)) return [...fallback];
  return [0, 1, 2].map((i) => num(value[i], fallback[i]!, lo, hi)) as Vec3;
}

const COLOUR_NAMES = new Set([
  'black', 'white', 'gray', 'grey', 'red', 'green', 'blue', 'yellow', 'orange', 'purple', 'pink', 'cyan', 'magenta',
  'navy', 'teal', 'silver', 'maroon', 'olive',
]);
const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNCTIONAL = /^(?:rgba?|hsla?)\([^()]*\)$/i;

export function sceneColour(value: unknown, fallback: string): string {
  if (typeof value !== 'string') return fallback;
  const text = value.trim();
  if (!text || text.length > 48) return fallback;
  if (HEX.test(text) || FUNCTIONAL.test(text) || COLOUR_NAMES.has(text.toLowerCase())) return text;
  return fallback;
}

const PRIMITIVE_ALIASES: Record<string, Primitive> = {
  box: 'box',
  cube: 'box',
  rounded_box: 'rounded_box',
  roundedbox: 'rounded_box',
  'rounded-box': 'rounded_box',
  sphere: 'sphere',
  ellipsoid: 'sphere',
  oval: 'sphere',
  cylinder: 'cylinder',
  disc: 'cylinder',
  disk: 'cylinder',
  plane: 'plane',
  capsule: 'capsule',
  cone: 'cone',
  torus: 'torus',
  ring: 'torus',
};

const LIGHT_TYPES = new Set<LightType>(['ambient', 'directional', 'point', 'area']);

const record = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function uniqueId(id: string, taken: Set<string>): string {
  let out = id;
  for (let n = 2; taken.has(out); n += 1) out = `${id}-${n}`;
  taken.add(out);
  return out;
}

function idText(value: unknown, fallback: string): string {
  const text = typeof value === 'string' ? value.trim() : '';
  return (text || fallback).slice(0, 80);
}

/** Any value as a valid scene: unknown parts take the defaults, numbers their bounds. */
export function sanitizeSceneSpec(value: unknown): SceneSpec {
  const input = record(value);
  const d = defaultSceneSpec();
  const taken = new Set<string>();

  const objects: SceneObject[] = [];
  list(input.objects)
    .slice(0, 8)
    .forEach((entry, index) => {
      const o = record(entry);
      const primitive = PRIMITIVE_ALIASES[String(o.primitive ?? '').trim().toLowerCase()];
      if (!primitive) return;
      const m = record(o.material);
      const out: SceneObject = {
        id: uniqueId(idText(o.id, `object-${index + 1}`), taken),
        primitive,
        position: vec(o.position, [0, 0.5, 0], -20, 20),
        rotation: vec(o.rotation, [0, 0, 0], -TAU, TAU),
        scale: vec(o.scale, [1, 1, 1], 0.05, 20),
        material: {
          color: sceneColour(m.color, '#8b9199'),
          roughness: num(m.roughness, 0.55, 0, 1),
          metalness: num(m.metalness, 0.08, 0, 1),
          opacity: num(m.opacity, 1, 0, 1),
        },
      };
      if (typeof o.label === 'string') out.label = o.label.slice(0, 120);
      if (primitive === 'torus') {
        out.arc = num(o.arc, TAU, 0.2, TAU);
        out.thickness = num(o.thickness, 0.14, 0.04, 0.45);
      }
      objects.push(out);
    });
  if (objects.length === 0) objects.push(...d.objects);

  let lights: SceneLight[] = [];
  for (const entry of list(input.lights)) {
    if (lights.length >= 4) break;
    const l = record(entry);
    const type = String(l.type ?? '').trim().toLowerCase() as LightType;
    if (!LIGHT_TYPES.has(type)) continue;
    const light: SceneLight = {
      id: uniqueId(idText(l.id, `light-${lights.length + 1}`), taken),
      type,
      color: sceneColour(l.color, '#ffffff'),
      intensity: num(l.intensity, type === 'ambient' ? 0.45 : 2.4, 0, 20),
    };
    if (type !== 'ambient') light.position = vec(l.position, [4, 6, 4], -20, 20);
    if (type === 'directional' || type === 'area') light.target = vec(l.target, [0, 0.7, 0], -20, 20);
    else if (type === 'point' && l.target !== undefined) light.target = vec(l.target, [0, 0.7, 0], -20, 20);
    if (type === 'area') {
      light.width = num(l.width, 4, 0.1, 50);
      light.height = num(l.height, 4, 0.1, 50);
    }
    lights.push(light);
  }
  if (!lights.some((l) => l.type === 'ambient')) {
    const id = taken.has('ambient') ? 'ambient-fill' : 'ambient';
    taken.add(id);
    const fill: SceneLight = { id, type: 'ambient', color: '#ffffff', intensity: 0.35 };
    lights = [fill, ...lights].slice(0, 4);
  }

  const c = record(input.camera);
  const near = num(c.near, d.camera.near, 0.001, 10);
  const far = Math.max(near + 1, num(c.far, d.camera.far, 1, 500));
  const env = record(input.environment);
  const ground = record(env.ground);
  return {
    version: 1,
    camera: {
      position: vec(c.position, d.camera.position, -20, 20),
      target: vec(c.target, d.camera.target, -20, 20),
      fov: num(c.fov, d.camera.fov, 15, 100),
      near,
      far: Math.min(500, far),
    },
    environment: {
      background: sceneColour(env.background, d.environment.background),
      ground: {
        enabled: typeof ground.enabled === 'boolean' ? ground.enabled : d.environment.ground.enabled,
        color: sceneColour(ground.color, d.environment.ground.color),
        size: num(ground.size, d.environment.ground.size, 1, 100),
        roughness: num(ground.roughness, d.environment.ground.roughness, 0, 1),
      },
    },
    objects,
    lights,
  };
}
