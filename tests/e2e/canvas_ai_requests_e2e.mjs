// End-to-end test of what the canvas's AI nodes send, in the real window under Xvfb, against fakes
// on loopback: an OpenAI-compatible provider (a model list, images, a short error and a 50 MB one)
// and a cloud over HTTPS (a certificate made for this run) with wallet channels, upload tickets, the
// storage the tickets point at, and image generation. Not signed in, the user chooses to pay with
// an own key in "AI API 设置", adds an image node from the tool bar, types a prompt and presses the
// card's "优化" a few times: each press sends the field's prompt to the agent's model (its own
// provider, the same fake) and the field then reads the optimised one, which is what the run sends; the provider gets the model the card shows. Round after round a provider answer of 50 MB ends on the node about as
// soon as a short error does, with the same text. Signed in, on the wallet, a stored node with two
// local pictures wired in sends both as uploaded storage keys, with the card's model, and no
// picture inline.
//
//   node canvas_ai_requests_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { useOwnProvider } from './agent_fixtures.mjs';
import { boardSteady, chord, clearOfChrome, enterBoard, imageNode, makeImages, png, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, launch, makeCertificate, passIntro, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-ai-requests-e2e.png');
const checks = new Checks('canvas-ai-requests-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const KEY = 'sk-own-e2e-0123456789';
const ERROR_ROUNDS = 5;
const HUGE_BYTES = 50 * 1024 * 1024;
const PROVIDER_MS = 300;
const IDS = `return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => e.dataset.canvasItemId);`;
const q = (name) => `[data-ai-settings="${name}"]`;
const AGENT_MODEL = 'fake-optimiser';
const OPTIMISE_ROUNDS = 4;
const CHAT_MS = 300;
const optimised = (n) => `OPTIMISED-${n} brass desk lamp, three-quarter view, warm rim light, walnut desk`;

// Both error answers open alike, so the node must show the same words for each.
const ERROR_HEAD = `{"error":{"message":"fake provider overloaded","trace":"${'stack frame '.repeat(40)}`;
const SMALL_ERROR = Buffer.from(`${ERROR_HEAD}"}}`);
const HUGE_ERROR = (() => {
  const head = Buffer.from(ERROR_HEAD);
  const tail = Buffer.from('"}}');
  const body = Buffer.alloc(HUGE_BYTES, 'deep frame ');
  head.copy(body, 0);
  tail.copy(body, body.length - tail.length);
  return body;
})();

/** The provider: a model list, chat answers for the agent's prompt optimiser, and image generations whose prompt may ask for an error. */
function startFakeProvider() {
  const state = { requests: [], chats: [] };
  const server = createHttpServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const entry = { method: req.method, url: req.url, auth: req.headers.authorization ?? null };
      const send = (status, body, type = 'application/json') => {
        res.writeHead(status, { 'Content-Type': type, 'Content-Length': body.length });
        res.end(body);
      };
      if (entry.auth !== `Bearer ${KEY}`) {
        state.requests.push(entry);
        return send(401, Buffer.from('{"error":{"message":"bad key"}}'));
      }
      if (req.method === 'GET' && req.url === '/v1/models') {
        state.requests.push(entry);
        return send(200, Buffer.from(JSON.stringify({ data: [{ id: 'dall-e-3' }, { id: 'gpt-image-1' }] })));
      }
      if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        let body = {};
        try {
          body = JSON.parse(Buffer.concat(parts).toString('utf8'));
        } catch {}
        const messages = Array.isArray(body.messages) ? body.messages : [];
        state.chats.push({ model: body.model, stream: body.stream === true, tools: body.tools, messages });
        state.requests.push(entry);
        const content = optimised(state.chats.length);
        // A model takes a moment, so the card's wait shows.
        return void setTimeout(() => {
          if (body.stream === true) {
            res.writeHead(200, { 'Content-Type': 'text/event-stream' });
            res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`);
            res.end('data: [DONE]\n\n');
            return;
          }
          send(200, Buffer.from(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] })));
        }, CHAT_MS);
      }
      if (req.method === 'POST' && req.url === '/v1/images/generations') {
        try {
          const body = JSON.parse(Buffer.concat(parts).toString('utf8'));
          entry.model = body.model;
          entry.prompt = String(body.prompt ?? '');
        } catch {
          entry.prompt = '';
        }
        state.requests.push(entry);
        // A provider takes a while to fail, the same while for either answer.
        if (entry.prompt.includes('HUGE-ERROR')) return void setTimeout(() => send(500, HUGE_ERROR), PROVIDER_MS);
        if (entry.prompt.includes('SMALL-ERROR')) return void setTimeout(() => send(500, SMALL_ERROR), PROVIDER_MS);
        const image = png(64, 36, [200, 120, 40], [20, 60, 160]);
        return send(200, Buffer.from(JSON.stringify({ created: Date.now(), data: [{ b64_json: image.toString('base64') }] })));
      }
      state.requests.push(entry);
      return send(404, Buffer.from('{"error":{"message":"not found"}}'));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `http://127.0.0.1:${server.address().port}` })));
}

/** The cloud: sign-in by a mailed code, wallet channels, upload tickets, their storage, generations. */
function startFakeCloud(tls) {
  const state = { token: null, tickets: [], puts: [], generations: [], requests: [] };
  let base = '';
  const server = createHttpsServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts);
      const body = raw.toString('utf8');
      const path = req.url.split('?')[0];
      const route = `${req.method} ${path}`;
      state.requests.push(route);
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      // The storage a ticket names takes the bytes with the ticket's headers, no bearer.
      if (req.method === 'PUT' && path.startsWith('/storage/')) {
        state.puts.push({ path, bytes: raw.length, token: req.headers['x-upload-token'] ?? null, type: req.headers['content-type'] ?? null });
        res.writeHead(200);
        return res.end();
      }
      if (route === 'POST /v1/auth/email/send-code') return send(200, { challengeId: 'ch-1', expiresIn: 600, resendAfter: 60 });
      const account = { user: { email: 'ann@example.com', displayName: 'Ann' }, wallet: { availableCredits: '90.00', reservedCredits: '0', lifetimeGranted: '100.00', lifetimeConsumed: '10.00' } };
      if (route === 'POST /v1/auth/email/verify') {
        state.token = `tok-${Date.now().toString(36)}`;
        return send(200, { accessToken: state.token, account });
      }
      if (!state.token || req.headers.authorization !== `Bearer ${state.token}`) return send(401, { error: 'unauthorized', message: '登录已失效' });
      if (route === 'GET /v1/account') return send(200, account);
      if (route === 'GET /v1/ai/images/models') {
        return send(200, {
          provider: 'NEW_API',
          defaultModel: 'nano-banana-pro',
          models: [],
          channels: [{ id: 'ch-new', name: 'NewAPI 渠道', provider: 'NEW_API', models: ['nano-banana-pro', 'gpt-image-1'], capabilities: ['IMAGE'] }],
          videoChannels: [],
        });
      }
      if (route === 'POST /v1/ai/reference-images/upload-ticket') {
        const ticket = JSON.parse(body);
        state.tickets.push(ticket);
        const n = state.tickets.length;
        return send(200, {
          headers: { 'x-upload-token': `up-${n}`, 'Content-Type': ticket.mime },
          method: 'PUT',
          objectKey: `reference-images/e2e/${n}-${ticket.filename}`,
          uploadUrl: `${base}/storage/${n}`,
        });
      }
      if (route === 'POST /v1/ai/images/generations') {
        const request = JSON.parse(body);
        state.generations.push({ request, raw: body });
        const image = png(64, 36, [40, 160, 90], [200, 40, 120]);
        return send(200, { images: [`data:image/png;base64,${image.toString('base64')}`], provider: 'new-api', model: request.model, chargedCredits: '2.00' });
      }
      if (path.startsWith('/v1/ai/images/generations/by-request/')) return send(404, { error: 'image_request_not_found', message: 'not yet' });
      return send(404, { error: 'not_found', message: route });
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      base = `https://127.0.0.1:${server.address().port}`;
      resolve({ server, state, base });
    }),
  );
}

const nodeState = (wd, id) =>
  wd.exec(
    `const n = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"]');
     const card = n?.querySelector('[data-canvas-ai-node]');
     if (!card) return null;
     return {
       status: card.dataset.canvasAiStatus,
       outputs: [...n.querySelectorAll('[data-canvas-ai-output]')].map((t) => t.dataset.canvasAiOutput),
       error: n.querySelector('[data-canvas-ai-error]')?.textContent ?? null,
       model: n.querySelector('.canvas-ai__model')?.textContent ?? null,
       payer: n.querySelector('[data-canvas-ai-payer]')?.dataset.canvasAiPayer ?? null,
     };`,
    [id],
  );

/** Sets a select as a user's choice reaches React. */
async function choose(wd, css, value) {
  await wd.exec(
    `const select = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, arguments[1]);
     select.dispatchEvent(new Event('change', { bubbles: true }));
     return true;`,
    [css, value],
  );
  await until(`${css} = ${value}`, () => wd.exec(`return document.querySelector(arguments[0])?.value === arguments[1];`, [css, value]), 5_000);
}

async function openPanel(wd) {
  if (!(await wd.exec(`return Boolean(document.querySelector('${q('panel')}'));`))) await wd.clickWhenShown('[data-canvas-tool-button="ai-settings"]');
  await until('the stored keys to load', () => wd.exec(`return document.querySelector('${q('key')}')?.disabled === false;`), 20_000);
}

async function closePanel(wd) {
  await wd.clickWhenShown('.q-ai-settings__close');
  await until('the panel to close', async () => !(await wd.exec(`return Boolean(document.querySelector('${q('panel')}'));`)), 10_000);
}

/** Replaces a field's text by typing: select all, delete, then the new text. */
async function retype(wd, css, text) {
  await clearOfChrome(wd, css);
  await wd.clickWhenShown(css);
  const id = await wd.find(css);
  await wd.sendKeys(id, '\uE009a\uE000\uE003');
  await wd.sendKeys(id, text);
  await until(`${css} to read the new text`, () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [css, text]), 10_000);
}

