// The chat panel in the real application under Xvfb, against a fake OpenAI-compatible provider on
// loopback. Each figure stands beside its floor measured in the same run, with the goal:
// - a streamed delta's delay from the fake's write to its text on screen (the frame after it is in
//   the page), at 200 deltas a second, beside the delay to the page's event itself
//   (goal: median under 50 ms, p95 under 100 ms), as one growing paragraph and in paragraphs;
// - opening a conversation of 2,000 messages (until its newest message is drawn at the bottom, and
//   until its whole newest page is loaded), beside the bare
//   `chat_list_messages` call it makes (goal: under 300 ms), and the frame times while all 2,000
//   are paged in and scrolled, beside the idle page's frames (goal: no frame over 50 ms);
// - resident memory of the application and its web process after 50 conversations opened one
//   after another, beside the first (goal: within 30 MiB), and what the same 50 add once more.
//   Each reading follows a full collection of the page's JavaScript heap (`__quilloryCollectGarbage`
//   of the bench's web process extension, web_gc_extension.cpp) and waits, bounded, until the
//   resident sizes stop moving: without it a reading swung by ±20 MiB with the collector's timing.
//   The readings name each process and what the page holds (its DOM nodes).
// Run by bench/chat_window_bench (the build's launcher); prints its table.
//
//   node chat_window_bench.mjs /path/to/quillory [folder of web_gc_extension.so]
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, launch, passIntro, startSecretService, until } from '../tests/e2e/harness.mjs';
import { frameStats, runBench, settleFrames, START_FRAMES, STOP_FRAMES } from './bench_support.mjs';

const app = process.argv[2];
const extensions = process.argv[3] ?? '';
const checks = new Checks('chat-window-bench');
const log = (...args) => checks.log(...args);
const MODEL = 'gpt-5.6-sol';
const RATE = 200;
const DELTAS = 600;
const PARAGRAPH = 20;
const BIG = 2_000;
const CONVERSATIONS = 50;

