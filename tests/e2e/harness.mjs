// Pieces for end-to-end checks of the real executable: a private Xvfb, WebKitWebDriver on
// loopback, a temporary HOME, and a small WebDriver client.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { deflateSync } from 'node:zlib';

export const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function which(program) {
  const r = spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

// ---- test images: small PNG gradients ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

export function png(width, height, [r0, g0, b0], [r1, g1, b1]) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    raw[row] = 0;
    for (let x = 0; x < width; x++) {
      const t = (x / width + y / height) / 2;
      const o = row + 1 + x * 3;
      raw[o] = Math.round(r0 + (r1 - r0) * t);
      raw[o + 1] = Math.round(g0 + (g1 - g0) * t);
      raw[o + 2] = Math.round(b0 + (b1 - b0) * t);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** Counts checks and prints one line each. */
export class Checks {
  constructor(tag) {
    this.tag = tag;
    this.passes = 0;
    this.failures = 0;
  }
  log(...args) {
    console.log(`[${this.tag}]`, ...args);
  }
  check(name, ok, detail = '') {
    if (ok) {
      this.passes += 1;
      this.log(`ok   ${name}`);
    } else {
      this.failures += 1;
      this.log(`FAIL ${name} ${detail}`);
    }
    return ok;
  }
}

/**
 * The least time a wait for a state is given, whatever figure a caller names: on a loaded machine
 * a state only comes later, and a wait that ends early when it comes costs nothing when it is quick.
 */
export const MIN_WAIT_MS = 60_000;

/**
 * Polls `fn` until it gives a truthy value (the state waited for), at least MIN_WAIT_MS long. The
 * pauses between polls grow from `stepMs` to a second, so that a long wait does not take the
 * machine from the application it waits for.
 */
export async function until(what, fn, timeoutMs = MIN_WAIT_MS, stepMs = 100) {
  const deadline = Date.now() + Math.max(timeoutMs, MIN_WAIT_MS);
  let last;
  let pause = stepMs;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(pause);
    pause = Math.min(Math.max(pause, Math.round(pause * 1.5)), Math.max(stepMs, 1_000));
  }
  throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

function startXvfb(children) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-noreset', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
      detached: true,
    });
    children.push(xvfb);
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), MIN_WAIT_MS);
    xvfb.stdio[3].on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${out.trim()}`);
      }
    });
    // A display that goes away mid-test shows up only as an application that cannot open it.
    xvfb.on('exit', (code, sig) => {
      if (sig !== 'SIGTERM' && sig !== 'SIGKILL') console.error(`[harness] Xvfb exited (${code ?? sig})`);
      reject(new Error(`Xvfb exited with ${code ?? sig}`));
    });
  });
}

export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // One command of the driver; a page busy on a loaded machine answers late, not never.
      signal: AbortSignal.timeout(180_000),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }
  s(path) {
    return `/session/${this.session}${path}`;
  }
  async newSession(binary, extraArgs = []) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...extraArgs] } } },
    });
    this.session = value.sessionId;
    return value;
  }
  /** Reloads the page as the driver's own navigation, answered once the new page has loaded (a
   * reload started from a script can leave a script call of the old page unanswered). */
  refresh() {
    return this.request('POST', this.s('/refresh'), {});
  }
  exec(script, args = []) {
    return this.request('POST', this.s('/execute/sync'), { script, args });
  }
  execAsync(script, args = []) {
    return this.request('POST', this.s('/execute/async'), { script, args });
  }
  /** One bridge call from the page, as the shell module makes it: {ok} or {err}. */
  invoke(cmd, args = {}) {
    return this.execAsync(
      `const [cmd, args, done] = arguments;
       window.webkit.messageHandlers.quillory.postMessage({cmd, args})
         .then((r) => done(typeof r === 'string' ? JSON.parse(r) : {thrown: 'not JSON text: ' + JSON.stringify(r)}),
               (e) => done({thrown: String(e)}));`,
      [cmd, args],
    );
  }
  async find(css) {
    const found = await this.request('POST', this.s('/element'), { using: 'css selector', value: css });
    const id = found?.[ELEMENT_KEY] ?? Object.values(found ?? {})[0];
    if (typeof id !== 'string') throw new Error(`no element for ${css}: ${JSON.stringify(found)}`);
    return id;
  }
  clickElement(id) {
    return this.request('POST', this.s(`/element/${id}/click`), {});
  }
  async click(css) {
    await this.clickElement(await this.find(css));
  }
  sendKeys(id, text) {
    return this.request('POST', this.s(`/element/${id}/value`), { text });
  }
  doubleClick(id) {
    return this.request('POST', this.s('/actions'), {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: { [ELEMENT_KEY]: id }, x: 0, y: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
  }
  /**
   * Clicks once the element has its full size (entrance animations have run) and nothing covers its
   * centre. The driver checks the element again when it clicks; when it refuses (the element was
   * re-rendered between the look-up and the click, or a toast passing over it covers it) no click
   * reached the page, and the click is made once the element shows again.
   */
  async clickWhenShown(css, timeoutMs = MIN_WAIT_MS) {
    const deadline = Date.now() + Math.max(timeoutMs, MIN_WAIT_MS);
    for (;;) {
      // The page says why the element is not clickable yet, so that a time-out names the cause.
      let why = '';
      await until(
        `${css} to show`,
        async () => {
          why = await this.exec(
            `const e = document.querySelector(arguments[0]);
             if (!e) return 'absent';
             e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
             const r = e.getBoundingClientRect();
             if (!(r.width > 0 && r.height > 0)) return 'no size';
             const moving = document.getAnimations().find((a) => a.playState === 'running' && a.effect?.target?.contains?.(e));
             if (moving) return 'animating ' + (moving.animationName || moving.id || 'an ancestor') + ' on ' + moving.effect.target.className;
             const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
             if (top && (e === top || e.contains(top))) return '';
             return top ? 'covered by ' + top.tagName.toLowerCase() + '.' + String(top.className).replace(/ +/g, '.') : 'off the page';`,
            [css],
          );
          return why === '';
        },
        deadline - Date.now(),
      ).catch((error) => {
        throw new Error(`${error.message}: ${why}`);
      });
      try {
        await this.click(css);
        return;
      } catch (error) {
        const refused = /not interactable|click intercepted|stale element/.test(String(error));
        if (!refused || Date.now() > deadline) throw error;
      }
    }
  }
  currentWindow() {
    return this.request('GET', this.s('/window'));
  }
  windows() {
    return this.request('GET', this.s('/window/handles'));
  }
  switchTo(handle) {
    return this.request('POST', this.s('/window'), { handle });
  }
  /** The window handles by the label of the page in them. */
  async windowsByLabel() {
    const back = await this.currentWindow();
    const byLabel = {};
    for (const h of await this.windows()) {
      await this.switchTo(h);
      const label = await this.exec('return window.__QUILLORY__ && window.__QUILLORY__.label;');
      if (label) byLabel[label] = h;
    }
    await this.switchTo(back);
    return byLabel;
  }
  /**
   * The handle of the page of window `label` once it has one: a window created hidden gets its
   * page when it is first shown.
   */
  pageOf(label, timeoutMs = 20_000) {
    return until(`the page of ${label}`, async () => (await this.windowsByLabel())[label] ?? null, timeoutMs);
  }
  screenshot() {
    return this.request('GET', this.s('/screenshot'));
  }
  async close() {
    if (this.session) await this.request('DELETE', this.s('')).catch(() => {});
    this.session = null;
  }
}

/**
 * The start-up intro covers the main window at every load of its page; accept it as a user would.
 * Waits for the page to say which it is: the card is up, or the intro has ended (or never showed).
 * The card also ends by itself after its 15 s, so a click that finds it gone has nothing to accept.
 */
export async function passIntro(wd) {
  const state = () =>
    wd.exec(`if (window.__mobrelLaunchIntroDone === true) return 'done';
             return document.querySelector('.q-intro__accept') ? 'card' : null;`);
  if ((await until('the start-up intro or its end', state)) === 'card') {
    await wd.click('.q-intro__accept').catch(async (error) => {
      if ((await state()) !== 'done') throw error;
    });
  }
  await until('the intro to close', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-mobrel-intro]'));`)));
}

