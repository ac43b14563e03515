// End-to-end check of the canvas's "AI API 设置" panel in the real window, with a real Secret
// Service (gnome-keyring in a D-Bus session of this test): the user types keys and headers for
// several providers over a few rounds (opening and closing the panel, changing and clearing a
// key), restarts, and finds each key back, masked; the keys are in the keyring (read by a
// second process, tools/invoke) and in no file and no local storage of the application. Every
// provider points at a fake gateway on loopback, which the panel's automatic model-list refresh
// reaches with the typed key; nothing leaves the machine.
//
//   node ai_settings_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { enterBoard, imageNode, invokeLines, makeImages, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, launch, passIntro, run, startSecretService, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-ai-settings-e2e.png');
const checks = new Checks('ai-settings-e2e');
const ROUNDS = 3;
const PROVIDERS = ['zorv-chat', 'new-api', 'custom', 'mikoto'];
const SECRET_NAMES = [...PROVIDERS.map((p) => `key.${p}`), 'key.new-api.video', 'headers.custom'];

const q = (name) => `[data-ai-settings="${name}"]`;
const CTRL = '\uE009';
const RELEASE = '\uE000';
const BACKSPACE = '\uE003';

/** A gateway on loopback: its model list, every request's path and key recorded. */
async function startFakeGateway() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, tenant: req.headers['x-tenant'] ?? null });
    req.resume();
    res.writeHead(req.url.endsWith('/models') ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ data: [{ id: 'gpt-image-2' }, { id: 'gemini-3-pro-image' }, { id: 'veo-3.1' }] }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, requests, base: `http://127.0.0.1:${server.address().port}/v1` };
}

const keyFor = (provider, round) => `sk-${provider}-r${round}-${'x'.repeat(8)}`;

async function openPanel(wd) {
  if (await wd.exec(`return Boolean(document.querySelector('${q('panel')}'));`)) return;
  await wd.clickWhenShown('[data-canvas-tool-button="ai-settings"]');
  await until('the AI settings panel', () => wd.exec(`return Boolean(document.querySelector('${q('panel')}'));`), 10_000);
  await until('the stored keys to load', () => wd.exec(`return document.querySelector('${q('key')}')?.disabled === false;`), 20_000);
}

async function closePanel(wd) {
  await wd.clickWhenShown('.q-ai-settings__close');
  await until('the panel to close', async () => !(await wd.exec(`return Boolean(document.querySelector('${q('panel')}'));`)), 10_000);
}

/** Picks a provider in the select as a user's choice reaches React. */
async function chooseProvider(wd, provider) {
  await wd.exec(
    `const select = document.querySelector(arguments[0]);
     const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
     set.call(select, arguments[1]);
     select.dispatchEvent(new Event('change', { bubbles: true }));
     return true;`,
    [q('provider'), provider],
  );
  await until(`provider ${provider}`, () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [q('provider'), provider]), 5_000);
}

/** Replaces a field's text by typing: select all, delete, then the new text. */
async function retype(wd, name, text) {
  await wd.clickWhenShown(q(name));
  const id = await wd.find(q(name));
  await wd.sendKeys(id, `${CTRL}a${RELEASE}${BACKSPACE}`);
  if (text) await wd.sendKeys(id, text);
  await until(`${name} to read ${text ? 'the new text' : 'empty'}`, () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [q(name), text]), 5_000);
}

