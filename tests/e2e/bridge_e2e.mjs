// End-to-end test of the command bridge under load: many replies of some size, type tabs switched
// again and again, and key order kept from the native side into the page.
//
//   node bridge_e2e.mjs /path/to/quillory /path/to/invoke
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Checks, launch, png, run, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const ASSETS = 300;
const checks = new Checks('bridge-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

function writeLibrary(env, home) {
  const folder = join(home, 'Pictures');
  mkdirSync(folder, { recursive: true });
  const picture = join(folder, 'picture.png');
  writeFileSync(picture, png(320, 200, [52, 211, 153], [14, 116, 144]));
  const assets = [];
  for (let i = 0; i < ASSETS; i++) {
    const createdAt = 1_760_000_000_000 - i * 1000;
    // Long texts make replies of some size.
    if (i % 2) assets.push({ id: `item-${i}`, type: 'text', name: `文本 ${i}`, content: `第 ${i} 条 ${'记录'.repeat(200)}`, createdAt });
    else assets.push({ id: `item-${i}`, type: 'image', name: `photo-${i}.png`, path: picture, width: 320, height: 200, createdAt, tags: ['a', 'b'] });
  }
  const lines = [
    JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} }),
    JSON.stringify({ cmd: 'upsert_assets', args: { assets } }),
  ];
  const result = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
  const replies = result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  check('the library holds the assets', replies[1]?.ok === ASSETS, JSON.stringify(replies) + result.stderr);
}

async function main() {
  const session = await launch(app, checks, { prefix: 'quillory-bridge-e2e-', prepare: writeLibrary });
  const { wd } = session;
  try {
    await until('the first cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length > 0;`), 30_000);

    // Key order survives the bridge.
    const caps = await wd.execAsync(`
      const done = arguments[0];
      window.webkit.messageHandlers.quillory.postMessage({ cmd: 'get_platform_capabilities', args: {} })
        .then((r) => done(Object.keys(JSON.parse(r).ok)), (e) => done(String(e)));`);
    const expected = ['platform', 'nativeFileDrag', 'nativeDrop', 'virtualDrop', 'browserExtensionAutoInstall',
      'browserExtensionBridge', 'globalShortcut', 'autoStart', 'autoUpdater', 'managedCodex', 'cloudflaredTunnel',
      'localMediaEngines'];
    check('get_platform_capabilities keeps its key order in the page', JSON.stringify(caps) === JSON.stringify(expected), JSON.stringify(caps));

    // The type tabs, 100 times, as a user clicking through them.
    const tabs = await wd.exec(`return document.querySelectorAll('.library-tab').length;`);
    check('the type tabs are shown', tabs >= 3, String(tabs));
    let switched = 0;
    for (let round = 0; round < 100; round++) {
      const index = round % tabs;
      await wd.exec(`document.querySelectorAll('.library-tab')[arguments[0]].click(); return true;`, [index]);
      const ok = await until(`tab ${index} active`, () => wd.exec(
        `return document.querySelectorAll('.library-tab')[arguments[0]].dataset.active === 'true';`, [index]), 10_000).catch(() => false);
      if (!ok) break;
      switched += 1;
    }
    check('the type tabs switch 100 times', switched === 100, String(switched));
    await wd.exec(`document.querySelectorAll('.library-tab')[0].click(); return true;`);
    const cards = await until('cards after the tab switches', () => wd.exec(
      `const n = document.querySelectorAll('[data-library-card]').length; return n > 0 ? n : null;`), 15_000).catch(() => 0);
    check('the library still shows cards after the switches', cards > 0, String(cards));

    // 2,000 list_assets replies of a page each, straight from the page, in rounds that each stay
    // within the driver's script time-out.
    const started = Date.now();
    let good = 0;
    let firstBad = null;
    for (let round = 0; round < 10 && firstBad === null; round++) {
      const listed = await wd.execAsync(`
        const [round, done] = arguments;
        const handler = window.webkit.messageHandlers.quillory;
        (async () => {
          let good = 0, firstBad = null;
          for (let k = 0; k < 200; k++) {
            const offset = (round * 200 + k) % 200;
            const r = JSON.parse(await handler.postMessage({ cmd: 'list_assets', args: { options: { limit: 100, offset } } }));
            if (Array.isArray(r.ok) && r.ok.length === 100 && typeof r.ok[0].id === 'string') good += 1;
            else if (firstBad === null) firstBad = JSON.stringify(r).slice(0, 200);
          }
          return { good, firstBad };
        })().then(done, (e) => done({ good: 0, firstBad: String(e) }));`, [round]);
      good += listed?.good ?? 0;
      firstBad = listed?.firstBad ?? null;
    }
    log(`2,000 list_assets calls in ${Date.now() - started} ms`);
    check('2,000 list_assets calls all answer with a full page', good === 2000, `${good} ${firstBad}`);
    // Large messages are read off the main thread; the calls sent after one still reach the
    // commands after it: each round saves a text of 600 KB and asks for it at once, unawaited.
    const BIG_ROUNDS = 20;
    const big = await wd.execAsync(`
      const [rounds, done] = arguments;
      const handler = window.webkit.messageHandlers.quillory;
      (async () => {
        let good = 0, firstBad = null;
        for (let k = 0; k < rounds; k++) {
          const id = 'big-' + k;
          const content = String(k).padStart(6, '0') + '长文'.repeat(300_000);
          const asset = { id, type: 'text', name: '长文 ' + k, content, createdAt: 1_770_000_000_000 + k };
          const saved = handler.postMessage(JSON.stringify({ cmd: 'upsert_assets', args: { assets: [asset] } }));
          const read = handler.postMessage(JSON.stringify({ cmd: 'get_asset_by_id', args: { id } }));
          const [s, r] = (await Promise.all([saved, read])).map((t) => JSON.parse(t));
          if (s.ok === 1 && r.ok?.id === id && r.ok.content === content) good += 1;
          else if (firstBad === null) firstBad = JSON.stringify([s, r]).slice(0, 300);
        }
        return { good, firstBad };
      })().then(done, (e) => done({ good: 0, firstBad: String(e) }));`, [BIG_ROUNDS]);
    check('a call sent right after a large message sees what it saved', big?.good === BIG_ROUNDS, JSON.stringify(big));
    const after = await wd.invoke('get_asset_count', { options: {} });
    check('the application still answers afterwards', after?.ok === ASSETS + BIG_ROUNDS, JSON.stringify(after));
    log('done');
    await wd.close();
  } finally {
    await session.stop();
  }
}

run({ checks, tools: ['WebKitWebDriver', 'Xvfb'], binaries: [['application', app], ['invoke tool', invokeTool]], main });