const chunk = (text) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`;

/** Every chat request streams DELTAS deltas at RATE a second, each naming its write time. */
async function startFakeProvider() {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      if (req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: MODEL }] }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      // "paragraphs": an answer as models write them, a paragraph every PARAGRAPH deltas
      const paragraphs = body.includes('stream paragraphs');
      const start = Date.now();
      for (let i = 0; i < DELTAS; ) {
        const due = Math.min(DELTAS, Math.floor(((Date.now() - start) * RATE) / 1000) + 1);
        for (; i < due; i++) res.write(chunk(`⟨${i}:${Date.now()}⟩${paragraphs && i % PARAGRAPH === PARAGRAPH - 1 ? '\n\n' : ' '}`));
        await new Promise((r) => setTimeout(r, 2));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

/** Resident and anonymous resident KiB of a process, with its name. */
function statusOf(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(text)?.[1] ?? 0);
    return { name: /Name:\s+(\S+)/.exec(text)?.[1] ?? '?', rss: kb('VmRSS'), anon: kb('RssAnon') };
  } catch {
    return null;
  }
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
/** The application and its children (the web and network processes), each by name, in KiB. */
function familyMemory(pid) {
  const parts = [];
  const own = statusOf(pid);
  if (own) parts.push({ pid, ...own });
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(f[1]) !== pid) continue;
      const child = statusOf(Number(entry));
      if (child) parts.push({ pid: Number(entry), ...child });
    } catch {}
  }
  return { total: parts.reduce((a, p) => a + p.rss, 0), parts };
}

// A full collection of the page's heap, twice (what the first frees, such as DOM nodes held by
// collected wrappers, can hold more).
const COLLECT = `
  const collect = window.__quilloryCollectGarbage;
  if (typeof collect === 'function') { collect(); collect(); }
  return { collected: typeof collect === 'function', nodes: document.getElementsByTagName('*').length };`;
const SETTLE_STEP_MS = 250;
const SETTLE_READINGS = 4;
const SETTLE_SPAN_KB = 512;
const SETTLE_LIMIT_MS = 15_000;

/**
 * One memory reading: the page's heap collected, then the resident sizes read every 250 ms until
 * four in a row lie within 0.5 MiB (the allocators hand freed pages back a moment after the
 * collection), at most 15 s. Gives the last reading, what the page holds and how long it waited.
 */
async function settledMemory(wd, pid) {
  const heap = await wd.exec(COLLECT);
  const start = Date.now();
  const readings = [];
  for (;;) {
    readings.push(familyMemory(pid));
    const recent = readings.slice(-SETTLE_READINGS).map((r) => r.total);
    const settled = recent.length === SETTLE_READINGS && Math.max(...recent) - Math.min(...recent) <= SETTLE_SPAN_KB;
    if (settled || Date.now() - start > SETTLE_LIMIT_MS) return { ...readings[readings.length - 1], heap, settled, waitedMs: Date.now() - start };
    await new Promise((r) => setTimeout(r, SETTLE_STEP_MS));
  }
}

const mib = (kb) => (kb / 1024).toFixed(1);
/** "quillory 120.3 (anon 80.1) + WebKitWebProcess ..." for a reading. */
function describeMemory(m) {
  const parts = m.parts.map((p) => `${p.name} ${mib(p.rss)} (anon ${mib(p.anon)})`).join(' + ');
  const heap = `${m.heap.collected ? 'heap collected' : 'heap NOT collected (no extension)'}, ${m.heap.nodes} DOM nodes`;
  return `${mib(m.total)} MiB = ${parts}; ${heap}; ${m.settled ? 'settled' : 'NOT settled'} after ${(m.waitedMs / 1000).toFixed(1)} s`;
}

const pct = (xs, q) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};

// Watches the stream: the delay to each event, and to the frame after its text is in the list,
// split into its legs (write to the page's event, event to the text in the list, text in the list
// to the next frame), with the page's frame intervals meanwhile.
const WATCH_STREAM = `
  const done = arguments[0];
  const events = [], screen = [], toList = [], toFrame = [], frames = [], seen = new Set(), arrived = new Map();
  const routed = window.__quillory_event;
  window.__quillory_event = (n, p) => {
    if (n === 'agent-openai-stream' && p.kind === 'delta') {
      const m = /⟨(\\d+):(\\d+)⟩/.exec(p.delta);
      if (m) { const now = Date.now(); events.push(now - Number(m[2])); arrived.set(m[1], now); }
    }
    if (routed) routed(n, p);
  };
  let recording = true, last = 0;
  const tick = (t) => { if (last) frames.push(t - last); last = t; if (recording) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const list = document.querySelector('[data-chat-messages]');
  const observer = new MutationObserver(() => {
    const answers = list.querySelectorAll('[data-chat-role="assistant"]');
    const text = answers[answers.length - 1]?.textContent ?? '';
    const fresh = [];
    const now = Date.now();
    for (const m of text.matchAll(/⟨(\\d+):(\\d+)⟩/g)) if (!seen.has(m[1])) {
      seen.add(m[1]);
      fresh.push(Number(m[2]));
      if (arrived.has(m[1])) toList.push(now - arrived.get(m[1]));
    }
    if (fresh.length) requestAnimationFrame(() => { const t = Date.now(); toFrame.push(t - now); for (const w of fresh) screen.push(t - w); });
  });
  observer.observe(list, { subtree: true, childList: true, characterData: true });
  window.__chatWatch = { stop: () => { recording = false; observer.disconnect(); window.__quillory_event = routed; return { events, screen, toList, toFrame, frames }; } };
  done(true);`;

async function sendAndWait(wd, text) {
  const input = await wd.find('[data-chat-input]');
  await wd.sendKeys(input, text);
  await wd.click('[data-chat-send]');
  await until('the answer to complete', async () =>
    wd.exec(`const a = [...document.querySelectorAll('[data-chat-role="assistant"]')].pop(); return a?.getAttribute('data-chat-status') === 'completed';`), 120_000);
}

/** The conversations, written through the store commands from the page (the chat has its own by then). */
async function seedAll(wd, list) {
  for (const { id, title, count, updatedAt } of list) {
    const stored = await wd.execAsync(
      `const [conversation, messages, done] = arguments;
       const call = (cmd, args) => window.webkit.messageHandlers.quillory.postMessage({ cmd, args }).then((r) => ('ok' in JSON.parse(r) ? 1 : 0), () => 0);
       (async () => {
         await call('chat_upsert_conversation', { conversation });
         let ok = 0;
         for (let i = 0; i < messages.length; i += 100) {
           const replies = await Promise.all(messages.slice(i, i + 100).map((message) => call('chat_upsert_message', { message })));
           ok += replies.reduce((a, b) => a + b, 0);
         }
         done(ok);
       })();`,
      [
        { id, title, model: MODEL, createdAt: updatedAt, updatedAt, archived: false },
        Array.from({ length: count }, (_, i) => ({
          id: `${id}-${String(i).padStart(4, '0')}`,
          conversationId: id,
          role: i % 2 ? 'assistant' : 'user',
          content: i % 2 ? `回答 ${i}\n\n- **要点** 一\n- 要点 二\n\n\`code ${i}\`` : `问题 ${i}`,
          status: 'completed',
          createdAt: updatedAt - count + i,
        })),
      ],
    );
    if (stored !== count) throw new Error(`seeded ${stored} of ${count} messages of ${id}`);
  }
}

