// The agent's tools on the mobrel: items, folders, selection and notes (`mobrel_manage`) and the
// smart organisation from stored profiles. Changes go through the library view's model (undo
// points, the folder saves) and, on the database, through the library commands. Opening an item
// runs the user's default handler, so anything but a library image, video or audio item waits for
// confirmation, programs and launchers are refused, and only web addresses go to the browser.
import type { RiskLevel } from '../shared/tools/approval';
import { appToolRisk } from '../shared/tools/catalogue';
import { errorCode, errorMessage } from '../shared/bridge';
import { registerCatalogueTool, ToolError, type ToolArgs, type ToolContext } from '../shared/tools/registry';
import { DEFAULT_FOLDER_COLOR, type FolderRecord } from '../shared/folders';
import { siblingNameClash } from './folderRules';
import type { LibraryFolders } from './LibraryFolders';
import type { LibraryModel } from './LibraryModel';
import { libraryApi, type LibraryApi } from './libraryApi';
import { enterSelectMode, exitSelectMode, selectionStore } from './librarySelection';
import {
  applyOrganization,
  coveragePercent,
  hasProfile,
  imagesInScope,
  organizationTexts as ot,
  OrganizationPreviews,
  planOrganization,
  type OrganizationStrategy,
} from './organization';
import type { LibraryItem } from './types';

type Rec = Record<string, unknown>;

export const mobrelToolTexts = {
  textRequired: '文字内容不能为空',
  folderMissing: '目标文件夹不存在',
  webImageUrl: '需要有效的网页图片 URL',
  folderNameRequired: '文件夹名称不能为空',
  parentMissing: '父文件夹不存在',
  nameClash: '已有同名文件夹',
  renameInvalid: '文件夹或新名称无效',
  noSuchFolder: '文件夹不存在',
  nothingToDelete: '没有找到要删除的Mobrel素材',
  allStarred: '目标均已星标保护，请先取消星标',
  nothingToMove: '没有找到要移动的素材',
  nothingToStar: '没有找到要设置星标的素材',
  nothingToOpen: '没有找到要打开的素材',
  nothingOpenable: '素材没有可打开的内容',
  refusedProgram: '不能打开程序、脚本或桌面启动项',
  refusedScheme: '只能在浏览器中打开 http 或 https 网址',
  nothingForNote: '没有找到要创建便签的素材',
  nothingForCanvas: '请选择要加入画布的图片或视频素材',
  nothingToUpdate: '没有找到要修改的素材',
  unknownAction: (action: string) => `不支持的Mobrel操作：${action}`,
  defaultTextName: 'Agent Glimra',
} as const;

const undoLabels = {
  createText: 'Agent 新增Glimra',
  newFolder: 'Agent 新建文件夹',
  newSubfolder: 'Agent 新建子目录',
  rename: 'Agent 重命名文件夹',
  delete: 'Agent 删除素材',
  move: 'Agent 移动素材',
  star: 'Agent 添加星标',
  unstar: 'Agent 取消星标',
  update: 'Agent 修改素材',
} as const;

/** Files the default handler would run rather than show. */
const PROGRAM_EXTENSIONS = new Set(
  'desktop sh bash zsh fish csh ksh tcsh command run bin out elf appimage app exe com bat cmd msi ps1 psm1 vbs vbe wsf scr lnk jar py pyc pyw pl rb php js mjs cjs lua tcl deb rpm apk dmg pkg snap flatpakref x86_64 so ko'.split(' '),
);

function lastSegment(path: string): string {
  return path.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? '';
}

/**
 * The opener's failure as the model is handed it: its words and kind, with the file named instead
 * of its path (the opener's refusal of a program, or the launcher's exit, spells the path out).
 */
function withFileNamed(error: unknown, path: string): ToolError {
  return new ToolError(errorMessage(error).split(path).join(lastSegment(path)), errorCode(error) ?? 'failed');
}

/** Whether a local file may go to the default handler: it names a document, not a program. */
export function isOpenablePath(path: string, isDirectory = false): boolean {
  if (isDirectory) return true;
  const name = lastSegment(path).toLowerCase();
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return false;
  return !PROGRAM_EXTENSIONS.has(name.slice(dot + 1));
}

