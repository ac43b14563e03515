// The library window under load: the real application under Xvfb, driven through WebDriver, with
// a library of 3,200 photographs (1600 × 1200 JPEG files, each its own file) and one image of
// 100 megapixels. The page records every frame; the bench prints the longest stall of each action
// and the PSS of the main window's web process after each pass through the 3,200 images.
//
//   node library_window_bench.mjs /path/to/quillory /path/to/invoke [passes] [seconds a pass may take]
//
// A pass scrolls from the top to the last asset a window height at a time (waiting a moment for the
// images in view to load, as a quick reader would), then jumps back to the top. Before the passes the bench
// jumps to the end and back; after them it opens the preview of the large image, zooms into it
// (until the part in view shows sharp) and pastes a text of 5 MB through the X clipboard. Beside
// them it shows the frames of the page left idle, before and after the passes: on a busy machine
// single frames stall without any work of the page. After each pass it also prints the PSS of the
// application (which answers the asset protocol) and the image elements the page holds, and at the
// end the growth over the passes and the frames over 100 ms, each beside its goal.
//
// The library's background analysis runs against a fake cloud on loopback that answers each task
// at once when polled (the application polls two seconds after submitting): until the passes above
// are done it holds the first task (one analysis in flight, the page waiting), then it answers, and
// the bench shows the idle page and passes again while the queue analyses image after image (the
// bench scrolls without input events, so the queue does not wait for the user to be idle).
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ACCOUNT_EMAIL, cloudEnvironment, invokeLines, signInCalls, startAnalysisCloud } from '../tests/e2e/analysis_cloud.mjs';
import { Checks, launch, makeCertificate, passIntro, png, run, sleep, startSecretService, until } from '../tests/e2e/harness.mjs';
import { mainWindowGeometry, setClipboard, sh, stopClipboard } from '../tests/e2e/x_input.mjs';

// LIBRARY_BENCH_ONLY=preview,paste runs only the named actions (passes, analysis, preview, paste)
// after the idle floor and the jumps; unset, all of them.
const ONLY = new Set((process.env.LIBRARY_BENCH_ONLY ?? '').split(',').map((s) => s.trim()).filter(Boolean));
const runs = (part) => ONLY.size === 0 || ONLY.has(part);
// LIBRARY_BENCH_NO_IMAGES=1: every image source is taken away as the page sets it, so that the
// passes show what the scrolling costs (memory, frames) without any image loaded or drawn.
const NO_IMAGES = process.env.LIBRARY_BENCH_NO_IMAGES === '1';

const app = process.argv[2];
const invokeTool = process.argv[3];
const PASSES = runs('passes') ? Number(process.argv[4] ?? 10) : 0;
const PASS_LIMIT_MS = Number(process.argv[5] ?? 600) * 1000;
// Passes while the analysis queue runs (LIBRARY_BENCH_ANALYSIS_PASSES, 3 unless set).
const ANALYSIS_PASSES = runs('analysis') ? Number(process.env.LIBRARY_BENCH_ANALYSIS_PASSES ?? 3) : 0;
const IMAGES = 3200;
const BASES = 8;
const PASTE_BYTES = 5 * 1024 * 1024;
const IDLE_MS = 15_000;
// The web process after the last pass stays within this of the first pass.
const GROWTH_GOAL_MB = 150;
const checks = new Checks('library-window-bench');
const log = (...args) => checks.log(...args);

function vips(args) {
  const r = spawnSync('vips', args, { encoding: 'utf8', timeout: 120_000 });
  if (r.status !== 0) throw new Error(`vips ${args.join(' ')}: ${r.stderr}`);
}

/**
 * 3,200 photographs as separate files: a few smooth pictures, each copied under its own name with
 * its own modification time, so that every file has its own fingerprint and its own thumbnail.
 */
