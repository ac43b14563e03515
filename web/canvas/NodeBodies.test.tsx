import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { FileNodeBody, fileSizeLabel, ImageNodeBody, pressOnVideoControls, VideoNodeBody } from './NodeBodies';
import type { CanvasNodeRecord } from './types';

function node(item: Partial<CanvasNodeRecord['item']>, extra: Partial<CanvasNodeRecord> = {}): CanvasNodeRecord {
  return { id: 'n1', x: 0, y: 0, width: 320, height: 180, item: { id: 'i1', type: 'image', ...item }, ...extra };
}

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell({ label: 'main', fallback: () => null });
});
afterEach(() => shell.uninstall());

describe('the image card', () => {
  it.each([
    ['a source shows the image and its name', { name: 'cat.png', path: '/p/cat.png' }, 'cat.png', null, null],
    ['the content stands in for a missing name', { content: '一只猫', url: 'https://x.test/cat.png' }, '一只猫', null, null],
    ['a source that is not displayable yet is being prepared', { name: 'web.png', sourceUrl: 'https://x.test/a.png' }, 'web.png', 'preparing', '正在准备缩略图'],
    ['no source at all is lost', { name: 'gone.png' }, 'gone.png', 'missing', '图片源丢失'],
  ])('%s', (_label, item: Partial<CanvasNodeRecord['item']>, caption, state, placeholder) => {
    const n = node(item);
    const src = item.path || item.url ? 'shown-src' : '';
    const view = render(<ImageNodeBody node={n} src={src} />);
    expect(view.container.querySelector('[data-canvas-caption]')?.textContent).toBe(caption);
    expect(Boolean(view.container.querySelector('img[data-canvas-image]'))).toBe(state === null);
    expect(view.container.querySelector('[data-canvas-image-state]')?.getAttribute('data-canvas-image-state') ?? null).toBe(state);
    if (placeholder) expect(view.container.textContent).toContain(placeholder);
    // The name shows once, as the caption, never as a stand-in for the picture.
    expect(view.container.textContent?.split(caption).length).toBe(2);
  });

  it.each([
    ['working', { status: 'working' }, 'https://x.test/a.png', '生成中', 'a.png', undefined],
    ['without a source', { status: 'success' }, '', '生成中', '等待接口返回图片', undefined],
    ['failed', { status: 'error', error: '额度不足' }, 'https://x.test/a.png', '生成失败', '额度不足', '额度不足'],
    ['failed without a word', { status: 'error' }, '', '生成失败', '', '请重试'],
  ])('a generated copy %s shows a placeholder and no caption', (_label, ai, url, heading, detail, title) => {
    const n = node({ name: detail === 'a.png' ? 'a.png' : undefined, url }, { ai: { type: 'generated-image', ...ai } });
    const view = render(<ImageNodeBody node={n} src={url} />);
    const box = view.container.querySelector('[data-canvas-generated-state]')!;
    expect(box.querySelector('strong')?.textContent).toBe(heading);
    expect(box.textContent).toBe(heading + detail);
    expect(box.getAttribute('title') ?? undefined).toBe(title);
    expect(view.container.querySelector('[data-canvas-caption]')).toBeNull();
    expect(view.container.querySelector('img')).toBeNull();
  });

  it('a finished generated copy shows the image without a caption', () => {
    const n = node({ name: 'AI 生图 #1', url: 'https://x.test/a.png' }, { ai: { type: 'generated-image', status: 'success' } });
    const view = render(<ImageNodeBody node={n} src="https://x.test/a.png" />);
    expect(view.container.querySelector('img[data-canvas-image]')).not.toBeNull();
    expect(view.container.querySelector('[data-canvas-caption]')).toBeNull();
  });
});

