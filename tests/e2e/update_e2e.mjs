// End-to-end test of the self-update in the real window: a minisign key made for this run, the
// update build of the application packaged twice (7.0.0 and a signed 7.0.1), 7.0.0 installed with
// scripts/install-release into a temporary HOME, and a manifest server on loopback whose first
// mirror answers 404. The user opens "关于软件" and asks "检查更新". The application is killed
// (kill -9) twice on the way, while the package downloads and once the install has begun to unpack:
// each time the installation still starts, as 7.0.0. The third run downloads, verifies and installs
// 7.0.1 and restarts into it; started again, the page reports 7.0.1, and a check finds nothing newer.
//
//   node update_e2e.mjs /path/to/quillory /path/to/quillory_update_e2e [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, symlinkSync, watch } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Checks, grabScreen, groupProcesses, launch, passIntro, run, until } from './harness.mjs';

// The first argument, the release build, is what every end-to-end test gets; this one packages the
// second.
const app = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-update-e2e.png');
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const checks = new Checks('update-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);
const OLD = '7.0.0';
const NEW = '7.0.1';

function shAsync(program, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    const timer = setTimeout(() => child.kill('SIGKILL'), 300_000);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else reject(new Error(`${program} ${args.join(' ')} failed (${code}): ${err}`));
    });
  });
}

function sh(program, args, options = {}) {
  const r = spawnSync(program, args, { encoding: 'utf8', timeout: 120_000, ...options });
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')} failed: ${r.stderr || r.error}`);
  return r.stdout;
}

/** The two release archives of the update build (made side by side), the newer one signed with a key made here. */
async function makePackages(work) {
  const build = join(work, 'build');
  mkdirSync(join(build, 'src', 'main'), { recursive: true });
  symlinkSync(app, join(build, 'src', 'main', 'quillory'));
  const pub = join(work, 'key.pub');
  const sec = join(work, 'key.sec');
  sh('minisign', ['-G', '-W', '-f', '-p', pub, '-s', sec], { input: '' });
  const make = async (version, signed) =>
    (
      await shAsync(join(repo, 'scripts', 'make-package'), [build, join(work, `out-${version}`)], {
        cwd: repo,
        env: { ...process.env, QUILLORY_PACKAGE_VERSION: version, ...(signed ? { MINISIGN_SECRET_KEY: sec } : {}) },
      })
    )
      .trim()
      .split('\n')
      .at(-1);
  const [older, newer] = await Promise.all([make(OLD, false), make(NEW, true)]);
  return { older, newer, pubkey: readFileSync(pub, 'utf8'), signature: readFileSync(`${newer}.minisig`, 'utf8') };
}

