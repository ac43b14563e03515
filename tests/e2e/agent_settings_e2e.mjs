// End-to-end check of the agent section of the settings panel in the real window, against a fake
// OpenAI-compatible provider on loopback: the user types a base address, a key and a model and
// saves; the key leaves the form and shows only as its last four; after a reload the section
// still says a key is saved (without showing it) and keeps the address; the connection test
// reads the provider's models with the saved key and answers "连接成功，读取到 2 个模型". The key
// is stored in a real Secret Service (gnome-keyring in a D-Bus session of this test).
//
//   node agent_settings_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const shot = process.argv[3];
const checks = new Checks('agent-settings-e2e');
const KEY = 'sk-e2e-settings-key-4821';
const CTRL = '\uE009';
const RELEASE = '\uE000';
const BACKSPACE = '\uE003';
const field = (name) => `[data-agent-settings] input[name="${name}"]`;

async function startFakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null });
    if (req.method === 'GET' && req.url.endsWith('/models')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [{ id: 'm-one', object: 'model' }, { id: 'm-two', object: 'model' }] }));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not here"}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}/v1` };
}

async function retype(wd, css, text) {
  await wd.clickWhenShown(css);
  const id = await wd.find(css);
  await wd.sendKeys(id, `${CTRL}a${RELEASE}${BACKSPACE}`);
  if (text) await wd.sendKeys(id, text);
  await until(`${css} to read the new text`, () => wd.exec('return document.querySelector(arguments[0]).value === arguments[1];', [css, text]), 10_000);
}

async function openAgentSection(wd) {
  await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  await until('the panel', () => wd.exec('return document.querySelector(".q-settings")?.dataset.open === "true";'));
  await wd.clickWhenShown('[data-settings-section="agent"] .q-settings__section-header');
  await until('the agent section', () => wd.exec('return document.querySelector("[data-agent-settings]") !== null;'));
}

const keyState = (wd) =>
  wd.exec(`const row = document.querySelector('[data-agent-key-state]');
    const key = document.querySelector('${field('agent-api-key')}');
    return row && { state: row.dataset.agentKeyState, hint: row.textContent, value: key.value, type: key.type,
      leaked: document.body.innerHTML.includes(arguments[0]) };`, [KEY]);

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-agent-settings-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const session = await launch(app, checks, {
    prefix: 'quillory-agent-settings-e2e-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    },
  });
  const { wd, env } = session;
  try {
    await passIntro(wd);
    await openAgentSection(wd);
    const fresh = await keyState(wd);
    checks.check('no key is saved at first', fresh?.state === 'none', JSON.stringify(fresh));

    await retype(wd, field('agent-api-base-url'), provider.base);
    await retype(wd, field('agent-api-key'), KEY);
    await retype(wd, field('agent-api-model'), 'm-one');
    await wd.clickWhenShown('[data-agent-action="save"]');
    // The form empties the key field once the save has answered.
    const saved = await until('the key to be saved and the field emptied', async () => {
      const s = await keyState(wd);
      return s?.state === 'saved' && s.value === '' ? s : null;
    });
    checks.check('the saved key shows only as its last four', saved.hint.includes('····4821') && !saved.leaked, JSON.stringify(saved));
    checks.check('the key field is emptied and masked', saved.value === '' && saved.type === 'password', JSON.stringify(saved));
    const view = await wd.invoke('agent_load_settings', {});
    checks.check('the native view has the key as its last four only', view?.ok?.hasApiKey === true && view.ok.apiKeyLast4 === '4821' &&
      !JSON.stringify(view).includes(KEY), JSON.stringify(view));

    await wd.refresh();
    await until('the page after the reload', () => wd.exec('return document.querySelector("[data-mobrel-settings-toggle]") !== null;'));
    await openAgentSection(wd);
    const kept = await until('the saved key after the reload', async () => {
      const s = await keyState(wd);
      return s?.state === 'saved' ? s : null;
    });
    checks.check('after a reload the key is kept and masked', kept.hint.includes('····4821') && kept.value === '' && !kept.leaked, JSON.stringify(kept));
    // The fields take the loaded settings once the load has answered.
    const readFields = () => wd.exec(`return [arguments[0], arguments[1]].map((css) => document.querySelector(css).value);`,
      [field('agent-api-base-url'), field('agent-api-model')]);
    const fields = await until('the fields to show the loaded settings', async () => {
      const f = await readFields();
      return f[1] === 'm-one' ? f : null;
    }).catch(readFields);
    // The view masks the address's path; the native side keeps the stored one.
    checks.check('the address shows as the view has it, and the model is kept',
      fields[0] === view.ok.apiBaseUrl && provider.base.startsWith(fields[0]) && fields[1] === 'm-one', JSON.stringify(fields));

    const before = provider.seen.length;
    await wd.clickWhenShown('[data-agent-action="test"]');
    const answer = await until('the connection test', () =>
      wd.exec('const s = document.querySelector("[data-agent-status]").textContent; return s.includes("连接") ? s : null;'));
    checks.check('the connection test answers with the model count', answer === '连接成功，读取到 2 个模型', answer);
    const asked = provider.seen.slice(before);
    checks.check('the provider was asked for its models with the saved key',
      asked.length > 0 && asked.every((s) => s.method === 'GET' && s.url.endsWith('/models') && s.auth === `Bearer ${KEY}`), JSON.stringify(asked));
    if (shot) grabScreen(env, shot);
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
