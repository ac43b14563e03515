// End-to-end test of removals reaching the store: the real executable under Xvfb, driven through
// WebKitWebDriver on loopback. Text cards are added from the tool bar, typed into and removed, many
// times over: once their text is stored, and right after the last key (also when the store already
// holds the empty card, so a text patch is still pending at the removal), with the Delete key and
// with the node menu. After each removal the stored board holds no text card, and after a restart
// none comes back.
//
//   node canvas_removal_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chord, enterBoard, invokeLines, rightClickAt } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-removal-e2e.png');
const checks = new Checks('canvas-removal-e2e');
const check = (...args) => checks.check(...args);
const CYCLES = 32;
const REMOVE_ENTRY = '从画布移除';

// Every mix of when the card goes and how: `settled`, once its text is stored; else at once after
// the last key, `stored` with the empty card already in the store before the typing.
const WAYS = [
  { settled: true, by: 'key' },
  { settled: false, by: 'key' },
  { settled: false, stored: true, by: 'key' },
  { settled: true, by: 'menu' },
  { settled: false, by: 'menu' },
  { settled: false, stored: true, by: 'menu' },
];
const wayName = (w) => `${w.settled ? 'text stored' : w.stored ? 'right after the last key, empty card stored' : 'right after the last key'}, by ${w.by}`;

async function storedTextCards(wd, canvasId) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  if (!Array.isArray(r?.ok)) throw new Error(`list_canvas_nodes: ${JSON.stringify(r)}`);
  return r.ok.filter((n) => n.item?.type === 'text');
}

const cardsOnBoard = (wd) => wd.exec(`return document.querySelectorAll('[data-canvas-text-card]').length;`);

async function openBoard(wd) {
  await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
  await passIntro(wd);
  await enterBoard(wd);
}

/** The header of the one text card on the board, as a point in the viewport. */
async function headerPoint(wd) {
  return until('the card header', () =>
    wd.exec(`const h = document.querySelector('[data-canvas-text-name]');
             if (!h) return null;
             const r = h.getBoundingClientRect();
             return r.width > 0 ? { x: r.left + Math.min(20, r.width / 2), y: r.top + r.height / 2 } : null;`),
  );
}

async function removeByKey(wd) {
  // Selected by its header; the Delete key on the board (not in the text field) removes it.
  await wd.clickWhenShown('[data-canvas-text-name]');
  await wd.exec(`document.querySelector('[data-canvas-surface]').focus(); return true;`);
  await chord(wd, [], '\uE017');
}

async function removeByMenu(wd) {
  const p = await headerPoint(wd);
  await rightClickAt(wd, p.x, p.y);
  await wd.clickWhenShown(`[data-canvas-menu="item"] [data-canvas-menu-entry="${REMOVE_ENTRY}"]`);
}

/** One add, type and remove; gives the ids of the text cards still stored afterwards. */
async function cycle(wd, canvasId, i, way) {
  // Plain ASCII: the driver's typing of CJK text drops characters once a context menu has been open.
  const text = `card to remove ${i}`;
  await wd.clickWhenShown('[data-canvas-tool-button="text"]');
  const field = await until('the text field', () => wd.find('[data-canvas-text-card] textarea'));
  if (way.stored) {
    const empty = await until('the empty card in the store', async () => (await storedTextCards(wd, canvasId)).length === 1).then(() => true, () => false);
    if (!check(`cycle ${i}: the new card is stored`, empty)) return ['(new card never stored)'];
  }
  await wd.sendKeys(field, text);
  if (way.settled) {
    const stored = await until('the typed text in the store', async () => {
      const cards = await storedTextCards(wd, canvasId);
      return cards.length === 1 && cards[0].item.content === text;
    }).then(() => true, () => false);
    if (!check(`cycle ${i}: the typed text is stored`, stored)) return ['(text never stored)'];
  }
  if (way.by === 'key') await removeByKey(wd);
  else await removeByMenu(wd);
  const left = await until('no text card on the board', async () => (await cardsOnBoard(wd)) === 0).then(() => true, () => false);
  if (!check(`cycle ${i}: the card leaves the board`, left)) return ['(still on the board)'];
  // A card that comes back later still shows: in the next cycle's checks and after the restart.
  const gone = await until('the removal in the store', async () => (await storedTextCards(wd, canvasId)).length === 0).then(
    () => true,
    () => false,
  );
  if (!gone) return (await storedTextCards(wd, canvasId)).map((n) => n.id);
  return [];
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
    for (let i = 0; i < CYCLES; i++) {
      const way = WAYS[i % WAYS.length];
      const left = await cycle(wd, canvasId, i, way);
      // After a failed cycle the board is no longer the one the next cycle starts from.
      if (!check(`cycle ${i} (${wayName(way)}): the removed card leaves the stored board`, left.length === 0, JSON.stringify(left))) break;
    }
    check('after every cycle no text card is stored', (await storedTextCards(wd, canvasId)).length === 0);

    await session.restart();
    await openBoard(wd);
    const back = await cardsOnBoard(wd);
    const stored = await storedTextCards(wd, canvasId);
    check('no removed card comes back after a restart', back === 0 && stored.length === 0, `${back} on the board, ${stored.length} stored`);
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
