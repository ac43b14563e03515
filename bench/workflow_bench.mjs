// Workflow run benchmark: in the real application window under Xvfb, a workflow module of 32 AI
// image nodes in 6 waves runs against a fake OpenAI-compatible provider on loopback that answers
// every request at once. The page notes each node's generation run (the canvas run with its
// request, download and thumbnail) and the whole module run (web/canvas/timings.ts). Prints per
// run: the scheduling overhead per node (the run less the waves' own spans, over 32) beside the
// median generation call per node, with the goal; and the board's frames while it pans and zooms
// during the run beside the same motion on the idle board.
//
//   node workflow_bench.mjs /path/to/quillory /path/to/invoke
//   WORKFLOW_BENCH_RUNS=3 sets the number of runs.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { invokeLines, png, writeCanvas } from '../tests/e2e/canvas_fixtures.mjs';
import { Checks, launch, sleep, startSecretService, until } from '../tests/e2e/harness.mjs';
import { frameStats, runBench, START_FRAMES, STOP_FRAMES } from './bench_support.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const RUNS = Number(process.env.WORKFLOW_BENCH_RUNS ?? 3);
const WAVES = [1, 4, 8, 8, 8, 3];
const NODES = WAVES.reduce((a, b) => a + b, 0);
const GOAL_MS = 10;
const KEY = 'sk-bench-workflow-0123456789';
const checks = new Checks('workflow-bench');
const log = (...args) => checks.log(...args);

function startFakeProvider() {
  const state = { count: 0 };
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (!/\/images\/(generations|edits)$/.test(req.url)) {
        res.writeHead(404).end();
        return;
      }
      state.count += 1;
      const n = state.count;
      const image = png(64, 36, [n % 256, (n * 7) % 256, 220], [20, 200, (n * 13) % 256]).toString('base64');
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ data: [{ b64_json: image }] }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `http://127.0.0.1:${server.address().port}` })));
}

/** 32 image nodes: each of a wave takes one node of the wave before. */
function template() {
  const nodes = [];
  const waves = [];
  WAVES.forEach((size, w) => {
    const ids = [];
    for (let i = 0; i < size; i++) {
      const id = `w${w}_${i}`;
      const prev = waves[w - 1];
      nodes.push({
        id,
        x: w * 700,
        y: i * 520,
        width: 560,
        height: 430,
        item: { type: 'text', name: `AI ${id}` },
        inputs: prev ? [prev[i % prev.length]] : [],
        ai: { type: 'image-generator', provider: 'openai-compatible', model: 'gpt-image-2', presetPrompt: `bench step ${id}`, aspectRatio: '16:9', outputFormat: 'jpg', count: 1, status: 'idle', outputs: [] },
      });
      ids.push(id);
    }
    waves.push(ids);
  });
  return { template: { id: 'bench-workflow', label: '基准工作流', hint: '32 节点 6 波', nodes, createdAt: 0, builtin: false }, waves };
}

const moduleNode = (t, id) => ({
  id,
  x: 200,
  y: 200,
  width: 590,
  height: 700,
  item: { id: `item-${id}`, type: 'text', name: '工作流 基准工作流', content: '', createdAt: 1_760_000_000_000 },
  inputs: [],
  ai: { type: 'workflow', status: 'idle', error: '', presetId: t.id, presetLabel: t.label, workflowTemplate: t, workflowRuntime: { nodeSnapshots: {}, internalSlotBindings: {} }, outputs: [] },
});

