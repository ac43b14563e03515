// End-to-end test of the desktop shell: the real executable under Xvfb, driven through
// WebKitWebDriver on loopback, with a temporary HOME.
//
//   node shell_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const screenshot = process.argv[3] ?? join(tmpdir(), 'quillory-e2e.png');
const checks = new Checks('e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

// The WebKit web processes of the application started for this HOME.
function ownWebProcesses(home) {
  let count = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home}`)) continue;
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('WebKitWebProces')) count += 1;
    } catch {
      // the process ended meanwhile
    }
  }
  return count;
}

// Whether the display offers direct rendering (as the application decides it), or null when
// xdpyinfo cannot tell.
function rendersDirectly(env) {
  const r = spawnSync('xdpyinfo', ['-display', env.DISPLAY], { env, encoding: 'utf8', timeout: 20_000 });
  if (r.status !== 0) return null;
  if (env.LIBGL_ALWAYS_SOFTWARE && env.LIBGL_ALWAYS_SOFTWARE !== '0') return false;
  return /^\s+(DRI3|DRI2|NV-GLX)$/m.test(r.stdout);
}

// Whether each web process of this HOME was started to paint on the CPU (and to show videos
// without the GL sink, and to draw without compositing).
function webProcessesPaintOnCpu(home) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const environ = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (!environ.includes(`HOME=${home}`)) continue;
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('WebKitWebProces')) continue;
      found.push(['WEBKIT_SKIA_ENABLE_CPU_RENDERING=1', 'WEBKIT_GST_DISABLE_GL_SINK=1', 'WEBKIT_DISABLE_COMPOSITING_MODE=1'].every((v) => environ.includes(v)));
    } catch {
      // the process ended meanwhile
    }
  }
  return found;
}

async function main() {
  const session = await launch(app, checks);
  const { wd, env, home } = session;
  try {
    log('session started');

    // main loads the embedded page from the application's own origin.
    const href = await until('the main page', async () => {
      const v = await wd.exec('return document.readyState === "complete" ? location.href : null;');
      return v;
    });
    check('main loads the embedded page', href.startsWith('quillory://localhost/'), href);
    const label = await wd.exec('return window.__QUILLORY__ && window.__QUILLORY__.label;');
    check('the driven window is main', label === 'main', String(label));

    // Without direct rendering (Xvfb has none) the pages paint on the CPU, not through Mesa's
    // software rasterizer.
    const direct = rendersDirectly(env);
    if (direct !== null && !process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING && !process.env.WEBKIT_GST_DISABLE_GL_SINK && !process.env.WEBKIT_DISABLE_COMPOSITING_MODE) {
      const cpu = webProcessesPaintOnCpu(home);
      check(
        `the web processes paint on the CPU exactly when the display has no direct rendering (${direct ? 'it has' : 'none'})`,
        cpu.length > 0 && cpu.every((onCpu) => onCpu === !direct),
        JSON.stringify(cpu),
      );
    }

    const caps = await wd.invoke('get_platform_capabilities');
    check('invoke gets get_platform_capabilities back', caps?.ok?.platform === 'linux', JSON.stringify(caps));

    const unknown = await wd.invoke('no_such_command', {});
    check('an unknown command is rejected', unknown?.err === 'Command no_such_command not found', JSON.stringify(unknown));

    const refused = await wd.invoke('plugin:window|set_always_on_top', { value: true });
    check('a plugin command outside the permission set is refused', typeof refused?.err === 'string' && refused.err.includes('not allowed'), JSON.stringify(refused));

    const version = await wd.invoke('plugin:app|version');
    check('the shell reports the version', version?.ok === '7.0.0', JSON.stringify(version));

    const size = await wd.invoke('plugin:window|inner_size');
    check('main is 960 x 800', size?.ok?.width === 960 && size?.ok?.height === 800, JSON.stringify(size));
    const edge = await wd.invoke('plugin:window|is_visible', { label: 'edge' });
    check('edge exists and is hidden', edge?.ok === false, JSON.stringify(edge));

    // Events: record what reaches this page, then emit to main through the plugin path.
    await wd.exec(`
      window.__e2e = [];
      const routed = window.__quillory_event;
      window.__quillory_event = (n, p) => { window.__e2e.push([n, p]); if (routed) routed(n, p); };
      return true;`);
    const emitted = await wd.invoke('plugin:event|emit_to', { target: 'main', event: 'e2e-ping', payload: { n: 1 } });
    check('emit_to is accepted', emitted && 'ok' in emitted, JSON.stringify(emitted));
    const got = await until('the event', () =>
      wd.exec('return (window.__e2e || []).find((e) => e[0] === "e2e-ping") || null;'),
    ).catch((e) => e);
    check('an event emitted to main reaches a listener', Array.isArray(got) && got[1]?.n === 1, String(got));

    // The asset protocol serves local files to the page, with ranges.
    const file = join(home, 'asset file.txt');
    writeFileSync(file, '0123456789');
    const ranged = await wd.execAsync(
      `const [path, done] = arguments;
       fetch('asset://localhost/' + encodeURIComponent(path), {headers: {Range: 'bytes=2-5'}})
         .then(async (r) => done({status: r.status, text: await r.text(), range: r.headers.get('Content-Range')}),
               (e) => done({error: String(e)}));`,
      [file],
    );
    check('the asset protocol answers a range', ranged?.status === 206 && ranged?.text === '2345', JSON.stringify(ranged));

    const policy = await wd.execAsync(
      `const done = arguments[0];
       fetch(location.href).then((r) => done(r.headers.get('Content-Security-Policy')), (e) => done(String(e)));`,
    );
    check('pages carry the content security policy', policy === "script-src 'self'; object-src 'none'", String(policy));

    // The hidden windows exist from the start; their pages load when they are first shown, so
    // that only main's page runs (and costs a web process) until then.
    const mainHandle = await wd.currentWindow();
    const atStart = await wd.windows();
    check('only main has a page at start', atStart.length === 1, String(atStart.length));
    const configured = [['edge', 20, 800], ['snip', 800, 600], ['note_1', 360, 320], ['note_2', 360, 320]];
    for (const [label, width, height] of configured) {
      const visible = await wd.invoke('plugin:window|is_visible', { label });
      const inner = await wd.invoke('plugin:window|inner_size', { label });
      check(`${label} exists, hidden, at ${width} x ${height}`, visible?.ok === false && inner?.ok?.width === width && inner?.ok?.height === height, JSON.stringify([visible, inner]));
    }

    // A note opened while its window has no page, as the main window opens one: the snapshot is
    // stored, announced (nobody listens yet) and the window shown; the page that loads then
    // shows the note.
    const noteKey = 'mobrel_floating_note_note_1';
    const snapshot = (content) => ({ id: 'note_1_e2e', itemId: 'e2e-note-item', type: 'text', name: 'e2e', content, width: 360, height: 320 });
    await wd.exec(`localStorage.setItem('${noteKey}', JSON.stringify(arguments[0])); return true;`, [snapshot('first text')]);
    const announced = await wd.invoke('plugin:event|emit_to', { target: 'note_1', event: 'floating-note-updated', payload: { ...snapshot('first text'), targetLabel: 'note_1' } });
    check('an event to a window without a page is accepted', announced && 'ok' in announced, JSON.stringify(announced));
    const newHandle = async (known) => {
      const all = await wd.windows();
      return all.find((h) => !known.includes(h)) ?? null;
    };
    const byLabel = { main: mainHandle };
    // Shows a window for the first time and gives the handle of its page, checking that it is
    // labelled as asked.
    const firstShow = async (label) => {
      const known = Object.values(byLabel);
      const shown = await wd.invoke('plugin:window|show', { label });
      check(`${label} is shown`, shown && 'ok' in shown, JSON.stringify(shown));
      const handle = await until(`the page of ${label}`, () => newHandle(known), 20_000).catch(() => null);
      check(`WebDriver finds the page of ${label} once shown`, Boolean(handle));
      if (!handle) return null;
      await wd.switchTo(handle);
      const own = await until(`${label} to boot`, () => wd.exec('return window.__QUILLORY__ ? window.__QUILLORY__.label : null;'), 10_000).catch(() => null);
      check(`the new page is ${label}'s`, own === label, String(own));
      byLabel[label] = handle;
      return handle;
    };
    if (await firstShow('note_1')) {
      const first = await until('the first text', () => wd.exec(`return document.body.textContent.includes('first text') || null;`), 10_000).catch(() => false);
      check('the page loaded on the first show shows the note stored before it existed', first === true);
      // Now that it has a page it answers commands and keeps hearing events, many times over.
      for (let n = 1; n <= 5; n++) {
        const inner = await wd.invoke('plugin:window|inner_size');
        check(`the new note answers a command (${n})`, inner?.ok?.width > 0 && inner?.ok?.height > 0, JSON.stringify(inner));
        await wd.switchTo(mainHandle);
        await wd.invoke('plugin:event|emit_to', { target: 'note_1', event: 'floating-note-updated', payload: { ...snapshot(`later text ${n}`), targetLabel: 'note_1' } });
        await wd.switchTo(byLabel.note_1);
        const later = await until(`later text ${n}`, () => wd.exec(`return document.body.textContent.includes('later text ${n}') || null;`), 10_000).catch(() => false);
        check(`the new note hears an event after its creation (${n})`, later === true);
      }
      await wd.invoke('plugin:window|hide', { label: 'note_1' });
      await wd.switchTo(mainHandle);
    }

    // One origin for every window: a storage change in edge reaches main as a storage event.
    await wd.exec(`
      window.__storage = [];
      window.addEventListener('storage', (e) => window.__storage.push([e.key, e.newValue]));
      return true;`);
    const edgeHandle = await firstShow('edge');
    if (edgeHandle) {
      // The trigger hides itself while main is on screen.
      const hiddenAgain = await until('edge to hide itself', async () => (await wd.invoke('plugin:window|is_visible', { label: 'edge' }))?.ok === false, 10_000).catch(() => false);
      check('the edge page hides its window while main shows', hiddenAgain === true);
      const edgeSize = await wd.invoke('plugin:window|inner_size');
      check('edge has its configured 20 x 800', edgeSize?.ok?.width === 20 && edgeSize?.ok?.height === 800, JSON.stringify(edgeSize));
      const onTop = await wd.invoke('plugin:window|is_always_on_top', { label: 'snip' });
      check('snip is always on top', onTop?.ok === true, JSON.stringify(onTop));
      await wd.exec('localStorage.setItem("e2e_key", "from-edge"); return true;');
    }
    await wd.switchTo(mainHandle);
    const stored = await until('the storage event', () =>
      wd.exec('return (window.__storage || []).find((e) => e[0] === "e2e_key") || null;'), 5_000).catch(() => null);
    check('a storage change in another window reaches main', Array.isArray(stored) && stored[1] === 'from-edge', String(stored));
    const shared = await wd.exec('return localStorage.getItem("e2e_key");');
    check('every window shares one local storage', shared === 'from-edge', String(shared));

    // Every window, once shown, has a page WebDriver drives; the small windows share one web
    // process and main keeps its own.
    for (const label of ['snip', 'note_2']) {
      if (await firstShow(label)) {
        await wd.invoke('plugin:window|hide', { label });
        await wd.switchTo(mainHandle);
      }
    }
    const labels = await wd.windowsByLabel();
    check('WebDriver sees every window', ['main', ...configured.map(([l]) => l)].every((l) => labels[l]), JSON.stringify(Object.keys(labels)));
    const webProcesses = ownWebProcesses(home);
    check('main has a web process of its own and the other windows share one', webProcesses === 2, String(webProcesses));

    // The pages' policy keeps inline scripts out.
    const inline = await wd.exec(`
      window.__inline = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inline = true';
      document.head.appendChild(s);
      return window.__inline;`);
    check('inline scripts are blocked by the page policy', inline === false, String(inline));

    // A second launch brings the main window back.
    await wd.invoke('plugin:window|hide', { label: 'main' });
    const hidden = await wd.invoke('plugin:window|is_visible');
    check('main can be hidden', hidden?.ok === false, JSON.stringify(hidden));
    const second = spawnSync(app, [], { env, timeout: 20_000, encoding: 'utf8' });
    check('the second launch ends at once with code 0', second.status === 0, `status ${second.status} ${second.stderr}`);
    const back = await until('main to come back', async () => (await wd.invoke('plugin:window|is_visible'))?.ok === true, 10_000).catch(() => false);
    check('a second launch brings the main window back', back === true);
    const rescue = await until('force-rescue', () =>
      wd.exec('return (window.__e2e || []).some((e) => e[0] === "force-rescue");'), 5_000).catch(() => false);
    check('the rescue emits force-rescue', rescue === true);

    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);

    await wd.close();
  } finally {
    await session.stop();
  }
}

run({ checks, tools: ['WebKitWebDriver', 'Xvfb', 'import'], binaries: [['application', app]], main });
