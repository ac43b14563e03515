// End-to-end check of the Glimra space in the real window against a fake cloud over HTTPS on
// loopback: the canvas tool bar opens the gallery, a shared prompt is put on the board as an
// image-generation node, and a prompt share with a preview picture (a PNG file written by the
// test, compressed by the page) is submitted and arrives whole; then node-preset packages from a JSON
// file, a few in a row, through the dialog's own file field.
//
//   node glimra_share_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { enterBoard } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, makeCertificate, passIntro, png, run, until } from './harness.mjs';

const app = process.argv[2];
const screenshot = process.argv[3] ?? join(tmpdir(), 'quillory-glimra-share-e2e.png');
const checks = new Checks('glimra-share-e2e');
const check = (...a) => checks.check(...a);

const PROMPT = '雨夜霓虹街头的一只橘猫，电影感光影，35mm 胶片质感';
const ITEM = {
  id: 'share-1',
  kind: 'PROMPT',
  title: '雨夜橘猫',
  description: null,
  authorName: '阿青',
  createdAt: '2026-03-01T08:00:00Z',
  tags: ['猫', '夜景'],
  previews: [],
  prompt: '',
  downloadCount: 4,
};

function startFakeCloud(tls) {
  const state = { lists: [], downloads: [], submissions: [] };
  const server = createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const url = new URL(req.url, 'https://127.0.0.1');
      if (req.method === 'GET' && url.pathname === '/v1/glimra-space') {
        state.lists.push(Object.fromEntries(url.searchParams));
        return send(200, { items: [ITEM] });
      }
      if (req.method === 'GET' && url.pathname === `/v1/glimra-space/${ITEM.id}/download`) {
        state.downloads.push(ITEM.id);
        return send(200, { type: 'quillory-prompt-share', version: 1, title: ITEM.title, prompt: PROMPT });
      }
      if (req.method === 'POST' && url.pathname === '/v1/glimra-space') {
        state.submissions.push({ contentType: req.headers['content-type'] ?? '', body });
        return send(200, { message: '已提交审核，通过后公开' });
      }
      return send(404, { message: `no route ${req.method} ${url.pathname}` });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;
const messageText = (wd) => wd.exec('return document.querySelector("[data-glimra-message]")?.textContent ?? "";');

async function typeInto(wd, css, text) {
  await wd.clickWhenShown(css);
  await wd.sendKeys(await wd.find(css), text);
}

async function openGallery(wd) {
  await wd.clickWhenShown('[data-canvas-tool-button="glimra-space"]');
  await until('the gallery card', () => wd.exec(`return Boolean(document.querySelector('[data-glimra-item="${ITEM.id}"]'));`), 60_000);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-glimra-share-e2e-'));
  const tls = makeCertificate(dir);
  const fake = await startFakeCloud(tls);
  const picture = join(dir, 'effect.png');
  writeFileSync(picture, png(320, 200, [240, 120, 40], [30, 40, 90]));
  const session = await launch(app, checks, {
    prefix: 'quillory-glimra-share-e2e-',
    prepare: (env) => {
      env.QUILLORY_CLOUD_API_URL = `https://127.0.0.1:${fake.port}`;
      env.QUILLORY_TEST_CA_FILE = tls.cert;
    },
  });
  const { wd, env } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await enterBoard(wd);
    const { n: before } = await until('the board count', async () => {
      const n = await wd.exec(COUNT_JS);
      return n >= 0 ? { n } : null;
    });

    await openGallery(wd);
    check('the gallery lists with the limit of 48', JSON.stringify(fake.state.lists[0]) === JSON.stringify({ limit: '48' }), JSON.stringify(fake.state.lists));
    const figures = await wd.exec('return document.querySelector("[data-glimra-figures]")?.textContent ?? "";');
    check('the header counts the shares and their adds', figures === '1 份公开资源 · 4 次添加', figures);

    // A shared prompt becomes one image-generation node; the embedded panel closes.
    await wd.clickWhenShown(`[data-glimra-add="${ITEM.id}"]`);
    await until('the panel to close after adding', () => wd.exec('return document.querySelector("[data-glimra-space]") === null;'));
    const after = await until('the new node', async () => ((await wd.exec(COUNT_JS)) === before + 1 ? true : null));
    check('one node is added to the board', after === true);
    const node = await wd.exec(`return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => e.textContent).find((t) => t.includes('AI ${ITEM.title}')) ?? null;`);
    check('the node is named after the share and holds its prompt', typeof node === 'string' && node.includes(PROMPT.slice(0, 8)), String(node));
    check('the item was downloaded once', fake.state.downloads.length === 1, JSON.stringify(fake.state.downloads));

    // Share a prompt with one effect picture.
    await openGallery(wd);
    await wd.clickWhenShown('[data-glimra-share-open]');
    await wd.clickWhenShown('[data-glimra-share-mode="PROMPT"]');
    await typeInto(wd, '[data-glimra-share-prompt]', PROMPT);
    await typeInto(wd, '[data-glimra-share-title]', '雨夜橘猫二号');
    await typeInto(wd, '[data-glimra-share-author]', '小林');
    await typeInto(wd, '[data-glimra-share-tags]', '猫，夜景 猫 胶片');
    await wd.sendKeys(await wd.find('[data-glimra-share-previews]'), picture);
    await until('the preview compressed', async () => ((await messageText(wd)).includes('已准备 1 张展示图') ? true : null));
    await until('the submit button', () => wd.exec('return document.querySelector("[data-glimra-share-submit]")?.disabled === false;'));
    await wd.clickWhenShown('[data-glimra-share-submit]');
    await until('the submission at the cloud', () => fake.state.submissions.length === 1);
    const sent = fake.state.submissions[0];
    check('the submission is JSON', sent.contentType.startsWith('application/json'), sent.contentType);
    const submission = JSON.parse(sent.body).submission ?? JSON.parse(sent.body);
    const { previews, ...rest } = submission;
    check('the submission arrives whole', JSON.stringify(rest) === JSON.stringify({
      kind: 'PROMPT',
      title: '雨夜橘猫二号',
      description: null,
      authorName: '小林',
      tags: ['猫', '夜景', '胶片'],
      fileName: '雨夜橘猫二号.json',
      payload: { type: 'quillory-prompt-share', version: 1, title: '雨夜橘猫二号', prompt: PROMPT },
    }), JSON.stringify(rest));
    const preview = previews?.[0];
    const bytes = Buffer.from(String(preview?.dataUrl ?? '').replace(/^data:image\/webp;base64,/, ''), 'base64');
    check('one preview, a WebP of the picture\'s size', previews?.length === 1 && preview.width === 320 && preview.height === 200 &&
      bytes.subarray(0, 4).toString() === 'RIFF' && bytes.subarray(8, 12).toString() === 'WEBP', JSON.stringify({ n: previews?.length, w: preview?.width, h: preview?.height, head: String(preview?.dataUrl).slice(0, 40) }));
    await until('the cloud\'s answer as the notice', async () => ((await messageText(wd)).includes('已提交审核，通过后公开') ? true : null));
    check('the dialog closes after the submission', await wd.exec('return document.querySelector("[data-glimra-share]") === null;'));

    // Share node-preset packages from JSON files, a few in a row: the form was cleared but for the
    // sharer's name, and the engine's own file button never shows.
    const pack = join(dir, 'presets.json');
    writeFileSync(pack, JSON.stringify({ presets: [{ label: '霓虹海报', prompt: '霓虹灯下的海报', cover: `data:image/png;base64,${png(64, 48, [10, 200, 90], [200, 30, 30]).toString('base64')}` }] }));
    for (let round = 1; round <= 3; round += 1) {
      await wd.clickWhenShown('[data-glimra-share-open]');
      await until('the share dialog', () => wd.exec('return Boolean(document.querySelector("[data-glimra-share]"));'));
      const screen = await wd.exec(`const d = document.querySelector('[data-glimra-share]');
        const files = [...d.querySelectorAll('input[type=file]')].map((i) => i.getBoundingClientRect());
        return { text: d.innerText, author: d.querySelector('[data-glimra-share-author]').value, title: d.querySelector('[data-glimra-share-title]').value,
                 fileBoxes: files.map((r) => Math.max(r.width, r.height)) };`);
      check(`round ${round}: the header and footer show`, screen.text.includes('SHARE TO COMMUNITY') && screen.text.includes('分享你的创作Glimra') &&
        screen.text.includes('投稿会先进入审核，通过后才会公开。'), screen.text.slice(0, 200));
      check(`round ${round}: the form kept the sharer only`, screen.author === '小林' && screen.title === '', JSON.stringify(screen));
      check(`round ${round}: no file button of the engine shows`, screen.fileBoxes.every((w) => w <= 1) && !/Choose File|No file/.test(screen.text), JSON.stringify(screen.fileBoxes));
      await wd.clickWhenShown('[data-glimra-share-mode="JSON"]');
      await wd.sendKeys(await wd.find('[data-glimra-share-json]'), pack);
      await until('the package read', async () => ((await messageText(wd)).includes('已识别并压缩 1 张内嵌图片') ? true : null));
      const line = await wd.exec('return document.querySelector("[data-glimra-share-package]")?.textContent ?? "";');
      check(`round ${round}: the package line names kind, images and size`, /^节点预设 · 1 张内嵌图 · \d+ KB$/.test(line), line);
      await typeInto(wd, '[data-glimra-share-title]', `-${round}`);
      await until('the submit button', () => wd.exec('return document.querySelector("[data-glimra-share-submit]")?.disabled === false;'));
      await wd.clickWhenShown('[data-glimra-share-submit]');
      await until(`submission ${round + 1} at the cloud`, () => fake.state.submissions.length === round + 1);
      const body = JSON.parse(fake.state.submissions[round].body);
      const next = body.submission ?? body;
      check(`round ${round}: the package arrives as a node preset`, next?.kind === 'NODE_PRESET' && next.title === `presets-${round}` &&
        next.fileName === 'presets.json' && next.authorName === '小林' && next.previews?.length === 1 && next.payload?.presets?.[0]?.label === '霓虹海报',
        JSON.stringify({ ...next, payload: undefined, previews: next?.previews?.length }));
      await until('the dialog to close', () => wd.exec('return document.querySelector("[data-glimra-share]") === null;'));
    }
    grabScreen(env, screenshot);
  } finally {
    await session.stop();
    fake.server.close();
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'openssl'],
  binaries: [['application', app]],
  main,
});
