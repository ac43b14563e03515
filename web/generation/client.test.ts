import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { errorCode } from '../shared/bridge';
import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import {
  candidatesForResolution,
  generateImages,
  generateVideos,
  videoCandidatesForModel,
  videoRouteCandidates,
  withReferenceNumbering,
} from './client';
import type { GenerationRequest, ProviderCandidate } from './types';
import { PNG_B64 } from './testdata/answers';

type Args = Record<string, unknown>;

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

const b64Answer = { data: [{ b64_json: PNG_B64 }] };
const local = (provider: string, model: string): ProviderCandidate => ({ source: 'local', provider, model });
const runtime = {
  'openai-compatible': { apiKey: 'sk-oa-1', endpoint: 'https://oa.example.test/v1' },
  custom: { apiKey: 'sk-cu-1', endpoint: 'https://cu.example.test/v1' },
};

/** Runs the call to its end under fake timers; gives its result or its error. */
async function settle<T>(promise: Promise<T>, stepMs = 500, limitMs = 2_000_000): Promise<{ value?: T; error?: Error }> {
  let out: { value?: T; error?: Error } | null = null;
  promise.then(
    (value) => (out = { value }),
    (error: Error) => (out = { error }),
  );
  for (let t = 0; out === null && t < limitMs; t += stepMs) await vi.advanceTimersByTimeAsync(stepMs);
  if (out === null) throw new Error('the call did not end');
  return out;
}

describe('candidate loop', () => {
  const request = (candidates: ProviderCandidate[]): GenerationRequest => ({
    prompt: '一只猫',
    providerCandidates: candidates,
    providerRuntime: runtime,
  });

  it('moves on after a fail-over error and stops on an error of no listed class', async () => {
    const urls: string[] = [];
    shell.handle('post_ai_json', (args: Args) => {
      urls.push(String(args.url));
      if (String(args.url).includes('oa.example.test')) throw 'HTTP 400: bad size';
      return b64Answer;
    });
    const ok = await settle(generateImages(request([local('openai-compatible', 'dall-e-3'), local('custom', 'dall-e-3')])));
    expect(ok.value).toEqual([`data:image/png;base64,${PNG_B64}`]);
    expect(urls).toEqual(['https://oa.example.test/v1/images/generations', 'https://cu.example.test/v1/images/generations']);

    urls.length = 0;
    shell.handle('post_ai_json', (args: Args) => {
      urls.push(String(args.url));
      throw '内容审核未通过';
    });
    const stopped = await settle(generateImages(request([local('openai-compatible', 'dall-e-3'), local('custom', 'dall-e-3')])));
    expect(stopped.error?.message).toBe('内容审核未通过');
    expect(urls).toHaveLength(1);
  });

  it('retries a busy candidate once after 1,200 ms, then moves on', async () => {
    const times: number[] = [];
    const start = Date.now();
    shell.handle('post_ai_json', (args: Args) => {
      times.push(Date.now() - start);
      if (String(args.url).includes('oa.example.test')) throw 'HTTP 429 rate limited';
      return b64Answer;
    });
    const result = await settle(
      generateImages(request([local('openai-compatible', 'dall-e-3'), local('custom', 'dall-e-3')])),
      100,
    );
    expect(result.value).toHaveLength(1);
    expect(times).toHaveLength(3);
    expect(times[1] - times[0]).toBeGreaterThanOrEqual(1200);
    expect(times[1] - times[0]).toBeLessThan(1400);
  });

  it('skips a candidate whose references could not be prepared', async () => {
    shell.handle('post_ai_json', () => b64Answer);
    const prepared: string[] = [];
    const result = await settle(
      generateImages({
        ...request([local('openai-compatible', 'dall-e-3'), local('custom', 'dall-e-3')]),
        prepareInputImagesForCandidate: (c) => {
          prepared.push(c.provider);
          if (c.provider === 'openai-compatible') throw new Error('upload failed');
          return [];
        },
      }),
    );
    expect(result.value).toHaveLength(1);
    expect(prepared).toEqual(['openai-compatible', 'custom']);
    expect(shell.callsTo('post_ai_json')[0].args.apiKey).toBe('sk-cu-1');
  });

  it('orders wallet candidates by the refreshed channel list', async () => {
    shell.handle('get_cloud_image_models', {
      channels: [
        { id: 'ch-b', name: 'B', provider: 'NEW_API', models: ['gemini-3-pro-image'], capabilities: ['IMAGE'] },
        { id: 'ch-x', name: 'X', provider: 'NEW_API', models: ['gemini-3-pro-image'], error: 'down' },
        { id: 'ch-a', name: 'A', provider: 'NEW_API', models: ['gemini-3-pro-image', 'gpt-image-2'] },
      ],
    });
    const channels: unknown[] = [];
    shell.handle('generate_cloud_images', (args: Args) => {
      const r = args.request as Record<string, unknown>;
      channels.push(r.providerChannelId);
      if (r.providerChannelId === 'ch-b') throw 'provider_unavailable: 渠道不可用';
      return { images: ['https://img.example.test/1.jpg'] };
    });
    shell.handle('get_cloud_image_generation_by_request', { status: 'pending', images: [] });
    const result = await settle(
      generateImages({
        prompt: 'p',
        resolution: '2k',
        providerCandidates: [
          { source: 'wallet', provider: 'new-api', model: 'gemini-3-pro-image', providerChannelId: 'ch-a' },
        ],
      }),
    );
    expect(result.value).toEqual(['https://img.example.test/1.jpg']);
    expect(channels).toEqual(['ch-b', 'ch-a']);
  });

  it('keeps the route order when the channel refresh fails', async () => {
    shell.reject('get_cloud_image_models', 'network down');
    shell.handle('generate_cloud_images', () => ({ images: ['https://img.example.test/2.jpg'] }));
    shell.handle('get_cloud_image_generation_by_request', { status: 'pending' });
    const result = await settle(
      generateImages({
        prompt: 'p',
        providerCandidates: [{ source: 'wallet', provider: 'new-api', model: 'gpt-image-2', providerChannelId: 'c1' }],
      }),
    );
    expect(result.value).toEqual(['https://img.example.test/2.jpg']);
    expect(console.warn).toHaveBeenCalledWith('Unable to refresh wallet image channel priority; using the current route order.');
  });

  it('filters by resolution and picks the ZORV model tagged with it', () => {
    const list: ProviderCandidate[] = [
      { source: 'wallet', provider: 'new-api', model: 'gpt-image-2', providerChannelId: 'g1', capabilities: ['IMAGE_GPT_1K'] },
      { source: 'local', provider: 'zorv-chat', model: 'Zorv Nano Pro_2K' },
      { source: 'local', provider: 'zorv-chat', model: 'Zorv Nano Pro_4K_png' },
      { source: 'local', provider: 'zorv-chat', model: 'Zorv Nano Pro_4K' },
      { source: 'local', provider: 'custom', model: 'flux-dev' },
    ];
    expect(candidatesForResolution(list, '4k').map((c) => c.model)).toEqual(['Zorv Nano Pro_4K', 'flux-dev']);
    expect(candidatesForResolution(list, '1k').map((c) => c.model)).toEqual(['gpt-image-2', 'flux-dev']);
  });
});

