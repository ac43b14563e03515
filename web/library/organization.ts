// Sorting the mobrel's images into topic folders from their stored Glimra profiles, without a
// model: a plan names each image's destination and how sure the match is; previews are kept for
// half an hour, and applying one moves the items that meet a threshold, making missing folders.
import { DEFAULT_FOLDER_COLOR, type FolderRecord } from '../shared/folders';
import { ToolError } from '../shared/tools/registry';
import type { GlimraProfile, LibraryItem } from './types';

export const PREVIEW_TTL_MS = 1_800_000;
export const DEFAULT_MINIMUM_CONFIDENCE = 0.74;

export const organizationTexts = {
  scopeMissing: '整理范围对应的文件夹不存在',
  wholeMobrel: '整个Mobrel',
  planMissing: '整理计划不存在或已经执行，请重新生成预览',
  planExpired: '整理计划已超过 30 分钟，请重新生成预览',
  nothingEligible: '整理计划中没有符合置信度要求的可移动素材',
  noteUnresolved: '未分析或无法可靠分类的素材会保留原位，不影响其余素材整理。',
  noteAllResolved: '全部图片均已有可用分析结果。',
  undoLabel: '智能整理Mobrel',
  done: (n: number) => `智能整理完成：移动 ${n} 项`,
} as const;

export type OrganizationStrategy = 'topic' | 'topic_color';

export interface Assignment {
  itemId: string;
  destinationName: string;
  destinationFolderId?: string;
  confidence: number;
  reason: string;
}

export interface OrganizationGroup {
  name: string;
  count: number;
  confidence: number;
  reason: string;
  samples: string[];
}

export interface OrganizationPlan {
  sourceFolderId: string | null;
  recursive: boolean;
  strategy: OrganizationStrategy;
  totalImages: number;
  analyzedImages: number;
  unanalyzedImages: number;
  assignments: Assignment[];
  groups: OrganizationGroup[];
  unresolvedItemIds: string[];
}

