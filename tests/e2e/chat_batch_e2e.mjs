// End-to-end check of the chat's batch image operations in the real window, against fakes on
// loopback: an OpenAI-compatible chat provider that proposes a batch plan and confirms the
// user's reply through the decision tool, and an OpenAI-compatible image provider that answers
// PNGs. The user selects four library images, asks the chat to make them warmer, reads the plan,
// agrees in plain words, and finds four results on the canvas in one group. Then, back in the
// library, the user selects them again, asks for a second change and stops it half-way: the
// finished results stay on the canvas, the others read as stopped.
//
//   node chat_batch_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { invokeLines, makeImages, png, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, ELEMENT_KEY, launch, passIntro, run, startSecretService, steady, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const shot = process.argv[4];
const checks = new Checks('chat-batch-e2e');
const check = (...args) => checks.check(...args);
const CHAT_KEY = 'sk-e2e-chat-batch-key-0123456789';
const IMAGE_KEY = 'sk-e2e-chat-batch-image-0123456789';
const MODEL = 'gpt-5.6-sol';
const IMAGES = ['pic-1', 'pic-2', 'pic-3', 'pic-4'];
const WARMER = '把这四张图片分别调得更暖一些';
const BRIGHTER = '把这四张图片分别调亮一些';

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};
const toolCall = (id, name, args) => ({
  choices: [{ index: 0, message: { role: 'assistant', content: null, tool_calls: [{ id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: 'tool_calls' }],
});

const plan = (what) => ({
  taskUnderstanding: `把四张图片分别${what}，每张独立输出`,
  sourceAssessment: IMAGES.map((_, i) => `- 图片 ${i + 1}：色调偏冷`).join('\n'),
  executionPlan: '逐张调整色温与曝光，按原图内容自适应',
  specificChanges: what,
  perImageInstructions: IMAGES.map((_, i) => ({ imageIndex: i + 1, instruction: `第 ${i + 1} 张${what}` })),
  preservationRules: '保留主体、构图和材质',
  deliveryPlan: '四张独立处理，按原顺序编组',
  instruction: `把这些图片${what}`,
  mode: 'one_per_image',
});

/** The chat model: a plan for each batch request, "confirm" when asked to decide. */
async function startFakeChat() {
  const seen = { chats: [], decisions: 0, plans: [] };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) return json(res, 200, { data: [{ id: MODEL }] });
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {}
      seen.chats.push(request);
      const tools = (request.tools ?? []).map((t) => t.function?.name);
      if (tools.length === 1 && tools[0] === 'decide_batch_plan_reply') {
        seen.decisions++;
        return json(res, 200, toolCall(`decide-${seen.decisions}`, 'decide_batch_plan_reply', { action: 'confirm' }));
      }
      const user = [...(request.messages ?? [])].reverse().find((m) => m.role === 'user');
      const parts = Array.isArray(user?.content) ? user.content : [];
      const text = parts.map((p) => p.text ?? '').join('') || String(user?.content ?? '');
      const images = parts.filter((p) => p.type === 'image_url').length;
      const what = text.includes('调亮') ? '调亮' : '调暖';
      seen.plans.push({ what, images, offered: tools.includes('batch_image_operation') });
      return json(res, 200, toolCall(`plan-${what === '调亮' ? 'bright' : 'warm'}`, 'batch_image_operation', plan(what)));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
}

/** The image provider: PNGs after a short while; the "调亮" batch answers two and holds the rest. */
async function startFakeImages() {
  const state = { requests: [], held: [], brightServed: 0 };
  const server = createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts).toString('utf8');
      let prompt = '';
      if (req.url.endsWith('/images/generations')) {
        try {
          prompt = JSON.parse(body).prompt ?? '';
        } catch {}
      } else {
        prompt = /name="prompt"\r\n\r\n([\s\S]*?)\r\n--/.exec(body)?.[1] ?? '';
      }
      const images = (body.match(/name="image(?:\[\])?"/g) ?? []).length;
      state.requests.push({ url: req.url, prompt, images, auth: req.headers.authorization ?? null });
      if (!req.url.includes('/images/')) return json(res, 404, { error: { message: 'not found' } });
      if (req.headers.authorization !== `Bearer ${IMAGE_KEY}`) return json(res, 401, { error: { message: 'bad key' } });
      const n = state.requests.length;
      const answer = () => json(res, 200, { created: Date.now(), data: [{ b64_json: png(96, 64, [230, 120 + (n * 7) % 100, 40], [250, 200, (n * 31) % 255]).toString('base64') }] });
      if (prompt.includes('调亮')) {
        state.brightServed++;
        if (state.brightServed > 2) {
          state.held.push(() => json(res, 503, { error: { message: 'held until the stop' } }));
          return;
        }
      }
      setTimeout(answer, 150);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, state, base: `http://127.0.0.1:${server.address().port}` };
}

