import { describe, expect, it } from 'vitest';

import {
  buildSubmission,
  compressEmbeddedImages,
  compressImage,
  detectKinds,
  formProblem,
  type ImageCodec,
  packageKind,
  parseTags,
  promptFileName,
  type ShareForm,
} from './glimraShare';

/** A codec whose WebP size is width × height × quality bytes, recording what it was asked. */
function sizedCodec(width: number, height: number, asked: string[] = [], factor = 1): ImageCodec {
  return {
    async decode(source) {
      if (source === 'broken') throw new Error('x');
      return {
        width,
        height,
        async draw(w, h, q) {
          asked.push(`${w}x${h}@${q}`);
          return new Blob([new Uint8Array(Math.round(w * h * q * factor))]);
        },
      };
    },
    async toDataUrl(blob) {
      return `data:image/webp;base64,${blob.size}`;
    },
  };
}

describe('the kinds of a JSON value', () => {
  it.each<[string, unknown, string[]]>([
    ['a prompt share', { type: 'quillory-prompt-share', version: 1, title: 't', prompt: ' p ' }, ['PROMPT']],
    ['a blank prompt share', { type: 'quillory-prompt-share', prompt: '  ' }, []],
    ['a preset', { label: 'a', prompt: 'b' }, ['NODE_PRESET']],
    ['a workflow', { label: 'a', nodes: [] }, ['WORKFLOW']],
    ['a package', { presets: [{ label: 'a', prompt: 'b' }], workflows: [{ label: 'w', nodes: [] }] }, ['NODE_PRESET', 'WORKFLOW']],
    ['a package whose keys hold nothing', { presets: [], label: 'x', prompt: 'y' }, ['NODE_PRESET']],
    ['single preset and workflow keys', { preset: { label: 'a', prompt: 'b' }, workflow: { label: 'w', nodes: [] } }, ['NODE_PRESET', 'WORKFLOW']],
    ['a workflow instance', { type: 'quillory-workflow-instance', workflow: { label: 'w', nodes: [] }, label: 'l', prompt: 'p' }, ['WORKFLOW']],
    ['a list', [{ label: 'a', prompt: 'b' }, { label: 'w', nodes: [] }], ['NODE_PRESET', 'WORKFLOW']],
    ['nothing', { nodes: [] }, []],
  ])('%s', (_, value, kinds) => {
    expect([...detectKinds(value)].sort()).toEqual(kinds.sort());
  });

  it('a package with workflows is a workflow share', () => {
    expect(packageKind(new Set(['NODE_PRESET', 'WORKFLOW']))).toBe('WORKFLOW');
    expect(packageKind(new Set(['NODE_PRESET']))).toBe('NODE_PRESET');
    expect(packageKind(new Set(['PROMPT']))).toBe('PROMPT');
  });
});

describe('the WebP ladder', () => {
  it.each<[string, number, number, string, string]>([
    ['a small image at the first quality', 800, 600, '800x600@0.84', '800x600@0.84'],
    ['a large image scaled to 1600 first', 3200, 1600, '1600x800@0.84', '1600x800@0.6'],
    ['a larger one down the size steps', 2000, 2000, '1600x1600@0.84', '1120x1120@0.6'],
  ])('%s', async (_, w, h, first, chosen) => {
    const asked: string[] = [];
    const out = await compressImage('data:image/png;base64,AA', sizedCodec(w, h, asked));
    expect(asked[0]).toBe(first);
    expect(asked.at(-1)).toBe(chosen);
    const [size, quality] = chosen.split('@');
    const [cw, ch] = size!.split('x').map(Number);
    expect(out).toEqual({ dataUrl: `data:image/webp;base64,${Math.round(cw! * ch! * Number(quality))}`, width: cw, height: ch });
    expect(Math.round(cw! * ch! * Number(quality))).toBeLessThanOrEqual(850 * 1024);
  });

  it('fails when even the smallest step is too large, or the image does not decode', async () => {
    const asked: string[] = [];
    await expect(compressImage('x', sizedCodec(1600, 1600, asked, 2))).rejects.toThrow('图片压缩后仍超过 850 KB，请换一张较小的图片');
    expect(asked).toHaveLength(12);
    await expect(compressImage('broken', sizedCodec(1, 1))).rejects.toThrow('图片无法解码');
  });
});

