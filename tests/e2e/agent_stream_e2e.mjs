// End-to-end check of the agent's model road in the real window: the page calls
// `agent_openai_chat` against a fake OpenAI-compatible provider on loopback, which streams 2,000
// text deltas; the page hears every one as an "agent-openai-stream" event, in order, then
// "completed", and the reply carries the whole text and comes after every event of its stream
// (so too for a dozen short streams). A second request whose stream never ends is cancelled from
// the page with `agent_cancel_openai`, and its reply comes at once. The provider, its key and
// model are set in the settings panel's agent form, with a real Secret Service (gnome-keyring in a
// D-Bus session of this test); nothing leaves the machine.
//
//   node agent_stream_e2e.mjs /path/to/quillory
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, launch, passIntro, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const checks = new Checks('agent-stream-e2e');
const DELTAS = 2000;
const SHORT_DELTAS = 40;
// Texts that must reach the page exactly, and one whose listener throws ("boom"): the events
// after it in the same batch still arrive.
const SPECIAL = ['"quoted"', 'back\\slash \\u0041', 'line\u2028sep\u2029end', '😀 emoji 中文', 'boom',
  '</script><!--', 'tab\tnew\nline', "single ' quote", '${template}`'];
const KEY = 'sk-e2e-agent-key-0123456789';

const chunk = (text) => JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] });

/** The provider: model "count" streams DELTAS pieces then [DONE], "short" SHORT_DELTAS, "special" the SPECIAL texts; model "endless" keeps the stream
 * open with keep-alive comments until the client goes. */
