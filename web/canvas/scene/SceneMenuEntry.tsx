// The menus' way to a 3D scene node: made from the selected pictures (right of them), else at the
// menu's board point.
import { useContext } from 'react';

import { useCanvasModel } from '../pageModel';
import { isImageLike } from '../connections';
import { sceneTexts } from './sceneNodes';
import { SceneToolsContext } from './sceneTools';

export function SceneCreateEntry({ point, onDone, needsPicture = false }: { point: { x: number; y: number }; onDone(): void; needsPicture?: boolean }) {
  const tools = useContext(SceneToolsContext);
  const model = useCanvasModel();
  if (!tools) return null;
  if (needsPicture && !model.nodes.some((n) => model.selectedIds.includes(n.id) && isImageLike(n))) return null;
  return (
    <button
      type="button"
      className="canvas-menu__entry"
      data-canvas-menu-entry={sceneTexts.name}
      onClick={() => {
        onDone();
        tools.create(point);
      }}
    >
      {sceneTexts.name}
    </button>
  );
}
