// End-to-end test of the web collection in the real window, against a fake image search host and a
// fake local vision model server, both on loopback and started here. The user opens "网络收图" from
// the header, types a query, collects, finds the folder named after it with its ten images, undoes,
// and does it again several times (a new folder, a reused one); then picks a reference image through
// the GTK file chooser, has its tags recognised, edits them and collects under the edited query.
//
//   node web_collect_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chord } from './canvas_fixtures.mjs';
import { prepareFolderDialog } from './folder_dialog.mjs';
import { Checks, grabScreen, launch, passIntro, png, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const screenshot = process.argv[3] ?? join(tmpdir(), 'quillory-web-collect-e2e.png');
const checks = new Checks('web-collect-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);
const CONTROL = '\uE009';
const RESULTS = 13;
const MODEL_ANSWER = { subject: '藤编椅', style: '日式', tags: ['藤编', '原木'], query: '日式 藤编椅 原木' };

/**
 * The search host: the page carries its token in one of the three forms in turn, the list holds a
 * data-URL entry, a repeat and entries without titles, and the first image of every list fails.
 */
function startSearchHost() {
  const state = { pages: [], lists: [], fetched: 0, served: 0 };
  const forms = [(t) => `vqd="${t}"`, (t) => `vqd='${t}'`, (t) => `window.x='?vqd=${t}&p=1'`];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/') {
      const n = state.pages.length;
      const token = `4-${1000 + n}`;
      state.pages.push({ q: url.searchParams.get('q'), token, target: req.url });
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(`<html><script>${forms[n % 3](token)};</script></html>`);
    }
    if (url.pathname === '/i.js') {
      const round = state.lists.length;
      state.lists.push({ q: url.searchParams.get('q'), vqd: url.searchParams.get('vqd'), referer: req.headers.referer ?? '' });
      const origin = `http://127.0.0.1:${server.address().port}`;
      const results = [{ image: 'data:image/png;base64,iVBORw0KGgo=', thumbnail: `${origin}/img/${round}/0.png`, title: 'inline' }];
      for (let i = 1; i <= RESULTS; i++) {
        const entry = { image: `${origin}/img/${round}/${i}.png`, url: `${origin}/page/${i}` };
        if (i % 2 === 0) entry.title = `网图 ${i}`;
        results.push(entry);
        if (i === 2) results.push({ ...entry });
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ results }));
    }
    const image = /^\/img\/(\d+)\/(\d+)\.png$/.exec(url.pathname);
    if (image) {
      state.fetched += 1;
      if (image[2] === '1') {
        res.writeHead(503, { 'Content-Type': 'text/plain' });
        return res.end('busy');
      }
      state.served += 1;
      const [round, i] = [Number(image[1]), Number(image[2])];
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(png(24, 16, [(round * 40) % 256, i * 17, 90], [200, (round * 13 + i * 29) % 256, 30]));
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

/** The local model server: the model is installed, and a chat answers the tags. */
function startModelServer() {
  const state = { chats: [] };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const send = (value) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && req.url === '/api/tags') return send({ models: [{ name: 'qwen2.5vl:3b' }] });
      if (req.method === 'POST' && req.url === '/api/chat') {
        state.chats.push(JSON.parse(body));
        // Some servers answer in `response` instead of `message.content`.
        return send({ model: 'qwen2.5vl:3b', response: JSON.stringify(MODEL_ANSWER), done: true });
      }
      res.writeHead(404);
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

const RAIL = `const out = {};
  for (const e of document.querySelectorAll('[data-folder-row]')) {
    out[e.querySelector('.folder-rail__name')?.textContent ?? ''] = e.querySelector('[data-folder-count]')?.textContent ?? '';
  }
  return out;`;
const TOAST = `return document.querySelector('.q-toast')?.textContent ?? '';`;
const CARDS = `return document.querySelectorAll('[data-library-card][data-item-type="image"]').length;`;
const DIALOG_OPEN = `return Boolean(document.querySelector('[data-web-collect]'));`;
const QUERY_VALUE = `return document.querySelector('.web-collect-query')?.value ?? null;`;
const TAGS = `return [...document.querySelectorAll('[data-web-collect-tag] input')].map((e) => e.value);`;

async function openDialog(wd) {
  await wd.clickWhenShown('[data-web-collect-toggle]');
  await until('the web collection dialog', () => wd.exec(DIALOG_OPEN));
  await stillPage(wd);
}

async function typeQuery(wd, text) {
  const field = await wd.find('.web-collect-query');
  await wd.clickElement(field);
  await wd.sendKeys(field, text);
  await until('the typed query', async () => (await wd.exec(QUERY_VALUE)) === text);
}

/** Starts the collection with Enter and waits for the dialog to close on success. */
async function collect(wd, folder, count) {
  await wd.sendKeys(await wd.find('.web-collect-query'), '\uE007');
  const toast = await until('the collection to end', async () => {
    const t = await wd.exec(TOAST);
    return t.startsWith('已收集') || t.startsWith('收集失败') || t.startsWith('没有收集到') ? t : null;
  });
  check(`collecting "${folder}" toasts the count and the folder`, toast === `已收集 ${count} 张图片到「${folder}」`, toast);
  await until('the dialog to close', async () => !(await wd.exec(DIALOG_OPEN)));
}

async function railCount(wd, name) {
  const rail = await wd.exec(RAIL);
  return rail[name] ?? null;
}

async function undo(wd, label) {
  await chord(wd, [CONTROL], 'z');
  const toast = await until('the undo toast', async () => ((await wd.exec(TOAST)) === `已撤回：${label}` ? true : null), 10_000).catch(() => null);
  check('Control+Z undoes the collection', Boolean(toast), await wd.exec(TOAST));
}

/**
 * Chooses `file` in the GTK file chooser titled `title`, which opens in the working folder (where
 * the file is the only one, so no completion list takes the Return): its location field, the
 * name, Return.
 */
async function answerFileChooser(env, title, file) {
  const xdo = (...args) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 10_000 });
  const find = () => xdo('search', '--onlyvisible', '--name', title).stdout.trim().split('\n').filter(Boolean)[0] || null;
  const win = await until('the file chooser on screen', find, 15_000, 300);
  xdo('windowactivate', '--sync', win);
  xdo('windowfocus', '--sync', win);
  xdo('key', '--window', win, 'ctrl+l');
  xdo('type', '--window', win, '--delay', '20', file);
  xdo('key', '--window', win, 'Return');
  await until('the file chooser to close', () => !xdo('search', '--onlyvisible', '--name', title).stdout.trim());
}