async function typeInto(wd, css, text) {
  await clearOfChrome(wd, css);
  await wd.clickWhenShown(css);
  await wd.sendKeys(await wd.find(css), text);
  await until(`${css} typed`, () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [css, text]), 10_000);
}

async function addFromToolbar(wd, kind) {
  const before = new Set(await wd.exec(IDS));
  const count = await wd.exec(`return Number(document.querySelector('[data-canvas-workbench]').dataset.canvasNodeCount);`);
  await wd.clickWhenShown(`[data-canvas-tool-button="${kind}"]`);
  await until(`the ${kind} node`, async () => (await wd.exec(`return Number(document.querySelector('[data-canvas-workbench]').dataset.canvasNodeCount);`)) === count + 1, 10_000);
  return until(`the ${kind} node drawn`, async () => (await wd.exec(IDS)).find((x) => !before.has(x)) ?? null, 10_000);
}

async function clearSelection(wd) {
  await wd.exec(`document.activeElement?.blur?.(); return true;`);
  await chord(wd, [], '\uE00C');
  await until('nothing selected', () => wd.exec(`return !document.querySelector('[data-canvas-selected-state="true"]');`), 5_000);
}

const promptCss = (id) => `[data-canvas-item-id="${id}"] [data-canvas-ai-prompt]`;

