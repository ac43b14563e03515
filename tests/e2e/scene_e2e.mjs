// End-to-end test of the canvas's 3D scene node in the real window under Xvfb, against a fake
// OpenAI-compatible vision provider on loopback. The user selects two pictures on the board, makes
// a 3D scene node of them from the node menu, asks for a scene and sees it drawn in the live view,
// saves the view as an image node, and does it again round after round (each answer describes a
// different picture, so each scene is drawn differently), orbiting the camera in between.
//
//   node scene_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { clickWith, dragElement, enterBoard, imageNode, makeImages, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, startSecretService, until } from './harness.mjs';
import { mainWindowGeometry, sh } from './x_input.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-scene-e2e.png');
const checks = new Checks('scene-e2e');
const check = (...a) => checks.check(...a);

const KEY = 'sk-local-scene-0123456789';
const MODEL = 'vision-local';
const TOOL = 'submit_three_scene_analysis';
// One answer per round: the background and the subject's shape and place differ each time.
const ROUNDS = [
  { background: '#2a5599', shape: 'spherical', center: [0.5, 0.5] },
  { background: '#993322', shape: 'box', center: [0.42, 0.52] },
  { background: '#227744', shape: 'cylindrical', center: [0.58, 0.5] },
];

function analysis(round) {
  const r = ROUNDS[round % ROUNDS.length];
  return {
    version: 1,
    composition: { subjectCenter: r.center, subjectWidth: 0.5, subjectHeight: 0.5, subjectOrientation: 'front', subjectElevation: 'center' },
    camera: { azimuthDeg: 10, elevationDeg: 12, shot: 'medium', perspective: 'mild', horizonY: 0.6 },
    ground: { visible: false, horizonY: 0.6, slope: 'flat' },
    environment: { backgroundColor: r.background, backgroundBrightness: 0.8 },
    lighting: { keyDirection: 'top-left', softness: 0.6, contrast: 0.4, fillStrength: 0.5 },
    subject: { shapeHint: r.shape, aspect: [1.2, 1, 1] },
    secondaryObjects: [],
  };
}

/** The provider: each chat request is recorded and answered with the round's analysis as a tool call. */
async function startFakeProvider() {
  const chats = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) return send(200, { data: [{ id: MODEL }] });
      if (!req.url.startsWith('/v1/chat/completions')) return send(404, { error: { message: 'no such route' } });
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {}
      const round = chats.length;
      chats.push({ body: parsed, auth: req.headers.authorization ?? '' });
      return send(200, {
        id: `chat-${round}`,
        object: 'chat.completion',
        model: MODEL,
        choices: [{
          index: 0,
          finish_reason: 'tool_calls',
          message: { role: 'assistant', content: null, tool_calls: [{ id: `call-${round}`, type: 'function', function: { name: TOOL, arguments: JSON.stringify(analysis(round)) } }] },
        }],
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, chats, base: `http://127.0.0.1:${server.address().port}` };
}

const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
const SCENE = '[data-canvas-kind="three-scene"]';
const status = (wd) => wd.exec(`return document.querySelector('${SCENE} [data-three-scene-status]')?.dataset.threeSceneStatus ?? null;`);

/** What the live view shows: its size, a corner pixel, the share of the picture unlike that corner and a digest. */
const PIXELS_JS = `
  const c = document.querySelector('${SCENE} canvas[data-three-scene-canvas]');
  if (!c || !c.width || !c.height) return null;
  const o = document.createElement('canvas');
  o.width = c.width; o.height = c.height;
  const g = o.getContext('2d');
  g.drawImage(c, 0, 0);
  const px = (x, y) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
  const all = g.getImageData(0, 0, o.width, o.height).data;
  const corner = px(2, 2);
  let h = 0, seen = 0, other = 0;
  for (let i = 0; i < all.length; i += 4 * 7) {
    h = (h * 31 + all[i] + 7 * all[i + 1] + 13 * all[i + 2]) >>> 0;
    seen++;
    if (Math.abs(all[i] - corner[0]) + Math.abs(all[i + 1] - corner[1]) + Math.abs(all[i + 2] - corner[2]) > 40) other++;
  }
  return { width: c.width, height: c.height, corner, subject: other / seen, digest: h };`;

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

/** The saved views under HOME, by name. */
function savedViews(home) {
  return readdirSync(home, { recursive: true }).map(String).filter((p) => /three-scene-view-\d+\.png$/.test(p)).sort();
}

