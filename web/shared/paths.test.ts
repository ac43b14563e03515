import { describe, expect, it } from 'vitest';

import {
  assetUrlToPath,
  byteFileUrlPath,
  decodePercentLossy,
  fileUrlToPath,
  isAudioPath,
  isBlobUrl,
  isImagePath,
  isJsonPath,
  isTextDocumentPath,
  localFileUrlPath,
  isVideoPath,
  localSourcesOfItem,
  mediaPathsFromDataTransfer,
  normalizeLocalPath,
  pathInFolder,
  toDisplaySource,
} from './paths';

describe('extension tests', () => {
  it.each([
    [isImagePath, ['a.PNG', 'b.jpeg', 'c.avif', 'd.svg'], ['a.png.txt', 'png', 'a.tiff']],
    [isVideoPath, ['a.MP4', 'b.m4v', 'c.webm'], ['a.mp3', 'b.mp4x']],
    [isAudioPath, ['a.opus', 'b.AIFF', 'c.wma'], ['a.mp4', 'b.aif']],
    [isTextDocumentPath, ['a.md', 'b.JSONL', 'c.tsx', 'd.markdown'], ['a.pdf', 'b.docx']],
  ])('%o', (test, yes, no) => {
    for (const path of yes) expect(test(path), path).toBe(true);
    for (const path of no) expect(test(path), path).toBe(false);
  });

  it.each([
    ['/a/b.json', true],
    ['/a/b.JSON\u0000\u0000', true],
    ['/a/b.json  \n', true],
    ['/a/b.jsonl', false],
    ['/a/json', false],
  ])('isJsonPath(%j) = %s', (path, expected) => expect(isJsonPath(path)).toBe(expected));

  it.each([
    ['blob:asset://localhost/1', true],
    ['BLOB:x', true],
    ['data:x', false],
  ])('isBlobUrl(%j) = %s', (text, expected) => expect(isBlobUrl(text)).toBe(expected));
});

describe('localFileUrlPath', () => {
  it.each([
    ['a UTF-8 name', 'file:///home/u/%E5%9B%BE.png', '/home/u/图.png'],
    ['a name that is not UTF-8 keeps its URL', 'file:///home/u/caf%E9.png', 'file:///home/u/caf%E9.png'],
    ['a cut character keeps its URL', 'file://localhost/x/%E5%9B.png', 'file://localhost/x/%E5%9B.png'],
    ['a malformed escape', 'file:///x/%zz.png', ''],
    ['not a file URL', 'https://example.com/%E9.png', ''],
  ])('%s', (_case, url, path) => {
    expect(localFileUrlPath(url, 'linux')).toBe(path);
  });
});

describe('pathInFolder', () => {
  it.each([
    ['a plain folder', '/home/u/out', '图 #1.png', '/', '/home/u/out/图 #1.png'],
    ['a plain folder with backslashes', 'C:\\out', 'a.png', '\\', 'C:\\out\\a.png'],
    ['a folder named by bytes', 'file:///home/d%E9p%F4t', '图 #1?.png', '/', 'file:///home/d%E9p%F4t/%E5%9B%BE%20%231%3F.png'],
    ['a folder named by bytes, its slash kept once', 'file:///home/d%E9p%F4t/', '50%.png', '/', 'file:///home/d%E9p%F4t/50%25.png'],
  ])('%s', (_case, folder, name, separator, path) => {
    expect(pathInFolder(folder, name, separator)).toBe(path);
  });
});

describe('fileUrlToPath', () => {
  it.each([
    ['unknown', 'file:///C:/Users/me/My%20Pictures/a.png', 'C:\\Users\\me\\My Pictures\\a.png'],
    ['macos', 'file:///Users/me/Pictures/a%20b.png', '/Users/me/Pictures/a b.png'],
    ['linux', 'file:///home/me/%E5%9B%BE/a.png', '/home/me/图/a.png'],
    ['linux', 'file://localhost/home/me/a.png', '/home/me/a.png'],
    ['linux', 'file://server/share/a.png', '//server/share/a.png'],
    ['windows', 'file:///C:/x/y.png', 'C:\\x\\y.png'],
    ['windows', 'file://server/share/y.png', '\\\\server\\share\\y.png'],
    ['windows', 'file://localhost/C:/x.png', 'C:\\x.png'],
    ['windows', 'file:///%3F/C:/x.png', 'C:\\x.png'],
    ['unknown', 'file://server/share/y.png', '\\\\server\\share\\y.png'],
    ['unknown', 'file:///home/me/a.png', '/home/me/a.png'],
  ])('on %s %s gives %s', (platform, url, path) => {
    expect(fileUrlToPath(url, platform)).toBe(path);
  });

  it.each([
    'https://example.com/a.png',
    '/home/me/a.png',
    'asset://localhost/%2Fa.png',
    'file:///bad%ZZ.png',
    'file:///bad%E5.png',
    '',
  ])('gives empty text for %j', (url) => {
    expect(fileUrlToPath(url, 'linux')).toBe('');
  });
});

