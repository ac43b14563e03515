// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';

import {
  cleanImageCandidate,
  collectHtmlImageCandidates,
  decodeUriRepeatedly,
  extractWebImageDrop,
  fileExtension,
  hasImageExtension,
  isHttpUrl,
  isWebDrag,
  looksLikeImageUrl,
  normalizeImageUrl,
  rankImageCandidates,
  readFileAsDataUrl,
  scoreImageCandidate,
  splitSrcset,
  suggestWebImageName,
  unescapeScriptUrl,
  type DropData,
} from './webDrop';

const GIF_1X1 = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

function drop(flavours: Record<string, string>, files: File[] = []): DropData {
  const types = [...Object.keys(flavours), ...(files.length ? ['Files'] : [])];
  return { types, files, getData: (type) => flavours[type] ?? '' };
}

describe('extractWebImageDrop', () => {
  it('picks the full image of a search result with a lazy attribute and a 1x1 placeholder', () => {
    const html =
      '<a href="https://image.baidu.com/search/detail?ct=503316480&word=cat">' +
      `<img class="main_img" src="${GIF_1X1}" data-objurl="https://cdn.example.com/photos/cat-large.jpg"` +
      ' data-thumburl="https://t.example.com/thumb/cat-small.jpg?a=1&amp;b=2"></a>';
    const result = extractWebImageDrop(drop({ 'text/html': html }))!;
    expect(result.url).toBe('https://cdn.example.com/photos/cat-large.jpg');
    expect(result.fallbackUrls).toContain('https://t.example.com/thumb/cat-small.jpg?a=1&b=2');
    expect(result.fallbackUrls.some((u) => u.startsWith('data:'))).toBe(false);
    expect(result.fallbackUrls.some((u) => u.includes('/search/detail'))).toBe(false);
    expect(result.name).toBe('cat-large.jpg');
  });

  it('reads the image address from a percent-encoded result link in plain text', () => {
    const link =
      'https://image.baidu.com/search/detail?ct=503316480&z=0&objurl=https%3A%2F%2Fpics.example.net%2Fa%2Fsunset.png&fromurl=x';
    expect(extractWebImageDrop(drop({ 'text/plain': link }))!.url).toBe('https://pics.example.net/a/sunset.png');
    const encoded = 'https%3A%2F%2Fpics.example.net%2Fb%2Fdawn.webp%3Fw%3D1%26word%3Dsky%26pn%3D2';
    expect(normalizeImageUrl(encoded)).toBe('https://pics.example.net/b/dawn.webp?w=1');
  });

  it('ranks the last srcset entry first', () => {
    const html =
      '<img srcset="https://a.example/img/p-320.jpg 320w, https://a.example/img/p-640.jpg 640w, https://a.example/img/p-1280.jpg 1280w">';
    const result = extractWebImageDrop(drop({ 'text/html': html }))!;
    expect(result.url).toBe('https://a.example/img/p-1280.jpg');
    expect(result.fallbackUrls.slice(0, 2)).toEqual(['https://a.example/img/p-640.jpg', 'https://a.example/img/p-320.jpg']);
  });

  it('takes the file name of the download descriptor when it names the chosen address best', () => {
    const result = extractWebImageDrop(
      drop({
        DownloadURL: 'image/png:flower.png:https://files.example.org/x/y/12345?sig=abc:def',
        'text/uri-list': '# comment\nhttps://files.example.org/x/y/12345?sig=abc:def',
      }),
    )!;
    expect(result.url).toBe('https://files.example.org/x/y/12345?sig=abc:def');
    expect(result.name).toBe('flower.png');
  });

  it('suggests the name when an HTML candidate names the same address with a higher priority', () => {
    const address = 'https://files.example.org/img/view';
    const result = extractWebImageDrop(
      drop({ DownloadURL: `image/jpeg:saved.jpg:${address}`, 'text/html': `<img src="${address}">` }),
    )!;
    expect(result.url).toBe(address);
    expect(result.name).toMatch(/^网页图片_\d+$/);
  });

  it('gives nothing for a Baidu search result page alone', () => {
    expect(extractWebImageDrop(drop({ 'text/uri-list': 'https://image.baidu.com/search/index?tn=baiduimage&word=dog' }))).toBeNull();
    expect(extractWebImageDrop(null)).toBeNull();
    expect(extractWebImageDrop(drop({}))).toBeNull();
  });

  it('lists one url and six fallbacks of eight usable addresses', () => {
    const html = Array.from({ length: 8 }, (_, i) => `<img src="https://a.example/${i}.png">`).join('');
    const result = extractWebImageDrop(drop({ 'text/html': html }))!;
    expect(result.url).toBe('https://a.example/0.png');
    expect(result.fallbackUrls).toEqual([1, 2, 3, 4, 5, 6].map((i) => `https://a.example/${i}.png`));
  });

  it('lists an address found by several passes once, with its best score', () => {
    const html = '<img src="https://a.example/x.png" data-original="https://a.example/y.jpg"> https://a.example/x.png';
    const candidates = collectHtmlImageCandidates(html);
    expect(candidates.filter((c) => c.value === 'https://a.example/x.png').length).toBeGreaterThan(2);
    const ranked = rankImageCandidates(candidates.map((c, i) => ({ ...c, order: i + 1 })));
    expect(ranked).toEqual(['https://a.example/y.jpg', 'https://a.example/x.png']);
  });

  it('finds addresses in escaped script text and CSS', () => {
    const html =
      '<script>var d = {"objURL":"https:\\/\\/cdn.example.com\\/big\\u002fhero.jpg","thumbURL":"https:\\/\\/t.example.com\\/s.jpg"};</script>' +
      '<div style="background-image: url(&quot;https://bg.example.com/wall.webp&quot;)"></div>';
    const values = collectHtmlImageCandidates(html).map((c) => cleanImageCandidate(c.value));
    expect(values).toContain('https://cdn.example.com/big/hero.jpg');
    expect(values).toContain('https://bg.example.com/wall.webp');
    expect(extractWebImageDrop(drop({ 'text/html': html }))!.url).toBe('https://cdn.example.com/big/hero.jpg');
  });
});

