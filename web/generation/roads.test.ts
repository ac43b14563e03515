import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { generateImages, generateVideos } from './client';
import { newApiVideoSize, rewriteNewApiImageError } from './gatewayRoads';
import { normalizeNewApiBase, zorvEffectiveEndpoint } from './providers';
import { getTextWithRetry } from './roadCommon';
import type { GenerationRequest } from './types';
import { zorvWorkerBase } from './zorvRoads';
import { PNG_B64, WORKER_START_EVENT } from './testdata/answers';

type Args = Record<string, unknown>;

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  shell.handle('append_ai_debug_log', null);
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

async function settle<T>(promise: Promise<T>, stepMs = 100, limitMs = 2_000_000): Promise<{ value?: T; error?: Error }> {
  let out: { value?: T; error?: Error } | null = null;
  promise.then(
    (value) => (out = { value }),
    (error: Error) => (out = { error }),
  );
  for (let t = 0; out === null && t < limitMs; t += stepMs) await vi.advanceTimersByTimeAsync(stepMs);
  if (out === null) throw new Error('the call did not end');
  return out;
}

const zorv = (patch: Partial<GenerationRequest> = {}): GenerationRequest => ({
  prompt: '一只猫',
  provider: 'zorv-chat',
  apiKey: 'sk-zorv-secret-1',
  endpoint: 'https://api.zorvapi.com/v1',
  headers: { 'X-Team': 'team-token-9' },
  singleAttempt: true,
  ...patch,
});

describe('addresses', () => {
  it.each<[string, string]>([
    ['https://gw.example.test/', 'https://gw.example.test/v1'],
    ['https://gw.example.test/v1/models', 'https://gw.example.test/v1'],
    ['https://gw.example.test/v1/videos/task-1', 'https://gw.example.test/v1'],
    ['https://gw.example.test/images/generations', 'https://gw.example.test/v1'],
    ['https://gw.example.test/api/v1/', 'https://gw.example.test/api/v1'],
    ['  ', ''],
  ])('NewAPI base of %j', (typed, base) => {
    expect(normalizeNewApiBase(typed)).toBe(base);
  });

  it.each<[string, string]>([
    ['https://api.zorvapi.com/v1', 'https://api.zorvapi.com/zorv'],
    ['https://relay.zorvapi.com/v1/chat/completions', 'https://relay.zorvapi.com/zorv'],
    ['https://my.relay.test/zorv/workerTaskStart', 'https://my.relay.test/zorv'],
    ['https://my.relay.test/base/v1', 'https://my.relay.test/base'],
    ['', 'https://api.zorvapi.com/zorv'],
  ])('worker base of %j', (typed, base) => {
    expect(zorvWorkerBase(typed)).toBe(base);
  });

  it('the ZORV OpenAI-style base replaces an OpenAI address and cuts typed routes', () => {
    expect(zorvEffectiveEndpoint('https://api.openai.com/v1')).toBe('https://api.zorvapi.com/v1');
    expect(zorvEffectiveEndpoint('https://r.test/v1/images/edits/')).toBe('https://r.test/v1');
    expect(zorvEffectiveEndpoint('https://r.test/models')).toBe('https://r.test');
  });
});

describe('getTextWithRetry', () => {
  it('retries after base x attempt and then names the label', async () => {
    const times: number[] = [];
    const start = Date.now();
    shell.handle('get_ai_text', () => {
      times.push(Date.now() - start);
      throw 'error sending request';
    });
    const result = await settle(getTextWithRetry('https://r.test/x', 'k', '任务等待'));
    expect(result.error?.message).toBe('任务等待失败：error sending request');
    expect(times).toEqual([0, 1400, 4200, 8400]);
  });

  it.each(['HTTP 404 Not Found', 'HTTP 401 Unauthorized'])('%s ends at once', async (text) => {
    shell.reject('get_ai_text', text);
    const result = await settle(getTextWithRetry('https://r.test/x', 'k', 'L'));
    expect(result.error?.message).toBe(text);
    expect(shell.callsTo('get_ai_text')).toHaveLength(1);
  });
});

