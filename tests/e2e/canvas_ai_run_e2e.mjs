// End-to-end test of the canvas's AI nodes in the real window under Xvfb, against fakes on
// loopback: an OpenAI-compatible image provider (it answers PNGs, and fails on request) and a
// cloud over HTTPS (a certificate made for this run) whose wallet road takes a video task, is
// polled and finishes. The user wires a text card into a new image node from the tool bar and
// generates 4 images, again and again; fuses two pictures; watches a failing provider's error on
// the node and in a toast; generates a video on the wallet road; and after a restart finds every
// output on the board, in "ai_generated_images" / "ai_generated_videos" and on disk.
//
//   node canvas_ai_run_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { actions, boardSteady, chord, clearOfChrome, enterBoard, releaseActions, imageNode, invokeLines, makeImages, png, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, launch, makeCertificate, passIntro, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-ai-run-e2e.png');
const checks = new Checks('canvas-ai-run-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const IMAGE_ROUNDS = 3;
const KEY = 'sk-local-e2e-0123456789';
const CONTEXT = 'CONTEXT-FROM-TEXT-CARD';
const CTRL = '\uE009';
const TOAST = `return document.querySelector('.q-toast__label')?.textContent || null;`;
const IDS = `return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => e.dataset.canvasItemId);`;

/** The image provider: every request recorded; a prompt naming FAIL-PROVIDER gets a 500. */
function startFakeProvider(clip) {
  const state = { requests: [], served: 0 };
  const server = createHttpServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      const text = body.toString('latin1');
      const entry = { method: req.method, url: req.url, auth: req.headers.authorization ?? null, bytes: body.length };
      if (req.url === '/media/clip.mp4') {
        res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length });
        res.end(clip);
        return;
      }
      if (req.url.endsWith('/images/generations')) {
        try {
          entry.prompt = JSON.parse(body.toString('utf8')).prompt ?? '';
        } catch {
          entry.prompt = '';
        }
      } else if (req.url.endsWith('/images/edits')) {
        entry.images = (text.match(/name="image(?:\[\])?"/g) ?? []).length;
        const m = /name="prompt"\r\n\r\n([\s\S]*?)\r\n--/.exec(body.toString('utf8'));
        entry.prompt = m ? m[1] : '';
      }
      state.requests.push(entry);
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (!req.url.includes('/images/')) return send(404, { error: { message: 'not found' } });
      if (entry.auth !== `Bearer ${KEY}`) return send(401, { error: { message: 'bad key' } });
      if ((entry.prompt ?? '').includes('FAIL-PROVIDER')) return send(500, { error: { message: 'fake provider exploded' } });
      state.served += 1;
      const n = state.served;
      const image = png(96, 54, [(n * 37) % 255, (n * 91) % 255, 200], [20, (n * 53) % 255, (n * 17) % 255]);
      // Answer after a short while, as a provider does.
      setTimeout(() => send(200, { created: Date.now(), data: [{ b64_json: image.toString('base64') }] }), 150);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `http://127.0.0.1:${server.address().port}` })));
}