/** Grabs the whole X screen (ImageMagick `import`), as a user would see it. */
export function grabScreen(env, file) {
  return spawnSync('import', ['-window', 'root', file], { env, timeout: 20_000 });
}

// Kill functions of the launches still up, for the watchdog, a crash and a signal.
const live = new Set();

// A child leads a process group of its own. Once the leader has exited and been reaped, its
// number is free: on a busy machine the numbers wrap within minutes and it may lead another
// test's group (its display, its driver). A living process of that number is then not ours, and
// the group is left alone.
function groupIsOurs(child) {
  const exited = child.exitCode !== null || child.signalCode !== null;
  return !exited || !existsSync(`/proc/${child.pid}`);
}

function groupAlive(child) {
  if (!groupIsOurs(child)) return false;
  try {
    process.kill(-child.pid, 0);
    return true;
  } catch {
    return false;
  }
}

function signalGroup(child, sig) {
  if (!groupIsOurs(child)) return;
  try {
    process.kill(-child.pid, sig);
  } catch {
    try {
      child.kill(sig);
    } catch {}
  }
}

for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    for (const kill of live) kill();
    process.exit(1);
  });
}
process.on('exit', () => {
  for (const kill of live) kill();
});

/**
 * Waits until the value `js` gives (a page script returning JSON-able data) is the same across two
 * animation frames: the view has stopped changing (a scroll, a fit, a layout after a change).
 */