describe('ZORV image road', () => {
  it('an overloaded start waits 1.8 s, 3.6 s and 5.4 s and then reports the busy text', async () => {
    const times: number[] = [];
    const start = Date.now();
    shell.handle('post_ai_text', () => {
      times.push(Date.now() - start);
      return JSON.stringify({ success: false, message: 'TASK_MODEL_OVERLOAD' });
    });
    const result = await settle(generateImages(zorv()));
    expect(result.error?.message).toBe('Zorv Zorv Nano Pro_2K 当前模型繁忙，请稍后再试或切换模型：TASK_MODEL_OVERLOAD');
    expect(times).toEqual([0, 1800, 5400, 10800]);
  });

  it('starts a worker job, waits for it and resolves its attachment, keeping secrets out of the log', async () => {
    shell.handle('post_ai_text', () => `${WORKER_START_EVENT}\n: echo sk-zorv-secret-1 team-token-9`);
    let waits = 0;
    shell.handle('get_ai_text', (args: Args) => {
      const url = String(args.url);
      if (url.includes('/workerTaskWait')) {
        waits += 1;
        return waits < 3 ? '{"status":"running","msg":"生成中"}' : '{"status":"done","result":["gen/2026/abc.png"]}';
      }
      if (url.includes('/attUrls')) return 'https://files.example.test/abc.png';
      throw `unexpected ${url}`;
    });
    const result = await settle(
      generateImages(zorv({ model: 'nano banana pro 2k', aspectRatio: '5:4', inputImages: ['https://ref.example.test/1.jpg', 'blob:local'] })),
    );
    expect(result.value).toEqual(['https://files.example.test/abc.png']);
    const start = shell.callsTo('post_ai_text')[0].args;
    expect(start.url).toBe('https://api.zorvapi.com/zorv/workerTaskStart');
    expect(start.body).toEqual({
      prompt: expect.stringMatching(/^一只猫\n\n参考图编号严格按附件顺序绑定：第1个附件/),
      model: 'Nano_Banana_Pro_2K_0',
      custom_field: { outputFormat: 'image/jpeg' },
      ratio: '4:3',
      ref: ['https://ref.example.test/1.jpg'],
    });
    expect(start).toMatchObject({ gatewayKind: 'zorv', provider: 'zorv-chat', headers: { 'X-Team': 'team-token-9' } });
    const waitUrls = shell.callsTo('get_ai_text').map((c) => String(c.args.url));
    expect(waitUrls[0]).toBe('https://api.zorvapi.com/zorv/workerTaskWait?json=1&id=t-901');
    expect(waitUrls[3]).toBe('https://api.zorvapi.com/zorv/attUrls?att=gen%2F2026%2Fabc.png');
    const lines = shell.callsTo('append_ai_debug_log').map((c) => String(c.args.line));
    expect(lines.length).toBeGreaterThan(0);
    expect(lines.join('\n')).not.toMatch(/sk-zorv-secret-1|team-token-9/);
    expect(lines.join('\n')).toContain('[redacted]');
    expect(lines[0]).toContain('[remote-url]');
    expect(shell.callsTo('append_ai_debug_log')[0].args.name).toBe('zorv-image2');
  });

  it('Img2 jobs carry the client mark, their quality and the nearest size', async () => {
    shell.handle('post_ai_text', '{"data":[{"url":"https://files.example.test/i2.png"}]}');
    const result = await settle(
      generateImages(zorv({ model: 'Zorv Img2_4K(高画质)', aspectRatio: '16:9', outputFormat: 'png', count: 2 })),
    );
    expect(result.value).toEqual(['https://files.example.test/i2.png']);
    expect(shell.callsTo('post_ai_text')[0].args.body).toMatchObject({
      model: 'Zorv_Img2_4K_H',
      custom_field: { outputFormat: 'image/png', quality: 'high' },
      ratio: '3840x2160',
      client: 'ZORV',
    });
    // Two jobs for two images; the second found nothing new, so one image is the result.
    expect(shell.callsTo('post_ai_text').length).toBeGreaterThanOrEqual(2);
  });

  it('stops before any request when no reference is usable', async () => {
    const result = await settle(generateImages(zorv({ inputImages: ['http://127.0.0.1:9/a.png', 'data:image/png;base64,AA'] })));
    expect(result.error?.message).toBe('ZORV 收到的参考图格式不兼容，已停止本次请求，避免错误地按纯文字生成。');
    expect(shell.calls.filter((c) => c.cmd !== 'append_ai_debug_log')).toHaveLength(0);
  });

  it('other models use the OpenAI-style routes: images first, chat after a transient failure', async () => {
    shell.handle('post_ai_json', (args: Args) => {
      if (String(args.url).endsWith('/images/generations')) throw 'HTTP 503 service unavailable';
      return { choices: [{ message: { content: '![x](https://files.example.test/chat.png)' } }] };
    });
    const result = await settle(generateImages(zorv({ model: 'gpt-4o-image', aspectRatio: '9:16', resolution: '2k' })));
    expect(result.value).toEqual(['https://files.example.test/chat.png']);
    const [images, chat] = shell.callsTo('post_ai_json').map((c) => c.args);
    expect(images.url).toBe('https://api.zorvapi.com/v1/images/generations');
    expect(images.body).toEqual({
      model: 'gpt-4o-image',
      prompt: '一只猫\n图片长宽比:9:16，输出清晰度:2k',
      n: 1,
      size: '1024x1792',
      response_format: 'url',
    });
    expect(chat.url).toBe('https://api.zorvapi.com/v1/chat/completions');
  });

  it.each<[string, string]>([
    ['HTTP 401 Unauthorized', 'Zorv / OLVEN 鉴权失败：请填写这个中转自己的 API Key'],
    ['HTTP 400 bad model', 'Zorv 调用失败：Zorv Images 接口失败：HTTP 400 bad model'],
  ])('OpenAI-style failure %s', async (text, message) => {
    shell.reject('post_ai_json', text);
    const result = await settle(generateImages(zorv({ model: 'gpt-4o-image' })));
    expect(result.error?.message).toBe(message);
    expect(shell.callsTo('post_ai_json')).toHaveLength(1);
  });

  it.each<[Partial<GenerationRequest>, string]>([
    [{ apiKey: ' ' }, '请先填写 Zorv API Key'],
    [{ prompt: ' ' }, '请输入生图提示词'],
  ])('validates first %#', async (patch, message) => {
    const result = await settle(generateImages(zorv(patch)));
    expect(result.error?.message).toBe(message);
    expect(shell.calls).toHaveLength(0);
  });
});

