import { describe, expect, it, vi } from 'vitest';

import {
  applyRerank,
  confidenceOf,
  effectiveProfile,
  folderRole,
  GlimraSearch,
  rankGlimraCandidates,
  stateOf,
  tokenize,
  type GlimraCandidate,
} from './glimraRanking';
import type { FolderRecord } from '../shared/folders';
import type { LibraryItem } from './types';

// A fixture library: folders with and without roles, analysed and unanalysed images.
const folders = [
  { id: 'f_form', name: '造型参考' },
  { id: 'f_cmf', name: 'CMF 配色' },
  { id: 'f_misc', name: '杂项' },
] as unknown as FolderRecord[];
const img = (id: string, extra: Partial<LibraryItem> = {}): LibraryItem => ({ id, type: 'image', name: id, ...extra });
const library: LibraryItem[] = [
  img('kettle_form', { folderId: 'f_form', name: '圆润水壶', glimraProfile: { summary: '一只圆润的白色水壶', category: '厨房电器', form: { silhouette: ['圆润'] }, objects: ['水壶'] } }),
  img('lamp_cmf', { folderId: 'f_cmf', name: '台灯', content: '黑色金属台灯 matte', glimraProfile: undefined }),
  img('speaker', { name: 'speaker', content: 'retro wood speaker' }),
  img('blank', { folderId: 'f_misc', name: 'zz' }),
  { id: 'note', type: 'text', name: '水壶笔记' },
];

describe('tokenize', () => {
  it('splits on non-letters, adds the segmenter words, drops stop words and single characters', () => {
    const words = tokenize('设计一个极简水壶, the Kettle-2 & a');
    expect(words).toContain('kettle');
    expect(words).not.toContain('the');
    expect(words).not.toContain('a');
    expect(words).not.toContain('设计');
    expect(words.some((w) => w === '水壶' || w === '极简')).toBe(true);
    expect(tokenize(Array.from({ length: 200 }, (_, i) => `w${i}`).join(' '))).toHaveLength(96);
  });
});

describe('folder roles and fallback profiles', () => {
  it.each([
    ['造型参考', 'FORM_REF'],
    ['产品/CMF', 'CMF_REF'],
    ['机构 structure', 'STRUCTURE_REF'],
    ['UI 交互', 'INTERACTION_REF'],
    ['场景氛围', 'MOOD_REF'],
    ['竞品', 'SUBJECT_REF'],
    ['my ref', 'SUBJECT_REF'],
    ['prefix', null],
    ['杂项', null],
  ])('%s -> %s', (name, role) => {
    expect(folderRole(name)).toBe(role);
  });

  it('reads category, style, colours, materials, finishes and silhouette from the item text', () => {
    const p = effectiveProfile(img('x', { name: 'Retro Coffee machine', content: '米白 铝 磨砂 方正', remarks: ['glass'] }));
    expect(p.category).toBe('咖啡设备');
    expect(p.style).toEqual(['复古']);
    expect(p.cmf).toEqual({ colors: ['米白'], materials: ['金属/铝', '玻璃'], finishes: ['磨砂'] });
    expect(p.form.silhouette).toEqual(['方正']);
    expect(p.userNotes).toEqual(['glass']);
    expect(effectiveProfile(img('y', { name: '' })).summary).toBe('未分析Glimra素材');
    expect(effectiveProfile(img('y', { name: '' })).category).toBe('未分类图片');
  });

  it('a stored profile field wins over the fallback', () => {
    const p = effectiveProfile(img('x', { name: 'lamp', glimraProfile: { category: '桌面照明', style: ['包豪斯'] } }));
    expect(p.category).toBe('桌面照明');
    expect(p.style).toEqual(['包豪斯']);
  });
});

describe('rankGlimraCandidates', () => {
  it('an image in 造型参考 gets FORM_REF and the folder points for any request', () => {
    const [c] = rankGlimraCandidates([library[0]], { query: 'zzz unrelated', folders });
    expect(c.recommendedRole).toBe('FORM_REF');
    // stored profile 2 + folder role 2, nothing else matches
    expect(c.score).toBe(4);
    expect(c.confidence).toBe(0.62);
    expect(c.state).toBe('candidate');
    expect(c.matchedFeatures).toEqual(['参考文件夹：造型参考']);
    expect(c.reason).toBe('来自“造型参考”；参考文件夹：造型参考与项目需求相关，建议作为 FORM_REF。');
  });

  it('with a role given every image stays, scored 0.3 + 0.08 per point', () => {
    const out = rankGlimraCandidates(library, { query: 'qqqq', referenceRole: 'MOOD_REF', folders, topK: 3 });
    expect(out).toHaveLength(3);
    for (const c of out) {
      expect(c.recommendedRole).toBe('MOOD_REF');
      expect(c.confidence).toBe(confidenceOf(c.score));
    }
    expect(out.map((c) => c.itemId)).not.toContain('note');
  });

  it('without a role, images that score nothing are left out; identity and folder hits rank first', () => {
    const out = rankGlimraCandidates(library, { query: '台灯 配色', folders });
    expect(out[0].itemId).toBe('lamp_cmf');
    expect(out[0].recommendedRole).toBe('CMF_REF');
    expect(out.map((c) => c.itemId)).not.toContain('blank');
    expect(out.map((c) => c.itemId)).not.toContain('speaker');
  });

  it('only the given folders count', () => {
    const out = rankGlimraCandidates(library, { query: 'x', referenceRole: 'FORM_REF', folderIds: ['f_cmf'], folders });
    expect(out.map((c) => c.itemId)).toEqual(['lamp_cmf']);
  });

  it.each([
    [-10, 0.18, 'rejected'],
    [0, 0.3, 'rejected'],
    [2.5, 0.5, 'candidate'],
    [7.5, 0.9, 'candidate'],
    [7.6, 0.91, 'selected'],
    [50, 0.98, 'selected'],
  ])('score %d -> confidence %d, %s', (score, confidence, state) => {
    expect(confidenceOf(score)).toBe(confidence);
    expect(stateOf(confidenceOf(score))).toBe(state);
  });
});

