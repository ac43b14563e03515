// The vision model's description of a picture's 2D composition, read leniently: fenced or
// wrapped JSON, numbers as texts, enumerations in any case, values clamped, defaults filled in.
export type Orientation = 'front' | 'front-left' | 'front-right' | 'side-left' | 'side-right' | 'rear' | 'unknown';
export type KeyDirection = 'front' | 'front-left' | 'front-right' | 'left' | 'right' | 'top' | 'top-left' | 'top-right' | 'rear-left' | 'rear-right';
export type ShapeHint = 'box' | 'rounded-box' | 'flat' | 'tall' | 'cylindrical' | 'spherical' | 'organic';

export interface SecondaryObject {
  role: string;
  center: [number, number];
  width: number;
  height: number;
  depthOrder: 'front' | 'same' | 'behind';
  shapeHint: 'box' | 'flat' | 'cylindrical';
}

export interface SceneAnalysisV1 {
  version: 1;
  composition: {
    subjectCenter: [number, number];
    subjectWidth: number;
    subjectHeight: number;
    subjectOrientation: Orientation;
    subjectElevation: 'low' | 'center' | 'high';
  };
  camera: { azimuthDeg: number; elevationDeg: number; shot: 'close' | 'medium-close' | 'medium' | 'wide'; perspective: 'flat' | 'mild' | 'moderate' | 'strong'; horizonY: number };
  ground: { visible: boolean; horizonY: number; slope: 'flat' | 'slight-up' | 'slight-down' };
  environment: { backgroundColor: string; backgroundBrightness: number };
  lighting: { keyDirection: KeyDirection; softness: number; contrast: number; fillStrength: number };
  subject: { shapeHint: ShapeHint; aspect: [number, number, number] };
  secondaryObjects: SecondaryObject[];
}

export const ANALYSIS_ERROR = '模型没有返回可用的图片构图分析';

/** A failed reading: the user's text, with the problems one per line. */
export class SceneAnalysisError extends Error {
  constructor(readonly details: string) {
    super(ANALYSIS_ERROR);
  }
}

const AZIMUTH_BY_ORIENTATION: Record<Orientation, number> = {
  front: 0,
  'front-left': 32,
  'front-right': -32,
  'side-left': 82,
  'side-right': -82,
  rear: 180,
  unknown: 25,
};

function stripFences(text: string): string {
  return text.replace(/```(?:json|JSON)?\s*/g, '').replace(/```/g, '').trim();
}

/** The first balanced {...} of a text, braces counted outside strings. */
export function firstJsonObject(text: string): string | null {
  const start = text.indexOf('{');
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  let escaped = false;
  for (let i = start; i < text.length; i += 1) {
    const c = text[i]!;
    if (inString) {
      if (escaped) escaped = false;
      else if (c === '\\') escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{') depth += 1;
    else if (c === '}') {
      depth -= 1;
      if (depth === 0) return text.slice(start, i + 1);
    }
  }
  return null;
}

function parseAnswer(answer: unknown): unknown {
  if (answer && typeof answer === 'object') return answer;
  if (typeof answer !== 'string') return null;
  const text = stripFences(answer);
  try {
    return JSON.parse(text);
  } catch {
    const found = firstJsonObject(text);
    if (!found) return null;
    try {
      return JSON.parse(found);
    } catch {
      return null;
    }
  }
}

type Loose = Record<string, unknown>;
const obj = (v: unknown): Loose => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Loose) : {});
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

class Reader {
  readonly problems: string[] = [];

  num(path: string, value: unknown, fallback: number, lo: number, hi: number): number {
    if (value === undefined || value === null) return fallback;
    const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : Number.NaN;
    if (!Number.isFinite(n)) {
      this.problems.push(`${path}: expected a number`);
      return fallback;
    }
    return clamp(n, lo, hi);
  }

  pick<T extends string>(path: string, value: unknown, allowed: readonly T[], fallback: T): T {
    if (value === undefined || value === null) return fallback;
    const text = String(value).trim().toLowerCase().replace(/_/g, '-') as T;
    if (allowed.includes(text)) return text;
    this.problems.push(`${path}: expected one of ${allowed.join(', ')}`);
    return fallback;
  }

  pair(path: string, value: unknown, fallback: [number, number]): [number, number] {
    if (value === undefined || value === null) return [...fallback];
    if (!Array.isArray(value)) {
      this.problems.push(`${path}: expected [x, y]`);
      return [...fallback];
    }
    return [this.num(`${path}[0]`, value[0], fallback[0], 0, 1), this.num(`${path}[1]`, value[1], fallback[1], 0, 1)];
  }
}

function hexColour(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim().toLowerCase();
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(text);
  if (short) return `#${short[1]}${short[1]}${short[2]}${short[2]}${short[3]}${short[3]}`;
  return /^#[0-9a-f]{6}$/.test(text) ? text : null;
}

function shapeByRole(role: string): SecondaryObject['shapeHint'] {
  if (/surface|ground|backdrop|平面|背景|地面/i.test(role)) return 'flat';
  if (/pole|bottle|column|杆|瓶|柱/i.test(role)) return 'cylindrical';
  return 'box';
}