describe('ZORV video road', () => {
  const video = (patch: Partial<GenerationRequest> = {}) =>
    zorv({ model: 'seedance2', inputImages: ['https://ref.example.test/a.jpg'], ...patch });

  it('local references only: fails before any request', async () => {
    const result = await settle(generateVideos(video({ inputImages: ['/home/u/a.png', 'asset://localhost/b.png'] })));
    expect(result.error?.message).toBe(
      'seedance2 参考模式没有拿到公网参考素材 URL：请确认视频节点已连接参考图/参考视频，且 cloudflared 公网分享可用',
    );
    expect(shell.calls).toHaveLength(0);
  });

  it('polls the task and accepts only video addresses that are not inputs', async () => {
    shell.handle('post_ai_text', '{"task_id":"zv-1"}');
    let polls = 0;
    shell.handle('get_ai_text', () => {
      polls += 1;
      return polls < 4
        ? '{"status":"processing"}'
        : JSON.stringify({ status: 'done', url: 'https://ref.example.test/a.jpg', video: 'https://files.example.test/v.mp4?sig=1' });
    });
    const result = await settle(generateVideos(video({ duration: 30, resolution: '1080p', aspectRatio: '9:16' })));
    expect(result.value).toEqual(['https://files.example.test/v.mp4?sig=1']);
    expect(shell.callsTo('post_ai_text')[0].args.body).toEqual({
      prompt: '一只猫',
      model: 'seedance2',
      ref: ['https://ref.example.test/a.jpg'],
      custom_field: { res: '1080p', input: 'REF', duration: '15.0', outputFormat: 'video/mp4' },
      ratio: '9:16',
    });
    expect(shell.callsTo('append_ai_debug_log').every((c) => c.args.name === 'zorv-video')).toBe(true);
  });

  it('a hard failure ends the job at once', async () => {
    shell.handle('post_ai_text', '{"task_id":"zv-2"}');
    shell.handle('get_ai_text', '{"status":"failed","message":"DownloadFailed: Failed to download media"}');
    const result = await settle(generateVideos(video()));
    expect(result.error?.message).toBe('Zorv seedance2 视频任务失败：DownloadFailed: Failed to download media');
    expect(shell.callsTo('get_ai_text')).toHaveLength(1);
  });

  it('three failing polls in a row end the job', async () => {
    shell.handle('post_ai_text', '{"task_id":"zv-3"}');
    shell.handle('get_ai_text', '{"status":"error","message":"upstream hiccup"}');
    const result = await settle(generateVideos(video()));
    expect(result.error?.message).toBe('Zorv seedance2 视频任务失败：upstream hiccup');
    expect(shell.callsTo('get_ai_text')).toHaveLength(3);
  });

  it('refuses other providers', async () => {
    const result = await settle(generateVideos(video({ provider: 'mikoto', model: 'veo-3.1', singleAttempt: true })));
    expect(result.error?.message).toBe('当前 Gateway 不支持视频生成：mikoto');
  });
});

