// End-to-end check of the chat docked on the canvas, against a fake OpenAI-compatible provider on
// loopback that streams each answer as server-sent events: the canvas tool bar's "Chat" opens it
// at the right edge and moves the tool bar aside; a selected image node reaches the composer as an
// attachment, goes out with the message and leaves the selection; then, in sustained use, three
// conversations get several messages each and are switched between many times, each showing its
// own messages whole and in order; the width handle stops at its bounds, and closing the panel
// gives the canvas its room back.
//
//   node chat_canvas_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { enterBoard, imageNode, makeImages, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, launch, passIntro, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const shot = process.argv[4];
const checks = new Checks('chat-canvas-e2e');
const check = (...args) => checks.check(...args);
const MODEL = 'gpt-5.6-sol';
const CONVERSATIONS = 3;
const MESSAGES_EACH = 3;
const SWITCHES = 24;

const chunk = (text) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`;

/** Each chat request answers "答：" and the user's last text, streamed in pieces. */
async function startFakeProvider() {
  const seen = { chats: [] };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: MODEL }] }));
        return;
      }
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {}
      seen.chats.push(parsed);
      const last = parsed.messages?.at(-1)?.content;
      const text = Array.isArray(last) ? (last.find((p) => p.type === 'text')?.text ?? '') : String(last ?? '');
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (const piece of ['答', '：', ...text.match(/.{1,3}/gsu) ?? []]) res.write(chunk(piece));
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
}

const CANVAS_CHAT_KEY = 'sk-e2e-canvas-chat-0123456789';

const PANEL = '[data-chat-host="canvas"]:not(.chat-host--hidden) [data-chat-panel="canvas"]';
const SHOWN_JS = `return [...document.querySelectorAll('${PANEL} [data-chat-message]')].map((m) => ({
  role: m.getAttribute('data-chat-role'), status: m.getAttribute('data-chat-status'),
  text: (m.querySelector('.chat-message__text, .chat-md')?.textContent ?? '').trim() }));`;

async function send(wd, text, expectedCount) {
  const input = await wd.find(`${PANEL} [data-chat-input]`);
  await wd.sendKeys(input, text);
  await wd.click(`${PANEL} [data-chat-send]`);
  return until(`the answer to "${text}"`, async () => {
    const shown = await wd.exec(SHOWN_JS);
    const last = shown.at(-1);
    return shown.length === expectedCount && last?.role === 'assistant' && last.status === 'completed' && last.text === `答：${text}` ? shown : null;
  }, 60_000);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-chat-canvas-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const prepare = (env, home) => {
    env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    const images = makeImages(join(home, 'Pictures'), 2);
    writeCanvas(invokeTool, env, [imageNode('img-a', images[0], 60, 80), imageNode('img-b', images[1], 60, 460)]);
  };
  const session = await launch(app, checks, { prefix: 'quillory-chat-canvas-e2e-', prepare });
  const { wd } = session;
  try {
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: CANVAS_CHAT_KEY, model: MODEL });
    await enterBoard(wd);
    await until('the two image nodes', () => wd.exec(`return document.querySelectorAll('[data-canvas-item-id]').length >= 2;`), 30_000);

    // Open from the tool bar.
    const toolbarRight = () => wd.exec(`return Math.round(document.querySelector('[data-canvas-toolbar]').getBoundingClientRect().right);`);
    const rightBefore = await toolbarRight();
    check('the tool bar offers "打开 Chat"', (await wd.exec(`return document.querySelector('[data-canvas-tool-button="chat"]')?.title;`)) === '打开 Chat');
    await wd.click('[data-canvas-tool-button="chat"]');
    await until('the docked chat panel', () => wd.exec(`return !!document.querySelector('${PANEL} [data-chat-input]') && !document.querySelector('${PANEL} [data-chat-loading]');`));
    const opened = await wd.exec(`const b = document.querySelector('[data-canvas-tool-button="chat"]');
      const p = document.querySelector('${PANEL}').getBoundingClientRect();
      return { title: b.title, pressed: b.getAttribute('aria-pressed'), width: Math.round(p.width), right: Math.round(window.innerWidth - p.right) };`);
    check('the button now reads "关闭 Chat" and is marked active', opened.title === '关闭 Chat' && opened.pressed === 'true', JSON.stringify(opened));
    check('the panel is docked at the right edge, 480 px wide with its 8 px margin', opened.width === 480 && opened.right === 8, JSON.stringify(opened));
    const moved = await until('the tool bar moved aside', async () => {
      const right = await toolbarRight();
      return rightBefore - right === 488 ? right : null;
    }, 10_000).catch(() => null);
    check('the tool bar moved left by the panel width + 8', moved !== null, `${rightBefore} -> ${await toolbarRight()}`);

    // The selected node's image goes out with the message.
    // chosen on the board's navigator (the node itself may sit under the board's chrome)
    await wd.exec(`document.querySelector('[data-canvas-navigator-node="img-a"]').click(); return true;`);
    await until('the node selected', () => wd.exec(`return document.querySelector('[data-canvas-item-id="img-a"]')?.dataset.canvasSelectedState === 'true';`), 10_000);
    await until('the selection in the composer', () =>
      wd.exec(`return [...document.querySelectorAll('${PANEL} [data-chat-composer] [data-chat-attachment]')].map((a) => a.getAttribute('data-chat-attachment')).join() === 'selection-img-a';`), 10_000);
    await send(wd, '描述选中的图', 2);
    const request = provider.seen.chats.at(-1);
    const parts = Array.isArray(request?.messages?.at(-1)?.content) ? request.messages.at(-1).content : [];
    check('the request carried the node image and the text', parts[0]?.text === '描述选中的图' && parts.some((p) => p.type === 'image_url' && /^data:image\//.test(p.image_url?.url ?? '')),
      JSON.stringify(parts).slice(0, 240));
    const after = await wd.exec(`return { chips: document.querySelectorAll('${PANEL} [data-chat-composer] [data-chat-attachment]').length,
      sentImages: document.querySelector('${PANEL} [data-chat-role="user"] .chat-message__attachments img') !== null,
      selected: document.querySelector('[data-canvas-item-id="img-a"]')?.dataset.canvasSelectedState };`);
    check('after sending, the composer is empty, the message shows the image and the node is no longer selected', after.chips === 0 && after.sentImages && after.selected !== 'true',
      JSON.stringify(after));

    // Sustained use: three conversations of several messages, switched between many times.
    const titles = [];
    const expected = new Map();
    await wd.click(`${PANEL} .chat-panel__header .chat-panel__icon-button`);
    await until('the conversation column', () => wd.exec(`return !!document.querySelector('${PANEL} [data-chat-conversations]');`));
    const widened = await wd.exec(`return Math.round(document.querySelector('${PANEL}').getBoundingClientRect().width);`);
    check('the conversation column widens the panel by 116 px', widened === 596, String(widened));
    for (let c = 0; c < CONVERSATIONS; c++) {
      await wd.click(`${PANEL} .chat-list__new`);
      await until('a new empty conversation', () => wd.exec(`return document.querySelector('${PANEL} [data-chat-title]')?.textContent === '新对话' && !document.querySelector('${PANEL} [data-chat-message]');`));
      const messages = [];
      for (let m = 0; m < MESSAGES_EACH; m++) {
        const text = `会话${c}第${m}问`;
        await send(wd, text, (m + 1) * 2);
        messages.push({ role: 'user', text }, { role: 'assistant', text: `答：${text}` });
      }
      titles.push(`会话${c}第0问`);
      expected.set(`会话${c}第0问`, messages);
    }
    const ids = await wd.exec(`return Object.fromEntries([...document.querySelectorAll('${PANEL} [data-chat-conversation]')].map((b) => [b.querySelector('.chat-list__name').textContent, b.getAttribute('data-chat-conversation')]));`);
    check('the three conversations are listed under their first messages', titles.every((t) => ids[t]), JSON.stringify(ids));
    const wrong = [];
    await wd.execAsync(`const done = arguments[0];
      window.__chatFrames = { worst: 0, last: performance.now(), running: true };
      const tick = (t) => { const f = window.__chatFrames; f.worst = Math.max(f.worst, t - f.last); f.last = t; if (f.running) requestAnimationFrame(tick); };
      requestAnimationFrame(tick); done(true);`);
    for (let s = 0; s < SWITCHES; s++) {
      const title = titles[(s * 2 + 1) % titles.length];
      await wd.click(`${PANEL} [data-chat-conversation="${ids[title]}"]`);
      const want = expected.get(title);
      const shown = await until(`conversation "${title}" shown`, async () => {
        // the title and the messages read in one go, as one drawn state
        const { head, list } = await wd.exec(`const list = (() => { ${SHOWN_JS} })();
          return { head: document.querySelector('${PANEL} [data-chat-title]')?.textContent, list };`);
        return head === title && list.length === want.length ? list : null;
      }, 20_000).catch(() => null);
      const got = JSON.stringify(shown?.map(({ role, text }) => ({ role, text })) ?? null);
      if (got !== JSON.stringify(want)) wrong.push(`${s} ${title}: ${got}`);
    }
    const worst = Math.round(await wd.exec(`window.__chatFrames.running = false; return window.__chatFrames.worst;`));
    checks.log(`longest frame while switching conversations: ${worst} ms`);
    check(`${SWITCHES} switches each show that conversation's messages whole and in order`, wrong.length === 0, wrong.join(' | ').slice(0, 600));
    check('no stall while switching (no frame over 2 s on a busy machine)', worst < 2_000, `${worst} ms`);
    const stored = await wd.invoke('chat_list_messages', { options: { conversationId: ids[titles[1]], limit: 50 } });
    check('the store holds each conversation whole', stored?.ok?.messages?.length === MESSAGES_EACH * 2,
      JSON.stringify(stored).slice(0, 200));

    // The width handle, dragged far each way, stops at 640 and 420 px.
    await wd.click(`${PANEL} .chat-panel__header .chat-panel__icon-button`);
    const drag = (dx) =>
      wd.exec(`const h = document.querySelector('${PANEL} [data-chat-width-handle]');
        const r = h.getBoundingClientRect();
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        h.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: x, clientY: y, pointerId: 1 }));
        window.dispatchEvent(new PointerEvent('pointermove', { clientX: x + arguments[0], clientY: y, pointerId: 1 }));
        window.dispatchEvent(new PointerEvent('pointerup', { clientX: x + arguments[0], clientY: y, pointerId: 1 }));
        return true;`, [dx]);
    const widthNow = () => wd.exec(`return Math.round(document.querySelector('${PANEL}').getBoundingClientRect().width);`);
    await drag(-2_000);
    const widest = await until('the widest panel', async () => ((await widthNow()) === 640 ? 640 : null), 5_000).catch(async () => widthNow());
    await drag(2_000);
    const narrowest = await until('the narrowest panel', async () => ((await widthNow()) === 420 ? 420 : null), 5_000).catch(async () => widthNow());
    check('the handle stops at 640 px and at 420 px', widest === 640 && narrowest === 420, `${widest} / ${narrowest}`);

    // Closing gives the room back.
    await wd.click(`${PANEL} [aria-label="关闭聊天"]`);
    const closed = await until('the panel hidden', async () =>
      (await wd.exec(`return !document.querySelector('${PANEL}') && document.querySelector('[data-canvas-tool-button="chat"]').title === '打开 Chat';`)) || null, 10_000).catch(() => false);
    const back = await until('the tool bar back in place', async () => ((await toolbarRight()) === rightBefore ? true : null), 10_000).catch(() => false);
    check('closing hides the panel, the button reads "打开 Chat" again and the tool bar returns', closed === true && back === true);
    if (shot) writeFileSync(shot, Buffer.from(await wd.screenshot(), 'base64'));
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.closeAllConnections?.();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [
    ['application', app],
    ['invoke tool', invokeTool],
  ],
  main,
});
