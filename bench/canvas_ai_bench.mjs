// Canvas AI run benchmark: in the real application window under Xvfb, an AI image node with 64
// slots runs against a fake OpenAI-compatible provider on loopback that answers every request with a
// PNG after a fixed delay. While it runs the page records its frame times (as canvas_bench does);
// the same window idle for as long gives the floor. Prints, per run, the longest and the 95th
// percentile frame beside the idle ones, and the time from the press on the run control until all
// 64 outputs are placed and filed beside the fake's own answer time (first request in to last
// answer out).
//
//   node canvas_ai_bench.mjs /path/to/quillory /path/to/invoke
//   CANVAS_AI_BENCH_ANSWER_MS=1500 sets the fake's delay; CANVAS_AI_BENCH_RUNS=3 the number of runs;
//   CANVAS_AI_BENCH_WIDTH=320 the width of the fake's pictures; CANVAS_AI_BENCH_CHROME=off runs with the navigator and the generated list closed.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { invokeLines, png, writeCanvas } from '../tests/e2e/canvas_fixtures.mjs';
import { Checks, launch, sleep, startSecretService, until } from '../tests/e2e/harness.mjs';
import { frameStats, runBench, START_FRAMES, STOP_FRAMES } from './bench_support.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const SLOTS = 64;
const ANSWER_MS = Number(process.env.CANVAS_AI_BENCH_ANSWER_MS ?? 1500);
const RUNS = Number(process.env.CANVAS_AI_BENCH_RUNS ?? 3);
const KEY = 'sk-bench-0123456789';
const WIDTH = Number(process.env.CANVAS_AI_BENCH_WIDTH ?? 320);
const checks = new Checks('canvas-ai-bench');
const log = (...args) => checks.log(...args);


function startFakeProvider() {
  const state = { first: 0, last: 0, count: 0 };
  // Every answer is a picture of its own (a run places only addresses it has not seen).
  let made = 0;
  const image = () => {
    made += 1;
    return png(WIDTH, Math.round((WIDTH * 9) / 16), [made % 256, (made * 7) % 256, 220], [20, 200, (made * 13) % 256]).toString('base64');
  };
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (!req.url.endsWith('/images/generations')) {
        res.writeHead(404).end();
        return;
      }
      if (state.count === 0) state.first = performance.now();
      state.count += 1;
      setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ b64_json: image() }] }));
        state.last = performance.now();
      }, ANSWER_MS);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `http://127.0.0.1:${server.address().port}` })));
}

const longest = (frames) => frames.reduce((m, f) => Math.max(m, f), 0);

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-canvas-ai-bench-'));
  const provider = await startFakeProvider();
  const secrets = await startSecretService(dir);
  const session = await launch(app, checks, {
    prefix: 'quillory-canvas-ai-bench-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      writeCanvas(invokeTool, env, [
        {
          id: 'bench-ai',
          x: 120,
          y: 120,
          width: 638,
          height: 600,
          item: { id: 'item-bench-ai', type: 'text', name: 'AI 生图节点', content: 'bench lamp', createdAt: 1_760_000_000_000 },
          ai: { type: 'image-generator', provider: 'openai-compatible', model: 'gpt-image-2', prompt: 'bench lamp', count: SLOTS, aspectRatio: '16:9', status: 'idle', outputs: [] },
        },
      ]);
      invokeLines(invokeTool, env, [{ cmd: 'set_canvas_ai_secret', args: { name: 'key.openai-compatible', value: KEY } }]);
    },
  });
  const { wd } = session;
  const rows = [];
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 60_000);
    const accept = await until('the intro', () => wd.find('.q-intro__accept'), 10_000).catch(() => null);
    if (accept) {
      await wd.clickElement(accept).catch(() => undefined);
      await sleep(1500);
    }
    await wd.exec(
      `localStorage.setItem('mobrel_canvas_ai_provider', 'openai-compatible');
       localStorage.setItem('mobrel_canvas_ai_credential_source', 'local');
       localStorage.setItem('mobrel_canvas_ai_endpoint_openai-compatible', arguments[0]);
       if (arguments[1]) {
         localStorage.setItem('mobrel_canvas_navigator_visible', 'false');
         localStorage.setItem('mobrel_canvas_generated_list_visible', 'false');
       }
       return true;`,
      [`${provider.base}/v1`, process.env.CANVAS_AI_BENCH_CHROME === 'off'],
    );
    await wd.clickWhenShown('[data-canvas-toggle="enter"]');
    await until('the AI node', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-item-id="bench-ai"] [data-canvas-ai-run]'));`), 60_000);
    await sleep(1500);
    for (let run = 1; run <= RUNS; run++) {
      await wd.exec(START_FRAMES);
      await sleep(ANSWER_MS + 1000);
      const idle = await wd.exec(STOP_FRAMES);
      provider.state.count = 0;
      await wd.exec(START_FRAMES);
      const pressed = performance.now();
      await wd.clickWhenShown('[data-canvas-item-id="bench-ai"] [data-canvas-ai-run]');
      await until(`run ${run}: all ${SLOTS} outputs`, async () => {
        const st = await wd.exec(`const n = document.querySelector('[data-canvas-item-id="bench-ai"]'); return [n?.querySelector('[data-canvas-ai-node]')?.dataset.canvasAiStatus, n?.querySelector('[data-canvas-ai-error]')?.textContent, n?.querySelectorAll('[data-canvas-ai-output="success"]').length, n?.querySelectorAll('[data-canvas-ai-output]').length];`);
        if (st[0] === 'error') throw new Error(`run ${run} failed: ${JSON.stringify(st)} after ${provider.state.count} requests`);
        return st[0] === "success" && st[2] === SLOTS;
      }, 120_000, 20);
      const done = performance.now();
      const frames = await wd.exec(STOP_FRAMES);
      const filed = await wd.invoke('list_assets', { options: { limit: 5000, offset: 0 } });
      const items = (filed?.ok ?? []).filter((a) => String(a.folderId ?? '').startsWith('ai_generated_images:canvas:')).length;
      rows.push({
        run,
        requests: provider.state.count,
        runMs: done - pressed,
        ownMs: provider.state.last - provider.state.first,
        frames: frameStats(frames),
        longest: longest(frames),
        over100: frames.filter((f) => f > 100).length,
        idle: frameStats(idle),
        idleLongest: longest(idle),
        items,
      });
      await sleep(1000);
    }
    console.log('');
    console.log(`canvas_ai_bench: one AI image node of ${SLOTS} slots, the fake provider answers each request after ${ANSWER_MS} ms, Xvfb`);
    console.log('run  requests  run ms  provider ms  ratio  frames  p95 ms  longest ms  >100 ms  idle p95  idle longest  filed');
    for (const r of rows) {
      console.log(
        `${String(r.run).padStart(3)}  ${String(r.requests).padStart(8)}  ${r.runMs.toFixed(0).padStart(6)}  ${r.ownMs.toFixed(0).padStart(11)}  ${(r.runMs / r.ownMs).toFixed(2).padStart(5)}  ${String(r.frames.frames).padStart(6)}  ${r.frames.p95.toFixed(1).padStart(6)}  ${r.longest.toFixed(1).padStart(10)}  ${String(r.over100).padStart(7)}  ${r.idle.p95.toFixed(1).padStart(8)}  ${r.idleLongest.toFixed(1).padStart(12)}  ${String(r.items).padStart(5)}`,
      );
    }
    await wd.close();
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

runBench(main, log, 600_000);
