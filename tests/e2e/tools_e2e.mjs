// End-to-end test of the canvas's video tool nodes in the real executable under Xvfb: a board with
// one video, a frame-interpolation node made from the video's context menu, its estimate and runs
// as this platform answers them (the local engines are not available here), kept across a restart.
//
//   node tools_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { writeCanvas, enterBoard } from './canvas_fixtures.mjs';
import { Checks, ELEMENT_KEY, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-tools-e2e.png');
const RUNS = 15;
const checks = new Checks('tools-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const TOOL_JS = `const e = document.querySelector('[data-canvas-tool="frame-interpolation"]');
  if (!e) return null;
  return {
    chip: e.querySelector('[data-canvas-tool-chip]')?.textContent ?? '',
    estimate: e.querySelector('[data-canvas-tool-estimate]')?.textContent ?? '',
    error: e.querySelector('[data-canvas-tool-error]')?.textContent ?? '',
    run: e.querySelector('[data-canvas-tool-run]')?.textContent ?? '',
    disabled: e.querySelector('[data-canvas-tool-run]')?.disabled ?? null,
    status: e.dataset.canvasToolStatus,
  };`;

async function openBoard(wd) {
  await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
  await passIntro(wd);
  await enterBoard(wd);
  await until('the video on the board', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-item-id="vid"]'));`), 20_000);
}

async function contextClick(wd, css) {
  const id = await wd.find(css);
  await wd.request('POST', wd.s('/actions'), {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: { [ELEMENT_KEY]: id }, x: 0, y: 0 },
          { type: 'pointerDown', button: 2 },
          { type: 'pointerUp', button: 2 },
        ],
      },
    ],
  });
  await wd.request('DELETE', wd.s('/actions')).catch(() => {});
}

async function main() {
  let canvasId = '';
  let clip = '';
  const prepare = (env, home) => {
    const dir = join(home, 'Videos');
    mkdirSync(dir, { recursive: true });
    clip = join(dir, 'walk.mp4');
    const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x180:rate=12', '-pix_fmt', 'yuv420p', clip], { timeout: 30_000 });
    check('a short video is made', ff.status === 0, String(ff.stderr));
    canvasId = writeCanvas(invokeTool, env, [
      { id: 'vid', x: 160, y: 160, width: 320, height: 180, item: { id: 'item-vid', type: 'video', name: 'walk.mp4', path: clip, createdAt: 1_760_000_000_000 } },
    ]);
  };
  const session = await launch(app, checks, { prefix: 'quillory-tools-e2e-', prepare });
  const { wd, env } = session;
  try {
    await openBoard(wd);
    await wd.click('[data-canvas-item-id="vid"]');
    await contextClick(wd, '[data-canvas-item-id="vid"]');
    await wd.clickWhenShown('[data-canvas-menu-entry="新建视频补帧节点"]');
    const made = await until('the frame-interpolation node', () => wd.exec(TOOL_JS), 10_000).catch(() => null);
    check('the item menu makes a frame-interpolation node', Boolean(made), JSON.stringify(made));
    const toast = await wd.exec(`return document.querySelector('.q-toast')?.textContent ?? '';`);
    check('the confirmation says the video is connected', toast.includes('已新建视频补帧节点，并连接视频输入'), toast);

    const estimate = await until('the estimate answer', async () => {
      const t = await wd.exec(TOOL_JS);
      return t && t.estimate === '接入视频后自动估算' ? t : null;
    }, 10_000).catch(() => null);
    check('the estimate this platform refuses shows "接入视频后自动估算"', Boolean(estimate), JSON.stringify(await wd.exec(TOOL_JS)));

    // Run it again and again: every run ends, never stays "working".
    let last = null;
    for (let i = 0; i < RUNS; i++) {
      await until('the run button', async () => (await wd.exec(TOOL_JS))?.disabled === false, 5_000).catch(() => null);
      await wd.exec(`document.querySelector('[data-canvas-tool="frame-interpolation"] [data-canvas-tool-run]').click(); return true;`);
      last = await until(`run ${i + 1} to end`, async () => {
        const t = await wd.exec(TOOL_JS);
        return t && t.status === 'error' && t.disabled === false ? t : null;
      }, 8_000).catch(() => null);
      if (!last) break;
    }
    check(`${RUNS} runs each end in "失败"`, last?.chip === '失败', JSON.stringify(last));
    check('the node error is the unsupported-platform text', /"code":"UNSUPPORTED_PLATFORM","feature":"rife_engine","platform":"linux"/.test(last?.error ?? ''), last?.error);
    const failToast = await wd.exec(`return document.querySelector('.q-toast')?.textContent ?? '';`);
    check('the toast says the interpolation failed', failToast.startsWith('补帧失败：'), failToast);
    await stillPage(wd);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);

    // The node and its last result are stored with the canvas.
    const stored = await until('the stored node', async () => {
      const reply = await wd.invoke('list_canvas_nodes', { canvasId });
      const nodes = reply?.ok ?? reply;
      const node = Array.isArray(nodes) ? nodes.find((n) => n?.ai?.type === 'frame-interpolation') : null;
      return node && node.ai.status === 'error' ? node : null;
    }, 10_000).catch(() => null);
    check('the tool node is stored with its input and failed state', stored?.inputs?.includes('vid') === true, JSON.stringify(stored)?.slice(0, 300));

    await session.restart();
    await openBoard(wd);
    const after = await until('the tool node after the restart', () => wd.exec(TOOL_JS), 15_000).catch(() => null);
    check('the tool node comes back after a restart', after?.chip === '失败', JSON.stringify(after));
    grabScreen(env, screenshot.replace(/\.png$/, '-restart.png'));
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import', 'ffmpeg'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});