async function startFakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      let model = '';
      try {
        model = JSON.parse(body).model;
      } catch {}
      seen.push({ url: req.url, auth: req.headers.authorization ?? null, model });
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      if (model === 'count') {
        for (let i = 0; i < DELTAS; i++) res.write(`data: ${chunk(`<${i}>`)}\n\n`);
        res.end('data: [DONE]\n\n');
        return;
      }
      if (model === 'special') {
        for (const text of SPECIAL) res.write(`data: ${chunk(text)}\n\n`);
        res.end('data: [DONE]\n\n');
        return;
      }
      if (model === 'short') {
        for (let i = 0; i < SHORT_DELTAS; i++) res.write(`data: ${chunk(`[${i}]`)}\n\n`);
        res.end('data: [DONE]\n\n');
        return;
      }
      res.write(`data: ${chunk('first')}\n\n`);
      const timer = setInterval(() => res.write(': keep-alive\n\n'), 50);
      res.on('close', () => {
        clearInterval(timer);
        seen.push({ closed: model });
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
}

/** Starts one chat call from the page without waiting; its reply lands in window.__agentReplies. */
const START_CHAT = `
  const [id, model] = arguments;
  window.__agentReplies = window.__agentReplies || {};
  const request = { requestId: id, messages: [{ role: 'user', content: 'count' }], stream: true, model };
  window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: 'agent_openai_chat', args: { request } }))
    .then((r) => {
            // What the page had heard of this request when its reply came.
            const heard = (window.__agentEvents || []).filter((e) => e.requestId === id).length;
            window.__agentReplies[id] = { at: performance.now(), envelope: JSON.parse(r), heard };
          },
          (e) => { window.__agentReplies[id] = { at: performance.now(), envelope: { thrown: String(e) } }; });
  return true;`;

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-agent-stream-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const session = await launch(app, checks, {
    prefix: 'quillory-agent-stream-e2e-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    },
  });
  const { wd } = session;
  try {
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: 'count' });

    await wd.exec(`
      window.__agentEvents = [];
      const routed = window.__quillory_event;
      window.__quillory_event = (n, p) => {
        if (n === 'agent-openai-stream') window.__agentEvents.push(p);
        if (routed) routed(n, p);
        if (p && p.delta === 'boom') throw new Error('a listener that fails');
      };
      return true;`);

    // 2,000 deltas, in order, then completed.
    await wd.exec(START_CHAT, ['e2e-count', 'count']);
    const reply = await until('the streamed reply', () => wd.exec('return (window.__agentReplies || {})["e2e-count"] || null;'));
    const events = await wd.exec('return window.__agentEvents.filter((e) => e.requestId === "e2e-count");');
    const deltas = events.filter((e) => e.kind === 'delta').map((e) => e.delta);
    const expected = Array.from({ length: DELTAS }, (_, i) => `<${i}>`);
    checks.check(`the page heard ${DELTAS} deltas`, deltas.length === DELTAS, `heard ${deltas.length}`);
    checks.check('the deltas came in order', deltas.every((d, i) => d === expected[i]), deltas.slice(0, 5).join(','));
    checks.check('"completed" came last, once', events.at(-1)?.kind === 'completed' && events.filter((e) => e.kind === 'completed').length === 1,
      JSON.stringify(events.at(-1)));
    checks.check('the reply carries the whole text', reply.envelope.ok?.content === expected.join(''),
      JSON.stringify(reply.envelope).slice(0, 200));
    checks.check('every event of the stream reached the page before its reply', reply.heard === events.length,
      `heard ${reply.heard} of ${events.length}`);

    // Short streams end while their last events still wait out the gap between flushes: each
    // reply must still come after all of them.
    const overtaken = [];
    for (let round = 0; round < 12; round++) {
      const id = `e2e-short-${round}`;
      await wd.exec(START_CHAT, [id, 'short']);
      const done = await until(`the reply of ${id}`, () => wd.exec(`return (window.__agentReplies || {})["${id}"] || null;`));
      const heard = await wd.exec(`return window.__agentEvents.filter((e) => e.requestId === "${id}").length;`);
      if (!done.envelope.ok || done.heard !== heard) overtaken.push(`${id}: ${done.heard} of ${heard}`);
    }
    checks.check('no reply overtook the events sent before it', overtaken.length === 0, overtaken.join('; '));
    checks.check('the provider got the key as bearer', provider.seen[0]?.auth === `Bearer ${KEY}` && provider.seen[0]?.url === '/v1/chat/completions',
      JSON.stringify(provider.seen[0]));

    // Texts with quotes, escapes, line separators and markup arrive as sent, also after a
    // listener failed on the event before them.
    await wd.exec(START_CHAT, ['e2e-special', 'special']);
    const special = await until('the special reply', () => wd.exec('return (window.__agentReplies || {})["e2e-special"] || null;'));
    const heardSpecial = await wd.exec('return window.__agentEvents.filter((e) => e.requestId === "e2e-special" && e.kind === "delta").map((e) => e.delta);');
    checks.check('every text arrived exactly, the ones after a failing listener too',
      JSON.stringify(heardSpecial) === JSON.stringify(SPECIAL) && special.envelope.ok?.content === SPECIAL.join(''),
      JSON.stringify(heardSpecial));

    // A stream that never ends, cancelled from the page.
    await wd.exec(START_CHAT, ['e2e-endless', 'endless']);
    await until('the endless stream to begin', () =>
      wd.exec('return window.__agentEvents.some((e) => e.requestId === "e2e-endless" && e.delta === "first");'));
    const cancel = await wd.execAsync(`
      const done = arguments[0];
      const at = performance.now();
      window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: 'agent_cancel_openai', args: { requestId: 'e2e-endless' } }))
        .then((r) => done({ at, envelope: JSON.parse(r) }), (e) => done({ at, thrown: String(e) }));`);
    checks.check('the cancel is accepted', cancel.envelope && 'ok' in cancel.envelope && cancel.envelope.ok === null, JSON.stringify(cancel));
    const ended = await until('the cancelled reply', () => wd.exec('return (window.__agentReplies || {})["e2e-endless"] || null;'));
    const after = Math.round(ended.at - cancel.at);
    checks.log(`the cancelled request answered ${after} ms after the cancel`);
    checks.check('the cancelled request answers "Agent 请求已取消"', ended.envelope.err === 'Agent 请求已取消', JSON.stringify(ended.envelope));
    checks.check('it answers at once (within 2 s on a busy machine)', after < 2000, `${after} ms`);
    const endless = await wd.exec('return window.__agentEvents.filter((e) => e.requestId === "e2e-endless").map((e) => e.kind);');
    checks.check('no "completed" for the cancelled request', !endless.includes('completed'), endless.join(','));
    await until('the provider to see the connection close', () => provider.seen.some((s) => s.closed === 'endless'));
    checks.check('the transfer itself ended', true);
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.closeAllConnections?.();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [['application', app]],
  main,
});