// Pans (the surface scrolled a little each frame) then zooms (page wheel events), one a frame.
const MOTION = `
  const [frames, done] = arguments;
  const s = document.querySelector('[data-canvas-surface]');
  const r = s.getBoundingClientRect();
  let n = 0;
  const tick = () => {
    if (n < frames) { s.scrollLeft += n % 60 < 30 ? 14 : -14; s.scrollTop += n % 40 < 20 ? 6 : -6; }
    else { const d = n % 24 < 12 ? 60 : -60; (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) || s).dispatchEvent(new WheelEvent('wheel', { deltaY: d, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true })); }
    if (++n < frames * 2) requestAnimationFrame(tick); else done(true);
  };
  requestAnimationFrame(tick);`;

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-workflow-bench-'));
  const provider = await startFakeProvider();
  const secrets = await startSecretService(dir);
  const { template: t, waves } = template();
  const ids = Array.from({ length: RUNS }, (_, i) => `bench-module-${i}`);
  const session = await launch(app, checks, {
    prefix: 'quillory-workflow-bench-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      writeCanvas(invokeTool, env, ids.map((id, i) => ({ ...moduleNode(t, id), x: 200 + i * 40, y: 200 + i * 40 })));
      invokeLines(invokeTool, env, [{ cmd: 'set_canvas_ai_secret', args: { name: 'key.openai-compatible', value: KEY } }]);
    },
  });
  const { wd } = session;
  const rows = [];
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 60_000);
    const accept = await until('the intro', () => wd.find('.q-intro__accept'), 10_000).catch(() => null);
    if (accept) await wd.clickElement(accept).catch(() => undefined);
    await wd.exec(
      `localStorage.setItem('mobrel_canvas_ai_provider', 'openai-compatible');
       localStorage.setItem('mobrel_canvas_ai_credential_source', 'local');
       localStorage.setItem('mobrel_canvas_ai_endpoint_openai-compatible', arguments[0]);
       localStorage.setItem('mobrel_canvas_navigator_visible', 'false');
       localStorage.setItem('mobrel_canvas_generated_list_visible', 'false');
       return true;`,
      [`${provider.base}/v1`],
    );
    await wd.clickWhenShown('[data-canvas-toggle="enter"]');
    await until('the modules', () => wd.exec(`return document.querySelectorAll('[data-canvas-workflow-run]').length === arguments[0];`, [RUNS]), 60_000).catch(async (e) => {
      log(JSON.stringify(await wd.exec(`return [document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount, [...document.querySelectorAll('[data-canvas-item-id]')].map((n) => n.dataset.canvasItemId + ':' + (n.querySelector('[data-canvas-workflow-node]') ? 'wf' : n.textContent.slice(0, 40)))];`)));
      throw e;
    });
    await sleep(1000);
    for (let run = 0; run < RUNS; run++) {
      const id = ids[run];
      // The floor: the same motion on the idle board.
      await wd.exec(START_FRAMES);
      await wd.execAsync(MOTION, [60]);
      const idle = await wd.exec(STOP_FRAMES);
      provider.state.count = 0;
      await wd.exec(`window.__canvasTimings = []; return true;`);
      await wd.exec(`document.querySelector('[data-canvas-item-id="' + arguments[0] + '"] [data-canvas-workflow-run]').click(); return true;`, [id]);
      await wd.exec(START_FRAMES);
      await wd.execAsync(MOTION, [60]);
      const busy = await wd.exec(STOP_FRAMES);
      const status = await until(`run ${run + 1}: the module done`, async () => {
        const s = await wd.exec(`return document.querySelector('[data-canvas-item-id="' + arguments[0] + '"] [data-canvas-workflow-node]')?.dataset.canvasWorkflowStatus;`, [id]);
        return s === 'success' || s === 'error' ? s : null;
      }, 180_000, 50);
      const timings = await wd.exec(`const t = window.__canvasTimings || []; delete window.__canvasTimings; return t.filter((e) => e.name.startsWith('workflow '));`);
      const whole = timings.find((e) => e.name === 'workflow run');
      const spans = new Map(timings.filter((e) => e.name.startsWith('workflow node ')).map((e) => [e.name.slice('workflow node '.length), e]));
      let inWaves = 0;
      for (const wave of waves) {
        const list = wave.map((n) => spans.get(n)).filter(Boolean);
        if (list.length === 0) continue;
        inWaves += Math.max(...list.map((e) => e.start + e.duration)) - Math.min(...list.map((e) => e.start));
      }
      const calls = [...spans.values()].map((e) => e.duration).sort((a, b) => a - b);
      rows.push({
        run: run + 1,
        status,
        requests: provider.state.count,
        nodes: spans.size,
        runMs: whole?.duration ?? NaN,
        overhead: ((whole?.duration ?? NaN) - inWaves) / NODES,
        call: calls[Math.floor(calls.length / 2)] ?? NaN,
        busy: frameStats(busy),
        idle: frameStats(idle),
      });
    }
    console.log('');
    console.log(`workflow_bench: ${NODES} image nodes in ${WAVES.length} waves (${WAVES.join('+')}), the fake provider answers at once, Xvfb; goal: scheduling overhead < ${GOAL_MS} ms a node`);
    console.log('run  status   requests  nodes  run ms  overhead ms/node  call ms/node (floor)  goal ms  pan+zoom p95 ms busy  idle (floor)  median busy  idle');
    for (const r of rows) {
      console.log(
        `${String(r.run).padStart(3)}  ${r.status.padEnd(7)}  ${String(r.requests).padStart(8)}  ${String(r.nodes).padStart(5)}  ${r.runMs.toFixed(0).padStart(6)}  ${r.overhead.toFixed(2).padStart(16)}  ${r.call.toFixed(1).padStart(20)}  ${String(GOAL_MS).padStart(7)}  ${r.busy.p95.toFixed(1).padStart(20)}  ${r.idle.p95.toFixed(1).padStart(12)}  ${r.busy.median.toFixed(1).padStart(11)}  ${r.idle.median.toFixed(1).padStart(4)}`,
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

runBench(main, log, 900_000);
