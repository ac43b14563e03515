// The cards under an assistant message: each generated media item of its tool calls and each file
// of its finished create_file calls.
import { useMemo } from 'react';

import { readGeneratedFiles, readGeneratedMedia, type ChatGeneratedMedia } from '../chatExecutor';
import { isRecord, type ChatMessageRecord } from '../chatTypes';
import { FileCard } from './FileCard';
import { GeneratedMediaCard } from './GeneratedMediaCard';

function parsed(json: string | null): unknown {
  try {
    return json ? JSON.parse(json) : null;
  } catch {
    return null;
  }
}

export function MessageCards({
  message,
  onSendToCanvas,
  onRegenerate,
  onContinueEdit,
}: {
  message: ChatMessageRecord;
  onSendToCanvas?: (m: ChatGeneratedMedia) => void;
  onRegenerate?: (text: string) => void;
  onContinueEdit?: (m: ChatGeneratedMedia) => void;
}) {
  const { media, files } = useMemo(() => {
    const media: ChatGeneratedMedia[] = [];
    const files = [];
    for (const call of message.toolCalls) {
      const result = parsed(call.resultJson);
      if (!isRecord(result)) continue;
      media.push(...readGeneratedMedia(result));
      if (call.toolName === 'create_file' && call.status === 'completed') files.push(...readGeneratedFiles(result));
    }
    return { media, files };
  }, [message.toolCalls]);
  if (media.length === 0 && files.length === 0) return null;
  return (
    <div className="chat-cards">
      {media.map((m) => (
        <GeneratedMediaCard key={m.id} media={m} onSendToCanvas={onSendToCanvas && (() => onSendToCanvas(m))} onRegenerate={onRegenerate} onContinueEdit={onContinueEdit && (() => onContinueEdit(m))} />
      ))}
      {files.map((f) => (
        <FileCard key={f.id} file={f} />
      ))}
    </div>
  );
}
