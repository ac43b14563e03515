// End-to-end test of items entering the library the way a user brings them, in the real executable
// under Xvfb: pastes and quick notes against the folder rail's counts; images dragged out of a web
// page (served on loopback) alternating with files dragged from a file manager, many times; a file
// whose name is not UTF-8, then cached, shown, previewed, revealed and opened.
//
//   node drops_e2e.mjs /path/to/quillory /path/to/invoke /path/to/drag_source [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, png, run, sleep, until } from './harness.mjs';
import { dropFiles, dropWebImage, mainWindowGeometry, setClipboard, sh } from './x_input.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const dragSource = process.argv[4];
const screenshot = process.argv[5] ?? join(tmpdir(), 'quillory-drops-e2e.png');
const TOTAL_MS = 330_000;
const ROUNDS = Number(process.env.E2E_DROP_ROUNDS ?? 6);
const COUNT_ROUNDS = 3;
const FOLDER = { id: 'e2e-folder', name: '参考图', color: '#10b981' };
const IN_FOLDER = 4;
const UNFILED = 2;
const checks = new Checks('drops-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

async function allAssets(wd) {
  const reply = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
  const list = reply?.ok ?? reply;
  return Array.isArray(list) ? list : [];
}

async function ok(wd, cmd, args) {
  const reply = await wd.invoke(cmd, args);
  if (!reply || 'err' in reply || 'thrown' in reply) throw new Error(`${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
}

const HOME_COUNT = `return document.querySelector('[data-folder-home] [data-folder-count]')?.textContent ?? null;`;
const FOLDER_COUNT = `return document.querySelector('[data-folder-row="${FOLDER.id}"] [data-folder-count]')?.textContent ?? null;`;

async function railCounts(wd) {
  return { home: Number(await wd.exec(HOME_COUNT)), folder: Number(await wd.exec(FOLDER_COUNT)) };
}

/** Control+V into the main window, through the X server as a keyboard would send it. */
async function pressPaste(wd, env) {
  await wd.exec(`if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur(); return true;`);
  const main = mainWindowGeometry(env);
  if (main) sh('xdotool', ['windowfocus', '--sync', main.id], env);
  sh('xdotool', ['key', '--clearmodifiers', 'ctrl+v'], env);
}

async function paste(wd, env, text) {
  const clip = setClipboard(env, { text });
  try {
    // xclip owns the selection once it serves it; the paste is sent after that.
    await until('the clipboard', () => sh('xclip', ['-selection', 'clipboard', '-o'], env).stdout === text, 5_000);
    await pressPaste(wd, env);
    return await until(`pasted ${text}`, async () => (await allAssets(wd)).find((a) => a.content === text), 10_000).catch(() => null);
  } finally {
    clip.kill();
  }
}

async function quickNote(wd, text) {
  await wd.clickWhenShown('[data-quick-note-button]');
  const area = await until('the quick note', () => wd.find('[data-quick-note] textarea'), 5_000);
  await wd.sendKeys(area, text);
  await wd.sendKeys(area, '\uE007');
  return until(`the note ${text}`, async () => (await allAssets(wd)).find((a) => a.content === text), 10_000).catch(() => null);
}

/** The rail shows `want` ({home, folder}); gives what it showed last. */
async function railShows(wd, want) {
  let last = null;
  await until('the rail counts', async () => {
    last = await railCounts(wd);
    return last.home === want.home && last.folder === want.folder;
  }, 10_000).catch(() => false);
  return last;
}

// Percent-escapes every byte outside the plain characters of a URL path.
function fileUrl(bytes) {
  let out = 'file://';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~/]/.test(c) ? c : `%${b.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

// The bytes a percent-escaped text stands for.
function percentBytes(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '%' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      bytes.push(...Buffer.from(text[i]));
    }
  }
  return Buffer.from(bytes);
}

function startImageServer() {
  const server = createServer((req, res) => {
    const m = /^\/web-(\d+)\.png$/.exec(req.url ?? '');
    if (!m) {
      res.writeHead(404).end();
      return;
    }
    const i = Number(m[1]);
    const body = png(360, 240, [200, 30 + 20 * i, 60], [20, 20, 200 - 10 * i]);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': body.length }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  const desktop = { dir: '', files: [] };
  let oddFolder = Buffer.alloc(0);
  let oddFile = Buffer.alloc(0);
  let launches = '';
  const prepare = (env, home) => {
    // The temporary folder is one the library moves cache files out of: the user's files are elsewhere.
    env.TMPDIR = join(home, '..', 'tmp');
    mkdirSync(env.TMPDIR, { recursive: true });
    desktop.dir = join(home, 'Desktop');
    mkdirSync(desktop.dir, { recursive: true });
    for (let i = 0; i < ROUNDS; i++) {
      const file = join(desktop.dir, `drop-${i}.png`);
      writeFileSync(file, png(300 + 10 * i, 200, [30, 90 + 20 * i, 250], [250, 250, 250]));
      desktop.files.push(file);
    }
    // Latin-1 names, as an old disk or archive brings them: "dépôt/café.png".
    oddFolder = Buffer.concat([Buffer.from(`${desktop.dir}/`), Buffer.from([0x64, 0xe9, 0x70, 0xf4, 0x74])]);
    oddFile = Buffer.concat([oddFolder, Buffer.from('/caf'), Buffer.from([0xe9]), Buffer.from('.png')]);
    mkdirSync(oddFolder);
    writeFileSync(oddFile, png(420, 300, [240, 200, 20], [20, 120, 40]));
    // A launcher that records what it is asked to open.
    const bin = join(home, '..', 'bin');
    mkdirSync(bin, { recursive: true });
    launches = join(home, '..', 'launches.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${launches}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    env.PATH = `${bin}:${env.PATH}`;

    const assets = [];
    for (let i = 0; i < IN_FOLDER + UNFILED; i++) {
      const filed = i < IN_FOLDER ? { folderId: FOLDER.id } : {};
      assets.push({ id: `seed-${i}`, type: 'text', name: '文本片段', content: `已有 ${i}`, createdAt: 1_760_000_000_000 - i * 1000, ...filed });
    }
    const lines = [
      { cmd: 'ensure_sqlite_asset_library', args: {} },
      { cmd: 'replace_folders', args: { folders: [FOLDER], libraryId: 'default', library_id: 'default' } },
      { cmd: 'upsert_assets', args: { assets } },
    ];
    const setup = sh(invokeTool, [], env, `${lines.map((l) => JSON.stringify(l)).join('\n')}\n`);
    const replies = setup.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    check('the library is set up', replies[0]?.ok?.mode === 'sqlite' && replies[2]?.ok === assets.length, setup.stdout + setup.stderr);
  };
  const server = await startImageServer();
  const port = server.address().port;
  const session = await launch(app, checks, { prefix: 'quillory-drops-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 30_000);
    await passIntro(wd);
    const start = await railShows(wd, { home: UNFILED, folder: IN_FOLDER });
    check('the rail counts the stored items', start?.home === UNFILED && start?.folder === IN_FOLDER, JSON.stringify(start));

    // Pastes and quick notes, in the folder and at the root: the rail follows each one.
    await wd.clickWhenShown(`[data-folder-row="${FOLDER.id}"] .folder-rail__name`);
    let want = { home: UNFILED, folder: IN_FOLDER };
    for (let i = 0; i < COUNT_ROUNDS; i++) {
      const pasted = await paste(wd, env, `粘贴到文件夹 ${i}`);
      check(`paste ${i + 1} lands in the folder`, pasted?.folderId === FOLDER.id, JSON.stringify(pasted));
      want = { ...want, folder: want.folder + 1 };
      let shown = await railShows(wd, want);
      check(`the folder's count follows paste ${i + 1}`, shown?.folder === want.folder, `${JSON.stringify(shown)} want ${JSON.stringify(want)}`);
      const note = await quickNote(wd, `文件夹里的笔记 ${i}`);
      check(`quick note ${i + 1} lands in the folder`, note?.folderId === FOLDER.id && note?.name === 'Glimra笔记', JSON.stringify(note));
      want = { ...want, folder: want.folder + 1 };
      shown = await railShows(wd, want);
      check(`the folder's count follows quick note ${i + 1}`, shown?.folder === want.folder, `${JSON.stringify(shown)} want ${JSON.stringify(want)}`);
    }
    await wd.clickWhenShown('[data-folder-home]');
    for (let i = 0; i < COUNT_ROUNDS; i++) {
      await paste(wd, env, `粘贴到主页 ${i}`);
      await quickNote(wd, `主页笔记 ${i}`);
      want = { ...want, home: want.home + 2 };
      const shown = await railShows(wd, want);
      check(`the home count follows paste and quick note ${i + 1}`, shown?.home === want.home, `${JSON.stringify(shown)} want ${JSON.stringify(want)}`);
    }

    // Images dragged out of a web page and files from a file manager, one after the other.
    const geometry = mainWindowGeometry(env);
    check('the main window is on the screen', Boolean(geometry && geometry.w > 100), JSON.stringify(geometry));
    const target = { x: geometry.x + Math.round(geometry.w / 2), y: geometry.y + Math.round(geometry.h / 2) };
    let webAdded = 0;
    let filesAdded = 0;
    for (let i = 0; i < ROUNDS; i++) {
      const url = `http://127.0.0.1:${port}/web-${i}.png`;
      check(`web drag ${i + 1} shows its source`, await dropWebImage(env, dragSource, url, target));
      const web = await until(`web image ${i + 1}`, async () => (await allAssets(wd)).find((a) => a.name === `web-${i}.png`), 10_000).catch(() => null);
      const webSeenAt = Date.now();
      if (web) webAdded += 1;
      check(`web drop ${i + 1} adds the image`, Boolean(web), url);
      // Now and then a web image is only dragged across the window and let go elsewhere.
      if (i % 2 === 1) {
        check(`web drag ${i + 1} across the window shows its source`, await dropWebImage(env, dragSource, `http://127.0.0.1:${port}/passing-${i}.png`, target, { x: 80, y: 80 }));
      }
      // A file drop within 1.5 s of a web image drop is the browser's own copy of that image and
      // is ignored by design; a user's next file comes later than that.
      const since = Date.now() - webSeenAt;
      if (since < 1_600) await sleep(1_600 - since);
      check(`file drag ${i + 1} shows its source`, await dropFiles(env, dragSource, [desktop.files[i]], target));
      const name = `drop-${i}.png`;
      const file = await until(`file ${name}`, async () => (await allAssets(wd)).find((a) => a.name === name || a.sourceUrl === desktop.files[i]), 10_000).catch(() => null);
      if (file) filesAdded += 1;
      check(`file drop ${i + 1} after a web drop adds the file`, Boolean(file), name);
    }
    check(`all ${ROUNDS} web images and ${ROUNDS} files are in the library`, webAdded === ROUNDS && filesAdded === ROUNDS, `${webAdded} web, ${filesAdded} files`);
    const passing = (await allAssets(wd)).filter((a) => String(a.name).startsWith('passing-'));
    check('an image only dragged across the window is not added', passing.length === 0, JSON.stringify(passing.map((a) => a.name)));
    const cachedWeb = await until('cached web images', async () => {
      const list = (await allAssets(wd)).filter((a) => /^web-\d+\.png$/.test(a.name));
      return list.length === ROUNDS && list.every((a) => a.path && !/^https?:/.test(a.path)) ? list : null;
    }, 20_000).catch(() => null);
    check('the web images are cached from the loopback page', Boolean(cachedWeb));

    // A file whose name is not UTF-8.
    const oddUrl = fileUrl(oddFile);
    check('the odd file\'s drag shows its source', await dropFiles(env, dragSource, [oddUrl], target));
    const odd = await until('the odd file cached', async () => {
      const item = (await allAssets(wd)).find((a) => a.sourceUrl === oddUrl || a.path === oddUrl);
      return item && item.path !== oddUrl ? item : null;
    }, 15_000).catch(async () => (await allAssets(wd)).find((a) => a.sourceUrl === oddUrl || a.path === oddUrl) ?? null);
    check('a file whose name is not UTF-8 is added and cached, keeping its real name as the source', Boolean(odd && odd.path !== oddUrl && odd.sourceUrl === oddUrl), JSON.stringify(odd));
    if (odd) {
      check('its original and its cached copy exist', (await ok(wd, 'path_kind', { path: odd.sourceUrl })) === 'file' && (await ok(wd, 'path_kind', { path: odd.path })) === 'file', JSON.stringify(odd));
      const thumb = await ok(wd, 'ensure_image_thumbnail_file', { path: odd.sourceUrl, size: 512 }).catch((e) => ({ error: String(e) }));
      check('its thumbnail is made from the original', thumb?.width === 420 && existsSync(thumb.path ?? ''), JSON.stringify(thumb));
      const card = `[data-library-card="${odd.id}"]`;
      await wd.exec(`document.querySelector('[data-library-scroll]').scrollTop = 0; return true;`);
      const shown = await until('the odd card\'s picture', () => wd.exec(`
        const img = document.querySelector(arguments[0] + ' img.library-card__image');
        return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : null;`, [card]), 15_000).catch(() => 0);
      check('its card shows the picture', shown > 0, String(shown));
      await wd.clickWhenShown(`${card} img.library-card__image`);
      const preview = await until('the preview', () => wd.exec(`
        const img = document.querySelector('[data-image-preview] img');
        return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : null;`), 10_000).catch(() => 0);
      check('its preview shows the full picture', preview === 420, String(preview));
      if (preview) {
        await wd.exec(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;`);
        await until('the preview to close', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-image-preview]'));`)), 5_000).catch(() => false);
      }
      // Reveal through the card (no file manager on the bus: the folder is opened), then open.
      await wd.clickWhenShown(`${card} button[title^="在文件夹中显示"]`);
      const revealed = await until('the reveal', () => (existsSync(launches) ? readFileSync(launches) : Buffer.alloc(0)).includes(0x0a) || null, 10_000).catch(() => false);
      const lines = () => (existsSync(launches) ? readFileSync(launches) : Buffer.alloc(0));
      check('reveal opens the real folder of the original', revealed && lines().equals(Buffer.concat([oddFolder, Buffer.from('\n')])), JSON.stringify(lines().toString('latin1')));
      await ok(wd, 'open_file', { path: odd.sourceUrl });
      const opened = await until('the launcher to open the file', () => lines().toString('latin1').split('\n')[1] || null, 10_000).catch(() => '');
      check('open hands the launcher an address of the real file', opened.startsWith('file://') && percentBytes(opened.slice(7)).equals(oddFile), opened);
    }

    await sleep(400);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);

    // Everything stays after a restart, and the rail counts it.
    const before = (await allAssets(wd)).length;
    await wd.close();
    await wd.newSession(app);
    await until('the library view after the restart', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length > 0;`), 30_000);
    await passIntro(wd);
    const after = await allAssets(wd);
    check('every added item is still there after a restart', after.length === before && before === IN_FOLDER + UNFILED + 4 * COUNT_ROUNDS + 2 * ROUNDS + 1, `${before} -> ${after.length}`);
    const unfiled = after.filter((a) => !a.folderId).length;
    const restart = await railShows(wd, { home: unfiled, folder: IN_FOLDER + 2 * COUNT_ROUNDS });
    check('the rail counts them after the restart', restart?.home === unfiled && restart?.folder === IN_FOLDER + 2 * COUNT_ROUNDS, JSON.stringify(restart));
    await wd.close();
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    server.close();
    await session.stop();
  }
}

run({
  checks,
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'xclip', 'xdotool'],
  binaries: [['application', app], ['invoke tool', invokeTool], ['drag source', dragSource]],
  main,
});
