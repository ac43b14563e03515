// What the board's context menus offer and act on, apart from the menus themselves.
import type { LibraryItem } from '../library/types';
import { generatedEntries, isFinished } from './chrome/generatedEntries';
import { isAiNode, isThreeSceneNode } from './nodes';
import type { CanvasNodeRecord } from './types';

/** The item menu offers "下载" unless the node it was opened on is a 3D scene. */
export function offersDownload(node: CanvasNodeRecord | undefined): boolean {
  return Boolean(node) && !isThreeSceneNode(node!);
}

/**
 * The library items "下载" exports for the targets, in board order: each node's own item, and for
 * AI and workflow nodes their finished outputs instead. 3D scenes have nothing to export.
 */
export function downloadItems(nodes: readonly CanvasNodeRecord[], targets: readonly string[]): LibraryItem[] {
  const wanted = new Set(targets);
  const out: LibraryItem[] = [];
  for (const node of nodes) {
    if (!wanted.has(node.id) || !node.item || isThreeSceneNode(node)) continue;
    if (isAiNode(node)) {
      for (const entry of generatedEntries([node])) if (entry.output && isFinished(entry)) out.push(entry.item);
      continue;
    }
    out.push(node.item);
  }
  return out;
}
