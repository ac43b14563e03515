// End-to-end test of the library view: a library of 5,000 assets written with upsert_assets
// through tools/invoke, then the real executable under Xvfb, driven through WebKitWebDriver on
// loopback, with a temporary HOME.
//
//   node library_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, png, run, steady, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-library-e2e.png');
const ASSETS = 5000;
const IMAGES = 24;
const checks = new Checks('library-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const SIZES = [[640, 400], [400, 600], [800, 450], [500, 500], [360, 640], [900, 500]];
const PALETTE = [
  [[244, 114, 182], [99, 102, 241]],
  [[52, 211, 153], [14, 116, 144]],
  [[251, 191, 36], [239, 68, 68]],
  [[148, 163, 184], [30, 41, 59]],
];

function makeImages(folder) {
  mkdirSync(folder, { recursive: true });
  const files = [];
  for (let i = 0; i < IMAGES; i++) {
    const [w, h] = SIZES[i % SIZES.length];
    const [a, b] = PALETTE[i % PALETTE.length];
    const file = join(folder, `picture-${i}.png`);
    writeFileSync(file, png(w, h, a, b));
    files.push({ file, w, h });
  }
  return files;
}

/** Item i: every fifth a text card, the rest images; item-0 is the newest. */
function asset(i, images) {
  const createdAt = 1_760_000_000_000 - i * 1000;
  if (i % 5 === 1) return { id: `item-${i}`, type: 'text', name: `文本 ${i}`, content: `第 ${i} 条文字记录`, createdAt };
  const image = images[i % images.length];
  const item = { id: `item-${i}`, type: 'image', name: `photo-${i}.png`, path: image.file, createdAt };
  if (i % 3 === 0) Object.assign(item, { width: image.w, height: image.h });
  return item;
}

function writeLibrary(env, images) {
  // A new data folder starts in the legacy mode until the SQLite library is set up.
  const lines = [JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })];
  for (let start = 0; start < ASSETS; start += 500) {
    const assets = [];
    for (let i = start; i < Math.min(ASSETS, start + 500); i++) assets.push(asset(i, images));
    lines.push(JSON.stringify({ cmd: 'upsert_assets', args: { assets } }));
  }
  lines.push(JSON.stringify({ cmd: 'get_asset_count', args: { options: {} } }));
  const result = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
  const replies = result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return { status: result.status, replies, stderr: result.stderr };
}

const CARD_IDS = `return [...document.querySelectorAll('[data-library-card]')].map((e) => e.dataset.libraryCard);`;

async function waitForFirstPage(wd, what) {
  return until(what, async () => {
    const ids = await wd.exec(CARD_IDS);
    return ids.length > 0 ? ids : null;
  }, 30_000);
}