describe('single dispatch', () => {
  it.each<[number, number]>([
    [0, 1],
    [7, 4],
    [2.6, 3],
  ])('count %d becomes %d', async (count, sent) => {
    shell.handle('post_ai_json', () => b64Answer);
    await settle(generateImages({ prompt: 'p', provider: 'openai-compatible', apiKey: 'k', count }));
    expect((shell.callsTo('post_ai_json')[0].args.body as { n: number }).n).toBe(sent);
  });

  it('numbers two or more references, at most nine', () => {
    expect(withReferenceNumbering('p', 1)).toBe('p');
    const two = withReferenceNumbering('p', 2);
    expect(two).toBe(
      'p\n\n参考图编号严格按附件顺序绑定：第1个附件 = 图1（Image 1）；第2个附件 = 图2（Image 2）。用户提到“图N”或“Image N”时，只能使用第N个附件对应的内容，不要交换、重排或把其他参考图当作图N。',
    );
    const twelve = withReferenceNumbering('p', 12);
    expect(twelve).toContain('第9个附件 = 图9（Image 9）。');
    expect(twelve).not.toContain('第10个附件');
  });

  it('sends the wallet its snapped ratio, png only for GPT Image 2, and capped references', async () => {
    const sent: Array<Record<string, unknown>> = [];
    shell.handle('generate_cloud_images', (args: Args) => {
      sent.push(args.request as Record<string, unknown>);
      return { images: ['https://img.example.test/w.jpg'] };
    });
    shell.handle('get_cloud_image_generation_by_request', { status: 'pending' });
    const refs = Array.from({ length: 12 }, (_, i) => `https://ref.example.test/${i}.png`);
    await settle(
      generateImages({
        prompt: '  p  ',
        cloudWallet: true,
        provider: 'mikoto',
        model: ' gemini-3-pro-image ',
        aspectRatio: '1920x1080',
        outputFormat: 'png',
        inputImages: refs,
        negativePrompt: '  ',
        count: 9,
      }),
    );
    await settle(
      generateImages({
        prompt: 'p',
        cloudWallet: true,
        provider: 'new-api',
        model: 'gpt-image-2',
        aspectRatio: 'wide',
        outputFormat: 'png',
        inputImages: refs,
        clientRequestId: 'canvas-image-fixed-1',
      }),
    );
    expect(sent[0]).toMatchObject({ model: 'gemini-3-pro-image', aspectRatio: '16:9', outputFormat: 'jpg', count: 4 });
    expect(sent[0].provider).toBeUndefined();
    expect(sent[0].negativePrompt).toBeUndefined();
    expect(sent[0].background).toBeUndefined();
    expect(sent[0].inputImages).toHaveLength(8);
    expect(String(sent[0].prompt)).toMatch(/^p\s*\n\n参考图编号/);
    expect(String(sent[0].clientRequestId)).toMatch(/^canvas-image-[0-9a-z]+-[0-9a-z]{8}$/);
    expect(sent[1]).toMatchObject({
      provider: 'new-api',
      aspectRatio: '1:1',
      outputFormat: 'png',
      background: 'transparent',
      clientRequestId: 'canvas-image-fixed-1',
    });
    expect(sent[1].inputImages).toHaveLength(9);
  });
});