/** A folder name as it may be written: no path or wildcard characters, one blank, 28 at most. */
export function folderNameForm(text: string): string {
  return text
    .replace(/[\\/:*?"<>|]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 28);
}

const KEY_NOISE = /[\s\-_/·、，,。.()（）[\]［］【】]/g;

/** What two names are compared by. */
export function comparisonKey(text: string, cut = true): string {
  const form = cut ? folderNameForm(text) : text.replace(/[\\/:*?"<>|]/g, ' ');
  return form.toLowerCase().replace(KEY_NOISE, '');
}

const texts = (v: unknown): string[] =>
  (Array.isArray(v) ? v : []).flatMap((e) => {
    if (typeof e === 'string') return [e];
    if (e && typeof e === 'object' && typeof (e as { name?: unknown }).name === 'string') return [(e as { name: string }).name];
    return [];
  });

function profileText(p: GlimraProfile): string {
  return [
    p.summary ?? '',
    ...texts(p.objects),
    p.category ?? '',
    ...texts(p.style),
    ...texts(p.cmf?.colors),
    ...texts(p.cmf?.materials),
    ...texts(p.cmf?.finishes),
    ...texts(p.scene),
    ...texts(p.aiTags),
    ...texts(p.userTags),
    ...texts(p.userNotes),
  ].join(' ');
}

const FAMILIES: Array<[string, RegExp]> = [
  ['暖色', /米|棕|咖|橙|黄|金|暖|beige|brown|orange|yellow|gold|warm/i],
  ['冷色', /蓝|青|绿|紫|冷|blue|cyan|green|purple|cool/i],
  ['红粉色', /红|粉|玫|red|pink|rose/i],
  ['黑白灰', /黑|白|灰|银|black|white|gray|grey|silver/i],
];

export function colorFamily(profile: GlimraProfile): string | null {
  const colors = texts(profile.cmf?.colors).join(' ');
  return FAMILIES.find(([, re]) => re.test(colors))?.[0] ?? null;
}

export function hasProfile(item: LibraryItem): boolean {
  const p = item.glimraProfile;
  return Boolean(p && typeof p === 'object' && Object.keys(p).length > 0);
}

/** The folder and the ones below it. */
export function folderTree(folders: readonly FolderRecord[], rootId: string): Set<string> {
  const tree = new Set([rootId]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parentId && tree.has(f.parentId) && !tree.has(f.id)) {
        tree.add(f.id);
        grew = true;
      }
    }
  }
  return tree;
}

export function imagesInScope(items: readonly LibraryItem[], folders: readonly FolderRecord[], sourceFolderId: string | null, recursive: boolean): LibraryItem[] {
  const images = items.filter((i) => i.type === 'image');
  if (!sourceFolderId) return images;
  const within = recursive ? folderTree(folders, sourceFolderId) : new Set([sourceFolderId]);
  return images.filter((i) => i.folderId !== undefined && within.has(i.folderId));
}

export interface PlanInput {
  items: readonly LibraryItem[];
  folders: readonly FolderRecord[];
  sourceFolderId: string | null;
  recursive: boolean;
  strategy: OrganizationStrategy;
  categories: readonly string[];
}

export function planOrganization({ items, folders, sourceFolderId, recursive, strategy, categories }: PlanInput): OrganizationPlan {
  const images = imagesInScope(items, folders, sourceFolderId, recursive);
  const candidates = folders
    .filter((f) => (sourceFolderId ? f.parentId === sourceFolderId : !f.parentId))
    .map((f) => ({ folder: f, key: comparisonKey(f.name) }))
    .filter((c) => c.key.length >= 2);
  const wanted = categories
    .map(folderNameForm)
    .filter(Boolean)
    .sort((a, b) => b.length - a.length);
  const assignments: Assignment[] = [];
  const unresolved: string[] = [];
  const summaries = new Map<string, string>();
  let analyzed = 0;
  for (const image of images) {
    if (!hasProfile(image)) {
      unresolved.push(image.id);
      continue;
    }
    analyzed += 1;
    const profile = image.glimraProfile!;
    const key = comparisonKey(profileText(profile), false);
    let topic = '';
    let folder: FolderRecord | undefined;
    let confidence = 0;
    let reason = '';
    const category = wanted.find((c) => key.includes(comparisonKey(c)));
    const matched = category ? undefined : candidates.filter((c) => key.includes(c.key)).sort((a, b) => b.key.length - a.key.length)[0];
    const object = texts(profile.objects).map(folderNameForm).find(Boolean);
    const kind = folderNameForm(profile.category ?? '');
    if (category) [topic, confidence, reason] = [category, 0.96, `匹配指定分类“${category}”`];
    else if (matched) [topic, folder, confidence, reason] = [matched.folder.name, matched.folder, 0.96, `匹配现有目录“${matched.folder.name}”`];
    else if (object) [topic, confidence, reason] = [object, 0.86, `识别对象“${object}”`];
    else if (kind) [topic, confidence, reason] = [kind, 0.74, `识别类别“${kind}”`];
    if (!topic) {
      unresolved.push(image.id);
      continue;
    }
    const family = strategy === 'topic_color' ? colorFamily(profile) : null;
    const assignment: Assignment = { itemId: image.id, destinationName: family ? folderNameForm(`${topic}-${family}`) : topic, confidence, reason };
    if (!family && folder) assignment.destinationFolderId = folder.id;
    assignments.push(assignment);
    if (profile.summary) summaries.set(image.id, profile.summary);
  }
  const byName = new Map<string, OrganizationGroup>();
  for (const a of assignments) {
    const group = byName.get(a.destinationName) ?? { name: a.destinationName, count: 0, confidence: a.confidence, reason: a.reason, samples: [] };
    group.count += 1;
    group.confidence = Math.min(group.confidence, a.confidence);
    const sample = summaries.get(a.itemId);
    if (sample && group.samples.length < 3) group.samples.push(sample);
    byName.set(a.destinationName, group);
  }
  const groups = [...byName.values()].sort((a, b) => b.count - a.count || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return {
    sourceFolderId,
    recursive,
    strategy,
    totalImages: images.length,
    analyzedImages: analyzed,
    unanalyzedImages: images.length - analyzed,
    assignments,
    groups,
    unresolvedItemIds: unresolved,
  };
}

export function coveragePercent(analyzed: number, total: number): number {
  return total === 0 ? 100 : Math.round((analyzed / total) * 100);
}

export interface AppliedOrganization {
  folders: FolderRecord[];
  /** The items with their new folders (only those that moved). */
  moved: LibraryItem[];
  createdFolders: string[];
  eligible: number;
}

/** What applying gives; throws when nothing meets the threshold. */
export function applyOrganization(
  plan: OrganizationPlan,
  items: readonly LibraryItem[],
  folders: readonly FolderRecord[],
  minimumConfidence: number | null | undefined,
  newFolderId: () => string,
): AppliedOrganization {
  const threshold = minimumConfidence ? Math.max(0, Math.min(1, minimumConfidence)) : DEFAULT_MINIMUM_CONFIDENCE;
  const byId = new Map(items.map((i) => [i.id, i] as const));
  const eligible = plan.assignments.filter((a) => a.confidence >= threshold && byId.has(a.itemId));
  if (!eligible.length) throw ToolError.notFound(organizationTexts.nothingEligible);
  const source = plan.sourceFolderId ? folders.find((f) => f.id === plan.sourceFolderId) : undefined;
  const nextFolders = [...folders];
  const createdFolders: string[] = [];
  const made = new Map<string, string>();
  const destination = (a: Assignment): string => {
    if (a.destinationFolderId && nextFolders.some((f) => f.id === a.destinationFolderId)) return a.destinationFolderId;
    const wanted = a.destinationName.trim().toLowerCase();
    const sibling = nextFolders.find((f) => (plan.sourceFolderId ? f.parentId === plan.sourceFolderId : !f.parentId) && f.name.trim().toLowerCase() === wanted);
    if (sibling) return sibling.id;
    const held = made.get(a.destinationName);
    if (held) return held;
    const folder: FolderRecord = { id: newFolderId(), name: a.destinationName, color: source?.color ?? DEFAULT_FOLDER_COLOR };
    if (plan.sourceFolderId) folder.parentId = plan.sourceFolderId;
    nextFolders.push(folder);
    made.set(a.destinationName, folder.id);
    createdFolders.push(a.destinationName);
    return folder.id;
  };
  const moved: LibraryItem[] = [];
  for (const a of eligible) {
    const item = byId.get(a.itemId)!;
    const folderId = destination(a);
    if (item.folderId !== folderId) moved.push({ ...item, folderId });
  }
  return { folders: nextFolders, moved, createdFolders, eligible: eligible.length };
}

/** Previews by plan id, for the window's lifetime. */
export class OrganizationPreviews {
  private readonly plans = new Map<string, { plan: OrganizationPlan; createdAt: number }>();

  store(id: string, plan: OrganizationPlan, now: number): void {
    this.plans.set(id, { plan, createdAt: now });
  }

  /** The stored plan; an expired one is dropped and refused. */
  get(id: string, now: number): OrganizationPlan {
    const held = this.plans.get(id);
    if (!held) throw ToolError.notFound(organizationTexts.planMissing);
    if (now - held.createdAt > PREVIEW_TTL_MS) {
      this.plans.delete(id);
      throw ToolError.notFound(organizationTexts.planExpired);
    }
    return held.plan;
  }

  remove(id: string): void {
    this.plans.delete(id);
  }
}
