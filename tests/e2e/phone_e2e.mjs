// End-to-end test of the phone receiver in the real application under Xvfb: the pairing dialog
// shows its QR code and pair address, curl plays the phone (on 127.0.0.1 only) and sends texts,
// links, images and videos round after round, each becomes one library item that survives a
// restart, and requests without the token change nothing.
//
//   node phone_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { execFile, spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, png, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const screenshot = process.argv[3] ?? join(tmpdir(), 'quillory-phone-e2e.png');
const TOTAL_MS = 170_000;
const ROUNDS = Number(process.env.E2E_PHONE_ROUNDS ?? 3);
const PER_ROUND = 5; // a text, a link, two images, a video
const checks = new Checks('phone-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

async function allAssets(wd) {
  const reply = await wd.invoke('list_assets', { options: { limit: 1000, offset: 0 } });
  const list = reply?.ok ?? reply;
  return Array.isArray(list) ? list : [];
}

// The loopback address this test's application listens on (the harness gives each test its own).
let phoneHost = '127.0.0.1';

/** One request as a phone would make it; only ever to loopback. Gives the status and the body. */
const curlArgs = (port, query, args) => ['-sS', '--max-time', '30', '-o', '-', '-w', '\n%{http_code}', ...args, `http://${phoneHost}:${port}/pair?${query}`];

function curlReply(stdout, stderr) {
  const out = String(stdout ?? '');
  const cut = out.lastIndexOf('\n');
  return { status: Number(out.slice(cut + 1)), body: out.slice(0, cut), error: String(stderr ?? '') };
}

function curl(port, query, args = []) {
  const r = spawnSync('curl', curlArgs(port, query, args), { encoding: 'utf8', timeout: 40_000 });
  return curlReply(r.stdout, r.stderr);
}

/** The same request twice at once, as a phone's double tap sends it: a repeat whatever the load. */
function curlTwice(port, query, args = []) {
  const one = () =>
    new Promise((resolve) => {
      execFile('curl', curlArgs(port, query, args), { encoding: 'utf8', timeout: 40_000 }, (_error, stdout, stderr) => resolve(curlReply(stdout, stderr)));
    });
  return Promise.all([one(), one()]);
}

/** Waits until the element's box stays the same over two looks 100 ms apart. */
async function settledLayout(wd, css) {
  let last = '';
  await until(`${css} to stand still`, async () => {
    const box = await wd.exec(`const r = document.querySelector(arguments[0])?.getBoundingClientRect(); return r ? [r.left, r.top, r.width, r.height].map(Math.round).join(',') : '';`, [css]);
    const same = box !== '' && box === last;
    last = box;
    return same;
  }, 5_000, 100);
}

/** Opens the pairing dialog from the settings panel, as a user would, and reads the pair address. */
async function pairAddress(wd) {
  await wd.clickWhenShown('[data-mobrel-settings-toggle]');
  await until('the settings panel', () => wd.exec('return document.querySelector(".q-settings")?.dataset.open === "true";'), 5_000);
  const shown = await wd.exec('return document.querySelector(\'[data-setting="pairing"]\') !== null && document.querySelector(\'[data-setting="pairing"]\').offsetWidth > 0;');
  // The panel grows open: its sections move until it has its full size.
  const header = '[data-settings-section="system"] .q-settings__section-header';
  await settledLayout(wd, header);
  if (!shown) {
    await wd.clickWhenShown(header);
    await until('the system section to open', () => wd.exec('return document.querySelector(\'[data-settings-section="system"]\')?.dataset.expanded === "true";'), 5_000);
    await settledLayout(wd, '[data-setting="pairing"]');
  }
  await wd.clickWhenShown('[data-setting="pairing"]');
  const line = await until('the pair address in the dialog', () =>
    wd.exec(`const l = document.querySelector('[data-phone-line]')?.textContent ?? ''; return l.includes('扫码访问') ? l : null;`), 15_000);
  const url = line.slice(line.indexOf('：') + 1);
  const qr = await wd.exec(`const s = document.querySelector('[data-phone-qr] svg'); return s && { text: s.dataset.qrText, width: s.getAttribute('width'), modules: Number(s.dataset.qrModules) };`);
  const panelClosed = await wd.exec('return document.querySelector(".q-settings")?.dataset.open !== "true";');
  return { url, qr, panelClosed };
}

/** A pointer pass over the window, as a user's, so the screen shows the page's last state. */
async function shoot(wd, env, file) {
  await wd.request('POST', wd.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: 420, y: 420 }, { type: 'pointerMove', origin: 'viewport', x: 440, y: 430, duration: 100 }] }] });
  await stillPage(wd);
  return grabScreen(env, file);
}

