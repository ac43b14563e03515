// End-to-end test of the agent at work in the real window: a request to the main window's agent
// goes to a fake OpenAI-compatible provider on loopback, which answers with tool calls: first a
// preview of the smart organisation, then applying it. Applying waits for the user's approval;
// nothing moves before it. After approval the three analysed images are in a new folder, in the
// library and in the folder rail, and the model is told what moved. A second request puts the three
// images on the canvas: the canvas opens and its board shows them. A third, "打开日历", is planned
// locally and runs without asking the model: the calendar tab shows. The key goes through a real
// Secret Service (gnome-keyring in a D-Bus session of this test); nothing leaves the machine.
//
//   node agent_organize_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, grabScreen, launch, passIntro, png, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-agent-organize-e2e.png');
const checks = new Checks('agent-organize-e2e');
const check = (...args) => checks.check(...args);
const KEY = 'sk-e2e-organize-key-0123456789';
const CUPS = ['cup-1', 'cup-2', 'cup-3'];
const REQUEST = '把Mobrel里的图片按主题整理到新文件夹';
const CANVAS_REQUEST = '把这三张水杯图片加入画布';

function writeLibrary(env, dir) {
  const pictures = join(dir, 'pictures');
  mkdirSync(pictures, { recursive: true });
  const cups = CUPS.map((id, i) => ({
    id,
    type: 'image',
    path: join(pictures, `${id}.png`),
    name: `杯子 ${i + 1}`,
    createdAt: 1_760_000_000_000 - i * 1000,
    glimraProfile: { itemId: id, summary: `第 ${i + 1} 只水杯`, objects: ['水杯'], category: '餐具' },
  }));
  cups.forEach((c, i) => writeFileSync(c.path, png(64, 48, [40 * i, 90, 200], [250, 200 - 40 * i, 60])));
  const note = { id: 'note-1', type: 'text', name: '备忘', content: '不动我', createdAt: 1_750_000_000_000 };
  const lines = [
    JSON.stringify({ cmd: 'ensure_sqlite_asset_library', args: {} }),
    JSON.stringify({ cmd: 'upsert_assets', args: { assets: [...cups, note] } }),
  ];
  const result = spawnSync(invokeTool, [], { env, input: `${lines.join('\n')}\n`, encoding: 'utf8', timeout: 60_000 });
  return result.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

const toolCall = (id, name, args) => ({
  choices: [{ index: 0, message: { role: 'assistant', content: null, tool_calls: [{ id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: 'tool_calls' }],
});

/** The model: a preview first, then applying the previewed plan, then a short summary. */
async function startFakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {}
      const messages = Array.isArray(request.messages) ? request.messages : [];
      const tools = messages.filter((m) => m.role === 'tool').map((m) => ({ id: m.tool_call_id, content: m.content }));
      seen.push({ url: req.url, auth: req.headers.authorization ?? null, tools: (request.tools ?? []).length, results: tools });
      let answer;
      const plan = tools.find((t) => t.id === 'call-plan');
      const lastUser = messages.filter((m) => m.role === 'user').at(-1);
      const userText = typeof lastUser?.content === 'string' ? lastUser.content : JSON.stringify(lastUser?.content ?? '');
      if (userText.includes(CANVAS_REQUEST)) {
        if (!tools.some((t) => t.id === 'call-canvas')) answer = toolCall('call-canvas', 'mobrel_manage', { action: 'add_items_to_canvas', targetIds: CUPS });
        else answer = { choices: [{ index: 0, message: { role: 'assistant', content: '已把 3 张水杯图片加入画布。' }, finish_reason: 'stop' }] };
      } else if (!plan) answer = toolCall('call-plan', 'mobrel_plan_organization', { folderId: 'all' });
      else if (!tools.some((t) => t.id === 'call-apply')) {
        let planId = '';
        try {
          planId = JSON.parse(plan.content).planId ?? '';
        } catch {}
        answer = toolCall('call-apply', 'mobrel_apply_organization', { planId, minimumConfidence: 0.8 });
      } else answer = { choices: [{ index: 0, message: { role: 'assistant', content: '已把 3 张水杯图片整理到新文件夹“水杯”。' }, finish_reason: 'stop' }] };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
}

/** The agent's reply message of the active conversation: status, content and calls. */
const LAST_REPLY = `
  const agent = window.__quilloryAgent;
  if (!agent) return null;
  const m = agent.store.activeConversation.messages.at(-1);
  if (!m || m.role !== 'agent') return null;
  return { status: m.status, content: m.content, error: m.error || null, busy: agent.busy,
    calls: (m.toolCalls || []).map((c) => ({ id: c.id, name: c.name, status: c.status, result: c.result || null })) };`;

const RAIL = `return [...document.querySelectorAll('[data-folder-row]')].map((e) => ({
  name: e.querySelector('.folder-rail__name')?.textContent ?? '',
  count: e.querySelector('[data-folder-count]')?.textContent ?? '',
}));`;

async function folderOf(wd, id) {
  const reply = await wd.invoke('get_asset_by_id', { id });
  return reply?.ok?.folderId ?? null;
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-agent-organize-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const session = await launch(app, checks, {
    prefix: 'quillory-agent-organize-e2e-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      const replies = writeLibrary(env, dir);
      check('the library is set up', replies[0]?.ok?.mode === 'sqlite' && replies[1]?.ok === 4, JSON.stringify(replies));
    },
  });
  const { wd, env } = session;
  try {
    await until('the rail', () => wd.exec(`return Boolean(document.querySelector('[data-folder-new]'));`), 40_000);
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: 'organizer' });
    await until('the main window\'s agent', () => wd.exec('return Boolean(window.__quilloryAgent);'));
    await until('the library view with its items', () =>
      wd.exec(`return document.querySelector('[data-folder-home] [data-folder-count]')?.textContent === '4';`));

    await wd.exec(`window.__agentSent = null; window.__quilloryAgent.sendMessage(arguments[0]).then((r) => { window.__agentSent = r; }); return true;`, [REQUEST]);
    const waiting = await until('the apply call to wait for approval', async () => {
      const reply = await wd.exec(LAST_REPLY);
      const call = reply?.calls.find((c) => c.name === 'mobrel_apply_organization');
      return call?.status === 'awaiting-approval' && !reply.busy ? reply : null;
    });
    check('the request was taken', (await wd.exec('return window.__agentSent;')) === true);
    check('the preview ran at once', waiting.calls[0]?.name === 'mobrel_plan_organization' && waiting.calls[0]?.status === 'completed', JSON.stringify(waiting.calls));
    check('the provider was asked twice so far, with the 30 tools', provider.seen.length === 2 && provider.seen.every((s) => s.tools === 30), JSON.stringify(provider.seen));
    check('the provider got the key as bearer', provider.seen[0]?.auth === `Bearer ${KEY}` && provider.seen[0]?.url === '/v1/chat/completions', JSON.stringify(provider.seen[0]));
    const before = await Promise.all(CUPS.map((id) => folderOf(wd, id)));
    check('nothing moved before the approval', before.every((f) => f === null), JSON.stringify(before));

    const applyId = waiting.calls.find((c) => c.name === 'mobrel_apply_organization').id;
    await wd.exec('window.__quilloryAgent.resolveToolCall(arguments[0], true); return true;', [applyId]);
    const done = await until('the request to end', async () => {
      const reply = await wd.exec(LAST_REPLY);
      return reply && reply.status !== 'streaming' && !reply.busy ? reply : null;
    });
    check('the request completed with the model\'s summary', done.status === 'completed' && done.content.includes('已把 3 张水杯图片整理到新文件夹'), JSON.stringify(done));
    const apply = done.calls.find((c) => c.id === applyId);
    check('applying moved three into one new folder', apply?.status === 'completed' && apply.result?.moved === 3 && JSON.stringify(apply.result?.createdFolders) === '["水杯"]', JSON.stringify(apply));
    const told = provider.seen[2]?.results.find((r) => r.id === 'call-apply');
    check('the model heard what moved', told && JSON.parse(told.content).moved === 3, JSON.stringify(provider.seen[2]));

    const folders = (await wd.invoke('list_folders', { libraryId: 'default' }))?.ok ?? [];
    const cupFolder = folders.find((f) => f.name === '水杯');
    check('the library holds the new folder', Boolean(cupFolder), JSON.stringify(folders));
    const after = await Promise.all(CUPS.map((id) => folderOf(wd, id)));
    check('the three images are in it', cupFolder && after.every((f) => f === cupFolder.id), JSON.stringify(after));
    check('the text item stayed unfiled', (await folderOf(wd, 'note-1')) === null);
    const row = await until('the rail to show the folder with its three items', async () => {
      const rows = await wd.exec(RAIL);
      return rows.find((r) => r.name === '水杯' && r.count === '3') ?? null;
    });
    check('the rail shows 水杯 with 3', Boolean(row), JSON.stringify(row));

    // The same conversation goes on: the three images onto the canvas.
    await wd.exec(`window.__agentSent = null; window.__quilloryAgent.sendMessage(arguments[0]).then((r) => { window.__agentSent = r; }); return true;`, [CANVAS_REQUEST]);
    const placed = await until('the canvas request to end', async () => {
      const reply = await wd.exec(LAST_REPLY);
      const call = reply?.calls.find((c) => c.id === 'call-canvas');
      if (call?.status === 'awaiting-approval' && !reply.busy) {
        await wd.exec('window.__quilloryAgent.resolveToolCall(arguments[0], true); return true;', ['call-canvas']);
        return null;
      }
      return call && reply.status !== 'streaming' && !reply.busy ? reply : null;
    });
    const added = placed.calls.find((c) => c.id === 'call-canvas');
    check('the canvas request completed', placed.status === 'completed' && placed.content.includes('加入画布'), JSON.stringify(placed));
    check('the tool put three new nodes on the board', added?.status === 'completed' && added.result?.added === 3 && added.result?.existing === 0, JSON.stringify(added));
    const shown = await until('the board to show the three images', () =>
      wd.exec(`const w = document.querySelector('[data-canvas-workbench]');
        if (!w) return null;
        const nodes = [...document.querySelectorAll('[data-canvas-item-id]')];
        const images = nodes.filter((n) => { const i = n.querySelector('img'); return i && i.complete && i.naturalWidth > 0; });
        return nodes.length === 3 && images.length === 3 ? nodes.length : null;`));
    check('the canvas is open with three image nodes', shown === 3, String(shown));
    const canvasId = (await wd.invoke('get_active_canvas', {}))?.ok?.id;
    const stored = await until('the board to be written with the three items', async () => {
      const r = await wd.invoke('list_canvas_nodes', { canvasId });
      const sources = (r?.ok ?? []).map((n) => n.item?.sourceItemId ?? n.sourceItemId).filter(Boolean).sort();
      return sources.length === 3 ? sources : null;
    });
    check('the stored board holds the three library items', JSON.stringify(stored) === JSON.stringify([...CUPS].sort()), JSON.stringify(stored));

    // A request the local planner trusts: no model turn, the calendar tab opens.
    const asked = provider.seen.length;
    await wd.exec(`window.__agentSent = null; window.__quilloryAgent.sendMessage(arguments[0]).then((r) => { window.__agentSent = r; }); return true;`, ['打开日历']);
    const opened = await until('the calendar request to end', async () => {
      const reply = await wd.exec(LAST_REPLY);
      return reply && reply.calls.length && reply.status !== 'streaming' && !reply.busy ? reply : null;
    });
    check('the request ran app_navigate open_calendar at once', opened.calls.length === 1 && opened.calls[0].name === 'app_navigate' && opened.calls[0].status === 'completed', JSON.stringify(opened));
    const days = await until('the calendar tab', () => wd.exec(`return document.querySelectorAll('[data-schedule-calendar] .q-cal-cell').length || null;`));
    check('the calendar tab shows its month', days === 42, String(days));
    check('the model was not asked for it', provider.seen.length === asked, `${asked} -> ${provider.seen.length}`);
    grabScreen(env, screenshot);
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.closeAllConnections?.();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'],
  binaries: [
    ['application', app],
    ['invoke tool', invokeTool],
  ],
  main,
});