async function finished(wd, id, what, timeoutMs = 60_000) {
  return until(what, async () => {
    const s = await nodeState(wd, id);
    return s && s.status !== 'working' && s.status !== 'idle' ? s : null;
  }, timeoutMs, 100);
}

/**
 * Runs a node and gives the milliseconds from the press on its run control to the node's end, as
 * the page saw them (an observer on the card), with the node's state.
 */
async function timedRun(wd, id, what) {
  await wd.exec(
    `const n = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"]');
     const card = n.querySelector('[data-canvas-ai-node]');
     const t = (window.__timedRun = { start: 0, end: 0, working: false });
     n.querySelector('[data-canvas-ai-run]').addEventListener('click', () => { t.start = performance.now(); }, { once: true, capture: true });
     const seen = () => {
       const s = card.dataset.canvasAiStatus;
       if (s === 'working') t.working = true;
       else if (t.start && t.working && !t.end && (s === 'error' || s === 'success')) { t.end = performance.now(); observer.disconnect(); }
     };
     const observer = new MutationObserver(seen);
     observer.observe(card, { attributes: true, attributeFilter: ['data-canvas-ai-status'] });
     return true;`,
    [id],
  );
  await clearOfChrome(wd, `[data-canvas-item-id="${id}"] [data-canvas-ai-run]`);
  await wd.clickWhenShown(`[data-canvas-item-id="${id}"] [data-canvas-ai-run]`);
  const ms = await until(what, () => wd.exec(`const t = window.__timedRun; return t && t.end ? t.end - t.start : null;`), 120_000, 50);
  return { ms, state: await finished(wd, id, what) };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const optimiseCss = (id) => `[data-canvas-item-id="${id}"] [data-canvas-ai-optimize]`;

/** Scrolls the board as a user would so that the control is clear of the chrome and the map in the corner. */
async function clearOfChromeAndMap(wd, css) {
  await clearOfChrome(wd, css);
  const moved = await wd.exec(
    `const e = document.querySelector(arguments[0]);
     const s = document.querySelector('[data-canvas-surface]');
     const map = document.querySelector('[data-canvas-navigator]');
     if (!e || !s || !map) return false;
     const r = e.getBoundingClientRect();
     const m = map.getBoundingClientRect();
     if (!(r.right > m.left && r.left < m.right && r.bottom > m.top && r.top < m.bottom)) return false;
     const top = s.getBoundingClientRect().top;
     // Up when the control stays in view, else to the left.
     if (r.top - (r.bottom - m.top + 24) > top + 24) s.scrollTop += r.bottom - m.top + 24;
     else s.scrollLeft += r.right - m.left + 24;
     return true;`,
    [css],
  );
  if (moved) await boardSteady(wd);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-canvas-ai-requests-e2e-'));
  const tls = makeCertificate(dir);
  const provider = await startFakeProvider();
  const cloud = await startFakeCloud(tls);
  const secrets = await startSecretService(dir);
  const session = await launch(app, checks, {
    prefix: 'quillory-canvas-ai-requests-e2e-',
    prepare: (env, home) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      env.QUILLORY_CLOUD_API_URL = cloud.base;
      env.QUILLORY_TEST_CA_FILE = tls.cert;
      const images = makeImages(join(home, 'Pictures'), 2);
      // A node kept from an earlier session: a gateway model of the wallet's channel, two pictures wired in.
      writeCanvas(invokeTool, env, [
        imageNode('img-a', images[0], 2600, 200),
        imageNode('img-b', images[1], 3050, 200),
        // Where the user works first, far from the stored node.
        { id: 'notes', x: 200, y: 3200, width: 520, height: 420, textMode: 'plain', item: { id: 'item-notes', type: 'text', name: '文字卡片', content: 'notes', createdAt: 1_760_000_000_000 } },
        {
          id: 'wallet-node',
          x: 2800,
          y: 700,
          width: 380,
          height: 520,
          inputs: ['img-a', 'img-b'],
          item: { id: 'item-wallet-node', type: 'text', name: 'AI 生图节点', content: '', createdAt: 1_760_000_000_000 },
          ai: { type: 'image-generator', provider: 'new-api', model: 'gpt-image-1', providerChannelId: 'ch-new', prompt: '', aspectRatio: '16:9', count: 1, outputFormat: 'jpg', status: 'idle', outputs: [] },
        },
      ]);
    },
  });
  const { wd } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    // The agent's own provider is the same fake, chosen in the settings as a user does.
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: AGENT_MODEL });
    await enterBoard(wd);
    await until('the fixture nodes', () => wd.exec(`return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount) === 4;`), 20_000);
    // The user goes to the notes card, away from the stored node, and leaves nothing selected there.
    await wd.clickWhenShown('[data-canvas-zoom="fit"]');
    await boardSteady(wd);
    await wd.clickWhenShown('[data-canvas-navigator-node="notes"]');
    await until('the notes card selected', () => wd.exec(`return document.querySelector('[data-canvas-item-id="notes"]')?.dataset.canvasSelectedState === 'true';`), 10_000);
    await wd.clickWhenShown('[data-canvas-zoom="reset"]');
    await boardSteady(wd);
    await clearSelection(wd);

    // ---- an own key, not signed in ----
    await openPanel(wd);
    check('the panel offers who pays, the wallet first', (await wd.exec(`return [...document.querySelector('${q('credential-source')}').options].map((o) => o.value + ':' + o.textContent).join(',');`)) === 'wallet:授权钱包,local:自有 API Key');
    await choose(wd, q('provider'), 'openai-compatible');
    await retype(wd, q('endpoint'), `${provider.base}/v1`);
    await typeInto(wd, q('key'), KEY);
    await choose(wd, q('credential-source'), 'local');
    await until('the provider\'s model list read with the key', () => provider.state.requests.some((r) => r.url === '/v1/models' && r.auth === `Bearer ${KEY}`), 20_000, 200);
    await until('the hint names the models read', () => wd.exec(`return document.querySelector('${q('model-hint')}')?.textContent === '已读取 2 个模型';`), 20_000);
    check('the panel read the provider\'s two models', true);
    await closePanel(wd);

    const ownId = await addFromToolbar(wd, 'image-generator');
    const born = await nodeState(wd, ownId);
    check('a new node takes a model the provider offers', born?.model === 'gpt-image-1', JSON.stringify(born));
    check('the node says the own key pays', born?.payer === 'local', JSON.stringify(born));
    await typeInto(wd, promptCss(ownId), 'a brass desk lamp');

    // The card's "优化", pressed a few times: each press optimises what the field holds.
    let expected = 'a brass desk lamp';
    for (let round = 1; round <= OPTIMISE_ROUNDS; round++) {
      const asked = provider.state.chats.length;
      await clearOfChromeAndMap(wd, optimiseCss(ownId));
      await wd.clickWhenShown(optimiseCss(ownId));
      // The wait, or a notice that there is none.
      const waiting = await until(`round ${round}: the card waits for the optimiser`, () =>
        wd.exec(`const b = document.querySelector(arguments[0]);
          if (b && b.dataset.canvasAiOptimize === 'working') return { text: b.textContent, disabled: b.disabled };
          const told = document.querySelector('.q-toast__label')?.textContent;
          return told && told !== arguments[1] ? { told } : null;`, [optimiseCss(ownId), round > 1 ? '提示词已优化' : '']), 10_000, 20);
      check(`round ${round}: the button shows the wait`, waiting.text === '优化中…' && waiting.disabled === true, JSON.stringify(waiting));
      const field = await until(`round ${round}: the optimised prompt in the field`, () =>
        wd.exec(`const b = document.querySelector(arguments[0]); const f = document.querySelector(arguments[1]);
          return b?.dataset.canvasAiOptimize === 'idle' && f.value !== arguments[2] ? f.value : null;`, [optimiseCss(ownId), promptCss(ownId), expected]), 20_000);
      const chat = provider.state.chats[asked];
      check(`round ${round}: one request to the agent's model, with the field's prompt and no tools`,
        provider.state.chats.length === asked + 1 && chat.model === AGENT_MODEL && !chat.tools && chat.messages.at(-1)?.role === 'user' && chat.messages.at(-1)?.content === expected,
        JSON.stringify({ count: provider.state.chats.length - asked, model: chat?.model, last: chat?.messages.at(-1) }));
      check(`round ${round}: asked as an image prompt`, String(chat?.messages[0]?.content ?? '').startsWith('你是专业的生成式媒体提示词优化器。'), String(chat?.messages[0]?.content).slice(0, 80));
      expected = optimised(asked + 1);
      check(`round ${round}: the field reads the optimised prompt`, field === expected, JSON.stringify(field));
    }
    const told = await until('the notice of the last optimisation', () =>
      wd.exec(`const t = document.querySelector('.q-toast__label')?.textContent; return t === '提示词已优化' ? t : null;`), 5_000).catch(() => null);
    check('the notice tells the prompt was optimised', told === '提示词已优化', String(told));
    const sentBefore = provider.state.requests.filter((r) => r.url === '/v1/images/generations').length;
    const own = await timedRun(wd, ownId, 'the own-key run');
    check('the own-key run succeeds without an account', own.state.status === 'success' && own.state.outputs.every((o) => o === 'success'), JSON.stringify(own.state));
    const ownSent = provider.state.requests.filter((r) => r.url === '/v1/images/generations').slice(sentBefore);
    check('the provider got the request with the key and the card\'s model', ownSent.length === 1 && ownSent[0].model === born.model && ownSent[0].auth === `Bearer ${KEY}`, JSON.stringify(ownSent));
    check('the run sends the optimised prompt', (ownSent[0]?.prompt ?? '').includes(expected), JSON.stringify(ownSent[0]?.prompt?.slice(0, 200)));
    check('nothing went to the cloud\'s generation', !cloud.state.requests.some((r) => r.includes('/v1/ai/images/generations')));

    // ---- a short error and a 50 MB one, round after round ----
    // One node, its prompt asking for one answer or the other, so that only the answer differs. It is
    // added with nothing selected, so no picture of the first run is wired into it.
    await clearSelection(wd);
    const errorId = await addFromToolbar(wd, 'image-generator');
    const small = [];
    const huge = [];
    let smallText = null;
    for (let round = 1; round <= ERROR_ROUNDS; round++) {
      await retype(wd, promptCss(errorId), 'SMALL-ERROR please');
      const s = await timedRun(wd, errorId, `round ${round}: the short error`);
      await retype(wd, promptCss(errorId), 'HUGE-ERROR please');
      const h = await timedRun(wd, errorId, `round ${round}: the 50 MB error`);
      small.push(s.ms);
      huge.push(h.ms);
      smallText = s.state.error;
      check(`round ${round}: the short error ends on the node`, s.state.status === 'error' && (s.state.error ?? '').includes('fake provider overloaded'), JSON.stringify(s.state));
      check(`round ${round}: the 50 MB error shows the same words`, h.state.status === 'error' && h.state.error === smallText, `${JSON.stringify(h.state.error?.slice(0, 240))} vs ${JSON.stringify(smallText?.slice(0, 240))}`);
      log(`round ${round}: short error ${Math.round(s.ms)} ms, 50 MB error ${Math.round(h.ms)} ms`);
    }
    check(
      `a 50 MB answer ends within twice a short error (medians ${Math.round(median(huge))} ms and ${Math.round(median(small))} ms)`,
      median(huge) <= 2 * median(small),
      JSON.stringify({ small, huge }),
    );
    check('the node text stays a line', (smallText ?? '').length < 400, String(smallText?.length));

    // ---- the wallet, signed in: two local pictures ----
    const mail = await wd.invoke('request_email_verification', { email: 'ann@example.com' });
    const signedIn = await wd.invoke('verify_email_registration', { email: 'ann@example.com', challengeId: mail?.ok?.challengeId ?? '', code: '246810' });
    check('signed in to the cloud', Boolean(signedIn?.ok), JSON.stringify(signedIn));
    await openPanel(wd);
    await choose(wd, q('credential-source'), 'wallet');
    await closePanel(wd);
    // The stored node lies apart: with nothing selected the user fits the whole board, then picks
    // the node in the map.
    await clearSelection(wd);
    await wd.clickWhenShown('[data-canvas-zoom="fit"]');
    await boardSteady(wd);
    await wd.clickWhenShown('[data-canvas-navigator-node="wallet-node"]');
    await until('the wallet node selected', () => wd.exec(`return document.querySelector('[data-canvas-item-id="wallet-node"]')?.dataset.canvasSelectedState === 'true';`), 10_000);
    await boardSteady(wd);
    const before = await nodeState(wd, 'wallet-node');
    check('the stored node reads its model and says the wallet pays', before?.model === 'gpt-image-1' && before?.payer === 'wallet', JSON.stringify(before));
    await typeInto(wd, promptCss('wallet-node'), 'the two pictures as one poster');
    const wallet = await timedRun(wd, 'wallet-node', 'the wallet run');
    check('the wallet run succeeds', wallet.state.status === 'success' && wallet.state.outputs.length === 1 && wallet.state.outputs[0] === 'success', JSON.stringify(wallet.state));
    check('two upload tickets were asked, one per picture, in order', cloud.state.tickets.length === 2 && cloud.state.tickets.map((t) => t.filename).join(',') === 'reference-1.png,reference-2.png' && cloud.state.tickets.every((t) => t.mime === 'image/png' && t.sizeBytes > 0), JSON.stringify(cloud.state.tickets));
    check('both pictures went to the storage the tickets named, with their headers', cloud.state.puts.length === 2 && cloud.state.puts.every((p, i) => p.token === `up-${i + 1}` && p.bytes === cloud.state.tickets[i].sizeBytes), JSON.stringify(cloud.state.puts));
    const generation = cloud.state.generations.at(-1);
    check('the generation names the two storage keys in slot order', JSON.stringify(generation?.request?.inputImages) === JSON.stringify(['reference-images/e2e/1-reference-1.png', 'reference-images/e2e/2-reference-2.png']), JSON.stringify((generation?.request?.inputImages ?? []).map((i) => String(i).slice(0, 48))));
    check('no picture travels inline', Boolean(generation) && !generation.raw.includes('data:'), String(generation?.raw?.length));
    check('the wallet gets the card\'s model on its channel', generation?.request?.model === 'gpt-image-1' && generation?.request?.providerChannelId === 'ch-new', JSON.stringify({ model: generation?.request?.model, channel: generation?.request?.providerChannelId }));

    const shot = await wd.screenshot().catch(() => null);
    if (shot) {
      writeFileSync(screenshot, Buffer.from(shot, 'base64'));
      log(`screenshot: ${screenshot}`);
    }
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
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', 'openssl'],
  binaries: [
    ['application', app],
    ['invoke tool', invokeTool],
  ],
  main,
});
