// The canvas workbench's context menus (board, node, connection) and its group name dialog.
import { useContext, useEffect, useRef, useState } from 'react';

import type { CanvasModel } from './CanvasModel';
import { MARKUP_LABEL } from './editor/MarkupEditor';
import { groupTexts, menuTexts } from './strings';
import { ToolMenuEntries } from './tools/VideoToolNode';
import { AiCreateEntries, AiRunEntry } from './ai/AiMenuEntries';
import { SceneCreateEntry } from './scene/SceneMenuEntry';
import { WorkflowMenuEntries } from './workflow/WorkflowUi';
import { WorkflowToolsContext } from './workflow/workflowTools';

export interface MenuState {
  x: number;
  y: number;
  worldX: number;
  worldY: number;
  type: 'canvas' | 'item' | 'connection';
  targets: string[];
  /** The node an item menu was opened on. */
  nodeId?: string;
  /** The connection a connection menu was opened on. */
  connection?: { targetId: string; sourceId: string };
}

interface MenuProps {
  menu: MenuState;
  hasClipboard: boolean;
  onClose(): void;
  onTextCard(): void;
  onPaste(): void;
  onFit(ids?: string[]): void;
  onCopy(): void;
  onRemove(): void;
  groupState: GroupState;
  onGroup(): void;
  onUngroup(): void;
  onArrangeAll(): void;
  onArrange(ids: string[]): void;
  onMarkup?(): void;
  onDownload?(): void;
  onDisconnect?(): void;
}

interface GroupState {
  /** The label of the group entry, or null when it is not offered. */
  groupLabel: string | null;
  anyGrouped: boolean;
}

export function groupState(model: CanvasModel, targets: readonly string[]): GroupState {
  const nodes = model.nodes.filter((n) => targets.includes(n.id));
  const anyGrouped = nodes.some((n) => n.canvasGroup);
  if (targets.length < 2) return { groupLabel: null, anyGrouped };
  const label = model.isWholeGroup(targets) ? menuTexts.renameGroup : anyGrouped ? menuTexts.regroup : menuTexts.group;
  return { groupLabel: label, anyGrouped };
}

export function CanvasMenu({
  menu,
  hasClipboard,
  onClose,
  onTextCard,
  onPaste,
  onFit,
  onCopy,
  onRemove,
  groupState: gs,
  onGroup,
  onUngroup,
  onArrangeAll,
  onArrange,
  onMarkup,
  onDownload,
  onDisconnect,
}: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const workflows = useContext(WorkflowToolsContext);
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest('[data-canvas-floating-layer="true"]')) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [onClose]);
  const choose = (action: () => void) => () => {
    onClose();
    action();
  };
  const entry = (label: string, action: () => void) => (
    <button key={label} type="button" className="canvas-menu__entry" data-canvas-menu-entry={label} onClick={choose(action)}>
      {label}
    </button>
  );
  return (
    <div
      ref={ref}
      className="canvas-menu"
      data-canvas-floating-layer="true"
      data-canvas-menu={menu.type}
      style={{ left: menu.x, top: menu.y }}
      onContextMenu={(e) => e.preventDefault()}
    >
      {menu.type === 'connection' ? (
        onDisconnect && entry(menuTexts.deleteConnection, onDisconnect)
      ) : menu.type === 'canvas' ? (
        <>
          {menu.targets.length >= 2 && <div className="canvas-menu__heading">{menuTexts.selectedHeading}</div>}
          {menu.targets.length >= 2 && gs.groupLabel && entry(gs.groupLabel, onGroup)}
          {menu.targets.length >= 2 && gs.anyGrouped && entry(menuTexts.ungroup, onUngroup)}
          <div className="canvas-menu__heading">{menuTexts.createHeading}</div>
          <AiCreateEntries point={{ x: menu.worldX, y: menu.worldY }} onDone={onClose} />
          <ToolMenuEntries type="canvas" point={{ x: menu.worldX, y: menu.worldY }} onDone={onClose} />
          <SceneCreateEntry point={{ x: menu.worldX, y: menu.worldY }} onDone={onClose} />
          {entry(menuTexts.textNode, onTextCard)}
          {hasClipboard && entry(menuTexts.paste, onPaste)}
          {entry(menuTexts.fitAll, () => onFit())}
          {entry(menuTexts.arrangeAll, onArrangeAll)}
        </>
      ) : (
        <>
          <div className="canvas-menu__heading">{menuTexts.nodeHeading}</div>
          {entry(menuTexts.copy, onCopy)}
          {gs.groupLabel && entry(gs.groupLabel, onGroup)}
          {gs.anyGrouped && entry(menuTexts.ungroup, onUngroup)}
          {onDownload && entry(menuTexts.download, onDownload)}
          <AiRunEntry nodeId={menu.nodeId} onDone={onClose} />
          <SceneCreateEntry point={{ x: menu.worldX, y: menu.worldY }} onDone={onClose} needsPicture />
          <WorkflowMenuEntries nodeId={menu.nodeId} targets={menu.targets} onDone={onClose} onSaveAs={() => workflows?.requestSave()} />
          {onMarkup && entry(MARKUP_LABEL, onMarkup)}
          {entry(menuTexts.fitSelected, () => onFit(menu.targets))}
          {menu.targets.length > 1 && entry(menuTexts.arrangeSelected, () => onArrange(menu.targets))}
          {entry(menuTexts.remove, onRemove)}
          <ToolMenuEntries type="item" point={{ x: menu.worldX, y: menu.worldY }} onDone={onClose} />
        </>
      )}
    </div>
  );
}

interface GroupDialogProps {
  dialog: { ids: string[]; rename: boolean; value: string };
  onCancel(): void;
  onConfirm(value: string): void;
}

export function GroupDialog({ dialog, onCancel, onConfirm }: GroupDialogProps) {
  const [value, setValue] = useState(dialog.value);
  return (
    <div className="canvas-dialog" data-canvas-floating-layer="true" data-canvas-group-dialog="" role="dialog">
      <div className="canvas-dialog__title">{dialog.rename ? groupTexts.renameTitle : groupTexts.dialogTitle}</div>
      {!dialog.rename && <div className="canvas-dialog__text">{`将 ${dialog.ids.length} 个节点编为一组`}</div>}
      <input
        className="canvas-dialog__input"
        data-canvas-edit-control="true"
        autoFocus
        value={value}
        placeholder={groupTexts.placeholder}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onConfirm(value);
          if (e.key === 'Escape') onCancel();
        }}
      />
      <div className="canvas-dialog__actions">
        <button type="button" onClick={onCancel}>
          取消
        </button>
        <button type="button" data-canvas-dialog-confirm="" onClick={() => onConfirm(value)}>
          {dialog.rename ? '保存名称' : '完成编组'}
        </button>
      </div>
    </div>
  );
}
