// End-to-end check of an answer cut off by a killed application: the chat streams an answer from
// a fake provider on loopback that never stops sending, the application is killed (SIGKILL) in
// the middle, and started again on the same HOME. The stored answer holds what was shown until a
// second before the kill, and it shows as a failed answer with "重新生成" instead of streaming
// for good. Three rounds: sent from the composer, sent again with "重新生成", sent anew.
//
//   node chat_interrupt_e2e.mjs /path/to/quillory [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { tmpdir } from 'node:os';

import { Checks, groupProcesses, launch, passIntro, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';
import { lastPiece, piece, startSlowProvider } from './chat_slow_provider.mjs';

const app = process.argv[2];
const shot = process.argv[3];
const checks = new Checks('chat-interrupt-e2e');
const KEY = 'sk-e2e-chat-interrupt-0123456789';
const MODEL = 'gpt-5.6-sol';
const ROUNDS = 3;
// What the page showed this long before the kill must be in the store.
const SHOWN_BEFORE_KILL_MS = 1_500;

const MESSAGES_JS = `return [...document.querySelectorAll('[data-chat-message]')].map((m) => ({
  id: m.getAttribute('data-chat-message'), role: m.getAttribute('data-chat-role'), status: m.getAttribute('data-chat-status'),
  text: m.querySelector('.chat-message__text, .chat-md')?.textContent ?? '',
  dots: !!m.querySelector('[data-chat-generating]'),
  failed: m.querySelector('.chat-message__failed')?.textContent ?? '',
  actions: [...m.querySelectorAll('.chat-message__actions button')].map((b) => b.textContent) }));`;

async function openChat(wd) {
  await wd.clickWhenShown('[data-chat-open]');
  await until('the chat panel', () => wd.exec(`return !!document.querySelector('[data-chat-host="mobrel"]:not(.chat-host--hidden) [data-chat-panel]');`));
  await until('the conversation loaded', () => wd.exec(`return !document.querySelector('[data-chat-loading]');`));
}

/** The stored messages of the one conversation, oldest first. */
async function storedMessages(wd) {
  const list = await wd.invoke('chat_list_conversations', { options: { archived: false, limit: 10 } });
  const id = list.ok?.[0]?.id;
  if (!id) return [];
  const page = await wd.invoke('chat_list_messages', { options: { conversationId: id, limit: 50 } });
  return page.ok?.messages ?? [];
}

/** The text of pieces 1..n, as the provider sent them. */
const sentText = (n) => Array.from({ length: n }, (_, i) => piece(i + 1)).join('');

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-chat-interrupt-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startSlowProvider({ model: MODEL });
  const session = await launch(app, checks, {
    prefix: 'quillory-chat-interrupt-e2e-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
    },
  });
  const { wd } = session;
  const appName = basename(app).slice(0, 15);
  const ended = new Map();
  try {
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: MODEL });
    await openChat(wd);

    for (let round = 1; round <= ROUNDS; round++) {
      const before = new Set((await wd.exec(MESSAGES_JS)).map((m) => m.id));
      const answersBefore = provider.answers.length;
      if (round === 2) {
        // the failed answer of the last round offers to send again
        const list = await wd.exec(MESSAGES_JS);
        const lastId = list.at(-1)?.id;
        await wd.clickWhenShown(`[data-chat-message="${lastId}"] .chat-message__actions button:nth-of-type(2)`);
      } else {
        const input = await wd.find('[data-chat-input]');
        await wd.sendKeys(input, `第 ${round} 个问题`);
        await wd.click('[data-chat-send]');
      }
      // The answer streams; what it shows now must survive a kill a while later.
      const streaming = await until(`round ${round}: the answer streaming`, async () => {
        const answer = (await wd.exec(MESSAGES_JS)).find((m) => m.role === 'assistant' && !before.has(m.id));
        return answer && answer.status === 'streaming' && lastPiece(answer.text) >= 10 ? answer : null;
      });
      const shownAt = Date.now();
      const shown = lastPiece(streaming.text);
      await until(`round ${round}: the stream going on for a while`, async () => {
        const answer = (await wd.exec(MESSAGES_JS)).find((m) => m.id === streaming.id);
        return Date.now() - shownAt >= SHOWN_BEFORE_KILL_MS && answer?.status === 'streaming' && lastPiece(answer.text) > shown;
      }, 60_000);
      const answer = provider.answers[answersBefore];
      const pids = groupProcesses(session.driverPid, appName);
      checks.check(`round ${round}: one application process to kill`, pids.length === 1, JSON.stringify(pids));
      const killedAt = Date.now();
      for (const pid of pids) process.kill(pid, 'SIGKILL');
      await until(`round ${round}: the application gone`, () => groupProcesses(session.driverPid, appName).length === 0);
      await until(`round ${round}: the provider sees the answer's request end`, () => answer?.closed === true);
      const sentBeforeKill = answer.sent.filter((s) => s.at <= killedAt).length;

      await session.restart();
      await passIntro(wd);
      await openChat(wd);
      const after = await until(`round ${round}: the cut-off answer after the restart`, async () => {
        const list = await wd.exec(MESSAGES_JS);
        const found = list.find((m) => m.id === streaming.id);
        return found && found.status !== 'streaming' ? { list, found } : null;
      });
      const stored = await until(`round ${round}: the answer stored as ended`, async () => {
        const found = (await storedMessages(wd)).find((m) => m.id === streaming.id);
        return found && found.status !== 'streaming' ? found : null;
      });
      const storedPieces = lastPiece(stored.content);
      const lostMs = storedPieces < sentBeforeKill ? killedAt - (answer.sent[storedPieces]?.at ?? killedAt) : 0;
      checks.log(`round ${round}: ${sentBeforeKill} pieces sent before the kill, ${shown} shown ${SHOWN_BEFORE_KILL_MS} ms or more before it, `
        + `${storedPieces} stored; sent since the last stored one: ${lostMs} ms`);
      checks.check(`round ${round}: the stored answer is the streamed text, in order`, stored.content === sentText(storedPieces).trim(),
        stored.content.slice(0, 120));
      checks.check(`round ${round}: the store holds what was shown before the last second`, storedPieces >= shown, `${storedPieces} < ${shown}`);
      checks.check(`round ${round}: the answer is stored as failed`, stored.status === 'error', stored.status);
      const { list, found } = after;
      checks.check(`round ${round}: it shows as failed, keeping its text`, found.status === 'error' && !found.dots && lastPiece(found.text) === storedPieces
        && found.failed === '请求失败，你可以直接重试。', JSON.stringify({ ...found, text: found.text.slice(-40) }));
      checks.check(`round ${round}: it offers "重新生成"`, list.at(-1)?.id === found.id && found.actions.includes('重新生成'), JSON.stringify(found.actions));
      checks.check(`round ${round}: nothing in the conversation streams`, list.every((m) => m.status !== 'streaming'), JSON.stringify(list.map((m) => m.status)));
      ended.set(found.id, stored.content);
      const storedNow = await storedMessages(wd);
      const kept = [...ended].every(([id, content]) => storedNow.find((m) => m.id === id)?.content === content
        && storedNow.find((m) => m.id === id)?.status === 'error');
      checks.check(`round ${round}: the answers cut off in earlier rounds stay as they were`, kept, JSON.stringify(storedNow.map((m) => [m.id, m.status])));
    }
    checks.check('every round asked the provider once', provider.answers.length === ROUNDS, `${provider.answers.length}`);
    if (shot) writeFileSync(shot, Buffer.from(await wd.screenshot(), 'base64'));
  } finally {
    await session.stop();
    secrets.stop();
    provider.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 900_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [['application', app]],
  main,
});
