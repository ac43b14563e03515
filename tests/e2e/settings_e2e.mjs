// End-to-end check of the settings panel in the real application: the intro card ends, the panel
// opens, the theme changes, and the other windows learn it through storage events.
//
//   node settings_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, launch, run, until } from './harness.mjs';

const app = process.argv[2];
const screenshot = process.argv[3] ?? join(tmpdir(), 'quillory-settings-e2e.png');
const checks = new Checks('settings-e2e');

async function main() {
  const session = await launch(app, checks);
  const { wd } = session;
  try {
    await until('the main page', () =>
      wd.exec('return document.querySelector("[data-mobrel-settings-toggle]") !== null;'),
    );
    const main = await wd.currentWindow();
    checks.check('the driven window is main', (await wd.exec('return window.__QUILLORY__.label;')) === 'main');

    // The start-up intro holds the mobrel out; its button ends it.
    const intro = await until('the intro card', () => wd.exec('return document.querySelector("[data-mobrel-intro]") !== null;'), 10_000).catch(() => false);
    checks.check('the intro card shows at start', intro === true);
    const title = await wd.exec('return document.querySelector(".q-intro__title")?.textContent ?? null;');
    checks.check('the card names the shell version', title === 'Quillory v7.0.0', String(title));
    await wd.clickWhenShown('.q-intro__accept');
    const ended = await until('the intro to end', () => wd.exec('return document.querySelector("[data-mobrel-intro]") === null;'), 5_000).catch(() => false);
    checks.check('the accept button ends the intro', ended === true);
    checks.check(
      'the disclaimer is stored as accepted',
      (await wd.exec('return localStorage.getItem("mobrel_cloudflared_disclaimer_accepted");')) === 'true',
    );

    // The seven global shortcuts went through the shell's global-shortcut plugin.
    const registered = await until('the shortcuts', async () => (await wd.invoke('plugin:global-shortcut|is_registered', { shortcut: 'Alt+G' }))?.ok === true, 5_000).catch(() => false);
    checks.check('the anti-touch shortcut is registered', registered === true);

    // The other windows with a page record the storage changes they see. A hidden window gets
    // its page when first shown: note_1 is shown (and hidden) before the change, edge after it.
    await wd.invoke('plugin:window|show', { label: 'note_1' });
    await wd.invoke('plugin:window|hide', { label: 'note_1' });
    const windows = await until('the page of note_1', async () => {
      const byLabel = await wd.windowsByLabel();
      return byLabel.note_1 ? byLabel : null;
    }, 20_000).catch(() => ({}));
    const followers = ['note_1'].filter((label) => windows[label]);
    checks.check('a note window shown once has a page', followers.length === 1, JSON.stringify(Object.keys(windows)));
    checks.check('edge has no page before it is shown', !windows.edge, JSON.stringify(Object.keys(windows)));
    for (const label of followers) {
      await wd.switchTo(windows[label]);
      await wd.exec(`
        window.__themeEvents = [];
        window.addEventListener('storage', (e) => { if (e.key === 'theme') window.__themeEvents.push(e.newValue); });
        return true;`);
    }
    await wd.switchTo(main);

    const before = await wd.exec('return document.querySelector(".mobrel-root").classList.contains("dark");');
    await wd.clickWhenShown('[data-mobrel-settings-toggle]');
    const open = await until('the panel', () => wd.exec('return document.querySelector(".q-settings")?.dataset.open === "true";'), 5_000).catch(() => false);
    checks.check('the settings button opens the panel', open === true);
    const sections = await wd.exec(
      'return [...document.querySelectorAll(".q-settings__section-header")].map((b) => b.textContent);',
    );
    checks.check(
      'the panel lists its sections',
      JSON.stringify(sections) === JSON.stringify(['账号额度', '外观模式', '快捷键配置', '网页采集插件', 'AI Agent', '高级与系统']),
      JSON.stringify(sections),
    );

    await wd.clickWhenShown('[data-settings-section="system"] .q-settings__section-header');
    await until('the system section', () => wd.exec('return document.querySelector("[data-setting=\\"auto-start\\"]") !== null;'), 5_000);
    const autoStart = await wd.exec(
      'const b = document.querySelector("[data-setting=\\"auto-start\\"]"); return b && {disabled: b.disabled, title: b.title};',
    );
    checks.check(
      'start at login is unavailable here, with the hint of this platform',
      autoStart?.disabled === true && autoStart.title === 'Linux 暂不支持开机自动启动',
      JSON.stringify(autoStart),
    );

    await wd.clickWhenShown('[data-settings-section="appearance"] .q-settings__section-header');
    await wd.clickWhenShown('[data-setting="theme"]');
    const expected = before ? 'light' : 'dark';
    const after = await until('the theme', () =>
      wd.exec('return document.querySelector(".mobrel-root").classList.contains("dark") !== arguments[0] ? localStorage.getItem("theme") : null;', [before]),
      5_000,
    ).catch(() => null);
    checks.check('the theme button flips the main window and stores it', after === expected, String(after));

    const shot = await wd.screenshot().catch(() => null);
    if (shot) {
      writeFileSync(screenshot, Buffer.from(shot, 'base64'));
      checks.log(`screenshot: ${screenshot}`);
    }

    for (const label of followers) {
      await wd.switchTo(windows[label]);
      const seen = await until(`the storage event in ${label}`, () =>
        wd.exec('return (window.__themeEvents || []).length > 0 ? window.__themeEvents : null;'), 5_000).catch(() => null);
      checks.check(`${label} sees the new theme through a storage event`, Array.isArray(seen) && seen.at(-1) === expected, JSON.stringify(seen));
      const stored = await wd.exec('return localStorage.getItem("theme");');
      checks.check(`${label} reads the new theme`, stored === expected, String(stored));
    }
    await wd.switchTo(main);

    // edge, shown for the first time after the change, starts with the new theme.
    await wd.invoke('plugin:window|show', { label: 'edge' });
    const edgeHandle = await until('the page of edge', async () => (await wd.windowsByLabel()).edge ?? null, 20_000).catch(() => null);
    checks.check('edge has a page once shown', Boolean(edgeHandle));
    if (edgeHandle) {
      await wd.switchTo(edgeHandle);
      const edgeDark = await until('the edge trigger', () =>
        wd.exec('const e = document.querySelector("[data-edge-page]"); return e ? e.outerHTML.includes("q-edge--dark") : null;'), 10_000).catch(() => null);
      checks.check('edge shows the theme stored before its page loaded', edgeDark === (expected === 'dark'), String(edgeDark));
      await wd.switchTo(main);
    }

    // A press outside the panel closes it.
    await wd.clickWhenShown('[data-mobrel-header] .mobrel-title');
    const closed = await until('the panel to close', () => wd.exec('return document.querySelector(".q-settings")?.dataset.open === "false";'), 5_000).catch(() => false);
    checks.check('a press outside closes the panel', closed === true);

    await wd.close();
  } finally {
    await session.stop();
  }
}

run({ checks, tools: ['WebKitWebDriver', 'Xvfb'], binaries: [['application', app]], main });