describe('NewAPI image road', () => {
  const newApi = (patch: Partial<GenerationRequest> = {}): GenerationRequest => ({
    prompt: 'cat',
    provider: 'new-api',
    apiKey: 'sk-new',
    endpoint: 'https://gw.example.test/v1/images/generations',
    singleAttempt: true,
    ...patch,
  });

  it('an edit without references fails before any request', async () => {
    const result = await settle(generateImages(newApi({ imageProtocol: 'images_edits' })));
    expect(result.error?.message).toBe('images/edits 需要至少一张参考图。');
    expect(shell.calls).toHaveLength(0);
  });

  it('two references go out asynchronously even at 2k, then the task is polled to its content', async () => {
    shell.handle('post_ai_image_edit', { task_id: 'img-7' });
    let polls = 0;
    shell.handle('get_ai_json', () => {
      polls += 1;
      return polls < 2 ? { status: 'processing' } : { status: 'completed' };
    });
    shell.handle('get_ai_image_content', { data: [{ b64_json: PNG_B64 }] });
    const refs = ['https://ref.example.test/a.jpg', 'https://REF.example.test/b.jpg'];
    const result = await settle(
      generateImages(newApi({ model: 'gemini-3-pro-image', resolution: '2k', aspectRatio: '1920x1080', inputImages: refs })),
    );
    expect(result.value).toEqual([`data:image/png;base64,${PNG_B64}`]);
    const edit = shell.callsTo('post_ai_image_edit')[0].args;
    expect(edit).toMatchObject({
      url: 'https://gw.example.test/v1/images/edits',
      n: 1,
      aspectRatio: '16:9',
      outputResolution: '2K',
      imageSize: '2K',
      asyncTask: true,
      endpointProtocol: 'async_task',
      referenceHost: 'ref.example.test',
      isFirstRequest: true,
      singleAttempt: true,
      timeoutSecs: 900,
      repeatImageField: true,
      responseFormat: 'url',
      images: refs,
    });
    expect(String(edit.prompt)).toContain('Strict image constraints: must output exactly 1920x1080 aspect ratio, target resolution 2k.');
    expect(String(edit.clientRequestId)).toMatch(/^canvas-image-/);
    expect(shell.callsTo('get_ai_json')[0].args.url).toBe('https://gw.example.test/v1/images/generations/img-7');
    expect(shell.callsTo('get_ai_image_content')[0].args.url).toBe('https://gw.example.test/v1/images/img-7/content');
  });

  it('GPT Image 2 generations carry the sized table, quality and transparent png', async () => {
    shell.handle('post_ai_json', { data: [{ url: 'https://files.example.test/g.png' }] });
    const result = await settle(
      generateImages(newApi({ model: 'gpt-image-2', resolution: '4k', aspectRatio: '3840x1648', outputFormat: 'png' })),
    );
    expect(result.value).toEqual(['https://files.example.test/g.png']);
    expect(shell.callsTo('post_ai_json')[0].args.body).toEqual({
      model: 'gpt-image-2',
      prompt: expect.any(String),
      n: 1,
      size: '3840x1648',
      quality: 'medium',
      output_format: 'png',
      background: 'transparent',
      response_format: 'url',
      stream: false,
      async: true,
    });
  });

  it('a reference on the quick tunnel that is not ready stops the call', async () => {
    shell.reject('check_newapi_reference_urls_ready', 'HTTP 530');
    const result = await settle(generateImages(newApi({ inputImages: ['https://x-y.trycloudflare.com/a.png'] })));
    expect(result.error?.message).toBe('Cloudflare 参考图尚未就绪，未提交生图任务：HTTP 530');
    expect(shell.callsTo('post_ai_image_edit')).toHaveLength(0);
    expect(shell.callsTo('check_newapi_reference_urls_ready')[0].args).toEqual({
      urls: ['https://x-y.trycloudflare.com/a.png'],
      maxWaitMs: 5000,
    });
  });

  it.each<[string, string]>([
    ['HTTP 502 Bad Gateway', '上游渠道暂时不可用（images/generations，HTTP 502），请稍后手动重试。'],
    ['HTTP 404 page not found', '当前模型的 images/generations 协议可能配置错误，请切换正确协议后手动重试。'],
    ['operation timed out after 900 s', 'NewAPI images/generations 请求等待超时；上游可能仍在继续生成，请先到中转后台确认后再手动重试。'],
    ['model not allowed', 'NewAPI images/generations 请求失败：model not allowed'],
  ])('rewrites %s', async (text, message) => {
    shell.reject('post_ai_json', text);
    const result = await settle(generateImages(newApi()));
    expect(result.error?.message).toBe(message);
    expect(rewriteNewApiImageError('images/generations', text)).toBe(message);
  });

  it.each<[Partial<GenerationRequest>, string]>([
    [{ apiKey: '' }, 'Please enter New API Key first.'],
    [{ prompt: '' }, 'Please enter an image prompt.'],
    [{ endpoint: ' ' }, 'Please enter New API Base URL first, for example https://your-new-api.example.com/v1'],
  ])('validates first %#', async (patch, message) => {
    const result = await settle(generateImages(newApi(patch)));
    expect(result.error?.message).toBe(message);
  });
});

