// End-to-end test of what the canvas's AI cards show in the real window under Xvfb, against a
// cloud faked on loopback over HTTPS (a certificate made for this run), signed in and paying
// through the wallet: a fusion node's two slots are set, replaced and emptied from the input menu
// of each slot, round after round; a new image node and a new video node show their credit
// estimate from the wallet's price list, and follow the count; and an image or video run the
// wallet refuses for want of credits shows the cloud's words without its code, on the node and in
// the toast.
//
//   node canvas_ai_cards_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { boardSteady, chord, enterBoard, imageNode, makeImages, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, launch, makeCertificate, passIntro, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-ai-cards-e2e.png');
const checks = new Checks('canvas-ai-cards-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const FUSION_ROUNDS = 3;
const CTRL = '\uE009';
const TOAST = `return document.querySelector('.q-toast__label')?.textContent || null;`;
const IDS = `return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => e.dataset.canvasItemId);`;

// The wallet's price list: one image model per family the picker may start a node with, each at a
// price no built-in fall-back has, so a badge can only come from this list.
const IMAGE_PRICES = [
  { model: 'gpt-image-2', credits1k: '21', credits2k: '23', credits4k: '29' },
  { model: 'nano-banana-pro', credits1k: '31', credits2k: '33', credits4k: '39' },
  { model: 'nano-banana-2', credits1k: '41', credits2k: '43', credits4k: '49' },
];
const VIDEO_PER_SECOND = 7;

/** The cloud: sign-in by a mailed code, the account, its models and prices, and a wallet with no credits left. */
function startFakeCloud(tls) {
  const state = { token: null, requests: [] };
  const server = createHttpsServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      state.requests.push({ method: req.method, url: req.url, body });
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const route = `${req.method} ${req.url.split('?')[0]}`;
      if (route === 'POST /v1/auth/email/send-code') return send(200, { challengeId: 'ch-1', expiresIn: 600, resendAfter: 60 });
      const account = { user: { email: 'ann@example.com', displayName: 'Ann' }, wallet: { availableCredits: '0.00', reservedCredits: '0', lifetimeGranted: '100.00', lifetimeConsumed: '100.00' } };
      if (route === 'POST /v1/auth/email/verify') {
        state.token = `tok-${Date.now().toString(36)}`;
        return send(200, { accessToken: state.token, account });
      }
      if (req.headers.authorization !== `Bearer ${state.token}`) return send(401, { error: 'unauthorized', message: '登录已失效' });
      if (route === 'GET /v1/account') return send(200, account);
      if (route === 'GET /v1/ai/images/models') {
        return send(200, {
          provider: 'ZORV',
          defaultModel: 'nano-banana-pro',
          models: IMAGE_PRICES.map((p) => p.model),
          channels: [],
          videoChannels: [],
          pricing: {
            agentRequestCredits: '10',
            glimraAnalysisCredits: '10',
            imageDefaultCredits: '97',
            videoDefaultCredits: '95',
            imageModels: IMAGE_PRICES,
            videoModels: [
              { model: 'veo-3.1', credits: String(VIDEO_PER_SECOND), creditsPerSecond: String(VIDEO_PER_SECOND) },
              { model: 'seedance2', credits: String(VIDEO_PER_SECOND), creditsPerSecond: String(VIDEO_PER_SECOND) },
            ],
          },
        });
      }
      if (route === 'POST /v1/ai/images/generations' || route === 'POST /v1/ai/videos') return send(402, { error: 'insufficient_credits', message: '余额不足' });
      return send(404, { error: 'not_found', message: route });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `https://127.0.0.1:${server.address().port}` })));
}

const cardState = (wd, id) =>
  wd.exec(
    `const n = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"]');
     const card = n?.querySelector('[data-canvas-ai-node]');
     if (!card) return null;
     const estimate = n.querySelector('[data-canvas-ai-estimate]');
     return {
       status: card.dataset.canvasAiStatus,
       model: n.querySelector('.canvas-ai__model')?.textContent ?? '',
       badge: estimate?.textContent ?? null,
       tooltip: estimate?.title ?? null,
       error: n.querySelector('[data-canvas-ai-error]')?.textContent ?? null,
       slots: [...n.querySelectorAll('[data-canvas-ai-fusion-slot]')].map((s) => s.textContent),
     };`,
    [id],
  );

async function storedNode(wd, canvasId, id) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return (Array.isArray(r?.ok) ? r.ok : []).find((n) => n.id === id) ?? null;
}

