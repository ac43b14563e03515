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

  // What each construct draws, element by element (white space between blocks aside).
  it.each([
    ['nested emphasis', '***a*** **b *c* d** *e **f** g* _h_ __i__', '<p><em><strong>a</strong></em> <strong>b <em>c</em> d</strong> <em>e <strong>f</strong> g</em> <em>h</em> <strong>i</strong></p>'],
    ['intraword underscores stay text', 'snake_case_name and 2*3*4', '<p>snake_case_name and 2<em>3</em>4</p>'],
    ['an ordered list keeps its start', '3. three\n4. four\n\n0) zero', '<ol start="3"><li>three</li><li>four</li></ol><ol start="0"><li>zero</li></ol>'],
    ['a list from one', '1. a\n1. b', '<ol><li>a</li><li>b</li></ol>'],
    ['nested lists', '- a\n  - b\n    1. c\n- d', '<ul><li>a<ul><li>b<ol><li>c</li></ol></li></ul></li><li>d</li></ul>'],
    ['a loose list has paragraphs', '- a\n\n- b', '<ul><li><p>a</p></li><li><p>b</p></li></ul>'],
    ['headings', '# a\n## b `c`\n###### f\n\nSetext\n===', '<h1>a</h1><h2>b <code>c</code></h2><h6>f</h6><h1>Setext</h1>'],
    ['block quotes, nested', '> q\n> r\n>\n> s\n> > t', '<blockquote><p>q<br>\nr</p><p>s</p><blockquote><p>t</p></blockquote></blockquote>'],
    ['rules', 'a\n\n---\n\n***\n\n___', '<p>a</p><hr><hr><hr>'],
    ['inline code with backticks', 'x ``a ` b`` and ` c ` and `*d*`', '<p>x <code>a ` b</code> and <code>c</code> and <code>*d*</code></p>'],
    ['entities as text', '&amp; &lt; &copy; &#35; &#x41; &bogus; &', '<p>&amp; &lt; © # A &amp;bogus; &amp;</p>'],
    ['escapes', '\\* \\_ \\# \\\\ \\[x\\]', '<p>* _ # \\ [x]</p>'],
    ['a link with a title draws no title', '[t](https://e.example/a "The title")', '<p><a href="https://e.example/a" class="chat-md__link">t</a></p>'],
    ['a link by reference', '[r][x]\n\n[x]: https://e.example/r "T"', '<p><a href="https://e.example/r" class="chat-md__link">r</a></p>'],
    ['an address percent-encoded as written', '[y](<https://e.example/a b>) [z](https://例子.测试/路)', '<p><a href="https://e.example/a%20b" class="chat-md__link">y</a> <a href="https://%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95/%E8%B7%AF" class="chat-md__link">z</a></p>'],
    ['other links are plain text', '[a](./b.md) [c](#d) [e](javascript:alert(1)) [f]()', '<p><span class="chat-md__plain-link">a</span> <span class="chat-md__plain-link">c</span> <span class="chat-md__plain-link">e</span> <span class="chat-md__plain-link">f</span></p>'],
    ['raw inline HTML leaves its text', 'before <img src="https://h/x.png"> <b>bold</b> <br> after', '<p>before  bold  after</p>'],
    ['a raw HTML block draws nothing', '<div>\nblock <b>html</b>\n</div>\n\nafter', '<p>after</p>'],
    ['strike-through by one or two tildes, not three', '~a~ ~~b **c**~~ ~~~d~~~ ~e~~', '<p><del>a</del> <del>b <strong>c</strong></del> ~~~d~~~ ~e~~</p>'],
    [
      'task list items, checked or not, and what is not one',
      '- [x] a\n- [ ] b\n- [X] c\n- [ ]\n- [y] d\n- [x]e',
      '<ul class="contains-task-list"><li class="task-list-item"><input type="checkbox" disabled="" checked=""> a</li><li class="task-list-item"><input type="checkbox" disabled=""> b</li><li class="task-list-item"><input type="checkbox" disabled="" checked=""> c</li><li>[ ]</li><li>[y] d</li><li>[x]e</li></ul>',
    ],
    ['a loose task list and an ordered one', '- [x] a\n\n- [ ] b\n\n1. [ ] c\n2. d', '<ul class="contains-task-list"><li class="task-list-item"><p><input type="checkbox" disabled="" checked=""> a</p></li><li class="task-list-item"><p><input type="checkbox" disabled=""> b</p></li></ul><ol class="contains-task-list"><li class="task-list-item"><input type="checkbox" disabled=""> c</li><li>d</li></ol>'],
    ['a task item going on below', '- [ ] *a*\n  b', '<ul class="contains-task-list"><li class="task-list-item"><input type="checkbox" disabled=""> <em>a</em><br>\nb</li></ul>'],
    [
      'a table, aligned, with a short row',
      '| a | b | c |\n|:--|:-:|--:|\n| 1 | **2** | `3 \\| 4` |\n| 5 |',
      '<div class="chat-md__table"><table><thead><tr><th style="text-align: left;">a</th><th style="text-align: center;">b</th><th style="text-align: right;">c</th></tr></thead><tbody><tr><td style="text-align: left;">1</td><td style="text-align: center;"><strong>2</strong></td><td style="text-align: right;"><code>3 | 4</code></td></tr><tr><td style="text-align: left;">5</td><td style="text-align: center;"></td><td style="text-align: right;"></td></tr></tbody></table></div>',
    ],
    ['every line break', 'a\nb  \nc\\\nd', '<p>a<br>\nb<br>\nc<br>\nd</p>'],
    ['an image described with emphasis', '![a *b* `c`](/home/me/p.png "t")', '<p><img class="chat-md__image" src="asset://localhost/%2Fhome%2Fme%2Fp.png" alt="a b c" loading="lazy"></p>'],
    ['a remote image without a description shows its address', '![](https://h/p.png)', '<p><a href="https://h/p.png" class="chat-md__link"><span data-chat-remote-image="">https://h/p.png</span></a></p>'],
    ['a relative image is plain text', '![r](pic.png)', '<p><span class="chat-md__plain-link">r</span></p>'],
    ['code in a list and in a quote', '- ```\n  x\n  ```\n\n> ```\n> y\n> ```', '<ul><li><div class="chat-md__code" data-chat-code=""><div class="chat-md__code-head"><span>代码</span><button type="button">复制</button></div><pre><code>x\n</code></pre></div></li></ul><blockquote><div class="chat-md__code" data-chat-code=""><div class="chat-md__code-head"><span>代码</span><button type="button">复制</button></div><pre><code>y\n</code></pre></div></blockquote>'],
    [
      'footnotes, numbered by first reference, each reference drawn as plain text',
      'a[^n] b[^n] c[^2] d[^none] e^[inline]\n\n[^n]: first *note*\n[^2]: second\n[^unused]: never',
      '<p>a<sup><span class="chat-md__plain-link">1</span></sup> b<sup><span class="chat-md__plain-link">1</span></sup> c<sup><span class="chat-md__plain-link">2</span></sup> d[^none] e^[inline]</p><section data-footnotes="true" class="footnotes"><h2 class="sr-only" id="footnote-label">Footnotes</h2><ol><li id="user-content-fn-n"><p>first <em>note</em> <span class="chat-md__plain-link">↩</span> <span class="chat-md__plain-link">↩<sup>2</sup></span></p></li><li id="user-content-fn-2"><p>second <span class="chat-md__plain-link">↩</span></p></li></ol></section>',
    ],
  ])('%s', (_name, text, expected) => {
    const root = draw(text).firstElementChild!;
    expect(root.innerHTML.replace(/>\n</g, '><')).toBe(expected);
  });

  // GFM's autolink literals: http(s)://, www. and e-mail addresses (drawn as plain text), never a
  // bare file or host name. Each case: the links' addresses, their texts, the plain e-mail texts.
  it.each([
    ['a web address, its closing dot left out', 'see https://example.com/path?q=1.', ['https://example.com/path?q=1'], ['https://example.com/path?q=1'], []],
    ['www.', 'www.example.com/a and WWW.EXAMPLE.ORG', ['http://www.example.com/a', 'http://WWW.EXAMPLE.ORG'], ['www.example.com/a', 'WWW.EXAMPLE.ORG'], []],
    ['in parentheses and before a question mark', '(https://example.com/b) https://example.com/c?', ['https://example.com/b', 'https://example.com/c'], ['https://example.com/b', 'https://example.com/c'], []],
    ['balanced parentheses stay in', 'www.example.com/path_(x)', ['http://www.example.com/path_(x)'], ['www.example.com/path_(x)'], []],
    ['emphasis marks after it', 'https://example.com/**bold** and **https://example.org**', ['https://example.com/**bold', 'https://example.org'], ['https://example.com/**bold', 'https://example.org'], []],
    ['a port, and a text kept as written', 'http://localhost:8080/x https://e.example/a%20b', ['http://localhost:8080/x', 'https://e.example/a%20b'], ['http://localhost:8080/x', 'https://e.example/a%20b'], []],
    ['file and host names are text', 'README.md main.cpp notes.txt index.html example.com/x google.com node.js v1.2.3 e.g. 3.14', [], [], []],
    ['ftp and schema-relative addresses are text', 'ftp://files.example.com and //cdn.example.com/x', [], [], []],
    ['e-mail addresses', 'mail a@b.co or user.name+tag@example.org, not user@localhost', [], [], ['a@b.co', 'user.name+tag@example.org']],
    ['angle autolinks', '<https://angle.example/x> <mailto:a@b.co>', ['https://angle.example/x'], ['https://angle.example/x'], ['mailto:a@b.co']],
    ['not within a link or code', '[https://inner.example](https://outer.example) `https://code.example`', ['https://outer.example'], ['https://inner.example'], []],
    ['after CJK text', '请看https://example.com/路径。', ['https://example.com/%E8%B7%AF%E5%BE%84%E3%80%82'], ['https://example.com/路径。'], []],
    ['www. with any last label', 'www.example.test and www.example', ['http://www.example.test', 'http://www.example'], ['www.example.test', 'www.example'], []],
    ['opened after a letter it is text, after a digit not', 'xhttps://a.example 1https://b.example', ['https://b.example'], ['https://b.example'], []],
    ['a trailing entity, bracket or quote left out', 'https://a.example/x&amp; https://a.example/z] https://a.example/"q"', ['https://a.example/x', 'https://a.example/z', 'https://a.example/%22q'], ['https://a.example/x', 'https://a.example/z', 'https://a.example/"q'], []],
    ['an underscore in the last labels of the host', 'www.a_b.example http://a_b.example/ https://ex-ample.com', ['https://ex-ample.com'], ['https://ex-ample.com'], []],
    ['within emphasis and strike-through', '*www.example.com* _https://a.example_ ~www.x.example~', ['http://www.example.com', 'https://a.example', 'http://www.x.example'], ['www.example.com', 'https://a.example', 'www.x.example'], []],
    ['e-mail addresses end in a letter', 'a@b.c1 a@b.c_ x/a@b.co a.b@c.d.example, x+y@z.io!', [], [], ['a@b.co', 'a.b@c.d.example', 'x+y@z.io']],
  ])('autolinks: %s', (_name, text, hrefs, texts, plain) => {
    const root = draw(text);
    const links = [...root.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(hrefs);
    expect(links.map((a) => a.textContent)).toEqual(texts);
    expect([...root.querySelectorAll('.chat-md__plain-link')].map((s) => s.textContent)).toEqual(plain);
  });

  it('code blocks have a head with the language and a copy button', () => {
    const root = draw('```ts\nconst a = 1;\n```\n\n```\nplain\n```');
    const heads = [...root.querySelectorAll('.chat-md__code-head span')].map((s) => s.textContent);
    expect(heads).toEqual(['ts', '代码']);
    expect(root.querySelectorAll('[data-chat-code] button')[0].textContent).toBe('复制');
  });
});
