// @vitest-environment jsdom
// Longer than 600 lines on purpose: every road of reference publishing (hosts, batches, the wallet
// and ZORV uploads, source choice, a node's preparation) is checked against one fake shell and one
// set of fixtures; split by road each file would copy them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { getPanels, panelStore, START_PANELS } from '../shell/panels';
import { resetSecretsForTests, secretStore } from './aiSettings';
import {
  CONSENT_TEXT,
  joinHostFailures,
  pickReferenceSource,
  prepareReferences,
  publishInBatches,
  publishReferences,
  releaseSharesLater,
  releaseTemporaryShares,
  resetReferencePublishingForTests,
  SHARE_RELEASE_DELAY_MS,
  shortGenerationMessage,
  TUNNEL_FAILURE_TEXT,
  uploadWalletReferences,
  uploadZorvReferences,
  type PublishResult,
  type ReferenceItem,
  type ReferenceNode,
  type TemporaryShare,
} from './referencePublishing';

// The page cannot draw in jsdom: re-encoding is replaced by visible markers.
vi.mock('./referenceImageCodec', () => ({
  encodeReferenceJpeg: vi.fn(async (data: string) => `data:image/jpeg;base64,JPEG(${data.slice(-6)})`),
  compressReferenceImage: vi.fn(async (data: string) => `data:image/jpeg;base64,SMALL(${data.slice(-6)})`),
}));

type Args = Record<string, unknown>;
let shell: FakeShell;

const UNSUPPORTED = '{"code":"UNSUPPORTED_PLATFORM","feature":"cloudflared_tunnel","platform":"linux"}';
const HOST_COMMANDS = [
  'create_oss_public_image_urls',
  'create_cloudflared_public_image_urls',
  'create_litterbox_public_image_urls',
  'create_r2_public_image_urls',
  'create_tmpfiles_public_image_urls',
];
const hostCalls = () => shell.calls.filter((c) => HOST_COMMANDS.includes(c.cmd)).map((c) => c.cmd);

beforeEach(() => {
  shell = installFakeShell();
  localStorage.clear();
  localStorage.setItem('mobrel_cloudflared_disclaimer_accepted', 'true');
  panelStore.set({ ...START_PANELS });
  resetReferencePublishingForTests();
  resetSecretsForTests();
  shell.reject('create_cloudflared_public_image_urls', UNSUPPORTED);
  shell.handle('get_web_image_cache_dir', '/cache/web');
  shell.handle('stop_cloudflared_share', null);
  shell.handle('delete_oss_public_image_urls', null);
  shell.handle('delete_r2_public_image_urls', null);
  shell.handle('append_ai_debug_log', null);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});

afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Answers each source with a public address on that host. */
const answering = (host: string, shareId = '') => (args: Args) => ({
  shareId,
  urls: (args.sources as string[]).map((s, i) => `https://${host}.example.test/${i}-${encodeURIComponent(s).slice(-8)}`),
});

