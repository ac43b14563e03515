// A scripted browser extension for end-to-end tests and benchmarks: it talks to the application's
// loopback bridge exactly as the extension does (Origin, id header, JSON messages), keeps the
// credential the pairing route hands it, and sends image drags in chunks.
import { request } from 'node:http';

export const EXTENSION_ID = 'hbgdmjekcaplfnoihbgdmjekcaplfnoi';
const CHUNK_BYTES = 409_600;

export class ExtensionClient {
  constructor(port, { id = EXTENSION_ID, browser = 'chrome', version = '1.2.0' } = {}) {
    this.port = port;
    this.id = id;
    this.browser = browser;
    this.version = version;
    this.credential = null;
  }

  /** One request on its own connection; resolves { status, json }. Bounded at 15 s. */
  post(path, message) {
    const body = Buffer.from(JSON.stringify(message));
    return new Promise((resolve, reject) => {
      const req = request(
        {
          host: '127.0.0.1',
          port: this.port,
          path,
          method: 'POST',
          agent: false,
          headers: {
            Origin: `chrome-extension://${this.id}`,
            'X-Glimra-Extension-Id': this.id,
            'Content-Type': 'application/json',
            'Content-Length': body.length,
          },
          timeout: 15_000,
        },
        (res) => {
          const parts = [];
          res.on('data', (d) => parts.push(d));
          res.on('end', () => {
            const text = Buffer.concat(parts).toString('utf8');
            let json = null;
            try {
              json = JSON.parse(text);
            } catch {}
            resolve({ status: res.statusCode, json, text });
          });
        },
      );
      req.on('timeout', () => req.destroy(new Error(`${path} timed out`)));
      req.on('error', reject);
      req.end(body);
    });
  }

  message(type, extra = {}) {
    return {
      type,
      extensionId: this.id,
      browser: this.browser,
      extensionVersion: this.version,
      protocolVersion: 2,
      ...(this.credential ? { credential: this.credential } : {}),
      ...extra,
    };
  }

  async pair() {
    const r = await this.post('/v1/pair', this.message('pair_request'));
    if (r.status === 200) this.credential = r.json.credential;
    return r;
  }

  hello() {
    return this.post('/v1/hello', this.message('extension_hello'));
  }

  heartbeat() {
    return this.post('/v1/heartbeat', this.message('heartbeat'));
  }

  /** Uploads `dataUrl` in chunks of at most 400 KiB (or `chunks` equal parts); gives the replies. */
  async upload(dragId, uploadId, dataUrl, chunks = Math.max(1, Math.ceil(dataUrl.length / CHUNK_BYTES))) {
    const size = Math.ceil(dataUrl.length / chunks);
    const replies = [];
    for (let i = 0; i < chunks; i++) {
      const payload = { dragId, uploadId, chunkIndex: i, totalChunks: chunks, dataChunk: dataUrl.slice(i * size, (i + 1) * size) };
      const r = await this.post('/v1/image-drag-chunk', this.message('image_drag_chunk', { payload }));
      replies.push(r);
      if (r.status !== 200) break;
    }
    return replies;
  }

  started(payload) {
    return this.post('/v1/image-drag-started', this.message('image_drag_started', { payload }));
  }

  cancelled(dragId) {
    return this.post('/v1/image-drag-cancelled', this.message('image_drag_cancelled', { payload: { dragId } }));
  }

  /** A whole drag of an image: chunks, then the announcement. */
  async drag(dragId, pngBytes, details = {}, chunks) {
    const dataUrl = `data:image/png;base64,${pngBytes.toString('base64')}`;
    const uploadId = `${dragId}-upload`;
    const replies = await this.upload(dragId, uploadId, dataUrl, chunks);
    const failed = replies.find((r) => r.status !== 200);
    if (failed) return failed;
    return this.started({ dragId, uploadId, kind: 'data', sourceType: 'img', pageUrl: 'https://site.test/gallery', ...details });
  }
}
