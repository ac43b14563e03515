import { describe, expect, it } from 'vitest';

import { addTags, editTag, handOff, normalizeReply, normalizeTag, queryFromTags } from './searchTagRules';

describe('a reply into tags and a query', () => {
  it.each([
    [
      'subject and style first, then the tags and the query pieces, no repeats',
      { subject: '椅子', style: '北欧', tags: ['椅子', ' 木质 '], query: '北欧  木质\t椅子 客厅' },
      { query: '北欧 木质 椅子 客厅', tags: ['椅子', '北欧', '木质', '客厅'] },
    ],
    [
      'runs of commas inside a tag become one blank; the query splits at them',
      { tags: ['木质，，椅子', '灯、、光'], query: '木质,椅子、灯' },
      { query: '木质,椅子、灯', tags: ['木质 椅子', '灯 光', '木质', '椅子', '灯'] },
    ],
    ['a plain text reply is its own query', '  北欧   沙发 ', { query: '北欧 沙发', tags: ['北欧', '沙发'] }],
    ['a blank query becomes the tags joined', { subject: '台灯', tags: ['黄铜'], query: '  ' }, { query: '台灯 黄铜', tags: ['台灯', '黄铜'] }],
    [
      'at most 8 tags, each at most 24 code units',
      { tags: ['一'.repeat(30), ...'abcdefghij'.split('')], query: '' },
      { query: ['一'.repeat(24), ...'abcdefg'.split('')].join(' '), tags: ['一'.repeat(24), ...'abcdefg'.split('')] },
    ],
    ['nothing usable', { query: '', tags: [1, null] }, { query: '', tags: [] }],
  ])('%s', (_what, reply, expected) => {
    const got = normalizeReply(reply, true);
    expect({ query: got.query, tags: got.tags }).toEqual(expected);
    expect(got.local).toBe(true);
  });

  it('hands the tags on, or the split query when there are none', () => {
    expect(handOff({ query: '北欧 沙发', tags: ['沙发', '北欧'], local: false })).toEqual({ tags: ['沙发', '北欧'], query: '沙发 北欧' });
    expect(handOff({ query: '北欧，沙发', tags: [], local: false })).toEqual({ tags: ['北欧', '沙发'], query: '北欧 沙发' });
  });

  it('edits and additions follow the editor rules', () => {
    expect(editTag('木质，、椅子')).toBe('木质 椅子');
    expect(editTag('字'.repeat(30))).toHaveLength(24);
    expect(addTags(['木质'], '椅子，灯\n木质、 , 黄铜')).toEqual(['木质', '椅子', '灯', '黄铜']);
    expect(queryFromTags(['木质', ' ', ' 椅子 '])).toBe('木质 椅子');
    expect(normalizeTag('  a \t b  ')).toBe('a b');
  });
});