async function closeDialog(wd) {
  await wd.clickWhenShown('.q-help--pairing .q-dialog-close');
  await until('the dialog to close', () => wd.exec('return document.querySelector(".q-help--pairing") === null;'), 5_000);
}

function parsePair(url) {
  const m = /^http:\/\/([\d.]+):(\d+)\/pair\?token=([0-9a-f]{32})$/.exec(url);
  return m ? { host: m[1], port: Number(m[2]), token: m[3] } : null;
}

async function main() {
  let media = '';
  const prepare = (env, home) => {
    media = join(home, 'phone-media');
    mkdirSync(media, { recursive: true });
    for (let r = 0; r < ROUNDS; r++) {
      writeFileSync(join(media, `a-${r}.png`), png(240 + r, 160, [200, 40 * r, 60], [250, 250, 250]));
      writeFileSync(join(media, `b-${r}.png`), png(160, 240 + r, [30, 200, 40 * r], [10, 10, 10]));
      const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=duration=1:size=${160 + 16 * r}x120:rate=10`, '-pix_fmt', 'yuv420p', join(media, `clip-${r}.mp4`)], { env, timeout: 60_000 });
      check(`video ${r} is made`, ff.status === 0, String(ff.stderr));
    }
  };
  const session = await launch(app, checks, { prefix: 'quillory-phone-e2e-', prepare });
  const { wd, env, home } = session;
  phoneHost = session.mobileAddress;
  const uploads = join(home, '.local/share/app.quillory.desktop.library/mobile_uploads');
  try {
    await until('the library view', () => wd.exec(`return Boolean(document.querySelector('[data-library-view]'));`), 30_000);
    await passIntro(wd);

    // The dot in the header: amber until a phone shows up.
    const dot = await until('the phone dot', () => wd.exec(`const d = document.querySelector('[data-phone-dot]'); return d && { state: d.dataset.phoneDot, title: d.title };`), 10_000);
    check('the header dot says no phone is connected', dot.state === 'disconnected' && dot.title === '手机未连接 (点此扫码配对)', JSON.stringify(dot));

    const opened = await pairAddress(wd);
    const pair = parsePair(opened.url);
    log(`pair address: ${opened.url.replace(/token=.*/, 'token=…')}`);
    check('the dialog shows the pair address on the stand-in network address', pair?.host === '192.0.2.10', opened.url.replace(/token=.*/, ''));
    check('the QR code encodes exactly that address, 160 px wide', opened.qr?.text === opened.url && opened.qr?.width === '160' && opened.qr.modules >= 21, JSON.stringify(opened.qr?.width));
    check('opening the dialog closed the settings panel', opened.panelClosed === true);
    const shot = await shoot(wd, env, screenshot);
    check('screenshot of the pairing dialog taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
    // What a phone's camera would read off the screen.
    const scanned = spawnSync('zbarimg', ['-q', '--raw', screenshot], { encoding: 'utf8', timeout: 30_000 });
    check('the QR code on the screen scans as the pair address', String(scanned.stdout).trim() === opened.url, `status ${scanned.status}`);
    await closeDialog(wd);
    if (!pair) throw new Error('no pair address to send to');
    const token = `token=${pair.token}`;

    for (let r = 0; r < ROUNDS; r++) {
      const before = (await allAssets(wd)).length;
      // Without the token: refused, nothing stored, nothing shown.
      const refused = [
        curl(pair.port, 'text=' + encodeURIComponent(`不该出现 ${r}`)),
        curl(pair.port, 'token=' + '0'.repeat(32), ['-X', 'POST', '-H', 'Content-Type: image/png', '--data-binary', `@${join(media, `a-${r}.png`)}`]),
      ];
      check(`round ${r}: requests without the right token are refused with 403`, refused.every((x) => x.status === 403 && x.body === '{"ok":false,"error":"invalid pairing token"}'), JSON.stringify(refused.map((x) => x.status)));

      // A phone's double send: two requests at once, so the second is a repeat however slow the
      // machine (sent one after the other, a second arriving past the repeat window is a new item).
      const [text, again] = await curlTwice(pair.port, `${token}&text=` + encodeURIComponent(`手机文字 ${r}`));
      const link = curl(pair.port, token, ['-H', 'Content-Type: application/json', '--data-binary', JSON.stringify({ url: `http://127.0.0.1:9/round-${r}/photo.jpg`, name: `链接 ${r}` })]);
      const images = curl(pair.port, token, ['-F', `a=@${join(media, `a-${r}.png`)};type=image/png`, '-F', `b=@${join(media, `b-${r}.png`)};type=image/png`]);
      const video = curl(pair.port, `${token}&name=clip-${r}.mp4`, ['-X', 'PUT', '-H', 'Content-Type: video/mp4', '--data-binary', `@${join(media, `clip-${r}.mp4`)}`]);
      check(`round ${r}: the text is received (and its double send too)`, text.status === 200 && text.body === '{"ok":true,"message":"text received"}' && again.status === 200, text.body + again.body + text.error);
      check(`round ${r}: the link is received`, link.body === '{"ok":true,"message":"1 item(s) received"}', link.body + link.error);
      check(`round ${r}: both images are received`, images.body === '{"ok":true,"message":"2 item(s) received"}', images.body + images.error);
      check(`round ${r}: the video is received`, video.body === '{"ok":true,"message":"file received"}', video.body + video.error);

      // Waits for this round's own items, not a count, so that a stray item cannot end the wait
      // before the video (filed after its thumbnail is made) has come.
      const list = await until(`round ${r}: the new items in the library`, async () => {
        const all = await allAssets(wd);
        const names = new Set(all.map((a) => a.name));
        const mine = all.some((a) => a.content === `手机文字 ${r}`) && names.has(`链接 ${r}`) && names.has(`a-${r}.png`) && names.has(`b-${r}.png`) && names.has(`clip-${r}.mp4`);
        return mine && all.length >= before + PER_ROUND ? all : null;
      }, 60_000).catch(async () => allAssets(wd));
      const now = list;
      check(`round ${r}: exactly ${PER_ROUND} new items, none from the refused requests`, now.length === before + PER_ROUND && !now.some((a) => String(a.content ?? '').startsWith('不该出现')), `${before} -> ${now.length}`);
      const textItem = now.find((a) => a.content === `手机文字 ${r}`);
      const linkItem = now.find((a) => a.name === `链接 ${r}`);
      const imageItems = now.filter((a) => a.type === 'image' && /^[ab]-\d\.png$/.test(String(a.name)) && String(a.name).endsWith(`-${r}.png`));
      const videoItem = now.find((a) => a.name === `clip-${r}.mp4`);
      check(`round ${r}: the text is a text item`, textItem?.type === 'text' && textItem.name === '手机文本', JSON.stringify(textItem)?.slice(0, 200));
      check(`round ${r}: the link is an image item with its address`, linkItem?.type === 'image' && linkItem.url === `http://127.0.0.1:9/round-${r}/photo.jpg`, JSON.stringify(linkItem)?.slice(0, 200));
      check(`round ${r}: both images are image items stored in mobile_uploads`, imageItems.length === 2 && imageItems.every((a) => String(a.path).startsWith(uploads)), JSON.stringify(imageItems.map((a) => a.path)));
      check(`round ${r}: the video is a video item stored in mobile_uploads`, videoItem?.type === 'video' && String(videoItem.path).startsWith(uploads), JSON.stringify(videoItem)?.slice(0, 200));
    }
    const connected = await wd.exec(`return document.querySelector('[data-phone-dot]')?.dataset.phoneDot;`);
    check('the header dot shows the phone as connected', connected === 'connected', String(connected));
    const cards = await until('the cards', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length >= ${ROUNDS * PER_ROUND} || null;`), 10_000).catch(() => false);
    check('every received item shows as a card', cards === true, String(cards));
    const files = readdirSync(uploads).filter((f) => !f.startsWith('.'));
    check('mobile_uploads holds one file per received image and video', files.length === ROUNDS * 3, JSON.stringify(files));
    await shoot(wd, env, screenshot.replace(/\.png$/, '-items.png'));

    // Everything survives a restart; the old token dies with the old process.
    const kept = (await allAssets(wd)).length;
    await session.restart();
    await until('the library view after the restart', () => wd.exec(`return document.querySelectorAll('[data-library-card]').length > 0;`), 30_000);
    await passIntro(wd);
    const after = await allAssets(wd);
    check('every received item is still there after a restart', after.length === kept && kept === ROUNDS * PER_ROUND, `${kept} -> ${after.length}`);
    const reopened = await pairAddress(wd);
    const second = parsePair(reopened.url);
    check('the new process pairs with a new token', Boolean(second) && second.token !== pair.token);
    await closeDialog(wd);
    if (second) {
      const stale = curl(second.port, token + '&text=' + encodeURIComponent('旧令牌'));
      check('the old token is refused after the restart', stale.status === 403, String(stale.status));
      check('and changes nothing', (await allAssets(wd)).length === kept);
    }
    await shoot(wd, env, screenshot.replace(/\.png$/, '-restart.png'));
    await wd.close();
  } catch (error) {
    if (env.DISPLAY) grabScreen(env, screenshot.replace(/\.png$/, '-failed.png'));
    throw error;
  } finally {
    await session.stop();
  }
}

run({
  checks,
  totalMs: TOTAL_MS,
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'curl', 'ffmpeg', 'zbarimg'],
  binaries: [['application', app]],
  main,
});
