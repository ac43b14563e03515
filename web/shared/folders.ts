// The folder tree: folders name their parent; cycles and dangling parents are tolerated.

export const DEFAULT_FOLDER_COLOR = '#10b981';

export interface FolderRecord {
  id: string;
  name: string;
  color: string;
  parentId?: string;
  [key: string]: unknown;
}

type FolderLike = Pick<FolderRecord, 'id'> & { parentId?: string | null };

function parentIndex(folders: readonly FolderLike[]): Map<string, string | undefined> {
  const index = new Map<string, string | undefined>();
  for (const folder of folders) {
    if (!index.has(folder.id)) index.set(folder.id, folder.parentId ?? undefined);
  }
  return index;
}

/** Clean folder records; parents that are missing, the folder itself or on a cycle are dropped. */
export function normalizeFolders(input: unknown): FolderRecord[] {
  if (!Array.isArray(input)) return [];
  const folders: FolderRecord[] = [];
  for (const entry of input) {
    if (!entry || typeof entry !== 'object') continue;
    const raw = entry as Record<string, unknown>;
    const id = typeof raw.id === 'string' ? raw.id.trim() : '';
    const name = typeof raw.name === 'string' ? raw.name.trim() : '';
    if (!id || !name) continue;
    const color = typeof raw.color === 'string' && raw.color !== '' ? raw.color : DEFAULT_FOLDER_COLOR;
    const parent = typeof raw.parentId === 'string' ? raw.parentId.trim() : '';
    const folder: FolderRecord = { ...raw, id, name, color };
    if (parent) folder.parentId = parent;
    else delete folder.parentId;
    folders.push(folder);
  }
  const parents = parentIndex(folders);
  const onCycle = (start: string): boolean => {
    const seen = new Set<string>([start]);
    let current = parents.get(start);
    while (current !== undefined && parents.has(current)) {
      if (current === start) return true;
      if (seen.has(current)) return false; // a cycle further up, not through this folder
      seen.add(current);
      current = parents.get(current);
    }
    return false;
  };
  return folders.map((folder) => {
    const parent = folder.parentId;
    if (parent === undefined) return folder;
    if (!parents.has(parent) || parent === folder.id || onCycle(folder.id)) {
      const { parentId: _dropped, ...rest } = folder;
      return rest as FolderRecord;
    }
    return folder;
  });
}

/** Folder names from the root down to the folder, joined by " / ". */
export function folderPathLabel(folders: readonly FolderRecord[], folderId: string | null | undefined): string {
  if (!folderId) return '';
  const byId = new Map(folders.map((f) => [f.id, f] as const));
  const names: string[] = [];
  const seen = new Set<string>();
  let current = byId.get(folderId);
  while (current && !seen.has(current.id)) {
    seen.add(current.id);
    names.unshift(current.name);
    current = current.parentId ? byId.get(current.parentId) : undefined;
  }
  return names.join(' / ');
}

function childrenIndex(folders: readonly FolderLike[]): Map<string, string[]> {
  const children = new Map<string, string[]>();
  for (const folder of folders) {
    if (!folder.parentId) continue;
    const list = children.get(folder.parentId) ?? [];
    list.push(folder.id);
    children.set(folder.parentId, list);
  }
  return children;
}

function descendantsOf(folders: readonly FolderLike[], folderId: string): string[] {
  const children = childrenIndex(folders);
  const found = new Set<string>([folderId]);
  const order: string[] = [];
  const stack = [...(children.get(folderId) ?? [])].reverse();
  while (stack.length > 0) {
    const id = stack.pop()!;
    if (found.has(id)) continue;
    found.add(id);
    order.push(id);
    const next = children.get(id);
    if (next) for (let i = next.length - 1; i >= 0; i--) stack.push(next[i]!);
  }
  return order;
}

/** The folder and all its descendants. */
export function folderAndDescendants(folders: readonly FolderLike[], folderId: string | null | undefined): Set<string> {
  if (!folderId) return new Set();
  return new Set([folderId, ...descendantsOf(folders, folderId)]);
}

export interface FolderRemovalPlan<F extends FolderLike = FolderRecord> {
  target: F;
  childIds: string[];
  removedIds: string[];
  destinationId: string | undefined;
}

/** What removing a folder takes with it, and where its items go. */
export function folderRemovalPlan<F extends FolderLike>(
  folders: readonly F[],
  folderId: string | null | undefined,
): FolderRemovalPlan<F> | undefined {
  const target = folderId ? folders.find((f) => f.id === folderId) : undefined;
  if (!target) return undefined;
  const childIds = descendantsOf(folders, target.id);
  return {
    target,
    childIds,
    removedIds: [target.id, ...childIds],
    destinationId: target.parentId ?? undefined,
  };
}

/** Whether `folderId` is `ancestorId` or lies below it. */
export function isSameOrDescendant(
  folders: readonly FolderLike[],
  folderId: string | null | undefined,
  ancestorId: string | null | undefined,
): boolean {
  if (!folderId || !ancestorId) return false;
  if (folderId === ancestorId) return true;
  const parents = parentIndex(folders);
  const seen = new Set<string>([folderId]);
  let current = parents.get(folderId);
  while (current !== undefined) {
    if (current === ancestorId) return true;
    if (seen.has(current)) return false;
    seen.add(current);
    current = parents.get(current);
  }
  return false;
}

export interface FlatFolder<F extends FolderLike = FolderRecord> {
  folder: F;
  depth: number;
}

/** Depth-first rows of the tree; collapsed folders hide their children. */
export function flattenFolderTree<F extends FolderLike>(
  folders: readonly F[],
  collapsedIds: ReadonlySet<string> | readonly string[] = new Set(),
): FlatFolder<F>[] {
  const collapsed = collapsedIds instanceof Set ? collapsedIds : new Set(collapsedIds as readonly string[]);
  const byParent = new Map<string, F[]>();
  for (const folder of folders) {
    if (!folder.parentId) continue;
    const list = byParent.get(folder.parentId) ?? [];
    list.push(folder);
    byParent.set(folder.parentId, list);
  }
  const rows: FlatFolder<F>[] = [];
  const path = new Set<string>();
  const visit = (folder: F, depth: number) => {
    if (path.has(folder.id)) return;
    rows.push({ folder, depth });
    if (collapsed.has(folder.id)) return;
    path.add(folder.id);
    for (const child of byParent.get(folder.id) ?? []) visit(child, depth + 1);
    path.delete(folder.id);
  };
  for (const folder of folders) if (!folder.parentId) visit(folder, 0);
  return rows;
}
