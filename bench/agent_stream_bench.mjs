// The agent's model road from a provider to the page, in the real application under Xvfb, against
// a fake OpenAI-compatible provider on loopback that writes as fast as it can:
// - deltas per second the page receives, beside a bare curl reading the same event stream
//   (goal: at least 0.5x curl's rate);
// - at 5,000 deltas a second: the delay from the fake's write to the page's event (median and
//   p95; goal: median under 20 ms) and the longest wait of a synchronous command, which runs on
//   the main thread, while the stream runs (goal: no stall over 50 ms);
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

const pct = (xs, q) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};

// One chat from the page: resolves with {ms, deltas, latencies, syncMax} once its reply is in.
// With `probe`, a synchronous command goes to the main thread every 10 ms meanwhile.
const PAGE_CHAT = `
  const [id, model, probe, done] = arguments;
  let deltas = 0; const lat = []; const waits = [];
  const routed = window.__quillory_event;
  window.__quillory_event = (n, p) => {
    if (n === 'agent-openai-stream' && p.requestId === id && p.kind === 'delta') {
      deltas++;
      if (model.startsWith('paced')) lat.push(Date.now() - Number(p.delta));
    }
    if (routed) routed(n, p);
  };
  const post = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd, args }));
  let probing = probe;
  const tick = async () => {
    while (probing) {
      const t = performance.now();
      await post('agent_cancel_openai', { requestId: 'bench-probe' });
      waits.push(performance.now() - t);
      await new Promise((r) => setTimeout(r, 10));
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
      done({ ms, deltas, lat, waits, err: env.err ?? null });
    }, (e) => done({ err: String(e) }));`;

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
    const road = await chat('fast', `fast-${FAST}`);
    if (road.err) throw new Error(road.err);
    const roadRate = road.deltas / (road.ms / 1000);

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

    const ratio = roadRate / curl.rate;
    log('figure                                   | measured         | floor / goal');
    log(`deltas/s to the page (${FAST})          | ${roadRate.toFixed(0).padStart(8)}         | curl ${curl.rate.toFixed(0)}/s (${curl.lines} lines); ratio ${ratio.toFixed(2)}x, goal >= 0.5x`);
    log(`write -> page event, median / p95       | ${pct(paced.lat, 0.5)} ms / ${pct(paced.lat, 0.95)} ms      | goal median < 20 ms (${paced.lat.length} deltas at ${PACED_RATE}/s)`);
    log(`longest main-thread command wait        | ${Math.max(...paced.waits).toFixed(1)} ms          | goal <= 50 ms (${paced.waits.length} probes, median ${pct(paced.waits, 0.5).toFixed(1)} ms)`);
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