async function main() {
  const search = await startSearchHost();
  const models = await startModelServer();
  const reference = 'chair.png';
  const prepare = (env, home) => {
    const folder = join(home, 'refs');
    prepareFolderDialog(env, folder);
    writeFileSync(join(folder, reference), png(320, 200, [180, 140, 90], [60, 40, 20]));
    for (const name of ['HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'http_proxy', 'https_proxy', 'all_proxy']) delete env[name];
    env.NO_PROXY = '127.0.0.1,localhost';
    env.QUILLORY_IMAGE_SEARCH_URL = `http://127.0.0.1:${search.port}`;
    env.QUILLORY_OLLAMA_URL = `http://127.0.0.1:${models.port}`;
  };
  const session = await launch(app, checks, { prefix: 'quillory-web-collect-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the folder rail', () => wd.exec(`return Boolean(document.querySelector('[data-folder-home]'));`));
    await passIntro(wd);

    // Typed queries: a new folder each time it is undone; a long query's folder is reused.
    const long = '北欧风格的小户型客厅效果图，原木色家具搭配白色墙面和绿植的温馨布置';
    const rounds = [
      { typed: '  新中式   客厅 效果图 ', folder: '新中式 客厅 效果图', undo: true },
      { typed: '新中式 客厅 效果图', folder: '新中式 客厅 效果图', undo: true },
      { typed: long, folder: long.slice(0, 32), undo: false },
      { typed: long, folder: long.slice(0, 32), undo: true, before: '10' },
    ];
    for (const [n, round] of rounds.entries()) {
      await openDialog(wd);
      await typeQuery(wd, round.typed);
      await collect(wd, round.folder, 10);
      const expected = String(Number(round.before ?? '0') + 10);
      const count = await until(`the folder "${round.folder}" with its images`, async () => ((await railCount(wd, round.folder)) === expected ? expected : null), 20_000).catch(() => null);
      check(`round ${n + 1}: the folder holds ${expected} images`, count === expected, JSON.stringify(await wd.exec(RAIL)));
      const cards = await until('the images in the grid', async () => ((await wd.exec(CARDS)) >= 10 ? wd.exec(CARDS) : null), 20_000).catch(() => 0);
      check(`round ${n + 1}: the grid shows the folder's images`, cards === Number(expected), String(cards));
      const list = search.state.lists.at(-1);
      const page = search.state.pages.at(-1);
      check(`round ${n + 1}: the query went out trimmed with single blanks`, list?.q === round.typed.trim().replace(/\s+/g, ' '), JSON.stringify(list));
      check(`round ${n + 1}: the list request carries the page's token and the page as Referer`, list?.vqd === page?.token && list?.referer === `http://127.0.0.1:${search.port}${page?.target}`, JSON.stringify({ list, page }));
      if (round.undo) {
        await undo(wd, '网络收集图片');
        const after = await until('the undone folder', async () => {
          const c = await railCount(wd, round.folder);
          return (round.before ? c === round.before : c === null) ? true : null;
        }, 20_000).catch(() => null);
        check(`round ${n + 1}: the undo takes the images${round.before ? '' : ' and the new folder'} away`, Boolean(after), JSON.stringify(await wd.exec(RAIL)));
      }
    }
    check('every list skipped the data URL and the repeat, and the failed first image', search.state.fetched === rounds.length * 11 && search.state.served === rounds.length * 10, JSON.stringify({ fetched: search.state.fetched, served: search.state.served }));

    // A reference image: chosen, recognised by the local model, its tags edited, then collected.
    await openDialog(wd);
    await wd.clickWhenShown('.web-collect-actions .web-collect-button');
    await answerFileChooser(env, '选择参考图', reference);
    await until('the reference in the dialog', () => wd.exec(`return document.querySelector('[data-web-collect-reference]')?.textContent ?? null;`));
    await wd.clickWhenShown('[data-web-collect-recognise]:not([disabled])');
    const tags = await until('the recognised tags', async () => {
      const t = await wd.exec(TAGS);
      return t.length > 0 ? t : null;
    }).catch(() => []);
    check('the local model gives the tags, subject and style first', JSON.stringify(tags) === JSON.stringify(['藤编椅', '日式', '藤编', '原木']), JSON.stringify(tags));
    check('the query is the tags', (await wd.exec(QUERY_VALUE)) === '藤编椅 日式 藤编 原木', await wd.exec(QUERY_VALUE));
    const chat = models.state.chats.at(-1);
    const image = chat?.messages?.[0]?.images?.[0] ?? '';
    check('the model got the compressed reference as JPEG Base64, asked for JSON', chat?.model === 'qwen2.5vl:3b' && chat?.format === 'json' && image.startsWith('/9j/'), JSON.stringify(chat)?.slice(0, 300));

    const chips = await wd.exec(`return document.querySelectorAll('[data-web-collect-tag] button').length;`);
    await wd.clickWhenShown(`[data-web-collect-tag="${chips - 1}"] button`);
    await until('the removed tag', async () => (await wd.exec(QUERY_VALUE)) === '藤编椅 日式 藤编');
    const adder = await wd.find('.web-collect-chip--new input');
    await wd.clickElement(adder);
    await wd.sendKeys(adder, '客厅、绿植\uE007');
    await until('the added tags', async () => (await wd.exec(QUERY_VALUE)) === '藤编椅 日式 藤编 客厅 绿植');
    check('editing the tags rebuilds the query', (await wd.exec(QUERY_VALUE)) === '藤编椅 日式 藤编 客厅 绿植');
    await stillPage(wd);
    const tagShot = screenshot.replace(/\.png$/, '-tags.png');
    check('screenshot of the tag editor taken', grabScreen(env, tagShot).status === 0);
    log(`screenshot: ${tagShot}`);
    await collect(wd, '藤编椅 日式 藤编 客厅 绿植', 10);
    const refCount = await until('the reference folder', async () => ((await railCount(wd, '藤编椅 日式 藤编 客厅 绿植')) === '10' ? '10' : null), 20_000).catch(() => null);
    check('the edited query names the folder of ten images', refCount === '10', JSON.stringify(await wd.exec(RAIL)));

    // What the library stored: the kept collections only, each item at its cached file.
    const listed = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
    const rows = Array.isArray(listed?.ok) ? listed.ok : [];
    const web = rows.filter((r) => String(r.id).startsWith('web_collect_'));
    check('the library holds the 20 kept images, none of the undone ones', rows.length === 20 && web.length === 20, `${rows.length} rows`);
    check('each keeps its image and page address', web.every((r) => /\/img\/\d+\/\d+\.png$/.test(r.sourceUrl) && r.originalUrl === r.sourceUrl && /\/page\/\d+$/.test(r.pageUrl ?? '')), JSON.stringify(web[0]));

    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    await session.stop();
    search.server.close();
    models.server.close();
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'xdotool'],
  binaries: [['application', app]],
  main,
});
