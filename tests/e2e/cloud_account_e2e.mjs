// End-to-end check of the cloud account in the real window, against a fake cloud over HTTPS on
// loopback (a certificate made for this run) and a real Secret Service (gnome-keyring in a D-Bus
// session of this test): sign in with the code the fake "mailed", watch the credits, redeem
// vouchers and read the usage list several rounds, restart (the token comes back from the
// keyring), sign out and restart again (signed out, nothing sent).
//
//   node cloud_account_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, launch, makeCertificate, passIntro, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const screenshot = process.argv[3] ?? join(tmpdir(), 'quillory-cloud-account-e2e.png');
const checks = new Checks('cloud-account-e2e');
const ROUNDS = 4;

/** Credits in hundredths, written as the cloud writes them: decimal texts. */
const credits = (hundredths) => `${Math.trunc(hundredths / 100)}.${String(hundredths % 100).padStart(2, '0')}`;
const shown = (hundredths) => credits(hundredths).replace(/\B(?=(\d{3})+(?!\.))/g, ',');

/** The fake cloud: one account, codes "mailed" into `mailbox`, every request recorded. */
function startFakeCloud(tls) {
  const state = {
    mailbox: [],
    token: null,
    balance: 10000,
    usage: [],
    requests: [],
    vouchers: new Set(),
  };
  const account = () => ({
    user: { email: 'ann@example.com', displayName: '安妮' },
    wallet: {
      availableCredits: credits(state.balance),
      reservedCredits: '0',
      lifetimeGranted: credits(state.balance + 1000),
      lifetimeConsumed: '10.00',
    },
  });
  const server = createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const auth = req.headers.authorization ?? null;
      state.requests.push({ method: req.method, url: req.url, auth, body });
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const signedIn = state.token !== null && auth === `Bearer ${state.token}`;
      const route = `${req.method} ${req.url}`;
      if (route === 'POST /v1/auth/email/send-code') {
        const code = String(100000 + state.mailbox.length * 7919).slice(0, 6);
        state.mailbox.push({ email: JSON.parse(body).email, code, challengeId: `ch-${state.mailbox.length}` });
        return send(200, { challengeId: state.mailbox.at(-1).challengeId, expiresIn: 600, resendAfter: 60 });
      }
      if (route === 'POST /v1/auth/email/verify') {
        const sent = JSON.parse(body);
        const mail = state.mailbox.find((m) => m.challengeId === sent.challengeId);
        if (!mail || mail.code !== sent.code) return send(400, { error: 'invalid_email_code', message: 'wrong' });
        state.token = `tok-${Date.now().toString(36)}-secret`;
        return send(200, { accessToken: state.token, account: account() });
      }
      if (!signedIn) return send(401, { error: 'unauthorized', message: '登录已失效' });
      if (route === 'GET /v1/account') return send(200, account());
      if (route === 'POST /v1/wallet/redeem') {
        const { code } = JSON.parse(body);
        if (state.vouchers.has(code)) return send(409, { error: 'code_used', message: '兑换码已使用' });
        state.vouchers.add(code);
        state.balance += 2550;
        state.usage.unshift({ id: `z${state.usage.length}`, type: 'adjust', amount: '0.000', balanceAfter: credits(state.balance), createdAt: new Date().toISOString() });
        state.balance -= 150;
        state.usage.unshift({ id: `u${state.usage.length}`, requestId: null, type: 'debit', amount: '-1.5', balanceAfter: credits(state.balance), description: 'AI 生图 · 2K', createdAt: new Date().toISOString() });
        return send(200, { redeemedCredits: '25.5', wallet: account().wallet });
      }
      if (route === 'GET /v1/wallet/usage?limit=50') return send(200, { items: state.usage.slice(0, 50) });
      return send(404, { error: 'not_found' });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

const q = (name) => `[data-cloud="${name}"]`;
const text = (wd, css) => wd.exec('return document.querySelector(arguments[0])?.textContent ?? null;', [css]);
const cloudState = (wd) => wd.exec('return document.querySelector("[data-cloud-state]")?.dataset.cloudState ?? null;');

async function openAccountSection(wd) {
  await until('the main page', () => wd.exec('return document.querySelector("[data-mobrel-settings-toggle]") !== null;'));
  await passIntro(wd);
  await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  await until('the account section', () => wd.exec('return document.querySelector("[data-settings-section=\\"account\\"]")?.dataset.expanded === "true";'));
}

async function typeInto(wd, css, value) {
  await wd.clickWhenShown(css);
  await wd.sendKeys(await wd.find(css), value);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-cloud-e2e-'));
  const tls = makeCertificate(dir);
  const fake = await startFakeCloud(tls);
  const secrets = await startSecretService(dir);
  const base = `https://127.0.0.1:${fake.port}`;
  const session = await launch(app, checks, {
    prepare: (env) => {
      env.QUILLORY_CLOUD_API_URL = base;
      env.QUILLORY_TEST_CA_FILE = tls.cert;
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    },
  });
  const { wd } = session;
  try {
    await openAccountSection(wd);
    await until('the first account refresh', () => fake.state.requests.length === 0 && cloudState(wd).then((s) => s === 'signed-out'));
    checks.check('a fresh start shows the sign-in form', (await cloudState(wd)) === 'signed-out');

    // Sign in with the code the fake mailed.
    await typeInto(wd, 'input[name="cloud-email"]', '  Ann@Example.com ');
    await wd.clickWhenShown(q('send-code'));
    await until('the code mail', () => fake.state.mailbox.length === 1);
    checks.check('the address is sent trimmed and in small letters', fake.state.mailbox[0].email === 'ann@example.com');
    await until('the code field to open', () => wd.exec('return document.querySelector("input[name=\\"cloud-code\\"]")?.disabled === false;'));
    await typeInto(wd, 'input[name="cloud-code"]', fake.state.mailbox[0].code);
    await wd.clickWhenShown(q('verify'));
    await until('the signed-in card', async () => (await cloudState(wd)) === 'signed-in' && (await text(wd, q('credits'))) === shown(fake.state.balance));
    checks.check('the card shows the account', (await text(wd, q('display-name'))) === '安妮');
    const signIn = fake.state.requests.filter((r) => r.url.startsWith('/v1/auth/'));
    checks.check('the sign-in routes carry no token', signIn.length === 2 && signIn.every((r) => r.auth === null));
    checks.check('the account refresh carries the token', fake.state.requests.some((r) => r.url === '/v1/account' && r.auth === `Bearer ${fake.state.token}`));

    // Several rounds as a user: redeem, read the usage list, close it, refresh the card.
    for (let round = 1; round <= ROUNDS; round += 1) {
      await typeInto(wd, 'input[name="cloud-voucher"]', `voucher-round-${round}`);
      await wd.clickWhenShown(q('redeem'));
      await until(`the redeemed credits of round ${round}`, async () => (await wd.exec('return document.querySelector("input[name=\\"cloud-voucher\\"]")?.value;')) === '');
      const sentCode = JSON.parse(fake.state.requests.filter((r) => r.url === '/v1/wallet/redeem').at(-1).body).code;
      checks.check(`round ${round}: the voucher goes in upper case`, sentCode === `VOUCHER-ROUND-${round}`, sentCode);

      await wd.clickWhenShown(q('open-usage'));
      await until(`the usage rows of round ${round}`, async () => Number(await text(wd, q('usage-count'))) === round);
      const amount = await text(wd, `${q('usage-row')} ${q('usage-amount')}`);
      checks.check(`round ${round}: zero rows hidden, amounts as consumption`, amount === '-1.50 积分', String(amount));
      await wd.clickWhenShown('.q-cloud-usage .q-dialog-close');
      await until('the usage dialog to close', () => wd.exec('return document.querySelector(".q-cloud-usage") === null;'));

      const calls = fake.state.requests.filter((r) => r.url === '/v1/account').length;
      await wd.clickWhenShown(q('refresh'));
      await until(`the refresh of round ${round}`, async () => fake.state.requests.filter((r) => r.url === '/v1/account').length === calls + 1 && (await text(wd, q('credits'))) === shown(fake.state.balance));
    }
    checks.check('the card shows the balance after every round', (await text(wd, q('credits'))) === shown(fake.state.balance));

    // A voucher used twice is refused with the server's words.
    await typeInto(wd, 'input[name="cloud-voucher"]', 'voucher-round-1');
    await wd.clickWhenShown(q('redeem'));
    const refused = await until('the refusal', () => text(wd, q('voucher-error')));
    checks.check('a used voucher shows the server message without its code', refused === '兑换码已使用', String(refused));

    const shot = await wd.screenshot().catch(() => null);
    if (shot) {
      writeFileSync(screenshot, Buffer.from(shot, 'base64'));
      checks.log(`screenshot: ${screenshot}`);
    }

    // Restart: still signed in, with the token from the keyring.
    const before = fake.state.requests.length;
    await session.restart();
    await openAccountSection(wd);
    await until('the refresh after the restart', () => fake.state.requests.slice(before).some((r) => r.url === '/v1/account'));
    const after = fake.state.requests.slice(before).find((r) => r.url === '/v1/account');
    checks.check('after a restart the token came back from the keyring', after.auth === `Bearer ${fake.state.token}`);
    await until('the card after the restart', async () => (await cloudState(wd)) === 'signed-in' && (await text(wd, q('credits'))) === shown(fake.state.balance));
    checks.check('no sync failure after the restart', (await wd.exec(`return document.querySelector('${q('sync-failed')}') === null;`)) === true);
    const home = session.home;
    const leaked = spawnSync('grep', ['-rl', '--', fake.state.token, home], { encoding: 'utf8', timeout: 60_000 });
    checks.check('the token is in no file of the application', leaked.stdout.trim() === '', leaked.stdout);

    // Sign out, then a restart sends nothing and shows the form.
    await wd.clickWhenShown(q('sign-out'));
    await wd.clickWhenShown(q('confirm-sign-out'));
    await until('the sign-in form after sign-out', async () => (await cloudState(wd)) === 'signed-out');
    checks.check('sign-out forgets the local copy', (await wd.exec('return localStorage.getItem("mobrel_cloud_account_last_success_v1");')) === null);
    const beforeSecond = fake.state.requests.length;
    await session.restart();
    await openAccountSection(wd);
    await until('the form after the second restart', async () => (await cloudState(wd)) === 'signed-out');
    checks.check('signed out, the start sends nothing to the cloud', fake.state.requests.length === beforeSecond);
  } finally {
    await session.stop();
    secrets.stop();
    fake.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 900_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', 'openssl'],
  binaries: [['application', app]],
  main,
});
