// A fake OpenAI-compatible provider on loopback whose chat answers stream on and on: a numbered
// piece ("片段0001 ", "片段0002 ", ...) every `pieceMs` until the client goes away or `maxPieces`
// were sent. Each answer keeps what it sent and when, so a test can tell what a stored answer lost.
import { createServer } from 'node:http';

export const piece = (n) => `片段${String(n).padStart(4, '0')} `;

/** The highest piece number in a text (0 for none). */
export function lastPiece(text) {
  let high = 0;
  for (const m of String(text).matchAll(/片段(\d{4})/g)) high = Math.max(high, Number(m[1]));
  return high;
}

const chunk = (text) => JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] });

export async function startSlowProvider({ model, pieceMs = 40, maxPieces = 3_000 }) {
  const answers = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: model }] }));
        return;
      }
      if (!req.url.startsWith('/v1/chat/completions')) {
        res.writeHead(404).end();
        return;
      }
      const answer = { body, sent: [], closed: false };
      answers.push(answer);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      let n = 0;
      const timer = setInterval(() => {
        if (answer.closed) return;
        n++;
        res.write(`data: ${chunk(piece(n))}\n\n`);
        answer.sent.push({ n, at: Date.now() });
        if (n >= maxPieces) {
          clearInterval(timer);
          res.end('data: [DONE]\n\n');
        }
      }, pieceMs);
      res.on('close', () => {
        answer.closed = true;
        clearInterval(timer);
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const stop = () => {
    server.closeAllConnections?.();
    server.close();
  };
  return { server, base, answers, stop };
}