describe('embedded images', () => {
  const png = 'data:image/png;base64,AAAA';
  const jpg = 'DATA:IMAGE/JPEG;base64,BBBB';
  it('compresses each distinct image once and replaces every occurrence', async () => {
    const seen: string[] = [];
    const out = await compressEmbeddedImages({ a: png, list: [png, { b: jpg }], c: 'data:image/gif;base64,CC' }, async (d) => {
      seen.push(d);
      return { dataUrl: `webp:${d.length}`, width: 1, height: 1 };
    });
    expect(seen).toEqual([png, jpg]);
    expect(out.imageCount).toBe(3);
    expect(out.payload).toEqual({ a: `webp:${png.length}`, list: [`webp:${png.length}`, { b: `webp:${jpg.length}` }], c: 'data:image/gif;base64,CC' });
    expect(out.embeddedPreviews).toHaveLength(2);
  });

  it('refuses more than 30 occurrences and nesting deeper than 40', async () => {
    const same = async () => ({ dataUrl: 'w', width: 1, height: 1 });
    await expect(compressEmbeddedImages(Array.from({ length: 31 }, () => png), same)).rejects.toThrow('带图 JSON 最多支持 30 张内嵌图片');
    await expect(compressEmbeddedImages(Array.from({ length: 30 }, () => png), same)).resolves.toMatchObject({ imageCount: 30 });
    let deep: unknown = 'x';
    for (let i = 0; i < 41; i++) deep = [deep];
    await expect(compressEmbeddedImages(deep, same)).rejects.toThrow('JSON 嵌套层级过深');
  });
});

describe('the submission', () => {
  const preview = { dataUrl: 'data:image/webp;base64,A', width: 2, height: 1 };
  const base: ShareForm = { mode: 'PROMPT', selected: null, prompt: '  一只在雨夜霓虹街头的猫  ', previews: [preview], title: ' 雨夜.JSON ', description: '  ', authorName: ' 安妮 ', tags: '猫, 夜景，猫  城市 a b c d e f g' };

  it('a prompt share carries its payload, one preview and at most 8 tags', () => {
    expect(formProblem(base)).toBeNull();
    expect(buildSubmission(base)).toEqual({
      kind: 'PROMPT',
      title: '雨夜.JSON',
      description: null,
      authorName: '安妮',
      tags: ['猫', '夜景', '城市', 'a', 'b', 'c', 'd', 'e'],
      fileName: '雨夜.json',
      payload: { type: 'quillory-prompt-share', version: 1, title: '雨夜.JSON', prompt: '一只在雨夜霓虹街头的猫' },
      previews: [preview],
    });
    expect(promptFileName('  .json ')).toBe('提示词分享.json');
    expect(parseTags('a,,a， b')).toEqual(['a', 'b']);
  });

  it.each<[string, Partial<ShareForm>, string]>([
    ['JSON without a package', { mode: 'JSON' }, '请先选择 JSON 文件'],
    ['a one-letter title', { title: ' a ' }, '标题和分享者名称至少填写 2 个字符'],
    ['a short prompt', { prompt: ' 太短了的提示词 ' }, '提示词内容至少填写 10 个字符'],
    ['a prompt with two previews', { previews: [preview, preview] }, '提示词分享必须上传 1 张由该提示词生成的效果图'],
  ])('%s is refused', (_, change, text) => {
    expect(formProblem({ ...base, ...change })).toBe(text);
  });

  it('a package puts the chosen previews before its own, six in all', () => {
    const own = Array.from({ length: 6 }, (_, i) => ({ ...preview, width: i + 10 }));
    const form: ShareForm = {
      ...base,
      mode: 'JSON',
      previews: [preview],
      selected: { fileName: 'pack.json', payload: { presets: [] }, kind: 'WORKFLOW', embeddedPreviews: own, imageCount: 6, compressedBytes: 10 },
    };
    const s = buildSubmission(form);
    expect(s).toMatchObject({ kind: 'WORKFLOW', fileName: 'pack.json', payload: { presets: [] } });
    expect((s.previews as unknown[]).length).toBe(6);
    expect((s.previews as Array<{ width: number }>)[0]!.width).toBe(2);
  });
});
