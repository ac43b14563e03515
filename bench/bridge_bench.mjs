// The browser-extension bridge in the real application under Xvfb, driven by the scripted
// extension of the end-to-end tests:
// - a 16 MiB image drag (41 chunks) from its first chunk to the library item that the drop makes,
//   beside the same bytes posted once to a bare loopback socket sink in this run (the floor);
// - 200 connections opened at once and held silent: how long a real client's hello then takes,
//   and the application's resident memory before and while they are held.
// Run by bench/bridge_bench (the build's launcher); prints its table.
//
//   node bridge_bench.mjs /path/to/quillory /path/to/invoke
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { deflateSync } from 'node:zlib';

import { ExtensionClient } from '../tests/e2e/extension_client.mjs';
import { Checks, launch, passIntro, run, until } from '../tests/e2e/harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const RUNS = 5;
const SILENT = 200;
const checks = new Checks('bridge-bench');
const log = (...args) => checks.log(...args);

// A PNG of noise stored without compression, so its data URL is just under the 16 MiB limit.
function noisePng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'ascii');
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const raw = randomBytes((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) raw[y * (width * 3 + 1)] = 0;
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 0 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A sink that reads `expected` bytes from one connection and answers one byte.
function startSink() {
  return new Promise((resolve) => {
    const server = createServer((socket) => {
      let got = 0;
      socket.on('data', (d) => {
        got += d.length;
        if (got >= server.expected) socket.end('k');
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function postToSink(port, bytes) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const socket = connect(port, '127.0.0.1', () => socket.end(bytes));
    socket.on('data', () => resolve(performance.now() - t0));
    socket.on('error', reject);
  });
}

function rssKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
}

// The application's process: our binary, with our HOME.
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

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const prepare = (env) => {
    spawnSync(invokeTool, [], { env, input: `${JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })}\n`, encoding: 'utf8', timeout: 20_000 });
  };
  const session = await launch(app, checks, { prefix: 'quillory-bridge-bench-', prepare });
  const { wd, home } = session;
  const sink = await startSink();
  const silent = [];
  try {
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 40_000);
    await passIntro(wd);
    const status = await wd.invoke('browser_extension_get_status', {});
    const port = status?.ok?.bridgePort;
    if (!port) throw new Error(`no bridge port: ${JSON.stringify(status)}`);
    await wd.invoke('browser_extension_retry_pairing', { browser: 'chrome' });
    const extension = new ExtensionClient(port);
    if ((await extension.pair()).status !== 200) throw new Error('pairing failed');
    if ((await extension.hello()).status !== 200) throw new Error('hello failed');

    // A new image each run, as real drags are: the same bytes would be found already stored.
    const runImage = () => {
      const image = noisePng(2040, 2040);
      const dataUrl = `data:image/png;base64,${image.toString('base64')}`;
      return { image, dataUrl, chunks: Math.ceil(dataUrl.length / 409_600) };
    };
    // The floor: the bodies of the chunk requests, sent once over one connection.
    const floorBytesOf = (dataUrl, chunks) => {
      const size = Math.ceil(dataUrl.length / chunks);
      const bodies = [];
      for (let i = 0; i < chunks; i++)
        bodies.push(JSON.stringify(extension.message('image_drag_chunk', { payload: { dragId: 'floor-0001', uploadId: 'floor-up-1', chunkIndex: i, totalChunks: chunks, dataChunk: dataUrl.slice(i * size, (i + 1) * size) } })));
      return Buffer.from(bodies.join(''));
    };
    // A fixed short step (no back-off): the figure is the time to the item, not to the next poll.
    const soon = async (what, fn, limitMs, stepMs) => {
      const deadline = performance.now() + limitMs;
      while (performance.now() < deadline) {
        const v = await fn().catch(() => null);
        if (v) return v;
        await new Promise((r) => setTimeout(r, stepMs));
      }
      throw new Error(`timed out waiting for ${what}`);
    };

    let chunks = 0;
    const rows = [];
    for (let r = 0; r < RUNS; r++) {
      const run = runImage();
      chunks = run.chunks;
      const { dataUrl } = run;
      if (r === 0) log(`image ${(run.image.length / 1048576).toFixed(2)} MiB, data URL ${dataUrl.length} bytes in ${chunks} chunks`);
      const floorBytes = floorBytesOf(dataUrl, chunks);
      sink.expected = floorBytes.length;
      const floor = await postToSink(sink.address().port, floorBytes);
      const dragId = `bench-drag-${r}`;
      const name = `大图 ${r}`;
      const t0 = performance.now();
      const uploaded = await extension.upload(dragId, `${dragId}-up`, dataUrl, chunks);
      if (uploaded.some((x) => x.status !== 200)) throw new Error(`upload ${r} refused`);
      const chunked = performance.now() - t0;
      const started = await extension.started({ dragId, uploadId: `${dragId}-up`, kind: 'data', sourceType: 'img', imageTitle: name });
      if (started.status !== 200) throw new Error(`drag ${r}: ${started.text}`);
      const announced = performance.now() - t0;
      await soon(`drop ${r}`, () =>
        wd.exec(`const t = document.querySelector('[data-library-scroll]') || document.body;
                 const d = new MouseEvent('drop', { bubbles: true, cancelable: true, clientX: 300, clientY: 300 });
                 t.dispatchEvent(d); return d.defaultPrevented || null;`), 10_000, 5);
      const dropped = performance.now() - t0;
      await soon(`item ${r}`, async () => {
        const list = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
        return (list?.ok ?? []).some((a) => a.name === name) || null;
      }, 60_000, 10);
      const total = performance.now() - t0;
      rows.push({ floor, chunked, announced, dropped, total });
      log(`run ${r}: ${total.toFixed(0)} ms to the item (chunks ${chunked.toFixed(0)} ms, announced at ${announced.toFixed(0)} ms, dropped at ${dropped.toFixed(0)} ms), floor ${floor.toFixed(1)} ms, ratio ${(total / floor).toFixed(1)}`);
    }
    const t = median(rows.map((x) => x.total));
    const f = median(rows.map((x) => x.floor));
    const a = median(rows.map((x) => x.announced));
    const c = median(rows.map((x) => x.chunked));
    const d = median(rows.map((x) => x.total - x.dropped));

    // Silent peers, then a real client.
    const pid = appPid(home);
    const before = pid ? rssKb(pid) : NaN;
    await Promise.all(
      Array.from({ length: SILENT }, () =>
        new Promise((resolve) => {
          const s = connect(port, '127.0.0.1', () => resolve());
          s.on('error', () => resolve());
          s.on('close', () => undefined);
          silent.push(s);
        }),
      ),
    );
    const latencies = [];
    for (let i = 0; i < 10; i++) {
      const t1 = performance.now();
      const r = await extension.heartbeat();
      latencies.push(performance.now() - t1);
      if (r.status !== 200) log(`heartbeat ${i} answered ${r.status}`);
    }
    const during = pid ? rssKb(pid) : NaN;

    console.log('');
    console.log('bridge_bench');
    console.log('| figure | value | floor | ratio | target |');
    console.log('|---|---|---|---|---|');
    console.log(`| 16 MiB drag (${chunks} chunks), first chunk to library item, median of ${RUNS} | ${t.toFixed(0)} ms | ${f.toFixed(1)} ms (same bytes to a bare socket sink) | ${(t / f).toFixed(1)}x | <= 3x |`);
    console.log(`| of which the ${chunks} chunk requests | ${c.toFixed(0)} ms | ${f.toFixed(1)} ms | ${(c / f).toFixed(1)}x | |`);
    console.log(`| of which chunks and announcement | ${a.toFixed(0)} ms | ${f.toFixed(1)} ms | ${(a / f).toFixed(1)}x | |`);
    console.log(`| of which drop to the listed item (accept, file, page, library write) | ${d.toFixed(0)} ms | | | |`);
    console.log(`| load average during the run | ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]} | | | |`);
    console.log(`| heartbeat with ${SILENT} silent connections held, worst of 10 | ${Math.max(...latencies).toFixed(1)} ms | | | < 1000 ms |`);
    console.log(`| application memory, before / with ${SILENT} silent connections | ${(before / 1024).toFixed(0)} / ${(during / 1024).toFixed(0)} MiB | | | bounded |`);
  } finally {
    for (const s of silent) s.destroy();
    sink.close();
    await wd.close();
    await session.stop();
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['WebKitWebDriver', 'Xvfb'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
