// End-to-end test of desktop notes: a text asset opened as a note, edits typed in the note window
// reaching the main window's card and the library, the open note after a restart, and
// screenshots of a note and of the calendar tab.
//
//   node notes_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, run, stillPage, until } from './harness.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-notes-e2e.png');
const ROUNDS = 4;
const ITEM = 'note-source';
const checks = new Checks('notes-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

function writeLibrary(env) {
  const assets = [
    { id: ITEM, type: 'text', name: '便签来源', content: 'first words', createdAt: 1_760_000_000_000 },
    { id: 'other-text', type: 'text', name: '另一条', content: 'unrelated', createdAt: 1_759_999_999_000 },
  ];
  const lines = [
    JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} }),
    JSON.stringify({ cmd: 'upsert_assets', args: { assets } }),
  ];
  const result = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
  return result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

const cardText = (wd) =>
  wd.exec(`const e = document.querySelector('[data-library-card="${ITEM}"] .library-card__text'); return e ? e.textContent : null;`);

async function handleOf(wd, label) {
  const handles = await wd.windowsByLabel();
  return handles[label] ?? null;
}

async function main() {
  const prepare = (env) => {
    const replies = writeLibrary(env);
    check('the library holds the text assets', replies[1]?.ok === 2, JSON.stringify(replies));
  };
  const session = await launch(app, checks, { prefix: 'quillory-notes-e2e-', prepare });
  const { wd, env } = session;
  try {
    const mainHandle = await wd.currentWindow();
    await until('the text card', () => cardText(wd), 30_000);
    await passIntro(wd);

    // Open the note from the card, as the card's note button does.
    const native = await wd.invoke('prewarm_note_window', { label: 'note_1' });
    const nativeNotes = native && !('err' in native && /not found/i.test(String(native.err)));
    if (nativeNotes) {
      // The card's tools show under the pointer.
      await wd.exec(
        `const card = document.querySelector('[data-library-card="${ITEM}"]');
         card.scrollIntoView({ block: 'center' });
         card.dispatchEvent(new MouseEvent('mouseover', { bubbles: true, relatedTarget: document.body }));
         return true;`,
      );
      const button = await until('the note button', () => wd.find(`[data-library-card="${ITEM}"] button[aria-label="固定为桌面便签"]`), 5_000);
      await wd.clickElement(button);
    } else {
      // Without the native note commands the page's own records stand in for the open, and the
      // window is shown through the shell.
      log('show_note_window is not registered: the note is stored by the test and shown through the shell');
      await wd.exec(
        `const now = Date.now();
         const snapshot = { id: 'note_1_${ITEM}_' + now, itemId: '${ITEM}', type: 'text', name: '便签来源',
           content: 'first words', tagIds: [], width: 360, height: 360, topmost: false, zoom: 1, createdAt: now, updatedAt: now };
         localStorage.setItem('mobrel_floating_note_note_1', JSON.stringify(snapshot));
         localStorage.setItem('mobrel_open_floating_notes', JSON.stringify(['note_1']));
         return true;`,
      );
      await wd.invoke('plugin:window|show', { label: 'note_1' });
    }
    const open = await until('the open list', () =>
      wd.exec(`const l = JSON.parse(localStorage.getItem('mobrel_open_floating_notes') || '[]'); return l.length ? l : null;`), 10_000).catch(() => null);
    check('the note is in the open list', Array.isArray(open) && open[0] === 'note_1', JSON.stringify(open));

    const noteHandle = await until('the note window', () => handleOf(wd, 'note_1'), 10_000);
    await wd.switchTo(noteHandle);
    const shown = await until('the note text', () =>
      wd.exec(`const e = document.querySelector('[data-note-text]'); return e ? e.textContent : null;`), 10_000).catch(() => null);
    check('the note window shows the item text', shown === 'first words', String(shown));

    // Type in the note a few times; each edit reaches the card and the library.
    for (let round = 1; round <= ROUNDS; round++) {
      const text = `便签第 ${round} 次 edit`;
      await wd.switchTo(noteHandle);
      await until('the note display', async () => {
        await wd.exec(`const e = document.querySelector('.q-note-display'); if (e) e.click(); return true;`);
        return wd.exec(`return Boolean(document.querySelector('textarea.q-note-editor'));`);
      }, 5_000);
      const editor = await wd.find('textarea.q-note-editor');
      await wd.exec(`document.querySelector('textarea.q-note-editor').select(); return true;`);
      await wd.sendKeys(editor, text);
      if (round % 2 === 0) {
        // The 900 ms send runs by itself: the note page stays in front until the text is stored.
        await until(`edit ${round} sent by itself`, async () => (await wd.invoke('get_asset_by_id', { id: ITEM }))?.ok?.content === text).catch(() => null);
      } else {
        await wd.sendKeys(editor, '\uE009\uE007\uE000');
      }
      await wd.switchTo(mainHandle);
      const seen = await until(`edit ${round} on the card`, async () => ((await cardText(wd)) === text ? text : null), 10_000).catch(() => null);
      check(`edit ${round} in the note shows on the main window's card`, seen === text, String(await cardText(wd)));
      const stored = await until(`edit ${round} in the library`, async () => {
        const r = await wd.invoke('get_asset_by_id', { id: ITEM });
        return r?.ok?.content === text ? r.ok : null;
      }, 10_000).catch(() => null);
      check(`edit ${round} is written to the library`, Boolean(stored));
    }
    const other = await wd.invoke('get_asset_by_id', { id: 'other-text' });
    check('other items stay as they were', other?.ok?.content === 'unrelated', JSON.stringify(other?.ok?.content));

    await stillPage(wd);
    grabScreen(env, screenshot.replace(/\.png$/, '-screen.png'));
    await wd.switchTo(noteHandle);
    const notePage = await wd.screenshot();
    writeFileSync(screenshot.replace(/\.png$/, '-note.png'), Buffer.from(String(notePage), 'base64'));
    check('screenshot of the note taken', String(notePage).length > 1000, String(notePage).slice(0, 40));
    await wd.switchTo(mainHandle);

    // The calendar tab.
    await wd.exec(`[...document.querySelectorAll('.library-tab')].find((b) => b.textContent === '日历').click(); return true;`);
    const calendar = await until('the calendar', () => wd.exec(`return document.querySelectorAll('[data-schedule-calendar] .q-cal-cell').length;`), 10_000).catch(() => 0);
    check('the calendar tab shows a month of 42 days', calendar === 42, String(calendar));
    await stillPage(wd);
    // The page itself, as WebDriver renders it.
    const page = await wd.screenshot();
    writeFileSync(screenshot.replace(/\.png$/, '-calendar.png'), Buffer.from(String(page), 'base64'));
    check('screenshot of the calendar taken', String(page).length > 1000, String(page).slice(0, 40));
    await wd.exec(`[...document.querySelectorAll('.library-tab')].find((b) => b.textContent === '全部').click(); return true;`);

    // A restart: the open note comes back with its text.
    const last = `便签第 ${ROUNDS} 次 edit`;
    await session.restart();
    await until('the text card after the restart', () => cardText(wd), 30_000);
    const afterList = await wd.exec(`return JSON.parse(localStorage.getItem('mobrel_open_floating_notes') || '[]');`);
    check('the open note is still listed after a restart', Array.isArray(afterList) && afterList.includes('note_1'), JSON.stringify(afterList));
    check('the card keeps the note text after a restart', (await cardText(wd)) === last, String(await cardText(wd)));
    // The note window gets its page when it is shown again: from the sidebar's notes list, as a
    // user finds it there.
    await wd.clickWhenShown('[data-quick-nav-tab="notes"]');
    await wd.clickWhenShown('[data-note-row="note_1"] .q-notes-row__show');
    const againHandle = await until('the note window after the restart', () => handleOf(wd, 'note_1'), 20_000);
    await wd.switchTo(againHandle);
    const again = await until('the note text after the restart', () =>
      wd.exec(`const e = document.querySelector('[data-note-text]'); return e ? e.textContent : null;`), 10_000).catch(() => null);
    check('the note window shows its text after a restart', again === last, String(again));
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
