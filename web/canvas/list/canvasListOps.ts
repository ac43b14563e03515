// The canvas list's operations: switch, create, rename, duplicate, snapshot, trash (optionally
// saving the elements into the library first), restore and purge, with the dialogs they ask.
import type { LibraryItem } from '../../library/types';
import type { FolderRecord } from '../../shared/folders';
import type { CanvasModel } from '../CanvasModel';
import { DEFAULT_CANVAS_ID, randomId, sortCanvases } from '../nodes';
import type { CanvasRecord } from '../types';
import {
  canvasName,
  ELEMENT_FOLDER_COLOR,
  elementFolderName,
  libraryCopies,
  snapshotDefaultName,
  withActive,
} from './canvasListRules';
import { Signal } from '../../shared/store';

export type DialogIcon = 'canvas' | 'rename' | 'copy' | 'snapshot';

export interface NamingRequest {
  title: string;
  description?: string;
  value: string;
  placeholder: string;
  confirmLabel?: string;
  icon: DialogIcon;
  selectOnOpen?: boolean;
}

export interface ConfirmAction {
  label: string;
  className?: string;
  title?: string;
  handler(): void | Promise<void>;
}

export interface ConfirmRequest {
  title?: string;
  message?: string;
  actions?: ConfirmAction[];
}

export interface ListUiState {
  trashed: CanvasRecord[];
  menuId: string | null;
  trashOpen: boolean;
  trashLoading: boolean;
  trashError: boolean;
  naming: (NamingRequest & { answer(text: string | null): void }) | null;
  confirm: ConfirmRequest | null;
}

export interface LibrarySink {
  /** Ids of the library's items, to keep copies from clashing. */
  itemIds(): Set<string>;
  /** Records the undo entry, inserts the folder, prepends the items and shows the folder. */
  save(folder: FolderRecord, items: LibraryItem[]): Promise<void>;
}

export interface CanvasListDeps {
  model: CanvasModel;
  toast(message: string): void;
  workbenchOpen(): boolean;
  openWorkbench(): void;
  library?: LibrarySink | null;
  now?: () => Date;
  newId?: () => string;
}

export const listTexts = {
  heading: '画布',
  newCanvas: '新建画布',
  trash: '回收站',
  trashTitle: '打开画布回收站',
  railTrashTitle: '画布回收站',
  trashHeading: '画布回收站',
  closeTrash: '关闭回收站',
  loading: '读取中...',
  trashEmpty: '回收站为空',
  trashReadFailed: '读取回收站失败',
  snapshotBadge: '快照',
  deleteCanvas: '删除画布',
  switchingTitle: '正在切换画布',
  menuTitle: '画布菜单',
  open: '打开',
  rename: '重命名',
  duplicate: '复制',
  snapshot: '保存为快照',
  moveToTrash: '移到回收站',
  restore: '恢复',
  purge: '永久删除',
  cancel: '取消',
  close: '关闭',
  ok: '确定',
} as const;

const logs = {
  trash: '读取画布回收站失败:',
  switch: '切换画布失败:',
  create: '新建画布失败:',
  rename: '重命名画布失败:',
  duplicate: '复制画布失败:',
  snapshot: '保存画布快照失败:',
  remove: '删除画布失败:',
  saveRemove: '保存并删除画布失败:',
  confirm: '确认操作失败:',
  restore: '恢复画布失败:',
  purge: '永久删除画布失败:',
};

export class CanvasListOps {
  private ui: ListUiState = {
    trashed: [],
    menuId: null,
    trashOpen: false,
    trashLoading: false,
    trashError: false,
    naming: null,
    confirm: null,
  };
  private readonly signal = new Signal();
  private readonly now: () => Date;
  private readonly newId: () => string;

  constructor(private readonly deps: CanvasListDeps) {
    this.now = deps.now ?? (() => new Date());
    this.newId = deps.newId ?? randomId;
  }

  subscribe = (l: () => void): (() => void) => {
    return this.signal.subscribe(l);
  };

  getUi = (): ListUiState => this.ui;

  setUi(patch: Partial<ListUiState>): void {
    this.ui = { ...this.ui, ...patch };
    this.signal.emit();
  }