describe('host chain', () => {
  it('walks OSS, Litterbox, R2 and Tmpfiles past the unsupported tunnel and joins what failed', async () => {
    shell.reject('create_oss_public_image_urls', 'OSS 参考图上传失败（502）：bad');
    shell.reject('create_litterbox_public_image_urls', 'Litterbox upload failed: HTTP 500');
    shell.reject('create_r2_public_image_urls', '没有找到 r2.local.json');
    shell.reject('create_tmpfiles_public_image_urls', 'Tmpfiles upload failed: timeout');
    await expect(publishReferences(['/img/a.png'])).rejects.toThrow(
      'OSS：OSS 参考图上传失败（502）：bad；Litterbox：Litterbox upload failed: HTTP 500；Tmpfiles：Tmpfiles upload failed: timeout',
    );
    expect(hostCalls()).toEqual(HOST_COMMANDS);
    // Once heard, the unsupported tunnel is not asked again: OSS moves straight on to Litterbox.
    shell.clear();
    await expect(publishReferences(['/img/a.png'])).rejects.toThrow(/^OSS：/);
    expect(hostCalls()).toEqual(HOST_COMMANDS.filter((c) => !c.includes('cloudflared')));
    expect(shell.callsTo('get_web_image_cache_dir')).toHaveLength(0);
  });

  it('takes the first host that answers and keeps the shares that need releasing', async () => {
    shell.handle('create_oss_public_image_urls', answering('oss', 'oss-1'));
    await expect(publishReferences(['/a.png', '/b.png'])).resolves.toEqual({
      urls: [expect.stringContaining('https://oss.example.test/0'), expect.stringContaining('https://oss.example.test/1')],
      shareIds: [{ kind: 'oss', id: 'oss-1' }],
    });
    expect(hostCalls()).toEqual(['create_oss_public_image_urls']);

    shell.clear();
    shell.reject('create_oss_public_image_urls', 'down');
    shell.handle('create_litterbox_public_image_urls', answering('litter'));
    const viaLitterbox = await publishReferences(['/a.png']);
    expect(viaLitterbox.shareIds).toEqual([]);
    expect(shell.callsTo('create_litterbox_public_image_urls')[0]!.args).toEqual({ sources: ['/a.png'], time: '1h' });

    shell.clear();
    shell.reject('create_litterbox_public_image_urls', 'down');
    shell.handle('create_r2_public_image_urls', answering('r2', 'r2-7'));
    expect((await publishReferences(['/a.png'])).shareIds).toEqual([{ kind: 'r2', id: 'r2-7' }]);
  });

  it('asks the tunnel with the cache folder and URL length when the platform offers it', async () => {
    shell.reject('create_oss_public_image_urls', 'down');
    shell.handle('create_cloudflared_public_image_urls', answering('tunnel', 'cf-1'));
    localStorage.setItem('mobrel_web_image_cache_dir', '/stored/cache');
    const result = await publishReferences(['/a.png'], 'cloudflared-first', 512);
    expect(result.shareIds).toEqual([{ kind: 'cloudflared', id: 'cf-1' }]);
    expect(shell.callsTo('create_cloudflared_public_image_urls')[0]!.args).toEqual({
      sources: ['/a.png'],
      dir: '/stored/cache',
      maxUrlLength: 512,
    });
  });

  it('names a refusal of the cloud share by its words, without the code', async () => {
    shell.reject('create_oss_public_image_urls', 'cloud_account_required: 请先完成邮箱注册或登录', 'cloud_account_required');
    await expect(publishReferences(['/a.png'], 'oss-only')).rejects.toThrow(/^OSS：请先完成邮箱注册或登录$/);
  });

  it('"oss-only" tries the cloud share alone', async () => {
    shell.reject('create_oss_public_image_urls', 'OSS 参考图上传失败：network');
    await expect(publishReferences(['/a.png'], 'oss-only')).rejects.toThrow('OSS：OSS 参考图上传失败：network');
    expect(hostCalls()).toEqual(['create_oss_public_image_urls']);
  });

  it('a host that made a share but gave no address has its share taken down before the next host', async () => {
    shell.handle('create_oss_public_image_urls', { shareId: 'oss-empty', urls: [] });
    shell.handle('create_litterbox_public_image_urls', answering('litter'));
    const result = await publishReferences(['/a.png']);
    expect(result.shareIds).toEqual([]);
    expect(shell.callsTo('delete_oss_public_image_urls').map((c) => c.args)).toEqual([{ shareId: 'oss-empty' }]);
  });

  it('an empty source list publishes nothing and needs no consent', async () => {
    localStorage.removeItem('mobrel_cloudflared_disclaimer_accepted');
    await expect(publishReferences([])).resolves.toEqual({ urls: [], shareIds: [] });
    expect(shell.calls).toHaveLength(0);
  });

  it.each([
    ['only config gaps are said when nothing else failed', [['R2', '没有找到 r2 配置文件']], 'R2：没有找到 r2 配置文件'],
    [
      'config gaps are left out beside real failures',
      [
        ['OSS', 'down'],
        ['R2', 'R2 配置缺失'],
        ['Tmpfiles', 'HTTP 500'],
      ],
      'OSS：down；Tmpfiles：HTTP 500',
    ],
    ['a real R2 failure is said', [['R2', 'R2 upload failed: HTTP 403']], 'R2：R2 upload failed: HTTP 403'],
    ['nothing to say', [], '公网参考图发布失败'],
  ])('joined failures: %s', (_name, failures, expected) => {
    expect(joinHostFailures(failures.map(([host, message]) => ({ host: host!, message: message! })))).toBe(expected);
  });
});

