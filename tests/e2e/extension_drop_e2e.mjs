// End-to-end test of browser-extension image drags reaching the library in the real executable
// under Xvfb: the drag events arrive as the native side sends them, a drop lands in the page, and
// each committed image becomes exactly one library item, also when the accept command is missing.
//
//   node extension_drop_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, png, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-extension-drop-e2e.png');
const DRAGS = 6;
const checks = new Checks('extension-drop-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

async function allAssets(wd) {
  const reply = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
  const list = reply?.ok ?? reply;
  return Array.isArray(list) ? list : [];
}

const emitToMain = (wd, event, payload) => wd.invoke('plugin:event|emit_to', { target: 'main', event, payload });

async function main() {
  const files = [];
  const prepare = (env, home) => {
    const dir = join(home, 'extension-drops');
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < DRAGS; i++) {
      const file = join(dir, `drag-${i}.png`);
      writeFileSync(file, png(320 + 10 * i, 200, [40 * i, 120, 200], [250, 250, 250]));
      files.push(file);
    }
    const setup = spawnSync(invokeTool, [], { env, input: `${JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })}\n`, encoding: 'utf8', timeout: 20_000 });
    check('the SQLite library is set up', setup.stdout.includes('sqlite'), setup.stdout + setup.stderr);
  };
  const session = await launch(app, checks, { prefix: 'quillory-extension-drop-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 30_000);
    await passIntro(wd);

    for (let i = 0; i < DRAGS; i++) {
      const dragId = `e2e-drag-${i}`;
      await emitToMain(wd, 'browser-extension-image-drag-started', { dragId });
      // The page learns of the drag through its event; a drop before that would be the page's own.
      const captured = await until(`drop ${i} captured`, () =>
        wd.exec(`
          const target = document.querySelector('[data-library-scroll]') || document.body;
          const drop = new MouseEvent('drop', { bubbles: true, cancelable: true, clientX: 200, clientY: 300 });
          target.dispatchEvent(drop);
          return drop.defaultPrevented || null;`), 5_000).catch(() => false);
      check(`drop ${i} during an extension drag is taken by the page`, captured === true, String(captured));
      await emitToMain(wd, 'browser-extension-image-drop-committed', {
        dragId,
        localPath: files[i],
        imageTitle: `扩展图片 ${i}`,
        pageUrl: 'https://site.test/page',
        width: 320 + 10 * i,
        height: 200,
        sourceType: 'img',
      });
      const added = await until(`image ${i} in the library`, async () => (await allAssets(wd)).find((a) => a.name === `扩展图片 ${i}`) ?? null, 10_000).catch(() => null);
      check(`committed image ${i} becomes a library image`, added?.type === 'image' && Boolean(added.path), JSON.stringify(added)?.slice(0, 300));
    }

    // A hand-over without any source adds nothing.
    await emitToMain(wd, 'browser-extension-image-drop-committed', { dragId: 'e2e-empty', imageTitle: '空的' });
    const after = await until('all images stored', async () => {
      const list = (await allAssets(wd)).filter((a) => String(a.name).startsWith('扩展图片') || a.name === '空的');
      return list.length >= DRAGS ? list : null;
    }, 10_000).catch(() => []);
    check('each drag gives exactly one item and the empty one none', after.length === DRAGS && !after.some((a) => a.name === '空的'), String(after.length));
    check('the items carry the page they came from', after.every((a) => a.pageUrl === 'https://site.test/page' && a.sourceSite === 'site.test'), JSON.stringify(after[0])?.slice(0, 300));
    const cards = await until('the new cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length >= ${DRAGS} || null;`), 10_000).catch(() => false);
    check('the new images show as cards', cards === true, String(cards));
    // A pointer pass over the window, as a user's, before the screenshot.
    await wd.request('POST', wd.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: 300, y: 300 }, { type: 'pointerMove', origin: 'viewport', x: 320, y: 320, duration: 100 }] }] });
    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
