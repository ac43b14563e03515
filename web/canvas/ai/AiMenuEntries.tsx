// The AI node entries of the board and node context menus.
import { useContext } from 'react';

import { useCanvasModel } from '../pageModel';
import { isGenerator } from './aiGeometry';
import type { AiKind } from './aiNodes';
import { AiToolsContext } from './aiTools';

const CREATE: ReadonlyArray<readonly [AiKind, string]> = [
  ['image-generator', 'AI 生图节点'],
  ['fusion', 'AI 溶图节点'],
  ['video-generator', 'AI 视频节点'],
];

function Entry({ label, onClick }: { label: string; onClick(): void }) {
  return (
    <button type="button" className="canvas-menu__entry" data-canvas-menu-entry={label} onClick={onClick}>
      {label}
    </button>
  );
}

/** "AI 生图节点", "AI 溶图节点", "AI 视频节点" at the menu's board point. */
export function AiCreateEntries({ point, onDone }: { point: { x: number; y: number }; onDone(): void }) {
  const tools = useContext(AiToolsContext);
  if (!tools) return null;
  return (
    <>
      {CREATE.map(([kind, label]) => (
        <Entry
          key={kind}
          label={label}
          onClick={() => {
            onDone();
            tools.create(kind, point);
          }}
        />
      ))}
    </>
  );
}

/** "生成" / "再次生成" on an AI node's menu. */
export function AiRunEntry({ nodeId, onDone }: { nodeId: string | undefined; onDone(): void }) {
  const tools = useContext(AiToolsContext);
  const model = useCanvasModel();
  const node = nodeId ? model.nodes.find((n) => n.id === nodeId) : undefined;
  if (!tools || !node || !isGenerator(node)) return null;
  const label = (node.ai?.outputs?.length ?? 0) > 0 ? '再次生成' : '生成';
  return (
    <Entry
      label={label}
      onClick={() => {
        onDone();
        void tools.run(node.id);
      }}
    />
  );
}
