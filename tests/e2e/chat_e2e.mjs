// End-to-end check of the chat in the real window, against a fake OpenAI-compatible provider on
// loopback that streams its answer as server-sent events, set as the agent's own provider in the
// settings panel (so the chat's model list comes from it as well): the chat opens from the main window's
// "AI Chat" button, an image is attached through the file dialog, the message goes out with the
// image inline, the answer streams in (half of it shown before the rest is sent), its remote
// Markdown image is drawn as a link and never fetched, and after a restart the conversation is
// there whole. Then a conversation of 200 messages is opened, paged to its top and scrolled back,
// with every message shown once, in order, and no long frame; only those near the viewport are mounted.
//
//   node chat_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { prepareFolderDialog } from './folder_dialog.mjs';
import { Checks, launch, passIntro, png, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const shot = process.argv[3];
const checks = new Checks('chat-e2e');
const KEY = 'sk-e2e-chat-key-0123456789';
const MODEL = 'gpt-5.6-sol';
const FIRST_HALF = Array.from({ length: 10 }, (_, i) => `片段${i} `);
const SECOND_HALF = Array.from({ length: 10 }, (_, i) => `片段${i + 10} `);
const SEEDED = 200;

const chunk = (text) => JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] });

/** The provider: the first chat request streams half its answer, waits for `release`, then the rest. */
async function startFakeProvider() {
  const seen = { chats: [], fetched: [], models: [] };
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        seen.models.push(req.headers.authorization ?? null);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: MODEL }] }));
        return;
      }
      if (!req.url.startsWith('/v1/chat/completions')) {
        // anything else (an image address in an answer) must never be asked for
        seen.fetched.push(req.url);
        res.writeHead(404).end();
        return;
      }
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {}
      seen.chats.push(parsed);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (const piece of FIRST_HALF) res.write(`data: ${chunk(piece)}\n\n`);
      await released;
      for (const piece of SECOND_HALF) res.write(`data: ${chunk(piece)}\n\n`);
      res.write(`data: ${chunk(`\n\n![外链图](${base}/leak.png?d=secret)`)}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { server, seen, base, release };
}

const MESSAGES_JS = `return [...document.querySelectorAll('[data-chat-message]')].map((m) => ({
  id: m.getAttribute('data-chat-message'), role: m.getAttribute('data-chat-role'), status: m.getAttribute('data-chat-status'),
  text: m.querySelector('.chat-message__text, .chat-md')?.textContent ?? '',
  images: m.querySelectorAll('.chat-message__attachments img').length,
  drawn: [...m.querySelectorAll('.chat-md img')].map((i) => i.getAttribute('src')),
  links: [...m.querySelectorAll('.chat-md a')].map((a) => a.getAttribute('href')) }));`;

/** Picks `file` in the open dialog: the application's new window, answered by typing its path. */
async function answerOpenDialog(env, before, file) {
  const xdo = (...args) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 10_000 });
  const visible = () => xdo('search', '--onlyvisible', '--name', '.*').stdout.trim().split('\n').filter(Boolean);
  const win = await until('the file dialog on screen', () => visible().find((w) => !before.includes(w)) ?? null, 20_000, 300);
  xdo('windowactivate', '--sync', win);
  xdo('windowfocus', '--sync', win);
  xdo('key', 'ctrl+l');
  xdo('type', '--delay', '20', file);
  // The location entry may first take Return for its completion; Return again until the dialog goes.
  await until('the file dialog to close', () => {
    if (!visible().includes(win)) return true;
    xdo('key', 'Return');
    return false;
  }, 30_000, 1_000);
}

async function openChat(wd) {
  await wd.clickWhenShown('[data-chat-open]');
  await until('the chat panel', () => wd.exec(`return !!document.querySelector('[data-chat-host="mobrel"]:not(.chat-host--hidden) [data-chat-panel]');`));
  await until('the conversation loaded', () => wd.exec(`return !document.querySelector('[data-chat-loading]');`));
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-chat-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const picture = join(dir, 'photo.png');
  writeFileSync(picture, png(64, 48, [200, 40, 40], [40, 40, 200]));
  const session = await launch(app, checks, {
    prefix: 'quillory-chat-e2e-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      prepareFolderDialog(env, dir);
    },
  });
  const { wd, env } = session;
  try {
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: MODEL });

    await openChat(wd);
    checks.check('a new conversation is open', (await wd.exec(`return document.querySelector('[data-chat-title]')?.textContent;`)) === '新对话');
    const listed = await until("the chat's model list", () => (provider.seen.models.length > 0 ? provider.seen.models : null), 20_000);
    checks.check("the chat's model list comes from one's own provider with its key", listed.every((auth) => auth === `Bearer ${KEY}`), JSON.stringify(listed));

    // The image, through the file dialog.
    const before = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '.*'], { env, encoding: 'utf8' }).stdout.trim().split('\n');
    await wd.click('[data-chat-upload]');
    await answerOpenDialog(env, before, picture);
    await until('the attachment in the composer', () => wd.exec(`return document.querySelectorAll('[data-chat-composer] [data-chat-attachment]').length === 1;`));

    const input = await wd.find('[data-chat-input]');
    await wd.sendKeys(input, '请描述这张图片');
    await wd.click('[data-chat-send]');

    // Half the answer is on screen before the provider sends the rest.
    const partial = await until('the first half streamed in', async () => {
      const list = await wd.exec(MESSAGES_JS);
      const answer = list.find((m) => m.role === 'assistant');
      return answer && answer.text.includes('片段9') ? answer : null;
    });
    checks.check('the answer streams: it shows while streaming, without the second half', partial.status === 'streaming' && !partial.text.includes('片段10'),
      JSON.stringify(partial));
    provider.release();
    const done = await until('the answer completed', async () => {
      const list = await wd.exec(MESSAGES_JS);
      const answer = list.find((m) => m.role === 'assistant');
      return answer?.status === 'completed' ? list : null;
    });
    const answer = done.find((m) => m.role === 'assistant');
    const expected = [...FIRST_HALF, ...SECOND_HALF].join('').trim();
    checks.check('the whole answer is shown', answer.text.includes(expected), answer.text.slice(0, 200));
    checks.check('the remote image of the answer is a link, not drawn', answer.drawn.length === 0 && answer.links.some((l) => l.includes('/leak.png')),
      JSON.stringify(answer));
    const user = done.find((m) => m.role === 'user');
    checks.check('the user message shows its image', user?.images === 1 && user.text === '请描述这张图片', JSON.stringify(user));
    const request = provider.seen.chats[0];
    const last = request?.messages?.at(-1);
    const parts = Array.isArray(last?.content) ? last.content : [];
    checks.check('the request carried the image inline and the text', parts.some((p) => p.type === 'image_url' && /^data:image\//.test(p.image_url?.url ?? ''))
      && parts[0]?.text === '请描述这张图片', JSON.stringify(parts).slice(0, 300));
    checks.check('the request carried the system prompt and the model', request?.messages?.[0]?.role === 'system' && request.model === MODEL,
      JSON.stringify(request?.messages?.[0]).slice(0, 120));
    await until('the title taken from the message', async () =>
      (await wd.exec(`return document.querySelector('[data-chat-title]')?.textContent;`)) === '请描述这张图片');

    // A second conversation of 200 messages, written through the store commands.
    const now = Date.now() - 3_600_000;
    const conversation = { id: 'chat-conversation-seeded', title: '二百条', model: MODEL, createdAt: now, updatedAt: now, archived: false };
    checks.check('the seeded conversation is stored', 'ok' in (await wd.invoke('chat_upsert_conversation', { conversation })));
    let stored = 0;
    for (let i = 0; i < SEEDED; i++) {
      const message = {
        id: `seeded-${String(i).padStart(3, '0')}`,
        conversationId: conversation.id,
        role: i % 2 === 0 ? 'user' : 'assistant',
        content: i % 2 === 0 ? `问题 ${i}` : `回答 ${i}\n\n- 一\n- 二`,
        status: 'completed',
        createdAt: now + i,
      };
      if ('ok' in (await wd.invoke('chat_upsert_message', { message }))) stored++;
    }
    checks.check(`${SEEDED} messages stored`, stored === SEEDED, `${stored}`);

    // Restart: the first conversation comes back whole.
    await session.restart();
    await passIntro(wd);
    await openChat(wd);
    const again = await until('the conversation after the restart', async () => {
      const list = await wd.exec(MESSAGES_JS);
      return list.length >= 2 ? list : null;
    });
    const answerAgain = again.find((m) => m.role === 'assistant');
    const userAgain = again.find((m) => m.role === 'user');
    checks.check('after the restart the answer is whole and completed', answerAgain?.status === 'completed' && answerAgain.text.includes(expected),
      JSON.stringify(answerAgain).slice(0, 200));
    checks.check('after the restart the user message keeps its image', userAgain?.images === 1 && userAgain.text === '请描述这张图片', JSON.stringify(userAgain));
    checks.check('after the restart the title is kept', (await wd.exec(`return document.querySelector('[data-chat-title]')?.textContent;`)) === '请描述这张图片');

    // The 200 messages: open them, page to the top, scroll back.
    await wd.click('.chat-panel__header .chat-panel__icon-button');
    await wd.clickWhenShown(`[data-chat-conversation="${conversation.id}"]`);
    await until('the newest page of the seeded conversation', async () =>
      wd.exec(`const list = document.querySelector('[data-chat-messages]');
        return list.getAttribute('data-chat-count') === '50' && !!list.querySelector('[data-chat-message="seeded-199"]');`));
    const paging = await wd.execAsync(`
      const done = arguments[0];
      const list = document.querySelector('[data-chat-messages]');
      let worst = 0, last = performance.now(), running = true;
      const tick = (t) => { worst = Math.max(worst, t - last); last = t; if (running) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      // messages loaded (the list mounts only those near the viewport)
      const count = () => Number(list.getAttribute('data-chat-count'));
      const box = list.getBoundingClientRect();
      const seen = [], twice = [];
      const look = () => {
        const mounted = [...list.querySelectorAll('[data-chat-message]')].map((m) => m.getAttribute('data-chat-message'));
        if (new Set(mounted).size !== mounted.length) twice.push(mounted.length);
        for (const m of list.querySelectorAll('[data-chat-message]')) {
          const r = m.getBoundingClientRect();
          const id = m.getAttribute('data-chat-message');
          if (r.bottom > box.top && r.top < box.bottom && !seen.includes(id)) seen.push(id);
        }
      };
      (async () => {
        const started = performance.now();
        while (performance.now() - started < 60000) {
          list.scrollTop = 0;
          await frame();
          const older = list.querySelector('.chat-messages__older');
          if (!older) break;
          if (older.disabled) { await frame(); continue; }
          const before = count();
          older.click();
          while (count() === before && performance.now() - started < 60000) await frame();
        }
        const top = list.scrollTop;
        // Down in steps of under half a screen from where the list stands, as a wheel scrolls: a jump
        // to an absolute offset can pass messages whose heights became known in the meantime.
        const step = Math.max(50, Math.min(300, Math.floor(box.height / 2)));
        look();
        // The list mounts what came into view once it hears of the scroll; on a busy machine that can
        // take a few frames, so each look waits (a bounded number of frames) until the view is drawn.
        const drawn = () => {
          const rows = [...list.querySelectorAll('[data-chat-row]')].map((m) => m.getBoundingClientRect());
          const view = list.getBoundingClientRect();
          const covers = (y) => rows.some((r) => r.top <= y && r.bottom >= y);
          return covers(view.top + 2) && covers(Math.min(view.bottom, view.top + list.scrollHeight - list.scrollTop) - 2);
        };
        for (let i = 0; i < 4000 && list.scrollHeight - list.scrollTop - list.clientHeight >= 4; i++) {
          list.scrollTop += step;
          await frame();
          for (let f = 0; f < 60 && !drawn(); f++) await frame();
          look();
        }
        list.scrollTop = list.scrollHeight;
        await frame();
        look();
        running = false;
        const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 4;
        const mounted = list.querySelectorAll('[data-chat-message]').length;
        done({ ids: seen, twice, mounted, loaded: count(), worst: Math.round(worst), top, atBottom });
      })();`);
    const wanted = Array.from({ length: SEEDED }, (_, i) => `seeded-${String(i).padStart(3, '0')}`);
    checks.log(`longest frame while paging and scrolling 200 messages: ${paging.worst} ms`);
    checks.check('every one of the 200 messages is shown once, in order, on the way down', JSON.stringify(paging.ids) === JSON.stringify(wanted)
      && paging.twice.length === 0 && paging.loaded === SEEDED,
      `${paging.ids.length} shown, first ${paging.ids[0]}, last ${paging.ids.at(-1)}, ${paging.loaded} loaded, mounted twice: ${paging.twice.length}`);
    checks.check('only the messages near the viewport are mounted', paging.mounted > 0 && paging.mounted < SEEDED / 2, `${paging.mounted} mounted`);
    checks.check('the list reached its top and came back to the bottom', paging.top === 0 && paging.atBottom, JSON.stringify({ top: paging.top, atBottom: paging.atBottom }));
    checks.check('no stall while paging and scrolling (no frame over 2 s on a busy machine)', paging.worst < 2_000, `${paging.worst} ms`);
    checks.check('the remote image of the answer was never fetched', provider.seen.fetched.length === 0, provider.seen.fetched.join(','));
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
  totalMs: 900_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'xdotool', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [['application', app]],
  main,
});