function makeImages(dir) {
  mkdirSync(dir, { recursive: true });
  const bases = [];
  for (let b = 0; b < BASES; b++) {
    const seed = join(dir, `seed-${b}.png`);
    writeFileSync(seed, png(160, 120, [40 + b * 25, 200 - b * 20, 90], [220 - b * 20, 60, 40 + b * 25]));
    const out = join(dir, `base-${b}.jpg`);
    vips(['resize', seed, out, '10']);
    bases.push(out);
  }
  const files = [];
  const t0 = Date.now() / 1000 - 86_400;
  for (let i = 0; i < IMAGES; i++) {
    const file = join(dir, `photo-${String(i).padStart(4, '0')}.jpg`);
    copyFileSync(bases[i % BASES], file);
    utimesSync(file, t0 + i, t0 + i);
    files.push(file);
  }
  const seed = join(dir, 'seed-large.png');
  writeFileSync(seed, png(160, 160, [250, 200, 40], [30, 40, 160]));
  const large = join(dir, 'large-100mp.jpg');
  vips(['resize', seed, large, '62.5']);
  return { files, large };
}

/** The large image is the newest asset; then the photographs, newest first. About a third have a known size. */
function writeLibrary(env, { files, large }) {
  const base = 1_760_000_000_000;
  const assets = [{ id: 'large', type: 'image', name: 'large-100mp.jpg', path: large, createdAt: base + 1000 }];
  files.forEach((file, i) => {
    const item = { id: `img-${i}`, type: 'image', name: `photo-${i}.jpg`, path: file, createdAt: base - i * 1000 };
    if (i % 3 === 0) Object.assign(item, { width: 1600, height: 1200 });
    assets.push(item);
  });
  const lines = [JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} })];
  for (let s = 0; s < assets.length; s += 500) lines.push(JSON.stringify({ cmd: 'upsert_assets', args: { assets: assets.slice(s, s + 500) } }));
  const r = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 120_000 });
  const replies = r.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const written = replies.slice(1).reduce((a, x) => a + (x.ok ?? 0), 0);
  if (written !== assets.length) throw new Error(`upsert_assets wrote ${written}: ${r.stderr}`);
}

