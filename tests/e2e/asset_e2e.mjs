// End-to-end test of the asset protocol: videos made by ffmpeg at test time play and seek through
// it (its loopback relay for media elements), the page reads its answers (errors included) across
// origins, and a FIFO never freezes the application.
//
//   node asset_e2e.mjs /path/to/quillory
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { Checks, launch, run, until } from './harness.mjs';

const app = process.argv[2];
const checks = new Checks('asset-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const CLIPS = [
  ['clip.mp4', ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-profile:v', 'baseline', '-movflags', '+faststart']],
  ['clip.webm', ['-c:v', 'libvpx', '-b:v', '400k', '-deadline', 'realtime']],
];
let folder = '';

function prepare(_env, home) {
  folder = join(home, 'Videos');
  mkdirSync(folder, { recursive: true });
  for (const [name, codec] of CLIPS) {
    const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
      'testsrc=duration=6:size=320x240:rate=25', ...codec, '-y', join(folder, name)], { timeout: 300_000 });
    check(`ffmpeg made ${name}`, made.status === 0, String(made.stderr));
  }
  const fifo = spawnSync('mkfifo', [join(folder, 'pipe')]);
  check('a FIFO is made', fifo.status === 0, String(fifo.stderr));
}

const assetUrl = (path) => `asset://localhost/${encodeURIComponent(path)}`;

async function playAndSeek(wd, url) {
  return wd.execAsync(`
    const [url, done] = arguments;
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    document.body.appendChild(video);
    const finish = (result) => { video.remove(); done(result); };
    const timer = setTimeout(() => finish({ error: 'timed out', time: video.currentTime, state: video.readyState }), 25000);
    video.addEventListener('error', () => { clearTimeout(timer); finish({ error: 'media error ' + (video.error && video.error.code) }); });
    video.addEventListener('loadedmetadata', () => {
      video.play().catch((e) => { clearTimeout(timer); finish({ error: 'play: ' + e }); });
      const started = video.currentTime;
      const watch = setInterval(() => {
        if (video.currentTime > started + 0.3) {
          clearInterval(watch);
          const advanced = video.currentTime;
          // Paused first, so that where the seek lands does not depend on how late 'seeked' comes.
          video.pause();
          video.addEventListener('seeked', () => {
            clearTimeout(timer);
            finish({ duration: video.duration, advanced, landed: video.currentTime });
          }, { once: true });
          video.currentTime = 4.0;
        }
      }, 50);
    });
    video.src = url;`, [url]);
}

async function main() {
  const session = await launch(app, checks, { prefix: 'quillory-asset-e2e-', prepare });
  const { wd } = session;
  try {
    await until('the page', () => wd.exec(`return document.readyState === 'complete' && Boolean(window.__QUILLORY__);`), 30_000);

    // Answers the page can read: ranges with their header, and errors with their status.
    const read = await wd.execAsync(`
      const [clip, missing, done] = arguments;
      (async () => {
        const part = await fetch(clip, { headers: { Range: 'bytes=0-99' } });
        const body = await part.arrayBuffer();
        const gone = await fetch(missing);
        return { status: part.status, range: part.headers.get('Content-Range'), length: body.byteLength,
                 missingStatus: gone.status, missingText: await gone.text() };
      })().then(done, (e) => done({ error: String(e) }));`, [assetUrl(join(folder, 'clip.mp4')), assetUrl(join(folder, 'nothing.mp4'))]);
    check('a range answer is readable with its Content-Range', read?.status === 206 && /^bytes 0-99\/\d+$/.test(read?.range ?? '') && read?.length === 100, JSON.stringify(read));
    check('an error answer is readable', read?.missingStatus === 404 && read?.missingText.length > 0, JSON.stringify(read));

    // A FIFO, again and again: the application keeps answering.
    let answered = 0;
    for (let k = 0; k < 5; k++) {
      const r = await wd.execAsync(`
        const [pipe, done] = arguments;
        fetch(pipe).then((res) => res.status, (e) => String(e)).then((status) =>
          window.webkit.messageHandlers.quillory.postMessage({ cmd: 'get_platform_capabilities', args: {} })
            .then((reply) => done({ status, platform: JSON.parse(reply).ok.platform })));`, [assetUrl(join(folder, 'pipe'))]);
      if (r?.status === 404 && r?.platform === 'linux') answered += 1;
      else log(JSON.stringify(r));
    }
    check('a FIFO is refused and the application keeps answering', answered === 5, String(answered));

    // Each clip plays from the address media elements get for a local file (the asset
    // protocol's loopback relay), its time advances, a seek lands; three times each.
    const mediaOrigin = await wd.exec(`return window.__QUILLORY__.mediaOrigin;`);
    check('the page has a media address', /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}$/.test(mediaOrigin ?? ''), String(mediaOrigin));
    for (const [name] of CLIPS) {
      let good = 0;
      for (let round = 0; round < 3; round++) {
        const r = await playAndSeek(wd, `${mediaOrigin}/${encodeURIComponent(join(folder, name))}`);
        if (r && !r.error && r.advanced > 0.3 && Math.abs(r.landed - 4.0) < 0.6) good += 1;
        else log(name, JSON.stringify(r));
      }
      check(`${name} plays and seeks through the asset protocol`, good === 3, String(good));
    }
    await wd.close();
  } finally {
    await session.stop();
  }
}

run({ checks, tools: ['WebKitWebDriver', 'Xvfb', 'ffmpeg', 'mkfifo'], binaries: [['application', app]], main });
