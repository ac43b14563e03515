import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { browserGalleryApi, type GlimraSpaceApi } from './glimraSpace';
import { GlimraSpaceWindow } from './GlimraSpaceWindow';

const ITEMS = [
  { id: 'p1', kind: 'PROMPT', title: '夜景', description: null, authorName: '安', createdAt: '2026-01-02T03:04:05Z', tags: ['城市'], previews: [{ id: 'a', url: 'https://img/a.png' }, { id: 'b', url: 'https://img/b.png' }], prompt: '', downloadCount: 2 },
  { id: 'w1', kind: 'WORKFLOW', title: '流程', description: '说明', authorName: '乙', createdAt: 'bad', tags: [], previews: [], downloadCount: 5 },
];

function fakeApi(over: Partial<GlimraSpaceApi> = {}) {
  const calls: string[] = [];
  const api: GlimraSpaceApi = {
    list: async (kind, query) => {
      calls.push(`list ${kind}|${query}`);
      return { items: ITEMS };
    },
    download: async (id) => {
      calls.push(`download ${id}`);
      return { type: 'quillory-prompt-share', version: 1, title: '夜景', prompt: '  霓虹夜景  ' };
    },
    submit: async () => ({}),
    ...over,
  };
  return { api, calls };
}

const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

afterEach(() => vi.restoreAllMocks());

