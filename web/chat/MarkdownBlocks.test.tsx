import { render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

// Every parse the answer view makes, by its text.
const parsed: string[] = [];
vi.mock('react-markdown', async (original) => {
  const real = await original<typeof import('react-markdown')>();
  return {
    ...real,
    default: (props: { children?: string }) => {
      parsed.push(props.children ?? '');
      return real.default(props);
    },
  };
});

import { Markdown, markdownBlocks } from './Markdown';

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