/** A conversation of 30 is open: all loaded, its newest drawn. */
const shown = (wd, id) =>
  wd.exec(`const list = document.querySelector('[data-chat-messages]');
    return list.getAttribute('data-chat-count') === '30' && !!list.querySelector('[data-chat-message="${id}-0029"]');`);

async function openConversation(wd, id) {
  await wd.click('.chat-panel__header .chat-panel__icon-button');
  await wd.clickWhenShown(`[data-chat-conversation="${id}"]`);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-chat-bench-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const session = await launch(app, checks, { prefix: 'quillory-chat-bench-', prepare: (env) => {
    env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    if (extensions) env.QUILLORY_TEST_WEB_EXTENSIONS_DIR = extensions;
  } });
  const { wd, home } = session;
  try {
    await passIntro(wd);
    const saved = await wd.invoke('agent_save_settings', {
      input: { provider: 'openai-compatible', apiGatewayKind: 'open_ai_compatible', apiProvider: 'openai-compatible',
        apiBaseUrl: provider.base, apiKey: 'sk-bench-0123456789', apiModel: MODEL, apiHeaders: {}, codexExecutable: 'codex',
        codexModel: '', codexSandbox: 'read-only', codexApprovalPolicy: 'on-request', systemPrompt: '', approvalMode: 'ask', retainHistory: true },
    });
    if (!saved || !('ok' in saved)) throw new Error(`settings: ${JSON.stringify(saved)}`);
    const base = Date.now() - 86_400_000;
    await seedAll(wd, [
      { id: 'bench-big', title: '两千条', count: BIG, updatedAt: base },
      ...Array.from({ length: CONVERSATIONS }, (_, i) => ({ id: `bench-c${i}`, title: `会话 ${i}`, count: 30, updatedAt: base - (i + 1) * 10_000 })),
    ]);
    // the chat loads its conversations at start: start again to find the seeded ones
    await session.restart();
    await passIntro(wd);

    await wd.clickWhenShown('[data-chat-open]');
    await until('the chat panel', () => wd.exec(`return !!document.querySelector('[data-chat-panel] [data-chat-input]') && !document.querySelector('[data-chat-loading]');`));

    // 1. Streaming at 200 deltas a second.
    log('streaming');
    // in a conversation of its own (the newest seeded one opened first)
    await wd.click('.chat-panel__header .chat-panel__icon-button');
    await wd.clickWhenShown('.chat-list__new');
    await until('the new conversation', () => wd.exec(`return document.querySelector('[data-chat-title]')?.textContent === '新对话' && !document.querySelector('[data-chat-message]');`));
    await sendAndWait(wd, 'warm up');
    await wd.execAsync(WATCH_STREAM);
    await sendAndWait(wd, 'stream please');
    const stream = await wd.exec('return window.__chatWatch.stop();');
    await wd.execAsync(WATCH_STREAM);
    await sendAndWait(wd, 'stream paragraphs');
    const streamParagraphs = await wd.exec('return window.__chatWatch.stop();');

    // 2. The 2,000-message conversation: open, then page all in and scroll.
    log('opening the large conversation');
    const listCall = await wd.execAsync(`
      const done = arguments[0];
      const t = performance.now();
      window.webkit.messageHandlers.quillory.postMessage({ cmd: 'chat_list_messages', args: { options: { conversationId: 'bench-big', limit: 50 } } })
        .then((r) => done('ok' in JSON.parse(r) ? performance.now() - t : NaN));`);
    await wd.click('.chat-panel__header .chat-panel__icon-button');
    await until('the big conversation listed', () => wd.exec(`return !!document.querySelector('[data-chat-conversation="bench-big"]');`));
    // Opened: its newest message drawn at the bottom of the list; then the rest of the page mounted.
    const open = await wd.execAsync(`
      const done = arguments[0];
      const t = performance.now();
      document.querySelector('[data-chat-conversation="bench-big"]').click();
      const list = document.querySelector('[data-chat-messages]');
      let screen = null;
      const check = () => {
        const newest = list.querySelector('[data-chat-message="bench-big-${String(BIG - 1).padStart(4, '0')}"]');
        if (screen === null && newest && list.scrollHeight - list.scrollTop - list.clientHeight < 4) screen = performance.now() - t;
        if (screen !== null && list.getAttribute('data-chat-count') === '50') requestAnimationFrame(() => done({ screen, page: performance.now() - t, mounted: list.querySelectorAll('[data-chat-message]').length }));
        else requestAnimationFrame(check);
      };
      check();`);
    await settleFrames(wd);
    await wd.exec(START_FRAMES);
    await new Promise((r) => setTimeout(r, 2_000));
    const idle = frameStats(await wd.exec(STOP_FRAMES));
    await wd.exec(START_FRAMES);
    // One page at a time (each script stays well within the driver's script time-out).
    const PAGE_ONCE = `
      const done = arguments[0];
      const list = document.querySelector('[data-chat-messages]');
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const count = () => Number(list.getAttribute('data-chat-count'));
      (async () => {
        list.scrollTop = 0;
        await frame();
        // the button waits (disabled) while the page before is still being mounted
        let older = list.querySelector('.chat-messages__older');
        while (older?.disabled) {
          await frame();
          older = list.querySelector('.chat-messages__older');
        }
        if (!older) return done({ more: false, count: count() });
        const before = count();
        older.click();
        while (count() === before) await frame();
        done({ more: true, count: count() });
      })();`;
    let paged = 0;
    for (let guard = 0; guard < 100; guard++) {
      const step = await wd.execAsync(PAGE_ONCE);
      paged = step.count;
      if (!step.more) break;
    }
    const pagingFrames = await wd.exec(STOP_FRAMES);
    const pagingStats = frameStats(pagingFrames);
    await wd.exec(START_FRAMES);
    for (let from = 0; ; from += 30) {
      const more = await wd.execAsync(
        `const [from, done] = arguments;
         const list = document.querySelector('[data-chat-messages]');
         const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
         (async () => {
           for (let k = 0; k < 30; k++) { list.scrollTop = (from + k) * 300; await frame(); }
           done(list.scrollTop + list.clientHeight < list.scrollHeight - 1);
         })();`,
        [from],
      );
      if (!more) break;
    }
    const scrollFrames = await wd.exec(STOP_FRAMES);
    const scrolling = frameStats([...pagingFrames, ...scrollFrames]);
    const scrollStats = frameStats(scrollFrames);
    const worstFrame = Math.max(...pagingFrames, ...scrollFrames);

    // 3. Memory over 50 conversations opened one after another.
    log('opening 50 conversations');
    const pid = appPid(home);
    const before = await settledMemory(wd, pid);
    await openConversation(wd, 'bench-c0');
    await until('the first small conversation', () => shown(wd, 'bench-c0'));
    const first = await settledMemory(wd, pid);
    const round = async (what) => {
      for (let i = 1; i < CONVERSATIONS; i++) {
        await openConversation(wd, `bench-c${i}`);
        await until(`conversation ${i}${what}`, () => shown(wd, `bench-c${i}`));
      }
      await openConversation(wd, 'bench-c0');
      await until(`back to the first${what}`, () => shown(wd, 'bench-c0'));
      return settledMemory(wd, pid);
    };
    const last = await round('');
    // the same 50 again: what a round adds once the first has warmed the caches
    const again = await round(' again');
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

    const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : 'n/a');
    log('figure                                         | measured           | floor (same run)            | goal');
    log(`delta to screen at ${RATE}/s: median           | ${f(pct(stream.screen, 0.5)).padStart(6)} ms          | to the page's event ${f(pct(stream.events, 0.5))} ms | < 50 ms`);
    log(`delta to screen at ${RATE}/s: p95              | ${f(pct(stream.screen, 0.95)).padStart(6)} ms          | to the page's event ${f(pct(stream.events, 0.95))} ms | < 100 ms`);
    log(`  deltas seen on screen / events                | ${stream.screen.length} / ${stream.events.length}`);
    for (const [name, w] of [['one paragraph', stream], ['paragraphs', streamParagraphs]]) {
      const fr = frameStats(w.frames);
      log(`  legs, ${name.padEnd(13)}: event to text in list median ${f(pct(w.toList, 0.5))} / p95 ${f(pct(w.toList, 0.95))} ms, text to next frame median ${f(pct(w.toFrame, 0.5))} / p95 ${f(pct(w.toFrame, 0.95))} ms, frames median ${f(fr.median)} / p95 ${f(fr.p95)} ms`);
    }
    log(`  same, in paragraphs of ${PARAGRAPH} deltas: median     | ${f(pct(streamParagraphs.screen, 0.5)).padStart(6)} ms          | to the page's event ${f(pct(streamParagraphs.events, 0.5))} ms | < 50 ms`);
    log(`  same, in paragraphs of ${PARAGRAPH} deltas: p95        | ${f(pct(streamParagraphs.screen, 0.95)).padStart(6)} ms          | to the page's event ${f(pct(streamParagraphs.events, 0.95))} ms | < 100 ms`);
    log(`open ${BIG} messages (newest screen drawn)    | ${f(open.screen).padStart(6)} ms          | chat_list_messages ${f(listCall)} ms  | < 300 ms`);
    log(`  its newest page of 50 loaded (${String(open.mounted).padStart(2)} mounted)     | ${f(open.page).padStart(6)} ms          | chat_list_messages ${f(listCall)} ms  |`);
    log(`frames paging in and scrolling ${paged} messages | p95 ${f(scrolling.p95)} ms, worst ${f(worstFrame)} ms | idle page p95 ${f(idle.p95)} ms, median ${f(idle.median)} ms | no frame > 50 ms`);
    log(`  of which paging in (50 a page)               | p95 ${f(pagingStats.p95)} ms, median ${f(pagingStats.median)} ms, worst ${f(Math.max(...pagingFrames))} ms | idle page p95 ${f(idle.p95)} ms |`);
    log(`  of which scrolling all ${paged} once            | p95 ${f(scrollStats.p95)} ms, median ${f(scrollStats.median)} ms, worst ${f(Math.max(...scrollFrames))} ms | idle page p95 ${f(idle.p95)} ms |`);
    log(`memory after ${CONVERSATIONS} conversations opened        | ${mib(last.total - first.total).padStart(6)} MiB more | first ${mib(first.total)} MiB (app + web process) | within 30 MiB`);
    log(`  the same ${CONVERSATIONS} opened again                 | ${mib(again.total - last.total).padStart(6)} MiB more than after the first round |`);
    log(`  readings (load ${load}):`);
    for (const [name, m] of [['before', before], ['first', first], [`after ${CONVERSATIONS}`, last], [`after ${2 * CONVERSATIONS}`, again]]) log(`    ${name.padEnd(9)} ${describeMemory(m)}`);
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.closeAllConnections?.();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

runBench(main, log, 900_000);
