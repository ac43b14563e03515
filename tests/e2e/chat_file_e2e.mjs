// End-to-end check of the chat's tools in the real window: the user asks the chat to search the
// web and write a DOCX summary. A fake OpenAI-compatible provider on loopback asks for
// `web_search`, reads what the search found, then asks for `create_file` with a summary of it;
// the search itself runs natively against fake search hosts and a fake article site, reached under
// public-looking test names that the test resolve list maps onto loopback. The message ends with
// a file card whose file python-docx reads, holding the summary; the model never sees a local
// path. Then the user asks again in the same conversation and gets a second card.
//
//   node chat_file_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, launch, passIntro, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const shot = process.argv[3];
const checks = new Checks('chat-file-e2e');
const KEY = 'sk-e2e-chat-file-key-0123456789';
const MODEL = 'gpt-5.6-sol';
const TOPIC = '星桥水库 2026 年修缮';
const FACT = '星桥水库修缮工程于 2026 年 3 月开工，预计 11 月完工，总投资 4.2 亿元';
const PYTHON = '/usr/bin/python3';

const json = (res, body) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};
const toolCall = (id, name, args) => ({
  choices: [{ index: 0, message: { role: 'assistant', content: null, tool_calls: [{ id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: 'tool_calls' }],
});
const say = (text) => ({ choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] });

/** The model: search, then write the file from what the search gave, then one sentence. */
async function startFakeProvider() {
  const seen = { chats: [], steps: {} };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) return json(res, { data: [{ id: MODEL }] });
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {}
      const messages = Array.isArray(request.messages) ? request.messages : [];
      seen.chats.push(request);
      // One turn is three requests in a row, told apart by how often its user text came.
      const lastUser = String([...messages].reverse().find((m) => m.role === 'user')?.content ?? '');
      const round = lastUser.includes('再写一份') ? 'b' : 'a';
      const step = (seen.steps[lastUser] = (seen.steps[lastUser] ?? -1) + 1);
      if (step === 0) return json(res, toolCall(`search-${round}`, 'web_search', { query: TOPIC, limit: 3 }));
      if (step === 1) {
        // what the search gave, as the runtime hands it over (folded into a system message)
        const given = messages.filter((m) => m.role === 'system' || m.role === 'tool').map((m) => String(m.content)).join('\n');
        const found = given.includes(FACT) ? FACT : '没有找到资料';
        const content = `# ${TOPIC} 摘要\n\n${found}\n\n来源：news.example.org`;
        return json(res, toolCall(`file-${round}`, 'create_file', { fileName: round === 'a' ? '水库修缮摘要' : '水库修缮摘要二', format: 'docx', content }));
      }
      return json(res, say('文件已经生成，可以通过文件卡片打开或另存为。'));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
}

/** The search hosts and the article site, told apart by their Host header. */
async function startFakeWeb() {
  const hits = [];
  let port = 0;
  const article = `<html><body><nav>导航</nav><article><p>${FACT}。${'工程分三期推进，围堰、溢洪道与坝体加固依次完成，期间水库降低水位运行。'.repeat(4)}</p></article></body></html>`;
  const server = createServer((req, res) => {
    const host = String(req.headers.host ?? '').split(':')[0].toLowerCase();
    const path = req.url.split('?')[0];
    hits.push(`${host}${path}`);
    const send = (type, body) => {
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    };
    if (host === 'ddg.search.test' && path === '/lite/') {
      return send(
        'text/html; charset=utf-8',
        `<html><body><table><tr><td><a rel='nofollow' href='http://news.example.org:${port}/xq' class='result-link'>${TOPIC}工程开工</a></td></tr>` +
          `<tr><td class='result-snippet'>${FACT}</td></tr></table></body></html>`,
      );
    }
    if (host === 'bing.search.test') return send('application/rss+xml', '<rss><channel><title>feed</title></channel></rss>');
    if (host === 'news.example.org' && path === '/xq') return send('text/html; charset=utf-8', article);
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
  return { server, hits, port };
}

const STATE_JS = `return {
  messages: [...document.querySelectorAll('[data-chat-message]')].map((m) => ({
    role: m.getAttribute('data-chat-role'), status: m.getAttribute('data-chat-status'),
    tools: [...m.querySelectorAll('[data-chat-tool]')].map((t) => t.getAttribute('data-chat-tool') + ':' + t.getAttribute('data-chat-tool-status')),
    files: [...m.querySelectorAll('[data-chat-file]')].map((f) => ({ path: f.getAttribute('data-chat-file'), format: f.getAttribute('data-chat-file-format'),
      name: f.querySelector('.chat-file__name')?.textContent ?? '', buttons: [...f.querySelectorAll('button')].map((b) => b.textContent.trim()) })) })) };`;

/** The paragraphs of a DOCX as python-docx reads them. */
function docxText(path) {
  const out = spawnSync(PYTHON, ['-c', 'import docx, sys\nd = docx.Document(sys.argv[1])\nprint("\\n".join(p.text for p in d.paragraphs))', path], { encoding: 'utf8', timeout: 30_000 });
  return { ok: out.status === 0, text: out.stdout ?? '', error: out.stderr ?? '' };
}

async function ask(wd, text) {
  const input = await wd.find('[data-chat-input]');
  await wd.sendKeys(input, text);
  await wd.click('[data-chat-send]');
}

/** Waits until the newest assistant message is done and carries `n` file cards in all. */
async function filesShown(wd, n, what) {
  let seen = null;
  try {
    return await until(what, async () => {
      const s = await wd.exec(STATE_JS);
      seen = s;
      const last = s.messages.filter((m) => m.role === 'assistant').at(-1);
      const files = s.messages.flatMap((m) => m.files);
      return last && last.status === 'completed' && files.length >= n ? { last, files } : null;
    }, 120_000, 200);
  } catch (error) {
    checks.log(`the panel showed: ${JSON.stringify(seen).slice(0, 1_500)}`);
    throw error;
  }
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-chat-file-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const web = await startFakeWeb();
  const session = await launch(app, checks, {
    prefix: 'quillory-chat-file-e2e-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      env.QUILLORY_CHAT_SEARCH_DUCKDUCKGO_URL = `http://ddg.search.test:${web.port}`;
      env.QUILLORY_CHAT_SEARCH_BING_URL = `http://bing.search.test:${web.port}`;
      // public-looking names (a documentation address) whose connections go to the fake on loopback
      env.QUILLORY_TEST_RESOLVE = ['ddg.search.test', 'bing.search.test', 'news.example.org'].map((h) => `${h}:${web.port}:203.0.113.10`).join(',');
    },
  });
  const { wd } = session;
  try {
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: MODEL });
    await wd.clickWhenShown('[data-chat-open]');
    await until('the chat panel', () => wd.exec(`return !!document.querySelector('[data-chat-host="mobrel"]:not(.chat-host--hidden) [data-chat-panel]');`));
    await until('the conversation loaded', () => wd.exec(`return !document.querySelector('[data-chat-loading]');`));

    await ask(wd, `联网搜索${TOPIC}的最新进展，并写一份 DOCX 摘要`);
    const first = await filesShown(wd, 1, 'the file card of the summary');
    const file = first.files[0];
    checks.check('the search and the file ran as completed tool calls', first.last.tools.join(',') === 'web_search:completed,create_file:completed', first.last.tools.join(','));
    checks.check('the card names the file, its format and its buttons', file.format === 'docx' && file.name.endsWith('.docx') && ['打开', '另存为'].every((b) => file.buttons.includes(b)),
      JSON.stringify(file));
    checks.check('the file is on disk', existsSync(file.path), file.path);
    const read = docxText(file.path);
    checks.check('python-docx reads the file, and it holds the summary of what was found', read.ok && read.text.includes(`${TOPIC} 摘要`) && read.text.includes(FACT),
      `${read.error.slice(0, 300)} ${read.text.slice(0, 300)}`);
    checks.check('the search reached the fake search host and read the article', web.hits.includes('ddg.search.test/lite/') && web.hits.includes('news.example.org/xq'),
      web.hits.join(','));

    const toolMessages = provider.seen.chats.flatMap((c) => (c.messages ?? []).filter((m) => m.role === 'tool' || m.role === 'system'));
    const modelRead = toolMessages.map((m) => String(m.content)).join('\n');
    checks.check('the model was given the excerpt of the article', modelRead.includes(FACT) && modelRead.includes('工程分三期推进'), modelRead.slice(0, 200));
    checks.check('no local path reached the model', !modelRead.includes(file.path) && !modelRead.includes('/home') && !/"path"/.test(modelRead), modelRead.slice(0, 400));

    // Sustained use: a second request in the same conversation adds a second file.
    await ask(wd, '再写一份同样的摘要');
    const second = await filesShown(wd, 2, 'the second file card');
    const two = second.files.at(-1);
    checks.check('a second file card, with a file of its own', two.path !== file.path && existsSync(two.path) && docxText(two.path).text.includes(FACT), JSON.stringify(second.files));
    checks.check('the provider was asked three times per request', provider.seen.chats.length === 6, `${provider.seen.chats.length}`);
    if (shot) writeFileSync(shot, Buffer.from(await wd.screenshot(), 'base64'));
  } finally {
    await session.stop();
    secrets.stop();
    for (const s of [provider.server, web.server]) {
      s.closeAllConnections?.();
      s.close();
    }
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 900_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', PYTHON],
  binaries: [['application', app]],
  main,
});
