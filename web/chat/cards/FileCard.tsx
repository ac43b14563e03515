// A file the chat wrote: open it, save a copy elsewhere, or show its folder.
import { useState } from 'react';

import { invoke, errorMessage } from '../../shared/bridge';
import { dialog } from '../../shared/shell/plugins';
import type { ChatGeneratedFile } from '../chatExecutor';

export const fileCardTexts = {
  open: '打开',
  saveAs: '另存为',
  saved: '已保存',
  reveal: '打开所在位置',
  failed: '文件操作失败',
} as const;

const LABELS: Record<string, string> = { docx: 'Word', xlsx: 'Excel', pdf: 'PDF', md: 'Markdown', markdown: 'Markdown', txt: '文本', csv: 'CSV', json: 'JSON' };
const ICONS: Record<string, string> = { docx: '📝', xlsx: '📊', pdf: '📕', csv: '📊' };

export function fileSizeText(size: number | undefined): string {
  if (size === undefined || !Number.isFinite(size) || size < 1) return '';
  if (size < 1_024) return `${size} B`;
  if (size < 1_048_576) return `${Math.round((size / 1_024) * 10) / 10} KB`;
  return `${Math.round((size / 1_048_576) * 10) / 10} MB`;
}

export function FileCard({ file }: { file: ChatGeneratedFile }) {
  const [busy, setBusy] = useState<'open' | 'save' | 'reveal' | null>(null);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState('');
  const format = file.format ?? '';
  const label = LABELS[format] ?? format.toUpperCase();
  const act = async (which: 'open' | 'save' | 'reveal', run: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(which);
    setError('');
    try {
      await run();
    } catch (e) {
      setError(errorMessage(e) || fileCardTexts.failed);
    } finally {
      setBusy(null);
    }
  };
  const saveAs = async () => {
    const target = await dialog.save({ defaultPath: file.name, filters: format ? [{ name: label, extensions: [format] }] : [] });
    if (!target) return;
    await invoke('chat_copy_generated_file', { sourcePath: file.path, destinationPath: target });
    setSaved(true);
    setTimeout(() => setSaved(false), 1_600);
  };
  const spin = (which: string) => (busy === which ? <span className="chat-tool__icon chat-tool__icon--spin">◌</span> : null);
  return (
    <div className="chat-file" data-chat-file={file.path} data-chat-file-format={format}>
      <span className="chat-file__icon">{ICONS[format] ?? '📄'}</span>
      <div className="chat-file__text">
        <span className="chat-file__name">{file.name}</span>
        <span className="chat-file__meta">
          {label} {fileSizeText(file.size)}
        </span>
        {error && <span className="chat-file__error">{error}</span>}
      </div>
      <button type="button" disabled={busy !== null} onClick={() => void act('open', () => invoke('open_file', { path: file.path }))}>
        {spin('open')}
        {fileCardTexts.open}
      </button>
      <button type="button" disabled={busy !== null} onClick={() => void act('save', saveAs)}>
        {spin('save')}
        {saved ? fileCardTexts.saved : fileCardTexts.saveAs}
      </button>
      <button type="button" disabled={busy !== null} title={fileCardTexts.reveal} aria-label={fileCardTexts.reveal} onClick={() => void act('reveal', () => invoke('show_in_folder', { path: file.path }))}>
        {spin('reveal')}📁
      </button>
    </div>
  );
}