  private get model(): CanvasModel {
    return this.deps.model;
  }

  private get api() {
    return this.deps.model.api;
  }

  // ---- dialogs ----

  /** The trimmed answer, or null; a new request answers a pending one with null. */
  askName(request: NamingRequest): Promise<string | null> {
    this.ui.naming?.answer(null);
    return new Promise((resolve) => {
      const answer = (text: string | null) => {
        if (this.ui.naming?.answer === answer) this.setUi({ naming: null });
        const t = text?.trim() ?? '';
        resolve(t ? t : null);
      };
      this.setUi({ naming: { confirmLabel: listTexts.ok, selectOnOpen: true, ...request, answer } });
    });
  }

  askConfirm(request: ConfirmRequest): void {
    this.setUi({ confirm: request });
  }

  closeConfirm(): void {
    this.setUi({ confirm: null });
  }

  /** Runs a confirmation action; a throw is logged with a short toast. */
  async runAction(action: ConfirmAction): Promise<void> {
    try {
      await action.handler();
    } catch (error) {
      console.warn(logs.confirm, error);
      this.deps.toast('操作失败');
    }
  }

  toggleMenu(id: string | null): void {
    this.setUi({ menuId: id !== null && this.ui.menuId === id ? null : id });
  }

  // ---- list ----

  async refreshCanvasList(): Promise<CanvasRecord[]> {
    const [list, count] = await Promise.all([this.api.listCanvases(), this.api.getCanvasTrashCount()]);
    const sorted = Array.isArray(list) ? [...list] : [];
    const state = this.model.get();
    const next = sorted.length > 0 ? sortCanvases(sorted) : state.canvases;
    const active = next.find((c) => c.isActive) ?? next[0];
    const patch: Parameters<CanvasModel['setCanvasList']>[0] = { canvases: next, trashCount: typeof count === 'number' ? count : state.trashCount };
    if (active && active.id !== state.activeCanvasId && !state.switching) patch.activeCanvasId = active.id;
    this.model.setCanvasList(patch);
    return next;
  }

  async refreshCanvasTrash(): Promise<void> {
    const list = await this.api.listDeletedCanvases();
    const trashed = Array.isArray(list) ? list : [];
    this.setUi({ trashed });
    this.model.setCanvasList({ trashCount: trashed.length });
  }

  async openCanvasTrash(): Promise<void> {
    this.setUi({ menuId: null, trashOpen: true, trashLoading: true, trashError: false });
    try {
      await this.refreshCanvasTrash();
    } catch (error) {
      console.warn(logs.trash, error);
      this.setUi({ trashError: true });
      this.deps.toast(listTexts.trashReadFailed);
    } finally {
      this.setUi({ trashLoading: false });
    }
  }

  closeCanvasTrash(): void {
    this.setUi({ trashOpen: false });
  }

  // ---- switching and creating ----

  async switchCanvas(id: string): Promise<boolean> {
    const state = this.model.get();
    if (!id || id === state.activeCanvasId || state.switching) return false;
    const previous = state.activeCanvasId;
    this.model.setCanvasList({ switching: true });
    this.setUi({ menuId: null });
    try {
      await this.model.flushActiveCanvas();
      const record = await this.api.setActiveCanvas(id);
      const activeId = record?.id || id;
      this.model.setCanvasList({ activeCanvasId: activeId });
      await this.model.openCanvasContent(activeId);
      this.model.setCanvasList({ canvases: withActive(this.model.get().canvases, { ...findRecord(this.model.get().canvases, activeId), ...record, id: activeId }) });
      if (!this.deps.workbenchOpen()) this.deps.openWorkbench();
      this.deps.toast(`已切换到「${canvasName(record ?? findRecord(this.model.get().canvases, activeId))}」`);
      return true;
    } catch (error) {
      this.model.setCanvasList({ activeCanvasId: previous });
      console.warn(logs.switch, error);
      this.deps.toast('切换画布失败，原画布内容已保留');
      return false;
    } finally {
      this.model.setCanvasList({ switching: false });
    }
  }