describe('OpenAI-compatible image road', () => {
  it('edits with references, falls back to generations with b64_json when the edit gives nothing', async () => {
    shell.handle('post_ai_image_edit', { data: [] });
    shell.handle('post_ai_json', { data: [{ b64_json: PNG_B64 }] });
    const result = await settle(
      generateImages({
        prompt: 'cat',
        provider: 'custom',
        apiKey: 'k',
        endpoint: 'https://cu.example.test/v1/',
        model: 'gpt-image-2',
        resolution: '4k',
        aspectRatio: '9:16',
        inputImages: ['https://ref.example.test/a.jpg'],
        singleAttempt: true,
      }),
    );
    expect(result.value).toHaveLength(1);
    expect(shell.callsTo('post_ai_image_edit')[0].args).toMatchObject({
      url: 'https://cu.example.test/v1/images/edits',
      size: '2160x3840',
      quality: 'high',
      gatewayKind: 'custom',
    });
    expect(shell.callsTo('post_ai_json')[0].args).toMatchObject({
      url: 'https://cu.example.test/v1/images/generations',
      body: { size: '2160x3840', quality: 'high', response_format: 'b64_json', n: 1 },
    });
  });

  it('no image data at all', async () => {
    shell.handle('post_ai_json', { data: [] });
    const result = await settle(generateImages({ prompt: 'p', provider: 'openai-compatible', apiKey: 'k', singleAttempt: true }));
    expect(result.error?.message).toBe('接口没有返回图片数据');
    expect(shell.callsTo('post_ai_json')[0].args.url).toBe('https://api.openai.com/v1/images/generations');
  });
});

