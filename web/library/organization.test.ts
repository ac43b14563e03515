import { describe, expect, it } from 'vitest';

import type { FolderRecord } from '../shared/folders';
import { applyOrganization, comparisonKey, folderNameForm, planOrganization, type PlanInput } from './organization';
import type { LibraryItem } from './types';

const folders: FolderRecord[] = [
  { id: 'cups', name: '水杯', color: '#123456' },
  { id: 'lights', name: '灯 具', color: '#654321' },
  { id: 'sub', name: '子目录', color: '#000', parentId: 'cups' },
];
const image = (id: string, glimraProfile?: Record<string, unknown>, folderId?: string): LibraryItem => ({ id, type: 'image', glimraProfile, folderId });
const items: LibraryItem[] = [
  image('cup', { summary: '一只杯子', objects: ['水杯'], cmf: { colors: ['米白', '棕'] } }),
  image('lamp', { summary: '落地灯', objects: ['落地灯'], aiTags: [{ name: '灯具', category: '产品类别' }] }),
  image('chair', { summary: '椅子', objects: ['椅子'], cmf: { colors: [{ name: 'navy blue' }] } }),
  image('odd', { summary: '说不清', category: '杂项' }),
  image('bare'),
  image('empty', {}),
  { id: 'note', type: 'text', content: '水杯' },
];
const base: PlanInput = { items, folders, sourceFolderId: null, recursive: true, strategy: 'topic', categories: [] };
const pick = (input: Partial<PlanInput>) =>
  Object.fromEntries(planOrganization({ ...base, ...input }).assignments.map((a) => [a.itemId, [a.destinationName, a.destinationFolderId ?? null, a.confidence]]));

describe('organisation plan', () => {
  it.each([
    ['topics', {}, { cup: ['水杯', 'cups', 0.96], lamp: ['灯 具', 'lights', 0.96], chair: ['椅子', null, 0.86], odd: ['杂项', null, 0.74] }],
    ['topics with colours', { strategy: 'topic_color' as const }, { cup: ['水杯-暖色', null, 0.96], lamp: ['灯 具', 'lights', 0.96], chair: ['椅子-冷色', null, 0.86], odd: ['杂项', null, 0.74] }],
    ['given categories first', { categories: ['杯', '椅子'] }, { cup: ['杯', null, 0.96], lamp: ['灯 具', 'lights', 0.96], chair: ['椅子', null, 0.96], odd: ['杂项', null, 0.74] }],
  ])('%s', (_, input, expected) => {
    expect(pick(input)).toEqual(expected);
  });

  it('counts coverage, leaves the unprofiled unresolved and groups by destination', () => {
    const plan = planOrganization(base);
    expect(plan).toMatchObject({ totalImages: 6, analyzedImages: 4, unanalyzedImages: 2, unresolvedItemIds: ['bare', 'empty'] });
    expect(plan.groups.map((g) => [g.name, g.count, g.confidence, g.reason, g.samples])).toEqual([
      ['杂项', 1, 0.74, '识别类别“杂项”', ['说不清']],
      ['椅子', 1, 0.86, '识别对象“椅子”', ['椅子']],
      ['水杯', 1, 0.96, '匹配现有目录“水杯”', ['一只杯子']],
      ['灯 具', 1, 0.96, '匹配现有目录“灯 具”', ['落地灯']],
    ]);
  });

  it('takes a folder and the ones below it, with its children as candidates', () => {
    const scoped = [image('a', { objects: ['子目录里的东西'] }, 'sub'), image('b', { objects: ['别处'] }, 'lights')];
    const plan = planOrganization({ ...base, items: scoped, sourceFolderId: 'cups' });
    expect(plan.assignments.map((a) => [a.itemId, a.destinationFolderId])).toEqual([['a', 'sub']]);
    expect(planOrganization({ ...base, items: scoped, sourceFolderId: 'cups', recursive: false }).totalImages).toBe(0);
  });

  it('applies at a threshold, reusing folders by name and making each new one once', () => {
    const plan = planOrganization({ ...base, strategy: 'topic_color' });
    let n = 0;
    const high = applyOrganization(plan, items, folders, 0.9, () => `new-${++n}`);
    expect(high.moved.map((i) => [i.id, i.folderId])).toEqual([['cup', 'new-1'], ['lamp', 'lights']]);
    expect(high.folders.at(-1)).toEqual({ id: 'new-1', name: '水杯-暖色', color: '#10b981' });
    const all = applyOrganization(plan, [...items, { ...items[0], id: 'cup2' }], [...folders, { id: 'x', name: '椅子-冷色', color: '#1' }], 0, () => `n-${++n}`);
    expect(all.createdFolders).toEqual(['水杯-暖色', '杂项']);
    expect(all.moved.find((i) => i.id === 'chair')?.folderId).toBe('x');
    expect(() => applyOrganization(plan, [], folders, 0.5, () => 'z')).toThrow('整理计划中没有符合置信度要求的可移动素材');
  });

  it.each([
    ['a/b:c*?"<>|d', 'a b c d'],
    ['  很长的名字'.repeat(5), '很长的名字 很长的名字 很长的名字 很长的名字 很长的名'],
  ])('folder name form of %j', (input, form) => {
    expect(folderNameForm(input)).toBe(form);
  });

  it('compares names without blanks, marks and brackets', () => {
    expect(comparisonKey('【水 杯】(Cup)-A_B·C、D，E.F')).toBe('水杯cupabcdef');
  });
});