describe('wallet image road', () => {
  const wallet: GenerationRequest = { prompt: 'p', cloudWallet: true, model: 'gpt-image-2', clientRequestId: 'canvas-image-a-b' };

  it('a duplicate submission still returns the images the lookup finds', async () => {
    shell.reject('generate_cloud_images', 'duplicate_request: 请求已提交');
    let polls = 0;
    shell.handle('get_cloud_image_generation_by_request', () => {
      polls += 1;
      return polls < 3 ? { status: 'running', images: [] } : { status: 'SUCCEEDED', images: ['https://r.test/a.jpg', 'https://r.test/a.jpg', ''] };
    });
    const result = await settle(generateImages(wallet));
    expect(result.value).toEqual(['https://r.test/a.jpg']);
    expect(polls).toBe(3);
  });

  it('a refunded lookup stops without an error of its own', async () => {
    let release: (v: unknown) => void = () => undefined;
    shell.handle('generate_cloud_images', () => new Promise((resolve) => (release = resolve)));
    shell.handle('get_cloud_image_generation_by_request', { status: 'refunded', images: [] });
    const pending = settle(generateImages(wallet));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell.callsTo('get_cloud_image_generation_by_request')).toHaveLength(1);
    release({ images: [] });
    expect((await pending).error?.message).toBe('授权钱包渠道没有返回图片数据');
  });

  it('a non-recoverable submission error is thrown at once, with its code, and ends the lookup', async () => {
    shell.reject('generate_cloud_images', 'insufficient_credits: 积分不足', 'insufficient_credits');
    shell.handle('get_cloud_image_generation_by_request', { status: 'running' });
    const result = await settle(generateImages(wallet));
    expect(result.error?.message).toBe('insufficient_credits: 积分不足');
    expect(errorCode(result.error)).toBe('insufficient_credits');
    expect(shell.callsTo('get_cloud_image_generation_by_request').length).toBeLessThanOrEqual(1);
  });

  it('gives up the lookup after 90 s and reports the recoverable submission error', async () => {
    shell.reject('generate_cloud_images', 'HTTP 502 Bad Gateway');
    shell.reject('get_cloud_image_generation_by_request', 'not found');
    const start = Date.now();
    const result = await settle(generateImages(wallet), 1000);
    expect(result.error?.message).toBe('HTTP 502 Bad Gateway');
    expect(Date.now() - start).toBeGreaterThanOrEqual(90_000);
    expect(shell.callsTo('get_cloud_image_generation_by_request').length).toBeGreaterThanOrEqual(36);
    expect(shell.callsTo('get_cloud_image_generation_by_request').length).toBeLessThanOrEqual(38);
  });
});