describe('consent', () => {
  it.each(['cloudflared-first', 'oss-only'] as const)(
    'without consent no host of the %s chain is asked and the disclaimer opens',
    async (order) => {
      localStorage.setItem('mobrel_cloudflared_disclaimer_accepted', 'false');
      for (const cmd of HOST_COMMANDS) shell.handle(cmd, answering('any', 'share'));
      await expect(publishReferences(['/a.png'], order)).rejects.toThrow(CONSENT_TEXT);
      expect(hostCalls()).toEqual([]);
      expect(getPanels().updateLogOpen).toBe(true);
    },
  );

  it('the batch road and the preparation stop at the gate too, asking no host', async () => {
    localStorage.removeItem('mobrel_cloudflared_disclaimer_accepted');
    for (const cmd of HOST_COMMANDS) shell.handle(cmd, answering('any', 'share'));
    await expect(publishInBatches(['/a.png', '/b.png'], (b) => publishReferences(b, 'oss-only'))).rejects.toThrow(CONSENT_TEXT);
    shell.reject('upload_wallet_reference_images', 'wallet down');
    shell.handle('read_local_image_data_url', 'data:image/png;base64,AAAA');
    const node = imageNode(['a']);
    await expect(
      prepareReferences(node, 'stable', 'remote-only', [node, imageItem('a', '/img/a.png')], 'any', 'cloudflared-first', true, 'zorv-chat'),
    ).rejects.toThrow(CONSENT_TEXT);
    expect(hostCalls()).toEqual([]);
  });
});

describe('short message', () => {
  const long = 'x'.repeat(400);
  it.each([
    ['', '生成失败，请重试'],
    ['  a \n\t b  ', 'a b'],
    [`Tmpfiles ${long}`, `Tmpfiles ${long}`.slice(0, 260) + '...'],
    [`没有找到 r2.local.json ${long}`, `没有找到 r2.local.json ${long}`.slice(0, 260) + '...'],
    [`本地兜底也失败 ${long}`, `本地兜底也失败 ${long}`.slice(0, 260) + '...'],
    ['cloudflared exited', TUNNEL_FAILURE_TEXT],
    ['GET https://abc.trycloudflare.com/x failed', TUNNEL_FAILURE_TEXT],
    ['Cloudflare Tunnel error', TUNNEL_FAILURE_TEXT],
    [long, long.slice(0, 180) + '...'],
    ['x'.repeat(180), 'x'.repeat(180)],
    ['😀'.repeat(200), '😀'.repeat(180) + '...'],
  ])('%#', (input, expected) => {
    expect(shortGenerationMessage(input)).toBe(expected);
  });

  it('reads errors and missing values', () => {
    expect(shortGenerationMessage(new Error('boom'))).toBe('boom');
    expect(shortGenerationMessage(null)).toBe('生成失败，请重试');
  });
});

describe('release', () => {
  it('each share kind goes to its own command, in parallel, and a failure is only logged', async () => {
    shell.reject('delete_r2_public_image_urls', 'R2 delete failed');
    const shares: TemporaryShare[] = [
      { kind: 'oss', id: 'o1' },
      { kind: 'r2', id: 'r1' },
      { kind: 'cloudflared', id: 'c1' },
      { kind: 'oss', id: 'o1' },
    ];
    await expect(releaseTemporaryShares(shares)).resolves.toBeUndefined();
    expect(shell.calls.map((c) => [c.cmd, c.args.shareId])).toEqual([
      ['delete_oss_public_image_urls', 'o1'],
      ['delete_r2_public_image_urls', 'r1'],
      ['stop_cloudflared_share', 'c1'],
    ]);
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('r2 share r1'), 'R2 delete failed');
  });

  it('a run\'s shares go 30 minutes after it ended, once, or at once when asked', async () => {
    vi.useFakeTimers();
    releaseSharesLater([{ kind: 'oss', id: 'late' }]);
    await vi.advanceTimersByTimeAsync(SHARE_RELEASE_DELAY_MS - 1);
    expect(shell.callsTo('delete_oss_public_image_urls')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsTo('delete_oss_public_image_urls')).toHaveLength(1);

    const now = releaseSharesLater([{ kind: 'r2', id: 'early' }]);
    await now();
    await now();
    await vi.advanceTimersByTimeAsync(SHARE_RELEASE_DELAY_MS * 2);
    expect(shell.callsTo('delete_r2_public_image_urls')).toHaveLength(1);
  });
});

