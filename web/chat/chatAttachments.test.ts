import { describe, expect, it } from 'vitest';

import { CommandError } from '../shared/bridge';
import {
  composerAttachments,
  createVisionAttachmentResolver,
  fileAttachment,
  historyImages,
  prepareAttachment,
} from './chatAttachments';
import type { ChatAttachmentRecord, ChatMessageRecord } from './chatTypes';

const img = (id: string, path: string): ChatAttachmentRecord => ({ id, messageId: '', type: 'image', path, createdAt: 1 });

describe('the composer', () => {
  it.each([
    ['/a/b.PNG', 'image', 'image/png'],
    ['/a/b.webp', 'image', 'image/webp'],
    ['/a/b.avif', 'image', 'image/jpeg'],
    ['/a/report.pdf', 'file', 'image/jpeg'],
  ])('%s is a %s (%s)', (path, type, mime) => {
    expect(fileAttachment(path)).toMatchObject({ id: 'chat-attachment', type, mimeType: mime, path });
  });

  it('keeps selection first, drops duplicates by path and holds six', () => {
    const selection = [img('selection-1', '/s1'), img('selection-2', '/dup')];
    const others = ['/dup', '/o1', '/o2', '/o3', '/o4', '/o5'].map((p, i) => img(`o${i}`, p));
    expect(composerAttachments(selection, others).map((a) => a.path)).toEqual(['/s1', '/dup', '/o1', '/o2', '/o3', '/o4']);
  });
});

describe('preparing at send time', () => {
  it.each([
    ['an http image is cached', 'http://h/a.png', 'cache_web_image', '/cache/a.png'],
    ['inline data is stored as a file with its extension', 'data:image/jpeg;base64,AAAA', 'save_dropped_file', '/drops/x.jpg'],
    ['an asset address is read then stored', 'asset://localhost/a.png', 'save_dropped_file', '/drops/x.png'],
  ])('%s', async (_name, path, command, stored) => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const invoke = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([cmd, args]);
      if (cmd === 'read_local_image_data_url') return 'data:image/png;base64,AAAA' as T;
      if (cmd === 'save_dropped_file') return `/drops/x.${String(args.fileName).split('.').pop()}` as T;
      return '/cache/a.png' as T;
    };
    const out = await prepareAttachment(invoke as never, img('a', path), () => 42);
    expect(out).toMatchObject({ path: stored, thumbnailPath: stored });
    expect(calls.at(-1)![0]).toBe(command);
    if (command === 'save_dropped_file') expect(calls.at(-1)![1].fileName).toBe(`chat-attachment-42.${stored.split('.').pop()}`);
  });

  it('leaves local files and file attachments alone', async () => {
    const invoke = async () => {
      throw new Error('not called');
    };
    const local = img('a', '/home/me/a.png');
    expect(await prepareAttachment(invoke as never, local)).toBe(local);
  });
});

describe('history images', () => {
  let t = 0;
  const m = (role: 'user' | 'assistant', content: string, attachments: ChatAttachmentRecord[] = []): ChatMessageRecord => ({
    id: `m${++t}`,
    conversationId: 'c',
    role,
    content,
    status: 'completed',
    createdAt: t,
    attachments,
    toolCalls: [],
  });

  it('a continuing text reuses the newest earlier images and joins the texts since', () => {
    const list = [m('user', 'old', [img('i0', '/0.png')]), m('assistant', 'a'), m('user', '先看这两张', [img('i1', '/1.png'), img('i2', '/2.png')]), m('assistant', 'b'), m('user', '继续做吧')];
    const out = historyImages(list, '继续做吧');
    expect(out.reusedFromHistory).toBe(true);
    expect(out.attachments.map((a) => a.id)).toEqual(['i1', 'i2']);
    expect(out.toolIntentText).toBe('先看这两张\n继续做吧');
  });

  it('a text that does not continue reuses nothing', () => {
    const list = [m('user', 'x', [img('i1', '/1.png')]), m('assistant', 'a'), m('user', '今天天气')];
    expect(historyImages(list, '今天天气').attachments).toEqual([]);
  });
});

describe('the vision resolver', () => {
  function fakeInvoke(upload: () => unknown, preparedBytes = 1_000) {
    const calls: string[] = [];
    let running = 0;
    let peak = 0;
    const invoke = async <T>(cmd: string): Promise<T> => {
      calls.push(cmd);
      running++;
      peak = Math.max(peak, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      if (cmd === 'prepare_chat_vision_image') return { path: '/cache/p.jpg', byteLength: preparedBytes, mimeType: 'image/jpeg', width: 1, height: 1 } as T;
      if (cmd === 'upload_wallet_reference_images') return upload() as T;
      if (cmd === 'read_local_image_data_url') return 'data:image/jpeg;base64,AAAA' as T;
      throw new Error(cmd);
    };
    return { invoke: invoke as never, calls, peak: () => peak };
  }

  it('https goes as it is; small inline data inline; the rest prepared and uploaded; two at a time', async () => {
    const f = fakeInvoke(() => ['reference-images/abc.jpg']);
    const r = createVisionAttachmentResolver({ invokeCommand: f.invoke });
    const big = `data:image/png;base64,${'A'.repeat(4 * 1024 * 1024)}`;
    const out = await Promise.all([
      r.resolve(img('a', 'https://h/a.png')),
      r.resolve(img('b', 'data:image/png;base64,AAAA')),
      r.resolve(img('c', big)),
      r.resolve(img('d', '/local/d.png')),
      r.resolve(img('e', '/local/e.png')),
      r.resolve(img('d', '/local/d.png')),
    ]);
    expect(out.map((x) => [x.url?.slice(0, 24), x.inline])).toEqual([
      ['https://h/a.png', false],
      ['data:image/png;base64,AA', true],
      ['reference-images/abc.jpg', false],
      ['reference-images/abc.jpg', false],
      ['reference-images/abc.jpg', false],
      ['reference-images/abc.jpg', false],
    ]);
    expect(f.calls.filter((c) => c === 'prepare_chat_vision_image')).toHaveLength(3);
    expect(f.peak()).toBeLessThanOrEqual(2);
    expect(r.failures()).toEqual([]);
  });

  it.each([
    ['a failed upload of a small prepared file goes inline', () => Promise.reject(new CommandError('down', 'network')), 1_000, 'data:image/jpeg;base64,AAAA', undefined],
    ['an answer that is no key counts as failed', () => ['https://not-a-key'], 3_000_000, undefined, '参考图上传服务没有返回有效的对象标识'],
    ['a failed upload of a large prepared file is skipped', () => Promise.reject(new Error('down')), 3_000_000, undefined, 'down'],
  ])('%s', async (_name, upload, bytes, url, error) => {
    const f = fakeInvoke(upload, bytes);
    const r = createVisionAttachmentResolver({ invokeCommand: f.invoke });
    const out = await r.resolve(img('x', '/local/x.png'));
    expect(out.url).toBe(url);
    expect(out.error).toBe(error);
    expect(r.failures()).toHaveLength(url ? 0 : 1);
  });
});
