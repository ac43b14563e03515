import { describe, expect, it } from 'vitest';

import { readSceneAnalysis, SceneAnalysisError, type SceneAnalysisV1 } from './sceneAnalysis';
import { mapAnalysisToScene } from './sceneMapping';
import { renderScenePreview } from './scenePreview';
import { defaultSceneSpec, sanitizeSceneSpec } from './sceneSpec';

const TAU = Math.PI * 2;

describe('the lenient scene reader', () => {
  it('a value that is no scene gives the default camera, ground and subject, and an ambient light', () => {
    const d = defaultSceneSpec();
    expect(sanitizeSceneSpec(null)).toEqual({ ...d, lights: [{ id: 'ambient', type: 'ambient', color: '#ffffff', intensity: 0.35 }] });
    expect(sanitizeSceneSpec(d)).toEqual(d);
    expect(sanitizeSceneSpec({ objects: [{ primitive: 'teapot' }] }).objects).toEqual(defaultSceneSpec().objects);
  });

  it.each<[string, string, string]>([
    ['cube', 'box', 'box'],
    ['RoundedBox', 'rounded_box', 'rounded_box'],
    ['rounded-box', 'rounded_box', 'rounded_box'],
    ['Ellipsoid', 'sphere', 'sphere'],
    ['disk', 'cylinder', 'cylinder'],
    ['ring', 'torus', 'torus'],
  ])('the primitive %s reads as %s', (given, expected) => {
    expect(sanitizeSceneSpec({ objects: [{ primitive: given }] }).objects[0]!.primitive).toBe(expected);
  });

  it('objects take defaults and bounds; repeated ids get suffixes', () => {
    const scene = sanitizeSceneSpec({
      objects: [
        { id: 'a', primitive: 'box', position: [99, '2', null], scale: [0, 30, 'x'], material: { color: 'chartreuse', opacity: 3 } },
        { id: 'a', primitive: 'torus', rotation: [10, 0, -10], arc: 99, thickness: 0 },
        ...Array.from({ length: 8 }, () => ({ primitive: 'sphere' })),
      ],
    });
    expect(scene.objects).toHaveLength(8);
    expect(scene.objects[0]).toMatchObject({ id: 'a', position: [20, 2, 0], scale: [0.05, 20, 1], material: { color: '#8b9199', opacity: 1, roughness: 0.55, metalness: 0.08 } });
    expect(scene.objects[1]).toMatchObject({ id: 'a-2', rotation: [TAU, 0, -TAU], arc: TAU, thickness: 0.04 });
    expect(scene.objects[2]!.id).toBe('object-3');
    expect(sanitizeSceneSpec({ objects: [{ primitive: 'box', material: { color: 'rgba(1,2,3,0.5)' } }] }).objects[0]!.material.color).toBe('rgba(1,2,3,0.5)');
  });

  it('six lights keep four, with an ambient light first when none was among them', () => {
    const lights = Array.from({ length: 6 }, (_, i) => ({ id: i === 0 ? 'ambient' : `l${i}`, type: 'point', intensity: 50 }));
    const scene = sanitizeSceneSpec({ lights });
    expect(scene.lights.map((l) => [l.id, l.type])).toEqual([
      ['ambient-fill', 'ambient'],
      ['ambient', 'point'],
      ['l1', 'point'],
      ['l2', 'point'],
    ]);
    expect(scene.lights[0]!.intensity).toBe(0.35);
    expect(scene.lights[1]).toMatchObject({ position: [4, 6, 4], intensity: 20 });
    const area = sanitizeSceneSpec({ lights: [{ type: 'area' }, { type: 'ambient' }] }).lights;
    expect(area[0]).toMatchObject({ id: 'light-1', target: [0, 0.7, 0], width: 4, height: 4, intensity: 2.4 });
    expect(area[1]!.intensity).toBe(0.45);
  });

  it('the camera keeps far beyond near', () => {
    expect(sanitizeSceneSpec({ camera: { near: 9, far: 2, fov: 1 } }).camera).toMatchObject({ near: 9, far: 10, fov: 15 });
  });
});

