import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

const openUrl = vi.fn(async (url: string) => {
  void url;
});
vi.mock('../shared/shell/plugins', () => ({ opener: { openUrl: (url: string) => openUrl(url) } }));

import { Markdown } from './Markdown';

// A finished answer is drawn from the cache once drawn: its second drawing is the one checked.
describe.each([
  ['streamed', false],
  ['finished, drawn again', true],
])('answers as Markdown, %s', (_form, whole) => {
  function draw(text: string) {
    if (whole) render(<Markdown text={text} whole />).unmount();
    return render(<Markdown text={text} whole={whole} />).container;
  }

  it.each([
    ['a remote image becomes a link and is never fetched', '![leak](https://evil.example/p.png?d=secret)', 0, 'https://evil.example/p.png?d=secret'],
    ['an http image too', '![x](http://evil.example/p.png)', 0, 'http://evil.example/p.png'],
    ['inline data is drawn', '![dot](data:image/png;base64,AAAA)', 1, null],
    ['a local file is drawn', '![local](/home/me/p.png)', 1, null],
    ['an asset address is drawn', '![a](asset://localhost/%2Fhome%2Fme%2Fp.png)', 1, null],
  ])('%s', (_name, text, images, link) => {
    const root = draw(text);
    expect(root.querySelectorAll('img')).toHaveLength(images);
    for (const img of root.querySelectorAll('img')) expect(img.getAttribute('src') ?? '').not.toMatch(/^https?:/);
    const a = root.querySelector('a');
    expect(a?.getAttribute('href') ?? null).toBe(link);
  });

  it('a remote image is drawn by nothing even inside a link or a table', () => {
    const root = draw('| a |\n|---|\n| ![t](https://h/t.png) |\n\n[![b](https://h/b.png)](https://h/page)');
    expect(root.querySelectorAll('img')).toHaveLength(0);
    expect(root.querySelector('.chat-md__table table')).not.toBeNull();
  });

  it('raw HTML is ignored', () => {
    const root = draw('before <img src="https://h/x.png"> <b>bold</b> after');
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('b')).toBeNull();
  });

  it('web links open in the system browser; other links are plain text', () => {
    const root = draw('[site](https://example.com/a) and [mail](mailto:a@b.c) and [file](file:///etc/passwd)');
    const links = root.querySelectorAll('a');
    expect(links).toHaveLength(1);
    fireEvent.click(links[0]);
    expect(openUrl).toHaveBeenCalledWith('https://example.com/a');
    expect(root.textContent).toContain('mail');
    expect(root.textContent).toContain('file');
  });

  it('GFM: tables, task lists, strike-through, autolinks, and every line break shown', () => {
    const root = draw('~~gone~~\n- [x] done\n\nline one\nline two\n\nsee https://example.org');
    expect(root.querySelector('del')?.textContent).toBe('gone');
    expect(root.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(root.querySelectorAll('br').length).toBeGreaterThan(0);
    expect(root.querySelector('a')?.getAttribute('href')).toBe('https://example.org');
  });

  it('code blocks have a head with the language and a copy button', () => {
    const root = draw('```ts\nconst a = 1;\n```\n\n```\nplain\n```');
    const heads = [...root.querySelectorAll('.chat-md__code-head span')].map((s) => s.textContent);
    expect(heads).toEqual(['ts', '代码']);
    expect(root.querySelectorAll('[data-chat-code] button')[0].textContent).toBe('复制');
  });
});
