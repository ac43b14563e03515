// Files chosen as inputs of a workflow module: each a file node beside the module carrying the
// file's name, type and (for text documents) its text, connected to the module.
import { errorMessage, type LooseInvoker } from '../../shared/bridge';
import { isTextDocumentPath } from '../../shared/paths';
import type { CanvasModel } from '../CanvasModel';
import { makeCanvasNodeId, randomId } from '../nodes';
import type { CanvasNodeRecord } from '../types';

export const workflowFileTexts = {
  notEnabled: '这个工作流未启用文件输入',
  undo: '添加 Workflow 输入文件',
  cut: '\n\n[文件内容已截断]',
  unparsed: '正文未解析；仅提供文件名称和类型。',
  log: '读取工作流文字附件失败:',
  title: '上传文件',
} as const;

export const MAX_WORKFLOW_FILES = 6;

/** Characters a text file contributes when `count` files are chosen. */
export const textBudget = (count: number) => Math.max(2000, Math.floor(16000 / Math.max(1, count)));

export function workflowTakesFiles(node: CanvasNodeRecord | undefined): boolean {
  return node?.ai?.type === 'workflow' && (node.ai as { userInputs?: { files?: boolean } }).userInputs?.files === true;
}

const baseName = (path: string) => path.split(/[\\/]/).pop() || path;
const extensionOf = (name: string) => (/\.([^.]+)$/.exec(name)?.[1] ?? '').toLowerCase();

/** The node content: name, type when known, then the text (or the note that it was not read). */
export function fileContent(name: string, type: string, text: string | null): string {
  return [`文件：${name}`, ...(type ? [`类型：${type}`] : []), text !== null ? `内容：\n${text}` : workflowFileTexts.unparsed].join('\n');
}

/** A text cut to the budget, marked when cut. */
export function cutText(text: string, budget: number): string {
  const chars = [...text];
  return chars.length > budget ? chars.slice(0, budget).join('') + workflowFileTexts.cut : text;
}

export interface FileInputDeps {
  invoke: LooseInvoker;
  /** The first `maxBytes` of a local file as text. */
  readText(path: string, maxBytes: number): Promise<string>;
  openDialog(options: { title: string; multiple: boolean }): Promise<string | string[] | null>;
}

/** Asks for files and adds them as connected inputs of the module; gives how many were added. */
export async function addWorkflowFiles(model: CanvasModel, targetId: string, deps: FileInputDeps): Promise<number> {
  const target = model.nodes.find((n) => n.id === targetId);
  if (!target) return 0;
  if (!workflowTakesFiles(target)) {
    model.showToast(workflowFileTexts.notEnabled);
    return 0;
  }
  const picked = await deps.openDialog({ title: workflowFileTexts.title, multiple: true });
  const paths = (Array.isArray(picked) ? picked : picked ? [picked] : []).filter((p): p is string => typeof p === 'string' && p.length > 0).slice(0, MAX_WORKFLOW_FILES);
  if (paths.length === 0) return 0;
  const budget = textBudget(paths.length);
  const nodes: CanvasNodeRecord[] = [];
  for (let i = 0; i < paths.length; i++) {
    const path = paths[i];
    const name = baseName(path);
    let size: number | undefined;
    let modifiedAt: number | undefined;
    try {
      const meta = await deps.invoke<{ size?: number; modifiedAt?: number }>('get_local_media_metadata', { path });
      size = meta?.size;
      modifiedAt = meta?.modifiedAt;
    } catch {
      // Unknown size and time leave those fields out.
    }
    let text: string | null = null;
    if (isTextDocumentPath(path)) {
      try {
        text = cutText(await deps.readText(path, budget * 4), budget);
      } catch (error) {
        console.warn(workflowFileTexts.log, errorMessage(error));
      }
    }
    const itemId = randomId();
    nodes.push({
      id: makeCanvasNodeId(itemId, 'node', model.activeCanvasId),
      x: Math.max(24, target.x - 440 - 24 * (i % 2)),
      y: Math.max(24, target.y + 52 * i),
      width: 360,
      height: 180,
      item: {
        id: itemId,
        type: 'file',
        name,
        path,
        ...(size !== undefined ? { fileSize: size } : {}),
        ...(modifiedAt !== undefined ? { modifiedAt } : {}),
        content: fileContent(name, extensionOf(name), text),
        createdAt: Date.now() + i,
        isQuickAccess: false,
      },
    } as CanvasNodeRecord);
  }
  const added = model.addNodes(nodes, { label: workflowFileTexts.undo, select: false });
  if (added > 0) model.connectInputs(nodes.map((n) => n.id), targetId);
  return added;
}
