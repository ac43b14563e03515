// End-to-end test of the folder rail: folders made, nested by dragging, filled, deleted with
// their items moved, and the tree and counts after a restart; the real executable under Xvfb,
// driven through WebKitWebDriver on loopback, with a temporary HOME.
//
//   node folders_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, ELEMENT_KEY, grabScreen, launch, passIntro, run, steady, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-folders-e2e.png');
const ASSETS = 6;
const checks = new Checks('folders-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

function writeLibrary(env) {
  const assets = [];
  for (let i = 0; i < ASSETS; i++) {
    assets.push({ id: `item-${i}`, type: 'text', name: `文本 ${i}`, content: `第 ${i} 条`, createdAt: 1_760_000_000_000 - i * 1000 });
  }
  const lines = [
    JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} }),
    JSON.stringify({ cmd: 'upsert_assets', args: { assets } }),
  ];
  const result = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
  return result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

const RAIL = `return [...document.querySelectorAll('[data-folder-row]')].map((e) => ({
  id: e.dataset.folderRow,
  name: e.querySelector('.folder-rail__name')?.textContent ?? '',
  depth: Number(e.dataset.depth),
  count: e.querySelector('[data-folder-count]')?.textContent ?? '',
}));`;
const HOME_COUNT = `return document.querySelector('[data-folder-home] [data-folder-count]')?.textContent ?? null;`;

const rail = (wd) => wd.exec(RAIL);
const byName = async (wd, name) => (await rail(wd)).find((r) => r.name === name);

async function openCreateDialog(wd) {
  await wd.clickWhenShown('[data-folder-new]');
  return until('the create dialog after one click', () => wd.find('[data-folder-create-dialog] input'));
}

async function createFolder(wd, name) {
  const input = await openCreateDialog(wd);
  await wd.sendKeys(input, name);
  await wd.sendKeys(input, '\uE007');
  return until(`folder ${name}`, () => byName(wd, name), 5_000);
}

/** Waits until the rail stays put across two frames (after a start, a drag or a new row). */
function settled(wd) {
  return steady(wd, 'the rail to stay put', `const r = document.querySelector('[data-mobrel-sidebar]').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];`);
}

function pointer(actions) {
  return { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions };
}