async function main() {
  // The library exists before the application starts.
  const prepare = (env, home) => {
    const images = makeImages(join(home, 'Pictures'));
    const written = writeLibrary(env, images);
    check('the SQLite library is set up', written.replies[0]?.ok?.mode === 'sqlite', JSON.stringify(written.replies[0]));
    const counts = written.replies.slice(1, -1).map((r) => r.ok);
    check('upsert_assets wrote 5,000 assets', counts.reduce((a, b) => a + b, 0) === ASSETS, JSON.stringify(written.replies.slice(1, 3)) + written.stderr);
    check('the library counts 5,000 assets', written.replies.at(-1)?.ok === ASSETS, JSON.stringify(written.replies.at(-1)));
  };
  const session = await launch(app, checks, { prefix: 'quillory-library-e2e-', prepare });
  const { wd, env } = session;
  try {
    log('session started');
    const started = Date.now();
    const first = await waitForFirstPage(wd, 'the first page');
    log(`first cards after ${Date.now() - started} ms`);
    check('the first page starts with the newest asset', first[0] === 'item-0', first.slice(0, 5).join(','));
    check('only cards near the viewport are rendered', first.length > 3 && first.length < 120, String(first.length));

    // Thumbnails: the native thumbnail files replace the sources of the visible images. Beside
    // the folder rail the window shows one column, so two images are in view at first.
    const thumbs = await until('thumbnails on the first page', () =>
      wd.exec(`
        const shown = [...document.querySelectorAll('img.library-card__image')]
          .filter((img) => img.complete && img.naturalWidth > 0 && (img.getAttribute('src') || '').includes('alpha-v2.jpg'));
        return shown.length >= 2 ? shown.length : null;`), 40_000).catch(() => 0);
    check('the first page shows native thumbnails', thumbs >= 2, String(thumbs));
    const stored = await wd.invoke('get_asset_by_id', { id: 'item-0' });
    check('a new thumbnail is written back to the library', String(stored?.ok?.thumbnail ?? '').includes('alpha-v2.jpg'), JSON.stringify(stored?.ok?.thumbnail));

    // A reader scrolling a window height at a time passes the ends of the first two pages in
    // order: every step shows cards (waiting while a page loads), and none leaps ahead.
    // The page reads in short turns (a script call has 30 s at most, and a loaded machine is slow):
    // the state stays in the page between them.
    const READ_TURN = `
      const [target, done] = arguments;
      const box = document.querySelector('[data-library-scroll]');
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const inView = () => {
        const r = box.getBoundingClientRect();
        return [...box.querySelectorAll('[data-library-card]')]
          .filter((c) => { const b = c.getBoundingClientRect(); return b.bottom > r.top && b.top < r.bottom; })
          .map((c) => Number(c.dataset.libraryCard.slice(5)));
      };
      // A step whose view shows no card waits for one (a page loading) over turns of 5 s; twelve
      // such turns in a row (a minute) count as an empty view.
      const st = (window.__read ??= { steps: 0, empty: 0, leap: 0, highest: Math.max(...inView()), waiting: 0 });
      (async () => {
        const turn = performance.now();
        while (st.steps < 2000 && st.highest < target && st.empty === 0 && performance.now() - turn < 5000) {
          if (!st.waiting) {
            box.scrollTop += box.clientHeight;
            st.steps += 1;
            await frame(); await frame();
          }
          while (performance.now() - turn < 5000 && inView().length === 0) await frame();
          const ids = inView();
          if (ids.length === 0) {
            st.waiting += 1;
            if (st.waiting >= 12) st.empty += 1;
            break;
          }
          st.waiting = 0;
          const top = Math.max(...ids);
          st.leap = Math.max(st.leap, top - st.highest);
          st.highest = Math.max(st.highest, top);
        }
        return { ...st, over: st.steps >= 2000 || st.highest >= target || st.empty > 0 };
      })().then(done, (e) => done({ error: String(e), over: true }));`;
    let read = null;
    for (let turn = 0; turn < 400 && !read?.over; turn++) read = await wd.execAsync(READ_TURN, [420]);
    check('a reader scrolling down passes the page ends in order', read?.highest >= 420 && read.empty === 0 && read.leap <= 20, JSON.stringify(read));

    // Scrolling loads the next page.
    const next = await until('a card of the second page', async () => {
      const ids = await wd.exec(`
        const box = document.querySelector('[data-library-scroll]');
        box.scrollTop = box.scrollHeight;
        ${CARD_IDS.replace('return ', 'const ids = ')}
        return ids;`);
      return ids.some((id) => Number(id.slice(5)) >= 200) ? ids : null;
    }, 30_000, 400).catch(() => []);
    check('scrolling loads the next page', next.length > 0, String(next.slice(0, 5)));
    // On to the very last card, page after page, as a user scrolling through the library.
    const last = await until('the last card', async () => {
      const ids = await wd.exec(`
        const box = document.querySelector('[data-library-scroll]');
        box.scrollTop = box.scrollHeight;
        ${CARD_IDS.replace('return ', 'const ids = ')}
        return ids;`);
      return ids.includes(`item-${ASSETS - 1}`) ? ids : null;
    }, 90_000, 250).catch(() => null);
    check('scrolling reaches the last card', Boolean(last));
    const alive = await wd.invoke('get_asset_count', { options: {} });
    check('the application still answers after the scroll', alive?.ok === ASSETS, JSON.stringify(alive));
    await passIntro(wd);
    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-scrolled.png'));

    // Editing a card's text: back to the top, double-click the text of item-1, type, Control+Enter.
    // From the last card, earlier pages come back as the user keeps scrolling up.
    await until('item-1 in view', () => wd.exec(`
      document.querySelector('[data-library-scroll]').scrollTop = 0;
      return Boolean(document.querySelector('[data-library-card="item-1"] .library-card__text'));`), 90_000, 250);
    await wd.exec(`document.querySelector('[data-library-card="item-1"] .library-card__text').scrollIntoView({ block: 'center' }); return true;`);
    await steady(wd, 'the text of item-1 to stay put', `const r = document.querySelector('[data-library-card="item-1"] .library-card__text')?.getBoundingClientRect(); return r ? [r.left, r.top, r.width, r.height] : null;`);
    const text = await wd.find('[data-library-card="item-1"] .library-card__text');
    await wd.doubleClick(text);
    const area = await until('the text editor', () => wd.find('[data-library-card="item-1"] textarea'), 5_000);
    await wd.exec(`const a = document.querySelector('[data-library-card="item-1"] textarea'); a.select(); return true;`);
    await wd.sendKeys(area, '端到端 edited text');
    await wd.sendKeys(area, '\uE009\uE007\uE000');
    const saved = await until('the edit in the library', async () => {
      const r = await wd.invoke('get_asset_by_id', { id: 'item-1' });
      return r?.ok?.content === '端到端 edited text' ? r.ok : null;
    }, 10_000).catch(() => null);
    check('editing a card text writes it to the library', Boolean(saved));

    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);

    // A restart shows the edited text.
    await session.restart();
    await waitForFirstPage(wd, 'the first page after the restart');
    await passIntro(wd);
    const after = await until('the edited card', () =>
      wd.exec(`const e = document.querySelector('[data-library-card="item-1"] .library-card__text'); return e ? e.textContent : null;`), 15_000).catch(() => null);
    check('the edited text survives a restart', after === '端到端 edited text', String(after));
    const reloaded = await until('stored thumbnails after the restart', () =>
      wd.exec(`
        const imgs = [...document.querySelectorAll('img.library-card__image')];
        const loaded = imgs.filter((img) => img.complete && img.naturalWidth > 0 && (img.getAttribute('src') || '').includes('alpha-v2.jpg'));
        return loaded.length >= 2 ? loaded.length : null;`), 20_000).catch(async () =>
      wd.exec(`return [...document.querySelectorAll('img.library-card__image')].slice(0, 3).map((i) => [i.getAttribute('src'), i.complete, i.naturalWidth]);`));
    check('stored thumbnails show after a restart', typeof reloaded === 'number', JSON.stringify(reloaded));
    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-restart.png'));
    await wd.close();
  } catch (error) {
    // What the screen showed when it went wrong.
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