describe('the video card', () => {
  beforeEach(() => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      this.setAttribute('data-test-playing', 'true');
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
      this.removeAttribute('data-test-playing');
    });
  });

  it.each([
    ['with a thumbnail', { thumbnail: 'data:image/png;base64,AAAA' }, 'data:image/png;base64,AAAA'],
    ['without a thumbnail', {}, null],
  ])('%s is a muted inline video of the file itself, playing with controls only while selected', (_label, extra, poster) => {
    const n = node({ type: 'video', name: 'walk.mp4', url: 'https://x.test/walk.mp4', ...extra });
    const view = render(<VideoNodeBody node={n} selected={false} />);
    expect(view.container.querySelector('img')).toBeNull();
    const video = view.container.querySelector('video')!;
    expect(video.getAttribute('src')).toBe('https://x.test/walk.mp4');
    expect(video.getAttribute('poster')).toBe(poster);
    expect([video.muted, video.getAttribute('preload'), video.hasAttribute('playsinline'), video.controls]).toEqual([true, 'metadata', true, false]);
    expect(video.hasAttribute('data-test-playing')).toBe(false);
    expect(view.container.querySelector('[data-canvas-caption]')?.textContent).toBe('walk.mp4');

    for (let i = 0; i < 3; i++) {
      view.rerender(<VideoNodeBody node={n} selected />);
      expect([video.controls, video.hasAttribute('data-test-playing')]).toEqual([true, true]);
      view.rerender(<VideoNodeBody node={n} selected={false} />);
      expect([video.controls, video.hasAttribute('data-test-playing')]).toEqual([false, false]);
    }
  });

  it.each([
    ['a local file', { path: '/v/walk 1.mp4' }, 'http://127.0.0.1:9/t/%2Fv%2Fwalk%201.mp4'],
    ['an asset address of a local file', { url: 'asset://localhost/%2Fv%2Fa.mp4' }, 'http://127.0.0.1:9/t/%2Fv%2Fa.mp4'],
    ['a web address', { url: 'https://x.test/a.mp4' }, 'https://x.test/a.mp4'],
    ['a picture only', { url: 'data:image/png;base64,AAAA' }, null],
  ])('plays %s through the media relay when it is local', (_label, item, src) => {
    (shell as FakeShell & { convertMediaSrc(path: string): string }).convertMediaSrc = (path: string) => `http://127.0.0.1:9/t/${encodeURIComponent(path)}`;
    const view = render(<VideoNodeBody node={node({ type: 'video', name: 'v', ...item })} selected={false} />);
    expect(view.container.querySelector('video')?.getAttribute('src') ?? null).toBe(src);
  });

  it('a generated video still on its way shows the waiting text', () => {
    const n = node({ type: 'video' }, { ai: { type: 'generated-video', status: 'working' } });
    const view = render(<VideoNodeBody node={n} selected />);
    expect(view.container.textContent).toBe('生成中等待接口返回视频');
    expect(view.container.querySelector('video')).toBeNull();
  });

  it('only the control strip of a selected video keeps presses for itself', () => {
    const view = render(<VideoNodeBody node={node({ type: 'video', path: '/v/a.mp4' })} selected />);
    const video = view.container.querySelector('video')!;
    vi.spyOn(video, 'getBoundingClientRect').mockReturnValue({ top: 100, bottom: 280, left: 0, right: 320, height: 180, width: 320 } as DOMRect);
    expect(pressOnVideoControls(video, 270)).toBe(true);
    expect(pressOnVideoControls(video, 150)).toBe(false);
    video.controls = false;
    expect(pressOnVideoControls(video, 270)).toBe(false);
    expect(pressOnVideoControls(view.container, 270)).toBe(false);
  });
});

describe('the file card', () => {
  it.each([
    [0, '1 KB'],
    [400, '1 KB'],
    [1536, '2 KB'],
    [10 * 1024 * 1024, '10240 KB'],
    [undefined, 'File input'],
    ['oops', 'File input'],
    [-5, 'File input'],
  ])('a size of %s reads %s', (bytes, label) => {
    expect(fileSizeLabel(bytes)).toBe(label);
  });

  it.each([
    ['a read input file', { name: 'brief.txt', fileSize: 3072, content: '文件：brief.txt\n内容：\n你好', path: '/f/brief.txt' }, 'file', 'brief.txt', '3 KB', '文件：brief.txt\n内容：\n你好'],
    ['an audio file', { name: 'voice.mp3', path: '/a/voice.mp3' }, 'audio', 'voice.mp3', 'File input', '未解析文件内容'],
    ['a nameless attachment', {}, 'file', '文件附件', 'File input', '未解析文件内容'],
  ])('%s shows an icon, its name, size and content', (_label, item, kind, name, size, content) => {
    const view = render(<FileNodeBody node={node({ type: 'file', ...item })} />);
    const card = view.container.querySelector('[data-canvas-file]')!;
    expect(card.getAttribute('data-canvas-file')).toBe(kind);
    expect(card.querySelector('[data-canvas-file-icon] svg')).not.toBeNull();
    expect(card.querySelector('[data-canvas-file-name]')?.textContent).toBe(name);
    expect(card.querySelector('[data-canvas-file-size]')?.textContent).toBe(size);
    expect(card.querySelector('[data-canvas-file-content]')?.textContent).toBe(content);
  });
});