/** The cloud: sign-in by a mailed code, the account, and one video task that is polled to the end. */
function startFakeCloud(tls, videoUrl) {
  const state = { mailbox: [], token: null, requests: [], tasks: new Map(), polls: 0 };
  const server = createHttpsServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      state.requests.push({ method: req.method, url: req.url, body });
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const path = req.url.split('?')[0];
      const route = `${req.method} ${path}`;
      if (route === 'POST /v1/auth/email/send-code') {
        state.mailbox.push({ code: '246810', challengeId: `ch-${state.mailbox.length}` });
        return send(200, { challengeId: state.mailbox.at(-1).challengeId, expiresIn: 600, resendAfter: 60 });
      }
      const account = { user: { email: 'ann@example.com', displayName: 'Ann' }, wallet: { availableCredits: '90.00', reservedCredits: '0', lifetimeGranted: '100.00', lifetimeConsumed: '10.00' } };
      if (route === 'POST /v1/auth/email/verify') {
        state.token = `tok-${Date.now().toString(36)}`;
        return send(200, { accessToken: state.token, account });
      }
      if (req.headers.authorization !== `Bearer ${state.token}`) return send(401, { error: 'unauthorized', message: '登录已失效' });
      if (route === 'GET /v1/account') return send(200, account);
      if (route === 'GET /v1/ai/images/models') return send(200, { provider: null, defaultModel: null, models: [], channels: [], videoChannels: [] });
      if (route === 'POST /v1/ai/videos') {
        const request = JSON.parse(body);
        const taskId = `task-${state.tasks.size + 1}`;
        state.tasks.set(taskId, { request, polls: 0 });
        return send(200, { results: [{ taskId, status: 'queued' }], provider: 'new-api', model: request.model, chargedCredits: '3.00' });
      }
      const task = /^GET \/v1\/ai\/videos\/(task-\d+)$/.exec(route);
      if (task && state.tasks.has(task[1])) {
        const t = state.tasks.get(task[1]);
        t.polls += 1;
        state.polls += 1;
        if (t.polls < 3) return send(200, { taskId: task[1], status: 'processing' });
        return send(200, { taskId: task[1], status: 'succeeded', videoUrl });
      }
      return send(404, { error: 'not_found', message: route });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `https://127.0.0.1:${server.address().port}` })));
}

const nodeState = (wd, id) =>
  wd.exec(
    `const n = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"]');
     const card = n?.querySelector('[data-canvas-ai-node]');
     if (!card) return null;
     return {
       status: card.dataset.canvasAiStatus,
       outputs: [...n.querySelectorAll('[data-canvas-ai-output]')].map((t) => ({
         status: t.dataset.canvasAiOutput,
         id: t.dataset.canvasAiOutputId,
         loaded: Boolean(t.querySelector('img')?.complete && t.querySelector('img')?.naturalWidth > 0),
         video: Boolean(t.querySelector('video')),
       })),
       error: n.querySelector('[data-canvas-ai-error]')?.textContent ?? null,
       fusion: [...n.querySelectorAll('[data-canvas-ai-fusion-slot]')].map((s) => s.textContent),
       run: n.querySelector('[data-canvas-ai-run]')?.textContent ?? null,
     };`,
    [id],
  );

async function storedNode(wd, canvasId, id) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return (Array.isArray(r?.ok) ? r.ok : []).find((n) => n.id === id) ?? null;
}

async function allAssets(wd) {
  const r = await wd.invoke('list_assets', { options: { limit: 5000, offset: 0 } });
  const list = r?.ok ?? r;
  return Array.isArray(list) ? list : [];
}

async function folders(wd) {
  const r = await wd.invoke('list_folders', {});
  return Array.isArray(r?.ok) ? r.ok : [];
}

/** Clicks a tool bar button and gives the id of the node it added. */
async function addFromToolbar(wd, kind) {
  const before = new Set(await wd.exec(IDS));
  const count = await wd.exec(`return Number(document.querySelector('[data-canvas-workbench]').dataset.canvasNodeCount);`);
  await wd.clickWhenShown(`[data-canvas-tool-button="${kind}"]`);
  await until(`the ${kind} node`, async () => (await wd.exec(`return Number(document.querySelector('[data-canvas-workbench]').dataset.canvasNodeCount);`)) === count + 1, 10_000);
  const id = await until(`the ${kind} node drawn`, async () => (await wd.exec(IDS)).find((x) => !before.has(x)) ?? null, 10_000);
  return id;
}

async function typePrompt(wd, id, text) {
  const css = `[data-canvas-item-id="${id}"] [data-canvas-ai-prompt]`;
  await clearOfChrome(wd, css);
  await wd.clickWhenShown(css);
  await wd.sendKeys(await wd.find(css), text);
  await until('the prompt typed', () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [css, text]), 10_000);
}