/** PSS in KiB of each web process started for this HOME. */
function webProcesses(home, comm = 'WebKitWebProc') {
  const out = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith(comm)) continue;
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home}`)) continue;
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) out.push({ pid: Number(pid), kib: Number(m[1]) });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

/** PSS in KiB of the application's own process for this HOME (it answers the asset protocol). */
function processPss(home, comm) {
  return webProcesses(home, comm).reduce((a, p) => a + p.kib, 0);
}

// The image elements in the document, those holding a source and the cards rendered: what the page
// itself keeps of the images it showed.
const IMAGES_HELD = `
  const imgs = [...document.images];
  return { images: imgs.length, withSource: imgs.filter((i) => i.getAttribute('src')).length, cards: document.querySelectorAll('[data-library-card]').length };`;

// Takes the source off every image element, now and whenever one is set.
const STRIP_IMAGES = `
  const strip = (i) => { if (i.getAttribute('src')) i.removeAttribute('src'); };
  document.querySelectorAll('img').forEach(strip);
  new MutationObserver((list) => {
    for (const m of list) {
      if (m.type === 'attributes' && m.target instanceof HTMLImageElement) strip(m.target);
      for (const n of m.addedNodes) if (n instanceof Element) (n instanceof HTMLImageElement ? [n] : n.querySelectorAll('img')).forEach(strip);
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
  return true;`;

// Every frame's time since the last one; `take` gives the longest and the count over 100 ms since
// the last take.
const INSTALL_METER = `
  if (!window.__meter) {
    const m = { last: 0, longest: 0, over: 0, gaps: [], endedAt: [], inputs: 0, blocks: [] };
    // The page's script thread held for over 50 ms (a 10 ms timer that fires that late): its end and length.
    let due = performance.now() + 10;
    const tick = () => {
      const late = performance.now() - due;
      if (late > 50) m.blocks.push([Date.now(), Math.round(late)]);
      due = performance.now() + 10;
      setTimeout(tick, 10);
    };
    setTimeout(tick, 10);
    // What the page takes for input (the analysis queue waits for it to stop).
    for (const name of ['pointerdown', 'pointermove', 'keydown', 'wheel']) window.addEventListener(name, () => { m.inputs += 1; }, { capture: true, passive: true });
    const step = (t) => {
      if (m.last) {
        const gap = t - m.last;
        if (gap > m.longest) m.longest = gap;
        if (gap > 100) { m.over += 1; m.gaps.push(Math.round(gap)); m.endedAt.push(Date.now()); }
      }
      m.last = t;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    window.__meter = m;
  }
  return true;`;
const TAKE_METER = `
  const m = window.__meter;
  return new Promise((resolve) => requestAnimationFrame((t) => {
    const gap = m.last ? t - m.last : 0;
    const out = { longest: Math.max(m.longest, gap), over: m.over, gaps: gap > 100 ? [...m.gaps, Math.round(gap)] : m.gaps, endedAt: m.endedAt, inputs: m.inputs, blocks: m.blocks };
    m.longest = 0; m.over = 0; m.gaps = []; m.endedAt = []; m.inputs = 0; m.blocks = []; m.last = t;
    resolve(out);
  }));`;

async function take(wd) {
  return wd.execAsync(`const done = arguments[0]; (async () => { ${TAKE_METER} })().then(done);`);
}

// Scrolls on a window height at a time for at most `budget` ms: after each step the page shows a
// frame and the images in view load (up to half a second, a quick reader); at the held end it waits
// (up to 10 s) for the next page. Gives whether the last asset is in view, the steps made and the cards rendered at most.
const SCROLL_ON = `
  const [lastId, budget, done] = arguments;
  const box = document.querySelector('[data-library-scroll]');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const inView = () => {
    const r = box.getBoundingClientRect();
    return [...box.querySelectorAll('img')].filter((i) => { const b = i.getBoundingClientRect(); return b.bottom > r.top && b.top < r.bottom; });
  };
  const lastShown = () => { const c = box.querySelector('[data-library-card="' + lastId + '"]'); if (!c) return false; const b = c.getBoundingClientRect(), r = box.getBoundingClientRect(); return b.top < r.bottom; };
  (async () => {
    const t0 = performance.now();
    let steps = 0, cards = 0;
    while (performance.now() - t0 < budget) {
      if (lastShown()) return { end: true, steps, cards };
      const before = box.scrollTop;
      box.scrollTop = before + box.clientHeight;
      steps += 1;
      await frame(); await frame();
      cards = Math.max(cards, box.querySelectorAll('[data-library-card]').length);
      const w0 = performance.now();
      while (performance.now() - w0 < 500 && inView().some((i) => i.src && !i.complete)) await frame();
      if (box.scrollTop === before) {
        const h = box.scrollHeight, g0 = performance.now();
        while (performance.now() - g0 < 10000 && box.scrollHeight === h && !lastShown()) await frame();
      }
    }
    return { end: lastShown(), steps, cards };
  })().then(done, (e) => done({ error: String(e) }));`;

// Jumps to the end (or the top) of what is held, as the End (Home) key or a flung scroll bar does,
// until the last (first) asset is in view; gives the jumps made.
const JUMP = `
  const [toEnd, id, done] = arguments;
  const box = document.querySelector('[data-library-scroll]');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const shown = () => { const c = box.querySelector('[data-library-card="' + id + '"]'); if (!c) return false; const b = c.getBoundingClientRect(), r = box.getBoundingClientRect(); return b.bottom > r.top && b.top < r.bottom; };
  (async () => {
    const t0 = performance.now();
    let jumps = 0;
    while (performance.now() - t0 < 120000 && !shown()) {
      box.scrollTop = toEnd ? box.scrollHeight : 0;
      jumps += 1;
      const h = box.scrollHeight, g0 = performance.now();
      await frame(); await frame();
      while (performance.now() - g0 < 10000 && box.scrollHeight === h && !shown()) await frame();
    }
    return { shown: shown(), jumps, ms: Math.round(performance.now() - t0) };
  })().then(done, (e) => done({ error: String(e) }));`;

async function settle(wd) {
  // Nothing loading and the frames steady for half a second.
  await until('the page to settle', () =>
    wd.execAsync(
      `const done = arguments[0];
       if (document.querySelector('.library-grid__loading')) return done(false);
       const t0 = performance.now();
       let n = 0;
       const f = () => { n += 1; if (performance.now() - t0 < 500) requestAnimationFrame(f); else done(n > 10); };
       requestAnimationFrame(f);`,
    ),
  );
}

/**
 * Where a pass's stalls fall: the frames over 100 ms that ended while the page's script thread was
 * held, and the holds within 2 s after a result or 2 s before a submission (the queue's own work).
 */
function attribute(stall, answers, submissions, seconds) {
  const blocks = stall.blocks ?? [];
  const within = (t, marks, before, after) => marks.some((a) => t >= a - before && t <= a + after);
  const framesHeld = (stall.endedAt ?? []).filter((t) => blocks.some(([end, ms]) => t >= end - ms - 20 && t <= end + 40)).length;
  const afterResult = blocks.filter(([end]) => within(end, answers, 0, 2000));
  const beforeSubmit = blocks.filter(([end]) => within(end, submissions, 2000, 0) && !within(end, answers, 0, 2000));
  const ms = (list) => list.reduce((a, [, m]) => a + m, 0);
  // Held time a second inside the 2 s after each result against the rest of the pass.
  const inside = Math.min(seconds, answers.length * 2);
  const share = (list, s) => (s > 0 ? ms(list) / s : 0).toFixed(0);
  const rest = blocks.filter((b) => !afterResult.includes(b));
  return (
    `script thread held over 50 ms ${blocks.length} times (${ms(blocks)} ms), ${afterResult.length} (${ms(afterResult)} ms) within 2 s after a result, ` +
    `${beforeSubmit.length} (${ms(beforeSubmit)} ms) within 2 s before a submission; held ${share(afterResult, inside)} ms a second after results, ` +
    `${share(rest, seconds - inside)} ms a second otherwise; ${framesHeld} of the ${stall.over} frames over 100 ms during a hold`
  );
}

// The fake's answer: a product and a colour chosen by the item's number.
const PRODUCTS = ['耳机', '音箱', '键盘', '台灯'];
function answer(itemId) {
  const i = Number(/(\d+)$/.exec(itemId)?.[1] ?? 0);
  return { profile: { p: [[PRODUCTS[i % PRODUCTS.length], 0.93]], c: [[i % 2 ? '白色' : '黑色', i % 2 ? '#f4f4f4' : '#111111', 0.9]], summary: `第 ${i} 张` } };
}

function mib(kib) {
  return (kib / 1024).toFixed(0);
}

async function main() {
  let images;
  const cloudDir = mkdtempSync(join(tmpdir(), 'quillory-library-window-cloud-'));
  const tls = makeCertificate(cloudDir);
  // Every task waits until the bench answers them (`answerHeld`).
  const fake = await startAnalysisCloud(tls, { answer, hold: (state) => !state.answerHeld });
  const secrets = await startSecretService(cloudDir);
  const prepare = async (env, home) => {
    log('making the images');
    images = makeImages(join(home, 'Pictures'));
    writeLibrary(env, images);
    log(`library written with ${IMAGES + 1} assets`);
    cloudEnvironment(env, fake, tls);
    env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    const signedIn = await invokeLines(invokeTool, env, signInCalls());
    if (signedIn.replies[1]?.ok?.email !== ACCOUNT_EMAIL) throw new Error(`sign-in: ${JSON.stringify(signedIn.replies)} ${signedIn.stderr}`);
  };
  const session = await launch(app, checks, { prefix: 'quillory-library-window-bench-', prepare });
  const { wd, env, home } = session;
  const mainPss = () => {
    const list = webProcesses(home).sort((a, b) => b.kib - a.kib);
    return list[0]?.kib ?? 0;
  };
  const appPss = () => processPss(home, 'quillory');
  try {
    await passIntro(wd);
    await until('the first cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length > 0;`), 120_000);
    const geometry = mainWindowGeometry(env);
    if (geometry) sh('xdotool', ['windowsize', geometry.id, '1200', '980'], env);
    await wd.exec(INSTALL_METER);
    if (NO_IMAGES) await wd.exec(STRIP_IMAGES);
    await settle(wd);
    const columns = await wd.exec(
      `return new Set([...document.querySelectorAll('.library-grid__cell')].map((c) => c.style.transform.split('(')[1]?.split('px')[0])).size;`,
    );
    log(`${columns} columns, web process ${mib(mainPss())} MiB PSS at the start`);
    const rows = [];
    const record = (label, stall, extra = '') => {
      rows.push([label, stall, extra]);
      const gaps = stall.gaps?.length ? ` (${stall.gaps.slice(0, 12).join(', ')} ms)` : '';
      log(`${label}: longest stall ${stall.longest.toFixed(0)} ms, ${stall.over} frames over 100 ms${gaps} ${extra}`);
    };

    // The floor: the same page left idle for a while, so that what the busy machine alone costs
    // stands beside the actions' stalls (measured again after the passes).
    const idle = async (label) => {
      await settle(wd);
      await take(wd);
      await sleep(IDLE_MS);
      record(label, await take(wd), `(${IDLE_MS / 1000} s idle)`);
    };
    await idle('idle page (floor)');

    // Jump to the end of the 3,200 and back.
    await take(wd);
    const jumped = await wd.execAsync(JUMP, [true, `img-${IMAGES - 1}`]);
    checks.check('a jump to the end reaches the last asset', jumped?.shown, JSON.stringify(jumped));
    record('jump to the end', await take(wd), `(${jumped?.jumps} jumps, ${jumped?.ms} ms)`);
    const back = await wd.execAsync(JUMP, [false, 'large']);
    checks.check('a jump to the top reaches the first asset', back?.shown, JSON.stringify(back));
    record('jump to the top', await take(wd), `(${back?.jumps} jumps, ${back?.ms} ms)`);
    await settle(wd);

    const memory = [];
    const appMemory = [];
    // One pass: scrolls to the last asset and jumps back; records its stalls and memory.
    const pass = async (label) => {
      await take(wd);
      const started = Date.now();
      let result = { end: false, steps: 0, cards: 0 };
      let steps = 0, cards = 0;
      while (!result.end && Date.now() - started < PASS_LIMIT_MS) {
        result = await wd.execAsync(SCROLL_ON, [`img-${IMAGES - 1}`, 20_000]);
        if (result?.error) throw new Error(result.error);
        steps += result.steps;
        cards = Math.max(cards, result.cards);
      }
      checks.check(`${label} reaches the last asset`, result.end, JSON.stringify(result));
      const seconds = (Date.now() - started) / 1000;
      const up = await wd.execAsync(JUMP, [false, 'large']);
      checks.check(`${label} returns to the top`, up?.shown, JSON.stringify(up));
      const stall = await take(wd);
      await settle(wd);
      const pss = mainPss();
      const app = appPss();
      const held = await wd.exec(IMAGES_HELD);
      const note =
        `(${seconds.toFixed(1)} s, ${steps} steps, at most ${cards} cards; PSS ${mib(pss)} MiB, application ${mib(app)} MiB; ` +
        `${held.images} images in the page, ${held.withSource} with a source, ${held.cards} cards)`;
      return { stall, seconds, pss, app, note };
    };
    let passFramesOver = 0;
    let passSeconds = 0;
    for (let n = 1; n <= PASSES; n++) {
      const done = await pass(`pass ${n}`);
      memory.push(done.pss);
      appMemory.push(done.app);
      passFramesOver += done.stall.over;
      passSeconds += done.seconds;
      record(`pass ${n}`, done.stall, done.note);
    }

    await idle('idle page after the passes (floor)');

    // The same page while the analysis queue runs: one task was held so far. Then passes in turns
    // with the queue held (one task in flight, the page waiting) and running, so that both see the
    // same machine.
    const queued = { over: 0, seconds: 0, idleOver: 0, analysed: 0, near: 0 };
    const heldPasses = { over: 0, seconds: 0 };
    if (ANALYSIS_PASSES > 0) {
      checks.check('no analysis was answered before', fake.state.served.size === 0, `${fake.state.served.size} served`);
      // A task held past the application's poll budget (12 minutes) fails and is sent again.
      log(`queue held so far: ${fake.state.held.length} task(s) sent, none answered`);
      fake.state.answerHeld = true;
      await until('the queue analysing', () => fake.state.served.size >= 2, 120_000);
      const idleStart = fake.state.served.size;
      await idle('idle page, queue running');
      queued.idleOver = rows.at(-1)[1].over;
      rows.at(-1)[2] += ` ${fake.state.served.size - idleStart} analysed`;
      for (let n = 1; n <= ANALYSIS_PASSES; n++) {
        // Held: the next task sent waits unanswered.
        const heldBefore = fake.state.held.length;
        fake.state.answerHeld = false;
        await until('the queue waiting on a held task', () => fake.state.held.length > heldBefore, 120_000);
        const servedHeld = fake.state.served.size;
        const still = await pass(`pass ${n} with the queue held`);
        heldPasses.over += still.stall.over;
        heldPasses.seconds += still.seconds;
        record(`pass ${n}, queue held`, still.stall, `${still.note}; ${fake.state.served.size - servedHeld} analysed, ${still.stall.inputs} input events; ${attribute(still.stall, [], [], still.seconds)}`);
        const servedBefore = fake.state.served.size;
        fake.state.answerHeld = true;
        await until('the queue analysing again', () => fake.state.served.size > servedBefore, 120_000);
        const before = fake.state.served.size;
        const answersBefore = fake.state.answeredAt.length;
        const submittedBefore = fake.state.submittedAt.length;
        const done = await pass(`pass ${n} with the queue`);
        const analysed = fake.state.served.size - before;
        // A stall that ends within 2 s after a result was answered may be the page's work on it.
        const answers = fake.state.answeredAt.slice(answersBefore);
        const near = (done.stall.endedAt ?? []).filter((t) => answers.some((a) => t >= a && t - a <= 2000)).length;
        queued.near += near;
        queued.over += done.stall.over;
        queued.seconds += done.seconds;
        queued.analysed += analysed;
        const submissions = fake.state.submittedAt.slice(submittedBefore);
        record(
          `pass ${n}, queue running`,
          done.stall,
          `${done.note}; ${analysed} analysed, ${near} of the stalls within 2 s after a result, ${done.stall.inputs} input events; ${attribute(done.stall, answers, submissions, done.seconds)}`,
        );
      }
      const twice = [...fake.state.served].filter(([, count]) => count > 1).length;
      const counts = (await wd.invoke('get_glimra_analysis_counts', { libraryId: 'default', library_id: 'default' }))?.ok;
      checks.check('the analyses were stored, none twice', twice === 0 && counts?.analyzed >= fake.state.served.size - 1, `${JSON.stringify(counts)}, ${fake.state.served.size} served, ${twice} twice`);
      await idle('idle page after the queue passes (floor)');
    }

    if (runs('preview')) {
      // The preview of the 100-megapixel image, then zoomed in.
      await settle(wd);
      await take(wd);
      await wd.clickWhenShown('[data-library-card="large"] img');
      // The preview has settled when it shows more than the card's thumbnail (512 pixels).
      await until('the preview image', () =>
        wd.exec(`const i = document.querySelector('[data-image-preview] img'); return Boolean(i && i.complete && Math.max(i.naturalWidth, i.naturalHeight) > 512);`),
      );
      await settle(wd);
      const previewSize = await wd.exec(`const i = document.querySelector('[data-image-preview] img'); return i.naturalWidth + ' × ' + i.naturalHeight;`);
      record('open the 100 MP preview', await take(wd), `(shows ${previewSize})`);
      // Twenty steps of the wheel: 340 %, past what the downscaled copy can show in this window.
      for (let i = 0; i < 20; i++) {
        await wd.exec(
          `const i = document.querySelector('[data-image-preview] img');
           i.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true, clientX: 400, clientY: 400 }));
           return true;`,
        );
        await sleep(50);
      }
      // Zoomed in past the copy, the part in view is rendered natively and laid over it.
      await until('the sharp part in view when zoomed in', () =>
        wd.exec(`const i = document.querySelector('[data-preview-detail]'); return Boolean(i && i.complete && i.naturalWidth > 0);`),
      );
      await settle(wd);
      record('zoom into the preview', await take(wd), `(part in view ${await wd.exec(`const i = document.querySelector('[data-preview-detail]'); return i.naturalWidth + ' × ' + i.naturalHeight;`)})`);
      await wd.exec(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;`);
      await until('the preview to close', () => wd.exec(`return !document.querySelector('[data-image-preview]');`));
      await settle(wd);
    }

    if (runs('paste')) {
      // A pasted text of 5 MB.
      const line = '粘贴的长文本 A pasted line of a long text, with words and numbers 0123456789.\n';
      // Built in one step: measuring a growing text after each line took minutes (quadratic).
      const head = `长文本开头 ${Date.now()}\n`;
      const text = head + line.repeat(Math.ceil((PASTE_BYTES - Buffer.byteLength(head)) / Buffer.byteLength(line)));
      const clip = setClipboard(env, { text });
      // The whole text is read back (more than the default buffer of a child's output).
      await until('the X clipboard to hold the text', () =>
        spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env, encoding: 'utf8', maxBuffer: 4 * PASTE_BYTES, timeout: 20_000 }).stdout === text,
      );
      try {
        await take(wd);
        await wd.exec(`if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur(); return true;`);
        const main = mainWindowGeometry(env);
        if (main) sh('xdotool', ['windowfocus', '--sync', main.id], env);
        sh('xdotool', ['key', '--clearmodifiers', 'ctrl+v'], env);
        await until('the pasted text card', () =>
          wd.exec(`return [...document.querySelectorAll('[data-item-type="text"]')].some((c) => c.textContent.includes('长文本开头'));`),
        );
        await settle(wd);
        record('paste 5 MB of text', await take(wd));
        } finally {
        await stopClipboard(clip);
      }
    }

    console.log(`\n${'library window'.padEnd(28)} ${'longest stall ms'.padStart(17)} ${'frames > 100 ms'.padStart(16)}  notes`);
    for (const [label, stall, extra] of rows) {
      console.log(`${label.padEnd(28)} ${stall.longest.toFixed(0).padStart(17)} ${String(stall.over).padStart(16)}  ${extra}`);
    }
    if (memory.length > 0) {
      console.log(`\nweb process PSS per pass (MiB): ${memory.map(mib).join(' ')}`);
      console.log(`application PSS per pass (MiB): ${appMemory.map(mib).join(' ')}`);
      const idleOver = rows.filter(([label]) => label.endsWith('(floor)') && !label.includes('queue')).reduce((a, [, stall]) => a + stall.over, 0);
      console.log(
        `frames over 100 ms in the passes: ${passFramesOver} in ${passSeconds.toFixed(0)} s (${(passFramesOver / passSeconds).toFixed(1)} a second); ` +
          `the idle page beside them: ${idleOver} in ${(2 * IDLE_MS) / 1000} s (goal: none the idle page does not show: ${passFramesOver === 0 ? 'met' : 'missed'})`,
      );
      const grown = (memory.at(-1) - memory[0]) / 1024;
      console.log(`last pass minus first: ${grown.toFixed(0)} MiB (goal: within ${GROWTH_GOAL_MB} MB, ${(GROWTH_GOAL_MB * 1e6 / 1048576).toFixed(0)} MiB, after ${PASSES} passes: ${grown * 1048576 <= GROWTH_GOAL_MB * 1e6 ? 'met' : 'missed'})`);
    }
    if (ANALYSIS_PASSES > 0) {
      // The idle page with the queue held (before and after the plain passes) and after the queue passes.
      const idleRows = rows.filter(([label]) => label.endsWith('(floor)'));
      const idleOver = idleRows.reduce((a, [, stall]) => a + stall.over, 0);
      const idleSeconds = (idleRows.length * IDLE_MS) / 1000;
      const rate = (over, seconds) => (seconds > 0 ? over / seconds : 0).toFixed(2);
      const idleMet = queued.idleOver <= Math.ceil((idleOver / idleSeconds) * (IDLE_MS / 1000));
      const passMet = queued.over / queued.seconds <= Math.max(heldPasses.over / heldPasses.seconds, idleOver / idleSeconds);
      console.log(
        `with the analysis queue running (${queued.analysed} analysed in ${queued.seconds.toFixed(0)} s of passes): frames over 100 ms ` +
          `in the passes ${queued.over} (${rate(queued.over, queued.seconds)} a second, ${queued.near} of them within 2 s after a result) beside ${heldPasses.over} (${rate(heldPasses.over, heldPasses.seconds)} a second) ` +
          `in the passes between them with the queue held; idle page ${queued.idleOver} in ${IDLE_MS / 1000} s beside ${idleOver} in ${idleSeconds} s idle with the queue held ` +
          `(goal: none the idle page does not show: ${idleMet && passMet ? 'met' : 'missed'})`,
      );
    }
  } finally {
    await session.stop();
    secrets.stop();
    fake.server.close();
    rmSync(cloudDir, { recursive: true, force: true });
  }
}

run({ checks, totalMs: 5_400_000, tools: ['WebKitWebDriver', 'Xvfb', 'vips', 'xclip', 'xdotool', 'openssl', 'dbus-daemon', 'gnome-keyring-daemon'], binaries: [['application', app], ['invoke tool', invokeTool]], main });
