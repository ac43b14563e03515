// The "网络收图" dialog: a query, and the library folder it fills with web images.
import { useEffect, useRef, useState } from 'react';

import { collectTexts, runCollection, type WebCollectHost } from './webCollect';

export interface WebCollectDialogProps {
  open: boolean;
  onClose(): void;
  host: WebCollectHost;
}

export function WebCollectDialog({ open, onClose, host }: WebCollectDialogProps) {
  const [query, setQuery] = useState('');
  const [collecting, setCollecting] = useState(false);
  const running = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLDivElement>(null);

  const close = () => {
    if (running.current) return;
    setQuery('');
    onClose();
  };

  useEffect(() => {
    if (open) input.current?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return undefined;
    const onPointer = (event: PointerEvent) => {
      if (panel.current && event.target instanceof Node && !panel.current.contains(event.target)) close();
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  });

  const start = async () => {
    if (running.current || !query.trim()) return;
    running.current = true;
    setCollecting(true);
    try {
      if (await runCollection(query, host)) {
        running.current = false;
        setQuery('');
        onClose();
      }
    } finally {
      running.current = false;
      setCollecting(false);
    }
  };

  if (!open) return null;
  return (
    <div className="web-collect-dialog" role="dialog" aria-label={collectTexts.title} ref={panel}>
      <header>
        <span className="web-collect-title">{collectTexts.title}</span>
        <button type="button" aria-label={collectTexts.close} disabled={collecting} onClick={close}>
          ×
        </button>
      </header>
      <input
        ref={input}
        value={query}
        placeholder={collectTexts.placeholder}
        disabled={collecting}
        onChange={(event) => setQuery(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            void start();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            close();
          }
        }}
      />
      <footer>
        <span className="web-collect-hint">{collectTexts.hint}</span>
        <button type="button" disabled={collecting || !query.trim()} onClick={() => void start()}>
          {collecting ? collectTexts.busy : collectTexts.start}
        </button>
      </footer>
    </div>
  );
}