const pointer = (actions) => ({ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions });

async function clickCard(wd, id, { shift = false } = {}) {
  await steady(wd, 'the library view to stay put', `const r = document.querySelector('[data-library-view]').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];`);
  await wd.exec(`document.querySelector('[data-library-card="${id}"]')?.scrollIntoView({ block: 'center' }); return true;`);
  await steady(wd, 'the card to stay put', `const r = document.querySelector('[data-library-card="${id}"]').getBoundingClientRect(); return [r.left, r.top];`);
  const target = await wd.find(`[data-library-card="${id}"] .library-card__media`);
  const move = { type: 'pointerMove', origin: { [ELEMENT_KEY]: target }, x: 0, y: 0 };
  const actions = shift
    ? [
        { type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: '\uE008' }, { type: 'pause' }, { type: 'pause' }, { type: 'pause' }, { type: 'keyUp', value: '\uE008' }] },
        pointer([{ type: 'pause' }, move, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pause' }]),
      ]
    : [pointer([move, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }])];
  await wd.request('POST', wd.s('/actions'), { actions });
  await wd.request('DELETE', wd.s('/actions')).catch(() => {});
}

const SELECTED = `return [...document.querySelectorAll('[data-library-card][data-selected="true"]')].map((e) => e.dataset.libraryCard);`;
const PANEL = '[data-chat-host]:not(.chat-host--hidden)';
const CLOSE = '关闭聊天';

/** Select mode, the first card, Shift with the last: the four images. */
async function selectFour(wd) {
  await wd.clickWhenShown('[data-select-mode-toggle]');
  await until('the select mode', () => wd.exec(`return Boolean(document.querySelector('[data-select-bar]'));`));
  await clickCard(wd, IMAGES[0]);
  await until('the first image selected', async () => (await wd.exec(SELECTED)).length === 1);
  await clickCard(wd, IMAGES[3], { shift: true });
  await until('the four images selected', async () => (await wd.exec(SELECTED)).length === 4, 10_000);
}

const CHAT_JS = `return [...document.querySelectorAll('${PANEL} [data-chat-message]')].map((m) => ({
  role: m.getAttribute('data-chat-role'), status: m.getAttribute('data-chat-status'),
  text: m.querySelector('.chat-md, .chat-message__text')?.textContent ?? '',
  batch: m.querySelector('[data-chat-batch]')?.getAttribute('data-chat-batch') ?? null,
  images: m.querySelectorAll('.chat-message__attachments img').length }));`;

async function say(wd, text) {
  const input = await wd.find(`${PANEL} [data-chat-input]`);
  await wd.sendKeys(input, text);
  await wd.click(`${PANEL} [data-chat-send]`);
}

async function lastAssistant(wd, what, test, timeout = 120_000) {
  let seen = null;
  try {
    return await until(what, async () => {
      const list = await wd.exec(CHAT_JS);
      seen = list;
      const last = list.filter((m) => m.role === 'assistant').at(-1);
      return last && test(last) ? last : null;
    }, timeout, 200);
  } catch (error) {
    checks.log(`the chat showed: ${JSON.stringify(seen).slice(0, 1_500)}`);
    throw error;
  }
}

