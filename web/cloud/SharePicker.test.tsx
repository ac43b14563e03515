import { act, fireEvent, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import type { GlimraSpaceApi } from './glimraSpace';
import { filterPickerImages, filterTemplateOptions, templateFileName, type PickerImage, type TemplateOption } from './glimraShare';
import { GlimraSpaceWindow } from './GlimraSpaceWindow';

const api: GlimraSpaceApi = { list: async () => ({ items: [] }), download: async () => ({}), submit: async () => ({}) };
const codec = {
  decode: async () => ({ width: 10, height: 5, draw: async () => new Blob([new Uint8Array(100)]) }),
  toDataUrl: async () => 'data:image/webp;base64,Zm9v',
};
const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

const OPTIONS: TemplateOption[] = [
  { id: 'p1', label: '白底产品', hint: '', kind: 'NODE_PRESET', builtin: true },
  { id: 'w1', label: 'A/B:海报*流程', hint: '三步出图', kind: 'WORKFLOW', builtin: false },
];
const image = (id: string, origin: PickerImage['origin'], name = id): PickerImage => ({ id, name, source: `asset://${id}.png`, preview: '', origin, createdAt: 0 });

describe('the pickers\' lists', () => {
  it.each<[string, string[]]>([
    ['', ['p1', 'w1']],
    ['白底', ['p1']],
    ['三步', ['w1']],
    ['工作流', ['w1']],
    ['海报*', ['w1']],
    ['nothing', []],
  ])('the search %j keeps %j', (search, ids) => {
    const labels = { NODE_PRESET: '节点预设', WORKFLOW: '工作流' } as const;
    expect(filterTemplateOptions(OPTIONS, search, (k) => labels[k]).map((o) => o.id)).toEqual(ids);
  });

  it('images filter by origin and by name, ignoring case', () => {
    const images = [image('a', 'MOBREL', 'Cat.png'), image('b', 'GENERATED', 'AI 生图 cat'), image('c', 'MOBREL', 'dog')];
    expect(filterPickerImages(images, 'ALL', 'CAT').map((i) => i.id)).toEqual(['a', 'b']);
    expect(filterPickerImages(images, 'GENERATED', '').map((i) => i.id)).toEqual(['b']);
    expect(filterPickerImages(images, 'MOBREL', 'd').map((i) => i.id)).toEqual(['c']);
  });

  it.each<[string, string]>([
    ['A/B:海报*流程', 'A-B-海报-流程.json'],
    ['a\\\\//b', 'a-b.json'],
    ['', '工作流.json'],
    ['长'.repeat(90), `${'长'.repeat(72)}.json`],
  ])('the label %j is shared as %j', (label, name) => {
    expect(templateFileName(label, '工作流')).toBe(name);
  });
});

describe('the share dialog\'s pickers', () => {
  it('a workflow of the application becomes the package, compressed, and gives the title', async () => {
    const asked: string[] = [];
    const onPrepareTemplate = async (kind: TemplateOption['kind'], id: string) => {
      asked.push(`${kind}:${id}`);
      return { label: 'A/B:海报*流程', kind, payload: { type: 'quillory-canvas-templates', version: 1, presets: [], workflows: [{ label: 'A/B:海报*流程', nodes: [{ id: 'g', item: { url: 'data:image/png;base64,AAAA' } }] }] } };
    };
    const { container } = render(<GlimraSpaceWindow api={api} codec={codec} onAddToCanvas={() => ''} templateOptions={OPTIONS} onPrepareTemplate={onPrepareTemplate} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-share-open]')!);
    fireEvent.click(container.querySelector('[data-glimra-share-pick-template]')!);
    fireEvent.change(container.querySelector('[data-glimra-picker-search]')!, { target: { value: '三步' } });
    expect(container.querySelectorAll('[data-glimra-picker-template]')).toHaveLength(1);
    fireEvent.click(container.querySelector('[data-glimra-picker-template="w1"]')!);
    await settle();
    expect(asked).toEqual(['WORKFLOW:w1']);
    expect(container.querySelector('[data-glimra-share-file]')!.textContent).toBe('A-B-海报-流程.json');
    expect(container.querySelector('[data-glimra-share-package]')!.textContent).toBe('工作流 · 1 张内嵌图 · 0 KB');
    expect((container.querySelector('[data-glimra-share-title]') as HTMLInputElement).value).toBe('A/B:海报*流程');
    expect(container.querySelector('[data-glimra-message]')!.textContent).toContain('已直接选择Mobrel工作流「A/B:海报*流程」');
    expect(container.querySelector('[data-glimra-share-picker]')).toBeNull();
  });

  it('a prepared package of another kind is refused with its text', async () => {
    const onPrepareTemplate = async () => ({ label: 'x', kind: 'NODE_PRESET' as const, payload: { workflows: [{ label: 'x', nodes: [] }] } });
    const { container } = render(<GlimraSpaceWindow api={api} codec={codec} onAddToCanvas={() => ''} templateOptions={OPTIONS} onPrepareTemplate={onPrepareTemplate} />);
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-share-open]')!);
    fireEvent.click(container.querySelector('[data-glimra-share-pick-template]')!);
    fireEvent.click(container.querySelector('[data-glimra-picker-template="p1"]')!);
    await settle();
    expect(container.querySelector('[data-glimra-message]')!.textContent).toContain('没有识别到可分享的节点预设内容');
    expect(container.querySelector('[data-glimra-share-package]')).toBeNull();
  });

  it('library images are paged by 24, filtered by origin, and a chosen one becomes a preview', async () => {
    const images = Array.from({ length: 30 }, (_, i) => image(`m${i}`, i < 26 ? 'MOBREL' : 'GENERATED'));
    const read: string[] = [];
    const { container } = render(
      <GlimraSpaceWindow api={api} codec={codec} onAddToCanvas={() => ''} onLoadMobrelImages={async () => images} onReadMobrelImage={async (i) => (read.push(i.id), 'data:image/png;base64,AAAA')} />,
    );
    await settle();
    fireEvent.click(container.querySelector('[data-glimra-share-open]')!);
    fireEvent.click(container.querySelector('[data-glimra-share-pick-image]')!);
    await settle();
    expect(container.querySelector('[data-glimra-picker-count]')!.textContent).toBe('已显示 24 / 30 张');
    fireEvent.click(container.querySelector('[data-glimra-picker-more]')!);
    expect(container.querySelector('[data-glimra-picker-count]')!.textContent).toBe('已显示 30 / 30 张');
    fireEvent.click(container.querySelector('[data-glimra-picker-origin="GENERATED"]')!);
    expect(container.querySelector('[data-glimra-picker-count]')!.textContent).toBe('已显示 4 / 4 张');
    fireEvent.click(container.querySelector('[data-glimra-picker-image="m27"]')!);
    await settle();
    expect(read).toEqual(['m27']);
    expect(container.querySelectorAll('.glimra-share__thumbs img')).toHaveLength(1);
    expect(container.querySelector('[data-glimra-message]')!.textContent).toContain('已从Mobrel选择图片「m27」');
  });
});
