// A fake of the maker's cloud for the library's background image analysis, over HTTPS on loopback:
// the e-mail sign-in, the account, and "glimra_analysis" tasks answered at once when polled (the
// application polls two seconds after submitting). A task can be held (kept running, unanswered)
// by the caller's rule; a result it served is counted per item, so a test sees any item analysed
// twice. Used by the analysis end-to-end test and the library window bench.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';

export const ACCOUNT_EMAIL = 'a@example.com';
const CODE = '246810';

/** The calls that sign the account in through tools/invoke (after the library's own). */
export const signInCalls = () => [
  { cmd: 'request_email_verification', args: { email: ACCOUNT_EMAIL } },
  { cmd: 'verify_email_registration', args: { email: ACCOUNT_EMAIL, challengeId: 'ch-1', code: CODE } },
];

/** The environment that points the application at the fake (and trusts its certificate). */
export function cloudEnvironment(env, fake, tls) {
  env.QUILLORY_CLOUD_API_URL = `https://127.0.0.1:${fake.port}`;
  env.QUILLORY_TEST_CA_FILE = tls.cert;
}

/**
 * Starts the fake. `answer(itemId)` gives a task's result; `hold(state)` says whether a new task is
 * held (it is then listed in `state.held`). Resolves with {server, state, port}.
 */
export function startAnalysisCloud(tls, { answer, hold = () => false }) {
  const state = { token: null, submissions: [], served: new Map(), tasks: new Map(), holding: false, held: [], requests: 0, badSources: 0, answeredAt: [], submittedAt: [] };
  const wallet = { availableCredits: '100.00', reservedCredits: '0', lifetimeGranted: '100.00', lifetimeConsumed: '0' };
  const server = createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      state.requests += 1;
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const route = `${req.method} ${req.url}`;
      if (route === 'POST /v1/auth/email/send-code') return send(200, { challengeId: 'ch-1', expiresIn: 600, resendAfter: 60 });
      if (route === 'POST /v1/auth/email/verify') {
        const sent = JSON.parse(body);
        if (sent.code !== CODE) return send(400, { error: 'invalid_email_code', message: 'wrong' });
        state.token = 'tok-analysis-fake';
        return send(200, { accessToken: state.token, account: { user: { email: sent.email, displayName: 'A' }, wallet } });
      }
      if (state.token === null || req.headers.authorization !== `Bearer ${state.token}`) return send(401, { error: 'unauthorized', message: '登录已失效' });
      if (route === 'GET /v1/account') return send(200, { user: { email: ACCOUNT_EMAIL, displayName: 'A' }, wallet });
      if (route === 'POST /v1/ai/tasks') {
        const task = JSON.parse(body);
        if (task.type !== 'glimra_analysis') return send(400, { error: 'bad_type', message: task.type });
        const itemId = task.payload?.itemId;
        if (!/^data:image\//.test(task.payload?.imageSource ?? '')) state.badSources += 1;
        const taskId = `task-${state.submissions.length + 1}`;
        state.submissions.push(itemId);
        state.submittedAt.push(Date.now());
        const held = hold(state);
        if (held) {
          state.holding = true;
          state.held.push(itemId);
        }
        state.tasks.set(taskId, { itemId, held });
        return send(200, { taskId, status: 'queued' });
      }
      const poll = /^GET \/v1\/ai\/tasks\/([\w-]+)$/.exec(route);
      if (poll) {
        const task = state.tasks.get(poll[1]);
        if (!task) return send(404, { error: 'not_found', message: 'no task' });
        if (task.held && !state.answerHeld) return send(200, { taskId: poll[1], status: 'running', stage: 'analysing', progress: 10 });
        if (!task.done) {
          task.done = true;
          state.answeredAt.push(Date.now());
          state.served.set(task.itemId, (state.served.get(task.itemId) ?? 0) + 1);
        }
        return send(200, { taskId: poll[1], status: 'succeeded', stage: 'completed', progress: 100, result: answer(task.itemId) });
      }
      if (req.method === 'DELETE') return send(200, {});
      return send(404, { error: 'not_found', message: route });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

/** Runs calls through tools/invoke without blocking this process (the fake answers in it). */
export function invokeLines(invokeTool, env, calls) {
  return new Promise((resolve, reject) => {
    const child = spawn(invokeTool, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 120_000);
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', () => {
      clearTimeout(timer);
      resolve({ replies: stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)), stderr });
    });
    child.stdin.end(`${calls.map((c) => JSON.stringify(c)).join('\n')}\n`);
  });
}