describe('batches', () => {
  /** A fake host: answers each batch from `plan` (urls count, or an error), one share per batch. */
  function fakeHost(plan: Array<number | string>) {
    const batches: string[][] = [];
    let n = 0;
    const publish = async (batch: string[]): Promise<PublishResult> => {
      batches.push(batch);
      const step = plan[n] ?? batch.length;
      n += 1;
      if (typeof step === 'string') throw new Error(step);
      return { urls: batch.slice(0, step).map((s) => `https://h/${s}`), shareIds: [{ kind: 'oss', id: `s${n}` }] };
    };
    const released: string[] = [];
    const release = async (shares: TemporaryShare[]) => {
      released.push(...shares.map((s) => s.id));
    };
    return { publish, release, batches, released };
  }

  it('sends twos, retries a failed two one by one, and keeps every share', async () => {
    const host = fakeHost([2, 'host down', 1, 1]);
    const result = await publishInBatches(['a', 'b', 'c', 'd'], host.publish, host.release);
    expect(host.batches).toEqual([['a', 'b'], ['c', 'd'], ['c'], ['d']]);
    expect(result.urls).toEqual(['https://h/a', 'https://h/b', 'https://h/c', 'https://h/d']);
    expect(result.shareIds.map((s) => s.id)).toEqual(['s1', 's3', 's4']);
    expect(host.released).toEqual([]);
  });

  it('a two with the wrong count releases its share at once, then goes one by one', async () => {
    const host = fakeHost([1, 1, 1]);
    const result = await publishInBatches(['a', 'b'], host.publish, host.release);
    expect(host.released).toEqual(['s1']);
    expect(result.shareIds.map((s) => s.id)).toEqual(['s2', 's3']);
  });

  it('a failed single fails the call and releases everything gathered before', async () => {
    const host = fakeHost([2, 'down', 1, 'still down']);
    await expect(publishInBatches(['a', 'b', 'c', 'd'], host.publish, host.release)).rejects.toThrow('still down');
    expect(host.released).toEqual(['s1', 's3']);
  });

  it('a single with the wrong count fails with the count text', async () => {
    const host = fakeHost([2, 0]);
    await expect(publishInBatches(['a', 'b', 'c'], host.publish, host.release)).rejects.toThrow(
      '公网图床返回 0 张参考图，预期 1 张。',
    );
    expect(host.released).toEqual(['s2', 's1']);
  });
});

