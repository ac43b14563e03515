import { render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

// Every parse the answer view makes, by its text.
vi.mock('markdown-it', () => import('./testing/countedParser'));

import { parsed } from './testing/countedParser';

import { DRAWN_LIMIT, DrawnCache, drawnAnswers, LONG_PIECE, Markdown, markdownBlocks, paragraphPieces, SEGMENT_LENGTH } from './Markdown';

const cases: Array<[string, string]> = [
  ['paragraphs', 'one\n\ntwo\nthree\n\n\nfour'],
  ['a loose list stays one list', '- a\n\n- b\n\n  more of b\n\n- c\n\nafter'],
  ['an ordered list', '1. a\n\n2. b\n\n3. c'],
  ['a fence holding blank lines', '```ts\nconst a = 1;\n\n\nconst b = 2;\n```\n\nafter'],
  ['a tilde fence not closed by backticks', '~~~\nx\n\n```\n\ny\n~~~\n\nz'],
  ['an unclosed fence', 'text\n\n```\nopen\n\nstill code'],
  ['indented code after a paragraph', 'para\n\n    code one\n\n    code two\n\nend'],
  ['a table and a quote', '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n> more\n\n> second'],
  ['headings and a rule', '# Title\n\ntext\n\n---\n\n## Sub\n\n- [x] done\n- [ ] not'],
  ['a link definition used above it', 'see [here][r]\n\n[r]: https://example.com'],
  ['a footnote', 'note[^1]\n\n[^1]: the note'],
];

function html(node: React.ReactElement): string {
  return render(node).container.innerHTML;
}

describe('answers drawn block by block', () => {
  it.each(cases)('%s: the blocks draw what the whole text draws', (_name, text) => {
    // A link definition (which draws nothing) makes the view parse the text whole.
    const whole = html(<Markdown text={`[unused]: https://example.invalid\n\n${text}`} />);
    const blocks = html(<Markdown text={text} />);
    const tidy = (s: string) => s.replace(/>\n</g, '><');
    expect(tidy(blocks)).toBe(tidy(whole));
  });

  it.each(cases)('%s: a finished answer is parsed once, drawing the same', (_name, text) => {
    const blocks = html(<Markdown text={text} />);
    parsed.length = 0;
    const whole = html(<Markdown text={text} whole />);
    expect(parsed).toEqual([text]);
    const tidy = (s: string) => s.replace(/>\n</g, '><');
    expect(tidy(whole)).toBe(tidy(blocks));
  });

  it('cuts at blank lines outside code, keeping lists and continuations together', () => {
    expect(markdownBlocks('a\n\nb')).toEqual(['a\n', 'b']);
    expect(markdownBlocks('- a\n\n- b\n\nc')).toEqual(['- a\n\n- b\n', 'c']);
    expect(markdownBlocks('```\nx\n\ny\n```\n\nz')).toEqual(['```\nx\n\ny\n```\n', 'z']);
    expect(markdownBlocks('p\n\n    code')).toEqual(['p\n\n    code']);
    expect(markdownBlocks('a\n\n[r]: https://x')).toEqual(['a\n\n[r]: https://x']);
    expect(markdownBlocks('')).toEqual(['']);
  });

  it('a growing answer parses only its last block again', () => {
    const head = '# 标题\n\n第一段 **粗体**\n\n- 一\n- 二\n\n';
    const view = render(<Markdown text={`${head}第三段`} />);
    parsed.length = 0;
    view.rerender(<Markdown text={`${head}第三段，更长`} />);
    view.rerender(<Markdown text={`${head}第三段，更长。\n\n第四段`} />);
    expect(parsed).toEqual(['第三段，更长', '第三段，更长。\n', '第四段']);
    expect(view.container.querySelector('h1')?.textContent).toBe('标题');
    expect(view.container.querySelectorAll('li')).toHaveLength(2);
  });
});

describe('a long paragraph line drawn piece by piece', () => {
  const words = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `word${from + i}`).join(' ');
  const han = (n: number) => '这是一段没有空格的中文句子'.repeat(n);
  const lines: Array<[string, string]> = [
    ['words, bold at the end', `${words(150)} **bold end**`],
    ['words with a link in the middle', `${words(80)} [a link](https://example.com/x) ${words(80, 80)}`],
    ['emphasis opened early, closed late', `${words(10)} *open ${words(120)} close* ${words(20)}`],
    ['Chinese with an address running on in Chinese', `${han(30)} https://example.com/路径${han(30)}中文 ${han(10)}`],
    ['Chinese with www', `${han(30)}www.example.com/中文${han(30)}`],
    ['runs of spaces and tabs', `${words(60)}    \t  ${words(60, 60)}  \t${words(30)}`],
    ['a digit, a hash and a dash after spaces', `${words(60)} 1. ${words(40)} # ${words(40)} - ${words(40)} 2) end`],
    ['the streamed form', Array.from({ length: 80 }, (_, i) => `⟨${i}:1734567890123⟩`).join(' ')],
    ['intraword underscores and an entity late', `${words(70)} snake_case_name ${words(40)} &amp; ${words(10)}`],
  ];

  it.each(lines)('%s: draws what the whole line draws', (_name, line) => {
    expect(line.length).toBeGreaterThan(2 * SEGMENT_LENGTH);
    const whole = html(<Markdown text={`[unused]: https://example.invalid\n\n${line}`} />);
    const pieces = html(<Markdown text={line} />);
    const tidy = (s: string) => s.replace(/>\n</g, '><');
    expect(tidy(pieces)).toBe(tidy(whole));
  });

  it.each([
    ['words', words(150)],
    ['Chinese', han(60)],
  ])('%s are cut', (_name, line) => {
    paragraphPieces(`Other ${words(150)}`);
    const all = paragraphPieces(line)!;
    expect(all.length).toBeGreaterThan(1);
    expect(all.join('')).toBe(line);
  });

  // Growing by a few characters at a time, or by whole deltas as an answer streams: the earlier
  // pieces stand, the last one is only grown unless a piece is added after it (or it grew long),
  // and the pieces draw what the whole line draws.
  const streamed = Array.from({ length: 120 }, (_, i) => `⟨${i}:1734567890123⟩ `).join('');
  it.each([...lines, ['deltas', streamed] as [string, string]])('%s: cut while it grows', (_name, line) => {
    for (const step of [5, 19, 37]) {
      paragraphPieces(`Other ${words(150)}`);
      let before: string[] | null = null;
      for (let end = 2 * SEGMENT_LENGTH; end < line.length + step; end += step) {
        // other answers drawn between two steps (parsed ahead, or drawn elsewhere) change nothing
        if (step === 19) paragraphPieces(`Other ${words(150)}`);
        const now = paragraphPieces(line.slice(0, end));
        if (before && now) {
          expect(now.slice(0, before.length - 1)).toEqual(before.slice(0, -1));
          const last = before[before.length - 1];
          if (now.length > before.length && now[before.length - 1].length < LONG_PIECE) expect(now[before.length - 1].trimEnd()).toBe(last.trimEnd());
        }
        before = now;
      }
      if (!before) continue;
      expect(before.join('')).toBe(line.trimEnd());
      const tidy = (s: string) => s.replace(/>\n</g, '><');
      expect(tidy(html(<Markdown text={line} />))).toBe(tidy(html(<Markdown text={`[unused]: https://example.invalid\n\n${line}`} />)));
    }
  });

  it('a line cut afresh when it is not the last one grown', () => {
    const line = words(150);
    const cut = line.length - paragraphPieces(line)!.at(-1)!.length;
    const changed = `${line.slice(0, cut)}#${line.slice(cut + 1)}`;
    const resumed = paragraphPieces(changed);
    paragraphPieces(`Other ${words(150)}`);
    expect(resumed).toEqual(paragraphPieces(changed));
  });

  it.each([
    ['short', words(20)],
    ['two lines', `${words(80)}\n${words(80)}`],
    ['a list item', `- ${words(150)}`],
    ['opened by emphasis', `**${words(150)}**`],
  ])('%s: not cut', (_name, text) => expect(paragraphPieces(text)).toBeNull());

  it('streaming one paragraph of 600 deltas parses a bounded multiple of its text, not all of it at every delta', () => {
    let text = '';
    const view = render(<Markdown text={text} />);
    parsed.length = 0;
    for (let i = 0; i < 600; i++) {
      text += `⟨${i}:1734567890123⟩ `;
      view.rerender(<Markdown text={text} />);
    }
    const chars = parsed.reduce((a, t) => a + t.length, 0);
    // the whole line parsed at every delta would be about 300 times its length
    expect(chars).toBeLessThan(2 * SEGMENT_LENGTH * 600 + 2 * text.length);
    expect(view.container.querySelectorAll('p')).toHaveLength(1);
    expect(view.container.textContent).toBe(text.trim());
  });
});

