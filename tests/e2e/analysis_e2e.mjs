// End-to-end check of the library's background image analysis in the real window: library
// images (PNG files written by the test, stored with tools/invoke) analysed one at a time by a fake
// cloud over HTTPS on loopback (a signed-in account whose token sits in a real Secret Service), a
// restart while the queue is midway, and the AI classification view over the stored profiles.
//
//   node analysis_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// The fake answers each analysis with a product and a colour chosen by the item's number. After
// the first 40 results it keeps the next task running (unanswered) and the test restarts the
// application; a result the fake served is never served twice, and each item is stored once.
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ACCOUNT_EMAIL, cloudEnvironment, invokeLines, signInCalls, startAnalysisCloud } from './analysis_cloud.mjs';
import { Checks, grabScreen, launch, makeCertificate, passIntro, png, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-analysis-e2e.png');
const checks = new Checks('analysis-e2e');
const check = (...a) => checks.check(...a);
const log = (...a) => checks.log(...a);

// The queue paces itself (about five seconds an image), so the suite runs 48 images; set
// ANALYSIS_E2E_IMAGES=200 (a multiple of four) for the long run by hand.
const IMAGES = Number(process.env.ANALYSIS_E2E_IMAGES ?? 48);
const HOLD_AFTER = Math.max(4, Math.round(IMAGES / 5));
const PRODUCTS = ['耳机', '音箱', '键盘', '台灯'];
const COLOURS = [['黑色', '#111111'], ['白色', '#f4f4f4']];
// One analysis is a submission, a poll two seconds later and the queue's pause of 3.2 s.
const PER_ITEM_MS = 20_000;

const numberOf = (itemId) => Number(/^img-(\d+)$/.exec(itemId)?.[1] ?? -1);

const answer = (itemId) => {
  const i = numberOf(itemId);
  const [colour, hex] = COLOURS[i % COLOURS.length];
  return {
    profile: {
      p: [[PRODUCTS[i % PRODUCTS.length], 0.93], ['设备', 0.99]],
      c: [[colour, hex, 0.9]],
      m: [['铝合金', 0.87]],
      summary: `第 ${i} 张`,
    },
  };
};
// After the first results every task is held until the restart.
const hold = (state) => state.holding || (state.served.size >= HOLD_AFTER && !state.released);

function writeImages(dir) {
  mkdirSync(dir, { recursive: true });
  const files = [];
  for (let i = 0; i < IMAGES; i++) {
    const file = join(dir, `img-${i}.png`);
    writeFileSync(file, png(64, 48, [20 + (i % 200), 90, 160], [200, 60 + (i % 150), 40]));
    files.push(file);
  }
  return files;
}

const counts = async (wd) => (await wd.invoke('get_glimra_analysis_counts', { libraryId: 'default', library_id: 'default' }))?.ok ?? null;
const chipTexts = (wd) => wd.exec('return [...document.querySelectorAll("[data-classification-label]")].map((e) => e.textContent);');

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-analysis-e2e-'));
  const tls = makeCertificate(dir);
  const fake = await startAnalysisCloud(tls, { answer, hold });
  const secrets = await startSecretService(dir);
  const prepare = async (env, home) => {
    cloudEnvironment(env, fake, tls);
    env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    const files = writeImages(join(home, 'Pictures'));
    const assets = files.map((file, i) => ({ id: `img-${i}`, type: 'image', name: `img-${i}.png`, path: file, createdAt: 1_760_000_000_000 + i * 1000 }));
    const written = await invokeLines(invokeTool, env, [
      { cmd: 'ensure_sqlite_asset_library', args: {} },
      { cmd: 'upsert_assets', args: { assets } },
      ...signInCalls(),
    ]);
    check(`the library holds the ${IMAGES} images`, written.replies[1]?.ok === IMAGES, JSON.stringify(written.replies[1]) + written.stderr);
    check('the account is signed in', written.replies[3]?.ok?.email === ACCOUNT_EMAIL, JSON.stringify(written.replies[3]));
  };
  const session = await launch(app, checks, { prefix: 'quillory-analysis-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the main page', () => wd.exec('return document.querySelector("[data-library-view]") !== null;'));
    await passIntro(wd);
    await until('the progress bar', () => wd.exec('return document.querySelector("[data-analysis-progress]")?.textContent ?? null;'), 120_000);
    await until(`${HOLD_AFTER} analyses and a held task`, () => fake.state.served.size >= HOLD_AFTER && fake.state.held.length > 0, HOLD_AFTER * PER_ITEM_MS);
    const stored = await until('the analysed items stored', async () => {
      const c = await counts(wd);
      return c && c.analyzed >= HOLD_AFTER ? c : null;
    });
    check('the first 40 analyses are stored before the restart', stored.analyzed === fake.state.served.size, JSON.stringify(stored));
    check('one analysis at a time: one task was held', fake.state.held.length === 1, JSON.stringify(fake.state.held));
    const bar = await wd.exec('return document.querySelector("[data-analysis-progress]")?.textContent ?? "";');
    check('the bar shows the counts', bar.includes(' 正在分析Mobrel图片') && bar.includes(`已完成 ${stored.analyzed} / ${IMAGES}`), bar);
    const order = [...fake.state.served.keys()].map(numberOf);
    check('the oldest images go first', order.every((n, i) => n === i), order.slice(0, 12).join(','));
    grabScreen(env, screenshot.replace(/\.png$/, '-midway.png'));

    log(`restart after ${fake.state.served.size} analyses`);
    await session.restart();
    fake.state.released = true;
    fake.state.holding = false;
    await until('every image analysed', () => fake.state.served.size === IMAGES, (IMAGES - HOLD_AFTER) * PER_ITEM_MS);
    const done = await until('all analyses stored', async () => {
      const c = await counts(wd);
      return c && c.analyzed === IMAGES ? c : null;
    });
    check('the library counts every image analysed', done.total === IMAGES && done.waitingRetry === 0 && done.skipped === 0, JSON.stringify(done));
    const twice = [...fake.state.served].filter(([, n]) => n > 1);
    check('no image is analysed twice', twice.length === 0, JSON.stringify(twice));
    const resent = fake.state.submissions.length - IMAGES;
    check('only the task held at the restart was sent again', resent <= 1, `${fake.state.submissions.length} submissions`);
    check('each request carried an image as a data URL', fake.state.badSources === 0, String(fake.state.badSources));
    await until('the progress bar to go', () => wd.exec('return document.querySelector("[data-analysis-progress]") === null;'));
    const row = (await wd.invoke('get_asset_by_id', { id: 'img-5' }))?.ok;
    const profile = row?.glimraProfile ?? row?.metadata?.glimraProfile;
    check('a stored profile is the normalised reply', profile?.category === '音箱' && profile?.analysisVersion === 2 &&
      JSON.stringify(profile?.aiTags) === JSON.stringify([{ name: '音箱', category: '产品类别', confidence: 0.93 }, { name: '白色', category: '色彩', confidence: 0.9 }]),
      JSON.stringify(profile));

    // The classification view over the stored profiles.
    await wd.clickWhenShown('[data-mobrel-settings-toggle]');
    await wd.clickWhenShown('[data-settings-section="appearance"] .q-settings__section-header');
    await wd.clickWhenShown('[data-setting="classification-view"] button[aria-pressed="false"]');
    await wd.clickWhenShown('[data-mobrel-settings-toggle]');
    const chips = await until('the classification bar', async () => {
      const texts = await chipTexts(wd);
      return texts.length === PRODUCTS.length + 1 && texts[0] === `全部 ${IMAGES}` ? texts : null;
    });
    const expected = PRODUCTS.map((p) => `${p} ${IMAGES / PRODUCTS.length}`);
    check('the view groups by product', JSON.stringify([...chips.slice(1)].sort()) === JSON.stringify([...expected].sort()), JSON.stringify(chips));
    check('the header shows the badge', await wd.exec('return document.querySelector("[data-classification-badge]")?.textContent === "AI 分类";'));
    await wd.clickWhenShown('[data-classification-dimension="color"]');
    const colourChips = await until('the colour groups', async () => {
      const texts = await chipTexts(wd);
      return texts.includes(`黑色 ${IMAGES / 2}`) && texts.includes(`白色 ${IMAGES / 2}`) ? texts : null;
    });
    check(`the colour dimension has two groups of ${IMAGES / 2}`, colourChips.length === 3, JSON.stringify(colourChips));
    await wd.clickWhenShown('[data-classification-label="黑色"]');
    const shownIds = await until('the black items', async () => {
      const ids = await wd.exec('return [...document.querySelectorAll("[data-library-card]")].map((e) => e.dataset.libraryCard);');
      return ids.length > 0 && ids.every((id) => numberOf(id) % 2 === 0) ? ids : null;
    });
    check('a chip filters the grid', shownIds.length > 0, String(shownIds.length));
    grabScreen(env, screenshot);
  } finally {
    await session.stop();
    secrets.stop();
    fake.server.close();
  }
}

run({
  checks,
  totalMs: 3_000_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'openssl', 'dbus-daemon', 'gnome-keyring-daemon'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
