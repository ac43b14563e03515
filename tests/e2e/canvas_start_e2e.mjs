// End-to-end test of the way onto the canvas right after a start: the application is started
// several times over one library; after each start the user accepts the intro and clicks "生图"
// once, at once, and the board with its three stored images must open. The panel stands in place
// when the intro ends, so there is nothing to wait for before that click.
//
//   node canvas_start_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { actions, imageNode, makeImages, releaseActions, writeCanvas } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-start-e2e.png');
const STARTS = 6;
const checks = new Checks('canvas-start-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const SHELL_JS = `const s = document.querySelector('[data-mobrel-shell]');
  return s ? { transform: getComputedStyle(s).transform, state: s.dataset.slideState } : null;`;
const TOGGLE_JS = `return document.querySelector('[data-canvas-toggle]')?.dataset.canvasToggle ?? null;`;
const NODES_JS = `return document.querySelectorAll('[data-canvas-item-id]').length;`;

async function main() {
  const prepare = (env, home) => {
    const images = makeImages(join(home, 'Pictures'), 3);
    const canvasId = writeCanvas(invokeTool, env, [
      imageNode('img-a', images[0], 200, 200),
      imageNode('img-b', images[1], 900, 200),
      imageNode('img-c', images[2], 200, 800),
    ]);
    check('the canvas is written before the first start', Boolean(canvasId), canvasId);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-start-e2e-', prepare });
  const { wd, env } = session;
  let opened = 0;
  try {
    for (let start = 1; start <= STARTS; start++) {
      if (start > 1) {
        await session.restart();
      }
      const began = Date.now();
      await until(`start ${start}: the enter button`, async () => (await wd.exec(TOGGLE_JS)) === 'enter');
      await passIntro(wd);
      // The panel is in its place as soon as the intro is gone: no slide to wait out.
      const shell = await wd.exec(SHELL_JS);
      check(`start ${start}: the panel stands in place when the intro ends`, shell?.transform === 'none', JSON.stringify(shell));
      // One click where the button shows, made at once, as a user who sees it would.
      const at = await wd.exec(`const r = document.querySelector('[data-canvas-toggle="enter"]').getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), inside: r.right <= innerWidth && r.bottom <= innerHeight };`);
      check(`start ${start}: "生图" is inside the window`, at.inside === true, JSON.stringify(at));
      await actions(wd, [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ]).catch((error) => log(`start ${start}: the click was refused: ${String(error).slice(0, 200)}`));
      await releaseActions(wd);
      const board = await until(`start ${start}: the board after one click on "生图"`, async () =>
        (await wd.exec(TOGGLE_JS)) === 'exit' && (await wd.exec(NODES_JS)) === 3 ? true : null,
      ).catch(() => false);
      if (board) opened += 1;
      check(`start ${start}: one click on "生图" opens the board with its three images`, board === true,
        JSON.stringify({ toggle: await wd.exec(TOGGLE_JS), nodes: await wd.exec(NODES_JS), shell: await wd.exec(SHELL_JS) }));
      log(`start ${start}: on the board ${((Date.now() - began) / 1000).toFixed(1)} s after the session began`);
    }
    check(`every one of ${STARTS} starts opened the board at the first click`, opened === STARTS, `${opened} of ${STARTS}`);
    const shot = grabScreen(env, screenshot);
    check('screenshot taken', shot.status === 0, String(shot.stderr));
    log(`screenshot: ${screenshot}`);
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
  tools: ['WebKitWebDriver', 'Xvfb', 'import'],
  binaries: [['application', app], ['invoke tool', invokeTool]],
  main,
});