  async createCanvasWithDialog(): Promise<void> {
    const name = await this.askName({
      title: '新建画布',
      description: '为新的画布起一个容易辨认的名字。',
      value: `画布 ${this.model.get().canvases.length + 1}`,
      placeholder: '输入画布名称',
      confirmLabel: '创建画布',
      icon: 'canvas',
    });
    if (!name) return;
    const previous = this.model.get().activeCanvasId;
    this.model.setCanvasList({ switching: true });
    try {
      await this.model.flushActiveCanvas();
      const created = await this.api.createCanvas(name);
      const activated = await this.api.setActiveCanvas(created.id);
      const merged = { ...created, ...activated, isActive: true };
      this.model.setCanvasList({ canvases: withActive(this.model.get().canvases, merged), activeCanvasId: merged.id });
      await this.model.openCanvasContent(merged.id, { knownEmpty: true });
      if (!this.deps.workbenchOpen()) this.deps.openWorkbench();
      this.deps.toast(`已新建画布「${canvasName(merged)}」`);
    } catch (error) {
      this.model.setCanvasList({ activeCanvasId: previous });
      console.warn(logs.create, error);
      this.deps.toast('新建画布失败');
    } finally {
      this.model.setCanvasList({ switching: false });
    }
  }

  // ---- naming ----

  async renameCanvasWithDialog(canvas: CanvasRecord): Promise<void> {
    const current = canvasName(canvas);
    const name = await this.askName({
      title: '重命名画布',
      description: '修改后会同步到画布列表和切换菜单。',
      value: current,
      placeholder: '输入画布名称',
      confirmLabel: '保存名称',
      icon: 'rename',
    });
    if (!name || name === canvas.name) return;
    try {
      const reply = await this.api.renameCanvas(canvas.id, name);
      if (reply && reply.id) {
        this.model.setCanvasList({ canvases: this.model.get().canvases.map((c) => (c.id === canvas.id ? { ...c, ...reply } : c)) });
      }
      this.deps.toast('画布已重命名');
    } catch (error) {
      console.warn(logs.rename, error);
      this.deps.toast('重命名画布失败');
    }
  }

  async duplicateCanvasWithDialog(canvas: CanvasRecord): Promise<void> {
    const name = await this.askName({
      title: '复制画布',
      description: '复制当前画布内容，并保存为新的画布。',
      value: `${canvasName(canvas)} 副本`,
      placeholder: '输入副本名称',
      confirmLabel: '复制画布',
      icon: 'copy',
    });
    if (!name) return;
    try {
      await this.model.flushActiveCanvas();
      const reply = await this.api.duplicateCanvas(canvas.id, name);
      await this.refreshCanvasList();
      this.deps.toast(`已复制画布「${reply?.name || name}」`);
    } catch (error) {
      console.warn(logs.duplicate, error);
      this.deps.toast('复制画布失败');
    }
  }

  async snapshotCanvasWithDialog(canvas: CanvasRecord, openAfterwards = false): Promise<void> {
    const name = await this.askName({
      title: '保存快照',
      description: '快照会保留当前画布状态，之后可从画布列表恢复。',
      value: snapshotDefaultName(this.now()),
      placeholder: '输入快照名称',
      confirmLabel: '保存快照',
      icon: 'snapshot',
    });
    if (!name) return;
    let snapshot: CanvasRecord;
    try {
      await this.model.flushActiveCanvas();
      snapshot = await this.api.saveCanvasSnapshot(canvas.id, name);
      await this.refreshCanvasList();
      this.deps.toast(`已保存快照「${snapshot?.name || name}」`);
    } catch (error) {
      console.warn(logs.snapshot, error);
      this.deps.toast('保存画布快照失败');
      return;
    }
    if (openAfterwards && snapshot?.id) await this.switchCanvas(snapshot.id);
  }

  // ---- trash ----

  async trashCanvas(canvas: CanvasRecord): Promise<void> {
    const wasActive = canvas.id === this.model.get().activeCanvasId;
    if (wasActive) await this.model.flushActiveCanvas();
    const reply = await this.api.softDeleteCanvas(canvas.id);
    const list = await this.refreshCanvasList();
    const next = reply?.activeCanvasId || list.find((c) => c.isActive)?.id || list[0]?.id || DEFAULT_CANVAS_ID;
    if (wasActive || next !== this.model.get().activeCanvasId) {
      this.model.setCanvasList({ activeCanvasId: next });
      await this.model.openCanvasContent(next);
    }
    if (this.ui.trashOpen) await this.refreshCanvasTrash();
  }