describe('the analysis reader', () => {
  const minimal = { composition: { subjectOrientation: 'side_left' } };

  it.each([
    ['a bare object', JSON.stringify(minimal)],
    ['a fenced answer', '```json\n' + JSON.stringify(minimal) + '\n```'],
    ['prose around one object', `好的：${JSON.stringify({ ...minimal, note: 'a } in text' })} 以上。`],
  ])('reads %s', (_, text) => {
    const a = readSceneAnalysis(text);
    expect(a.composition.subjectOrientation).toBe('side-left');
    expect(a.camera.azimuthDeg).toBe(82);
    expect(a.ground.horizonY).toBe(0.62);
  });

  it('fills the defaults, clamps numbers and reads numbers given as texts', () => {
    const a = readSceneAnalysis({
      camera: { elevationDeg: '120', shot: 'WIDE' },
      environment: { backgroundColor: '#ABC' },
      subject: { aspect: [20, '0.01'] },
      secondaryObjects: [
        { role: '花瓶', width: 0.03, height: 0.04 },
        { role: '瓶子', width: 0.2, height: 0.3 },
        { width: 0.2, height: 0.2 },
        { role: '背景板' },
      ],
    });
    expect(a.camera).toMatchObject({ elevationDeg: 75, shot: 'wide', azimuthDeg: 25, perspective: 'mild' });
    expect(a.environment.backgroundColor).toBe('#aabbcc');
    expect(a.subject.aspect).toEqual([8, 0.1, 1]);
    expect(a.secondaryObjects.map((o) => [o.role, o.shapeHint])).toEqual([
      ['瓶子', 'cylindrical'],
      ['support-3', 'box'],
      ['背景板', 'flat'],
    ]);
    expect(a.lighting).toEqual({ keyDirection: 'top-left', softness: 0.72, contrast: 0.35, fillStrength: 0.42 });
  });

  it.each([
    ['no object', 'sorry', 'root: missing JSON object'],
    ['empty groups', '{"composition": {}}', 'root: empty scene analysis'],
    ['a wrong enumeration', '{"camera": {"shot": "huge", "azimuthDeg": "x"}}', 'camera.azimuthDeg: expected a number\ncamera.shot: expected one of close, medium-close, medium, wide'],
  ])('%s fails with the details', (_, text, details) => {
    try {
      readSceneAnalysis(text);
      expect.unreachable();
    } catch (error) {
      expect(error).toBeInstanceOf(SceneAnalysisError);
      expect((error as SceneAnalysisError).message).toBe('模型没有返回可用的图片构图分析');
      expect((error as SceneAnalysisError).details.split('\n').sort()).toEqual(details.split('\n').sort());
    }
  });
});

const analysis = (change: (a: SceneAnalysisV1) => void = () => {}) => {
  const a = readSceneAnalysis({ composition: { subjectOrientation: 'front' } });
  change(a);
  return a;
};