describe('the model pass', () => {
  const base = (id: string, state: GlimraCandidate['state']): GlimraCandidate => ({
    itemId: id,
    summary: id,
    reason: 'local',
    matchedFeatures: [],
    recommendedRole: 'FORM_REF',
    confidence: state === 'selected' ? 0.95 : state === 'candidate' ? 0.6 : 0.3,
    state,
    score: 1,
  });

  it('rejects on adopt false, never promotes on adopt true, and leaves decided ones alone', () => {
    const answer = '说明```json\n' + JSON.stringify({
      decisions: [
        { itemId: 'a', adopt: true, referenceRole: 'CMF_REF', reason: '配色一致' },
        { itemId: 'b', adopt: false, referenceRole: 'BOGUS' },
        { itemId: 's', adopt: false },
        { itemId: 'r', adopt: true },
      ],
    }) + '\n```';
    const out = applyRerank([base('a', 'candidate'), base('b', 'candidate'), base('s', 'selected'), base('r', 'rejected')], answer);
    expect(out[0]).toMatchObject({ state: 'candidate', recommendedRole: 'CMF_REF', reason: '配色一致', llmRanked: true, llmRecommended: true });
    expect(out[1]).toMatchObject({ state: 'rejected', recommendedRole: 'FORM_REF', llmRecommended: false });
    expect(out[2]).toEqual(base('s', 'selected'));
    expect(out[3]).toEqual(base('r', 'rejected'));
  });

  it.each([
    ['  ', 'LLM 没有返回分析结果'],
    ['not json', 'LLM 返回的 GlimraProfile 不是有效 JSON'],
  ])('an answer %j fails with %s', (answer, message) => {
    expect(() => applyRerank([], answer)).toThrow(message);
  });

  function search(chat: (req: any) => Promise<string>, items = library) {
    let now = 1_000_000;
    const deps = {
      images: vi.fn(async () => items),
      itemCount: () => items.length,
      folders: () => folders,
      chat: vi.fn(chat),
      apiModel: () => 'm1',
      now: () => now,
      log: vi.fn(),
    };
    return { s: new GlimraSearch(deps), deps, advance: (ms: number) => (now += ms) };
  }

  it('asks the model only with two or more candidates, caches for five minutes, and falls back on failure', async () => {
    const two = [library[0], img('k2', { folderId: 'f_form', glimraProfile: { summary: 's' } })];
    const { s, deps, advance } = search(async () => {
      throw new Error('down');
    }, two);
    const first = await s.search({ query: 'zzz', projectBrief: 'b', folders });
    expect(first.every((c) => c.state === 'candidate')).toBe(true);
    expect(deps.chat).toHaveBeenCalledTimes(1);
    const req = deps.chat.mock.calls[0][0];
    expect(req.requestId).toMatch(/^glimra_rank_[0-9a-z]+_[0-9a-z]{6}$/);
    expect(req.model).toBe('m1');
    expect(JSON.parse(req.messages[1].content).candidates.map((c: any) => c.itemId)).toEqual(first.map((c) => c.itemId));
    expect(deps.log).toHaveBeenCalled();
    advance(299_999);
    expect(await s.search({ query: 'ZZZ', projectBrief: 'b', folders })).toBe(first);
    expect(deps.images).toHaveBeenCalledTimes(1);
    advance(2);
    await s.search({ query: 'zzz', projectBrief: 'b', folders });
    expect(deps.images).toHaveBeenCalledTimes(2);
  });

  it('one candidate skips the model', async () => {
    const { s, deps } = search(async () => '{}', [library[0]]);
    await s.search({ query: 'zzz', folders });
    expect(deps.chat).not.toHaveBeenCalled();
  });

  it.each([
    [{ query: '  ' }, 'Glimra检索 query 不能为空'],
    [{ query: 'x', referenceRole: 'BAD_REF' }, '不支持的参考角色：BAD_REF'],
    [{ query: 'x', folderIds: ['nope'] }, '文件夹不存在：nope'],
  ])('checks %j', async (options, message) => {
    const { s } = search(async () => '{}');
    await expect(s.search(options as any)).rejects.toThrow(message);
  });
});