describe('normalizeLocalPath', () => {
  it.each([
    ['  /home/me/a.png \u0000\u0000', '/home/me/a.png'],
    ['"/home/me/with space.png"', '/home/me/with space.png'],
    ['"/only-leading.png', '"/only-leading.png'],
    ['file:///home/me/a%20b.png', '/home/me/a b.png'],
    ['file:///bad%ZZ', 'file:///bad%ZZ'],
    ['\\?\\C:\\x.png', 'C:\\x.png'],
    ['?\\C:\\x.png', 'C:\\x.png'],
    ['?\\relative', '?\\relative'],
  ])('%j becomes %j', (text, path) => {
    expect(normalizeLocalPath(text, 'linux')).toBe(path);
  });
});

describe('assetUrlToPath', () => {
  it.each([
    ['the shell form of a POSIX path', 'asset://localhost/%2Fhome%2Fme%2Fa%20b.png', '/home/me/a b.png'],
    ['a lower-case encoded slash', 'asset://localhost/%2fhome%2fa.png', '/home/a.png'],
    ['a plain asset path', 'asset://localhost/home/me/a.png', '/home/me/a.png'],
    ['no host', 'asset:///home/me/a.png', '/home/me/a.png'],
    ['a Windows drive with backslashes', 'asset://localhost/C%3A%5Cx%5Ca.png', 'C:\\x\\a.png'],
    ['a Windows drive with slashes', 'http://asset.localhost/C:/x/a.png', 'C:/x/a.png'],
    ['a network path', 'https://asset.localhost/%5C%5Cserver%5Cshare%5Ca.png', '\\\\server\\share\\a.png'],
    ['a decoded double slash without the encoded form', 'asset://localhost//srv/a.png', '//srv/a.png'],
  ])('%s', (_case, url, path) => {
    expect(assetUrlToPath(url)).toBe(path);
  });

  it.each([
    'https://example.com/a.png',
    'http://asset.example.com/a.png',
    'asset://other/a.png',
    'file:///a.png',
    '/home/a.png',
    'asset://localhost/%E5',
    'not a url',
  ])('gives empty text for %j', (url) => {
    expect(assetUrlToPath(url)).toBe('');
  });
});

describe('toDisplaySource', () => {
  const convert = (path: string) => `conv:${path}`;

  it.each([
    ['', ''],
    ['data:image/png;base64,AAA', 'data:image/png;base64,AAA'],
    ['blob:asset://localhost/1', 'blob:asset://localhost/1'],
    ['asset://localhost/%2Fhome%2Fa.png', 'conv:/home/a.png'],
    ['http://asset.localhost/C:/a.png', 'conv:C:/a.png'],
    ['https://example.com/a.png', 'https://example.com/a.png'],
    ['asset://other/a.png', 'asset://other/a.png'],
    ['file:///home/me/a%20b.png', 'conv:/home/me/a b.png'],
    ['file:///bad%ZZ', 'file:///bad%ZZ'],
    ['mailto:someone@example.com', 'mailto:someone@example.com'],
    ['C:\\pics\\a.png', 'conv:C:\\pics\\a.png'],
    ['/home/me/a.png', 'conv:/home/me/a.png'],
  ])('%j shows as %j', (source, shown) => {
    expect(toDisplaySource(source, convert)).toBe(shown);
  });

  it('returns the input when the conversion throws', () => {
    expect(
      toDisplaySource('/home/a.png', () => {
        throw new Error('no');
      }),
    ).toBe('/home/a.png');
  });

  it.each([
    ['a Latin-1 name', 'file:///home/d%E9p%F4t/caf%E9.png', 'asset://localhost/%2Fhome%2Fd%E9p%F4t%2Fcaf%E9.png'],
    ['a cut character and plain ones', 'file://localhost/x/%E5%9B/a%20(1)%3F.png', "asset://localhost/%2Fx%2F%E5%9B%2Fa%20(1)%3F.png"],
    ['another host', 'file://server/%FF.png', 'file://server/%FF.png'],
  ])('shows a file named by bytes (%s) through its escapes', (_case, source, shown) => {
    expect(toDisplaySource(source)).toBe(shown);
    expect(byteFileUrlPath(source) === '').toBe(source === shown);
  });

  it('leaves a file named by bytes as it is when the conversion gives no escapes', () => {
    expect(toDisplaySource('file:///%FF.png', convert)).toBe('file:///%FF.png');
  });

  it('uses the shell conversion by default', () => {
    expect(toDisplaySource('/home/a.png')).toBe('asset://localhost/%2Fhome%2Fa.png');
    expect(assetUrlToPath(toDisplaySource('/home/a b.png'))).toBe('/home/a b.png');
  });
});