describe('wallet and ZORV uploads', () => {
  it('uploads at most 13 trimmed sources and keeps only storage keys', async () => {
    const sources = [' ', ...Array.from({ length: 15 }, (_, i) => ` /img/${i}.png `)];
    shell.handle('upload_wallet_reference_images', (args: Args) =>
      (args.sources as string[]).map((_, i) => ` reference-images/${i}.png `),
    );
    const keys = await uploadWalletReferences(sources);
    expect(shell.callsTo('upload_wallet_reference_images')[0]!.args.sources).toEqual(
      Array.from({ length: 13 }, (_, i) => `/img/${i}.png`),
    );
    expect(keys).toHaveLength(13);
    expect(keys[0]).toBe('reference-images/0.png');
  });

  it('a refusal keeps its kind, so the node shows its words without the code', async () => {
    shell.reject('upload_wallet_reference_images', 'cloud_account_required: 请先登录云端账户', 'cloud_account_required');
    const refused = await uploadWalletReferences(['/a.png']).catch((e: unknown) => e);
    expect(shortGenerationMessage(refused)).toBe('请先登录云端账户');
  });

  it('a count that differs from the inputs fails', async () => {
    shell.handle('upload_wallet_reference_images', ['reference-images/a.png', 'elsewhere/b.png']);
    await expect(uploadWalletReferences(['/a.png', '/b.png'])).rejects.toThrow(
      'Wallet reference upload returned 1 objects for 2 inputs.',
    );
  });

  it('ZORV needs its key; it sends at most 8 sources with the provider settings and logs the run', async () => {
    await expect(uploadZorvReferences(['/a.png'], 'zorv-chat')).rejects.toThrow('Please enter ZORV API Key first.');
    expect(shell.callsTo('upload_zorv_reference_images')).toHaveLength(0);

    secretStore.set({ loaded: true, keys: { 'zorv-chat': 'zk-secret-1' }, headers: { 'zorv-chat': '{"X-A":"b"}' } });
    shell.handle('upload_zorv_reference_images', (args: Args) => (args.sources as string[]).map((_, i) => ` att/${i}.png `));
    const keys = await uploadZorvReferences(Array.from({ length: 10 }, (_, i) => `/img/${i}.png`), 'zorv-chat');
    expect(keys).toEqual(Array.from({ length: 8 }, (_, i) => `att/${i}.png`));
    const args = shell.callsTo('upload_zorv_reference_images')[0]!.args;
    expect(args).toMatchObject({ apiKey: 'zk-secret-1', gatewayKind: 'zorv', provider: 'zorv-chat', model: '', headers: { 'X-A': 'b' } });
    expect(String(args.endpoint)).toMatch(/^https:\/\//);
    const logs = shell.callsTo('append_ai_debug_log').map((c) => String(c.args.line));
    expect(logs.some((l) => l.includes('localAttachmentPreparation') && l.includes('"attachmentCount":8'))).toBe(true);
    expect(logs.some((l) => l.includes('zk-secret-1'))).toBe(false);
  });
});

// ---------------------------------------------------------------------------------------------
// Source choice

const PNG = 'data:image/png;base64,iVBORw0KGgoPNG';
const WEBP = 'data:image/webp;base64,UklGRWEBP';

describe('source choice', () => {
  beforeEach(() => {
    shell.handle('read_local_image_data_url', (args: Args) => {
      const path = String(args.path);
      if (path.includes('broken')) throw 'cannot read';
      return path.endsWith('.webp') ? WEBP : PNG;
    });
    shell.handle('cache_web_image', (args: Args) => `/cache/${String(args.url).split('/').pop()}`);
  });

  const image = (extra: ReferenceItem): ReferenceItem => ({ type: 'image', ...extra });

  it.each([
    ['remote-first takes the public origin', image({ path: '/l/a.webp', sourceUrl: 'https://cdn.test/a.webp' }), 'remote-first', 'auto', 'any', 'https://cdn.test/a.webp', true],
    ['remote-first yields to a JPEG need', image({ path: '/l/a.png', sourceUrl: 'https://cdn.test/a.webp' }), 'remote-first', 'auto', 'jpeg', 'asset://localhost/%2Fl%2Fa.png', false],
    ['remote-only takes a local file as it is', image({ path: '/l/a.webp', sourceUrl: 'https://cdn.test/a.webp' }), 'stable', 'remote-only', 'any', 'asset://localhost/%2Fl%2Fa.webp', false],
    ['a JPEG need on remote-only prefers a local png file', image({ path: '/l/a.png', sourceUrl: 'https://cdn.test/a.jpg' }), 'stable', 'remote-only', 'jpeg', 'asset://localhost/%2Fl%2Fa.png', false],
    ['a JPEG need elsewhere prefers the public png', image({ path: '/l/a.png', sourceUrl: 'https://cdn.test/a.jpg' }), 'stable', 'auto', 'jpeg', 'https://cdn.test/a.jpg', false],
    ['a webp with a JPEG need is re-encoded', image({ path: '/l/a.webp' }), 'stable', 'direct', 'jpeg', 'data:image/jpeg;base64,JPEG(GRWEBP)', false],
    ['stable reads and compresses the local file', image({ path: '/l/a.webp', sourceUrl: 'https://cdn.test/a.webp' }), 'stable', 'direct', 'any', 'data:image/jpeg;base64,SMALL(GRWEBP)', false],
    ['a public-only webp with a JPEG need is fetched and re-encoded', image({ url: 'https://cdn.test/a.webp' }), 'stable', 'auto', 'jpeg', 'data:image/jpeg;base64,JPEG(GRWEBP)', false],
  ] as const)('%s', async (_name, item, strategy, mode, need, source, remoteFirst) => {
    const choice = await pickReferenceSource(item, strategy, mode, need);
    expect(choice.source).toBe(source);
    expect(choice.usedRemoteFirst).toBe(remoteFirst);
  });

  it('videos and audio take a local file first, then the public one', async () => {
    const video = await pickReferenceSource({ type: 'video', path: '/v/a.mp4', sourceUrl: 'https://cdn.test/a.mp4' }, 'stable', 'auto', 'any');
    expect(video).toMatchObject({ source: '/v/a.mp4', remoteFallback: 'https://cdn.test/a.mp4' });
    const audio = await pickReferenceSource({ type: 'file', name: 'voice.mp3', url: 'https://cdn.test/voice.mp3' }, 'stable', 'auto', 'any');
    expect(audio.source).toBe('https://cdn.test/voice.mp3');
    await expect(pickReferenceSource({ type: 'video' }, 'stable', 'auto', 'any')).rejects.toThrow('参考视频没有可用视频源');
    await expect(pickReferenceSource({ type: 'file', name: 'a.wav' }, 'stable', 'auto', 'any')).rejects.toThrow('参考音频没有可用音频源');
  });

  it('an unreadable file falls back with the read error as warning, or fails when nothing is left', async () => {
    const choice = await pickReferenceSource(image({ path: '/l/broken.webp' }), 'stable', 'direct', 'any');
    expect(choice.source).toBe('asset://localhost/%2Fl%2Fbroken.webp');
    expect(choice.warning).toBe('cannot read');
    await expect(pickReferenceSource(image({ path: '/l/broken.webp' }), 'stable', 'direct', 'jpeg')).rejects.toThrow(
      'Image2 reference image must be readable as JPG or PNG',
    );
    await expect(pickReferenceSource(image({}), 'stable', 'direct', 'any')).rejects.toThrow('参考图没有可用图片源');
  });

  it.each([
    ['https://cdn.test/a.png', true, false],
    ['http://localhost:1420/a.png', false, true],
    ['http://127.0.0.1:9/a.png', false, true],
    ['http://asset.localhost/%2Fa.png', false, true],
    ['asset://localhost/%2Fa.png', false, true],
    ['file:///home/u/a.png', false, true],
    ['data:image/png;base64,AA', false, true],
    ['C:\\pics\\a.png', false, true],
    ['\\\\nas\\share\\a.png', false, true],
    ['/home/u/a.png', false, true],
    ['uploads/att/a.png', false, false],
  ])('%s: public %s, local %s', async (source, isPublic, isLocal) => {
    const { isPublicSource, isLocalSource } = await import('./referencePublishing');
    expect(isPublicSource(source)).toBe(isPublic);
    expect(isLocalSource(source)).toBe(isLocal);
  });
});

// ---------------------------------------------------------------------------------------------
// Preparation of a node's references

function imageItem(id: string, path: string, name = id, extra: Partial<ReferenceItem> = {}): ReferenceNode {
  return { id, item: { id, type: 'image', name, path, ...extra } };
}
function imageNode(inputs: string[], ai: ReferenceNode['ai'] = {}): ReferenceNode {
  return { id: 'gen', inputs, item: { id: 'gen', type: 'text' }, ai: { type: 'image-generator', ...ai } };
}

describe('prepareReferences', () => {
  beforeEach(() => {
    shell.handle('read_local_image_data_url', (args: Args) => {
      if (String(args.path).includes('broken')) throw 'file is gone';
      return PNG;
    });
  });

  it('three references where the second has no source stop the run, and the share made for the others goes', async () => {
    const node = imageNode(['a', 'b', 'c']);
    const items = [node, imageItem('a', '/i/a.png', '图A'), imageItem('b', '', '图B'), imageItem('c', '/i/c.png', '图C')];
    shell.handle('create_oss_public_image_urls', answering('oss', 'oss-2'));
    await expect(prepareReferences(node, 'stable', 'auto', items, 'any', 'cloudflared-first', false, 'zorv-chat')).rejects.toThrow(
      '有 1 张参考图准备失败，已停止生成以避免图号错位：图B；参考图没有可用图片源',
    );
    expect(shell.callsTo('create_oss_public_image_urls')[0]!.args.sources).toHaveLength(2);
    expect(shell.callsTo('delete_oss_public_image_urls').map((c) => c.args.shareId)).toEqual(['oss-2']);
  });

  it('names the unreadable one of three on the direct road and sends nothing', async () => {
    const node = imageNode(['a', 'b', 'c']);
    const items = [node, imageItem('a', '/i/a.png', '图A'), imageItem('b', '', '图B'), imageItem('c', '/i/c.png', '图C')];
    await expect(prepareReferences(node, 'stable', 'direct', items, 'any', 'cloudflared-first', false, 'openai-compatible')).rejects.toThrow(
      '有 1 张参考图准备失败，已停止生成以避免图号错位：图B；参考图没有可用图片源',
    );
  });

  it('two local images on the wallet road become storage keys in slot order', async () => {
    const node = imageNode(['b', 'a']);
    const items = [node, imageItem('a', '/i/a.png'), imageItem('b', '/i/b.png')];
    shell.handle('upload_wallet_reference_images', (args: Args) =>
      (args.sources as string[]).map((s) => `reference-images/${decodeURIComponent(s).split('/').pop()}`),
    );
    const prepared = await prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', true, 'zorv-chat');
    expect(prepared.images).toEqual(['reference-images/b.png', 'reference-images/a.png']);
    expect(prepared.temporaryShareIds).toEqual([]);
    expect(hostCalls()).toEqual([]);
  });

  it.each(['new-api', 'openai-compatible', 'mikoto', 'bigmodel', 'custom'])(
    'on the wallet road a %s channel gets storage keys too, never inline data',
    async (provider) => {
      const node = imageNode(['a', 'b'], { provider });
      const items = [node, imageItem('a', '/i/a.png'), imageItem('b', '/i/b.png')];
      shell.handle('upload_wallet_reference_images', (args: Args) => (args.sources as string[]).map((_, i) => `reference-images/up-${i}.png`));
      const prepared = await prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', true, provider);
      expect(prepared.images).toEqual(['reference-images/up-0.png', 'reference-images/up-1.png']);
      expect(shell.callsTo('upload_wallet_reference_images')).toHaveLength(1);
      expect(shell.callsTo('upload_wallet_reference_images')[0]!.args.sources).toHaveLength(2);
      expect(shell.callsTo('read_local_image_data_url')).toEqual([]);
      expect(hostCalls()).toEqual([]);
    },
  );

  it('on the wallet road a web image goes as it is beside uploaded local ones, in slot order', async () => {
    const node = imageNode(['gen0', 'a']);
    const items: ReferenceNode[] = [
      node,
      { id: 'gen0', ai: { type: 'image-generator', outputs: [{ status: 'success', mediaType: 'image', url: 'https://img.test/out.png' }] } },
      imageItem('a', '/i/a.png'),
    ];
    shell.handle('upload_wallet_reference_images', (args: Args) => (args.sources as string[]).map((_, i) => `reference-images/up-${i}.png`));
    const prepared = await prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', true, 'zorv-chat');
    expect(prepared.images).toEqual(['https://img.test/out.png', 'reference-images/up-0.png']);
    expect(shell.callsTo('upload_wallet_reference_images')[0]!.args.sources).toEqual(['asset://localhost/%2Fi%2Fa.png']);
  });

  it('when the wallet upload fails they go to OSS in one batch of two, then one by one', async () => {
    const node = imageNode(['a', 'b']);
    const items = [node, imageItem('a', '/i/a.png'), imageItem('b', '/i/b.png')];
    shell.reject('upload_wallet_reference_images', 'wallet down');
    shell.handle('create_oss_public_image_urls', answering('oss', 'oss-pair'));
    const prepared = await prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', true, 'zorv-chat');
    expect(shell.callsTo('create_oss_public_image_urls').map((c) => (c.args.sources as string[]).length)).toEqual([2]);
    expect(prepared.images).toHaveLength(2);
    expect(prepared.temporaryShareIds).toEqual([{ kind: 'oss', id: 'oss-pair' }]);

    shell.clear();
    let n = 0;
    shell.handle('create_oss_public_image_urls', (args: Args) => {
      n += 1;
      if (n === 1) throw 'OSS 参考图上传失败：busy';
      return answering('oss', `oss-single-${n}`)(args);
    });
    const retried = await prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', true, 'zorv-chat');
    expect(shell.callsTo('create_oss_public_image_urls').map((c) => (c.args.sources as string[]).length)).toEqual([2, 1, 1]);
    expect(retried.temporaryShareIds.map((s) => s.id)).toEqual(['oss-single-2', 'oss-single-3']);
    expect(hostCalls().every((c) => c === 'create_oss_public_image_urls')).toBe(true);
  });

  it('a publication answering two addresses for three sources releases its share at once', async () => {
    const node = imageNode(['a', 'b', 'c']);
    const items = [node, imageItem('a', '/i/a.png'), imageItem('b', '/i/b.png'), imageItem('c', '/i/c.png')];
    shell.handle('create_oss_public_image_urls', (args: Args) => ({
      shareId: 'oss-short',
      urls: (args.sources as string[]).slice(0, 2).map((_, i) => `https://oss.example.test/${i}`),
    }));
    await expect(prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', false, 'zorv-chat')).rejects.toThrow(
      '有 3 张参考图准备失败，已停止生成以避免图号错位：a、b、c；公网图床返回 2 张参考图，预期 3 张。',
    );
    expect(shell.callsTo('delete_oss_public_image_urls').map((c) => c.args.shareId)).toEqual(['oss-short']);
  });

  it('shares published before a later failure are released when the preparation fails', async () => {
    const node: ReferenceNode = { id: 'vid', inputs: ['v', 'i'], ai: { type: 'video-generator', model: 'seedance-2.0' } };
    const items: ReferenceNode[] = [
      node,
      { id: 'v', item: { id: 'v', type: 'video', name: 'clip', path: '/v/clip.mp4' } },
      imageItem('i', '', '坏图'),
    ];
    shell.handle('create_oss_public_image_urls', answering('oss', 'oss-video'));
    shell.reject('upload_wallet_reference_images', 'wallet down');
    await expect(prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', true, 'zorv-chat')).rejects.toThrow(
      /^有 1 张参考图准备失败，已停止生成以避免图号错位：坏图/,
    );
    // The video's share was made before the image failed; the run never gets it, so it goes now.
    expect(shell.callsTo('delete_oss_public_image_urls').map((c) => c.args.shareId)).toEqual(['oss-video']);
  });

  it('a video node stops when a video reference fails', async () => {
    const node: ReferenceNode = { id: 'vid', inputs: ['v'], ai: { type: 'video-generator', model: 'seedance-2.0' } };
    const items: ReferenceNode[] = [node, { id: 'v', item: { id: 'v', type: 'video', name: '片段一', path: '/v/a.mp4' } }];
    for (const cmd of HOST_COMMANDS) if (!cmd.includes('cloudflared')) shell.reject(cmd, 'down');
    await expect(prepareReferences(node, 'stable', 'remote-only', items, 'any', 'cloudflared-first', true, 'zorv-chat')).rejects.toThrow(
      '参考素材准备失败：片段一',
    );
  });

  it('public sources stay as they are off the wallet road, and the gateways get inline data', async () => {
    const node = imageNode(['a', 'b']);
    const items = [
      node,
      imageItem('a', '/i/a.webp', 'a', { sourceUrl: 'https://cdn.test/a.webp' }),
      { id: 'b', item: { id: 'b', type: 'image', url: 'https://cdn.test/b.webp' } },
    ];
    const remote = await prepareReferences(node, 'remote-first', 'auto', items, 'any', 'cloudflared-first', false, 'zorv-chat');
    expect(remote).toMatchObject({ images: ['https://cdn.test/a.webp', 'https://cdn.test/b.webp'], usedRemoteFirst: true });
    const inline = await prepareReferences(node, 'remote-first', 'auto', items, 'any', 'cloudflared-first', false, 'new-api');
    expect(inline.images[0]).toMatch(/^data:image\/jpeg;base64,SMALL/);
    expect(inline.images[1]).toBe('https://cdn.test/b.webp');
    expect(hostCalls()).toEqual([]);
  });

  it('ZORV worker models upload local files as attachments; a short answer fails every waiting one', async () => {
    secretStore.set({ loaded: true, keys: { 'zorv-chat': 'zk-1' } });
    const node = imageNode(['a', 'b']);
    const items = [node, imageItem('a', '/i/a.png'), imageItem('b', '/i/b.png')];
    shell.handle('upload_zorv_reference_images', (args: Args) => (args.sources as string[]).map((_, i) => `att/${i}.png`));
    const prepared = await prepareReferences(node, 'stable', 'remote-only', items, 'jpeg', 'cloudflared-first', false, 'zorv-chat');
    expect(prepared.images).toEqual(['att/0.png', 'att/1.png']);
    shell.handle('upload_zorv_reference_images', ['att/0.png']);
    await expect(prepareReferences(node, 'stable', 'remote-only', items, 'jpeg', 'cloudflared-first', false, 'zorv-chat')).rejects.toThrow(
      '有 2 张参考图准备失败，已停止生成以避免图号错位：a、b；ZORV returned 1 references for 2 inputs.',
    );
  });

  it('a fusion node sends the base first and the style second; outputs of AI nodes are references', async () => {
    const node = imageNode(['style', 'base'], { imageFusion: { enabled: true, baseNodeId: 'base', styleNodeId: 'style' } });
    const items: ReferenceNode[] = [
      node,
      { id: 'style', item: { id: 'style', type: 'image', url: 'https://cdn.test/style.png' } },
      {
        id: 'base',
        ai: { type: 'image-generator', outputs: [{ status: 'error' }, { status: 'success', mediaType: 'image', url: 'https://cdn.test/base.png' }] },
      },
    ];
    const prepared = await prepareReferences(node, 'remote-first', 'auto', items, 'any', 'cloudflared-first', false, 'zorv-chat');
    expect(prepared.images).toEqual(['https://cdn.test/base.png', 'https://cdn.test/style.png']);
  });

  it('keeps within the slot limits of the node', async () => {
    const ids = Array.from({ length: 11 }, (_, i) => `p${i}`);
    const node = imageNode(ids);
    const items = [node, ...ids.map((id) => ({ id, item: { id, type: 'image', url: `https://cdn.test/${id}.png` } }))];
    const zorv = await prepareReferences(node, 'remote-first', 'auto', items, 'any', 'cloudflared-first', false, 'zorv-chat');
    expect(zorv.images).toHaveLength(8);
  });
});