export async function steady(wd, what, js, args = []) {
  await until(what, () =>
    wd.execAsync(
      `const args = [...arguments].slice(0, -1);
       const done = arguments[arguments.length - 1];
       const read = () => JSON.stringify((function () { ${js} }).apply(null, args));
       const first = read();
       requestAnimationFrame(() => requestAnimationFrame(() => done(read() === first)));`,
      args,
    ),
  );
}

/**
 * Waits until nothing on the page is animating (finite animations and transitions have run) and a
 * frame has been drawn since: what a screenshot or a pointer aimed at a moving thing needs.
 */
export function stillPage(wd) {
  return until('the page to stand still', () =>
    wd.execAsync(
      `const done = arguments[0];
       const moving = document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
       if (moving) return done(false);
       requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
    ),
  );
}

/** The ids of the processes in process group `group` whose name starts with `name`. */
export function groupProcesses(group, name) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === group && comm.startsWith(name)) found.push(Number(entry));
    } catch {
      // the process ended while the list was read
    }
  }
  return found;
}

// Binds each folder read-only over itself, then runs the program ("$@") in that namespace.
const BIND_READ_ONLY =
  'n=$1; shift; i=0; while [ $i -lt $n ]; do mount --bind -o ro "$1" "$1" || exit 97; shift; i=$((i+1)); done; exec "$@"';

/**
 * Makes `folders` read-only for a program started through `wrap(program, args)`: a read-only bind
 * in a mount namespace of the program's own, which refuses root as well (EROFS); as another user,
 * in a user namespace of its own when the system allows one, else by taking away the write bits
 * (EACCES), which `thaw` gives back. Nothing outside the program sees the binds.
 */
function freezeFolders(folders, checks) {
  const none = { wrap: (program, args) => [program, args], thaw: () => {} };
  if (folders.length === 0) return none;
  const root = process.getuid?.() === 0;
  const namespace = root ? ['-m', '--propagation', 'private'] : ['-r', '-m', '--propagation', 'private'];
  const probe = spawnSync('unshare', [...namespace, 'sh', '-c', BIND_READ_ONLY, 'sh', String(folders.length), ...folders, 'true'], {
    stdio: 'ignore',
    timeout: 10_000,
  });
  if (probe.status === 0) {
    checks.log(`read-only binds in a mount namespace${root ? '' : ' of a user namespace'}: ${folders.join(', ')}`);
    return {
      wrap: (program, args) => ['unshare', [...namespace, 'sh', '-c', BIND_READ_ONLY, 'sh', String(folders.length), ...folders, program, ...args]],
      thaw: () => {},
    };
  }
  if (root) throw new Error('no mount namespace for the read-only folders (root writes through permission bits)');
  for (const folder of folders) spawnSync('chmod', ['-R', 'a-w', folder], { stdio: 'ignore' });
  checks.log(`read-only by permission bits: ${folders.join(', ')}`);
  return { ...none, thaw: () => folders.forEach((folder) => spawnSync('chmod', ['-R', 'u+w', folder], { stdio: 'ignore' })) };
}

/**
 * Starts the application under WebDriver with a temporary HOME and XDG folders (and a private
 * Xvfb when there is no display). `prepare(env, home)` runs before anything starts; `args`
 * follow "--automation" on the command line. `readOnly(env, home)` names folders that the driver
 * and the application see read-only (see `freezeFolders`). Gives the driver and a stop function.
 */
export async function launch(app, checks, { prefix = 'quillory-e2e-', prepare, args = [], readOnly } = {}) {
  const children = [];
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  mkdirSync(home, { recursive: true });
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  // The phone receiver's fixed ports are taken by whichever application starts first, so each
  // test's application listens on a loopback address of its own.
  const mobileAddress = `127.3.${(process.pid % 250) + 1}.1`;
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_RUNTIME_DIR: runtime,
    NO_AT_BRIDGE: '1',
    // The phone receiver listens on loopback only, and pairs with a documentation address.
    QUILLORY_MOBILE_BIND_ADDRESS: mobileAddress,
    QUILLORY_MOBILE_LAN_ADDRESS: '192.0.2.10',
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // Every child leads a process group of its own, so that stopping it also stops what it
  // started (the driver starts the application).
  const signal = signalGroup;
  let thaw = () => {};
  const stop = async () => {
    live.delete(kill);
    for (const child of [...children].reverse()) signal(child, 'SIGTERM');
    const deadline = Date.now() + 3000;
    while (Date.now() < deadline && children.some((c) => groupAlive(c))) await sleep(100);
    for (const child of children) if (groupAlive(child)) signal(child, 'SIGKILL');
    const killed = Date.now() + 3000;
    while (Date.now() < killed && children.some((c) => groupAlive(c))) await sleep(50);
    // A web process that outlives the application a moment (it leaves on its own once the
    // application's connection closes) may still write its caches under HOME: removal is tried
    // again a few times, and a folder still in use is left to the system's temporary clean-up.
    thaw();
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (error) {
      console.error(`[harness] could not remove ${root}: ${error.message}`);
    }
  };
  const kill = () => {
    for (const child of children) signal(child, 'SIGKILL');
  };
  live.add(kill);
  try {
    if (prepare) await prepare(env, home);
    if (!env.DISPLAY) {
      env.DISPLAY = await startXvfb(children);
      checks.log(`started Xvfb on ${env.DISPLAY}`);
    }
    const port = await freePort();
    const driverArgs = [`--port=${port}`, '--host=local'];
    const frozen = freezeFolders(readOnly ? readOnly(env, home) : [], checks);
    thaw = frozen.thaw;
    const [program, programArgs] = frozen.wrap('WebKitWebDriver', driverArgs);
    const driver = spawn(program, programArgs, {
      env,
      stdio: ['ignore', 'inherit', 'inherit'],
      detached: true,
    });
    children.push(driver);
    const wd = new WebDriver(port);
    await until('WebKitWebDriver', () => wd.request('GET', '/status').then((v) => v.ready !== undefined), 15_000);
    await wd.newSession(app, args);
    // A restart as a user makes one: the application quits, and only once its process is gone is
    // it started again (a start beside a running one would hand over to it).
    const appName = basename(app).slice(0, 15);
    const restart = async () => {
      await wd.close();
      await until('the application to exit', () => groupProcesses(driver.pid, appName).length === 0);
      await wd.newSession(app, args);
    };
    return { wd, env, home, stop, kill, restart, driverPid: driver.pid, mobileAddress };
  } catch (error) {
    kill();
    await stop();
    throw error;
  }
}

/** A self-signed certificate for 127.0.0.1 and localhost in `dir`: {key, cert} paths. */
export function makeCertificate(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  const made = spawnSync(
    'openssl',
    ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
     '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost', '-addext', 'basicConstraints=critical,CA:TRUE'],
    { stdio: 'ignore', timeout: 60_000 },
  );
  if (made.status !== 0) throw new Error('openssl could not make the test certificate');
  return { key, cert };
}

/** A D-Bus session with gnome-keyring unlocked in it, both ended by `stop`. */
export async function startSecretService(dir) {
  const socket = join(dir, 'bus');
  const address = `unix:path=${socket}`;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', `--address=${address}`], { stdio: 'ignore', detached: true });
  await until('the D-Bus session', () => existsSync(socket), 15_000);
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: dir, XDG_DATA_HOME: join(dir, 'data'), XDG_RUNTIME_DIR: dir };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
    detached: true,
  });
  keyring.stdin.end('test-password');
  await until('gnome-keyring on the bus', () => {
    const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8', timeout: 10_000 });
    return r.stdout?.includes('boolean true');
  });
  const stop = () => {
    for (const child of [keyring, bus]) signalGroup(child, 'SIGTERM');
  };
  return { address, stop };
}

/**
 * The time a whole test script may take: what CTest gives it (QUILLORY_E2E_TIME_LIMIT_S, its
 * TIMEOUT less a margin for the clean-up), else 15 minutes when run by hand. It only ends a test
 * that hangs; a slow machine stays inside it.
 */
export function timeLimitMs(env = process.env, byHandMs = 900_000) {
  const seconds = Number(env.QUILLORY_E2E_TIME_LIMIT_S);
  return Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : byHandMs;
}

/**
 * Runs one test script: skips (77) when a tool is missing, fails when a binary is, gives up at its
 * time limit (stopping what it started), and exits 0 only when every check passed. The limit and
 * the time taken are printed. `totalMs` is the limit of a program run by hand (benchmarks).
 */
export function run({ checks, totalMs, tools, binaries, main }) {
  const limitMs = timeLimitMs(process.env, totalMs);
  const started = Date.now();
  const took = () => `${((Date.now() - started) / 1000).toFixed(1)} s of a ${limitMs / 1000} s limit`;
  const killAll = () => {
    for (const kill of live) kill();
  };
  const body = async () => {
    for (const tool of tools) {
      if (!which(tool)) {
        checks.log(`skipped: ${tool} is not installed`);
        return 77;
      }
    }
    for (const [what, path] of binaries) {
      if (!path || !existsSync(path)) {
        checks.log(`the ${what} binary is missing: ${path}`);
        return 1;
      }
    }
    checks.log(`time limit ${limitMs / 1000} s`);
    await main();
    checks.log(`${checks.passes} passed, ${checks.failures} failed in ${took()}`);
    return checks.failures === 0 ? 0 : 1;
  };
  const watchdog = setTimeout(() => {
    checks.log(`gave up at its time limit: ${took()} (${checks.passes} passed, ${checks.failures} failed so far)`);
    killAll();
    process.exit(1);
  }, limitMs);
  body()
    .then((code) => {
      clearTimeout(watchdog);
      process.exit(code);
    })
    .catch((e) => {
      checks.log(`error: ${e.stack ?? e}`);
      killAll();
      checks.log(`${checks.passes} passed, ${checks.failures + 1} failed in ${took()}`);
      process.exit(1);
    });
}
