// End-to-end test of the browser-extension bridge in the real executable under Xvfb. A scripted
// extension (no browser) pairs after the settings section's install, says hello, and drags PNG
// images in chunks; drops land on the library and on the board, the window takes them through the
// native hand-over, and the items and nodes are there after a restart. The section shows the
// connection, and the disconnected state once the bridge's clock has moved 100 s on.
//
//   node extension_bridge_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { enterBoard } from './canvas_fixtures.mjs';
import { ExtensionClient } from './extension_client.mjs';
import { Checks, grabScreen, launch, passIntro, png, run, sleep, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-extension-bridge-e2e.png');
const TOTAL_MS = 230_000;
const LIBRARY_DRAGS = 5;
const CANVAS_DRAGS = 3;
const IDENTIFIER = 'app.quillory.desktop.library';
const checks = new Checks('extension-bridge-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const ROW_JS = `const r = document.querySelector('[data-extension-row="chrome"]');
  return r ? { state: r.dataset.extensionState, text: r.textContent, button: r.querySelector('button')?.textContent ?? null } : null;`;
const COUNT_JS = `return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount ?? -1);`;

async function allAssets(wd) {
  const reply = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
  const list = reply?.ok ?? reply;
  return Array.isArray(list) ? list : [];
}

async function storedNodes(wd) {
  const active = await wd.invoke('get_active_canvas', { projectId: 'default', libraryId: 'default' });
  const id = active?.ok?.id ?? 'default';
  const r = await wd.invoke('list_canvas_nodes', { canvasId: id });
  return Array.isArray(r?.ok) ? r.ok : [];
}

async function bridgePort(wd) {
  const status = await wd.invoke('browser_extension_get_status', {});
  return status?.ok?.bridgePort ?? null;
}

async function openSection(wd) {
  const open = await wd.exec(`return document.querySelector('.q-settings')?.dataset.open === 'true';`);
  if (!open) await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  const expanded = await wd.exec(`return document.querySelector('[data-settings-section="browser-extension"]')?.dataset.expanded === 'true';`);
  if (!expanded) await wd.clickWhenShown('[data-settings-section="browser-extension"] .q-settings__section-header');
  await until('the extension rows', () => wd.exec(ROW_JS), 10_000);
}

async function closeSettings(wd) {
  const open = await wd.exec(`return document.querySelector('.q-settings')?.dataset.open === 'true';`);
  if (open) await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  await until('the settings to close', async () => (await wd.exec(`return document.querySelector('.q-settings')?.dataset.open;`)) !== 'true', 5_000);
}

const rowIn = (wd, state) => until(`the chrome row to read ${state}`, async () => {
  const row = await wd.exec(ROW_JS);
  return row?.state === state ? row : null;
}, 20_000);

/**
 * A user's drop at a point of the page while the extension's drag is on. The page learns of the
 * drag through the started event; until then the drop is the page's own, so the drop is made again
 * once the page has taken the drag (the page's router marks the drop as handled).
 */
function dropAt(wd, selector, dx, dy, what) {
  return until(`${what} taken by the page`, () =>
    wd.exec(
      `const [selector, dx, dy] = arguments;
       const host = document.querySelector(selector);
       if (!host) return null;
       const r = host.getBoundingClientRect();
       const x = r.left + Math.min(r.width - 4, Math.max(4, r.width / 2 + dx));
       const y = r.top + Math.min(r.height - 4, Math.max(4, r.height / 2 + dy));
       const target = document.elementFromPoint(x, y) || host;
       const drop = new MouseEvent('drop', { bubbles: true, cancelable: true, clientX: x, clientY: y });
       target.dispatchEvent(drop);
       return drop.defaultPrevented || null;`,
      [selector, dx, dy],
    ), 8_000).catch(() => false);
}

/**
 * The screen as a user sees it: a pointer pass over the window (under Xvfb the view may hold an
 * old frame until something moves), two painted frames, then the grab. Only for the pictures.
 */
async function shot(wd, env, file) {
  await wd.request('POST', wd.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: 300, y: 300 }, { type: 'pointerMove', origin: 'viewport', x: 320, y: 330, duration: 100 }] }] }).catch(() => undefined);
  await wd.execAsync(`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`).catch(() => undefined);
  await sleep(600);
  const grabbed = grabScreen(env, file);
  check(`screenshot ${file.split('/').pop()}`, grabbed.status === 0, String(grabbed.stderr));
}

async function main() {
  let fakeDir = '';
  let clockFile = '';
  const prepare = (env, home) => {
    fakeDir = join(home, 'fake');
    mkdirSync(join(fakeDir, 'bin'), { recursive: true });
    // The browser: answers --version, records where it was sent.
    const chrome = join(fakeDir, 'chromium');
    writeFileSync(chrome, `#!/bin/sh\nif [ "$1" = --version ]; then echo "Chromium 121.0.6167.85 built on Debian"; exit 0; fi\necho "$@" >> "${fakeDir}/browser-opened.txt"\n`);
    chmodSync(chrome, 0o755);
    // The desktop opener: records the folder it was asked to show.
    writeFileSync(join(fakeDir, 'bin', 'xdg-open'), `#!/bin/sh\necho "$@" >> "${fakeDir}/opened.txt"\n`);
    chmodSync(join(fakeDir, 'bin', 'xdg-open'), 0o755);
    env.PATH = `${join(fakeDir, 'bin')}:${env.PATH}`;
    // The packaged extension among the resources (the extension itself is not this project's).
    const packaged = join(home, 'resources', 'browser-extension');
    mkdirSync(join(packaged, 'src'), { recursive: true });
    writeFileSync(join(packaged, 'manifest.json'), JSON.stringify({ manifest_version: 3, name: 'Glimra', version: '1.2.0', background: { service_worker: 'src/bg.js' } }));
    writeFileSync(join(packaged, 'src', 'bg.js'), '// background\n');
    env.QUILLORY_RESOURCE_DIR = join(home, 'resources');
    const config = join(env.XDG_CONFIG_HOME, IDENTIFIER);
    mkdirSync(config, { recursive: true });
    writeFileSync(join(config, 'browser_paths.json'), JSON.stringify({ chrome: [chrome], edge: [join(fakeDir, 'no-edge')] }));
    clockFile = join(home, 'bridge-clock-offset');
    writeFileSync(clockFile, '0');
    env.QUILLORY_BRIDGE_CLOCK_OFFSET_FILE = clockFile;
    const setup = spawnSync(invokeTool, [], { env, input: `${JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })}\n`, encoding: 'utf8', timeout: 20_000 });
    check('the SQLite library is set up', setup.stdout.includes('sqlite'), setup.stdout + setup.stderr);
  };
  const session = await launch(app, checks, { prefix: 'quillory-extension-bridge-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 40_000);
    await passIntro(wd);
    const port = await until('the bridge port', () => bridgePort(wd), 10_000);
    check('the bridge listens in its port range', port >= 43951 && port <= 43959, String(port));

    // Settings: install for Chrome, as a user does.
    await openSection(wd);
    const first = await rowIn(wd, 'extension_not_installed');
    check('Chrome is found, its extension not yet installed', first.text.includes('未安装') && first.text.includes('浏览器 121.0.6167.85') && first.button === '安装', JSON.stringify(first));
    const edge = await wd.exec(`return document.querySelector('[data-extension-row="edge"]')?.dataset.extensionState;`);
    check('Edge is not installed', edge === 'browser_not_installed', String(edge));
    await wd.clickWhenShown('[data-extension-row="chrome"] [data-extension-action="install"]');
    await rowIn(wd, 'waiting_for_browser_confirmation');
    const instruction = await until('the instruction box', () => wd.exec(`return document.querySelector('[data-extension-instruction]')?.textContent ?? null;`), 10_000);
    check('the instruction tells how to load the folder', instruction.includes('加载已解压的扩展'), instruction);
    const prepared = join(env.XDG_DATA_HOME, IDENTIFIER, 'browser-extension', 'development', 'src');
    check('the prepared folder is flat, its manifest rewritten', existsSync(join(prepared, 'bg.js')) && JSON.parse(readFileSync(join(prepared, 'manifest.json'), 'utf8')).background.service_worker === 'bg.js');
    await until('the browser on its extensions page', () => existsSync(join(fakeDir, 'browser-opened.txt')), 5_000).catch(() => false);
    check('the browser was sent to its extensions page', existsSync(join(fakeDir, 'browser-opened.txt')) && readFileSync(join(fakeDir, 'browser-opened.txt'), 'utf8').trim() === 'chrome://extensions/');
    check('the prepared folder was opened', existsSync(join(fakeDir, 'opened.txt')) && readFileSync(join(fakeDir, 'opened.txt'), 'utf8').trim() === prepared);

    // The extension loads and pairs, then says hello: the section shows the connection.
    const extension = new ExtensionClient(port);
    const other = new ExtensionClient(port, { id: 'pppppppppppppppppppppppppppppppp' });
    const paired = await extension.pair();
    check('the extension pairs while the installation waits for it', paired.status === 200 && /^[0-9a-f]{64}$/.test(paired.json?.credential ?? ''), paired.text);
    const intruder = await other.pair();
    check('no other extension pairs in the same window', intruder.status === 403 && intruder.json?.error === 'pairing_not_active', intruder.text);
    const hello = await extension.hello();
    check('hello is answered', hello.status === 200 && hello.json?.ok === true && hello.json?.heartbeatSeconds === 60, hello.text);
    const connected = await rowIn(wd, 'connected');
    check('the row reads 已连接 with the extension version', connected.text.includes('已连接') && connected.text.includes('扩展 1.2.0') && connected.button === '扩展页面', JSON.stringify(connected));
    const badge = await wd.exec(`return document.querySelector('[data-extension-badge]')?.textContent ?? '';`);
    check('the section header carries the connected badge', badge.includes('已连接'), badge);
    for (let i = 0; i < 3; i++) {
      const beat = await extension.heartbeat();
      check(`heartbeat ${i} is answered`, beat.status === 200, beat.text);
    }
    await shot(wd, env, screenshot.replace(/\.png$/, '-connected.png'));
    await closeSettings(wd);

    // Drags onto the library.
    for (let i = 0; i < LIBRARY_DRAGS; i++) {
      const dragId = `e2e-library-${i}`;
      const image = png(360 + 20 * i, 240, [30 * i, 140, 220], [250, 240, 230]);
      const started = await extension.drag(dragId, image, { imageTitle: `网页图片 ${i}`, alt: 'alt', width: 360 + 20 * i, height: 240 }, 3);
      check(`drag ${i} is announced`, started.status === 200 && started.json?.dragId === dragId, started.text);
      const taken = await dropAt(wd, '[data-library-scroll]', 0, 40, `drop ${i}`);
      check(`drop ${i} on the library is taken`, taken === true, String(taken));
      const item = await until(`library item ${i}`, async () => (await allAssets(wd)).find((a) => a.name === `网页图片 ${i}`) ?? null, 15_000).catch(() => null);
      check(`drag ${i} becomes a library image from its page`, item?.type === 'image' && item?.pageUrl === 'https://site.test/gallery' && existsSync(String(item?.path)), JSON.stringify(item)?.slice(0, 300));
      const late = await extension.started({ dragId, kind: 'url', imageUrl: 'https://img.test/late.png' });
      check(`a late announcement of drag ${i} is a duplicate`, late.json?.duplicate === true, late.text);
    }
    // A drag withdrawn before the drop adds nothing.
    await extension.drag('e2e-withdrawn', png(100, 100, [0, 0, 0], [255, 255, 255]), { imageTitle: '撤回的图片' }, 1);
    const cancelled = await extension.cancelled('e2e-withdrawn');
    check('a drag can be withdrawn', cancelled.status === 200, cancelled.text);
    const cards = await until('the new cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length >= ${LIBRARY_DRAGS} || null;`), 10_000).catch(() => false);
    check('the library shows the new images', cards === true);
    await shot(wd, env, screenshot.replace(/\.png$/, '-library.png'));

    // Drags onto the board.
    await enterBoard(wd);
    const before = await wd.exec(COUNT_JS);
    for (let i = 0; i < CANVAS_DRAGS; i++) {
      const dragId = `e2e-canvas-${i}`;
      const started = await extension.drag(dragId, png(300, 200 + 30 * i, [200, 60 + 40 * i, 40], [20, 20, 60]), { imageTitle: `画布图片 ${i}`, width: 300, height: 200 + 30 * i }, 3);
      check(`board drag ${i} is announced`, started.status === 200, started.text);
      const taken = await dropAt(wd, '[data-canvas-surface]', -200 + 160 * i, -60 + 50 * i, `board drop ${i}`);
      check(`board drop ${i} is taken`, taken === true, String(taken));
      const count = await until(`board node ${i}`, async () => ((await wd.exec(COUNT_JS)) >= before + i + 1 ? wd.exec(COUNT_JS) : null), 15_000).catch(() => -1);
      check(`board drag ${i} becomes a node`, count === before + i + 1, `${before} -> ${count}`);
    }
    const nodes = await until('the board stored', async () => {
      const list = await storedNodes(wd);
      return list.length === before + CANVAS_DRAGS ? list : null;
    }, 10_000).catch(() => []);
    check('the board stores the dropped images', nodes.filter((n) => String(n.item?.name ?? '').startsWith('画布图片')).length === CANVAS_DRAGS, JSON.stringify(nodes.map((n) => n.item?.name)));
    await shot(wd, env, screenshot);
    log(`screenshot: ${screenshot}`);
    const libraryBefore = (await allAssets(wd)).filter((a) => String(a.name).startsWith('网页图片')).length;
    check('no withdrawn or late drag was added', libraryBefore === LIBRARY_DRAGS && !(await allAssets(wd)).some((a) => a.name === '撤回的图片'), String(libraryBefore));

    // A restart keeps everything, and the same credential still works.
    await wd.close();
    await wd.newSession(app);
    await until('the main page after the restart', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    const afterRestart = await until('the library images after the restart', async () => {
      const list = (await allAssets(wd)).filter((a) => String(a.name).startsWith('网页图片'));
      return list.length >= LIBRARY_DRAGS ? list : null;
    }, 20_000).catch(() => []);
    check('the library images are there after a restart', afterRestart.length === LIBRARY_DRAGS && afterRestart.every((a) => existsSync(String(a.path))), String(afterRestart.length));
    await enterBoard(wd);
    const again = await until('the nodes after the restart', async () => {
      const list = await storedNodes(wd);
      return (await wd.exec(COUNT_JS)) === nodes.length && list.length === nodes.length ? list : null;
    }, 20_000).catch(() => []);
    const ids = (list) => JSON.stringify(list.map((n) => n.id).sort());
    check('the board nodes are there after a restart', again.length === nodes.length && ids(again) === ids(nodes), `${nodes.length} / ${again.length}`);
    const newPort = await until('the bridge port after the restart', () => bridgePort(wd), 10_000);
    extension.port = newPort;
    const back = await extension.hello();
    check('the kept credential is accepted after a restart', back.status === 200, back.text);
    await wd.clickWhenShown('[data-canvas-toggle="exit"]').catch(() => undefined);

    // The 96 s rule: the bridge's clock moves 100 s on and the row turns to 暂时断开.
    await openSection(wd);
    await rowIn(wd, 'connected');
    writeFileSync(clockFile, '100');
    await wd.clickWhenShown('[data-extension-refresh]');
    const quiet = await rowIn(wd, 'temporarily_disconnected').catch(() => null);
    check('after 96 s without a word the row reads 暂时断开 with a reconnect button', quiet?.text.includes('暂时断开') && quiet?.button === '重新连接', JSON.stringify(quiet));
    const beat = await extension.heartbeat();
    const revived = await rowIn(wd, 'connected').catch(() => null);
    check('the next heartbeat connects it again', beat.status === 200 && Boolean(revived));
    writeFileSync(clockFile, '200');
    await wd.clickWhenShown('[data-extension-refresh]');
    await rowIn(wd, 'temporarily_disconnected');
    await shot(wd, env, screenshot.replace(/\.png$/, '-disconnected.png'));
    await wd.close();
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    await session.stop();
  }
}

run({
  checks,
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'Xvfb', 'import'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