describe('the mapping', () => {
  it('a frontal studio shot', () => {
    const scene = mapAnalysisToScene(
      analysis((a) => {
        a.camera.elevationDeg = 0;
        a.camera.perspective = 'flat';
        a.camera.horizonY = 0.62;
        a.composition.subjectCenter = [0.5, 0.5];
      }),
    );
    expect(scene.objects[0]).toMatchObject({
      id: 'subject-proxy',
      primitive: 'rounded_box',
      position: [0, 0.5, 0],
      rotation: [0, 0, 0],
      scale: [1.4, 1, 1],
      material: { color: '#8f949b', opacity: 0.9 },
    });
    expect(scene.camera.fov).toBe(28);
    expect(scene.camera.target).toEqual([0, 0.52, 0]);
    // 3.45 (medium-close) × (0.52 / 0.5)^0.45 straight ahead; near and far around the proxy.
    expect(scene.camera).toEqual({ position: [0, 0.52, 3.5114], target: [0, 0.52, 0], fov: 28, near: 1.38, far: 12 });
    expect(scene.lights.map((l) => l.id)).toEqual(['ambient-fill', 'key-area', 'opposite-fill']);
    expect(scene.lights[0]!.intensity).toBe(0.4812);
    expect(scene.lights[1]).toMatchObject({ type: 'area', position: [-4, 6.02, 3.2], intensity: 3.18, width: 6.432 });
    expect(scene.environment.background).toBe('#d8d8d8');
    expect(scene.environment.ground).toMatchObject({ enabled: true, size: 18, color: '#9c9c9c' });
  });

  it.each<[string, (a: SceneAnalysisV1) => void, Record<string, unknown>]>([
    ['a flat subject', (a) => (a.subject.shapeHint = 'flat'), { primitive: 'box', scale: [1.4, 1, 0.12] }],
    ['a tall subject', (a) => (a.subject.shapeHint = 'tall'), { primitive: 'box', scale: [1.4, 1.89, 1] }],
    ['a spherical subject', (a) => (a.subject.shapeHint = 'spherical'), { primitive: 'sphere', scale: [1.1333, 1.1333, 1.1333] }],
    ['a high subject without ground', (a) => {
      a.composition.subjectElevation = 'high';
      a.ground.visible = false;
    }, { position: [0, 0.1125, 0] }],
    ['a rear view', (a) => (a.composition.subjectOrientation = 'rear'), { rotation: [0, 3.1416, 0] }],
  ])('%s', (_, change, expected) => {
    expect(mapAnalysisToScene(analysis(change)).objects[0]).toMatchObject(expected);
  });

  it('secondary objects: flat ones become planes, depth order moves them', () => {
    const scene = mapAnalysisToScene(
      analysis((a) => {
        a.secondaryObjects = [
          { role: '桌面', center: [0.5, 0.9], width: 0.9, height: 0.1, depthOrder: 'front', shapeHint: 'flat' },
          { role: '瓶', center: [0.8, 0.5], width: 0.1, height: 0.3, depthOrder: 'behind', shapeHint: 'cylindrical' },
        ];
      }),
    );
    expect(scene.objects[1]).toMatchObject({ id: 'secondary-1', label: '桌面', primitive: 'plane', rotation: [-1.5708, 0, 0], scale: [2.4, 0.25, 0.06], position: [0, 0.125, 0.72] });
    expect(scene.objects[2]).toMatchObject({ primitive: 'cylinder', scale: [0.32, 0.75, 0.208], position: [1.05, 0.375, -0.72] });
  });

  it('is the same for the same analysis, and the camera holds every object', () => {
    const a = analysis((x) => (x.camera.shot = 'close'));
    expect(mapAnalysisToScene(a)).toEqual(mapAnalysisToScene(a));
    const scene = mapAnalysisToScene(a);
    const d = Math.hypot(...scene.camera.position.map((p, i) => p - scene.camera.target[i]!));
    expect(d).toBeGreaterThanOrEqual(2.2);
    expect(scene.camera.near).toBeGreaterThanOrEqual(0.02);
    expect(scene.camera.far).toBeGreaterThanOrEqual(12);
  });
});

describe('the SVG preview', () => {
  it('draws the background, the ground band and escapes colours', () => {
    const scene = sanitizeSceneSpec({ objects: [{ primitive: 'sphere' }, { primitive: 'cone' }] });
    const svg = decodeURIComponent(renderScenePreview(scene).replace('data:image/svg+xml;charset=utf-8,', ''));
    expect(svg).toContain('width="460" height="340"');
    expect(svg).toContain('fill="#d9d9d9"');
    expect(svg).toContain('data-ground');
    expect(svg).toContain('<ellipse cx="230" cy="191.5" rx="21" ry="18"');
    expect(svg).toContain('<polygon');
    expect(svg).toContain('3D COMPOSITION');
    const off = sanitizeSceneSpec({ environment: { ground: { enabled: false } } });
    expect(decodeURIComponent(renderScenePreview(off))).not.toContain('data-ground');
  });
});