  async saveCanvasElementsToLibrary(canvas: CanvasRecord): Promise<{ savedCount: number; folderName: string }> {
    let nodes;
    if (canvas.id === this.model.get().activeCanvasId) {
      await this.model.flushActiveCanvas();
      nodes = this.model.nodes;
    } else {
      await this.model.waitCanvasPersistence(canvas.id);
      nodes = this.model.normalizeLoaded(canvas.id, await this.api.listCanvasNodes(canvas.id));
    }
    const withItems = nodes.filter((n) => n.item);
    const sink = this.deps.library;
    if (withItems.length === 0 || !sink) return { savedCount: 0, folderName: '' };
    const now = this.now();
    const folder: FolderRecord = { id: this.newId(), name: elementFolderName(canvas.name ?? '', now), color: ELEMENT_FOLDER_COLOR };
    const items = libraryCopies(withItems, folder.id, sink.itemIds(), this.newId, now.getTime());
    await sink.save(folder, items);
    return { savedCount: items.length, folderName: folder.name };
  }

  confirmCanvasDeletion(canvas: CanvasRecord): void {
    this.setUi({ menuId: null });
    const isActive = canvas.id === this.model.get().activeCanvasId;
    const count = isActive ? `当前画布有 ${this.model.nodes.length} 个元素。` : '';
    const name = canvasName(canvas);
    this.askConfirm({
      title: '删除画布',
      message: `${count}删除「${name}」前，可以先把这个画布里的元素复制到Mobrel；也可以不保存，直接移到回收站。`,
      actions: [
        {
          label: '不保存，删除',
          className: 'danger',
          handler: async () => {
            this.closeConfirm();
            try {
              await this.trashCanvas(canvas);
              this.deps.toast('画布已移到回收站');
            } catch (error) {
              console.warn(logs.remove, error);
              this.deps.toast('删除画布失败');
            }
          },
        },
        {
          label: '保存元素并删除',
          className: 'primary',
          handler: async () => {
            this.closeConfirm();
            let saved: { savedCount: number; folderName: string } | null = null;
            try {
              saved = await this.saveCanvasElementsToLibrary(canvas);
              await this.trashCanvas(canvas);
              this.deps.toast(
                saved.savedCount > 0
                  ? `已保存 ${saved.savedCount} 个元素到「${saved.folderName}」，画布已移到回收站`
                  : '该画布没有可保存的元素，已移到回收站',
              );
            } catch (error) {
              console.warn(logs.saveRemove, error);
              this.deps.toast(saved ? '画布元素已保存，但删除失败' : '保存画布元素失败，已取消删除');
            }
          },
        },
      ],
    });
  }

  async restoreCanvas(canvas: CanvasRecord): Promise<void> {
    try {
      const reply = await this.api.restoreCanvas(canvas.id);
      await Promise.all([this.refreshCanvasList(), this.refreshCanvasTrash()]);
      this.deps.toast(`已恢复「${reply?.name || canvas.name || '画布'}」`);
    } catch (error) {
      console.warn(logs.restore, error);
      this.deps.toast('恢复画布失败');
    }
  }

  purgeCanvas(canvas: CanvasRecord): void {
    this.askConfirm({
      title: '永久删除画布',
      message: '永久删除后无法恢复，但不会删除素材文件。确定继续吗？',
      actions: [
        {
          label: listTexts.ok,
          className: 'danger',
          handler: async () => {
            this.closeConfirm();
            try {
              await this.api.permanentlyDeleteCanvas(canvas.id);
              await this.refreshCanvasTrash();
              this.deps.toast('画布已永久删除');
            } catch (error) {
              console.warn(logs.purge, error);
              this.deps.toast('永久删除失败');
            }
          },
        },
      ],
    });
  }
}

function findRecord(list: readonly CanvasRecord[], id: string): CanvasRecord | undefined {
  return list.find((c) => c.id === id);
}