describe('the Glimra-space panel', () => {
  it('loads once, filters by kind with the search text, and sums the header figures', async () => {
    const { api, calls } = fakeApi();
    const { container } = render(<GlimraSpaceWindow api={api} onAddToCanvas={() => ''} />);
    expect(container.querySelectorAll('[data-glimra-placeholder]')).toHaveLength(6);
    await settle();
    expect(container.querySelector('[data-glimra-figures]')!.textContent).toBe('2 份公开资源 · 7 次添加');
    fireEvent.change(screen.getByPlaceholderText('搜索标题、作者或标签'), { target: { value: ' 夜 ' } });
    fireEvent.click(container.querySelector('[data-glimra-filter="NODE_PRESET"]')!);
    await settle();
    fireEvent.click(screen.getByText('搜索'));
    await settle();
    expect(calls).toEqual(['list |', 'list NODE_PRESET| 夜 ', 'list NODE_PRESET| 夜 ']);
    expect([...container.querySelectorAll('[data-glimra-filter]')].map((b) => b.textContent)).toEqual(['全部', '工作流', '节点预设', '提示词']);
  });

  it('cycles previews and shows the fallbacks of a card', async () => {
    const { api } = fakeApi();
    const { container } = render(<GlimraSpaceWindow api={api} onAddToCanvas={() => ''} />);
    await settle();
    const card = container.querySelector('[data-glimra-item="p1"]')!;
    expect(card.querySelector('[data-glimra-preview-position]')!.textContent).toBe('1 / 2');
    fireEvent.click(card.querySelector('[aria-label="下一张展示图"]')!);
    fireEvent.click(card.querySelector('[aria-label="下一张展示图"]')!);
    expect(card.querySelector('img')!.getAttribute('src')).toBe('https://img/a.png');
    fireEvent.click(card.querySelector('[aria-label="上一张展示图"]')!);
    expect(card.querySelector('[data-glimra-preview-position]')!.textContent).toBe('2 / 2');
    const workflow = container.querySelector('[data-glimra-item="w1"]')!;
    expect(workflow.textContent).toContain('暂无展示图');
    expect(workflow.textContent).toContain('说明');
    expect(workflow.textContent).not.toContain('·');
    expect(card.textContent).toContain('作者没有填写额外说明。');
  });

  it('copies a prompt the list lacks by downloading it and counting one more', async () => {
    const { api, calls } = fakeApi();
    const writes: string[] = [];
    const { container } = render(<GlimraSpaceWindow api={api} onAddToCanvas={() => ''} writeClipboard={async (t) => void writes.push(t)} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-copy="p1"]')!);
    await settle();
    expect(calls).toContain('download p1');
    expect(writes).toEqual(['霓虹夜景']);
    expect(container.querySelector('[data-glimra-message]')!.textContent).toContain('已复制「夜景」的提示词');
    expect(container.querySelector('[data-glimra-add="p1"]')!.textContent).toBe('添加到画布 3');
  });

  it('adds an item through the handler, marks it added and closes when embedded', async () => {
    const { api } = fakeApi();
    const added: unknown[] = [];
    const onClose = vi.fn();
    const { container } = render(
      <GlimraSpaceWindow embedded api={api} onClose={onClose} onAddToCanvas={(item, value) => (added.push([item.id, value]), '已放好')} />,
    );
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-add="w1"]')!);
    expect(container.querySelector('[data-glimra-add="w1"]')!.textContent).toBe('添加中… 5');
    await settle();
    expect(added).toEqual([['w1', { type: 'quillory-prompt-share', version: 1, title: '夜景', prompt: '  霓虹夜景  ' }]]);
    expect(container.querySelector('[data-glimra-add="w1"]')!.textContent).toBe('已添加 6');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the download command', { download: () => Promise.reject('Glimra资源读取失败：连接被拒绝') }, 'Glimra资源读取失败：连接被拒绝'],
    ['a failure without words', { download: () => Promise.reject(new Error('')) }, '添加到画布失败'],
  ])('a failure of %s shows its own text', async (_, over, shown) => {
    const { api } = fakeApi(over as Partial<GlimraSpaceApi>);
    const { container } = render(<GlimraSpaceWindow api={api} onAddToCanvas={() => 'x'} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-add="w1"]')!);
    await settle();
    const bar = container.querySelector('[data-glimra-message="error"]')!;
    expect(bar.textContent).toContain(shown);
    expect(container.querySelector('[data-glimra-add="w1"]')!.hasAttribute('disabled')).toBe(false);
  });

  it('a browser preview without a canvas says so; Escape closes the panel', async () => {
    const { api } = fakeApi();
    const onClose = vi.fn();
    const { container } = render(<GlimraSpaceWindow api={api} onClose={onClose} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-add="w1"]')!);
    expect(container.querySelector('[data-glimra-message="error"]')!.textContent).toContain('浏览器预览无法连接画布，请在Quillory应用内使用');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('the gallery outside the application', () => {
  it('sends the three requests to the cloud and reads failures', async () => {
    const seen: Array<[string, RequestInit | undefined]> = [];
    const replies = [
      new Response(JSON.stringify({ items: [] }), { status: 200 }),
      new Response('not json', { status: 500 }),
      new Response(JSON.stringify({ message: '太多了' }), { status: 429 }),
    ];
    const api = browserGalleryApi('https://cloud.test', (async (url: string, init?: RequestInit) => {
      seen.push([url, init]);
      return replies.shift()!;
    }) as typeof fetch);
    await expect(api.list('PROMPT', ' 猫 ')).resolves.toEqual({ items: [] });
    await expect(api.download('a b')).rejects.toThrow('请求失败（HTTP 500）');
    await expect(api.submit({ x: 1 })).rejects.toThrow('太多了');
    expect(seen.map(([u]) => u)).toEqual([
      'https://cloud.test/v1/glimra-space?limit=48&kind=PROMPT&query=%E7%8C%AB',
      'https://cloud.test/v1/glimra-space/a%20b/download',
      'https://cloud.test/v1/glimra-space',
    ]);
    expect(seen[2]![1]).toMatchObject({ method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"x":1}' });
  });
});

describe('the share dialog', () => {
  const codec = {
    decode: async () => ({ width: 10, height: 5, draw: async () => new Blob([new Uint8Array(100)]) }),
    toDataUrl: async () => 'data:image/webp;base64,Zm9v',
  };

  it('reads a JSON package, compresses its images and submits a prompt share with one preview', async () => {
    const submitted: unknown[] = [];
    const { api } = fakeApi({ submit: async (s) => (submitted.push(s), { message: '已提交，等待审核' }) });
    const { container } = render(<GlimraSpaceWindow api={api} codec={codec} onAddToCanvas={() => ''} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-share-open]')!);
    const pack = JSON.stringify({ presets: [{ label: '海报', prompt: 'p', cover: 'data:image/png;base64,AAAA' }] });
    const file = new File([pack], '海报.JSON', { type: 'application/json' });
    fireEvent.change(container.querySelector('[data-glimra-share-json]')!, { target: { files: [file] } });
    await settle();
    expect(container.querySelector('[data-glimra-message]')!.textContent).toContain('已识别并压缩 1 张内嵌图片');
    expect(container.querySelector('[data-glimra-share-file]')!.textContent).toBe('海报.JSON');
    expect(container.querySelector('[data-glimra-share-package]')!.textContent).toBe('节点预设 · 1 张内嵌图 · 0 KB');
    expect((container.querySelector('[data-glimra-share-title]') as HTMLInputElement).value).toBe('海报');

    fireEvent.click(container.querySelector('[data-glimra-share-mode="PROMPT"]')!);
    fireEvent.change(container.querySelector('[data-glimra-share-prompt]')!, { target: { value: '一只在雨夜霓虹街头的猫' } });
    fireEvent.change(container.querySelector('[data-glimra-share-author]')!, { target: { value: '安妮' } });
    const submit = container.querySelector<HTMLButtonElement>('[data-glimra-share-submit]')!;
    expect(submit.disabled).toBe(true);
    const image = new File([new Uint8Array(4)], 'a.png', { type: 'image/png' });
    fireEvent.change(container.querySelector('[data-glimra-share-previews]')!, { target: { files: [image] } });
    await settle();
    expect(submit.disabled).toBe(false);
    fireEvent.click(submit);
    await settle();
    expect(submitted).toEqual([
      {
        kind: 'PROMPT',
        title: '海报',
        description: null,
        authorName: '安妮',
        tags: [],
        fileName: '海报.json',
        payload: { type: 'quillory-prompt-share', version: 1, title: '海报', prompt: '一只在雨夜霓虹街头的猫' },
        previews: [{ dataUrl: 'data:image/webp;base64,Zm9v', width: 10, height: 5 }],
      },
    ]);
    expect(container.querySelector('[data-glimra-message]')!.textContent).toContain('已提交，等待审核');
    expect(container.querySelector('[data-glimra-share]')).toBeNull();
  });

  it('shows its screen: header, modes, fields with their placeholders, a counter and the footer', async () => {
    const { api } = fakeApi();
    const { container } = render(<GlimraSpaceWindow api={api} codec={codec} onAddToCanvas={() => ''} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-share-open]')!);
    const dialog = container.querySelector<HTMLElement>('[data-glimra-share]')!;
    const text = () => dialog.textContent ?? '';
    const placeholder = (sel: string) => container.querySelector(sel)!.getAttribute('placeholder');
    for (const shown of ['SHARE TO COMMUNITY', '分享你的创作Glimra', '预设 / 工作流', '提示词分享', '选择Quillory JSON 文件',
      '也可以从电脑选择节点预设、工作流或提示词 JSON', '标题', '分享者名称', '简介', '标签', '添加展示图', '最多 6 张；没有时会使用 JSON 内嵌图片。',
      '投稿会先进入审核，通过后才会公开。', '提交审核']) expect(text()).toContain(shown);
    expect(text()).not.toMatch(/JSON\s*PROMPT|Choose File/);
    expect(container.querySelector('[aria-label="关闭分享窗口"]')).not.toBeNull();
    expect(placeholder('[data-glimra-share-description]')).toBe('说明适合做什么、如何使用');
    expect(placeholder('[data-glimra-share-tags]')).toBe('工业设计, CMF, 产品展示（最多 8 个）');
    // Both file fields sit inside a label of our own text, hidden from view.
    for (const sel of ['[data-glimra-share-json]', '[data-glimra-share-previews]']) {
      const input = container.querySelector<HTMLInputElement>(sel)!;
      expect(input.className).toBe('glimra-share__file');
      expect(input.closest('label')!.textContent).not.toBe('');
    }

    fireEvent.click(container.querySelector('[data-glimra-share-mode="PROMPT"]')!);
    expect(placeholder('[data-glimra-share-prompt]')).toBe('粘贴完整提示词，保留必要的格式、变量和使用说明…');
    expect(text()).toContain('提示词内容');
    expect(text()).toContain('上传提示词生成效果图（必填）');
    expect(text()).toContain('必须上传且只能上传 1 张由这段提示词生成的图片。');
    const counter = () => container.querySelector('[data-glimra-share-counter]')!.textContent;
    expect(counter()).toBe('0 / 20,000');
    fireEvent.change(container.querySelector('[data-glimra-share-prompt]')!, { target: { value: '雨夜的猫，霓虹' } });
    expect(counter()).toBe('7 / 20,000');
    expect(container.querySelector<HTMLInputElement>('[data-glimra-share-previews]')!.multiple).toBe(false);
  });

  it('keeps the form when closed by its button or the backdrop and opened again', async () => {
    const { api } = fakeApi();
    const { container } = render(<GlimraSpaceWindow api={api} codec={codec} onAddToCanvas={() => ''} />);
    await settle();
    const open = () => fireEvent.click(container.querySelector('[data-glimra-share-open]')!);
    open();
    fireEvent.click(container.querySelector('[data-glimra-share-mode="PROMPT"]')!);
    fireEvent.change(container.querySelector('[data-glimra-share-prompt]')!, { target: { value: '一只在雨夜霓虹街头的猫' } });
    fireEvent.change(container.querySelector('[data-glimra-share-title]')!, { target: { value: '雨夜' } });
    // A click inside the dialog leaves it open; the backdrop and the close button close it.
    fireEvent.click(container.querySelector('[data-glimra-share-title]')!);
    expect(container.querySelector('[data-glimra-share]')).not.toBeNull();
    for (const closer of ['[data-glimra-share-backdrop]', '[aria-label="关闭分享窗口"]']) {
      fireEvent.click(container.querySelector(closer)!);
      expect(container.querySelector('[data-glimra-share]')).toBeNull();
      open();
      expect((container.querySelector('[data-glimra-share-prompt]') as HTMLTextAreaElement).value).toBe('一只在雨夜霓虹街头的猫');
      expect((container.querySelector('[data-glimra-share-title]') as HTMLInputElement).value).toBe('雨夜');
    }
  });

  it('a JSON without anything shareable is refused; Escape closes the dialog before the panel', async () => {
    const { api } = fakeApi();
    const onClose = vi.fn();
    const { container } = render(<GlimraSpaceWindow api={api} codec={codec} onClose={onClose} onAddToCanvas={() => ''} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-share-open]')!);
    fireEvent.change(container.querySelector('[data-glimra-share-json]')!, { target: { files: [new File(['{"a":1}'], 'x.json')] } });
    await settle();
    expect(container.querySelector('[data-glimra-message="error"]')!.textContent).toContain('没有识别到节点预设、工作流或提示词分享');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(container.querySelector('[data-glimra-share]')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
