// The flat SVG picture of a scene that a 3D node shows until its live view has drawn (and where
// the display offers no WebGL at all).
import type { SceneSpec } from './sceneSpec';

const W = 460;
const H = 340;

const xml = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&apos;');
const f = (n: number) => String(Math.round(n * 100) / 100);

function shape(o: SceneSpec['objects'][number]): string {
  const [px, py, pz] = o.position;
  const cx = 230 + px * 22 + pz * 7;
  const cy = 205 - py * 27 + pz * 10;
  const w = Math.max(16, o.scale[0] * 42);
  const h = Math.max(14, o.scale[1] * 36);
  const x = cx - w / 2;
  const y = cy - h / 2;
  const fill = `fill="${xml(o.material.color)}" fill-opacity="${f(o.material.opacity)}" stroke="#5f646b" stroke-opacity="0.35"`;
  switch (o.primitive) {
    case 'sphere':
      return `<ellipse cx="${f(cx)}" cy="${f(cy)}" rx="${f(w / 2)}" ry="${f(h / 2)}" ${fill}/>`;
    case 'cylinder':
      return `<rect x="${f(x)}" y="${f(y)}" width="${f(w)}" height="${f(h)}" ${fill}/><ellipse cx="${f(cx)}" cy="${f(y)}" rx="${f(w / 2)}" ry="${f(Math.min(10, h / 5))}" ${fill}/>`;
    case 'capsule':
      return `<rect x="${f(x)}" y="${f(y)}" width="${f(w)}" height="${f(h)}" rx="${f(Math.min(w, h) / 2)}" ${fill}/>`;
    case 'cone':
      return `<polygon points="${f(cx)},${f(y)} ${f(x + w)},${f(y + h)} ${f(x)},${f(y + h)}" ${fill}/>`;
    case 'torus':
      return `<ellipse cx="${f(cx)}" cy="${f(cy)}" rx="${f(w / 2)}" ry="${f(h / 2)}" fill="none" stroke="${xml(o.material.color)}" stroke-width="${f(Math.max(3, Math.min(w, h) * (o.thickness ?? 0.14)))}"/>`;
    case 'plane':
      return `<polygon points="${f(x + w * 0.18)},${f(y)} ${f(x + w)},${f(y)} ${f(x + w * 0.82)},${f(y + h)} ${f(x)},${f(y + h)}" ${fill}/>`;
    case 'rounded_box':
      return `<rect x="${f(x)}" y="${f(y)}" width="${f(w)}" height="${f(h)}" rx="${f(Math.min(12, w / 5))}" ${fill}/>`;
    default:
      return `<rect x="${f(x)}" y="${f(y)}" width="${f(w)}" height="${f(h)}" ${fill}/>`;
  }
}

/** A 460 × 340 SVG of the scene as a data URL. */
export function renderScenePreview(scene: SceneSpec): string {
  const ground = scene.environment.ground;
  const parts = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">`,
    `<rect width="${W}" height="${H}" fill="${xml(scene.environment.background)}"/>`,
    ground.enabled ? `<rect data-ground="" x="0" y="214" width="${W}" height="${H - 214}" fill="${xml(ground.color)}"/>` : '',
    `<ellipse cx="230" cy="226" rx="120" ry="18" fill="#000" fill-opacity="0.12"/>`,
    ...scene.objects.slice(0, 8).map(shape),
    '<path d="M16 16h18M16 16v18M444 16h-18M444 16v18M16 324h18M16 324v-18M444 324h-18M444 324v-18" stroke="#555" stroke-width="2" fill="none"/>',
    '<text x="230" y="318" text-anchor="middle" font-family="sans-serif" font-size="12" fill="#555">3D COMPOSITION</text>',
    '</svg>',
  ];
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(parts.join(''))}`;
}