function keyring(env) {
  const r = invokeLines(invokeTool, env, [{ cmd: 'get_canvas_ai_secrets', args: { names: SECRET_NAMES } }]);
  return r.replies[0]?.ok ?? null;
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-ai-settings-e2e-'));
  const secrets = await startSecretService(dir);
  const gateway = await startFakeGateway();
  const session = await launch(app, checks, {
    prefix: 'quillory-ai-settings-e2e-',
    prepare: (env, home) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      const [image] = makeImages(join(home, 'Pictures'), 1);
      writeCanvas(invokeTool, env, [imageNode('img-a', image, 200, 200)]);
    },
  });
  const { wd, env, home } = session;
  const expected = {};
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await enterBoard(wd);
    // The ZORV address has no field in the panel: it is a stored setting.
    await wd.exec('localStorage.setItem(arguments[0], arguments[1]); return true;', ['mobrel_canvas_ai_endpoint_zorv-chat', gateway.base]);

    for (let round = 1; round <= ROUNDS; round += 1) {
      await openPanel(wd);
      for (const provider of PROVIDERS) {
        await chooseProvider(wd, provider);
        if (round === 1 && provider !== 'zorv-chat') await retype(wd, 'endpoint', gateway.base);
        const key = keyFor(provider, round);
        await retype(wd, 'key', key);
        expected[`key.${provider}`] = key;
        // The list refresh follows a pause in typing; a user reads the hint before moving on.
        await until(`round ${round}: the ${provider} list read with the new key`, () =>
          gateway.requests.some((r) => r.url.endsWith('/models') && r.auth === `Bearer ${key}`), 20_000, 200);
        if (provider === 'new-api') {
          const video = `vk-video-r${round}-yyyyyy`;
          await retype(wd, 'video-key', video);
          expected['key.new-api.video'] = video;
        }
        if (provider === 'custom') {
          const headers = `{"X-Tenant":"tenant-secret-r${round}"}`;
          await retype(wd, 'headers', headers);
          expected['headers.custom'] = headers;
          await until(`round ${round}: the custom list read with the headers`, () =>
            gateway.requests.some((r) => r.tenant === `tenant-secret-r${round}`), 20_000, 200);
        }
      }
      // Back on a provider: the field shows its key again, masked.
      await chooseProvider(wd, 'zorv-chat');
      const shown = await wd.exec(`const k = document.querySelector('${q('key')}'); return [k.type, k.value];`);
      checks.check(`round ${round}: the key field is masked and holds the key`, shown[0] === 'password' && shown[1] === keyFor('zorv-chat', round), JSON.stringify(shown));
      await closePanel(wd);
      await until(`round ${round}: every value in the keyring`, () => {
        const stored = keyring(env);
        return stored !== null && SECRET_NAMES.every((n) => stored[n] === (expected[n] ?? ''));
      }, 30_000, 500);
      checks.check(`round ${round}: the keyring holds the typed values`, true);
      checks.check(`round ${round}: each provider's list was read with its key`, true);
    }
    checks.check('the custom headers reach the gateway', gateway.requests.some((r) => r.tenant === `tenant-secret-r${ROUNDS}`));
    await openPanel(wd);
    await chooseProvider(wd, 'custom');
    await until('the model hint', () => wd.exec(`return document.querySelector('${q('model-hint')}')?.textContent === '已读取 3 个模型';`), 20_000);
    checks.check('the panel names the models it read', true);
    await closePanel(wd);

    // Clearing a key removes it from the keyring.
    await openPanel(wd);
    await chooseProvider(wd, 'mikoto');
    await retype(wd, 'key', '');
    delete expected['key.mikoto'];
    await until('the cleared key to leave the keyring', () => keyring(env)?.['key.mikoto'] === '', 30_000, 500);
    checks.check('a cleared key is gone from the keyring', true);

    const shot = await wd.screenshot().catch(() => null);
    if (shot) {
      writeFileSync(screenshot, Buffer.from(shot, 'base64'));
      checks.log(`screenshot: ${screenshot}`);
    }

    // Restart: every key comes back, masked.
    await session.restart();
    await until('the main page after the restart', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await enterBoard(wd);
    await openPanel(wd);
    for (const provider of PROVIDERS) {
      await chooseProvider(wd, provider);
      const want = expected[`key.${provider}`] ?? '';
      await until(`the ${provider} key after the restart`, () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [q('key'), want]), 10_000);
      const type = await wd.exec(`return document.querySelector('${q('key')}').type;`);
      checks.check(`after a restart the ${provider} key is back and masked`, type === 'password');
    }
    await chooseProvider(wd, 'custom');
    checks.check('the headers came back', (await wd.exec(`return document.querySelector('${q('headers')}').value;`)) === expected['headers.custom']);

    const storage = await wd.exec('return JSON.stringify({ ...localStorage });');
    const values = Object.values(expected);
    checks.check('no key or header value is in local storage', values.every((v) => !storage.includes(v.replace(/"/g, '\\"')) && !storage.includes(v)));
    for (const secret of [...values, 'tenant-secret-r']) {
      const leaked = spawnSync('grep', ['-rl', '--', secret, home], { encoding: 'utf8', timeout: 60_000 });
      checks.check(`"${secret.slice(0, 16)}…" is in no file of the application`, leaked.stdout.trim() === '', leaked.stdout);
    }
  } finally {
    await session.stop();
    secrets.stop();
    gateway.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [
    ['application', app],
    ['invoke tool', invokeTool],
  ],
  main,
});