/** Clicks a tool bar button and gives the id of the node it added. */
async function addFromToolbar(wd, kind) {
  const before = new Set(await wd.exec(IDS));
  await wd.clickWhenShown(`[data-canvas-tool-button="${kind}"]`);
  return until(`the ${kind} node drawn`, async () => (await wd.exec(IDS)).find((x) => !before.has(x)) ?? null, 10_000);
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
}

async function typePrompt(wd, id, text) {
  const css = `[data-canvas-item-id="${id}"] [data-canvas-ai-prompt]`;
  await wd.clickWhenShown(css);
  await wd.sendKeys(await wd.find(css), text);
  await until('the prompt typed', () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [css, text]), 10_000);
}

/** Waits for a toast that `accept` takes; gives its text (null when none came). */
function toastThat(wd, what, accept) {
  return until(what, async () => {
    const text = await wd.exec(TOAST);
    return text && accept(text) ? text : null;
  }, 10_000).catch(() => null);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-canvas-ai-cards-e2e-'));
  const tls = makeCertificate(dir);
  const cloud = await startFakeCloud(tls);
  const secrets = await startSecretService(dir);
  let canvasId = '';
  const session = await launch(app, checks, {
    prefix: 'quillory-canvas-ai-cards-e2e-',
    prepare: (env, home) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      env.QUILLORY_CLOUD_API_URL = cloud.base;
      env.QUILLORY_TEST_CA_FILE = tls.cert;
      const images = makeImages(join(home, 'Pictures'), 3, 200, 130);
      canvasId = writeCanvas(invokeTool, env, [
        // In the opening view, clear of the chrome on the right: the node's input menu opens beside
        // it, the pictures lie below the menu.
        imageNode('img-a', images[0], 720, 330, 200, 130),
        imageNode('img-b', images[1], 720, 490, 200, 130),
        imageNode('img-c', images[2], 720, 650, 200, 130),
        {
          id: 'fus',
          x: 40,
          y: 60,
          width: 638,
          height: 500,
          inputs: [],
          item: { id: 'item-fus', type: 'text', name: 'AI 溶图节点', content: '', createdAt: 1_760_000_000_000 },
          ai: { type: 'image-generator', provider: 'zorv-chat', model: 'nano-banana-pro', prompt: '', count: 1, status: 'idle', outputs: [], imageFusion: { enabled: true, baseWeight: 80, styleWeight: 45 } },
        },
      ]);
    },
  });
  const { wd } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    const mail = await wd.invoke('request_email_verification', { email: 'ann@example.com' });
    const signedIn = await wd.invoke('verify_email_registration', { email: 'ann@example.com', challengeId: mail?.ok?.challengeId ?? '', code: '246810' });
    check('signed in to the cloud', Boolean(signedIn?.ok), JSON.stringify(signedIn));
    await wd.exec(`localStorage.setItem('mobrel_canvas_ai_credential_source', 'wallet'); return true;`);
    // The page comes back signed in and paying through the wallet, as after a restart.
    await wd.refresh();
    await until('the main page again', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await enterBoard(wd);
    await until('the fixture nodes', () => wd.exec(`return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount) === 4;`), 20_000);

    // ---- a fusion node's slots from their input menus ----
    // Room on the board: the user closes the navigator and the generated list, and fits the view
    // (Control+0) to the pictures and the fusion node.
    await wd.clickWhenShown('.canvas-navigator__close');
    await wd.clickWhenShown('[title="隐藏已生成列表"]');
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, [CTRL], '0');
    await boardSteady(wd);
    const slotButton = (slot) => `[data-canvas-item-id="fus"] [data-canvas-ai-fusion-slot="${slot === 'base' ? 'base' : 'style'}"]`;
    const menuEntry = (label) => `[data-canvas-input-menu="fus"] [data-canvas-menu-entry="${label}"]`;
    const slotsNow = async () => (await cardState(wd, 'fus'))?.slots ?? [];
    const storedSlots = async () => {
      const n = await storedNode(wd, canvasId, 'fus');
      return n ? [n.inputs ?? [], n.ai?.imageFusion?.baseNodeId ?? null, n.ai?.imageFusion?.styleNodeId ?? null] : null;
    };
    /** Opens a slot's menu, takes "画布图片" and clicks the picture on the board. */
    const setSlot = async (slot, picture, what) => {
      await wd.clickWhenShown(slotButton(slot));
      const heading = await until(`${what}: the slot menu`, () => wd.exec(`return document.querySelector('[data-canvas-input-menu="fus"] .canvas-menu__heading')?.textContent ?? null;`), 10_000).catch(() => null);
      check(`${what}: the menu is headed "${slot === 'base' ? '设置基图' : '设置意向图'}"`, heading === (slot === 'base' ? '设置基图' : '设置意向图'), String(heading));
      await wd.clickWhenShown(menuEntry('画布图片'));
      const banner = await until(`${what}: the pick banner`, () => wd.exec(`return document.querySelector('[data-canvas-pick-banner] span')?.textContent ?? null;`), 10_000).catch(() => null);
      check(`${what}: the banner says which slot`, banner === (slot === 'base' ? '点击画布图片设置为基图' : '点击画布图片设置为意向图'), String(banner));
      await wd.clickWhenShown(`[data-canvas-item-id="${picture}"]`);
      const toast = await toastThat(wd, `${what}: the toast`, (t) => t.startsWith('已设置'));
      check(`${what}: the toast says "${slot === 'base' ? '已设置基图' : '已设置意向图'}"`, toast === (slot === 'base' ? '已设置基图' : '已设置意向图'), String(toast));
      await until(`${what}: the banner gone`, async () => !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-pick-banner]'));`)), 10_000);
    };
    const removeSlot = async (slot, what) => {
      await wd.clickWhenShown(slotButton(slot));
      await wd.clickWhenShown(menuEntry('移除 AI 输入'));
      await until(`${what}: the menu closed`, async () => !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-input-menu]'));`)), 10_000);
    };
    const expectSlots = async (what, base, intent, inputs) => {
      const want = [`基图：${base ? `${base}.png` : '未设置'}`, `意向图：${intent ? `${intent}.png` : '未设置'}`];
      const shown = await until(`${what}: the card`, async () => {
        const s = await slotsNow();
        return JSON.stringify(s) === JSON.stringify(want) ? s : null;
      }, 10_000).catch(() => slotsNow());
      check(`${what}: the card shows ${want.join(' / ')}`, JSON.stringify(shown) === JSON.stringify(want), JSON.stringify(shown));
      const stored = await until(`${what}: the stored node`, async () => {
        const s = await storedSlots();
        return JSON.stringify(s) === JSON.stringify([inputs, base, intent]) ? s : null;
      }, 15_000).catch(() => storedSlots());
      check(`${what}: the stored node has inputs ${JSON.stringify(inputs)}, base ${base} and intent ${intent}`, JSON.stringify(stored) === JSON.stringify([inputs, base, intent]), JSON.stringify(stored));
    };

    await expectSlots('at first', null, null, []);
    await setSlot('base', 'img-a', 'first base');
    await expectSlots('first base', 'img-a', null, ['img-a']);
    await setSlot('intent', 'img-b', 'first intent');
    await expectSlots('first intent', 'img-a', 'img-b', ['img-a', 'img-b']);
    // The user changes the intent and the base, empties the intent and sets it again, round after round.
    const pictures = ['img-a', 'img-b', 'img-c'];
    let base = 'img-a';
    let intent = 'img-b';
    for (let round = 1; round <= FUSION_ROUNDS; round++) {
      const nextIntent = pictures.find((p) => p !== base && p !== intent);
      await setSlot('intent', nextIntent, `round ${round}: a new intent`);
      intent = nextIntent;
      await expectSlots(`round ${round}: a new intent`, base, intent, [base, intent]);
      const nextBase = pictures.find((p) => p !== base && p !== intent);
      await setSlot('base', nextBase, `round ${round}: a new base`);
      base = nextBase;
      await expectSlots(`round ${round}: a new base`, base, intent, [base, intent]);
      await removeSlot('intent', `round ${round}: the intent removed`);
      await expectSlots(`round ${round}: the intent removed`, base, null, [base]);
      await setSlot('intent', pictures.find((p) => p !== base), `round ${round}: the intent again`);
      intent = pictures.find((p) => p !== base);
      await expectSlots(`round ${round}: the intent again`, base, intent, [base, intent]);
    }
    // Emptying the base moves the intent into it: a lone input is the base.
    await removeSlot('base', 'the base removed');
    await expectSlots('the base removed', intent, null, [intent]);

    // ---- the estimate of a new image node, from the wallet's price list ----
    await until('the wallet price list', () => cloud.state.requests.some((r) => r.url.startsWith('/v1/ai/images/models')), 30_000);
    await wd.exec(`document.activeElement?.blur?.(); document.querySelector('[data-canvas-surface]').focus(); return true;`);
    const imageId = await addFromToolbar(wd, 'image-generator');
    const priced = await until('the image node estimate', async () => {
      const s = await cardState(wd, imageId);
      return s?.badge && IMAGE_PRICES.some((p) => s.badge === `${p.credits2k}积分`) ? s : null;
    }, 20_000).catch(() => cardState(wd, imageId));
    const unit = Number(/^(\d+)积分$/.exec(priced?.badge ?? '')?.[1] ?? NaN);
    check('a new wallet image node shows the price of its model in the wallet list', IMAGE_PRICES.some((p) => Number(p.credits2k) === unit), JSON.stringify(priced));
    check('its tooltip explains the sum', priced?.tooltip === `预计需要 ${unit} 积分：生成 1 张，每张 ${unit} 积分`, priced?.tooltip);
    for (const n of [3, 1, 4]) {
      await chooseCount(wd, imageId, n);
      const s = await until(`the estimate for ${n} images`, async () => {
        const c = await cardState(wd, imageId);
        return c?.badge === `${n * unit}积分` ? c : null;
      }, 10_000).catch(() => cardState(wd, imageId));
      check(`with ${n} images the badge says ${n * unit}积分`, s?.badge === `${n * unit}积分` && s.tooltip === `预计需要 ${n * unit} 积分：生成 ${n} 张，每张 ${unit} 积分`, JSON.stringify(s));
    }

    // ---- the wallet refuses for want of credits: its words, without the code ----
    await typePrompt(wd, imageId, 'a brushed aluminium desk lamp');
    await chooseCount(wd, imageId, 1);
    for (let round = 1; round <= 2; round++) {
      const sent = cloud.state.requests.filter((r) => r.url === '/v1/ai/images/generations').length;
      await wd.clickWhenShown(`[data-canvas-item-id="${imageId}"] [data-canvas-ai-run]`);
      const failed = await until(`round ${round}: the refused run`, async () => {
        const s = await cardState(wd, imageId);
        return s && s.status === 'error' ? s : null;
      }, 60_000).catch(() => cardState(wd, imageId));
      check(`round ${round}: the request reached the wallet`, cloud.state.requests.filter((r) => r.url === '/v1/ai/images/generations').length > sent);
      check(`round ${round}: the node shows the cloud's words without its code`, failed?.error === '余额不足', JSON.stringify(failed));
      const toast = await toastThat(wd, `round ${round}: the failure toast`, (t) => t.startsWith('AI 节点生成失败'));
      check(`round ${round}: the toast says it without the code`, toast === 'AI 节点生成失败：余额不足', String(toast));
    }

    // ---- the estimate of a new video node ----
    // Nothing selected, so the new node is fed by nothing.
    await wd.exec(`document.activeElement?.blur?.(); document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, [], '\uE00C');
    await until('nothing selected', () => wd.exec(`return !document.querySelector('[data-canvas-selected-state="true"]');`), 5_000);
    const videoId = await addFromToolbar(wd, 'video-generator');
    const video = await until('the video node estimate', async () => {
      const s = await cardState(wd, videoId);
      return s?.tooltip?.includes(`${VIDEO_PER_SECOND} 积分/秒`) ? s : null;
    }, 20_000).catch(() => cardState(wd, videoId));
    const seconds = Number(/× (\d+) 秒/.exec(video?.tooltip ?? '')?.[1] ?? NaN);
    check(
      'a new wallet video node shows the per-second price times its length',
      seconds > 0 && video.badge === `${VIDEO_PER_SECOND * seconds}积分` && video.tooltip === `预计需要 ${VIDEO_PER_SECOND * seconds} 积分：${VIDEO_PER_SECOND} 积分/秒 × ${seconds} 秒 × 1 条；已计入 0 张参考图和 0 段参考视频`,
      JSON.stringify(video),
    );
    // The wallet refuses the video for the same reason, and says so the same way.
    await typePrompt(wd, videoId, 'slow orbit around the lamp');
    await wd.clickWhenShown(`[data-canvas-item-id="${videoId}"] [data-canvas-ai-run]`);
    const refused = await until('the refused video run', async () => {
      const s = await cardState(wd, videoId);
      return s && s.status === 'error' ? s : null;
    }, 60_000).catch(() => cardState(wd, videoId));
    check('the video request reached the wallet', cloud.state.requests.some((r) => r.url === '/v1/ai/videos'));
    check("the video node shows the cloud's words without its code", refused?.error === '余额不足', JSON.stringify(refused));

    const shot = await wd.screenshot().catch(() => null);
    if (shot) {
      writeFileSync(screenshot, Buffer.from(shot, 'base64'));
      log(`screenshot: ${screenshot}`);
    }
  } finally {
    await session.stop();
    secrets.stop();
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