/** The stored batch slots of the canvas, by batch in the order the batches came. */
async function slots(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  const byBatch = new Map();
  for (const n of Array.isArray(r?.ok) ? r.ok : []) {
    if (!n.id.startsWith('canvas_chat_batch_') || !n.chatBatchSlot) continue;
    const id = n.chatBatchSlot.batchId;
    if (!byBatch.has(id)) byBatch.set(id, []);
    byBatch.get(id).push(n);
  }
  // batch ids carry their time in base 36, of one length within a run
  return [...byBatch.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([, list]) => list);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-chat-batch-e2e-'));
  const secrets = await startSecretService(dir);
  const chat = await startFakeChat();
  const images = await startFakeImages();
  let canvasId = '';
  const session = await launch(app, checks, {
    prefix: 'quillory-chat-batch-e2e-',
    prepare: (env, home) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      const files = makeImages(join(home, 'Pictures'), 4);
      canvasId = writeCanvas(invokeTool, env, []);
      const assets = files.map((f, i) => ({ id: IMAGES[i], type: 'image', name: `图片${i + 1}.png`, path: f.file, thumbnail: f.thumb, createdAt: 1_760_000_000_000 - i * 1000, width: f.width, height: f.height }));
      const written = invokeLines(invokeTool, env, [
        { cmd: 'upsert_assets', args: { assets } },
        { cmd: 'set_canvas_ai_secret', args: { name: 'key.openai-compatible', value: IMAGE_KEY } },
      ]);
      check('the library and the image key are set up', written.replies[0]?.ok === 4 && !written.replies[1]?.err, JSON.stringify(written.replies));
    },
  });
  const { wd } = session;
  try {
    await passIntro(wd);
    await wd.exec(
      `localStorage.setItem('mobrel_canvas_ai_provider', 'openai-compatible');
       localStorage.setItem('mobrel_canvas_ai_credential_source', 'local');
       localStorage.setItem('mobrel_canvas_ai_endpoint_openai-compatible', arguments[0]);
       return true;`,
      [`${images.base}/v1`],
    );
    await useOwnProvider(wd, { base: chat.base, key: CHAT_KEY, model: MODEL });
    await until('the four library cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length === 4;`), 40_000);

    // ---- four images made warmer ----
    await selectFour(wd);
    await wd.clickWhenShown('[data-chat-open]');
    await until('the selection in the composer', () => wd.exec(`return document.querySelectorAll('${PANEL} [data-chat-composer] [data-chat-attachment]').length === 4;`), 20_000);
    await say(wd, WARMER);
    const planned = await lastAssistant(wd, 'the plan', (m) => m.status === 'completed' && m.text.includes('任务理解'));
    check('the model saw the four images and was offered the batch tool', chat.seen.plans[0]?.images === 4 && chat.seen.plans[0]?.offered, JSON.stringify(chat.seen.plans));
    check('the plan is shown in its sections and asks for the go-ahead', ['任务理解', '源图分析', '逐图执行', '结果组织'].every((t) => planned.text.includes(t)) && planned.text.includes('这是我准备执行的方案'),
      planned.text.slice(0, 300));
    check('nothing was generated before the user agreed', images.state.requests.length === 0, String(images.state.requests.length));
    check('the composer is free while the plan waits', await wd.exec(`const b = document.querySelector('${PANEL} [data-chat-model]'); return !!b && !b.disabled && !document.querySelector('${PANEL} [data-chat-stop]');`));

    await say(wd, '可以，就按这个方案开始吧');
    const done = await lastAssistant(wd, 'the batch to finish', (m) => m.status !== 'streaming' && m.text.includes('处理完成'), 180_000);
    check('the batch ends with its summary', done.status === 'completed' && done.text.includes('4 张图片已全部处理完成'), JSON.stringify(done));
    check('the reply was decided by the decision tool', chat.seen.decisions === 1, String(chat.seen.decisions));
    const warm = images.state.requests.filter((r) => r.prompt.includes('调暖'));
    check('four generations, one per image, each with its own instruction and one reference', warm.length === 4 && IMAGES.every((_, i) => warm.some((r) => r.prompt.includes(`当前只处理图片 ${i + 1}`)))
      && warm.every((r) => r.images === 1), JSON.stringify(warm.map((r) => [r.url, r.images, r.prompt.slice(0, 40)])));
    const warmSlots = await until('the four results stored on the canvas', async () => {
      const list = (await slots(wd, canvasId))[0] ?? [];
      return list.length === 4 && list.every((n) => n.chatBatchSlot?.status === 'completed') ? list : null;
    }, 30_000);
    const warmBatch = warmSlots[0].chatBatchSlot.batchId;
    const groups = new Set(warmSlots.map((n) => n.canvasGroup?.id));
    check('the four results lie in one group named after the batch', groups.size === 1 && [...groups][0] === `canvas_group_${warmBatch}` && warmSlots[0].canvasGroup.name.startsWith('批量处理'),
      JSON.stringify(warmSlots.map((n) => n.canvasGroup)));
    check('each slot shows a generated image file', warmSlots.every((n) => typeof n.item?.path === 'string' && n.item.path.length > 0 || typeof n.item?.url === 'string'), JSON.stringify(warmSlots.map((n) => n.item)));
    check('the slots form a 2 x 2 grid', new Set(warmSlots.map((n) => n.x)).size === 2 && new Set(warmSlots.map((n) => n.y)).size === 2, JSON.stringify(warmSlots.map((n) => [n.x, n.y])));
    await until('the results drawn on the board beside the docked chat', () =>
      wd.exec(`return document.querySelectorAll('[data-canvas-item-id^="canvas_chat_batch_${warmBatch}"]').length === 4 && !!document.querySelector('[data-chat-host="canvas"]:not(.chat-host--hidden)');`), 30_000);

    // ---- back in the library: a second batch, stopped half-way ----
    // the docked chat is closed first: it stands over the header's exit
    await wd.clickWhenShown(`[data-chat-host="canvas"] .chat-panel__icon-button[aria-label="${CLOSE}"]`);
    await until('the docked chat closed', () => wd.exec(`return !document.querySelector('[data-chat-host="canvas"]:not(.chat-host--hidden)');`));
    await wd.clickWhenShown('[data-canvas-toggle="exit"]');
    await until('the library again', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length >= 4 && !document.querySelector('[data-canvas-surface]');`), 30_000);
    // the floating chat is put away while the user picks the images again
    if (await wd.exec(`return !!document.querySelector('[data-chat-host="mobrel"]:not(.chat-host--hidden)');`)) {
      await wd.click(`[data-chat-host="mobrel"] .chat-panel__icon-button[aria-label="${CLOSE}"]`);
    }
    await selectFour(wd);
    await wd.clickWhenShown('[data-chat-open]');
    await until('the selection in the composer', () => wd.exec(`return document.querySelectorAll('${PANEL} [data-chat-composer] [data-chat-attachment]').length === 4;`), 20_000);
    await say(wd, BRIGHTER);
    await lastAssistant(wd, 'the second plan', (m) => m.status === 'completed' && m.text.includes('调亮'));
    await say(wd, '好的，开始');
    await until('two results in and two held', () => images.state.held.length === 2 && images.state.requests.filter((r) => r.prompt.includes('调亮')).length === 4, 120_000);
    await lastAssistant(wd, 'the progress on the batch card', (m) => m.batch === 'generating');
    await until('two results handed to the canvas', async () => ((await slots(wd, canvasId))[1] ?? []).filter((n) => n.chatBatchSlot?.status === 'completed').length === 2, 60_000);
    await wd.clickWhenShown(`${PANEL} [data-chat-stop]`);
    for (const release of images.state.held.splice(0)) release();
    const stopped = await lastAssistant(wd, 'the batch to stop', (m) => m.status === 'cancelled');
    check('the stopped batch says the finished results are kept', stopped.text.includes('已停止批量处理，已完成的图片结果已保留。'), JSON.stringify(stopped));
    const brightSlots = await until('the slots closed', async () => {
      const list = (await slots(wd, canvasId))[1] ?? [];
      return list.length === 4 && list.every((n) => n.chatBatchSlot?.status !== 'pending') ? list : null;
    }, 30_000);
    const states = brightSlots.map((n) => n.chatBatchSlot.status).sort();
    check('two finished results stay, the two stopped slots say so', JSON.stringify(states) === JSON.stringify(['cancelled', 'cancelled', 'completed', 'completed'])
      && brightSlots.filter((n) => n.chatBatchSlot.status === 'cancelled').every((n) => n.item?.name === '批量任务已停止'), JSON.stringify(brightSlots.map((n) => [n.chatBatchSlot, n.item?.name])));
    check('the first batch is untouched', ((await slots(wd, canvasId))[0] ?? []).filter((n) => n.chatBatchSlot?.status === 'completed').length === 4);
    check('no generation was asked after the stop', images.state.requests.filter((r) => r.prompt.includes('调亮')).length === 4);
    if (shot) writeFileSync(shot, Buffer.from(await wd.screenshot(), 'base64'));
  } finally {
    await session.stop();
    secrets.stop();
    for (const s of [chat.server, images.server]) {
      s.closeAllConnections?.();
      s.close();
    }
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 900_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [['application', app], ['invoke', invokeTool]],
  main,
});
