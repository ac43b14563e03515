// The cards of the board's own node kinds: images, videos, generated media copies and file or
// audio attachments (text cards are pick/TextCard; tool nodes are tools/VideoToolNode).
import { useEffect, useRef } from 'react';

import { isAudioPath, toDisplaySource } from '../shared/paths';
import { convertMediaSrc } from '../shared/shell';
import { isGeneratedCopy } from './nodes';
import { shortenNodeError } from './tools/videoToolJobs';
import type { CanvasNodeRecord } from './types';

export const nodeViewTexts = {
  preparingThumbnail: '正在准备缩略图',
  imageSourceMissing: '图片源丢失',
  generating: '生成中',
  waitingVideo: '等待接口返回视频',
  waitingImage: '等待接口返回图片',
  generationFailed: '生成失败',
  retryHint: '请重试',
  fileAttachment: '文件附件',
  fileInput: 'File input',
  noFileContent: '未解析文件内容',
} as const;

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** Whether the item names a source of any kind (a displayable one may still be on its way). */
export function hasAnySource(item: CanvasNodeRecord['item']): boolean {
  return [item.thumbnail, item.url, item.path, item.sourceUrl, item.originalUrl, item.sourcePath, item.originalPath].some(
    (v) => text(v) !== '',
  );
}

/**
 * The file a video node plays: its own file or address, through the media relay for local files
 * (the media player loads no custom scheme). A picture is never a video's source.
 */
export function videoSource(item: CanvasNodeRecord['item']): string {
  const raw = [item.path, item.url, item.sourceUrl, item.originalUrl].map(text).find((v) => v && !/^data:image\//i.test(v)) ?? '';
  return raw ? toDisplaySource(raw, convertMediaSrc) : '';
}

/** "{k} KB" for a known size, else "File input". */
export function fileSizeLabel(bytes: unknown): string {
  const n = typeof bytes === 'number' ? bytes : typeof bytes === 'string' && bytes.trim() !== '' ? Number(bytes) : NaN;
  if (!Number.isFinite(n) || n < 0) return nodeViewTexts.fileInput;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

/** What a generated media copy shows instead of its media, or null when the media is ready. */
export function generatedCopyState(node: CanvasNodeRecord, source: string): { state: 'working' | 'failed'; detail: string; title?: string } | null {
  if (!isGeneratedCopy(node)) return null;
  const status = node.ai?.status;
  if (status === 'error') {
    const error = text(node.ai?.error);
    return { state: 'failed', detail: error ? shortenNodeError(error) : '', title: error || nodeViewTexts.retryHint };
  }
  if (status === 'working' || !source) {
    const video = node.ai?.type === 'generated-video';
    return { state: 'working', detail: text(node.item.name) || (video ? nodeViewTexts.waitingVideo : nodeViewTexts.waitingImage) };
  }
  return null;
}

function Caption({ node }: { node: CanvasNodeRecord }) {
  if (isGeneratedCopy(node)) return null;
  const caption = text(node.item.name) || text(node.item.content);
  if (!caption) return null;
  return (
    <div className="canvas-node__caption" data-canvas-caption="" title={caption}>
      {caption}
    </div>
  );
}

function GeneratedPlaceholder({ state }: { state: NonNullable<ReturnType<typeof generatedCopyState>> }) {
  return (
    <div className="canvas-node__placeholder canvas-node__placeholder--stacked" data-canvas-generated-state={state.state} title={state.title}>
      <strong>{state.state === 'failed' ? nodeViewTexts.generationFailed : nodeViewTexts.generating}</strong>
      {state.detail && <span className="canvas-node__placeholder-detail">{state.detail}</span>}
    </div>
  );
}

/** An image card: the image at its quality tier, or why there is none, and the caption. */
export function ImageNodeBody({ node, src }: { node: CanvasNodeRecord; src: string }) {
  const generated = generatedCopyState(node, src);
  if (generated) return <GeneratedPlaceholder state={generated} />;
  const item = node.item;
  return (
    <>
      {src ? (
        <img data-canvas-image="" className="canvas-node__image" src={src} alt={item.name ?? ''} draggable={false} decoding="async" />
      ) : (
        <div className="canvas-node__placeholder" data-canvas-image-state={hasAnySource(item) ? 'preparing' : 'missing'}>
          {hasAnySource(item) ? nodeViewTexts.preparingThumbnail : nodeViewTexts.imageSourceMissing}
        </div>
      )}
      <Caption node={node} />
    </>
  );
}

/** A video card: muted and still until the node is selected, then playing with controls. */
export function VideoNodeBody({ node, selected }: { node: CanvasNodeRecord; selected: boolean }) {
  const ref = useRef<HTMLVideoElement>(null);
  const src = videoSource(node.item);
  const thumbnail = text(node.item.thumbnail);
  const poster = thumbnail ? toDisplaySource(thumbnail) : undefined;
  useEffect(() => {
    const video = ref.current;
    if (!video) return;
    video.muted = true;
    if (selected) {
      const playing = video.play();
      if (playing && typeof playing.catch === 'function') playing.catch(() => undefined);
    } else {
      video.pause();
    }
  }, [selected, src]);
  const generated = generatedCopyState(node, src);
  if (generated) return <GeneratedPlaceholder state={generated} />;
  return (
    <>
      {src ? (
        <video
          ref={ref}
          data-canvas-video=""
          className="canvas-node__video"
          src={src}
          poster={poster}
          muted
          playsInline
          preload="metadata"
          controls={selected}
        />
      ) : (
        <div className="canvas-node__placeholder">{text(node.item.name) || '视频'}</div>
      )}
      <Caption node={node} />
    </>
  );
}

/** A file or audio attachment: icon, name, size and the text read from it. */
export function FileNodeBody({ node }: { node: CanvasNodeRecord }) {
  const item = node.item;
  const audio = isAudioPath(text(item.path) || text(item.url) || text(item.name));
  const content = text(item.content);
  return (
    <div className="canvas-node__file" data-canvas-file={audio ? 'audio' : 'file'}>
      <div className="canvas-node__file-head">
        <span className="canvas-node__file-icon" data-canvas-file-icon="" aria-hidden="true">
          {audio ? (
            <svg width="22" height="22" viewBox="0 0 22 22" fill="none" stroke="currentColor" strokeWidth="1.6">
              <path d="M8 16V5l9-2v11" />
              <circle cx="5.5" cy="16" r="2.5" />
              <circle cx="14.5" cy="14" r="2.5" />
            </svg>
          ) : (
            <svg width="22" height="22" viewBox="0 0 22 22" fill="none" stroke="currentColor" strokeWidth="1.6">
              <path d="M5 2.5h8l4 4v13H5z" />
              <path d="M13 2.5v4h4" />
            </svg>
          )}
        </span>
        <span className="canvas-node__file-name" data-canvas-file-name="">{text(item.name) || nodeViewTexts.fileAttachment}</span>
        <span className="canvas-node__file-size" data-canvas-file-size="">{fileSizeLabel(item.fileSize)}</span>
      </div>
      <div className="canvas-node__file-content" data-canvas-file-content="">{content || nodeViewTexts.noFileContent}</div>
    </div>
  );
}

/** Whether a press on a video's own controls (its bottom strip while selected) should stay with them. */
export function pressOnVideoControls(target: EventTarget | null, clientY: number): boolean {
  if (!(target instanceof HTMLVideoElement) || !target.controls) return false;
  const r = target.getBoundingClientRect();
  return r.height > 0 && clientY >= r.bottom - Math.min(48, r.height / 2);
}