describe('decodePercentLossy', () => {
  it.each([
    ['caf%E9.png', 'caf\uFFFD.png'],
    ['%E5%9B%BE %41', '图 A'],
    ['100%', '100%'],
    ['%zz图', '%zz图'],
  ])('%j reads as %j', (text, shown) => expect(decodePercentLossy(text)).toBe(shown));
});

describe('localSourcesOfItem', () => {
  it('lists the distinct local paths of an image in order', () => {
    expect(
      localSourcesOfItem({
        type: 'image',
        path: '/cache/a.png',
        url: '/ignored/because/path.png',
        sourceUrl: 'file:///orig/a%20b.png',
        originalUrl: 'https://example.com/a.png',
        sourcePath: '/cache/a.png',
        originalPath: 'asset://localhost/%2Forig%2Fc.png',
      }),
    ).toEqual(['/cache/a.png', '/orig/a b.png', '/orig/c.png']);
  });

  it('takes the url when there is no path, and skips data, web and other schemes', () => {
    expect(
      localSourcesOfItem({
        type: 'image',
        url: 'http://asset.localhost/%2Fhome%2Fa.png',
        sourceUrl: 'data:image/png;base64,AA',
        originalUrl: 'mailto:a@b.c',
        sourcePath: '  ',
      }),
    ).toEqual(['/home/a.png']);
  });

  it('never lists the Eagle original', () => {
    expect(
      localSourcesOfItem({
        type: 'image',
        path: '/lib/images/x.info/x.png',
        sourcePath: '/cache/x.png',
        eagleSourcePath: ' "/lib/images/x.info/x.png" ',
      }),
    ).toEqual(['/cache/x.png']);
  });

  it.each([{ type: 'video', path: '/a.mp4' }, { type: 'text', path: '/a.txt' }, null])(
    'gives nothing for %j',
    (item) => expect(localSourcesOfItem(item)).toEqual([]),
  );
});

describe('mediaPathsFromDataTransfer', () => {
  function transfer({
    files = [] as string[],
    items = [] as string[],
    data = {} as Record<string, string>,
  }): DataTransfer {
    const fileWith = (path: string) => Object.assign(new File([''], path.split('/').pop()!), { path });
    return {
      files: files.map(fileWith),
      items: items.map((p) => ({ kind: 'file', getAsFile: () => fileWith(p) })),
      getData: (type: string) => data[type] ?? '',
    } as unknown as DataTransfer;
  }

  it('takes media paths from files, file items and text lines, once each, in that order', () => {
    const dt = transfer({
      files: ['/a/one.png', '/a/notes.pdf'],
      items: ['/a/two.mov', '/a/one.png'],
      data: {
        'text/uri-list': '# comment\nfile:///a/three%20x.mp3\r\nhttps://example.com/web.png\n',
        'text/plain': '  "/a/four.json"  \n\n/a/readme.txt\n/a/two.mov',
      },
    });
    expect(mediaPathsFromDataTransfer(dt)).toEqual([
      '/a/one.png',
      '/a/two.mov',
      '/a/three x.mp3',
      '/a/four.json',
    ]);
  });

  it('keeps a file named by bytes as its URL', () => {
    const dt = transfer({ data: { 'text/uri-list': 'file:///a/caf%E9.png\r\nfile:///a/%zz.png\n' } });
    expect(mediaPathsFromDataTransfer(dt)).toEqual(['file:///a/caf%E9.png']);
  });

  it('is empty without data', () => {
    expect(mediaPathsFromDataTransfer(null)).toEqual([]);
    expect(mediaPathsFromDataTransfer(transfer({}))).toEqual([]);
  });
});