/** The analysis in an answer (text or object); throws a `SceneAnalysisError` when there is none. */
export function readSceneAnalysis(answer: unknown): SceneAnalysisV1 {
  const parsed = parseAnswer(answer);
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new SceneAnalysisError('root: missing JSON object');
  const root = parsed as Loose;
  const groups = ['composition', 'camera', 'ground', 'environment', 'lighting', 'subject'];
  if (!groups.some((g) => Object.keys(obj(root[g])).length > 0)) throw new SceneAnalysisError('root: empty scene analysis');
  const r = new Reader();
  const co = obj(root.composition);
  const ca = obj(root.camera);
  const gr = obj(root.ground);
  const en = obj(root.environment);
  const li = obj(root.lighting);
  const su = obj(root.subject);
  const orientation = r.pick('composition.subjectOrientation', co.subjectOrientation,
    ['front', 'front-left', 'front-right', 'side-left', 'side-right', 'rear', 'unknown'] as const, 'unknown');
  const horizonY = r.num('camera.horizonY', ca.horizonY, 0.62, 0, 1);
  const aspectIn = Array.isArray(su.aspect) ? su.aspect : [];
  const secondary: SecondaryObject[] = [];
  (Array.isArray(root.secondaryObjects) ? root.secondaryObjects : []).slice(0, 4).forEach((entry, i) => {
    const o = obj(entry);
    const path = `secondaryObjects[${i}]`;
    const width = r.num(`${path}.width`, o.width, 0.16, 0.02, 0.95);
    const height = r.num(`${path}.height`, o.height, 0.12, 0.02, 0.95);
    if (width * height < 0.0015) return;
    const role = (typeof o.role === 'string' && o.role.trim() ? o.role.trim() : `support-${i + 1}`).slice(0, 80);
    secondary.push({
      role,
      center: r.pair(`${path}.center`, o.center, [0.5, 0.65]),
      width,
      height,
      depthOrder: r.pick(`${path}.depthOrder`, o.depthOrder, ['front', 'same', 'behind'] as const, 'same'),
      shapeHint: o.shapeHint === undefined || o.shapeHint === null
        ? shapeByRole(role)
        : r.pick(`${path}.shapeHint`, o.shapeHint, ['box', 'flat', 'cylindrical'] as const, shapeByRole(role)),
    });
  });
  const analysis: SceneAnalysisV1 = {
    version: 1,
    composition: {
      subjectCenter: r.pair('composition.subjectCenter', co.subjectCenter, [0.5, 0.55]),
      subjectWidth: r.num('composition.subjectWidth', co.subjectWidth, 0.5, 0.05, 0.95),
      subjectHeight: r.num('composition.subjectHeight', co.subjectHeight, 0.4, 0.05, 0.95),
      subjectOrientation: orientation,
      subjectElevation: r.pick('composition.subjectElevation', co.subjectElevation, ['low', 'center', 'high'] as const, 'center'),
    },
    camera: {
      azimuthDeg: r.num('camera.azimuthDeg', ca.azimuthDeg, AZIMUTH_BY_ORIENTATION[orientation], -180, 180),
      elevationDeg: r.num('camera.elevationDeg', ca.elevationDeg, 10, -75, 75),
      shot: r.pick('camera.shot', ca.shot, ['close', 'medium-close', 'medium', 'wide'] as const, 'medium-close'),
      perspective: r.pick('camera.perspective', ca.perspective, ['flat', 'mild', 'moderate', 'strong'] as const, 'mild'),
      horizonY,
    },
    ground: {
      visible: typeof gr.visible === 'boolean' ? gr.visible : gr.visible === 'false' ? false : true,
      horizonY: r.num('ground.horizonY', gr.horizonY, horizonY, 0, 1),
      slope: r.pick('ground.slope', gr.slope, ['flat', 'slight-up', 'slight-down'] as const, 'flat'),
    },
    environment: {
      backgroundColor: hexColour(en.backgroundColor) ?? '#d8d8d8',
      backgroundBrightness: r.num('environment.backgroundBrightness', en.backgroundBrightness, 0.8, 0, 1),
    },
    lighting: {
      keyDirection: r.pick('lighting.keyDirection', li.keyDirection,
        ['front', 'front-left', 'front-right', 'left', 'right', 'top', 'top-left', 'top-right', 'rear-left', 'rear-right'] as const, 'top-left'),
      softness: r.num('lighting.softness', li.softness, 0.72, 0, 1),
      contrast: r.num('lighting.contrast', li.contrast, 0.35, 0, 1),
      fillStrength: r.num('lighting.fillStrength', li.fillStrength, 0.42, 0, 1),
    },
    subject: {
      shapeHint: r.pick('subject.shapeHint', su.shapeHint, ['box', 'rounded-box', 'flat', 'tall', 'cylindrical', 'spherical', 'organic'] as const, 'rounded-box'),
      aspect: [
        r.num('subject.aspect[0]', aspectIn[0], 1.4, 0.1, 8),
        r.num('subject.aspect[1]', aspectIn[1], 1, 0.1, 8),
        r.num('subject.aspect[2]', aspectIn[2], 1, 0.1, 8),
      ],
    },
    secondaryObjects: secondary,
  };
  if (r.problems.length > 0) throw new SceneAnalysisError(r.problems.join('\n'));
  return analysis;
}