const MEDIA_TYPES = ['image', 'video', 'audio'];

export interface CanvasNodeRef {
  id: string;
  sourceItemId?: string;
  path?: string;
  url?: string;
  outputs?: Array<{ id: string; sourceItemId?: string }>;
}

/** What other floors do for these tools; a missing port skips its effect. */
export interface MobrelToolPorts {
  canvasNodes?(): CanvasNodeRef[];
  openPreview?(item: LibraryItem): void;
  openVideo?(item: LibraryItem): void;
  openFile?(path: string): Promise<void>;
  openUrl?(url: string): Promise<void>;
  createFloatingNote?(item: LibraryItem, onTop: boolean): Promise<void> | void;
  addItemsToCanvas?(items: LibraryItem[]): Promise<{ added: number; existing: number }> | { added: number; existing: number };
  addWebImage?(url: string, name?: string): Promise<void>;
  toast?(message: string): void;
}

export interface MobrelToolsOptions {
  model: () => LibraryModel | null;
  folders: () => LibraryFolders | null;
  ports?: MobrelToolPorts;
  api?: LibraryApi;
  now?: () => number;
  random?: () => number;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : []);
const fold = (s: string) => s.replace(/^(asset|https?):\/\/(asset\.)?localhost\/?/i, '').replace(/^file:\/\//i, '').replace(/\\/g, '/').toLowerCase();

export class MobrelTools {
  readonly previews = new OrganizationPreviews();
  private readonly api: LibraryApi;
  private readonly ports: MobrelToolPorts;

  constructor(private readonly o: MobrelToolsOptions) {
    this.api = o.api ?? libraryApi;
    this.ports = o.ports ?? {};
  }

  private now(): number {
    return (this.o.now ?? Date.now)();
  }

  private rand(n: number): string {
    let s = '';
    while (s.length < n) s += Math.floor((this.o.random ?? Math.random)() * 36).toString(36);
    return s;
  }

  private lib(): LibraryModel {
    const model = this.o.model();
    if (!model) throw ToolError.busy('Mobrel尚未就绪');
    return model;
  }

  private get database(): boolean {
    return this.lib().getState().storageMode === 'sqlite';
  }

  private folderList(): FolderRecord[] {
    return this.lib().getState().folders;
  }

  private held(): LibraryItem[] {
    const model = this.lib();
    const quick = model.getState().quickAccess;
    const ids = new Set(model.store.assets.map((i) => i.id));
    return [...model.store.assets, ...quick.filter((q) => !ids.has(q.id))];
  }

  // ---- targets ----

  /** The ids the call means: given, else the request's mobrel selection, else the current one. */
  targetIds(args: ToolArgs, context: ToolContext): string[] {
    const given = list(args.targetIds);
    if (given.length) return given;
    const snapshot = context.snapshot as { surface?: string; selectedIds?: string[] } | undefined;
    if (snapshot?.surface === 'mobrel' && snapshot.selectedIds?.length) return snapshot.selectedIds;
    return selectionStore.get().selected;
  }

  /** Resolves ids to held items (items, canvas nodes, "node:output"); the rest stay unresolved. */
  private resolveHeld(ids: readonly string[]): { items: LibraryItem[]; unresolved: string[] } {
    const held = this.held();
    const byId = new Map(held.map((i) => [i.id, i] as const));
    const nodes = this.ports.canvasNodes?.() ?? [];
    const items: LibraryItem[] = [];
    const unresolved: string[] = [];
    const take = (item: LibraryItem | undefined) => {
      if (item && !items.some((i) => i.id === item.id)) items.push(item);
      return Boolean(item);
    };
    for (const id of ids) {
      if (take(byId.get(id))) continue;
      const [nodeId, outputId] = id.split(':');
      const node = nodes.find((n) => n.id === nodeId);
      if (node) {
        const output = outputId ? node.outputs?.find((o) => o.id === outputId) : undefined;
        const source = output?.sourceItemId ?? node.sourceItemId;
        if (source && take(byId.get(source))) continue;
        const address = [node.path, node.url].filter(Boolean).map((a) => fold(a!));
        const match = address.length ? held.find((i) => [i.path, i.url].some((a) => a && address.includes(fold(a)))) : undefined;
        if (take(match)) continue;
      }
      unresolved.push(id);
    }
    return { items, unresolved };
  }

  private async resolve(ids: readonly string[]): Promise<LibraryItem[]> {
    const { items, unresolved } = this.resolveHeld(ids);
    const plain = unresolved.filter((id) => !id.includes(':'));
    if (this.database && plain.length) {
      for (const item of await this.api.getAssetsByIds(plain)) if (!items.some((i) => i.id === item.id)) items.push(item);
    }
    return items;
  }

  /** The level of a call: an open of anything but a library image, video or audio item is a system process. */
  risk(args: ToolArgs, context: ToolContext = {}): RiskLevel {
    if (args.action !== 'open_item') return appToolRisk('mobrel_manage', args);
    const model = this.o.model();
    if (!model) return 'system_process';
    const first = this.resolveHeld(this.targetIds(args, context)).items[0];
    return first && MEDIA_TYPES.includes(String(first.type)) ? 'safe_write' : 'system_process';
  }

  // ---- writes ----

  /** Writes the items' new form: held ones through the view, the others through the library commands. */
  private async writeItems(next: readonly LibraryItem[], folderMove: boolean): Promise<void> {
    const model = this.lib();
    const byId = new Map(next.map((i) => [i.id, i] as const));
    const heldIds = new Set(model.store.assets.map((i) => i.id));
    if (this.database) {
      if (folderMove) {
        const groups = new Map<string, string[]>();
        for (const item of next) groups.set(item.folderId ?? '', [...(groups.get(item.folderId ?? '') ?? []), item.id]);
        await this.api.moveAssets([...groups].map(([folder, ids]) => ({ ids, folderId: folder })));
        // Storage has them now: the view takes the rows without writing them again.
        model.store.updateAssetsFromQuery(next.filter((i) => heldIds.has(i.id)));
      } else {
        model.setAssets((held) => held.map((i) => byId.get(i.id) ?? i));
        const unheld = next.filter((i) => !heldIds.has(i.id));
        if (unheld.length) await this.api.updateAssetsMetadata(unheld.map((item) => ({ item, cleared: ['folderId'] })));
      }
      model.notePersisted();
      return;
    }
    model.setAssets((held) => held.map((i) => byId.get(i.id) ?? i));
  }

  private setFolders(folders: FolderRecord[]): void {
    this.lib().setView({ folders });
  }

  private folderExists(id: string): boolean {
    return this.folderList().some((f) => f.id === id);
  }

  // ---- mobrel_manage ----

  async manage(args: ToolArgs, context: ToolContext = {}): Promise<Rec> {
    const action = str(args.action);
    const t = mobrelToolTexts;
    const model = this.lib();
    const folderId = str(args.folderId);
    switch (action) {
      case 'create_text': {
        const content = str(args.content).trim();
        if (!content) throw ToolError.invalidArguments(t.textRequired);
        if (folderId && !this.folderExists(folderId)) throw ToolError.notFound(t.folderMissing);
        model.recordUndo(undoLabels.createText);
        const now = this.now();
        const item: LibraryItem = { id: `agent-text-${now.toString(36)}-${this.rand(6)}`, type: 'text', name: str(args.name).trim() || t.defaultTextName, content, createdAt: now };
        if (folderId) item.folderId = folderId;
        await model.store.prependAssetsAndPersist([item]);
        model.setView({ activeTab: 'text' });
        return { action, itemId: item.id };
      }
      case 'add_web_image': {
        const url = str(args.url).trim();
        if (!/^https?:\/\//i.test(url)) throw ToolError.invalidArguments(t.webImageUrl);
        await this.ports.addWebImage?.(url, str(args.name).trim() || undefined);
        return { action, url };
      }
      case 'create_folder': {
        const name = str(args.name).trim();
        if (!name) throw ToolError.invalidArguments(t.folderNameRequired);
        const folders = this.folderList();
        const parent = folderId ? folders.find((f) => f.id === folderId) : undefined;
        if (folderId && !parent) throw ToolError.notFound(t.parentMissing);
        if (siblingNameClash(folders, name, parent?.id)) throw ToolError.alreadyExists(t.nameClash);
        model.recordUndo(parent ? undoLabels.newSubfolder : undoLabels.newFolder);
        const folder: FolderRecord = { id: `folder-${this.now().toString(36)}-${this.rand(6)}`, name, color: parent?.color ?? DEFAULT_FOLDER_COLOR };
        if (parent) folder.parentId = parent.id;
        this.setFolders([...folders, folder]);
        return { action, folderId: folder.id };
      }
      case 'rename_folder': {
        const name = str(args.name).trim();
        const folders = this.folderList();
        const folder = folders.find((f) => f.id === folderId);
        if (!folder || !name) throw ToolError.invalidArguments(t.renameInvalid);
        if (siblingNameClash(folders, name, folder.parentId, folder.id)) throw ToolError.alreadyExists(t.nameClash);
        model.recordUndo(undoLabels.rename);
        this.setFolders(folders.map((f) => (f.id === folder.id ? { ...f, name } : f)));
        return { action, folderId, name };
      }
      case 'delete_folder': {
        if (!this.folderExists(folderId)) throw ToolError.notFound(t.noSuchFolder);
        const ops = this.o.folders();
        if (ops) ops.deleteFolder(folderId);
        else this.setFolders(this.folderList().filter((f) => f.id !== folderId));
        return { action, folderId };
      }
      case 'select_items': {
        const items = await this.resolve(this.targetIds(args, context));
        enterSelectMode();
        selectionStore.set({ ...selectionStore.get(), selectMode: true, selected: items.map((i) => i.id) });
        return { action, selectedIds: items.map((i) => i.id) };
      }
      case 'clear_selection':
        exitSelectMode();
        return { action };
      case 'delete_items': {
        const items = await this.resolve(this.targetIds(args, context));
        if (!items.length) throw ToolError.notFound(t.nothingToDelete);
        const open = items.filter((i) => !i.isQuickAccess);
        if (!open.length) throw ToolError.failed(t.allStarred);
        const ids = open.map((i) => i.id);
        // Held items are deleted by the view's write-back; the others here.
        const heldIds = new Set(model.store.assets.map((i) => i.id));
        const unheld = ids.filter((id) => !heldIds.has(id));
        if (this.database && unheld.length) await this.api.deleteAssets(unheld);
        model.removeItems(open, undoLabels.delete);
        const s = selectionStore.get();
        selectionStore.set({ ...s, selected: s.selected.filter((id) => !ids.includes(id)) });
        return { action, removed: ids.length };
      }
      case 'move_items': {
        const items = await this.resolve(this.targetIds(args, context));
        if (!items.length) throw ToolError.notFound(t.nothingToMove);
        if (folderId && folderId !== 'all' && !this.folderExists(folderId)) throw ToolError.notFound(t.folderMissing);
        const target = folderId && folderId !== 'all' ? folderId : undefined;
        model.recordUndo(undoLabels.move);
        await this.writeItems(items.map((i) => withFolderId(i, target)), true);
        return { action, moved: items.length, folderId: target ?? 'all' };
      }
      case 'set_quick_access': {
        const items = await this.resolve(this.targetIds(args, context));
        if (!items.length) throw ToolError.notFound(t.nothingToStar);
        const enabled = args.enabled !== false;
        model.recordUndo(enabled ? undoLabels.star : undoLabels.unstar);
        for (const item of items) await model.setQuickAccess(item, enabled);
        return { action, updated: items.length, enabled };
      }
      case 'open_item':
        return this.openItem(args, context);
      case 'create_floating_note': {
        const items = await this.resolve(this.targetIds(args, context));
        if (!items.length) throw ToolError.notFound(t.nothingForNote);
        const first = items.slice(0, 6);
        for (const item of first) await this.ports.createFloatingNote?.(item, args.enabled === true);
        return { action, created: first.length };
      }
      case 'add_items_to_canvas': {
        const items = (await this.resolve(this.targetIds(args, context))).filter(hasMedia);
        if (!items.length) throw ToolError.notFound(t.nothingForCanvas);
        const result = (await this.ports.addItemsToCanvas?.(items)) ?? { added: 0, existing: 0 };
        return { action, added: result.added, existing: result.existing };
      }
      case 'update_item': {
        const items = await this.resolve(this.targetIds(args, context));
        if (!items.length) throw ToolError.notFound(t.nothingToUpdate);
        const moving = typeof args.folderId === 'string';
        if (moving && folderId && !this.folderExists(folderId)) throw ToolError.notFound(t.folderMissing);
        const name = str(args.name).trim();
        const content = str(args.content);
        model.recordUndo(undoLabels.update);
        const next = items.map((item) => {
          let changed: LibraryItem = { ...item };
          if (name) changed.name = name;
          if (content.trim()) changed.content = content;
          if (moving) changed = withFolderId(changed, folderId || undefined);
          return changed;
        });
        await this.writeItems(next, false);
        return { action, updated: next.length };
      }
      default:
        throw ToolError.unsupported(t.unknownAction(action));
    }
  }

  private async openItem(args: ToolArgs, context: ToolContext): Promise<Rec> {
    const t = mobrelToolTexts;
    const [item] = await this.resolve(this.targetIds(args, context));
    if (!item) throw ToolError.notFound(t.nothingToOpen);
    const type = String(item.type);
    const viewable = item.url || item.thumbnail || item.path || item.sourceUrl;
    if (type === 'image' && viewable && this.ports.openPreview) {
      this.ports.openPreview(item);
      return { action: 'open_item', itemId: item.id };
    }
    if (type === 'video' && item.path && this.ports.openVideo) {
      this.ports.openVideo(item);
      return { action: 'open_item', itemId: item.id };
    }
    const target = [item.path, item.url, item.content].map((v) => (typeof v === 'string' ? v.trim() : '')).find(Boolean);
    if (!target) throw ToolError.notFound(t.nothingOpenable);
    if (/^https?:\/\//i.test(target)) {
      await (this.ports.openUrl ?? (async () => undefined))(target);
      return { action: 'open_item', itemId: item.id };
    }
    const local = /^file:\/\//i.test(target) ? decodeURIComponent(target.replace(/^file:\/\/(localhost)?/i, '')) : target;
    // Any other scheme (and text that is neither an address nor a path) never reaches a handler.
    if (/^[a-z][a-z0-9+.-]*:/i.test(local)) throw ToolError.unsupported(t.refusedScheme);
    if (!local.startsWith('/')) throw ToolError.notFound(t.nothingOpenable);
    if (!isOpenablePath(local, item.isDirectory === true)) throw ToolError.unsupported(t.refusedProgram);
    try {
      await this.ports.openFile?.(local);
    } catch (error) {
      throw withFileNamed(error, local);
    }
    return { action: 'open_item', itemId: item.id };
  }

  // ---- organisation ----

  private scope(args: ToolArgs): { sourceFolderId: string | null; recursive: boolean; strategy: OrganizationStrategy; categories: string[]; scopeName: string } {
    let source = str(args.folderId).trim();
    if (!source) source = this.lib().getState().activeFolder;
    const sourceFolderId = !source || source === 'all' ? null : source;
    const folder = sourceFolderId ? this.folderList().find((f) => f.id === sourceFolderId) : undefined;
    if (sourceFolderId && !folder) throw ToolError.notFound(ot.scopeMissing);
    return {
      sourceFolderId,
      recursive: args.recursive !== false,
      strategy: args.strategy === 'topic_color' ? 'topic_color' : 'topic',
      categories: list(args.categories),
      scopeName: folder?.name ?? ot.wholeMobrel,
    };
  }

  /** Every item of the library: the database's images page by page, or the held list. */
  private async allItems(): Promise<LibraryItem[]> {
    if (!this.database) return this.lib().store.assets;
    const out: LibraryItem[] = [];
    const page = 500;
    for (let offset = 0; ; offset += page) {
      const rows = await this.api.listAssets({ file_type: 'image', sort: 'updated_at_desc', limit: page, offset });
      out.push(...rows);
      if (rows.length < page) break;
    }
    return out;
  }

  async coverage(args: ToolArgs): Promise<Rec> {
    const s = this.scope(args);
    const images = imagesInScope(await this.allItems(), this.folderList(), s.sourceFolderId, s.recursive);
    const analyzed = images.filter(hasProfile).length;
    return { scope: s.scopeName, totalImages: images.length, analyzedImages: analyzed, unanalyzedImages: images.length - analyzed, coveragePercent: coveragePercent(analyzed, images.length) };
  }

  async plan(args: ToolArgs): Promise<Rec> {
    const s = this.scope(args);
    const plan = planOrganization({ items: await this.allItems(), folders: this.folderList(), ...s });
    const now = this.now();
    const planId = `mobrel_organize_${now.toString(36)}_${this.rand(6)}`;
    this.previews.store(planId, plan, now);
    return {
      planId,
      scope: s.scopeName,
      totalImages: plan.totalImages,
      analyzedImages: plan.analyzedImages,
      unanalyzedImages: plan.unanalyzedImages,
      coveragePercent: coveragePercent(plan.analyzedImages, plan.totalImages),
      strategy: plan.strategy,
      plannedItems: plan.assignments,
      unresolvedItems: plan.unresolvedItemIds.length,
      groups: plan.groups.map((g) => ({ name: g.name, count: g.count, minimumConfidence: g.confidence, reason: g.reason, samples: g.samples })),
      note: plan.unresolvedItemIds.length ? ot.noteUnresolved : ot.noteAllResolved,
    };
  }

  async apply(args: ToolArgs): Promise<Rec> {
    const planId = str(args.planId);
    const plan = this.previews.get(planId, this.now());
    const model = this.lib();
    const items = await this.allItems();
    const applied = applyOrganization(plan, items, this.folderList(), typeof args.minimumConfidence === 'number' ? args.minimumConfidence : null, () => `org_${this.now().toString(36)}_${this.rand(6)}`);
    if (!applied.moved.length && !applied.createdFolders.length) {
      this.previews.remove(planId);
      return { planId, moved: 0, createdFolders: [], skipped: applied.eligible };
    }
    model.recordUndo(ot.undoLabel);
    if (applied.createdFolders.length) this.setFolders(applied.folders);
    if (applied.moved.length) await this.writeItems(applied.moved, true);
    exitSelectMode();
    this.previews.remove(planId);
    this.ports.toast?.(ot.done(applied.moved.length));
    return {
      planId,
      moved: applied.moved.length,
      skipped: applied.eligible - applied.moved.length,
      createdFolders: applied.createdFolders,
      unresolvedItems: plan.unresolvedItemIds.length,
      undoAvailable: true,
    };
  }
}

function withFolderId(item: LibraryItem, folderId: string | undefined): LibraryItem {
  if (folderId) return { ...item, folderId };
  const { folderId: _old, ...rest } = item;
  return rest as LibraryItem;
}

function hasMedia(item: LibraryItem): boolean {
  if (item.type === 'image') return Boolean(item.thumbnail || item.url || item.path || item.sourceUrl || item.originalUrl);
  if (item.type === 'video') return Boolean(item.url || item.path || item.sourceUrl || item.originalUrl);
  return false;
}

/** Registers the mobrel's tools with the application's registry; gives the unregister. */
export function registerMobrelTools(tools: MobrelTools): () => void {
  const off = [
    registerCatalogueTool('library', 'mobrel_manage', (a, c) => tools.manage(a, c), { risk: (a) => tools.risk(a), recordsUndo: true }),
    registerCatalogueTool('library', 'mobrel_get_analysis_coverage', (a) => tools.coverage(a)),
    registerCatalogueTool('library', 'mobrel_plan_organization', (a) => tools.plan(a)),
    registerCatalogueTool('library', 'mobrel_apply_organization', (a) => tools.apply(a), { alwaysConfirm: true, recordsUndo: true }),
  ];
  return () => off.forEach((f) => f());
}
