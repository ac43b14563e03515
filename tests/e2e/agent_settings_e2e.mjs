// End-to-end check of the agent section of the settings panel in the real window, against a fake
// OpenAI-compatible provider on loopback: a new user finds the account's wallet chosen, chooses
// their own provider, types its base address, a key and a model and saves; the key leaves the
// form and shows only as its last four, the stored provider is no longer the wallet, and the model
// list comes from the typed provider with the saved key. After a reload the section still has
// one's own provider, says a key is saved (without showing it) and keeps the address; the
// connection test answers "连接成功，读取到 2 个模型". Then the user goes back to the wallet and to
// their own provider a few times: each save stores the road chosen, the key stays saved, and the
// own provider answers the model list each time. The key is stored in a real Secret Service
// (gnome-keyring in a D-Bus session of this test).
//
//   node agent_settings_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { agentField as field, AGENT_STATUS_JS, chooseRoute, openAgentSettings, retype, saveAgentForm } from './agent_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const shot = process.argv[3];
const checks = new Checks('agent-settings-e2e');
const KEY = 'sk-e2e-settings-key-4821';
const ROUNDS = 3;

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
    await openAgentSettings(wd);
    const road = () => wd.exec('return document.querySelector("[data-agent-route][aria-checked=true]")?.dataset.agentRoute ?? null;');
    checks.check('a new user finds the wallet chosen, with no key field', (await road()) === 'wallet' && (await keyState(wd)) === null);
    await chooseRoute(wd, 'own');
    const fresh = await keyState(wd);
    checks.check('one\'s own provider has no key saved at first', fresh?.state === 'none', JSON.stringify(fresh));

    await retype(wd, field('agent-api-base-url'), provider.base);
    await retype(wd, field('agent-api-key'), KEY);
    await retype(wd, field('agent-api-model'), 'm-one');
    checks.check('the save answers', (await saveAgentForm(wd)) === 'Agent 设置已保存', await wd.exec(AGENT_STATUS_JS));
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
    checks.check('the stored provider is one\'s own, named after the address', view?.ok?.apiProvider === 'openai-compatible' &&
      view.ok.apiGatewayKind === 'open_ai_compatible' && view.ok.apiModel === 'm-one', JSON.stringify(view));

    /** Reads the model list from the form; answers the status and what the provider was asked meanwhile. */
    const readModels = async () => {
      const before = provider.seen.length;
      const prior = await wd.exec(AGENT_STATUS_JS);
      await wd.clickWhenShown('[data-agent-action="models"]');
      const status = await until('the model list', () =>
        wd.exec(`const b = document.querySelector('[data-agent-action="models"]');
          const s = document.querySelector('[data-agent-status]').textContent;
          return !b.disabled && s !== arguments[0] ? s : null;`, [prior]));
      return { status, asked: provider.seen.slice(before) };
    };
    const listed = await readModels();
    checks.check('the model list comes from the typed provider with the saved key', listed.status === '读取到 2 个模型' && listed.asked.length > 0 &&
      listed.asked.every((s) => s.method === 'GET' && s.url.endsWith('/models') && s.auth === `Bearer ${KEY}`), JSON.stringify(listed));

    await wd.refresh();
    await until('the page after the reload', () => wd.exec('return document.querySelector("[data-mobrel-settings-toggle]") !== null;'));
    await openAgentSettings(wd);
    checks.check('after a reload one\'s own provider is still chosen', (await road()) === 'own');
    const kept = await keyState(wd);
    checks.check('after a reload the key is kept and masked', kept?.state === 'saved' && kept.hint.includes('····4821') && kept.value === '' && !kept.leaked,
      JSON.stringify(kept));
    const fields = await wd.exec(`return [arguments[0], arguments[1]].map((css) => document.querySelector(css).value);`,
      [field('agent-api-base-url'), field('agent-api-model')]);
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

    // Back to the wallet and to one's own provider again, a few times.
    for (let round = 1; round <= ROUNDS; round++) {
      await chooseRoute(wd, 'wallet');
      const walletSaved = await saveAgentForm(wd);
      const walletView = (await wd.invoke('agent_load_settings', {}))?.ok;
      checks.check(`round ${round}: the wallet is stored when chosen, the key kept`, walletSaved === 'Agent 设置已保存' &&
        walletView?.apiProvider === 'tarvenn-wallet' && walletView.hasApiKey === true && (await keyState(wd)) === null,
        `${walletSaved} ${JSON.stringify(walletView)}`);

      await chooseRoute(wd, 'own');
      const model = round % 2 ? 'm-two' : 'm-one';
      await retype(wd, field('agent-api-base-url'), provider.base);
      await retype(wd, field('agent-api-model'), model);
      const ownSaved = await saveAgentForm(wd);
      const ownView = (await wd.invoke('agent_load_settings', {}))?.ok;
      checks.check(`round ${round}: one's own provider is stored again with the saved key`, ownSaved === 'Agent 设置已保存' &&
        ownView?.apiProvider === 'openai-compatible' && ownView.apiModel === model && ownView.apiKeyLast4 === '4821' &&
        (await keyState(wd))?.state === 'saved', `${ownSaved} ${JSON.stringify(ownView)}`);
      const again = await readModels();
      checks.check(`round ${round}: the model list comes from one's own provider`, again.status === '读取到 2 个模型' &&
        again.asked.length > 0 && again.asked.every((s) => s.auth === `Bearer ${KEY}`), JSON.stringify(again));
    }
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