describe('scores and tests', () => {
  it.each([
    ['https://a.example/p/photo.jpg', 75, 75 + 100 + 80 + 5],
    ['https://a.example/p/placeholder.jpg', 75, 75 + 100 + 80 + 5 - 80],
    ['http://a.example/page', 75, 75],
    ['https://img2.baidu.com/it/u=1,2', 0, 80 + 200 + 5],
    ['https://image.baidu.com/search/detail/', 500, -10000],
    [GIF_1X1, 300, 100],
    [`data:image/png;base64,${'A'.repeat(200)}`, 10, 100],
    ['', 10, -Infinity],
  ])('scoreImageCandidate(%s, %s) = %s', (address, priority, score) => {
    expect(scoreImageCandidate(address, priority)).toBe(score);
  });

  it.each([
    ['https://tse1.mm.bing.net/th/id/OIP.abc?pid=Api', true],
    ['https://www.bing.com/images/search?q=x', true],
    ['https://hbimg.huabanimg.com/abcdef', true],
    ['https://huaban.com/pins/123456/', true],
    ['https://huaban.com/boards/1/', false],
    ['https://x.example/get?format=webp', true],
    ['https://x.example/get;type=image%2Fpng', true],
    ['https://x.example/render?f=pdf', false],
    ['https://x.example/files/thing', false],
    ['ftp://x.example/a.png', false],
  ])('looksLikeImageUrl(%s) is %s', (text, expected) => {
    expect(looksLikeImageUrl(text)).toBe(expected);
  });

  it.each([
    ['https://a/b.JPEG?x=1', true],
    ['https://a/b.png!thumb', true],
    ['https://a/b.pngs', false],
    ['https://a/b#x.png', false],
  ])('hasImageExtension(%s) is %s', (text, expected) => {
    expect(hasImageExtension(text)).toBe(expected);
  });

  it('decodes and unescapes', () => {
    expect(decodeUriRepeatedly(' https%253A%252F%252Fa ')).toBe('https://a');
    expect(decodeUriRepeatedly('100%')).toBe('100%');
    expect(unescapeScriptUrl('https:\\/\\/a\\u002Fb\\u0026c=\\"d')).toBe('https://a/b&c="d');
    expect(splitSrcset('//a/1.png 1x,  https://b/2.png 2x, data:image/png;base64,AAA')).toEqual(['//a/1.png', 'https://b/2.png', 'data:image/png;base64,AAA']);
    expect(cleanImageCandidate('("//cdn.example/i.png");')).toBe('https://cdn.example/i.png');
    expect(cleanImageCandidate('javascript:alert(1)')).toBe('');
  });

  it('file names and extensions', () => {
    expect(fileExtension('C:\\x\\Photo.JPG?x#y')).toBe('jpg');
    expect(fileExtension('/a/b')).toBe('');
    expect(isHttpUrl(' https://a ')).toBe(true);
    expect(isHttpUrl('https://a b')).toBe(false);
    expect(suggestWebImageName('https://a.example/docs/report', 42)).toBe('report_42');
    expect(suggestWebImageName('https://a.example/docs/report.pdf', 42)).toBe('网页图片_42');
    expect(suggestWebImageName('https://a.example/img/%E7%8C%AB.png', 42)).toBe('猫.png');
    expect(suggestWebImageName('https://a.example/images/view', 42)).toBe('网页图片_42');
    expect(suggestWebImageName('data:image/png;base64,AA', 42)).toBe('网页图片_42.png');
  });
});

describe('web drags and dropped files', () => {
  it.each([
    [{ 'text/html': '<b>x</b>' }, [], true],
    [{ 'text/plain': 'hello' }, [], true],
    [{ 'text/plain': 'hello' }, [new File(['x'], 'a.txt')], false],
    [{}, [new File(['x'], 'a.png', { type: 'image/png' })], false],
  ] as const)('isWebDrag(%j)', (flavours, files, expected) => {
    expect(isWebDrag(drop(flavours as Record<string, string>, [...files]))).toBe(expected);
  });

  it('reads an image file as a data URL and refuses other files', async () => {
    await expect(readFileAsDataUrl(new File([new Uint8Array([1, 2])], 'a.png', { type: 'image/png' }))).resolves.toMatch(/^data:image\/png;base64,/);
    await expect(readFileAsDataUrl(new File(['x'], 'a.txt', { type: 'text/plain' }))).rejects.toThrow('Dragged file is not an image data URL');
  });
});