/** The manifest endpoint and two mirrors: the first answers 404, the second serves the package. */
function startUpdateServer(pkg) {
  const bytes = readFileSync(pkg.newer);
  // `stall`: the package stops after its first half and the connection stays open.
  const state = { requests: [], stall: false, halfSent: false, held: [] };
  const server = createServer((req, res) => {
    state.requests.push(`${req.method} ${req.url}`);
    const origin = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(
        JSON.stringify({
          version: NEW,
          notes: 'test release',
          signature: pkg.signature,
          sha256: createHash('sha256').update(bytes).digest('hex').toUpperCase(),
          size: bytes.length,
          urls: [`${origin}/mirror-a/quillory.tar.gz`, `${origin}/mirror-b/quillory.tar.gz`],
        }),
      );
    }
    if (req.url === '/mirror-b/quillory.tar.gz') {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bytes.length });
      if (!state.stall) return res.end(bytes);
      state.held.push(res);
      return res.write(bytes.subarray(0, bytes.length >> 1), () => (state.halfSent = true));
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not here');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

const TOAST = `return document.querySelector('.q-toast')?.textContent ?? '';`;
const VERSION = `return document.querySelector('[data-about-version]')?.textContent ?? null;`;

/** Settings, the system section, "关于软件". */
async function openAbout(wd) {
  await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  await until('the settings panel', () => wd.exec(`return Boolean(document.querySelector('[data-settings-section="system"]'));`));
  if (!(await wd.exec(`return Boolean(document.querySelector('[data-setting="about"]'));`))) {
    await wd.clickWhenShown('[data-settings-section="system"] .q-settings__section-header');
  }
  await wd.clickWhenShown('[data-setting="about"]');
  return until('the version in the about dialog', () => wd.exec(VERSION));
}

async function clickCheck(wd) {
  const found = await until('the check button', () =>
    wd.exec(`const b = [...document.querySelectorAll('.q-help__button')].find((e) => e.textContent === '检查更新');
             if (!b) return false; b.setAttribute('data-e2e-check', ''); return true;`),
  );
  check('the about dialog offers "检查更新"', found === true);
  await wd.clickWhenShown('[data-e2e-check]');
}

/** The process in the driver's group running the application, and what it runs. */
function appProcess(driverPid) {
  const [pid] = groupProcesses(driverPid, 'quillory');
  if (!pid) return null;
  try {
    return { pid, exe: readlinkSync(`/proc/${pid}/exe`) };
  } catch {
    return null;
  }
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'quillory-update-e2e-'));
  const pkg = await makePackages(work);
  const updates = await startUpdateServer(pkg);
  // The driver starts `<work>/bin/quillory`, a link to the installed launcher of the test's HOME.
  const launcher = join(work, 'bin', 'quillory');
  mkdirSync(dirname(launcher), { recursive: true });
  let root = '';
  const prepare = (env, home) => {
    for (const name of ['HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'http_proxy', 'https_proxy', 'all_proxy']) delete env[name];
    env.NO_PROXY = '127.0.0.1,localhost';
    env.QUILLORY_E2E_UPDATE_ENDPOINT = `http://127.0.0.1:${updates.port}/latest.json`;
    env.QUILLORY_E2E_UPDATE_PUBKEY = pkg.pubkey;
    sh(join(repo, 'scripts', 'install-release'), [pkg.older], { env: { ...env, HOME: home } });
    root = join(home, '.local', 'lib', 'quillory');
    symlinkSync(join(home, '.local', 'bin', 'quillory'), launcher);
  };
  const session = await launch(launcher, checks, { prefix: 'quillory-update-e2e-home-', prepare });
  const { wd, env } = session;
  try {
    check('the old release is installed and current', readlinkSync(join(root, 'current')) === `versions/${OLD}`);
    const oldExe = join(root, 'versions', OLD, 'bin', 'quillory');
    const newExe = join(root, 'versions', NEW, 'bin', 'quillory');
    const versions = join(root, 'versions');

    /** The page up, "关于软件" open: the version it reports. */
    const startedVersion = async () => {
      await until('the main window', () => wd.exec(`return Boolean(document.querySelector('[data-mobrel-settings-toggle]'));`));
      await passIntro(wd);
      return openAbout(wd);
    };
    /** The application killed as a crash or a power cut would; then started again by the user. */
    const killAndStart = async (pid) => {
      process.kill(pid, 'SIGKILL');
      await session.restart();
      return startedVersion();
    };
    const installationWhole = () => {
      const current = readlinkSync(join(root, 'current'));
      const dir = join(root, current);
      return existsSync(join(dir, 'bin', 'quillory')) && existsSync(join(dir, 'VERSION')) ? current : null;
    };

    const before = await startedVersion();
    check('the page reports the installed version', before === `v${OLD}`, String(before));

    // 1. Killed while the package downloads (the mirror holds the second half back).
    updates.state.stall = true;
    await clickCheck(wd);
    await until('half of the package sent', () => updates.state.halfSent, 120_000);
    const downloading = appProcess(session.driverPid);
    check('the application runs the old release while it downloads', downloading?.exe === oldExe, JSON.stringify(downloading));
    const afterDownloadKill = await killAndStart(downloading.pid);
    for (const res of updates.state.held.splice(0)) res.destroy();
    updates.state.stall = false;
    check('killed during the download, the installation still starts as the old release', afterDownloadKill === `v${OLD}` && installationWhole() === `versions/${OLD}`, `${afterDownloadKill} ${installationWhole()}`);

    // 2. Killed as soon as the install begins to unpack beside the versions.
    let unpacking = null;
    const watcher = watch(versions, (_kind, name) => {
      if (unpacking || !String(name ?? '').startsWith('.incoming-')) return;
      unpacking = appProcess(session.driverPid);
      if (unpacking) process.kill(unpacking.pid, 'SIGKILL');
    });
    try {
      await clickCheck(wd);
      await until('the install to begin', () => unpacking, 180_000);
    } finally {
      watcher.close();
    }
    check('the unpack had begun in a hidden folder', readdirSync(versions).some((n) => n.startsWith('.incoming-')), JSON.stringify(readdirSync(versions)));
    check('killed while unpacking, current still names the whole old release', installationWhole() === `versions/${OLD}` && !existsSync(newExe), `${installationWhole()} ${JSON.stringify(readdirSync(versions))}`);
    await session.restart();
    const afterUnpackKill = await startedVersion();
    check('and the installation starts as the old release', afterUnpackKill === `v${OLD}`, String(afterUnpackKill));

    // 3. The whole update.
    await clickCheck(wd);
    // The run ends in the restart: the same process runs the new version's executable.
    // The page's first automatic check (15 s after start) may have begun the run before the click
    // on a slow machine; such a run asks before it restarts, and the user says yes.
    const xdo = (...args) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 10_000 });
    let asked = false;
    const restarted = await until('the restart into the new version', () => {
      const p = appProcess(session.driverPid);
      if (p && p.exe === newExe) return p;
      const question = xdo('search', '--onlyvisible', '--name', '^更新已安装$').stdout.trim().split('\n').filter(Boolean)[0];
      if (question && !asked) {
        asked = true;
        log('the automatic check asks to restart: yes');
        xdo('windowactivate', '--sync', question);
        xdo('key', '--window', question, 'Return');
      }
      return null;
    }, 180_000).catch(() => null);
    check('the application restarted into the new release', Boolean(restarted), JSON.stringify(appProcess(session.driverPid)));
    check('current names the new release, the old one stays', readlinkSync(join(root, 'current')) === `versions/${NEW}` && spawnSync('test', ['-x', oldExe]).status === 0);
    check('the new install cleared what the interrupted one left', !readdirSync(versions).some((n) => n.startsWith('.')), JSON.stringify(readdirSync(versions)));
    check('the first mirror was tried, the second served the package', updates.state.requests.includes('GET /mirror-a/quillory.tar.gz') && updates.state.requests.includes('GET /mirror-b/quillory.tar.gz'), JSON.stringify(updates.state.requests));

    // Started again as a user would: the page reports the new version and finds nothing newer.
    if (restarted) process.kill(restarted.pid, 'SIGTERM');
    await session.restart();
    const after = await startedVersion();
    check('the page reports the new version', after === `v${NEW}`, String(after));
    const manifestsBefore = updates.state.requests.filter((r) => r === 'GET /latest.json').length;
    await clickCheck(wd);
    const toast = await until('the up-to-date answer', async () => ((await wd.exec(TOAST)) === '当前已是最新版本' ? true : null)).catch(() => null);
    check('a second check finds nothing newer', Boolean(toast), await wd.exec(TOAST));
    check('and asked the manifest again', updates.state.requests.filter((r) => r === 'GET /latest.json').length > manifestsBefore);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    await session.stop();
    for (const res of updates.state.held) res.destroy();
    updates.server.close();
    rmSync(work, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'xdotool', 'minisign', 'convert', 'desktop-file-validate', 'appstreamcli'],
  binaries: [['update build of the application', app]],
  main,
});