describe('finished answers drawn again', () => {
  const long = Array.from({ length: 150 }, (_, i) => `word${i}`).join(' ');
  const texts: Array<[string, string]> = [...cases, ['a long paragraph line', `${long} **end**`]];

  it.each(texts)('%s: mounted anew, drawn the same without a parse', (_name, text) => {
    const first = render(<Markdown text={text} whole />);
    const drawn = first.container.innerHTML;
    first.unmount();
    parsed.length = 0;
    expect(render(<Markdown text={text} whole />).container.innerHTML).toBe(drawn);
    expect(parsed).toEqual([]);
  });

  it('the cache holds the answers drawn last, within its weight', () => {
    const answers = Array.from({ length: 700 }, (_, i) => `回答 ${i} ${'要点'.repeat(i % 100)}`);
    const total = answers.reduce((a, t) => a + t.length, 0);
    expect(total).toBeGreaterThan(DRAWN_LIMIT);
    for (const text of answers) render(<Markdown text={text} whole />).unmount();
    expect(drawnAnswers.weight).toBeLessThanOrEqual(DRAWN_LIMIT);
    expect(drawnAnswers.size).toBeLessThan(answers.length);
    parsed.length = 0;
    render(<Markdown text={answers.at(-1)!} whole />).unmount();
    expect(parsed).toEqual([]);
    render(<Markdown text={answers[0]} whole />).unmount();
    expect(parsed).toEqual([answers[0]]);
  });

  it.each([
    ['the least recently used goes first', ['a', 'b', 'c', 'get a', 'd'], ['a', 'c', 'd']],
    ['a text set again is held once', ['a', 'a', 'b', 'c'], ['a', 'b', 'c']],
    ['a text heavier than the limit is not held', ['a', 'x'.repeat(600)], ['a']],
  ])('%s', (_name, steps, held) => {
    // room for three ten-character texts
    const cache = new DrawnCache<number>(3 * (10 + 128));
    const pad = (k: string) => (k.length === 1 ? k.repeat(10) : k);
    steps.forEach((step, i) => (step.startsWith('get ') ? cache.get(pad(step.slice(4))) : cache.set(pad(step), i)));
    expect(['a', 'b', 'c', 'd', 'x'.repeat(600)].filter((k) => cache.get(pad(k)) !== undefined)).toEqual(held);
    expect(cache.size).toBe(held.length);
    expect(cache.weight).toBe(held.length * (10 + 128));
  });
});
