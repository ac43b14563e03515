// A generated image or video of a tool call, with its ways on: to the canvas, or made again.
import { toDisplaySource } from '../../shared/paths';
import type { ChatGeneratedMedia } from '../chatExecutor';

export const mediaCardTexts = {
  alt: 'AI 生成图片',
  saved: '已保存到素材库',
  toCanvas: '发送到画布',
  again: '重新生成',
  againText: (prompt: string) => `请重新生成上一张图片。保持主题不变。原提示：${prompt}`,
  edit: '继续编辑',
  editText: '继续编辑这张图：',
} as const;

const source = (s: string) => (/^(https?:|data:|blob:|asset:)/i.test(s) ? s : toDisplaySource(s));

export function GeneratedMediaCard({
  media,
  onSendToCanvas,
  onRegenerate,
  onContinueEdit,
}: {
  media: ChatGeneratedMedia;
  onSendToCanvas?: () => void;
  onRegenerate?: (text: string) => void;
  onContinueEdit?: () => void;
}) {
  const shown = media.thumbnail || media.path || media.url || '';
  const alt = media.name || media.prompt || mediaCardTexts.alt;
  return (
    <figure className="chat-media" data-chat-media={media.id}>
      {media.type === 'video' ? <video src={source(media.path || media.url || '')} controls /> : <img src={source(shown)} alt={alt} />}
      <figcaption>
        {media.assetId && <span className="chat-media__saved">{mediaCardTexts.saved}</span>}
        {media.assetId && onSendToCanvas && (
          <button type="button" onClick={onSendToCanvas}>
            {mediaCardTexts.toCanvas}
          </button>
        )}
        {onRegenerate && (
          <button type="button" onClick={() => onRegenerate(mediaCardTexts.againText(media.prompt ?? ''))}>
            {mediaCardTexts.again}
          </button>
        )}
        {media.type === 'image' && onContinueEdit && (
          <button type="button" onClick={onContinueEdit}>
            {mediaCardTexts.edit}
          </button>
        )}
      </figcaption>
    </figure>
  );
}
