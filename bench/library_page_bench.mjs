// The page's side of library calls through the real command bridge: the application under
// WebDriver on a copy of a prepared library, each call timed inside the main window from the
// message to the parsed reply, and a window request timed while the count run of a save is in
// flight. Run by library_bench, which passes its library folder.
//
//   node library_page_bench.mjs /path/to/quillory /path/to/library-folder
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { Checks, launch, run, sleep, until } from '../tests/e2e/harness.mjs';

const app = process.argv[2];
const library = process.argv[3];
const checks = new Checks('library-page-bench');
const IDENTIFIER = 'app.quillory.desktop.library';

function copyLibrary(env) {
  const data = join(env.XDG_DATA_HOME, IDENTIFIER);
  mkdirSync(data, { recursive: true });
  for (const name of ['library.db', 'canvas_schema_v2_backup_done.txt']) {
    if (existsSync(join(library, name))) copyFileSync(join(library, name), join(data, name));
  }
}

// Runs `calls` (a list of [cmd, args]) `runs` times in the page and gives the median of the
// whole round trip and of the reply's parse alone, in ms, with the rows of the last reply.
async function timeInPage(wd, calls, runs) {
  return wd.execAsync(
    `const [calls, runs, done] = arguments;
     const post = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage({ cmd, args });
     const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
     (async () => {
       const total = [], parse = [];
       let rows = 0;
       for (let r = 0; r < runs; r++) {
         const t0 = performance.now();
         let parseMs = 0;
         for (const [cmd, args] of calls) {
           const text = await post(cmd, args);
           const p0 = performance.now();
           const reply = typeof text === 'string' ? JSON.parse(text) : text;
           parseMs += performance.now() - p0;
           if (reply.err !== undefined) throw new Error(cmd + ': ' + reply.err);
           rows = Array.isArray(reply.ok) ? reply.ok.length : typeof reply.ok === 'number' ? reply.ok : 1;
         }
         total.push(performance.now() - t0);
         parse.push(parseMs);
       }
       return { total: median(total), parse: median(parse), rows };
     })().then(done, (e) => done({ error: String(e) }));`,
    [calls, runs],
  );
}

async function main() {
  const session = await launch(app, checks, { prefix: 'quillory-page-bench-', prepare: copyLibrary });
  const { wd } = session;
  try {
    await until('the first cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length > 0;`), 120_000);
    // The page's own start-up calls (counts, thumbnail upkeep) share the lane: let them finish.
    await sleep(5000);
    const page = (options) => ['list_assets', { options: { limit: 200, offset: 0, sort: 'created_at_desc', ...options } }];
    const rows = [
      ['list_assets root view, 200 assets', [page({ folder_id: 'all' })]],
      ['list_assets no filter, offset 100,000', [page({ offset: 100_000 })]],
      ['list_assets quick access', [page({ quick_access: true, sort: 'updated_at_desc' })]],
      ['get_asset_count root view', [['get_asset_count', { options: { folder_id: 'all' } }]]],
      ['get_platform_capabilities (main thread)', [['get_platform_capabilities', {}]]],
    ];
    console.log(`\n${'in the page (median of 9, ms)'.padEnd(44)} ${'round trip'.padStart(10)} ${'parse'.padStart(8)}`);
    for (const [label, calls] of rows) {
      const r = await timeInPage(wd, calls, 9);
      checks.check(`${label} answers`, r && r.error === undefined, JSON.stringify(r));
      if (r && r.error === undefined) console.log(`${`${label} (${r.rows})`.padEnd(44)} ${r.total.toFixed(2).padStart(10)} ${r.parse.toFixed(2).padStart(8)}`);
    }
    // A window request sent while the count run of a save is still being answered: it is answered
    // on the main thread while the database lane works.
    const waited = await wd.execAsync(
      `const done = arguments[0];
       const post = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage({ cmd, args });
       (async () => {
         const out = [];
         for (let r = 0; r < 9; r++) {
           const counts = Promise.all([
             post('get_folder_asset_counts', { libraryId: 'default', library_id: 'default' }),
             post('list_assets', { options: { quick_access: true, sort: 'updated_at_desc', offset: 0, limit: 200 } }),
             post('list_assets', { options: { offset: 150000, limit: 200 } }),
           ]);
           const t0 = performance.now();
           await post('get_platform_capabilities', {});
           out.push(performance.now() - t0);
           await counts;
         }
         return out.sort((a, b) => a - b)[4];
       })().then(done, (e) => done(String(e)));`,
    );
    console.log(`${'window request during the count run'.padEnd(44)} ${Number(waited).toFixed(2).padStart(10)}`);
  } finally {
    await session.stop();
  }
}

run({ checks, totalMs: 300_000, tools: ['WebKitWebDriver', 'Xvfb'], binaries: [['application', app]], main });