describe('NewAPI video road', () => {
  const video = (patch: Partial<GenerationRequest> = {}): GenerationRequest => ({
    prompt: '海边',
    provider: 'new-api',
    apiKey: 'sk-video',
    endpoint: 'https://gw.example.test',
    model: 'veo-3.1',
    singleAttempt: true,
    ...patch,
  });

  it('builds the body, polls the task and takes the finished video', async () => {
    shell.handle('post_ai_json', { id: 'nv-1', status: 'queued' });
    let polls = 0;
    shell.handle('get_ai_json', () => {
      polls += 1;
      return polls < 2 ? { status: 'in_progress' } : { status: 'completed', video_url: 'https://files.example.test/n.mp4' };
    });
    const refs = ['https://ref.example.test/1.jpg', 'https://ref.example.test/2.jpg'];
    const result = await settle(generateVideos(video({ duration: 11, aspectRatio: '1:1', resolution: '1080p', inputImages: refs })));
    expect(result.value).toEqual(['https://files.example.test/n.mp4']);
    const post = shell.callsTo('post_ai_json')[0].args;
    expect(post.url).toBe('https://gw.example.test/v1/videos');
    expect(post.body).toMatchObject({ model: 'veo-3.1', duration: 8, size: '1920x1080', images: refs });
    expect(String((post.body as { prompt: string }).prompt)).toBe(
      '海边\n\n参考图用途（请按编号分别使用，不要混淆）：\n参考图1为主体参考：保持主体（人物、角色或产品等）的外观、结构、颜色和关键识别特征一致。\n参考图2为场景/背景参考：保持环境、空间关系、构图和光线氛围。',
    );
    expect(shell.callsTo('get_ai_json')[0].args.url).toBe('https://gw.example.test/v1/videos/nv-1');
  });

  it('a Cloudflare block is explained', async () => {
    shell.reject('post_ai_json', 'HTTP 403: Cloudflare challenge page');
    const result = await settle(generateVideos(video()));
    expect(result.error?.message).toBe(
      'NewAPI 上游视频渠道触发 Cloudflare 403/429 限流或挑战，客户端无法绕过。请稍后重试，或在 NewAPI 后台更换/修复视频渠道。',
    );
  });

  it('an answer without a task id fails', async () => {
    shell.handle('post_ai_json', { status: 'queued' });
    const result = await settle(generateVideos(video()));
    expect(result.error?.message).toBe('NewAPI 视频接口没有返回 task_id');
  });

  it.each<[string, string, string]>([
    ['16:9', '480p', '854x480'],
    ['9:16', '720p', '720x1280'],
    ['4:3', '1080p', '1440x1080'],
    ['3:4', '720p', '720x960'],
    ['1:1', '480p', '480x480'],
  ])('size of %s at %s', (ratio, resolution, size) => {
    expect(newApiVideoSize(ratio, resolution)).toBe(size);
  });
});
