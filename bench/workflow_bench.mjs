// Workflow run benchmark: in the real application window under Xvfb, a workflow module of 32 AI
// image nodes in 6 waves runs against a fake OpenAI-compatible provider on loopback that answers
// every request at once. The page notes each node's generation run (the canvas run with its
// request, download and thumbnail) and the whole module run (web/shared/timings.ts). Prints per
// run: the scheduling overhead per node (the run less the waves' own spans, over 32) beside the
// median generation call per node, with the goal; and the board's frames while it pans and zooms
// during the run beside the same motion on the idle board, with the processor time the web process
// and the application took per second of each; then the frames before the run ended beside the
// same steps of the idle motion (a run of instant fakes ends during the pans, which cost the idle
// board about twice the zooms, so the whole idle motion is no floor for them).
//
//   node workflow_bench.mjs /path/to/quillory /path/to/invoke
//   WORKFLOW_BENCH_RUNS=3 sets the number of runs.
//   WORKFLOW_BENCH_TIMINGS=1 also prints, per run, the page's own work during the motion of the run
//   (web/shared/timings.ts) with the longest frames and the work that ran in them, and how often
//   the board, the module and the chat's message list were drawn over the whole run; and, until
//   the run ended, the page's DOM changes by region, the animations that ran and the events the
//   page heard.
//   WORKFLOW_BENCH_THREADS=1 also prints, per run, the processor time of each thread of the web
//   processes and the application per second, and the time it stood ready but waited for a
//   processor (the machine's load): over the busy motion, the part of it before the run ended, and
//   the idle motion.
//   WORKFLOW_BENCH_PERF=DIR records `perf` samples of those processes over each busy motion into
//   DIR/run-N.data and over each idle motion into DIR/idle-N.data (perf report -i DIR/run-N.data
//   --sort comm,dso,sym).
//   WORKFLOW_BENCH_SKIP=SELECTOR gives what matches `content-visibility: hidden` over both motions
//   (its box stays, the engine neither lays out nor paints its content): which part of the page
//   the engine's work during a run goes to.
//   WORKFLOW_BENCH_VARIANT=chat-closed closes the chat panel the run opens (its run card is not
//   drawn); =module-away moves the view away from the modules (the board does not mount them).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { invokeLines, png, writeCanvas } from '../tests/e2e/canvas_fixtures.mjs';
import { Checks, groupProcesses, launch, sleep, startSecretService, until } from '../tests/e2e/harness.mjs';
import { cpuNow, cpuPerSecond, frameStats, runBench, START_FRAMES, STOP_FRAMES, threadCpuNow, threadCpuPerSecond, timingReport } from './bench_support.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const RUNS = Number(process.env.WORKFLOW_BENCH_RUNS ?? 3);
const WAVES = [1, 4, 8, 8, 8, 3];
const NODES = WAVES.reduce((a, b) => a + b, 0);
const GOAL_MS = 10;
const KEY = 'sk-bench-workflow-0123456789';
const TIMINGS = process.env.WORKFLOW_BENCH_TIMINGS === '1';
const VARIANT = process.env.WORKFLOW_BENCH_VARIANT ?? '';
const THREADS = process.env.WORKFLOW_BENCH_THREADS === '1';
const PERF = process.env.WORKFLOW_BENCH_PERF ?? '';
const SKIP = process.env.WORKFLOW_BENCH_SKIP ?? '';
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