async function chooseCount(wd, id, n) {
  const css = `[data-canvas-item-id="${id}"] [data-canvas-ai-count]`;
  await wd.exec(
    `const select = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, arguments[1]);
     select.dispatchEvent(new Event('change', { bubbles: true }));
     return true;`,
    [css, String(n)],
  );
  await until(`count ${n}`, () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [css, String(n)]), 5_000);
}

async function runNode(wd, id) {
  await clearOfChrome(wd, `[data-canvas-item-id="${id}"] [data-canvas-ai-run]`);
  await wd.clickWhenShown(`[data-canvas-item-id="${id}"] [data-canvas-ai-run]`);
}

async function finished(wd, id, what, timeoutMs = 60_000) {
  return until(what, async () => {
    const s = await nodeState(wd, id);
    return s && s.status !== 'working' && s.status !== 'idle' ? s : null;
  }, timeoutMs, 200);
}

function centreOf(wd, css) {
  return wd.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, [css]);
}

/** A click at a viewport point with Control held. */
async function ctrlClickAt(wd, { x, y }) {
  await actions(wd, [
    { type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: CTRL }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'keyUp', value: CTRL }] },
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
        { type: 'pause', duration: 0 },
      ],
    },
  ]);
  await releaseActions(wd);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-canvas-ai-e2e-'));
  const tls = makeCertificate(dir);
  const clipFile = join(dir, 'clip.mp4');
  const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x568:rate=12', '-pix_fmt', 'yuv420p', clipFile], { timeout: 60_000 });
  if (ff.status !== 0) throw new Error(`ffmpeg could not make the clip: ${ff.stderr}`);
  const provider = await startFakeProvider(readFileSync(clipFile));
  const cloud = await startFakeCloud(tls, `${provider.base}/media/clip.mp4`);
  const secrets = await startSecretService(dir);
  let canvasId = '';
  const session = await launch(app, checks, {
    prefix: 'quillory-canvas-ai-e2e-',
    prepare: (env, home) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      env.QUILLORY_CLOUD_API_URL = cloud.base;
      env.QUILLORY_TEST_CA_FILE = tls.cert;
      const images = makeImages(join(home, 'Pictures'), 2);
      canvasId = writeCanvas(invokeTool, env, [
        imageNode('img-a', images[0], 2600, 200),
        imageNode('img-b', images[1], 3050, 200),
        { id: 'txt', x: 200, y: 1100, width: 560, height: 520, textMode: 'plain', item: { id: 'item-txt', type: 'text', name: '文字卡片', content: CONTEXT, createdAt: 1_760_000_000_000 } },
      ]);
      const stored = invokeLines(invokeTool, env, [{ cmd: 'set_canvas_ai_secret', args: { name: 'key.openai-compatible', value: KEY } }]);
      if (!stored.replies[0] || stored.replies[0].err) throw new Error(`the key was not stored: ${JSON.stringify(stored.replies)}`);
    },
  });
  const { wd, home } = session;
  const outputsOf = new Map();
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    // The local provider the user set up in the AI settings: an OpenAI-compatible address on loopback.
    await wd.exec(
      `localStorage.setItem('mobrel_canvas_ai_provider', 'openai-compatible');
       localStorage.setItem('mobrel_canvas_ai_credential_source', 'local');
       localStorage.setItem('mobrel_canvas_ai_endpoint_openai-compatible', arguments[0]);
       return true;`,
      [`${provider.base}/v1`],
    );
    await enterBoard(wd);
    await until('the fixture nodes', () => wd.exec(`return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount) === 3;`), 20_000);

    // ---- an image node fed by a text card: 4 images, round after round ----
    // The card lies far from the opening view, and the navigator maps only the drawn nodes: the
    // user fits the board first, then picks the card in the map.
    await wd.clickWhenShown('[data-canvas-zoom="fit"]');
    await wd.clickWhenShown('[data-canvas-navigator-node="txt"]');
    await until('the text card selected', () => wd.exec(`return document.querySelector('[data-canvas-item-id="txt"]').dataset.canvasSelectedState === 'true';`), 5_000);
    // Back to full size around the card.
    await wd.clickWhenShown('[data-canvas-zoom="reset"]');
    // The navigator scrolls the card into view; the user looks before going on.
    await boardSteady(wd);
    const imageId = await addFromToolbar(wd, 'image-generator');
    check('the tool bar adds an AI image node', Boolean(imageId), imageId);
    await typePrompt(wd, imageId, 'a brushed aluminium desk lamp');
    await chooseCount(wd, imageId, 4);
    let filed = 0;
    for (let round = 1; round <= IMAGE_ROUNDS; round++) {
      const before = provider.state.requests.filter((r) => r.url.endsWith('/images/generations')).length;
      await runNode(wd, imageId);
      const s = await finished(wd, imageId, `round ${round}: the image run`);
      check(`round ${round}: the node succeeds with 4 images`, s.status === 'success' && s.outputs.length === 4 && s.outputs.every((o) => o.status === 'success'), JSON.stringify(s));
      await until(`round ${round}: the 4 images shown`, async () => (await nodeState(wd, imageId)).outputs.every((o) => o.loaded), 20_000);
      check(`round ${round}: the 4 images are drawn`, true);
      const sent = provider.state.requests.filter((r) => r.url.endsWith('/images/generations')).slice(before);
      check(`round ${round}: four requests reached the provider`, sent.length === 4, String(sent.length));
      check(
        `round ${round}: each prompt holds the wired text before the typed prompt`,
        sent.every((r) => r.prompt.includes(CONTEXT) && r.prompt.indexOf(CONTEXT) < r.prompt.indexOf('a brushed aluminium desk lamp')),
        sent[0]?.prompt?.slice(0, 120),
      );
      check(`round ${round}: the run control offers another run`, (await nodeState(wd, imageId)).run === '再次生成');
      for (const o of s.outputs) outputsOf.set(o.id, 'image');
      filed += 4;
      const inFolder = await until(`round ${round}: the outputs in the library`, async () => {
        const list = (await allAssets(wd)).filter((a) => a.folderId === `ai_generated_images:canvas:${canvasId}`);
        return list.length === filed ? list : null;
      }, 30_000).catch(() => []);
      check(`round ${round}: ${filed} images are in the canvas's generated folder`, inFolder.length === filed, String(inFolder.length));
      check(`round ${round}: each filed image is a file on disk`, inFolder.every((a) => a.path && existsSync(a.path)));
    }
    const toast = await wd.exec(TOAST);
    check('the run tells where the images went', /生成 4 张图片，已放入「AI生图 \/ /.test(toast ?? ''), toast);
    const list = await folders(wd);
    check('the library has "AI生图" with the canvas folder under it', list.some((f) => f.id === 'ai_generated_images' && f.name === 'AI生图') && list.some((f) => f.id === `ai_generated_images:canvas:${canvasId}` && f.parentId === 'ai_generated_images'), JSON.stringify(list.map((f) => f.id)));

    // ---- a fusion node with two references ----
    await wd.exec(`document.activeElement?.blur?.(); return true;`);
    // Nothing selected, "fit all" shows the whole board; then the two pictures are picked.
    await chord(wd, [], '\uE00C');
    await until('the selection cleared', () => wd.exec(`return !document.querySelector('[data-canvas-selected-state="true"]');`), 5_000);
    await wd.clickWhenShown('[data-canvas-zoom="fit"]');
    await boardSteady(wd);
    // The navigator now maps every node: a click on the first picture centres and selects it.
    await wd.clickWhenShown('[data-canvas-navigator-node="img-a"]');
    await boardSteady(wd);
    await until('the first picture selected', () => wd.exec(`return document.querySelector('[data-canvas-item-id="img-a"]')?.dataset.canvasSelectedState === 'true';`), 5_000);
    await ctrlClickAt(wd, await centreOf(wd, '[data-canvas-item-id="img-b"]'));
    await until('both pictures selected', () => wd.exec(`return ['img-a', 'img-b'].every((id) => document.querySelector('[data-canvas-item-id="' + id + '"]').dataset.canvasSelectedState === 'true');`), 5_000);
    const fusionId = await addFromToolbar(wd, 'fusion');
    const fs0 = await nodeState(wd, fusionId);
    check('the fusion node takes the two pictures as base and style in order', fs0.fusion[0].includes('img-a') && fs0.fusion[1].includes('img-b'), JSON.stringify(fs0.fusion));
    await typePrompt(wd, fusionId, 'fuse into one lamp');
    const editsBefore = provider.state.requests.filter((r) => r.url.endsWith('/images/edits')).length;
    await runNode(wd, fusionId);
    const fs1 = await finished(wd, fusionId, 'the fusion run');
    check('the fusion node succeeds', fs1.status === 'success' && fs1.outputs.length === 1, JSON.stringify(fs1));
    const edit = provider.state.requests.filter((r) => r.url.endsWith('/images/edits')).slice(editsBefore)[0];
    check('the fusion request carries both pictures', edit?.images === 2, JSON.stringify(edit));
    check('the fusion prompt opens with the routing text', (edit?.prompt ?? '').startsWith('[IMAGE FUSION ROUTING') && edit.prompt.includes('Original request: "fuse into one lamp"'), (edit?.prompt ?? '').slice(0, 80));
    for (const o of fs1.outputs) outputsOf.set(o.id, 'image');

    // ---- a failing provider: the node's error text and the toast ----
    await wd.exec(`document.activeElement?.blur?.(); return true;`);
    await chord(wd, [], '\uE00C');
    await until('nothing selected', () => wd.exec(`return !document.querySelector('[data-canvas-selected-state="true"]');`), 5_000);
    const failId = await addFromToolbar(wd, 'image-generator');
    await typePrompt(wd, failId, 'FAIL-PROVIDER please');
    for (let round = 1; round <= 2; round++) {
      await runNode(wd, failId);
      const f = await finished(wd, failId, `failing round ${round}`);
      check(`failing round ${round}: the node shows the provider's error`, f.status === 'error' && (f.error ?? '').includes('fake provider exploded'), JSON.stringify(f));
      const t = await until(`failing round ${round}: the toast`, async () => {
        const text = await wd.exec(TOAST);
        return text && text.startsWith('AI 节点生成失败：') ? text : null;
      }, 10_000).catch(() => null);
      check(`failing round ${round}: a toast tells the failure (the first 80 characters of the node's error)`, t === `AI 节点生成失败：${[...f.error].slice(0, 80).join('')}`, String(t));
    }

    // ---- a video node on the wallet road ----
    const mail = await wd.invoke('request_email_verification', { email: 'ann@example.com' });
    const signedIn = await wd.invoke('verify_email_registration', { email: 'ann@example.com', challengeId: mail?.ok?.challengeId ?? '', code: '246810' });
    check('signed in to the cloud', Boolean(signedIn?.ok), JSON.stringify(signedIn));
    await wd.exec(`localStorage.setItem('mobrel_canvas_ai_credential_source', 'wallet'); document.activeElement?.blur?.(); return true;`);
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    const videoId = await addFromToolbar(wd, 'video-generator');
    await typePrompt(wd, videoId, 'slow orbit around the lamp');
    await runNode(wd, videoId);
    const v = await finished(wd, videoId, 'the video run', 120_000);
    const task = [...cloud.state.tasks.values()][0];
    check('the video node succeeds on the wallet road', v.status === 'success' && v.outputs.length === 1 && v.outputs[0].video, JSON.stringify(v));
    check('the wallet task was polled until it finished', (task?.polls ?? 0) >= 3, String(task?.polls));
    check('the video request names the model and the prompt', task?.request?.model === 'veo-3.1' && String(task?.request?.prompt ?? '').includes('slow orbit'), JSON.stringify(task?.request ?? {}));
    for (const o of v.outputs) outputsOf.set(o.id, 'video');
    const videos = await until('the video in the library', async () => {
      const l = (await allAssets(wd)).filter((a) => a.folderId === 'ai_generated_videos');
      return l.length === 1 ? l : null;
    }, 30_000).catch(() => []);
    check('the video is filed in "AI视频" as a local file', videos.length === 1 && videos[0].type === 'video' && existsSync(videos[0].path ?? ''), JSON.stringify(videos));
    check('the library has the "AI视频" folder', (await folders(wd)).some((f) => f.id === 'ai_generated_videos' && f.name === 'AI视频'));

    const shot = await wd.screenshot().catch(() => null);
    if (shot) {
      writeFileSync(screenshot, Buffer.from(shot, 'base64'));
      log(`screenshot: ${screenshot}`);
    }

    // The nodes reach the store before the restart.
    await until('the outputs stored', async () => {
      const stored = await Promise.all([imageId, fusionId, videoId].map((id) => storedNode(wd, canvasId, id)));
      return stored.every((n) => n?.ai?.status === 'success');
    }, 30_000);

    // ---- after a restart ----
    await session.restart();
    await until('the main page after the restart', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await enterBoard(wd);
    // The nodes lie apart and only those near the view are drawn: the user fits the board.
    await wd.clickWhenShown('[data-canvas-zoom="fit"]');
    for (const [id, n, what] of [[imageId, 4, 'image'], [fusionId, 1, 'fusion'], [videoId, 1, 'video']]) {
      const s = await until(`the ${what} node after the restart`, () => nodeState(wd, id), 20_000).catch(() => null);
      check(`after a restart the ${what} node keeps its ${n} outputs`, s?.status === 'success' && s.outputs.length === n && s.outputs.every((o) => o.status === 'success'), JSON.stringify(s));
    }
    const stored = await storedNode(wd, canvasId, imageId);
    check('after a restart the stored image outputs point at files on disk', (stored?.ai?.outputs ?? []).every((o) => o.path && existsSync(o.path)));
    const assets = await allAssets(wd);
    const generated = assets.filter((a) => a.folderId === `ai_generated_images:canvas:${canvasId}`);
    check(`after a restart the library still has ${IMAGE_ROUNDS * 4 + 1} generated images and the video`, generated.length === IMAGE_ROUNDS * 4 + 1 && assets.some((a) => a.folderId === 'ai_generated_videos'), `${generated.length}`);
    check('every output of the last runs is a library item', [...outputsOf.keys()].every((id) => assets.some((a) => a.id === id)));
    // A closer look at the image node at full size.
    await wd.clickWhenShown('[data-canvas-zoom="reset"]');
    await wd.exec(`[...document.querySelectorAll('[data-canvas-generated-entry]')].find((e) => e.textContent.includes('desk lamp'))?.click(); return true;`);
    await wd.clickWhenShown('[title="隐藏已生成列表"]').catch(() => undefined);
    await boardSteady(wd);
    const closer = await wd.screenshot().catch(() => null);
    if (closer) {
      const file = screenshot.replace(/\.png$/, '') + '-restart.png';
      writeFileSync(file, Buffer.from(closer, 'base64'));
      log(`screenshot: ${file}`);
    }
    const leaked = spawnSync('grep', ['-rl', '--', KEY, home], { encoding: 'utf8', timeout: 60_000 });
    check('the provider key is in no file of the application', leaked.stdout.trim() === '', leaked.stdout);
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.close();
    cloud.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', 'openssl', 'ffmpeg'],
  binaries: [
    ['application', app],
    ['invoke tool', invokeTool],
  ],
  main,
});