describe('videos', () => {
  it('first/last-frame mode with one image fails before any request', async () => {
    const result = await settle(
      generateVideos({ prompt: 'p', cloudWallet: true, model: 'seedance2', inputMode: 'FLF', inputImages: ['https://a.test/1.png'] }),
    );
    expect(result.error?.message).toBe('首尾帧模式需要同时连接首帧和尾帧两张图片；如果只使用一张图片，请切换到“参考图”模式');
    expect(shell.calls).toHaveLength(0);
  });

  it('sends MiniMax-H3 to minimax and polls the wallet task to its video', async () => {
    shell.handle('generate_cloud_videos', { results: [{ taskId: 'v-1', status: 'queued' }] });
    let polls = 0;
    shell.handle('get_cloud_video_status', () => {
      polls += 1;
      return polls < 3
        ? { task: { id: 'v-1', status: 'running' } }
        : { task: { id: 'v-1', status: 'succeeded', video_url: 'https://v.example.test/out.mp4' } };
    });
    const start = Date.now();
    const result = await settle(
      generateVideos({ prompt: 'p', cloudWallet: true, provider: 'new-api', model: 'minimax h3', inputImages: ['https://a.test/1.png'] }),
      100,
    );
    expect(result.value).toEqual(['https://v.example.test/out.mp4']);
    expect(Date.now() - start).toBeGreaterThanOrEqual(7500);
    const sent = shell.callsTo('generate_cloud_videos')[0].args.request as Record<string, unknown>;
    expect(sent).toMatchObject({ provider: 'minimax', model: 'MiniMax-H3', aspectRatio: '16:9', inputMode: 'REF', count: 1 });
    expect(shell.callsTo('get_cloud_video_status')[0].args).toMatchObject({ taskId: 'v-1', provider: 'minimax' });
  });

  it('a failed wallet task throws its error text', async () => {
    shell.handle('generate_cloud_videos', { results: [{ task_id: 'v-2' }] });
    shell.handle('get_cloud_video_status', { data: { id: 'v-2', status: 'FAILED', fail_reason: 'nsfw' } });
    const result = await settle(generateVideos({ prompt: 'p', cloudWallet: true, provider: 'new-api', model: 'veo-3.1' }));
    expect(result.error?.message).toBe('nsfw');
  });

  it('an answer with neither task id nor video fails', async () => {
    shell.handle('generate_cloud_videos', { results: [] });
    const result = await settle(generateVideos({ prompt: 'p', cloudWallet: true, provider: 'new-api', model: 'veo-3.1' }));
    expect(result.error?.message).toBe('云端视频渠道没有返回任务 ID 或视频地址');
  });

  it('a provider without a video road is refused', async () => {
    const result = await settle(generateVideos({ prompt: 'p', provider: 'bigmodel', model: 'veo-3.1' }));
    expect(result.error?.message).toBe('当前 Gateway 不支持视频生成：bigmodel');
  });

  it('tries each fitting video candidate in turn', async () => {
    shell.handle('generate_cloud_videos', (args: Args) => {
      const r = args.request as Record<string, unknown>;
      if (r.providerChannelId === 'c1') throw 'anything at all';
      return { results: [{ status: 'succeeded', url: 'https://v.example.test/c2.mp4' }] };
    });
    const result = await settle(
      generateVideos({
        prompt: 'p',
        model: 'seedance2',
        providerCandidates: [
          { source: 'wallet', provider: 'new-api', model: 'SourceMix2.0', providerChannelId: 'c1' },
          { source: 'wallet', provider: 'minimax', model: 'seedance2', providerChannelId: 'skip' },
          { source: 'wallet', provider: 'zorv-chat', model: 'seedance2', providerChannelId: 'c2' },
        ],
      }),
    );
    expect(result.value).toEqual(['https://v.example.test/c2.mp4']);
    expect(shell.callsTo('generate_cloud_videos').map((c) => (c.args.request as { providerChannelId: string }).providerChannelId)).toEqual([
      'c1',
      'c2',
    ]);
  });

  it('route candidates from channels and without them', () => {
    const channels = [
      { id: 'm1', provider: 'MINIMAX', models: ['MiniMax-H3'], capabilities: ['video_minimax'] },
      { id: 'n1', provider: 'new_api', models: [], capabilities: ['VIDEO'] },
      { id: 'z1', provider: 'ZORV', capabilities: ['IMAGE'] },
      { id: ' ', provider: 'MIKOTO' },
      { id: 'e1', provider: 'MIKOTO', error: 'down' },
    ];
    expect(videoRouteCandidates('seedance 2.0', 'wallet', undefined, channels)).toEqual([
      { source: 'wallet', provider: 'new-api', model: 'SourceMix2.0', providerChannelId: 'n1', providerChannelName: undefined, capabilities: ['VIDEO'] },
    ]);
    expect(videoRouteCandidates('MiniMax-H3', 'wallet', undefined, channels).map((c) => c.providerChannelId)).toEqual(['m1']);
    expect(videoRouteCandidates('seedance2', 'local')).toEqual([
      { source: 'local', provider: 'new-api', model: 'SourceMix2.0' },
      { source: 'local', provider: 'zorv-chat', model: 'seedance2' },
    ]);
    expect(videoRouteCandidates('kling-video', 'local', 'mikoto')).toEqual([{ source: 'local', provider: 'mikoto', model: 'kling-video' }]);
    expect(videoRouteCandidates('seedance2fast')).toEqual([{ source: 'wallet', provider: 'new-api', model: 'SourceMix2.0-fast' }]);
    expect(videoRouteCandidates('veo-3.1')).toEqual([{ source: 'wallet', provider: 'new-api', model: 'veo-3.1' }]);
    expect(videoRouteCandidates('')).toEqual([]);
    expect(videoCandidatesForModel('MiniMax-H3', [local('new-api', 'MiniMax-H3'), local('minimax', 'minimax-h3')])).toEqual([
      local('minimax', 'minimax-h3'),
    ]);
  });
});
