// End-to-end test of what the phone is told against what the library keeps, in the real
// application under Xvfb: items sent right at a first start in a fresh data folder, a burst of
// texts through a reload of the page, and a burst through a kill of the application and its next
// start. Every item answered "received" ends up in the library exactly once. The phone is this
// script, on the application's own loopback address only.
//
//   node phone_burst_e2e.mjs /path/to/quillory
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { request } from 'node:http';
import { basename } from 'node:path';

import { Checks, groupProcesses, launch, passIntro, png, run, sleep, until } from './harness.mjs';

const app = process.argv[2];
const TOTAL_MS = 400_000;
const checks = new Checks('phone-burst-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

/** One request as a phone makes it (loopback only, 15 s at most): the status and the body. */
function send(host, port, path, { method = 'GET', type, body } = {}) {
  return new Promise((resolve) => {
    const headers = type ? { 'Content-Type': type } : {};
    if (body !== undefined) headers['Content-Length'] = Buffer.byteLength(body);
    const req = request({ host, port, path, method, headers, timeout: 15_000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
      res.on('error', () => resolve({ status: 0, body: '' }));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve({ status: 0, body: '' }));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function allAssets(wd) {
  const reply = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
  const list = reply?.ok ?? reply;
  return Array.isArray(list) ? list : [];
}

/**
 * Texts "{tag} {n}" at about seven a second until `stop()` is true or 300 were sent; gives the
 * ones answered "text received".
 */
async function burst(phone, tag, stop) {
  const acknowledged = [];
  const inFlight = [];
  for (let n = 0; n < 300 && !stop(); n += 1) {
    const text = `${tag} ${n}`;
    inFlight.push(
      send(phone.host, phone.port, `/pair?token=${phone.token}&text=${encodeURIComponent(text)}`).then((r) => {
        if (r.status === 200 && r.body === '{"ok":true,"message":"text received"}') acknowledged.push(text);
      }),
    );
    await sleep(140);
  }
  await Promise.all(inFlight);
  return acknowledged;
}

/** Waits until every acknowledged text is a library item; then each must be there once. */
async function checkKept(wd, what, acknowledged) {
  const contents = async () => (await allAssets(wd)).map((a) => String(a.content ?? ''));
  const all = await until(`${what}: every acknowledged item in the library`, async () => {
    const held = await contents();
    return acknowledged.every((t) => held.includes(t)) ? held : null;
  }, 60_000).catch(contents);
  const missing = acknowledged.filter((t) => !all.includes(t));
  const doubled = acknowledged.filter((t) => all.filter((c) => c === t).length > 1);
  log(`${what}: ${acknowledged.length} acknowledged, ${missing.length} missing, ${doubled.length} doubled`);
  check(`${what}: no acknowledged item is lost`, missing.length === 0 && acknowledged.length > 0, JSON.stringify(missing.slice(0, 5)));
  check(`${what}: none is stored twice`, doubled.length === 0, JSON.stringify(doubled.slice(0, 5)));
}

async function phoneOf(wd, host) {
  const reply = await until('the pair address', async () => {
    const r = await wd.invoke('get_mobile_pair_url');
    return typeof r?.ok === 'string' ? r.ok : null;
  }, 30_000);
  const m = /:(\d+)\/pair\?token=([0-9a-f]{32})$/.exec(reply);
  if (!m) throw new Error(`no pair address: ${reply}`);
  return { host, port: Number(m[1]), token: m[2] };
}

async function main() {
  const session = await launch(app, checks, { prefix: 'quillory-phone-burst-e2e-' });
  const { wd } = session;
  const appName = basename(app).slice(0, 15);
  try {
    // A first start in a fresh data folder: a text and three files at once, before anyone
    // touched the window.
    let phone = await phoneOf(wd, session.mobileAddress);
    const first = [
      await send(phone.host, phone.port, `/pair?token=${phone.token}&text=${encodeURIComponent('第一次启动的文字')}`),
      ...(await Promise.all(
        [0, 1, 2].map((i) =>
          send(phone.host, phone.port, `/pair?token=${phone.token}&name=first-${i}.png`, {
            method: 'POST',
            type: 'image/png',
            body: png(40 + i, 30, [200, 20 * i, 60], [250, 250, 250]),
          }),
        ),
      )),
    ];
    check('a first start answers all four items', first.every((r) => r.status === 200), JSON.stringify(first.map((r) => r.status)));
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 60_000);
    await passIntro(wd);
    const firstItems = await until('the four first items in the library', async () => {
      const all = await allAssets(wd);
      const mine = all.filter((a) => a.content === '第一次启动的文字' || /^first-\d\.png$/.test(String(a.name)));
      return mine.length >= 4 ? mine : null;
    }, 60_000).catch(async () => allAssets(wd));
    check('all four items of the first start reached the library', firstItems.length === 4, String(firstItems.length));

    // A reload of the page in the middle of a burst.
    let reloaded = false;
    const started = Date.now();
    const sending = burst(phone, 'reload', () => Date.now() - started > 6000);
    await sleep(2000);
    await wd.refresh();
    reloaded = true;
    const throughReload = await sending;
    check('the page was reloaded during the burst', reloaded);
    await until('the library view after the reload', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 60_000);
    await checkKept(wd, 'reload mid-burst', throughReload);

    // A kill of the application in the middle of a burst, then its next start.
    let killed = false;
    const throughKill = burst(phone, 'kill', () => killed);
    await sleep(2500);
    for (const pid of groupProcesses(session.driverPid, appName)) process.kill(pid, 'SIGKILL');
    killed = true;
    const acknowledged = await throughKill;
    await until('the killed application to be gone', () => groupProcesses(session.driverPid, appName).length === 0, 30_000);
    await wd.close().catch(() => undefined);
    await wd.newSession(app);
    await until('the library view after the kill', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 60_000);
    await passIntro(wd);
    phone = await phoneOf(wd, session.mobileAddress);
    await checkKept(wd, 'kill mid-burst', acknowledged);
    await wd.close();
  } finally {
    await session.stop();
  }
}

run({
  checks,
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'Xvfb'],
  binaries: [['application', app]],
  main,
});
