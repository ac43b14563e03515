// The agent's model road from a provider to the page, in the real application under Xvfb, against
// a fake OpenAI-compatible provider on loopback that writes as fast as it can:
// - deltas per second the page receives, beside a bare curl reading the same event stream
//   (goal: at least 0.5x curl's rate);
// - at 5,000 deltas a second: the delay from the fake's write to the page's event (median and
//   p95; goal: median under 20 ms) and the longest wait of a synchronous command, which runs on
//   the main thread, while the stream runs (goal: no stall over 50 ms), beside the same probe
//   with no stream and the page's own timer lateness (a stall of the page, not of the shell);
// - resident memory after 100 streams of 10,000 deltas (goal: flat within 10 MiB).
// Run by bench/agent_stream_bench (the build's launcher); prints its table.
//
//   node agent_stream_bench.mjs /path/to/quillory
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, launch, passIntro, run, startSecretService, until } from '../tests/e2e/harness.mjs';

const app = process.argv[2];
const checks = new Checks('agent-stream-bench');
const log = (...args) => checks.log(...args);
const FAST = 50_000;
const PACED = 5_000; // deltas, written at PACED_RATE a second
const PACED_RATE = 5_000;
const STREAMS = 100;
const STREAM_DELTAS = 10_000;

const chunk = (text) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`;

// model "fast-N": N deltas as fast as the socket takes them; "paced-N": N deltas at PACED_RATE a
// second, each carrying its write time.
async function startFakeProvider() {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const model = JSON.parse(body || '{}').model ?? '';
      const [kind, n] = model.split('-');
      const count = Number(n);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      if (kind === 'fast') {
        let i = 0;
        const pump = () => {
          while (i < count) {
            const ok = res.write(chunk(`x${i++}`));
            if (!ok) return void res.once('drain', pump);
          }
          res.end('data: [DONE]\n\n');
        };
        pump();
        return;
      }
      const start = Date.now();
      for (let i = 0; i < count; ) {
        const due = Math.floor(((Date.now() - start) * PACED_RATE) / 1000) + 1;
        for (; i < Math.min(due, count); i++) res.write(chunk(String(Date.now())));
        await new Promise((r) => setTimeout(r, 1));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

function curlRate(base, count) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const curl = spawn('curl', ['-sN', '-H', 'Content-Type: application/json', '-d', JSON.stringify({ model: `fast-${count}` }),
      `${base}/v1/chat/completions`]);
    let lines = 0;
    let tail = '';
    curl.stdout.on('data', (d) => {
      const text = tail + d.toString('utf8');
      const parts = text.split('\n');
      tail = parts.pop();
      for (const p of parts) if (p.startsWith('data: {')) lines++;
    });
    curl.on('error', reject);
    curl.on('close', () => {
      const secs = Number(process.hrtime.bigint() - started) / 1e9;
      resolve({ lines, rate: lines / secs });
    });
  });
}

function rssKb(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? NaN);
}
function appPid(home) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== app) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return Number(entry);
    } catch {}
  }
  return null;
}

// CPU seconds per thread of a process, by thread name: where a stream's time went.
function threadCpu(pid) {
  const out = new Map();
  if (!pid) return out;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const key = `${tid === String(pid) ? 'main' : name}`;
      out.set(key, (out.get(key) ?? 0) + (Number(f[11]) + Number(f[12])) / 100);
    } catch {}
  }
  return out;
}
function childrenOf(pid) {
  const kids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(f[1]) === pid) kids.push({ pid: Number(entry), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {}
  }
  return kids;
}
function cpuOf(pids) {
  const all = new Map();
  for (const { pid, name } of pids) for (const [t, v] of threadCpu(pid)) all.set(`${name}/${t}`, v);
  return all;
}

const pct = (xs, q) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};

// One chat from the page: resolves with {ms, deltas, latencies, syncMax} once its reply is in.
// With `probe`, a synchronous command goes to the main thread every 10 ms meanwhile.
const PAGE_CHAT = `
  const [id, model, probe, done] = arguments;
  let deltas = 0; const lat = []; const waits = [];
  // Page stages: how many scripts the shell's events came in (a microtask ends each one), the
  // time spent in the page's own dispatch, and when the last delta came.
  let batches = 0; let inBatch = false; let dispatchMs = 0; let lastDelta = 0;
  const routed = window.__quillory_event;
  window.__quillory_event = (n, p) => {
    if (!inBatch) { inBatch = true; batches++; queueMicrotask(() => { inBatch = false; }); }
    if (n === 'agent-openai-stream' && p.requestId === id && p.kind === 'delta') {
      deltas++;
      lastDelta = performance.now();
      if (model.startsWith('paced')) lat.push(Date.now() - Number(p.delta));
    }
    const t = performance.now();
    if (routed) routed(n, p);
    dispatchMs += performance.now() - t;
  };
  const post = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd, args }));
  let probing = probe;
  // The page's own loop: how late a 10 ms timer fires, to tell its stalls from the shell's.
  const lags = [];
  const tick = async () => {
    while (probing) {
      const t = performance.now();
      await post('agent_cancel_openai', { requestId: 'bench-probe' });
      waits.push(performance.now() - t);
      const due = performance.now() + 10;
      await new Promise((r) => setTimeout(r, 10));
      lags.push(performance.now() - due);
    }
  };
  if (probe) tick();
  const t0 = performance.now();
  post('agent_openai_chat', { request: { requestId: id, messages: [{ role: 'user', content: 'go' }], stream: true, model } })
    .then((r) => {
      const ms = performance.now() - t0;
      probing = false;
      window.__quillory_event = routed;
      const env = JSON.parse(r);
      done({ ms, deltas, lat, waits, lags, batches, dispatchMs, lastMs: lastDelta - t0, err: env.err ?? null });
    }, (e) => done({ err: String(e) }));`;

// The same probe with no stream for `ms`: the floor of the command wait on this machine.
const PAGE_IDLE_PROBE = `
  const [ms, done] = arguments;
  const post = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd, args }));
  const waits = []; const lags = [];
  (async () => {
    const end = performance.now() + ms;
    while (performance.now() < end) {
      const t = performance.now();
      await post('agent_cancel_openai', { requestId: 'bench-probe' });
      waits.push(performance.now() - t);
      const due = performance.now() + 10;
      await new Promise((r) => setTimeout(r, 10));
      lags.push(performance.now() - due);
    }
    done({ waits, lags });
  })();`;

// The page alone: N delta events in the script form the shell sends (one script per batch of
// `per`), evaluated in the page through the live listener; resolves with the events a second.
const PAGE_EVAL = `
  const [n, per, done] = arguments;
  const call = (i) => 'try{f("agent-openai-stream",{"delta":"x' + i + '","kind":"delta","requestId":"bench-eval"})}catch(e){console.error(e)}';
  const scripts = [];
  for (let i = 0; i < n; i += per) {
    let s = '(()=>{const f=window.__quillory_event;if(!f)return;';
    for (let j = i; j < Math.min(n, i + per); j++) s += call(j);
    scripts.push(s + '})();');
  }
  let evalMs = NaN;
  try {
    const t0 = performance.now();
    for (const s of scripts) (0, eval)(s);
    evalMs = performance.now() - t0;
  } catch (e) { console.error(e); } // a page policy without eval leaves this figure out
  const routed = window.__quillory_event;
  const t1 = performance.now();
  for (let i = 0; i < n; i++) routed('agent-openai-stream', { delta: 'x' + i, kind: 'delta', requestId: 'bench-eval' });
  done({ evalRate: n / (evalMs / 1000), dispatchRate: n / ((performance.now() - t1) / 1000) });`;

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-agent-bench-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const session = await launch(app, checks, { prefix: 'quillory-agent-bench-', prepare: (env) => { env.DBUS_SESSION_BUS_ADDRESS = secrets.address; } });
  const { wd, home } = session;
  try {
    await passIntro(wd);
    const saved = await wd.invoke('agent_save_settings', {
      input: { provider: 'openai-compatible', apiGatewayKind: 'open_ai_compatible', apiProvider: 'openai-compatible',
        apiBaseUrl: provider.base, apiKey: 'sk-bench-0123456789', apiModel: 'fast-1', apiHeaders: {}, codexExecutable: 'codex',
        codexModel: '', codexSandbox: 'read-only', codexApprovalPolicy: 'on-request', systemPrompt: '', approvalMode: 'ask', retainHistory: true },
    });
    if (!saved || !('ok' in saved)) throw new Error(`settings: ${JSON.stringify(saved)}`);
    const chat = (id, model, probe = false) => wd.execAsync(PAGE_CHAT, [id, model, probe]);

    await chat('warm', 'fast-1000');
    const curl = await curlRate(provider.base, FAST);
    const appId = appPid(home);
    const procs = appId ? [{ pid: appId, name: 'app' }, ...childrenOf(appId)] : [];
    const cpuBefore = cpuOf(procs);
    const road = await chat('fast', `fast-${FAST}`);
    const cpuAfter = cpuOf(procs);
    if (road.err) throw new Error(road.err);
    const roadRate = road.deltas / (road.ms / 1000);

    const idle = await wd.execAsync(PAGE_IDLE_PROBE, [1000]);
    const paced = await chat('paced', `paced-${PACED}`, true);
    if (paced.err) throw new Error(paced.err);

    const pid = appPid(home);
    await chat('mem-warm', `fast-${STREAM_DELTAS}`);
    const before = pid ? rssKb(pid) : NaN;
    for (let i = 0; i < STREAMS; i++) {
      const r = await chat(`mem-${i}`, `fast-${STREAM_DELTAS}`);
      if (r.err || r.deltas !== STREAM_DELTAS) throw new Error(`stream ${i}: ${r.err ?? r.deltas}`);
    }
    const after = pid ? rssKb(pid) : NaN;

    const pageAlone = await wd.execAsync(PAGE_EVAL, [FAST, 1]);
    const pageBatched = await wd.execAsync(PAGE_EVAL, [FAST, 1000]);

    const ratio = roadRate / curl.rate;
    log('figure                                   | measured         | floor / goal');
    log(`deltas/s to the page (${FAST})          | ${roadRate.toFixed(0).padStart(8)}         | curl ${curl.rate.toFixed(0)}/s (${curl.lines} lines); ratio ${ratio.toFixed(2)}x, goal >= 0.5x`);
    const goal = 0.5 * curl.rate;
    const stage = (name, rate, note) =>
      log(`${name.padEnd(41)}| ${rate.toFixed(0).padStart(8)}         | ${(rate / goal).toFixed(2)}x the goal rate (${goal.toFixed(0)}/s)${note ? `; ${note}` : ''}`);
    stage('  road: last delta at the page', road.deltas / (road.lastMs / 1000), `reply came ${(road.ms - road.lastMs).toFixed(0)} ms after it`);
    stage('  shell: scripts that carried them', road.batches / (road.ms / 1000),
      `${road.batches} scripts, ${(road.deltas / Math.max(1, road.batches)).toFixed(1)} deltas each (per-second figure is scripts/s)`);
    stage('  page: listener time, deltas/s', road.deltas / (road.dispatchMs / 1000), `${road.dispatchMs.toFixed(0)} ms of ${road.ms.toFixed(0)} ms in the listener`);
    if (pageAlone.evalRate != null) {
      stage('  page alone: 1 event a script', pageAlone.evalRate, 'eval of the shell\'s script form');
      stage('  page alone: 1000 events a script', pageBatched.evalRate, 'eval of the shell\'s script form');
    }
    stage('  page alone: listener call', pageAlone.dispatchRate, 'no script text');
    const busy = [...cpuAfter].map(([k, v]) => [k, v - (cpuBefore.get(k) ?? 0)]).filter(([, v]) => v >= 0.05)
      .sort((a, b) => b[1] - a[1]);
    for (const [k, v] of busy)
      log(`  cpu ${k.padEnd(37)}| ${(v * 1000).toFixed(0).padStart(6)} ms         | ${((v * 1000) / road.ms * 100).toFixed(0)}% of the stream's ${road.ms.toFixed(0)} ms`);
    log(`write -> page event, median / p95       | ${pct(paced.lat, 0.5)} ms / ${pct(paced.lat, 0.95)} ms      | goal median < 20 ms (${paced.lat.length} deltas at ${PACED_RATE}/s)`);
    log(`longest main-thread command wait        | ${Math.max(...paced.waits).toFixed(1)} ms          | goal <= 50 ms (${paced.waits.length} probes, median ${pct(paced.waits, 0.5).toFixed(1)} ms)`);
    log(`  the same probe with no stream          | ${Math.max(...idle.waits).toFixed(1)} ms          | floor: longest of ${idle.waits.length} probes, median ${pct(idle.waits, 0.5).toFixed(1)} ms`);
    log(`  page's own 10 ms timer, latest         | ${Math.max(...paced.lags).toFixed(1)} ms          | during the stream; ${Math.max(...idle.lags).toFixed(1)} ms with no stream`);
    log(`resident memory after ${STREAMS} x ${STREAM_DELTAS}      | ${(before / 1024).toFixed(1)} -> ${(after / 1024).toFixed(1)} MiB | goal growth <= 10 MiB (grew ${((after - before) / 1024).toFixed(1)} MiB)`);
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 900_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', 'curl'],
  binaries: [['application', app]],
  main,
});