/** perf sampling the session's web processes and the application until the returned stop. */
function startPerf(group, file) {
  const pids = [...groupProcesses(group, 'WebKitWebProces'), ...groupProcesses(group, 'quillory')];
  const child = spawn('perf', ['record', '-q', '-F', '997', '-g', '-p', pids.join(','), '-o', file], { stdio: 'ignore' });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  return async () => {
    child.kill('SIGINT');
    await Promise.race([ended, sleep(20_000)]);
  };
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
// Gives each step's time and whether the run had ended by then (the page notes the whole run when
// it ends): a pan frame costs the idle board about twice a zoom frame, so the frames of a run that
// ends during the pans are held against the same steps of the idle motion.
const MOTION = `
  const [frames, done] = arguments;
  const s = document.querySelector('[data-canvas-surface]');
  const r = s.getBoundingClientRect();
  const steps = [];
  let n = 0;
  const tick = (t) => {
    steps.push({ t, ended: (window.__canvasTimings || []).some((e) => e.name === 'workflow run') });
    if (n < frames) { s.scrollLeft += n % 60 < 30 ? 14 : -14; s.scrollTop += n % 40 < 20 ? 6 : -6; }
    else { const d = n % 24 < 12 ? 60 : -60; (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) || s).dispatchEvent(new WheelEvent('wheel', { deltaY: d, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true })); }
    if (++n < frames * 2) requestAnimationFrame(tick); else done(steps);
  };
  requestAnimationFrame(tick);`;

/** The frame times of a motion's steps (step i lasted from its tick to the next one). */
const stepFrames = (steps) => steps.slice(1).map((x, i) => ({ ms: x.t - steps[i].t, ended: steps[i].ended }));

// The frame stamps of a motion during the run, kept beside the page's timings (which the run's
// figures also read, so the array stays).
const START_STAMPS = `
  window.__frameStamps = [];
  window.__stamping = true;
  const stamp = (t) => { window.__frameStamps.push(t); if (window.__stamping) requestAnimationFrame(stamp); };
  requestAnimationFrame(stamp);
  return true;`;
const STOP_STAMPS = `
  window.__stamping = false;
  const stamps = window.__frameStamps || [];
  const from = stamps[0] ?? 0, to = stamps[stamps.length - 1] ?? 0;
  return { stamps, timings: (window.__canvasTimings || []).filter((t) => t.start + t.duration >= from && t.start <= to) };`;

// The frames of the motion that fall before the run's end (the page notes the whole run when it
// ends): the motion outlasts a run of instant fakes.
const START_RUN_FRAMES = `
  window.__runFrames = [];
  let last = 0;
  const step = (t) => {
    const ended = (window.__canvasTimings || []).some((e) => e.name === 'workflow run');
    if (last && !ended) window.__runFrames.push(t - last);
    last = t;
    if (!ended && window.__recording) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  return true;`;

// While the run goes on: the page's DOM changes by region (the chat host, the board, the rest)
// and the animations that run, seen once a frame.
const START_MUTATIONS = `
  const counts = { chat: 0, board: 0, other: 0, animations: {}, events: {} };
  window.__runMutations = counts;
  const deliver = window.__quillory_event;
  let ended = false;
  if (deliver) window.__quillory_event = (name, payload) => { if (!ended) { const e = counts.events[name] || (counts.events[name] = { count: 0, chars: 0 }); e.count += 1; e.chars += JSON.stringify(payload ?? null).length; } return deliver(name, payload); };
  const region = (n) => { const e = n.nodeType === 1 ? n : n.parentElement; if (!e) return 'other'; if (e.closest('[data-chat-host]')) return 'chat'; if (e.closest('[data-canvas-surface]')) return 'board'; return 'other'; };
  const observer = new MutationObserver((list) => { for (const m of list) counts[region(m.target)] += 1; });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const look = () => {
    for (const a of document.getAnimations()) { const t = a.effect && a.effect.target; const key = (a.animationName || a.transitionProperty || 'script') + ' @ ' + (t ? (t.className && t.className.baseVal === undefined ? String(t.className).split(' ')[0] : t.tagName) : '?') + ' in ' + (t ? region(t) : '?'); counts.animations[key] = (counts.animations[key] || 0) + 1; }
    if ((window.__canvasTimings || []).some((e) => e.name === 'workflow run')) { observer.disconnect(); ended = true; } else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  return true;`;

// The canvas chat panel's close button (the run opens the panel).
const CLOSE_CHAT = `
  const b = document.querySelector('[data-chat-host="canvas"]:not(.chat-host--hidden) button[aria-label="关闭聊天"]');
  if (b) b.click();
  return Boolean(b);`;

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
    // The run opens the canvas chat beside the board (a narrower board): the idle board of the
    // first run is measured in the same window, as those of the later runs are.
    if (VARIANT !== 'chat-closed') {
      const shown = `return Boolean(document.querySelector('[data-chat-host="canvas"]:not(.chat-host--hidden)'));`;
      if (!(await wd.exec(shown))) await wd.clickWhenShown('[data-canvas-tool-button="chat"]');
      await until('the chat panel', () => wd.exec(shown), 20_000);
      await sleep(1000);
    }
    // Far from the modules (beyond the board's drawing margin) the board mounts none of them.
    const home = await wd.exec(`const s = document.querySelector('[data-canvas-surface]'); return { left: s.scrollLeft, top: s.scrollTop };`);
    const moveView = async (away) => {
      await wd.exec(`const s = document.querySelector('[data-canvas-surface]'); s.scrollLeft = arguments[0]; s.scrollTop = arguments[1]; return true;`, away ? [2200, 1500] : [home.left, home.top]);
      await until(away ? 'the modules unmounted' : 'the modules mounted', () => wd.exec(`return document.querySelectorAll('[data-canvas-workflow-run]').length === arguments[0];`, [away ? 0 : RUNS]), 10_000);
      await sleep(300);
    };
    if (SKIP) {
      await wd.exec(`const st = document.createElement('style'); st.textContent = arguments[0] + ' { content-visibility: hidden !important; }'; document.head.appendChild(st); return true;`, [SKIP]);
      log(`skipped: ${await wd.exec(`return document.querySelectorAll(arguments[0]).length;`, [SKIP])} elements match ${SKIP}`);
    }
    const group = session.driverPid;
    for (let run = 0; run < RUNS; run++) {
      const id = ids[run];
      if (VARIANT === 'module-away') await moveView(true);
      // The floor: the same motion on the idle board.
      await wd.exec(START_FRAMES);
      const idleFrom = cpuNow(group);
      const idleThreads = THREADS ? threadCpuNow(group) : null;
      const stopIdlePerf = PERF ? (mkdirSync(PERF, { recursive: true }), startPerf(group, join(PERF, `idle-${run + 1}.data`))) : null;
      const idleSteps = stepFrames(await wd.execAsync(MOTION, [60]));
      if (stopIdlePerf) await stopIdlePerf();
      const idleCpu = cpuPerSecond(idleFrom, cpuNow(group));
      const idleByThread = idleThreads ? threadCpuPerSecond(idleThreads, threadCpuNow(group)) : null;
      const idle = await wd.exec(STOP_FRAMES);
      provider.state.count = 0;
      await wd.exec(`window.__canvasTimings = []; return true;`);
      if (VARIANT === 'module-away') await moveView(false);
      const started = await wd.exec(
        `const b = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"] [data-canvas-workflow-run]'); if (b) b.click(); return Boolean(b);`,
        [id],
      );
      if (!started) throw new Error(`run ${run + 1}: the module's run button is not on the board`);
      if (VARIANT === 'module-away') await moveView(true);
      if (VARIANT === 'chat-closed') await until('the chat panel closed', () => wd.exec(CLOSE_CHAT), 10_000, 20).catch(() => log('no chat panel to close'));
      await wd.exec(START_FRAMES);
      await wd.exec(START_RUN_FRAMES);
      if (TIMINGS) await wd.exec(START_STAMPS);
      if (TIMINGS) await wd.exec(START_MUTATIONS);
      const stopPerf = PERF ? (mkdirSync(PERF, { recursive: true }), startPerf(group, join(PERF, `run-${run + 1}.data`))) : null;
      const busyFrom = cpuNow(group);
      const busyThreads = THREADS ? threadCpuNow(group) : null;
      // Readings every 50 ms, to cut at the run's end.
      const readings = [];
      const reader = THREADS ? setInterval(() => readings.push(threadCpuNow(group)), 50) : null;
      const busySteps = stepFrames(await wd.execAsync(MOTION, [60]));
      if (reader) clearInterval(reader);
      const busyCpu = cpuPerSecond(busyFrom, cpuNow(group));
      const busyByThread = busyThreads ? threadCpuPerSecond(busyThreads, threadCpuNow(group)) : null;
      if (stopPerf) await stopPerf();
      const busy = await wd.exec(STOP_FRAMES);
      const during = await wd.exec(`return window.__runFrames;`);
      // The steps taken before the run ended, and the same steps of the idle motion.
      const running = busySteps.findIndex((x) => x.ended);
      const runSteps = running < 0 ? busySteps.length : running;
      const motionWork = TIMINGS ? await wd.exec(STOP_STAMPS) : null;
      const mutations = TIMINGS ? await wd.exec(`return window.__runMutations;`) : null;
      if (VARIANT === 'module-away') await moveView(false);
      const status = await until(`run ${run + 1}: the module done`, async () => {
        const s = await wd.exec(`return document.querySelector('[data-canvas-item-id="' + arguments[0] + '"] [data-canvas-workflow-node]')?.dataset.canvasWorkflowStatus;`, [id]);
        return s === 'success' || s === 'error' ? s : null;
      }, 180_000, 50);
      const all = await wd.exec(`const t = window.__canvasTimings || []; delete window.__canvasTimings; return t;`);
      const timings = all.filter((e) => e.name.startsWith('workflow ') && !/ (render|write|card)$/.test(e.name));
      const count = (name) => all.filter((e) => e.name === name).length;
      const whole = timings.find((e) => e.name === 'workflow run');
      let runByThread = null;
      if (THREADS && whole) {
        const origin = await wd.exec(`return performance.timeOrigin;`);
        const end = origin + whole.start + whole.duration;
        const last = readings.filter((x) => x.at <= end).pop();
        if (last && last.at - busyThreads.at > 100) runByThread = threadCpuPerSecond(busyThreads, last);
      }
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
        during: frameStats(during),
        steps: runSteps,
        runStep: frameStats(busySteps.slice(0, runSteps).map((x) => x.ms)),
        idleStep: frameStats(idleSteps.slice(0, runSteps).map((x) => x.ms)),
        // Each phase of the whole motion on its own: 60 pans and 60 zooms put the median of the
        // two together between the two kinds of frame.
        phases: [
          [0, 60],
          [60, busySteps.length],
        ].map(([from, to]) => ({ busy: frameStats(busySteps.slice(from, to).map((x) => x.ms)), idle: frameStats(idleSteps.slice(from, to).map((x) => x.ms)) })),
        idle: frameStats(idle),
        busyCpu,
        idleCpu,
        byThread: busyByThread ? { busy: busyByThread, idle: new Map(idleByThread), run: new Map(runByThread ?? []) } : null,
        draws: { reports: count('workflow card'), writes: count('workflow module write'), board: count('surface render'), module: count('workflow module render'), chat: count('chat list render'), saves: count('save patch send') + count('save send') },
        report: motionWork ? timingReport(`run ${run + 1}, pan+zoom during the run`, motionWork) : null,
        mutations,
        runFrames: during,
      });
    }
    console.log('');
    console.log(`workflow_bench: ${NODES} image nodes in ${WAVES.length} waves (${WAVES.join('+')}), the fake provider answers at once, Xvfb${VARIANT ? `, variant ${VARIANT}` : ''}${SKIP ? `, skipped ${SKIP}` : ''}; goal: scheduling overhead < ${GOAL_MS} ms a node, pan+zoom while running within 1.5x median / 2x p95 of the idle board`);
    console.log('run  status   requests  nodes  run ms  overhead ms/node  call ms/node (floor)  goal ms  pan+zoom p95 ms busy  idle (floor)  median busy  idle');
    for (const r of rows) {
      console.log(
        `${String(r.run).padStart(3)}  ${r.status.padEnd(7)}  ${String(r.requests).padStart(8)}  ${String(r.nodes).padStart(5)}  ${r.runMs.toFixed(0).padStart(6)}  ${r.overhead.toFixed(2).padStart(16)}  ${r.call.toFixed(1).padStart(20)}  ${String(GOAL_MS).padStart(7)}  ${r.busy.p95.toFixed(1).padStart(20)}  ${r.idle.p95.toFixed(1).padStart(12)}  ${r.busy.median.toFixed(1).padStart(11)}  ${r.idle.median.toFixed(1).padStart(4)}`,
      );
    }
    console.log('run  pan+zoom busy/idle: median  p95  (goal 1.5x / 2x)  until the run ended: frames  median ms  p95 ms  /idle median  p95  (goal)  web cpu ms/s busy  idle  app cpu ms/s busy  idle');
    const verdict = (median, p95) => (median <= 1.5 && p95 <= 2 ? 'met   ' : 'missed');
    for (const r of rows) {
      const median = r.busy.median / r.idle.median;
      const p95 = r.busy.p95 / r.idle.p95;
      const dm = r.during.median / r.idle.median;
      const dp = r.during.p95 / r.idle.p95;
      console.log(
        `${String(r.run).padStart(3)}  ${median.toFixed(2).padStart(28)}x ${p95.toFixed(2).padStart(4)}x  ${verdict(median, p95)}  ${String(r.during.frames).padStart(27)}  ${r.during.median.toFixed(1).padStart(9)}  ${r.during.p95.toFixed(1).padStart(6)}  ${dm.toFixed(2).padStart(11)}x ${dp.toFixed(2).padStart(4)}x  ${verdict(dm, dp)}  ${r.busyCpu.web.toFixed(0).padStart(17)}  ${r.idleCpu.web.toFixed(0).padStart(4)}  ${r.busyCpu.app.toFixed(0).padStart(17)}  ${r.idleCpu.app.toFixed(0).padStart(4)}`,
      );
    }
    console.log('run  until the run ended, against the same steps of the idle motion: steps  median ms busy  idle  p95 ms busy  idle  busy/idle median  p95  (goal 1.5x / 2x)  whole motion by phase, busy/idle: pans median  p95  zooms median  p95');
    for (const r of rows) {
      const sm = r.runStep.median / r.idleStep.median;
      const sp = r.runStep.p95 / r.idleStep.p95;
      const [pan, zoom] = r.phases.map((ph) => [ph.busy.median / ph.idle.median, ph.busy.p95 / ph.idle.p95]);
      console.log(
        `${String(r.run).padStart(3)}  ${String(r.steps).padStart(76)}  ${r.runStep.median.toFixed(1).padStart(14)}  ${r.idleStep.median.toFixed(1).padStart(4)}  ${r.runStep.p95.toFixed(1).padStart(11)}  ${r.idleStep.p95.toFixed(1).padStart(4)}  ${sm.toFixed(2).padStart(15)}x ${sp.toFixed(2).padStart(4)}x  ${verdict(sm, sp)}  ${pan[0].toFixed(2).padStart(47)}x ${pan[1].toFixed(2).padStart(4)}x  ${zoom[0].toFixed(2).padStart(11)}x ${zoom[1].toFixed(2).padStart(4)}x`,
      );
    }
    if (THREADS) {
      for (const r of rows) {
        console.log(`run ${r.run}: by thread, ms/s of processor time and of waiting for a processor: busy motion [until the run ended] (idle motion)`);
        const none = { cpu: 0, wait: 0 };
        for (const [key, busy] of r.byThread.busy) {
          const idle = r.byThread.idle.get(key) ?? none;
          const ran = r.byThread.run.get(key) ?? none;
          console.log(`  ${key.padEnd(40)} cpu ${busy.cpu.toFixed(0).padStart(5)} [${ran.cpu.toFixed(0).padStart(5)}] (${idle.cpu.toFixed(0).padStart(4)})  wait ${busy.wait.toFixed(0).padStart(5)} [${ran.wait.toFixed(0).padStart(5)}] (${idle.wait.toFixed(0).padStart(4)})`);
        }
      }
    }
    if (TIMINGS) {
      for (const r of rows) {
        const d = r.draws;
        console.log(`run ${r.run}: ${d.reports} run reports, ${d.writes} module writes; drawn: board ${d.board}, module ${d.module}, chat message list ${d.chat}; canvas saves sent ${d.saves}`);
        console.log(`run ${r.run}: frames until the run ended (ms): ${r.runFrames.map((f) => f.toFixed(0)).join(' ')}`);
        const m = r.mutations;
        console.log(`run ${r.run}: DOM changes until the run ended: chat ${m.chat}, board ${m.board}, other ${m.other}; animations seen (frames): ${Object.entries(m.animations).map(([k, n]) => `${k} ${n}`).join(', ') || 'none'}; events heard (count, characters): ${Object.entries(m.events).map(([k, e]) => `${k} ${e.count} ${e.chars}`).join(', ') || 'none'}`);
        console.log(r.report);
      }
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
