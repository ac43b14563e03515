// End-to-end test of workflow modules on the board, in the real window under Xvfb against a fake
// OpenAI-compatible provider on loopback (images, and chat for the Design Agent). The user places
// the built-in "电商展示" from the tool bar, types a request and runs it: the main image first,
// then its two followers side by side, each node's result in order on the card and in the stored
// run report. Then the manager exports the template (save dialog), deletes it (confirmation) and
// imports the file back together with a second template whose Design Agent node writes the text
// the image node is given.
//
//   node canvas_workflow_e2e.mjs /path/to/quillory /path/to/invoke [screenshot.png]
//
// Exit 0: all checks passed; 1: a check failed; 77: a required tool is missing (skipped).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chord, enterBoard, invokeLines, png, writeCanvas } from './canvas_fixtures.mjs';
import { answerFolderDialog, prepareFolderDialog } from './folder_dialog.mjs';
import { Checks, launch, passIntro, run, startSecretService, until } from './harness.mjs';
import { useOwnProvider } from './agent_fixtures.mjs';

const app = process.argv[2];
const invokeTool = process.argv[3];
const screenshot = process.argv[4] ?? join(tmpdir(), 'quillory-canvas-workflow-e2e.png');
const checks = new Checks('canvas-workflow-e2e');
const log = (...args) => checks.log(...args);
const check = (...args) => checks.check(...args);

const KEY = 'sk-local-workflow-e2e-0123456789';
const REQUEST = 'REQ-E2E 一盏铝制台灯';
const AGENT_TEXT = 'AGENT-STRATEGY-E2E 暖色桌面、低角度';
const PROPOSAL = `好的，下面是方案：
{"name": "台灯评审草案", "description": "E2E 草案", "outputs": [
  {"id": "Hero View", "title": "主视觉", "prompt": "HERO-E2E 台灯主视觉", "inputRoles": ["product_reference_image"]},
  {"id": "cmf", "title": "CMF", "prompt": "CMF-E2E"},
  {"id": "scene", "title": "场景", "prompt": "SCENE-E2E", "inputRoles": ["hero_view"]},
], "strategy": {"enabled": false}}
以上。`;
const SAVE_ACTION = JSON.stringify({ reply: '好的，正在保存', actions: [{ tool: 'canvas_update_workflow_draft', arguments: { action: 'save_draft_as_workflow' } }] });
const TOAST = `return document.querySelector('.q-toast__label')?.textContent || null;`;