async function dragFolder(wd, fromId, toId) {
  // The pointer comes over the panel first, and the rail is left to stand still under it.
  const hover = await wd.find(`[data-folder-row="${fromId}"] .folder-rail__name`);
  await wd.request('POST', wd.s('/actions'), { actions: [pointer([{ type: 'pointerMove', origin: { [ELEMENT_KEY]: hover }, x: 0, y: 0 }])] });
  await settled(wd);
  const from = await wd.find(`[data-folder-row="${fromId}"] .folder-rail__name`);
  const to = await wd.find(`[data-folder-row="${toId}"] .folder-rail__name`);
  await wd.request('POST', wd.s('/actions'), {
    actions: [
      pointer([
        { type: 'pointerMove', origin: { [ELEMENT_KEY]: from }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', origin: 'pointer', x: 0, y: 4, duration: 50 },
        { type: 'pointerMove', origin: 'pointer', x: 0, y: 8, duration: 50 },
        { type: 'pointerMove', origin: { [ELEMENT_KEY]: to }, x: 0, y: 0, duration: 150 },
        { type: 'pause', duration: 100 },
        { type: 'pointerUp', button: 0 },
      ]),
    ],
  });
  await wd.request('DELETE', wd.s('/actions')).catch(() => {});
}

// WebKitWebDriver's right button ends with a left-button click, which a user's right-click never
// does; the menu is opened with the event a right-click gives.
async function contextMenu(wd, folderId, entry) {
  await settled(wd);
  await wd.exec(
    `const e = document.querySelector('[data-folder-row="' + arguments[0] + '"] .folder-rail__name');
     const r = e.getBoundingClientRect();
     e.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: r.left + 10, clientY: r.top + 5 }));
     return true;`,
    [folderId],
  );
  await until('the folder menu', () => wd.find(`[data-folder-menu-item="${entry}"]`), 5_000);
  await wd.click(`[data-folder-menu-item="${entry}"]`);
}

async function storedFolders(wd) {
  const reply = await wd.invoke('list_folders', { libraryId: 'default' });
  return reply?.ok ?? [];
}

async function main() {
  const prepare = (env) => {
    const replies = writeLibrary(env);
    check('the library is set up', replies[0]?.ok?.mode === 'sqlite' && replies[1]?.ok === ASSETS, JSON.stringify(replies));
  };
  const session = await launch(app, checks, { prefix: 'quillory-folders-e2e-', prepare });
  const { wd, env } = session;
  try {
    await until('the rail', () => wd.exec(`return Boolean(document.querySelector('[data-folder-new]'));`), 30_000);
    await passIntro(wd);
    await until('the home count', async () => (await wd.exec(HOME_COUNT)) === String(ASSETS), 15_000);

    // Three folders; new folders come first among their siblings.
    for (const name of ['Alpha', 'Beta', 'Gamma']) await createFolder(wd, name);
    check('three folders in the rail, newest first', (await rail(wd)).map((r) => r.name).join(',') === 'Gamma,Beta,Alpha');
    const alpha = await byName(wd, 'Alpha');
    const beta = await byName(wd, 'Beta');
    const gamma = await byName(wd, 'Gamma');

    // A name used by a sibling is refused.
    const clash = await openCreateDialog(wd);
    await wd.sendKeys(clash, 'alpha\uE007');
    const toast = await until('the clash toast', () => wd.exec(`return document.querySelector('.q-toast__label')?.textContent || null;`), 3_000).catch(() => null);
    check('a clashing name is refused', toast === '已有同名文件夹', String(toast));
    await wd.sendKeys(clash, '\uE00C');
    const closed = await until('the dialog to close', async () => !(await wd.exec(`return Boolean(document.querySelector('[data-folder-create-dialog]'));`)), 3_000).catch(() => false);
    check('Escape closes the create dialog', closed === true);

    // Nest Gamma into Alpha by dragging.
    await dragFolder(wd, gamma.id, alpha.id);
    const nested = await until('Gamma under Alpha', async () => {
      const g = await byName(wd, 'Gamma');
      return g && g.depth === 1 ? g : null;
    }, 5_000).catch(() => null);
    check('dragging a folder onto another nests it', Boolean(nested));
    if (!nested) grabScreen(env, screenshot.replace(/\.png$/, '-drag.png'));
    const stored = await until('the nesting in the library', async () => {
      const list = await storedFolders(wd);
      return list.find((f) => f.id === gamma.id && f.parentId === alpha.id) ? list : null;
    }, 5_000).catch(() => null);
    check('the nesting reaches the library', Boolean(stored));

    // Dragging Alpha into its own child is refused.
    await dragFolder(wd, alpha.id, gamma.id);
    const told = await until('the refusal', async () => ((await wd.exec(`return document.querySelector('.q-toast__label')?.textContent || null;`)) === '不能移动到自身或子文件夹中' ? true : null)).catch(() => false);
    check('the refused move says why', told === true);
    check('a folder cannot go into its own child', (await byName(wd, 'Alpha')).depth === 0 && (await byName(wd, 'Gamma')).depth === 1);

    // Two assets go into Gamma through the select mode and the item-move dialog, then a few
    // rounds of creating and deleting folders.
    await settled(wd);
    await wd.clickWhenShown('[data-select-mode-toggle]');
    await wd.click('[data-library-card="item-0"]');
    await wd.click('[data-library-card="item-1"]');
    await wd.click('[data-select-move]');
    await until('the item-move dialog', () => wd.find(`[data-move-items-dialog] [data-item-target="${gamma.id}"]`), 5_000);
    await wd.click(`[data-move-items-dialog] [data-item-target="${gamma.id}"]`);
    const filed = await until('the assets in Gamma', async () => {
      const a = await wd.invoke('get_asset_by_id', { id: 'item-0' });
      const b = await wd.invoke('get_asset_by_id', { id: 'item-1' });
      return a?.ok?.folderId === gamma.id && b?.ok?.folderId === gamma.id ? true : null;
    }, 10_000).catch(() => false);
    check('two assets moved into Gamma', filed === true);
    check('the home view no longer shows them', JSON.stringify(await wd.exec(`return [...document.querySelectorAll('[data-library-card]')].map((e) => e.dataset.libraryCard);`)) === JSON.stringify(['item-2', 'item-3', 'item-4', 'item-5']));
    for (let round = 0; round < 4; round++) {
      const temp = await createFolder(wd, `Temp ${round}`);
      await contextMenu(wd, temp.id, 'delete');
      await until(`Temp ${round} gone`, async () => !(await byName(wd, `Temp ${round}`)), 5_000);
    }
    check('temporary folders come and go', (await rail(wd)).length === 3);

    // A restart shows the counts of the filed assets.
    await session.restart();
    await until('the rail after the restart', async () => (await rail(wd)).length === 3, 30_000);
    await passIntro(wd);
    const counted = await until('the counts', async () => {
      const rows = await rail(wd);
      const a = rows.find((r) => r.id === alpha.id);
      const g = rows.find((r) => r.id === gamma.id);
      return a?.count === '2' && g?.count === '2' ? rows : null;
    }, 15_000).catch(async () => rail(wd));
    check('Alpha counts the assets of Gamma below it', Array.isArray(counted) && counted.find((r) => r.id === alpha.id)?.count === '2', JSON.stringify(counted));
    check('the home entry counts the unfiled assets', (await wd.exec(HOME_COUNT)) === String(ASSETS - 2));

    // Delete Gamma: its assets move up to Alpha.
    await contextMenu(wd, gamma.id, 'delete');
    await until('Gamma gone', async () => !(await byName(wd, 'Gamma')), 5_000);
    const moved = await until('the assets in Alpha', async () => {
      const a = await wd.invoke('get_asset_by_id', { id: 'item-0' });
      const b = await wd.invoke('get_asset_by_id', { id: 'item-1' });
      return a?.ok?.folderId === alpha.id && b?.ok?.folderId === alpha.id ? true : null;
    }, 10_000).catch(() => false);
    check('deleting a folder moves its assets to its parent', moved === true);
    const live = await wd.invoke('get_asset_count', { options: {} });
    check('deleting a folder deletes no asset', live?.ok === ASSETS, JSON.stringify(live));

    // And once more after a restart.
    await session.restart();
    await until('the rail after the second restart', async () => (await rail(wd)).length === 2, 30_000);
    await passIntro(wd);
    const final = await until('the final counts', async () => {
      const rows = await rail(wd);
      return rows.find((r) => r.id === alpha.id)?.count === '2' ? rows : null;
    }, 15_000).catch(async () => rail(wd));
    check(
      'the tree and the counts are as left',
      JSON.stringify(final.map((r) => [r.name, r.depth, r.count])) === JSON.stringify([['Beta', 0, '0'], ['Alpha', 0, '2']]),
      JSON.stringify(final),
    );
    check('Beta is kept', final.some((r) => r.id === beta.id));
    await wd.click(`[data-folder-row="${alpha.id}"] .folder-rail__name`);
    await settled(wd);
    await stillPage(wd);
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
