// Provider answers in the shapes the readers accept, written for these tests (no outside
// source): event streams, nested task ids, statuses, markdown links and base64 images.

export const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

/** A chat completion streamed as server-sent events, the image as a markdown link. */
export const CHAT_EVENT_STREAM = [
  'data: {"id":"c1","choices":[{"delta":{"content":"好的，"}}]}',
  '',
  'data: {"id":"c1","choices":[{"delta":{"content":"![图片](https://cdn.example.test/out/a1.png)。"}}]}',
  '',
  'data: [DONE]',
  '',
].join('\n');

/** A single event line whose value holds the task id two levels down. */
export const WORKER_START_EVENT = 'data: {"code":0,"data":{"task":{"task_id":"t-901","status":"queued"}}}\n\ndata: [DONE]\n';

export const NESTED_TASK_ANSWERS: ReadonlyArray<[string, unknown, string | null]> = [
  ['a bare text id', '"t-1"', 't-1'],
  ['a number', 4321, '4321'],
  ['task_id first', { task_id: 't-2', id: 'other' }, 't-2'],
  ['inside a data list', { data: [{ id: 'vid-3', status: 'queued' }] }, 'vid-3'],
  ['inside results', { results: [{ taskId: 'r-4' }] }, 'r-4'],
  ['inside response', { response: { result: { task_id: 'deep-5' } } }, 'deep-5'],
  ['nothing', { ok: true }, null],
];

export const STATUS_ANSWERS: ReadonlyArray<[string, unknown, string | null]> = [
  ['top level', { status: 'SUCCEEDED' }, 'succeeded'],
  ['failure wins over an earlier status', { state: 'running', data: { task_status: 'Timed-Out' } }, 'timed_out'],
  ['failure-like part', { phase: 'upstream_error_final' }, 'upstream_error_final'],
  ['nested in payload', { payload: { job: { status: 'in progress' } } }, 'in_progress'],
  ['none', { data: { url: 'https://x.test/v.mp4' } }, null],
];

export const ERROR_ANSWERS: ReadonlyArray<[string, unknown, string | null]> = [
  ['error field', { error: 'quota exhausted', message: 'x' }, 'quota exhausted'],
  ['unknown error is skipped', { error: 'unknown error', status: 'failed', message: 'prompt rejected' }, 'prompt rejected'],
  ['failure status with a pending message', { status: 'failed', message: 'processing' }, 'failed'],
  ['success false', { success: false }, 'upstream request failed'],
  ['numeric code', { code: 429 }, 'HTTP 429'],
  ['message naming a failure', { message: 'render failed: nsfw' }, 'render failed: nsfw'],
  ['nested', { data: { task: { fail_reason: 'bad ref' } } }, 'bad ref'],
  ['fine', { status: 'running', message: 'processing' }, null],
];

export const IMAGE_ANSWERS: ReadonlyArray<[string, unknown, string[]]> = [
  ['b64_json list', { data: [{ b64_json: PNG_B64 }] }, [`data:image/png;base64,${PNG_B64}`]],
  ['url fields', { data: [{ url: 'https://cdn.example.test/a.png' }, { url: 'https://cdn.example.test/a.png' }] }, ['https://cdn.example.test/a.png']],
  [
    'markdown in chat content, trailing punctuation cut',
    { choices: [{ message: { content: '结果：![x](https://cdn.example.test/b.jpg) 备用 https://cdn.example.test/c.jpg。' } }] },
    ['https://cdn.example.test/b.jpg', 'https://cdn.example.test/c.jpg'],
  ],
  ['inline data with mime type', { parts: [{ inline: { mimeType: 'image/webp', data: 'AAAA' } }] }, ['data:image/webp;base64,AAAA']],
  ['data URL in text', 'here data:image/jpeg;base64,QUJD end', ['data:image/jpeg;base64,QUJD']],
  ['nothing', { status: 'queued' }, []],
];

export const VIDEO_ANSWERS: ReadonlyArray<[string, unknown, string[]]> = [
  ['wallet results only', { walletVideoResults: [{ url: 'https://v.example.test/1.mp4' }], debug: 'https://v.example.test/x.mp4' }, ['https://v.example.test/1.mp4']],
  ['error keys skipped', { message: 'see https://v.example.test/bad.mp4', output: { video_url: 'https://v.example.test/2.mp4' } }, ['https://v.example.test/2.mp4']],
  ['base64 video', { video_base64: 'AAAB' }, ['data:video/mp4;base64,AAAB']],
  ['markdown link with quotes', { content: '[视频](https://v.example.test/3.mp4")' }, ['https://v.example.test/3.mp4']],
];