/** The provider: images answer a PNG after a short while; chat answers the agent text. */
function startFakeProvider() {
  const state = { images: [], chats: [], inFlight: 0, overlap: 0 };
  const server = createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const raw = Buffer.concat(parts);
      let body = {};
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch {
        // An edit is a multipart form: its prompt field and its pictures.
        const m = /name="prompt"\r\n\r\n([\s\S]*?)\r\n--/.exec(raw.toString('utf8'));
        body = { prompt: m ? m[1] : '', images: (raw.toString('latin1').match(/name="image(?:\[\])?"/g) ?? []).length };
      }
      if (req.headers.authorization !== `Bearer ${KEY}`) return send(401, { error: { message: 'bad key' } });
      if (req.url.endsWith('/chat/completions')) {
        const messages = body.messages ?? [];
        state.chats.push({ url: req.url, messages, stream: body.stream === true, tools: body.tools });
        // The workflow planner gets a proposal with prose around it; the card's save request an action.
        const planner = String(messages[0]?.content ?? '').startsWith('You are a workflow design planner');
        const save = JSON.stringify(messages.at(-1) ?? '').includes('保存这个工作流');
        const content = planner ? PROPOSAL : save ? SAVE_ACTION : AGENT_TEXT;
        if (body.stream === true) {
          res.writeHead(200, { 'Content-Type': 'text/event-stream' });
          res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`);
          res.end('data: [DONE]\n\n');
          return;
        }
        return send(200, { choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] });
      }
      if (req.url.endsWith('/images/generations') || req.url.endsWith('/images/edits')) {
        const n = state.images.length + 1;
        const entry = { prompt: String(body.prompt ?? ''), edit: req.url.endsWith('/images/edits'), pictures: body.images ?? 0, at: Date.now(), done: 0 };
        state.images.push(entry);
        state.inFlight += 1;
        state.overlap = Math.max(state.overlap, state.inFlight);
        const image = png(96, 54, [(n * 37) % 255, (n * 91) % 255, 200], [20, (n * 53) % 255, 90]);
        // A provider answers after a while: long enough for the followers to overlap.
        setTimeout(() => {
          state.inFlight -= 1;
          entry.done = Date.now();
          send(200, { created: Date.now(), data: [{ b64_json: image.toString('base64') }] });
        }, 400);
        return;
      }
      send(404, { error: { message: 'not found' } });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, base: `http://127.0.0.1:${server.address().port}` })));
}


/** A second template: a Design Agent node fed by the request, then one image node. */
const AGENT_TEMPLATE = {
  id: 'e2e-agent-flow',
  label: '策略生图',
  hint: '策略 -> 生图',
  nodes: [
    { id: 'brief', x: 0, y: 0, width: 320, height: 220, item: { type: 'text', name: '需求', content: '' }, textMode: 'plain', acceptsExternalInputs: true, externalInputTypes: ['text'] },
    { id: 'plan', x: 420, y: 0, width: 440, height: 260, item: { type: 'text', name: '策略', content: '写一份画面策略' }, inputs: ['brief'], textMode: 'agent', designAgentConfig: { agentRole: 'design_strategist' } },
    { id: 'shot', x: 960, y: 0, width: 560, height: 430, item: { type: 'text', name: 'AI 成图' }, inputs: ['plan'], ai: { type: 'image-generator', presetPrompt: 'SHOT-PROMPT 按策略出图', aspectRatio: '16:9', outputFormat: 'jpg', count: 1 } },
  ],
};

const moduleState = (wd, id) =>
  wd.exec(
    `const n = id => document.querySelector('[data-canvas-item-id="' + id + '"]');
     const el = n(arguments[0]);
     const card = el?.querySelector('[data-canvas-workflow-node]');
     if (!card) return null;
     return {
       status: card.dataset.canvasWorkflowStatus,
       tasks: [...el.querySelectorAll('[data-canvas-workflow-task]')].map((t) => [t.dataset.canvasWorkflowTask, t.dataset.taskStatus]),
       outputs: [...el.querySelectorAll('[data-canvas-workflow-output]')].map((t) => ({
         status: t.dataset.canvasWorkflowOutput,
         loaded: Boolean(t.querySelector('img')?.complete && t.querySelector('img')?.naturalWidth > 0),
       })),
       error: el.querySelector('[data-canvas-workflow-error]')?.textContent ?? null,
       run: el.querySelector('[data-canvas-workflow-run]')?.textContent ?? null,
     };`,
    [id],
  );

const moduleIds = (wd) => wd.exec(`return [...document.querySelectorAll('[data-canvas-workflow-node]')].map((c) => c.closest('[data-canvas-item-id]').dataset.canvasItemId);`);

/** Opens the tool bar's workflow select and chooses the entry with this label. */
async function chooseWorkflowEntry(wd, label) {
  await wd.clickWhenShown('[data-canvas-workflow-select]');
  await until(`the entry "${label}"`, () => wd.exec(`return [...document.querySelectorAll('[role="option"]')].some((o) => o.textContent.includes(arguments[0]));`, [label]), 10_000);
  await wd.exec(`[...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.includes(arguments[0])).click(); return true;`, [label]);
}

async function offeredLabels(wd) {
  await wd.clickWhenShown('[data-canvas-workflow-select]');
  const labels = await until('the workflow menu', async () => {
    const list = await wd.exec(`return [...document.querySelectorAll('[role="option"][data-kind="option"] .q-select__option-label')].map((o) => o.textContent);`);
    return list.length > 0 ? list : null;
  }, 10_000);
  await wd.clickWhenShown('[data-canvas-workflow-select]');
  await until('the menu closed', () => wd.exec(`return !document.querySelector('[role="listbox"]');`), 5_000);
  return labels;
}

async function typeRequest(wd, id, text) {
  const css = `[data-canvas-item-id="${id}"] [data-canvas-workflow-request]`;
  await wd.clickWhenShown(css);
  await wd.sendKeys(await wd.find(css), text);
  await until('the request typed', () => wd.exec(`return document.querySelector(arguments[0]).value === arguments[1];`, [css, text]), 10_000);
}

const CANVAS_CHAT = '[data-chat-host="canvas"]:not(.chat-host--hidden) [data-chat-panel="canvas"]';

// A run opens the canvas chat beside the board; the user closes it to have the board back.
async function closeCanvasChat(wd) {
  if (!(await wd.exec(`return Boolean(document.querySelector('${CANVAS_CHAT}'));`))) return;
  await wd.click(`${CANVAS_CHAT} [aria-label="关闭聊天"]`);
  await until('the canvas chat closed', () => wd.exec(`return !document.querySelector('${CANVAS_CHAT}');`), 10_000);
}

async function runAndWait(wd, id, what, { keepChat = false } = {}) {
  await wd.clickWhenShown(`[data-canvas-item-id="${id}"] [data-canvas-workflow-run]`);
  await until(`${what}: working`, async () => (await moduleState(wd, id))?.status !== 'idle', 20_000).catch(() => undefined);
  const done = await until(what, async () => {
    const s = await moduleState(wd, id);
    return s && s.status !== 'working' && s.status !== 'idle' ? s : null;
  }, 120_000, 200);
  if (!keepChat) await closeCanvasChat(wd);
  return done;
}

const nodeCount = (wd) => wd.exec(`return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount);`);

/** Right-clicks the node (the page answers the contextmenu event) and gives the menu's entries. */
async function itemMenu(wd, id) {
  await wd.exec(
    `const el = document.querySelector('[data-canvas-item-id="' + arguments[0] + '"]');
     el.scrollIntoView({ block: 'center', inline: 'center' });
     const r = el.getBoundingClientRect();
     const x = r.left + Math.min(40, r.width / 2), y = r.top + 14;
     const hit = document.elementFromPoint(x, y);
     (hit && el.contains(hit) ? hit : el).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, buttons: 0, clientX: x, clientY: y }));
     return true;`,
    [id],
  );
  return until(`the menu of ${id}`, () => wd.exec(`const m = document.querySelector('[data-canvas-menu="item"]'); return m ? [...m.querySelectorAll('[data-canvas-menu-entry]')].map((e) => e.dataset.canvasMenuEntry) : null;`), 8_000);
}

async function chooseFromMenu(wd, id, label) {
  const labels = await itemMenu(wd, id);
  if (!labels.includes(label)) return labels;
  await wd.clickWhenShown(`[data-canvas-menu="item"] [data-canvas-menu-entry="${label}"]`);
  await until('the menu closed', () => wd.exec(`return !document.querySelector('[data-canvas-menu="item"]');`), 5_000);
  return labels;
}

/** The board's nodes that belong to an expanded module, by their template node id. */
const expandedOf = (wd, moduleId) =>
  wd.exec(`return [...document.querySelectorAll('[data-canvas-item-id]')].map((e) => e.dataset.canvasItemId);`).then(async (ids) => {
    const r = await wd.invoke('list_canvas_nodes', { canvasId: globalThis.__canvasId });
    const stored = Array.isArray(r?.ok) ? r.ok : [];
    return stored.filter((n) => n.workflowGroup?.moduleId === moduleId && ids.includes(n.id)).map((n) => ({ id: n.id, template: n.workflowGroup.templateNodeId, x: n.x, y: n.y }));
  });

async function storedModule(wd, canvasId, id) {
  const r = await wd.invoke('list_canvas_nodes', { canvasId });
  return (Array.isArray(r?.ok) ? r.ok : []).find((n) => n.id === id) ?? null;
}

/** Types a path into the open dialog titled `title` (the location field opens on "/") and confirms. */
async function answerOpenDialog(env, title, path) {
  const xdo = (...args) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 20_000 });
  const find = () => xdo('search', '--onlyvisible', '--name', title).stdout.trim().split('\n').filter(Boolean)[0] || null;
  const win = await until('the open dialog on screen', find, 15_000, 300);
  xdo('windowactivate', '--sync', win);
  xdo('windowfocus', '--sync', win);
  xdo('key', 'ctrl+l');
  xdo('type', '--delay', '15', path);
  xdo('key', 'Return');
  await until('the open dialog to close', () => !xdo('search', '--name', title).stdout.trim(), 20_000);
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'quillory-canvas-workflow-e2e-'));
  const provider = await startFakeProvider();
  const secrets = await startSecretService(dir);
  let canvasId = '';
  let exportDir = '';
  const session = await launch(app, checks, {
    prefix: 'quillory-canvas-workflow-e2e-',
    prepare: (env, home) => {
      env.DBUS_SESSION_BUS_ADDRESS = secrets.address;
      canvasId = writeCanvas(invokeTool, env, [
        { id: 'note', x: 200, y: 900, width: 420, height: 200, textMode: 'plain', item: { id: 'item-note', type: 'text', name: '文字', content: '旁边的文字', createdAt: 1_760_000_000_000 } },
      ]);
      const stored = invokeLines(invokeTool, env, [{ cmd: 'set_canvas_ai_secret', args: { name: 'key.openai-compatible', value: KEY } }]);
      if (!stored.replies[0] || stored.replies[0].err) throw new Error(`the key was not stored: ${JSON.stringify(stored.replies)}`);
      exportDir = join(home, 'Exported');
      prepareFolderDialog(env, exportDir);
    },
  });
  const { wd, env } = session;
  try {
    await until('the main page', () => wd.exec(`return Boolean(document.querySelector('[data-canvas-toggle]'));`), 40_000);
    await passIntro(wd);
    await wd.exec(
      `localStorage.setItem('mobrel_canvas_ai_provider', 'openai-compatible');
       localStorage.setItem('mobrel_canvas_ai_credential_source', 'local');
       localStorage.setItem('mobrel_canvas_ai_endpoint_openai-compatible', arguments[0]);
       return true;`,
      [`${provider.base}/v1`],
    );
    await useOwnProvider(wd, { base: provider.base, key: KEY, model: 'fake-chat' });
    await enterBoard(wd);
    await until('the fixture node', () => wd.exec(`return Number(document.querySelector('[data-canvas-workbench]')?.dataset.canvasNodeCount) === 1;`), 20_000);

    // The user makes room on the board: the navigator and the generated list closed.
    await wd.clickWhenShown('[data-canvas-navigator-toggle]');
    await until('the navigator closed', () => wd.exec(`return !document.querySelector('[data-canvas-navigator]');`), 5_000);
    await wd.clickWhenShown('[data-canvas-generated-close]', 5_000);
    await until('the generated list closed', () => wd.exec(`return !document.querySelector('[data-canvas-generated]');`), 5_000);
    const runDisabled = await wd.exec(`return document.querySelector('[data-canvas-tool-button="run-workflows"]').disabled;`);
    check('the run button waits for a workflow module', runDisabled === true);

    // ---- a built-in template, placed and run ----
    const labels = await offeredLabels(wd);
    check('the menu offers the five built-in workflows', ['详情页五图｜产品一致性高氛围', '单元剧｜固定场景与角色一致性增强版', '产品动画分镜｜2×2母版·2K高质量最终版', 'CMF 评审', '电商展示'].every((l) => labels.includes(l)), JSON.stringify(labels));
    await chooseWorkflowEntry(wd, '电商展示');
    const [moduleId] = await until('the module on the board', async () => {
      const ids = await moduleIds(wd);
      return ids.length === 1 ? ids : null;
    }, 10_000);
    check('the module is named after its template', (await wd.exec(`return document.querySelector('[data-canvas-item-id="${moduleId}"] [data-canvas-workflow-name]').textContent;`)) === '工作流 电商展示');
    await typeRequest(wd, moduleId, REQUEST);
    const s1 = await runAndWait(wd, moduleId, 'the showcase run', { keepChat: true });
    check('the module succeeds', s1.status === 'success', JSON.stringify(s1));
    check('every node shows its result in order', JSON.stringify(s1.tasks) === JSON.stringify([['showcase_main', 'success'], ['showcase_detail', 'success'], ['showcase_scene', 'success']]), JSON.stringify(s1.tasks));
    await until('both outputs drawn', async () => {
      const s = await moduleState(wd, moduleId);
      return s.outputs.length === 2 && s.outputs.every((o) => o.status === 'success' && o.loaded);
    }, 20_000);
    check('the two final outputs are drawn', true);
    const images = provider.state.images;
    check('three image requests reached the provider', images.length === 3, String(images.length));
    check('the main image went first, with the request', images[0]?.prompt.includes('电商主图') && images[0]?.prompt.includes(REQUEST), images[0]?.prompt.slice(0, 160));
    check('the followers started after the main image was done', images.slice(1).every((i) => i.at >= images[0].done), JSON.stringify(images.map((i) => [i.at, i.done])));
    check('the followers ran side by side', provider.state.overlap === 2, String(provider.state.overlap));
    check('the followers took the main image as their reference', !images[0]?.edit && images.slice(1).every((i) => i.edit && i.pictures === 1), JSON.stringify(images.map((i) => [i.edit, i.pictures])));
    const toast = await until('the finish toast', async () => ((await wd.exec(TOAST)) ?? '').includes('完成') ? wd.exec(TOAST) : null, 10_000).catch(() => null);
    check('the toast tells the results', toast === '工作流「电商展示」完成：生成 2 张结果', String(toast));
    const stored = await until('the stored report', async () => {
      const n = await storedModule(wd, canvasId, moduleId);
      return n?.ai?.workflowReport?.status === 'success' ? n : null;
    }, 20_000).catch(() => null);
    const report = stored?.ai?.workflowReport;
    check('the stored run report is a success of 3 steps', report?.completedSteps === 3 && report?.totalSteps === 3 && report?.workflowName === '电商展示', JSON.stringify(report)?.slice(0, 300));
    check('the stored outputs are files on disk', (stored?.ai?.outputs ?? []).length === 2 && stored.ai.outputs.every((o) => o.path && existsSync(o.path)), JSON.stringify(stored?.ai?.outputs?.map((o) => o.path)));
    check('the card offers another run', (await moduleState(wd, moduleId)).run === '再次运行');
    // The run opened the canvas chat on a conversation of its own, whose card follows the run.
    const CHAT = CANVAS_CHAT;
    const runCard = await until('the workflow card in the canvas chat', () =>
      wd.exec(`const p = document.querySelector('${CHAT}');
        const c = p?.querySelector('[data-chat-workflow-card]');
        return c ? { title: p.querySelector('[data-chat-title]')?.textContent, status: c.getAttribute('data-chat-workflow-card'), text: c.textContent } : null;`), 20_000).catch(() => null);
    check('the run opened the canvas chat on its workflow conversation with the run card', runCard?.title === '电商展示' && runCard?.status === 'success' && runCard?.text.includes('3/3 步骤') && runCard?.text.includes('3 个结果'), JSON.stringify(runCard));
    await closeCanvasChat(wd);

    // ---- export, delete, import back ----
    await wd.exec(`document.activeElement?.blur?.(); return true;`);
    await chooseWorkflowEntry(wd, '管理工作流');
    await wd.clickWhenShown('[data-canvas-workflow-entry="ecommerce-showcase"] input');
    await wd.clickWhenShown('[data-canvas-workflow-action="export"]');
    await answerFolderDialog(env, '导出 JSON');
    const file = join(exportDir, '电商展示.json');
    await until('the exported file', () => existsSync(file) && readFileSync(file, 'utf8').length > 0, 15_000);
    const exported = JSON.parse(readFileSync(file, 'utf8'));
    check('the file is a template file with the workflow', exported.type === 'quillory-canvas-templates' && exported.version === 1 && exported.workflows?.[0]?.label === '电商展示' && exported.workflows[0].builtin === false, JSON.stringify(exported).slice(0, 200));
    check('the file is indented by two blanks', readFileSync(file, 'utf8').startsWith('{\n  "type"'));

    await wd.clickWhenShown('[data-canvas-workflow-action="delete"]');
    await answerFolderDialog(env, '删除工作流预设？');
    const deletedToast = await until('the delete toast', async () => ((await wd.exec(TOAST)) ?? '').includes('删除') ? wd.exec(TOAST) : null, 10_000).catch(() => null);
    check('the delete hides the built-in', deletedToast === '已删除 1 个工作流，内置项已从列表隐藏', String(deletedToast));
    check('the hidden list is stored', (await wd.exec(`return localStorage.getItem('mobrel_canvas_hidden_builtin_workflows');`)) === '["ecommerce-showcase"]');
    await wd.clickWhenShown('[data-canvas-workflow-action="close"]');
    check('the menu no longer offers it', !(await offeredLabels(wd)).includes('电商展示'));
    check('the module on the board keeps its snapshot', (await moduleState(wd, moduleId))?.status === 'success');

    const importFile = join(dir, 'workflows-back.json');
    writeFileSync(importFile, JSON.stringify({ ...exported, workflows: [...exported.workflows, AGENT_TEMPLATE] }, null, 2));
    await chooseWorkflowEntry(wd, '管理工作流');
    await wd.clickWhenShown('[data-canvas-workflow-action="import"]');
    await answerOpenDialog(env, '导入 JSON', importFile);
    const importToast = await until('the import toast', async () => ((await wd.exec(TOAST)) ?? '').includes('导入') ? wd.exec(TOAST) : null, 15_000).catch(() => null);
    check('the import counts two workflows', importToast === '已导入 0 个预设、2 个工作流、0 个工作流实例', String(importToast));
    await wd.clickWhenShown('[data-canvas-workflow-action="close"]');
    const after = await offeredLabels(wd);
    check('the menu offers the imported workflows', after.includes('电商展示') && after.includes('策略生图'), JSON.stringify(after));
    const custom = JSON.parse((await wd.exec(`return localStorage.getItem('mobrel_canvas_custom_workflows');`)) ?? '[]');
    const back = custom.find((t) => t.label === '电商展示');
    check('the imported copy has a fresh id and the same nodes', /^imported-workflow-[0-9a-z]+-0-[0-9a-z]{4}$/.test(back?.id ?? '') && JSON.stringify(back.nodes.map((n) => [n.id, n.inputs])) === JSON.stringify(exported.workflows[0].nodes.map((n) => [n.id, n.inputs])), back?.id);

    // ---- a Design Agent node feeds its text to the image node ----
    await chooseWorkflowEntry(wd, '策略生图');
    const agentModule = await until('the second module', async () => (await moduleIds(wd)).find((id) => id !== moduleId) ?? null, 10_000);
    await typeRequest(wd, agentModule, REQUEST);
    const s2 = await runAndWait(wd, agentModule, 'the agent workflow run');
    check('the agent workflow succeeds', s2.status === 'success', JSON.stringify(s2));
    check('its nodes finish in order', JSON.stringify(s2.tasks) === JSON.stringify([['plan', 'success'], ['shot', 'success']]), JSON.stringify(s2.tasks));
    const chat = provider.state.chats[0];
    const system = String(chat?.messages?.[0]?.content ?? '');
    const userText = [chat?.messages?.[1]?.content].flat().map((p) => (typeof p === 'string' ? p : p?.text ?? '')).join('\n');
    check('the agent turn went through the chat with its role', provider.state.chats.length === 1 && system.startsWith('你是画布中的 Design Agent Node 执行器。') && system.includes('\n\n当前节点角色：设计策略 (design_strategist)。') && userText.includes(REQUEST), JSON.stringify(chat?.messages)?.slice(0, 300));
    const shot = provider.state.images.at(-1);
    check('the image prompt holds the agent text before its own', shot.prompt.includes(AGENT_TEXT) && shot.prompt.indexOf(AGENT_TEXT) < shot.prompt.indexOf('SHOT-PROMPT'), shot.prompt.slice(0, 200));

    // ---- the module's structure, edited on the board round after round ----
    globalThis.__canvasId = canvasId;
    const templateOf = async () => (await storedModule(wd, canvasId, agentModule))?.ai?.workflowTemplate?.nodes?.map((n) => n.id) ?? [];
    for (let round = 1; round <= 3; round++) {
      const base = await nodeCount(wd);
      const wanted = round <= 2 ? ['brief', 'plan', 'shot'] : ['plan', 'shot'];
      const storedNodes = await until(`round ${round}: the module stored`, async () => {
        const list = await templateOf();
        return JSON.stringify([...list].sort()) === JSON.stringify(wanted) ? list : null;
      }, 15_000).catch(() => templateOf());
      check(`round ${round}: the module holds its template`, JSON.stringify([...storedNodes].sort()) === JSON.stringify(wanted), JSON.stringify(storedNodes) + ' ' + JSON.stringify(Object.keys((await storedModule(wd, canvasId, agentModule))?.ai ?? {})));
      const offered = await chooseFromMenu(wd, agentModule, '展开工作流');
      check(`round ${round}: the module's menu offers to expand it`, offered.includes('展开工作流') && offered.includes(round === 1 ? '再次运行工作流' : '运行工作流') && !offered.includes('修改工作流'), JSON.stringify(offered));
      const placed = await until(`round ${round}: the expanded nodes stored`, async () => {
        const list = await expandedOf(wd, agentModule);
        return list.length === wanted.length && (await nodeCount(wd)) === base + wanted.length ? list : null;
      }, 15_000).catch(() => []);
      const mod = await storedModule(wd, canvasId, agentModule);
      check(`round ${round}: every template node lies below the module`, placed.length === wanted.length && placed.every((n) => n.y >= mod.y + mod.height), JSON.stringify(placed));
      check(`round ${round}: the expanded nodes are the template's`, JSON.stringify(placed.map((n) => n.template).sort()) === JSON.stringify([...wanted].sort()), JSON.stringify(placed.map((n) => n.template)));
      if (round === 2) {
        // The user takes the plain request node out of the workflow and keeps the change.
        const brief = placed.find((n) => n.template === 'brief');
        // The expansion leaves its nodes selected: Escape first, so that only this node goes.
        await wd.exec(`document.activeElement?.blur?.(); document.querySelector('[data-canvas-surface]').focus(); return true;`);
        await chord(wd, [], '\uE00C');
        await until('nothing selected', () => wd.exec(`return !document.querySelector('[data-canvas-selected-state="true"]');`), 5_000);
        await chooseFromMenu(wd, brief.id, '从画布移除');
        await until('the request node removed', async () => (await nodeCount(wd)) === base + wanted.length - 1, 10_000);
      }
      const expandedMenu = await chooseFromMenu(wd, agentModule, '修改工作流');
      check(`round ${round}: the expanded module offers 修改工作流`, expandedMenu.includes('修改工作流') && !expandedMenu.includes('展开工作流'), JSON.stringify(expandedMenu));
      const modified = await until(`round ${round}: the update toast`, async () => ((await wd.exec(TOAST)) ?? '').startsWith('已用选中节点更新') ? wd.exec(TOAST) : null, 10_000).catch(() => null);
      check(`round ${round}: the template took the expanded nodes`, modified === '已用选中节点更新「策略生图」', String(modified));
      const kept = placed.filter((n) => round !== 2 || n.template !== 'brief');
      const nodeMenu = await chooseFromMenu(wd, kept[0].id, '折叠工作流');
      check(`round ${round}: an expanded node offers 折叠工作流`, nodeMenu.includes('折叠工作流'), JSON.stringify(nodeMenu));
      await until(`round ${round}: folded`, async () => (await nodeCount(wd)) === base, 10_000).catch(() => undefined);
      // One undo gives the expanded nodes back; folding again ends the round.
      await wd.exec(`document.activeElement?.blur?.(); return true;`);
      await chord(wd, ['\uE009'], 'z');
      await until(`round ${round}: the fold undone`, async () => (await nodeCount(wd)) === base + kept.length, 10_000).catch(() => undefined);
      check(`round ${round}: one undo brings the expanded nodes back`, (await nodeCount(wd)) === base + kept.length, String(await nodeCount(wd)));
      await chooseFromMenu(wd, kept[0].id, '折叠工作流');
      const folded = await until(`round ${round}: folded again and stored`, async () => {
        const m = await storedModule(wd, canvasId, agentModule);
        return (await nodeCount(wd)) === base && m && !m.ai?.workflowExpanded && (await expandedOf(wd, agentModule)).length === 0 ? m : null;
      }, 15_000).catch(() => null);
      const nodes = folded?.ai?.workflowTemplate?.nodes?.map((n) => n.id) ?? [];
      const expect = round >= 2 ? ['plan', 'shot'] : ['brief', 'plan', 'shot'];
      check(`round ${round}: the folded module holds the kept nodes`, JSON.stringify([...nodes].sort()) === JSON.stringify(expect), JSON.stringify(nodes));
    }
    const savedTemplates = JSON.parse((await wd.exec(`return localStorage.getItem('mobrel_canvas_custom_workflows');`)) ?? '[]');
    const savedAgent = savedTemplates.find((t) => t.label === '策略生图');
    check('the saved template lost the removed node', JSON.stringify(savedAgent?.nodes?.map((n) => n.id).sort()) === JSON.stringify(['plan', 'shot']), JSON.stringify(savedAgent?.nodes?.map((n) => n.id)));
    const s3 = await runAndWait(wd, agentModule, 'the edited workflow run');
    check('the edited workflow runs to its image', s3.status === 'success' && JSON.stringify(s3.tasks.at(-1)) === JSON.stringify(['shot', 'success']), JSON.stringify(s3));

    // ---- an agent workflow draft: planned, edited in its card, saved as a module ----
    await wd.exec(`document.activeElement?.blur?.(); document.querySelector('[data-canvas-surface]').focus(); return true;`);
    await chord(wd, [], '\uE00C');
    const chatsBefore = provider.state.chats.length;
    const modulesBefore = (await moduleIds(wd)).length;
    await wd.exec(`void window.__quilloryAgent.sendMessage(arguments[0]); return true;`, ['帮我创建一个台灯工业设计评审工作流']);
    const card = await until('the draft card', () => wd.exec(`const c = document.querySelector('[data-canvas-draft-card]'); return c ? { name: c.querySelector('[data-canvas-draft-name]')?.textContent, count: c.querySelector('[data-canvas-draft-count]')?.textContent, outputs: [...c.querySelectorAll('[data-canvas-draft-output]')].map((o) => o.dataset.canvasDraftOutput) } : null;`), 30_000).catch(() => null);
    const plannerChat = provider.state.chats[chatsBefore];
    check('the planner asked the model once, without tools', plannerChat && !plannerChat.tools && String(plannerChat.messages[0]?.content).startsWith('You are a workflow design planner inside Quillory.'), JSON.stringify(plannerChat?.messages?.[0])?.slice(0, 120));
    check('the card shows the proposal as a draft with normalised ids', card?.name === '台灯评审草案' && card.count === '输出节点 (3/3)' && JSON.stringify(card.outputs) === JSON.stringify(['hero_view', 'cmf', 'scene']), JSON.stringify(card));
    await wd.clickWhenShown('[data-canvas-draft-enable="cmf"]');
    await until('the count follows the choice', () => wd.exec(`return document.querySelector('[data-canvas-draft-count]')?.textContent === '输出节点 (2/3)';`), 5_000);
    await wd.clickWhenShown('[data-canvas-draft-action="save"]');
    const newModule = await until('the saved module', async () => {
      const ids = await moduleIds(wd);
      return ids.length === modulesBefore + 1 ? ids.find((id) => id !== moduleId && id !== agentModule) : null;
    }, 30_000).catch(() => null);
    check('the card closed on save', !(await wd.exec(`return Boolean(document.querySelector('[data-canvas-draft-card]'));`)));
    const savedToast = await until('the saved toast', async () => ((await wd.exec(TOAST)) ?? '').startsWith('工作流已保存') ? wd.exec(TOAST) : null, 15_000).catch(() => null);
    check('the draft became a module', Boolean(newModule) && savedToast === '工作流已保存：台灯评审草案', `${newModule} ${savedToast}`);
    const draftModule = newModule ? await until('the draft module stored', () => storedModule(wd, canvasId, newModule), 15_000).catch(() => null) : null;
    const draftNodes = draftModule?.ai?.workflowTemplate?.nodes?.map((n) => [n.id, n.inputs]) ?? [];
    check('its template holds the bridge and the two chosen outputs, wired by their roles', JSON.stringify(draftNodes) === JSON.stringify([['product_reference_image', []], ['hero_view', ['product_reference_image']], ['scene', ['product_reference_image', 'hero_view']]]), JSON.stringify(draftNodes));

    const shotPng = await wd.screenshot().catch(() => null);
    if (shotPng) {
      writeFileSync(screenshot, Buffer.from(shotPng, 'base64'));
      log(`screenshot: ${screenshot}`);
    }
  } finally {
    await session.stop();
    secrets.stop();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

run({
  checks,
  totalMs: 600_000,
  tools: ['Xvfb', 'WebKitWebDriver', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', 'xdotool'],
  binaries: [
    ['application', app],
    ['invoke tool', invokeTool],
  ],
  main,
});
