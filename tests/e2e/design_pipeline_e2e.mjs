// End-to-end test of the product design chain in the real window: with one analysed image in the
// library, the user opens the board and asks the agent "为这张图做一套设计参考". A fake
// OpenAI-compatible provider on loopback answers with the design-pipeline tool call; after the
// user approves it the board holds the reference image, the Design Agent analysis node fed by it
// and the image generator fed by both. The analysis node ran through the agent's chat with the
// image attached, and its answer shows on its card and is saved with the canvas. Then the user
// runs the analysis again from the node's menu ("运行 Agent") and sees the new answer.
//
//   node design_pipeline_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { enterBoard, invokeLines, png, rightClickAt } from './canvas_fixtures.mjs';
import { Checks, grabScreen, launch, passIntro, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-design-pipeline-e2e.png');
const checks = new Checks('design-pipeline-e2e');
const check = (...args) => checks.check(...args);
const KEY = 'sk-e2e-design-pipeline-0123456789';
const REQUEST = '为这张图做一套设计参考';
const IMAGE_ID = 'kettle-1';
const ANSWERS = ['## 设计策略\n保持圆润壶身，改为米白磨砂。', '## 设计策略（第二版）\n壶嘴更短，把手加厚。'];
const MAX_REQUESTS = 12;

function writeLibrary(env, dir) {
  const file = join(dir, 'kettle.png');
  writeFileSync(file, png(320, 240, [240, 236, 228], [120, 110, 100]));
  const asset = {
    id: IMAGE_ID,
    type: 'image',
    name: '圆润水壶',
    path: file,
    width: 320,
    height: 240,
    createdAt: 1_760_000_000_000,
    glimraProfile: { itemId: IMAGE_ID, summary: '一只圆润的米白电热水壶', objects: ['水壶'], category: '厨房电器', form: { silhouette: ['圆润'] } },
  };
  return invokeLines(invokeTool, env, [
    { cmd: 'ensure_sqlite_asset_library', args: {} },
    { cmd: 'upsert_assets', args: { assets: [asset] } },
  ]).replies;
}

const toolCall = (id, name, args) => ({
  choices: [{ index: 0, message: { role: 'assistant', content: null, tool_calls: [{ id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: 'tool_calls' }],
});
const say = (content) => ({ choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] });

/** The model: the agent's turns carry tools; the Design Agent node's turns carry none. */
async function startFakeProvider() {
  const agentTurns = [];
  const nodeTurns = [];
  let total = 0;
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      total += 1;
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {}
      const messages = Array.isArray(request.messages) ? request.messages : [];
      let answer;
      if (total > MAX_REQUESTS) {
        answer = say('请求过多');
      } else if (Array.isArray(request.tools) && request.tools.length > 0) {
        const results = messages.filter((m) => m.role === 'tool');
        agentTurns.push({ results: results.map((m) => ({ id: m.tool_call_id, content: m.content })) });
        answer = results.some((m) => m.tool_call_id === 'call-pipeline')
          ? say('已为这张图建立设计参考链路。')
          : toolCall('call-pipeline', 'canvas_create_design_pipeline', { request: REQUEST, projectBrief: REQUEST });
      } else {
        nodeTurns.push({ model: request.model ?? null, messages });
        answer = say(ANSWERS[Math.min(nodeTurns.length - 1, ANSWERS.length - 1)]);
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, agentTurns, nodeTurns, base: `http://127.0.0.1:${server.address().port}`, total: () => total };
}

const LAST_REPLY = `
  const agent = window.__quilloryAgent;
  if (!agent) return null;
  const m = agent.store.activeConversation.messages.at(-1);
  if (!m || m.role !== 'agent') return null;
  return { status: m.status, content: m.content, error: m.error || null, busy: agent.busy,
    calls: (m.toolCalls || []).map((c) => ({ id: c.id, name: c.name, status: c.status, result: c.result || null, error: c.error || null })) };`;

/** The board's nodes as drawn: id, kind and the text card's field. */
const BOARD = `return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => {
  const r = e.getBoundingClientRect();
  return { id: e.dataset.canvasItemId, field: e.querySelector('[data-canvas-text-field]')?.value ?? null,
    img: Boolean(e.querySelector('img')), x: r.left + r.width / 2, y: r.top + 30 };
});`;

/** A point of the board surface with no node and no floating chrome under it. */
const EMPTY_SPOT = `const s = document.querySelector('[data-canvas-surface]');
  if (!s) return null;
  const r = s.getBoundingClientRect();
  for (let y = r.top + 40; y < r.bottom - 40; y += 37) {
    for (let x = r.left + 40; x < r.right - 40; x += 41) {
      const e = document.elementFromPoint(x, y);
      if (e && s.contains(e) && !e.closest('[data-canvas-item-id]') && !e.closest('[data-canvas-floating-layer]')) return { x, y };
    }
  }
  return null;`;

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-design-pipeline-e2e-'));
  const secrets = await startSecretService(dir);
  const provider = await startFakeProvider();
  const session = await launch(app, checks, {
    prefix: 'quillory-design-pipeline-e2e-',
    prepare: (env) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      const replies = writeLibrary(env, dir);
      check('the library holds one image', replies[0]?.ok?.mode === 'sqlite' && replies[1]?.ok === 1, JSON.stringify(replies));
    },
  });
  const { wd, env } = session;
  try {
    await until('the rail', () => wd.exec(`return Boolean(document.querySelector('[data-folder-new]'));`), 40_000);
    await passIntro(wd);
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: 'designer' });
    await until("the main window's agent", () => wd.exec('return Boolean(window.__quilloryAgent);'));
    await until('the library view with its image', () =>
      wd.exec(`return document.querySelector('[data-folder-home] [data-folder-count]')?.textContent === '1';`));
    await enterBoard(wd);

    await wd.exec(`window.__agentSent = null; window.__quilloryAgent.sendMessage(arguments[0]).then((r) => { window.__agentSent = r; }); return true;`, [REQUEST]);
    const waiting = await until('the pipeline call to wait for approval', async () => {
      const reply = await wd.exec(LAST_REPLY);
      const call = reply?.calls.find((c) => c.name === 'canvas_create_design_pipeline');
      return call?.status === 'awaiting-approval' && !reply.busy ? reply : null;
    });
    check('nothing was added before the approval', (await wd.exec(BOARD)).length === 0);
    await wd.exec('window.__quilloryAgent.resolveToolCall(arguments[0], true); return true;', [waiting.calls[0].id]);

    const done = await until('the request to end', async () => {
      const reply = await wd.exec(LAST_REPLY);
      return reply && reply.status !== 'streaming' && !reply.busy ? reply : null;
    }, 120_000);
    const call = done.calls.find((c) => c.name === 'canvas_create_design_pipeline');
    const result = call?.result ?? {};
    check('the pipeline ran', call?.status === 'completed', JSON.stringify(done));
    check('it found the one image and completed the analysis', result.resolvedReferenceCount === 1 && result.requestedReferenceCount === 5 && result.analysisCompleted === true && JSON.stringify(result.selectedGlimraItemIds) === JSON.stringify([IMAGE_ID]), JSON.stringify(result));
    check("the agent gave the model's summary", done.content.includes('已为这张图建立设计参考链路'), JSON.stringify(done));

    const turn = provider.nodeTurns[0];
    const user = turn?.messages?.[1]?.content;
    const parts = Array.isArray(user) ? user : [];
    check('the analysis node asked with its system prompt and model', turn?.model === 'designer' && String(turn?.messages?.[0]?.content).includes('你是画布中的 Design Agent Node 执行器。'), JSON.stringify(turn?.messages?.[0])?.slice(0, 300));
    check('the analysis request names the image by its item id', String(parts[0]?.text).includes(`1. itemId: ${IMAGE_ID}`) && String(parts[0]?.text).includes('已连接 1 张参考图'), String(parts[0]?.text).slice(0, 400));
    const images = parts.filter((p) => p.type === 'image_url');
    check('the image went along as a picture', images.length === 1 && /^data:image\//.test(images[0].image_url?.url ?? ''), JSON.stringify(images.map((i) => String(i.image_url?.url).slice(0, 30))));

    // The user fits the whole chain into view from the board's menu.
    let seen = null;
    const empty = await wd.exec(EMPTY_SPOT);
    check('the board has an empty spot to open its menu on', Boolean(empty), JSON.stringify(empty));
    await rightClickAt(wd, empty.x, empty.y);
    await wd.clickWhenShown('[data-canvas-menu-entry="适配全部"]');
    const board = await until('the three nodes on the board with the answer on the analysis card', async () => {
      const nodes = await wd.exec(BOARD);
      seen = nodes;
      const card = nodes.find((n) => n.id === result.analysisNodeId);
      return nodes.length === 3 && card?.field === ANSWERS[0] ? nodes : null;
    }).catch((error) => {
      console.error(`[design-pipeline-e2e] board: ${JSON.stringify(seen)}`);
      throw error;
    });
    const ids = board.map((n) => n.id).sort();
    check('the board holds the image, the analysis and the generator', JSON.stringify(ids) === JSON.stringify([...result.referenceNodeIds, result.analysisNodeId, result.generatorNodeId].sort()), JSON.stringify(board));
    check('the reference shows its picture', board.find((n) => n.id === result.referenceNodeIds[0])?.img === true, JSON.stringify(board));

    const canvas = (await wd.invoke('get_active_canvas', {}))?.ok;
    const stored = await until('the chain saved with the canvas', async () => {
      const r = await wd.invoke('list_canvas_nodes', { canvasId: canvas?.id });
      const nodes = Array.isArray(r?.ok) ? r.ok : [];
      const analysis = nodes.find((n) => n.id === result.analysisNodeId);
      const generator = nodes.find((n) => n.id === result.generatorNodeId);
      return analysis?.item?.remark === ANSWERS[0] && generator ? { analysis, generator } : null;
    });
    check('the saved analysis is fed by the image', JSON.stringify(stored.analysis.inputs) === JSON.stringify(result.referenceNodeIds), JSON.stringify(stored.analysis.inputs));
    check('the saved generator is fed by the analysis and the image', JSON.stringify(stored.generator.inputs) === JSON.stringify([result.analysisNodeId, ...result.referenceNodeIds]), JSON.stringify(stored.generator.inputs));

    // The user runs the analysis again from its menu.
    const card = board.find((n) => n.id === result.analysisNodeId);
    await rightClickAt(wd, card.x, card.y);
    await wd.clickWhenShown('[data-canvas-menu-entry="运行 Agent"]');
    await until('the second answer on the analysis card', async () => {
      const nodes = await wd.exec(BOARD);
      return nodes.find((n) => n.id === result.analysisNodeId)?.field === ANSWERS[1] ? true : null;
    });
    check('the menu run asked the model once more', provider.nodeTurns.length === 2, String(provider.nodeTurns.length));
    check('the requests stayed within their bound', provider.total() <= MAX_REQUESTS, String(provider.total()));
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
