import { describe, expect, it } from 'vitest';

import {
  failureRecord,
  isAnalysable,
  isAnalyzed,
  isPermanentFailureMessage,
  nextRetryAt,
  normalizeProfile,
  redactFailureMessage,
  requestUserTags,
} from './glimraAnalysis';
import type { GlimraProfile, LibraryItem } from './types';

const T = Date.UTC(2026, 0, 1, 10, 0, 0);
const img = (extra: Partial<LibraryItem> = {}): LibraryItem => ({ id: 'i', type: 'image', path: '/a.png', ...extra });

describe('analysis state of an item', () => {
  it.each([
    ['a version 2 profile', { glimraProfile: { analysisVersion: 2 } }, true],
    ['a named AI tag', { glimraProfile: { aiTags: [{ name: '耳机', category: '产品类别', confidence: 0.9 }] } }, true],
    ['blank tags of an old version', { glimraProfile: { analysisVersion: 1, aiTags: [{ name: ' ', category: '风格', confidence: 1 }] } }, false],
    ['no profile', {}, false],
  ])('%s: analysed %s', (_, extra, expected) => {
    expect(isAnalyzed(img(extra as Partial<LibraryItem>))).toBe(expected);
  });

  it('a first failure at 10:00:00 is due at 10:00:12, a second at 45 s after it, a third is skipped', () => {
    const first = failureRecord(img(), new Error('超时'), T);
    expect(first.attempts).toBe(1);
    expect(nextRetryAt(first)).toBe(T + 12_000);
    const failed = img({ glimraAnalysisFailure: first });
    expect(isAnalysable(failed, T + 11_999)).toBe(false);
    expect(isAnalysable(failed, T + 12_000)).toBe(true);
    const second = failureRecord(failed, '超时', T + 12_000);
    expect(second.attempts).toBe(2);
    expect(nextRetryAt(second)).toBe(T + 57_000);
    const third = failureRecord(img({ glimraAnalysisFailure: second }), '超时', T + 57_000);
    expect(third.attempts).toBe(3);
    expect(isAnalysable(img({ glimraAnalysisFailure: third }), T + 10_000_000)).toBe(false);
  });

  it.each([
    ['file not found: /Users/x/a.png', true],
    ['Image Decode Failed', true],
    ['ENOENT: no such file', true],
    ['参考图不是可用图片', true],
    ['网络超时', false],
  ])('"%s" is permanent: %s', (message, permanent) => {
    expect(isPermanentFailureMessage(message)).toBe(permanent);
    expect(failureRecord(img(), new Error(message), T).attempts).toBe(permanent ? 3 : 1);
  });

  it('an image without a source is never analysable; one with only a thumbnail is', () => {
    expect(isAnalysable({ id: 'a', type: 'image' }, T)).toBe(false);
    expect(isAnalysable({ id: 'a', type: 'image', thumbnail: 'data:image/png;base64,AA' }, T)).toBe(true);
    expect(isAnalysable({ id: 'a', type: 'video', path: '/v.mp4' }, T)).toBe(false);
  });

  it('a stored message hides image data and secrets, collapses blanks and keeps 240 characters', () => {
    expect(redactFailureMessage(new Error('bad data:image/png;base64,AAAA  at\n https://h/x?signature=s1&a=1&Authorization=t'))).toBe(
      'bad [image data] at https://h/x?signature=[REDACTED]&a=1&Authorization=[REDACTED]',
    );
    expect(redactFailureMessage(null)).toBe('图片分析失败');
    expect(redactFailureMessage('x'.repeat(500))).toHaveLength(240);
  });

  it('user tags are trimmed, cut to 100 characters and at most 50', () => {
    const tags = requestUserTags([' a ', '', 'b'.repeat(120), ...Array.from({ length: 60 }, (_, i) => `t${i}`)]);
    expect(tags[0]).toBe('a');
    expect(tags[1]).toHaveLength(100);
    expect(tags).toHaveLength(50);
  });
});

describe('the stored profile of a reply', () => {
  const normalize = (reply: unknown, existing?: GlimraProfile) => normalizeProfile({ itemId: 'i', reply, existing, now: T });

  it('reads the compact form: generic and weak tags are dropped', () => {
    const profile = normalize({
      p: [['耳机', 0.9], ['设备', 0.95]],
      c: [['黑色', '#111111', 0.9], ['炭黑', '#222', 0.95]],
      f: ['圆润', 0.9],
      m: [['铝合金', 0.87]],
      s: { n: '极简', q: 0.85 },
    });
    expect(profile.aiTags).toEqual([
      { name: '炭黑', category: '色彩', confidence: 0.95 },
      { name: '耳机', category: '产品类别', confidence: 0.9 },
      { name: '圆润', category: '形态', confidence: 0.9 },
      { name: '极简', category: '风格', confidence: 0.85 },
    ]);
    expect(profile.objects).toEqual(['耳机', '设备']);
    expect(profile.category).toBe('耳机');
    expect(profile.form).toEqual({ silhouette: [], geometry: ['圆润'], proportion: [] });
    expect(profile.cmf).toEqual({ colors: [{ name: '黑色', hex: '#111111' }], materials: ['铝合金'], finishes: [] });
    expect(profile.summary).toBe('耳机、设备、圆润、铝合金、极简');
    expect(profile.analysisVersion).toBe(2);
    expect(profile.analyzedAt).toBe('2026-01-01T10:00:00.000Z');
  });

  it('a reply with only a summary keeps the existing tags, category, objects and colours', () => {
    const existing: GlimraProfile = {
      aiTags: [{ name: '音箱', category: '产品类别', confidence: 0.9 }],
      category: '音箱',
      objects: ['音箱'],
      cmf: { colors: ['白色'] },
      userTags: ['客厅'],
    };
    const profile = normalize({ summary: '白色音箱' }, existing);
    expect(profile).toMatchObject({
      summary: '白色音箱',
      aiTags: existing.aiTags,
      category: '音箱',
      objects: ['音箱'],
      cmf: { colors: ['白色'], materials: [], finishes: [] },
      userTags: ['客厅'],
    });
  });

  it('full replies: tags per category and key keep the best, colours are kept by family', () => {
    const profile = normalize({
      aiTags: [
        { name: '蓝色', category: '色彩', confidence: 0.85 },
        { name: '深蓝', category: '色彩', confidence: 0.9 },
        { name: '无线耳机', category: '产品类别', confidence: 1.7 },
        { name: '复古', category: '不存在', confidence: 1 },
      ],
      colors: ['蓝色', '深蓝色', { name: '白', hex: '#fff' }, '[object Object]'],
      objects: ['耳机', '耳机 '],
    });
    expect(profile.aiTags).toEqual([
      { name: '无线耳机', category: '产品类别', confidence: 1 },
      { name: '深蓝', category: '色彩', confidence: 0.9 },
    ]);
    expect(profile.cmf?.colors).toEqual(['蓝色', { name: '白', hex: '#fff' }]);
    expect(profile.objects).toEqual(['耳机']);
    expect(profile.summary).toBe('无线耳机、深蓝');
  });

  it.each([[null], [42], ['text'], [[1, 2]]])('a reply of %j gives the plain profile', (reply) => {
    expect(normalize(reply)).toMatchObject({ summary: '已完成视觉分析', aiTags: [], objects: [], analysisVersion: 2 });
  });
});
