// End-to-end test of a removal reaching the store: the real executable under Xvfb, driven through
// WebKitWebDriver on loopback. A text card added from the tool bar and typed into is stored with its
// text; removed, it leaves the stored board, and a restart does not bring it back.
//
//   node canvas_removal_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chord, enterBoard, invokeLines } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-removal-e2e.png');
const checks = new Checks('canvas-removal-e2e');
const check = (...args) => checks.check(...args);
const TEXT = '要删除的卡片';

async function storedTextCards(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return (Array.isArray(r?.ok) ? r.ok : []).filter((n) => n.item?.type === 'text');
}

async function openBoard(wd) {
  await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
  await passIntro(wd);
  await enterBoard(wd);
}

async function main() {
  let canvasId = '';
  const prepare = (env) => {
    const { replies, stderr } = invokeLines(invokeTool, env, [
      { cmd: 'ensure_sqlite_asset_library', args: {} },
      { cmd: 'get_active_canvas', args: {} },
    ]);
    canvasId = replies[1]?.ok?.id ?? '';
    check('the active canvas exists before the start', Boolean(canvasId), JSON.stringify(replies) + stderr);
  };
  const session = await launch(app, checks, { prefix: 'quillory-canvas-removal-e2e-', prepare });
  const { wd, env } = session;
  try {
    await openBoard(wd);
    await wd.clickWhenShown('[data-canvas-tool-button="text"]', 5_000);
    const field = await until('the text field', () => wd.find('[data-canvas-text-card] textarea'), 5_000);
    await wd.sendKeys(field, TEXT);
    const stored = await until('the typed text in the store', async () => {
      const cards = await storedTextCards(wd, canvasId);
      return cards.length === 1 && cards[0].item.content === TEXT ? cards[0] : null;
    }, 10_000).catch(() => null);
    check('the typed text card is stored', Boolean(stored));

    // Selected by its header, removed with the Delete key.
    await wd.clickWhenShown('[data-canvas-text-name]', 5_000);
    await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, [], '\uE017');
    check('the card leaves the board', await until('no text card on the board', async () =>
      !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-text-card]'));`)), 5_000).then(() => true, () => false));
    const gone = await until('the removal in the store', async () => ((await storedTextCards(wd, canvasId)).length === 0 ? true : null), 10_000)
      .then(() => true, () => false);
    check('the removed card leaves the stored board', gone, JSON.stringify((await storedTextCards(wd, canvasId)).map((n) => n.id)));

    await session.restart();
    await openBoard(wd);
    const back = await wd.exec(`return document.querySelectorAll('[data-canvas-text-card]').length;`);
    check('the removed card does not come back after a restart', back === 0 && (await storedTextCards(wd, canvasId)).length === 0, String(back));
    grabScreen(env, screenshot);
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