function pngSize(file) {
  const b = readFileSync(file);
  if (b.subarray(1, 4).toString() !== 'PNG') return null;
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

/**
 * A right click with the X pointer at a page point. The driver's own right click leaves the web
 * view believing the button still held (it never sees the release after the context menu), and
 * then no later press reaches the page as a pointer press.
 */
async function rightClickOnScreen(wd, env, at) {
  const g = mainWindowGeometry(env);
  // The page fills the window below its menu bar.
  const inner = await wd.exec('return { w: window.innerWidth, h: window.innerHeight };');
  const x = g.x + Math.round(at.x);
  const y = g.y + (g.h - inner.h) + Math.round(at.y);
  sh('xdotool', ['mousemove', '--sync', String(x), String(y)], env);
  sh('xdotool', ['click', '3'], env);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-scene-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const session = await launch(app, checks, {
    prefix: 'quillory-scene-e2e-',
    prepare: (env, home) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      const images = makeImages(join(home, 'Pictures'), 2, 160, 120, 48);
      writeCanvas(invokeTool, env, [imageNode('img-a', images[0], 200, 160, 240, 180), imageNode('img-b', images[1], 200, 400, 240, 180)]);
    },
  });
  const { wd, env, home } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: MODEL });
    await enterBoard(wd);
    await until('the two pictures', async () => ((await wd.exec(COUNT_JS)) === 2 ? true : null), 30_000);

    // Both pictures selected, then the node menu's "3D 场景节点".
    await wd.clickWhenShown('[data-canvas-item-id="img-a"]');
    await clickWith(wd, await wd.find('[data-canvas-item-id="img-b"]'), '\uE008');
    await until('both pictures selected', () => wd.exec(`return document.querySelectorAll('[data-canvas-selected-state="true"]').length === 2;`), 10_000);
    const at = await wd.exec(`const r = document.querySelector('[data-canvas-item-id="img-a"]').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + 20 };`);
    await rightClickOnScreen(wd, env, at);
    await wd.clickWhenShown('[data-canvas-menu-entry="3D 场景节点"]');
    await until('the 3D node', async () => ((await wd.exec(COUNT_JS)) === 3 ? true : null), 10_000);
    const refs = await wd.exec(`return document.querySelector('${SCENE} [data-three-scene-refs]')?.dataset.threeSceneRefs;`);
    check('the new node is wired to both pictures', refs === '2', String(refs));

    // Selected on creation: the live view loads in place of the preview.
    const view = await until('the live view', () => wd.exec(`return document.querySelector('${SCENE} [data-three-scene-viewport]')?.dataset.threeSceneViewport ?? null;`), 60_000);
    check('the display draws the scene with WebGL', view === 'live', String(view));
    const first = await until('the default scene drawn', () => wd.exec(PIXELS_JS), 30_000);
    check('the default scene is drawn: a subject on its grey background', near(first.corner, rgb('#d9d9d9'), 8) && first.subject > 0.02, JSON.stringify(first));

    let previous = first;
    for (let round = 0; round < ROUNDS.length; round++) {
      const expected = ROUNDS[round];
      await wd.clickWhenShown(`${SCENE} [data-three-scene-generate]`);
      await until(`round ${round + 1}: the analysis to finish`, async () => ((await status(wd)) === 'success' && provider.chats.length === round + 1 ? true : null), 60_000);
      const drawn = await until(`round ${round + 1}: the new scene drawn`, async () => {
        const p = await wd.exec(PIXELS_JS);
        return p && near(p.corner, rgb(expected.background), 8) ? p : null;
      }, 30_000).catch(async () => wd.exec(PIXELS_JS));
      check(`round ${round + 1}: the background is the analysed colour`, near(drawn.corner, rgb(expected.background), 8), JSON.stringify(drawn));
      check(`round ${round + 1}: the subject is drawn over the background`, drawn.subject > 0.02 && drawn.subject < 0.9, JSON.stringify(drawn));
      check(`round ${round + 1}: the picture differs from the last one`, drawn.digest !== previous.digest, JSON.stringify({ drawn, previous }));

      const request = provider.chats[round].body;
      const user = request.messages?.find((m) => m.role === 'user');
      const pictures = Array.isArray(user?.content) ? user.content.filter((p) => p.type === 'image_url') : [];
      check(`round ${round + 1}: the request forces the analysis tool`, request.tool_choice?.function?.name === TOOL && request.tools?.[0]?.function?.name === TOOL, JSON.stringify(request.tool_choice));
      check(`round ${round + 1}: both pictures travel with the request`, pictures.length === 2 && pictures.every((p) => /^data:image\//.test(p.image_url?.url ?? '')), JSON.stringify(pictures.map((p) => String(p.image_url?.url).slice(0, 30))));
      check(`round ${round + 1}: the configured model and key are used`, request.model === MODEL && provider.chats[round].auth === `Bearer ${KEY}`, `${request.model} ${provider.chats[round].auth.slice(0, 12)}`);

      // The user turns the camera a little: the view changes and the camera is kept.
      if (round === 1) {
        const canvas = await wd.find(`${SCENE} canvas[data-three-scene-canvas]`);
        await dragElement(wd, canvas, 90, -30, { steps: 6 });
        const turned = await until('the turned view', async () => {
          const p = await wd.exec(PIXELS_JS);
          return p && p.digest !== drawn.digest ? p : null;
        }, 20_000).catch(() => null);
        check('orbiting the camera redraws the view', turned !== null);
      }

      // The current view saved as a picture beside the node.
      const live = await wd.exec(PIXELS_JS);
      const before = await wd.exec(COUNT_JS);
      await wd.clickWhenShown(`${SCENE} [data-three-scene-save-view]`);
      await until(`round ${round + 1}: the saved view on the board`, async () => ((await wd.exec(COUNT_JS)) === before + 1 ? true : null), 30_000);
      const files = await until(`round ${round + 1}: the saved file`, () => (savedViews(home).length === round + 1 ? savedViews(home) : null), 20_000);
      const size = pngSize(join(home, files[round]));
      check(`round ${round + 1}: the saved view is a PNG of the live view's size`, size && size.width === live.width && size.height === live.height, JSON.stringify({ size, live: [live.width, live.height] }));
      // The new picture is selected: the 3D node is selected again to go on.
      await wd.clickWhenShown(`${SCENE} [data-three-scene-refs]`);
      await until('the live view again', () => wd.exec(`return document.querySelector('${SCENE} canvas[data-three-scene-canvas]') !== null;`), 30_000);
      previous = await until('the view drawn again', () => wd.exec(PIXELS_JS), 30_000);
      // The view built anew from the stored scene keeps the camera the user turned to.
      if (round === 1) check('the turned camera is kept in the scene', previous.digest !== drawn.digest, JSON.stringify({ previous, drawn }));
    }
    check('one request per round, none repeated', provider.chats.length === ROUNDS.length, String(provider.chats.length));
    grabScreen(env, screenshot);
  } finally {
    await session.stop();
    provider.server.close();
    secrets.stop();
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'xdotool', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
