import { spawn, execSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { Checks, launch, passIntro, until, sleep } from '../tests/e2e/harness.mjs';
const checks = new Checks('idle-probe');
const log = (...a) => checks.log(...a);
let home = '';
const session = await launch(process.argv[2], checks, { prefix: 'quillory-idle-probe-', prepare: (env, h) => { home = h; } });
const { wd } = session;
const pids = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
  try { return readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces') && readFileSync(`/proc/${p}/environ`, 'utf8').includes(home); } catch { return false; }
});
let perf = null;
try {
  await until('a web process', () => pids().length > 0, 60_000, 20);
  const p = pids();
  log('web processes', p.join(','));
  perf = spawn('perf', ['record', '-F', '499', '-g', '-o', '/tmp/benchlogs/startup.perf', '-p', p.join(',')], { stdio: 'ignore' });
  await until('the folder rail', () => wd.exec(`return Boolean(document.querySelector('[data-folder-home]'));`), 60_000);
  await wd.exec(`window.__f = []; let last = performance.now(); const tick = (t) => { if (t - last >= 80) window.__f.push([Math.round(t), Math.round(t - last)]); last = t; requestAnimationFrame(tick); }; requestAnimationFrame(tick); return true;`);
  log('watch from', await wd.exec('return Math.round(performance.now());'));
  await sleep(4000);
  log('long frames', JSON.stringify(await wd.exec('return window.__f;')));
} finally { perf?.kill('SIGINT'); await sleep(1500); await session.stop(); }
